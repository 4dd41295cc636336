/*
 * Works out per-user folder paths from environment variables, with fallbacks under the home folder
 * or /tmp, and makes most of them on request. Settings and data folders go through makeDirs, which
 * accepts an existing folder as it is. Runtime and temporary folders must instead pass
 * isPrivateDir, and their choice is kept in statics for later calls.
 */
#include "user_dirs.h"

#include "gbk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace folivo {
namespace {

std::string envOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    // A variable set to empty text counts as unset.
    return v && *v ? std::string(v) : fallback;
}

std::string home()
{
    return envOr("HOME", "/tmp");
}

// A folder only this user can enter: ours, a real directory, no access for others.
bool isPrivateDir(const std::string& path)
{
    // lstat does not follow a link, so a symbolic link fails the S_ISDIR test.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

std::string makePrivateDir(const std::string& parent, const std::string& name)
{
    const std::string path = parent + "/" + name;
    // EEXIST is no failure yet: the folder may come from an earlier run, and isPrivateDir decides.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
    if (isPrivateDir(path)) return path;
    // Someone else's, or a link: do not use it.
    std::string pattern = parent + "/" + name + "-XXXXXX";
    if (char* made = mkdtemp(pattern.data())) return made;
    return {};
}

}  // namespace

bool makeDirs(const std::string& path, unsigned mode)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return true;
    const std::filesystem::path folder = std::filesystem::path(path).lexically_normal();
    // For /a/b/c with only /a present, the call for /a/b makes b first, then c is made here.
    if (folder.has_relative_path() && folder.has_parent_path() && folder.parent_path() != folder)
        makeDirs(folder.parent_path().string());
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
    // EEXIST may also mean a plain file of that name.
    return std::filesystem::is_directory(path, ec);
}

std::string configDir()
{
    const std::string dir = envOr("XDG_CONFIG_HOME", home() + "/.config") + "/Folivo";
    makeDirs(dir, 0700);
    return dir;
}

std::string xdgDataHome()
{
    return envOr("XDG_DATA_HOME", home() + "/.local/share");
}

std::string dataDir()
{
    const std::string dir = xdgDataHome() + "/Folivo";
    makeDirs(dir, 0700);
    return dir;
}

std::string runtimeDir()
{
    static std::once_flag once;
    static std::string dir;
    // Chosen once, since a mkdtemp name is random and a second try could give another folder.
    std::call_once(once, [] {
        const char* xdg = std::getenv("XDG_RUNTIME_DIR");
        if (xdg && *xdg && isPrivateDir(xdg)) {
            dir = xdg;
        } else {
            dir = makePrivateDir("/tmp", "folivo-runtime-" + std::to_string(getuid()));
        }
    });
    return dir;
}

std::string privateTempDir(std::string* error)
{
    static std::mutex mutex;
    static std::string dir;
    std::lock_guard lock(mutex);
    // Made again when it has gone (a cleaner emptied $TMPDIR while the program ran).
    if (dir.empty() || !isPrivateDir(dir)) {
        // With TMPDIR=/var/tmp/ and user id 1000 the result is /var/tmp/folivo-1000/.
        std::string base = envOr("TMPDIR", "/tmp");
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        dir = makePrivateDir(base, "folivo-" + std::to_string(getuid()));
        if (!dir.empty()) dir += '/';
    }
    if (dir.empty() && error) *error = utf8ToGbk("无法建立临时文件夹（$TMPDIR），页面不能显示");
    return dir;
}

std::string defaultLibraryDir()
{
    return home() + "/Folivo";
}

}  // namespace folivo
