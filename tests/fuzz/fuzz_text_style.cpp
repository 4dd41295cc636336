// libFuzzer target: an arbitrary text page restyled by every rewrite with a style taken from
// the input, and the quoting of the background picture's path in the body tag.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reader/text_style.h"

using namespace folivo;

namespace {

std::string flag(FuzzedDataProvider& in)
{
    return in.ConsumeBool() ? "1" : in.ConsumeRandomLengthString(4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    TextStyle s;
    s.BkPic = in.ConsumeRandomLengthString(64);
    s.BkColor = in.ConsumeRandomLengthString(8);
    s.FontColor = in.ConsumeRandomLengthString(8);
    s.FontName = in.ConsumeRandomLengthString(32);
    s.FontSize = in.ConsumeRandomLengthString(4);
    s.FontWeight = flag(in);
    s.FontStyle = flag(in);
    s.UnderLine = flag(in);
    s.StrikeOut = flag(in);
    const std::string page = in.ConsumeRemainingBytesAsString();

    (void)fontColorToColorRef(s.FontColor);
    const PageLines lines = splitPageLines(page);
    for (auto rewrite : {restylePage, rewriteFont, rewriteBackgroundColor, rewriteBackgroundPicture})
        (void)joinPageLines(rewrite(lines, s));

    // The quoted path can neither end the attribute nor the tag, nor break the line.
    const std::string tag = bodyTagWithBackground(s.BkPic);
    const std::string prefix = "<body background='";
    if (tag.compare(0, prefix.size(), prefix) != 0 || tag.back() != '\'') abort();
    const std::string quoted = tag.substr(prefix.size(), tag.size() - prefix.size() - 1);
    if (quoted.find_first_of("'\"<>\r\n") != std::string::npos) abort();
    return 0;
}
