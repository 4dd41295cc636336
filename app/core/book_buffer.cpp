#include "book_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace folivo {
namespace {

// Ours, a plain shared-memory object, and closed to everyone else.
bool isPrivateBlock(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool writeAll(int fd, const char* data, std::size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t n = pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// Length of the longest prefix of `text` of at most `limit` bytes that does not end inside a
// GBK double-byte character.
std::size_t gbkCut(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit) return text.size();
    std::size_t i = 0;
    while (i < limit) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t step = (c >= 0x81 && c <= 0xFE && i + 1 < text.size()) ? 2 : 1;
        if (i + step > limit) break;
        i += step;
    }
    return i;
}

}  // namespace

std::string BookBuffer::name()
{
    std::string n = "/folivo-" + std::to_string(geteuid()) + "-BOOK_BUFFER";
    if (const char* tag = std::getenv("FOLIVO_SHM_TAG"); tag && *tag) {
        std::string clean;
        for (const char* p = tag; *p && clean.size() < 64; ++p) {
            const char c = *p;
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') clean += c;
        }
        if (!clean.empty()) n += "-" + clean;
    }
    return n;
}

BookBuffer::~BookBuffer()
{
    close();
}

bool BookBuffer::open()
{
    if (fd_) return true;
    const std::string n = name();
    UniqueFd fd(shm_open(n.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || !isPrivateBlock(fd.get())) return false;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || (static_cast<std::size_t>(st.st_size) != kSize && ftruncate(fd.get(), kSize) != 0))
        return false;
    fd_ = std::move(fd);
    return true;
}

void BookBuffer::close()
{
    fd_.reset();
}

bool BookBuffer::publish(std::string_view gbkText)
{
    if (!fd_ && !open()) return false;
    char block[kSize] = {};
    const std::size_t len = gbkCut(gbkText, kMaxText);
    // A NUL inside the text would end it early for the reader; that is what the reader sees too.
    std::memcpy(block + 1, gbkText.data(), len);
    return writeAll(fd_.get(), block, kSize, 0);
}

std::optional<std::string> BookBuffer::read()
{
    const std::string n = name();
    UniqueFd fd(shm_open(n.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!fd || !isPrivateBlock(fd.get())) return std::nullopt;
    // pread rather than a mapping: a block that someone shortened cannot fault us, and we never
    // look past its 4096 bytes.
    char block[kSize] = {};
    std::size_t got = 0;
    while (got < kSize) {
        const ssize_t r = pread(fd.get(), block + got, kSize - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    fd.reset();
    if (got <= 1) return std::string();
    const char* text = block + 1;
    const std::size_t avail = got - 1;
    const void* nul = std::memchr(text, '\0', avail);
    return std::string(text, nul ? static_cast<const char*>(nul) - text : avail);
}

void BookBuffer::unlink()
{
    shm_unlink(name().c_str());
}

}  // namespace folivo
