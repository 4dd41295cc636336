// The directory: entries written in place, new entries and sectors, and the root's name tree
// (linking, unlinking, rebuilding it balanced).
#include <algorithm>
#include <cstring>
#include <iterator>

#include "store/compound/element_name.h"
#include "store/compound/storage_impl.h"

namespace folivo::cfb {

bool StorageImpl::writeDirEntryL(uint32_t e)
{
    uint32_t perDir = ss / kDirEntrySize;
    uint8_t raw[kDirEntrySize];
    dir[e].serialize(raw);
    return io->writeAt(sectorOffset(dirChain[e / perDir]) + uint64_t(e % perDir) * kDirEntrySize, raw, kDirEntrySize);
}

bool StorageImpl::newDirEntryL(uint32_t& out)
{
    for (uint32_t i : freeEntries) {
        if (!openEntries.count(i)) {
            out = i;
            freeEntries.erase(i);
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
    parentOf.resize(dir.size(), kNoStream);
    for (uint32_t k = out + 1; k < dir.size(); ++k) freeEntries.insert(freeEntries.end(), k);
    if (version == kVersion4 && !writeHeaderL()) return false;
    return true;
}

bool StorageImpl::repairTreeL()
{
    if (!treeDamaged) return true;
    treeDirty = true;
    if (!rebalanceL()) return false;
    treeDamaged = false;
    return true;
}

int StorageImpl::orderL(const std::u16string& a, const std::u16string& b)
{
    ++work.nameComparisons;
    return compareNames(a, b);
}

bool StorageImpl::linkL(uint32_t e)
{
    if (!repairTreeL()) return false;
    // In a sound tree the new name's place is the free right link of its predecessor or the free
    // left link of its successor (of two neighbours one lies below the other, and the lower one
    // has that link free): found in the index, not by walking a tree that is only balanced at
    // commit and grows into a chain when names arrive in order.
    uint32_t at = kNoStream;
    uint32_t* link = nullptr;
    const auto after = children.lower_bound(upperName(dir[e].name));
    if (after != children.begin() && dir[std::prev(after)->second].right == kNoStream) {
        at = std::prev(after)->second;
        link = &dir[at].right;
    } else if (after != children.end() && dir[after->second].left == kNoStream) {
        at = after->second;
        link = &dir[at].left;
    } else if (children.empty() && dir[0].child == kNoStream) {
        at = 0;
        link = &dir[0].child;
    }
    if (!link) {
        // The index and the tree disagree: place it by walking from the root.
        at = dir[0].child;
        for (size_t steps = 0; at != kNoStream && steps <= dir.size(); ++steps) {
            uint32_t& next = orderL(dir[e].name, dir[at].name) < 0 ? dir[at].left : dir[at].right;
            if (next == kNoStream || next >= dir.size()) {
                link = &next;
                break;
            }
            at = next;
        }
        if (!link) return false;
    }
    *link = e;
    parentOf[e] = at;
    if (at != 0) treeDirty = true;
    return writeDirEntryL(at);
}

bool StorageImpl::unlinkL(uint32_t e)
{
    if (!repairTreeL()) return false;
    uint32_t parent = parentOf[e];
    const bool parentKnown =
        parent == 0 ? dir[0].child == e : parent < dir.size() && (dir[parent].left == e || dir[parent].right == e);
    if (!parentKnown) {
        parent = 0;
        uint32_t cur = dir[0].child;
        for (size_t steps = 0; cur != e; ++steps) {
            if (cur == kNoStream || cur >= dir.size() || steps > dir.size()) return false;
            parent = cur;
            cur = orderL(dir[e].name, dir[cur].name) < 0 ? dir[cur].left : dir[cur].right;
        }
    }
    uint32_t l = dir[e].left, r = dir[e].right;
    uint32_t replacement;
    if (l == kNoStream) {
        replacement = r;
    } else if (r == kNoStream) {
        replacement = l;
    } else {
        // The largest node of the left subtree is e's predecessor by name.
        uint32_t m = kNoStream;
        const auto it = children.find(upperName(dir[e].name));
        if (it != children.end() && it != children.begin()) m = std::prev(it)->second;
        if (m == kNoStream || dir[m].right != kNoStream) {
            m = l;
            for (size_t steps = 0; dir[m].right != kNoStream && steps <= dir.size(); ++steps) m = dir[m].right;
        }
        dir[m].right = r;
        parentOf[r] = m;
        if (!writeDirEntryL(m)) return false;
        replacement = l;
    }
    if (replacement != kNoStream) parentOf[replacement] = parent;
    uint32_t& from = parent == 0 ? dir[0].child : dir[parent].left == e ? dir[parent].left : dir[parent].right;
    from = replacement;
    if (!writeDirEntryL(parent)) return false;
    parentOf[e] = kNoStream;
    treeDirty = true;
    return true;
}

uint32_t StorageImpl::buildTree(const std::vector<uint32_t>& sorted, size_t lo, size_t hi, int depth, int redDepth)
{
    if (lo >= hi) return kNoStream;
    size_t mid = lo + (hi - lo) / 2;
    uint32_t e = sorted[mid];
    dir[e].left = buildTree(sorted, lo, mid, depth + 1, redDepth);
    dir[e].right = buildTree(sorted, mid + 1, hi, depth + 1, redDepth);
    dir[e].color = depth == redDepth ? kRed : kBlack;
    for (uint32_t c : {dir[e].left, dir[e].right})
        if (c != kNoStream) parentOf[c] = e;
    return e;
}

bool StorageImpl::rebalanceL()
{
    if (!treeDirty) return true;
    std::vector<uint32_t> sorted;  // the index is in the tree's order
    sorted.reserve(children.size());
    for (auto& [upper, e] : children) sorted.push_back(e);
    size_t n = sorted.size();
    int depth = 0;
    while ((size_t(1) << (depth + 1)) - 1 < n) ++depth;  // deepest level index
    bool perfect = ((size_t(1) << (depth + 1)) - 1) == n;
    dir[0].child = buildTree(sorted, 0, n, 0, perfect ? -1 : depth);
    if (dir[0].child != kNoStream) parentOf[dir[0].child] = 0;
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

bool StorageImpl::findAlongTree(const std::u16string& name, DirEntry& root, DirEntry& out)
{
    const uint32_t perDir = ss / kDirEntrySize;
    const uint32_t bound = chainBound();
    // The directory's sectors as far as followed: entry e lies in sector e / perDir of the chain.
    std::vector<uint32_t> chain;
    ChainLoopCheck loop;
    auto follow = [&](uint32_t s) {
        // The end of the chain, a link out of the file, or a loop.
        if (s >= bound || loop.seen(s)) return false;
        chain.push_back(s);
        return true;
    };
    auto readEntry = [&](uint32_t e, DirEntry& d) {
        const uint32_t k = e / perDir;
        if (chain.empty() && !follow(get32(headerRaw + header::kFirstDirSector))) return false;
        while (chain.size() <= k)
            if (!loadFatFor(chain.back(), nullptr) || !follow(fat[chain.back()])) return false;
        uint8_t raw[kDirEntrySize];
        if (!io->readAt(sectorOffset(chain[k]) + uint64_t(e % perDir) * kDirEntrySize, raw, sizeof raw)) return false;
        d.parse(raw, version);
        return true;
    };
    if (!readEntry(0, root) || root.type != kTypeRoot) return false;
    DirEntry at = root;
    // A sound tree is a red-black tree, at most 64 levels deep for any number of entries a file
    // can hold; a way longer than that goes round in a damaged one.
    uint32_t e = at.child;
    for (int depth = 0; e != kNoStream && depth < 64; ++depth) {
        if (e == 0 || !readEntry(e, at)) return false;
        const int order = compareNames(name, at.name);
        if (order == 0) {
            // A loop not caught yet may have given an entry of another sector.
            if (at.type != kTypeStream || repeatsASector(chain)) return false;
            out = at;
            return true;
        }
        e = order < 0 ? at.left : at.right;
    }
    return false;
}

}  // namespace folivo::cfb
