// libFuzzer target: an arbitrary byte string as the text style's INI file. Every style key is
// looked up, one is set, and the file read back must give the value set while every other key
// keeps the value it had.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "reader/ini_file.h"
#include "tests/fuzz/fuzz_work_dir.h"

using namespace folivo;

namespace {

const char* const kKeys[] = {"BkPic",      "BkColor",   "FontColor", "FontName", "FontSize",
                             "FontWeight", "FontStyle", "UnderLine", "StrikeOut"};

const std::string& workFile()
{
    static const std::string* file = new std::string(fuzz::workDir() + "/FolivoBkConfig.ini");
    return *file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // The first byte picks the key to set and the section; the rest is the file.
    const std::string key = kKeys[data[0] % 9];
    const std::string section = data[0] & 0x80 ? "Other" : "SystemInfo";
    {
        std::ofstream out(workFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
    }
    IniFile ini;
    ini.SetFile(workFile());
    std::string before[9];
    for (int k = 0; k < 9; ++k) before[k] = ini.GetValue(section, kKeys[k], "\x01unset");
    if (!ini.LastOpenOk()) abort();
    if (!ini.SetValue(section, key, "12")) abort();
    IniFile again;
    again.SetFile(workFile());
    for (int k = 0; k < 9; ++k) {
        const std::string got = again.GetValue(section, kKeys[k], "\x01unset");
        if (kKeys[k] == key ? got != "12" : got != before[k]) abort();
    }
    return 0;
}
