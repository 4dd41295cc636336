// Small helpers shared by the store tests.
#pragma once

#include <stdlib.h>

#include <cctype>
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
    for (size_t guard = 0; s < 109 * 128 && guard < image.size() / 512; ++guard) {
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

// What is wrong with the root's name tree as another reader would check it (empty when
// nothing): every element reached once, names in the directory's order (shorter first, then
// by upper-case code unit; ASCII names), and valid red-black colours.
inline std::string nameTreeProblem(const std::string& image)
{
    const std::vector<size_t> offsets = directoryEntryOffsets(image);
    struct Node {
        std::string name;
        uint8_t type, color;
        uint32_t left, right;
    };
    std::vector<Node> nodes;
    size_t elements = 0;
    for (size_t o : offsets) {
        Node n{};
        const size_t bytes = size_t(uint8_t(image[o + 64])) | size_t(uint8_t(image[o + 65])) << 8;
        for (size_t k = 0; k + 2 < bytes && k < 64; k += 2) n.name += char(toupper(uint8_t(image[o + k])));
        n.type = uint8_t(image[o + 66]);
        n.color = uint8_t(image[o + 67]);
        n.left = get32At(image, o + 68);
        n.right = get32At(image, o + 72);
        nodes.push_back(n);
        if (nodes.size() > 1 && (n.type == 1 || n.type == 2)) ++elements;  // a stream or a storage
    }
    if (nodes.empty()) return "no directory";
    constexpr uint32_t kNil = 0xFFFFFFFF;
    const uint32_t root = get32At(image, offsets[0] + 76);
    if (root != kNil && root < nodes.size() && nodes[root].color != 1) return "the tree's root is red";
    // Depth-first, in order: names strictly increasing, black heights equal, no red under red.
    std::vector<bool> seen(nodes.size(), false);
    struct Step {
        uint32_t e;
        int blacks;
        bool expanded;
    };
    std::vector<Step> todo;
    if (root != kNil) todo.push_back({root, 0, false});
    const std::string* last = nullptr;
    int blackHeight = -1;
    size_t reached = 0;
    auto less = [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    while (!todo.empty()) {
        Step st = todo.back();
        todo.pop_back();
        if (st.e >= nodes.size()) return "a link leads outside the directory";
        const Node& n = nodes[st.e];
        if (st.expanded) {
            if (last && !less(*last, n.name)) return "\"" + n.name + "\" is out of order";
            last = &n.name;
            continue;
        }
        if (seen[st.e]) return "an entry is reached twice";
        seen[st.e] = true;
        ++reached;
        const int blacks = st.blacks + (n.color == 1 ? 1 : 0);
        for (uint32_t c : {n.left, n.right}) {
            if (c == kNil) {
                if (blackHeight < 0) blackHeight = blacks;
                if (blacks != blackHeight) return "black heights differ below \"" + n.name + "\"";
            } else if (c < nodes.size() && n.color == 0 && nodes[c].color == 0) {
                return "red \"" + nodes[c].name + "\" under red \"" + n.name + "\"";
            }
        }
        if (n.right != kNil) todo.push_back({n.right, blacks, false});
        todo.push_back({st.e, blacks, true});
        if (n.left != kNil) todo.push_back({n.left, blacks, false});
    }
    if (reached != elements)
        return std::to_string(reached) + " elements in the tree, " + std::to_string(elements) + " in the directory";
    return "";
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
