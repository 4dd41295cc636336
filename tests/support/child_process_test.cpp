// A test's children end with it however it ends, and hold none of the descriptors the test got
// from whatever runs it. The "test" here is a child process whose standard output and error are
// a pipe of ours, as a test's are the runner's; it starts a server and then ends without
// cleaning up.
#include "tests/support/child_process.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

using namespace folivo::test;
using namespace std::chrono_literals;

namespace {

bool gone(const std::string& path)
{
    return ::access(path.c_str(), F_OK) != 0;
}

using Deadline = std::chrono::steady_clock::time_point;

// True once `pid` has ended (a zombie has), false at `end`.
bool endsBy(pid_t pid, Deadline end)
{
    do {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const size_t paren = line.rfind(')');
        if (paren == std::string::npos || paren + 2 >= line.size()) return true;
        const char state = line[paren + 2];
        if (state == 'Z' || state == 'X') return true;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// Reads `fd` to its end; false when it has not ended by `end`.
bool readToEnd(int fd, std::string& text, Deadline end)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
}

// One exchange with the server: it answers only while it runs (a process with a kill pending
// never returns to serve; the listening socket alone would still take the connection).
bool answers(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /cgi/Reader.dll?SendImage?PAGE=NONE-1-1 HTTP/1.0\r\n\r\n";
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
        readToEnd(fd, reply, std::chrono::steady_clock::now() + 10s);
    ::close(fd);
    return reply.rfind("HTTP/", 0) == 0;
}

// The (device, inode) pairs of the files `pid`'s descriptors refer to.
std::vector<std::pair<dev_t, ino_t>> filesOf(pid_t pid)
{
    std::vector<std::pair<dev_t, ino_t>> files;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        struct stat st {};
        if (::stat(fd.path().c_str(), &st) == 0) files.emplace_back(st.st_dev, st.st_ino);
    }
    return files;
}

struct Report {
    pid_t server = -1;
    bool answered = false;     // after the thread that started it had ended, where one did
    bool holdsOurFile = false;  // the server had a descriptor of the test's 1, 2 or another
};

struct Case {
    const char* how;
    bool startedOnAnEndedThread;
    std::function<void()> end;
};

// The test run: starts a server, looks at it, tells `report`, ends as `c` says. `other` stands
// for a descriptor beyond 2 that the runner leaves a test (its log file, a pipe of its own).
int testRun(const Case& c, const std::string& root, int report, int other)
{
    std::optional<ServerProcess> server;
    Report r;
    if (c.startedOnAnEndedThread) {
        pid_t tid = 0;
        std::thread([&] {
            tid = ::gettid();
            server.emplace(std::vector<std::string>{"--root", root});
        }).join();
        // The thread is gone for good once the kernel has let go of it.
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        for (int i = 0; i < 2000 && !gone(task); ++i) std::this_thread::sleep_for(5ms);
        if (!gone(task)) return 2;
    } else {
        server.emplace(std::vector<std::string>{"--root", root});
    }
    r.server = server->pid();
    r.answered = answers(server->port());
    // A server that cannot start says why on its standard error: that still reaches the test's.
    { ServerProcess refused({"--root", root, "--fault", "no-such-fault"}); }
    std::vector<std::pair<dev_t, ino_t>> ours;
    for (int fd : {1, 2, other}) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) ours.emplace_back(st.st_dev, st.st_ino);
    }
    for (const auto& file : filesOf(r.server))
        r.holdsOurFile = r.holdsOurFile || std::find(ours.begin(), ours.end(), file) != ours.end();
    if (::write(report, &r, sizeof r) != sizeof r) return 3;
    c.end();
    return 0;
}

TEST(ChildProcess, ServerEndsWithItsTestHoweverTheTestEnds)
{
    TempDir root;
    const Case cases[] = {
        {"abort()", false, [] { std::abort(); }},
        {"exit() from a failed check", false, [] { std::exit(1); }},
        {"_exit()", false, [] { ::_exit(1); }},
        {"killed, as by a time-out", false, [] { ::raise(SIGKILL); }},
        {"abort(), started on a thread that has ended", true, [] { std::abort(); }},
    };
    for (const Case& c : cases) {
        int out[2], report[2], extra[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(extra, O_CLOEXEC), 0);
        // The run's 1 and 2 are `out`; it has the write end of `extra` besides.
        std::optional<ChildProcess> run;
        run.emplace([&] { return testRun(c, root.path(), report[1], extra[1]); },
                    ChildProcess::Options{.out = out[1], .err = out[1], .keep = {report[1], extra[1]}});
        ::close(out[1]);
        ::close(report[1]);
        ::close(extra[1]);
        Report r;
        const bool told = ::read(report[0], &r, sizeof r) == sizeof r;
        const int status = run->wait();
        ::close(report[0]);
        ASSERT_TRUE(told) << c.how << ": the run ended with status " << status;
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.how;
        EXPECT_TRUE(r.answered) << c.how;
        EXPECT_FALSE(r.holdsOurFile) << c.how;

        // Nothing holds the run's pipes once it has ended, and the server is gone.
        const Deadline end = std::chrono::steady_clock::now() + 10s;
        std::string text, more;
        EXPECT_TRUE(readToEnd(out[0], text, end)) << c.how << ": the output pipe is still held";
        EXPECT_TRUE(readToEnd(extra[0], more, end)) << c.how << ": its other descriptor is still held";
        EXPECT_NE(text.find("unknown fault mode no-such-fault"), std::string::npos) << c.how << ": " << text;
        const bool ended = endsBy(r.server, end);
        EXPECT_TRUE(ended) << c.how << ": the server outlived its test";
        if (!ended) ::kill(r.server, SIGKILL);
        ::close(out[0]);
        ::close(extra[0]);
    }
}

}  // namespace
