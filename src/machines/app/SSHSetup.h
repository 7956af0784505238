#pragma once

#include <QString>

class QWidget;

// "Add Machines to SSH Configuration…": puts the Include line for every machine's entry into the
// user's ~/.ssh/config when the user asks, has ssh read the result, and says what came of it.
namespace tovra::machines::SSHSetup {

// Whether ssh reads `configFile` without complaint for `host` (`ssh -F FILE -G HOST` connects to
// nothing); `error` gets ssh's words otherwise. Without an ssh program there is nothing to check.
bool checkWithSSH(const QString& configFile, const QString& host, QString* error);

struct Report {
    QString title;
    QString text;
};

// Adds the line to `<sshFolder>/config` for the machines in `vmsFolder`, checked for `host`, and
// words the outcome for the dialog.
Report addMachines(const QString& sshFolder, const QString& vmsFolder, const QString& host);

// The menu item: addMachines for the user's ~/.ssh, shown in a dialog over `parent`.
void run(QWidget* parent, const QString& vmsFolder, const QString& host);

} // namespace tovra::machines::SSHSetup
