// The scratch folder of a fuzz target that goes through files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace folivo::fuzz {

// A folder of this fuzzing process's own, made at the first call and gone at exit (its name is
// kept on the heap, as the exit handler runs after static objects are destroyed).
inline const std::string& workDir()
{
    static const std::string* dir = [] {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/folivo-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        auto* made = new std::string(tmpl);
        atexit([] { std::filesystem::remove_all(*dir); });
        return made;
    }();
    return *dir;
}

}  // namespace folivo::fuzz
