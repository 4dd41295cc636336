// libFuzzer target: an arbitrary byte string as the reading places file, read as the program
// reads it at start-up. What was read is within bounds and, saved and read again, comes back the
// same. Bytes after a NUL (which no places file holds) are a place remembered before saving.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "store/reading_place.h"
#include "tests/fuzz/fuzz_work_dir.h"

using namespace folivo;

namespace {

const std::string& workFile()
{
    static const std::string* file = new std::string(fuzz::workDir() + "/ReadingPlaces");
    return *file;
}

// The place's fields as raw bytes (missing ones zero), as a caller could hand any values over.
ReadingPlace placeOf(std::string_view bytes)
{
    char raw[4 + 4 + 1 + 3 * 8] = {};
    std::memcpy(raw, bytes.data(), std::min(bytes.size(), sizeof raw));
    int32_t entry = 0, zoomEntry = 0;
    std::memcpy(&entry, raw, 4);
    std::memcpy(&zoomEntry, raw + 4, 4);
    ReadingPlace p;
    p.entry = entry;
    p.zoomEntry = zoomEntry;
    p.fitted = raw[8] & 1;
    std::memcpy(&p.zoom, raw + 9, 8);
    std::memcpy(&p.across, raw + 17, 8);
    std::memcpy(&p.down, raw + 25, 8);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string_view file = input.substr(0, nul);
    {
        std::ofstream out(workFile(), std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    ReadingPlaces places(workFile());
    places.load();
    if (places.size() > kMaxReadingPlaces) abort();
    const std::string key = "id:66757a7a-1";
    if (nul != std::string_view::npos) places.remember(key, placeOf(input.substr(nul + 1)));
    const std::string written = places.serialize();
    if (written.size() > kMaxReadingPlacesFile) abort();
    if (!places.save()) abort();

    ReadingPlaces again(workFile());
    again.load();
    if (again.size() != places.size() || again.serialize() != written) abort();
    if (again.find(key) != places.find(key)) abort();
    return 0;
}
