/*
 * Turns page words into plain GBK byte strings, compares them with the search terms and merges the
 * rectangles of neighbouring hits. Page words pass through normaliseWord and the search text
 * through removeSpaces and then splitTerms; matchTerms takes both lists and returns word indices,
 * from which the caller gets the rectangles that joinRects later merges for drawing. The functions
 * keep no state between calls. Matching depends on words starting at a whole character, because
 * the comparison tracks lead and trail bytes from a word's first byte.
 */
#include "pdfplugin/quisk_search.h"

#include <algorithm>
#include <cstdlib>

namespace folivo::quisk {
namespace {

// 0x80 and 0xFF fall outside the range and are handled as single bytes.
bool isLead(unsigned char c)
{
    return c >= 0x81 && c <= 0xFE;
}

// Lead bytes pass through unchanged. Trail bytes must not be passed in, because 0x61 to 0x7A also
// occur as trail bytes and would be altered.
unsigned char upper(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Compares `count` bytes of `word` with the term from `offset`; bytes of the term past its end
// count as NUL, so a word that runs past the term's end never matches. Letters compare without
// case, but only as single-byte characters: the trail byte of a double-byte character is
// compared exactly, or two different Chinese characters could compare equal.
bool sameBytes(std::string_view term, std::size_t offset, std::string_view word, std::size_t count)
{
    // False at the start because earlier words of the run have moved `offset` past whole
    // characters.
    bool trail = false;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = offset + k;
        const auto a = static_cast<unsigned char>(at < term.size() ? term[at] : '\0');
        const auto b = static_cast<unsigned char>(word[k]);
        if (trail) {
            if (a != b) return false;
            trail = false;
        } else {
            if (upper(a) != upper(b)) return false;
            // upper leaves lead bytes alone, so a and b are the same lead here and the next byte
            // is its trail.
            trail = isLead(a);
        }
    }
    return true;
}

}  // namespace

std::string normaliseWord(std::string_view gbk)
{
    // Without a NUL, find gives npos, the largest value, and min picks the full size.
    const std::size_t end = std::min(gbk.size(), gbk.find('\0'));
    std::string out;
    out.reserve(end);
    // A blank is written only when both flags are false, that is after a visible character, so
    // "a", two spaces, "b" becomes "A B".
    bool blankOut = false;
    bool lineStart = true;
    std::size_t i = 0;
    while (i < end) {
        const auto c = static_cast<unsigned char>(gbk[i]);
        const bool hasNext = i + 1 < end;
        const auto next = static_cast<unsigned char>(hasNext ? gbk[i + 1] : '\0');
        // Tested before isLead, which would keep the pair as a double-byte character. 0xA3 0xE1
        // gives 0xE1 & 0x5F = 0x41, "A"; 0xA3 0xB1 gives 0x31, "1".
        if (c == 0xA3 && hasNext) {
            // Full-width ASCII: its trail byte minus 0x80 is the ASCII character.
            out += static_cast<char>((next >= 0xE1 && next <= 0xFA) ? (next & 0x5F) : (next & 0x7F));
            blankOut = lineStart = false;
            i += 2;
        } else if (c == 0xA1 && next == 0xA1) {
            // Full-width space.
            if (!blankOut && !lineStart) out += ' ';
            lineStart = false;
            blankOut = true;
            i += 2;
        } else if (isLead(c)) {
            if (hasNext && next >= 0x40) {
                out += static_cast<char>(c);
                out += static_cast<char>(next);
                blankOut = lineStart = false;
                i += 2;
            } else {
                i += 1;  // a lead byte without a trail byte: drop it, read the next on its own
            }
        } else if (c > 0x20) {
            out += static_cast<char>(upper(c));
            blankOut = lineStart = false;
            ++i;
        } else if (c == '\r' || c == '\n') {
            // One pop is enough, since blanks are never written twice in a row.
            if (!out.empty() && out.back() == ' ') out.pop_back();
            out += static_cast<char>(c);
            lineStart = true;
            blankOut = false;
            ++i;
        } else {
            if (!blankOut && !lineStart && (c == ' ' || c == '\t')) out += ' ';
            blankOut = true;
            lineStart = false;
            ++i;
        }
    }
    while (!out.empty() && static_cast<unsigned char>(out.back()) <= 0x20) out.pop_back();
    return out;
}

// GBK trail bytes start at 0x40, so removing 0x20 bytes cannot split a double-byte character.
std::string removeSpaces(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != ' ') out += c;
    return out;
}

std::vector<std::string> splitTerms(std::string_view searchText)
{
    std::vector<std::string> terms;
    std::size_t start = 0;
    // With "AB" and a closing 0x01, start reaches 3, the size; that last pass finds an empty
    // piece, adds nothing and ends the loop.
    while (start <= searchText.size()) {
        std::size_t cut = searchText.find('\x01', start);
        if (cut == std::string_view::npos) cut = searchText.size();
        if (cut > start) terms.emplace_back(searchText.substr(start, cut - start));
        start = cut + 1;
    }
    return terms;
}

// For the term "ABCD" and the words "AB", "CD", offset goes 0, 2, 4 and the indices 0 and 1 are
// added. A word that belongs to two terms is listed twice.
std::vector<int> matchTerms(const std::vector<std::string>& terms, const std::vector<std::string>& words)
{
    std::vector<int> result;
    for (const std::string& term : terms) {
        const std::size_t termLen = term.size();
        std::size_t offset = 0;
        int runStart = -1;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string& word = words[i];
            if (word.empty() || !sameBytes(term, offset, word, std::min(termLen, word.size()))) {
                offset = 0;
                runStart = -1;
                continue;
            }
            if (runStart < 0) runStart = static_cast<int>(i);
            // Adds the whole word, so "ABCDE" against "ABC" sets offset to 5 and completes the run
            // at once.
            offset += word.size();
            if (offset >= termLen) {
                for (int k = runStart; k <= static_cast<int>(i); ++k) result.push_back(k);
                offset = 0;
                runStart = -1;
            }
        }
    }
    return result;
}

std::vector<PkDevRect> joinRects(const std::vector<PkDevRect>& rects)
{
    std::vector<PkDevRect> joined;
    if (rects.empty()) return joined;
    PkDevRect run{0, 0, 0, 0};
    for (const PkDevRect& next : rects) {
        // Top and bottom both 0 mark a run that has not started.
        if (run.top == 0 && run.bottom == 0) {
            run = next;
        } else if (std::abs(run.top - next.top) <= 2 && std::abs(run.bottom - next.bottom) <= 2 &&
                   std::abs(run.right - next.left) <= 2) {
            // Top and bottom stay those of the run's first rectangle, so later ones are measured
            // against it. With right at 50, a left edge of 52 joins and 53 starts a new run.
            run.right = next.right;
        } else {
            joined.push_back(run);
            run = next;
        }
    }
    // The loop stores a run only when another begins, so the last one is added here.
    joined.push_back(run);
    return joined;
}

}  // namespace folivo::quisk
