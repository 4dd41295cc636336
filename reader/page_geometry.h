// The arithmetic of the page view and its controls, apart from any widget: the zoom list, the
// zoom steps, scroll sizes and positions, the choice of display by extension, and the enabling of
// the status bar's page buttons. No Qt.
#pragma once

#include <string>
#include <string_view>

namespace folivo {

// How the page view shows a file, chosen by its exact extension (case matters: ".htm" is a
// picture file as far as the view is concerned).
enum class PageDisplay { Picture, Text, Pdf };
PageDisplay displayForPath(std::string_view path);
// A user's own file (opened by name, not a page of a book): the same, except that ".pdf" is a
// PDF in any letter case, as people name their PDF files.
PageDisplay displayForUsersFile(std::string_view path);
// The extension from the last "." of the file-name part, dot included; empty when none.
std::string pageExtension(std::string_view path);

// The zoom list of the picture toolbar.
inline constexpr int kZoomEntryCount = 10;
inline constexpr int kZoomEntry100 = 3;
inline constexpr int kZoomFitHeight = 8;
inline constexpr int kZoomFitWidth = 9;
// Entry texts in UTF-8 ("25%" ... "200%", "适合高度", "适合宽度").
const char* zoomEntryText(int entry);
// The zoom an entry's text stands for ("%" removed, times 0.01); 0 for the fit entries.
float zoomFromEntryText(std::string_view text);
// The fixed entry (0-7) that stands for `zoom`, or -1 when the zoom lies between them.
int zoomEntryFor(float zoom);
// A zoom as the list shows one between its entries: "244%".
std::string zoomPercentText(float zoom);

inline constexpr float kZoomInStep = 1.25f;
inline constexpr float kZoomOutStep = 0.8f;
// The zoom commands are offered up to this nominal zoom (in) and down to the other (out).
inline constexpr float kZoomInLimit = 2.0f;
inline constexpr float kZoomOutLimit = 0.125f;
constexpr bool zoomInOffered(float nominalZoom)
{
    return nominalZoom <= kZoomInLimit;
}
constexpr bool zoomOutOffered(float nominalZoom)
{
    return nominalZoom >= kZoomOutLimit;
}

struct Size2 {
    int width = 0;
    int height = 0;
    bool operator==(const Size2&) const = default;
};

// Image size times display zoom, truncated.
Size2 scrollSizeFor(int imageWidth, int imageHeight, float displayZoom);
// A scroll position kept proportional across a change of scroll size: new = newSize * old /
// oldSize per direction, 0 where `client` holds the whole new size. An old size of 0 gives 0.
Size2 proportionalScroll(Size2 oldSize, Size2 oldPos, Size2 newSize, Size2 client);
// The zoom that fits the page to the client width (byWidth) or height.
float fitZoom(int clientWidth, int clientHeight, int pageWidth, int pageHeight, bool byWidth);

// The page buttons of the status bar, for a current page index (from 0) in a book of `count`
// pages.
struct PageNavState {
    bool first = false;  // 1028 "首页"
    bool prev = false;   // 1026 "前一页"
    bool next = false;   // 1027 "后一页"
    bool last = false;   // 1029 "尾页"
    bool operator==(const PageNavState&) const = default;
};
PageNavState pageNavState(int currentIndex, int count);
// The page number pane's text while the slider moves ("  第%d页", UTF-8).
std::string sliderPageText(int pageNumber);

}  // namespace folivo
