// Compound files (the structured-storage container our books live in): read version 3
// (512-byte sectors) and version 4 (4096-byte sectors), write version 3.
//
// Ownership: a CompoundStorage is always held by std::shared_ptr. Every CompoundStream holds a
// shared_ptr to its storage, so a stream keeps the storage (and its file) alive; the file is
// closed, and a temporary storage deleted, when the last storage and stream reference goes.
//
// Threading: every member of CompoundStorage and CompoundStream may be called from any thread.
// One mutex per storage guards the sector tables, the directory and the mini stream; data of
// regular (non-mini) streams is read and written outside that mutex, so several threads may
// read and write *different* streams of one storage at once. One stream object is meant for
// one thread at a time; concurrent calls on the same stream are serialised by its own mutex.
//
// Sharing: a file storage opened read/write is exclusive. A second open of the same file fails,
// whether it comes from this process (an in-process registry) or from another one (an advisory
// lock held on the open file). Read-only opens share with each other but not with a writer.
// An element (stream) is open at most once at a time; opening an open stream, replacing it or
// destroying it fails.
//
// Crash safety: every change reaches the file in an order that leaves a file which still opens
// after the process is killed at any moment: data first, then the sector table, then the
// directory entry with the new size. A stream therefore never shows bytes that were not written.
//
// Damaged files: read as far as they can be; problems() names what was found. A storage writes
// only what it is asked to change, so a damaged file opened (even read/write) and only read is
// left byte for byte as it was; the first element added or removed rebuilds a damaged tree.
//
// Errors: no exceptions. Factories return nullptr and fill *error; stream calls return -1/false
// and keep their state. Damaged files never make the code crash, hang or allocate more memory
// than the file could describe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace folivo::cfb {

class StorageImpl;
class CompoundStream;

enum class Access { Read, ReadWrite };
enum class Whence { Begin, Current, End };

// A growable block of memory that a storage can live in: the in-memory book read from the
// server. Made once and reused for later books; while a storage lives on it, creating another
// storage on it fails.
class MemoryLockBytes {
public:
    static std::shared_ptr<MemoryLockBytes> create();
    // A block holding a copy of an existing compound file image (open it with openOnLockBytes).
    static std::shared_ptr<MemoryLockBytes> fromBytes(const void* data, size_t size);
    uint64_t size() const;
    // A copy of the current bytes (a compound file image).
    std::vector<uint8_t> bytes() const;

private:
    friend class StorageImpl;
    friend class MemoryBacking;
    MemoryLockBytes() = default;
    mutable std::mutex mutex_;
    std::vector<uint8_t> data_;
    bool inUse_ = false;
};

struct ElementInfo {
    std::string name;  // UTF-8
    bool isStream = true;
    uint64_t size = 0;  // streams only
};

// Why an open failed, for callers that answer a file held elsewhere differently.
enum class OpenFailure {
    None,
    InUse,  // open for writing here or in another program (or for reading, when writing was asked)
    Other,  // missing, not a compound file, damaged, no permission, ...
};

// Work a storage has done since it was opened, counted for tests of how a cost grows.
struct StorageWork {
    uint64_t nameComparisons = 0;  // element names compared (the index by name and the name tree)
    uint64_t chainCheckCells = 0;  // sector links followed and cells of loop-check state set up
};

class CompoundStorage : public std::enable_shared_from_this<CompoundStorage> {
public:
    // True when the file starts with the compound-file signature and a header that makes sense.
    static bool isStorageFile(const std::string& path);

    static std::shared_ptr<CompoundStorage> open(const std::string& path, Access access, std::string* error = nullptr,
                                                 OpenFailure* failure = nullptr);
    // Creates the file, replacing an existing one (which must not be open elsewhere).
    static std::shared_ptr<CompoundStorage> create(const std::string& path, std::string* error = nullptr);
    // A new, empty storage on `lockBytes` (its old contents are discarded).
    static std::shared_ptr<CompoundStorage> createOnLockBytes(const std::shared_ptr<MemoryLockBytes>& lockBytes,
                                                              std::string* error = nullptr);
    // Opens the compound file image already held by `lockBytes`.
    static std::shared_ptr<CompoundStorage> openOnLockBytes(const std::shared_ptr<MemoryLockBytes>& lockBytes,
                                                            Access access, std::string* error = nullptr);
    // An unnamed file storage in `directory` that is deleted when released.
    static std::shared_ptr<CompoundStorage> createTemporary(const std::string& directory, std::string* error = nullptr);

    ~CompoundStorage();
    CompoundStorage(const CompoundStorage&) = delete;
    CompoundStorage& operator=(const CompoundStorage&) = delete;

    // Streams of the root storage, by name (ASCII/UTF-8; matched without regard to case).
    // createStream replaces an existing stream of that name.
    std::shared_ptr<CompoundStream> createStream(const std::string& name, std::string* error = nullptr);
    std::shared_ptr<CompoundStream> openStream(const std::string& name, Access access, std::string* error = nullptr);
    // Up to n bytes from the start of a stream, following only the links those bytes need: a
    // header can be peeked at without walking (and reading the table of) a large stream. The
    // stream's whole size goes to *streamSize. -1 when the stream is missing or unreadable.
    int64_t readStreamStart(const std::string& name, void* buffer, size_t n, uint64_t* streamSize = nullptr);
    // The same from the file at `path`, for a reader that wants nothing else of it (a list of
    // books reads each one's catalog header): shared as an open for reading is, but of a large
    // file's directory only the entries on the name tree's way to `name` are read. A damaged
    // tree that hides the stream on that way is read whole, as open() reads it. -1 when the
    // stream is missing or unreadable; *failure says why the file could not be opened.
    static int64_t peekStreamStart(const std::string& path, const std::string& name, void* buffer, size_t n,
                                   uint64_t* streamSize = nullptr, OpenFailure* failure = nullptr);
    bool exists(const std::string& name) const;
    bool destroyElement(const std::string& name, std::string* error = nullptr);
    std::vector<ElementInfo> elements() const;

    // Copies every stream of the root storage into `target` (replacing streams of the same name).
    // Nested storages are not copied: books have none.
    bool copyTo(CompoundStorage& target, std::string* error = nullptr);
    // Writes everything out (rebalancing the directory) and syncs the file to disk.
    bool commit(std::string* error = nullptr);

    Access access() const;
    int version() const;              // 3 or 4
    const std::string& path() const;  // empty for memory and temporary storages
    // Problems found while opening that did not stop the open (for a checker to report).
    std::vector<std::string> problems() const;
    StorageWork work() const;

private:
    friend class CompoundStream;
    friend class StorageImpl;
    explicit CompoundStorage(std::unique_ptr<StorageImpl> impl);
    std::unique_ptr<StorageImpl> impl_;
};

class CompoundStream {
public:
    ~CompoundStream();
    CompoundStream(const CompoundStream&) = delete;
    CompoundStream& operator=(const CompoundStream&) = delete;

    // Reads up to n bytes at the current position; returns the count (0 at the end) or -1 when
    // the file is damaged or unreadable.
    int64_t read(void* buffer, size_t n);
    // Writes n bytes at the current position, growing the stream; returns n or -1.
    int64_t write(const void* buffer, size_t n);
    // Returns the new position or -1 (negative position).
    int64_t seek(int64_t offset, Whence whence = Whence::Begin);
    uint64_t position() const;
    uint64_t size() const;
    // Truncates or extends (with zero bytes) the stream.
    bool setSize(uint64_t size);
    // Replaces the first n bytes as one step: the new bytes go to fresh sectors and the directory
    // entry switches to them in one write, so a kill leaves either the old or the new content.
    // Bytes beyond n are kept (the stream is not truncated). The position is left at n.
    bool rewrite(const void* buffer, size_t n);
    // Copies `count` bytes from the current position into `target` at its position; both
    // positions advance. Returns the bytes copied or -1.
    int64_t copyTo(CompoundStream& target, uint64_t count);

    const std::string& name() const { return name_; }
    Access access() const { return access_; }
    std::shared_ptr<CompoundStorage> storage() const { return storage_; }

private:
    friend class CompoundStorage;
    friend class StorageImpl;
    CompoundStream(std::shared_ptr<CompoundStorage> storage, uint32_t entry, std::string name, Access access);
    std::shared_ptr<CompoundStorage> storage_;
    uint32_t entry_;
    std::string name_;
    Access access_;
    mutable std::mutex mutex_;
    uint64_t pos_ = 0;
    // Sector chain of a regular stream, cached so that reaching any offset costs O(1).
    // Mini streams (below 4096 bytes) keep mini sector numbers here instead.
    std::vector<uint32_t> chain_;
    bool mini_ = false;
    uint64_t size_ = 0;
    uint64_t persisted_ = 0;  // the size the directory entry holds
};

}  // namespace folivo::cfb
