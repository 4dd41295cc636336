// The state behind a CompoundStorage: its backing, the sector tables, the directory and the
// mini stream, all guarded by one mutex. Functions ending in L expect that mutex held.
// Its members are defined by job: sector_table.cpp (FAT, DIFAT, mini stream, stream data),
// directory_tree.cpp (directory entries and the name tree), storage_load.cpp (reading an
// existing file, starting a new one).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "store/compound/compound_format.h"
#include "store/compound/compound_storage.h"
#include "store/compound/directory_entry.h"
#include "store/compound/file_backing.h"
#include "store/compound/file_lock.h"

namespace folivo::cfb {

// Catches a loop in a chain as it is followed, in steps and memory that do not depend on the
// size of the table the chain lies in (Brent's method: a mark moved to every power-of-two step
// is met again once the chain goes round). A loop is caught within a few times its length
// plus the way into it, not at the first repeated link: where that matters, check the links
// taken with repeatsASector.
struct ChainLoopCheck {
    uint32_t mark = 0xFFFFFFFFu;
    uint64_t power = 1, sinceMark = 0;
    // True when s closes a loop.
    bool seen(uint32_t s);
};
// True when a sector appears twice in `chain`; adds the runs of adjacent sectors it sorted to
// *cells.
bool repeatsASector(const std::vector<uint32_t>& chain, uint64_t* cells = nullptr);

class StorageImpl {
public:
    std::unique_ptr<Backing> io;
    Access access = Access::ReadWrite;
    std::string path;
    bool registered = false;
    FileKey key{};
    std::vector<std::string> problems;

    mutable std::mutex m;
    int version = kVersion3;
    uint32_t shift = kVersion3SectorShift;
    uint32_t ss = 1u << kVersion3SectorShift;
    uint8_t headerRaw[header::kSize] = {};
    std::vector<uint32_t> fatSectors;    // where the FAT's sectors are
    std::vector<uint32_t> difatSectors;  // the DIFAT sector chain
    std::vector<uint32_t> fat;
    // FAT sectors not read yet: a storage open for reading fills its FAT on first use, so that
    // opening a large book for its catalog alone does not read a table that grows with the file.
    std::vector<bool> fatPending;
    std::set<uint32_t> dirtyFat;  // FAT sector numbers (index into fatSectors)
    std::vector<uint32_t> miniFatChain;
    std::vector<uint32_t> miniFat;
    std::set<uint32_t> dirtyMiniFat;
    std::vector<uint32_t> dirChain;
    std::vector<DirEntry> dir;
    std::vector<uint32_t> miniStreamChain;  // root entry's chain: the mini stream container
    StorageWork work;
    // Upper-case names in the directory's order (compareNames), every comparison counted.
    struct NameOrder {
        uint64_t* count;
        bool operator()(const std::u16string& a, const std::u16string& b) const
        {
            ++*count;
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        }
    };
    // Upper-case name -> entry, root storage only. Being in the tree's order, it names a new
    // element's neighbours, beside one of which the element is linked.
    std::map<std::u16string, uint32_t, NameOrder> children{NameOrder{&work.nameComparisons}};
    // Each linked entry's parent in the name tree (0 when the root entry points at it).
    std::vector<uint32_t> parentOf;
    std::set<uint32_t> freeEntries;  // empty directory entries, taken lowest first
    std::set<uint32_t> openEntries;
    uint32_t freeHint = 0;
    uint32_t miniFreeHint = 0;
    bool treeDirty = false;
    bool treeDamaged = false;  // the name tree as found on disk breaks the format's rules
    uint32_t fileSectors = 0;  // sectors present in the file when it was opened (for checks)

    uint32_t perSector() const { return ss / kSectorNumberSize; }
    // Sectors the file holds now (a last sector cut short counts): no chain may lead beyond them,
    // so no stream is larger than the file and nothing is allocated for bytes that do not exist.
    uint32_t sectorsInFile() const
    {
        uint64_t bytes = io->size();
        return bytes <= ss ? 0 : uint32_t(std::min<uint64_t>((bytes - 1) / ss, kMaxRegSect));
    }
    uint64_t sectorOffset(uint32_t s) const { return (uint64_t(s) + 1) << shift; }

    // ---- header ----
    void headerSet32(size_t off, uint32_t v) { put32(headerRaw + off, v); }
    uint32_t headerGet32(size_t off) const { return get32(headerRaw + off); }

    bool writeHeaderL();

    // ---- chains ----
    // Follows a chain in `table` from `start`, at most `limit` links; fails on a loop (or a
    // sector taken twice among the links returned), a link outside [0, bound) or a special value
    // in the middle. `bound` is the number of valid sectors.
    bool walk(const std::vector<uint32_t>& table, uint32_t start, size_t limit, uint32_t bound,
              std::vector<uint32_t>& out, std::string* why);
    // Reads the FAT sector holding the entry of sector s when it is still pending.
    bool loadFatFor(uint32_t s, std::string* why);
    bool readFatSector(uint32_t i, std::string* why);
    void setFatL(uint32_t s, uint32_t v);
    void setMiniFatL(uint32_t s, uint32_t v);
    bool flushFatL();
    bool flushMiniFatL();
    // Adds a FAT sector (and a DIFAT sector when the header's slots and the DIFAT are full),
    // written before the header that makes it part of the file.
    bool growFatL();
    bool writeDifatSectorL(size_t which);
    // A free sector, preferring `prefer` (the sector after a stream's tail) so that streams stay
    // contiguous. The FAT entry is set to end-of-chain in memory only.
    bool allocL(uint32_t prefer, uint32_t& out);
    void freeL(uint32_t s);

    // ---- directory ----
    bool writeDirEntryL(uint32_t e);
    bool newDirEntryL(uint32_t& out);
    // Rebuilds a damaged name tree from the elements found when the file was opened, before the
    // first change to it.
    bool repairTreeL();
    // compareNames, counted in `work`.
    int orderL(const std::u16string& a, const std::u16string& b);
    // Links entry e (not yet in `children`) into the root's name tree as a leaf: one pointer write.
    bool linkL(uint32_t e);
    // Removes entry e (still in `children`) from the root's name tree. When e has two subtrees,
    // its right subtree is first hung under the largest node of its left subtree, then e's parent
    // is pointed at the left subtree: every step leaves every other element reachable.
    bool unlinkL(uint32_t e);
    // Builds a balanced red-black tree over the root's children: a median split puts every leaf
    // on the last two levels; the nodes on the deepest level of an imperfect tree are red.
    uint32_t buildTree(const std::vector<uint32_t>& sorted, size_t lo, size_t hi, int depth, int redDepth);
    bool rebalanceL();

    // ---- one stream's start ----
    // Up to n bytes from the start of the stream of entry `d` (CompoundStorage::readStreamStart).
    int64_t readStreamStartL(const DirEntry& d, void* buffer, size_t n, uint64_t* streamSize);
    // After loadTables() alone: the root's child named `name`, found by following the name tree
    // from the root and reading only the directory entries on the way. False when the way does
    // not lead to a stream of that name, which a damaged tree may hide: load the directory then.
    bool findAlongTree(const std::u16string& name, DirEntry& root, DirEntry& out);
    // After loadTables() and findAlongTree(): up to n bytes from the start of the mini stream
    // of entry `d`, reading only the mini FAT and container sectors those bytes lie in. -1 on
    // any fault (the whole load then finds what is wrong).
    int64_t peekMiniStart(const DirEntry& root, const DirEntry& d, void* buffer, size_t n);

    // ---- mini stream ----
    // Appends `count` free mini sectors to the mini stream `chain`, linked in the mini FAT (in
    // memory), with the container grown to hold them and its size in the root entry written.
    bool allocMiniL(size_t count, std::vector<uint32_t>& chain);
    void freeMiniL(uint32_t s);
    // Reads or writes bytes of the mini stream container.
    bool miniIoL(uint32_t miniSector, uint32_t within, void* buf, size_t n, bool write);
    // Reads or writes [pos, pos + n) of a mini stream whose mini sectors are `chain`.
    bool miniChainIoL(const std::vector<uint32_t>& chain, uint64_t pos, void* buf, size_t n, bool write);

    // ---- regular stream data ----
    // Reads or writes [pos, pos + n) of a stream with chain `chain`, one call per contiguous run.
    bool regularIo(const std::vector<uint32_t>& chain, uint64_t pos, void* buf, size_t n, bool write);

    // ---- loading ----
    bool load(std::string* error);
    // load() in two halves: the header and the sector tables (a storage open for reading reads
    // the FAT's sectors when first needed), then the directory, the mini stream and the name tree.
    bool loadTables(std::string* error);
    bool loadDirectory(std::string* error);
    // Sectors a chain may name: those both in the file and covered by the FAT.
    uint32_t chainBound() const
    {
        return std::min<uint32_t>(fileSectors, uint32_t(std::min<size_t>(fat.size(), kMaxRegSect)));
    }
    // The steps of load(), in order.
    bool readHeader(std::string* error);
    bool readDifat(std::string* error);
    bool readFat(std::string* error);
    bool readDirectory(uint32_t bound, std::string* error);
    bool readMiniFat(uint32_t bound, std::string* error);
    bool findMiniStream(uint32_t bound, std::string* error);
    void indexChildren();
    void dropStrayLinks();
    bool initNew();

    ~StorageImpl();
};

}  // namespace folivo::cfb
