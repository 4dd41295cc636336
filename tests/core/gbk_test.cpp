#include "app/core/gbk.h"

#include <QString>

#include <gtest/gtest.h>

using namespace folivo;

TEST(Gbk, RoundTripsChineseAndAscii)
{
    const std::string utf8 = "在读文献 page 1";
    const std::string gbk = utf8ToGbk(utf8);
    EXPECT_EQ(gbk, std::string("\xD4\xDA\xB6\xC1\xCE\xC4\xCF\xD7 page 1"));
    EXPECT_EQ(gbkToUtf8(gbk), utf8);
}

// The table of codes for code that walks GBK bytes itself says for every byte pair what the
// conversion makes of it: one character for a pair that converts, else the lead on its own.
TEST(Gbk, CodesTableReadsEveryPairAsTheConversionDoes)
{
    const GbkCodes& codes = gbkCodes();
    auto unitsOf = [](const std::string& gbk) { return QString::fromStdString(gbkToUtf8(gbk)); };
    int pairs = 0;
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        const QString alone = unitsOf(std::string(1, char(lead)));
        ASSERT_EQ(alone.size(), 1);
        EXPECT_EQ(codes.single[lead - 0x80], alone == u"?" ? u'\0' : alone[0].unicode()) << lead;
        for (int trail = 0; trail < 256; ++trail) {
            const QString both = unitsOf({char(lead), char(trail)});
            const char16_t expected = both.size() == 1 ? both[0].unicode() : u'\0';
            if (codes.pair[lead - 0x80][trail] != expected) ADD_FAILURE() << lead << " " << trail;
            pairs += expected != 0;
        }
    }
    EXPECT_GT(pairs, 21000);  // GBK's double-byte characters
}

TEST(Gbk, DamagedBytesBecomeQuestionMarks)
{
    // A lone lead byte at the end and an invalid trail byte.
    EXPECT_EQ(gbkToUtf8("a\xFF"
                        "b"),
              "a?b");
    EXPECT_EQ(gbkToUtf8("ab\xD4"), "ab?");
    EXPECT_EQ(utf8ToGbk("x\xC3"), "x?");
    EXPECT_EQ(gbkToUtf8(""), "");
}

// Each rule for input that does not convert, side by side: the program's one '?' per byte, the
// OCR engine's one '?' per UTF-8 character, and the strict conversion that refuses.
TEST(Gbk, EachRuleForInputThatDoesNotConvert)
{
    const std::string emoji = "\xF0\x9F\x98\x80";  // valid UTF-8, not in GBK
    const struct {
        const char* name;
        std::string in;
        std::string perByte;
        std::string perCharacter;
    } toGbk[] = {
        {"character GBK lacks", "x" + emoji + "y", "x????y", "x?y"},
        {"byte that is not UTF-8", "x\xFFy", "x?y", "x?y"},
        {"sequence cut short at the end", "x\xE4\xB8", "x??", "x?"},
        {"lead byte without its continuation",
         "\xE4"
         "ABC",
         "?ABC", "?C"},  // the lead's length is skipped
        {"stray continuation byte",
         "\x80"
         "a",
         "?a", "?a"},
        {"good text", "ab 中文", "ab \xD6\xD0\xCE\xC4", "ab \xD6\xD0\xCE\xC4"},
    };
    for (const auto& c : toGbk) {
        EXPECT_EQ(utf8ToGbk(c.in), c.perByte) << c.name;
        EXPECT_EQ(utf8ToGbk(c.in, Unconvertible::QuestionPerCharacter), c.perCharacter) << c.name;
        EXPECT_EQ(utf8ToGbk(c.in, Unconvertible::QuestionPerByte, MissingConverter::ReturnInput), c.perByte) << c.name;
    }

    const struct {
        const char* name;
        std::string in;
        std::string lenient;
        std::optional<std::string> strict;
    } toUtf8[] = {
        {"byte that is no GBK lead",
         "a\xFF"
         "b",
         "a?b", std::nullopt},
        {"lead byte cut short at the end", "ab\xD4", "ab?", std::nullopt},
        {"lead byte with a bad trail byte", "\x81 a", "? a", std::nullopt},
        {"good text", "\xD6\xD0\xCE\xC4 a", "中文 a", "中文 a"},
        {"empty", "", "", ""},
    };
    for (const auto& c : toUtf8) {
        EXPECT_EQ(gbkToUtf8(c.in), c.lenient) << c.name;
        EXPECT_EQ(gbkToUtf8(c.in, MissingConverter::ReturnInput), c.lenient) << c.name;
        EXPECT_EQ(gbkToUtf8Strict(c.in), c.strict) << c.name;
    }
}

TEST(Gbk, Utf8SequenceLengthFromTheLeadByte)
{
    const struct {
        unsigned char lead;
        size_t length;
    } cases[] = {{'a', 1},  {0x80, 1}, {0xBF, 1}, {0xC0, 1}, {0xC1, 1}, {0xC2, 2}, {0xDF, 2},
                 {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF4, 4}, {0xF5, 1}, {0xFF, 1}};
    for (const auto& c : cases) EXPECT_EQ(utf8SequenceLength(c.lead), c.length) << int(c.lead);
}
