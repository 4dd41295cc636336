/*
 * Checks how the reader's text style travels from its ini file into the HTML lines of a page. The
 * first tests pin IniFile's lookups and updates, on which the style file rests; the next load and
 * save a TextStyle, and the restyling tests then apply one to PageLines in memory. Last come whole
 * files, rewritten in place, with the failure and permission cases. Expected results are compared
 * byte by byte, since CR, LF and GBK bytes in these files matter.
 */
#include "reader/ini_file.h"
#include "app/core/gbk.h"
#include "reader/text_style.h"

#include "tests/support/size_limit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace folivo {
namespace {

namespace fs = std::filesystem;

// Gives a test an empty directory of its own and removes it afterwards. The suites below are
// aliases of this class, so they share its helpers, while gtest still builds a new object, and so
// a new directory, for each test.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps two runs at the same time apart, and the test name keeps the tests
        // of one run apart. The name lacks the suite, so tests of the same name in two suites
        // would use the same path, one after the other.
        dir_ = fs::temp_directory_path() / ("pageview-style-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before TearDown may have left files under a process id that is now in
        // use again.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the code under test opens it.
    static void write(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    static std::string read(const std::string& p)
    {
        // A file that cannot be opened reads as an empty string, so a comparison with expected
        // bytes fails instead of crashing.
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path dir_;
};

// ---- IniFile -------------------------------------------------------------------------------

using IniFileTest = TempDir;

// A section or key that is not found gives the caller's fallback, but a key with nothing after its
// equals sign gives an empty string. That is why the last row expects "" and not "dflt". Blanks
// around section, key and value are dropped, and only the first equals sign divides a line:
// "FontName=a=b" yields "a=b".
TEST_F(IniFileTest, Lookups)
{
    const struct {
        const char* file;
        const char* section;
        const char* key;
        const char* expect;
    } cases[] = {
        {"[SystemInfo]\r\nFontSize=16\r\n", "SystemInfo", "FontSize", "16"},
        {"  [ SystemInfo ]  \r\n   FontSize  =  16  \r\n", "SystemInfo", "FontSize", "16"},
        {"[Other]\r\nFontSize=9\r\n[SystemInfo]\r\nFontSize=16\r\n", "SystemInfo", "FontSize", "16"},
        {"[SystemInfo]\r\nA=1\r\n[SystemInfo]\r\nFontSize=16\r\n", "SystemInfo", "FontSize",
         "dflt"},  // first section only
        {"[SystemInfo]\r\nA=1\r\n[Next]\r\nFontSize=16\r\n", "SystemInfo", "FontSize", "dflt"},
        {"[systeminfo]\r\nFontSize=16\r\n", "SystemInfo", "FontSize", "dflt"},  // case-sensitive
        {"[SystemInfo]\r\nfontsize=16\r\n", "SystemInfo", "FontSize", "dflt"},
        {"[SystemInfo]\r\nno equals sign\r\n", "SystemInfo", "", "no equals sign"},  // empty key
        {"[SystemInfo]\r\nFontName=a=b\r\n", "SystemInfo", "FontName", "a=b"},
        {"[SystemInfo]\nFontSize=16\n", "SystemInfo", "FontSize", "16"},  // LF only
        {"FontSize=16\r\n", "SystemInfo", "FontSize", "dflt"},
        {"[SystemInfo]\r\nFontSize=\r\n", "SystemInfo", "FontSize", ""},
    };
    for (const auto& c : cases) {
        write(path("a.ini"), c.file);
        // A new object for each row, so that no lines loaded from the previous contents of a.ini
        // can answer the lookup.
        IniFile ini;
        ini.SetFile(path("a.ini"));
        EXPECT_EQ(ini.GetValue(c.section, c.key, "dflt"), c.expect) << c.file;
    }
    IniFile missing;
    missing.SetFile(path("missing.ini"));
    EXPECT_EQ(missing.GetValue("SystemInfo", "FontSize", "dflt"), "dflt");
    EXPECT_FALSE(missing.LastOpenOk());
}

// An existing key is rewritten as plain key=value, losing its blanks: "  A = 1" becomes "A=9". A
// new key goes to the end of its section, before the next header, and a new section goes to the
// end of the file. Other lines must come through unchanged.
TEST_F(IniFileTest, Updates)
{
    const struct {
        const char* before;
        const char* section;
        const char* key;
        const char* value;
        const char* after;
    } cases[] = {
        {"[S]\r\nA=1\r\nB=2\r\n", "S", "A", "9", "[S]\r\nA=9\r\nB=2\r\n"},
        {"[S]\r\n  A = 1\r\n", "S", "A", "9", "[S]\r\nA=9\r\n"},
        {"[S]\r\nA=1\r\n[T]\r\nX=0\r\n", "S", "B", "2", "[S]\r\nA=1\r\nB=2\r\n[T]\r\nX=0\r\n"},
        {"[S]\r\nA=1\r\n", "S", "B", "2", "[S]\r\nA=1\r\nB=2\r\n"},
        {"[T]\r\nX=0\r\n", "S", "A", "1", "[T]\r\nX=0\r\n[S]\r\nA=1\r\n"},
        {"[S]\r\n[S]\r\nA=1\r\n", "S", "A", "2", "[S]\r\nA=2\r\n[S]\r\nA=1\r\n"},  // first section only
    };
    for (const auto& c : cases) {
        write(path("u.ini"), c.before);
        IniFile ini;
        ini.SetFile(path("u.ini"));
        ini.GetValue("S", "none", "");  // loads the lines
        ASSERT_TRUE(ini.SetValue(c.section, c.key, c.value));
        EXPECT_EQ(read(path("u.ini")), c.after) << c.before;
    }
}

// SetValue writes out the lines the object holds, not a merge with the file. Without a lookup it
// holds none, so the [Old] section is lost; a caller that wants to keep the contents must call
// GetValue first. The second SetValue keeps A because the first one left it in memory.
TEST_F(IniFileTest, FreshFileHoldsOnlyWhatWasSet)
{
    write(path("f.ini"), "[Old]\r\nKeep=1\r\n");
    IniFile ini;
    ini.SetFile(path("f.ini"));  // no lookup: nothing loaded
    ini.SetValue("S", "A", "1");
    ini.SetValue("S", "B", "2");
    EXPECT_EQ(read(path("f.ini")), "[S]\r\nA=1\r\nB=2\r\n");
}

// ---- Style file ----------------------------------------------------------------------------

using StyleFileTest = TempDir;

TEST_F(StyleFileTest, MissingFileGivesDefaultsAndWritesThem)
{
    // The first argument is the directory of the style file; the second is the root from which the
    // default picture path is built.
    const TextStyle s = LoadTextStyle(dir_.string(), "/opt/folivo");
    EXPECT_EQ(s, TextStyle::Defaults("/opt/folivo"));
    EXPECT_EQ(s.BkPic, "/opt/folivo/001.jpg");
    EXPECT_EQ(read(path(kStyleFileName)),
              "[SystemInfo]\r\nFontColor=000000\r\nFontName=\xBF\xAC\xCC\xE5_GB2312\r\nFontSize=16\r\n"
              "BkColor=ffffff\r\nBkPic=/opt/folivo/001.jpg\r\nFontWeight=0\r\nFontStyle=0\r\nUnderLine=0\r\n"
              "StrikeOut=0\r\n");
}

// Defaults stand in for a missing file only, not for missing keys: BkPic and FontName come back
// empty here. FontSize is 20 from [SystemInfo], not 99 from the section before it.
TEST_F(StyleFileTest, PresentFileIsReadAndMissingKeysAreEmpty)
{
    write(path(kStyleFileName), "[Other]\r\nFontSize=99\r\n[SystemInfo]\r\nFontSize = 20\r\nFontWeight=1\r\n");
    const TextStyle s = LoadTextStyle(dir_.string(), "/opt/folivo");
    EXPECT_EQ(s.FontSize, "20");
    EXPECT_EQ(s.FontWeight, "1");
    EXPECT_EQ(s.BkPic, "");
    EXPECT_EQ(s.FontName, "");
    // Reading never rewrites a file that exists.
    EXPECT_EQ(read(path(kStyleFileName)),
              "[Other]\r\nFontSize=99\r\n[SystemInfo]\r\nFontSize = 20\r\nFontWeight=1\r\n");
    // Saving writes exactly the section and the nine keys.
    TextStyle t = s;
    t.BkColor = "abcdef";
    ASSERT_TRUE(SaveTextStyle(dir_.string(), t));
    // Another root is passed on purpose: once the file exists, the root must have no effect on
    // what is loaded.
    EXPECT_EQ(LoadTextStyle(dir_.string(), "/x"), t);
    EXPECT_EQ(read(path(kStyleFileName)).find("[Other]"), std::string::npos);
}

TEST(ColourTest, HexAndColourReference)
{
    EXPECT_EQ(colorToHex(0x12, 0x34, 0x56), "123456");
    EXPECT_EQ(colorToHex(0, 0, 0), "000000");
    EXPECT_EQ(colorToHex(255, 0, 10), "ff000a");
    // Red 0x12 lands in the low byte and blue 0x56 in the high one, the reverse of the order in
    // the text.
    EXPECT_EQ(fontColorToColorRef("123456"), 0x563412);  // blue in the high byte
    EXPECT_EQ(fontColorToColorRef("FF0000"), 0x0000FF);
    // Both bad strings have the full six characters, so it is the character that is refused, not
    // the length. The result -1 cannot be mistaken for a colour, as those are never negative.
    EXPECT_EQ(fontColorToColorRef("12345g"), -1);
    EXPECT_EQ(fontColorToColorRef("#12345"), -1);
}

// ---- Restyling ------------------------------------------------------------------------------

PageLines page(std::initializer_list<const char*> lines)
{
    return PageLines(lines.begin(), lines.end());
}

// Builds a style whose values are easy to spot in the output. The flags string must hold at least
// four characters, as each is read by index. Colours carry no "#", because the rewriting keeps the
// one already in the page's line.
TextStyle style(const char* flags /* bold italic underline strike, "1"/"0" each */, const char* bkPic = "")
{
    TextStyle s;
    s.BkColor = "ffeedd";
    s.FontColor = "112233";
    s.FontName = "Kai";
    s.FontSize = "16";
    s.BkPic = bkPic;
    s.FontWeight = std::string(1, flags[0]);
    s.FontStyle = std::string(1, flags[1]);
    s.UnderLine = std::string(1, flags[2]);
    s.StrikeOut = std::string(1, flags[3]);
    return s;
}

// Tests below index into this page: 3 to 6 are the four property lines, in the order background,
// colour, face, size, and 11 is "two", the one line strictly inside the paragraph and so the one
// that gains a break.
const PageLines kPlainRule =
    page({"<style>", "BODY", "{", "background-color: #ffffff;", "color: #000000;", "font-family: Song;",
          "font-size: 12pt;", "}", "</style>", "<body>", "<p>one", "two", "three</p>", "four", "</body>"});

// The four lines after the brace are replaced by position, whatever they are called: text up to
// the "#" or ":" stays and the value follows, so "a #1" becomes "a #ffeedd;". A line with no mark
// is replaced whole. Nothing in the rule changes unless a rule line, its brace directly below and
// a closing brace are all found. Bold, italic, underline and strike lines are added only if the
// rule has none; otherwise those present are kept or dropped by their flags.
TEST(RestyleTest, Cases)
{
    const struct {
        const char* name;
        PageLines in;
        TextStyle style;
        PageLines expect;
    } cases[] = {
        {"style lines added for set flags, in order", kPlainRule, style("1011"),
         page({"<style>", "BODY", "{", "background-color: #ffeedd;", "color: #112233;", "font-family:Kai;",
               "font-size:16pt;", "FONT-WEIGHT: bold;", "text-decoration:underline;", "text-decoration:line-through;",
               "}", "</style>", "<body>", "<p>one", "two<br>", "three</p>", "four", "</body>"})},
        {"existing style lines kept upper-cased only while their flag is set, none added",
         page({"BODY", "{", "background-color: #fff;", "color: #000;", "font-family: A;", "font-size: 9pt;",
               "font-weight: bold;", "font-style: italic;", "text-decoration: line-through;", "}"}),
         style("1010"),
         page({"BODY", "{", "background-color: #ffeedd;", "color: #112233;", "font-family:Kai;", "font-size:16pt;",
               "FONT-WEIGHT: BOLD;", "}"})},
        {"body tag gets the picture, quoted",
         page({"body", "{", "a #1", "b #2", "c: x", "d: y", "}", "<BODY bgcolor=white>text", "x"}),
         style("0000", "/pics/it's <a>&\".jpg"),
         page({"body", "{", "a #ffeedd;", "b #112233;", "c:Kai;", "d:16pt;", "}",
               "<body background='/pics/it&#39;s &lt;a&gt;&amp;&quot;.jpg'>text", "x"})},
        {"one-line first paragraph: breaks run to the next closing line",
         page({"<p>one</p>", "two", "three</p>", "<p>four", "five"}), style("0000"),
         page({"<p>one</p>", "two<br>", "three</p>", "<p>four", "five"})},
        {"no rule and no paragraph: unchanged", page({"<html>", "<body>", "text", "</body>"}), style("1111", "/x.jpg"),
         page({"<html>", "<body>", "text", "</body>"})},
        {"a rule line not followed by { is skipped with that line",
         page({"BODY", "BODY", "{", "a #1", "b #2", "c: x", "d: y", "}"}), style("0000"),
         page({"BODY", "BODY", "{", "a #1", "b #2", "c: x", "d: y", "}"})},
        {"line without the mark becomes the value; CR before LF stays with the line",
         page({"BODY\r", "{\r", "nohash\r", "b #2\r", "c: x\r", "d: y\r", "}\r", "<p>a\r", "b\r", "</p>\r"}),
         style("0000"),
         page({"BODY\r", "{\r", "ffeedd;", "b #112233;", "c:Kai;", "d:16pt;", "}", "<p>a\r", "b\r<br>", "</p>\r"})},
        {"an unclosed rule is left alone", page({"BODY", "{", "a #1", "b #2"}), style("1000"),
         page({"BODY", "{", "a #1", "b #2"})},
    };
    for (const auto& c : cases) EXPECT_EQ(restylePage(c.in, c.style), c.expect) << c.name;
}

// The face name is at most 31 bytes wherever it comes from, and a cut never splits a GBK
// character.
TEST_F(StyleFileTest, FaceNameIsBoundedTo31BytesOnWholeCharacters)
{
    const std::string latin(40, 'F');
    const std::string chinese = utf8ToGbk("楷体楷体楷体楷体楷体楷体楷体楷体楷体");  // 18 characters, 36 bytes
    write(path(kStyleFileName), "[SystemInfo]\r\nFontName=" + latin + "\r\n");
    EXPECT_EQ(LoadTextStyle(dir_.string(), "/opt/folivo").FontName, std::string(31, 'F'));
    write(path(kStyleFileName), "[SystemInfo]\r\nFontName=" + chinese + "\r\n");
    // Each character takes two bytes, so a cut at 31 would leave half of the sixteenth; the name
    // ends at 30 instead. With a one-byte "A" in front, the boundaries move to odd offsets and all
    // 31 bytes can be used.
    EXPECT_EQ(LoadTextStyle(dir_.string(), "/opt/folivo").FontName, chinese.substr(0, 30));
    EXPECT_EQ(boundedFontName("A" + chinese), "A" + chinese.substr(0, 30));  // 31 bytes: 'A' and 15
    EXPECT_EQ(boundedFontName("Song"), "Song");
}

// Empty values are what LoadTextStyle returns for keys missing from the file, so a partial style
// file must leave the page's own settings in place for them.
TEST(RestyleTest, EmptyValuesLeaveTheirLinesAlone)
{
    TextStyle s = style("0000");
    s.BkColor.clear();
    s.FontName.clear();
    const PageLines out = restylePage(kPlainRule, s);
    EXPECT_EQ(out[3], "background-color: #ffffff;");
    EXPECT_EQ(out[4], "color: #112233;");
    EXPECT_EQ(out[5], "font-family: Song;");
}

// A page is restyled again after each earlier rewrite, so a second pass must recognise the break
// it added before.
TEST(RestyleTest, RestoringTwiceKeepsOneBreakPerLine)
{
    const PageLines once = restylePage(kPlainRule, style("0000"));
    const PageLines twice = restylePage(once, style("0000"));
    EXPECT_EQ(once[11], "two<br>");
    EXPECT_EQ(twice[11], "two<br>");
    EXPECT_EQ(twice[12], "three</p>");
    // Also when the line holds a CR from an earlier rewrite.
    PageLines withCr = once;
    // joinPageLines ends lines with CR LF and splitPageLines cuts at LF only, so a rewritten line
    // comes back as "two<br>" plus a CR. The search for an existing break has to look past that
    // CR.
    withCr[11] += "\r";
    EXPECT_EQ(restylePage(withCr, style("0000"))[11], "two<br>\r");
}

// Each command changes only its own part of the page, where restylePage changes them all. The font
// command drops the old italic line and writes bold and strike from the flags, ignoring the
// picture it is given. The colour command writes an empty background attribute, while restylePage
// leaves the body tag alone when the picture is empty. In the picture case the tag closes on the
// next line, so no ">" may be added to the first.
TEST(RestyleTest, CommandRewrites)
{
    // Font: lines 4-6 and the style lines anew; line 3 and the body tag untouched.
    const PageLines withStyles =
        page({"BODY", "{", "a #1", "b #2", "c: x", "d: y", "FONT-STYLE: ITALIC;", "}", "<body>", "<p>x", "y"});
    EXPECT_EQ(rewriteFont(withStyles, style("1001", "/p.jpg")),
              page({"BODY", "{", "a #1", "b #112233;", "c:Kai;", "d:16pt;", "FONT-WEIGHT: bold;",
                    "text-decoration:line-through;", "}", "<body>", "<p>x", "y"}));
    // Background colour: line 3 and an empty background in the body tag.
    EXPECT_EQ(rewriteBackgroundColor(withStyles, style("0000")),
              page({"BODY", "{", "a #ffeedd;", "b #2", "c: x", "d: y", "FONT-STYLE: ITALIC;", "}",
                    "<body background=''>", "<p>x", "y"}));
    // Background picture: the body tag only, even without a rule.
    EXPECT_EQ(rewriteBackgroundPicture(page({"<html>", "<body", "bgcolor=red>", "x"}), style("0000", "/a b.jpg")),
              page({"<html>", "<body background='/a b.jpg'", "bgcolor=red>", "x"}));
}

TEST(PageLinesTest, SplitAndJoin)
{
    EXPECT_EQ(splitPageLines("a\r\nb\nc"), page({"a\r", "b", "c"}));  // trailing bytes kept
    // A final LF ends the last line and does not start an empty one; otherwise each split and join
    // would add a blank line to the page.
    EXPECT_EQ(splitPageLines("a\n"), page({"a"}));
    EXPECT_EQ(joinPageLines(page({"a", "b"})), "a\r\nb\r\n");
    // A page without rule or paragraph keeps its text; only its line ends become CR LF.
    EXPECT_EQ(joinPageLines(restylePage(splitPageLines("<html>\n<body>\ntext\n</body>\n"), style("1111", "/x.jpg"))),
              "<html>\r\n<body>\r\ntext\r\n</body>\r\n");
}

using PageFileTest = TempDir;

TEST_F(PageFileTest, RewriteInPlaceAndFailure)
{
    write(path("p.HTM"), "BODY\n{\na #1\nb #2\nc: x\nd: y\n}\n<p>a\nb\n</p>\n");
    // The file goes in with bare LF and comes out with CR LF on every line, including those the
    // style did not touch.
    ASSERT_TRUE(rewritePageFile(path("p.HTM"), restylePage, style("0100")));
    EXPECT_EQ(
        read(path("p.HTM")),
        "BODY\r\n{\r\na #ffeedd;\r\nb #112233;\r\nc:Kai;\r\nd:16pt;\r\nFONT-STYLE: italic;\r\n}\r\n<p>a\r\nb<br>\r\n</p>\r\n");
    // A page that cannot be read is a failure and must not leave a new file behind.
    EXPECT_FALSE(rewritePageFile(path("missing.HTM"), restylePage, style("0000")));
    EXPECT_FALSE(fs::exists(path("missing.HTM")));
    // The extension is compared without regard to case and needs its dot, so the bare name "jpg"
    // is refused.
    EXPECT_TRUE(isBackgroundPictureName("/a/b.JpEg"));
    EXPECT_TRUE(isBackgroundPictureName("x.bmp"));
    EXPECT_FALSE(isBackgroundPictureName("x.png"));
    EXPECT_FALSE(isBackgroundPictureName("jpg"));
}

// Each of the three files is replaced whole: a write that the disk stops halfway leaves the old
// bytes, and a write that works keeps the file's permissions.
using WholeFileTest = TempDir;

TEST_F(WholeFileTest, FailedWriteLeavesTheOldFileAndAWorkingOneKeepsItsMode)
{
    // The new contents must be longer than the old, or the size limit below would not stop the
    // write. This path has 305 bytes and by itself exceeds the whole old page of 52.
    TextStyle longer = TextStyle::Defaults("/opt/folivo");
    longer.BkPic = "/" + std::string(300, 'p') + ".jpg";
    const std::string styleFile = path(kStyleFileName);
    const std::string oldStyle = "[SystemInfo]\r\nFontColor=000000\r\nFontName=Kai\r\nFontSize=16\r\nBkColor=ffffff\r\n"
                                 "BkPic=\r\nFontWeight=0\r\nFontStyle=0\r\nUnderLine=0\r\nStrikeOut=0\r\n";
    const std::string oldPage = "BODY\n{\na #1\nb #2\nc: x\nd: y\n}\n<body>\n<p>a\nb\nc\nd\n</p>\n";
    const struct {
        const char* name;
        std::string file;
        std::string old;
        std::function<bool()> write;
    } cases[] = {
        {"ini value", path("f.ini"), "[S]\r\nA=1\r\n",
         [&] {
             // The lambda runs twice, once under the limit and once free, and each run starts with
             // a new object. The lookup loads the lines, so that SetValue edits the existing file.
             IniFile ini;
             ini.SetFile(path("f.ini"));
             ini.GetValue("S", "A", "");
             return ini.SetValue("S", "A", std::string(400, 'v'));
         }},
        {"style file", styleFile, oldStyle, [&] { return SaveTextStyle(dir_.string(), longer); }},
        {"page file", path("p.HTM"), oldPage, [&] { return rewritePageFile(path("p.HTM"), restylePage, longer); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file, c.old);
        // A newly created file would normally get another mode, such as 0644 or 0600, so 0640
        // shows whether the old permissions were carried over.
        ASSERT_EQ(::chmod(c.file.c_str(), 0640), 0);
        // The limit is the old size: the old bytes would fit, the new ones do not.
        EXPECT_FALSE(test::writeWithSizeLimit(c.old.size(), c.write));
        EXPECT_EQ(read(c.file), c.old);
        // Only the file itself may remain in the directory. The count relies on each case removing
        // its file at the end of the loop.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
            << "a temporary file was left";

        ASSERT_TRUE(c.write());
        // Also confirms that the new contents were too big for the limit, so the failure above was
        // a real one.
        EXPECT_GT(read(c.file).size(), c.old.size());
        struct stat st {};
        ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions with the set-id and sticky
        // bits.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        fs::remove(c.file);
    }
}

// A page that names no charset is declared GBK, once; a page that names one keeps it.
TEST(PageCharset, DeclaredOnlyWhereThePageNamesNone)
{
    // The declaration is expected as the very first line, even ahead of the html tag, and an empty
    // page gets it as its only line.
    const std::string meta = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">";
    struct Case {
        const char* name;
        PageLines in;
        PageLines out;
    } cases[] = {
        {"no charset", {"<html>", "<head>", "</head>"}, {meta, "<html>", "<head>", "</head>"}},
        {"its own charset", {"<meta charset=gb2312>", "<p>x</p>"}, {"<meta charset=gb2312>", "<p>x</p>"}},
        {"any case", {"<META CONTENT='text/html; CharSet=big5'>"}, {"<META CONTENT='text/html; CharSet=big5'>"}},
        {"empty page", {}, {meta}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(declareGbkCharset(c.in), c.out) << c.name;
        // After the first call the page names a charset, the added one, so the second call must
        // find it and add nothing.
        EXPECT_EQ(declareGbkCharset(declareGbkCharset(c.in)), c.out) << c.name << " (twice)";
    }
}

}  // namespace
}  // namespace folivo
