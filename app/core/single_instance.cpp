#include "single_instance.h"

#include "handover.h"
#include "user_dirs.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QVariant>

#include <fcntl.h>
#include <sys/file.h>

namespace folivo {
namespace {

QByteArray frame(const std::string& text)
{
    const std::string cut = text.substr(0, std::min(text.size(), kHandoverMaxBytes));
    QByteArray out(4, '\0');
    const auto n = static_cast<quint32>(cut.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    out.append(cut.data(), static_cast<qsizetype>(cut.size()));
    return out;
}

}  // namespace

SingleInstance::SingleInstance(std::string name) : name_(name.empty() ? instanceName() : std::move(name))
{
    const std::string lockPath = runtimeDir() + "/" + name_ + ".lock";
    UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) lockFd_ = std::move(fd);
}

SingleInstance::~SingleInstance()
{
    if (server_) server_->close();
    lockFd_.reset();  // releases the lock: the next start is a first one again
}

std::string SingleInstance::socketPath() const
{
    return runtimeDir() + "/" + name_;
}

bool SingleInstance::listen(std::function<void(const std::string&)> handler)
{
    if (!isFirst()) return false;
    handler_ = std::move(handler);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file left here is from a run that died.
    QLocalServer::removeServer(QString::fromStdString(socketPath()));
    if (!server_->listen(QString::fromStdString(socketPath()))) return false;
    QObject::connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = server_->nextPendingConnection()) {
            QObject::connect(s, &QLocalSocket::readyRead, this, [this, s] { readClient(s); });
            QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            readClient(s);
        }
    });
    return true;
}

void SingleInstance::readClient(QLocalSocket* socket)
{
    if (socket->property("done").toBool() || socket->bytesAvailable() < 4) return;
    const QByteArray head = socket->peek(4);
    quint32 n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<quint32>(static_cast<unsigned char>(head[i])) << (8 * i);
    if (n > kHandoverMaxBytes) {  // not one of ours
        socket->abort();
        return;
    }
    if (socket->bytesAvailable() < 4 + static_cast<qint64>(n)) return;
    socket->read(4);
    const QByteArray body = socket->read(n);
    socket->setProperty("done", true);
    if (handler_) handler_(std::string(body.constData(), static_cast<size_t>(body.size())));
    socket->write("\1", 1);
    socket->flush();
    socket->disconnectFromServer();
}

bool SingleInstance::handOver(const std::string& text, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    QLocalSocket socket;
    // The first instance may hold the lock but not listen yet: keep trying for a while.
    for (;;) {
        socket.connectToServer(QString::fromStdString(socketPath()));
        if (socket.waitForConnected(1000)) break;
        if (timer.elapsed() > 10000) return false;
        QThread::msleep(100);
    }
    socket.write(frame(text));
    if (!socket.waitForBytesWritten(5000)) return false;
    while (socket.bytesAvailable() < 1) {
        const int left = timeoutMs - static_cast<int>(timer.elapsed());
        if (left <= 0 || !socket.waitForReadyRead(left)) return false;
    }
    return true;
}

}  // namespace folivo
