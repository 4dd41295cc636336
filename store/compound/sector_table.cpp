// The sector tables: the FAT and the DIFAT that locates it, the mini FAT and the mini stream
// container, the header that names them, and the sector-level reads and writes of stream data.
#include <algorithm>
#include <cstring>
#include <map>

#include "store/compound/compound_error.h"
#include "store/compound/storage_impl.h"

namespace folivo::cfb {

// Copies the current table locations into the raw header and writes it at offset 0. The sectors it
// names should be on file before this call, because from then on a reader can follow it to them.
bool StorageImpl::writeHeaderL()
{
    headerSet32(header::kFatSectorCount, uint32_t(fatSectors.size()));
    // FAT sectors beyond the header's own slots are listed in the DIFAT sectors, and slots without
    // a FAT sector are filled with the free marker.
    for (uint32_t i = 0; i < kHeaderDifatCount; ++i)
        headerSet32(header::kDifat + kSectorNumberSize * i, i < fatSectors.size() ? fatSectors[i] : kFreeSect);
    headerSet32(header::kFirstDifatSector, difatSectors.empty() ? kEndOfChain : difatSectors[0]);
    headerSet32(header::kDifatSectorCount, uint32_t(difatSectors.size()));
    headerSet32(header::kFirstDirSector, dirChain.empty() ? kEndOfChain : dirChain[0]);
    headerSet32(header::kFirstMiniFatSector, miniFatChain.empty() ? kEndOfChain : miniFatChain[0]);
    headerSet32(header::kMiniFatSectorCount, uint32_t(miniFatChain.size()));
    headerSet32(header::kDirSectorCount, version == kVersion4 ? uint32_t(dirChain.size()) : 0);
    return io->writeAt(0, headerRaw, header::kSize);
}

// Brent's loop detection: a single remembered sector is compared with each new one, and the mark
// moves forward at doubling distances. Once the mark lies inside a loop and the distance is long
// enough, the walk meets it again. This needs no memory per sector, but a loop may be followed for
// a while before it is noticed.
bool ChainLoopCheck::seen(uint32_t s)
{
    if (s == mark) return true;
    if (++sinceMark == power) {
        mark = s;
        power *= 2;
        sinceMark = 0;
    }
    return false;
}

// For the chain 5, 6, 7, 6 the runs are [5, 8) and [6, 7), and 6 < 8 reveals the repeat. Comparing
// neighbours is enough: if a run overlaps any later one in the sorted order, it also overlaps the
// next. The run count is added to *cells as a measure of the work done.
bool repeatsASector(const std::vector<uint32_t>& chain, uint64_t* cells)
{
    // As runs of consecutive sectors (a stream written in one go is one run), sorted by start:
    // a sector taken twice makes two runs overlap.
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // first sector, one past the last
    for (uint32_t s : chain) {
        if (!runs.empty() && runs.back().second == s)
            ++runs.back().second;
        else
            runs.push_back({s, s + 1});
    }
    if (cells) *cells += runs.size();
    std::sort(runs.begin(), runs.end());
    for (size_t i = 1; i < runs.size(); ++i)
        if (runs[i].first < runs[i - 1].second) return true;
    return false;
}

// Collects the sectors of a chain into out, stopping at its end or after limit of them. A chain
// that ends early still returns true, so a caller that needs a certain length must check
// out.size(). On failure out keeps the sectors gathered so far.
bool StorageImpl::walk(const std::vector<uint32_t>& table, uint32_t start, size_t limit, uint32_t bound,
                       std::vector<uint32_t>& out, std::string* why)
{
    // The loop check costs the chain's own length: a state the size of the table would make
    // opening one page of a large book cost more than opening it in a small one.
    out.clear();
    ChainLoopCheck loop;
    uint32_t s = start;
    while (s != kEndOfChain) {
        // ChainLoopCheck may not have met its mark yet when the limit is reached, so the collected
        // part is examined once more for repeats.
        if (out.size() >= limit) {
            // Enough links for the caller; a loop among them is a sector taken twice.
            if (!repeatsASector(out, &work.chainCheckCells)) return true;
            setError(why, "sector chain loops");
            return false;
        }
        // Marker values other than the end of chain, such as a free entry, are also refused here,
        // before they could be used as an index.
        if (s > kMaxRegSect || s >= bound || s >= table.size()) {
            setError(why, "sector chain leaves the file");
            return false;
        }
        ++work.chainCheckCells;
        if (loop.seen(s)) {
            setError(why, "sector chain loops");
            return false;
        }
        out.push_back(s);
        // The FAT is recognised by its address, so that loadFatFor runs before table[s] is read; a
        // copy of it passed as table would skip this step.
        if (&table == &fat && !loadFatFor(s, why)) return false;
        s = table[s];
    }
    return true;
}

// Changes the entry in memory and notes which FAT sector holds it; flushFatL does the writing.
// With 128 entries to a sector, entry 300 marks FAT sector 2.
void StorageImpl::setFatL(uint32_t s, uint32_t v)
{
    fat[s] = v;
    dirtyFat.insert(s / perSector());
}
void StorageImpl::setMiniFatL(uint32_t s, uint32_t v)
{
    miniFat[s] = v;
    dirtyMiniFat.insert(s / perSector());
}

// Writes out the FAT sectors that have changed. The dirty set is cleared only after the last write
// succeeds, so after a failure a later flush writes them all again.
bool StorageImpl::flushFatL()
{
    std::vector<uint8_t> buf(ss);
    for (uint32_t i : dirtyFat) {
        for (uint32_t k = 0; k < perSector(); ++k) put32(buf.data() + kSectorNumberSize * k, fat[i * perSector() + k]);
        if (!io->writeAt(sectorOffset(fatSectors[i]), buf.data(), ss)) return false;
    }
    dirtyFat.clear();
    return true;
}
// Works as flushFatL does, except that the position of a mini FAT sector comes from the mini FAT's
// own chain.
bool StorageImpl::flushMiniFatL()
{
    std::vector<uint8_t> buf(ss);
    for (uint32_t i : dirtyMiniFat) {
        for (uint32_t k = 0; k < perSector(); ++k)
            put32(buf.data() + kSectorNumberSize * k, miniFat[i * perSector() + k]);
        if (!io->writeAt(sectorOffset(miniFatChain[i]), buf.data(), ss)) return false;
    }
    dirtyMiniFat.clear();
    return true;
}

bool StorageImpl::growFatL()
{
    // Several FAT sectors at once, side by side (one more for every eight present, at most 64),
    // so that stream data between them stays in long runs that are read with one call.
    uint32_t count = uint32_t(std::clamp<size_t>(fatSectors.size() / 8, 1, 64));
    // The new FAT sectors take the first numbers the old table did not cover, so they hold their
    // own entries.
    uint32_t base = uint32_t(fat.size());
    // Near the highest usable sector number the batch shrinks to one sector, and when not even
    // that fits, growth is refused.
    if (uint64_t(base) + uint64_t(count) * perSector() >= kMaxRegSect) count = 1;
    if (uint64_t(base) + perSector() >= kMaxRegSect) return false;
    fat.resize(size_t(base) + size_t(count) * perSector(), kFreeSect);
    uint32_t slotsPerDifat = perSector() - 1;
    size_t firstNew = fatSectors.size();
    uint32_t next = base + count;
    for (uint32_t j = 0; j < count; ++j) {
        fat[base + j] = kFatSect;
        size_t n = fatSectors.size();
        // A DIFAT sector is added just when the next FAT sector has no slot left. With 127 slots
        // in each, the first comes when the header is full and the second 127 FAT sectors later.
        // They are numbered right behind the new FAT sectors, so their entries are part of the
        // range written below.
        if (n >= kHeaderDifatCount && n - kHeaderDifatCount >= difatSectors.size() * size_t(slotsPerDifat)) {
            fat[next] = kDifSect;
            difatSectors.push_back(next++);
        }
        fatSectors.push_back(base + j);
    }
    std::vector<uint8_t> buf(size_t(ss) * count);
    for (size_t k = 0; k < size_t(count) * perSector(); ++k) put32(buf.data() + kSectorNumberSize * k, fat[base + k]);
    // The order is FAT sectors, then DIFAT, then header, so that the header does not name a sector
    // before its contents are written.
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

// The last number in a DIFAT sector is the link to the next one, which leaves one slot fewer for
// FAT sectors. That is why adding a DIFAT sector also means rewriting the one before it.
bool StorageImpl::writeDifatSectorL(size_t which)
{
    uint32_t slotsPerDifat = perSector() - 1;
    std::vector<uint8_t> buf(ss);
    for (uint32_t k = 0; k < slotsPerDifat; ++k) {
        size_t idx = kHeaderDifatCount + which * slotsPerDifat + k;
        put32(buf.data() + kSectorNumberSize * k, idx < fatSectors.size() ? fatSectors[idx] : kFreeSect);
    }
    put32(buf.data() + kSectorNumberSize * slotsPerDifat,
          which + 1 < difatSectors.size() ? difatSectors[which + 1] : kEndOfChain);
    return io->writeAt(sectorOffset(difatSectors[which]), buf.data(), ss);
}

// Takes a free sector, prefer if possible, and marks it as the end of a chain, in memory only.
// Callers pass the sector after their last one to keep chains in long runs; kFreeSect lies outside
// the table and so means no preference. Linking the sector to a predecessor is left to the caller.
bool StorageImpl::allocL(uint32_t prefer, uint32_t& out)
{
    if (prefer < fat.size() && fat[prefer] == kFreeSect) {
        out = prefer;
    } else {
        uint32_t s = freeHint;
        // After growth s stands at the old end of the table, so the next pass steps over the new
        // FAT and DIFAT sectors to the first free one.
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
// Frees this one sector without following its chain, so the caller must have the remaining links
// already. Lowering the hint matters because allocL does not search below it.
void StorageImpl::freeL(uint32_t s)
{
    setFatL(s, kFreeSect);
    freeHint = std::min(freeHint, s);
}

// Appends count mini sectors to chain, extending the mini FAT and the container as needed. The new
// links stay in memory until flushMiniFatL runs, and on failure chain may already have grown.
bool StorageImpl::allocMiniL(size_t count, std::vector<uint32_t>& chain)
{
    uint32_t highest = 0;
    for (size_t k = 0; k < count; ++k) {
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
            // The search stopped at the old end of the table, so s is now the first entry of the
            // new sector and is free.
            miniFat.resize(miniFat.size() + perSector(), kFreeSect);
            if (!writeHeaderL()) return false;
        }
        miniFreeHint = s + 1;
        setMiniFatL(s, kEndOfChain);
        if (!chain.empty()) setMiniFatL(chain.back(), s);
        chain.push_back(s);
        highest = std::max(highest, s);
    }
    // Make the container long enough to hold them all, and the root entry say so, once.
    uint64_t need = (uint64_t(highest) + 1) * kMiniSectorSize;
    // With 64-byte mini sectors and 512-byte sectors, a highest mini sector of 8 needs 9 * 64 =
    // 576 bytes, hence two container sectors.
    while (uint64_t(miniStreamChain.size()) * ss < need) {
        uint32_t sec;
        if (!allocL(miniStreamChain.empty() ? kFreeSect : miniStreamChain.back() + 1, sec)) return false;
        std::vector<uint8_t> zero(ss, 0);
        if (!io->writeAt(sectorOffset(sec), zero.data(), ss)) return false;
        // The first container sector has no predecessor to link from; the root entry's start names
        // it instead.
        if (!miniStreamChain.empty())
            setFatL(miniStreamChain.back(), sec);
        else
            dir[0].start = sec;
        miniStreamChain.push_back(sec);
    }
    if (count && dir[0].size < need) {
        // The FAT goes out first, so that the root entry on file does not claim a size whose
        // sectors are not chained there yet.
        if (!flushFatL()) return false;
        dir[0].size = need;
        if (!writeDirEntryL(0)) return false;
    }
    return true;
}
void StorageImpl::freeMiniL(uint32_t s)
{
    setMiniFatL(s, kFreeSect);
    miniFreeHint = std::min(miniFreeHint, s);
}

// Transfers bytes within a single container sector; the caller must not let the range cross its
// end, as the next container sector may lie elsewhere in the file. With 512-byte sectors, mini
// sector 9 begins at container offset 576, 64 bytes into the second sector.
bool StorageImpl::miniIoL(uint32_t miniSector, uint32_t within, void* buf, size_t n, bool write)
{
    uint64_t off = uint64_t(miniSector) * kMiniSectorSize + within;
    size_t idx = size_t(off / ss);
    if (idx >= miniStreamChain.size()) return false;
    uint64_t fileOff = sectorOffset(miniStreamChain[idx]) + off % ss;
    return write ? io->writeAt(fileOff, buf, n) : io->readAt(fileOff, buf, n);
}

bool StorageImpl::miniChainIoL(const std::vector<uint32_t>& chain, uint64_t pos, void* buf, size_t n, bool write)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (n) {
        size_t idx = size_t(pos / kMiniSectorSize);
        const uint32_t within = uint32_t(pos % kMiniSectorSize);
        if (idx >= chain.size()) return false;
        // One call for a run of mini sectors that lie side by side in one container sector.
        const uint32_t first = chain[idx];
        size_t len = std::min<size_t>(n, kMiniSectorSize - within);
        // Both conditions are needed: with eight mini sectors to a sector, 6 and 7 go in one call,
        // but 8 opens the next container sector and needs a call of its own.
        while (len < n && idx + 1 < chain.size() && chain[idx + 1] == chain[idx] + 1 &&
               uint64_t(chain[idx + 1]) * kMiniSectorSize / ss == uint64_t(first) * kMiniSectorSize / ss) {
            len += std::min<size_t>(n - len, kMiniSectorSize);
            ++idx;
        }
        if (!miniIoL(first, within, p, len, write)) return false;
        p += len;
        pos += len;
        n -= len;
    }
    return true;
}

// Transfers n bytes at pos along a chain of full sectors, joining neighbours into one call. The
// shift and the mask rely on ss being 1 << shift: with 512-byte sectors, pos 1000 is byte 488 of
// chain[1]. If the chain proves too short the result is false, though earlier pieces may already
// have been transferred.
bool StorageImpl::regularIo(const std::vector<uint32_t>& chain, uint64_t pos, void* buf, size_t n, bool write)
{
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
        p += len;
        pos += len;
        n -= len;
    }
    return true;
}

// Reads up to n bytes from the start of a stream and returns how many, which is fewer than n for a
// shorter stream, or -1 on failure. The size alone decides whether the stream's links are looked
// up in the FAT or in the mini FAT.
int64_t StorageImpl::readStreamStartL(const DirEntry& d, void* buffer, size_t n, uint64_t* streamSize)
{
    if (d.type != kTypeStream) return -1;
    if (streamSize) *streamSize = d.size;
    n = size_t(std::min<uint64_t>(n, d.size));
    if (n == 0) return 0;
    std::vector<uint32_t> chain;
    if (d.size >= kMiniCutoff) {
        const uint32_t bound = uint32_t(std::min<size_t>(fat.size(), sectorsInFile()));
        const size_t need = (n + ss - 1) / ss;
        // Just the sectors to be read are walked, 2 for 1000 bytes at 512 each; walk accepts a
        // chain that ends early, hence the separate length test.
        if (!walk(fat, d.start, need, bound, chain, nullptr) || chain.size() < need) return -1;
        return regularIo(chain, 0, buffer, n, false) ? int64_t(n) : -1;
    }
    const size_t need = (n + kMiniSectorSize - 1) / kMiniSectorSize;
    const uint32_t bound = uint32_t(std::min<uint64_t>(miniFat.size(), dir[0].size / kMiniSectorSize));
    if (!walk(miniFat, d.start, need, bound, chain, nullptr) || chain.size() < need) return -1;
    return miniChainIoL(chain, 0, buffer, n, false) ? int64_t(n) : -1;
}

// Does the work of the mini branch of readStreamStartL without using miniFat or dir, reading just
// the table sectors it needs. It checks neither the type nor the size against kMiniCutoff, so d
// must be a stream kept in mini sectors. It overwrites miniStreamChain, usually with no more than
// the first part of the container's chain.
int64_t StorageImpl::peekMiniStart(const DirEntry& root, const DirEntry& d, void* buffer, size_t n)
{
    n = size_t(std::min<uint64_t>(n, d.size));
    if (n == 0) return 0;
    const uint32_t bound = chainBound();
    // The mini FAT's sectors, and of them only those the stream's first links are in.
    const uint32_t miniFatSectors = headerGet32(header::kMiniFatSectorCount);
    std::vector<uint32_t> tableChain;
    if (!walk(fat, headerGet32(header::kFirstMiniFatSector), miniFatSectors, bound, tableChain, nullptr)) return -1;
    const uint64_t miniSectors =
        std::min<uint64_t>(uint64_t(tableChain.size()) * perSector(), root.size / kMiniSectorSize);
    std::map<uint32_t, std::vector<uint8_t>> tableSectors;
    auto nextOf = [&](uint32_t m, uint32_t& next) {
        const uint32_t j = m / perSector();
        auto it = tableSectors.find(j);
        if (it == tableSectors.end()) {
            std::vector<uint8_t> raw(ss);
            if (!io->readAt(sectorOffset(tableChain[j]), raw.data(), ss)) return false;
            it = tableSectors.emplace(j, std::move(raw)).first;
        }
        next = get32(it->second.data() + kSectorNumberSize * (m % perSector()));
        return true;
    };
    const size_t need = (n + kMiniSectorSize - 1) / kMiniSectorSize;
    std::vector<uint32_t> chain;
    uint32_t m = d.start;
    while (chain.size() < need) {
        // The bound also keeps the table lookup in nextOf inside tableChain, and it stops a chain
        // that ends too soon. The linear search for repeats grows with the square of the sectors
        // read, which suits short starts.
        if (m >= miniSectors || std::find(chain.begin(), chain.end(), m) != chain.end()) return -1;
        chain.push_back(m);
        // The link of the last mini sector needed is not looked up, which can save reading another
        // table sector.
        if (chain.size() < need && !nextOf(m, m)) return -1;
    }
    // The container's sectors up to the last one those mini sectors lie in.
    const uint64_t last = uint64_t(*std::max_element(chain.begin(), chain.end())) * kMiniSectorSize / ss;
    if (!walk(fat, root.start, size_t(last) + 1, bound, miniStreamChain, nullptr)) return -1;
    return miniChainIoL(chain, 0, buffer, n, false) ? int64_t(n) : -1;
}

}  // namespace folivo::cfb
