// A TCP client socket whose every blocking step (name lookup, connect, send, receive) waits in
// slices of kWaitSliceMs (poll() for the connect, socket time-outs afterwards) and gives up as
// soon as the caller's stop flag is found set, so a stop ends any wait within one slice. One object, one
// connection; closed by the destructor.
#pragma once

#include "app/core/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct addrinfo;

namespace folivo::net {

inline constexpr int kWaitSliceMs = 250;

// The name lookup connect() uses, with getaddrinfo's arguments and result; its list is released
// with freeaddrinfo. Empty means getaddrinfo itself. Tests put a resolver that hangs here.
using NameResolver = std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** out)>;
void setNameResolver(NameResolver resolver);

// Resolves `host` as getaddrinfo does, but gives up within kWaitSliceMs of the stop flag being
// set: the lookup of a name runs on a thread of its own, which drops its result when nobody
// waits for it any more. Numeric addresses are read at once. Returns getaddrinfo's code
// (EAI_AGAIN when stopped or when `deadline` passed); on success *out is for freeaddrinfo.
int resolveName(const std::string& host, const std::string& service, const addrinfo& hints, addrinfo** out,
                const std::atomic<bool>* stop,
                std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket() { close(); }
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Makes the socket (IPv4 first; connect() switches family when the host needs it).
    bool create();
    // How long connect() may take in all (lookup included), and how long a send or receive may
    // wait without a byte moving; zero waits for ever. A wait that runs out fails the call and
    // sets timedOut() until the next create().
    void setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds reply)
    {
        connectTimeout_ = connect;
        replyTimeout_ = reply;
    }
    bool timedOut() const { return timedOut_; }
    // Resolves and connects; false on failure or when the stop flag was set meanwhile.
    bool connect(const std::string& host, std::uint16_t port, const std::atomic<bool>* stop);
    // Sends everything; false on failure or stop.
    bool sendAll(const void* data, size_t size, const std::atomic<bool>* stop);
    // Receives up to `size` bytes: the count, 0 when the peer closed, -1 on failure or stop.
    long receive(void* buffer, size_t size, const std::atomic<bool>* stop);
    void close();
    bool isOpen() const { return fd_.valid(); }

private:
    // Waits for `events`; false when the stop flag is set, poll fails or `deadline` passed.
    bool wait(short events, const std::atomic<bool>* stop, std::chrono::steady_clock::time_point deadline);
    bool reopen(int family);
    // The end of a wait that starts now and may last `timeout` (zero: none); marks a time-out.
    std::chrono::steady_clock::time_point deadlineFor(std::chrono::milliseconds timeout) const;
    bool expired(std::chrono::steady_clock::time_point deadline);

    UniqueFd fd_;
    int family_ = 0;
    std::chrono::milliseconds connectTimeout_{0};
    std::chrono::milliseconds replyTimeout_{0};
    bool timedOut_ = false;
};

}  // namespace folivo::net
