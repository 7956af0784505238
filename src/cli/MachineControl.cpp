#include "MachineControl.h"

#include "MachineOwner.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/records/ControlChannel.h"
#include "machines/library/records/RunFiles.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace tovra::cli {

using machines::ControlChannel::encode;
using machines::ControlChannel::takeMessage;

namespace {

constexpr int answerMilliseconds = 10000;
// A cold start of the program (its libraries, the VMs folder's lock, the socket) on a loaded machine.
constexpr int ownerStartMilliseconds = 30000;

[[noreturn]] void fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

} // namespace

MachineControl::MachineControl() = default;
MachineControl::~MachineControl() = default;

QString MachineControl::ownerProgram() {
    const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("TovraMachines"));
    if (QFileInfo(beside).isExecutable()) return beside;
    const QString found = QStandardPaths::findExecutable(QStringLiteral("TovraMachines"));
    return found.isEmpty() ? QStringLiteral("TovraMachines") : found;
}

bool MachineControl::connectToOwner() {
    const QString path = machines::ControlChannel::socketPath();
    BlockingSocket socket;
    if (!socket.connectLocal(path, QDeadlineTimer(answerMilliseconds))) return false;
    // The run folder is private, yet the other end must also be this user's own program before it
    // hears what we ask.
    const auto uid = machines::ControlChannel::peerUid(socket.descriptor());
    if (!uid || *uid != ::getuid()) fail(QStringLiteral("the control socket ") + path + QStringLiteral(" belongs to another user"));
    m_socket = std::move(socket);
    return true;
}

void MachineControl::connectStartingOwner(bool withWindow) {
    if (connectToOwner()) return;
    if (MachineOwner::isRunning(machines::VMLibrary::directory()))
        fail(QStringLiteral("the Tovra Machines using ") + machines::VMLibrary::directory() +
             QStringLiteral(" does not answer on ") + machines::ControlChannel::socketPath());
    QString runError;
    const auto runFolder = machines::RunFiles::ensureFolder(&runError);
    if (!runFolder) fail(runError);
    QProcess owner;
    owner.setProgram(ownerProgram());
    owner.setArguments(withWindow ? QStringList() : QStringList{QStringLiteral("--background")});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without a display (an SSH session, CI) the program still owns and runs the machines; its window
    // then has nowhere to show.
    if (!environment.contains(QStringLiteral("DISPLAY")) && !environment.contains(QStringLiteral("WAYLAND_DISPLAY")) &&
        !environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    owner.setProcessEnvironment(environment);
    owner.setStandardInputFile(QProcess::nullDevice());
    owner.setStandardOutputFile(QProcess::nullDevice());
    // What the program says when it cannot start is kept where the next failure can quote it.
    const QString log = *runFolder + QLatin1Char('/') +
                        machines::RunFiles::vmsFolderTag(machines::VMLibrary::directory()) + QStringLiteral(".owner.log");
    owner.setStandardErrorFile(log);
    qint64 pid = 0;
    if (!owner.startDetached(&pid)) fail(ownerProgram() + QStringLiteral(": ") + owner.errorString());
    std::fprintf(stderr, withWindow ? "Started Tovra Machines\n" : "Started Tovra Machines in the background\n");
    QDeadlineTimer deadline(ownerStartMilliseconds);
    while (!deadline.hasExpired()) {
        if (QFileInfo::exists(machines::ControlChannel::socketPath()) && connectToOwner()) return;
        // A detached child is not ours to reap; a signal 0 says whether it still lives.
        if (::kill(pid_t(pid), 0) != 0) break;
        QThread::msleep(50);
    }
    QFile said(log);
    const QString words = said.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(said.readAll()).trimmed() : QString();
    fail(QStringLiteral("Tovra Machines did not start") + (words.isEmpty() ? QString() : QStringLiteral(": ") + words));
}

QJsonObject MachineControl::ask(const QJsonObject& request) {
    if (!m_socket.isConnected()) fail(QStringLiteral("not connected to Tovra Machines"));
    if (!m_socket.writeAll(encode(request), QDeadlineTimer(answerMilliseconds))) fail(QStringLiteral("Tovra Machines does not answer"));
    QByteArray buffer;
    const QDeadlineTimer deadline(answerMilliseconds);
    while (true) {
        if (auto message = takeMessage(buffer)) {
            if (!message->value(QStringLiteral("ok")).toBool()) {
                const QString error = message->value(QStringLiteral("error")).toString();
                fail(error.isEmpty() ? QStringLiteral("Tovra Machines refused") : error);
            }
            return *message;
        }
        if (!m_socket.readSome(buffer, deadline)) fail(QStringLiteral("Tovra Machines does not answer"));
        if (buffer.size() > machines::ControlChannel::maxLineBytes) fail(QStringLiteral("Tovra Machines answered nonsense"));
    }
}

} // namespace tovra::cli
