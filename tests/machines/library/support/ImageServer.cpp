/*
 * A small HTTP server on the loopback address that plays a download host, including broken
 * transfers and resumed ones. Tests register a Route per path with serve(); each connection's
 * bytes are gathered until the request head is complete, then answer() records the head and builds
 * the reply from the route. It works through Qt signals, so the event loop of its thread must run
 * while a client waits.
 */
#include "ImageServer.h"

#include <QRegularExpression>
#include <QTcpSocket>

namespace tovra::test {

namespace {

// Names match without regard to case and the first match wins; trimming also drops the "\r" left
// by splitting at "\n". A missing header and an empty one both give an empty result.
QByteArray header(const QByteArray& head, const QByteArray& name) {
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

} // namespace

ImageServer::ImageServer() {
    m_server.listen(QHostAddress::LocalHost);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // A head may arrive in pieces, so each connection has its own buffer, shared with the
            // slot that fills it.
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

// Replaces an earlier route for the path but keeps its request count, which cutFirst is compared
// with.
void ImageServer::serve(const QString& path, Route route) {
    m_routes.insert(path, std::move(route));
}

QList<QByteArray> ImageServer::headers(const QString& path, const QByteArray& name) const {
    QList<QByteArray> result;
    for (const QByteArray& head : m_heads.value(path))
        result << header(head, name);
    return result;
}

void ImageServer::answer(QTcpSocket* socket, const QByteArray& head) {
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    const QString path = requestLine.size() >= 2 ? QString::fromUtf8(requestLine[1]) : QString();
    // Counts earlier requests only, so cutFirst = 2 cuts the requests that see 0 and 1.
    const int seen = m_requests.value(path);
    m_requests.insert(path, seen + 1);
    const QByteArray range = header(head, "Range");
    m_ranges[path] << range;
    m_heads[path] << head;

    Route route = m_routes.value(path, Route{404, "<html>not found</html>", true, 0});
    route.contentType = m_routes.contains(path) ? route.contentType : QByteArray("text/html");
    // Taken before the body is shortened, as ranges and cut positions refer to the whole file.
    const qint64 size = route.body.size();
    int status = route.status;
    qint64 first = 0;
    QByteArray extra;
    // A range is honoured only for the file it was begun on: If-Range must name the current ETag.
    static const QRegularExpression bytes(QStringLiteral("\\Abytes=([0-9]+)-\\z"));
    const auto match = bytes.match(QString::fromLatin1(range));
    const bool sameFile = header(head, "If-Range").isEmpty() || header(head, "If-Range") == route.etag;
    if (status == 200 && !route.etag.isEmpty() && match.hasMatch() && sameFile) {
        first = match.captured(1).toLongLong();
        // For 100 bytes, "bytes=40-" gives 206 with "bytes 40-99/100" and 60 bytes; "bytes=100-"
        // starts past the end and gives 416.
        if (route.refuseRanges || first >= size) {
            status = 416;
            extra = "Content-Range: bytes */" + QByteArray::number(size) + "\r\n";
            route.body.clear();
            first = 0;
        } else {
            status = 206;
            extra = "Content-Range: " +
                    (route.contentRange.isEmpty()
                         ? "bytes " + QByteArray::number(first) + "-" + QByteArray::number(size - 1) + "/" +
                               QByteArray::number(size)
                         : route.contentRange) +
                    "\r\n";
            route.body = route.body.mid(first);
        }
    }
    const bool cut = seen < route.cutFirst || route.stall;
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
    response += "Content-Type: " + route.contentType + "\r\nConnection: close\r\n";
    if (!route.etag.isEmpty()) response += "ETag: " + route.etag + "\r\nAccept-Ranges: bytes\r\n";
    response += extra;
    // A cut answer needs its full length announced, or the client would take the early close for a
    // normal end.
    if (route.announceLength || cut)
        response += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
    response += "\r\n";
    if (cut) {
        // The cut is a position in the whole file: cut at 50, a range from 40 sends 10 bytes and
        // one from 60 sends none.
        const qint64 at = route.cutAt >= 0 ? route.cutAt : size / 2;
        response += route.body.left(qMax<qint64>(0, at - first));
    } else {
        response += route.body;
    }
    socket->write(response);
    // Leaves the connection open, so the client waits for bytes that do not come.
    if (route.stall) return;
    // Sends what is written, then closes: for a cut answer the client sees the body end early.
    socket->disconnectFromHost();
}

// Borrows a free port from the system and releases it, so connecting there is refused unless
// another program takes it meanwhile. The number must be read before close().
quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace tovra::test
