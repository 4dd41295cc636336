// The compound file's on-disk format: special sector numbers, sizes, entry types, the layout of
// the header and of a directory entry, and the little-endian reads and writes every structure
// of the file goes through.
#pragma once

#include <cstddef>
#include <cstdint>

namespace folivo::cfb {

inline constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;
inline constexpr uint32_t kDifSect = 0xFFFFFFFC;
inline constexpr uint32_t kFatSect = 0xFFFFFFFD;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kFreeSect = 0xFFFFFFFF;
inline constexpr uint32_t kNoStream = 0xFFFFFFFF;
inline constexpr uint32_t kMiniCutoff = 4096;
inline constexpr uint32_t kHeaderDifatCount = 109;
inline constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// What the header's fixed fields hold. Version 3 files have 512-byte sectors, version 4 files
// 4096-byte ones; both have 64-byte mini sectors.
inline constexpr uint16_t kMinorVersion = 0x003E;
inline constexpr uint16_t kByteOrderMark = 0xFFFE;  // little-endian
inline constexpr uint16_t kVersion3 = 3;
inline constexpr uint16_t kVersion4 = 4;
inline constexpr uint16_t kVersion3SectorShift = 9;
inline constexpr uint16_t kVersion4SectorShift = 12;
inline constexpr uint16_t kMiniSectorShift = 6;
inline constexpr uint32_t kMiniSectorSize = 1u << kMiniSectorShift;
static_assert(kMiniSectorSize == 64);

// The sector tables (FAT, mini FAT, DIFAT) are arrays of 32-bit sector numbers; a DIFAT sector
// ends with the number of the next DIFAT sector.
inline constexpr uint32_t kSectorNumberSize = 4;

// The header: the first 512 bytes of the file. Its sector-sized slot is sector -1, so sector s
// starts at (s + 1) << shift.
namespace header {
inline constexpr size_t kSignature = 0;            // 8 bytes, cfb::kSignature
inline constexpr size_t kClsid = 8;                // 16 bytes, zero
inline constexpr size_t kMinorVersion = 24;        // 16 bits
inline constexpr size_t kMajorVersion = 26;        // 16 bits: 3 or 4
inline constexpr size_t kByteOrder = 28;           // 16 bits
inline constexpr size_t kSectorShift = 30;         // 16 bits
inline constexpr size_t kMiniSectorShift = 32;     // 16 bits
inline constexpr size_t kReserved = 34;            // 6 bytes
inline constexpr size_t kDirSectorCount = 40;      // 32 bits, version 4 only (0 in version 3)
inline constexpr size_t kFatSectorCount = 44;      // 32 bits
inline constexpr size_t kFirstDirSector = 48;      // 32 bits
inline constexpr size_t kTransaction = 52;         // 32 bits
inline constexpr size_t kMiniCutoff = 56;          // 32 bits, cfb::kMiniCutoff
inline constexpr size_t kFirstMiniFatSector = 60;  // 32 bits
inline constexpr size_t kMiniFatSectorCount = 64;  // 32 bits
inline constexpr size_t kFirstDifatSector = 68;    // 32 bits
inline constexpr size_t kDifatSectorCount = 72;    // 32 bits
inline constexpr size_t kDifat = 76;               // the first kHeaderDifatCount FAT sectors
inline constexpr size_t kSize = 512;

static_assert(kClsid == kSignature + sizeof cfb::kSignature);
static_assert(kMinorVersion == kClsid + 16);
static_assert(kMajorVersion == kMinorVersion + 2);
static_assert(kByteOrder == kMajorVersion + 2);
static_assert(kSectorShift == kByteOrder + 2);
static_assert(kMiniSectorShift == kSectorShift + 2);
static_assert(kReserved == kMiniSectorShift + 2);
static_assert(kDirSectorCount == kReserved + 6);
static_assert(kFatSectorCount == kDirSectorCount + 4);
static_assert(kFirstDirSector == kFatSectorCount + 4);
static_assert(kTransaction == kFirstDirSector + 4);
static_assert(kMiniCutoff == kTransaction + 4);
static_assert(kFirstMiniFatSector == kMiniCutoff + 4);
static_assert(kMiniFatSectorCount == kFirstMiniFatSector + 4);
static_assert(kFirstDifatSector == kMiniFatSectorCount + 4);
static_assert(kDifatSectorCount == kFirstDifatSector + 4);
static_assert(kDifat == kDifatSectorCount + 4);
static_assert(kDifat + kHeaderDifatCount * kSectorNumberSize == kSize);
static_assert(kSize == 1u << kVersion3SectorShift);
}  // namespace header

// A directory entry: 128 bytes, four to a version 3 sector.
namespace direntry {
inline constexpr size_t kName = 0;                               // UTF-16LE, zero-terminated
inline constexpr size_t kNameCapacity = 64;                      // bytes, the terminator included
inline constexpr size_t kMaxNameLength = kNameCapacity / 2 - 1;  // code units before it
inline constexpr size_t kNameLength = 64;                        // 16 bits: bytes of the name with its terminator
inline constexpr size_t kType = 66;                              // 8 bits: kType*
inline constexpr size_t kColor = 67;                             // 8 bits: kRed or kBlack
inline constexpr size_t kLeft = 68;                              // 32 bits: sibling entries in the name tree
inline constexpr size_t kRight = 72;                             // 32 bits
inline constexpr size_t kChild = 76;                             // 32 bits: root of a storage's own tree
inline constexpr size_t kClsid = 80;                             // 16 bytes
inline constexpr size_t kState = 96;                             // 32 bits
inline constexpr size_t kCreated = 100;                          // 64 bits
inline constexpr size_t kModified = 108;                         // 64 bits
inline constexpr size_t kStart = 116;                            // 32 bits: first sector (mini sector below the cutoff)
inline constexpr size_t kStreamSize = 120;                       // 64 bits (version 3 files use the low half)
inline constexpr size_t kSize = 128;

static_assert(kMaxNameLength == 31);
static_assert(kNameLength == kName + kNameCapacity);
static_assert(kType == kNameLength + 2);
static_assert(kColor == kType + 1);
static_assert(kLeft == kColor + 1);
static_assert(kRight == kLeft + 4);
static_assert(kChild == kRight + 4);
static_assert(kClsid == kChild + 4);
static_assert(kState == kClsid + 16);
static_assert(kCreated == kState + 4);
static_assert(kModified == kCreated + 8);
static_assert(kStart == kModified + 8);
static_assert(kStreamSize == kStart + 4);
static_assert(kSize == kStreamSize + 8);
}  // namespace direntry

inline constexpr uint32_t kDirEntrySize = direntry::kSize;
static_assert((1u << kVersion3SectorShift) % kDirEntrySize == 0);

inline constexpr uint8_t kTypeEmpty = 0;
inline constexpr uint8_t kTypeStorage = 1;
inline constexpr uint8_t kTypeStream = 2;
inline constexpr uint8_t kTypeRoot = 5;
inline constexpr uint8_t kRed = 0;
inline constexpr uint8_t kBlack = 1;

// The versions we read: each with its own sector size.
inline bool supportedVersion(uint16_t version, uint16_t shift)
{
    return (version == kVersion3 && shift == kVersion3SectorShift) ||
           (version == kVersion4 && shift == kVersion4SectorShift);
}

inline uint16_t get16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t get64(const uint8_t* p)
{
    return get32(p) | (uint64_t(get32(p + 4)) << 32);
}
inline void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v)
{
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}

}  // namespace folivo::cfb
