#include "DownloadPart.h"

#include "machines/library/base/VMError.h"
#include "machines/library/records/VMFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::machines {

namespace {

constexpr qint64 hashChunk = 4 << 20;

QString reason(const QString& path, const QFile& file) {
    return QStringLiteral("Couldn't write “%1”: %2").arg(path, file.errorString());
}

// A part or its record that is not a plain file of ours (a link to some other file, a device) is
// never opened through: starting over would cut whatever it points at to nothing.
[[noreturn]] void refuseOther(const QString& path) {
    throw VMError(
        QStringLiteral("“%1” is not a plain file (a link?): refused, so that nothing it points at is "
                       "changed. Remove it to download the image again.")
            .arg(path));
}

// Opens `path` without following a link in its last step; -1 with errno set when it cannot.
int openOwn(const QString& path, int flags) {
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = ELOOP;
        return -1;
    }
    return fd;
}

} // namespace

DownloadPart::DownloadPart(const QString& folder, const QString& id, QCryptographicHash::Algorithm algorithm)
    : m_path(partPath(folder, id)), m_recordPath(recordPath(folder, id)), m_hash(algorithm) {}

DownloadPart::~DownloadPart() {
    m_file.close();
}

QString DownloadPart::partPath(const QString& folder, const QString& id) {
    return QDir(folder).filePath(id + QLatin1String(VMFiles::partSuffix));
}

QString DownloadPart::recordPath(const QString& folder, const QString& id) {
    return QDir(folder).filePath(id + QLatin1String(VMFiles::partRecordSuffix));
}

std::optional<DownloadPart::Record> DownloadPart::readRecord(const QString& path) {
    const int fd = openOwn(path, O_RDONLY);
    QFile file;
    if (fd < 0) return std::nullopt;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    // A record is a few hundred bytes; anything much larger is not ours.
    if (file.size() > 64 << 10) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    Record record;
    record.url = QUrl(object.value(QLatin1String("url")).toString());
    record.etag = object.value(QLatin1String("etag")).toString().toLatin1();
    record.lastModified = object.value(QLatin1String("lastModified")).toString().toLatin1();
    record.length = qint64(object.value(QLatin1String("length")).toDouble(-1));
    record.digest = object.value(QLatin1String("digest")).toString();
    return record;
}

bool DownloadPart::isBusy(const QString& path) {
    const int fd = openOwn(path, O_RDONLY);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

void DownloadPart::open(const QUrl& url, const QString& digest) {
    const int fd = openOwn(m_path, O_RDWR | O_CREAT);
    if (fd < 0 && errno == ELOOP) refuseOther(m_path);
    if (fd < 0 ||
        !m_file.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0) ::close(fd);
        throw VMError(
            QStringLiteral("Couldn't open “%1”: %2").arg(m_path, QString::fromLocal8Bit(strerror(errno))));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_file.close();
        throw VMError(QStringLiteral("This image is already being downloaded"));
    }
    // The record is replaced by renaming over it, which never writes through a link; one that is
    // not a plain file is still refused, as the part is.
    struct stat recordInfo {};
    if (::lstat(QFile::encodeName(m_recordPath).constData(), &recordInfo) == 0 &&
        !S_ISREG(recordInfo.st_mode)) {
        m_file.close();
        refuseOther(m_recordPath);
    }
    const auto stored = readRecord(m_recordPath);
    m_record = Record{url, {}, {}, -1, digest};
    if (!stored || stored->url != url || stored->digest != digest) {
        // Bytes of another address or another release would only fail the check at the end.
        startOver();
        return;
    }
    m_record = *stored;
    m_hash.reset();
    m_size = 0;
    m_file.seek(0);
    while (true) {
        const QByteArray chunk = m_file.read(hashChunk);
        if (chunk.isEmpty()) break;
        m_hash.addData(chunk);
        m_size += chunk.size();
    }
}

QByteArray DownloadPart::validator() const {
    if (!m_record.etag.isEmpty()) return m_record.etag;
    return m_record.lastModified;
}

void DownloadPart::startOver() {
    m_file.resize(0);
    m_file.seek(0);
    m_hash.reset();
    m_size = 0;
    m_record.etag.clear();
    m_record.lastModified.clear();
    m_record.length = -1;
    saveRecord();
}

void DownloadPart::describe(const QByteArray& etag, const QByteArray& lastModified, qint64 length) {
    m_record.etag = etag.startsWith("W/") ? QByteArray() : etag;
    m_record.lastModified = lastModified;
    m_record.length = length;
    saveRecord();
}

bool DownloadPart::append(QByteArrayView bytes, QString* error) {
    // Only after a failed write: a seek per piece waits on the file's lock while writeback holds it.
    if (m_file.pos() != m_size) m_file.seek(m_size);
    const qint64 written = m_file.write(bytes.data(), bytes.size());
    if (written != bytes.size()) {
        if (error) *error = reason(m_path, m_file);
        // Whatever part of the piece did land must not stay unhashed at the end of the part.
        m_file.resize(m_size);
        return false;
    }
    m_hash.addData(bytes);
    m_size += written;
    return true;
}

QByteArray DownloadPart::digest() const {
    return m_hash.hex();
}

void DownloadPart::discard() {
    QFile::remove(m_path);
    QFile::remove(m_recordPath);
    m_size = 0;
    m_hash.reset();
}

void DownloadPart::saveRecord() {
    QJsonObject object{{QStringLiteral("url"), m_record.url.toString()},
                       {QStringLiteral("etag"), QString::fromLatin1(m_record.etag)},
                       {QStringLiteral("lastModified"), QString::fromLatin1(m_record.lastModified)},
                       {QStringLiteral("length"), double(m_record.length)},
                       {QStringLiteral("digest"), m_record.digest}};
    // A scratch file renamed over the record: unlike QSaveFile, which writes to the target of a
    // link, a rename replaces the name itself. A lost record costs a fresh start, never a wrong
    // image: the digest is checked at the end.
    const QString scratch = m_recordPath + QStringLiteral(".new");
    ::unlink(QFile::encodeName(scratch).constData());
    const int fd = openOwn(scratch, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) return;
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return;
    }
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    if (!written ||
        ::rename(QFile::encodeName(scratch).constData(), QFile::encodeName(m_recordPath).constData()) != 0)
        ::unlink(QFile::encodeName(scratch).constData());
}

} // namespace tovra::machines
