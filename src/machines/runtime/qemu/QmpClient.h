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
// between. Every command's reply is called exactly once: with QEMU's answer, or with cutOff() when
// the connection ends (or is dropped, or tried again) before QEMU answered. Main thread.
class QmpClient : public QObject {
    Q_OBJECT
public:
    using Reply = std::function<void(const QJsonObject& answer)>; // {"return": …} or {"error": …}

    explicit QmpClient(QObject* parent = nullptr);

    // One attempt; `connected` or `failedToConnect` follows. Commands still waiting for the last
    // connection's answers get cutOff().
    void connectTo(const QString& path);
    bool isReady() const { return m_ready; }
    void execute(const QString& command, const QJsonObject& arguments = {}, Reply reply = {});
    // Gives every command still waiting its cutOff() answer and ends the connection; its owner calls
    // this before letting go of it, while what the replies touch still exists.
    void abandon();

    // The error answer of a command whose connection ended before QEMU answered it.
    static QJsonObject cutOff();
    static bool isCutOff(const QJsonObject& answer);

signals:
    void failedToConnect();
    // Greeting read and qmp_capabilities accepted: commands may be sent.
    void ready();
    void event(const QString& name, const QJsonObject& data);
    void disconnected();

private:
    void received();
    void answerPending();

    QLocalSocket m_socket;
    QmpFramer m_framer;
    bool m_greeted = false;
    bool m_ready = false;
    std::deque<Reply> m_pending;
};

} // namespace tovra::machines
