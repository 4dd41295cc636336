// AppSettings: the user's settings, read once at start-up and written back by the settings
// dialog and by a successful login. Other code reads the in-memory copy, never the store.
//
// Texts are GBK, as everywhere in the program's data. Workers take a snapshot with
// appSettings(); the interface thread replaces values with setAppSettings().
#pragma once

#include <string>

namespace folivo {

struct AppSettings {
    std::string PATH;  // the library folder (a path: UTF-8, not GBK); never empty after loading
    std::string USER = "Guest";
    std::string PASS;
    int AUTOLOGIN = 0;
    int RECOLLECT = 0;
    int PROXY = 0;
    std::string PROXY_HOST;
    int PROXY_PORT = 0;
    int ATTESTATION = 0;
    std::string PROXY_USER;
    std::string PROXY_PASS;
    // Seconds a request to the server may wait: for its connection, and for the next byte of
    // its reply. Kept apart from the keys above, in the settings file's group "Network".
    int ConnectTimeout = 15;
    int ReplyTimeout = 30;
};

AppSettings appSettings();
void setAppSettings(const AppSettings& settings);

// The library folder (PATH without a trailing slash) and its two fixed sub-folders.
std::string libraryRoot();
std::string libraryLocalDir();   // "%s/LOCAL": the categories with the book files
std::string libraryDeleteDir();  // "%s/DELETE": the recycle bin

}  // namespace folivo
