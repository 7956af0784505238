#include "HostKeys.h"

#include "machines/library/base/VMError.h"
#include "machines/library/records/VMFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QSaveFile>
#include <QtEndian>

namespace tovra::machines::HostKeys {

namespace {

// The SSH wire form of a public key: length-prefixed strings, as many as its type has and no more.
std::optional<QList<QByteArray>> fields(const QByteArray& blob) {
    QList<QByteArray> result;
    qsizetype at = 0;
    while (at < blob.size()) {
        if (blob.size() - at < 4) return std::nullopt;
        const quint32 length = qFromBigEndian<quint32>(blob.constData() + at);
        at += 4;
        if (length > quint32(blob.size() - at)) return std::nullopt;
        result.append(blob.mid(at, length));
        at += length;
    }
    return result;
}

// Whether `blob` is a whole key of `type`: every field there, each of its size, nothing after. A line
// cut short or run into other output can still be valid base64; it fails here.
bool wholeKey(const QByteArray& type, const QByteArray& blob) {
    const std::optional<QList<QByteArray>> parts = fields(blob);
    if (!parts || parts->isEmpty() || parts->first() != type) return false;
    const auto pointSize = [](const QByteArray& curve) -> qsizetype {
        if (curve == "nistp256") return 65;
        if (curve == "nistp384") return 97;
        if (curve == "nistp521") return 133;
        return -1;
    };
    const auto ecdsaPoint = [&](const QByteArray& curve, const QByteArray& point) {
        return type.contains(curve) && point.size() == pointSize(curve) && point.startsWith('\x04');
    };
    const QList<QByteArray>& p = *parts;
    if (type == "ssh-ed25519") return p.size() == 2 && p[1].size() == 32;
    if (type == "sk-ssh-ed25519@openssh.com") return p.size() == 3 && p[1].size() == 32 && !p[2].isEmpty();
    if (type.startsWith("ecdsa-sha2-")) return p.size() == 3 && ecdsaPoint(p[1], p[2]);
    if (type == "sk-ecdsa-sha2-nistp256@openssh.com")
        return p.size() == 4 && ecdsaPoint(p[1], p[2]) && !p[3].isEmpty();
    // e, then a modulus of at least 1024 bits (ssh refuses smaller ones).
    if (type == "ssh-rsa") return p.size() == 3 && !p[1].isEmpty() && p[2].size() >= 128;
    return false;
}

// Whether a known-hosts line's host field names `alias`: a comma-separated list of names (a
// "[name]:port" form does not, as keys under an alias are kept without a port), or one HMAC-SHA1
// hash of a name ("|1|salt|hash") as ssh writes with HashKnownHosts.
bool namesAlias(QByteArrayView hosts, const QByteArray& alias) {
    if (hosts.startsWith("|1|")) {
        const QList<QByteArray> parts = hosts.toByteArray().split('|');
        if (parts.size() != 4) return false;
        const QByteArray salt = QByteArray::fromBase64(parts[2]);
        return QMessageAuthenticationCode::hash(alias, salt, QCryptographicHash::Sha1) ==
               QByteArray::fromBase64(parts[3]);
    }
    for (const QByteArray& name : hosts.toByteArray().split(','))
        if (name == alias) return true;
    return false;
}

QString recordPath(const QString& machineFolder) {
    return QDir(machineFolder).filePath(QLatin1String(VMFiles::hostKeys));
}

void writePrivately(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || file.write(bytes) < 0 ||
        !file.commit())
        throw VMError(path + QStringLiteral(": ") + file.errorString());
}

} // namespace

std::optional<Key> parse(QByteArrayView line) {
    const QList<QByteArray> parts = line.toByteArray().simplified().split(' ');
    if (parts.size() < 2) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(parts[1], QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || !wholeKey(parts[0], *decoded)) return std::nullopt;
    // The encoder's own output, so that what is pinned is exactly the key and nothing around it.
    if ((*decoded).toBase64() != parts[1]) return std::nullopt;
    return Key{parts[0], parts[1]};
}

QByteArray replaced(const QByteArray& knownHosts, const QString& alias, const QList<Key>& keys) {
    const QByteArray name = alias.toUtf8();
    QByteArray result;
    for (const QByteArray& line : knownHosts.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty()) continue;
        QList<QByteArray> fields = trimmed.simplified().split(' ');
        // A marker ("@revoked", "@cert-authority") comes before the host field.
        const qsizetype hostField = fields[0].startsWith('@') ? 1 : 0;
        if (fields.size() > hostField && namesAlias(fields[hostField], name)) continue;
        result += line + '\n';
    }
    for (const Key& key : keys)
        result += name + ' ' + key.type + ' ' + key.blob + '\n';
    return result;
}

void pin(const QString& knownHostsFile, const QString& alias, const QList<Key>& keys) {
    QByteArray before;
    QFile current(knownHostsFile);
    if (current.exists()) {
        if (!current.open(QIODevice::ReadOnly))
            throw VMError(knownHostsFile + QStringLiteral(": ") + current.errorString());
        before = current.readAll();
    }
    writePrivately(knownHostsFile, replaced(before, alias, keys));
}

void record(const QString& machineFolder, const QList<Key>& keys) {
    QByteArray text;
    for (const Key& key : keys)
        text += key.type + ' ' + key.blob + '\n';
    writePrivately(recordPath(machineFolder), text);
}

bool pinned(const QString& machineFolder) {
    return QFileInfo(recordPath(machineFolder)).size() > 0;
}

bool recorded(const QString& machineFolder) {
    return QFileInfo::exists(recordPath(machineFolder));
}

} // namespace tovra::machines::HostKeys
