/*
 * Carries one TCP connection whose waits are cut into slices, so that a stop flag and a deadline
 * are noticed between them. A name is looked up on a detached thread, connect tries the found
 * addresses with a non-blocking socket and then makes it blocking with short time-outs, and the
 * transfer calls read EAGAIN as one slice gone by. The order is therefore create, connect, then
 * send and receive, with time-outs set before the call they govern. Threads share the installed
 * resolver and the state of a running lookup, each under its own mutex.
 */
#include "net/socket.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace folivo::net {
namespace {

// A null flag means the call cannot be stopped. Relaxed order is enough because the flag announces
// no other data to this code.
bool stopped(const std::atomic<bool>* stop)
{
    return stop && stop->load(std::memory_order_relaxed);
}

std::mutex resolverMutex;
NameResolver installedResolver;

// One lookup, shared by the thread that resolves and the caller that waits. Whoever comes
// last owns the result: the caller takes it, or the resolving thread frees it when the caller
// has gone.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    // Both flags are changed under the mutex, and at most one of them becomes true: the caller
    // gives up only while `done` is false, and the thread looks at `abandoned` before it sets
    // `done`.
    bool done = false;
    bool abandoned = false;
    int code = EAI_FAIL;
    addrinfo* result = nullptr;
};

}  // namespace

void setNameResolver(NameResolver resolver)
{
    std::lock_guard lock(resolverMutex);
    installedResolver = std::move(resolver);
}

int resolveName(const std::string& host, const std::string& service, const addrinfo& hints, addrinfo** out,
                const std::atomic<bool>* stop, std::chrono::steady_clock::time_point deadline)
{
    *out = nullptr;
    if (stopped(stop)) return EAI_AGAIN;
    // An address written in digits needs no resolver and cannot hang. Nor does it need the
    // address-family check, which asks the kernel for the interfaces' addresses on every call.
    addrinfo numeric = hints;
    // With AI_NUMERICHOST a name fails here without being looked up, and the function goes on to
    // the thread below.
    numeric.ai_flags = (numeric.ai_flags | AI_NUMERICHOST) & ~AI_ADDRCONFIG;
    if (getaddrinfo(host.c_str(), service.c_str(), &numeric, out) == 0) return 0;
    *out = nullptr;

    NameResolver resolver;
    {
        // The resolver is copied under the lock and called outside it, so a lookup that hangs does
        // not block setNameResolver.
        std::lock_guard lock(resolverMutex);
        resolver = installedResolver;
    }
    // Shared ownership keeps the mutex and the result alive for whichever side finishes last.
    auto lookup = std::make_shared<Lookup>();
    try {
        // Everything is captured by value, since the caller may have returned and its strings and
        // hints be gone while the lookup still runs.
        std::thread([lookup, resolver = std::move(resolver), host, service, hints] {
            addrinfo* found = nullptr;
            const int code = resolver ? resolver(host.c_str(), service.c_str(), &hints, &found)
                                      : getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
            std::lock_guard lock(lookup->mutex);
            if (lookup->abandoned) {
                if (code == 0 && found) freeaddrinfo(found);
                return;
            }
            lookup->code = code;
            lookup->result = code == 0 ? found : nullptr;
            lookup->done = true;
            lookup->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return EAI_AGAIN;  // no thread to be had: as if the resolver were busy
    }
    std::unique_lock lock(lookup->mutex);
    // `done` is tested before the first wait, so a lookup that has already finished is not missed,
    // and a spurious wake-up just goes round again.
    while (!lookup->done) {
        if (stopped(stop) || std::chrono::steady_clock::now() >= deadline) {
            lookup->abandoned = true;
            return EAI_AGAIN;
        }
        // Waiting releases the mutex, which the resolving thread needs to store its result.
        lookup->finished.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
    }
    *out = lookup->result;
    return lookup->code;
}

// Leaves timedOut_ alone because connect calls this in the middle of its work; create is what
// clears it. On failure no socket is open.
bool TcpSocket::reopen(int family)
{
    close();
    fd_.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return false;
    family_ = family;
    const int on = 1;
    setsockopt(fd_.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    return true;
}

bool TcpSocket::create()
{
    timedOut_ = false;
    return reopen(AF_INET);
}

std::chrono::steady_clock::time_point TcpSocket::deadlineFor(std::chrono::milliseconds timeout) const
{
    // The largest time point is not reached by the clock, so zero or less means waiting without a
    // limit.
    if (timeout <= std::chrono::milliseconds::zero()) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + timeout;
}

// Besides testing, this records the time-out, so call it only where a passed deadline makes the
// operation fail.
bool TcpSocket::expired(std::chrono::steady_clock::time_point deadline)
{
    if (std::chrono::steady_clock::now() < deadline) return false;
    timedOut_ = true;
    return true;
}

void TcpSocket::close()
{
    fd_.reset();
}

bool TcpSocket::wait(short events, const std::atomic<bool>* stop, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Looked at between polls, so a wait may overrun its deadline by up to one slice of 250
        // ms.
        if (stopped(stop) || expired(deadline)) return false;
        pollfd p{fd_.get(), events, 0};
        const int n = ::poll(&p, 1, kWaitSliceMs);
        if (n > 0) return true;  // ready, or an error the next call will report
        if (n < 0 && errno != EINTR) return false;
    }
}

bool TcpSocket::connect(const std::string& host, std::uint16_t port, const std::atomic<bool>* stop)
{
    if (!fd_) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // One deadline covers the lookup and the addresses together: with 10 s allowed and 4 s spent
    // on the lookup, 6 s remain for connecting.
    const auto deadline = deadlineFor(connectTimeout_);
    if (resolveName(host, std::to_string(port), hints, &found, stop, deadline) != 0 || !found) {
        // Called for its side effect: resolveName returns the same code for a stop and a passed
        // deadline, and this marks the second case.
        expired(deadline);
        return false;
    }
    bool connected = false;
    for (addrinfo* a = found; a && !connected && !stopped(stop); a = a->ai_next) {
        // The IPv4 socket from create is used as it is when the first address is IPv4; another
        // family needs a new one.
        if (a->ai_family != family_ && !reopen(a->ai_family)) continue;
        if (::connect(fd_.get(), a->ai_addr, a->ai_addrlen) == 0) {
            connected = true;
            break;
        }
        if (errno != EINPROGRESS) continue;
        // The deadline is shared, so running out of time ends the whole attempt rather than moving
        // on to the next address.
        if (!wait(POLLOUT, stop, deadline)) break;
        int error = 0;
        socklen_t len = sizeof error;
        // Being writable does not prove a connection, as a refused one wakes poll too; SO_ERROR
        // tells them apart.
        if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            connected = true;
        else if (a->ai_next)
            reopen(a->ai_next->ai_family);
    }
    freeaddrinfo(found);
    if (!connected || stopped(stop)) return false;
    // From here on the socket blocks with a receive and send time-out of one slice: a chunk
    // that is already there costs one call, and a wait still looks at the stop flag every slice.
    const int flags = fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    // 250 ms make 250000 microseconds. This field must stay below one million, so a slice of a
    // second or more would need the seconds field.
    timeval slice{0, kWaitSliceMs * 1000};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    return true;
}

bool TcpSocket::sendAll(const void* data, size_t size, const std::atomic<bool>* stop)
{
    const char* p = static_cast<const char*>(data);
    auto deadline = deadlineFor(replyTimeout_);
    while (size > 0) {
        // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which ends
        // the process by default.
        const ssize_t n = ::send(fd_.get(), p, size, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
            // Progress restarts the time limit, so it bounds a stall and not the whole transfer.
            // If 1000 of 4096 bytes went out, the next round sends the other 3096.
            deadline = deadlineFor(replyTimeout_);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stopped(stop) || expired(deadline)) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Returns with the first bytes that arrive, so callers loop until they have enough, and the reply
// time-out starts afresh with each call. Pass a size above zero, since a result of 0 is read as
// the peer's close.
long TcpSocket::receive(void* buffer, size_t size, const std::atomic<bool>* stop)
{
    if (!fd_) return -1;
    const auto deadline = deadlineFor(replyTimeout_);
    for (;;) {
        if (stopped(stop)) return -1;
        const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // One slice passed without data.
        if (stopped(stop) || expired(deadline)) return -1;
    }
}

}  // namespace folivo::net
