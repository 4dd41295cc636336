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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <shared_mutex>

namespace folivo::cfb {

namespace {

constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;
constexpr uint32_t kDifSect = 0xFFFFFFFC;
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSect = 0xFFFFFFFF;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr uint32_t kMiniCutoff = 4096;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint32_t kDirEntrySize = 128;
constexpr uint32_t kHeaderDifatCount = 109;
constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

constexpr uint8_t kTypeEmpty = 0;
constexpr uint8_t kTypeStorage = 1;
constexpr uint8_t kTypeStream = 2;
constexpr uint8_t kTypeRoot = 5;
constexpr uint8_t kRed = 0;
constexpr uint8_t kBlack = 1;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t get64(const uint8_t* p) { return get32(p) | (uint64_t(get32(p + 4)) << 32); }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) { put32(p, uint32_t(v)); put32(p + 4, uint32_t(v >> 32)); }

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// UTF-8 <-> UTF-16 for element names (names are short; invalid bytes become U+FFFD).
std::u16string toUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 6 && i + 1 < s.size()) { cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); len = 2; }
    else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F); len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

std::string toUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) { out += char(0xC0 | (cp >> 6)); out += char(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

char16_t upper16(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 32);
  // Latin-1 lower case letters, except the division sign and y-diaeresis.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
  return c;
}

std::u16string upperName(const std::u16string& s) {
  std::u16string u = s;
  for (auto& c : u) c = upper16(c);
  return u;
}

// The directory's order: shorter names first, then code unit by code unit in upper case.
int compareNames(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = upper16(a[i]), y = upper16(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

struct DirEntry {
  std::u16string name;
  uint8_t type = kTypeEmpty;
  uint8_t color = kBlack;
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  uint8_t clsid[16] = {};
  uint32_t state = 0;
  uint64_t ctime = 0, mtime = 0;
  uint32_t start = kEndOfChain;
  uint64_t size = 0;

  void parse(const uint8_t* p, int version) {
    uint16_t nameBytes = get16(p + 64);
    name.clear();
    if (nameBytes >= 2 && nameBytes <= 64) {
      for (unsigned i = 0; i + 2 < nameBytes; i += 2) name += char16_t(get16(p + i));
    }
    type = p[66];
    color = p[67];
    left = get32(p + 68);
    right = get32(p + 72);
    child = get32(p + 76);
    memcpy(clsid, p + 80, 16);
    state = get32(p + 96);
    ctime = get64(p + 100);
    mtime = get64(p + 108);
    start = get32(p + 116);
    size = get64(p + 120);
    // Old writers leave garbage in the high half of a version 3 size.
    if (version == 3) size &= 0xFFFFFFFFu;
  }
  void serialize(uint8_t* p) const {
    memset(p, 0, kDirEntrySize);
    size_t n = std::min<size_t>(name.size(), 31);
    for (size_t i = 0; i < n; ++i) put16(p + 2 * i, name[i]);
    put16(p + 64, type == kTypeEmpty ? 0 : uint16_t((n + 1) * 2));
    p[66] = type;
    p[67] = color;
    put32(p + 68, left);
    put32(p + 72, right);
    put32(p + 76, child);
    memcpy(p + 80, clsid, 16);
    put32(p + 96, state);
    put64(p + 100, ctime);
    put64(p + 108, mtime);
    put32(p + 116, start);
    put64(p + 120, size);
  }
};

// ---- backings --------------------------------------------------------------------------------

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
  explicit FileBacking(int fd) : fd_(fd) {}
  ~FileBacking() override { ::close(fd_); }
  bool readAt(uint64_t offset, void* buffer, size_t n) override {
    auto* p = static_cast<uint8_t*>(buffer);
    while (n) {
      ssize_t r = ::pread(fd_, p, n, off_t(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r; n -= size_t(r); offset += uint64_t(r);
    }
    return true;
  }
  bool writeAt(uint64_t offset, const void* buffer, size_t n) override {
    auto* p = static_cast<const uint8_t*>(buffer);
    while (n) {
      ssize_t r = ::pwrite(fd_, p, n, off_t(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r; n -= size_t(r); offset += uint64_t(r);
    }
    return true;
  }
  uint64_t size() override {
    struct stat st{};
    return ::fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
  }
  bool truncate(uint64_t size) override { return ::ftruncate(fd_, off_t(size)) == 0; }
  bool sync() override { return ::fdatasync(fd_) == 0; }

 private:
  int fd_;
};

}  // namespace

class MemoryBacking : public Backing {
 public:
  // Only one storage at a time lives on a block of memory.
  static bool claim(const std::shared_ptr<MemoryLockBytes>& bytes, std::string* error) {
    std::lock_guard lock(bytes->mutex_);
    if (bytes->inUse_) {
      setError(error, "a storage is still open on this memory");
      return false;
    }
    bytes->inUse_ = true;
    return true;
  }
  explicit MemoryBacking(std::shared_ptr<MemoryLockBytes> bytes) : bytes_(std::move(bytes)) {}
  ~MemoryBacking() override {
    std::lock_guard lock(bytes_->mutex_);
    bytes_->inUse_ = false;
  }
  bool readAt(uint64_t offset, void* buffer, size_t n) override {
    std::lock_guard lock(bytes_->mutex_);
    if (offset > bytes_->data_.size() || bytes_->data_.size() - offset < n) return false;
    memcpy(buffer, bytes_->data_.data() + offset, n);
    return true;
  }
  bool writeAt(uint64_t offset, const void* buffer, size_t n) override {
    std::lock_guard lock(bytes_->mutex_);
    if (offset + n > bytes_->data_.size()) {
      // Grow geometrically so that a page written in small pieces costs linear time.
      if (offset + n > bytes_->data_.capacity())
        bytes_->data_.reserve(std::max<size_t>(offset + n, bytes_->data_.capacity() * 2));
      bytes_->data_.resize(offset + n);
    }
    memcpy(bytes_->data_.data() + offset, buffer, n);
    return true;
  }
  uint64_t size() override {
    std::lock_guard lock(bytes_->mutex_);
    return bytes_->data_.size();
  }
  bool truncate(uint64_t size) override {
    std::lock_guard lock(bytes_->mutex_);
    bytes_->data_.resize(size);
    return true;
  }

 private:
  std::shared_ptr<MemoryLockBytes> bytes_;
};

std::shared_ptr<MemoryLockBytes> MemoryLockBytes::create() {
  return std::shared_ptr<MemoryLockBytes>(new MemoryLockBytes());
}
std::shared_ptr<MemoryLockBytes> MemoryLockBytes::fromBytes(const void* data, size_t size) {
  auto bytes = create();
  auto* p = static_cast<const uint8_t*>(data);
  bytes->data_.assign(p, p + size);
  return bytes;
}
uint64_t MemoryLockBytes::size() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}
std::vector<uint8_t> MemoryLockBytes::bytes() const {
  std::lock_guard lock(mutex_);
  return data_;
}

// ---- the open-file registry ------------------------------------------------------------------

namespace {
struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};
std::mutex registryMutex;
std::map<FileKey, int> registry;  // -1 = held by a writer, n > 0 = n readers
}  // namespace

// ---- the storage -----------------------------------------------------------------------------

class StorageImpl {
 public:
  std::unique_ptr<Backing> io;
  Access access = Access::ReadWrite;
  std::string path;
  bool registered = false;
  FileKey key{};
  std::vector<std::string> problems;

  mutable std::mutex m;
  int version = 3;
  uint32_t shift = 9;
  uint32_t ss = 512;
  uint8_t headerRaw[512] = {};
  std::vector<uint32_t> fatSectors;    // where the FAT's sectors are
  std::vector<uint32_t> difatSectors;  // the DIFAT sector chain
  std::vector<uint32_t> fat;
  std::set<uint32_t> dirtyFat;         // FAT sector numbers (index into fatSectors)
  std::vector<uint32_t> miniFatChain;
  std::vector<uint32_t> miniFat;
  std::set<uint32_t> dirtyMiniFat;
  std::vector<uint32_t> dirChain;
  std::vector<DirEntry> dir;
  std::vector<uint32_t> miniStreamChain;  // root entry's chain: the mini stream container
  std::map<std::u16string, uint32_t> children;  // upper-case name -> entry, root storage only
  std::set<uint32_t> openEntries;
  uint32_t freeHint = 0;
  uint32_t miniFreeHint = 0;
  bool treeDirty = false;
  bool treeDamaged = false;  // the name tree as found on disk breaks the format's rules
  uint32_t fileSectors = 0;  // sectors present in the file when it was opened (for checks)

  uint32_t perSector() const { return ss / 4; }
  // Sectors the file holds now (a last sector cut short counts): no chain may lead beyond them,
  // so no stream is larger than the file and nothing is allocated for bytes that do not exist.
  uint32_t sectorsInFile() const {
    uint64_t bytes = io->size();
    return bytes <= ss ? 0 : uint32_t(std::min<uint64_t>((bytes - 1) / ss, kMaxRegSect));
  }
  uint64_t sectorOffset(uint32_t s) const { return (uint64_t(s) + 1) << shift; }

  // ---- header ----
  void headerSet32(size_t off, uint32_t v) { put32(headerRaw + off, v); }
  uint32_t headerGet32(size_t off) const { return get32(headerRaw + off); }

  bool writeHeaderL() {
    headerSet32(44, uint32_t(fatSectors.size()));
    for (uint32_t i = 0; i < kHeaderDifatCount; ++i)
      headerSet32(76 + 4 * i, i < fatSectors.size() ? fatSectors[i] : kFreeSect);
    headerSet32(68, difatSectors.empty() ? kEndOfChain : difatSectors[0]);
    headerSet32(72, uint32_t(difatSectors.size()));
    headerSet32(48, dirChain.empty() ? kEndOfChain : dirChain[0]);
    headerSet32(60, miniFatChain.empty() ? kEndOfChain : miniFatChain[0]);
    headerSet32(64, uint32_t(miniFatChain.size()));
    headerSet32(40, version == 4 ? uint32_t(dirChain.size()) : 0);
    return io->writeAt(0, headerRaw, 512);
  }

  // ---- chains ----
  // Follows a chain in `table` from `start`, at most `limit` links; fails on a loop, a link
  // outside [0, bound) or a special value in the middle. `bound` is the number of valid sectors.
  bool walk(const std::vector<uint32_t>& table, uint32_t start, size_t limit, uint32_t bound,
            std::vector<uint32_t>& out, std::string* why) const {
    out.clear();
    std::vector<bool> seen;
    uint32_t s = start;
    while (s != kEndOfChain) {
      if (out.size() >= limit) return true;  // enough links for the caller
      if (s > kMaxRegSect || s >= bound || s >= table.size()) {
        setError(why, "sector chain leaves the file");
        return false;
      }
      if (seen.empty()) seen.resize(std::min<size_t>(table.size(), bound), false);
      if (seen[s]) {
        setError(why, "sector chain loops");
        return false;
      }
      seen[s] = true;
      out.push_back(s);
      s = table[s];
    }
    return true;
  }

  void setFatL(uint32_t s, uint32_t v) {
    fat[s] = v;
    dirtyFat.insert(s / perSector());
  }
  void setMiniFatL(uint32_t s, uint32_t v) {
    miniFat[s] = v;
    dirtyMiniFat.insert(s / perSector());
  }

  bool flushFatL() {
    std::vector<uint8_t> buf(ss);
    for (uint32_t i : dirtyFat) {
      for (uint32_t k = 0; k < perSector(); ++k) put32(buf.data() + 4 * k, fat[i * perSector() + k]);
      if (!io->writeAt(sectorOffset(fatSectors[i]), buf.data(), ss)) return false;
    }
    dirtyFat.clear();
    return true;
  }
  bool flushMiniFatL() {
    std::vector<uint8_t> buf(ss);
    for (uint32_t i : dirtyMiniFat) {
      for (uint32_t k = 0; k < perSector(); ++k)
        put32(buf.data() + 4 * k, miniFat[i * perSector() + k]);
      if (!io->writeAt(sectorOffset(miniFatChain[i]), buf.data(), ss)) return false;
    }
    dirtyMiniFat.clear();
    return true;
  }

  // Adds a FAT sector (and a DIFAT sector when the header's slots and the DIFAT are full),
  // written before the header that makes it part of the file.
  bool growFatL() {
    // Several FAT sectors at once, side by side (one more for every eight present, at most 64),
    // so that stream data between them stays in long runs that are read with one call.
    uint32_t count = uint32_t(std::clamp<size_t>(fatSectors.size() / 8, 1, 64));
    uint32_t base = uint32_t(fat.size());
    if (uint64_t(base) + uint64_t(count) * perSector() >= kMaxRegSect) count = 1;
    if (uint64_t(base) + perSector() >= kMaxRegSect) return false;
    fat.resize(size_t(base) + size_t(count) * perSector(), kFreeSect);
    uint32_t slotsPerDifat = perSector() - 1;
    size_t firstNew = fatSectors.size();
    uint32_t next = base + count;
    for (uint32_t j = 0; j < count; ++j) {
      fat[base + j] = kFatSect;
      size_t n = fatSectors.size();
      if (n >= kHeaderDifatCount && n - kHeaderDifatCount >= difatSectors.size() * size_t(slotsPerDifat)) {
        fat[next] = kDifSect;
        difatSectors.push_back(next++);
      }
      fatSectors.push_back(base + j);
    }
    std::vector<uint8_t> buf(size_t(ss) * count);
    for (size_t k = 0; k < size_t(count) * perSector(); ++k) put32(buf.data() + 4 * k, fat[base + k]);
    if (!io->writeAt(sectorOffset(base), buf.data(), buf.size())) return false;
    if (fatSectors.size() > kHeaderDifatCount) {
      // Rewrite the DIFAT sectors holding the new slots, and the one before them (its link).
      size_t fromSlot = firstNew > kHeaderDifatCount ? firstNew - kHeaderDifatCount : 0;
      size_t w0 = fromSlot / slotsPerDifat;
      for (size_t w = w0 > 0 ? w0 - 1 : 0; w < difatSectors.size(); ++w)
        if (!writeDifatSectorL(w)) return false;
    }
    for (size_t j = firstNew; j < fatSectors.size(); ++j) dirtyFat.erase(uint32_t(j));
    return writeHeaderL();
  }

  bool writeDifatSectorL(size_t which) {
    uint32_t slotsPerDifat = perSector() - 1;
    std::vector<uint8_t> buf(ss);
    for (uint32_t k = 0; k < slotsPerDifat; ++k) {
      size_t idx = kHeaderDifatCount + which * slotsPerDifat + k;
      put32(buf.data() + 4 * k, idx < fatSectors.size() ? fatSectors[idx] : kFreeSect);
    }
    put32(buf.data() + 4 * slotsPerDifat,
          which + 1 < difatSectors.size() ? difatSectors[which + 1] : kEndOfChain);
    return io->writeAt(sectorOffset(difatSectors[which]), buf.data(), ss);
  }

  // A free sector, preferring `prefer` (the sector after a stream's tail) so that streams stay
  // contiguous. The FAT entry is set to end-of-chain in memory only.
  bool allocL(uint32_t prefer, uint32_t& out) {
    if (prefer < fat.size() && fat[prefer] == kFreeSect) {
      out = prefer;
    } else {
      uint32_t s = freeHint;
      while (true) {
        while (s < fat.size() && fat[s] != kFreeSect) ++s;
        if (s < fat.size()) break;
        if (!growFatL()) return false;
      }
      out = s;
      freeHint = s + 1;
    }
    setFatL(out, kEndOfChain);
    return true;
  }
  void freeL(uint32_t s) {
    setFatL(s, kFreeSect);
    freeHint = std::min(freeHint, s);
  }

  // ---- directory ----
  bool writeDirEntryL(uint32_t e) {
    uint32_t perDir = ss / kDirEntrySize;
    uint8_t raw[kDirEntrySize];
    dir[e].serialize(raw);
    return io->writeAt(sectorOffset(dirChain[e / perDir]) + uint64_t(e % perDir) * kDirEntrySize, raw,
                       kDirEntrySize);
  }

  bool newDirEntryL(uint32_t& out) {
    for (uint32_t i = 1; i < dir.size(); ++i) {
      if (dir[i].type == kTypeEmpty && !openEntries.count(i)) {
        out = i;
        return true;
      }
    }
    // One more directory sector: written empty, then chained.
    uint32_t s;
    if (!allocL(dirChain.empty() ? 0 : dirChain.back() + 1, s)) return false;
    uint32_t perDir = ss / kDirEntrySize;
    std::vector<uint8_t> buf(ss);
    DirEntry empty;
    for (uint32_t k = 0; k < perDir; ++k) empty.serialize(buf.data() + k * kDirEntrySize);
    if (!io->writeAt(sectorOffset(s), buf.data(), ss)) return false;
    setFatL(dirChain.back(), s);
    if (!flushFatL()) return false;
    dirChain.push_back(s);
    out = uint32_t(dir.size());
    dir.resize(dir.size() + perDir);
    if (version == 4 && !writeHeaderL()) return false;
    return true;
  }

  // Rebuilds a damaged name tree from the elements found when the file was opened, before the
  // first change to it.
  bool repairTreeL() {
    if (!treeDamaged) return true;
    treeDirty = true;
    if (!rebalanceL()) return false;
    treeDamaged = false;
    return true;
  }

  // Links entry e into the root's name tree as a leaf: one pointer write.
  bool linkL(uint32_t e) {
    if (!repairTreeL()) return false;
    uint32_t cur = dir[0].child;
    if (cur == kNoStream) {
      dir[0].child = e;
      return writeDirEntryL(0);
    }
    for (size_t steps = 0; steps <= dir.size(); ++steps) {
      int c = compareNames(dir[e].name, dir[cur].name);
      uint32_t& next = c < 0 ? dir[cur].left : dir[cur].right;
      if (next == kNoStream || next >= dir.size()) {
        next = e;
        treeDirty = true;
        return writeDirEntryL(cur);
      }
      cur = next;
    }
    return false;
  }

  // Removes entry e from the root's name tree. When e has two subtrees, its right subtree is
  // first hung under the largest node of its left subtree, then e's parent is pointed at the
  // left subtree: every step leaves every other element reachable.
  bool unlinkL(uint32_t e) {
    if (!repairTreeL()) return false;
    uint32_t parent = kNoStream;
    uint32_t cur = dir[0].child;
    for (size_t steps = 0; cur != e; ++steps) {
      if (cur == kNoStream || cur >= dir.size() || steps > dir.size()) return false;
      parent = cur;
      cur = compareNames(dir[e].name, dir[cur].name) < 0 ? dir[cur].left : dir[cur].right;
    }
    uint32_t l = dir[e].left, r = dir[e].right;
    uint32_t replacement;
    if (l == kNoStream) {
      replacement = r;
    } else if (r == kNoStream) {
      replacement = l;
    } else {
      uint32_t m = l;
      for (size_t steps = 0; dir[m].right != kNoStream && steps <= dir.size(); ++steps) m = dir[m].right;
      dir[m].right = r;
      if (!writeDirEntryL(m)) return false;
      replacement = l;
    }
    if (parent == kNoStream) {
      dir[0].child = replacement;
      if (!writeDirEntryL(0)) return false;
    } else {
      (dir[parent].left == e ? dir[parent].left : dir[parent].right) = replacement;
      if (!writeDirEntryL(parent)) return false;
    }
    treeDirty = true;
    return true;
  }

  // Builds a balanced red-black tree over the root's children: a median split puts every leaf
  // on the last two levels; the nodes on the deepest level of an imperfect tree are red.
  uint32_t buildTree(const std::vector<uint32_t>& sorted, size_t lo, size_t hi, int depth, int redDepth) {
    if (lo >= hi) return kNoStream;
    size_t mid = lo + (hi - lo) / 2;
    uint32_t e = sorted[mid];
    dir[e].left = buildTree(sorted, lo, mid, depth + 1, redDepth);
    dir[e].right = buildTree(sorted, mid + 1, hi, depth + 1, redDepth);
    dir[e].color = depth == redDepth ? kRed : kBlack;
    return e;
  }

  bool rebalanceL() {
    if (!treeDirty) return true;
    std::vector<uint32_t> sorted;
    for (auto& [upper, e] : children) sorted.push_back(e);
    std::sort(sorted.begin(), sorted.end(),
              [&](uint32_t a, uint32_t b) { return compareNames(dir[a].name, dir[b].name) < 0; });
    size_t n = sorted.size();
    int depth = 0;
    while ((size_t(1) << (depth + 1)) - 1 < n) ++depth;  // deepest level index
    bool perfect = ((size_t(1) << (depth + 1)) - 1) == n;
    dir[0].child = buildTree(sorted, 0, n, 0, perfect ? -1 : depth);
    // Write the whole directory into fresh sectors, then switch the header to it.
    std::vector<uint32_t> fresh;
    uint32_t perDir = ss / kDirEntrySize;
    for (size_t i = 0; i < dirChain.size(); ++i) {
      uint32_t s;
      if (!allocL(fresh.empty() ? kFreeSect : fresh.back() + 1, s)) return false;
      if (!fresh.empty()) setFatL(fresh.back(), s);
      fresh.push_back(s);
    }
    std::vector<uint8_t> buf(ss);
    for (size_t i = 0; i < fresh.size(); ++i) {
      for (uint32_t k = 0; k < perDir; ++k) dir[i * perDir + k].serialize(buf.data() + k * kDirEntrySize);
      if (!io->writeAt(sectorOffset(fresh[i]), buf.data(), ss)) return false;
    }
    if (!flushFatL()) return false;
    std::vector<uint32_t> old = dirChain;
    dirChain = fresh;
    if (!writeHeaderL()) return false;
    for (uint32_t s : old) freeL(s);
    if (!flushFatL()) return false;
    treeDirty = false;
    return true;
  }

  // ---- mini stream ----
  bool allocMiniL(uint32_t& out) {
    uint32_t s = miniFreeHint;
    while (s < miniFat.size() && miniFat[s] != kFreeSect) ++s;
    if (s >= miniFat.size()) {
      // One more mini FAT sector: written as all free, then chained, then named in the header.
      uint32_t sec;
      if (!allocL(miniFatChain.empty() ? kFreeSect : miniFatChain.back() + 1, sec)) return false;
      std::vector<uint8_t> buf(ss, 0xFF);
      if (!io->writeAt(sectorOffset(sec), buf.data(), ss)) return false;
      if (!miniFatChain.empty()) setFatL(miniFatChain.back(), sec);
      if (!flushFatL()) return false;
      miniFatChain.push_back(sec);
      miniFat.resize(miniFat.size() + perSector(), kFreeSect);
      if (!writeHeaderL()) return false;
    }
    // Make the container long enough to hold mini sector s.
    uint64_t need = (uint64_t(s) + 1) * kMiniSectorSize;
    while (uint64_t(miniStreamChain.size()) * ss < need) {
      uint32_t sec;
      if (!allocL(miniStreamChain.empty() ? kFreeSect : miniStreamChain.back() + 1, sec)) return false;
      std::vector<uint8_t> zero(ss, 0);
      if (!io->writeAt(sectorOffset(sec), zero.data(), ss)) return false;
      if (!miniStreamChain.empty()) setFatL(miniStreamChain.back(), sec);
      else dir[0].start = sec;
      miniStreamChain.push_back(sec);
    }
    if (dir[0].size < need) {
      if (!flushFatL()) return false;
      dir[0].size = need;
      if (!writeDirEntryL(0)) return false;
    }
    miniFreeHint = s + 1;
    out = s;
    setMiniFatL(s, kEndOfChain);
    return true;
  }
  void freeMiniL(uint32_t s) {
    setMiniFatL(s, kFreeSect);
    miniFreeHint = std::min(miniFreeHint, s);
  }

  // Reads or writes bytes of the mini stream container.
  bool miniIoL(uint32_t miniSector, uint32_t within, void* buf, size_t n, bool write) {
    uint64_t off = uint64_t(miniSector) * kMiniSectorSize + within;
    size_t idx = size_t(off / ss);
    if (idx >= miniStreamChain.size()) return false;
    uint64_t fileOff = sectorOffset(miniStreamChain[idx]) + off % ss;
    return write ? io->writeAt(fileOff, buf, n) : io->readAt(fileOff, buf, n);
  }

  // ---- regular stream data ----
  // Reads or writes [pos, pos + n) of a stream with chain `chain`, one call per contiguous run.
  bool regularIo(const std::vector<uint32_t>& chain, uint64_t pos, void* buf, size_t n, bool write) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n) {
      size_t si = size_t(pos >> shift);
      uint32_t within = uint32_t(pos & (ss - 1));
      if (si >= chain.size()) return false;
      size_t len = std::min<size_t>(n, ss - within);
      size_t k = si;
      while (len < n && k + 1 < chain.size() && chain[k + 1] == chain[k] + 1) {
        len += std::min<size_t>(n - len, ss);
        ++k;
      }
      uint64_t off = sectorOffset(chain[si]) + within;
      if (!(write ? io->writeAt(off, p, len) : io->readAt(off, p, len))) return false;
      p += len; pos += len; n -= len;
    }
    return true;
  }

  // ---- loading ----
  bool load(std::string* error) {
    uint64_t fileSize = io->size();
    if (fileSize < 512 || !io->readAt(0, headerRaw, 512)) {
      setError(error, "not a compound file (too short)");
      return false;
    }
    if (memcmp(headerRaw, kSignature, 8) != 0) {
      setError(error, "not a compound file (no signature)");
      return false;
    }
    version = get16(headerRaw + 26);
    uint16_t byteOrder = get16(headerRaw + 28);
    shift = get16(headerRaw + 30);
    uint16_t miniShift = get16(headerRaw + 32);
    if (byteOrder != 0xFFFE || !((version == 3 && shift == 9) || (version == 4 && shift == 12)) ||
        miniShift != 6) {
      setError(error, "unsupported compound file header");
      return false;
    }
    ss = 1u << shift;
    if (get32(headerRaw + 56) != kMiniCutoff) problems.push_back("unusual mini stream cutoff");
    if (fileSize < ss) {
      setError(error, "compound file is truncated");
      return false;
    }
    uint64_t sectors64 = (fileSize - ss + ss - 1) / ss;
    if (sectors64 > kMaxRegSect) {
      setError(error, "compound file is too large");
      return false;
    }
    fileSectors = uint32_t(sectors64);
    uint32_t numFat = get32(headerRaw + 44);
    uint32_t firstDifat = get32(headerRaw + 68);
    uint32_t numDifat = get32(headerRaw + 72);
    if (numFat > fileSectors || numDifat > fileSectors) {
      setError(error, "sector table is larger than the file");
      return false;
    }
    // FAT sector locations: 109 in the header, the rest in the DIFAT chain.
    for (uint32_t i = 0; i < kHeaderDifatCount && fatSectors.size() < numFat; ++i)
      fatSectors.push_back(get32(headerRaw + 76 + 4 * i));
    std::vector<uint8_t> buf(ss);
    std::vector<bool> seenDifat;
    uint32_t d = firstDifat;
    while (fatSectors.size() < numFat) {
      if (d >= fileSectors || difatSectors.size() >= numDifat) {
        setError(error, "DIFAT chain is broken");
        return false;
      }
      if (seenDifat.empty()) seenDifat.resize(fileSectors, false);
      if (seenDifat[d]) {
        setError(error, "DIFAT chain loops");
        return false;
      }
      seenDifat[d] = true;
      difatSectors.push_back(d);
      if (!io->readAt(sectorOffset(d), buf.data(), ss)) {
        setError(error, "compound file is truncated");
        return false;
      }
      for (uint32_t k = 0; k + 1 < perSector() && fatSectors.size() < numFat; ++k)
        fatSectors.push_back(get32(buf.data() + 4 * k));
      d = get32(buf.data() + ss - 4);
    }
    // Keep the whole DIFAT chain we may later extend (sectors named by the count in the header).
    while (difatSectors.size() < numDifat && d < fileSectors && d <= kMaxRegSect) {
      if (std::find(difatSectors.begin(), difatSectors.end(), d) != difatSectors.end()) break;
      difatSectors.push_back(d);
      if (!io->readAt(sectorOffset(d), buf.data(), ss)) break;
      d = get32(buf.data() + ss - 4);
    }
    fat.assign(size_t(numFat) * perSector(), kFreeSect);
    for (uint32_t i = 0; i < numFat; ++i) {
      if (fatSectors[i] >= fileSectors) {
        setError(error, "sector table points outside the file");
        return false;
      }
      if (!io->readAt(sectorOffset(fatSectors[i]), buf.data(), ss)) {
        setError(error, "compound file is truncated");
        return false;
      }
      for (uint32_t k = 0; k < perSector(); ++k) fat[size_t(i) * perSector() + k] = get32(buf.data() + 4 * k);
    }
    uint32_t bound = std::min<uint32_t>(fileSectors, uint32_t(std::min<size_t>(fat.size(), kMaxRegSect)));
    std::string why;
    if (!walk(fat, get32(headerRaw + 48), fileSectors, bound, dirChain, &why) || dirChain.empty()) {
      setError(error, "directory: " + (dirChain.empty() && why.empty() ? std::string("missing") : why));
      return false;
    }
    uint32_t perDir = ss / kDirEntrySize;
    dir.resize(dirChain.size() * perDir);
    for (size_t i = 0; i < dirChain.size(); ++i) {
      if (!io->readAt(sectorOffset(dirChain[i]), buf.data(), ss)) {
        setError(error, "compound file is truncated");
        return false;
      }
      for (uint32_t k = 0; k < perDir; ++k) dir[i * perDir + k].parse(buf.data() + k * kDirEntrySize, version);
    }
    if (dir[0].type != kTypeRoot) {
      setError(error, "directory has no root entry");
      return false;
    }
    // Mini FAT and the mini stream container.
    uint32_t numMiniFat = get32(headerRaw + 64);
    if (numMiniFat > fileSectors) {
      setError(error, "mini sector table is larger than the file");
      return false;
    }
    if (numMiniFat && !walk(fat, get32(headerRaw + 60), numMiniFat, bound, miniFatChain, &why)) {
      setError(error, "mini sector table: " + why);
      return false;
    }
    if (miniFatChain.size() < numMiniFat) problems.push_back("mini sector table chain is short");
    miniFat.assign(miniFatChain.size() * perSector(), kFreeSect);
    for (size_t i = 0; i < miniFatChain.size(); ++i) {
      if (!io->readAt(sectorOffset(miniFatChain[i]), buf.data(), ss)) {
        setError(error, "compound file is truncated");
        return false;
      }
      for (uint32_t k = 0; k < perSector(); ++k) miniFat[i * perSector() + k] = get32(buf.data() + 4 * k);
    }
    if (dir[0].size > uint64_t(fileSectors) * ss) {
      setError(error, "mini stream is larger than the file");
      return false;
    }
    size_t rootSectors = size_t((dir[0].size + ss - 1) / ss);
    if (rootSectors && !walk(fat, dir[0].start, rootSectors, bound, miniStreamChain, &why)) {
      setError(error, "mini stream: " + why);
      return false;
    }
    if (miniStreamChain.size() < rootSectors) {
      setError(error, "mini stream chain is shorter than its size");
      return false;
    }
    // The root's children: an iterative walk that never visits an entry twice. Each step
    // carries the names its entry must lie between (the nearest ancestors it is left and right
    // of): readers that search the tree by name find only elements kept in that order.
    size_t problemsBeforeTree = problems.size();
    std::vector<bool> seen(dir.size(), false);
    seen[0] = true;
    struct Step {
      uint32_t e, below, above;  // below < e < above, kNoStream = unbounded
    };
    std::vector<Step> todo;
    bool misordered = false;
    if (dir[0].child != kNoStream) todo.push_back({dir[0].child, kNoStream, kNoStream});
    while (!todo.empty()) {
      auto [e, below, above] = todo.back();
      todo.pop_back();
      if (e >= dir.size()) {
        problems.push_back("directory points outside itself");
        continue;
      }
      if (seen[e]) {
        problems.push_back("directory tree contains a cycle or a shared node");
        continue;
      }
      seen[e] = true;
      if (dir[e].type != kTypeStream && dir[e].type != kTypeStorage) {
        problems.push_back("directory tree names an empty entry");
        continue;
      }
      auto [it, inserted] = children.emplace(upperName(dir[e].name), e);
      if (!inserted) {
        problems.push_back("two elements with one name: " + toUtf8(dir[e].name));
      } else if (!misordered && ((below != kNoStream && compareNames(dir[below].name, dir[e].name) >= 0) ||
                                 (above != kNoStream && compareNames(dir[e].name, dir[above].name) >= 0))) {
        // Reported once: one misplaced element usually puts several out of order.
        misordered = true;
        problems.push_back("directory siblings are out of order (\"" + toUtf8(dir[e].name) +
                           "\" cannot be found by name)");
      }
      if (dir[e].left != kNoStream) todo.push_back({dir[e].left, below, e});
      if (dir[e].right != kNoStream) todo.push_back({dir[e].right, e, above});
    }
    // Pointers that lead outside the directory are dropped in memory, so that later tree edits
    // never follow them. The file itself is left alone: a damaged tree is rebuilt from the
    // elements found only when the tree is changed.
    for (DirEntry& d : dir) {
      for (uint32_t* ptr : {&d.left, &d.right, &d.child})
        if (*ptr != kNoStream && *ptr >= dir.size()) *ptr = kNoStream;
    }
    treeDamaged = problems.size() > problemsBeforeTree;
    return true;
  }

  bool initNew() {
    version = 3;
    shift = 9;
    ss = 512;
    memset(headerRaw, 0, sizeof headerRaw);
    memcpy(headerRaw, kSignature, 8);
    put16(headerRaw + 24, 0x003E);
    put16(headerRaw + 26, 3);
    put16(headerRaw + 28, 0xFFFE);
    put16(headerRaw + 30, 9);
    put16(headerRaw + 32, 6);
    put32(headerRaw + 56, kMiniCutoff);
    if (!io->truncate(0)) return false;
    // Sector 0: the FAT; sector 1: the directory.
    fat.assign(perSector(), kFreeSect);
    fat[0] = kFatSect;
    fat[1] = kEndOfChain;
    fatSectors = {0};
    dirChain = {1};
    dir.assign(ss / kDirEntrySize, DirEntry{});
    dir[0].name = u"Root Entry";
    dir[0].type = kTypeRoot;
    dir[0].start = kEndOfChain;
    freeHint = 2;
    fileSectors = 2;
    dirtyFat.insert(0);
    std::vector<uint8_t> buf(ss);
    for (uint32_t k = 0; k < ss / kDirEntrySize; ++k) dir[k].serialize(buf.data() + k * kDirEntrySize);
    return io->writeAt(sectorOffset(1), buf.data(), ss) && flushFatL() && writeHeaderL();
  }

  ~StorageImpl() {
    if (registered) {
      std::lock_guard lock(registryMutex);
      auto it = registry.find(key);
      if (it != registry.end()) {
        if (it->second > 1) --it->second;
        else registry.erase(it);
      }
    }
  }
};

// ---- CompoundStorage -------------------------------------------------------------------------

CompoundStorage::CompoundStorage(std::unique_ptr<StorageImpl> impl) : impl_(std::move(impl)) {}

CompoundStorage::~CompoundStorage() {
  if (impl_->access == Access::ReadWrite) {
    std::lock_guard lock(impl_->m);
    impl_->rebalanceL();
    impl_->flushFatL();
    impl_->flushMiniFatL();
  }
}

bool CompoundStorage::isStorageFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t h[512];
  FileBacking io(fd);
  if (!io.readAt(0, h, sizeof h)) return false;
  uint16_t version = get16(h + 26), shift = get16(h + 30);
  return memcmp(h, kSignature, 8) == 0 && get16(h + 28) == 0xFFFE &&
         ((version == 3 && shift == 9) || (version == 4 && shift == 12));
}

namespace {

// Opens a file and takes its lock: exclusive for a writer, shared for a reader, plus an entry
// in the in-process registry (the lock alone would also refuse a second opener here, but the
// registry keeps that true whatever the file system does with locks).
int openLocked(const std::string& path, bool write, bool create, FileKey& key, std::string* error) {
  int flags = O_CLOEXEC | (write ? O_RDWR : O_RDONLY) | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    setError(error, path + ": " + strerror(errno));
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    setError(error, path + ": not a regular file");
    return -1;
  }
  key = FileKey{st.st_dev, st.st_ino};
  {
    std::lock_guard lock(registryMutex);
    auto it = registry.find(key);
    if (it != registry.end() && (write || it->second < 0)) {
      ::close(fd);
      setError(error, path + ": already open");
      return -1;
    }
    if (::flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      ::close(fd);
      setError(error, path + ": in use by another program");
      return -1;
    }
    if (write) registry[key] = -1;
    else ++registry[key];
  }
  return fd;
}

}  // namespace

std::shared_ptr<CompoundStorage> CompoundStorage::open(const std::string& path, Access access,
                                                       std::string* error) {
  auto impl = std::make_unique<StorageImpl>();
  int fd = openLocked(path, access == Access::ReadWrite, false, impl->key, error);
  if (fd < 0) return nullptr;
  impl->registered = true;
  impl->io = std::make_unique<FileBacking>(fd);
  impl->access = access;
  impl->path = path;
  if (!impl->load(error)) return nullptr;
  return std::shared_ptr<CompoundStorage>(new CompoundStorage(std::move(impl)));
}

std::shared_ptr<CompoundStorage> CompoundStorage::create(const std::string& path, std::string* error) {
  auto impl = std::make_unique<StorageImpl>();
  int fd = openLocked(path, true, true, impl->key, error);
  if (fd < 0) return nullptr;
  impl->registered = true;
  impl->io = std::make_unique<FileBacking>(fd);
  impl->path = path;
  if (!impl->initNew()) {
    setError(error, path + ": cannot write");
    return nullptr;
  }
  return std::shared_ptr<CompoundStorage>(new CompoundStorage(std::move(impl)));
}


std::shared_ptr<CompoundStorage> CompoundStorage::createOnLockBytes(
    const std::shared_ptr<MemoryLockBytes>& lockBytes, std::string* error) {
  if (!lockBytes || !MemoryBacking::claim(lockBytes, error)) return nullptr;
  auto impl = std::make_unique<StorageImpl>();
  impl->io = std::make_unique<MemoryBacking>(lockBytes);
  if (!impl->initNew()) {
    setError(error, "cannot write to memory");
    return nullptr;
  }
  return std::shared_ptr<CompoundStorage>(new CompoundStorage(std::move(impl)));
}

std::shared_ptr<CompoundStorage> CompoundStorage::openOnLockBytes(
    const std::shared_ptr<MemoryLockBytes>& lockBytes, Access access, std::string* error) {
  if (!lockBytes || !MemoryBacking::claim(lockBytes, error)) return nullptr;
  auto impl = std::make_unique<StorageImpl>();
  impl->io = std::make_unique<MemoryBacking>(lockBytes);
  impl->access = access;
  if (!impl->load(error)) return nullptr;
  return std::shared_ptr<CompoundStorage>(new CompoundStorage(std::move(impl)));
}


std::shared_ptr<CompoundStorage> CompoundStorage::createTemporary(const std::string& directory,
                                                                  std::string* error) {
  std::string dirPath = directory.empty() ? "/tmp" : directory;
  if (dirPath.back() != '/') dirPath += '/';
  std::string tmpl = dirPath + "FolivoStgXXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    setError(error, dirPath + ": " + strerror(errno));
    return nullptr;
  }
  // Deleted on release: the name goes at once, the open file lives until the last reference.
  ::unlink(tmpl.c_str());
  auto impl = std::make_unique<StorageImpl>();
  impl->io = std::make_unique<FileBacking>(fd);
  if (!impl->initNew()) {
    setError(error, "cannot write the temporary file");
    return nullptr;
  }
  return std::shared_ptr<CompoundStorage>(new CompoundStorage(std::move(impl)));
}

Access CompoundStorage::access() const { return impl_->access; }
int CompoundStorage::version() const { return impl_->version; }
const std::string& CompoundStorage::path() const { return impl_->path; }
std::vector<std::string> CompoundStorage::problems() const {
  std::lock_guard lock(impl_->m);
  return impl_->problems;
}

bool CompoundStorage::exists(const std::string& name) const {
  std::lock_guard lock(impl_->m);
  return impl_->children.count(upperName(toUtf16(name))) != 0;
}

std::vector<ElementInfo> CompoundStorage::elements() const {
  std::lock_guard lock(impl_->m);
  std::vector<ElementInfo> out;
  std::vector<uint32_t> order;
  for (auto& [upper, e] : impl_->children) order.push_back(e);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return compareNames(impl_->dir[a].name, impl_->dir[b].name) < 0;
  });
  for (uint32_t e : order) {
    const DirEntry& d = impl_->dir[e];
    out.push_back({toUtf8(d.name), d.type == kTypeStream, d.type == kTypeStream ? d.size : 0});
  }
  return out;
}

namespace {
bool validName(const std::u16string& n) {
  if (n.empty() || n.size() > 31) return false;
  for (char16_t c : n)
    if (c == u'/' || c == u'\\' || c == u':' || c == u'!') return false;
  return true;
}
}  // namespace

std::shared_ptr<CompoundStream> CompoundStorage::openStream(const std::string& name, Access access,
                                                            std::string* error) {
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

std::shared_ptr<CompoundStream> CompoundStorage::createStream(const std::string& name, std::string* error) {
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

bool CompoundStorage::destroyElement(const std::string& name, std::string* error) {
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
  return true;
}

bool CompoundStorage::copyTo(CompoundStorage& target, std::string* error) {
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

bool CompoundStorage::commit(std::string* error) {
  if (impl_->access == Access::Read) return true;
  std::lock_guard lock(impl_->m);
  if (!impl_->rebalanceL() || !impl_->flushFatL() || !impl_->flushMiniFatL() || !impl_->io->sync()) {
    setError(error, "cannot write the storage");
    return false;
  }
  return true;
}

// ---- CompoundStream --------------------------------------------------------------------------

CompoundStream::CompoundStream(std::shared_ptr<CompoundStorage> storage, uint32_t entry, std::string name,
                               Access access)
    : storage_(std::move(storage)), entry_(entry), name_(std::move(name)), access_(access) {}

CompoundStream::~CompoundStream() {
  StorageImpl& s = *storage_->impl_;
  std::lock_guard lock(s.m);
  if (access_ == Access::ReadWrite && size_ != persisted_ && s.flushFatL()) {
    DirEntry& d = s.dir[entry_];
    d.size = size_;
    d.start = chain_.empty() ? kEndOfChain : chain_[0];
    s.writeDirEntryL(entry_);
  }
  s.openEntries.erase(entry_);
}

uint64_t CompoundStream::position() const {
  std::lock_guard lock(mutex_);
  return pos_;
}

uint64_t CompoundStream::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

int64_t CompoundStream::seek(int64_t offset, Whence whence) {
  std::lock_guard lock(mutex_);
  int64_t base = whence == Whence::Begin ? 0 : whence == Whence::Current ? int64_t(pos_) : int64_t(size_);
  int64_t p = base + offset;
  if (p < 0) return -1;
  pos_ = uint64_t(p);
  return p;
}

int64_t CompoundStream::read(void* buffer, size_t n) {
  std::lock_guard lock(mutex_);
  StorageImpl& s = *storage_->impl_;
  if (pos_ >= size_) return 0;
  n = size_t(std::min<uint64_t>(n, size_ - pos_));
  if (!mini_) {
    if (!s.regularIo(chain_, pos_, buffer, n, false)) return -1;
  } else {
    std::lock_guard slock(s.m);
    auto* p = static_cast<uint8_t*>(buffer);
    size_t left = n;
    uint64_t pos = pos_;
    while (left) {
      size_t idx = size_t(pos / kMiniSectorSize);
      uint32_t within = uint32_t(pos % kMiniSectorSize);
      size_t len = std::min<size_t>(left, kMiniSectorSize - within);
      if (idx >= chain_.size() || !s.miniIoL(chain_[idx], within, p, len, false)) return -1;
      p += len; pos += len; left -= len;
    }
  }
  pos_ += n;
  return int64_t(n);
}

namespace {

// The stream-level operations, with the stream's mutex held by the caller.
struct StreamOps {
  CompoundStream& st;
  StorageImpl& s;
  std::vector<uint32_t>& chain;
  bool& mini;
  uint64_t& size;
  uint32_t entry;
  uint64_t& persisted;

  bool commitEntryL(uint64_t newSize) {
    DirEntry& d = s.dir[entry];
    d.size = newSize;
    d.start = chain.empty() ? kEndOfChain : chain[0];
    size = newSize;
    persisted = newSize;
    return s.writeDirEntryL(entry);
  }

  // Writes bytes [pos, pos + n) of a regular stream whose chain holds bytes [0, size).
  bool writeRegular(uint64_t pos, const uint8_t* data, size_t n) {
    uint64_t newSize = std::max<uint64_t>(size, pos + n);
    size_t need = size_t((newSize + s.ss - 1) / s.ss);
    {
      std::lock_guard lock(s.m);
      while (chain.size() < need) {
        uint32_t sec;
        if (!s.allocL(chain.empty() ? kFreeSect : chain.back() + 1, sec)) return false;
        if (!chain.empty()) s.setFatL(chain.back(), sec);
        chain.push_back(sec);
      }
    }
    // The data goes to sectors only this stream owns, outside the storage lock.
    if (!s.regularIo(chain, pos, const_cast<uint8_t*>(data), n, true)) return false;
    size = newSize;
    // The directory entry (after the sector table) is brought up to date when the stream moves
    // to other sectors, after every 1 MB of growth and when the stream is closed: a kill in
    // between loses only bytes of a page that is incomplete anyway.
    std::lock_guard lock(s.m);
    if (s.dir[entry].start != chain[0] || newSize - persisted >= (1u << 20)) {
      if (!s.flushFatL()) return false;
      return commitEntryL(newSize);
    }
    return true;
  }

  bool writeMiniL(uint64_t pos, const uint8_t* data, size_t n) {
    uint64_t newSize = std::max<uint64_t>(size, pos + n);
    size_t need = size_t((newSize + kMiniSectorSize - 1) / kMiniSectorSize);
    while (chain.size() < need) {
      uint32_t m;
      if (!s.allocMiniL(m)) return false;
      if (!chain.empty()) s.setMiniFatL(chain.back(), m);
      chain.push_back(m);
    }
    while (n) {
      size_t idx = size_t(pos / kMiniSectorSize);
      uint32_t within = uint32_t(pos % kMiniSectorSize);
      size_t len = std::min<size_t>(n, kMiniSectorSize - within);
      if (!s.miniIoL(chain[idx], within, const_cast<uint8_t*>(data), len, true)) return false;
      data += len; pos += len; n -= len;
    }
    if (!s.flushFatL() || !s.flushMiniFatL()) return false;
    mini = true;
    return commitEntryL(newSize);
  }

  bool readAllL(std::vector<uint8_t>& out, uint64_t count) {
    out.resize(size_t(count));
    uint64_t pos = 0;
    while (pos < count) {
      size_t idx = size_t(pos / kMiniSectorSize);
      size_t len = std::min<uint64_t>(count - pos, kMiniSectorSize);
      if (idx >= chain.size() || !s.miniIoL(chain[idx], 0, out.data() + pos, len, false)) return false;
      pos += len;
    }
    return true;
  }

  // Write at pos <= size.
  bool write(uint64_t pos, const uint8_t* data, size_t n) {
    uint64_t newSize = std::max<uint64_t>(size, pos + n);
    if (newSize < kMiniCutoff) {
      std::lock_guard lock(s.m);
      if (!mini && size > 0) return false;  // cannot happen: regular streams are >= cutoff
      return writeMiniL(pos, data, n);
    }
    if (!mini || size == 0) {
      mini = false;
      return writeRegular(pos, data, n);
    }
    // A mini stream grows past the cutoff: its bytes and the new ones go into regular sectors
    // and the directory entry switches to them in one write; the mini sectors are freed after.
    std::vector<uint8_t> all;
    std::vector<uint32_t> oldChain;
    {
      std::lock_guard lock(s.m);
      if (!readAllL(all, std::min<uint64_t>(pos, size))) return false;
      oldChain = chain;
    }
    all.insert(all.end(), data, data + n);
    chain.clear();
    mini = false;
    uint64_t oldSize = size;
    size = 0;
    if (!writeRegular(0, all.data(), all.size())) {
      size = oldSize;
      chain = oldChain;
      mini = true;
      return false;
    }
    std::lock_guard lock(s.m);
    for (uint32_t m : oldChain) s.freeMiniL(m);
    return s.flushMiniFatL();
  }

  bool readRange(uint64_t from, uint64_t to, std::vector<uint8_t>& out) {
    out.resize(size_t(to - from));
    if (to <= from) return true;
    if (!mini) return s.regularIo(chain, from, out.data(), out.size(), false);
    std::lock_guard lock(s.m);
    uint64_t pos = from;
    uint8_t* p = out.data();
    while (pos < to) {
      size_t idx = size_t(pos / kMiniSectorSize);
      uint32_t within = uint32_t(pos % kMiniSectorSize);
      size_t len = std::min<uint64_t>(to - pos, kMiniSectorSize - within);
      if (idx >= chain.size() || !s.miniIoL(chain[idx], within, p, len, false)) return false;
      p += len; pos += len;
    }
    return true;
  }

  bool rewrite(const uint8_t* data, size_t n) {
    std::vector<uint8_t> all(data, data + n);
    if (size > n) {
      std::vector<uint8_t> tail;
      if (!readRange(n, size, tail)) return false;
      all.insert(all.end(), tail.begin(), tail.end());
    }
    if (all.empty()) return true;
    std::vector<uint32_t> oldChain = chain;
    bool oldMini = mini;
    uint64_t oldSize = size;
    chain.clear();
    size = 0;
    bool ok;
    if (all.size() < kMiniCutoff) {
      std::lock_guard lock(s.m);
      ok = writeMiniL(0, all.data(), all.size());
    } else {
      mini = false;
      ok = writeRegular(0, all.data(), all.size());
    }
    std::lock_guard lock(s.m);
    if (!ok) {
      // The entry still names the old chain: drop what was allocated.
      for (uint32_t x : chain) (mini ? s.freeMiniL(x) : s.freeL(x));
      chain = oldChain;
      mini = oldMini;
      size = oldSize;
      return false;
    }
    for (uint32_t x : oldChain) {
      if (oldMini) s.freeMiniL(x);
      else s.freeL(x);
    }
    return s.flushFatL() && s.flushMiniFatL();
  }

  bool shrink(uint64_t newSize) {
    if (!mini && newSize >= kMiniCutoff) {
      std::lock_guard lock(s.m);
      size_t need = size_t((newSize + s.ss - 1) / s.ss);
      if (!commitEntryL(newSize)) return false;
      if (need < chain.size()) {
        s.setFatL(chain[need - 1], kEndOfChain);
        for (size_t i = need; i < chain.size(); ++i) s.freeL(chain[i]);
        chain.resize(need);
      }
      return s.flushFatL();
    }
    if (mini) {
      std::lock_guard lock(s.m);
      size_t need = size_t((newSize + kMiniSectorSize - 1) / kMiniSectorSize);
      std::vector<uint32_t> old = chain;
      chain.resize(need);
      if (!commitEntryL(newSize)) {
        chain = old;
        return false;
      }
      if (need) s.setMiniFatL(chain[need - 1], kEndOfChain);
      for (size_t i = need; i < old.size(); ++i) s.freeMiniL(old[i]);
      if (newSize == 0) mini = false;
      return s.flushMiniFatL();
    }
    // Regular stream shrinking below the cutoff: its first bytes move into the mini stream.
    std::vector<uint8_t> keep(static_cast<size_t>(newSize));
    if (newSize && !s.regularIo(chain, 0, keep.data(), keep.size(), false)) return false;
    std::vector<uint32_t> old = chain;
    uint64_t oldSize = size;
    std::lock_guard lock(s.m);
    chain.clear();
    if (newSize == 0) {
      if (!commitEntryL(0)) {
        chain = old;
        return false;
      }
    } else {
      size = 0;
      if (!writeMiniL(0, keep.data(), keep.size())) {
        // The entry still names the regular chain; put everything back.
        for (uint32_t m : chain) s.freeMiniL(m);
        chain = old;
        size = oldSize;
        mini = false;
        return false;
      }
    }
    for (uint32_t sec : old) s.freeL(sec);
    return s.flushFatL();
  }
};

}  // namespace

int64_t CompoundStream::write(const void* buffer, size_t n) {
  std::lock_guard lock(mutex_);
  if (access_ != Access::ReadWrite) return -1;
  if (n == 0) return 0;
  StreamOps ops{*this, *storage_->impl_, chain_, mini_, size_, entry_, persisted_};
  // Bytes between the end and a position beyond it read as zeros.
  static const uint8_t zeros[65536] = {};
  while (pos_ > size_) {
    size_t gap = size_t(std::min<uint64_t>(pos_ - size_, sizeof zeros));
    if (!ops.write(size_, zeros, gap)) return -1;
  }
  if (!ops.write(pos_, static_cast<const uint8_t*>(buffer), n)) return -1;
  pos_ += n;
  return int64_t(n);
}

bool CompoundStream::setSize(uint64_t newSize) {
  std::lock_guard lock(mutex_);
  if (access_ != Access::ReadWrite) return false;
  if (newSize > 0xFFFFFFFFull) return false;  // version 3 files hold 32-bit sizes
  StreamOps ops{*this, *storage_->impl_, chain_, mini_, size_, entry_, persisted_};
  static const uint8_t zeros[65536] = {};
  while (size_ < newSize) {
    size_t gap = size_t(std::min<uint64_t>(newSize - size_, sizeof zeros));
    if (!ops.write(size_, zeros, gap)) return false;
  }
  if (newSize < size_) return ops.shrink(newSize);
  return true;
}

bool CompoundStream::rewrite(const void* buffer, size_t n) {
  std::lock_guard lock(mutex_);
  if (access_ != Access::ReadWrite) return false;
  StreamOps ops{*this, *storage_->impl_, chain_, mini_, size_, entry_, persisted_};
  return ops.rewrite(static_cast<const uint8_t*>(buffer), n) && (pos_ = n, true);
}

int64_t CompoundStream::copyTo(CompoundStream& target, uint64_t count) {
  std::vector<uint8_t> buf(size_t(std::min<uint64_t>(count, 1 << 20)));
  uint64_t done = 0;
  while (done < count) {
    int64_t r = read(buf.data(), size_t(std::min<uint64_t>(buf.size(), count - done)));
    if (r < 0) return -1;
    if (r == 0) break;
    if (target.write(buf.data(), size_t(r)) != r) return -1;
    done += uint64_t(r);
  }
  return int64_t(done);
}

}  // namespace folivo::cfb
