#include "MachineCreation.h"

#include "MachineRecords.h"
#include "ProcessReplacement.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tovra::cli::MachineCreation {

namespace {

constexpr auto helperName = "tovra-vm-create";

// Installed, the helper is the package's private program under libexec; in the build tree it
// lies beside tovra.
QString helperProgram() {
    const QDir here(QCoreApplication::applicationDirPath());
    // The installed place is tried first. From /usr/bin it gives
    // /usr/libexec/tovra/tovra-vm-create once cleaned.
    for (const QString& candidate : {here.filePath(QStringLiteral("../libexec/tovra/") + QLatin1String(helperName)),
                                     here.filePath(QLatin1String(helperName))})
        if (QFileInfo(candidate).isExecutable()) return QDir::cleanPath(candidate);
    return {};
}

// Both commands that download run in the helper, with the same command line.
[[noreturn]] void handOver() {
    const QString helper = helperProgram();
    if (helper.isEmpty())
        throw CommandFailure{QStringLiteral("%1 is missing beside %2: this installation cannot create machines")
                                 .arg(QLatin1String(helperName), QCoreApplication::applicationFilePath())};
    ProcessReplacement::replaceWith(QStringList{helper} + QCoreApplication::arguments().mid(1));
}

} // namespace

int create(const Invocation&) {
    handOver();
}

int pull(const Invocation&) {
    handOver();
}

} // namespace tovra::cli::MachineCreation
