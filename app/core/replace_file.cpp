#include "replace_file.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace folivo {
namespace {

bool fail(std::string* error, const char* what)
{
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    return false;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A new, empty file with a short hidden name in `folder` (a name derived from the target's
// could pass the file system's name length limit when the target's own does not).
UniqueFd createTemporary(const std::string& folder, std::string& name)
{
    std::random_device seed;
    std::mt19937 rng(seed());
    for (int attempt = 0; attempt < 32; ++attempt) {
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "/.folivo-%08x.part", static_cast<unsigned>(rng()));
        name = folder + leaf;
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd || errno != EEXIST) return fd;
    }
    return UniqueFd();
}

}  // namespace

bool replaceFile(const std::string& path, std::string_view bytes, bool durable, std::string* error)
{
    std::string target = path;
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) return fail(error, "realpath");
        target = real;
        std::free(real);
        if (::stat(target.c_str(), &st) != 0) return fail(error, "stat");
    }
    const std::string folder = folderOf(target);
    std::string temp;
    UniqueFd fd = createTemporary(folder, temp);
    if (!fd) return fail(error, "create");
    // Each step runs only while the ones before it worked; errno then names the failure.
    bool ok = !exists || ::fchmod(fd.get(), st.st_mode & 07777) == 0;
    ok = ok && writeAll(fd.get(), bytes);
    ok = ok && (!durable || ::fsync(fd.get()) == 0);
    ok = fd.close() && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        const int why = errno;
        ::unlink(temp.c_str());
        errno = why;
        return fail(error, "write");
    }
    if (durable) {
        // The rename itself is only safe on disk once the folder is.
        if (const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
    }
    return true;
}

}  // namespace folivo
