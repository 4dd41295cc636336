// A stream of a compound storage: reads, writes, resizing and rewriting, in the order that
// keeps the file openable (see compound_storage.cpp).
#include <algorithm>
#include <cstring>

#include "store/compound/compound_storage.h"
#include "store/compound/storage_impl.h"

namespace folivo::cfb {

CompoundStream::CompoundStream(std::shared_ptr<CompoundStorage> storage, uint32_t entry, std::string name,
                               Access access)
    : storage_(std::move(storage)), entry_(entry), name_(std::move(name)), access_(access)
{}

CompoundStream::~CompoundStream()
{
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

uint64_t CompoundStream::position() const
{
    std::lock_guard lock(mutex_);
    return pos_;
}

uint64_t CompoundStream::size() const
{
    std::lock_guard lock(mutex_);
    return size_;
}

int64_t CompoundStream::seek(int64_t offset, Whence whence)
{
    std::lock_guard lock(mutex_);
    int64_t base = whence == Whence::Begin ? 0 : whence == Whence::Current ? int64_t(pos_) : int64_t(size_);
    int64_t p = base + offset;
    if (p < 0) return -1;
    pos_ = uint64_t(p);
    return p;
}

int64_t CompoundStream::read(void* buffer, size_t n)
{
    std::lock_guard lock(mutex_);
    StorageImpl& s = *storage_->impl_;
    if (pos_ >= size_) return 0;
    n = size_t(std::min<uint64_t>(n, size_ - pos_));
    if (!mini_) {
        if (!s.regularIo(chain_, pos_, buffer, n, false)) return -1;
    } else {
        std::lock_guard slock(s.m);
        if (!s.miniChainIoL(chain_, pos_, buffer, n, false)) return -1;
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

    bool commitEntryL(uint64_t newSize)
    {
        DirEntry& d = s.dir[entry];
        d.size = newSize;
        d.start = chain.empty() ? kEndOfChain : chain[0];
        size = newSize;
        persisted = newSize;
        return s.writeDirEntryL(entry);
    }

    // Writes bytes [pos, pos + n) of a regular stream whose chain holds bytes [0, size).
    bool writeRegular(uint64_t pos, const uint8_t* data, size_t n)
    {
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
        // between loses only bytes of a page that is incomplete anyway. A stream leaving the mini
        // stream moves even when its first regular sector has its first mini sector's number.
        std::lock_guard lock(s.m);
        const bool entryNamesMini = s.dir[entry].size < kMiniCutoff;
        if (entryNamesMini || s.dir[entry].start != chain[0] || newSize - persisted >= (1u << 20)) {
            if (!s.flushFatL()) return false;
            return commitEntryL(newSize);
        }
        return true;
    }

    bool writeMiniL(uint64_t pos, const uint8_t* data, size_t n)
    {
        uint64_t newSize = std::max<uint64_t>(size, pos + n);
        size_t need = size_t((newSize + kMiniSectorSize - 1) / kMiniSectorSize);
        if (chain.size() < need && !s.allocMiniL(need - chain.size(), chain)) return false;
        if (!s.miniChainIoL(chain, pos, const_cast<uint8_t*>(data), n, true)) return false;
        if (!s.flushFatL() || !s.flushMiniFatL()) return false;
        mini = true;
        return commitEntryL(newSize);
    }

    bool readAllL(std::vector<uint8_t>& out, uint64_t count)
    {
        out.resize(size_t(count));
        return s.miniChainIoL(chain, 0, out.data(), out.size(), false);
    }

    // Write at pos <= size.
    bool write(uint64_t pos, const uint8_t* data, size_t n)
    {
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

    bool readRange(uint64_t from, uint64_t to, std::vector<uint8_t>& out)
    {
        out.resize(size_t(to - from));
        if (to <= from) return true;
        if (!mini) return s.regularIo(chain, from, out.data(), out.size(), false);
        std::lock_guard lock(s.m);
        return s.miniChainIoL(chain, from, out.data(), out.size(), false);
    }

    bool rewrite(const uint8_t* data, size_t n)
    {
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
            if (oldMini)
                s.freeMiniL(x);
            else
                s.freeL(x);
        }
        return s.flushFatL() && s.flushMiniFatL();
    }

    bool shrink(uint64_t newSize)
    {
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

int64_t CompoundStream::write(const void* buffer, size_t n)
{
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

bool CompoundStream::setSize(uint64_t newSize)
{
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

bool CompoundStream::rewrite(const void* buffer, size_t n)
{
    std::lock_guard lock(mutex_);
    if (access_ != Access::ReadWrite) return false;
    StreamOps ops{*this, *storage_->impl_, chain_, mini_, size_, entry_, persisted_};
    return ops.rewrite(static_cast<const uint8_t*>(buffer), n) && (pos_ = n, true);
}

int64_t CompoundStream::copyTo(CompoundStream& target, uint64_t count)
{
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
