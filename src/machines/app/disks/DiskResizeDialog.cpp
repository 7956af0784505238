#include "DiskResizeDialog.h"

#include "machines/library/base/VMError.h"
#include "machines/library/disks/DiskResize.h"
#include "shared/core/ByteCountFormatter.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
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
    m_size->setSuffix(QStringLiteral(" GiB"));
    form->addRow(QStringLiteral("New size (now %1):").arg(ByteCountFormatter::gibibytes(config.diskGB)), m_size);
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
    // Every keystroke: a number outside the range is text the spin box would silently put back to
    // its last value at Return, which then resized to a size the user never saw.
    // (The spin box's own textChanged stays quiet for such text: its field says every change.)
    connect(m_size->findChild<QLineEdit*>(), &QLineEdit::textChanged, this, &DiskResizeDialog::updateSpace);
    m_size->installEventFilter(this);
    updateSpace();
    m_size->selectAll();
    m_size->setFocus();
}

std::optional<int> DiskResizeDialog::shownSizeGB() const {
    bool ok = false;
    const int size = m_size->cleanText().trimmed().toInt(&ok);
    if (!ok || size < m_size->minimum() || size > m_size->maximum()) return std::nullopt;
    return size;
}

int DiskResizeDialog::sizeGB() const {
    return shownSizeGB().value_or(m_config.diskGB);
}

QString DiskResizeDialog::sizeProblem() const {
    bool ok = false;
    const int size = m_size->cleanText().trimmed().toInt(&ok);
    if (!ok) return QStringLiteral("Type the new size in GiB.");
    if (size <= m_config.diskGB)
        return QStringLiteral("The disk has %1 GiB now: type a larger size (a disk can't be made smaller).")
            .arg(m_config.diskGB);
    if (size > m_size->maximum()) return QStringLiteral("A disk can have at most %1 GiB.").arg(m_size->maximum());
    return {};
}

void DiskResizeDialog::updateSpace() {
    const QString problem = sizeProblem();
    m_resize->setEnabled(problem.isEmpty());
    if (!problem.isEmpty()) {
        m_space->setText(problem);
        return;
    }
    try {
        m_space->setText(DiskResize::spaceStatement(DiskResize::plan(m_config, sizeGB())));
    } catch (const VMError& error) {
        m_space->setText(error.message());
    }
}

void DiskResizeDialog::accept() {
    if (!shownSizeGB()) return;
    QDialog::accept();
}

bool DiskResizeDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_size && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // The spin box would first put an unusable number back to its last value, and the dialog
        // would then resize to that: Return does nothing until the size shown can be used.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !shownSizeGB()) return true;
    }
    return QDialog::eventFilter(watched, event);
}

std::optional<int> DiskResizeDialog::ask(const VMConfig& config, QWidget* parent) {
    DiskResizeDialog dialog(config, parent);
    if (parent) dialog.setPalette(parent->palette());
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.shownSizeGB();
}

} // namespace tovra::machines
