// One running program per user. The first start holds a lock file and listens on a local
// socket, both named after instanceName() in the user's runtime folder. A second start sends
// its argument over the socket and waits until the first has handled it.
//
// Wire: a 4-byte little-endian length, then that many bytes (at most 4095); the first instance
// answers one byte when its handler has returned.
//
// The socket is the user's alone (mode 0600 in the private runtime folder), and the first
// instance also closes, unheard, a connection whose peer runs as another user. It reads each
// connection as its bytes arrive, on its own thread's event loop, and closes one that has not
// sent its whole text within kClientTimeoutMs.
#pragma once

#include "app/core/unique_fd.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace folivo {

class SingleInstance : public QObject {
public:
    static constexpr int kClientTimeoutMs = 10000;

    // Takes the lock when nobody holds it. `name` defaults to instanceName().
    explicit SingleInstance(std::string name = {});
    ~SingleInstance() override;

    bool isFirst() const { return lockFd_.valid(); }

    // First instance: accepts hand-overs and runs `handler` on this object's thread for each.
    bool listen(std::function<void(const std::string&)> handler);

    // Second instance: hands `text` over (cut to 4095 bytes) and waits for the first to handle
    // it. False when no first instance could be reached or it did not answer in time.
    bool handOver(const std::string& text, int timeoutMs = 30000) const;

    std::string socketPath() const;

private:
    void acceptClients();

    std::string name_;
    UniqueFd lockFd_;
    UniqueFd listenFd_;
    // Declared after the descriptor it watches, so that it goes first.
    std::unique_ptr<QSocketNotifier> acceptNotifier_;
    std::function<void(const std::string&)> handler_;
};

}  // namespace folivo
