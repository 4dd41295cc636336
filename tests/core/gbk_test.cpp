#include "app/core/gbk.h"

#include <gtest/gtest.h>

using namespace folivo;

TEST(Gbk, RoundTripsChineseAndAscii)
{
    const std::string utf8 = "在读文献 page 1";
    const std::string gbk = utf8ToGbk(utf8);
    EXPECT_EQ(gbk, std::string("\xD4\xDA\xB6\xC1\xCE\xC4\xCF\xD7 page 1"));
    EXPECT_EQ(gbkToUtf8(gbk), utf8);
}

TEST(Gbk, DamagedBytesBecomeQuestionMarks)
{
    // A lone lead byte at the end and an invalid trail byte.
    EXPECT_EQ(gbkToUtf8("a\xFF" "b"), "a?b");
    EXPECT_EQ(gbkToUtf8("ab\xD4"), "ab?");
    EXPECT_EQ(utf8ToGbk("x\xC3"), "x?");
    EXPECT_EQ(gbkToUtf8(""), "");
}
