#pragma once

#include <QNetworkReply>
#include <QString>
#include <stdexcept>

namespace tovra::machines {

// A failed request of the network layer, passed on beside VMError as the platform's own error.
// Its message is Qt's description of the failure.
class NetworkError : public std::runtime_error {
public:
    NetworkError(QNetworkReply::NetworkError code, const QString& message)
        : std::runtime_error(message.toStdString()), m_code(code), m_message(message) {}

    QNetworkReply::NetworkError code() const noexcept { return m_code; }
    const QString& message() const noexcept { return m_message; }

    // Failures of the connection itself (refused, lost, timed out, host not found, proxy), which
    // a later attempt may not meet; a cancellation and anything the server answered are not.
    bool isTransport() const noexcept {
        const int value = int(m_code);
        return (value >= 1 && value <= 99 && m_code != QNetworkReply::OperationCanceledError) ||
               (value >= 101 && value <= 199);
    }

private:
    QNetworkReply::NetworkError m_code;
    QString m_message;
};

} // namespace tovra::machines
