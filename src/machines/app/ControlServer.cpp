#include "ControlServer.h"

#include "machines/library/ControlChannel.h"
#include "machines/library/RunFiles.h"
#include "machines/library/VMLibrary.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMManager.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocalServer>
#include <QLocalSocket>

namespace tovra::machines {

namespace {

QJsonObject refused(const QString& message) {
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}};
}

QString kindName(VMState::Kind kind) {
    // Keeps the description up to its first colon, or all of it when there is none. The message is
    // left empty because the list reply carries it in a field of its own.
    return VMState{kind, {}}.description().section(QLatin1Char(':'), 0, 0);
}

} // namespace

ControlServer::ControlServer(VMManager& manager, std::function<void()> showWindow, uid_t allowedUid, QObject* parent)
    : QObject(parent), m_manager(manager), m_showWindow(std::move(showWindow)), m_allowedUid(allowedUid) {}

ControlServer::~ControlServer() {
    // Null unless listen succeeded, so an object that never listened removes no file.
    if (m_server) {
        m_server->close();
        QFile::remove(m_path);
    }
}

bool ControlServer::listen(const QString& path, QString* error) {
    QString reason;
    // Only the default path has its folder prepared; a caller that passes a path must see to the
    // folder itself.
    if (path.isEmpty() && !RunFiles::ensureFolder(&reason)) {
        if (error) *error = reason;
        return false;
    }
    m_path = path.isEmpty() ? ControlChannel::socketPath() : path;
    // A socket file left at this path would make listening fail.
    QFile::remove(m_path);
    m_server = new QLocalServer(this);
    // The option takes effect only when set before listen.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        if (error) *error = m_path + QStringLiteral(": ") + m_server->errorString();
        // Back to null, so that the destructor doesn't take the failed server for a listening one.
        delete m_server;
        m_server = nullptr;
        return false;
    }
    // Read and write for the user alone; the peer's uid is checked on every connection as well.
    QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner);
    connect(m_server, &QLocalServer::newConnection, this, &ControlServer::accept);
    return true;
}

void ControlServer::accept() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        // A peer whose uid can't be found out is turned away like a wrong one.
        const auto uid = ControlChannel::peerUid(int(socket->socketDescriptor()));
        if (!uid || *uid != m_allowedUid) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // Bytes that came before readyRead was connected raise no new signal, so they are read
        // here.
        if (socket->bytesAvailable() > 0) read(socket);
    }
}

void ControlServer::read(QLocalSocket* socket) {
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    while (const auto request = ControlChannel::takeMessage(buffer)) socket->write(ControlChannel::encode(answer(*request)));
    if (buffer.size() > ControlChannel::maxLineBytes) {
        socket->abort();
        return;
    }
    socket->setProperty("buffer", buffer);
}

QJsonObject ControlServer::answer(const QJsonObject& request) {
    const QString command = request.value(QLatin1String(ControlChannel::commandKey)).toString();
    if (command == QLatin1String("list")) {
        QJsonArray machines;
        for (const auto& vm : m_manager.all()) {
            const VMState state = vm->state();
            machines.append(QJsonObject{{QStringLiteral("id"), vm->config().id},
                                        {QStringLiteral("state"), kindName(state.kind)},
                                        {QStringLiteral("message"), state.message},
                                        {QStringLiteral("sshPort"), int(vm->sshPort())},
                                        {QStringLiteral("address"), vm->address()}});
        }
        return {{QStringLiteral("ok"), true}, {QStringLiteral("machines"), machines}};
    }
    if (command == QLatin1String("open")) {
        if (m_showWindow) m_showWindow();
        return {{QStringLiteral("ok"), true}};
    }
    if (command != QLatin1String("start") && command != QLatin1String("stop"))
        return refused(QStringLiteral("unknown request ") + command);
    const QString id = request.value(QStringLiteral("id")).toString();
    const std::shared_ptr<VMInstance> vm = id.isEmpty() ? nullptr : m_manager.instance(id);
    if (!vm) return refused(QStringLiteral("no machine ") + id);
    const VMState::Kind kind = vm->state().kind;
    if (command == QLatin1String("start")) {
        if (vm->state().isActive()) return {{QStringLiteral("ok"), true}};
        // The same gate as the window's: a record whose user could change the guest's set-up never
        // runs, and a machine an operation holds waits for it.
        if (const auto problem = VMLibrary::startProblem(vm->config())) return refused(*problem);
        vm->start();
        return {{QStringLiteral("ok"), true}};
    }
    if (!vm->state().isActive()) return {{QStringLiteral("ok"), true}};
    if (request.value(QStringLiteral("force")).toBool() || kind == VMState::Kind::stopping || kind == VMState::Kind::paused)
        vm->forceStop();
    else
        vm->stop(stopTimeoutSeconds);
    return {{QStringLiteral("ok"), true}};
}

} // namespace tovra::machines
