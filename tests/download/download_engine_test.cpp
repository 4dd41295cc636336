// The download engine against folivo-server (and a raw peer for counting and stalling), with
// recording windows standing in for the catalog view and the task list.
#include "engine_test_util.h"

#include "app/core/app_settings.h"
#include "app/core/app_state.h"
#include "app/core/gbk.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "net/download/download_engine.h"
#include "net/login.h"
#include "net/protocol.h"

using namespace folivo;
using namespace folivo::net;
using namespace downtest;

namespace {

struct Seen : DownloadObserver {
    std::vector<std::uint32_t> stored, skipped, failed;
    std::vector<std::string> errors;
    size_t maxRows = 0;
    const DownloadEngine* engine = nullptr;
    void rowsReset() override { maxRows = std::max(maxRows, engine->rows().size()); }
    void pageFinished(std::uint32_t page, bool ok, bool skip, const std::string& error) override
    {
        (skip ? skipped : ok ? stored : failed).push_back(page);
        if (!ok) errors.push_back(error);
    }
};

class DownloadEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureCoreApp();
        ShuttingDown = false;
        catalog = std::make_shared<RecordingWindow>();
        WindowRegistry::add(window_name::kCatalogView, catalog);
        taskList = std::make_shared<RecordingWindow>();
        engine = std::make_unique<DownloadEngine>();
        engine->setTaskList(taskList);
        engine->setRetryPause(std::chrono::milliseconds(50));
        seen.engine = engine.get();
        engine->addObserver(&seen);
        serverDir = dir.path() + "/server";
        std::filesystem::create_directories(serverDir);
        source = serverDir + "/source.QVB";
        target = dir.path() + "/Book.QVB";
    }
    void TearDown() override
    {
        engine.reset();
        WindowRegistry::remove(window_name::kCatalogView, catalog);
        ShuttingDown = false;
    }
    DownTask task(std::vector<std::uint32_t> pages, unsigned threads = 2)
    {
        DownTask t;
        t.directory = dir.path() + "/";
        t.name = "Book";
        *t.pages = std::move(pages);
        t.threadCount = static_cast<std::uint8_t>(threads);
        return t;
    }
    std::vector<std::uint32_t> all(unsigned n)
    {
        std::vector<std::uint32_t> v(n);
        for (unsigned i = 0; i < n; ++i) v[i] = i;
        return v;
    }
    bool ended()
    {
        return pumpUntil([&] { return !taskList->entriesOf(UM_TASK_ENDED).empty(); });
    }
    WParam endedWith() { return taskList->entriesOf(UM_TASK_ENDED).at(0).message.wParam; }
    void expectPagesLikeTheServer(unsigned pages, bool text = true)
    {
        for (unsigned i = 0; i < pages; ++i)
            for (PageKind kind : {PageKind::Image, PageKind::Text}) {
                if (kind == PageKind::Text && !text) continue;
                const std::string name = pageStreamName(kind, i);
                EXPECT_EQ(streamBytes(target, name), streamBytes(source, name)) << name;
            }
    }

    TempDir dir;
    std::string serverDir, source, target;
    std::shared_ptr<RecordingWindow> catalog, taskList;
    std::unique_ptr<DownloadEngine> engine;
    Seen seen;
};

// A fresh book: every page fetched into its streams byte for byte as the server holds them,
// two rows reused for five pages, each page told to the catalog view with the book's path, the
// flags and the cleared search words and start entry written back.
TEST_F(DownloadEngineTest, FreshBookIsFetchedWhole)
{
    makeBook(source, 5, 20000);
    ServerProcess server({"--root", serverDir});
    makeTarget(source, target, server.url());
    ASSERT_EQ(engine->start(task(all(5))), 0);
    EXPECT_EQ(engine->rows().size(), 2u);
    ASSERT_TRUE(ended());
    EXPECT_EQ(endedWith(), 1u);
    expectPagesLikeTheServer(5);
    EXPECT_EQ(seen.maxRows, 2u);
    EXPECT_EQ(seen.stored.size(), 5u);
    EXPECT_EQ(catalog->entriesOf(UM_PAGE_STORED).size(), 5u);
    std::vector<CatalogEntry> entries;
    const BookHeader h = storedHeader(target, &entries);
    EXPECT_EQ(h.searchText[0], 0);
    EXPECT_EQ(h.startEntry, 0u);
    for (const auto& e : entries) EXPECT_EQ(e.present, 1);
    EXPECT_FALSE(engine->running());
}

// The book path reaches the catalog view during the send (checked there, where it is valid).
TEST_F(DownloadEngineTest, PageStoredNamesTheBook)
{
    makeBook(source, 2, 1000);
    ServerProcess server({"--root", serverDir});
    makeTarget(source, target, server.url());
    std::vector<std::string> paths;
    catalog->setHandler([&](const WindowMessage& m) -> LResult {
        if (m.id == UM_PAGE_STORED) paths.push_back(reinterpret_cast<const char*>(m.wParam));
        return 0;
    });
    ASSERT_EQ(engine->start(task(all(2))), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(paths, (std::vector<std::string>{target, target}));
}

// Cut connections: the retry continues each page by byte range and ends with the server's bytes.
TEST_F(DownloadEngineTest, CutFetchesResumeByRange)
{
    makeBook(source, 3, 30000);
    ServerProcess server({"--root", serverDir, "--fault", "close-after=9000"});
    makeTarget(source, target, server.url());
    ASSERT_EQ(engine->start(task(all(3))), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(endedWith(), 1u);
    expectPagesLikeTheServer(3);
}

// Complete pages are skipped without a request, a partial one is continued, and re-download
// fetches complete pages again from scratch.
TEST_F(DownloadEngineTest, CompletePagesSkippedPartialResumedRedownloadFetchesAgain)
{
    makeBook(source, 3, 20000);
    const std::string log = dir.path() + "/requests.log";
    ServerProcess server({"--root", serverDir, "--log", log});
    makeTarget(source, target, server.url());
    const auto requests = [&] {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.find(" book=")));
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    {
        auto book = BookFile::open(target);
        auto copyPrefix = [&](const std::string& name, size_t n) {
            const std::string bytes = streamBytes(source, name);
            auto s = book->createStream(name);
            s->write(bytes.data(), std::min(n, bytes.size()));
        };
        copyPrefix(pageStreamName(PageKind::Image, 0), std::string::npos);
        copyPrefix(pageStreamName(PageKind::Text, 0), std::string::npos);
        copyPrefix(pageStreamName(PageKind::Image, 1), 7000);  // partial
        ASSERT_TRUE(book->commit());
    }
    ASSERT_EQ(engine->start(task(all(3))), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(seen.skipped, std::vector<std::uint32_t>{0});
    EXPECT_EQ(seen.stored.size(), 2u);
    expectPagesLikeTheServer(3);
    // Page 1 is not asked for; page 2's image goes on from the 6996 body bytes it held.
    EXPECT_EQ(requests(), (std::vector<std::string>{"SendImage page=2 range=6996", "SendImage page=3 range=0",
                                                    "SendText page=2 range=0", "SendText page=3 range=0"}));
    std::filesystem::resize_file(log, 0);  // the server keeps appending to the same file

    seen = Seen{};
    seen.engine = engine.get();
    DownTask again = task(all(3));
    again.redownload = 1;
    taskList = std::make_shared<RecordingWindow>();
    engine->setTaskList(taskList);
    ASSERT_EQ(engine->start(again), 0);
    ASSERT_TRUE(ended());
    EXPECT_TRUE(seen.skipped.empty());
    EXPECT_EQ(seen.stored.size(), 3u);
    expectPagesLikeTheServer(3);
    EXPECT_EQ(requests(), (std::vector<std::string>{"SendImage page=1 range=0", "SendImage page=2 range=0",
                                                    "SendImage page=3 range=0", "SendText page=1 range=0",
                                                    "SendText page=2 range=0", "SendText page=3 range=0"}));
}

// A task whose pages are all complete starts no worker, ends at once with 1 and leaves the
// book file as it was.
TEST_F(DownloadEngineTest, NothingToFetchLeavesTheBookAlone)
{
    makeBook(source, 2, 1000);
    ServerProcess server({"--root", serverDir});
    makeTarget(source, target, server.url());
    ASSERT_EQ(engine->start(task(all(2))), 0);
    ASSERT_TRUE(ended());
    const std::string before = [&] {
        std::ifstream in(target, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    taskList = std::make_shared<RecordingWindow>();
    engine->setTaskList(taskList);
    ASSERT_EQ(engine->start(task(all(2))), 0);
    EXPECT_FALSE(engine->running());
    ASSERT_TRUE(ended());
    EXPECT_EQ(endedWith(), 1u);
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

// Indices beyond the catalog and repeated ones are left out; the worker count is brought into
// 1..10.
TEST_F(DownloadEngineTest, BadIndicesSkippedAndWorkerCountClamped)
{
    makeBook(source, 12, 500);
    ServerProcess server({"--root", serverDir, "--fault", "trickle=20"});
    makeTarget(source, target, server.url());
    struct Case {
        std::vector<std::uint32_t> pages;
        unsigned threads;
        size_t rows;
        size_t wanted;
    } cases[] = {{{3, 3, 99, 1, 12, 3}, 0, 1, 2}, {all(12), 50, 10, 12}};
    for (const Case& c : cases) {
        std::filesystem::remove(target);
        makeTarget(source, target, server.url());
        taskList = std::make_shared<RecordingWindow>();
        engine->setTaskList(taskList);
        ASSERT_EQ(engine->start(task(c.pages, c.threads)), 0);
        EXPECT_EQ(engine->rows().size(), c.rows);
        EXPECT_EQ(engine->pagesWanted(), c.wanted);
        ASSERT_TRUE(ended());
        EXPECT_EQ(endedWith(), 1u);
    }
}

// A book that cannot be downloaded: wrong version, no "Url". (A login is not asked at the start:
// see TaskAsksForALoginOnlyWhenItsServerDoes.)
TEST_F(DownloadEngineTest, StartRefusals)
{
    makeBook(source, 2, 100);
    makeTarget(source, target, "HTTP://127.0.0.1:9/cgi/Reader.dll");
    setSessionUserId("");

    {
        auto book = BookFile::open(target);
        ASSERT_EQ(book->readCatalog(), CatalogStatus::Ok);
        book->header.version = 0x0200;
        ASSERT_TRUE(book->writeCatalog());
    }
    EXPECT_EQ(engine->start(task(all(2))), 1);
    std::filesystem::remove(target);
    makeBook(target, 1, 10);  // no "Url"
    EXPECT_EQ(engine->start(task(all(1))), 1);
    EXPECT_TRUE(taskList->entriesOf(UM_TASK_ENDED).empty());
}

// Every try refused: 6 requests per part, the page is not marked present, the catalog view
// hears nothing of it, and the task ends with 0. A page refused twice and then served is stored.
TEST_F(DownloadEngineTest, RetriesAndTheirLimit)
{
    makeBook(source, 2, 100);
    std::atomic<int> served{0};
    std::atomic<int> failFirst{1000};
    RawPeer peer([&](int fd, const std::string&) {
        if (served++ < failFirst)
            RawPeer::sendText(fd, "HTTP/1.0 200 OK\r\nERROR: busy\r\n\r\n");
        else
            RawPeer::sendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    });
    makeTarget(source, target, "HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/cgi/Reader.dll");
    DownTask t = task({0}, 1);
    t.flags = kWantImages;
    ASSERT_EQ(engine->start(t), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(endedWith(), 0u);
    EXPECT_EQ(served.load(), kPageTries);
    EXPECT_EQ(seen.failed, std::vector<std::uint32_t>{0});
    EXPECT_TRUE(catalog->entriesOf(UM_PAGE_STORED).empty());
    std::vector<CatalogEntry> entries;
    const BookHeader h = storedHeader(target, &entries);
    EXPECT_EQ(entries[0].present, 0);
    EXPECT_EQ(h.flags & kBookHasText, 0);  // text was not wanted

    served = 0;
    failFirst = 2;
    taskList = std::make_shared<RecordingWindow>();
    engine->setTaskList(taskList);
    ASSERT_EQ(engine->start(t), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(endedWith(), 1u);
    EXPECT_EQ(served.load(), 3);
    EXPECT_EQ(streamBytes(target, pageStreamName(PageKind::Image, 0)), std::string("\x05\0\0\0hello", 9));
    EXPECT_EQ(catalog->entriesOf(UM_PAGE_STORED).size(), 1u);
}

// A stop during a stalled fetch returns at once; the end follows within a few seconds; the
// stream in flight goes, a page stored before stays. The pause between tries ends at once too.
TEST_F(DownloadEngineTest, StopDuringAStalledFetch)
{
    makeBook(source, 3, 40000);
    ServerProcess server({"--root", serverDir, "--fault", "stall-after=5000"});
    makeTarget(source, target, server.url());
    {
        auto book = BookFile::open(target);
        for (PageKind kind : {PageKind::Image, PageKind::Text}) {
            const std::string bytes = streamBytes(source, pageStreamName(kind, 0));
            book->createStream(pageStreamName(kind, 0))->write(bytes.data(), bytes.size());
        }
    }
    ASSERT_EQ(engine->start(task({0, 1}, 1)), 0);
    ASSERT_TRUE(pumpUntil([&] { return engine->bytesReceived() >= 5000; }));
    const auto stopAt = std::chrono::steady_clock::now();
    engine->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(1));
    ASSERT_TRUE(ended());
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(7));
    EXPECT_EQ(endedWith(), 0u);
    auto storage = cfb::CompoundStorage::open(target, cfb::Access::Read);
    ASSERT_TRUE(storage);
    EXPECT_FALSE(storage->exists(pageStreamName(PageKind::Image, 1)));
    EXPECT_TRUE(storage->exists(pageStreamName(PageKind::Image, 0)));
    storage.reset();
    expectPagesLikeTheServer(1);
}

// The program ends during a stalled fetch: the shut-down waits for the workers (well within 8 s)
// and reports nothing.
TEST_F(DownloadEngineTest, ShutDownDuringAStalledFetch)
{
    makeBook(source, 2, 40000);
    ServerProcess server({"--root", serverDir, "--fault", "stall-after=3000"});
    makeTarget(source, target, server.url());
    ASSERT_EQ(engine->start(task(all(2))), 0);
    ASSERT_TRUE(pumpUntil([&] { return engine->bytesReceived() >= 3000; }));
    ShuttingDown = true;
    const auto at = std::chrono::steady_clock::now();
    engine.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(8500));
    QCoreApplication::processEvents();
    EXPECT_TRUE(taskList->entriesOf(UM_TASK_ENDED).empty());
    EXPECT_NE(BookFile::open(target), nullptr);  // released, and it opens
}

// The workers never wait for the interface thread: with no event handled at all, every byte of
// the task arrives.
TEST_F(DownloadEngineTest, BusyInterfaceDoesNotSlowTheWorkers)
{
    makeBook(source, 4, 50000);
    ServerProcess server({"--root", serverDir});
    makeTarget(source, target, server.url());
    ASSERT_EQ(engine->start(task(all(4), 4)), 0);
    std::uint64_t want = 0;
    for (unsigned i = 0; i < 4; ++i)
        for (PageKind kind : {PageKind::Image, PageKind::Text})
            want += streamBytes(source, pageStreamName(kind, i)).size();  // the 4-byte total too
    // Only the first page of each row can run without the interface: four rows, four pages.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (engine->bytesReceived() < want && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(engine->bytesReceived(), want);
    ASSERT_TRUE(ended());
    expectPagesLikeTheServer(4);
}

// The engine lends the book it writes to whoever asks for its path.
TEST_F(DownloadEngineTest, AnswersTheStorageQueryForItsBook)
{
    makeBook(source, 2, 40000);
    ServerProcess server({"--root", serverDir, "--fault", "stall-after=1000"});
    makeTarget(source, target, server.url());
    ASSERT_EQ(engine->start(task(all(2))), 0);
    const auto query = [&](const std::string& p) {
        return engine->handle()->send(UM_BOOK_STORAGE_QUERY, reinterpret_cast<WParam>(p.c_str()));
    };
    EXPECT_NE(query(target), 0);
    EXPECT_EQ(query(source), 0);
    engine->stop();
    ASSERT_TRUE(ended());
    EXPECT_EQ(query(target), 0);
}

}  // namespace

namespace {

// The pause between two tries ends as soon as the task is stopped, not when its 2 s are over.
TEST_F(DownloadEngineTest, StopEndsThePauseBetweenTries)
{
    makeBook(source, 1, 100);
    std::atomic<int> served{0};
    RawPeer peer([&](int fd, const std::string&) {
        ++served;
        RawPeer::sendText(fd, "HTTP/1.0 200 OK\r\nERROR: busy\r\n\r\n");
    });
    makeTarget(source, target, "HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/cgi/Reader.dll");
    engine->setRetryPause(kRetryPause);
    DownTask t = task({0}, 1);
    t.flags = kWantImages;
    ASSERT_EQ(engine->start(t), 0);
    ASSERT_TRUE(pumpUntil([&] { return served.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the worker is in its pause now
    const auto stopAt = std::chrono::steady_clock::now();
    engine->stop();
    ASSERT_TRUE(ended());
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(1500));
    EXPECT_EQ(served.load(), 1);
    EXPECT_EQ(endedWith(), 0u);
}

}  // namespace

namespace {

// The server's request log as "COMMAND page=P range=R" lines, sorted.
std::vector<std::string> loggedRequests(const std::string& log)
{
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.find(" book=")));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A silent server is given up after the reply time-out: a page whose body stalled once goes on
// by range from the bytes that arrived; one that never answers fails with the time-out's text.
TEST_F(DownloadEngineTest, SilentServerIsGivenUpAndResumed)
{
    AppSettings settings;
    settings.ReplyTimeout = 1;
    setAppSettings(settings);
    makeBook(source, 2, 20000);
    const std::string log = dir.path() + "/requests.log";
    ServerProcess server({"--root", serverDir, "--log", log, "--fault", "stall-after=5000@1:1", "--fault", "stall@2"});
    makeTarget(source, target, server.url());
    DownTask t = task(all(2));
    t.flags = kWantImages;
    ASSERT_EQ(engine->start(t), 0);
    ASSERT_TRUE(ended());
    setAppSettings(AppSettings{});
    EXPECT_EQ(endedWith(), 0u);
    EXPECT_EQ(seen.stored, std::vector<std::uint32_t>{0});
    EXPECT_EQ(seen.failed, std::vector<std::uint32_t>{1});
    EXPECT_EQ(seen.errors, std::vector<std::string>{utf8ToGbk("服务器无响应")});
    const std::string name = pageStreamName(PageKind::Image, 0);
    EXPECT_EQ(streamBytes(target, name), streamBytes(source, name));
    std::vector<std::string> want = {"SendImage page=1 range=0", "SendImage page=1 range=5000"};
    want.insert(want.end(), kPageTries, "SendImage page=2 range=0");
    EXPECT_EQ(loggedRequests(log), want);
}

// Pages the server holds no text for: each text is asked once, and once more after the rest of
// the task; then the page ends failed with the server's reason. Its image is stored all the same.
TEST_F(DownloadEngineTest, PageTheServerLacksIsAskedOnceMoreAtTheEnd)
{
    makeBook(source, 4, 3000);
    {
        auto storage = cfb::CompoundStorage::open(source, cfb::Access::ReadWrite);
        ASSERT_TRUE(storage);
        for (std::uint32_t n : {1u, 3u}) ASSERT_TRUE(storage->destroyElement(pageStreamName(PageKind::Text, n)));
        ASSERT_TRUE(storage->commit());
    }
    const std::string log = dir.path() + "/requests.log";
    ServerProcess server({"--root", serverDir, "--log", log});
    makeTarget(source, target, server.url());
    ASSERT_EQ(engine->start(task(all(4))), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(endedWith(), 0u);
    std::vector<std::uint32_t> failed = seen.failed;
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(seen.errors, std::vector<std::string>(2, utf8ToGbk("无文本显示内容!")));
    EXPECT_EQ(seen.stored.size(), 2u);
    EXPECT_EQ(engine->pagesEnded(), 4u);  // a page asked twice ends once
    std::vector<CatalogEntry> entries;
    storedHeader(target, &entries);
    EXPECT_EQ((std::vector<int>{entries[0].present, entries[1].present, entries[2].present, entries[3].present}),
              (std::vector<int>{1, 0, 1, 0}));
    for (std::uint32_t n = 0; n < 4; ++n) {
        const std::string name = pageStreamName(PageKind::Image, n);
        EXPECT_EQ(streamBytes(target, name), streamBytes(source, name)) << name;
    }
    EXPECT_EQ(loggedRequests(log),
              (std::vector<std::string>{"SendImage page=1 range=0", "SendImage page=2 range=0",
                                        "SendImage page=3 range=0", "SendImage page=4 range=0",
                                        "SendText page=1 range=0", "SendText page=2 range=0",
                                        "SendText page=2 range=0", "SendText page=3 range=0",
                                        "SendText page=4 range=0", "SendText page=4 range=0"}));
}

}  // namespace

namespace {

// A task resumed after a restart (a new engine, no session yet) asks for a login only when its
// server answers that one is needed, once, with the book's server and id; a login given lets the
// pages through, one declined stops the task.
TEST_F(DownloadEngineTest, TaskAsksForALoginOnlyWhenItsServerDoes)
{
    makeBook(source, 4, 3000);
    std::ofstream(dir.path() + "/users") << "ME:pw\n";
    const struct {
        bool requireLogin;
        bool logIn;  // what the user answers
        int asked;
        WParam ended;
        size_t stored;
    } cases[] = {
        {false, true, 0, 1, 3},
        {true, true, 1, 1, 3},
        {true, false, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requireLogin ? (c.logIn ? "login given" : "login declined") : "no login");
        std::vector<std::string> args{"--root", serverDir, "--users", dir.path() + "/users"};
        if (c.requireLogin) args.push_back("--require-login");
        ServerProcess server(args);
        makeTarget(source, target, server.url());
        {
            // The first page was stored before the restart.
            auto book = BookFile::open(target);
            for (PageKind kind : {PageKind::Image, PageKind::Text}) {
                const std::string bytes = streamBytes(source, pageStreamName(kind, 0));
                book->createStream(pageStreamName(kind, 0))->write(bytes.data(), bytes.size());
            }
            ASSERT_TRUE(book->commit());
        }
        setSessionUserId("");
        engine = std::make_unique<DownloadEngine>();
        engine->setTaskList(taskList = std::make_shared<RecordingWindow>());
        engine->setRetryPause(std::chrono::milliseconds(50));
        seen = Seen{};
        seen.engine = engine.get();
        engine->addObserver(&seen);
        int asked = 0;
        engine->setLoginPrompt([&](const std::string& address, const std::string& bookId) {
            ++asked;
            EXPECT_EQ(address, server.url());
            EXPECT_EQ(bookId, "TST");
            if (!c.logIn) return false;
            const LoginResult r = requestLogin(loginAddress(address), "ME", "pw", "");
            EXPECT_EQ(r.status, LoginStatus::Ok);
            setSessionUserId(r.userId, serverOrigin(address));
            return true;
        });
        ASSERT_EQ(engine->start(task(all(4))), 0);
        ASSERT_TRUE(ended());
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(endedWith(), c.ended);
        EXPECT_EQ(seen.stored.size(), c.stored);
        if (c.ended == 1) expectPagesLikeTheServer(4);
        setSessionUserId("");
    }
}

}  // namespace
