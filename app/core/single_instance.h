// One running program per user. The first start holds a lock file and listens on a local
// socket, both named after instanceName() in the user's runtime folder. A second start sends
// its argument over the socket and waits until the first has handled it.
//
// Wire: a 4-byte little-endian length, then that many bytes (at most 4095); the first instance
// answers one byte when its handler has returned.
#pragma once

#include "app/core/unique_fd.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace folivo {

class SingleInstance : public QObject {
public:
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
    void readClient(QLocalSocket* socket);

    std::string name_;
    UniqueFd lockFd_;
    QLocalServer* server_ = nullptr;
    std::function<void(const std::string&)> handler_;
};

}  // namespace folivo
