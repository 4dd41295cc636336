#include "single_instance.h"

#include "handover.h"
#include "user_dirs.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace folivo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kHeadBytes = 4;

std::string frame(const std::string& text)
{
    const std::string cut = text.substr(0, std::min(text.size(), kHandoverMaxBytes));
    std::string out(kHeadBytes, '\0');
    const auto n = static_cast<uint32_t>(cut.size());
    for (size_t i = 0; i < kHeadBytes; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + cut;
}

uint32_t frameLength(const std::string& head)
{
    uint32_t n = 0;
    for (size_t i = 0; i < kHeadBytes; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
    return n;
}

// False when the path does not fit a socket address: it is never cut short.
bool socketAddress(const std::string& path, sockaddr_un& addr)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

UniqueFd localSocket()
{
    return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

bool peerIsThisUser(int fd)
{
    ucred cred{};
    socklen_t size = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof cred &&
           cred.uid == ::geteuid();
}

// Waits until `fd` is ready for `events` (or has failed or hung up); false at `deadline`.
bool waitUntil(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool sendAll(int fd, const std::string& data, Clock::time_point deadline)
{
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitUntil(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// One accepted connection. Its bytes are read as they arrive, so a slow or stuck sender never
// holds up the thread; the handler runs once the whole text is here, then the answer byte goes
// out and the connection closes.
class HandoverClient : public QObject {
public:
    HandoverClient(UniqueFd fd, std::function<void(const std::string&)> handler, QObject* parent)
        : QObject(parent), fd_(std::move(fd)), handler_(std::move(handler)),
          notifier_(std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Read))
    {
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readSome(); });
        deadline_.setSingleShot(true);
        QObject::connect(&deadline_, &QTimer::timeout, this, [this] { close(); });
        deadline_.start(SingleInstance::kClientTimeoutMs);
        readSome();
    }

private:
    // How many bytes the frame has when complete, as far as it is known yet.
    size_t wanted() const { return data_.size() < kHeadBytes ? kHeadBytes : kHeadBytes + frameLength(data_); }

    void readSome()
    {
        while (fd_ && data_.size() < wanted()) {
            const size_t had = data_.size();
            data_.resize(wanted());
            const ssize_t n = ::read(fd_.get(), data_.data() + had, data_.size() - had);
            data_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) {
                if (data_.size() >= kHeadBytes && frameLength(data_) > kHandoverMaxBytes) close();  // not one of ours
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            } else {
                close();  // gone (or failed) before its text was complete
            }
        }
        if (!fd_) return;
        // Complete: nothing more is read from this one, even while the handler runs a loop.
        notifier_->setEnabled(false);
        deadline_.stop();
        if (handler_) handler_(data_.substr(kHeadBytes));
        ::send(fd_.get(), "\1", 1, MSG_NOSIGNAL);
        close();
    }

    void close()
    {
        if (!fd_) return;
        notifier_->setEnabled(false);  // before the descriptor goes, whose number may come back
        deadline_.stop();
        fd_.reset();
        deleteLater();
    }

    UniqueFd fd_;
    std::function<void(const std::string&)> handler_;
    // Declared after the descriptor it watches, so that it goes first.
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer deadline_;
    std::string data_;
};

}  // namespace

SingleInstance::SingleInstance(std::string name) : name_(name.empty() ? instanceName() : std::move(name))
{
    const std::string lockPath = runtimeDir() + "/" + name_ + ".lock";
    UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) lockFd_ = std::move(fd);
}

SingleInstance::~SingleInstance()
{
    if (listenFd_) {
        acceptNotifier_.reset();
        listenFd_.reset();
        ::unlink(socketPath().c_str());  // still under the lock: it is ours
    }
    lockFd_.reset();  // releases the lock: the next start is a first one again
}

std::string SingleInstance::socketPath() const
{
    return runtimeDir() + "/" + name_;
}

bool SingleInstance::listen(std::function<void(const std::string&)> handler)
{
    if (!isFirst() || listenFd_) return false;
    const std::string path = socketPath();
    sockaddr_un addr;
    if (!socketAddress(path, addr)) return false;
    UniqueFd fd = localSocket();
    // The file bind() makes takes the socket's mode: the user's alone, whatever the umask.
    if (!fd || ::fchmod(fd.get(), 0600) != 0) return false;
    // We hold the lock, so a socket file left here is from a run that died.
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        ::unlink(path.c_str());
        return false;
    }
    handler_ = std::move(handler);
    listenFd_ = std::move(fd);
    acceptNotifier_ = std::make_unique<QSocketNotifier>(listenFd_.get(), QSocketNotifier::Read);
    QObject::connect(acceptNotifier_.get(), &QSocketNotifier::activated, this, [this] { acceptClients(); });
    return true;
}

void SingleInstance::acceptClients()
{
    for (;;) {
        UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The waiting connection stays readable: rest a moment instead of spinning on it.
                acceptNotifier_->setEnabled(false);
                QTimer::singleShot(1000, this, [this] {
                    if (acceptNotifier_) acceptNotifier_->setEnabled(true);
                });
            }
            return;
        }
        if (!peerIsThisUser(fd.get())) continue;  // closed unheard
        new HandoverClient(std::move(fd), handler_, this);
    }
}

bool SingleInstance::handOver(const std::string& text, int timeoutMs) const
{
    const auto start = Clock::now();
    sockaddr_un addr;
    if (!socketAddress(socketPath(), addr)) return false;
    UniqueFd fd;
    // The first instance may hold the lock but not listen yet: keep trying for a while.
    for (;;) {
        fd = localSocket();
        if (!fd) return false;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        if (Clock::now() - start > milliseconds(10000)) return false;
        std::this_thread::sleep_for(milliseconds(100));
    }
    if (!sendAll(fd.get(), frame(text), Clock::now() + milliseconds(5000))) return false;
    const auto deadline = start + milliseconds(timeoutMs);
    for (;;) {
        if (!waitUntil(fd.get(), POLLIN, deadline)) return false;
        char answer = 0;
        const ssize_t n = ::recv(fd.get(), &answer, 1, 0);
        if (n == 1) return true;
        if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    }
}

}  // namespace folivo
