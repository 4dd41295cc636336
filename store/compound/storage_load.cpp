// Reading an existing compound file into memory, starting a new one, and letting go of the
// file at the end.
#include <algorithm>
#include <cstring>

#include "store/compound/compound_error.h"
#include "store/compound/element_name.h"
#include "store/compound/storage_impl.h"

namespace folivo::cfb {

// Reads the file's tables and directory into memory, step by step in the file's own order: the
// header, the DIFAT that locates the FAT, the FAT, the directory, the mini FAT and the mini
// stream container, then the root's name tree. A step that fails names what is wrong in
// *error; what does not stop the open is kept in `problems`.
bool StorageImpl::load(std::string* error)
{
    return loadTables(error) && loadDirectory(error);
}

bool StorageImpl::loadTables(std::string* error)
{
    return readHeader(error) && readDifat(error) && readFat(error);
}

bool StorageImpl::loadDirectory(std::string* error)
{
    const uint32_t bound = chainBound();
    if (!readDirectory(bound, error) || !readMiniFat(bound, error) || !findMiniStream(bound, error)) return false;
    size_t problemsBeforeTree = problems.size();
    indexChildren();
    dropStrayLinks();
    treeDamaged = problems.size() > problemsBeforeTree;
    return true;
}

// The header: signature, version and sector size, and how many sectors the file holds.
bool StorageImpl::readHeader(std::string* error)
{
    uint64_t fileSize = io->size();
    if (fileSize < header::kSize || !io->readAt(0, headerRaw, header::kSize)) {
        setError(error, "not a compound file (too short)");
        return false;
    }
    if (memcmp(headerRaw + header::kSignature, kSignature, sizeof kSignature) != 0) {
        setError(error, "not a compound file (no signature)");
        return false;
    }
    version = get16(headerRaw + header::kMajorVersion);
    uint16_t byteOrder = get16(headerRaw + header::kByteOrder);
    shift = get16(headerRaw + header::kSectorShift);
    uint16_t miniShift = get16(headerRaw + header::kMiniSectorShift);
    if (byteOrder != kByteOrderMark || !supportedVersion(uint16_t(version), uint16_t(shift)) ||
        miniShift != kMiniSectorShift) {
        setError(error, "unsupported compound file header");
        return false;
    }
    ss = 1u << shift;
    if (get32(headerRaw + header::kMiniCutoff) != kMiniCutoff) problems.push_back("unusual mini stream cutoff");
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
    return true;
}

// Where the FAT's sectors are: the first 109 in the header, the rest in the DIFAT chain.
bool StorageImpl::readDifat(std::string* error)
{
    uint32_t numFat = get32(headerRaw + header::kFatSectorCount);
    uint32_t firstDifat = get32(headerRaw + header::kFirstDifatSector);
    uint32_t numDifat = get32(headerRaw + header::kDifatSectorCount);
    if (numFat > fileSectors || numDifat > fileSectors) {
        setError(error, "sector table is larger than the file");
        return false;
    }
    for (uint32_t i = 0; i < kHeaderDifatCount && fatSectors.size() < numFat; ++i)
        fatSectors.push_back(get32(headerRaw + header::kDifat + kSectorNumberSize * i));
    std::vector<uint8_t> buf(ss);
    ChainLoopCheck loop;
    uint32_t d = firstDifat;
    while (fatSectors.size() < numFat) {
        if (d >= fileSectors || difatSectors.size() >= numDifat) {
            setError(error, repeatsASector(difatSectors) ? "DIFAT chain loops" : "DIFAT chain is broken");
            return false;
        }
        if (loop.seen(d)) {
            setError(error, "DIFAT chain loops");
            return false;
        }
        difatSectors.push_back(d);
        if (!io->readAt(sectorOffset(d), buf.data(), ss)) {
            setError(error, "compound file is truncated");
            return false;
        }
        for (uint32_t k = 0; k + 1 < perSector() && fatSectors.size() < numFat; ++k)
            fatSectors.push_back(get32(buf.data() + kSectorNumberSize * k));
        d = get32(buf.data() + ss - kSectorNumberSize);
    }
    // A loop the walk above left before it was caught.
    if (repeatsASector(difatSectors)) {
        setError(error, "DIFAT chain loops");
        return false;
    }
    // Keep the whole DIFAT chain we may later extend (sectors named by the count in the header).
    while (difatSectors.size() < numDifat && d < fileSectors && d <= kMaxRegSect) {
        if (std::find(difatSectors.begin(), difatSectors.end(), d) != difatSectors.end()) break;
        difatSectors.push_back(d);
        if (!io->readAt(sectorOffset(d), buf.data(), ss)) break;
        d = get32(buf.data() + ss - kSectorNumberSize);
    }
    return true;
}

// The FAT, from the sectors readDifat found (exactly as many as the header names). Where they
// are is checked now; a storage open for reading reads them when a chain first needs them.
bool StorageImpl::readFat(std::string* error)
{
    uint32_t numFat = uint32_t(fatSectors.size());
    for (uint32_t i = 0; i < numFat; ++i) {
        if (fatSectors[i] >= fileSectors) {
            setError(error, "sector table points outside the file");
            return false;
        }
    }
    fat.assign(size_t(numFat) * perSector(), kFreeSect);
    fatPending.assign(numFat, true);
    if (access == Access::Read) return true;
    for (uint32_t i = 0; i < numFat; ++i)
        if (!readFatSector(i, error)) return false;
    return true;
}

bool StorageImpl::readFatSector(uint32_t i, std::string* why)
{
    std::vector<uint8_t> buf(ss);
    if (!io->readAt(sectorOffset(fatSectors[i]), buf.data(), ss)) {
        setError(why, "compound file is truncated");
        return false;
    }
    for (uint32_t k = 0; k < perSector(); ++k)
        fat[size_t(i) * perSector() + k] = get32(buf.data() + kSectorNumberSize * k);
    fatPending[i] = false;
    return true;
}

bool StorageImpl::loadFatFor(uint32_t s, std::string* why)
{
    const uint32_t i = s / perSector();
    return i >= fatPending.size() || !fatPending[i] || readFatSector(i, why);
}

// The directory's sector chain and its entries; entry 0 must be the root.
bool StorageImpl::readDirectory(uint32_t bound, std::string* error)
{
    std::string why;
    if (!walk(fat, get32(headerRaw + header::kFirstDirSector), fileSectors, bound, dirChain, &why) ||
        dirChain.empty()) {
        setError(error, "directory: " + (dirChain.empty() && why.empty() ? std::string("missing") : why));
        return false;
    }
    std::vector<uint8_t> buf(ss);
    uint32_t perDir = ss / kDirEntrySize;
    dir.resize(dirChain.size() * perDir);
    // In one read per run of adjacent sectors: a book's directory is large (two entries a page).
    buf.resize(dirChain.size() * ss);
    if (!regularIo(dirChain, 0, buf.data(), buf.size(), false)) {
        setError(error, "compound file is truncated");
        return false;
    }
    for (size_t i = 0; i < dir.size(); ++i) dir[i].parse(buf.data() + i * kDirEntrySize, version);
    if (dir[0].type != kTypeRoot) {
        setError(error, "directory has no root entry");
        return false;
    }
    parentOf.assign(dir.size(), kNoStream);
    for (uint32_t i = 1; i < dir.size(); ++i)
        if (dir[i].type == kTypeEmpty) freeEntries.insert(freeEntries.end(), i);
    return true;
}

// The mini FAT: its chain (a problem when shorter than the header says) and its entries.
bool StorageImpl::readMiniFat(uint32_t bound, std::string* error)
{
    std::string why;
    std::vector<uint8_t> buf(ss);
    uint32_t numMiniFat = get32(headerRaw + header::kMiniFatSectorCount);
    if (numMiniFat > fileSectors) {
        setError(error, "mini sector table is larger than the file");
        return false;
    }
    if (numMiniFat &&
        !walk(fat, get32(headerRaw + header::kFirstMiniFatSector), numMiniFat, bound, miniFatChain, &why)) {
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
        for (uint32_t k = 0; k < perSector(); ++k)
            miniFat[i * perSector() + k] = get32(buf.data() + kSectorNumberSize * k);
    }
    return true;
}

// The mini stream container: the root entry's chain, as long as the root's size.
bool StorageImpl::findMiniStream(uint32_t bound, std::string* error)
{
    std::string why;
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
    return true;
}

// The root's children: an iterative walk that never visits an entry twice. Each step
// carries the names its entry must lie between (the nearest ancestors it is left and right
// of): readers that search the tree by name find only elements kept in that order.
void StorageImpl::indexChildren()
{
    std::vector<bool> seen(dir.size(), false);
    seen[0] = true;
    struct Step {
        uint32_t e, parent, below, above;  // below < e < above, kNoStream = unbounded
    };
    std::vector<Step> todo;
    bool misordered = false;
    if (dir[0].child != kNoStream) todo.push_back({dir[0].child, 0, kNoStream, kNoStream});
    while (!todo.empty()) {
        auto [e, parent, below, above] = todo.back();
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
        parentOf[e] = parent;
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
        if (dir[e].left != kNoStream) todo.push_back({dir[e].left, e, below, e});
        if (dir[e].right != kNoStream) todo.push_back({dir[e].right, e, e, above});
    }
}

// Pointers that lead outside the directory are dropped in memory, so that later tree edits
// never follow them. The file itself is left alone: a damaged tree is rebuilt from the
// elements found only when the tree is changed.
void StorageImpl::dropStrayLinks()
{
    for (DirEntry& d : dir) {
        for (uint32_t* ptr : {&d.left, &d.right, &d.child})
            if (*ptr != kNoStream && *ptr >= dir.size()) *ptr = kNoStream;
    }
}

bool StorageImpl::initNew()
{
    version = kVersion3;
    shift = kVersion3SectorShift;
    ss = 1u << kVersion3SectorShift;
    memset(headerRaw, 0, sizeof headerRaw);
    memcpy(headerRaw + header::kSignature, kSignature, sizeof kSignature);
    put16(headerRaw + header::kMinorVersion, kMinorVersion);
    put16(headerRaw + header::kMajorVersion, kVersion3);
    put16(headerRaw + header::kByteOrder, kByteOrderMark);
    put16(headerRaw + header::kSectorShift, kVersion3SectorShift);
    put16(headerRaw + header::kMiniSectorShift, kMiniSectorShift);
    put32(headerRaw + header::kMiniCutoff, kMiniCutoff);
    if (!io->truncate(0)) return false;
    // Sector 0: the FAT; sector 1: the directory.
    fat.assign(perSector(), kFreeSect);
    fat[0] = kFatSect;
    fat[1] = kEndOfChain;
    fatSectors = {0};
    dirChain = {1};
    dir.assign(ss / kDirEntrySize, DirEntry{});
    parentOf.assign(dir.size(), kNoStream);
    freeEntries.clear();
    for (uint32_t k = 1; k < dir.size(); ++k) freeEntries.insert(freeEntries.end(), k);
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

StorageImpl::~StorageImpl()
{
    if (registered) releaseLocked(key);
}

}  // namespace folivo::cfb
