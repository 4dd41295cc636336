#include "store/page_text.h"

#include "app/core/gbk.h"
#include "store/book_file.h"

#include <QChar>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The folded form. A UTF-16 unit of the folded text is one byte when it is ASCII and otherwise
// pairs of bytes whose first byte is 0x81 or above: its GBK code when GBK has it (the first code
// gbkCodes gives it, should it have two), else three pairs 0xFF x whose x carry the unit, 5, 6 and
// 5 bits in 0x00..0x1F, 0x40..0x7F and 0x80..0x9F. So bytes that are equal from the start of a
// unit are equal units, and a byte below 0x81 always ends a unit: whether a place starts one is
// told by the run of bytes 0x81 and above just before it, which is even when it does.
//
// The letters folding changed ("cased"): for each, the distance in bytes from the one before (from
// the start for the first) times two, plus one for an ASCII capital, as a number of 7-bit digits,
// low first, the top bit set on all but the last; any other letter then gives its UTF-16 unit,
// low byte first.

namespace folivo {
namespace {

constexpr bool isSpace(char32_t u)
{
    return u == ' ' || u == '\t' || u == '\n' || u == '\r' || u == '\f' || u == 0xa0;
}

bool isAsciiLetter(uint8_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

uint8_t asciiLower(uint8_t c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c;
}

char16_t foldUnit(char16_t u)
{
    if (u < 0x80) return asciiLower(static_cast<uint8_t>(u));
    if (!QChar::isSurrogate(u) && QChar::script(u) == QChar::Script_Latin) return char16_t(QChar::toCaseFolded(u));
    return u;
}

// The character a byte 0x80 or above starts, as gbkToUtf8 reads it: its unit and length.
std::pair<char16_t, size_t> gbkChar(const GbkCodes& gbk, const uint8_t* s, size_t left)
{
    const uint8_t lead = s[0];
    if (left > 1)
        if (const char16_t u = gbk.pair[lead - 0x80][s[1]]) return {u, 2};
    const char16_t u = gbk.single[lead - 0x80];
    return {u ? u : u'?', 1};
}

// How each GBK pair goes into the folded form, and each unit's code there.
struct FoldCodes {
    enum Kind : uint8_t { kNone, kCopy, kOther };
    Kind pair[128][256];   // kCopy: the two bytes as they are; kOther: their unit, folded and coded
    uint16_t code[65536];  // a unit's GBK code (lead << 8 | trail), 0 when GBK lacks it

    explicit FoldCodes(const GbkCodes& gbk)
    {
        std::fill(std::begin(code), std::end(code), uint16_t(0));
        for (int lead = 0x80; lead <= 0xFF; ++lead)
            for (int trail = 0; trail < 256; ++trail) {
                const char16_t u = gbk.pair[lead - 0x80][trail];
                if (u >= 0x80 && code[u] == 0) code[u] = static_cast<uint16_t>(lead << 8 | trail);
            }
        for (int lead = 0x80; lead <= 0xFF; ++lead)
            for (int trail = 0; trail < 256; ++trail) {
                const char16_t u = gbk.pair[lead - 0x80][trail];
                const bool same =
                    u >= 0x80 && !isSpace(u) && foldUnit(u) == u && code[u] == static_cast<uint16_t>(lead << 8 | trail);
                pair[lead - 0x80][trail] = u == 0 ? kNone : same ? kCopy : kOther;
            }
    }
};

const FoldCodes& foldCodes()
{
    static const std::unique_ptr<FoldCodes> codes = std::make_unique<FoldCodes>(gbkCodes());
    return *codes;
}

// Writes a unit in the folded form; room for 6 bytes at `p`.
char* putUnit(const FoldCodes& codes, char* p, char16_t u)
{
    if (u < 0x80) {
        *p++ = static_cast<char>(u);
    } else if (const uint16_t c = codes.code[u]) {
        *p++ = static_cast<char>(c >> 8);
        *p++ = static_cast<char>(c & 0xff);
    } else {
        const char x[3] = {static_cast<char>(u >> 11), static_cast<char>(0x40 | ((u >> 5) & 0x3f)),
                           static_cast<char>(0x80 | (u & 0x1f))};
        for (const char b : x) {
            *p++ = '\xff';
            *p++ = b;
        }
    }
    return p;
}

// ---- reading a page: one pass over its bytes, into an output ------------------------------------
//
// An output takes stretches of plain text (stretch: it returns the bytes it took), characters
// (code) and white space (space). Bytes below 0x40 never stand inside a GBK character, so
// markup ('<', '>', '&', ';', quotes, '-', '!', '/') is found as bytes; letters are read only at
// a character's start.

struct NamedEntity {
    const char* name;
    char16_t ch;
};
// The entities text pages use; an unknown name stays as it is written.
constexpr NamedEntity kEntities[] = {
    {"amp", u'&'},         {"lt", u'<'},         {"gt", u'>'},          {"quot", u'"'},        {"apos", u'\''},
    {"nbsp", u' '},        {"copy", u'\u00a9'},  {"reg", u'\u00ae'},    {"middot", u'\u00b7'}, {"mdash", u'\u2014'},
    {"ndash", u'\u2013'},  {"ldquo", u'\u201c'}, {"rdquo", u'\u201d'},  {"lsquo", u'\u2018'},  {"rsquo", u'\u2019'},
    {"hellip", u'\u2026'}, {"times", u'\u00d7'}, {"divide", u'\u00f7'}, {"deg", u'\u00b0'},    {"plusmn", u'\u00b1'},
    {"laquo", u'\u00ab'},  {"raquo", u'\u00bb'}, {"bull", u'\u2022'},   {"yen", u'\u00a5'},    {"sect", u'\u00a7'},
    {"para", u'\u00b6'},   {"ensp", u' '},       {"emsp", u' '},        {"thinsp", u' '},
};

// Tags after which the text goes on on a new line: they part the words on either side.
bool partsWords(std::string_view name)
{
    static constexpr std::string_view names[] = {"p",  "br", "div",        "h1",  "h2",    "h3",     "h4",   "h5", "h6",
                                                 "li", "tr", "td",         "th",  "table", "ul",     "ol",   "dl", "dt",
                                                 "dd", "hr", "blockquote", "pre", "body",  "center", "title"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// What a byte below 0x80 is to a stretch (see Writer::stretch).
enum AsciiKind : uint8_t { kWritten, kCapital, kWhite, kMarkup };

struct AsciiKinds {
    AsciiKind kind[128];
    constexpr explicit AsciiKinds(bool html) : kind()
    {
        for (int b = 0; b < 128; ++b)
            kind[b] = isSpace(char32_t(b))             ? kWhite
                      : b >= 'A' && b <= 'Z'           ? kCapital
                      : html && (b == '<' || b == '&') ? kMarkup
                                                       : kWritten;
    }
};
constexpr AsciiKinds kHtmlKinds(true);
constexpr AsciiKinds kTextKinds(false);

template <class Out>
class PageReader {
public:
    PageReader(std::string_view page, Out& out)
        : s_(reinterpret_cast<const uint8_t*>(page.data())), n_(page.size()), out_(out), gbk_(gbkCodes())
    {}

    void read(bool html)
    {
        const AsciiKinds& kinds = html ? kHtmlKinds : kTextKinds;
        size_t i = 0;
        while ((i += out_.stretch(s_ + i, n_ - i, kinds)) < n_) {
            const uint8_t b = s_[i];
            size_t next = 0;
            if (b >= 0x80) {
                const auto [u, bytes] = gbkChar(gbk_, s_ + i, n_ - i);
                out_.code(u);
                i += bytes;
            } else if (isSpace(b)) {
                out_.space();
                ++i;
            } else if (html && b == '<') {
                i = tag(i);
            } else if (html && b == '&' && entity(i, next)) {
                i = next;
            } else {
                out_.code(b);
                ++i;
            }
        }
    }

private:
    std::pair<char16_t, size_t> charAt(size_t i) const
    {
        if (s_[i] < 0x80) return {s_[i], 1};
        return gbkChar(gbk_, s_ + i, n_ - i);
    }

    // The end of a tag opened at `lt` (the place after its ">"), quotes inside it respected.
    size_t tagEnd(size_t lt) const
    {
        uint8_t quote = 0;
        for (size_t i = lt + 1; i < n_; ++i) {
            const uint8_t c = s_[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                return i + 1;
            }
        }
        return n_;
    }

    const uint8_t* find(size_t from, std::string_view what) const
    {
        if (from >= n_) return nullptr;
        return static_cast<const uint8_t*>(memmem(s_ + from, n_ - from, what.data(), what.size()));
    }

    // After an element whose content is not text (script, style, the head's title): past its end
    // tag, its name in any case. No GBK character folds to an ASCII letter.
    size_t skipElement(size_t from, std::string_view name) const
    {
        for (const uint8_t* lt = find(from, "</"); lt; lt = find(size_t(lt - s_) + 1, "</")) {
            const size_t at = size_t(lt - s_);
            if (n_ - at - 2 < name.size()) break;
            if (std::equal(name.begin(), name.end(), lt + 2,
                           [](char a, uint8_t b) { return uint8_t(a) == asciiLower(b); }))
                return tagEnd(at);
        }
        return n_;
    }

    // At a "<": past the tag or comment it opens, or past the "<" itself when it opens none.
    size_t tag(size_t i)
    {
        if (n_ - i >= 4 && std::memcmp(s_ + i, "<!--", 4) == 0) {
            const uint8_t* end = find(i + 4, "-->");
            return end ? size_t(end - s_) + 3 : n_;
        }
        const bool closing = i + 1 < n_ && s_[i + 1] == '/';
        const size_t nameAt = i + (closing ? 2 : 1);
        const bool isTag = nameAt < n_ && (isAsciiLetter(s_[nameAt]) || s_[nameAt] == '!' ||
                                           charAt(nameAt).first == u'?' || (closing && s_[nameAt] == '>'));
        if (!isTag) {
            out_.code('<');  // a "<" that opens no tag is text
            return i + 1;
        }
        // Its name, in lower case: letters and digits. A name with other letters in it (no GBK
        // letter lowers to an ASCII one) is none of those that mean something here.
        char name[16];
        size_t length = 0;
        size_t k = nameAt;
        for (; k < n_ && s_[k] < 0x80 && QChar::isLetterOrNumber(s_[k]); ++k)
            if (length < sizeof name) name[length++] = static_cast<char>(asciiLower(s_[k]));
        if (k - nameAt > sizeof name || (k < n_ && s_[k] >= 0x80 && QChar::isLetterOrNumber(charAt(k).first)))
            length = 0;
        const std::string_view tagName(name, length);
        size_t next = tagEnd(i);
        if (!closing && (tagName == "script" || tagName == "style" || tagName == "title"))
            next = skipElement(next, tagName);
        if (partsWords(tagName)) out_.space();
        return next;
    }

    // An entity at `amp` ("&...;", its name at most nine characters): its character given out and
    // `next` past it, or false.
    bool entity(size_t amp, size_t& next)
    {
        char16_t body[10];
        int length = 0;
        size_t k = amp + 1;
        while (k < n_ && s_[k] != ';') {
            if (length == 9) return false;
            const auto [u, bytes] = charAt(k);
            body[length++] = u;
            k += bytes;
        }
        if (k >= n_ || length == 0) return false;
        char32_t c = 0;
        if (body[0] == u'#') {
            const QString number = QString::fromUtf16(body, length);
            bool ok = false;
            const uint code = length > 1 && (body[1] == u'x' || body[1] == u'X') ? number.mid(2).toUInt(&ok, 16)
                                                                                 : number.mid(1).toUInt(&ok, 10);
            if (!ok || code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
            c = code == 0xa0 ? U' ' : char32_t(code);
        } else {
            const auto it = std::find_if(std::begin(kEntities), std::end(kEntities), [&](const NamedEntity& e) {
                return std::equal(body, body + length, e.name, e.name + std::strlen(e.name),
                                  [](char16_t a, char b) { return a == char16_t(uint8_t(b)); });
            });
            if (it == std::end(kEntities)) return false;
            c = it->ch;
        }
        out_.code(c);
        next = k + 1;
        return true;
    }

    const uint8_t* s_;
    size_t n_;
    Out& out_;
    const GbkCodes& gbk_;
};

template <class Out>
void readPage(std::string_view pageFile, uint16_t format, Out& out)
{
    const PageFormat* f = findPageFormat(format);
    PageReader<Out>(pageFile, out).read(f && std::strcmp(f->extension, "HTM") == 0);
}

// The text written so far, with white space made single spaces between the characters and none at
// either end: a space is owed once something was written and white space came.
class Writer {
public:
    void space() { owed_ = p_ != buffer_.data(); }

protected:
    explicit Writer(size_t size) : buffer_(size + 16, '\0'), p_(buffer_.data()) {}

    // Room for `bytes` more.
    void room(size_t bytes)
    {
        const size_t used = size_t(p_ - buffer_.data());
        if (buffer_.size() - used >= bytes) return;
        buffer_.resize(std::max(buffer_.size() * 2, used + bytes));
        p_ = buffer_.data() + used;
    }
    // Room for `bytes` more, the space owed written.
    void start(size_t bytes)
    {
        room(bytes + 1);
        if (owed_) *p_++ = ' ';
        owed_ = false;
    }
    size_t at() const { return size_t(p_ - buffer_.data()); }
    std::string written() const { return std::string(buffer_.data(), at()); }  // as long as it is

    // Takes what needs nothing but writing from `s` on: ASCII characters other than markup,
    // characters whose bytes `pair(p, lead, trail)` writes (false for a character it leaves to
    // the caller) and white space between them. The bytes it took.
    template <class Pair, class Capital>
    size_t stretch(const uint8_t* s, size_t left, const AsciiKinds& kinds, size_t perByte, Pair pair, Capital capital)
    {
        room(left * perByte + 8);
        const uint8_t* i = s;
        const uint8_t* const e = s + left;
        char* p = p_;
        const AsciiKind* const kind = kinds.kind;
        char* const begin = buffer_.data();
        // Writes the character at `c` when it needs nothing more: past it, or null.
        auto one = [&](const uint8_t* c, char*& out) -> const uint8_t* {
            const uint8_t b = *c;
            if (b >= 0x80) return c + 1 < e && pair(out, b, c[1]) ? c + 2 : nullptr;
            const AsciiKind k = kind[b];
            if (k == kWritten) {
                *out++ = static_cast<char>(b);
            } else if (k == kCapital) {
                capital(out, b);
            } else {
                return nullptr;
            }
            return c + 1;
        };
        if (owed_) {
            // The space comes before the next character written, when this writes it.
            char* out = p + 1;
            const uint8_t* next = i < e ? one(i, out) : nullptr;
            if (!next) return 0;
            *p = ' ';
            owed_ = false;
            p = out;
            i = next;
        }
        while (i < e) {
            const uint8_t b = *i;
            if (b >= 0x80) {
                if (i + 1 < e && pair(p, b, i[1])) {
                    i += 2;
                    continue;
                }
                break;
            }
            const AsciiKind k = kind[b];
            if (k == kWritten) {
                *p++ = static_cast<char>(b);
                ++i;
            } else if (k == kCapital) {
                capital(p, b);
                ++i;
            } else if (k == kWhite) {
                do ++i;
                while (i < e && *i < 0x80 && kind[*i] == kWhite);
                if (p == begin) continue;  // none at the start
                char* out = p + 1;
                const uint8_t* next = i < e ? one(i, out) : nullptr;
                if (!next) {
                    owed_ = true;
                    break;
                }
                *p = ' ';
                p = out;
                i = next;
            } else {
                break;
            }
        }
        p_ = p;
        return size_t(i - s);
    }

    std::string buffer_;
    char* p_;
    bool owed_ = false;
};

class Utf8Out : public Writer {
public:
    explicit Utf8Out(size_t size) : Writer(size + size / 2), gbk_(gbkCodes()) {}
    size_t stretch(const uint8_t* s, size_t left, const AsciiKinds& kinds)
    {
        const auto* units = gbk_.pair;  // a local: the bytes written cannot be it
        return Writer::stretch(
            s, left, kinds, 2,
            [units](char*& p, uint8_t lead, uint8_t trail) {
                const char16_t u = units[lead - 0x80][trail];
                if (!u || isSpace(u)) return false;
                p = putUtf8(p, u);
                return true;
            },
            [](char*& p, uint8_t b) { *p++ = static_cast<char>(b); });
    }
    void code(char32_t c)
    {
        if (isSpace(c)) return space();
        start(4);
        p_ = putUtf8(p_, c);
    }
    std::string take() const { return written(); }

private:
    static char* putUtf8(char* p, char32_t c)
    {
        if (c < 0x80) {
            *p++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xc0 | c >> 6);
            *p++ = static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            *p++ = static_cast<char>(0xe0 | c >> 12);
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *p++ = static_cast<char>(0x80 | (c & 0x3f));
        } else {
            *p++ = static_cast<char>(0xf0 | c >> 18);
            *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *p++ = static_cast<char>(0x80 | (c & 0x3f));
        }
        return p;
    }
    const GbkCodes& gbk_;
};

// Into the folded form, the letters folding changed noted on the side.
class FoldedOut : public Writer {
public:
    explicit FoldedOut(size_t size) : Writer(size), gbk_(gbkCodes()), codes_(foldCodes()) {}
    size_t stretch(const uint8_t* s, size_t left, const AsciiKinds& kinds)
    {
        const auto* kinds2 = codes_.pair;  // a local: the bytes written cannot be it
        return Writer::stretch(
            s, left, kinds, 1,
            [kinds2](char*& p, uint8_t lead, uint8_t trail) {
                if (kinds2[lead - 0x80][trail] != FoldCodes::kCopy) return false;
                p[0] = static_cast<char>(lead);
                p[1] = static_cast<char>(trail);
                p += 2;
                return true;
            },
            [this](char*& p, uint8_t b) {
                noteChange(size_t(p - buffer_.data()), b, true);
                *p++ = static_cast<char>(b + 32);
            });
    }
    void code(char32_t c)
    {
        if (c < 0x10000) return unit(static_cast<char16_t>(c));
        unit(static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10)));
        unit(static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff)));
    }
    void take(std::string& text, std::string& cased) const
    {
        text = written();
        cased = cased_;
    }

private:
    void unit(char16_t u)
    {
        if (isSpace(u)) return space();
        start(6);
        const char16_t folded = foldUnit(u);
        if (folded != u) noteChange(at(), u, u < 0x80);
        p_ = putUnit(codes_, p_, folded);
    }
    void noteChange(size_t at, char16_t original, bool asciiCapital)
    {
        size_t n = (at - lastChange_) * 2 + (asciiCapital ? 1 : 0);
        lastChange_ = at;
        for (; n >= 0x80; n >>= 7) cased_ += static_cast<char>(0x80 | (n & 0x7f));
        cased_ += static_cast<char>(n);
        if (!asciiCapital) {
            cased_ += static_cast<char>(original & 0xff);
            cased_ += static_cast<char>(original >> 8);
        }
    }

    const GbkCodes& gbk_;
    const FoldCodes& codes_;
    std::string cased_;
    size_t lastChange_ = 0;
};

// Text whose runs of white space become one space, with none at either end.
QString collapseSpaces(const QString& s)
{
    QString out;
    out.reserve(s.size());
    bool owed = false;
    for (const QChar c : s) {
        if (isSpace(c.unicode())) {
            owed = !out.isEmpty();
            continue;
        }
        if (owed) out += u' ';
        owed = false;
        out += c;
    }
    return out;
}

}  // namespace

#if defined(__x86_64__)
namespace {

// The byte search thirty-two places at a time: places where the needle's first and last bytes
// stand, checked whole. The first place found, or where the blocks ended (fewer places than a
// block's are left, the loads staying inside the text).
__attribute__((target("avx2"))) std::pair<size_t, bool> scanBlocks(const char* s, size_t n, std::string_view needle,
                                                                   size_t from)
{
    const size_t k = needle.size();
    const __m256i first = _mm256_set1_epi8(needle.front());
    const __m256i last = _mm256_set1_epi8(needle.back());
    size_t i = from;
    for (; i + k - 1 + 32 <= n; i += 32) {
        const __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), first);
        const __m256i b = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + k - 1)), last);
        for (auto places = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(a, b))); places;
             places &= places - 1) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(places));
            if (std::memcmp(s + at + 1, needle.data() + 1, k - 2) == 0) return {at, true};
        }
    }
    return {i, false};
}

// Machines without it search with the C library's memmem.
const bool kBlockScan = __builtin_cpu_supports("avx2");

}  // namespace
#endif

size_t findBytes(std::string_view text, std::string_view needle, size_t from)
{
    const size_t n = text.size();
    const size_t k = needle.size();
    if (from > n || n - from < k) return std::string_view::npos;
    const char* s = text.data();
#if defined(__x86_64__)
    if (k > 1 && kBlockScan) {
        const auto [at, found] = scanBlocks(s, n, needle, from);
        if (found) return at;
        from = at;
    }
#endif
    const void* m = memmem(s + from, n - from, needle.data(), k);
    return m ? size_t(static_cast<const char*>(m) - s) : std::string_view::npos;
}

std::string findableText(std::string_view pageFile, uint16_t format)
{
    Utf8Out out(pageFile.size());
    readPage(pageFile, format, out);
    return out.take();
}

QString foldForFind(QString text, std::vector<CaseChange>* changes)
{
    QString out = std::move(text);
    QChar* d = out.data();  // no copy for a text the caller hands over
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t u = d[i].unicode();
        const char16_t folded = foldUnit(u);
        if (folded != u) {
            d[i] = QChar(folded);
            if (changes) changes->push_back({static_cast<int32_t>(i), u});
        }
    }
    return out;
}

QString findQuery(const QString& words)
{
    return foldForFind(collapseSpaces(words));
}

// ---- the folded form ------------------------------------------------------------------------

FoldedText FoldedText::ofPage(std::string_view pageFile, uint16_t format)
{
    FoldedOut out(pageFile.size());
    readPage(pageFile, format, out);
    FoldedText text;
    out.take(text.text_, text.cased_);
    return text;
}

std::string FoldedText::key(const QString& query)
{
    const FoldCodes& codes = foldCodes();
    std::string key(static_cast<size_t>(query.size()) * 6, '\0');
    char* p = key.data();
    for (const QChar c : query) p = putUnit(codes, p, c.unicode());
    key.resize(size_t(p - key.data()));
    return key;
}

FoldedText::Hits FoldedText::find(std::string_view key) const
{
    Hits hits;
    if (key.empty()) return hits;
    const char* t = text_.data();
    size_t start = 0;  // a unit starts here: the run before a place found is looked at back to it
    for (size_t at; (at = findBytes(text_, key, start)) != std::string_view::npos;) {
        size_t run = at;
        while (run > start && static_cast<uint8_t>(t[run - 1]) >= 0x81) --run;
        if ((at - run) % 2 == 0) {
            if (hits.count++ == 0) hits.first = at;
            start = at + key.size();
        } else {
            start = at + 1;  // inside a pair, whose end is a start
        }
    }
    return hits;
}

template <class More>
QString FoldedText::decode(size_t from, More more) const
{
    const GbkCodes& gbk = gbkCodes();
    const auto* t = reinterpret_cast<const uint8_t*>(text_.data());
    const size_t n = text_.size();
    // The notes of the letters folding changed, read in order up to the first at `from` or after.
    struct Note {
        size_t at = 0;
        char16_t original = 0;  // 0: an ASCII capital
    };
    size_t c = 0;
    Note note;
    auto readNote = [&]() -> bool {
        if (c >= cased_.size()) return false;
        size_t v = 0;
        for (int shift = 0; c < cased_.size(); shift += 7) {
            const auto d = static_cast<uint8_t>(cased_[c++]);
            v |= size_t(d & 0x7f) << shift;
            if (!(d & 0x80)) break;
        }
        note.at += v >> 1;
        note.original = 0;
        if (!(v & 1) && c + 2 <= cased_.size()) {
            note.original = static_cast<char16_t>(uint8_t(cased_[c]) | uint8_t(cased_[c + 1]) << 8);
            c += 2;
        }
        return true;
    };
    bool noted = readNote();
    while (noted && note.at < from) noted = readNote();
    QString out;
    for (size_t at = from; at < n && more(at, out.size());) {
        const uint8_t b = t[at];
        char16_t u = b;
        size_t bytes = 1;
        if (b == 0xff) {
            u = static_cast<char16_t>((t[at + 1] & 0x1f) << 11 | (t[at + 3] & 0x3f) << 5 | (t[at + 5] & 0x1f));
            bytes = 6;
        } else if (b >= 0x80) {
            u = gbk.pair[b - 0x80][t[at + 1]];
            bytes = 2;
        }
        if (noted && note.at == at) {
            u = note.original ? note.original : static_cast<char16_t>(u - 32);
            noted = readNote();
        }
        out += QChar(u);
        at += bytes;
    }
    return out;
}

QString FoldedText::writtenBefore(size_t at, int units) const
{
    // A unit is six bytes at the most: start far enough back, at a unit's start.
    const size_t back = static_cast<size_t>(units) * 6;
    size_t from = 0;
    if (at > back) {
        from = at - back;
        size_t run = from;
        while (run > 0 && static_cast<uint8_t>(text_[run - 1]) >= 0x81) --run;
        from -= (from - run) % 2;
        // A pair's start, which may be the second or third pair of a unit GBK lacks: back to its
        // first, told by the range of the pair's second byte.
        if (static_cast<uint8_t>(text_[from]) == 0xff) from -= 2 * (static_cast<uint8_t>(text_[from + 1]) >> 6);
    }
    return decode(from, [at](size_t i, qsizetype) { return i < at; }).right(units);
}

QString FoldedText::written(size_t at, size_t end) const
{
    return decode(at, [end](size_t i, qsizetype) { return i < end; });
}

QString FoldedText::writtenAfter(size_t at, int units) const
{
    return decode(at, [units](size_t, qsizetype done) { return done < units; });
}

}  // namespace folivo
