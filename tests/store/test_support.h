// Small helpers shared by the store tests.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace folivo::test {

// n reproducible pseudo-random bytes.
inline std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = char(rng());
    return s;
}

// A fresh folder removed with everything in it at the end of the test.
struct TempDir {
    std::string path;
    TempDir()
    {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/folivo-store-XXXXXX";
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
}

// Reading the directory of a version 3 compound file image (512-byte sectors, FAT sectors
// named in the header), for tests that damage it by hand.
inline uint32_t get32At(const std::string& image, size_t offset)
{
    uint32_t v = 0;
    if (offset + 4 <= image.size()) memcpy(&v, image.data() + offset, 4);
    return v;
}
inline void put32At(std::string& image, size_t offset, uint32_t v)
{
    memcpy(image.data() + offset, &v, 4);
}

// The file offset of every 128-byte directory entry, in entry order.
inline std::vector<size_t> directoryEntryOffsets(const std::string& image)
{
    std::vector<size_t> out;
    uint32_t s = get32At(image, 48);
    for (int guard = 0; s < 109 * 128 && guard < 1000; ++guard) {
        for (size_t k = 0; k < 4; ++k) out.push_back((size_t(s) + 1) * 512 + k * 128);
        size_t fatSector = get32At(image, 76 + 4 * (s / 128));
        s = get32At(image, (fatSector + 1) * 512 + 4 * (s % 128));
    }
    return out;
}

// The entry named `name` (ASCII names only); -1 when there is none.
inline int findDirectoryEntry(const std::string& image, const std::string& name)
{
    std::vector<size_t> offsets = directoryEntryOffsets(image);
    for (size_t i = 0; i < offsets.size(); ++i) {
        size_t o = offsets[i];
        size_t bytes = size_t(uint8_t(image[o + 64])) | size_t(uint8_t(image[o + 65])) << 8;
        std::string n;
        for (size_t k = 0; k + 2 < bytes && k < 64; k += 2) n += image[o + k];
        if (bytes >= 2 && n == name) return int(i);
    }
    return -1;
}

// Exchanges two directory entries' elements (name, type, data) and leaves the tree links (and
// colours) where they are: the name tree keeps its shape but no longer its order.
inline void swapDirectoryElements(std::string& image, int a, int b)
{
    std::vector<size_t> offsets = directoryEntryOffsets(image);
    for (auto [from, to] : {std::pair<size_t, size_t>{0, 67}, {80, 128}}) {
        size_t oa = offsets[size_t(a)] + from, ob = offsets[size_t(b)] + from;
        std::string ea = image.substr(oa, to - from), eb = image.substr(ob, to - from);
        image.replace(oa, to - from, eb);
        image.replace(ob, to - from, ea);
    }
}

}  // namespace folivo::test
