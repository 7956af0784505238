/*
 * Manages the SSH keys used for guests: the program's own ed25519 pair under the configuration
 * folder, and the user's keys in ~/.ssh. makeOwnKey() creates the pair when it is missing, while
 * ownPublicKey() and identities() only read what is there. The list from identities() is in the
 * form that sshOptions() turns into ssh arguments. Key generation and recovery of the public half
 * both run ssh-keygen.
 */
#include "GuestKeys.h"

#include "machines/library/base/VMError.h"
#include "machines/library/base/VMLibraryRun.h"
#include "machines/library/records/PrivateFolder.h"
#include "shared/core/Config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tovra::machines::GuestKeys {

namespace {

const QString keygen = QStringLiteral("/usr/bin/ssh-keygen");

// Gives an empty string for a file that can't be read, isn't valid UTF-8 or holds only white
// space; callers take that as no key.
QString readKey(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return {};
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text.trimmed();
}

// The key is made beside its final place and linked there: of two programs making it at once, one
// link wins and both go on with the winner's key.
void placeKey(const QString& folder, const QString& target) {
    // Inside the target's own folder because a hard link can't cross file systems; the random name
    // keeps two programs from sharing a scratch folder.
    const QString scratch =
        QDir(folder).filePath(QStringLiteral(".new-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    makePrivateFolder(scratch);
    const QString made = QDir(scratch).filePath(QStringLiteral("id_ed25519"));
    try {
        VMLibrary::run(keygen, {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                QStringLiteral("-N"), QString(), QStringLiteral("-C"),
                                QStringLiteral("tovra"), QStringLiteral("-f"), made});
        const QByteArray from = QFile::encodeName(made);
        const QByteArray to = QFile::encodeName(target);
        // link fails with EEXIST where rename would replace the winner's key. The loser ends up
        // here too, and its pair is simply deleted with the scratch folder.
        if (::link(from.constData(), to.constData()) == 0) {
            // Only the winner moves its public half, so the two files belong together. A failed
            // move is tolerated because ownPublicKey() can derive the text from the private key.
            const QByteArray publicFrom = QFile::encodeName(made + QStringLiteral(".pub"));
            const QByteArray publicTo = QFile::encodeName(target + QStringLiteral(".pub"));
            (void)::rename(publicFrom.constData(), publicTo.constData());
        } else if (errno != EEXIST) {
            throw VMError(QStringLiteral("Couldn't make the SSH key “%1”: %2")
                              .arg(target, QString::fromLocal8Bit(std::strerror(errno))));
        }
    } catch (...) {
        QDir(scratch).removeRecursively();
        throw;
    }
    // The private key survives this, since the target is a second link to the same file.
    QDir(scratch).removeRecursively();
}

} // namespace

QList<UserKey> userKeys() {
    const QDir folder(QDir::home().filePath(QStringLiteral(".ssh")));
    const QStringList entries = folder.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    QList<UserKey> keys;
    for (const QString& entry : entries) {
        // A file called just ".pub" is skipped: cutting off the ending would leave no private file
        // name.
        if (!entry.endsWith(QLatin1String(".pub")) || entry.size() == 4) continue;
        const QString path = folder.filePath(entry);
        const QString key = readKey(path);
        if (!key.isEmpty()) keys.append({path, key});
    }
    return keys;
}

QString ownKey() {
    return QDir(Config::directory()).filePath(QStringLiteral("ssh/id_ed25519"));
}

void makeOwnKey() {
    const QString key = ownKey();
    const QString folder = QFileInfo(key).path();
    makePrivateFolder(folder);
    // An existing key is kept; only its permissions are set again below.
    if (!QFileInfo::exists(key)) placeKey(folder, key);
    // A private key others can read is one ssh refuses to use.
    if (!QFile::setPermissions(key, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw VMError(QStringLiteral("Couldn't protect the SSH key “%1”").arg(key));
}

QString ownPublicKey() {
    const QString key = ownKey();
    if (!QFileInfo::exists(key)) return {};
    const QString text = readKey(key + QStringLiteral(".pub"));
    if (!text.isEmpty()) return text;
    // The public half went missing (or another program is just putting it in place): the private
    // half holds it too.
    try {
        // With -y, ssh-keygen prints the public key that belongs to a private one.
        return VMLibrary::run(keygen, {QStringLiteral("-y"), QStringLiteral("-f"), key}).trimmed();
    } catch (const VMError&) {
        return {};
    }
}

QStringList identities() {
    QStringList files;
    if (QFileInfo::exists(ownKey())) files << ownKey();
    for (const UserKey& user : userKeys()) {
        const QString privateFile = user.publicFile.chopped(4);
        // Without a private file beside it, the public file is passed on: ssh can use it to pick
        // the matching key from an agent.
        files << (QFileInfo(privateFile).isFile() ? privateFile : user.publicFile);
    }
    return files;
}

QStringList sshOptions(const QStringList& identities) {
    QStringList options;
    for (const QString& file : identities) {
        if (!file.contains(QLatin1Char('%'))) {
            options << QStringLiteral("-i") << file;
            continue;
        }
        // ssh expands "%" tokens in identity paths, and "-i" checks the path before that: one holding
        // "%" goes as the keyword, quoted, with "%" doubled.
        QString escaped;
        // A file named a%b"c comes out as a%%b\"c.
        for (const QChar c : file) {
            if (c == QLatin1Char('"') || c == QLatin1Char('\\')) escaped += QLatin1Char('\\');
            if (c == QLatin1Char('%')) escaped += QLatin1Char('%');
            escaped += c;
        }
        options << QStringLiteral("-o") << QStringLiteral("IdentityFile=\"") + escaped + QLatin1Char('"');
    }
    // Keeps ssh from also offering the agent's other keys, which could use up the server's allowed
    // attempts. With no identities the list stays empty and ssh follows its own defaults.
    if (!options.isEmpty()) options << QStringLiteral("-o") << QStringLiteral("IdentitiesOnly=yes");
    return options;
}

} // namespace tovra::machines::GuestKeys
