// The page view's mouse tools and its redraw hint. The picture toolbar's command ids are in
// app/core/command_ids.h with all the others.
#pragma once

namespace folivo {

// Mouse tools of the page view, kept by the reader document.
enum PictureTool : int {
    kToolPan = 0,
    kToolZoomRect = 2,
};

// Hint of UpdateAllViews: a new picture (the view recomputes its scroll sizes).
constexpr int kHintNewPicture = 1025;

}  // namespace folivo
