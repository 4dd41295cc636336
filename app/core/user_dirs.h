// The per-user folders the program works in. Each is created on first use.
#pragma once

#include <string>

namespace folivo {

// $XDG_CONFIG_HOME/Folivo: the settings file, the text style file, the password key.
std::string configDir();
// $XDG_DATA_HOME/Folivo: data the program keeps for itself.
std::string dataDir();
// $XDG_DATA_HOME: where the desktop entry and MIME type are registered.
std::string xdgDataHome();
// $XDG_RUNTIME_DIR (or a private folder under /tmp): sockets and shared objects of this user.
std::string runtimeDir();
// The private temporary folder (mode 0700) under $TMPDIR, ending with "/" so that names can be
// appended directly ("%sVex%d.%s"). Refuses a folder owned by someone else or a symbolic link:
// it falls back to a fresh mkdtemp folder then. Empty when no such folder can be made (or it
// has gone and cannot be made again): callers then write no file at all, since a name appended
// to the empty text would land in the working directory. `error` then receives the text for
// the user (GBK).
std::string privateTempDir(std::string* error = nullptr);
// The default library folder (~/Folivo) used when no library path is set.
std::string defaultLibraryDir();

// Makes `path` (and its parents) if missing; true when it exists as a folder afterwards. A folder
// it makes gets `mode` less the umask (parents the default 0777 less the umask); a folder that
// exists keeps its mode, whatever the user gave it.
bool makeDirs(const std::string& path, unsigned mode = 0777);

}  // namespace folivo
