/*
 * Turns the monitor's byte stream into JSON messages and pairs each answer with the command that
 * asked for it. received() feeds socket data to the framer, waits for the greeting, negotiates
 * capabilities through execute() and only then reports ready(). Answers are matched by position
 * alone: execute() appends one entry to m_pending per command, even for an empty reply, and each
 * answer takes the front one. When a connection ends, answerPending() empties the queue with
 * cutOff() answers.
 */
#include "QmpClient.h"

#include <QJsonDocument>

namespace tovra::machines {

QList<QJsonObject> QmpFramer::feed(const QByteArray& bytes) {
    m_buffer += bytes;
    QList<QJsonObject> messages;
    qsizetype start = 0;
    for (qsizetype end; (end = m_buffer.indexOf('\n', start)) >= 0; start = end + 1) {
        const QByteArray line = m_buffer.mid(start, end - start).trimmed();
        if (line.isEmpty()) continue;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject()) messages.append(document.object());
    }
    // Keeps only the unfinished last line: after {"a":1}, a newline and {"b", the next feed()
    // continues from {"b". Without a newline, start is still 0 and nothing is removed.
    m_buffer.remove(0, start);
    if (m_buffer.size() > maxLine) m_buffer.clear();
    return messages;
}

QmpClient::QmpClient(QObject* parent) : QObject(parent) {
    connect(&m_socket, &QLocalSocket::readyRead, this, &QmpClient::received);
    connect(&m_socket, &QLocalSocket::errorOccurred, this, [this] {
        if (!m_greeted && m_socket.state() != QLocalSocket::ConnectedState) emit failedToConnect();
    });
    connect(&m_socket, &QLocalSocket::disconnected, this, [this] {
        m_ready = false;
        answerPending();
        emit disconnected();
    });
}

QJsonObject QmpClient::cutOff() {
    return {{QStringLiteral("error"),
             QJsonObject{{QStringLiteral("class"), QStringLiteral("Disconnected")},
                         {QStringLiteral("desc"), QStringLiteral("QEMU ended before it answered")}}}};
}

bool QmpClient::isCutOff(const QJsonObject& answer) {
    return answer == cutOff();
}

void QmpClient::answerPending() {
    // A reply may send a command of its own (or drop this client): the queue is taken first.
    std::deque<Reply> waiting;
    // Commands sent from a reply land in the emptied m_pending, so this loop does not cut them
    // off.
    waiting.swap(m_pending);
    for (Reply& reply : waiting)
        if (reply) reply(cutOff());
}

void QmpClient::connectTo(const QString& path) {
    m_socket.abort();
    // Half a line from the old connection must not be joined to the new one's greeting.
    m_framer = {};
    m_greeted = m_ready = false;
    // abort() emits disconnected() only for a socket that was connected; this call covers commands
    // queued without a connection.
    answerPending();
    m_socket.connectToServer(path);
}

void QmpClient::abandon() {
    m_ready = false;
    // No disconnected() for an end asked for here.
    m_socket.blockSignals(true);
    m_socket.abort();
    m_socket.blockSignals(false);
    answerPending();
}

void QmpClient::execute(const QString& command, const QJsonObject& arguments, Reply reply) {
    QJsonObject message{{QStringLiteral("execute"), command}};
    if (!arguments.isEmpty()) message.insert(QStringLiteral("arguments"), arguments);
    m_pending.push_back(std::move(reply));
    m_socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
}

void QmpClient::received() {
    for (const QJsonObject& message : m_framer.feed(m_socket.readAll())) {
        if (!m_greeted) {
            if (!message.contains(QStringLiteral("QMP"))) continue;
            m_greeted = true;
            execute(QStringLiteral("qmp_capabilities"), {}, [this](const QJsonObject& answer) {
                // After a refusal ready() is not emitted and m_ready stays false, though the
                // socket remains open.
                if (!answer.contains(QStringLiteral("return"))) return;
                m_ready = true;
                emit ready();
            });
        } else if (message.contains(QStringLiteral("event"))) {
            emit event(message.value("event").toString(), message.value("data").toObject());
        } else if (message.contains(QStringLiteral("return")) || message.contains(QStringLiteral("error"))) {
            // QMP answers commands in the order they were sent.
            if (m_pending.empty()) continue;
            // Taken off the queue before the call, so a reply that runs abandon() or connectTo()
            // is not answered a second time.
            Reply reply = std::move(m_pending.front());
            m_pending.pop_front();
            if (reply) reply(message);
        }
    }
}

} // namespace tovra::machines
