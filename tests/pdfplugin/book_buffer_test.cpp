#include "app/core/book_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using folivo::BookBuffer;
using folivo::UniqueFd;

// Each test works on a block of its own, so that the suite may run beside a running program.
class BookBufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string tag =
            "test_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        setenv("FOLIVO_SHM_TAG", tag.c_str(), 1);
        BookBuffer::unlink();
    }
    void TearDown() override { BookBuffer::unlink(); }

    // Writes raw bytes into the block, as another writer might have left them.
    static void writeRaw(const std::string& bytes, mode_t mode = 0600)
    {
        const UniqueFd fd(shm_open(BookBuffer::name().c_str(), O_RDWR | O_CREAT, mode));
        ASSERT_GE(fd.get(), 0);
        fchmod(fd.get(), mode);
        ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(bytes.size())), 0);
        ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
};

TEST_F(BookBufferTest, AbsentBlockReadsNothing)
{
    EXPECT_FALSE(BookBuffer::read().has_value());
}

TEST_F(BookBufferTest, PublishedTextIsReadBack)
{
    BookBuffer block;
    ASSERT_TRUE(block.open());
    const std::string text = "\xCD\xBC\xCA\xE9 book\x01scan";
    ASSERT_TRUE(block.publish(text));
    EXPECT_EQ(BookBuffer::read(), text);
    ASSERT_TRUE(block.publish(""));  // a local book: nothing to find
    EXPECT_EQ(BookBuffer::read(), std::string());
}

TEST_F(BookBufferTest, LayoutAndModeOfTheBlock)
{
    BookBuffer block;
    ASSERT_TRUE(block.publish("ab"));
    UniqueFd fd(shm_open(BookBuffer::name().c_str(), O_RDONLY, 0));
    ASSERT_GE(fd.get(), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char head[4] = {1, 1, 1, 1};
    ASSERT_EQ(pread(fd.get(), head, 4, 0), 4);
    fd.reset();
    EXPECT_EQ(std::string(head, 4), std::string("\0ab\0", 4));
}

TEST_F(BookBufferTest, LongTextIsCutBeforeADoubleByteCharacter)
{
    BookBuffer block;
    // 4093 ASCII bytes then a two-byte character: it does not fit in 4094 bytes whole.
    const std::string text = std::string(4093, 'a') + "\xCD\xBC" + "tail";
    ASSERT_TRUE(block.publish(text));
    EXPECT_EQ(BookBuffer::read(), std::string(4093, 'a'));
    ASSERT_TRUE(block.publish(std::string(5000, 'b')));
    EXPECT_EQ(BookBuffer::read(), std::string(BookBuffer::kMaxText, 'b'));
}

TEST_F(BookBufferTest, UnterminatedTextIsReadToTheBlockEndOnly)
{
    writeRaw(std::string(1, '\0') + std::string(4095, 'x'));
    EXPECT_EQ(BookBuffer::read(), std::string(4095, 'x'));
    // A block someone cut short is read as far as it goes, without faulting.
    writeRaw(std::string(1, '\0') + "short");
    EXPECT_EQ(BookBuffer::read(), std::string("short"));
}

TEST_F(BookBufferTest, BlockOpenToOthersIsRefused)
{
    writeRaw(std::string(1, '\0') + "planted" + std::string(4088, '\0'), 0644);
    EXPECT_FALSE(BookBuffer::read().has_value());
    BookBuffer block;
    EXPECT_FALSE(block.open());
}

}  // namespace
