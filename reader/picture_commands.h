// Command ids of the picture toolbar. Commands are routed by id, so they stay fixed numbers.
#pragma once

namespace folivo {

enum PictureCommand : int {
    ID_PICTURE_ZOOM_IN = 32794,
    ID_PICTURE_ZOOM_OUT = 32795,
    ID_PICTURE_ZOOM_LIST = 32814,
    ID_PICTURE_TOOL_ZOOM = 32815,
    ID_PICTURE_TOOL_PAN = 32816,
    ID_PICTURE_MIRROR = 32818,
    ID_PICTURE_FLIP = 32819,
    ID_PICTURE_NEGATIVE = 32820,
    ID_PICTURE_ROTATE_LEFT = 32821,
    ID_PICTURE_ROTATE_RIGHT = 32822,
    ID_PICTURE_COPY = 32823,
    ID_PICTURE_PRINT = 32825,
    ID_PICTURE_SAVE_AS = 32826,
};

// Mouse tools of the page view, kept by the reader document.
enum PictureTool : int {
    kToolPan = 0,
    kToolZoomRect = 2,
};

// Hint of UpdateAllViews: a new picture (the view recomputes its scroll sizes).
constexpr int kHintNewPicture = 1025;

}  // namespace folivo
