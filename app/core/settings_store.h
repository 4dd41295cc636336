// The per-user settings store: an INI file in the config folder (organisation "Quorvel",
// application "Folivo", group "3.0"), holding the keys of AppSettings. The two passwords are
// stored encrypted (see secret_box.h); a plain value found there is accepted as it is and
// stored encrypted the next time it is written.
#pragma once

#include "app_settings.h"

#include <string>

namespace folivo {

class SettingsStore {
public:
    // Reads every key in order with its default. An empty "PATH" resolves to the default
    // library folder (not written back). Missing or damaged values give their defaults.
    static AppSettings load();
    // Loads into appSettings() and creates "LOCAL" and "DELETE" under the library folder.
    static void loadAtStartup();
    // Creates "LOCAL" and "DELETE" under `root` (a path: UTF-8); failures are ignored.
    static void makeLibraryDirs(const std::string& root);

    static void writeString(const char* key, const std::string& gbk);
    // A path, stored as it is (UTF-8, never converted to GBK).
    static void writePath(const char* key, const std::string& path);
    static void writeInt(const char* key, int value);
    static void writeSecret(const char* key, const std::string& gbk);
    static std::string readString(const char* key, const std::string& fallback = {});

    // The INI file's path (for tests and the README).
    static std::string filePath();
};

}  // namespace folivo
