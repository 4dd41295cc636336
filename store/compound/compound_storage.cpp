// Compound file implementation. The whole sector table (FAT), the mini sector table and the
// directory are kept in memory; every change is written through at once, in an order that keeps
// the file openable when the process dies between any two writes:
//   1. stream data into sectors no directory entry covers yet,
//   2. the sector table entries that chain them,
//   3. the directory entry with the new size and first sector (one 128-byte write),
//   4. only then are released sectors marked free.
// New directory entries are linked into the name tree with one pointer write, so the tree is
// valid after each step; the tree is rebalanced on commit and on release by writing a whole new
// copy of the directory and switching the header to it with a single header write.
// Nothing is written that was not changed: a damaged file that is only read stays as it was. A
// damaged name tree is rebuilt (a new copy of the directory, as above) only when an element is
// added or removed, since linking into a damaged tree could lose elements.
#include "store/compound/compound_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "store/compound/compound_error.h"
#include "store/compound/element_name.h"
#include "store/compound/storage_impl.h"

namespace folivo::cfb {

namespace {

// From this size on, peekStreamStart follows the name tree instead of reading the directory.
constexpr uint64_t kPeekFileSize = 256 * 1024;

}  // namespace

CompoundStorage::CompoundStorage(std::unique_ptr<StorageImpl> impl) : impl_(std::move(impl)) {}

CompoundStorage::~CompoundStorage()
{
    if (impl_->access == Access::ReadWrite) {
        std::lock_guard lock(impl_->m);
        impl_->rebalanceL();
        impl_->flushFatL();
        impl_->flushMiniFatL();
    }
}

bool CompoundStorage::isStorageFile(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    uint8_t h[header::kSize];
    FileBacking io(std::move(fd));
    if (!io.readAt(0, h, sizeof h)) return false;
    uint16_t version = get16(h + header::kMajorVersion), shift = get16(h + header::kSectorShift);
    return memcmp(h + header::kSignature, kSignature, sizeof kSignature) == 0 &&
           get16(h + header::kByteOrder) == kByteOrderMark && supportedVersion(version, shift);
}

namespace {

// An existing file, opened and locked for `access`, with its header and sector tables read
// (open() then reads the directory; peekStreamStart reads only what its stream needs).
std::unique_ptr<StorageImpl> openTables(const std::string& path, Access access, std::string* error,
                                        OpenFailure* failure)
{
    auto impl = std::make_unique<StorageImpl>();
    uint64_t size = 0;
    UniqueFd fd = openLocked(path, access == Access::ReadWrite, false, impl->key, error, failure, &size);
    if (!fd) return nullptr;
    impl->registered = true;
    if (access == Access::Read)
        impl->io = std::make_unique<FileBacking>(std::move(fd), size);
    else
        impl->io = std::make_unique<FileBacking>(std::move(fd));
    impl->access = access;
    impl->path = path;
    if (!impl->loadTables(error)) {
        if (failure) *failure = OpenFailure::Other;
        return nullptr;
    }
    return impl;
}

}  // namespace

std::shared_ptr<CompoundStorage> CompoundStorage::open(const std::string& path, Access access, std::string* error,
                                                       OpenFailure* failure)
{
    auto impl = openTables(path, access, error, failure);
    if (!impl) return nullptr;
    if (!impl->loadDirectory(error)) {
        if (failure) *failure = OpenFailure::Other;
        return nullptr;
    }
    return std::shared_ptr<CompoundStorage>(new CompoundStorage(std::move(impl)));
}

std::shared_ptr<CompoundStorage> CompoundStorage::create(const std::string& path, std::string* error)
{
    auto impl = std::make_unique<StorageImpl>();
    UniqueFd fd = openLocked(path, true, true, impl->key, error);
    if (!fd) return nullptr;
    impl->registered = true;
    impl->io = std::make_unique<FileBacking>(std::move(fd));
    impl->path = path;
    if (!impl->initNew()) {
        setError(error, path + ": cannot write");
        return nullptr;
    }
    return std::shared_ptr<CompoundStorage>(new CompoundStorage(std::move(impl)));
}

std::shared_ptr<CompoundStorage> CompoundStorage::createOnLockBytes(const std::shared_ptr<MemoryLockBytes>& lockBytes,
                                                                    std::string* error)
{
    if (!lockBytes || !MemoryBacking::claim(lockBytes, error)) return nullptr;
    auto impl = std::make_unique<StorageImpl>();
    impl->io = std::make_unique<MemoryBacking>(lockBytes);
    if (!impl->initNew()) {
        setError(error, "cannot write to memory");
        return nullptr;
    }
    return std::shared_ptr<CompoundStorage>(new CompoundStorage(std::move(impl)));
}

std::shared_ptr<CompoundStorage> CompoundStorage::openOnLockBytes(const std::shared_ptr<MemoryLockBytes>& lockBytes,
                                                                  Access access, std::string* error)
{
    if (!lockBytes || !MemoryBacking::claim(lockBytes, error)) return nullptr;
    auto impl = std::make_unique<StorageImpl>();
    impl->io = std::make_unique<MemoryBacking>(lockBytes);
    impl->access = access;
    if (!impl->load(error)) return nullptr;
    return std::shared_ptr<CompoundStorage>(new CompoundStorage(std::move(impl)));
}

std::shared_ptr<CompoundStorage> CompoundStorage::createTemporary(const std::string& directory, std::string* error)
{
    std::string dirPath = directory.empty() ? "/tmp" : directory;
    if (dirPath.back() != '/') dirPath += '/';
    std::string tmpl = dirPath + "FolivoStgXXXXXX";
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) {
        setError(error, dirPath + ": " + strerror(errno));
        return nullptr;
    }
    // Deleted on release: the name goes at once, the open file lives until the last reference.
    ::unlink(tmpl.c_str());
    auto impl = std::make_unique<StorageImpl>();
    impl->io = std::make_unique<FileBacking>(std::move(fd));
    if (!impl->initNew()) {
        setError(error, "cannot write the temporary file");
        return nullptr;
    }
    return std::shared_ptr<CompoundStorage>(new CompoundStorage(std::move(impl)));
}

Access CompoundStorage::access() const
{
    return impl_->access;
}
int CompoundStorage::version() const
{
    return impl_->version;
}
const std::string& CompoundStorage::path() const
{
    return impl_->path;
}
std::vector<std::string> CompoundStorage::problems() const
{
    std::lock_guard lock(impl_->m);
    return impl_->problems;
}
StorageWork CompoundStorage::work() const
{
    std::lock_guard lock(impl_->m);
    return impl_->work;
}

bool CompoundStorage::exists(const std::string& name) const
{
    std::lock_guard lock(impl_->m);
    return impl_->children.count(upperName(toUtf16(name))) != 0;
}

std::vector<ElementInfo> CompoundStorage::elements() const
{
    std::lock_guard lock(impl_->m);
    std::vector<ElementInfo> out;
    for (auto& [upper, e] : impl_->children) {
        const DirEntry& d = impl_->dir[e];
        out.push_back({toUtf8(d.name), d.type == kTypeStream, d.type == kTypeStream ? d.size : 0});
    }
    return out;
}

std::shared_ptr<CompoundStream> CompoundStorage::openStream(const std::string& name, Access access, std::string* error)
{
    StorageImpl& s = *impl_;
    if (access == Access::ReadWrite && s.access == Access::Read) {
        setError(error, "storage is open for reading only");
        return nullptr;
    }
    std::lock_guard lock(s.m);
    auto it = s.children.find(upperName(toUtf16(name)));
    if (it == s.children.end() || s.dir[it->second].type != kTypeStream) {
        setError(error, name + ": no such stream");
        return nullptr;
    }
    uint32_t e = it->second;
    if (s.openEntries.count(e)) {
        setError(error, name + ": stream is already open");
        return nullptr;
    }
    const DirEntry& d = s.dir[e];
    std::vector<uint32_t> chain;
    bool mini = false;
    std::string why;
    if (d.size >= kMiniCutoff) {
        uint32_t bound = uint32_t(std::min<size_t>(s.fat.size(), s.sectorsInFile()));
        uint64_t need = (d.size + s.ss - 1) / s.ss;
        if (need > bound || !s.walk(s.fat, d.start, size_t(need), bound, chain, &why) || chain.size() < need) {
            setError(error, name + ": " + (why.empty() ? "sector chain is shorter than the stream" : why));
            return nullptr;
        }
    } else if (d.size > 0) {
        mini = true;
        uint64_t need = (d.size + kMiniSectorSize - 1) / kMiniSectorSize;
        uint32_t bound = uint32_t(std::min<uint64_t>(s.miniFat.size(), s.dir[0].size / kMiniSectorSize));
        if (!s.walk(s.miniFat, d.start, size_t(need), bound, chain, &why) || chain.size() < need) {
            setError(error, name + ": mini " + (why.empty() ? "sector chain is shorter than the stream" : why));
            return nullptr;
        }
    }
    std::shared_ptr<CompoundStream> st(new CompoundStream(shared_from_this(), e, name, access));
    st->size_ = d.size;
    st->persisted_ = d.size;
    st->mini_ = mini;
    st->chain_ = std::move(chain);
    s.openEntries.insert(e);
    return st;
}

int64_t CompoundStorage::readStreamStart(const std::string& name, void* buffer, size_t n, uint64_t* streamSize)
{
    StorageImpl& s = *impl_;
    std::lock_guard lock(s.m);
    auto it = s.children.find(upperName(toUtf16(name)));
    if (it == s.children.end()) return -1;
    return s.readStreamStartL(s.dir[it->second], buffer, n, streamSize);
}

int64_t CompoundStorage::peekStreamStart(const std::string& path, const std::string& name, void* buffer, size_t n,
                                         uint64_t* streamSize, OpenFailure* failure)
{
    const auto impl = openTables(path, Access::Read, nullptr, failure);
    if (!impl) return -1;
    StorageImpl& s = *impl;
    std::lock_guard lock(s.m);
    const std::u16string name16 = toUtf16(name);
    // A small file's directory is a sector or two, read as cheaply whole; a book of many pages
    // has two entries a page, of which the way to one name needs a few dozen.
    DirEntry root, d;
    if (s.io->size() >= kPeekFileSize && s.findAlongTree(name16, root, d)) {
        if (d.size >= kMiniCutoff) return s.readStreamStartL(d, buffer, n, streamSize);
        if (const int64_t got = s.peekMiniStart(root, d, buffer, n); got >= 0) {
            if (streamSize) *streamSize = d.size;
            return got;
        }
    }
    if (!s.loadDirectory(nullptr)) {
        if (failure) *failure = OpenFailure::Other;
        return -1;
    }
    auto it = s.children.find(upperName(name16));
    if (it == s.children.end()) return -1;
    return s.readStreamStartL(s.dir[it->second], buffer, n, streamSize);
}

std::shared_ptr<CompoundStream> CompoundStorage::createStream(const std::string& name, std::string* error)
{
    StorageImpl& s = *impl_;
    if (s.access == Access::Read) {
        setError(error, "storage is open for reading only");
        return nullptr;
    }
    std::u16string n16 = toUtf16(name);
    if (!validName(n16)) {
        setError(error, name + ": invalid element name");
        return nullptr;
    }
    {
        std::lock_guard lock(s.m);
        auto it = s.children.find(upperName(n16));
        if (it == s.children.end()) {
            uint32_t e;
            if (!s.newDirEntryL(e)) {
                setError(error, "cannot extend the directory");
                return nullptr;
            }
            DirEntry& d = s.dir[e];
            d = DirEntry{};
            d.name = n16;
            d.type = kTypeStream;
            d.color = kBlack;
            if (!s.writeDirEntryL(e) || !s.linkL(e)) {
                setError(error, "cannot write the directory");
                return nullptr;
            }
            s.children.emplace(upperName(n16), e);
        } else if (s.dir[it->second].type != kTypeStream) {
            setError(error, name + ": a storage of that name exists");
            return nullptr;
        } else if (s.openEntries.count(it->second)) {
            setError(error, name + ": stream is open");
            return nullptr;
        }
    }
    auto st = openStream(name, Access::ReadWrite, error);
    if (st && !st->setSize(0)) {
        setError(error, name + ": cannot empty the stream");
        return nullptr;
    }
    return st;
}

bool CompoundStorage::destroyElement(const std::string& name, std::string* error)
{
    StorageImpl& s = *impl_;
    if (s.access == Access::Read) {
        setError(error, "storage is open for reading only");
        return false;
    }
    // Empty it first through the stream code (which frees its sectors in a safe order).
    {
        auto st = openStream(name, Access::ReadWrite, error);
        if (!st) return false;
        if (!st->setSize(0)) {
            setError(error, name + ": cannot empty the stream");
            return false;
        }
    }
    std::lock_guard lock(s.m);
    auto it = s.children.find(upperName(toUtf16(name)));
    if (it == s.children.end() || s.openEntries.count(it->second)) {
        setError(error, name + ": stream is open");
        return false;
    }
    uint32_t e = it->second;
    if (!s.unlinkL(e)) {
        setError(error, name + ": directory tree is damaged");
        return false;
    }
    s.children.erase(it);
    s.dir[e] = DirEntry{};
    if (!s.writeDirEntryL(e)) {
        setError(error, "cannot write the directory");
        return false;
    }
    s.freeEntries.insert(e);
    return true;
}

bool CompoundStorage::copyTo(CompoundStorage& target, std::string* error)
{
    for (const ElementInfo& el : elements()) {
        if (!el.isStream) continue;
        auto src = openStream(el.name, Access::Read, error);
        if (!src) return false;
        auto dst = target.createStream(el.name, error);
        if (!dst) return false;
        if (src->copyTo(*dst, src->size()) != int64_t(src->size())) {
            setError(error, el.name + ": copy failed");
            return false;
        }
    }
    return true;
}

bool CompoundStorage::commit(std::string* error)
{
    if (impl_->access == Access::Read) return true;
    std::lock_guard lock(impl_->m);
    if (!impl_->rebalanceL() || !impl_->flushFatL() || !impl_->flushMiniFatL() || !impl_->io->sync()) {
        setError(error, "cannot write the storage");
        return false;
    }
    return true;
}

}  // namespace folivo::cfb
