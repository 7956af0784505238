#pragma once

#include "StreamDigest.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <QFile>
#include <QString>
#include <QUrl>

namespace tovra::machines {

// A download in progress, kept in the images folder so that a cut connection, a retry or the next
// launch carries on where it stopped: "<id>.part" holds the bytes so far, "<id>.part.json" what a
// resumed request needs (the address, the server's validator, the full length) and the digest the
// publisher gave. The part is locked while one preparation owns it, and the image's hash follows
// its bytes, so a finished part is checked without reading it again.
class DownloadPart {
public:
    struct Record {
        QUrl url;
        QByteArray etag;         // strong ETags only: a weak one cannot promise the same bytes
        QByteArray lastModified; // the validator when there is no strong ETag
        qint64 length = -1;      // the whole file, when the server said
        QString digest;          // "<algorithm>:<hex>" the publisher gave when the part began

        bool operator==(const Record&) const = default;
    };

    DownloadPart(const QString& folder, const QString& id, QCryptographicHash::Algorithm algorithm);
    ~DownloadPart();
    DownloadPart(const DownloadPart&) = delete;
    DownloadPart& operator=(const DownloadPart&) = delete;

    static QString partPath(const QString& folder, const QString& id);
    static QString recordPath(const QString& folder, const QString& id);
    // The record beside a part; none when absent or unreadable.
    static std::optional<Record> readRecord(const QString& path);
    // Whether another preparation holds the part at `path` right now.
    static bool isBusy(const QString& path);

    // Takes the part for this preparation and hashes the bytes it already holds. A part begun for
    // another address or another published digest (a new release) starts over. Throws VMError
    // when another preparation holds it or it cannot be opened.
    void open(const QUrl& url, const QString& digest);

    qint64 size() const { return m_size; }
    const Record& record() const { return m_record; }
    // What If-Range should carry: the strong ETag, else Last-Modified, else nothing (no resume).
    QByteArray validator() const;

    // The server sends the file from its start: forget what the part held.
    void startOver();
    // What the server said of the file; kept beside the part for the next attempt.
    void describe(const QByteArray& etag, const QByteArray& lastModified, qint64 length);
    // Appends and hashes; false with `error` set when the disk refuses the bytes.
    bool append(QByteArrayView bytes, QString* error);
    // Lower-case hex digest of everything the part holds.
    QByteArray digest() const;
    // Removes the part and its record (the lock goes when this object does).
    void discard();

    QString path() const { return m_path; }

private:
    void saveRecord();

    QString m_path;
    QString m_recordPath;
    QFile m_file;
    StreamDigest m_hash;
    qint64 m_size = 0;
    Record m_record;
};

} // namespace tovra::machines
