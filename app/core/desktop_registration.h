// Registers the book type (*.qvb, *.QVB) and the "Folivo" link scheme with the desktop the
// freedesktop way: a desktop entry and a shared-mime-info package in the user's data folder.
// Failures are ignored, as the program works without.
//
// The desktop entry is the user's as much as ours: it is written when it is missing or still
// ours, and then only when it must change. Ours carries the key "X-Folivo-Generated" with the
// version of its layout. An entry of ours is replaced when its layout is older or the program
// it starts is gone; one that starts another build that still exists is left alone, so the
// handler does not move to whichever build started last; so is one the user edited while the
// program it starts exists. An entry without the key is the user's and never touched, unless it
// is byte for byte the entry that builds before the key wrote.
#pragma once

#include <string>

namespace folivo {

// `program` is the absolute path of the executable the desktop should start.
void registerWithDesktop(const std::string& program);

// The desktop entry that starts `program`.
std::string desktopEntryFor(const std::string& program);
// The value of its Exec key: the program quoted as the desktop entry format asks, then " %u".
std::string desktopExecValue(const std::string& program);
// The program an Exec value starts (its first argument with quoting and escapes undone).
std::string desktopExecProgram(const std::string& execValue);

}  // namespace folivo
