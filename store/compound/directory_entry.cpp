/*
 * Translates directory entries between their on-disk layout and DirEntry, using the same field
 * offsets both ways; links, type and start sector pass through unchecked, so callers must bound
 * them before following.
 */
#include "store/compound/directory_entry.h"

#include <algorithm>
#include <cstring>

namespace folivo::cfb {

void DirEntry::parse(const uint8_t* p, int version)
{
    using namespace direntry;
    uint16_t nameBytes = get16(p + kNameLength);
    name.clear();
    // The stored length counts bytes including the terminator: 10 gives four characters. A length
    // out of range leaves the name empty instead of reading past its field.
    if (nameBytes >= 2 && nameBytes <= kNameCapacity) {
        for (unsigned i = 0; i + 2 < nameBytes; i += 2) name += char16_t(get16(p + kName + i));
    }
    type = p[kType];
    color = p[kColor];
    left = get32(p + kLeft);
    right = get32(p + kRight);
    child = get32(p + kChild);
    memcpy(clsid, p + kClsid, sizeof clsid);
    state = get32(p + kState);
    ctime = get64(p + kCreated);
    mtime = get64(p + kModified);
    start = get32(p + kStart);
    size = get64(p + kStreamSize);
    // Old writers leave garbage in the high half of a version 3 size.
    if (version == kVersion3) size &= 0xFFFFFFFFu;
}
void DirEntry::serialize(uint8_t* p) const
{
    using namespace direntry;
    // writeDirEntryL passes an uninitialised buffer, and the name loop fills only the characters
    // present.
    memset(p, 0, kDirEntrySize);
    size_t n = std::min<size_t>(name.size(), kMaxNameLength);
    for (size_t i = 0; i < n; ++i) put16(p + kName + 2 * i, name[i]);
    put16(p + kNameLength, type == kTypeEmpty ? 0 : uint16_t((n + 1) * 2));
    p[kType] = type;
    p[kColor] = color;
    put32(p + kLeft, left);
    put32(p + kRight, right);
    put32(p + kChild, child);
    memcpy(p + kClsid, clsid, sizeof clsid);
    put32(p + kState, state);
    put64(p + kCreated, ctime);
    put64(p + kModified, mtime);
    put32(p + kStart, start);
    put64(p + kStreamSize, size);
}

}  // namespace folivo::cfb
