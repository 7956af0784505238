#pragma once

#include "containers/engine/DockerError.h"
#include "shared/core/ErrorText.h"

#include <QString>
#include <exception>

namespace tovra {

// What the summary line shows for a failed exchange: the engine client's own text, else the
// error's text as a user reads it.
inline QString exchangeFailureText(const std::exception& error) {
    if (const auto* docker = dynamic_cast<const engine::DockerError*>(&error)) return docker->message();
    return userText(error);
}

} // namespace tovra
