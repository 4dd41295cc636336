// folivo-server seen by an independent client (curl) over a book made with folivo-book pack,
// and the whole road of a guarded server: login, then fetching with the session.
#include "tests/support/command_output.h"
#include "net/http_socket.h"
#include "net/login.h"
#include "net/protocol.h"
#include "store/stream_download.h"

#include "app/core/app_settings.h"
#include "app/core/app_state.h"
#include "net_test_util.h"
#include "../support/require_tool.h"

using namespace folivo;
using namespace nettest;

namespace {

std::string run(const std::string& command)
{
    return folivo::test::commandOutput(command);
}

struct PackedBook {
    TempDir dir;
    std::string library = dir.path() + "/lib";
    std::string book = library + "/Packed.QVB";
    std::string image = randomBytes(30000, 9);
    PackedBook()
    {
        std::filesystem::create_directories(library);
        std::ofstream(dir.path() + "/p1.jpg", std::ios::binary) << image;
        std::ofstream(dir.path() + "/t1.htm") << "<p>one</p>";
        std::ofstream(dir.path() + "/book.json")
            << R"({"bookId":"PK","bookNumber":3,"title":"Packed","flags":5,"entries":[)"
               R"({"level":1,"title":"a","flags":3,"image":"p1.jpg","text":"t1.htm"},{"level":1,"title":"b","flags":3}]})";
        const std::string cmd = std::string(FOLIVO_BIN_DIR "/folivo-book pack ") + dir.path() + "/book.json -o " + book;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
};

TEST(FolivoServer, AnswersCurlWithTheBodiesTheBookHolds)
{
    FOLIVO_REQUIRE_TOOL(std::system("command -v curl >/dev/null") == 0, "curl");
    PackedBook packed;
    ServerProcess server({"--root", packed.library});
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string image = streamBytes(packed.book, "Image-1").substr(4);
    const std::string tree = streamBytes(packed.book, "Tree");
    struct Case {
        std::string args, want;
    } cases[] = {
        {"'" + origin + "/any/Prog.dll?SendImage?PAGE=PK-3-1'", image},
        {"-H 'Range: bytes=1000-' '" + origin + "/x?SendImage?PAGE=PK-3-1'", image.substr(1000)},
        {"'" + origin + "/x?SendText?PAGE=PK-3-1&SEARCH=w'", streamBytes(packed.book, "Text-1").substr(4)},
        {"'" + origin + "/x?SendTree?PAGE=PK-3-1&DICK=0'", tree.substr(4, (tree[0] & 0xFF) | (tree[1] & 0xFF) << 8)},
        // Through a "proxy": the request line carries the whole URL, as our client writes it.
        {"-x " + origin + " 'HTTP://books.invalid/p.dll?SendImage?PAGE=PK-3-1'", image},
    };
    for (const auto& c : cases) EXPECT_EQ(run("curl -s " + c.args), c.want) << c.args;
    EXPECT_EQ(image.substr(0, 2), std::string("\x07\x00", 2));
    EXPECT_EQ(image.substr(2), packed.image);

    const std::string refused = run("curl -s -i '" + origin + "/x?SendImage?PAGE=PK-3-2'");
    EXPECT_NE(refused.find("\r\nERROR: "), std::string::npos) << refused;
    const std::string unknown = run("curl -s -i '" + origin + "/x?SendImage?PAGE=ZZ-3-1'");
    EXPECT_NE(unknown.find("\r\nERROR: "), std::string::npos) << unknown;
}

std::vector<std::string> fileLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string le32(std::uint32_t v)
{
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v >> 16 & 0xFF),
            static_cast<char>(v >> 24)};
}

TEST(FolivoServer, LogsOneLinePerRequestAsItArrives)
{
    FOLIVO_REQUIRE_TOOL(std::system("command -v curl >/dev/null") == 0, "curl");
    PackedBook packed;
    const std::string log = packed.dir.path() + "/requests.log";
    ServerProcess server({"--root", packed.library, "--log", log});
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string image = streamBytes(packed.book, "Image-1").substr(4);
    HandoverMode = 2;
    setAppSettings(AppSettings{});
    setSessionUserId("");
    net::CHttpSocket client;
    std::atomic<bool> stop{false};
    // The real client: a fresh page sends "bytes=0-", a page with 1000 bytes stored resumes there.
    auto fetch = [&](const std::string& stored) {
        auto storage = cfb::CompoundStorage::createOnLockBytes(cfb::MemoryLockBytes::create());
        auto stream = storage->createStream("Image-1");
        if (!stored.empty()) stream->write(stored.data(), stored.size());
        return downloadToStream(client, *stream, net::pageImageUrl(server.url(), "PK", 3, 0), nullptr, 0, &stop);
    };
    const auto total = le32(static_cast<std::uint32_t>(image.size()));
    struct Case {
        std::function<void()> request;
        std::string line;
    } cases[] = {
        {[&] { EXPECT_EQ(fetch(""), net::DownloadResult::DOWNLOAD_OK); }, "SendImage page=1 range=0 book=PK-3"},
        {[&] { EXPECT_EQ(fetch(total + image.substr(0, 1000)), net::DownloadResult::DOWNLOAD_OK); },
         "SendImage page=1 range=1000 book=PK-3"},
        {[&] { run("curl -s '" + origin + "/x?SendTree?PAGE=PK-3-1&DICK=0'"); }, "SendTree page=- range=- book=PK-3"},
        {[&] { run("curl -s -H 'Range: bytes=7-' '" + origin + "/x?SendText?PAGE=PK-3-2'"); },
         "SendText page=2 range=7 book=PK-3"},
        {[&] { run("curl -s '" + origin + "/x?Display?NO=PK-3-1'"); }, "Display page=- range=- book=PK-3"},
        {[&] { run("curl -s '" + origin + "/x?Login?USER=a&PASS=b'"); }, "Login page=- range=- book=-"},
        {[&] { run("curl -s '" + origin + "/x?Send%20It?PAGE=ZZ-1-4'"); }, "Send%20It page=- range=- book=ZZ-1"},
        {[&] { run("curl -s '" + origin + "/plain'"); }, "- page=- range=- book=-"},
    };
    size_t expected = 0;
    for (const auto& c : cases) {
        c.request();
        // The line is written before the reply: it is there once the request has been answered.
        const auto lines = fileLines(log);
        ASSERT_EQ(lines.size(), ++expected) << c.line;
        EXPECT_EQ(lines.back(), c.line);
    }
}

// A record stream's body as the server sends it: the bytes after the 4-byte length field.
std::string recordBody(const std::string& path, const std::string& name)
{
    const std::string bytes = streamBytes(path, name);
    if (bytes.size() < 4) return {};
    const size_t n = static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8 |
                     static_cast<unsigned char>(bytes[2]) << 16 | static_cast<size_t>(bytes[3] & 0xFF) << 24;
    return bytes.substr(4, n);
}

// A plain socket to the server that reads the reply as it comes, to see exactly where a body
// stops and whether the connection is still open.
class RawGet {
public:
    RawGet(int port, const std::string& target, long range)
    {
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::string request = "GET /cgi/Reader.dll?" + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
        if (range >= 0) request += "Range: bytes=" + std::to_string(range) + "-\r\n";
        request += "\r\n";
        EXPECT_EQ(send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    // Reads until the server closes, `bodyBytes` of body have come, or nothing comes for `quietMs`.
    void read(size_t bodyBytes = SIZE_MAX, int quietMs = 20000)
    {
        while (!closed && body().size() < bodyBytes) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0) return;
            char buf[65536];
            const ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                return;
            }
            data.append(buf, static_cast<size_t>(n));
        }
    }
    std::string head() const { return data.substr(0, data.find("\r\n\r\n") + 2); }
    std::string body() const
    {
        const size_t end = data.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : data.substr(end + 4);
    }

    std::string data;
    bool closed = false;

private:
    UniqueFd fd_;
};

struct FaultLibrary {
    TempDir dir;
    std::string book = dir.path() + "/Faults.QVB";
    FaultLibrary() { makeBook(book, 3, 20000); }
};

TEST(FolivoServer, FaultModesMisbehaveWhereAndAsOftenAsAsked)
{
    FaultLibrary lib;
    const std::string image[] = {{}, recordBody(lib.book, "Image-1"), recordBody(lib.book, "Image-2")};
    const std::string tree = recordBody(lib.book, "Tree");
    ASSERT_GT(image[1].size(), 20000u);
    ASSERT_FALSE(tree.empty());
    struct Step {
        std::string target;
        long range;
        std::string want;      // the body; "ERROR" for the server's error reply
        size_t announced = 0;  // its Content-Length when not want's size (a cut body)
    };
    struct Case {
        std::vector<std::string> faults;
        std::vector<Step> steps;
    } cases[] = {
        // Cut on every reply: each try, resumed or not, stops after 1000 body bytes.
        {{"close-after=1000"},
         {{"SendImage?PAGE=TST-7-1", -1, image[1].substr(0, 1000), image[1].size()},
          {"SendImage?PAGE=TST-7-1", 1000, image[1].substr(1000, 1000), image[1].size() - 1000}}},
        // Cut once for page 2: other pages and the catalog are whole, and the retry succeeds.
        {{"close-after=1000@2:1"},
         {{"SendTree?PAGE=TST-7-1", -1, tree},
          {"SendImage?PAGE=TST-7-1", -1, image[1]},
          {"SendImage?PAGE=TST-7-2", -1, image[2].substr(0, 1000), image[2].size()},
          {"SendImage?PAGE=TST-7-2", 1000, image[2].substr(1000)}}},
        // The range is ignored: the reply starts at byte 0, with the whole length.
        {{"ignore-range"}, {{"SendImage?PAGE=TST-7-1", 500, image[1]}}},
        {{"ignore-range@2:1"},
         {{"SendImage?PAGE=TST-7-1", 500, image[1].substr(500)},
          {"SendImage?PAGE=TST-7-2", 500, image[2]},
          {"SendImage?PAGE=TST-7-2", 500, image[2].substr(500)}}},
        // An error for page 2 (image and text), every time; page 1 is served.
        {{"error-page=2"},
         {{"SendImage?PAGE=TST-7-2", 0, "ERROR"},
          {"SendImage?PAGE=TST-7-1", 0, image[1]},
          {"SendText?PAGE=TST-7-2", 0, "ERROR"},
          {"SendImage?PAGE=TST-7-2", 0, "ERROR"}}},
        // Only the first try of page 2 fails.
        {{"error-page=2:1"}, {{"SendImage?PAGE=TST-7-2", 0, "ERROR"}, {"SendImage?PAGE=TST-7-2", 0, image[2]}}},
        // Rules combine, each with its own page and count; the catalog is no page, though its
        // request names entry 1.
        {{"close-after=300@1:1", "error-page=2:1"},
         {{"SendTree?PAGE=TST-7-1", -1, tree},
          {"SendImage?PAGE=TST-7-2", 0, "ERROR"},
          {"SendImage?PAGE=TST-7-1", 0, image[1].substr(0, 300), image[1].size()},
          {"SendImage?PAGE=TST-7-1", 0, image[1]},
          {"SendImage?PAGE=TST-7-2", 0, image[2]}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--root", lib.dir.path()};
        for (const auto& f : c.faults) args.insert(args.end(), {"--fault", f});
        ServerProcess server(args);
        ASSERT_GT(server.port(), 0) << c.faults[0];
        int n = 0;
        for (const auto& step : c.steps) {
            const std::string where = c.faults[0] + " step " + std::to_string(++n);
            RawGet get(server.port(), step.target, step.range);
            get.read();
            EXPECT_TRUE(get.closed) << where;
            if (step.want == "ERROR") {
                EXPECT_NE(get.head().find("\r\nERROR: "), std::string::npos) << where << get.head();
                continue;
            }
            EXPECT_EQ(get.head().find("\r\nERROR: "), std::string::npos) << where << get.head();
            EXPECT_EQ(get.body().size(), step.want.size()) << where;
            EXPECT_TRUE(get.body() == step.want) << where;
            // A cut reply still announces the whole rest: the client sees that it came short.
            const size_t length = step.announced ? step.announced : step.want.size();
            EXPECT_NE(get.head().find("\r\nContent-Length: " + std::to_string(length) + "\r\n"), std::string::npos)
                << where << get.head();
        }
    }
}

TEST(FolivoServer, StalledReplyHoldsItsConnectionWhileOthersAreServed)
{
    FaultLibrary lib;
    const std::string image[] = {{}, recordBody(lib.book, "Image-1"), recordBody(lib.book, "Image-2")};
    struct Case {
        std::string fault;
        size_t before;  // body bytes of page 1 that come before the stall
        int other;      // the page another connection asks for meanwhile
    } cases[] = {
        // Once the 1000 bytes are in, the count is spent: the same page is served on.
        {"stall-after=1000:1", 1000, 1},
        // Not even a header; without a count, so that no race decides which request stalls.
        {"stall@1", 0, 2},
    };
    for (const auto& c : cases) {
        ServerProcess server({"--root", lib.dir.path(), "--fault", c.fault});
        RawGet stalled(server.port(), "SendImage?PAGE=TST-7-1", 0);
        if (c.before > 0) {
            stalled.read(c.before);
            EXPECT_TRUE(stalled.body() == image[1].substr(0, c.before)) << c.fault;
        }
        RawGet other(server.port(), "SendImage?PAGE=TST-7-" + std::to_string(c.other), 0);
        other.read();
        EXPECT_TRUE(other.closed) << c.fault;
        EXPECT_TRUE(other.body() == image[c.other]) << c.fault << " got " << other.body().size();
        // The stalled connection is still open and has had nothing more.
        stalled.read(SIZE_MAX, 300);
        EXPECT_FALSE(stalled.closed) << c.fault;
        EXPECT_EQ(stalled.body().size(), c.before) << c.fault;
        if (c.before == 0) {
            EXPECT_EQ(stalled.data.size(), 0u) << c.fault;
        }
    }
}

TEST(FolivoServer, TrickledReplyComesWholeInManyPieces)
{
    FaultLibrary lib;
    const std::string image = recordBody(lib.book, "Image-2");
    ServerProcess server({"--root", lib.dir.path(), "--fault", "trickle=20@2"});
    RawGet whole(server.port(), "SendImage?PAGE=TST-7-1", 0);
    whole.read();
    EXPECT_TRUE(whole.closed);
    const auto asked = std::chrono::steady_clock::now();
    RawGet trickled(server.port(), "SendImage?PAGE=TST-7-2", 0);
    trickled.read();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(trickled.closed);
    EXPECT_TRUE(trickled.body() == image);
    // Pieces of 1024 bytes with 20 ms between each and the next: however fast the machine, the
    // last cannot come sooner than that after the request. How many reads take them is the
    // machine's affair.
    const auto pauses = static_cast<int>((image.size() + 1023) / 1024 - 1);
    EXPECT_GE(took, std::chrono::milliseconds(20 * pauses)) << pauses << " pauses";
}

// The server keeps a book open between requests, yet always serves what the file holds now: a
// book replaced, or rewritten in place by a program that takes no lock, is opened anew, and a
// book left alone is let go, so that a program may open it for writing again.
TEST(FolivoServer, ServesABookAsItsFileIsNow)
{
    FaultLibrary lib;
    TempDir elsewhere;
    ServerProcess server({"--root", lib.dir.path()});
    auto served = [&] {
        RawGet get(server.port(), "SendImage?PAGE=TST-7-1", -1);
        get.read();
        return get.body();
    };
    auto madeElsewhere = [&](size_t imageSize) {
        const std::string path = elsewhere.path() + "/next.QVB";
        makeBook(path, 3, imageSize);
        return path;
    };
    const struct Case {
        const char* how;
        std::function<void(size_t imageSize)> change;
    } cases[] = {
        {"replaced", [&](size_t n) { std::filesystem::rename(madeElsewhere(n), lib.book); }},
        {"rewritten in place",
         [&](size_t n) {
             std::ifstream in(madeElsewhere(n), std::ios::binary);
             std::ofstream(lib.book, std::ios::binary | std::ios::trunc) << in.rdbuf();
         }},
        {"written by a writer once let go",
         [&](size_t n) {
             std::unique_ptr<BookFile> book;
             const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             while (!(book = BookFile::open(lib.book, nullptr, cfb::Access::ReadWrite)) &&
                    std::chrono::steady_clock::now() < end)
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
             ASSERT_TRUE(book) << "the server holds the book for good";
             ASSERT_TRUE(book->writePage(PageKind::Image, 0, 7, randomBytes(n, 99)));
             ASSERT_TRUE(book->commit());
         }},
    };
    size_t imageSize = 20000;
    for (const auto& c : cases) {
        const std::string before = served();
        ASSERT_TRUE(before == recordBody(lib.book, "Image-1")) << c.how;
        c.change(imageSize += 1000);
        const std::string now = recordBody(lib.book, "Image-1");
        ASSERT_EQ(now.size(), imageSize + 2) << c.how;
        EXPECT_TRUE(served() == now) << c.how;
    }
}

TEST(FolivoServer, LoginThenFetchWithTheSession)
{
    PackedBook packed;
    std::ofstream(packed.dir.path() + "/users") << "READER:pw\n";
    ServerProcess server({"--root", packed.library, "--users", packed.dir.path() + "/users", "--require-login"});
    const std::string base = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/cgi/Reader.dll";
    HandoverMode = 2;
    setAppSettings(AppSettings{});
    setSessionUserId("");
    auto lockBytes = cfb::MemoryLockBytes::create();
    auto storage = cfb::CompoundStorage::createOnLockBytes(lockBytes);
    auto stream = storage->createStream("Image-1");
    std::atomic<bool> stop{false};
    net::CHttpSocket client;
    const std::string url = net::pageImageUrl(base, "PK", 3, 0);
    EXPECT_EQ(downloadToStream(client, *stream, url, nullptr, 0, &stop), net::DownloadResult::IDS_NOT_LOGGED_IN);
    setSessionUserId("forged", serverOrigin(base));
    EXPECT_EQ(downloadToStream(client, *stream, url, nullptr, 0, &stop), net::DownloadResult::IDS_NOT_LOGGED_IN);

    const net::LoginResult login = net::requestLogin(net::loginAddress(base), "reader", "pw", "PK");
    ASSERT_EQ(login.status, net::LoginStatus::Ok);
    setSessionUserId(login.userId, serverOrigin(base));
    EXPECT_EQ(downloadToStream(client, *stream, url, nullptr, 0, &stop), net::DownloadResult::DOWNLOAD_OK);
    EXPECT_EQ(stream->size(), streamBytes(packed.book, "Image-1").size());
    setSessionUserId("");
}

}  // namespace
