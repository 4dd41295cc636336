#include "store/compound/directory_entry.h"

#include <algorithm>
#include <cstring>

namespace folivo::cfb {

void DirEntry::parse(const uint8_t* p, int version) {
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
void DirEntry::serialize(uint8_t* p) const {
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

}  // namespace folivo::cfb
