/*
 * Runs SSHConfig::addInclude with a check made by the installed ssh program, and turns the outcome
 * into a title and text. addMachines passes checkWithSSH in as a callback, so ssh reads the file
 * once the line is in it, and a false result makes the outcome a refusal.
 */
#include "SSHInclude.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>

namespace tovra::machines::SSHInclude {

bool checkWithSSH(const QString& configFile, const QString& host, QString* error) {
    const QString ssh = QStandardPaths::findExecutable(QStringLiteral("ssh"));
    if (ssh.isEmpty()) return true;
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // -F: the file just written, whatever home ssh itself would read.
    process.start(ssh, {QStringLiteral("-F"), configFile, QStringLiteral("-G"), host});
    // An ssh that cannot be started lands here too, because waitForFinished then returns false.
    // The second wait lets the killed process end before the QProcess is destroyed.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        if (error) *error = QStringLiteral("ssh did not answer");
        return false;
    }
    // The exit code means nothing after a crash, so the exit status has to be normal as well.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return true;
    if (error) *error = QString::fromUtf8(process.readAllStandardError()).trimmed();
    return false;
}

Report addMachines(const QString& sshFolder, const QString& vmsFolder, const QString& host) {
    const QString configFile = QDir(sshFolder).filePath(QStringLiteral("config"));
    // Capturing by reference works because the check runs before addInclude returns, while
    // configFile and host still exist.
    const SSHConfig::IncludeOutcome outcome = SSHConfig::addInclude(
        sshFolder, vmsFolder, [&](QString* error) { return checkWithSSH(configFile, host, error); });
    using Kind = SSHConfig::IncludeOutcome::Kind;
    switch (outcome.kind) {
    case Kind::added:
        return {Kind::added, QStringLiteral("Machines added to your SSH configuration"),
                configFile +
                    QStringLiteral(" now includes every machine's entry: \"ssh tovra-NAME\", scp and "
                                   "rsync reach a machine while it runs.")};
    case Kind::alreadyThere:
        return {Kind::alreadyThere, QStringLiteral("Machines are already in your SSH configuration"),
                configFile + QStringLiteral(" already includes every machine's entry; nothing was changed.")};
    case Kind::refused:
        break;
    }
    return {Kind::refused, QStringLiteral("Your SSH configuration was not changed"), outcome.message};
}

} // namespace tovra::machines::SSHInclude
