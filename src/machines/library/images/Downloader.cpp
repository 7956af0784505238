#include "Downloader.h"

#include "DownloadPart.h"
#include "NetworkError.h"
#include "machines/library/base/VMError.h"

#include <QNetworkReply>
#include <QRegularExpression>

namespace tovra::machines {

namespace {

constexpr qint64 readPiece = 1 << 20;

std::optional<int> httpStatus(const QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return std::nullopt;
    return status.toInt();
}

struct ContentRange {
    qint64 first = -1; // -1 for "bytes */total"
    qint64 last = -1;
    qint64 total = -1; // -1 for "*"
};

std::optional<ContentRange> contentRange(const QByteArray& header) {
    static const QRegularExpression range(QStringLiteral("\\Abytes ([0-9]+)-([0-9]+)/([0-9]+|\\*)\\z"));
    static const QRegularExpression unsatisfied(QStringLiteral("\\Abytes \\*/([0-9]+)\\z"));
    const QString text = QString::fromLatin1(header.trimmed());
    if (const auto m = range.match(text); m.hasMatch()) {
        ContentRange result{m.captured(1).toLongLong(), m.captured(2).toLongLong(), -1};
        if (m.captured(3) != QLatin1String("*")) result.total = m.captured(3).toLongLong();
        if (result.last < result.first || (result.total >= 0 && result.last >= result.total))
            return std::nullopt;
        return result;
    }
    if (const auto m = unsatisfied.match(text); m.hasMatch())
        return ContentRange{-1, -1, m.captured(1).toLongLong()};
    return std::nullopt;
}

// A portal, a proxy's notice or a server's error page sent with a success status.
bool looksLikeWebPage(const QNetworkReply* reply, const QByteArray& start) {
    const QByteArray type = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray().toLower();
    if (type.startsWith("text/html") || type.startsWith("application/xhtml")) return true;
    const QByteArray head = start.left(64).trimmed().toLower();
    return head.startsWith("<!doctype html") || head.startsWith("<html");
}

} // namespace

Downloader::Downloader(DownloadPart& part, std::function<void(double)> onProgress, QObject* parent)
    : QObject(parent), m_part(part), m_onProgress(std::move(onProgress)) {}

void Downloader::attach(QNetworkReply* reply) {
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, &Downloader::onReadyRead);
}

bool Downloader::decide() {
    if (m_decided) return !m_failure;
    m_decided = true;
    const int status = httpStatus(m_reply).value_or(0);
    const QByteArray encoding = m_reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity" && (status == 200 || status == 206)) {
        // We asked for the bytes as stored; anything else would hash and resume wrongly.
        fail(QStringLiteral("The server sent the image with “%1” encoding, not as it is stored")
                 .arg(QString::fromLatin1(encoding)));
        return false;
    }
    if (status == 200) {
        // The whole file from its first byte, whatever we asked: begin again.
        if (m_part.size() > 0) m_part.startOver();
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        m_total = length.isValid() ? length.toLongLong() : -1;
        m_part.describe(m_reply->rawHeader("ETag").trimmed(), m_reply->rawHeader("Last-Modified").trimmed(),
                        m_total);
        return true;
    }
    if (status == 206) {
        const auto range = contentRange(m_reply->rawHeader("Content-Range"));
        const qint64 known = m_part.record().length;
        if (!range || range->first != m_part.size() ||
            (range->total >= 0 && known >= 0 && range->total != known)) {
            fail(QStringLiteral("The server's answer does not continue the partial download "
                                "(it sent “%1” after %2 bytes)")
                     .arg(QString::fromLatin1(m_reply->rawHeader("Content-Range").trimmed()))
                     .arg(m_part.size()));
            return false;
        }
        m_total = range->total >= 0 ? range->total : range->last + 1;
        m_sniffed = true; // the start of the file arrived in an earlier attempt
        return true;
    }
    if (status == 416) return true; // judged in finish()
    fail(QStringLiteral("Download failed: HTTP %1").arg(status));
    return false;
}

void Downloader::onReadyRead() {
    if (m_failure || !decide()) return;
    if (httpStatus(m_reply).value_or(0) == 416) {
        m_reply->readAll();
        return;
    }
    // One buffer for the whole transfer: a fresh array per piece costs a mapping and its page
    // faults each time, more than the copy itself.
    if (m_buffer.isEmpty()) m_buffer.resize(readPiece);
    while (!m_failure) {
        const qint64 read = m_reply->read(m_buffer.data(), m_buffer.size());
        if (read <= 0) return;
        const QByteArrayView chunk(m_buffer.constData(), read);
        if (!m_sniffed) {
            m_sniffed = true;
            if (looksLikeWebPage(m_reply, chunk.toByteArray())) {
                fail(QStringLiteral("The server sent a web page instead of the image"));
                return;
            }
        }
        if (m_total >= 0 && m_part.size() + chunk.size() > m_total) {
            fail(QStringLiteral("The server sent more than the %1 bytes it announced").arg(m_total));
            return;
        }
        QString error;
        if (!m_part.append(chunk, &error)) {
            fail(error);
            return;
        }
        if (m_onProgress && m_total > 0) m_onProgress(double(m_part.size()) / double(m_total));
    }
}

void Downloader::fail(const QString& message) {
    m_failure = message;
    if (m_reply->isRunning()) m_reply->abort();
}

void Downloader::finish() {
    if (!m_failure && m_reply->bytesAvailable() > 0) onReadyRead();
    const auto status = httpStatus(m_reply);
    if (!m_failure && status) decide();
    if (m_failure) {
        m_part.discard();
        throw VMError(*m_failure);
    }
    const auto error = m_reply->error();
    if (error == QNetworkReply::OperationCanceledError)
        // Nobody but us aborts this reply, and we did not: the transfer timeout did.
        throw NetworkError(QNetworkReply::TimeoutError, m_reply->errorString());
    if (status == 416) {
        // Asked for what follows the part, and nothing does: the part is the whole file.
        const auto range = contentRange(m_reply->rawHeader("Content-Range"));
        if (range && range->first < 0 && range->total == m_part.size() && m_part.size() > 0) return;
        m_part.startOver();
        throw NetworkError(QNetworkReply::RemoteHostClosedError,
                           QStringLiteral("The server refused to continue the partial download"));
    }
    if (error != QNetworkReply::NoError && !status) throw NetworkError(error, m_reply->errorString());
    if (error != QNetworkReply::NoError && NetworkError(error, {}).isTransport())
        throw NetworkError(error, m_reply->errorString());
    // Qt ends a body cut short by the server as if it were complete; a cut image must not reach
    // the converter or the cache. What arrived stays, for the next attempt to carry on from.
    if (m_total >= 0 && m_part.size() < m_total)
        throw NetworkError(
            QNetworkReply::RemoteHostClosedError,
            QStringLiteral("The connection was lost after %1 of %2 bytes").arg(m_part.size()).arg(m_total));
    if (m_part.size() == 0) {
        m_part.discard();
        throw VMError(QStringLiteral("The server sent an empty file instead of the image"));
    }
}

} // namespace tovra::machines
