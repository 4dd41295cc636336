// The main window's layout, kept between runs: the window's size and position, whether it was
// maximised, and the pane bar's width, floating or docked, shown or hidden. It is Qt's own
// geometry and state, kept in the settings file (Quorvel/Folivo.ini) under the group "Layout",
// apart from the program's settings in "3.0".
#pragma once

class QMainWindow;
class QSettings;

namespace folivo::frame_layout {

inline constexpr char kGroup[] = "Layout";

// Writes the frame's layout.
void save(const QMainWindow& frame, QSettings& settings);
void save(const QMainWindow& frame);  // to the user's settings file

// Applies a saved layout to a frame that is not shown yet. Returns false, and leaves the frame
// as it was, when there is none or when it no longer fits the screens (the window would reach
// beyond every screen, or the floating bar's caption would be on none): the frame then starts as
// on a first run.
bool restore(QMainWindow& frame, const QSettings& settings);
bool restore(QMainWindow& frame);  // from the user's settings file

}  // namespace folivo::frame_layout
