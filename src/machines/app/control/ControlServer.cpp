#include "ControlServer.h"

#include "machines/console/ConsoleServer.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/base/VMError.h"
#include "machines/library/records/ControlChannel.h"
#include "machines/library/records/ForwardRecord.h"
#include "machines/library/records/RunFiles.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMManager.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <optional>

namespace tovra::machines {

namespace {

QJsonObject refused(const QString& message) {
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}};
}

QJsonObject accepted() {
    return {{QStringLiteral("ok"), true}};
}

// A port number in a request; none when missing or out of range.
std::optional<quint16> port(const QJsonObject& request, const char* key) {
    const int number = request.value(QLatin1String(key)).toInt(0);
    if (number < 1 || number > 65535) return std::nullopt;
    return quint16(number);
}

QString kindName(VMState::Kind kind) {
    return VMState{kind, {}}.description().section(QLatin1Char(':'), 0, 0);
}

} // namespace

ControlServer::ControlServer(VMManager& manager, std::function<void()> showWindow, uid_t allowedUid, QObject* parent)
    : QObject(parent), m_manager(manager), m_showWindow(std::move(showWindow)), m_allowedUid(allowedUid) {}

ControlServer::~ControlServer() {
    if (m_server) {
        m_server->close();
        QFile::remove(m_path);
    }
}

bool ControlServer::listen(const QString& path, QString* error) {
    QString reason;
    if (path.isEmpty() && !RunFiles::ensureFolder(&reason)) {
        if (error) *error = reason;
        return false;
    }
    m_path = path.isEmpty() ? ControlChannel::socketPath() : path;
    QFile::remove(m_path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        if (error) *error = m_path + QStringLiteral(": ") + m_server->errorString();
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
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        const auto uid = ControlChannel::peerUid(int(socket->socketDescriptor()));
        if (!uid || *uid != m_allowedUid) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        if (socket->bytesAvailable() > 0) read(socket);
    }
}

void ControlServer::read(QLocalSocket* socket) {
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    while (const auto request = ControlChannel::takeMessage(buffer)) {
        QPointer<QLocalSocket> peer(socket);
        answer(*request, [peer](const QJsonObject& reply) {
            // A peer that left before a slow answer (a forward waits for QEMU) hears nothing.
            if (peer) peer->write(ControlChannel::encode(reply));
        });
    }
    if (buffer.size() > ControlChannel::maxLineBytes) {
        socket->abort();
        return;
    }
    socket->setProperty("buffer", buffer);
}

void ControlServer::answer(const QJsonObject& request, Reply reply) {
    const QString command = request.value(QLatin1String(ControlChannel::commandKey)).toString();
    if (command == QLatin1String("list")) return reply(list());
    if (command == QLatin1String("open")) {
        if (m_showWindow) m_showWindow();
        return reply(accepted());
    }
    static const QStringList perMachine{QStringLiteral("start"),   QStringLiteral("stop"),
                                        QStringLiteral("forward"), QStringLiteral("unforward"),
                                        QStringLiteral("reload"),  QStringLiteral("console")};
    if (!perMachine.contains(command)) return reply(refused(QStringLiteral("unknown request ") + command));
    const QString id = request.value(QStringLiteral("id")).toString();
    const std::shared_ptr<VMInstance> vm = id.isEmpty() ? nullptr : m_manager.instance(id);
    if (!vm) return reply(refused(QStringLiteral("no machine ") + id));
    if (command == QLatin1String("start")) return reply(start(*vm, request.value(QStringLiteral("discardChanges")).toBool()));
    if (command == QLatin1String("stop")) return reply(stop(*vm, request.value(QStringLiteral("force")).toBool()));
    if (command == QLatin1String("reload")) return reply(reload(*vm));
    if (command == QLatin1String("console")) return reply(console(vm));
    if (command == QLatin1String("forward")) return forward(*vm, request, reply);
    unforward(*vm, request, reply);
}

QJsonObject ControlServer::list() {
    QJsonArray machines;
    for (const auto& vm : m_manager.all()) {
        const VMState state = vm->state();
        // The record's forwards this run left out (their local port was taken at its start).
        QJsonArray notOpen;
        for (const PortForward& forward : vm->forwardsNotOpen())
            notOpen.append(int(forward.hostPort));
        machines.append(QJsonObject{{QStringLiteral("id"), vm->config().id},
                                    {QStringLiteral("forwardsNotOpen"), notOpen},
                                    {QStringLiteral("state"), kindName(state.kind)},
                                    {QStringLiteral("message"), state.message},
                                    {QStringLiteral("sshPort"), int(vm->sshPort())},
                                    {QStringLiteral("address"), vm->address()},
                                    {QStringLiteral("discardsChanges"), vm->discardsChanges()}});
    }
    return {{QStringLiteral("ok"), true}, {QStringLiteral("machines"), machines}};
}

QJsonObject ControlServer::start(VMInstance& vm, bool discardChanges) {
    if (vm.state().isActive()) {
        // A run that keeps its changes can't become one that doesn't: the window offers the item
        // only for a stopped machine.
        if (discardChanges && !vm.discardsChanges())
            return refused(QStringLiteral("%1 is running. Stop it first.").arg(vm.config().name));
        // Nor the other way: a start that means to keep its work must not pass for done while
        // everything the run writes is going to be dropped.
        if (!discardChanges && vm.discardsChanges())
            return refused(
                QStringLiteral("%1 is already running without saving changes: stop it, then start it "
                               "again to keep what it writes.")
                    .arg(vm.config().name));
        return accepted();
    }
    // The same gate as the window's: a record whose user could change the guest's set-up never
    // runs, and a machine an operation holds waits for it.
    if (const auto problem = VMLibrary::startProblem(vm.config())) return refused(*problem);
    if (discardChanges)
        vm.startWithoutSavingChanges();
    else
        vm.start();
    return accepted();
}

QJsonObject ControlServer::stop(VMInstance& vm, bool force) {
    if (!vm.state().isActive()) return accepted();
    const VMState::Kind kind = vm.state().kind;
    if (force || kind == VMState::Kind::stopping || kind == VMState::Kind::paused)
        vm.forceStop();
    else
        vm.stop(stopTimeoutSeconds);
    return accepted();
}

void ControlServer::forward(VMInstance& vm, const QJsonObject& request, const Reply& reply) {
    const std::optional<quint16> guest = port(request, "guestPort");
    const std::optional<quint16> host = port(request, "hostPort");
    if (!guest || !host) return reply(refused(QStringLiteral("A port is a number from 1 to 65535")));
    const PortForward wanted{*guest, *host};
    if (vm.state().kind == VMState::Kind::running) {
        vm.addForward(wanted, [reply](const QString& error) { reply(error.isEmpty() ? accepted() : refused(error)); });
        return;
    }
    if (vm.state().isActive())
        return reply(refused(QStringLiteral("%1 is starting or stopping: try again once it has").arg(vm.config().name)));
    // A stopped machine keeps the forward in its record alone; its next start opens it. Under the
    // machine's lock, from the record on disk: a restore or a resize under way refuses it.
    try {
        vm.changeRecord([&](const VMConfig& record) { return ForwardRecord::withForward(record, wanted); });
    } catch (const VMError& error) {
        return reply(refused(error.message()));
    }
    reply(accepted());
}

void ControlServer::unforward(VMInstance& vm, const QJsonObject& request, const Reply& reply) {
    const std::optional<quint16> host = port(request, "hostPort");
    if (!host) return reply(refused(QStringLiteral("A port is a number from 1 to 65535")));
    if (!vm.state().isActive()) {
        try {
            vm.changeRecord(
                [&](const VMConfig& record) { return ForwardRecord::withoutForward(record, *host); });
        } catch (const VMError& error) {
            return reply(refused(error.message()));
        }
        return reply(accepted());
    }
    const std::optional<PortForward> kept = ForwardRecord::byHostPort(vm.config(), *host);
    if (!kept) return reply(refused(QStringLiteral("Port %1 is not forwarded").arg(*host)));
    vm.removeForward(*kept, [reply](const QString& error) { reply(error.isEmpty() ? accepted() : refused(error)); });
}

QJsonObject ControlServer::console(const std::shared_ptr<VMInstance>& vm) {
    // The same server the window's console action makes: a command asking for the console is a
    // demand for it too, whether or not a window was ever shown.
    const ConsoleServer* server = ConsoleServer::server(vm);
    if (!server)
        return refused(
            QStringLiteral(
                "Tovra Machines cannot serve the console of %1: its run folder %2 is not safe to use")
                .arg(vm->config().name, RunFiles::folder()));
    return {{QStringLiteral("ok"), true}, {QStringLiteral("path"), server->path()}};
}

QJsonObject ControlServer::reload(VMInstance& vm) {
    // Only a stopped machine's record changes behind our back (under its lock, which a run holds).
    if (vm.state().isActive()) return accepted();
    for (const VMConfig& record : VMLibrary::all())
        if (record.id == vm.config().id) vm.setConfig(record);
    return accepted();
}

} // namespace tovra::machines
