// Registers the book type (*.qvb, *.QVB) and the "Folivo" link scheme with the desktop the
// freedesktop way: a desktop entry and a shared-mime-info package in the user's data folder.
// Files already in place are left alone; failures are ignored, as the program works without.
#pragma once

#include <string>

namespace folivo {

// `program` is the absolute path of the executable the desktop should start.
void registerWithDesktop(const std::string& program);

}  // namespace folivo
