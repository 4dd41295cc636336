// The per-user settings store: an INI file in the config folder (organisation "Quorvel",
// application "Folivo", group "3.0"), holding the keys of AppSettings (the two time-outs stand in
// the group "Network"). The two passwords are
// stored encrypted (see secret_box.h); a plain value found there is accepted as it is and
// stored encrypted the next time it is written.
#pragma once

#include "app_settings.h"

#include <functional>
#include <string>

class QString;

namespace folivo {

class SettingsStore {
public:
    // Reads every key in order with its default. An empty "PATH" resolves to the default
    // library folder (not written back). Missing or damaged values give their defaults; a
    // password the key file cannot open reads as empty (and the problem handler is told).
    static AppSettings load();
    // Loads into appSettings() and creates "LOCAL" and "DELETE" under the library folder.
    static void loadAtStartup();
    // Creates "LOCAL" and "DELETE" under `root` (a path: UTF-8); failures are ignored.
    static void makeLibraryDirs(const std::string& root);

    static void writeString(const char* key, const std::string& gbk);
    // A path, stored as it is (UTF-8, never converted to GBK).
    static void writePath(const char* key, const std::string& path);
    static void writeInt(const char* key, int value);
    // A password that cannot be sealed (the key file is damaged or cannot be made) is not
    // stored: the key's old value is removed, never replaced by the plain text. False then,
    // and the problem handler is told. An empty password is stored as the empty text.
    static bool writeSecret(const char* key, const std::string& gbk);
    static std::string readString(const char* key, const std::string& fallback = {});

    // Receives, as a text for the user, a stored password that could not be read or written
    // because of the key file. The main window sets one; until a handler is set the texts wait
    // and go to the next one (a problem found at start-up, before the window exists). An empty
    // handler removes the current one.
    using ProblemHandler = std::function<void(const QString& text)>;
    static void setProblemHandler(ProblemHandler handler);

    // The INI file's path (for tests and the README).
    static std::string filePath();
};

}  // namespace folivo
