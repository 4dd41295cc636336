// Where a storage's bytes live: an open file or a block of memory (MemoryLockBytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/unique_fd.h"
#include "store/compound/compound_storage.h"

namespace folivo::cfb {

class Backing {
public:
    virtual ~Backing() = default;
    // Reads exactly n bytes; false on a short read or an error.
    virtual bool readAt(uint64_t offset, void* buffer, size_t n) = 0;
    virtual bool writeAt(uint64_t offset, const void* buffer, size_t n) = 0;
    virtual uint64_t size() = 0;
    virtual bool truncate(uint64_t size) = 0;
    virtual bool sync() { return true; }
};

class FileBacking : public Backing {
public:
    // `readOnly`: nothing writes the file while this backing lives (a read-only open holds the
    // file's shared lock, which no writer gets past), so small reads may be served from blocks
    // read before: the header, the sector tables, the directory and the start of a stream
    // usually share a few blocks, and opening a book then takes a handful of reads, not dozens.
    explicit FileBacking(UniqueFd fd, bool readOnly = false) : fd_(std::move(fd)), readOnly_(readOnly) {}
    // A read-only backing whose size is known from the open (taken under the lock).
    FileBacking(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), readOnly_(true), knownSize_(size) {}
    bool readAt(uint64_t offset, void* buffer, size_t n) override;
    bool writeAt(uint64_t offset, const void* buffer, size_t n) override;
    uint64_t size() override;
    bool truncate(uint64_t size) override;
    bool sync() override;

private:
    static constexpr size_t kBlockSize = 8192;
    static constexpr size_t kBlocks = 8;
    struct Block {
        uint64_t offset = UINT64_MAX;
        size_t length = 0;  // short at the end of the file
        uint64_t used = 0;  // for replacing the least recently used
        std::unique_ptr<uint8_t[]> bytes;
    };
    bool preadAll(uint64_t offset, void* buffer, size_t n);
    bool readCached(uint64_t offset, void* buffer, size_t n);

    UniqueFd fd_;
    bool readOnly_ = false;
    std::mutex cacheMutex_;
    Block blocks_[kBlocks];
    uint64_t clock_ = 0;
    std::optional<uint64_t> knownSize_;
};

class MemoryBacking : public Backing {
public:
    // Only one storage at a time lives on a block of memory.
    static bool claim(const std::shared_ptr<MemoryLockBytes>& bytes, std::string* error);
    explicit MemoryBacking(std::shared_ptr<MemoryLockBytes> bytes) : bytes_(std::move(bytes)) {}
    ~MemoryBacking() override;
    bool readAt(uint64_t offset, void* buffer, size_t n) override;
    bool writeAt(uint64_t offset, const void* buffer, size_t n) override;
    uint64_t size() override;
    bool truncate(uint64_t size) override;

private:
    std::shared_ptr<MemoryLockBytes> bytes_;
};

}  // namespace folivo::cfb
