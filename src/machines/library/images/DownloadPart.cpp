#include "DownloadPart.h"

#include "machines/library/base/VMError.h"
#include "machines/library/records/VMFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tovra::machines {

namespace {

constexpr qint64 hashChunk = 4 << 20;

QString reason(const QString& path, const QFile& file) {
    return QStringLiteral("Couldn't write “%1”: %2").arg(path, file.errorString());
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
    QFile file(path);
    // A record is a few hundred bytes; anything much larger is not ours.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 64 << 10) return std::nullopt;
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
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

void DownloadPart::open(const QUrl& url, const QString& digest) {
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
    QSaveFile file(m_recordPath);
    // A lost record costs a fresh start, never a wrong image: the digest is checked at the end.
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
        file.commit();
    }
}

} // namespace tovra::machines
