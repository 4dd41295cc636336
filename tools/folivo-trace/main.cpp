// folivo-trace: the debug monitor. Creates this user's "Vex_BUFFER", "Vex_BUFFER_READY" and
// "Vex_DATA_READY" (mode 0600) and prints each line written by DebugTrace as
// "[pid:tid] text", until interrupted; the objects are removed on the way out so that writers
// stop waiting for a monitor that is gone. Lines are GBK, printed as UTF-8.
#include "app/core/gbk.h"
#include "app/core/unique_fd.h"
#include "net/debug_trace.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace folivo::net;

namespace {
volatile std::sig_atomic_t quit = 0;
void onSignal(int)
{
    quit = 1;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        std::fprintf(stderr, "usage: folivo-trace\n  prints the debug-trace lines of Folivo processes of this user\n");
        return argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) ? 0 : 2;
    }
    const std::string bufferName = traceBufferName(), readyName = traceBufferReadyName(),
                      dataName = traceDataReadyName();
    // Leftovers of a monitor that was killed would make writers wait for nobody.
    shm_unlink(bufferName.c_str());
    sem_unlink(readyName.c_str());
    sem_unlink(dataName.c_str());

    const mode_t oldMask = umask(077);
    folivo::UniqueFd fd(shm_open(bufferName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    if (!fd || ftruncate(fd.get(), kTraceBufferSize) != 0) {
        std::fprintf(stderr, "folivo-trace: cannot create %s: %s\n", bufferName.c_str(), std::strerror(errno));
        return 1;
    }
    auto* block =
        static_cast<unsigned char*>(mmap(nullptr, kTraceBufferSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0));
    fd.reset();
    sem_t* data = sem_open(dataName.c_str(), O_CREAT | O_EXCL, 0600, 0);
    // Created last: writers look for it first, and everything else must stand by then.
    sem_t* ready = sem_open(readyName.c_str(), O_CREAT | O_EXCL, 0600, 1);
    umask(oldMask);
    if (block == MAP_FAILED || data == SEM_FAILED || ready == SEM_FAILED) {
        std::fprintf(stderr, "folivo-trace: cannot create the trace objects: %s\n", std::strerror(errno));
        shm_unlink(bufferName.c_str());
        sem_unlink(readyName.c_str());
        sem_unlink(dataName.c_str());
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = onSignal;  // no SA_RESTART: the wait below must return on a signal
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::fprintf(stderr, "folivo-trace: waiting for lines (Ctrl+C ends)\n");
    while (!quit) {
        if (sem_wait(data) != 0) continue;
        std::uint32_t pid, tid;
        std::memcpy(&pid, block, 4);
        std::memcpy(&tid, block + 4, 4);
        block[kTraceBufferSize - 1] = 0;
        const std::string line = folivo::gbkToUtf8(reinterpret_cast<const char*>(block + 8));
        std::printf("[%u:%u] %s\n", pid, tid, line.c_str());
        std::fflush(stdout);
        sem_post(ready);
    }
    sem_unlink(readyName.c_str());
    sem_unlink(dataName.c_str());
    shm_unlink(bufferName.c_str());
    return 0;
}
