#pragma once

#include <QSet>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tovra::machines {

// The panel that opens inline at the top of the machine list: a name, a catalogue image and the sizes,
// a proposed free name, how much the image will download, the name checked against the machines that
// exist; during creation a progress bar and a status line, afterwards an error or nothing.
class NewVMForm : public QWidget {
    Q_OBJECT
public:
    struct Request {
        QString name;
        QString imageID;
        int cpus = 2;
        int memoryMB = 2048;
        int diskGB = 20;
        bool operator==(const Request&) const = default;
    };

    // What the menus may offer on this computer.
    struct Host {
        int processors = 0;
        quint64 memoryBytes = 0;
        static Host current();
    };

    static constexpr int height = 172;

    explicit NewVMForm(QWidget* parent = nullptr, std::optional<Host> host = std::nullopt);

    std::function<void(const Request&)> onCreate;
    // Cancel: closes the form, or calls off the creation under way.
    std::function<void()> onCancel;
    // The "Image cache…" link beside the sizes.
    std::function<void()> onShowImageCache;
    // neededHeight() changed (a long error wraps onto more lines, or went).
    std::function<void()> onHeightChanged;

    // The height the form needs at its present width: taller than `height` while a long status wraps.
    int neededHeight() const;

    // Called each time the form opens: proposes a name against `existing` and clears the status.
    void reset(const QSet<QString>& existing);
    void setBusy(bool busy, const QString& status, std::optional<double> fraction, bool isError);
    void applyColors();

    // The catalogue id last picked in the image menu during this run ("debian-13" at first).
    static QString lastImageID();

    QLineEdit* nameField() const { return m_nameField; }
    QComboBox* cpus() const { return m_cpus; }
    QComboBox* memory() const { return m_memory; }
    QComboBox* disk() const { return m_disk; }
    QComboBox* image() const { return m_image; }
    const std::array<QLabel*, 5>& labels() const { return m_labels; }
    QLabel* note() const { return m_note; }
    // Which keys the guest will let in over SSH.
    QLabel* keysNote() const { return m_keys; }
    QLabel* imageCacheLink() const { return m_cacheLink; }
    QLabel* status() const { return m_status; }
    QProgressBar* progress() const { return m_progress; }
    QPushButton* createButton() const { return m_createButton; }
    QPushButton* cancelButton() const { return m_cancelButton; }
    bool statusIsError() const { return m_statusIsError; }
    const QString& autoName() const { return m_autoName; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Return anywhere in the form acts as Create.
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString suggestedName() const;
    void updateNote();
    void imageChanged();
    void nameEdited();
    // A choice in `control` changed: an error about it no longer holds.
    void choiceChanged(QWidget* control);
    void showError(const QString& text, QList<QWidget*> about);
    void updateHeight();
    void createTapped();
    void cancelTapped();
    void layout();
    QString selectedImageID() const;

    QLineEdit* m_nameField = nullptr;
    QComboBox* m_cpus = nullptr;
    QComboBox* m_memory = nullptr;
    QComboBox* m_disk = nullptr;
    QComboBox* m_image = nullptr;
    std::array<QLabel*, 5> m_labels{};
    QLabel* m_note = nullptr;
    QLabel* m_keys = nullptr;
    QLabel* m_cacheLink = nullptr;
    QString m_autoName;
    QLabel* m_status = nullptr; // wraps
    QProgressBar* m_progress = nullptr;
    QPushButton* m_createButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    bool m_statusIsError = false;
    bool m_busy = false;
    // The controls the shown error is about: a change to one of them takes it away.
    QList<QWidget*> m_errorAbout;
    int m_neededHeight = height;
    QSet<QString> m_existing;
};

} // namespace tovra::machines
