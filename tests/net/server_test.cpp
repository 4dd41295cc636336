// folivo-server seen by an independent client (curl) over a book made with folivo-book pack,
// and the whole road of a guarded server: login, then fetching with the session.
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
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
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
