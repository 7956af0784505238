#pragma once

#include <QString>

class QWidget;

// "Add Machines to SSH Configuration…": SSHInclude's step for the user's ~/.ssh, its outcome shown
// in an alert.
namespace tovra::machines::SSHSetup {

void run(QWidget* parent, const QString& vmsFolder, const QString& host);

} // namespace tovra::machines::SSHSetup
