// The program's icons. Buttons name their icon with the freedesktop icon naming, so the program
// takes the icons of the desktop's theme and looks at home in any desktop; Breeze, which the
// set-up and the package install, stands in for a desktop that has no theme or lacks a name.
// Actions that have no freedesktop name use our own icons from res/icons/toolbar, embedded in
// the program. What the theme drew is kept on disk for the next start (theme_icon_cache.h).
#pragma once

#include <QIcon>

#include <functional>

namespace folivo::icons {

// Makes the theme lookup ready; called by the main window before it builds its toolbars (once is
// enough, later calls do nothing).
void setUpTheme();

// The theme's icon `name`. When no theme has it, or `name` is null (an action with no
// freedesktop name), our own icon `own` (a name of res/icons/toolbar without ".png") if one is
// given, else an empty icon.
QIcon themed(const char* name, const char* own = nullptr);

// The theme's icon `name`, or what `fallback` makes when no theme has it (a style's built-in
// icon, for one: asking the style first would look the theme up on every call).
QIcon themed(const char* name, const std::function<QIcon()>& fallback);

// One of our own icons from res/icons/toolbar (16 and 32 pixels).
QIcon own(const char* name);

// The application icon, the embedded one (the installed copy in hicolor is for desktops).
QIcon application();

}  // namespace folivo::icons
