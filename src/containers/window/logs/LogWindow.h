#pragma once

#include "LogSource.h"
#include "containers/actions/LogBuffer.h"
#include "containers/engine/DockerClient.h"
#include "containers/engine/LogDecoder.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace tovra {

class LogHighlighter;
namespace engine {
class LogFollow;
}

// A window with the log of one container, or of a compose project's containers merged in time order
// with each line after its service in a colour of its own: the last 1 000 lines of each at once, then
// following; "Load earlier" pages back. Standard error is marked, colours are shown and no other
// escape gets through. Search as you type (plain or regular expression, case or not) marks every
// match, with next and previous and the count; Pause keeps the view still and counts what arrives;
// Copy and Save take what is selected and what is loaded. Past LogBuffer's bounds the oldest lines go,
// and the status line says so.
class LogWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int initialTail = 1000;
    static constexpr int earlierPage = 1000;

    LogWindow(std::shared_ptr<engine::DockerClient> client, QList<LogSource> sources, const QString& title,
              QWidget* parent = nullptr, LogBuffer buffer = LogBuffer());
    ~LogWindow() override;

    // The window for these sources, brought up when one is open already, else made and shown.
    static LogWindow* open(std::shared_ptr<engine::DockerClient> client, const QList<LogSource>& sources,
                           const QString& title, QWidget* parent);
    // The windows open now.
    static QList<LogWindow*> openWindows();

    // Where Save writes; the file dialog unless a test sets its own.
    void setSavePathChooser(std::function<QString()> chooser) { m_choosePath = std::move(chooser); }

    const QList<LogSource>& sources() const { return m_sources; }
    const LogBuffer& buffer() const { return m_buffer; }
    QPlainTextEdit* view() const { return m_view; }
    QLineEdit* searchField() const { return m_search; }
    QCheckBox* regexBox() const { return m_regex; }
    QCheckBox* caseBox() const { return m_case; }
    QCheckBox* timestampsBox() const { return m_timestamps; }
    QToolButton* previousButton() const { return m_previous; }
    QToolButton* nextButton() const { return m_next; }
    QToolButton* pauseButton() const { return m_pause; }
    QPushButton* loadEarlierButton() const { return m_loadEarlier; }
    QPushButton* copyButton() const { return m_copy; }
    QPushButton* saveButton() const { return m_save; }
    QLabel* matchLabel() const { return m_matchCount; }
    QLabel* statusLabel() const { return m_status; }
    QLabel* newLinesLabel() const { return m_newLines; }

    // The matches of the current search, and which one is current (-1 for none).
    const QList<LogBuffer::Match>& matches() const { return m_matches; }
    int currentMatch() const { return m_current; }
    // Lines that arrived while paused.
    qsizetype newWhilePaused() const { return m_newWhilePaused; }
    // Every source's stream has ended (stopped containers, or an error).
    bool allEnded() const { return m_running == 0; }
    // The stream mark before a standard error line as shown.
    static QString errorMark();
    // A line as the view shows it (and Save writes it), prefix and all.
    QString shownLine(qsizetype index) const;

signals:
    // New lines were merged and shown.
    void linesShown();
    // An earlier page went in.
    void earlierLoaded();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void follow(int source);
    void take(int source, const QList<engine::LogLine>& lines);
    void loadEarlier();
    void rerender();
    void insertBlock(qsizetype index);
    QString prefixOf(const LogBuffer::Entry& entry) const;
    void search();
    void step(int direction);
    void selectMatch();
    void save();
    void updateStatus();
    void applyColours();
    QColor sourceColour(int source) const;

    std::shared_ptr<engine::DockerClient> m_client;
    QList<LogSource> m_sources;
    LogBuffer m_buffer;
    QList<engine::LogFollow*> m_follows;
    int m_running = 0;
    int m_earlierRunning = 0;
    int m_labelWidth = 0;
    QString m_error;
    std::function<QString()> m_choosePath;

    QPlainTextEdit* m_view = nullptr;
    LogHighlighter* m_highlighter = nullptr;
    QLineEdit* m_search = nullptr;
    QCheckBox *m_regex = nullptr, *m_case = nullptr, *m_timestamps = nullptr;
    QToolButton *m_previous = nullptr, *m_next = nullptr, *m_pause = nullptr;
    QPushButton *m_loadEarlier = nullptr, *m_copy = nullptr, *m_save = nullptr;
    QLabel *m_matchCount = nullptr, *m_status = nullptr, *m_newLines = nullptr;
    QList<LogBuffer::Match> m_matches;
    int m_current = -1;
    qsizetype m_newWhilePaused = 0;
    bool m_documentEmpty = true;
};

} // namespace tovra
