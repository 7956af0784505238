#include "Downloader.h"

#include "NetworkError.h"
#include "VMError.h"

#include <QDir>
#include <QNetworkReply>
#include <QUuid>

namespace tovra::machines {

namespace {

constexpr auto downloadPrefix = "tovra-dl-";

std::optional<int> httpStatus(const QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return std::nullopt;
    return status.toInt();
}

} // namespace

Downloader::Downloader(const QString& folder, std::function<void(double)> onProgress, QObject* parent)
    : QObject(parent), m_onProgress(std::move(onProgress)) {
    m_file.setFileName(QDir(folder).filePath(QLatin1String(downloadPrefix) +
                                             QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()));
}

Downloader::~Downloader() {
    m_file.close();
    if (!m_taken) QFile::remove(m_file.fileName());
}

void Downloader::attach(QNetworkReply* reply) {
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, &Downloader::onReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        // An error page's bytes are no progress of the image. Without a length from the server Qt
        // still reports received ÷ received at the end, which is no measured progress either.
        if (m_failure || total <= 0 || httpStatus(m_reply).value_or(200) != 200) return;
        if (!m_reply->header(QNetworkRequest::ContentLengthHeader).isValid()) return;
        if (m_onProgress) m_onProgress(double(received) / double(total));
    });
}

void Downloader::onReadyRead() {
    if (m_failure) return;
    // Qt hands over an error page's body like any other; it must not become the image.
    if (const auto status = httpStatus(m_reply); status && *status != 200) {
        fail(QStringLiteral("Download failed: HTTP %1").arg(*status));
        return;
    }
    if (!m_file.isOpen() && !m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        fail(QStringLiteral("Couldn't write “%1”: %2").arg(m_file.fileName(), m_file.errorString()));
        return;
    }
    const QByteArray chunk = m_reply->readAll();
    if (m_file.write(chunk) != chunk.size())
        fail(QStringLiteral("Couldn't write “%1”: %2").arg(m_file.fileName(), m_file.errorString()));
}

void Downloader::fail(const QString& message) {
    m_failure = message;
    if (m_reply->isRunning() && m_reply->error() == QNetworkReply::NoError) m_reply->abort();
}

QString Downloader::take() {
    if (m_failure) throw VMError(*m_failure);
    if (m_reply->bytesAvailable() > 0) onReadyRead();
    if (m_failure) throw VMError(*m_failure);
    const auto error = m_reply->error();
    if (error == QNetworkReply::OperationCanceledError)
        // Nobody but us aborts this reply, and we did not: the transfer timeout did.
        throw NetworkError(QNetworkReply::TimeoutError, m_reply->errorString());
    // A final status other than 200 also arrives as an error (ContentNotFoundError and the like);
    // its text names the status, which is what the user needs.
    if (const auto status = httpStatus(m_reply); status && *status != 200)
        throw VMError(QStringLiteral("Download failed: HTTP %1").arg(*status));
    if (error != QNetworkReply::NoError) throw NetworkError(error, m_reply->errorString());
    // Qt ends a body cut short by the server as if it were complete; a cut image must not reach
    // the converter or the cache. (With a content coding the length counts other bytes.)
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && m_reply->rawHeader("Content-Encoding").isEmpty() &&
        m_file.size() != length.toLongLong())
        throw NetworkError(QNetworkReply::RemoteHostClosedError,
                           QStringLiteral("The connection was lost after %1 of %2 bytes")
                               .arg(m_file.size())
                               .arg(length.toLongLong()));
    // An empty body never opened the file.
    if (!m_file.isOpen() && !m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw VMError(QStringLiteral("Couldn't write “%1”: %2").arg(m_file.fileName(), m_file.errorString()));
    if (!m_file.flush())
        throw VMError(QStringLiteral("Couldn't write “%1”: %2").arg(m_file.fileName(), m_file.errorString()));
    m_file.close();
    m_taken = true;
    return m_file.fileName();
}

} // namespace tovra::machines
