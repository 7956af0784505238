/*
 * Lets one process at a time hold the VMs folder, by means of a flock on a file inside it, and
 * lets a later copy call the holder forward over a local socket. acquire() comes first: the
 * process that gets true can go on to listen(), and one that gets false calls showRunningCopy().
 * Both sides get the socket's name from serverName(), so they meet without sharing any other
 * state.
 */
#include "VMFolderLock.h"

#include "VMFiles.h"
#include "VMLibrary.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tovra::machines::VMFolderLock {

namespace {

constexpr QByteArrayView activateLine = "activate\n";

// Descriptors of the lock files this process holds, by path, kept open until the process ends.
QMutex heldMutex;
// Use only with heldMutex locked.
QHash<QString, int>& heldLocks() {
    static QHash<QString, int> held;
    return held;
}

// Resolves symbolic links, so that two paths to one folder give the same socket name. The
// canonical path is empty while the folder doesn't exist, hence the fallback.
QString canonicalDirectory() {
    const QFileInfo info(VMLibrary::directory());
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

} // namespace

bool acquire() {
    const QString folder = VMLibrary::directory();
    QDir().mkpath(folder);
    const QString path = QFileInfo(QDir(folder).filePath(QLatin1String(VMFiles::lock))).absoluteFilePath();

    const QMutexLocker locker(&heldMutex);
    // flock belongs to the open file, so a second open in this same process would be refused.
    if (heldLocks().contains(path)) return true;
    // Close-on-exec: QEMU and terminals started later must not keep the lock alive after we end.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        // Only EWOULDBLOCK means that another process holds the lock. On other errors, such as a
        // file system without flock, the program runs unlocked.
        return error != EWOULDBLOCK;
    }
    // The descriptor stays open on purpose: closing it would drop the lock.
    heldLocks().insert(path, fd);
    return true;
}

QString serverName() {
    const QByteArray folderHash =
        QCryptographicHash::hash(QFile::encodeName(canonicalDirectory()), QCryptographicHash::Sha256).toHex();
    // Sixteen hex digits of the hash keep the name short however long the folder's path is, as
    // socket names have a small fixed limit.
    return QStringLiteral("dev.tovra.Machines-%1-%2").arg(::getuid()).arg(QLatin1String(folderHash.left(16)));
}

void showRunningCopy() {
    QLocalSocket socket;
    socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(serverName());
    if (socket.waitForConnected(2000)) {
        socket.write(activateLine.data(), activateLine.size());
        socket.waitForBytesWritten(2000);
        socket.disconnectFromServer();
        // The socket may already be disconnected at this point, and waiting is only valid while it
        // isn't.
        if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(2000);
        return;
    }
    const QByteArray line =
        QStringLiteral("Another Tovra Machines is using %1\n").arg(VMLibrary::directory()).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

QLocalServer* listen(QObject* parent, std::function<void()> onActivate) {
    auto* server = new QLocalServer(parent);
    server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    if (!server->listen(serverName())) {
        delete server;
        return nullptr;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server, onActivate] {
        while (QLocalSocket* client = server->nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(client, &QLocalSocket::readyRead, client, [client, onActivate] {
                // Only a whole line counts; anything else on the socket is ignored.
                while (client->canReadLine())
                    if (client->readLine(64) == activateLine.toByteArray()) onActivate();
                // What remains here has no line end yet. The command is 9 bytes long, so a client
                // that sends over 64 without finishing a line is cut off instead of filling
                // memory.
                if (client->bytesAvailable() > 64) client->abort();
            });
        }
    });
    return server;
}

} // namespace tovra::machines::VMFolderLock
