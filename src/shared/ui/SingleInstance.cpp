/*
 * Keeps a program to one running copy per user over a local socket whose name ends in the user id.
 * A starting copy connects as a client and sends a fixed request; the copy that holds the name
 * accepts it through the event loop and emits a signal. Both ends check the other's user id before
 * any request is written or read. The asking side blocks with time limits, while the listening
 * side works only from socket signals.
 */
#include "shared/ui/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tovra {

namespace {

// Whether the process at the other end of a connected socket runs as this user.
bool peerIsUs(const QLocalSocket& socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const auto fd = static_cast<int>(socket.socketDescriptor());
    // The kernel supplies these credentials, so the peer cannot forge them. A failed lookup counts
    // as a foreign user.
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return size == sizeof credentials && credentials.uid == ::getuid();
}

constexpr qint64 messageSize = qint64(std::char_traits<char>::length(SingleInstance::activateMessage));

} // namespace

QString SingleInstance::serverName(const QString& identifier) {
    return identifier + QLatin1Char('.') + QString::number(::getuid());
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), m_name(std::move(name)) {}

SingleInstance::Answer SingleInstance::askRunningCopy() const {
    QLocalSocket socket;
    socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(m_name);
    // Any failure to connect within a second, timeouts included, is reported as nobody.
    if (!socket.waitForConnected(1000)) return Answer::nobody;
    // The listener's credentials are the ones it had when it bound the name.
    if (!peerIsUs(socket)) {
        socket.abort();
        return Answer::anotherUser;
    }
    socket.write(activateMessage);
    const bool sent = socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    // The disconnect may already have completed, and Qt does not allow waiting on an unconnected
    // socket.
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
    return sent ? Answer::activated : Answer::nobody;
}

bool SingleInstance::listen() {
    if (m_server) return true;
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    if (!server->listen(m_name)) {
        // With m_server still null, a later call can try again.
        delete server;
        return false;
    }
    m_server = server;
    connect(server, &QLocalServer::newConnection, this, [this] {
        // One notification may stand for several queued connections.
        while (QLocalSocket* peer = m_server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            if (!peerIsUs(*peer)) {
                peer->abort();
                peer->deleteLater();
                continue;
            }
            // The one request there is, and nothing more: the socket keeps no more than its size.
            peer->setReadBufferSize(messageSize);
            const QPointer<QLocalSocket> guarded(peer);
            const auto read = [this, guarded] {
                // A partial request stays buffered: after "acti" this returns, and the next
                // readyRead finds all nine bytes.
                if (!guarded || guarded->bytesAvailable() < messageSize) return;
                const QByteArray request = guarded->read(messageSize);
                guarded->disconnectFromServer();
                if (request == activateMessage) emit activateRequested();
            };
            connect(peer, &QLocalSocket::readyRead, this, read);
            read(); // what arrived with the connection
        }
    });
    return true;
}

} // namespace tovra
