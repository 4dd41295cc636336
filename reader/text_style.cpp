#include "reader/text_style.h"

#include "reader/ini_file.h"

#include "app/core/replace_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#ifndef FOLIVO_RES_DIR
#define FOLIVO_RES_DIR ""
#endif

namespace folivo {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

bool startsUpper(const std::string& line, const char* prefix)
{
    const std::string p(prefix);
    return line.size() >= p.size() && upper(line.substr(0, p.size())) == p;
}

bool isRuleLine(const std::string& line)
{
    return startsUpper(line, "BODY");
}
bool isOpenLine(const std::string& line)
{
    return !line.empty() && line[0] == '{';
}
bool isCloseLine(const std::string& line)
{
    return !line.empty() && line[0] == '}';
}
bool isBodyTag(const std::string& line)
{
    return startsUpper(line, "<BODY");
}

// Keeps the line up to and including the first `mark` and puts `value` after it; a line
// without the mark becomes `value`.
std::string replaceAfter(const std::string& line, char mark, const std::string& value)
{
    const size_t at = line.find(mark);
    return at == std::string::npos ? value : line.substr(0, at + 1) + value;
}

void appendFlagLines(PageLines& out, const TextStyle& s)
{
    if (s.FontWeight == "1") out.push_back("FONT-WEIGHT: bold;");
    if (s.FontStyle == "1") out.push_back("FONT-STYLE: italic;");
    if (s.UnderLine == "1") out.push_back("text-decoration:underline;");
    if (s.StrikeOut == "1") out.push_back("text-decoration:line-through;");
}

// Where the first complete BODY rule starts, ignoring rules whose next line is no "{" (those
// two lines are skipped together) and a rule that is never closed. `close` gets the index of
// the closing line.
size_t findRule(const PageLines& in, size_t& close)
{
    size_t i = 0;
    while (i < in.size()) {
        if (!isRuleLine(in[i])) {
            ++i;
            continue;
        }
        if (i + 1 >= in.size()) break;
        if (!isOpenLine(in[i + 1])) {
            i += 2;
            continue;
        }
        for (size_t j = i + 2; j < in.size(); ++j) {
            if (isCloseLine(in[j])) {
                close = j;
                return i;
            }
        }
        break;  // an unclosed rule: the rest of the page is no style to rewrite
    }
    return in.size();
}

// Lines 3-6 of the rule (the values), each only if present before the closing line and its
// value is set; `which` picks the lines a rewrite touches (bit 0 = line 3 ... bit 3 = line 6).
void rewriteValues(PageLines& out, const PageLines& in, size_t rule, size_t close, const TextStyle& s, unsigned which)
{
    struct Value {
        char mark;
        const std::string* value;
        const char* suffix;
    };
    const Value values[4] = {
        {'#', &s.BkColor, ";"}, {'#', &s.FontColor, ";"}, {':', &s.FontName, ";"}, {':', &s.FontSize, "pt;"}};
    for (size_t k = 0; k < 4; ++k) {
        const size_t i = rule + 2 + k;
        if (i >= close) break;
        const Value& v = values[k];
        if ((which & (1u << k)) && !v.value->empty())
            out.push_back(replaceAfter(in[i], v.mark, *v.value + v.suffix));
        else
            out.push_back(in[i]);
    }
}

// Copies lines from `i` on, replacing the first body tag by one with `picture`.
void copyWithBodyTag(PageLines& out, const PageLines& in, size_t i, const std::string& picture)
{
    for (; i < in.size(); ++i) {
        if (isBodyTag(in[i])) {
            // Only the tag changes: what follows its ">" on the line stays. A tag that goes on
            // over the next lines keeps them, and they close it.
            const size_t gt = in[i].find('>');
            std::string tag = bodyTagWithBackground(picture);
            if (gt != std::string::npos) tag += in[i].substr(gt);
            out.push_back(tag);
            out.insert(out.end(), in.begin() + std::ptrdiff_t(i) + 1, in.end());
            return;
        }
        out.push_back(in[i]);
    }
}

void copyRange(PageLines& out, const PageLines& in, size_t from, size_t to)
{
    out.insert(out.end(), in.begin() + std::ptrdiff_t(from), in.begin() + std::ptrdiff_t(to));
}

// The first paragraph's lines after its opening line end in "<br>" up to the line that closes
// it. A line that already ends in one (the page was restyled before) gets no second.
void breakFirstParagraph(PageLines& lines)
{
    size_t i = 0;
    while (i < lines.size() && lines[i].find("<p") == std::string::npos) ++i;
    for (++i; i < lines.size(); ++i) {
        if (lines[i].find("</p>") != std::string::npos) break;
        const size_t end = lines[i].find_last_not_of('\r');
        const std::string_view text(lines[i].data(), end == std::string::npos ? 0 : end + 1);
        if (!text.ends_with("<br>")) lines[i] += "<br>";
    }
}

std::string exeDir()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

TextStyle TextStyle::Defaults(const std::string& dataDir)
{
    TextStyle s;
    s.BkPic = dataDir + "/001.jpg";
    s.BkColor = "ffffff";
    s.FontColor = "000000";
    s.FontName = "\xBF\xAC\xCC\xE5_GB2312";  // 楷体_GB2312 in GBK
    s.FontSize = "16";
    s.FontWeight = "0";
    s.FontStyle = "0";
    s.UnderLine = "0";
    s.StrikeOut = "0";
    return s;
}

std::string programDataDir()
{
    if (const char* env = std::getenv("FOLIVO_DATA_DIR"); env && *env) return env;
    const std::string bin = exeDir();
    if (!bin.empty()) {
        const fs::path share = fs::path(bin).parent_path() / "share" / "folivo";
        std::error_code ec;
        if (fs::exists(share / "001.jpg", ec)) return share.string();
    }
    return FOLIVO_RES_DIR;
}

TextStyle LoadTextStyle(const std::string& dir, const std::string& dataDir)
{
    const std::string path = dir + "/" + kStyleFileName;
    if (!std::ifstream(path, std::ios::binary)) {
        TextStyle s = TextStyle::Defaults(dataDir);
        SaveTextStyle(dir, s);
        return s;
    }
    IniFile ini;
    ini.SetFile(path);
    TextStyle s;
    const std::string sec = kStyleSection;
    s.BkPic = ini.GetValue(sec, "BkPic", "");
    s.BkColor = ini.GetValue(sec, "BkColor", "");
    s.FontColor = ini.GetValue(sec, "FontColor", "");
    s.FontName = boundedFontName(ini.GetValue(sec, "FontName", ""));
    s.FontSize = ini.GetValue(sec, "FontSize", "");
    s.FontWeight = ini.GetValue(sec, "FontWeight", "");
    s.FontStyle = ini.GetValue(sec, "FontStyle", "");
    s.UnderLine = ini.GetValue(sec, "UnderLine", "");
    s.StrikeOut = ini.GetValue(sec, "StrikeOut", "");
    return s;
}

bool SaveTextStyle(const std::string& dir, const TextStyle& s)
{
    IniFile ini;
    ini.SetFile(dir + "/" + kStyleFileName);
    return ini.SetValues(kStyleSection, {{"FontColor", s.FontColor},
                                         {"FontName", s.FontName},
                                         {"FontSize", s.FontSize},
                                         {"BkColor", s.BkColor},
                                         {"BkPic", s.BkPic},
                                         {"FontWeight", s.FontWeight},
                                         {"FontStyle", s.FontStyle},
                                         {"UnderLine", s.UnderLine},
                                         {"StrikeOut", s.StrikeOut}});
}

std::string colorToHex(int red, int green, int blue)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.6x",
                  unsigned(red & 0xff) * 65536u + unsigned(green & 0xff) * 256u + unsigned(blue & 0xff));
    return buf;
}

long long fontColorToColorRef(const std::string& c)
{
    auto part = [&](size_t at) { return at < c.size() ? c.substr(at, 2) : std::string(); };
    const std::string reordered = part(4) + part(2) + part(0) + (c.size() > 6 ? c.substr(6) : std::string());
    if (reordered.size() > 8) return -1;
    long long value = 0;
    for (char ch : reordered) {
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else
            return -1;
        value = value * 16 + d;
    }
    return value;
}

PageLines splitPageLines(const std::string& bytes)
{
    PageLines lines;
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t lf = bytes.find('\n', start);
        if (lf == std::string::npos) {
            lines.push_back(bytes.substr(start));
            break;
        }
        lines.push_back(bytes.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

std::string joinPageLines(const PageLines& lines)
{
    std::string out;
    for (const std::string& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

std::string bodyTagWithBackground(const std::string& picture)
{
    std::string quoted;
    for (char c : picture) {
        switch (c) {
        case '\'': quoted += "&#39;"; break;
        case '"': quoted += "&quot;"; break;
        case '&': quoted += "&amp;"; break;
        case '<': quoted += "&lt;"; break;
        case '>': quoted += "&gt;"; break;
        case '\r':
        case '\n': break;
        default: quoted += c;
        }
    }
    return "<body background='" + quoted + "'";
}

PageLines restylePage(const PageLines& in, const TextStyle& s)
{
    size_t close = 0;
    const size_t rule = findRule(in, close);
    PageLines out;
    if (rule == in.size()) {
        out = in;
    } else {
        copyRange(out, in, 0, rule + 2);
        rewriteValues(out, in, rule, close, s, 0xF);
        const size_t firstStyle = rule + 6;
        if (firstStyle >= close) {
            // No style lines yet: the set flags add theirs.
            if (firstStyle == close) appendFlagLines(out, s);
            copyRange(out, in, std::min(firstStyle, close), close);
            out.push_back(firstStyle == close ? "}" : in[close]);
        } else {
            // Existing style lines stay only while their flag is set; none are added.
            for (size_t i = firstStyle; i < close; ++i) {
                const std::string line = upper(in[i]);
                bool keep;
                if (line.find("BOLD") != std::string::npos)
                    keep = s.FontWeight == "1";
                else if (line.find("ITALIC") != std::string::npos)
                    keep = s.FontStyle == "1";
                else if (line.find("UNDERLINE") != std::string::npos)
                    keep = s.UnderLine == "1";
                else
                    keep = s.StrikeOut == "1";
                if (keep) out.push_back(line);
            }
            out.push_back(in[close]);
        }
        if (!s.BkPic.empty())
            copyWithBodyTag(out, in, close + 1, s.BkPic);
        else
            copyRange(out, in, close + 1, in.size());
    }
    breakFirstParagraph(out);
    return out;
}

std::string boundedFontName(std::string_view gbk)
{
    size_t end = 0;
    while (end < gbk.size()) {
        // A lead byte above 0x80 starts a two-byte character.
        const size_t next = end + (static_cast<unsigned char>(gbk[end]) > 0x80 ? 2 : 1);
        if (next > kMaxFontName || next > gbk.size()) break;
        end = next;
    }
    return std::string(gbk.substr(0, end));
}

PageLines declareGbkCharset(const PageLines& in)
{
    for (const std::string& line : in)
        if (upper(line).find("CHARSET") != std::string::npos) return in;
    PageLines out;
    out.reserve(in.size() + 1);
    out.push_back("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">");
    out.insert(out.end(), in.begin(), in.end());
    return out;
}

PageLines preparePage(const PageLines& in, const TextStyle& s)
{
    return declareGbkCharset(restylePage(in, s));
}

PageLines rewriteFont(const PageLines& in, const TextStyle& s)
{
    size_t close = 0;
    const size_t rule = findRule(in, close);
    if (rule == in.size()) return in;
    PageLines out;
    copyRange(out, in, 0, rule + 2);
    rewriteValues(out, in, rule, close, s, 0xE);
    // The style lines are written anew from the flags.
    appendFlagLines(out, s);
    out.push_back("}");
    copyRange(out, in, close + 1, in.size());
    return out;
}

PageLines rewriteBackgroundColor(const PageLines& in, const TextStyle& s)
{
    size_t close = 0;
    const size_t rule = findRule(in, close);
    if (rule == in.size()) return in;
    PageLines out;
    copyRange(out, in, 0, rule + 2);
    rewriteValues(out, in, rule, close, s, 0x1);
    // A colour replaces the picture: the body tag keeps an empty background.
    copyWithBodyTag(out, in, std::min(rule + 6, close), std::string());
    return out;
}

PageLines rewriteBackgroundPicture(const PageLines& in, const TextStyle& s)
{
    PageLines out;
    copyWithBodyTag(out, in, 0, s.BkPic);
    return out;
}

bool rewritePageFile(const std::string& path, PageLines (*rewrite)(const PageLines&, const TextStyle&),
                     const TextStyle& style)
{
    std::string bytes;
    {
        // Opened for reading and writing, as the rewrite needs both.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        if (!f) return false;
        bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (f.bad()) return false;
    }
    // The page is replaced whole: a failed write leaves the page as it was, never cut short.
    // It is a temporary copy of a book's page, so it need not reach the disk.
    return replaceFile(path, joinPageLines(rewrite(splitPageLines(bytes), style)), false);
}

bool isBackgroundPictureName(const std::string& path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = upper(path.substr(dot + 1));
    return ext == "BMP" || ext == "JPG" || ext == "JPEG";
}

}  // namespace folivo
