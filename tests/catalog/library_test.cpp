// The library on disk without any widget: a real library folder made here (nested categories,
// Chinese names, a name GBK cannot hold, a link loop, a file where a folder is expected), books
// made with `folivo-book pack`, a book held open here and by another process through the storage
// layer, and the desktop trash under this test's own data folder.
#include "catalog_test_util.h"

#include "store/book_file.h"
#include "store/compound/compound_storage.h"
#include "store/library.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>

using namespace folivo;
using namespace folivo::library;
using namespace cattest;
namespace fs = std::filesystem;

namespace {

// Makes missing parents too, so one call can build a nested category. This overload throws when a
// folder cannot be made, so a broken setup fails the test at once.
void mkdirs(const std::string& path)
{
    fs::create_directories(path);
}

// Every path below `dir`, relative, with "/" after folders; links are listed, not followed.
std::set<std::string> snapshot(const std::string& dir)
{
    // A set keeps the entries in one order whatever order the folder yields, so two snapshots
    // compare equal exactly when names, kinds, link targets and file contents agree. Permissions
    // and times are not recorded.
    std::set<std::string> out;
    // By default this iterator lists links to folders without entering them, which is what lets it
    // finish on a tree holding "loop -> ..".
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        // Links have to be tested first: is_directory() looks through a link, so "loop" would
        // otherwise be recorded as a plain folder and a changed target would go unnoticed.
        if (it->is_symlink())
            out.insert(rel + "->" + fs::read_symlink(it->path()).string());
        else if (it->is_directory())
            out.insert(rel + "/");
        else if (!it->is_regular_file())
            out.insert(rel + " (special)");  // a pipe is never read: that would wait for a writer
        else
            out.insert(rel + "=" + readFile(it->path().string()));
    }
    return out;
}

// Takes the names of one level only. The children of a node need a call of their own, as the
// category test does with tree[3].children.
std::vector<std::string> names(const std::vector<CategoryNode>& nodes)
{
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.name);
    return out;
}

// The library every test starts from:
//   LOCAL/文学/小说/  LOCAL/abc/  LOCAL/Zeta/  LOCAL/jörg😀/  LOCAL/.hidden/
//   LOCAL/loop -> ..   LOCAL/link -> 文学   LOCAL/notdir (a file)
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only sets the paths. The folders themselves come from the mkdirs calls below, where
        // "/文学/小说" also makes 文学.
        local = dir.path() + "/LOCAL";
        bin = dir.path() + "/DELETE";
        for (const char* d : {"/文学/小说", "/abc", "/Zeta", "/jörg😀", "/.hidden"}) mkdirs(local + d);
        mkdirs(bin);
        // A relative target is resolved from the folder holding the link, so "loop" leads to the
        // parent of LOCAL, which contains LOCAL again. A walk that followed it would come back to
        // its start.
        fs::create_directory_symlink("..", local + "/loop");
        fs::create_directory_symlink("文学", local + "/link");
        writeFile(local + "/notdir", "x");
    }
    // Packs a real book of `pages` pages at `path`, whose folder must already be there, and hands
    // the path back so that a test can make and name the book in one line.
    std::string book(const std::string& path, size_t pages = 2)
    {
        packBook(flatBook(pages), path);
        return path;
    }

    TempDir dir;
    std::string local, bin;
};

// A child process that holds `path` open read/write through the storage layer until killed.
class ForeignHolder {
public:
    // The constructor returns only after the child has reported over a pipe whether its open
    // succeeded, so a test that sees held() true can rely on the book being open elsewhere. The
    // child reports one byte, 'y' or 'n', and then sleeps with the storage still open.
    explicit ForeignHolder(const std::string& path)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        process_.emplace(
            [&] {
                // Opened inside the child, so the hold belongs to another process than the test.
                // The variable stays in scope through the endless pause() loop below, which keeps
                // the file open.
                auto storage = cfb::CompoundStorage::open(path, cfb::Access::ReadWrite);
                const char ok = storage ? 'y' : 'n';
                // When the answer cannot be delivered the child ends with 1 instead of sleeping
                // on; the parent then reads no byte and held_ stays false.
                if (::write(fds[1], &ok, 1) != 1) return 1;
                for (;;) pause();
            },
            test::ChildProcess::Options{.keep = {fds[1]}, .stopSignal = SIGKILL});
        ::close(fds[1]);
        char ok = 0;
        // Blocks until the child answers. The parent has already closed its own write end, so a
        // child that dies early gives end of file, a read of 0, instead of a wait without end.
        held_ = ::read(fds[0], &ok, 1) == 1 && ok == 'y';
        ::close(fds[0]);
    }
    bool held() const { return held_; }

private:
    // Stays empty when the pipe could not be made; held() is false then, and the test's ASSERT on
    // it stops the test.
    std::optional<test::ChildProcess> process_;
    bool held_ = false;
};

}  // namespace

// ---- names and "BookListFile" ------------------------------------------------------------

TEST(LibraryNames, PlainNamesStayInTheirFolder)
{
    // Only the exact names "." and ".." are special: "..a" begins with two dots and is still
    // plain. A slash anywhere makes a name not plain, even when it stands alone.
    const struct {
        const char* name;
        bool plain;
    } cases[] = {{"小说", true}, {"a.QVB", true}, {"..a", true}, {"", false},    {".", false},
                 {"..", false},  {"a/b", false},  {"/", false},  {"../x", false}};
    for (const auto& c : cases) EXPECT_EQ(isPlainName(c.name), c.plain) << c.name;
    // The explicit length of 3 carries the NUL into the check. Built from the bare literal, the
    // view would end at the NUL and test the plain name "a".
    EXPECT_FALSE(isPlainName(std::string_view("a\0b", 3)));
}

TEST(LibraryNames, BookFilesInAnyCaseAndTheirShownNames)
{
    // The two answers are independent: the shown name loses its last extension whatever that is,
    // so "书.txt" shows as "书" though it is no book, and "c.d.QVB" loses only ".QVB". Names without
    // a dot stay whole.
    const struct {
        const char* file;
        bool book;
        const char* shown;
    } cases[] = {{"a.QVB", true, "a"},  {"a.qvb", true, "a"},   {"b.QvB", true, "b"},    {"c.d.QVB", true, "c.d"},
                 {"QVB", false, "QVB"}, {"a.QVBX", false, "a"}, {"aqvb", false, "aqvb"}, {"书.txt", false, "书"}};
    for (const auto& c : cases) {
        EXPECT_EQ(isBookFileName(c.file), c.book) << c.file;
        EXPECT_EQ(bookDisplayName(c.file), c.shown) << c.file;
    }
    EXPECT_TRUE(sameNameIgnoringCase("Zeta", "zETA"));
    // Case is folded beyond ASCII, which a comparison of bytes or of A to Z alone would miss.
    EXPECT_TRUE(sameNameIgnoringCase("ÄBC", "äbc"));
    EXPECT_FALSE(sameNameIgnoringCase("abc", "abd"));
}

TEST(BookListFile, RoundTripsAndUsesTheLongLengthFormAt255)
{
    // Covers the empty list, which must come back as an empty list and not as a failure, and a
    // name of 250 + 4 = 254 bytes, the longest that still has a one-byte length.
    const std::vector<std::vector<std::string>> lists = {
        {}, {"a.QVB"}, {"书.QVB", "jörg😀.qvb", "c.d.QVB"}, {std::string(250, 'x') + ".QVB"}};
    for (const auto& l : lists) {
        const auto bytes = encodeBookList(l);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(decodeBookList(*bytes), l);
    }
    const auto one = encodeBookList({"a.QVB"});
    // The layout is a four-byte count, low byte first, then a length byte and the name for each
    // book: 4 + 1 + 5 = 10 bytes. The size is given because the count holds NULs, and the literal
    // is split because "\x05a" would be read as one hex escape.
    EXPECT_EQ(*one, std::string("\x01\0\0\0\x05"
                                "a.QVB",
                                10));
    // 0xFF is the mark of the long form, so a length of 255 cannot stand in the single byte. It
    // becomes FF followed by the two bytes FF 00, low byte first; substr(4, 3) skips the count to
    // look at these three.
    const std::string longName = std::string(251, 'y') + ".QVB";  // 255 bytes
    const auto longBytes = encodeBookList({longName});
    ASSERT_TRUE(longBytes);
    EXPECT_EQ(longBytes->substr(4, 3), std::string("\xFF\xFF\x00", 3));
    // 70000 is more than the 65535 a two-byte length can hold. The encoder gives no list at all
    // instead of cutting the name short.
    EXPECT_FALSE(encodeBookList({std::string(70000, 'z')}));
}

TEST(BookListFile, HostileDataIsRefusedWhole)
{
    // A valid list, used below with one byte added: decoding must use up the data exactly, so even
    // a good list followed by "x" is refused.
    const std::string ok = *encodeBookList({"a.QVB"});
    // The sizes passed to std::string matter, since most of the data contains NULs that would
    // otherwise end it early. The count of FF FF FF FF claims over four billion names with six
    // bytes behind it, so a decoder cannot take the count as a size to reserve.
    const struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"count cut short", std::string("\x01\0\0", 3)},
        {"count beyond the data", std::string("\xFF\xFF\xFF\xFF\x05"
                                              "a.QVB",
                                              10)},
        {"two claimed, one there", std::string("\x02\0\0\0\x05"
                                               "a.QVB",
                                               10)},
        {"length beyond the data", std::string("\x01\0\0\0\x09"
                                               "a.QVB",
                                               10)},
        {"long form cut short", std::string("\x01\0\0\0\xFF\x05", 6)},
        {"long form beyond the data", std::string("\x01\0\0\0\xFF\xFF\xFF"
                                                  "a.QVB",
                                                  12)},
        {"longer than a file name", std::string("\x01\0\0\0\xFF\x00\x01", 7) + std::string(256, 'q')},
        {"bytes left over", ok + "x"},
        {"into a folder", std::string("\x01\0\0\0\x09"
                                      "../a.QVB",
                                      13)},
        {"slash", std::string("\x01\0\0\0\x07"
                              "x/a.QVB",
                              12)},
        {"not a book", std::string("\x01\0\0\0\x05"
                                   "a.txt",
                                   10)},
        {"NUL inside", std::string("\x01\0\0\0\x06"
                                   "a\0.QVB",
                                   11)},
        {"dot dot", std::string("\x01\0\0\0\x02"
                                "..",
                                7)},
    };
    // The result is empty for the whole list; names decoded before the bad place are not handed
    // out.
    for (const auto& c : cases) EXPECT_FALSE(decodeBookList(c.data)) << c.what;
}

// ---- categories --------------------------------------------------------------------------

TEST_F(LibraryTest, CategoriesAreFoldersSortedWithoutCaseAndNoLinksOrHiddenOnes)
{
    // Plain byte order would put "Zeta" first, as 'Z' sorts before 'a'. The expected list also
    // lacks .hidden, the links loop and link, and the file notdir, though all of them lie in the
    // same folder.
    EXPECT_EQ(listCategories(local), (std::vector<std::string>{"abc", "jörg😀", "Zeta", "文学"}));
    const auto tree = categoryTree(local);  // the loop "loop -> .." ends it nowhere
    // An ASSERT, since the next line indexes tree[3] and must not run on a shorter list.
    ASSERT_EQ(names(tree), (std::vector<std::string>{"abc", "jörg😀", "Zeta", "文学"}));
    EXPECT_EQ(names(tree[3].children), (std::vector<std::string>{"小说"}));
    // A file and a missing path both give an empty list, so a caller cannot tell them from a
    // folder without categories.
    EXPECT_TRUE(listCategories(local + "/notdir").empty());
    EXPECT_TRUE(listCategories(dir.path() + "/none").empty());
    EXPECT_EQ(categoryPath("/lib", false, {"文学", "小说"}), "/lib/LOCAL/文学/小说/");
    EXPECT_EQ(categoryPath("/lib", true, {}), "/lib/DELETE/");
}

TEST_F(LibraryTest, NewCategoryTakesTheFirstFreeNumberAndStopsOnOtherFailures)
{
    mkdirs(local + "/abc/未命名1");
    writeFile(local + "/abc/未命名2", "a file holds the name too");
    // Starts as Failed so that the later check for Ok proves the call wrote it.
    Status status = Status::Failed;
    // Number 1 is taken by a folder and number 2 by a file; either kind blocks a name, so the
    // first free one is 3.
    EXPECT_EQ(createCategory(local + "/abc", "未命名", &status), "未命名3");
    EXPECT_EQ(status, Status::Ok);
    EXPECT_TRUE(fs::is_directory(local + "/abc/未命名3"));

    // A folder that cannot be written: stop at once instead of counting on.
    fs::permissions(local + "/Zeta", fs::perms::owner_read | fs::perms::owner_exec);
    {
        // The guard covers just this call and ends with the block, so the checks and the
        // permission change after it run without it.
        WritesRefused refused;
        EXPECT_FALSE(createCategory(local + "/Zeta", "未命名", &status));
    }
    EXPECT_EQ(status, Status::Failed);
    EXPECT_FALSE(createCategory(local + "/notdir", "未命名", &status));
    fs::permissions(local + "/Zeta", fs::perms::owner_all);
}

// ---- moves never replace -------------------------------------------------------------------

TEST_F(LibraryTest, MovesAndRenamesNeverReplace)
{
    // The two files share a name but not their contents, so the reads at the end can tell which
    // one survived where.
    writeFile(local + "/abc/a.QVB", "moved");
    writeFile(local + "/Zeta/a.QVB", "kept");
    // An empty folder is the telling target: the system's plain rename silently replaces an empty
    // directory, so only a move that refuses existing targets passes.
    mkdirs(local + "/Zeta/空");
    // renameEntry wants plain names within one folder, so "Zeta/空" is BadName although that folder
    // exists. moveNoReplace takes whole paths, which lets the same target be tried as an existing
    // one.
    const struct {
        const char* what;
        std::function<Status()> op;
        Status want;
    } cases[] = {
        {"book onto a book", [&] { return moveBook(local + "/abc", "a.QVB", local + "/Zeta"); }, Status::Exists},
        {"folder onto an empty folder", [&] { return renameEntry(local, "abc", "Zeta/空"); }, Status::BadName},
        {"rename onto an empty folder", [&] { return moveNoReplace(local + "/abc", local + "/Zeta/空"); },
         Status::Exists},
        {"rename onto a file", [&] { return renameEntry(local, "abc", "notdir"); }, Status::Exists},
        {"rename onto a category", [&] { return renameEntry(local, "abc", "Zeta"); }, Status::Exists},
        {"rename to ..", [&] { return renameEntry(local, "abc", ".."); }, Status::BadName},
        {"rename from ..", [&] { return renameEntry(local + "/abc", "..", "x"); }, Status::BadName},
        {"a missing book", [&] { return moveBook(local + "/abc", "none.QVB", local + "/Zeta"); }, Status::Missing},
    };
    // One snapshot serves all the cases because each must leave the library as it was; a case that
    // changed something would also upset the checks after it.
    const auto before = snapshot(dir.path());
    for (const auto& c : cases) {
        EXPECT_EQ(c.op(), c.want) << c.what;
        EXPECT_EQ(snapshot(dir.path()), before) << c.what;
    }
    // A new name differing only in case counts as free here. The folder is called ABC from now on,
    // which is why the next move starts from there.
    EXPECT_EQ(renameEntry(local, "abc", "ABC"), Status::Ok);
    EXPECT_EQ(moveBook(local + "/ABC", "a.QVB", local + "/文学"), Status::Ok);
    EXPECT_EQ(readFile(local + "/文学/a.QVB"), "moved");
    EXPECT_EQ(readFile(local + "/Zeta/a.QVB"), "kept");
}

TEST_F(LibraryTest, CategoryMergeMovesEverythingOrNothing)
{
    // The recycle bin already has 文学 with another novel and a sub-folder of its own.
    mkdirs(bin + "/文学/小说");
    // Exists only in the target, so it shows that a merge keeps what was there and does not swap
    // one folder for the other.
    mkdirs(bin + "/文学/旧");
    writeFile(bin + "/文学/小说/old.QVB", "old");
    writeFile(local + "/文学/小说/new.QVB", "new");
    writeFile(local + "/文学/top.QVB", "top");

    // The arrange step runs before the snapshot, so the clash it adds is part of the state that
    // must stay unchanged. In both cases 小说/new.QVB could move without trouble, so a merge that
    // moved files before finding the clash would show up.
    const struct {
        const char* what;
        std::function<void()> arrange;
        Status want;
    } refusals[] = {
        {"a book of that name", [&] { writeFile(bin + "/文学/top.QVB", "other"); }, Status::Exists},
        {"a file where a folder is", [&] { writeFile(bin + "/文学/小说x", ""), mkdirs(local + "/文学/小说x"); },
         Status::Exists},
    };
    for (const auto& c : refusals) {
        c.arrange();
        const auto before = snapshot(dir.path());
        EXPECT_EQ(mergeMove(local + "/文学", bin), c.want) << c.what;
        EXPECT_EQ(snapshot(dir.path()), before) << c.what;
        // Undoes either arrangement: fs::remove on a path that is not there just returns false.
        // Left in place, the first clash would decide the second case and also block the merge
        // that must succeed.
        fs::remove(bin + "/文学/top.QVB");
        fs::remove(bin + "/文学/小说x");
        fs::remove(local + "/文学/小说x");
    }
    // The destination lies below the source, so the folder would have to end up within itself.
    EXPECT_EQ(mergeMove(local + "/文学", local + "/文学/小说"), Status::Failed);  // into itself
    EXPECT_EQ(mergeMove(local + "/link", bin), Status::Failed);                   // a link is no category

    ASSERT_EQ(mergeMove(local + "/文学", bin), Status::Ok);
    // Once its contents have moved, the source folder must go as well, or an empty category would
    // remain in the library.
    EXPECT_FALSE(fs::exists(local + "/文学"));
    EXPECT_EQ(readFile(bin + "/文学/小说/old.QVB"), "old");
    EXPECT_EQ(readFile(bin + "/文学/小说/new.QVB"), "new");
    EXPECT_EQ(readFile(bin + "/文学/top.QVB"), "top");
    EXPECT_TRUE(fs::is_directory(bin + "/文学/旧"));
    // A category whose name is free moves whole, link loop and all, never followed.
    ASSERT_EQ(renameEntry(local, "loop", "abc/loop"), Status::BadName);
    // Moves the link itself. Its target stays the text "..", which from inside abc means LOCAL, so
    // the moved category now contains a loop of its own.
    ASSERT_EQ(moveNoReplace(local + "/loop", local + "/abc/loop"), Status::Ok);
    ASSERT_EQ(mergeMove(local + "/abc", bin), Status::Ok);
    // is_symlink looks at the link and not at its target, so this shows that the link arrived as a
    // link.
    EXPECT_TRUE(fs::is_symlink(bin + "/abc/loop"));
}

// ---- books in use ----------------------------------------------------------------------------

TEST_F(LibraryTest, BooksInUseHereOrElsewhereAreRefusedEverywhere)
{
    // The book lies two levels below LOCAL, so the operations on 文学 must search its sub-folders to
    // find it in use.
    const std::string category = local + "/文学/小说";
    const std::string path = book(category + "/held.QVB");
    // Every target name here is free and every source exists, so being in use is the reason left
    // for a refusal. The same six run against a holder in this process and then against one in
    // another.
    const struct {
        const char* what;
        std::function<Status()> op;
    } ops[] = {
        {"move the book", [&] { return moveBook(category, "held.QVB", local + "/abc"); }},
        {"rename the book", [&] { return renameEntry(category, "held.QVB", "x.QVB"); }},
        {"move its category", [&] { return mergeMove(local + "/文学", bin); }},
        {"rename its category", [&] { return renameEntry(local, "文学", "书"); }},
        {"trash its category", [&] { return moveToTrash(local + "/文学"); }},
        {"delete the book", [&] { return deleteBook(path); }},
    };
    // Taken before anyone opens the book and compared after both holders are gone, so it covers
    // all the refused operations together.
    const auto before = snapshot(dir.path());
    {
        // Open here, as the catalog view holds the book it shows.
        auto storage = cfb::CompoundStorage::open(path, cfb::Access::ReadWrite);
        ASSERT_TRUE(storage);
        for (const auto& o : ops) EXPECT_EQ(o.op(), Status::InUse) << "here: " << o.what;
    }
    {
        // Open for reading here also holds it.
        auto storage = cfb::CompoundStorage::open(path, cfb::Access::Read);
        // Each hold has its own block, so it is closed before the next one begins and the refusals
        // can be put down to a single holder.
        ASSERT_TRUE(storage);
        EXPECT_TRUE(inUse(path));
    }
    {
        ForeignHolder holder(path);
        ASSERT_TRUE(holder.held());
        for (const auto& o : ops) EXPECT_EQ(o.op(), Status::InUse) << "another process: " << o.what;
    }
    EXPECT_EQ(snapshot(dir.path()), before);
    // The probe left no lock behind: the file opens for writing, and moves once free.
    EXPECT_TRUE(cfb::CompoundStorage::open(path, cfb::Access::ReadWrite));
    // The same move that was refused above now succeeds, which shows that the refusals came from
    // the hold and not from the paths.
    EXPECT_EQ(moveBook(category, "held.QVB", local + "/abc"), Status::Ok);
    EXPECT_EQ(deleteBook(local + "/abc/held.QVB"), Status::Ok);
    EXPECT_FALSE(fs::exists(local + "/abc/held.QVB"));
}

TEST_F(LibraryTest, TrashIsTheDesktopTrashOfTheDataFolder)
{
    // The trash lives on the same file system as this test's folders (both under its home).
    const std::string trash = std::string(getenv("XDG_DATA_HOME")) + "/Trash";
    // The file inside marks the folder, so that the search below can recognise it in the trash.
    writeFile(local + "/Zeta/z.QVB", "z");
    ASSERT_EQ(moveToTrash(local + "/Zeta"), Status::Ok);
    EXPECT_FALSE(fs::exists(local + "/Zeta"));
    bool found = false;
    // Matches by the start of the name and by z.QVB inside, since a trash may alter the name of an
    // entry when one like it is already there.
    for (const auto& e : fs::directory_iterator(trash + "/files"))
        if (e.path().filename().string().rfind("Zeta", 0) == 0 && fs::exists(e.path() / "z.QVB")) found = true;
    EXPECT_TRUE(found);
    EXPECT_EQ(moveToTrash(local + "/Zeta"), Status::Missing);
}

// ---- the book list -------------------------------------------------------------------------

TEST_F(LibraryTest, BookRowsReadOnlyTheHeaderAndNeverWrite)
{
    const std::string c = local + "/abc";
    book(c + "/甲.QVB", 3);
    book(c + "/b.qvb", 1);
    book(c + "/c.d.QVB", 2);
    book(c + "/jörg😀.QvB", 4);
    // A book large enough that only the way to its catalog is read of its directory.
    book(c + "/厚.QVB", 400);
    // 262144 bytes. The check keeps the case meaningful: should packed books become smaller, this
    // fails instead of quietly testing a short directory.
    ASSERT_GT(fs::file_size(c + "/厚.QVB"), 256u * 1024);
    writeFile(c + "/bad.QVB", "not a compound file");
    mkdirs(c + "/dir.QVB");
    // A pipe that bears a book's name: the list must not wait for someone to write to it.
    ASSERT_EQ(::mkfifo((c + "/pipe.QVB").c_str(), 0644), 0);
    // A real book under another extension: the name alone keeps it out of the list.
    book(c + "/other.txt", 1);
    // A compound file without a catalog.
    ASSERT_TRUE(cfb::CompoundStorage::create(c + "/empty.QVB"));
    // A book the user may only read.
    ::chmod((c + "/c.d.QVB").c_str(), 0444);
    const auto before = snapshot(c);

    // Of the ten entries in the folder five are rows. The bad file, the folder, the pipe, the .txt
    // book and the storage without a catalog are left out without spoiling the rest.
    const auto rows = listBooks(c);
    std::vector<std::string> got;
    for (const auto& r : rows) got.push_back(r.fileName + ":" + r.name + ":" + std::to_string(r.entryCount));
    EXPECT_EQ(got, (std::vector<std::string>{"b.qvb:b:1", "c.d.QVB:c.d:2", "jörg😀.QvB:jörg😀:4", "厚.QVB:厚:400",
                                             "甲.QVB:甲:3"}));
    // Compares file contents, so a listing that wrote anything into a book while reading its
    // header would be caught.
    EXPECT_EQ(snapshot(c), before);

    // An open book is left out unless its holder lends it.
    auto held = cfb::CompoundStorage::open(c + "/甲.QVB", cfb::Access::ReadWrite);
    ASSERT_TRUE(held);
    auto heldLarge = cfb::CompoundStorage::open(c + "/厚.QVB", cfb::Access::ReadWrite);
    ASSERT_TRUE(heldLarge);
    // Five rows less the two held books.
    EXPECT_EQ(listBooks(c).size(), 3u);
    std::vector<std::string> asked;
    // The callback is given the path of a book in use and may return the storage already open on
    // it. Returning null leaves that book out.
    const auto lent = listBooks(c, [&](const std::string& path) {
        asked.push_back(path);
        return path == c + "/甲.QVB" ? held : path == c + "/厚.QVB" ? heldLarge : nullptr;
    });
    // Sorted so that the check does not depend on the order of asking. Exactly the two held books
    // may appear; the free ones are read without asking.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{c + "/厚.QVB", c + "/甲.QVB"}));
    // Stops the test before lent[3] and lent[4] are read from a shorter list. Lent books take
    // their usual places in the order, 厚 fourth and 甲 fifth.
    ASSERT_EQ(lent.size(), 5u);
    EXPECT_EQ(lent[3].entryCount, 400u);
    EXPECT_EQ(lent[4].entryCount, 3u);
}

TEST_F(LibraryTest, HeaderReadStopsAtTheHeaderOfALongCatalog)
{
    // A catalog of 5000 entries whose compressed data is cut after its first part: the whole
    // catalog no longer decodes, the header still does (it is all the list reads).
    BookHeader header{};
    header.version = 0x0300;
    header.entryCount = 5000;
    // Five bytes: the four letters and the NUL that ends the title.
    std::memcpy(header.title, "long", 5);
    std::vector<CatalogEntry> entries(5000);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].level = 1;
        // The product wraps within 32 bits and scatters the numbers, so the titles compress
        // poorly. With plain counting the data could shrink so far that cutting it would prove
        // little.
        std::snprintf(entries[i].title, sizeof entries[i].title, "entry %zu %u", i, unsigned(i * 2654435761u));
    }
    std::string tree;
    ASSERT_TRUE(encodeCatalog(header, entries, tree));
    // Makes sure that the cut to 2000 bytes drops at least nine tenths of the data.
    ASSERT_GT(tree.size(), 20000u);
    tree.resize(2000);  // N still claims the whole catalog
    const std::string path = local + "/abc/long.QVB";
    {
        // The block closes the storage after the commit, so the book below is opened from the
        // finished file.
        auto storage = cfb::CompoundStorage::create(path);
        ASSERT_TRUE(storage);
        auto s = storage->createStream("Tree");
        ASSERT_TRUE(s);
        ASSERT_EQ(s->write(tree.data(), tree.size()), int64_t(tree.size()));
        ASSERT_TRUE(storage->commit());
    }
    auto book = BookFile::open(path, nullptr, cfb::Access::Read);
    ASSERT_TRUE(book);
    // Any failure will do. This shows that the cut really broke the catalog, without which the
    // header check after it would prove nothing.
    EXPECT_NE(book->readCatalog(), CatalogStatus::Ok);
    const auto got = readCatalogHeader(*book->storage());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->entryCount, 5000u);
    EXPECT_STREQ(got->title, "long");
    // A catalog too short for a header gives none.
    auto storage = cfb::CompoundStorage::create(local + "/abc/short.QVB");
    auto s = storage->createStream("Tree");
    std::string shortTree;
    ASSERT_TRUE(StreamCodec::compress("abc", 3, shortTree));
    // The stream starts with the compressed size in four bytes, so this one is well formed and
    // unpacks; only its three bytes of content are too few for a header.
    const uint32_t n = uint32_t(shortTree.size());
    shortTree.insert(0, std::string(reinterpret_cast<const char*>(&n), 4));
    s->write(shortTree.data(), shortTree.size());
    // Read through the storage that is still open, so no commit is needed first.
    EXPECT_FALSE(readCatalogHeader(*storage));
}
