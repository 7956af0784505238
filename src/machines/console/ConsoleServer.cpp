#include "ConsoleServer.h"

#include "TerminalQueries.h"
#include "machines/library/records/RunFiles.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMNotifications.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovra::machines {

namespace {

constexpr qsizetype readSize = 4096;

// Servers live for the rest of the process (a closed console window only detaches its client).
// They are children of the application object so that they close before it goes.
std::map<QString, QPointer<ConsoleServer>>& servers() {
    static std::map<QString, QPointer<ConsoleServer>> registry;
    return registry;
}

ConsoleServer::Desktop& desktop() {
    static ConsoleServer::Desktop current;
    return current;
}

QString& folderForTesting() {
    static QString folder;
    return folder;
}

QString socketFolder() {
    return folderForTesting().isEmpty() ? RunFiles::folder() : folderForTesting();
}

} // namespace

QString ConsoleServer::socketPath(const QString& id) {
    const QString folder = socketFolder();
    // Usually there already; whether it may be used is checked when a server starts.
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    return RunFiles::path(id, RunFiles::consoleSuffix, {}, folder);
}

void ConsoleServer::setSocketFolderForTesting(const QString& folder) {
    folderForTesting() = folder;
}

QByteArray ConsoleServer::status(const QString& text) {
    return VMInstance::statusLine(text);
}

void ConsoleServer::setDesktop(Desktop desktop) {
    tovra::machines::desktop() = std::move(desktop);
}

ConsoleServer* ConsoleServer::server(const std::shared_ptr<VMInstance>& vm) {
    if (!vm) return nullptr;
    auto& registry = servers();
    const QString id = vm->config().id;
    if (auto found = registry.find(id); found != registry.end()) {
        if (found->second && found->second->m_vm == vm) return found->second;
        // The id now names another machine (the earlier one was deleted and a new one made under
        // the same name): the old server's clients watch a machine that is gone.
        if (found->second) found->second->closeForGoneMachine();
        delete found->second.data();
        registry.erase(found);
    }
    auto server = std::unique_ptr<ConsoleServer>(new ConsoleServer(vm));
    if (!server->listen()) return nullptr;
    server->setParent(QCoreApplication::instance());
    registry[id] = server.get();
    return server.release();
}

void ConsoleServer::openConsole(const std::shared_ptr<VMInstance>& vm) {
    ConsoleServer* server = ConsoleServer::server(vm);
    const QString executable = QCoreApplication::applicationFilePath();
    if (!server || executable.isEmpty()) {
        if (desktop().beep) desktop().beep();
        return;
    }
    const VMState::Kind kind = vm->state().kind;
    if (kind == VMState::Kind::stopped || kind == VMState::Kind::failed) vm->start();
    const QString name = vm->config().name;
    // A launch failure is not reported: the terminal is the user's to fix.
    if (desktop().openTerminal)
        desktop().openTerminal(name + QStringLiteral(" \u2014 console"),
                               {executable, QStringLiteral("--console"), server->path(), name});
}

ConsoleServer::ConsoleServer(std::shared_ptr<VMInstance> vm)
    : m_vm(std::move(vm)), m_path(socketPath(m_vm->config().id)), m_lastState(m_vm->state()),
      m_recheck(new QTimer(this)) {
    m_clock.start();
    m_recheck->setInterval(stallLimitMs / 4);
    connect(m_recheck, &QTimer::timeout, this, &ConsoleServer::updateHold);
}

ConsoleServer::~ConsoleServer() {
    if (!m_listener.isNull()) m_vm->removeListener(m_listener);
    if (m_holding) m_vm->holdConsoleOutput(false);
    for (auto& [fd, client] : m_clients) {
        delete client.reader;
        delete client.writer;
        ::close(fd);
    }
    delete m_acceptSource;
    if (m_listenFD >= 0) ::close(m_listenFD);
    // The socket file stays: a later server for this id removes it when it starts.
}

bool ConsoleServer::listen() {
    if (!RunFiles::ensureFolder(QFileInfo(m_path).path(), nullptr) || !RunFiles::fitsSocketAddress(m_path))
        return false;
    const QByteArray path = QFile::encodeName(m_path);
    // An old socket from an earlier run.
    ::unlink(path.constData());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()) + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    ::chmod(path.constData(), 0600);
    m_listenFD = fd;

    m_acceptSource = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_acceptSource, &QSocketNotifier::activated, this, [this] { acceptClient(); });

    m_listener = QUuid::createUuid();
    m_vm->addListener(m_listener, [self = QPointer(this)](const QByteArray& chunk) {
        if (self) self->broadcast(chunk);
    });
    connect(&VMNotifications::instance(), &VMNotifications::vmsDidChange, this, [this](const QString& id) {
        if (m_vm->isRetired()) {
            if (!m_clients.empty()) closeForGoneMachine();
            return;
        }
        if (id == m_vm->config().id) stateChanged();
    });
    connect(m_vm.get(), &VMInstance::notice, this, [this](const QString& text) { broadcast(status(text)); });
    return true;
}

QString ConsoleServer::offText() const {
    return m_vm->config().name + QStringLiteral(" is off. Press Enter to start it.");
}

QString ConsoleServer::pausedText() const {
    return m_vm->config().name + QStringLiteral(" is paused: ") + m_vm->state().message +
           QStringLiteral(". Free some space, then press Enter to let it run on.");
}

QString ConsoleServer::goneText() const {
    return m_vm->config().name + QStringLiteral(" was deleted. This window is closing.");
}

void ConsoleServer::closeForGoneMachine() {
    std::vector<int> fds;
    for (const auto& entry : m_clients)
        fds.push_back(entry.first);
    for (const int fd : fds) {
        // Best effort: a client too far behind to take the line is dropped without it.
        write(status(goneText()), fd);
        drainClient(fd);
        dropClient(fd);
    }
}

QString ConsoleServer::startingText() const {
    return QStringLiteral("Starting ") + m_vm->config().name + QStringLiteral("\u2026");
}

void ConsoleServer::acceptClient() {
    // Non-blocking, and the broken-pipe signal is suppressed on every send instead.
    const int fd = ::accept4(m_listenFD, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // Out of descriptors or memory, the pending connection stays and the notifier would fire
        // at once again: pause the watch a while instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            m_acceptSource->setEnabled(false);
            QTimer::singleShot(acceptPauseMs, this, [this] {
                if (m_acceptSource) m_acceptSource->setEnabled(true);
            });
        }
        return;
    }
    if (m_vm->isRetired()) {
        const QByteArray line = status(goneText());
        ::send(fd, line.constData(), static_cast<std::size_t>(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }

    Client& client = m_clients[fd];
    client.fd = fd;
    client.lastTakenMs = m_clock.elapsed();
    client.order = ++m_connections;
    client.reader = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(client.reader, &QSocketNotifier::activated, this, [this, fd] { readClient(fd); });
    client.writer = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    client.writer->setEnabled(false);
    connect(client.writer, &QSocketNotifier::activated, this, [this, fd] { drainClient(fd); });

    // Queries the guest sent earlier were answered then: asked again, this window's answers would
    // arrive as typing.
    QByteArray greeting = TerminalQueries::withoutQueries(m_vm->consoleHistory());
    switch (m_vm->state().kind) {
    case VMState::Kind::starting:
        greeting += status(startingText());
        break;
    case VMState::Kind::stopped:
    case VMState::Kind::failed:
        greeting += status(offText());
        break;
    case VMState::Kind::paused:
        greeting += status(pausedText());
        break;
    case VMState::Kind::running:
    case VMState::Kind::stopping:
        break;
    }
    if (!write(greeting, fd)) {
        dropClient(fd);
        return;
    }
    emit clientsChanged();
}

void ConsoleServer::readClient(int fd) {
    char buffer[readSize];
    ssize_t n;
    do {
        n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        dropClient(fd);
        return;
    }
    const QByteArray read(buffer, n);
    // Answers go on from one window only: from every window, they would reach the guest as many
    // times, the late ones in front of whatever is typed next.
    const QByteArray typed = TerminalQueries::withoutAnswers(read);
    if (!typed.isEmpty()) m_typist = fd;
    const QByteArray bytes = typed.size() == read.size() || fd == answeringClient() ? read : typed;
    if (bytes.isEmpty()) return;
    if (m_vm->isRetired()) {
        // A window left open on a deleted machine must not bring it back.
        closeForGoneMachine();
        return;
    }
    switch (m_vm->state().kind) {
    case VMState::Kind::starting:
    case VMState::Kind::running:
        m_vm->writeToGuest(bytes);
        break;
    case VMState::Kind::stopped:
    case VMState::Kind::failed:
    case VMState::Kind::paused:
        // Enter starts the machine (or lets a paused one run on); everything else typed meanwhile
        // is dropped.
        if (bytes.contains('\r')) m_vm->start();
        break;
    case VMState::Kind::stopping:
        break;
    }
}

int ConsoleServer::answeringClient() const {
    if (m_clients.count(m_typist)) return m_typist;
    int newest = -1;
    quint64 order = 0;
    for (const auto& [fd, client] : m_clients)
        if (client.order > order) {
            order = client.order;
            newest = fd;
        }
    return newest;
}

void ConsoleServer::broadcast(const QByteArray& data) {
    std::vector<int> failed;
    for (const auto& entry : m_clients)
        if (!write(data, entry.first)) failed.push_back(entry.first);
    for (const int fd : failed)
        dropClient(fd);
    updateHold();
}

void ConsoleServer::updateHold() {
    const qint64 now = m_clock.elapsed();
    // Let go only at half the level that took hold, so the guest is not switched on and off for
    // every piece a client takes.
    const qsizetype level = m_holding ? holdAbove / 2 : holdAbove;
    const bool hold = std::any_of(m_clients.cbegin(), m_clients.cend(), [&](const auto& entry) {
        return entry.second.queued >= level && now - entry.second.lastTakenMs < stallLimitMs;
    });
    if (hold == m_holding) return;
    m_holding = hold;
    m_vm->holdConsoleOutput(hold);
    if (hold)
        m_recheck->start();
    else
        m_recheck->stop();
}

bool ConsoleServer::write(const QByteArray& data, int fd) {
    const auto found = m_clients.find(fd);
    if (found == m_clients.end()) return false;
    Client& client = found->second;
    qsizetype sent = 0;
    // Behind bytes already waiting, new ones must wait too, or the stream would be reordered.
    while (client.queued == 0 && sent < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + sent, static_cast<std::size_t>(data.size() - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 1) return false;
        sent += n;
        client.lastTakenMs = m_clock.elapsed();
    }
    const qsizetype rest = data.size() - sent;
    if (rest == 0) return true;
    if (client.queued + rest > queueLimit) return false;
    client.queue.push_back(sent == 0 ? data : data.mid(sent));
    client.queued += rest;
    client.writer->setEnabled(true);
    return true;
}

void ConsoleServer::drainClient(int fd) {
    const auto found = m_clients.find(fd);
    if (found == m_clients.end()) return;
    Client& client = found->second;
    while (!client.queue.empty()) {
        const QByteArray& head = client.queue.front();
        const ssize_t n =
            ::send(fd, head.constData() + client.headOffset,
                   static_cast<std::size_t>(head.size() - client.headOffset), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            updateHold();
            return;
        }
        if (n < 1) {
            dropClient(fd);
            return;
        }
        client.headOffset += n;
        client.queued -= n;
        client.lastTakenMs = m_clock.elapsed();
        if (client.headOffset == head.size()) {
            client.queue.pop_front();
            client.headOffset = 0;
        }
    }
    client.writer->setEnabled(false);
    updateHold();
}

void ConsoleServer::dropClient(int fd) {
    const auto found = m_clients.find(fd);
    if (found == m_clients.end()) return;
    // The notifiers may be the very senders being handled: disabled now, deleted later, and the
    // descriptor closed only once nothing can watch it any more.
    found->second.reader->setEnabled(false);
    found->second.writer->setEnabled(false);
    found->second.reader->deleteLater();
    found->second.writer->deleteLater();
    ::close(fd);
    m_clients.erase(found);
    // The number may come back for a new client, which has typed nothing yet.
    if (m_typist == fd) m_typist = -1;
    updateHold();
    emit clientsChanged();
}

void ConsoleServer::stateChanged() {
    const VMState current = m_vm->state();
    const VMState::Kind last = m_lastState.kind;
    QString text;
    switch (current.kind) {
    case VMState::Kind::stopped:
        if (last != VMState::Kind::stopped) text = offText();
        break;
    case VMState::Kind::starting:
        if (last != VMState::Kind::starting) text = startingText();
        break;
    case VMState::Kind::running:
        break;
    case VMState::Kind::stopping:
        if (last != VMState::Kind::stopping) text = QStringLiteral("Shutting down\u2026");
        break;
    case VMState::Kind::paused:
        if (m_lastState != current) text = pausedText();
        break;
    case VMState::Kind::failed:
        if (m_lastState != current)
            text = m_vm->config().name + QStringLiteral(" stopped: ") + current.message;
        break;
    }
    m_lastState = current;
    if (!text.isEmpty()) broadcast(status(text));
}

} // namespace tovra::machines
