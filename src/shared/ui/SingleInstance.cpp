#include "shared/ui/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <unistd.h>

namespace tovra {

QString SingleInstance::serverName(const QString& identifier) {
    return identifier + QLatin1Char('.') + QString::number(::getuid());
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), m_name(std::move(name)) {}

bool SingleInstance::activateRunningCopy() const {
    QLocalSocket socket;
    socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(1000)) return false;
    socket.write(activateMessage);
    const bool sent = socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
    return sent;
}

bool SingleInstance::listen() {
    if (m_server) return true;
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    if (!server->listen(m_name)) {
        delete server;
        return false;
    }
    m_server = server;
    connect(server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = m_server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            const auto read = [this, peer] {
                // Only the one request is known; anything else on the socket is ignored.
                while (peer->canReadLine())
                    if (peer->readLine() == activateMessage) emit activateRequested();
            };
            connect(peer, &QLocalSocket::readyRead, this, read);
            read(); // what arrived with the connection
        }
    });
    return true;
}

} // namespace tovra
