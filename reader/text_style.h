// The text style of text pages and the rewriting of a page file into that style.
//
// A text page is an HTML file that the catalog view writes to a temporary file. Before the page
// view shows it, the file is rewritten in place: the values of the page's BODY style rule, the
// style lines below them (bold, italic, underline, strike-out), the body tag's background
// picture and line breaks in the first paragraph. The page view owns the style and the file;
// this library only reads and writes bytes. No Qt: every value is a GBK byte string and every
// path UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace folivo {

// Nine values kept in "FolivoBkConfig.ini", section "SystemInfo". Flags mean "on" only when
// exactly "1"; an empty colour, face or size leaves that property of the page alone.
inline constexpr size_t kMaxFontName = 31;
// A face name (GBK) cut to kMaxFontName bytes, never inside a double-byte character.
std::string boundedFontName(std::string_view gbk);

struct TextStyle {
    std::string BkPic;       // full path of the background picture, empty for none
    std::string BkColor;     // rrggbb, lower-case hex
    std::string FontColor;   // rrggbb, lower-case hex
    std::string FontName;    // at most 31 bytes
    std::string FontSize;    // points, decimal
    std::string FontWeight;  // "1" bold
    std::string FontStyle;   // "1" italic
    std::string UnderLine;   // "1" underline
    std::string StrikeOut;   // "1" strike-out

    bool operator==(const TextStyle&) const = default;

    // The defaults; `programDataDir` is the folder the shipped "001.jpg" lives in.
    static TextStyle Defaults(const std::string& programDataDir);
};

inline constexpr const char kStyleFileName[] = "FolivoBkConfig.ini";
inline constexpr const char kStyleSection[] = "SystemInfo";

// The folder of the files the program only reads (001.jpg, head.dat, tail.dat): $FOLIVO_DATA_DIR
// when set, else the installed share/folivo beside the executable's bin/, else the source tree's
// res/ (a program run from its build tree).
std::string programDataDir();

// Reads the style from `dir`/FolivoBkConfig.ini. When the file cannot be opened the defaults are
// taken and written there. Missing keys read as empty.
TextStyle LoadTextStyle(const std::string& dir, const std::string& programDataDir);
// Writes the nine keys, in file order, to a fresh `dir`/FolivoBkConfig.ini.
bool SaveTextStyle(const std::string& dir, const TextStyle& style);

// Colours: "%.6x" of red*65536 + green*256 + blue.
std::string colorToHex(int red, int green, int blue);
// A FontColor (rrggbb) as a colour reference (blue in bits 16-23, green 8-15, red 0-7): the
// hex pairs reordered to bbggrr and read as a hexadecimal number. Any character that is not a
// hex digit (or a value too long for a colour) makes it -1.
long long fontColorToColorRef(const std::string& fontColor);

// A page file as lines: split at LF, each line keeps a CR that stood before its LF. Bytes after
// the last LF form a last line of their own.
using PageLines = std::vector<std::string>;
PageLines splitPageLines(const std::string& bytes);
// Every line followed by CR LF.
std::string joinPageLines(const PageLines& lines);

// The opening of a body tag that names `picture` as background ("<body background='...'",
// without its ">"), quoted so that no quote, angle bracket or ampersand in the path can end the
// attribute. A rewrite puts it in place of the page's "<body" and everything up to the tag's own
// ">", keeping the rest of that line.
std::string bodyTagWithBackground(const std::string& picture);

// The rewrites. Each takes the lines of a page and returns the lines to write back.
// Before a text page is shown: values, style lines, body tag, and the first paragraph's breaks.
PageLines restylePage(const PageLines& in, const TextStyle& style);
// A page that names no charset gets a declaration of GBK as its first line: its bytes are GBK,
// and a browser left to guess reads a short page as Latin-1.
PageLines declareGbkCharset(const PageLines& in);
// Before a page from a book is first shown: restylePage, then declareGbkCharset.
PageLines preparePage(const PageLines& in, const TextStyle& style);
// After the font dialog: text colour, face and size, and the style lines of the set flags.
PageLines rewriteFont(const PageLines& in, const TextStyle& style);
// After the colour dialog: the background colour, and a body tag with an empty background.
PageLines rewriteBackgroundColor(const PageLines& in, const TextStyle& style);
// After the picture dialog: the body tag's background picture.
PageLines rewriteBackgroundPicture(const PageLines& in, const TextStyle& style);

// Applies `rewrite` to the file at `path` in place. False when the file cannot be read or
// written (the file is then left as it was).
bool rewritePageFile(const std::string& path, PageLines (*rewrite)(const PageLines&, const TextStyle&),
                     const TextStyle& style);

// Whether a chosen background picture has an extension the command accepts (BMP, JPG, JPEG,
// any case).
bool isBackgroundPictureName(const std::string& path);

}  // namespace folivo
