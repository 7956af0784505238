#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QNetworkReply;

namespace tovra::machines {

class DownloadPart;

// One download attempt: carries a reply's body onto the end of a download part (after the part's
// bytes when the server resumes, from the start when it sends the whole file) and turns the
// reply's end into a finished part or an error. Lives for that one attempt.
class Downloader : public QObject {
    Q_OBJECT

public:
    // `onProgress` gets the part's size ÷ the whole file's, on this object's thread, only when the
    // server told the length.
    Downloader(DownloadPart& part, std::function<void(double)> onProgress, QObject* parent = nullptr);

    // Follows `reply` (which must not have finished yet) until it finishes.
    void attach(QNetworkReply* reply);

    // After the reply finished, returns when the part holds the whole file. Throws NetworkError
    // for a failed or cut transfer (the part stays, for the next attempt to resume) and VMError
    // for an answer that is no image (the part is gone then).
    void finish();

private:
    // False once the answer is known to be no part of the image.
    bool decide();
    void onReadyRead();
    void fail(const QString& message);

    DownloadPart& m_part;
    QNetworkReply* m_reply = nullptr;
    std::function<void(double)> m_onProgress;
    bool m_decided = false;
    qint64 m_total = -1; // the whole file's length, when known
    bool m_sniffed = false;
    std::optional<QString> m_failure; // why we stopped the transfer ourselves
    QByteArray m_buffer;
};

} // namespace tovra::machines
