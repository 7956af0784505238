#pragma once

#include <QString>
#include <stdexcept>

namespace tovra::engine {

// The one error type of the engine client and of the actions built on it. Its message is what the
// user reads in the window's summary line, unchanged.
class DockerError : public std::runtime_error {
public:
    explicit DockerError(const QString& message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const noexcept { return m_message; }

private:
    QString m_message;
};

// A response body that is not the JSON the records expect. A kind of DockerError, so callers that
// show every engine failure in one place need only one catch; the message names what was wrong.
class DecodingError : public DockerError {
public:
    using DockerError::DockerError;
};

} // namespace tovra::engine
