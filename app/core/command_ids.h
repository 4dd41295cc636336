// Command ids. Commands are routed by id from toolbar buttons, keys and menus to whichever
// part of the program takes them, so the numbers are shared by all views.
#pragma once

namespace folivo::cmd {

inline constexpr int TaskUp = 32771;
inline constexpr int TaskDown = 32772;
inline constexpr int Settings = 32776;
inline constexpr int NewCategory = 32777;
inline constexpr int DeleteCategory = 32779;
inline constexpr int DownloadAll = 32780;
inline constexpr int DownloadSelected = 32781;
inline constexpr int OpenBook = 32782;
inline constexpr int DeleteBook = 32783;
inline constexpr int ShowText = 32785;
inline constexpr int CloseBook = 32786;
inline constexpr int NextPage = 32788;
inline constexpr int PrevPage = 32789;
inline constexpr int Redownload = 32790;
inline constexpr int ZoomInKey = 32794;
inline constexpr int ZoomOutKey = 32795;
inline constexpr int TextFont = 32829;
inline constexpr int TextBackColor = 32830;
inline constexpr int TextBackPicture = 32831;
inline constexpr int MediaFirst = 9002;
inline constexpr int MediaLast = 9102;
inline constexpr int SendMail = 57612;
inline constexpr int About = 57664;
inline constexpr int Exit = 57665;
inline constexpr int TogglePaneBar = 59398;

}  // namespace folivo::cmd
