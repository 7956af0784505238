/*
 * Has SSHInclude work on the .ssh folder in the user's home, then shows the title and text of the
 * report it returns in a modal alert, so the work is over before the user sees anything.
 */
#include "SSHSetup.h"

#include "machines/library/access/SSHInclude.h"

#include <QDir>
#include <QMessageBox>

namespace tovra::machines::SSHSetup {

void run(QWidget* parent, const QString& vmsFolder, const QString& host) {
    const SSHInclude::Report report =
        SSHInclude::addMachines(QDir::home().filePath(QStringLiteral(".ssh")), vmsFolder, host);
    QMessageBox alert(parent);
    // Without a parent the alert keeps the palette it was built with.
    if (parent) alert.setPalette(parent->palette());
    alert.setWindowTitle(QStringLiteral("Add Machines to SSH Configuration"));
    alert.setText(report.title);
    alert.setInformativeText(report.text);
    // The line to add by hand is there to be copied.
    alert.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    alert.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    alert.exec();
}

} // namespace tovra::machines::SSHSetup
