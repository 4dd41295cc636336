#include "store/compound/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "store/compound/compound_error.h"

namespace folivo::cfb {

namespace {
std::mutex registryMutex;
std::map<FileKey, int> registry;  // -1 = held by a writer, n > 0 = n readers
}  // namespace

UniqueFd openLocked(const std::string& path, bool write, bool create, FileKey& key, std::string* error,
                    OpenFailure* failure, uint64_t* size)
{
    if (failure) *failure = OpenFailure::Other;
    // Non-blocking, or a pipe that merely bears a book's name would hold the open until some
    // program writes to it; on a regular file the flag changes nothing.
    int flags = O_CLOEXEC | O_NONBLOCK | (write ? O_RDWR : O_RDONLY) | (create ? O_CREAT : 0);
    UniqueFd fd(::open(path.c_str(), flags, 0644));
    if (!fd) {
        setError(error, path + ": " + strerror(errno));
        return {};
    }
    // The lock first: a writer holds it alone while it writes, so what the file is said to be
    // next (its size, for one) stays true for a reader as long as it holds the lock.
    const bool locked = ::flock(fd.get(), (write ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        setError(error, path + ": not a regular file");
        return {};
    }
    key = FileKey{st.st_dev, st.st_ino};
    {
        std::lock_guard lock(registryMutex);
        auto it = registry.find(key);
        if (it != registry.end() && (write || it->second < 0)) {
            setError(error, path + ": already open");
            if (failure) *failure = OpenFailure::InUse;
            return {};
        }
        if (!locked) {
            setError(error, path + ": in use by another program");
            if (failure) *failure = OpenFailure::InUse;
            return {};
        }
        if (write)
            registry[key] = -1;
        else
            ++registry[key];
    }
    if (size) *size = uint64_t(st.st_size);
    if (failure) *failure = OpenFailure::None;
    return fd;
}

bool fileInUse(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_CLOEXEC | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::lock_guard lock(registryMutex);
    if (registry.count(FileKey{st.st_dev, st.st_ino})) return true;
    // A lock of any kind held elsewhere refuses an exclusive one; ours goes with the descriptor.
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

void releaseLocked(const FileKey& key)
{
    std::lock_guard lock(registryMutex);
    auto it = registry.find(key);
    if (it != registry.end()) {
        if (it->second > 1)
            --it->second;
        else
            registry.erase(it);
    }
}

}  // namespace folivo::cfb
