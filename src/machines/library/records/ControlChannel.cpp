/*
 * Derives the socket's path, reads a peer's uid and frames messages by line feeds; takeMessage
 * consumes one line per call, so a buffer holding several needs repeated calls.
 */
#include "ControlChannel.h"

#include "RunFiles.h"
#include "VMLibraryRecords.h"

#include <QDir>
#include <QJsonDocument>
#include <sys/socket.h>

namespace tovra::machines::ControlChannel {

QString socketPath(const QString& vmsFolder) {
    const QString folder = vmsFolder.isEmpty() ? VMLibrary::directory() : vmsFolder;
    return RunFiles::folder() + QLatin1Char('/') + RunFiles::vmsFolderTag(folder) + QStringLiteral(".control");
}

std::optional<uid_t> peerUid(int fd) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

QByteArray encode(const QJsonObject& message) {
    // Compact JSON escapes line feeds inside strings, so the one added here is the only one in the
    // message.
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QJsonObject> takeMessage(QByteArray& buffer) {
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0) return std::nullopt;
    const QByteArray line = buffer.left(end);
    // The line feed goes too: "{}\n{" yields an empty object and leaves "{".
    buffer.remove(0, end + 1);
    return QJsonDocument::fromJson(line).object();
}

} // namespace tovra::machines::ControlChannel
