/*
 * Converts element names between UTF-8 and UTF-16 and supplies the rules by which they are
 * compared and accepted. Both converters work code point by code point, splitting or joining
 * surrogate pairs on the way. Comparison rests on upper16, so names that differ only in the case
 * of ASCII or Latin-1 letters count as equal. The functions keep no state, and neither conversion
 * nor comparison applies validName, so a caller that needs that check must make it itself.
 */
#include "store/compound/element_name.h"

#include <cstdint>

#include "store/compound/compound_format.h"

namespace folivo::cfb {

std::u16string toUtf16(const std::string& s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        // Stands for a byte that starts no sequence, or whose sequence would run past the end;
        // with len at 1 the scan resumes at the very next byte.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80)
            cp = c;
        else if ((c >> 5) == 6 && i + 1 < s.size()) {
            cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
            len = 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            len = 3;
        } else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            len = 4;
        }
        i += len;
        if (cp >= 0x10000) {
            // U+1F600 becomes 0xF600 here: its upper ten bits, 0x3D, give 0xD83D and its lower
            // ten, 0x200, give 0xDE00.
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

std::string toUtf8(const std::u16string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80)
            out += char(cp);
        else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

char16_t upper16(char16_t c)
{
    if (c >= u'a' && c <= u'z') return char16_t(c - 32);
    // Latin-1 lower case letters, except the division sign and y-diaeresis.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
    return c;
}

std::u16string upperName(const std::u16string& s)
{
    std::u16string u = s;
    for (auto& c : u) c = upper16(c);
    return u;
}

// The directory's order: shorter names first, then code unit by code unit in upper case.
int compareNames(const std::u16string& a, const std::u16string& b)
{
    // Length decides before any letter does, so "b" sorts ahead of "aa".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = upper16(a[i]), y = upper16(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool validName(const std::u16string& n)
{
    // The limit counts UTF-16 code units, so a surrogate pair uses up two of them.
    if (n.empty() || n.size() > direntry::kMaxNameLength) return false;
    for (char16_t c : n)
        if (c == u'/' || c == u'\\' || c == u':' || c == u'!') return false;
    return true;
}

}  // namespace folivo::cfb
