/*
 * Turns page paths, zoom factors and pixel sizes into the plain values a page view needs. The
 * functions keep no changing state, so they can be called in any order. The zoom list's texts are
 * the one source of its numbers: matching a zoom parses them back.
 */
#include "reader/page_geometry.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace folivo {

std::string pageExtension(std::string_view path)
{
    const size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Searched in the name alone, so a dot in a folder ("a.b/page") is no extension.
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

PageDisplay displayForPath(std::string_view path)
{
    const std::string ext = pageExtension(path);
    if (ext == ".HTM") return PageDisplay::Text;
    if (ext == ".PDF") return PageDisplay::Pdf;
    return PageDisplay::Picture;
}

PageDisplay displayForUsersFile(std::string_view path)
{
    std::string ext = pageExtension(path);
    for (char& c : ext)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    // The raised copy serves only the PDF test; the original path goes on, so ".htm" stays a
    // picture.
    return ext == ".PDF" ? PageDisplay::Pdf : displayForPath(path);
}

const char* zoomEntryText(int entry)
{
    static const char* const texts[kZoomEntryCount] = {"25%",  "50%",  "75%",  "100%",     "125%",
                                                       "150%", "175%", "200%", "适合高度", "适合宽度"};
    // The -1 of an unmatched zoom gives an empty text here.
    return entry >= 0 && entry < kZoomEntryCount ? texts[entry] : "";
}

float zoomFromEntryText(std::string_view text)
{
    std::string digits;
    for (char c : text)
        if (c != '%') digits += c;
    return float(std::strtod(digits.c_str(), nullptr) * 0.01);
}

int zoomEntryFor(float zoom)
{
    // Steps multiply by 1.25 and 0.8, which float does not hold exactly: 1.25 * 0.8 is 100%.
    for (int entry = 0; entry < kZoomFitHeight; ++entry)
        if (std::fabs(zoom - zoomFromEntryText(zoomEntryText(entry))) < 0.0005f) return entry;
    return -1;
}

std::string zoomPercentText(float zoom)
{
    // Rounded to the nearest percent: 2.4414 gives "244%".
    return std::to_string(std::lround(zoom * 100.0f)) + "%";
}

Size2 scrollSizeFor(int w, int h, float zoom)
{
    return {int(float(w) * zoom), int(float(h) * zoom)};
}

Size2 proportionalScroll(Size2 oldSize, Size2 oldPos, Size2 newSize, Size2 client)
{
    auto one = [](int oldS, int oldP, int newS, int clientS) {
        if (oldS == 0 || clientS >= newS) return 0;
        // Widened before multiplying, as 50000 * 50000 overflows an int. Position 250 of 1000
        // becomes 312 of 1250.
        return int(static_cast<long long>(newS) * oldP / oldS);
    };
    return {one(oldSize.width, oldPos.width, newSize.width, client.width),
            one(oldSize.height, oldPos.height, newSize.height, client.height)};
}

float fitZoom(int clientWidth, int clientHeight, int pageWidth, int pageHeight, bool byWidth)
{
    // An empty page gets 100% instead of a division by zero.
    if (byWidth) return pageWidth > 0 ? float(clientWidth) / float(pageWidth) : 1.0f;
    return pageHeight > 0 ? float(clientHeight) / float(pageHeight) : 1.0f;
}

PageNavState pageNavState(int index, int count)
{
    if (count <= 0) return {};
    // The outer pair tests inequality, so index -1 of 5 enables first, next and last, but not
    // prev.
    return {index != 0, index > 0, index < count - 1, count != index + 1};
}

std::string sliderPageText(int pageNumber)
{
    return "  第" + std::to_string(pageNumber) + "页";
}

}  // namespace folivo
