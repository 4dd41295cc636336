// The media links made from the records and the request address, and what opening one does.
#include "app/core/gbk.h"
#include "app/records/media_links.h"

#include <gtest/gtest.h>

using namespace folivo;

namespace {

// Checks how a media value, a request address and a version number combine into a link, and what
// opening that link gives. The version alone picks the web word, ORBIWEB for 513 and TALAWEB for
// 768, whichever program word the address has. In the table test the result of mediaLink goes on
// to mediaIconFor and mediaTarget, so one row follows a value from record to window size. The
// later tests take the web root, the book folder, the choice of records and the browser check
// separately.
const char kAddress[] = "HTTP://books.example.org:8080/ORBIBIN/Reader.dll?SendTree?PAGE=JZ0012-3-1&X=1";

// One row: value and version go in, the other fields are expected. Where player is false the link
// names the file itself, and width and height are 0.
struct LinkCase {
    const char* what;
    std::uint32_t version;
    const char* value;
    const char* link;
    bool player;
    int width, height;
    MediaIcon icon;
};

const LinkCase kLinks[] = {
    {"rm, 513", 513, "clips\\talk.rm", "HTTP://books.example.org/ORBIWEB/main_real.html?/ORBIWEB/JZ0012/clips/talk.rm",
     true, 320, 350, MediaIcon::Real},
    {"rm, 768", 768, "clips\\talk.rm", "HTTP://books.example.org/TALAWEB/main_real.html?/TALAWEB/JZ0012/clips/talk.rm",
     true, 320, 350, MediaIcon::Real},
    {"rmvb", 513, "a.RMVB", "HTTP://books.example.org/ORBIWEB/main_real.html?/ORBIWEB/JZ0012/a.RMVB", true, 320, 350,
     MediaIcon::Real},
    {"mp3", 513, "sound\\read.mp3", "HTTP://books.example.org/ORBIWEB/main_audio.html?/ORBIWEB/JZ0012/sound/read.mp3",
     true, 350, 125, MediaIcon::Audio},
    {"wav plays in the audio page, other image", 513, "a.wav",
     "HTTP://books.example.org/ORBIWEB/main_audio.html?/ORBIWEB/JZ0012/a.wav", true, 350, 125, MediaIcon::Other},
    {"doc: direct link", 513, "docs\\paper.doc", "HTTP://books.example.org/ORBIWEB/JZ0012/docs/paper.doc", false, 0, 0,
     MediaIcon::Document},
    {"comma: second file of the folder", 513, "clips\\one.wmv,two.wmv",
     "HTTP://books.example.org/ORBIWEB/main_media.html?/ORBIWEB/JZ0012/clips/two.wmv", true, 295, 325,
     MediaIcon::Video},
    {"swf", 768, "x.swf", "HTTP://books.example.org/TALAWEB/main_media.html?/TALAWEB/JZ0012/x.swf", true, 295, 325,
     MediaIcon::Video},
};

}  // namespace

TEST(MediaLinks, LinkFormsByExtension)
{
    for (const LinkCase& c : kLinks) {
        SCOPED_TRACE(c.what);
        const std::string link = mediaLink(c.value, kAddress, c.version);
        EXPECT_EQ(link, c.link);
        EXPECT_EQ(mediaIconFor(link), c.icon);
        // The version is the one the link was made with, so opening it must leave the link
        // unchanged.
        const MediaTarget t = mediaTarget(link, c.version);
        EXPECT_EQ(t.link, c.link);
        EXPECT_EQ(t.player, c.player);
        EXPECT_EQ(t.width, c.width);
        EXPECT_EQ(t.height, c.height);
    }
}

TEST(MediaLinks, WebRootAndBookFolder)
{
    // The folder is the PAGE value up to the first hyphen, so Q-1-1 gives Q/; without a hyphen it
    // is the whole value, and without PAGE it is empty.
    const struct {
        const char* address;
        std::uint32_t version;
        const char* root;
        const char* folder;
    } cases[] = {
        {kAddress, 513, "HTTP://books.example.org/ORBIWEB/", "JZ0012/"},
        {"HTTP://h:81/TALABIN/x?ORBIBIN?PAGE=B-1", 768, "HTTP://h/TALAWEB/", "B/"},
        {"HTTP://h/cgi/ORBIBIN/R.dll?SendTree?PAGE=B", 513, "HTTP://h/ORBIWEB/", "B/"},
        // No program path word: only the web path, links stay relative and open nothing.
        {"HTTP://h:81/cgi/Reader.dll?SendTree?PAGE=Q-1-1", 513, "/ORBIWEB/", "Q/"},
        {"HTTP://h/ORBIBIN/R.dll?Display", 513, "HTTP://h/ORBIWEB/", ""},
        // The host is the server's as the requests read it; the word counts only after it.
        {"HTTP://xTALABIN.example/cgi/R.dll?SendTree?PAGE=B-1", 768, "/TALAWEB/", "B/"},
        {"HTTP://ORBIBIN/ORBIBIN/R.dll", 513, "HTTP://ORBIBIN/ORBIWEB/", ""},
        {"http://u@h/ORBIBIN/R.dll?SendTree?PAGE=B-1", 513, "/ORBIWEB/", "B/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(webRoot(c.address, c.version), c.root);
        EXPECT_EQ(bookFolder(c.address), c.folder);
    }
}

TEST(MediaLinks, OnlyMediaRecordsGiveLinks)
{
    // Only type 7 gives links, in record order. Type 3 is skipped although its value ends in mp3,
    // and type 70 guards against matching by the first digit.
    const RecordList records = {
        {utf8ToGbk("题名"), "x.mp3", 3}, {"", "a.mp3", 7}, {"", "b.doc", 7}, {"", "<p>body</p>", 1}, {"", "c.rm", 70},
    };
    const auto links = buildMediaLinks(records, kAddress, 513);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0], "HTTP://books.example.org/ORBIWEB/main_audio.html?/ORBIWEB/JZ0012/a.mp3");
    EXPECT_EQ(links[1], "HTTP://books.example.org/ORBIWEB/JZ0012/b.doc");
}

TEST(MediaLinks, OpeningSwapsTheWebWordForTheOpenBook)
{
    // The word stands twice in a player link, in the page's path and after the question mark, and
    // both must change.
    const std::string talaweb = "HTTP://h/TALAWEB/main_audio.html?/TALAWEB/B/a.mp3";
    EXPECT_EQ(mediaTarget(talaweb, 513).link, "HTTP://h/ORBIWEB/main_audio.html?/ORBIWEB/B/a.mp3");
    EXPECT_EQ(mediaTarget("HTTP://h/ORBIWEB/B/a.doc", 768).link, "HTTP://h/TALAWEB/B/a.doc");
    EXPECT_FALSE(mediaTarget("HTTP://h/ORBIWEB/B/a.doc", 768).player);
}

TEST(MediaLinks, OnlyAbsoluteWebLinksGoToTheBrowser)
{
    // A link needs http or https at its very start, in either case, and a host that is not empty:
    // a port alone does not count. User info or a space refuses it.
    const struct {
        const char* link;
        bool browser;
    } cases[] = {
        {"HTTP://books.example.org/ORBIWEB/B/a.doc", true},
        {"https://h/x.doc", true},
        {"http://h:8080/x.doc", true},
        {"/ORBIWEB/B/a.doc", false},
        {"ORBIWEB/B/a.doc", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"http:///x.doc", false},
        {"http://:80/x.doc", false},
        {"http://user@h/x.doc", false},
        {"http://h/a b.doc", false},
        {"-http://h/x.doc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isBrowserLink(c.link), c.browser) << c.link;
}
