#pragma once

#include <QFile>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QNetworkReply;

namespace tovra::machines {

// One download attempt: streams a reply's body into a file of its own ("tovra-dl-" + UUID) in a
// given folder and turns the reply's end into a path or an error. Lives for that one attempt.
class Downloader : public QObject {
    Q_OBJECT

public:
    // `onProgress` gets bytes written ÷ bytes expected, on this object's thread, only when the
    // server announced the size.
    Downloader(const QString& folder, std::function<void(double)> onProgress, QObject* parent = nullptr);
    // Removes the file unless a caller took it with take().
    ~Downloader() override;

    // Follows `reply` (which must not have finished yet) until it finishes.
    void attach(QNetworkReply* reply);

    // After the reply finished: the downloaded file's path, which now belongs to the caller.
    // Throws VMError for a final status other than 200, NetworkError for a failed transfer, and
    // VMError when the file cannot be written.
    QString take();

private:
    void onReadyRead();
    void fail(const QString& message);

    QNetworkReply* m_reply = nullptr;
    std::function<void(double)> m_onProgress;
    QFile m_file;
    std::optional<QString> m_failure; // why we stopped the transfer ourselves
    bool m_taken = false;
};

} // namespace tovra::machines
