// The cloud-init NoCloud seed: the documents, the user's SSH keys and the "cidata" ISO.
#include "VMLibrarySeed.h"
#include "machines/library/access/GuestKeys.h"
#include "machines/library/base/VMError.h"
#include "machines/library/base/VMLibraryRun.h"
#include "machines/library/records/VMFiles.h"
#include "machines/library/records/VMLibraryRecords.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

// Q_INIT_RESOURCE must be used outside any namespace; a static library's resources are only
// registered when something refers to them.
static void initSeedTemplates() {
    Q_INIT_RESOURCE(seed);
}

namespace tovra::machines::VMLibrary {

namespace {

// A template file's text without the line feed that ends every text file; whether a document
// ends with one is decided where it is rendered.
QString seedTemplate(const QString& name) {
    static std::once_flag once;
    std::call_once(once, initSeedTemplates);
    QFile file(QStringLiteral(":/tovra/seed/") + name);
    if (!file.open(QIODevice::ReadOnly))
        throw VMError(QStringLiteral("The seed template %1 is missing").arg(name));
    QString text = QString::fromUtf8(file.readAll());
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    return text;
}

// One pass over the template, so that a value can never introduce a field of its own.
QString render(const QString& name, const QHash<QString, QString>& values) {
    const QString text = seedTemplate(name);
    QString out;
    out.reserve(text.size() * 2);
    qsizetype at = 0;
    while (true) {
        const qsizetype open = text.indexOf(QLatin1String("{{"), at);
        if (open < 0) break;
        const qsizetype close = text.indexOf(QLatin1String("}}"), open + 2);
        if (close < 0) break;
        const QString field = text.mid(open + 2, close - open - 2);
        const auto value = values.constFind(field);
        if (value == values.constEnd())
            throw VMError(QStringLiteral("The seed template %1 has an unknown field %2").arg(name, field));
        out += QStringView(text).mid(at, open - at);
        out += *value;
        at = close + 2;
    }
    out += QStringView(text).mid(at);
    return out;
}

// Characters YAML (as cloud-init's parser reads it) treats as line breaks or refuses to see.
bool needsEscape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
           (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF;
}

// Plain texts that a YAML reader takes for something other than a string: a boolean, null, a
// number, a date or a merge key. cloud-init reads YAML 1.1 (PyYAML), other guest tools 1.2; a text
// either of them would not read back as itself must be quoted. A machine called "off" or "0x1f" is
// a valid slug, and `hostname: off` is a boolean to cloud-init.
bool resolvesToNonString(const QString& text) {
    static const QRegularExpression nonString(QStringLiteral(
        "^(?:"
        // booleans, YAML 1.1's full set (PyYAML leaves out y and n, other readers do not)
        "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
        // null and the merge and value keys
        "|~|null|Null|NULL|<<|="
        // integers: 1.1 binary, octal, decimal, hexadecimal, sexagesimal; 1.2 octal
        "|[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
        "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+|0o[0-7]+|[-+]?[0-9]+"
        // floats of both versions, infinities and not-a-number
        "|[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+]?[0-9]+)?|[-+]?\\.[0-9_]+(?:[eE][-+]?[0-9]+)?"
        "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?[0-9]+(?:\\.[0-9]*)?[eE][-+]?[0-9]+"
        "|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)"
        // dates and times
        "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:(?:[Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]*)?"
        "(?:[ \\t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?)?"
        ")$"));
    return nonString.match(text).hasMatch();
}

// A value usually goes in as it is; one YAML would read differently (a comment holding ": " or
// " #", several lines from a file with several keys, a word YAML takes for a boolean or a number)
// goes in double-quoted, which keeps its text.
QString yamlScalar(const QString& text) {
    static const QString indicators = QStringLiteral("-?:,[]{}#&*!|>'\"%@`");
    const QList<uint> codePoints = text.toUcs4();
    const bool plain =
        !text.isEmpty() && !resolvesToNonString(text) && !indicators.contains(text.front()) &&
        !text.front().isSpace() && !text.back().isSpace() && !text.endsWith(QLatin1Char(':')) &&
        !text.contains(QLatin1String(": ")) && !text.contains(QLatin1String(" #")) &&
        std::none_of(codePoints.begin(), codePoints.end(), [](uint c) { return needsEscape(c); });
    if (plain) return text;
    QString quoted = QStringLiteral("\"");
    for (const uint c : codePoints) {
        if (c == '"' || c == '\\')
            quoted += QLatin1Char('\\') + QChar(c);
        else if (c == '\n')
            quoted += QLatin1String("\\n");
        else if (needsEscape(c))
            quoted += QStringLiteral("\\u%1").arg(c, 4, 16, QLatin1Char('0'));
        else {
            const char32_t codePoint = c;
            quoted += QString::fromUcs4(&codePoint, 1);
        }
    }
    return quoted + QLatin1Char('"');
}

// The values go into YAML, an agetty command line and a shell script; anything that could change
// what those say is refused before rendering.
void validate(const VMConfig& config) {
    if (config.id.isEmpty() || slug(config.id) != config.id)
        throw VMError(QStringLiteral("The VM id “%1” can't be used as the guest's host name").arg(config.id));
    requireGuestUserName(config.user);
    static const QRegularExpression mac(QStringLiteral("^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$"));
    if (!mac.match(config.macAddress).hasMatch())
        throw VMError(QStringLiteral("The MAC address “%1” is not valid").arg(config.macAddress));
    if (!config.created.isValid()) throw VMError(QStringLiteral("The VM's creation time is not valid"));
}

void writeAtomically(const QString& path, const QString& text) {
    QSaveFile file(path);
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw VMError(QStringLiteral("Couldn't write “%1”: %2").arg(path, file.errorString()));
}

// The documents' folder for one run of the ISO tool, removed on every path out.
class ScratchFolder {
public:
    ScratchFolder()
        : m_path(QDir::temp().filePath(QLatin1String(VMFiles::seedScratchPrefix) +
                                       QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())) {
        if (::mkdir(QFile::encodeName(m_path).constData(), 0700) != 0)
            throw VMError(QStringLiteral("Couldn't create the folder “%1”: %2")
                              .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    ~ScratchFolder() { QDir(m_path).removeRecursively(); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    QString filePath(const char* name) const { return QDir(m_path).filePath(QLatin1String(name)); }
    const QString& path() const { return m_path; }

private:
    QString m_path;
};

} // namespace

QStringList sshPublicKeys() {
    QStringList keys;
    for (const GuestKeys::UserKey& user : GuestKeys::userKeys())
        keys << user.key;
    return keys;
}

QStringList seedKeys() {
    QStringList keys = sshPublicKeys();
    // Without a key of the user's the guest would let nobody in over SSH.
    if (keys.isEmpty()) GuestKeys::makeOwnKey();
    // Once made, Tovra's key goes into every seed: the ssh we run offers it first.
    if (const QString own = GuestKeys::ownPublicKey(); !own.isEmpty()) keys << own;
    return keys;
}

CloudInitDocuments cloudInitDocuments(const VMConfig& config, const QStringList& keys,
                                      CloudInitDocuments::Kind kind) {
    validate(config);

    QStringList script = seedTemplate(QStringLiteral("console.sh")).split(QLatin1Char('\n'));
    for (QString& line : script)
        line.prepend(QLatin1String("      "));

    // Without keys the block's line stays, empty.
    QString authorizedKeys;
    if (!keys.isEmpty()) {
        QStringList lines{QStringLiteral("    ssh_authorized_keys:")};
        for (const QString& key : keys)
            lines << QStringLiteral("      - ") + yamlScalar(key);
        authorizedKeys = lines.join(QLatin1Char('\n'));
    }

    const QHash<QString, QString> values{
        // The same values as YAML scalars, for the lines where YAML reads them.
        {QStringLiteral("hostname"), yamlScalar(config.id)},
        {QStringLiteral("userName"), yamlScalar(config.user)},
        {QStringLiteral("instanceID"),
         yamlScalar(config.id + QLatin1Char('-') + QString::number(config.created.toSecsSinceEpoch()))},
        // As they are, inside block texts (a command line, a script), where YAML quotes nothing.
        {QStringLiteral("user"), config.user},
        {QStringLiteral("macAddress"), config.macAddress},
        {QStringLiteral("authorizedKeys"), authorizedKeys},
        {QStringLiteral("consoleScript"), script.join(QLatin1Char('\n'))},
    };
    const QString userData = kind == CloudInitDocuments::Kind::alpine ? QStringLiteral("user-data.alpine")
                                                                      : QStringLiteral("user-data.systemd");
    return CloudInitDocuments{
        render(userData, values),
        // cloud-init's meta-data is the one document that ends with a line feed.
        render(QStringLiteral("meta-data"), values) + QLatin1Char('\n'),
        render(QStringLiteral("network-config"), values),
    };
}

void writeSeed(const VMConfig& config) {
    const std::optional<CloudImage> entry = CloudImage::image(config.image);
    writeSeed(config, entry ? std::optional(entry->family) : std::nullopt);
}

void writeSeed(const VMConfig& config, std::optional<CloudImage::Family> family) {
    const CloudInitDocuments documents =
        cloudInitDocuments(config, seedKeys(), CloudInitDocuments::kindFor(family));
    const QString iso = QDir(QDir(directory()).filePath(config.id)).filePath(QLatin1String(VMFiles::seed));

    const ScratchFolder scratch;
    writeAtomically(scratch.filePath(VMFiles::userData), documents.userData);
    writeAtomically(scratch.filePath(VMFiles::metaData), documents.metaData);
    writeAtomically(scratch.filePath(VMFiles::networkConfig), documents.networkConfig);

    QFile::remove(iso);
    // ISO 9660 with Joliet names, the form cloud-init's NoCloud source is known to read; xorriso
    // would add Rock Ridge unless told not to. The folder's files land at the root. By its
    // absolute path, like every tool: a PATH entry must not choose what builds a guest's seed.
    run(QStringLiteral("/usr/bin/xorriso"),
        {QStringLiteral("-as"), QStringLiteral("mkisofs"), QStringLiteral("-quiet"),
         QStringLiteral("--norock"), QStringLiteral("-J"), QStringLiteral("-V"),
         QLatin1String(VMFiles::seedVolumeLabel), QStringLiteral("-o"), iso, scratch.path()});
    // The seed names the guest's user and carries its keys: for the owner's eyes only.
    if (::chmod(QFile::encodeName(iso).constData(), 0600) != 0)
        throw VMError(QStringLiteral("Couldn't protect “%1”: %2")
                          .arg(iso, QString::fromLocal8Bit(std::strerror(errno))));
}

} // namespace tovra::machines::VMLibrary
