// Command ids: the one list of them. Commands are routed by id from toolbar buttons, keys and
// menus to whichever part of the program takes them, so the numbers are shared by all views
// and stay fixed.
#pragma once

namespace folivo {

namespace cmd {

inline constexpr int TaskUp = 32771;
inline constexpr int TaskDown = 32772;
inline constexpr int TaskDelete = 32773;
inline constexpr int TaskStart = 32774;
inline constexpr int TaskStop = 32775;
inline constexpr int Settings = 32776;
inline constexpr int TaskClearFinished = 32778;
inline constexpr int NewCategory = 32777;
inline constexpr int DeleteCategory = 32779;
inline constexpr int DownloadAll = 32780;
inline constexpr int DownloadSelected = 32781;
inline constexpr int OpenBook = 32782;
inline constexpr int DeleteBook = 32783;
inline constexpr int TaskProperties = 32784;
inline constexpr int ShowText = 32785;
inline constexpr int CloseBook = 32786;
inline constexpr int RefreshLibrary = 32787;
inline constexpr int NextPage = 32788;
inline constexpr int PrevPage = 32789;
inline constexpr int Redownload = 32790;
inline constexpr int RenameCategory = 32791;
inline constexpr int MoveBooks = 32792;
// A picture command no button carries; the frame keeps it enabled with the others.
inline constexpr int PictureSpare = 32806;
inline constexpr int TextFont = 32829;
inline constexpr int TextBackColor = 32830;
inline constexpr int TextBackPicture = 32831;
inline constexpr int MediaFirst = 9002;
inline constexpr int MediaLast = 9102;
inline constexpr int SendMail = 57612;
inline constexpr int About = 57664;
inline constexpr int Exit = 57665;
inline constexpr int TogglePaneBar = 59398;

}  // namespace cmd

// The picture toolbar's commands; the page view also takes zoom in and out from the frame.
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

}  // namespace folivo
