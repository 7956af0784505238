#pragma once

// A small HTTP/1.1 server on the loopback interface for the image download tests. It runs on the
// test's own event loop, answers one request per connection, honours ranges like the
// distributions' servers and can misbehave on purpose.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

namespace tovra::test {

class ImageServer : public QObject {
public:
    struct Route {
        int status = 200;
        QByteArray body;
        bool announceLength = true; // false: no Content-Length, the body ends with the connection
        int cutFirst = 0;           // this many requests get part of the body, then the connection drops
        qint64 cutAt = -1;          // where in the file a cut falls (-1: half way through the file)
        QByteArray etag{};          // sent as ETag; with one, Range and If-Range are honoured
        QByteArray contentType = "application/octet-stream";
        QByteArray contentRange{}; // when set, every ranged answer claims this instead of the truth
        bool refuseRanges = false; // every ranged request gets 416 "bytes */<size>"
        bool stall = false;        // part of the body with the full length announced, then silence (held open)
    };

    ImageServer();

    // "http://127.0.0.1:<port>", for TOVRA_IMAGE_MIRROR.
    QString base() const;
    // Unknown paths answer 404.
    void serve(const QString& path, Route route);
    Route& route(const QString& path) { return m_routes[path]; }
    int requests(const QString& path) const { return m_requests.value(path); }
    // The Range header of each request of `path`, empty for a request without one.
    QList<QByteArray> ranges(const QString& path) const { return m_ranges.value(path); }
    QList<QByteArray> headers(const QString& path, const QByteArray& name) const;

private:
    void answer(class QTcpSocket* socket, const QByteArray& head);

    QTcpServer m_server;
    QHash<QString, Route> m_routes;
    QHash<QString, int> m_requests;
    QHash<QString, QList<QByteArray>> m_ranges;
    QHash<QString, QList<QByteArray>> m_heads;
};

// A port on which nothing listens.
quint16 closedPort();

} // namespace tovra::test
