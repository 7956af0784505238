#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovra::test {

class ScriptedServer;

// One accepted connection of a ScriptedServer, seen from the engine's side.
class ScriptedConnection {
public:
    ScriptedConnection(int fd, ScriptedServer* server) : m_fd(fd), m_server(server) {}

    // Reads one request: the head up to the blank line plus a Content-Length body. Returns the exact
    // bytes received (whatever arrived, possibly nothing, when the client closed first) and records
    // them in the server.
    QByteArray readRequest();
    void send(const QByteArray& bytes);
    // Sends `body` as one chunk of the chunked coding.
    void sendChunk(const QByteArray& body);
    // Blocks until the client closes or shuts its side down; true when that happened within `ms`.
    bool waitForClientClose(int ms = 10000);
    // Closes the engine's side now (later calls do nothing).
    void close();
    int fd() const { return m_fd; }

private:
    int m_fd;
    ScriptedServer* m_server;
    QByteArray m_pending; // bytes read past the last request
};

// An engine stand-in on a Unix socket in a scratch folder: every accepted connection runs `script`
// on a thread of its own, so scripts can hold connections open while the client keeps others busy.
class ScriptedServer {
public:
    using Script = std::function<void(ScriptedConnection&)>;

    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    QString socketPath() const { return m_path; }
    // Connections accepted so far.
    int connections() const { return m_accepted.load(); }
    // Every request read through readRequest(), in arrival order.
    std::vector<QByteArray> requests() const;

private:
    friend class ScriptedConnection;
    void recordRequest(const QByteArray& request);
    void acceptLoop();

    QTemporaryDir m_dir;
    QString m_path;
    int m_listener = -1;
    Script m_script;
    std::atomic<int> m_accepted{0};
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_lock;
    std::vector<QByteArray> m_requests;
    std::vector<std::thread> m_handlers;
    std::thread m_acceptor;
};

} // namespace tovra::test
