// The Quisk library as the viewer finds it: it loads on its own, its only export is PlugInMain,
// and it needs neither Qt nor the program's libraries (read from its ELF dynamic tables).
#include <dlfcn.h>
#include <elf.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string kQuisk = FOLIVO_BIN_DIR "/plugins/quisk.so";

struct DynamicInfo {
    std::set<std::string> exports;  // defined global and weak symbols
    std::set<std::string> needed;   // DT_NEEDED libraries
};

// Walks the section headers of a 64-bit ELF file without loading the library. A file that is
// missing, too short or of another format gives two empty sets, not an error, so callers must tell
// "nothing read" from "nothing found".
DynamicInfo readDynamic(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    DynamicInfo info;
    if (bytes.size() < sizeof(Elf64_Ehdr)) return info;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
    if (std::string(reinterpret_cast<const char*>(eh->e_ident), 4) != "\x7f"
                                                                      "ELF" ||
        eh->e_ident[EI_CLASS] != ELFCLASS64)
        return info;
    auto section = [&](int i) {
        return reinterpret_cast<const Elf64_Shdr*>(bytes.data() + eh->e_shoff + i * eh->e_shentsize);
    };
    // Subtracts rather than adding offset and size, since a huge size could wrap the sum round to
    // a small number. With 100 bytes, offset 90 and size 20 fail because 20 is more than the 10
    // left.
    auto inFile = [&](std::size_t off, std::size_t size) { return off <= bytes.size() && size <= bytes.size() - off; };
    if (!inFile(eh->e_shoff, std::size_t(eh->e_shnum) * eh->e_shentsize)) return info;
    for (int i = 0; i < eh->e_shnum; ++i) {
        const Elf64_Shdr* sh = section(i);
        if (sh->sh_type != SHT_DYNSYM && sh->sh_type != SHT_DYNAMIC) continue;
        // For both section types sh_link is the index of the string table that holds their names.
        const Elf64_Shdr* strings = section(static_cast<int>(sh->sh_link));
        if (!inFile(sh->sh_offset, sh->sh_size) || !inFile(strings->sh_offset, strings->sh_size)) continue;
        const char* str = bytes.data() + strings->sh_offset;
        if (sh->sh_type == SHT_DYNSYM) {
            const auto* sym = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sh->sh_offset);
            for (std::size_t k = 0; k < sh->sh_size / sizeof(Elf64_Sym); ++k) {
                const int bind = ELF64_ST_BIND(sym[k].st_info);
                // Undefined symbols are imports, and a zero st_name means the symbol has no name.
                if (sym[k].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK) && sym[k].st_name)
                    info.exports.insert(str + sym[k].st_name);
            }
        } else {
            const auto* dyn = reinterpret_cast<const Elf64_Dyn*>(bytes.data() + sh->sh_offset);
            // DT_NULL ends the table, and the section may hold unused entries after it.
            for (std::size_t k = 0; k < sh->sh_size / sizeof(Elf64_Dyn) && dyn[k].d_tag != DT_NULL; ++k)
                if (dyn[k].d_tag == DT_NEEDED) info.needed.insert(str + dyn[k].d_un.d_val);
        }
    }
    return info;
}

TEST(QuiskLibrary, ExportsOnlyPlugInMainAndLinksNoQt)
{
    const DynamicInfo info = readDynamic(kQuisk);
    EXPECT_EQ(info.exports, std::set<std::string>{"PlugInMain"});
    // With an empty set the loop below would pass without checking a single library.
    ASSERT_FALSE(info.needed.empty());
    for (const std::string& lib : info.needed) {
        EXPECT_EQ(lib.find("Qt"), std::string::npos) << lib;
        EXPECT_EQ(lib.find("poppler"), std::string::npos) << lib;
    }
}

TEST(QuiskLibrary, LoadsOnItsOwn)
{
    // RTLD_NOW resolves all symbols during the load, so an undefined function fails here and not
    // at its first call.
    void* lib = dlopen(kQuisk.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(lib) << dlerror();
    EXPECT_TRUE(dlsym(lib, "PlugInMain"));
    dlclose(lib);
}

}  // namespace
