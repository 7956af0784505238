#include "DiskResizeDialog.h"

#include "machines/library/base/VMError.h"
#include "machines/library/disks/DiskResize.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace tovra::machines {

DiskResizeDialog::DiskResizeDialog(const VMConfig& config, QWidget* parent) : QDialog(parent), m_config(config) {
    setWindowTitle(QStringLiteral("Resize Disk of %1").arg(config.name));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_size = new QSpinBox(this);
    m_size->setRange(config.diskGB + 1, DiskResize::maximumGB);
    // A step that matters: most users add tens of gigabytes.
    m_size->setValue(std::min(config.diskGB + 10, DiskResize::maximumGB));
    m_size->setSuffix(QStringLiteral(" GB"));
    form->addRow(QStringLiteral("New size (now %1 GB):").arg(config.diskGB), m_size);
    layout->addLayout(form);
    m_space = new QLabel(this);
    m_space->setWordWrap(true);
    layout->addWidget(m_space);
    auto* growth = new QLabel(
        QStringLiteral("The guest grows its root partition and file system at its next boot. A disk can't be made smaller again."),
        this);
    growth->setWordWrap(true);
    layout->addWidget(growth);
    auto* buttons = new QDialogButtonBox(this);
    m_resize = buttons->addButton(QStringLiteral("Resize"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    m_resize->setDefault(true);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_size, &QSpinBox::valueChanged, this, &DiskResizeDialog::updateSpace);
    updateSpace();
    m_size->selectAll();
    m_size->setFocus();
}

int DiskResizeDialog::sizeGB() const {
    return m_size->value();
}

void DiskResizeDialog::updateSpace() {
    try {
        m_space->setText(DiskResize::spaceStatement(DiskResize::plan(m_config, sizeGB())));
    } catch (const VMError& error) {
        m_space->setText(error.message());
    }
}

std::optional<int> DiskResizeDialog::ask(const VMConfig& config, QWidget* parent) {
    DiskResizeDialog dialog(config, parent);
    if (parent) dialog.setPalette(parent->palette());
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.sizeGB();
}

} // namespace tovra::machines
