// CHttpSocket against folivo-server (or a raw socket peer where only a broken server would
// answer that way), driven as the catalog drives it (downloadToStream): request text, fresh /
// resumed / range-ignored fetches, refusals, stops, proxy rules, progress and the record list.
#include "net/http_socket.h"
#include "net/socket.h"
#include "store/stream_download.h"

#include "app/core/app_settings.h"
#include "app/core/app_state.h"
#include "app/core/gbk.h"
#include "app/core/handover.h"
#include "app/core/messages.h"
#include "app/core/recording_window.h"
#include "app/core/user_dirs.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "net_test_util.h"
#include "tests/support/test_home.h"

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <netdb.h>

namespace folivo::net {
// Failures show the number.
void PrintTo(DownloadResult result, std::ostream* os)
{
    *os << messageNumber(result);
}
}  // namespace folivo::net

using namespace folivo;
using namespace folivo::net;
using namespace nettest;

namespace {

using enum DownloadResult;

// Spells the number as the four bytes that open a stored stream, lowest byte first, whatever the
// machine's own byte order: 1000 (0x3E8) gives E8 03 00 00. Stream contents are compared as
// le32(total) followed by the body.
std::string le32(std::uint32_t v)
{
    // The size comes first in this constructor, giving four NUL bytes to fill; a number below 2^24
    // keeps NULs at its end, so the result must be handled by length and not as a C string.
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Gives each test a new compound file in memory with one empty stream, and one client that all
// fetches of the test share. Most tests put bytes in with setContent(), call fetch(), then compare
// content(); the later ones call the client directly with a sink of their own.
class HttpClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Mode, shutdown flag, session and settings belong to the process, so what one test leaves
        // would reach the next. In mode 2 a fetch brings no record list, which keeps it to the
        // page request that the tests count.
        HandoverMode = 2;
        ShuttingDown = false;
        setSessionUserId("");
        setAppSettings(AppSettings{});
        lockBytes_ = cfb::MemoryLockBytes::create();
        storage_ = cfb::CompoundStorage::createOnLockBytes(lockBytes_);
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so the tests can use
        // stream_ without checking it.
        ASSERT_TRUE(storage_);
        stream_ = storage_->createStream("Image-1");
        ASSERT_TRUE(stream_);
    }
    // Tests that set mode 0 or 1 may leave early through an ASSERT; putting 2 back here covers
    // that path too.
    void TearDown() override { HandoverMode = 2; }

    // Current stream content.
    std::string content()
    {
        // The stream has one position for reading and writing, so it must go back to the start
        // before the whole is read.
        stream_->seek(0);
        std::string bytes(stream_->size(), '\0');
        stream_->read(bytes.data(), bytes.size());
        return bytes;
    }
    // Makes the stream hold exactly these bytes, as if an earlier download had left them. An empty
    // string gives a fresh stream.
    void setContent(const std::string& bytes)
    {
        // Cutting to nothing first matters when the new bytes are fewer than the old: otherwise
        // the old tail would stay behind them and count as stored body.
        stream_->setSize(0);
        stream_->seek(0);
        stream_->write(bytes.data(), bytes.size());
    }
    // Fetches into the test's stream the way the catalog does. The 5 is the number the window gets
    // back as wParam of the status messages. Without a stop flag of the caller's own, stop_ is
    // used, which no test raises.
    DownloadResult fetch(const std::string& url, WindowHandle window = nullptr, const std::atomic<bool>* stop = nullptr)
    {
        return downloadToStream(client_, *stream_, url, std::move(window), 5, stop ? stop : &stop_);
    }
    // The page record body a book holds for stream `name` (what the server sends).
    static std::string body(const std::string& book, const std::string& name)
    {
        // The first four bytes of the book's stream are dropped because they are not part of what
        // is sent; the client writes its own total there from the length in the reply. Expected
        // contents are therefore le32(body size) + body.
        return streamBytes(book, name).substr(4);
    }

    // The bytes under storage_, in memory, so these streams touch no file.
    std::shared_ptr<cfb::MemoryLockBytes> lockBytes_;
    std::shared_ptr<cfb::CompoundStorage> storage_;
    std::shared_ptr<cfb::CompoundStream> stream_;
    // Reused from fetch to fetch within a test, also after failures, so a failed or stopped
    // download must leave the client able to start another.
    CHttpSocket client_;
    std::atomic<bool> stop_{false};
};

// One book shared by the tests that use a well-behaved server.
struct Library {
    // Must stay declared before book, whose initializer asks it for the path; members are
    // initialized in the order of declaration.
    TempDir dir;
    std::string book = dir.path() + "/Test.QVB";
    // The servers get only the folder, by --root; requests name the book as TST-7 and the page
    // after it. The tests compare against what streamBytes() reads from this same file, so no
    // expected body is written out here.
    Library() { makeBook(book, 3, 200 * 1024 + 17); }
};
// The book is made at the first call and kept for the rest of the process. The tests only read it,
// so their order does not matter; a test that changed the file would alter what the others expect.
Library& library()
{
    static Library lib;
    return lib;
}

// Compares the whole request byte for byte, so a header added, dropped or moved shows here, and
// then the exact messages the window gets for one small download.
TEST_F(HttpClient, RequestTextAndProgressMessages)
{
    RawPeer peer([](int fd, const std::string&) {
        RawPeer::sendText(fd, "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nabc");
    });
    // The second argument names the server the session belongs to. Without the peer's own port
    // here the cookie line would go out with no session.
    setSessionUserId("S1", "127.0.0.1:" + std::to_string(peer.port()));
    auto window = std::make_shared<RecordingWindow>();
    // The space and the plus in the search text are there to be escaped: they must arrive as %20
    // and %2B, while the question marks, & and = that divide the URL stay as they are.
    const std::string url =
        "HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/p.dll?SendText?PAGE=A-1-1&SEARCH=a b+c";
    ASSERT_EQ(fetch(url, window), DOWNLOAD_OK) << gbkToUtf8(client_.errorText());
    // Fatal, because the next check indexes the first request. One request also shows that the 404
    // status caused no second try.
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0], "GET HTTP://127.0.0.1:" + std::to_string(peer.port()) +
                                      "/p.dll?SendText?PAGE=A-1-1&SEARCH=a%20b%2Bc HTTP/1.0\r\n"
                                      "Host: 127.0.0.1\r\n"
                                      "Cookie: USERID=S1\r\n"
                                      "Range: bytes=0-\r\n"
                                      "User-Agent: Folivo/3.0\r\n"
                                      "Accept: */*\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                                      "Connection: close\r\n\r\n");
    // Any status line: the fields decide, and these allow the data.
    EXPECT_EQ(content(), le32(3) + "abc");

    // Three status messages and one progress message: the three body bytes give a single report,
    // which is at once the last.
    const auto entries = window->entries();
    ASSERT_EQ(entries.size(), 4u);
    const char* texts[] = {"连接服务器", "获取数据头", "下载数据"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].message.id, UM_FETCH_STATUS);
        EXPECT_EQ(entries[i].message.wParam, 5u);
        // The first two texts are posted and only the third is sent, so the window has handled the
        // third when the client goes on.
        EXPECT_EQ(entries[i].sent, i == 2);
        // The text travels as a std::string in GBK. any_cast throws if the message carries another
        // type, such as a const char*, so the type is checked along with the words.
        EXPECT_EQ(std::any_cast<std::string>(entries[i].message.data), utf8ToGbk(texts[i]));
    }
    EXPECT_EQ(entries[3].message.id, UM_FETCH_PROGRESS);
    EXPECT_TRUE(entries[3].sent);
    EXPECT_EQ(entries[3].message.lParam, 100);
}

// Two reasons for silence, tried one after the other on the same window: the window is gone, or
// the program is ending. The download itself must succeed in both.
TEST_F(HttpClient, ProgressOnlyToLiveWindowAndNotWhileShuttingDown)
{
    ServerProcess server({"--root", library().dir.path()});
    auto window = std::make_shared<RecordingWindow>();
    window->setAlive(false);
    ASSERT_EQ(fetch(server.url() + "?SendImage?PAGE=TST-7-1", window), DOWNLOAD_OK);
    EXPECT_TRUE(window->entries().empty());
    // Not even an attempt may be made: the client has to ask whether the window is alive before
    // delivering, not count on a dead one dropping the message.
    EXPECT_EQ(window->deadDeliveries(), 0u);

    window->setAlive(true);
    ShuttingDown = true;
    // The first fetch left a complete page; emptying the stream makes the second a full download
    // again, one that would have had progress to report.
    setContent("");
    ASSERT_EQ(fetch(server.url() + "?SendImage?PAGE=TST-7-1", window), DOWNLOAD_OK);
    // Put back before the checks, so nothing after this point runs as if the program were ending.
    ShuttingDown = false;
    EXPECT_TRUE(window->entries().empty());
}

// One fetch for each kind of stream the book holds: images, text and the tree. The request's
// command and page number together choose the stream that must come back.
TEST_F(HttpClient, FreshFetchStoresTheBookBody)
{
    ServerProcess server({"--root", library().dir.path()});
    ASSERT_GT(server.port(), 0);
    struct Case {
        std::string url, stream;
    } cases[] = {
        {server.url() + "?SendImage?PAGE=TST-7-1", "Image-1"},
        {server.url() + "?SendImage?PAGE=TST-7-3", "Image-3"},
        {server.url() + "?SendText?PAGE=TST-7-2&SEARCH=x y", "Text-2"},
        {server.url() + "?SendTree?PAGE=TST-7-1&DICK=0", "Tree"},
    };
    for (const auto& c : cases) {
        // Two bytes cannot hold the four-byte total, so they must be thrown away and not kept in
        // front of the new data.
        setContent("xy");  // 4 bytes or fewer: a fresh stream
        auto window = std::make_shared<RecordingWindow>();
        ASSERT_EQ(fetch(c.url, window), DOWNLOAD_OK) << c.url << " " << gbkToUtf8(client_.errorText());
        const std::string want = body(library().book, c.stream);
        EXPECT_EQ(content(), le32(static_cast<std::uint32_t>(want.size())) + want) << c.url;
        const auto progress = window->entriesOf(UM_FETCH_PROGRESS);
        // Guards the call to back() on the next line, which is undefined on an empty vector.
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().message.lParam, 100);
        // Compares neighbours only; equal percentages are allowed, since several pieces may fall
        // within the same per cent.
        for (size_t i = 1; i < progress.size(); ++i)
            EXPECT_LE(progress[i - 1].message.lParam, progress[i].message.lParam);
    }
}

// An interrupted download is laid out as the full total followed by fewer bytes than it promises.
// The client has to ask for the rest and append it without touching what is there.
TEST_F(HttpClient, ResumeAppendsTheMissingPart)
{
    ServerProcess server({"--root", library().dir.path()});
    const std::string want = body(library().book, "Image-2");
    const std::uint32_t total = static_cast<std::uint32_t>(want.size());
    // Whole numbers, rounded down: a body of 1001 bytes gives 300 stored.
    const size_t stored = want.size() * 3 / 10;
    setContent(le32(total) + want.substr(0, stored));
    auto window = std::make_shared<RecordingWindow>();
    ASSERT_EQ(fetch(server.url() + "?SendImage?PAGE=TST-7-2", window), DOWNLOAD_OK);
    EXPECT_EQ(content(), le32(total) + want);
    // The first percentage already counts the stored 30 %: the range was honoured, no restart.
    const auto progress = window->entriesOf(UM_FETCH_PROGRESS);
    ASSERT_FALSE(progress.empty());
    // The limit is 29 and not 30 because both the stored size and the percentage can round down:
    // 300 of 1001 bytes is 29.97 %, reported as 29. A restart from zero would begin with a low
    // figure instead.
    EXPECT_GE(progress.front().message.lParam, 29);
}

// With 300 bytes stored the client asks for the rest, but this server sends the whole body.
// Appending it would repeat the first 300 bytes; the sum of 300 and the length received does not
// match the stored total, so the client must begin again.
TEST_F(HttpClient, RangeIgnoredRestartsFromZeroOnce)
{
    ServerProcess server({"--root", library().dir.path(), "--fault", "ignore-range"});
    const std::string want = body(library().book, "Image-2");
    const std::uint32_t total = static_cast<std::uint32_t>(want.size());
    setContent(le32(total) + want.substr(0, 300));
    auto window = std::make_shared<RecordingWindow>();
    ASSERT_EQ(fetch(server.url() + "?SendImage?PAGE=TST-7-2", window), DOWNLOAD_OK);
    EXPECT_EQ(content(), le32(total) + want);
    // Two connections: the status texts of connecting appear twice.
    EXPECT_EQ(window->entriesOf(UM_FETCH_STATUS).size(), 5u);
}

// Differs from the ignored range in that the server does honour the request: it sends all but the
// first 3 bytes. Those 3 plus the length received give the page's real size and not 999, which
// tells the client that its bytes do not belong to this page.
TEST_F(HttpClient, StaleStoredTotalStartsAnew)
{
    ServerProcess server({"--root", library().dir.path()});
    const std::string want = body(library().book, "Image-1");
    // A different total: the stored bytes belong to another version of the page.
    setContent(le32(999) + "abc");
    ASSERT_EQ(fetch(server.url() + "?SendImage?PAGE=TST-7-1"), DOWNLOAD_OK);
    EXPECT_EQ(content(), le32(static_cast<std::uint32_t>(want.size())) + want);
}

// The failed call and the next one are linked only by the bytes in the stream.
TEST_F(HttpClient, CutBodyFailsAndTheNextCallResumes)
{
    const std::string want = body(library().book, "Image-3");
    {
        // The server announces the full length and closes the connection after 10000 body bytes.
        // It lives only within this block, so the second fetch cannot reach it by mistake.
        ServerProcess cutting({"--root", library().dir.path(), "--fault", "close-after=10000"});
        EXPECT_EQ(fetch(cutting.url() + "?SendImage?PAGE=TST-7-3"), IDS_DATA_ERROR);
        EXPECT_EQ(client_.errorText(), utf8ToGbk("下载数据错误"));
        // The full total is stored although the body is short. That is what lets the next call see
        // that bytes are missing and where to go on.
        EXPECT_EQ(content(), le32(static_cast<std::uint32_t>(want.size())) + want.substr(0, 10000));
    }
    // Another process on another port: resuming depends on the page's total and not on which
    // server sent the first part.
    ServerProcess server({"--root", library().dir.path()});
    ASSERT_EQ(fetch(server.url() + "?SendImage?PAGE=TST-7-3"), DOWNLOAD_OK);
    EXPECT_EQ(content(), le32(static_cast<std::uint32_t>(want.size())) + want);
}

// The server's refusal arrives as a reply like any other; its text must end up in errorText() and
// never in the page's stream.
TEST_F(HttpClient, RefusalsStoreNothing)
{
    ServerProcess server({"--root", library().dir.path()});
    // SetUp() left the session empty, so this server has no login to accept.
    ServerProcess guarded({"--root", library().dir.path(), "--require-login"});
    struct Case {
        std::string url;
        DownloadResult code;
        std::string text;
    } cases[] = {
        {server.url() + "?SendImage?PAGE=NONE-1-1", IDS_SERVER_ERROR, "没有找到图书!"},
        {server.url() + "?SendText?PAGE=TST-7-99", IDS_SERVER_ERROR, "无文本显示内容!"},
        {guarded.url() + "?SendImage?PAGE=TST-7-1", IDS_NOT_LOGGED_IN, "用户没有登录"},
    };
    for (const auto& c : cases) {
        // Looks like a download broken off after 4 of 1000 bytes. A refusal must leave it alone,
        // so that a later try can still resume.
        setContent(le32(1000) + "kept");
        EXPECT_EQ(fetch(c.url), c.code) << c.url;
        EXPECT_EQ(gbkToUtf8(client_.errorText()), c.text) << c.url;
        EXPECT_EQ(content(), le32(1000) + "kept") << c.url;
    }
}

// The server counts requests: the first is served and the second refused.
TEST_F(HttpClient, ErrorEveryNthRequest)
{
    ServerProcess server({"--root", library().dir.path(), "--fault", "error-every=2"});
    EXPECT_EQ(fetch(server.url() + "?SendImage?PAGE=TST-7-1"), DOWNLOAD_OK);
    // Emptied so that the last check tells whether the refused request stored something; the page
    // from the first fetch would hide it.
    setContent("");
    EXPECT_EQ(fetch(server.url() + "?SendImage?PAGE=TST-7-1"), IDS_SERVER_ERROR);
    EXPECT_EQ(content(), "");
}

// Two threads take turns: the peer sends 1000 bytes and waits, the client reports, the window's
// handler wakes the peer, and the next piece goes out.
TEST_F(HttpClient, TrickledBodyReportsRisingProgress)
{
    // The peer sends the body in pieces and each next one only once the percentage of what it has
    // sent so far is reported: the reports come while the body trickles, however fast the
    // machine, and a client that reported only at the end would leave every piece unreported.
    constexpr size_t kPieces = 10, kPiece = 1000;
    const std::string want = randomBytes(kPieces * kPiece, 4);
    // Guards reported and reportedInTime, which the window's handler, the peer's callback and the
    // test share. They are declared before the peer, so they are destroyed after it.
    std::mutex mutex;
    std::condition_variable changed;
    // Below every percentage, so no wait is satisfied before a first report has come.
    LParam reported = -1;
    std::vector<bool> reportedInTime;  // per piece: its percentage, before the next piece was sent
    auto window = std::make_shared<RecordingWindow>();
    window->setHandler([&](const WindowMessage& m) -> LResult {
        if (m.id == UM_FETCH_PROGRESS) {
            std::lock_guard lock(mutex);
            reported = m.lParam;
            changed.notify_all();
        }
        return 0;
    });
    RawPeer peer([&](int fd, const std::string&) {
        RawPeer::sendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(want.size()) + "\r\n\r\n");
        // One deadline for all ten pieces together. Once it has passed, the remaining waits return
        // at once with false, so a client that does not report makes the test fail after about 10
        // s and not hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (size_t i = 0; i < kPieces; ++i) {
            RawPeer::sendText(fd, want.substr(i * kPiece, kPiece));
            // What the client must have reported after this piece: for i = 2, 3 * 100 / 10 = 30,
            // as 3000 of 10000 bytes are out.
            const auto percent = static_cast<LParam>((i + 1) * 100 / kPieces);
            // Taken only after the piece is sent. The wait gives the mutex up while it sleeps;
            // otherwise the handler could not store the report the peer is waiting for.
            std::unique_lock lock(mutex);
            reportedInTime.push_back(changed.wait_until(lock, deadline, [&] { return reported >= percent; }));
            // Wakes the test, which may already be waiting below for the tenth entry.
            changed.notify_all();
        }
    });
    const std::string url = "HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/p.dll?SendImage?PAGE=A-1-1";
    ASSERT_EQ(fetch(url, window), DOWNLOAD_OK);
    EXPECT_EQ(content(), le32(static_cast<std::uint32_t>(want.size())) + want);
    {
        std::unique_lock lock(mutex);
        // The client can return before the peer has noted the last piece, so the test waits for
        // all ten entries before it compares them. The peer's deadline bounds this wait as well.
        changed.wait(lock, [&] { return reportedInTime.size() == kPieces; });
        EXPECT_EQ(reportedInTime, std::vector<bool>(kPieces, true));
    }
    const auto progress = window->entriesOf(UM_FETCH_PROGRESS);
    ASSERT_FALSE(progress.empty());
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].message.lParam, progress[i].message.lParam);
    EXPECT_EQ(progress.back().message.lParam, 100);
}

// The server takes the request and never answers, so only the stop can end the fetch here.
TEST_F(HttpClient, StopWhileWaitingForTheHeader)
{
    ServerProcess server({"--root", library().dir.path(), "--fault", "stall"});
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point raisedAt;
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Written before stop is raised and read only after join(), so the plain variable needs no
        // lock.
        raisedAt = std::chrono::steady_clock::now();
        stop = true;
    });
    const DownloadResult result = fetch(server.url() + "?SendImage?PAGE=TST-7-1", nullptr, &stop);
    // Taken before join(), so the time spent on ending the thread is not charged to the client.
    const auto returnedAt = std::chrono::steady_clock::now();
    raiser.join();
    EXPECT_EQ(result, IDS_DOWNLOAD_STOPPED);
    EXPECT_EQ(client_.errorText(), utf8ToGbk("用户终止下载!"));
    // Waits are cut into slices of at most 2 s: the stop is seen within one slice.
    EXPECT_LT(returnedAt - raisedAt, std::chrono::milliseconds(2000));
}

// Unlike a refusal, a stop in the middle of the body keeps the bytes already written, and the
// stream stays fit for a resume.
TEST_F(HttpClient, StopDuringTheBodyKeepsWhatArrived)
{
    ServerProcess server({"--root", library().dir.path(), "--fault", "stall-after=5000"});
    std::atomic<bool> stop{false};
    auto window = std::make_shared<RecordingWindow>();
    // Progress is sent on the fetching thread after each piece is written: stop once all that the
    // server sends before it stalls is in the stream.
    window->setHandler([&](const WindowMessage& m) -> LResult {
        // The stream then holds 4 bytes of total and 5000 of body, 5004 in all. Stopping at an
        // earlier report would leave the final size to chance.
        if (m.id == UM_FETCH_PROGRESS && stream_->size() >= 4u + 5000u) stop = true;
        return 0;
    });
    EXPECT_EQ(fetch(server.url() + "?SendImage?PAGE=TST-7-1", window, &stop), IDS_DOWNLOAD_STOPPED);
    EXPECT_EQ(content().size(), 4u + 5000u);
}

// The two stops give different results: one already raised at the call is reported as a stopped
// download, one raised while connecting as a failed connection.
TEST_F(HttpClient, StopBeforeStartAndDuringConnect)
{
    std::atomic<bool> stop{true};
    EXPECT_EQ(fetch("HTTP://127.0.0.1:1/p?SendImage?PAGE=A-1-1", nullptr, &stop), IDS_DOWNLOAD_STOPPED);

    // A listener whose one-place queue is taken never completes another handshake: the
    // connect waits until the stop.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one at bind(); getsockname() below puts the
    // chosen number into the same structure, for the filler and for the URL.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int filler = socket(AF_INET, SOCK_STREAM, 0);
    // Takes the one place in the queue. Nobody calls accept(), so it is never given back while the
    // test runs.
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    stop = false;
    std::chrono::steady_clock::time_point raisedAt;
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        raisedAt = std::chrono::steady_clock::now();
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        fetch("HTTP://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/p?SendImage?PAGE=A-1-1", nullptr, &stop),
        IDS_CONNECT_FAILED);
    const auto returnedAt = std::chrono::steady_clock::now();
    raiser.join();
    // The stop comes after 500 ms, but start is read after the thread was created, so a little of
    // that time may already have passed; 450 ms allows for it.
    EXPECT_GE(returnedAt - start, std::chrono::milliseconds(450));  // it did wait for the stop
    EXPECT_GE(returnedAt, raisedAt);
    EXPECT_LT(returnedAt - raisedAt, std::chrono::milliseconds(2000));
    close(filler);
    close(listener);
    EXPECT_EQ(client_.errorText(), utf8ToGbk("无法连接服务器"));
}

// A resolver that hangs (a name server that never answers) until released; then it reads the
// loopback address. Its state is shared with the lookups, which may outlive the test.
class HangingResolver {
public:
    HangingResolver()
    {
        // The callback holds its own shared pointer to the state and not a pointer to this object,
        // so a lookup left behind by the client can still lock and wait after the object is gone.
        setNameResolver([state = state_](const char*, const char* service, const addrinfo* hints, addrinfo** out) {
            std::unique_lock lock(state->mutex);
            ++state->entered;
            state->changed.notify_all();
            // Sleeping gives the mutex up, so several lookups can hang at the same time. The 20 s
            // end a lookup that is never released, so its thread does not stay for ever.
            state->changed.wait_for(lock, std::chrono::seconds(20), [&] { return state->released; });
            // The name asked for is ignored, but the service and the hints are passed on, so the
            // address found keeps the port of the request.
            return getaddrinfo("127.0.0.1", service, hints, out);
        });
    }
    // Releases first, so lookups still hanging go on at once, and then takes this resolver out of
    // use so that later tests do not meet it.
    ~HangingResolver()
    {
        release();
        setNameResolver({});
    }
    // Waits until at least count lookups have begun since the object was made; false if they have
    // not within 20 s. Lets a test act while the client is known to be inside a lookup.
    bool waitEntered(int count)
    {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return state_->entered >= count; });
    }
    // Not undone: hanging lookups continue, and those that begin later pass without waiting.
    void release()
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        // Counts lookups begun and is never lowered when one ends.
        int entered = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// First a stop while the resolver hangs, then the same URL with a resolver that answers, to show
// that the abandoned lookup does not disturb the next one.
TEST_F(HttpClient, StopDuringTheNameLookup)
{
    RawPeer peer(
        [](int fd, const std::string&) { RawPeer::sendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"); });
    // Names under .invalid are reserved and never exist, so the peer can be reached only through
    // the resolver installed here.
    const std::string url = "HTTP://books.invalid:" + std::to_string(peer.port()) + "/p?SendImage?PAGE=A-1-1";
    HangingResolver resolver;
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point stoppedAt;
    std::thread raiser([&] {
        // Raising the stop before the lookup has begun would test a stop at the start instead.
        ASSERT_TRUE(resolver.waitEntered(1));
        stoppedAt = std::chrono::steady_clock::now();
        stop = true;
    });
    const DownloadResult result = fetch(url, nullptr, &stop);
    const auto returnedAt = std::chrono::steady_clock::now();
    raiser.join();
    EXPECT_EQ(result, IDS_CONNECT_FAILED);
    EXPECT_LT(returnedAt - stoppedAt, std::chrono::milliseconds(2000));  // not held by the resolver
    // The lookup was still hanging, so no address was known and nothing can have been sent.
    EXPECT_TRUE(peer.requests().empty());

    // The abandoned lookup ends later on its own; a lookup that answers is used as before.
    resolver.release();
    // The flag is the one the first fetch was stopped with; left raised, it would stop the second
    // before it began.
    stop = false;
    EXPECT_EQ(fetch(url, nullptr, &stop), DOWNLOAD_OK);
    ASSERT_EQ(peer.requests().size(), 1u);
    // The Host line keeps the name from the URL, not the address found for it, and leaves the port
    // out.
    EXPECT_NE(peer.requests()[0].find("\r\nHost: books.invalid\r\n"), std::string::npos);
}

// Each reply is broken in its length or ends too soon. All must give the same error and leave a
// half-finished download as it was.
TEST_F(HttpClient, BrokenRepliesFailWithoutTouchingTheStream)
{
    // The lengths are no number, negative, beyond 32 bits, or too large only together with what is
    // stored: 4294967000 + 300 = 4294967300, past the 32-bit limit of 4294967295, which would wrap
    // round to 4.
    struct Case {
        std::string reply;
        DownloadResult code;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: abc\r\n\r\nabc", IDS_FUNCTION_EXCEPTION},
        {"HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nabc", IDS_FUNCTION_EXCEPTION},
        {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc", IDS_FUNCTION_EXCEPTION},
        {"HTTP/1.0 200 OK\r\nContent-Length: 4294967000\r\n\r\nabc", IDS_FUNCTION_EXCEPTION},  // + 300 stored
        {"HTTP/1.0 200 OK\r\nContent-Le", IDS_FUNCTION_EXCEPTION},                             // ends inside the header
        {"", IDS_FUNCTION_EXCEPTION},
    };
    for (const auto& c : cases) {
        RawPeer peer([&](int fd, const std::string&) { RawPeer::sendText(fd, c.reply); });
        // 300 of 1000 bytes, filled with a letter the replies do not hold in that place, so both a
        // cleared stream and an appended byte would show.
        setContent(le32(1000) + std::string(300, 'k'));
        EXPECT_EQ(fetch("HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/p?SendImage?PAGE=A-1-1"), c.code)
            << c.reply;
        EXPECT_EQ(client_.errorText(), utf8ToGbk("函数异常"));
        EXPECT_EQ(content(), le32(1000) + std::string(300, 'k')) << c.reply;
    }
}

// The total at the front of a stream comes from the length in the reply. A fresh stream has none
// stored and this reply gives none, so there is nothing to write there or to measure the end by.
TEST_F(HttpClient, NoContentLengthOnAFreshStreamFails)
{
    ServerProcess server({"--root", library().dir.path(), "--fault", "no-length"});
    EXPECT_EQ(fetch(server.url() + "?SendImage?PAGE=TST-7-1"), IDS_FUNCTION_EXCEPTION);
}

// The server never ends its header, and no stop is raised here, so the fetch returns only because
// the client limits how much header it accepts.
TEST_F(HttpClient, EndlessHeaderIsCut)
{
    ServerProcess server({"--root", library().dir.path(), "--fault", "endless-header"});
    EXPECT_EQ(fetch(server.url() + "?SendImage?PAGE=TST-7-1"), IDS_FUNCTION_EXCEPTION);
    EXPECT_EQ(content(), "");
}

// A line break inside the URL or the session would begin a header line of its own in the request,
// so such a request must fail before it is sent.
TEST_F(HttpClient, ControlBytesNeverReachTheRequestLine)
{
    RawPeer peer(
        [](int fd, const std::string&) { RawPeer::sendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"); });
    const std::string base = "HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/p?SendImage?PAGE=A-1-1";
    EXPECT_EQ(fetch(base + "\r\nX-Evil: 1"), IDS_FUNCTION_EXCEPTION);
    // Bound to the peer's own address, so this session really is meant for the request; for
    // another server it would be left out and the check would prove nothing.
    setSessionUserId("abc\r\nX-Evil: 1", "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(fetch(base), IDS_FUNCTION_EXCEPTION);
    // With the session still set, the last fetch would be refused like the one before it.
    setSessionUserId("");
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(fetch(base), DOWNLOAD_OK);  // the same peer answers a clean request
}

// The session goes with the server it belongs to (host and port), to no other.
TEST_F(HttpClient, SessionCookieOnlyToItsOwnServer)
{
    const auto reply = [](int fd, const std::string&) {
        RawPeer::sendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx");
    };
    // Two servers on one host, told apart by their ports alone.
    RawPeer own(reply), other(reply);
    const auto url = [](const RawPeer& p, const char* host) {
        return std::string("HTTP://") + host + ":" + std::to_string(p.port()) + "/p?SendImage?PAGE=A-1-1";
    };
    // serverOrigin() reduces the URL to its server, so the path of the program there plays no part
    // in the comparison.
    setSessionUserId("S1", serverOrigin("HTTP://127.0.0.1:" + std::to_string(own.port()) + "/cgi/Reader.dll"));
    const struct {
        RawPeer* peer;
        std::string url;
        const char* cookieLine;
    } cases[] = {
        {&own, url(own, "127.0.0.1"), "\r\nCookie: USERID=S1\r\n"},
        {&other, url(other, "127.0.0.1"), "\r\nCookie: USERID=\r\n"},  // same host, other port
        {&own, url(own, "localhost"), "\r\nCookie: USERID=\r\n"},      // another name is another server
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        setContent("");
        // The first peer serves two of the cases, so its requests are counted from here and not
        // from zero.
        const size_t before = c.peer->requests().size();
        ASSERT_EQ(fetch(c.url), DOWNLOAD_OK);
        const auto requests = c.peer->requests();
        ASSERT_EQ(requests.size(), before + 1);
        // The cookie line is sent in every case; for a foreign server it has nothing after the
        // equals sign. The line ends are part of the pattern, so a longer value would not match.
        EXPECT_NE(requests.back().find(c.cookieLine), std::string::npos) << requests.back();
    }
}

// A link with a session binds it to the link's server; a three-slash link to another server
// keeps the session but does not hand it to that server.
TEST_F(HttpClient, HandedOverSessionStaysWithTheLinksServer)
{
    const auto reply = [](int fd, const std::string&) {
        RawPeer::sendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx");
    };
    RawPeer carrier(reply), stranger(reply);
    const auto address = [](const RawPeer& p) {
        return "127.0.0.1:" + std::to_string(p.port()) + "/cgi/Reader.dll?SendTree?PAGE=A-1-1";
    };
    // The part between the two slashes and the next one is the session, S7; the carrier's host and
    // port after it become its server.
    ASSERT_TRUE(deliverHandover("Folivo://S7/" + address(carrier), nullptr) == std::nullopt);
    ASSERT_TRUE(deliverHandover("Folivo:///" + address(stranger), nullptr) == std::nullopt);
    EXPECT_EQ(sessionUserId(), "S7");  // still kept for its own server
    // Sets the mode the fetches below rely on: no record list is fetched, so each peer sees
    // exactly one request.
    HandoverMode = 2;
    ASSERT_EQ(fetch(catalogUrlFromHandover(address(stranger), 2)), DOWNLOAD_OK);
    ASSERT_EQ(stranger.requests().size(), 1u);
    EXPECT_NE(stranger.requests()[0].find("\r\nCookie: USERID=\r\n"), std::string::npos) << stranger.requests()[0];
    // The stream holds the other server's page; emptied, it makes this a fetch from the start.
    setContent("");
    ASSERT_EQ(fetch(catalogUrlFromHandover(address(carrier), 2)), DOWNLOAD_OK);
    ASSERT_EQ(carrier.requests().size(), 1u);
    EXPECT_NE(carrier.requests()[0].find("\r\nCookie: USERID=S7\r\n"), std::string::npos) << carrier.requests()[0];
}

// The proxy is used only if it is switched on and has a port. Credentials are added only if,
// besides, ATTESTATION is set and the user is not empty. The expected value is the Basic form of
// user and password joined by a colon, here u:p.
TEST_F(HttpClient, ProxyRules)
{
    RawPeer peer(
        [](int fd, const std::string&) { RawPeer::sendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"); });
    struct Case {
        int proxy, port, attestation;
        std::string user;
        bool viaProxy;
        std::string credential;
    } cases[] = {
        {1, peer.port(), 1, "u", true, "Proxy-Authorization: Basic dTpw\r\n"},
        {1, peer.port(), 0, "u", true, ""},
        {1, peer.port(), 1, "", true, ""},
        {1, 0, 1, "u", false, ""},
        {0, peer.port(), 1, "u", false, ""},
    };
    for (const auto& c : cases) {
        AppSettings s;
        s.PROXY = c.proxy;
        s.PROXY_HOST = "127.0.0.1";
        s.PROXY_PORT = c.port;
        s.ATTESTATION = c.attestation;
        s.PROXY_USER = c.user;
        s.PROXY_PASS = "p";
        setAppSettings(s);
        setContent("");
        // Through the proxy the URL's host is never contacted; directly it is the peer itself.
        const std::string host = c.viaProxy ? "books.invalid" : "127.0.0.1:" + std::to_string(peer.port());
        const std::string url = "HTTP://" + host + "/p?SendImage?PAGE=A-1-1";
        // One peer plays both the proxy and the server in turn, so requests add up from case to
        // case.
        const size_t before = peer.requests().size();
        ASSERT_EQ(fetch(url), DOWNLOAD_OK) << c.proxy << c.port << c.attestation << c.user;
        ASSERT_EQ(peer.requests().size(), before + 1);
        const std::string request = peer.requests().back();
        // rfind() from position 0 asks whether the text begins with the pattern. The full URL
        // stands in the request line with and without a proxy.
        EXPECT_EQ(request.rfind("GET " + url + " HTTP/1.0\r\n", 0), 0u) << request;
        EXPECT_NE(request.find("Host: " + host.substr(0, host.find(':')) + "\r\n"), std::string::npos);
        // The position counts too: the credential must stand between User-Agent and Accept.
        if (c.credential.empty())
            EXPECT_EQ(request.find("Proxy-Authorization"), std::string::npos) << request;
        else
            EXPECT_NE(request.find("User-Agent: Folivo/3.0\r\n" + c.credential + "Accept: */*"), std::string::npos)
                << request;
    }
}

// A sink in memory: all the client needs of a book stream, and nothing of the store.
class StringSink : public ByteSink {
public:
    // The same layout as a book's stream: the four-byte total, then the body so far.
    std::string bytes;
    // Makes append() fail from the first byte on, like a store that takes nothing more; what is
    // held already stays.
    bool refuseAppend = false;
    std::uint64_t size() const override { return bytes.size(); }
    // Gives all n bytes or none: a sink with fewer than n answers false and leaves out untouched.
    // An empty sink therefore has no total to read.
    bool readFront(void* out, std::size_t n) override
    {
        if (bytes.size() < n) return false;
        std::memcpy(out, bytes.data(), n);
        return true;
    }
    bool clear() override
    {
        bytes.clear();
        return true;
    }
    bool append(const void* data, std::size_t n) override
    {
        if (refuseAppend) return false;
        bytes.append(static_cast<const char*>(data), n);
        return true;
    }
};

// What goes out is the request value and nothing else: the session and the proxy of the
// process (set here to point elsewhere) are not the client's to read.
TEST_F(HttpClient, TheRequestValueAloneDecidesWhatIsSent)
{
    RawPeer peer(
        [](int fd, const std::string&) { RawPeer::sendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc"); });
    const std::string direct = "HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/p?SendImage?PAGE=A-1-1";
    const std::string proxied = "HTTP://books.invalid/p?SendImage?PAGE=A-1-1";
    // Bound to the very server the direct requests go to, so a client that looked at the process's
    // session would send GLOBAL and fail the cookie checks.
    setSessionUserId("GLOBAL", "127.0.0.1:" + std::to_string(peer.port()));
    AppSettings settings;
    settings.PROXY = 1;
    settings.PROXY_HOST = "127.0.0.1";
    settings.PROXY_PORT = 1;  // nothing listens there
    setAppSettings(settings);
    // The peer as proxy, with and without a user; the password alone must not produce a
    // credential.
    const HttpProxy viaPeer{"127.0.0.1", peer.port(), "u", "p"};
    const HttpProxy viaPeerNoUser{"127.0.0.1", peer.port(), "", "p"};
    const struct {
        HttpRequest request;
        const char* cookieLine;
        const char* credential;  // empty: none
    } cases[] = {
        {{direct, std::nullopt, "", {}}, "\r\nCookie: USERID=\r\n", ""},
        {{direct, std::nullopt, "S9", {}}, "\r\nCookie: USERID=S9\r\n", ""},
        {{proxied, viaPeer, "S9", {}}, "\r\nCookie: USERID=S9\r\n", "\r\nProxy-Authorization: Basic dTpw\r\n"},
        {{proxied, viaPeerNoUser, "", {}}, "\r\nCookie: USERID=\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.url + " " + c.request.sessionUserId);
        StringSink sink;
        const size_t before = peer.requests().size();
        // Calls the client itself, not the catalog's downloadToStream(), which would fill in
        // session and proxy. There is no window, so nothing is reported.
        ASSERT_EQ(client_.Download(c.request, sink, nullptr, 0, &stop_), DOWNLOAD_OK) << gbkToUtf8(client_.errorText());
        EXPECT_EQ(sink.bytes, le32(3) + "abc");
        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const std::string& sent = requests.back();
        EXPECT_EQ(sent.rfind("GET " + c.request.url + " HTTP/1.0\r\n", 0), 0u) << sent;
        EXPECT_NE(sent.find(c.cookieLine), std::string::npos) << sent;
        // Looks at the first character: an empty string begins with its closing NUL, which counts
        // as false.
        if (*c.credential)
            EXPECT_NE(sent.find(c.credential), std::string::npos) << sent;
        else
            EXPECT_EQ(sent.find("Proxy-Authorization"), std::string::npos) << sent;
    }
}

// Ports run from 1 to 65535. Cut to 16 bits, -1 would become 65535 and 65536 would become 0, so
// the number has to be checked before it is narrowed. Port 0 fails here, while httpRequestFor()
// leaves such a proxy out and goes direct.
TEST_F(HttpClient, ProxyPortOutsideTheRangeFailsToConnect)
{
    RawPeer peer(
        [](int fd, const std::string&) { RawPeer::sendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"); });
    for (const std::int32_t port : {0, -1, 65536}) {
        StringSink sink;
        const HttpRequest request{"HTTP://books.invalid/p?SendImage?PAGE=A-1-1", HttpProxy{"127.0.0.1", port, "", ""},
                                  "", {}};
        EXPECT_EQ(client_.Download(request, sink, nullptr, 0, &stop_), IDS_CONNECT_FAILED) << port;
        EXPECT_EQ(sink.bytes, "") << port;
    }
    EXPECT_TRUE(peer.requests().empty());
}

// The byte range is what the sink holds past its total; a sink that refuses bytes ends the
// download as a failure.
TEST_F(HttpClient, TheSinkDecidesTheRangeAndCanRefuse)
{
    RawPeer peer([](int fd, const std::string& request) {
        // The peer honours just one range, from byte 3, and answers it with the second half; to
        // other requests it gives all six bytes.
        const bool resumed = request.find("\r\nRange: bytes=3-\r\n") != std::string::npos;
        RawPeer::sendText(fd, resumed ? "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\ndef"
                                      : "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabcdef");
    });
    const HttpRequest request{"HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/p?SendImage?PAGE=A-1-1",
                              std::nullopt, "", {}};
    // In the third case the sink promises 9 bytes and holds 3. The peer sends 3 more, 3 + 3 = 6 is
    // not 9, so the client clears the sink and asks again from zero. A sink that refuses keeps
    // what it had, down to an empty one that gets no total either.
    const struct {
        std::string held;
        bool refuse;
        DownloadResult result;
        std::string after;
    } cases[] = {
        {"", false, DOWNLOAD_OK, le32(6) + "abcdef"},
        {le32(6) + "abc", false, DOWNLOAD_OK, le32(6) + "abcdef"},  // resumed at byte 3
        {le32(9) + "abc", false, DOWNLOAD_OK, le32(6) + "abcdef"},  // another total: from the start
        {le32(6) + "abc", true, IDS_FUNCTION_EXCEPTION, le32(6) + "abc"},
        {"", true, IDS_FUNCTION_EXCEPTION, ""},
    };
    for (const auto& c : cases) {
        StringSink sink;
        sink.bytes = c.held;
        sink.refuseAppend = c.refuse;
        EXPECT_EQ(client_.Download(request, sink, nullptr, 0, &stop_), c.result) << c.held.size() << c.refuse;
        EXPECT_EQ(sink.bytes, c.after) << c.held.size() << c.refuse;
    }
    const auto requests = peer.requests();
    ASSERT_GE(requests.size(), 2u);
    // The first case needs a single request, so index 1 is the second case, the resume. Later
    // cases may make two, so counting on from there would not be as simple.
    EXPECT_NE(requests[1].find("\r\nRange: bytes=3-\r\n"), std::string::npos) << requests[1];
}

// A sink with room of its own gets the body received straight into it, never more than the room
// it gave, and keeps it as a plain sink does: whole, resumed at its range, or refused.
TEST_F(HttpClient, TheBodyGoesIntoTheSinksOwnRoom)
{
    class RoomSink : public StringSink {
    public:
        std::string room;
        // Tells the bytes received straight into the room from those passed through append();
        // their contents alone look the same.
        size_t kept = 0;  // bytes taken from the room
        bool refuseRoom = false;
        // Offers exactly n bytes. The pointer holds until the next call, which fills the string
        // anew, so received bytes must be taken with appendReceived() before more room is asked
        // for.
        char* receiveSpace(std::size_t n) override
        {
            room.assign(n, '\0');
            return room.data();
        }
        bool appendReceived(std::size_t n) override
        {
            // A count above the room offered would mean that the client wrote past it; answering
            // false turns that into a failed download.
            if (refuseRoom || n > room.size()) return false;
            bytes.append(room.data(), n);
            kept += n;
            return true;
        }
    };
    // Far more than comes in with the header, so most of the body has to pass through the room.
    const std::string body = randomBytes(150000, 4);
    RawPeer peer([&](int fd, const std::string& request) {
        // The resume case holds 1004 bytes: 4 of total and 1000 of body, so the request asks for
        // byte 1000 onwards and the length is 149000.
        const size_t from = request.find("\r\nRange: bytes=1000-\r\n") != std::string::npos ? 1000 : 0;
        RawPeer::sendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size() - from) + "\r\n\r\n" +
                                  body.substr(from));
    });
    const HttpRequest request{"HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/p?SendImage?PAGE=A-1-1",
                              std::nullopt, ""};
    const std::string whole = le32(static_cast<std::uint32_t>(body.size())) + body;
    const struct {
        std::string held;
        bool refuse;
        DownloadResult result;
    } cases[] = {
        {"", false, DOWNLOAD_OK},
        {whole.substr(0, 1004), false, DOWNLOAD_OK},
        {"", true, IDS_FUNCTION_EXCEPTION},
    };
    for (const auto& c : cases) {
        RoomSink sink;
        sink.bytes = c.held;
        sink.refuseRoom = c.refuse;
        EXPECT_EQ(client_.Download(request, sink, nullptr, 0, &stop_), c.result) << c.held.size();
        if (c.refuse) {
            // Only the room refuses, while append() still works, so the total and the bytes that
            // came with the header may be kept. The exact size is therefore left open.
            EXPECT_LT(sink.bytes.size(), whole.size());
            continue;
        }
        EXPECT_TRUE(sink.bytes == whole) << c.held.size();
        // Only what came with the header went through append().
        EXPECT_GT(sink.kept, body.size() - 1000 - kChunkSize) << c.held.size();
    }
}

// The lower way to use the client: sendRequest(), then receive() until the end, then close(). It
// neither reads the header nor checks a length.
TEST_F(HttpClient, PlainRequestLeavesTheWholeReplyToTheCaller)
{
    const std::string reply = "HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\n<?xml x?>" + std::string(10000, 'r');
    RawPeer peer([&](int fd, const std::string&) { RawPeer::sendText(fd, reply); });
    const HttpRequest request{"HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/p?SendList?BOOKID=A", std::nullopt,
                              "S2", {}};
    ASSERT_EQ(client_.sendRequest(request, &stop_), DOWNLOAD_OK);
    std::string received;
    char chunk[kChunkSize];
    // Ends at 0, the end of the reply, as well as at a negative result, so the cast to an unsigned
    // size sees positive counts only.
    for (long n; (n = client_.receive(chunk, sizeof chunk)) > 0;) received.append(chunk, static_cast<size_t>(n));
    client_.close();
    // Status line, header and body together, unchanged.
    EXPECT_EQ(received, reply);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_NE(peer.requests()[0].find("\r\nCookie: USERID=S2\r\nRange: bytes=0-\r\n"), std::string::npos);

    const HttpRequest nowhere{"HTTP://127.0.0.1:1/p?SendList?BOOKID=A", std::nullopt, "", {}};
    EXPECT_EQ(client_.sendRequest(nowhere, &stop_), IDS_CONNECT_FAILED);
    // After a failed connection there is nothing to read, and receive() must say so and not wait.
    EXPECT_LE(client_.receive(chunk, sizeof chunk), 0);
}

// The request the catalog builds: the proxy from the settings, the session for its own server only.
TEST_F(HttpClient, RequestForTheSettingsAndTheSession)
{
    // A proxy needs the switch, a host and a port other than 0. User and password go in together
    // or not at all. A port of 70000 is passed on as it is.
    const struct {
        int proxy;
        std::string host;
        int port, attestation;
        std::string user;
        std::optional<HttpProxy> want;
    } proxies[] = {
        {1, "gate", 8080, 1, "u", HttpProxy{"gate", 8080, "u", "p"}},
        {1, "gate", 8080, 0, "u", HttpProxy{"gate", 8080, "", ""}},
        {1, "gate", 8080, 1, "", HttpProxy{"gate", 8080, "", ""}},
        {1, "gate", 70000, 1, "u", HttpProxy{"gate", 70000, "u", "p"}},  // refused by the client
        {1, "gate", 0, 1, "u", std::nullopt},
        {1, "", 8080, 1, "u", std::nullopt},
        {0, "gate", 8080, 1, "u", std::nullopt},
    };
    for (const auto& c : proxies) {
        AppSettings s;
        s.PROXY = c.proxy;
        s.PROXY_HOST = c.host;
        s.PROXY_PORT = c.port;
        s.ATTESTATION = c.attestation;
        s.PROXY_USER = c.user;
        s.PROXY_PASS = "p";
        setAppSettings(s);
        const HttpRequest request = httpRequestFor("HTTP://books.invalid/p?SendImage?PAGE=A-1-1");
        SCOPED_TRACE(std::to_string(c.proxy) + c.host + std::to_string(c.port) + std::to_string(c.attestation) +
                     c.user);
        EXPECT_EQ(request.url, "HTTP://books.invalid/p?SendImage?PAGE=A-1-1");
        ASSERT_EQ(request.proxy.has_value(), c.want.has_value());
        // With no proxy wanted and none given, there are no fields to compare; reading them would
        // go through an empty optional.
        if (!c.want) continue;
        EXPECT_EQ(request.proxy->host, c.want->host);
        EXPECT_EQ(request.proxy->port, c.want->port);
        EXPECT_EQ(request.proxy->user, c.want->user);
        EXPECT_EQ(request.proxy->password, c.want->password);
    }

    setSessionUserId("S1", serverOrigin("HTTP://127.0.0.1:8080/cgi/Reader.dll"));
    const struct {
        std::string url, session;
    } sessions[] = {
        {"HTTP://127.0.0.1:8080/cgi/Reader.dll?SendTree?PAGE=A-1-1", "S1"},
        {"http://127.0.0.1:8080/other", "S1"},
        {"HTTP://127.0.0.1:8081/cgi/Reader.dll?SendTree?PAGE=A-1-1", ""},  // same host, other port
        {"HTTP://localhost:8080/cgi/Reader.dll?SendTree?PAGE=A-1-1", ""},  // another name
        {"FTP://127.0.0.1:8080/x", ""},                                    // not an HTTP URL
    };
    // The scheme may be in either case and the path may differ, but host and port must match as
    // written: localhost is not taken for 127.0.0.1.
    for (const auto& c : sessions) EXPECT_EQ(httpRequestFor(c.url).sessionUserId, c.session) << c.url;
}

// A record list that cannot be kept is the user's to hear of; nobody is told of a list, and the
// download itself goes on.
TEST_F(HttpClient, RecordListThatCannotBeStoredIsReported)
{
    ServerProcess server({"--root", library().dir.path()});
    auto main = std::make_shared<RecordingWindow>();
    // The main frame is found by name in the registry, so it has to be registered before the fetch
    // for the check on announcements to mean anything.
    ASSERT_TRUE(WindowRegistry::add(window_name::kMainFrame, main));
    const std::string xml = privateTempDir() + "zpa.xml";
    // Clears whatever an earlier test left under this name; a file there would keep the folder
    // from being created.
    std::filesystem::remove_all(xml);
    ASSERT_TRUE(std::filesystem::create_directory(xml));  // the work file cannot be opened
    std::vector<std::string> shown;
    std::mutex shownMutex;
    // The handler refers to local variables of this test, so it must be taken out again before
    // they go.
    setUserMessageHandler([&](const std::string& text) {
        std::lock_guard lock(shownMutex);
        shown.push_back(text);
    });
    // Mode 0 asks for the record list along with the next catalog, once.
    HandoverMode = 0;
    const std::string url = server.url() + "?SendTree?PAGE=TST-7-1&DICK=0";
    EXPECT_EQ(fetch(url), DOWNLOAD_OK);
    setUserMessageHandler({});
    // The folder would keep later tests from writing their list under the same name.
    std::filesystem::remove_all(xml);
    WindowRegistry::remove(window_name::kMainFrame, main);
    EXPECT_EQ(shown, std::vector<std::string>{utf8ToGbk("接收XML文件失败")});
    EXPECT_TRUE(main->entriesOf(UM_RECORDS_ARRIVED).empty());
    // The one attempt is used up although it failed: the mode goes on to 2, so the next fetch does
    // not ask again and the user is not told twice.
    EXPECT_EQ(HandoverMode.load(), 2);
    const std::string want = body(library().book, "Tree");
    EXPECT_EQ(content(), le32(static_cast<std::uint32_t>(want.size())) + want);
}

TEST_F(HttpClient, RecordListFetchedOnceAndAnnounced)
{
    ServerProcess server({"--root", library().dir.path()});
    auto main = std::make_shared<RecordingWindow>();
    ASSERT_TRUE(WindowRegistry::add(window_name::kMainFrame, main));
    const std::string xml = privateTempDir() + "zpa.xml";
    // Without this, a list left by an earlier test could pass for the one fetched here.
    std::filesystem::remove(xml);
    HandoverMode = 0;
    const std::string url = server.url() + "?SendTree?PAGE=TST-7-1&DICK=0";
    ASSERT_EQ(fetch(url), DOWNLOAD_OK);
    EXPECT_EQ(HandoverMode.load(), 2);
    const auto arrived = main->entriesOf(UM_RECORDS_ARRIVED);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_TRUE(arrived[0].sent);
    // The message carries the URL of the catalog request, not the text of the list, which is in
    // the work file.
    EXPECT_EQ(std::any_cast<std::string>(arrived[0].message.data), url);
    std::ifstream in(xml, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    EXPECT_NE(text.find("<RECORD>"), std::string::npos);
    // The closing tag of the outermost element shows that the list was written to its end.
    EXPECT_NE(text.find("</QIVA_TEST_SHOW>"), std::string::npos);
    // The catalog itself arrived too.
    const std::string want = body(library().book, "Tree");
    EXPECT_EQ(content(), le32(static_cast<std::uint32_t>(want.size())) + want);

    setContent("");
    // The same request in mode 2: the catalog comes again, the list does not, and the number of
    // announcements stays at one.
    ASSERT_EQ(fetch(url), DOWNLOAD_OK);
    EXPECT_EQ(main->entriesOf(UM_RECORDS_ARRIVED).size(), 1u);

    // Mode 1: only catalog requests bring the list.
    HandoverMode = 1;
    setContent("");
    ASSERT_EQ(fetch(server.url() + "?SendText?PAGE=TST-7-1"), DOWNLOAD_OK);
    EXPECT_EQ(main->entriesOf(UM_RECORDS_ARRIVED).size(), 1u);
    setContent("");
    ASSERT_EQ(fetch(url), DOWNLOAD_OK);
    EXPECT_EQ(main->entriesOf(UM_RECORDS_ARRIVED).size(), 2u);
    // Mode 1 is not used up: it stays, and each catalog request brings a list again.
    EXPECT_EQ(HandoverMode.load(), 1);
    WindowRegistry::remove(window_name::kMainFrame, main);
}

}  // namespace

namespace {

// A server that goes silent, at the connect, in the lookup, before the header or in the body, is
// given up after the settings' time-outs with its own text; what arrived stays for the resume.
TEST_F(HttpClient, TimeOutsGiveUpLikeACutConnection)
{
    // One second each, so that the four waits together stay short. The first bounds the lookup and
    // the connect, the second the silence before the header and within the body.
    AppSettings settings;
    settings.ConnectTimeout = 1;
    settings.ReplyTimeout = 1;
    setAppSettings(settings);
    // The class name is needed: the new variable is already in scope in its own initializer and
    // would hide the function of the same name.
    const std::string body = HttpClient::body(library().book, "Image-1");
    ServerProcess silent({"--root", library().dir.path(), "--fault", "stall"});
    // This server stalls for one request only. The last fetch of the test goes to it again and
    // must get the rest.
    ServerProcess stalls({"--root", library().dir.path(), "--fault", "stall-after=5000:1"});
    // A listener whose one-place queue is taken never completes another handshake.
    const UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener.get(), 0), 0);
    socklen_t len = sizeof a;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    const UniqueFd filler(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(filler.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string page = "/p?SendImage?PAGE=TST-7-1";
    // Not released before the test ends, so the lookup case can end only by the time-out.
    HangingResolver resolver;

    // The body case must stay last: the fetch after the loop resumes from the 5000 bytes it leaves
    // in the stream.
    const struct {
        const char* what;
        std::string url;
        size_t kept;  // stream bytes after the time-out
    } cases[] = {
        {"connect", "HTTP://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + page, 0},
        {"lookup", "HTTP://books.invalid:1" + page, 0},
        {"header", silent.url() + "?SendImage?PAGE=TST-7-1", 0},
        {"body", stalls.url() + "?SendImage?PAGE=TST-7-1", 4 + 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setContent("");
        // Without a time-out only this stop would end the wait.
        std::atomic<bool> stop{false};
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        // Raises the stop after 10 s if the fetch has not come back. A client without time-outs
        // then ends with another result, and the test fails instead of hanging.
        std::thread guard([&] {
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) stop = true;
        });
        const DownloadResult result = fetch(c.url, nullptr, &stop);
        {
            // Set under the mutex, so the guard cannot miss it between checking done and going to
            // sleep.
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_all();
        // The guard uses this round's local variables, so it must have ended before they are
        // destroyed.
        guard.join();
        EXPECT_EQ(result, IDS_NO_RESPONSE);
        EXPECT_EQ(client_.errorText(), utf8ToGbk("服务器无响应"));
        // The body case keeps 4 + 5000 = 5004 bytes; the other three gave up before a length was
        // known, so not even a total is stored.
        EXPECT_EQ(content().size(), c.kept);
    }
    // The next try continues from the bytes that arrived.
    ASSERT_EQ(fetch(stalls.url() + "?SendImage?PAGE=TST-7-1"), DOWNLOAD_OK);
    EXPECT_EQ(content(), le32(static_cast<std::uint32_t>(body.size())) + body);
}

}  // namespace
