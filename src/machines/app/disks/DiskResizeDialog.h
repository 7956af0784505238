#pragma once

#include "machines/library/records/VMConfig.h"

#include <QDialog>
#include <optional>

class QLabel;
class QPushButton;
class QSpinBox;

namespace tovra::machines {

// "Resize Disk…": asks for the new size in GB (larger only), says what that means for the free
// space while the user chooses, and that the guest grows its root file system at its next boot.
// Return or "Resize" accepts exactly the size shown; a size that cannot be (not larger, too large,
// no number) disables Resize and says why. The caller does the growing.
class DiskResizeDialog : public QDialog {
    Q_OBJECT
public:
    explicit DiskResizeDialog(const VMConfig& config, QWidget* parent = nullptr);

    // The size the field shows; none while it shows no size the disk can take.
    std::optional<int> shownSizeGB() const;
    int sizeGB() const;
    void accept() override;
    // The new size, or none when the user cancelled.
    static std::optional<int> ask(const VMConfig& config, QWidget* parent);

    QSpinBox* sizeField() const { return m_size; }
    QLabel* spaceLine() const { return m_space; }
    QPushButton* resizeButton() const { return m_resize; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateSpace();
    // Why the size shown cannot be used; empty when it can.
    QString sizeProblem() const;

    VMConfig m_config;
    QSpinBox* m_size = nullptr;
    QLabel* m_space = nullptr;
    QPushButton* m_resize = nullptr;
};

} // namespace tovra::machines
