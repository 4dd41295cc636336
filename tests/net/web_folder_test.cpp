// folivo-server's static web folder under "/ORBIWEB/" and "/TALAWEB/", seen by curl: files with
// their content types, the program's own player pages when the folder has none, and nothing
// outside the folder.
#include "net_test_util.h"
#include "../support/command_output.h"
#include "../support/require_tool.h"

#include <cstdio>

using namespace nettest;

namespace {

// The -i option puts the status line and headers in front of the body, so one string serves all
// the checks. With --path-as-is curl sends "/../" as written instead of resolving it itself. The
// arguments go through a shell, so callers quote the URL.
std::string curl(const std::string& args)
{
    return folivo::test::commandOutput("curl -s -i --path-as-is " + args);
}

// The leading line break ties the match to the start of a header line, and the name is compared
// with its exact case. The 4 skips that line break plus the colon and space: for "Content-Type"
// the value starts 16 characters after the match. A missing header gives an empty string.
std::string header(const std::string& reply, const std::string& name)
{
    const size_t at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const size_t start = at + name.size() + 4;
    return reply.substr(start, reply.find("\r\n", start) - start);
}

std::string bodyOf(const std::string& reply)
{
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// An ofstream does not create folders, so the parents are made first. The temporary stream closes
// at the end of its statement, which puts the bytes in the file before the server is asked for it.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(WebFolder, ServesFilesConfinedToTheFolder)
{
    FOLIVO_REQUIRE_TOOL(std::system("command -v curl >/dev/null") == 0, "curl");
    TempDir dir;
    const std::string web = dir.path() + "/web";
    writeFile(web + "/JZ/clips/a.wav", "RIFFwave");
    writeFile(web + "/JZ/paper.doc", "doc bytes");
    writeFile(web + "/JZ/page.html", "<p>x</p>");
    writeFile(web + "/main_media.html", "our own media page");
    writeFile(dir.path() + "/secret.txt", "TOPSECRET");
    // Through this link JZ/up/secret.txt is a real path below the web folder, although the file
    // lies outside it. A check of the path's text alone would let it through.
    std::filesystem::create_directory_symlink(dir.path(), web + "/JZ/up");
    std::filesystem::create_directories(dir.path() + "/books");
    ServerProcess server({"--root", dir.path() + "/books", "--web", web});
    ASSERT_GT(server.port(), 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    const struct {
        const char* path;
        const char* status;
        const char* type;
        const char* body;
    } cases[] = {
        {"/ORBIWEB/JZ/clips/a.wav", "200", "audio/wav", "RIFFwave"},
        {"/TALAWEB/JZ/clips/a.wav", "200", "audio/wav", "RIFFwave"},
        {"/ORBIWEB/JZ/clips/%61.wav?x=1", "200", "audio/wav", "RIFFwave"},
        {"/ORBIWEB/JZ/paper.doc", "200", "application/msword", "doc bytes"},
        {"/ORBIWEB/JZ/page.html", "200", "text/html; charset=utf-8", "<p>x</p>"},
        // The folder's own page first; the program's pages for the rest.
        {"/ORBIWEB/main_media.html", "200", "text/html; charset=utf-8", "our own media page"},
        {"/ORBIWEB/main_audio.html?/ORBIWEB/JZ/clips/a.wav", "200", "text/html; charset=utf-8", nullptr},
        {"/TALAWEB/player.js", "200", "text/javascript", nullptr},
        {"/ORBIWEB/JZ/none.wav", "404", nullptr, nullptr},
        {"/ORBIWEB/../secret.txt", "404", nullptr, nullptr},
        {"/ORBIWEB/JZ/%2e%2e/%2e%2e/secret.txt", "404", nullptr, nullptr},
        {"/ORBIWEB/%2Fetc/passwd", "404", nullptr, nullptr},
        {"/ORBIWEB/JZ/up/secret.txt", "404", nullptr, nullptr},
        {"/ORBIWEB/JZ/clips/a.wav%00.txt", "404", nullptr, nullptr},
        {"/ORBIWEB/JZ", "404", nullptr, nullptr},
        {"/OTHER/JZ/clips/a.wav", "200", nullptr, nullptr},  // not the web folder: the protocol's error
    };
    // A null type or body in the table means that part of the reply is not checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string reply = curl("'" + origin + c.path + "'");
        // In "HTTP/1.1 200" the status code takes characters 9 to 11, so a shorter reply must stop
        // the test before substr is reached.
        ASSERT_GT(reply.size(), 12u);
        EXPECT_EQ(reply.substr(9, 3), c.status);
        if (c.type) {
            EXPECT_EQ(header(reply, "Content-Type"), c.type);
        }
        if (c.body) {
            EXPECT_EQ(bodyOf(reply), c.body);
        }
        // Checked for each reply whatever its status, since an error page could carry the file's
        // text too.
        EXPECT_EQ(reply.find("TOPSECRET"), std::string::npos);
        if (std::string(c.path).rfind("/OTHER", 0) == 0) {
            EXPECT_NE(reply.find("ERROR:"), std::string::npos);
        }
    }
    const std::string page = bodyOf(curl("'" + origin + "/ORBIWEB/main_audio.html'"));
    EXPECT_NE(page.find("<audio id=\"player\""), std::string::npos);
    EXPECT_NE(page.find("player.js"), std::string::npos);
}
