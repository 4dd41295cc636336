// Files we write open in other compound-file readers (python3-olefile, libgsf's gsf) byte for
// byte, and files they write open in ours.
#include <gtest/gtest.h>

#include "../support/command_output.h"
#include "../support/require_tool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "store/book_file.h"
#include "store/compound/compound_storage.h"
#include "test_support.h"

using namespace folivo;
using namespace folivo::cfb;
namespace fs = std::filesystem;

namespace {

// Passes compound files between our store code and two independent implementations, olefile and
// gsf, in both directions. Each test builds a file on one side in its own temporary folder, lets
// that writer close or exit, and only then opens the file on the other side. Expected contents are
// literals or come from seeded generators, so they are recomputed for the comparison and not read
// back from the file under test. The external programs run through the shell, and what they print
// is how stream bytes return to the test.
std::string run(const std::string& cmd, int* status = nullptr)
{
    return folivo::test::commandOutput(cmd, status);
}

using folivo::test::pattern;

// Stream sizes that exercise the mini stream, the cutoff and several megabytes (DIFAT needs more
// than about 7 MB).
const size_t kSizes[] = {0, 5, 64, 4095, 4096, 4097, 100000, 8u << 20};

class InteropTest : public ::testing::Test {
protected:
    // The path is tested first, so no shell starts when python3 is absent. A failed import prints
    // no "1", so a Python without the module also counts as not having it.
    static bool haveOlefile()
    {
        return fs::exists("/usr/bin/python3") && run("/usr/bin/python3 -c 'import olefile; print(1)'") == "1\n";
    }
    static bool haveGsf() { return fs::exists("/usr/bin/gsf"); }
    // Belongs to the fixture, so it outlives the locals of a test body: books and storages close
    // before their folder is removed.
    test::TempDir tmp;
};

}  // namespace

TEST_F(InteropTest, OurFilesReadByOlefileAndGsf)
{
    FOLIVO_REQUIRE_TOOL(haveOlefile(), "python3-olefile");
    FOLIVO_REQUIRE_TOOL(haveGsf(), "gsf (libgsf-bin)");
    std::string path = tmp.path + "/ours.cfb";
    {
        // The storage lives only in this block. No commit is called, so the readers below see what
        // its destruction leaves on disk.
        auto stg = CompoundStorage::create(path);
        ASSERT_TRUE(stg);
        for (size_t i = 0; i < std::size(kSizes); ++i) {
            auto st = stg->createStream("S" + std::to_string(i));
            // The index is the seed, so two streams never share a pattern and the reading loop can
            // regenerate each one.
            std::string d = pattern(kSizes[i], unsigned(i));
            ASSERT_EQ(st->write(d.data(), d.size()), int64_t(d.size()));
        }
        // Many names, then deletions and a shrink, so that the tree and free sectors are exercised.
        for (int i = 1; i <= 300; ++i) stg->createStream("Image-" + std::to_string(i))->write("x", 1);
        // Removes the odd numbers 1 to 299, which leaves 150 of the 300 names.
        for (int i = 1; i <= 300; i += 2) ASSERT_TRUE(stg->destroyElement("Image-" + std::to_string(i)));
        auto st = stg->openStream("S6", Access::ReadWrite);
        // Takes S6 from 100000 bytes to 3000, below the 4096-byte cutoff, so its data has to move
        // from regular sectors to 47 mini sectors of 64 bytes.
        ASSERT_TRUE(st->setSize(3000));
    }
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        std::string expect = pattern(kSizes[i], unsigned(i));
        // S6 was cut after writing, so only the first 3000 bytes of its pattern remain.
        if (i == 6) expect.resize(3000);
        std::string name = "S" + std::to_string(i);
        // The shell command is in double quotes and the Python strings in single ones, so the path
        // may contain neither. sys.stdout.buffer passes the bytes through without text encoding.
        std::string py = run("/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO('" + path +
                             "'); sys.stdout.buffer.write(o.openstream('" + name + "').read())\"");
        EXPECT_EQ(py, expect) << "olefile " << name;
        std::string g = run("gsf cat " + path + " " + name);
        EXPECT_EQ(g, expect) << "gsf " << name;
    }
    std::string list =
        run("/usr/bin/python3 -c \"import olefile; print(len(olefile.OleFileIO('" + path + "').listdir()))\"");
    // Eight S streams and the 150 surviving images make 158; the newline comes from print.
    EXPECT_EQ(list, std::to_string(std::size(kSizes) + 150) + "\n");
}

// Thousands of page names arriving in order, in reverse or shuffled, some removed again: the
// directory we leave is a sound red-black tree that both readers list and read whole.
TEST_F(InteropTest, ThousandsOfNamesInAnyOrderAreReadByOlefileAndGsf)
{
    FOLIVO_REQUIRE_TOOL(haveOlefile(), "python3-olefile");
    FOLIVO_REQUIRE_TOOL(haveGsf(), "gsf (libgsf-bin)");
    constexpr int kCount = 3000;
    std::vector<int> inOrder(kCount);
    for (int i = 0; i < kCount; ++i) inOrder[size_t(i)] = i + 1;
    std::vector<int> reverse(inOrder.rbegin(), inOrder.rend()), shuffled = inOrder;
    // The fixed seed gives the same shuffle on each run, so a failure can be repeated.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(9));
    const struct {
        const char* name;
        const std::vector<int>& order;
    } orders[] = {{"in order", inOrder}, {"reverse", reverse}, {"shuffled", shuffled}};
    for (const auto& o : orders) {
        SCOPED_TRACE(o.name);
        // All three rounds use this path, so the second and third create over the file of the
        // round before.
        const std::string path = tmp.path + "/names.cfb";
        std::map<std::string, std::string> expect;
        {
            auto stg = CompoundStorage::create(path);
            ASSERT_TRUE(stg);
            for (int n : o.order) {
                // The content repeats the number in the name, so a lookup that lands on the wrong
                // stream shows up as wrong data.
                const std::string name = "Image-" + std::to_string(n), data = "page " + std::to_string(n);
                ASSERT_EQ(stg->createStream(name)->write(data.data(), data.size()), int64_t(data.size()));
                expect[name] = data;
            }
            // Removes 7, 14, up to 2996, which is 428 names, and leaves 2572.
            for (int n = 7; n <= kCount; n += 7) {
                ASSERT_TRUE(stg->destroyElement("Image-" + std::to_string(n)));
                expect.erase("Image-" + std::to_string(n));
            }
        }
        EXPECT_EQ(test::nameTreeProblem(test::slurp(path)), "");
        std::string want;
        // The map and Python's sorted() both order by plain string, with Image-10 before Image-2,
        // so the two texts line up. The directory itself puts shorter names first.
        for (const auto& [name, data] : expect) want += name + "=" + data + "\n";
        std::string py = run("/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO('" + path +
                             "'); sys.stdout.write(''.join('%s=%s\\n' % (n[0], o.openstream(n).read().decode()) "
                             "for n in sorted(o.listdir())))\"");
        // Compared as a bool so that a failure prints a line count and not two texts of thousands
        // of lines.
        EXPECT_TRUE(py == want) << "olefile read " << std::count(py.begin(), py.end(), '\n') << " of " << expect.size()
                                << " streams right";
        EXPECT_EQ(run("gsf list " + path + " | grep -c ' Image-'"), std::to_string(expect.size()) + "\n");
        // None of these is a multiple of 7, so all three survived the removals.
        for (const char* name : {"Image-1", "Image-1500", "Image-2999"})
            EXPECT_EQ(run("gsf cat " + path + " " + name), expect[name]) << name;
    }
}

TEST_F(InteropTest, GsfFilesReadAndUpdatedByUs)
{
    FOLIVO_REQUIRE_TOOL(haveGsf(), "gsf (libgsf-bin)");
    FOLIVO_REQUIRE_TOOL(haveOlefile(), "python3-olefile");
    fs::create_directories(tmp.path + "/src");
    std::string files;
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        std::string f = tmp.path + "/src/S" + std::to_string(i);
        // Seeds start at 100 here, so S1 uses 101 and S7 uses 107; the checks after the update
        // rely on the same numbers.
        test::spit(f, pattern(kSizes[i], unsigned(i) + 100));
        files += " " + f;
    }
    std::string path = tmp.path + "/gsf.cfb";
    int status = 0;
    run("cd " + tmp.path + "/src && gsf createole " + path + files + " 2>/dev/null", &status);
    ASSERT_EQ(status, 0);
    {
        std::string err;
        auto stg = CompoundStorage::open(path, Access::ReadWrite, &err);
        ASSERT_TRUE(stg) << err;
        EXPECT_TRUE(stg->problems().empty());
        for (size_t i = 0; i < std::size(kSizes); ++i) {
            auto st = stg->openStream("S" + std::to_string(i), Access::Read);
            ASSERT_TRUE(st) << i;
            // Sized from what the stream reports, so a wrong length also fails the comparison with
            // the pattern.
            std::string got(size_t(st->size()), '\0');
            ASSERT_EQ(st->read(got.data(), got.size()), int64_t(got.size()));
            EXPECT_EQ(got, pattern(kSizes[i], unsigned(i) + 100)) << i;
        }
        // Change it: grow one stream past the cutoff, add one, remove one.
        auto s1 = stg->openStream("S1", Access::ReadWrite);
        // Without the seek the new bytes would not follow the old ones. S1 grows from 5 to 9005
        // bytes and so leaves the mini stream.
        s1->seek(0, Whence::End);
        std::string more = pattern(9000, 7);
        s1->write(more.data(), more.size());
        s1.reset();
        stg->createStream("Added")->write("added", 5);
        ASSERT_TRUE(stg->destroyElement("S3"));
    }
    std::string expect1 = pattern(5, 101) + pattern(9000, 7);
    EXPECT_EQ(run("gsf cat " + path + " S1"), expect1);
    EXPECT_EQ(run("gsf cat " + path + " Added"), "added");
    // S7 was not touched by the update, so its 8 MB must come through unchanged.
    EXPECT_EQ(run("/usr/bin/python3 -c \"import olefile,sys; sys.stdout.buffer.write(olefile.OleFileIO('" + path +
                  "').openstream('S7').read())\""),
              pattern(8u << 20, 107));
    // grep -c prints 0 when nothing matches but exits with 1, so only the output is checked. The $
    // ties the match to the end of the line.
    EXPECT_EQ(run("gsf list " + path + " | grep -c ' S3$'"), "0\n");
}

TEST_F(InteropTest, OlefileOverwriteIsReadByUs)
{
    FOLIVO_REQUIRE_TOOL(haveOlefile(), "python3-olefile");
    std::string path = tmp.path + "/b.QVB";
    {
        auto book = BookFile::create(path);
        // Page index 0 is stored as Image-1. The two sizes put one record in regular sectors and
        // the other in the mini stream, so both kinds are overwritten.
        ASSERT_TRUE(book->writePage(PageKind::Image, 0, 7, std::string(20000, 'a')));
        ASSERT_TRUE(book->writePage(PageKind::Image, 1, 7, std::string(100, 'b')));
    }
    // olefile rewrites streams in place (same size).
    std::string script =
        "import olefile; o=olefile.OleFileIO('" + path +
        "', write_mode=True); "
        "d=o.openstream('Image-1').read(); o.write_stream('Image-1', d[:6]+b'z'*(len(d)-6)); "
        "d=o.openstream('Image-2').read(); o.write_stream('Image-2', d[:6]+b'y'*(len(d)-6)); o.close()";
    int status = 0;
    run("/usr/bin/python3 -c \"" + script + "\"", &status);
    ASSERT_EQ(status, 0);
    // A newly opened book has to take the pages from disk. The script kept the first six bytes of
    // each record and its length, so the pages still count as whole and only their content
    // differs.
    auto book = BookFile::open(path);
    ASSERT_TRUE(book);
    std::string file;
    uint16_t code;
    ASSERT_TRUE(book->readPage(PageKind::Image, 0, file, code));
    EXPECT_EQ(file, std::string(20000, 'z'));
    ASSERT_TRUE(book->readPage(PageKind::Image, 1, file, code));
    EXPECT_EQ(file, std::string(100, 'y'));
}

TEST_F(InteropTest, BookMadeByGsfOpensAsABook)
{
    FOLIVO_REQUIRE_TOOL(haveGsf(), "gsf (libgsf-bin)");
    // Stream files named as a book's streams, put together by another writer.
    fs::create_directories(tmp.path + "/src");
    BookHeader h{};
    h.version = 0x0300;
    strcpy(h.title, "gsf book");
    // Kept equal to the number of entries encoded below.
    h.entryCount = 2;
    std::vector<CatalogEntry> entries(2);
    entries[0].level = 1;
    entries[1].level = 1;
    std::string tree, page;
    ASSERT_TRUE(encodeCatalog(h, entries, tree));
    ASSERT_TRUE(encodePageRecord(101, "<html>x</html>", page));
    test::spit(tmp.path + "/src/Tree", tree);
    test::spit(tmp.path + "/src/Url", "HTTP://h/p");
    test::spit(tmp.path + "/src/Text-2", page);
    std::string path = tmp.path + "/gsf.QVB";
    int status = 0;
    // The cd lets gsf receive bare file names, which become the stream names the book looks for.
    run("cd " + tmp.path + "/src && gsf createole " + path + " Tree Url Text-2 >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0);
    auto book = BookFile::open(path);
    ASSERT_TRUE(book);
    ASSERT_EQ(book->readCatalog(), CatalogStatus::Ok);
    EXPECT_STREQ(book->header.title, "gsf book");
    ASSERT_TRUE(book->readUrl());
    EXPECT_EQ(book->serverAddress, "HTTP://h/p");
    std::string file;
    uint16_t code;
    // Index 1 is the stream Text-2: indexes count from 0, stream names from 1.
    ASSERT_TRUE(book->readPage(PageKind::Text, 1, file, code));
    EXPECT_EQ(file, "<html>x</html>");
    // And a catalog rewrite in place keeps it readable by gsf.
    book->entries[1].present = 1;
    ASSERT_TRUE(book->writeCatalog());
    // Closes the book before gsf opens the same file.
    book.reset();
    std::string back = run("gsf cat " + path + " Tree");
    BookHeader h2;
    std::vector<CatalogEntry> e2;
    // The bytes gsf extracted go through our decoder, which shows that the rewritten catalog
    // arrived whole and not merely that the stream exists.
    ASSERT_EQ(decodeCatalog(back.data(), back.size(), h2, e2), CatalogStatus::Ok);
    EXPECT_EQ(e2[1].present, 1);
}
