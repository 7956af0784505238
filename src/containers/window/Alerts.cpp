/*
 * Fills a message box on the stack through the shared prepare() and blocks in exec() until the
 * user answers. exec() runs a nested event loop, so a caller must expect its own objects to have
 * changed or gone when the call returns.
 */
#include "Alerts.h"

#include <QMessageBox>
#include <QPushButton>

namespace tovra::Alerts {

namespace {

void prepare(QMessageBox& alert, QWidget* parent, QMessageBox::Icon icon, const QString& text,
             const QString& informative) {
    // The window's theme, not the desktop's default.
    if (parent) alert.setPalette(parent->palette());
    alert.setIcon(icon);
    alert.setText(text);
    alert.setInformativeText(informative);
}

} // namespace

bool confirm(QWidget* parent, const QString& text, const QString& informative, const QString& proceed) {
    QMessageBox alert(parent ? parent->window() : nullptr);
    prepare(alert, parent, QMessageBox::Warning, text, informative);
    QPushButton* first = alert.addButton(proceed, QMessageBox::AcceptRole);
    alert.addButton(QObject::tr("Cancel"), QMessageBox::RejectRole);
    alert.setDefaultButton(first);
    alert.exec();
    // Compares the button itself, so "Cancel", Escape and closing the box give false.
    return alert.clickedButton() == first;
}

void inform(QWidget* parent, const QString& text, const QString& informative) {
    QMessageBox alert(parent ? parent->window() : nullptr);
    prepare(alert, parent, QMessageBox::Information, text, informative);
    alert.exec();
}

} // namespace tovra::Alerts
