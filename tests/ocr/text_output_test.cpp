// The engine's output helpers: joining Chinese characters Tesseract spaces apart, GBK output, and
// the whole-or-nothing output file.
#include "text_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(JoinCjkRuns, RemovesOnlySpacesBetweenChineseCharacters)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"扫 描 图 书", "扫描图书"},
        {"扫  描", "扫描"},                                // a run of spaces
        {"图书 ， 阅读 。", "图书，阅读。"},               // CJK punctuation joins too
        {"Folivo 阅 读 器 reads", "Folivo 阅读器 reads"},  // next to Latin text spaces stay
        {"read the book", "read the book"},
        {"中 文\n文 本 ", "中文\n文本 "},  // a line end is not a space; trailing kept
        {" 中", " 中"},
        {"", ""},
        {"\xff 中 文", "\xff 中文"},  // a stray byte passes unharmed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hwsdk::joinCjkRuns(c.in), c.out) << c.in;
    }
}

TEST(Utf8ToGbk, ConvertsAndMarksWhatGbkLacks)
{
    EXPECT_EQ(hwsdk::utf8ToGbk("ab 中文\n"), "ab \xD6\xD0\xCE\xC4\n");
    EXPECT_EQ(hwsdk::utf8ToGbk("x\xF0\x9F\x98\x80y"), "x?y");  // an emoji is not in GBK
    EXPECT_EQ(hwsdk::utf8ToGbk("x\xFFy"), "x?y");              // not UTF-8
    EXPECT_EQ(hwsdk::utf8ToGbk("x\xE4\xB8"), "x?");            // cut short at the end
    std::string big(20000, 'a');
    big += "文";
    EXPECT_EQ(hwsdk::utf8ToGbk(big), std::string(20000, 'a') + "\xCE\xC4");
}

class PendingFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("ocr-pending-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    size_t entries() const
    {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    fs::path dir_;
};

TEST_F(PendingFileTest, CommitCreatesOrReplacesTheTarget)
{
    fs::path target = dir_ / "out.txt";
    {
        hwsdk::PendingFile f(target);
        ASSERT_TRUE(f.ok());
        EXPECT_FALSE(fs::exists(target));  // nothing under the final name before commit
        EXPECT_TRUE(f.commit("first"));
    }
    EXPECT_EQ(read(target), "first");
    {
        hwsdk::PendingFile f(target);
        ASSERT_TRUE(f.ok());
        EXPECT_TRUE(f.commit("second"));
    }
    EXPECT_EQ(read(target), "second");
    EXPECT_EQ(entries(), 1u);
    // A name at the file system's length limit still works: the temporary name is short.
    fs::path longTarget = dir_ / std::string(255, 'n');
    hwsdk::PendingFile f(longTarget);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f.commit("long"));
    EXPECT_EQ(read(longTarget), "long");
}

TEST_F(PendingFileTest, WithoutCommitNothingIsLeftAndTheOldFileStays)
{
    fs::path target = dir_ / "out.txt";
    std::ofstream(target) << "old";
    {
        hwsdk::PendingFile f(target);
        ASSERT_TRUE(f.ok());
    }
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(PendingFileTest, TargetsThatCannotBeWrittenFailAtOnce)
{
    fs::create_directories(dir_ / "sub");
    for (const fs::path& target : {dir_ / "missing" / "out.txt", dir_ / "sub", dir_ / ""}) {
        hwsdk::PendingFile f(target);
        EXPECT_FALSE(f.ok()) << target;
        EXPECT_FALSE(f.commit("x"));
    }
    EXPECT_EQ(entries(), 1u);
}

}  // namespace
