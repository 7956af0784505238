#pragma once

#include <QString>
#include <optional>

namespace tovra::engine {

// Where the engine is, as the user named it: a Unix socket on this computer, or an engine on another
// machine reached over SSH. Every exchange talks to a local Unix socket either way; for an SSH
// endpoint that socket is the local end of an SSHTunnel, known once the tunnel is up.
struct EngineEndpoint {
    enum class Kind { unixSocket, ssh };

    Kind kind = Kind::unixSocket;
    // unixSocket: the engine's socket. ssh: empty until the tunnel gives its local end.
    QString socketPath;
    // ssh only: the login, host and port of "ssh://[user@]host[:port]" (user empty: SSH's default;
    // port 0: SSH's default).
    QString sshUser;
    QString sshHost;
    int sshPort = 0;

    bool operator==(const EngineEndpoint&) const = default;

    bool isRemote() const { return kind == Kind::ssh; }
    // What the window's summary shows: the socket path, or "ssh://user@host[:port]".
    QString displayText() const;
    // The DOCKER_HOST a terminal needs so the CLI in it talks to this same engine.
    QString dockerHost() const;
    // The host name under which the engine's published ports are reached: localhost for a local
    // engine, the remote machine otherwise (an IPv6 address comes back in brackets for a web address).
    QString publishedPortHost() const;

    static EngineEndpoint unixSocket(const QString& path) { return {Kind::unixSocket, path, {}, {}, 0}; }
    // "ssh://[user@]host[:port]" as the Docker CLI takes it (a trailing "/" allowed, no other path, no
    // query). None for anything else, including names that SSH would read as options.
    static std::optional<EngineEndpoint> fromSshUrl(const QString& text);
};

} // namespace tovra::engine
