#pragma once

#include <QString>
#include <optional>

// The per-user run folder "/tmp/tovra-<uid>" and the names of a running machine's files in it.
namespace tovra::machines::RunFiles {

// A Unix socket's path must fit sockaddr_un's sun_path with its terminating zero, on every
// platform the program builds for (104 bytes on macOS and the BSDs): at most 103 bytes.
inline constexpr int maxSocketPathBytes = 103;

// Console socket, QMP socket and boot log of machine `id`.
inline constexpr auto consoleSuffix = ".sock";
inline constexpr auto qmpSuffix = ".qmp";
inline constexpr auto logSuffix = ".log";
// The boot log keeps this much and no more.
inline constexpr qint64 logLimitBytes = qint64(1) << 20;

// "/tmp/tovra-" + the real user id, whether or not it exists.
QString folder();

// Makes sure the run folder is safe to hold sockets others could type into: a real directory (not
// a link), owned by this user, mode 0700 (the mode is fixed when it is ours). Creates it when
// missing. Returns the folder, or none with `error` set to a message naming the fault.
std::optional<QString> ensureFolder(QString* error = nullptr);
// The same check for another path (tests).
std::optional<QString> ensureFolder(const QString& path, QString* error);

QString consoleSocket(const QString& id);
QString qmpSocket(const QString& id);
QString bootLog(const QString& id);

// Whether `path` fits a Unix socket address.
bool fitsSocketAddress(const QString& path);

} // namespace tovra::machines::RunFiles
