#pragma once

// A small HTTP/1.1 server on the loopback interface for the image download tests. It runs on the
// test's own event loop, answers one request per connection and can misbehave on purpose.

#include <QByteArray>
#include <QHash>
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
        int cutFirst = 0;           // this many requests get half the body, then the connection drops
        bool stall = false;         // half the body with the full length announced, then silence (held open)
    };

    ImageServer();

    // "http://127.0.0.1:<port>", for TOVRA_IMAGE_MIRROR.
    QString base() const;
    // Unknown paths answer 404.
    void serve(const QString& path, Route route);
    int requests(const QString& path) const { return m_requests.value(path); }

private:
    void answer(class QTcpSocket* socket, const QByteArray& head);

    QTcpServer m_server;
    QHash<QString, Route> m_routes;
    QHash<QString, int> m_requests;
};

// A port on which nothing listens.
quint16 closedPort();

} // namespace tovra::test
