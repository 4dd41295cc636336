/*
 * Formats one debug line and hands it to the monitor through shared memory, with two semaphores
 * passing the turn between them. DebugTrace takes the ready semaphore, fills the block and posts
 * the data semaphore. When the block could not be filled it posts ready again, so that the next
 * writer does not wait for a turn nobody gives back. The caller's errno is put back before each
 * return.
 */
#include "net/debug_trace.h"

#include "app/core/unique_fd.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace folivo::net {
namespace {

std::string perUser(const char* base)
{
    return std::string("/") + base + "." + std::to_string(getuid());
}

struct Semaphore {
    sem_t* handle = SEM_FAILED;
    // The flags are 0, so this opens an existing semaphore and never creates one: without a
    // monitor the handle is SEM_FAILED and the object tests false.
    explicit Semaphore(const std::string& name) : handle(sem_open(name.c_str(), 0)) {}
    ~Semaphore()
    {
        if (handle != SEM_FAILED) sem_close(handle);
    }
    explicit operator bool() const { return handle != SEM_FAILED; }
};

}  // namespace

std::string traceBufferName()
{
    return perUser("Vex_BUFFER");
}
std::string traceBufferReadyName()
{
    return perUser("Vex_BUFFER_READY");
}
std::string traceDataReadyName()
{
    return perUser("Vex_DATA_READY");
}

void DebugTrace(const char* format, ...)
{
    const int savedErrno = errno;  // callers often trace right before reading errno
    Semaphore ready(traceBufferReadyName());
    if (!ready) {
        errno = savedErrno;
        return;
    }
    char line[kTraceLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);

    timespec deadline{};
    // sem_timedwait takes a point in time on this clock, not a span. Its nanoseconds must stay
    // below 1000000000: 900000000 plus 200 ms is 1100000000, carried as one second and 100000000.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += static_cast<long>(kTraceWaitMs) * 1000000L;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    int waited;
    // A signal may interrupt the wait. The deadline is absolute, so trying again does not lengthen
    // it.
    while ((waited = sem_timedwait(ready.handle, &deadline)) != 0 && errno == EINTR) {}
    if (waited != 0) {  // monitor gone or busy: drop the line
        errno = savedErrno;
        return;
    }
    // From here the monitor waits for this line: whatever happens, give it a turn back.
    Semaphore data(traceDataReadyName());
    bool written = false;
    if (const UniqueFd fd(shm_open(traceBufferName().c_str(), O_RDWR, 0)); fd) {
        struct stat info {};
        // Only a block of our own: another user could have made one to read our lines.
        if (fstat(fd.get(), &info) == 0 && info.st_uid == getuid() &&
            info.st_size >= static_cast<off_t>(kTraceBufferSize)) {
            void* block = mmap(nullptr, kTraceBufferSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
            if (block != MAP_FAILED) {
                auto* bytes = static_cast<unsigned char*>(block);
                const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
                const std::uint32_t tid = static_cast<std::uint32_t>(gettid());
                std::memcpy(bytes, &pid, 4);
                std::memcpy(bytes + 4, &tid, 4);
                // The line is at most 1023 bytes and its zero, so it ends by offset 1032 of the
                // 4096.
                std::memcpy(bytes + 8, line, std::strlen(line) + 1);
                munmap(block, kTraceBufferSize);
                written = true;
            }
        }
    }
    if (written && data)
        sem_post(data.handle);
    else
        sem_post(ready.handle);
    errno = savedErrno;
}

}  // namespace folivo::net
