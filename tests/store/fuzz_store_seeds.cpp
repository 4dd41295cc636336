// Writes the seed files of fuzz_store into a folder: a sound compound file, the damaged variants
// the store tests open (bad header fields, FAT loops, directory cycles and entries pointing
// outside, sizes beyond the file, truncations), a version 4 file, a small book with a catalog and
// pages, and "Tree" stream contents. Usage: fuzz_store_seeds FOLDER
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "store/book_file.h"
#include "store/compound/compound_storage.h"
#include "test_support.h"

using namespace folivo;

namespace {

using folivo::test::pattern;

// Callers let the scope that holds the storage or book end first, so the copy is taken after that
// handle is gone.
std::string image(const std::shared_ptr<cfb::MemoryLockBytes>& bytes)
{
    auto v = bytes->bytes();
    return std::string(v.begin(), v.end());
}

// Stores the value in host byte order, which matches the little-endian format on a little-endian
// machine. An offset that would run past the end is ignored, leaving the string as it was.
void put32(std::string& s, size_t off, uint32_t v)
{
    if (off + 4 <= s.size()) memcpy(s.data() + off, &v, 4);
}
void put16(std::string& s, size_t off, uint16_t v)
{
    if (off + 2 <= s.size()) memcpy(s.data() + off, &v, 2);
}

// Two streams: "Big" in regular sectors, "Small" in the mini stream.
std::string soundFile()
{
    auto bytes = cfb::MemoryLockBytes::create();
    {
        auto stg = cfb::CompoundStorage::createOnLockBytes(bytes);
        // 5000 bytes lies above the format's 4096-byte mini stream cutoff and the 3 bytes of
        // "Small" below it, so one file covers both kinds of storage.
        std::string big = pattern(5000, 5);
        stg->createStream("Big")->write(big.data(), big.size());
        stg->createStream("Small")->write("abc", 3);
    }
    return image(bytes);
}

// A book with a two-entry catalog, a server address, one image page and one compressed text page.
std::string smallBook(std::string* tree)
{
    auto bytes = cfb::MemoryLockBytes::create();
    {
        auto book = BookFile::createInMemory(bytes);
        book->header.version = 0x0300;
        // Five bytes, so the terminating zero is copied along with the four letters.
        memcpy(book->header.title, "Seed", 5);
        book->header.flags = kBookHasText | kBookHasImages;
        book->entries.resize(2);
        for (uint32_t i = 0; i < 2; ++i) {
            auto& e = book->entries[i];
            e.level = uint8_t(i);
            snprintf(e.title, sizeof e.title, "Entry %u", i + 1);
            e.flags = kEntryHasPage;
            e.present = 1;
        }
        book->header.entryCount = 2;
        book->writeCatalog();
        book->writeUrl("127.0.0.1:8080/book");
        book->writePage(PageKind::Image, 0, pageFormatForExtension("PNG"), pattern(700, 2));
        std::string text(3000, 'a');
        book->writePage(PageKind::Text, 1, pageFormatForExtension("HTM"), text);
        encodeCatalog(book->header, book->entries, *tree);
    }
    return image(bytes);
}

// Version 4: 4096-byte sectors; FAT in sector 0, directory in 1, "Data" (5000 bytes) in 2..3,
// mini FAT in 4 and the mini stream in 5 holding "Tiny" (10 bytes).
std::string version4File()
{
    const size_t ss = 4096;
    // The header takes one full 4096-byte block and sectors 0 to 5 the other six, so sector n
    // starts at (n + 1) * ss.
    std::string f(ss * 7, '\0');
    const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    memcpy(f.data(), sig, 8);
    put16(f, 24, 0x3E);
    put16(f, 26, 4);
    put16(f, 28, 0xFFFE);
    // Sector sizes are stored as powers of two: 1 << 12 is 4096, and the 6 below gives 64-byte
    // mini sectors.
    put16(f, 30, 12);
    put16(f, 32, 6);
    put32(f, 40, 1);
    put32(f, 44, 1);
    put32(f, 48, 1);
    put32(f, 56, 4096);
    put32(f, 60, 4);
    put32(f, 64, 1);
    put32(f, 68, 0xFFFFFFFE);
    // The 109 slots run from offset 76 to 512. Only the first is used, naming sector 0 as the FAT;
    // the rest are marked free.
    for (int i = 0; i < 109; ++i) put32(f, 76 + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
    const size_t fat = ss, dir = 2 * ss, minifat = 5 * ss;
    for (uint32_t i = 0; i < 1024; ++i) put32(f, fat + 4 * i, 0xFFFFFFFF), put32(f, minifat + 4 * i, 0xFFFFFFFF);
    // One link per sector: 0 is marked as the FAT itself, 2 leads to 3 because 5000 bytes need two
    // sectors, and 1, 3, 4 and 5 each end a chain.
    const uint32_t chain[6] = {0xFFFFFFFD, 0xFFFFFFFE, 3, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE};
    for (int i = 0; i < 6; ++i) put32(f, fat + 4 * i, chain[i]);
    put32(f, minifat, 0xFFFFFFFE);
    // 32 entries of 128 bytes fill the directory sector. Their left, right and child links must be
    // set to "none", since a zero would refer to entry 0.
    for (int e = 0; e < 32; ++e)
        for (int o : {68, 72, 76}) put32(f, dir + 128 * e + o, 0xFFFFFFFF);
    auto entry = [&](int e, const char* name, uint8_t type, uint32_t start, uint32_t size) {
        size_t o = dir + 128 * e, n = 0;
        for (; name[n]; ++n) put16(f, o + 2 * n, uint16_t(name[n]));
        // The length is in bytes and includes the terminator, so "Data" gives (4 + 1) * 2 = 10.
        // The terminator itself is already there from the zero fill.
        put16(f, o + 64, uint16_t((n + 1) * 2));
        f[o + 66] = char(type);
        f[o + 67] = 1;
        put32(f, o + 116, start);
        put32(f, o + 120, size);
    };
    // For the root, start and size describe the mini stream: sector 5, 64 bytes, which is one mini
    // sector.
    entry(0, "Root Entry", 5, 5, 64);
    entry(1, "Data", 2, 2, 5000);
    // At 10 bytes this is under the cutoff, so start 0 counts mini sectors, not regular ones.
    entry(2, "Tiny", 2, 0, 10);
    put32(f, dir + 76, 1);        // root -> Data
    put32(f, dir + 128 + 72, 2);  // Data.right = Tiny
    for (int i = 0; i < 5000; ++i) f[3 * ss + i] = char(i * 7);
    memcpy(f.data() + 6 * ss, "0123456789", 10);
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int written = 0;
    // Counts only files whose stream is still good after the write, so a folder that cannot be
    // opened adds nothing.
    auto save = [&](const std::string& name, const std::string& data) {
        std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
        out.write(data.data(), std::streamsize(data.size()));
        written += out.good() ? 1 : 0;
    };

    const std::string good = soundFile();
    // The directory's first sector is read from the header at offset 48, so the damage below
    // follows wherever the writer put it.
    uint32_t dirStart;
    memcpy(&dirStart, good.data() + 48, 4);
    // Assumes 512-byte sectors after a 512-byte header: sector 1 would start at 1024.
    const size_t dirOff = (size_t(dirStart) + 1) * 512;
    struct Damage {
        const char* name;
        std::function<void(std::string&)> apply;
    } damages[] = {
        {"truncated-header", [](std::string& s) { s.resize(300); }},
        {"truncated-body", [](std::string& s) { s.resize(s.size() / 2); }},
        {"fat-sector-outside", [](std::string& s) { put32(s, 76, 0x00FFFFFF); }},
        {"huge-fat-count", [](std::string& s) { put32(s, 44, 0x7FFFFFFF); }},
        {"directory-start-outside", [](std::string& s) { put32(s, 48, 0x00FFFFFF); }},
        {"fat-loop",
         [](std::string& s) {
             // Taking sector 0 as the FAT, sector 2 now links to itself and 3 links to 2, so a
             // chain entering either never ends.
             put32(s, 512 + 4 * 2, 2);
             put32(s, 512 + 4 * 3, 2);
         }},
        {"fat-self-loops",
         [](std::string& s) {
             for (uint32_t i = 0; i < 128; ++i) put32(s, 512 + 4 * i, i);
         }},
        {"directory-cycle",
         [&](std::string& s) {
             put32(s, dirOff + 128 + 68, 1);
             put32(s, dirOff + 128 + 72, 1);
         }},
        {"sibling-cycle",
         [&](std::string& s) {
             // Entry 1 names 2 as its right sibling and 2 names 1 as its left, a loop that takes
             // two steps to close.
             put32(s, dirOff + 128 + 72, 2);
             put32(s, dirOff + 256 + 68, 1);
         }},
        {"directory-points-outside", [&](std::string& s) { put32(s, dirOff + 76, 5000); }},
        {"stream-size-beyond-file",
         [&](std::string& s) {
             for (int e = 1; e < 4; ++e) put32(s, dirOff + 128 * e + 120, 0x7FFFFFF0);
         }},
        {"random-bytes",
         [](std::string& s) {
             // The fixed seed repeats the same damage on each run. Starting at 512 keeps the
             // header intact, so the file still gets past the header checks.
             std::mt19937 rng(1);
             for (size_t i = 512; i < s.size(); i += 7) s[i] = char(rng());
         }},
    };
    save("sound", good);
    for (auto& d : damages) {
        std::string bad = good;
        d.apply(bad);
        save("damaged-" + std::string(d.name), bad);
    }
    save("version4", version4File());
    std::string tree;
    // Must come before the "tree" save, because this call is what fills that string.
    save("book", smallBook(&tree));
    save("tree", tree);
    // The explicit length 9 is needed: the literal contains zero bytes, and without it the string
    // would stop after the first byte.
    save("tree-damaged-deflate", std::string("\x05\x00\x00\x00\xff\xff\xff\xff\xff", 9));
    printf("%d seed files in %s\n", written, dir.c_str());
    return written > 0 ? 0 : 1;
}
