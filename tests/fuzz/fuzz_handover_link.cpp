// libFuzzer target: an arbitrary hand-over text, followed as the program follows it. Either it
// is refused and nothing changes, or the session it carries is bound to exactly the server that
// its catalog request, record list, page requests, login and media links go to.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/support/link_servers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const folivo::test::LinkCheck check = folivo::test::checkLink(text);
    if (!check.fault.empty()) {
        std::fprintf(stderr, "%s\n", check.fault.c_str());
        abort();
    }
    return 0;
}
