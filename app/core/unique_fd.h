// UniqueFd: the one owner of a file descriptor. It closes the descriptor when it goes, can hand
// it over (release) and can close it early with the result checked (close), for the writers
// that must know whether their data reached the file. Header only and without Qt, so the
// Qt-free engines and tools share it.
#pragma once

#include <unistd.h>
#include <utility>

namespace folivo {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the current descriptor (if any) and owns `fd` instead.
    void reset(int fd = -1)
    {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) ::close(old);
    }
    // Closes now; false when close() reported an error (the data may not have been written).
    // A descriptor is closed once even then: close() is never retried, which on Linux could
    // close a descriptor another thread has just been given.
    bool close()
    {
        const int old = std::exchange(fd_, -1);
        return old < 0 || ::close(old) == 0;
    }

private:
    int fd_ = -1;
};

}  // namespace folivo
