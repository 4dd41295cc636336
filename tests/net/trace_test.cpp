// DebugTrace with and without the folivo-trace monitor.
#include "net/debug_trace.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace folivo::net;

namespace {

// glibc keeps a named semaphore "/x" as the file /dev/shm/sem.x, so the leading slash is cut off
// before the prefix is added. The name must not be empty.
bool semaphoreExists(const std::string& name)
{
    return access(("/dev/shm/sem." + name.substr(1)).c_str(), F_OK) == 0;
}

TEST(DebugTrace, MonitorPrintsLinesWithProcessAndThread)
{
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    folivo::test::ChildProcess monitor({FOLIVO_BIN_DIR "/folivo-trace"}, {.out = out[1]});
    // The child holds its own copy of the write end. While this one stayed open, read could not
    // return 0 when the monitor exits.
    close(out[1]);
    // Up to 200 tries of 10 ms, about 2 seconds. A line traced before the monitor is ready could
    // be lost, so the worker must not start earlier.
    for (int i = 0; i < 200 && !semaphoreExists(traceBufferReadyName()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(semaphoreExists(traceBufferReadyName()));

    // A second thread is needed because the main thread's id equals the process id, which would
    // hide swapped or repeated numbers.
    pid_t workerTid = 0;
    std::thread worker([&workerTid] {
        workerTid = gettid();
        DebugTrace("net-trace-test %d--%d", 12, 34);
    });
    worker.join();
    ASSERT_NE(workerTid, getpid());
    const std::string want = "] net-trace-test 12--34\n";
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (text.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // The 100 ms limit on each wait brings the loop back to the deadline check even if the
        // monitor stays silent.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    monitor.stop();
    close(out[0]);
    const size_t at = text.find(want);
    ASSERT_NE(at, std::string::npos) << text;
    // Searching back from the "]" finds the bracket that opens this line's prefix: process 70 and
    // thread 71 give "[70:71]".
    const size_t open = text.rfind('[', at);
    EXPECT_EQ(text.substr(open, at + 1 - open), "[" + std::to_string(getpid()) + ":" + std::to_string(workerTid) + "]");
    // The monitor removes its objects: writers stop looking for it.
    EXPECT_FALSE(semaphoreExists(traceBufferReadyName()));
}

TEST(DebugTrace, NothingHappensWithoutAMonitor)
{
    if (semaphoreExists(traceBufferReadyName())) GTEST_SKIP() << "a monitor is running";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        errno = EAGAIN;
        DebugTrace("unheard %d", i);
        ASSERT_EQ(errno, EAGAIN) << "a trace call must leave errno as it was";
    }
    // No call waits for a monitor: waiting would cost kTraceWaitMs per call, 100 times over.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTraceWaitMs) * 100 / 4);
    // And nothing is created for a monitor that is not there.
    EXPECT_FALSE(semaphoreExists(traceBufferReadyName()));
    EXPECT_FALSE(semaphoreExists(traceDataReadyName()));
    EXPECT_NE(access(("/dev/shm" + traceBufferName()).c_str(), F_OK), 0);
}

}  // namespace
