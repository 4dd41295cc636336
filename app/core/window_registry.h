// WindowRegistry: a process-wide list of named windows. The first registration of a name wins;
// later ones under the same name are ignored until the first window dies.
#pragma once

#include "window.h"

#include <string>

namespace folivo {

class WindowRegistry {
public:
    // True when `window` is now the one registered under `name`.
    static bool add(const std::string& name, const WindowHandle& window);
    // The live window registered under `name`, or null.
    static WindowHandle find(const std::string& name);
    static void remove(const std::string& name, const WindowHandle& window);
};

}  // namespace folivo
