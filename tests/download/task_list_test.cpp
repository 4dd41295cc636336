// The task list file and the task list model: round trips, damaged files, the file kept up to
// date after every change, the queue order and the removal of a task with its book.
#include "app/core/messages.h"
#include "app/core/recording_window.h"
#include "net/download/down_task.h"
#include "net/download/task_list.h"
#include "store/compound/compound_storage.h"
#include "store/library.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/support/core_app.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

using namespace folivo;
using namespace folivo::net;
using folivo::test::TempDir;

namespace {

using folivo::test::ensureCoreApp;

DownTask task(std::string dir, std::string name, std::vector<std::uint32_t> pages, TaskState state = TaskState::Stopped)
{
    DownTask t;
    t.directory = std::move(dir);
    t.name = std::move(name);
    *t.pages = std::move(pages);
    t.state = state;
    return t;
}

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void expectSame(const std::vector<DownTask>& a, const std::vector<DownTask>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].directory, b[i].directory);
        EXPECT_EQ(a[i].name, b[i].name);
        EXPECT_EQ(a[i].threadCount, b[i].threadCount);
        EXPECT_EQ(a[i].redownload, b[i].redownload);
        EXPECT_EQ(a[i].flags, b[i].flags);
        EXPECT_EQ(*a[i].pages, *b[i].pages);
    }
}

std::vector<std::string> names(const TaskList& list)
{
    std::vector<std::string> out;
    for (const auto& t : list.tasks()) out.push_back(t.name);
    return out;
}

std::string states(const TaskList& list)
{
    std::string out;
    for (const auto& t : list.tasks())
        out += t.state == TaskState::Running ? 'R' : t.state == TaskState::Waiting ? 'W' : 'S';
    return out;
}

}  // namespace

// The layout byte for byte: count, counted texts, state written as Stopped, threads, re-download,
// flags, page count, indices.
TEST(TaskFile, LayoutOfOneTask)
{
    DownTask t = task("d/", "bk", {1, 0x01020304}, TaskState::Running);
    t.threadCount = 3;
    t.redownload = 1;
    t.flags = kWantImages;
    std::string bytes;
    ASSERT_TRUE(encodeTaskList({t}, bytes));
    const std::string want("\x01\x00\x00\x00"
                           "\x02"
                           "d/"
                           "\x02"
                           "bk"
                           "\x03\x03\x01\x00\x00\x00\x84"
                           "\x02\x00"
                           "\x01\x00\x00\x00\x04\x03\x02\x01",
                           27);
    EXPECT_EQ(bytes, want);
}

// Every length form of the counted texts and of the page count reads back unchanged.
TEST(TaskFile, RoundTripOfEveryLengthForm)
{
    struct Case {
        size_t dirLength;
        size_t nameLength;
        size_t pages;
    } cases[] = {{0, 0, 0},        {254, 1, 1}, {255, 300, 2}, {300, 0xFFFD, 0xFFFE}, {0xFFFE, 0x10000, 0xFFFF},
                 {1, 70000, 70001}};
    for (const Case& c : cases) {
        std::vector<std::uint32_t> pages(c.pages);
        for (size_t i = 0; i < pages.size(); ++i) pages[i] = static_cast<std::uint32_t>(i * 7);
        DownTask t = task(std::string(c.dirLength, 'd'), std::string(c.nameLength, 'n'), pages);
        t.redownload = -1;
        DownTask second = task("/home/jörg/图书/", "名字 ✓", {5, 5, 9});
        std::string bytes;
        ASSERT_TRUE(encodeTaskList({t, second}, bytes));
        const TaskListRead read = decodeTaskList(bytes);
        EXPECT_FALSE(read.damaged) << read.problem;
        expectSame(read.tasks, {t, second});
        for (const auto& r : read.tasks) EXPECT_EQ(r.state, TaskState::Stopped);
    }
}

// A file cut anywhere keeps exactly the tasks that were whole before the cut; one of 3 bytes or
// less is an empty list, not a damaged one.
TEST(TaskFile, CutFileKeepsTheWholeTasksBeforeTheCut)
{
    const std::vector<DownTask> tasks = {task("a/", "one", {1, 2}), task(std::string(300, 'b'), "two", {3}),
                                         task("c/", "three", {})};
    std::string bytes;
    ASSERT_TRUE(encodeTaskList(tasks, bytes));
    std::vector<size_t> ends;  // where each task ends
    for (size_t n = 1; n <= tasks.size(); ++n) {
        std::string part;
        encodeTaskList(std::vector<DownTask>(tasks.begin(), tasks.begin() + static_cast<long>(n)), part);
        ends.push_back(part.size());
    }
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        const TaskListRead read = decodeTaskList(std::string_view(bytes).substr(0, cut));
        size_t whole = 0;
        while (whole < ends.size() && ends[whole] <= cut) ++whole;
        EXPECT_EQ(read.tasks.size(), whole) << "cut at " << cut;
        EXPECT_EQ(read.damaged, cut > 3) << "cut at " << cut;
    }
}

// Counts and lengths that promise more than the file holds end the reading without allocating
// what they promise.
TEST(TaskFile, HostileCountsAreRefused)
{
    const std::string goodTask = [] {
        std::string b;
        encodeTaskList({task("a/", "x", {1})}, b);
        return b.substr(4);
    }();
    struct Case {
        const char* what;
        std::string bytes;
        size_t tasks;
    } cases[] = {
        {"task count far beyond the file", std::string("\xFF\xFF\xFF\xFF", 4) + goodTask, 1},
        {"32-bit text length beyond the file", std::string("\x01\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 11), 0},
        {"16-bit text length beyond the file", std::string("\x01\x00\x00\x00\xFF\x00\x10", 7) + "abc", 0},
        {"32-bit page count beyond the file",
         std::string("\x01\x00\x00\x00\x00\x00\x03\x05\x00\x00\x00\x00\x85\xFF\xFF\xFF\xFF\xFF\x3F", 19), 0},
        {"16-bit page count beyond the file",
         std::string("\x01\x00\x00\x00\x00\x00\x03\x05\x00\x00\x00\x00\x85\x10\x00\x01\x00\x00\x00", 19), 0},
        {"bytes after the last task", std::string("\x01\x00\x00\x00", 4) + goodTask + "zz", 1},
    };
    for (const Case& c : cases) {
        const TaskListRead read = decodeTaskList(c.bytes);
        EXPECT_TRUE(read.damaged) << c.what;
        EXPECT_EQ(read.tasks.size(), c.tasks) << c.what;
    }
}

// A task's real file name follows the tasks only when one is known (the older layout stays
// otherwise), reads back with its task, and is believed only when it is a book's name inside the
// task's folder.
TEST(TaskFile, RealFileNamesReadBackAndAreChecked)
{
    DownTask made = task("e/", "b", {2});
    DownTask local = task("d/", "a", {1});
    std::string plain, named;
    ASSERT_TRUE(encodeTaskList({made, local}, plain));
    local.fileName = "a.qvb";
    ASSERT_TRUE(encodeTaskList({made, local}, named));
    EXPECT_EQ(named, plain + "FILE" + std::string("\x00\x05", 2) + "a.qvb");
    const TaskListRead read = decodeTaskList(named);
    EXPECT_FALSE(read.damaged) << read.problem;
    ASSERT_EQ(read.tasks.size(), 2u);
    EXPECT_EQ(read.tasks[0].bookPath(), "e/b.QVB");
    EXPECT_EQ(read.tasks[1].bookPath(), "d/a.qvb");
    EXPECT_EQ(read.tasks[1].plainBookPath(), "d/a.qvb");
    const TaskListRead old = decodeTaskList(plain);
    ASSERT_EQ(old.tasks.size(), 2u);
    EXPECT_EQ(old.tasks[1].plainBookPath(), "d/a.QVB");

    struct Case {
        const char* what;
        std::string names;  // what follows the two tasks
        size_t tasks;       // the tasks kept
    } cases[] = {
        {"the second name cut short", "FILE" + std::string("\x00\x05", 2) + "a.q", 1},
        {"a name outside the folder", "FILE" + std::string("\x00\x08", 2) + "../a.qvb", 1},
        {"a name that is no book's", "FILE" + std::string("\x05", 1) + "b.dat" + std::string("\x00", 1), 0},
        {"bytes after the names", "FILE" + std::string("\x00\x00", 2) + "zz", 2},
    };
    for (const Case& c : cases) {
        const TaskListRead bad = decodeTaskList(plain + c.names);
        EXPECT_TRUE(bad.damaged) << c.what;
        EXPECT_EQ(bad.tasks.size(), c.tasks) << c.what;
    }
}

// How each task last ended follows the tasks (and their file names) in a block of its own: the
// list up to it is the older form byte for byte, both forms load, and a damaged block costs the
// endings only.
TEST(TaskFile, EndingsFollowTheOlderForm)
{
    DownTask done = task("e/", "b", {0, 1});
    DownTask failed = task("d/", "a", {1, 2, 3});
    std::string older, olderNamed;
    ASSERT_TRUE(encodeTaskList({done, failed}, older));
    failed.fileName = "a.qvb";
    ASSERT_TRUE(encodeTaskList({done, failed}, olderNamed));
    done.outcome = TaskOutcome::Finished;
    done.endedAt = 0x0102030405LL;
    done.pagesStored = 2;
    failed.outcome = TaskOutcome::Incomplete;
    failed.endedAt = 7;
    failed.pagesStored = 1;
    failed.failures = {{2, "\xc1\xac\xbd\xd3 timed out"}, {3, std::string(300, 'r')}};

    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "with file names" : "without file names");
        if (!named) failed.fileName.clear();
        else failed.fileName = "a.qvb";
        std::string bytes;
        ASSERT_TRUE(encodeTaskList({done, failed}, bytes));
        const std::string& prefix = named ? olderNamed : older;
        ASSERT_EQ(bytes.substr(0, prefix.size()), prefix);
        EXPECT_EQ(bytes.substr(prefix.size(), 4), "ENDS");
        const TaskListRead read = decodeTaskList(bytes);
        EXPECT_FALSE(read.damaged) << read.problem;
        ASSERT_EQ(read.tasks.size(), 2u);
        EXPECT_EQ(read.tasks[1].fileName, failed.fileName);
        for (size_t i = 0; i < 2; ++i) {
            const DownTask& want = i == 0 ? done : failed;
            EXPECT_EQ(read.tasks[i].outcome, want.outcome);
            EXPECT_EQ(read.tasks[i].endedAt, want.endedAt);
            EXPECT_EQ(read.tasks[i].pagesStored, want.pagesStored);
            EXPECT_EQ(read.tasks[i].failures, want.failures);
        }
        // The older form: every task, none ended.
        const TaskListRead old = decodeTaskList(prefix);
        EXPECT_FALSE(old.damaged) << old.problem;
        ASSERT_EQ(old.tasks.size(), 2u);
        EXPECT_EQ(old.tasks[0].outcome, TaskOutcome::None);
        EXPECT_TRUE(old.tasks[1].failures.empty());

        struct Case {
            const char* what;
            size_t cut;  // bytes taken off the end
            std::string tail;
        } cases[] = {{"block cut short", 10, ""}, {"bytes after the block", 0, "zz"}, {"only the tag", bytes.size() - prefix.size() - 4, ""}};
        for (const Case& c : cases) {
            const TaskListRead bad = decodeTaskList(bytes.substr(0, bytes.size() - c.cut) + c.tail);
            EXPECT_TRUE(bad.damaged) << c.what;
            ASSERT_EQ(bad.tasks.size(), 2u) << c.what;
            EXPECT_EQ(*bad.tasks[1].pages, *failed.pages) << c.what;
        }
    }
    // A list of tasks that never ended keeps the older form.
    std::string plain;
    ASSERT_TRUE(encodeTaskList({task("e/", "b", {0, 1}), task("d/", "a", {1, 2, 3})}, plain));
    EXPECT_EQ(plain, older);
}

class TaskListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureCoreApp();
        file = dir.path() + "/DownTask.lst";
        engine = std::make_shared<RecordingWindow>();
        engine->setHandler([this](const WindowMessage& m) -> LResult {
            if (m.id == UM_START_TASK) {
                started.push_back(reinterpret_cast<const DownTask*>(m.wParam)->name);
                return refuse.count(started.back()) ? 1 : 0;
            }
            return 0;
        });
    }
    std::unique_ptr<TaskList> makeList()
    {
        auto list = std::make_unique<TaskList>(file);
        list->setEngine(engine);
        return list;
    }
    std::vector<DownTask> onDisk() const { return decodeTaskList(fileBytes(file)).tasks; }

    TempDir dir;
    std::string file;
    std::shared_ptr<RecordingWindow> engine;
    std::vector<std::string> started;
    std::set<std::string> refuse;
};

// Each change reaches the file at once, not only at program end.
TEST_F(TaskListTest, EveryChangeIsWrittenAtOnce)
{
    auto list = makeList();
    EXPECT_EQ(list->load(), TaskList::LoadOutcome::NoFile);
    list->add(task("a/", "A", {0, 1}));
    list->add(task("b/", "B", {2}));
    EXPECT_EQ(onDisk().size(), 2u);
    list->moveUp(1);
    ASSERT_EQ(onDisk().size(), 2u);
    EXPECT_EQ(onDisk()[0].name, "B");
    list->setProperties(0, 9, 1, kWantText);
    EXPECT_EQ(onDisk()[0].threadCount, 9);
    EXPECT_EQ(onDisk()[0].flags, kWantText);
    EXPECT_EQ(list->remove(0, false), TaskList::RemoveResult::Removed);
    ASSERT_EQ(onDisk().size(), 1u);
    EXPECT_EQ(onDisk()[0].name, "A");
    // A fresh list (the next run) reads the same, every task Stopped.
    list->start(0);
    EXPECT_EQ(states(*list), "R");
    auto next = makeList();
    EXPECT_EQ(next->load(), TaskList::LoadOutcome::Loaded);
    EXPECT_EQ(names(*next), std::vector<std::string>{"A"});
    EXPECT_EQ(states(*next), "S");
}

// A damaged file is set aside, untouched; the tasks before the damage stay, and the next write
// makes a new file instead of replacing the damaged one.
TEST_F(TaskListTest, DamagedFileIsKeptAside)
{
    std::string bytes;
    encodeTaskList({task("a/", "A", {0}), task("b/", "B", {1, 2})}, bytes);
    bytes.resize(bytes.size() - 3);
    writeBytes(file, bytes);
    auto list = makeList();
    EXPECT_EQ(list->load(), TaskList::LoadOutcome::KeptAside);
    EXPECT_EQ(names(*list), std::vector<std::string>{"A"});
    ASSERT_FALSE(list->keptAsidePath().empty());
    EXPECT_EQ(fileBytes(list->keptAsidePath()), bytes);
    list->add(task("c/", "C", {}));
    EXPECT_EQ(fileBytes(list->keptAsidePath()), bytes);
    ASSERT_EQ(onDisk().size(), 2u);
    EXPECT_EQ(onDisk()[1].name, "C");
}

// Which waiting task starts after the running one ends: after a stop the search begins below
// the ended task and wraps to the top; a finished task stays in its row.
TEST_F(TaskListTest, QueueOrderAfterAnEndAndAfterAStop)
{
    struct Case {
        const char* what;
        std::string before;  // states of A..E: R running, W waiting, S stopped
        bool finished;
        std::string after;
        std::string next;  // the task started, empty for none
    } cases[] = {
        {"stop: the waiting task below", "WRSWW", false, "WSSRW", "D"},
        {"stop: none below, the first above", "WWRSS", false, "RWSSS", "A"},
        {"finish: the waiting task below the finished one", "WRWSW", true, "WSRSW", "C"},
        {"finish: the last row, wrap to the top", "SWSWR", true, "SRSWS", "B"},
        {"nothing waits", "SRS", false, "SSS", ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(file);
        auto list = makeList();
        list->load();
        for (size_t i = 0; i < c.before.size(); ++i) {
            DownTask t = task("d/", std::string(1, static_cast<char>('A' + i)), {0});
            list->add(t);
        }
        // Put the list into the wanted states through its own commands.
        const size_t running = c.before.find('R');
        list->start(static_cast<int>(running));
        for (size_t i = 0; i < c.before.size(); ++i)
            if (c.before[i] == 'W') list->start(static_cast<int>(i));
        ASSERT_EQ(states(*list), c.before) << c.what;
        started.clear();
        list->taskEnded(c.finished);
        EXPECT_EQ(states(*list), c.after) << c.what;
        EXPECT_EQ(started, c.next.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.next}) << c.what;
    }
}

// A refused start leaves the task Stopped, tells the user, and the search goes on.
TEST_F(TaskListTest, RefusedStartGoesOnToTheNextWaitingTask)
{
    struct Messages : TaskListObserver {
        std::vector<std::string> texts;
        void userMessage(const std::string& t) override { texts.push_back(t); }
    } messages;
    auto list = makeList();
    list->addObserver(&messages);
    list->load();
    for (const char* n : {"A", "B", "C"}) list->add(task("d/", n, {0}));
    list->start(0);
    list->start(1);
    list->start(2);
    ASSERT_EQ(states(*list), "RWW");
    refuse.insert("B");
    started.clear();
    list->taskEnded(false);
    EXPECT_EQ(started, (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(states(*list), "SSR");
    EXPECT_EQ(messages.texts, std::vector<std::string>{"无法下载这本图书!"});
    // Add of a Running task while another runs: it waits.
    list->add(task("d/", "D", {0}, TaskState::Running));
    EXPECT_EQ(states(*list), "SSRW");
    list->removeObserver(&messages);
}

// Deleting a task with its book refuses a book that is open (here it is held by a storage, as
// the catalog view or the engine holds it); without the book the file stays.
TEST_F(TaskListTest, DeleteWithTheBookRefusesAnOpenBook)
{
    auto list = makeList();
    list->load();
    list->add(task(dir.path() + "/", "Book", {0}));
    const std::string book = dir.path() + "/Book.QVB";
    auto storage = cfb::CompoundStorage::create(book);
    ASSERT_TRUE(storage);
    EXPECT_EQ(list->remove(0, true), TaskList::RemoveResult::BookNotDeleted);
    EXPECT_TRUE(std::filesystem::exists(book));
    EXPECT_EQ(list->tasks().size(), 1u);
    storage.reset();
    list->add(task(dir.path() + "/", "Other", {0}));
    EXPECT_EQ(list->remove(1, false), TaskList::RemoveResult::Removed);
    EXPECT_TRUE(std::filesystem::exists(book));
    EXPECT_EQ(list->remove(0, true), TaskList::RemoveResult::Removed);
    EXPECT_FALSE(std::filesystem::exists(book));
}

// Deleting a task with its book takes the book's real file from a list read back from its file,
// never a sibling whose name differs in case only.
TEST_F(TaskListTest, DeleteWithTheBookTakesItsRealFile)
{
    const std::string small = dir.path() + "/a.qvb", capitals = dir.path() + "/a.QVB";
    for (const std::string& path : {small, capitals}) ASSERT_TRUE(cfb::CompoundStorage::create(path));
    DownTask t = task(dir.path() + "/", "a", {0});
    t.fileName = "a.qvb";
    makeList()->add(t);
    auto list = makeList();
    ASSERT_EQ(list->load(), TaskList::LoadOutcome::Loaded);
    EXPECT_EQ(list->remove(0, true), TaskList::RemoveResult::Removed);
    EXPECT_FALSE(std::filesystem::exists(small));
    EXPECT_TRUE(std::filesystem::exists(capitals));
}

// Tasks follow their books through the library's moves and renames (the file too); a task
// whose book was deleted outside says so, and a new target brings it back.
TEST_F(TaskListTest, TasksFollowTheirBooks)
{
    namespace fs = std::filesystem;
    const std::string local = dir.path() + "/LOCAL";
    struct Case {
        const char* what;
        std::function<library::Status()> move;
        std::string book;  // the task's book before, under LOCAL
        std::string after;  // its path after, under LOCAL
    } cases[] = {
        {"category renamed", [&] { return library::renameEntry(local, "文学", "小说"); }, "文学/甲.QVB", "小说/甲.QVB"},
        {"category above renamed", [&] { return library::renameEntry(local, "文学", "小说"); }, "文学/古/甲.QVB",
         "小说/古/甲.QVB"},
        {"category moved into another", [&] { return library::mergeMove(local + "/文学/", local + "/其他"); },
         "文学/甲.qvb", "其他/文学/甲.qvb"},
        {"book moved", [&] { return library::moveBook(local + "/文学", "甲.QVB", local + "/其他"); }, "文学/甲.QVB",
         "其他/甲.QVB"},
        {"book renamed", [&] { return library::renameEntry(local + "/文学", "甲.QVB", "乙.qvb"); }, "文学/甲.QVB",
         "文学/乙.qvb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(local);
        fs::remove(file);
        const fs::path book = fs::path(local) / c.book;
        fs::create_directories(book.parent_path());
        fs::create_directories(local + "/其他");
        ASSERT_TRUE(cfb::CompoundStorage::create(book.string()));
        // A task of another book stays where it is.
        fs::create_directories(local + "/文学X");
        auto list = makeList();
        list->load();
        DownTask t = task(book.parent_path().string() + "/", book.stem().string(), {0});
        if (book.extension() != ".QVB") t.fileName = book.filename().string();
        list->add(t);
        list->add(task(local + "/文学X/", "甲", {1}));
        ASSERT_EQ(c.move(), library::Status::Ok);
        ASSERT_TRUE(fs::exists(local + "/" + c.after));
        EXPECT_EQ(list->tasks()[0].bookPath(), local + "/" + c.after);
        EXPECT_FALSE(list->tasks()[0].bookGone);
        EXPECT_EQ(list->tasks()[1].directory, local + "/文学X/");
        ASSERT_EQ(onDisk().size(), 2u);
        EXPECT_EQ(onDisk()[0].bookPath(), local + "/" + c.after);
        EXPECT_EQ(onDisk()[0].name, fs::path(c.after).stem().string());
    }

    // Deleted outside the program: the start says so, in the row and in the message.
    struct Messages : TaskListObserver {
        std::vector<std::string> texts;
        void userMessage(const std::string& text) override { texts.push_back(text); }
    } seen;
    fs::remove_all(local);
    fs::create_directories(local + "/文学");
    auto list = makeList();
    list->addObserver(&seen);
    list->add(task(local + "/文学/", "甲", {0}));
    refuse.insert("甲");
    list->start(0);
    EXPECT_TRUE(list->tasks()[0].bookGone);
    EXPECT_EQ(taskStateText(list->tasks()[0]), "目标图书已不存在");
    EXPECT_EQ(seen.texts, std::vector<std::string>{"目标图书已不存在"});
    // Seen so at the next start of the program too.
    auto restarted = makeList();
    restarted->load();
    EXPECT_EQ(taskStateText(restarted->tasks()[0]), "目标图书已不存在");
    // A new target: the book found elsewhere.
    ASSERT_TRUE(cfb::CompoundStorage::create(dir.path() + "/乙.QVB"));
    list->setTarget(0, dir.path(), "乙");
    EXPECT_FALSE(list->tasks()[0].bookGone);
    EXPECT_EQ(onDisk()[0].bookPath(), dir.path() + "/乙.QVB");
    list->removeObserver(&seen);
}
