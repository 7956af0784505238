#include "ImageServer.h"

#include <QTcpSocket>

namespace tovra::test {

ImageServer::ImageServer() {
    m_server.listen(QHostAddress::LocalHost);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                buffer->append(socket->readAll());
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0) return;
                const QByteArray head = buffer->left(end);
                buffer->clear();
                answer(socket, head);
            });
        }
    });
}

QString ImageServer::base() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
}

void ImageServer::serve(const QString& path, Route route) {
    m_routes.insert(path, std::move(route));
}

void ImageServer::answer(QTcpSocket* socket, const QByteArray& head) {
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    const QString path = requestLine.size() >= 2 ? QString::fromUtf8(requestLine[1]) : QString();
    const int seen = m_requests.value(path);
    m_requests.insert(path, seen + 1);

    Route route = m_routes.value(path, Route{404, "<html>not found</html>", true, 0});
    const bool cut = seen < route.cutFirst || route.stall;
    QByteArray response = "HTTP/1.1 " + QByteArray::number(route.status) + " Status\r\n";
    response += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
    if (route.announceLength || cut)
        response += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
    response += "\r\n";
    response += cut ? route.body.left(route.body.size() / 2) : route.body;
    socket->write(response);
    if (route.stall) return;
    // Sends what is written, then closes: for a cut answer the client sees the body end early.
    socket->disconnectFromHost();
}

quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace tovra::test
