/*
 * Moves bytes between a storage and either an open file or a shared block of memory. File access
 * uses positional calls, so no file position is shared between callers; on a read-only backing,
 * small reads go through a few cached blocks instead. Memory access takes the block's own mutex
 * for each operation. A memory block also carries an in-use flag: claim sets it, the MemoryBacking
 * constructor does not, and the destructor clears it, so a successful claim has to come before the
 * backing is built.
 */
#include "store/compound/file_backing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "store/compound/compound_error.h"

namespace folivo::cfb {

bool FileBacking::readAt(uint64_t offset, void* buffer, size_t n)
{
    const uint64_t first = offset / kBlockSize;
    // Testing n first keeps offset + n - 1 from wrapping at zero. A read that crosses a block
    // boundary goes straight to the file: 200 bytes at 8000 end at 8199, in block 1 rather than
    // block 0.
    if (readOnly_ && n > 0 && n <= kBlockSize && first == (offset + n - 1) / kBlockSize)
        return readCached(offset, buffer, n);
    return preadAll(offset, buffer, n);
}

bool FileBacking::readCached(uint64_t offset, void* buffer, size_t n)
{
    const uint64_t start = offset - offset % kBlockSize;
    std::lock_guard lock(cacheMutex_);
    Block* block = nullptr;
    for (Block& b : blocks_)
        if (b.offset == start) block = &b;
    if (!block) {
        // Blocks not filled yet have a use count of 0, so they are taken before one that holds
        // data is replaced.
        block = &blocks_[0];
        for (Block& b : blocks_)
            if (b.used < block->used) block = &b;
        if (!block->bytes) block->bytes = std::make_unique<uint8_t[]>(kBlockSize);
        // The old contents are about to be overwritten. Without this mark, a failed read would
        // leave the block answering for its former offset with mixed bytes; UINT64_MAX is no
        // multiple of the block size, so it matches no lookup.
        block->offset = UINT64_MAX;
        size_t got = 0;
        while (got < kBlockSize) {
            const ssize_t r = ::pread(fd_.get(), block->bytes.get() + got, kBlockSize - got, off_t(start + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            got += size_t(r);
            // Since got already includes r, got - r is where this read began, and the right side
            // is the length that was asked for.
            if (size_t(r) < kBlockSize - (got - size_t(r))) break;  // a short read of a file: its end
        }
        block->offset = start;
        block->length = got;
    }
    block->used = ++clock_;
    const size_t at = size_t(offset - start);
    if (at + n > block->length) return false;  // beyond the end of the file
    memcpy(buffer, block->bytes.get() + at, n);
    return true;
}

bool FileBacking::preadAll(uint64_t offset, void* buffer, size_t n)
{
    auto* p = static_cast<uint8_t*>(buffer);
    while (n) {
        ssize_t r = ::pread(fd_.get(), p, n, off_t(offset));
        if (r < 0 && errno == EINTR) continue;
        // Zero means the file ended before n bytes arrived; the buffer may be partly filled by
        // then.
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
        offset += uint64_t(r);
    }
    return true;
}
bool FileBacking::writeAt(uint64_t offset, const void* buffer, size_t n)
{
    if (readOnly_) return false;  // opened for reading: the descriptor could not write either
    auto* p = static_cast<const uint8_t*>(buffer);
    while (n) {
        ssize_t r = ::pwrite(fd_.get(), p, n, off_t(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
        offset += uint64_t(r);
    }
    return true;
}
uint64_t FileBacking::size()
{
    if (readOnly_ && knownSize_) return *knownSize_;  // nothing writes the file meanwhile
    struct stat st {};
    const uint64_t size = ::fstat(fd_.get(), &st) == 0 ? uint64_t(st.st_size) : 0;
    // A size of 0 is not remembered, since it may also stand for a failed fstat.
    if (readOnly_ && size) knownSize_ = size;
    return size;
}
bool FileBacking::truncate(uint64_t size)
{
    return ::ftruncate(fd_.get(), off_t(size)) == 0;
}
bool FileBacking::sync()
{
    return ::fdatasync(fd_.get()) == 0;
}

bool MemoryBacking::claim(const std::shared_ptr<MemoryLockBytes>& bytes, std::string* error)
{
    // The test and the set share one lock, so of two simultaneous claims only one can succeed.
    std::lock_guard lock(bytes->mutex_);
    if (bytes->inUse_) {
        setError(error, "a storage is still open on this memory");
        return false;
    }
    bytes->inUse_ = true;
    return true;
}
MemoryBacking::~MemoryBacking()
{
    std::lock_guard lock(bytes_->mutex_);
    bytes_->inUse_ = false;
}
bool MemoryBacking::readAt(uint64_t offset, void* buffer, size_t n)
{
    std::lock_guard lock(bytes_->mutex_);
    // Subtracting after the first test avoids the overflow that offset + n could run into.
    if (offset > bytes_->data_.size() || bytes_->data_.size() - offset < n) return false;
    memcpy(buffer, bytes_->data_.data() + offset, n);
    return true;
}
bool MemoryBacking::writeAt(uint64_t offset, const void* buffer, size_t n)
{
    std::lock_guard lock(bytes_->mutex_);
    if (offset + n > bytes_->data_.size()) {
        // Grow geometrically so that a page written in small pieces costs linear time.
        if (offset + n > bytes_->data_.capacity())
            bytes_->data_.reserve(std::max<size_t>(offset + n, bytes_->data_.capacity() * 2));
        // A write that starts beyond the old end leaves zero bytes in the gap.
        bytes_->data_.resize(offset + n);
    }
    memcpy(bytes_->data_.data() + offset, buffer, n);
    return true;
}
uint64_t MemoryBacking::size()
{
    std::lock_guard lock(bytes_->mutex_);
    return bytes_->data_.size();
}
bool MemoryBacking::truncate(uint64_t size)
{
    std::lock_guard lock(bytes_->mutex_);
    bytes_->data_.resize(size);
    return true;
}

std::shared_ptr<MemoryLockBytes> MemoryLockBytes::create()
{
    return std::shared_ptr<MemoryLockBytes>(new MemoryLockBytes());
}
std::shared_ptr<MemoryLockBytes> MemoryLockBytes::fromBytes(const void* data, size_t size)
{
    auto bytes = create();
    auto* p = static_cast<const uint8_t*>(data);
    bytes->data_.assign(p, p + size);
    return bytes;
}
uint64_t MemoryLockBytes::size() const
{
    std::lock_guard lock(mutex_);
    return data_.size();
}
std::vector<uint8_t> MemoryLockBytes::bytes() const
{
    std::lock_guard lock(mutex_);
    return data_;
}

}  // namespace folivo::cfb
