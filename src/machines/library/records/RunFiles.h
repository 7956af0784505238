#pragma once

#include <QString>
#include <optional>

// The per-user run folder and the names of a running machine's files in it. The folder is
// "$XDG_RUNTIME_DIR/tovra" when the session has a runtime folder, else "/tmp/tovra-<uid>". Every
// name starts with a short hash of the VMs folder's path, so that two copies of the program with
// different VMs folders never meet over a machine of the same name.
namespace tovra::machines::RunFiles {

// A Unix socket's path must fit sockaddr_un's sun_path with its terminating zero, on every
// platform the program builds for (104 bytes on macOS and the BSDs): at most 103 bytes.
inline constexpr int maxSocketPathBytes = 103;
// A folder name, on every file system the VMs folder may live on.
inline constexpr int maxFolderNameBytes = 255;

// Console socket, QMP socket and boot log of a machine. The console's is the longest name.
inline constexpr auto consoleSuffix = ".sock";
inline constexpr auto qmpSuffix = ".qmp";
inline constexpr auto logSuffix = ".log";
// What QEMU itself keeps in the run folder, so that a run outlives a crash of its owner and the next
// owner finds it again: the listening ends of the console and the boot log (never longer than the
// console's name), QEMU's own log of the console, and the run's record (its process and since when).
inline constexpr auto qemuConsoleSuffix = ".con";
inline constexpr auto qemuSerialSuffix = ".ser";
inline constexpr auto consoleLogSuffix = ".con.log";
inline constexpr auto runRecordSuffix = ".run";
// The boot log keeps this much and no more.
inline constexpr qint64 logLimitBytes = qint64(1) << 20;

// The run folder, whether or not it exists.
QString folder();

// Makes sure the run folder is safe to hold sockets others could type into: a real directory (not
// a link), owned by this user, mode 0700 (the mode is fixed when it is ours). Creates it when
// missing. Returns the folder, or none with `error` set to a message naming the fault.
std::optional<QString> ensureFolder(QString* error = nullptr);
// The same check for another path (tests).
std::optional<QString> ensureFolder(const QString& path, QString* error);

// "3f2a9c1b": the first eight hex digits of SHA-256 over the VMs folder's absolute, cleaned path.
QString vmsFolderTag(const QString& vmsFolder);

// "<folder>/<tag>-<id><suffix>" for the VMs folder `vmsFolder` (empty: VMLibrary::directory()).
QString path(const QString& id, const char* suffix, const QString& vmsFolder = {},
             const QString& runFolder = {});
QString consoleSocket(const QString& id, const QString& vmsFolder = {});
QString qmpSocket(const QString& id, const QString& vmsFolder = {});
QString bootLog(const QString& id, const QString& vmsFolder = {});

// Whether `path` fits a Unix socket address.
bool fitsSocketAddress(const QString& path);

// Why a machine folder named `id` could not work, or nothing when it can: the folder name is too
// long for the file system, or the machine's sockets would not fit a socket address.
std::optional<QString> idProblem(const QString& id, const QString& vmsFolder = {},
                                 const QString& runFolder = {});

} // namespace tovra::machines::RunFiles
