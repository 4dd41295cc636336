// Where a storage's bytes live: an open file or a block of memory (MemoryLockBytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
    explicit FileBacking(UniqueFd fd) : fd_(std::move(fd)) {}
    bool readAt(uint64_t offset, void* buffer, size_t n) override;
    bool writeAt(uint64_t offset, const void* buffer, size_t n) override;
    uint64_t size() override;
    bool truncate(uint64_t size) override;
    bool sync() override;

private:
    UniqueFd fd_;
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
