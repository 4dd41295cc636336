/*
 * Checks the text and rectangle steps of a search on plain values, with no viewer or PDF involved.
 * Page words pass through normaliseWord, while the search text loses its spaces in removeSpaces
 * and is cut at byte 1 by splitTerms. matchTerms then compares both sides and returns the indices
 * of the words hit, and joinRects merges neighbouring rectangles into outlines. Most checks are
 * table rows whose name is printed on failure, so a new rule usually needs just a new row.
 */
#include "pdfplugin/quisk_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using folivo::quisk::joinRects;
using folivo::quisk::matchTerms;
using folivo::quisk::normaliseWord;
using folivo::quisk::removeSpaces;
using folivo::quisk::splitTerms;

struct NormaliseCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(QuiskNormalise, ByteRules)
{
    // Some literals are split in two because a hex escape takes in every hex digit after it:
    // "\x02b" would be the single byte 0x2B. The NUL case passes its length, 5, as the string
    // would otherwise end at the NUL before normaliseWord saw it. In the full-width rows the
    // second byte less 0x80 gives the ASCII character: 0xE1 becomes 0x61, 'a', and then 'A'.
    const std::vector<NormaliseCase> cases = {
        {"ascii lower to upper", "scan", "SCAN"},
        {"digits and punctuation kept", "a1-b2.", "A1-B2."},
        {"full-width lower letter", "\xA3\xE1\xA3\xFA", "AZ"},
        {"full-width upper letter", "\xA3\xC1\xA3\xDA", "AZ"},
        {"full-width digit and sign", "\xA3\xB1\xA3\xAB", "1+"},
        {"chinese pair copied", "\xCD\xBC\xCA\xE9", "\xCD\xBC\xCA\xE9"},
        {"lead byte without trail dropped", "\xCD\x31", "1"},
        {"lead byte at the end dropped", "A\xCD", "A"},
        {"lone 0xA3 at the end dropped", "A\xA3", "A"},
        {"leading blanks dropped", "  \tab", "AB"},
        {"blank run becomes one", "a \t  b", "A B"},
        {"tab becomes blank", "a\tb", "A B"},
        {"other control byte dropped but counts as blank",
         "a\x01\x02"
         "b",
         "AB"},
        {"control byte then space gives no blank", "a\x01 b", "AB"},
        {"full-width space inside",
         "a\xA1\xA1"
         "b",
         "A B"},
        {"full-width space at line start",
         "\xA1\xA1"
         "a",
         "A"},
        {"full-width space after a blank",
         "a \xA1\xA1"
         "b",
         "A B"},
        {"blank before line end removed", "a \r\nb", "A\r\nB"},
        {"line start drops blanks", "a\n  b", "A\nB"},
        {"trailing blanks and controls removed", "ab \t\x01\n", "AB"},
        {"text ends at NUL", std::string("ab\0cd", 5), "AB"},
        {"empty", "", ""},
        {"only blanks", " \xA1\xA1\t", ""},
        {"byte 0x80 copied", "\x80", "\x80"},
    };
    for (const NormaliseCase& c : cases) EXPECT_EQ(normaliseWord(c.in), c.out) << c.name;
}

TEST(QuiskTerms, SpacesRemovedAndSplitAtOne)
{
    EXPECT_EQ(removeSpaces(" a b  c "), "abc");
    // The doubled and the final separator must not yield empty terms.
    EXPECT_EQ(splitTerms("ab\x01\x01"
                         "cd\x01"),
              (std::vector<std::string>{"ab", "cd"}));
    EXPECT_EQ(splitTerms("\x01"), std::vector<std::string>{});
    EXPECT_EQ(splitTerms(""), std::vector<std::string>{});
}

struct MatchCase {
    const char* name;
    std::string searchText;          // as read from the block, before spaces are removed
    std::vector<std::string> words;  // normalised page words
    // Indices into words, grouped by term in the order of the search text and not sorted by page
    // position.
    std::vector<int> expected;
};

TEST(QuiskMatch, Cases)
{
    // A term may end inside the first word, as SCAN does in SCANNED, but a later word must fit
    // whole into what is left: after AB, the rest CD does not take CDE. For ABAC, word 0 leaves AC
    // and word 1 breaks the run. That breaker is not tried as a new start, so words 1 and 2 go
    // unreported although together they spell the term.
    const std::vector<MatchCase> cases = {
        {"single word", "BOOK", {"A", "BOOK", "C"}, {1}},
        {"every occurrence", "BOOK", {"BOOK", "X", "BOOK"}, {0, 2}},
        {"two terms, second a prefix of a longer word", "BOOK\x01SCAN", {"BOOK", "SCANNED"}, {0, 1}},
        {"terms reported in term order",
         "SCAN\x01"
         "BOOK",
         {"BOOK", "SCANNED"},
         {1, 0}},
        {"term spread over consecutive words",
         "\xCD\xBC\xCA\xE9\xB9\xDD",
         {"\xCA\xFD", "\xCD\xBC", "\xCA\xE9", "\xB9\xDD", "\xB5\xC4"},
         {1, 2, 3}},
        {"second word longer than the rest of the term", "ABCD", {"AB", "CDE"}, {}},
        {"run broken by a word, breaker not retried", "ABAC", {"AB", "AB", "AC"}, {}},
        {"run restarts after the breaker", "ABC", {"AB", "X", "AB", "C"}, {2, 3}},
        {"search text in lower case", "scan", {"SCAN"}, {0}},
        {"full-width letters of the page match", "abc", {normaliseWord("\xA3\xE1\xA3\xE2\xA3\xE3")}, {0}},
        {"spaces removed from the search text", "scanned books", {"SCANNED", "BOOKS"}, {0, 1}},
        {"empty word breaks a run", "ABC", {"AB", "", "C"}, {}},
        {"no match is empty", "ZZZ", {"A", "B"}, {}},
        // The trail byte 0x61 ('a') of one character must not equal 0x41 ('A') of another.
        {"trail bytes compared exactly", "\x81\x61", {"\x81\x41"}, {}},
    };
    for (const MatchCase& c : cases)
        EXPECT_EQ(matchTerms(splitTerms(removeSpaces(c.searchText)), c.words), c.expected) << c.name;
}

// Code inside std::vector would not find this operator in the unnamed namespace, hence the
// comparison element by element below.
bool operator==(const PkDevRect& a, const PkDevRect& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(QuiskJoin, TouchingRectanglesOnOneLineJoin)
{
    const std::vector<PkDevRect> in = {
        {10, 100, 20, 112},  // start
        {22, 101, 30, 113},  // same line, gap 2, tops and bottoms within 2: joins
        {40, 100, 50, 112},  // gap 10: new outline
        {50, 103, 60, 112},  // top differs by 3: new outline
        {60, 103, 70, 112},  // touching: joins
        {5, 200, 15, 212},   // next line
    };
    const std::vector<PkDevRect> out = joinRects(in);
    // A join moves only the right edge; top and bottom stay those of the first rectangle. So the
    // first outline runs from 10 to 30 but keeps bottom 112, although its second part reaches 113.
    const std::vector<PkDevRect> expected = {
        {10, 100, 30, 112}, {40, 100, 50, 112}, {50, 103, 70, 112}, {5, 200, 15, 212}};
    // Must stop the test on a mismatch, because the loop indexes expected by the size of out.
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(out[i] == expected[i]) << i;
    EXPECT_TRUE(joinRects({}).empty());
}

}  // namespace
