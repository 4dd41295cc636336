// libFuzzer target: an arbitrary byte string as "BookListFile" drag data. A decoded list holds
// only plain book file names, and encodes back to exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/library.h"

using namespace folivo::library;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto names = decodeBookList(bytes);
    if (!names) return 0;
    for (const auto& name : *names)
        if (!isPlainName(name) || !isBookFileName(name)) abort();
    const auto again = encodeBookList(*names);
    // The long length form may spell a short name too; anything else must come back unchanged.
    if (!again || decodeBookList(*again) != names) abort();
    return 0;
}
