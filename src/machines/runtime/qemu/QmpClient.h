#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <deque>
#include <functional>

namespace tovra::machines {

// Splits QEMU's monitor stream into its JSON messages: one per line, answers and events mixed, a
// line possibly spread over several reads. Lines that are not JSON objects are dropped.
class QmpFramer {
public:
    QList<QJsonObject> feed(const QByteArray& bytes);
    // A line longer than this without its end is a broken peer, not a message: it is dropped.
    static constexpr qsizetype maxLine = 16 << 20;

private:
    QByteArray m_buffer;
};

// A QMP connection: greeting, capabilities negotiation, commands answered in order, events in
// between. Main thread.
class QmpClient : public QObject {
    Q_OBJECT
public:
    using Reply = std::function<void(const QJsonObject& answer)>; // {"return": …} or {"error": …}

    explicit QmpClient(QObject* parent = nullptr);

    // One attempt; `connected` or `failedToConnect` follows.
    void connectTo(const QString& path);
    bool isReady() const { return m_ready; }
    void execute(const QString& command, const QJsonObject& arguments = {}, Reply reply = {});

signals:
    void failedToConnect();
    // Greeting read and qmp_capabilities accepted: commands may be sent.
    void ready();
    void event(const QString& name, const QJsonObject& data);
    void disconnected();

private:
    void received();

    QLocalSocket m_socket;
    QmpFramer m_framer;
    bool m_greeted = false;
    bool m_ready = false;
    std::deque<Reply> m_pending;
};

} // namespace tovra::machines
