#pragma once

#include "RealEngine.h"

#include <QString>
#include <optional>

namespace tovra::test {

// The SSH server of scripts/sshd in front of the engines of scripts/engine. Shared by the remote
// engine tests and benchmarks, so it uses no test framework.
struct RemoteEngine {
    QString url;    // ssh://root@127.0.0.1:PORT for the engine
    QString sshBin; // a folder whose `ssh` carries the throwaway key and known_hosts: put it first on PATH

    // `scripts/sshd start` (idempotent), then where the engine is reached; none with the script's
    // words in `message`.
    static std::optional<RemoteEngine> start(const QString& engine, QString* message = nullptr);

    // Makes, in `folder`, a key the server has never seen and a bin folder like sshBin whose `ssh`
    // offers that key instead, still checking the server's real host key; its path, or none with
    // the reason in `message`.
    std::optional<QString> sshBinWithUnknownKey(const QString& folder, QString* message = nullptr) const;
};

} // namespace tovra::test
