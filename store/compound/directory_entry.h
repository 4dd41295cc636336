// One directory entry, as held in memory, read from and written to its 128 bytes
// (direntry:: in compound_format.h).
#pragma once

#include <cstdint>
#include <string>

#include "store/compound/compound_format.h"

namespace folivo::cfb {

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

    void parse(const uint8_t* p, int version);
    void serialize(uint8_t* p) const;
};
static_assert(sizeof DirEntry::clsid == direntry::kState - direntry::kClsid);

}  // namespace folivo::cfb
