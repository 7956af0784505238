#pragma once

#include "containers/engine/DockerError.h"

#include <QString>
#include <exception>

namespace tovra {

// What the summary line shows for a failed exchange: the engine client's own text, else the
// platform's.
inline QString exchangeFailureText(const std::exception& error) {
    if (const auto* docker = dynamic_cast<const engine::DockerError*>(&error)) return docker->message();
    return QString::fromLocal8Bit(error.what());
}

} // namespace tovra
