#pragma once

#include "SSHConfig.h"

#include <QString>

// "Add Machines to SSH Configuration…" without its dialog: puts the Include line for every machine's
// entry into the user's ~/.ssh/config, has ssh read the result, and words what came of it. The
// machines window shows the words in an alert, `tovra vm ssh-config --add-include` prints them.
namespace tovra::machines::SSHInclude {

// Whether ssh reads `configFile` without complaint for `host` (`ssh -F FILE -G HOST` connects to
// nothing); `error` gets ssh's words otherwise. Without an ssh program there is nothing to check.
bool checkWithSSH(const QString& configFile, const QString& host, QString* error);

struct Report {
    SSHConfig::IncludeOutcome::Kind kind = SSHConfig::IncludeOutcome::Kind::refused;
    QString title;
    QString text;
};

// Adds the line to `<sshFolder>/config` for the machines in `vmsFolder`, checked for `host`.
Report addMachines(const QString& sshFolder, const QString& vmsFolder, const QString& host);

} // namespace tovra::machines::SSHInclude
