// What the task list tells of a task against folivo-server: its state in words, the figures
// of the running task, the failed pages with their reasons, and what of it a restart keeps.
#include "engine_test_util.h"

#include "app/core/app_state.h"
#include "net/download/download_engine.h"
#include "net/download/task_list.h"

using namespace folivo;
using namespace folivo::net;
using namespace downtest;

namespace {

struct Fetched : DownloadObserver {
    std::vector<std::uint32_t> pages;  // fetched, not found complete
    void pageFinished(std::uint32_t page, bool ok, bool skipped, const std::string&) override
    {
        if (ok && !skipped) pages.push_back(page);
    }
};

class TaskProgressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureCoreApp();
        ShuttingDown = false;
        engine.setRetryPause(std::chrono::milliseconds(20));
        engine.addObserver(&fetched);
        serverDir = dir.path() + "/server";
        std::filesystem::create_directories(serverDir);
        source = serverDir + "/source.QVB";
        listFile = dir.path() + "/DownTask.lst";
    }
    std::unique_ptr<TaskList> makeList()
    {
        auto list = std::make_unique<TaskList>(listFile);
        list->follow(engine);
        list->load();
        return list;
    }
    DownTask task(unsigned pages)
    {
        DownTask t;
        t.directory = dir.path() + "/";
        t.name = "Book";
        for (unsigned i = 0; i < pages; ++i) t.pages->push_back(i);
        t.threadCount = 2;
        t.state = TaskState::Running;
        return t;
    }
    bool endedIn(const TaskList& list)
    {
        return pumpUntil([&] { return !list.busy(); });
    }

    TempDir dir;
    std::string serverDir, source, listFile;
    DownloadEngine engine;
    Fetched fetched;
};

}  // namespace

// One task of three pages over each behaviour of the server: its words while it runs and when
// it ended, the figures, the pages that failed with their reasons, and the same after a restart.
TEST_F(TaskProgressTest, StatesOverTheServersBehaviours)
{
    enum class Then { RunToEnd, StopOnceBytesCame, WatchWhileStalled, RestartWhileRunning };
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        Then then;
        std::string words;       // once it ended (or while stalled)
        std::size_t stored;      // pages stored at that moment
        std::vector<std::uint32_t> failed;
        std::string afterRestart;
    } cases[] = {
        {"all pages", {}, Then::RunToEnd, "已完成", 3, {}, "已完成"},
        {"one page failing", {"error-page=2"}, Then::RunToEnd, "未完成(1页失败)", 2, {1}, "未完成(1页失败)"},
        {"stalled", {"stall@2"}, Then::WatchWhileStalled, "下载中", 2, {}, "已停止"},
        {"stopped by the user", {"trickle=20"}, Then::StopOnceBytesCame, "已停止", 0, {}, "已停止"},
        {"killed and restarted", {"stall@2"}, Then::RestartWhileRunning, "已停止", 0, {}, "已停止"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(listFile);
        std::filesystem::remove(dir.path() + "/Book.QVB");
        makeBook(source, 3, 30000);
        std::vector<std::string> args{"--root", serverDir};
        for (const auto& f : c.faults) args.insert(args.end(), {"--fault", f});
        ServerProcess server(args);
        makeTarget(source, dir.path() + "/Book.QVB", server.url());
        auto list = makeList();
        list->add(task(3));
        ASSERT_EQ(list->runningRow(), 0);
        EXPECT_EQ(taskStateText(list->tasks()[0]), "下载中");
        EXPECT_EQ(list->runningFigures().wanted, 3u);
        switch (c.then) {
        case Then::RunToEnd: ASSERT_TRUE(endedIn(*list)); break;
        case Then::StopOnceBytesCame:
            ASSERT_TRUE(pumpUntil([&] { return list->runningFigures().bytes > 2048; }));
            list->stop(0);
            ASSERT_TRUE(endedIn(*list));
            break;
        case Then::WatchWhileStalled:
        case Then::RestartWhileRunning:
            ASSERT_TRUE(pumpUntil([&] { return list->runningFigures().stored == 2; }));
            EXPECT_GT(list->runningFigures().bytes, 0u);
            break;
        }
        const DownTask& t = list->tasks()[0];
        if (c.then != Then::RestartWhileRunning) {
            EXPECT_EQ(taskStateText(t), c.words);
            const std::size_t stored = t.state == TaskState::Running ? list->runningFigures().stored : t.pagesStored;
            EXPECT_EQ(stored, c.stored);
            std::vector<std::uint32_t> failed;
            for (const PageFailure& f : t.failures) {
                failed.push_back(f.page);
                EXPECT_FALSE(f.reason.empty());
            }
            EXPECT_EQ(failed, c.failed);
            EXPECT_EQ(t.endedAt != 0, t.state != TaskState::Running);
        }
        // A restart reads the file as it stands (written at every change, also while running).
        const DownTask before = t;
        {
            TaskList restarted(listFile);
            ASSERT_EQ(restarted.load(), TaskList::LoadOutcome::Loaded);
            ASSERT_EQ(restarted.tasks().size(), 1u);
            const DownTask& again = restarted.tasks()[0];
            EXPECT_EQ(taskStateText(again), c.afterRestart);
            if (before.state != TaskState::Running) {
                EXPECT_EQ(again.failures, before.failures);
                EXPECT_EQ(again.endedAt, before.endedAt);
                EXPECT_EQ(again.pagesStored, before.pagesStored);
            }
        }
        if (list->busy()) {
            list->stop(0);
            ASSERT_TRUE(endedIn(*list));
            EXPECT_EQ(taskStateText(list->tasks()[0]), "已停止");
        }
    }
}

// "下载" on a task whose page failed fetches that page only, and then it is finished.
TEST_F(TaskProgressTest, StartingAnIncompleteTaskFetchesWhatIsMissing)
{
    makeBook(source, 3, 30000);
    ServerProcess server({"--root", serverDir, "--fault", "error-page=2:" + std::to_string(2 * kPageTries)});
    makeTarget(source, dir.path() + "/Book.QVB", server.url());
    auto list = makeList();
    list->add(task(3));
    ASSERT_TRUE(endedIn(*list));
    ASSERT_EQ(list->tasks()[0].outcome, TaskOutcome::Incomplete);
    fetched.pages.clear();
    list->start(0);
    ASSERT_TRUE(endedIn(*list));
    EXPECT_EQ(fetched.pages, std::vector<std::uint32_t>{1});
    EXPECT_EQ(taskStateText(list->tasks()[0]), "已完成");
    EXPECT_TRUE(list->tasks()[0].failures.empty());
    EXPECT_EQ(list->tasks()[0].pagesStored, 3u);
}
