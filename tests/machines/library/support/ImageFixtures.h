#pragma once

// Small disk images for the download, cache and creation tests: a raw disk with data and holes,
// the same disk as QCOW2 (made by qemu-img) and as an xz tar (made by GNU tar), and a recorder
// for progress reports, which arrive from any thread.

#include "AwaitTask.h"
#include "machines/library/images/BaseImageCache.h"
#include "machines/library/images/CloudImage.h"
#include "machines/library/images/Downloads.h"
#include "machines/library/images/PublishedSums.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <exception>
#include <optional>
#include <ostream>
#include <qcoro/qcorotask.h>
#include <string>
#include <sys/stat.h>
#include <utility>

// Readable failure messages for the texts these tests compare.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace tovra::test::images {

// Tests here await the library's tasks with the shared helper.
using tovra::test::awaitTask;

// Making a machine from the real guest copies gigabytes; on a loaded machine that outlasts the
// helper's usual patience.
inline constexpr int kMakeLimitMs = 20 * 60 * 1000;

// Runs a tool; empty on success, else what went wrong (as std::string, which gtest prints).
inline std::string runTool(const QString& program, const QStringList& arguments,
                           const QString& directory = {}) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!directory.isEmpty()) process.setWorkingDirectory(directory);
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return (program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll()) +
                process.errorString())
            .toStdString();
    return {};
}

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The first `size` bytes only: the disks under test are sparse gigabytes.
inline QByteArray readHead(const QString& path, qint64 size) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(size) : QByteArray();
}

// The permission bits of a file or folder (not following a link), -1 when there is none.
inline int mode(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return -1;
    return int(info.st_mode & 07777);
}

inline qint64 allocatedBytes(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
    return qint64(info.st_blocks) * 512;
}

// A 4 MiB raw disk: random data in the first 64 KiB and at 2 MiB (256 KiB), holes elsewhere.
inline QString makeRaw(const QString& path, qint64 size = 4 << 20) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    QByteArray data(64 << 10, Qt::Uninitialized);
    QRandomGenerator generator(42);
    generator.fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
    file.write(data);
    QByteArray more(256 << 10, Qt::Uninitialized);
    generator.fillRange(reinterpret_cast<quint32*>(more.data()), more.size() / 4);
    file.seek(2 << 20);
    file.write(more);
    file.resize(size);
    return path;
}

// `raw` as QCOW2 at `path`; empty on success.
inline std::string makeQCOW2(const QString& raw, const QString& path, bool compressed = false) {
    QStringList arguments{QStringLiteral("convert"), QStringLiteral("-f"), QStringLiteral("raw"),
                          QStringLiteral("-O"), QStringLiteral("qcow2")};
    if (compressed) arguments << QStringLiteral("-c");
    return runTool(QStringLiteral("qemu-img"), arguments << raw << path);
}

// An xz tar at `path` holding the files of `folder` (names relative to it); empty on success.
inline std::string makeTarXZ(const QString& folder, const QStringList& members, const QString& path) {
    return runTool(QStringLiteral("tar"),
                   QStringList{QStringLiteral("--sparse"), QStringLiteral("-cJf"), path} + members, folder);
}

// The catalogue path an entry is served under behind a mirror.
inline QString catalogPath(const QString& id) {
    return QUrl(tovra::machines::CloudImage::image(id)->source.url).path();
}

// Where the publisher of a fixed-address entry puts its sums, as a mirror path.
inline tovra::machines::PublishedSums sumsOf(const QString& id) {
    const auto image = tovra::machines::CloudImage::image(id);
    return *tovra::machines::PublishedSums::forImage(*image, QUrl(image->source.url));
}

// A sums file for `bytes` in the form the entry's publisher uses (a list names the image among
// others; a file for one image holds its digest alone).
inline QByteArray sumsFile(const QString& id, const QByteArray& bytes) {
    const auto sums = sumsOf(id);
    const QByteArray hex =
        QCryptographicHash::hash(bytes, tovra::machines::PublishedSums::hashOf(sums.algorithm)).toHex();
    if (sums.layout == tovra::machines::PublishedSums::Layout::single) return hex + "\n";
    const QByteArray other(hex.size(), 'a');
    return other + "  other-image.qcow2\n" + hex + " *" + sums.imageName.toUtf8() + "\n";
}

// Serves `bytes` as the entry's image (with `route`'s other settings) and the right sums beside it.
template<typename Server, typename Route = typename Server::Route>
inline void serveImage(Server& server, const QString& id, const QByteArray& bytes, Route route = {}) {
    route.body = bytes;
    server.serve(catalogPath(id), route);
    server.serve(sumsOf(id).url.path(), Route{200, sumsFile(id, bytes)});
}

inline QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// For one scope, the download retries pause not at all; the pauses they asked for are kept.
class RecordedPauses {
public:
    RecordedPauses()
        : m_previous(tovra::machines::VMLibrary::setRetryPause([this](std::chrono::milliseconds pause) {
              m_pauses.append(pause);
              return noPause();
          })) {}
    ~RecordedPauses() { tovra::machines::VMLibrary::setRetryPause(std::move(m_previous)); }
    RecordedPauses(const RecordedPauses&) = delete;
    RecordedPauses& operator=(const RecordedPauses&) = delete;

    QList<std::chrono::milliseconds> pauses() const { return m_pauses; }

private:
    static QCoro::Task<> noPause() { co_return; }

    tovra::machines::VMLibrary::RetryPause m_previous;
    QList<std::chrono::milliseconds> m_pauses;
};

using Report = std::pair<QString, std::optional<double>>;

class Reports {
public:
    tovra::machines::VMLibrary::Progress callback() {
        return [this](const QString& status, std::optional<double> fraction) {
            const QMutexLocker lock(&m_mutex);
            m_items.append({status, fraction});
        };
    }
    QList<Report> items() {
        const QMutexLocker lock(&m_mutex);
        return m_items;
    }
    QStringList texts() {
        QStringList result;
        for (const Report& item : items())
            if (result.isEmpty() || result.last() != item.first) result << item.first;
        return result;
    }

private:
    QMutex m_mutex;
    QList<Report> m_items;
};

} // namespace tovra::test::images
