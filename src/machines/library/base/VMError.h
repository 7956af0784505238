#pragma once

#include <QString>
#include <stdexcept>

namespace tovra::machines {

// The machines program's one error type: its message is what the user reads.
class VMError : public std::runtime_error {
public:
    explicit VMError(const QString& message) : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const noexcept { return m_message; }

private:
    QString m_message;
};

} // namespace tovra::machines
