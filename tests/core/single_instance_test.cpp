#include "tests/support/test_home.h"
#include "tests/support/core_app.h"

#include "app/core/single_instance.h"
#include "app/core/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace folivo;
using namespace std::chrono_literals;

namespace {

// A frame whose head claims `length` bytes, followed by `body` (which may be shorter or longer).
std::string frameOf(uint32_t length, const std::string& body)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return out + body;
}

UniqueFd connectTo(const std::string& path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

enum class Heard { Nothing, Closed, Answered };

// What the first instance has sent back on a raw connection so far, without waiting.
Heard heardOn(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return Heard::Nothing;
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 1) return Heard::Answered;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Heard::Nothing;
    return Heard::Closed;  // an orderly end, or a reset for the bytes it left unread
}

// A first instance under a name of its own, listening on this thread and collecting what it is
// handed.
class SingleInstanceServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensureCoreApp();
        ASSERT_TRUE(first.isFirst());
        ASSERT_TRUE(first.listen([this](const std::string& text) { received.push_back(text); }));
    }

    // A second start's hand-over, made on a thread of its own while this one serves it.
    bool handOverFromASecondStart(const std::string& text)
    {
        const SingleInstance second(kName);
        if (second.isFirst()) return false;
        std::atomic<int> result{-1};
        std::thread sender([&] { result = second.handOver(text, 10000) ? 1 : 0; });
        test::runUntil([&] { return result >= 0; }, 20s);
        sender.join();
        return result == 1;
    }

    static constexpr const char* kName = "single-instance-test";
    SingleInstance first{kName};
    std::vector<std::string> received;
};

TEST_F(SingleInstanceServer, SocketFileIsTheUsersAlone)
{
    struct stat st {};
    ASSERT_EQ(::lstat(first.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A connection that sends no proper text is dropped without a hand-over, and the next second
// start is served all the same.
TEST_F(SingleInstanceServer, ABrokenSenderLeavesTheNextServed)
{
    struct Case {
        const char* what;
        std::string bytes;
        bool staysConnected;
        bool refused;  // closed by the first instance without an answer
    };
    const Case cases[] = {
        {"a length over the limit, with all its bytes", frameOf(4096, std::string(4096, 'x')), true, true},
        {"a length far over the limit", frameOf(0xFFFFFFFF, "abc"), true, true},
        {"ends inside the length", std::string("\x05\x00", 2), false, false},
        {"ends inside the text", frameOf(10, "abc"), false, false},
        {"stalls inside the text", frameOf(10, "abc"), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        received.clear();
        UniqueFd raw = connectTo(first.socketPath());
        ASSERT_TRUE(raw);
        ASSERT_EQ(::send(raw.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        if (!c.staysConnected) raw.reset();
        if (c.refused) {
            Heard heard = Heard::Nothing;
            EXPECT_TRUE(test::runUntil([&] { return (heard = heardOn(raw.get())) != Heard::Nothing; }, 5s));
            EXPECT_EQ(heard, Heard::Closed);
        }

        EXPECT_TRUE(handOverFromASecondStart("next"));
        EXPECT_EQ(received, std::vector<std::string>{"next"});
        if (raw && !c.refused) {
            EXPECT_EQ(heardOn(raw.get()), Heard::Nothing);
        }
    }
}

// The runtime folder keeps other users away from the socket; behind it the first instance
// also checks who connected. The folders are opened here so that another user's connection
// reaches that check.
TEST_F(SingleInstanceServer, AnotherUsersConnectionIsClosedUnheard)
{
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    const std::string home = test::testHome(), run = home + "/run", path = first.socketPath();
    ASSERT_EQ(::chmod(home.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(run.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    // Everything the child uses is made before fork().
    const std::string frame = frameOf(5, "other");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const pid_t child = ::fork();
    if (child == 0) {
        const uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) _exit(12);
        char c = 0;
        _exit(::recv(fd, &c, 1, 0) == 1 ? 1 : 0);  // 0: closed without an answer
    }
    ASSERT_GT(child, 0);
    int status = -1;
    const bool ended = test::runUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ::chmod(path.c_str(), 0600);
    ::chmod(run.c_str(), 0700);
    ::chmod(home.c_str(), 0700);

    EXPECT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered; 10 and up: the child could not get that far";
    EXPECT_TRUE(received.empty());
    // This user's own second start is still served.
    EXPECT_TRUE(handOverFromASecondStart("mine"));
    EXPECT_EQ(received, std::vector<std::string>{"mine"});
}

}  // namespace
