/*
 * Shows the logs of one or more containers in one window, following them live. Each source has a
 * LogFollow whose lines reach take(), which adds them to m_buffer and mirrors the change in the
 * text view. The code relies on block n of the document being line n of the buffer: dropping,
 * inserting and jumping to a match all count on it. A block's user state holds the length of its
 * prefix, which the highlighter and selectMatch() need to turn match offsets into positions.
 * loadEarlier() prepends older lines and then has rerender() rebuild the view.
 */
#include "LogWindow.h"

#include "LogHighlighter.h"
#include "containers/engine/LogFollow.h"
#include "shared/core/Config.h"
#include "shared/ui/WindowFonts.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace tovra {

using engine::LogFollow;
using engine::LogLine;

namespace {

// Holds the open windows for open() and openWindows(). An entry turns null when its window is
// destroyed, so readers test it first.
QList<QPointer<LogWindow>>& registry() {
    static QList<QPointer<LogWindow>> windows;
    return windows;
}

// The xterm colours past the sixteen named ones: a 6×6×6 cube, then 24 greys.
QColor indexedColour(int index) {
    // An invalid colour; colourOf() sends these indexes to named() instead.
    if (index < 16) return {};
    if (index < 232) {
        // Index 208 gives i = 192: red 192 / 36 = 5, green 32 % 6 = 2, blue 192 % 6 = 0, so the
        // levels are 255, 135 and 0.
        const int i = index - 16;
        const auto level = [](int v) { return v == 0 ? 0 : 55 + v * 40; };
        return QColor(level(i / 36), level((i / 6) % 6), level(i % 6));
    }
    // Runs from 8 at index 232 to 238 at index 255.
    const int grey = 8 + (index - 232) * 10;
    return QColor(grey, grey, grey);
}

// The first row is the normal eight, the second the bright ones; some share a colour, so 1 and 9
// are both the palette's red. The clamp keeps the index inside the array.
QColor named(int index) {
    const Palette& p = Config::shared().palette;
    const Color colours[16] = {p.surface1, p.red, p.green, p.yellow, p.blue,     p.mauve, p.teal, p.subtext,
                               p.overlay,  p.red, p.green, p.yellow, p.sapphire, p.pink,  p.teal, p.text};
    return colours[std::clamp(index, 0, 15)];
}

// An invalid QColor stands for "not set", and formatOf() then leaves the view's own colour in
// force.
QColor colourOf(const AnsiText::Colour& colour) {
    switch (colour.kind) {
    case AnsiText::Colour::Kind::none:
        return {};
    case AnsiText::Colour::Kind::indexed:
        return colour.index < 16 ? named(colour.index) : indexedColour(colour.index);
    case AnsiText::Colour::Kind::rgb:
        return QColor::fromRgb(QRgb(0xff000000u | colour.rgb));
    }
    return {};
}

QTextCharFormat formatOf(const AnsiText::Style& style) {
    QTextCharFormat format;
    if (const QColor fg = colourOf(style.foreground); fg.isValid()) format.setForeground(fg);
    if (const QColor bg = colourOf(style.background); bg.isValid()) format.setBackground(bg);
    if (style.bold) format.setFontWeight(QFont::Bold);
    if (style.italic) format.setFontItalic(true);
    if (style.underline) format.setFontUnderline(true);
    return format;
}

} // namespace

// Two characters, as wide as the two spaces other lines get, so the text of both lines up.
QString LogWindow::errorMark() {
    return QStringLiteral("\u258C ");
}

LogWindow::LogWindow(std::shared_ptr<engine::DockerClient> client, QList<LogSource> sources,
                     const QString& title, QWidget* parent, LogBuffer buffer)
    : QWidget(parent, Qt::Window), m_client(std::move(client)), m_sources(std::move(sources)),
      m_buffer(std::move(buffer)) {
    // Closing the window deletes it, which also ends its streams, so a pointer from open() must
    // not be kept past the close.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(title);
    resize(980, 640);
    for (const LogSource& source : m_sources)
        m_labelWidth = std::max(m_labelWidth, int(source.label.size()));

    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("logSearch"));
    m_search->setPlaceholderText(QStringLiteral("Search (Ctrl+F; Return for the next match)"));
    m_search->setClearButtonEnabled(true);
    m_regex = new QCheckBox(QStringLiteral("Regex"), this);
    m_case = new QCheckBox(QStringLiteral("Match case"), this);
    m_previous = new QToolButton(this);
    m_previous->setText(QStringLiteral("\u2191"));
    m_previous->setToolTip(QStringLiteral("Previous match (Shift+Return)"));
    m_next = new QToolButton(this);
    m_next->setText(QStringLiteral("\u2193"));
    m_next->setToolTip(QStringLiteral("Next match (Return)"));
    m_matchCount = new QLabel(this);
    m_timestamps = new QCheckBox(QStringLiteral("Timestamps"), this);
    m_pause = new QToolButton(this);
    m_pause->setText(QStringLiteral("Pause"));
    m_pause->setCheckable(true);
    m_pause->setToolTip(QStringLiteral("Keep the view still while you read; new lines are counted"));
    m_newLines = new QLabel(this);
    m_loadEarlier = new QPushButton(QStringLiteral("Load earlier"), this);
    m_loadEarlier->setToolTip(
        QStringLiteral("The %1 lines before the earliest shown, of each container").arg(earlierPage));
    m_copy = new QPushButton(QStringLiteral("Copy"), this);
    m_copy->setEnabled(false);
    m_save = new QPushButton(QStringLiteral("Save\u2026"), this);
    m_save->setToolTip(QStringLiteral("Write every loaded line, as shown, to a file"));
    m_status = new QLabel(this);

    m_view = new QPlainTextEdit(this);
    m_view->setReadOnly(true);
    m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The view is filled by code, so an undo history would just hold on to lines already dropped.
    m_view->setUndoRedoEnabled(false);
    m_view->setFont(WindowFonts::monospaced(11));
    m_view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_highlighter = new LogHighlighter(m_view->document());

    auto* bar = new QHBoxLayout;
    bar->addWidget(m_search, 1);
    bar->addWidget(m_previous);
    bar->addWidget(m_next);
    bar->addWidget(m_matchCount);
    bar->addWidget(m_regex);
    bar->addWidget(m_case);
    auto* tools = new QHBoxLayout;
    tools->addWidget(m_timestamps);
    tools->addWidget(m_pause);
    tools->addWidget(m_newLines);
    tools->addStretch(1);
    tools->addWidget(m_loadEarlier);
    tools->addWidget(m_copy);
    tools->addWidget(m_save);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addLayout(tools);
    layout->addWidget(m_view, 1);
    layout->addWidget(m_status);

    connect(m_search, &QLineEdit::textChanged, this, &LogWindow::search);
    connect(m_regex, &QCheckBox::toggled, this, &LogWindow::search);
    connect(m_case, &QCheckBox::toggled, this, &LogWindow::search);
    connect(m_search, &QLineEdit::returnPressed, this, [this] { step(+1); });
    connect(m_next, &QToolButton::clicked, this, [this] { step(+1); });
    connect(m_previous, &QToolButton::clicked, this, [this] { step(-1); });
    connect(m_timestamps, &QCheckBox::toggled, this, &LogWindow::rerender);
    // Leaving the pause resets the counter and jumps to the newest line, from where take() keeps
    // following.
    connect(m_pause, &QToolButton::toggled, this, [this](bool paused) {
        if (!paused) {
            m_newWhilePaused = 0;
            m_view->verticalScrollBar()->setValue(m_view->verticalScrollBar()->maximum());
        }
        updateStatus();
    });
    connect(m_loadEarlier, &QPushButton::clicked, this, &LogWindow::loadEarlier);
    connect(m_view, &QPlainTextEdit::copyAvailable, m_copy, &QPushButton::setEnabled);
    connect(m_copy, &QPushButton::clicked, m_view, &QPlainTextEdit::copy);
    connect(m_save, &QPushButton::clicked, this, &LogWindow::save);

    applyColours();
    registry().append(this);
    // Comes after the widgets are built, since the slots of a follow use them. The slots keep the
    // index i, so m_sources must not be reordered later.
    for (int i = 0; i < m_sources.size(); ++i)
        follow(i);
    updateStatus();
}

// The live follows have no parent and are deleted here, while the widgets their slots use still
// exist. The pages of loadEarlier() are children of the window and go with it.
LogWindow::~LogWindow() {
    // Each follow's destructor ends its stream and waits for its thread.
    qDeleteAll(m_follows);
    registry().removeAll(this);
}

// Brings an existing window to the front when it has the same client and the same sources in the
// same order; its title is then left as it was. Otherwise the new window owns itself through
// WA_DeleteOnClose.
LogWindow* LogWindow::open(std::shared_ptr<engine::DockerClient> client, const QList<LogSource>& sources,
                           const QString& title, QWidget* parent) {
    for (const QPointer<LogWindow>& window : std::as_const(registry())) {
        if (window && window->sources() == sources && window->m_client == client) {
            window->show();
            window->raise();
            window->activateWindow();
            return window;
        }
    }
    auto* window = new LogWindow(std::move(client), sources, title, parent);
    window->show();
    return window;
}

QList<LogWindow*> LogWindow::openWindows() {
    QList<LogWindow*> windows;
    for (const QPointer<LogWindow>& window : std::as_const(registry()))
        if (window) windows.append(window);
    return windows;
}

// Starts the live stream of one source. m_running counts the streams that have not ended, and the
// status reads "Following" while it is above zero.
void LogWindow::follow(int source) {
    auto* follow =
        new LogFollow(m_client, {m_sources[source].containerId, true, initialTail, std::nullopt, 0});
    m_follows.append(follow);
    ++m_running;
    // Both signals are connected before start(), so no line or early end is missed.
    connect(follow, &LogFollow::linesArrived, this,
            [this, source](const QList<LogLine>& lines) { take(source, lines); });
    connect(follow, &LogFollow::ended, this, [this, source](const std::optional<QString>& error) {
        // With several sources the error names its container's label, as in "web: ...". A stream
        // that ends without an error leaves m_error as it was.
        --m_running;
        if (error)
            m_error =
                (m_sources.size() > 1 ? m_sources[source].label + QStringLiteral(": ") : QString()) + *error;
        updateStatus();
    });
    follow->start();
}

void LogWindow::take(int source, const QList<LogLine>& lines) {
    QScrollBar* scroll = m_view->verticalScrollBar();
    // Read before the text changes, because inserting lines moves the maximum.
    const bool atBottom = scroll->value() >= scroll->maximum();
    const int keep = scroll->value();
    QTextCursor cursor(m_view->document());
    // One edit block for the whole batch: the highlighter runs when it ends, by which time
    // insertBlock() has set the user states it reads.
    cursor.beginEditBlock();
    for (const LogLine& line : lines) {
        // The index counts positions after the drop, so the view has to lose its oldest blocks
        // before the new line goes in. With 3 dropped and index -1, the new line is one of the
        // three and 2 blocks leave the view.
        const LogBuffer::Added added = m_buffer.add(line, source);
        // The oldest lines went from the buffer: from the view too. A line that went at once (older
        // than all held) is among them, and was never shown.
        const qsizetype shownDropped = added.index < 0 ? added.dropped - 1 : added.dropped;
        if (shownDropped > 0 && !m_documentEmpty) {
            const int blocks = m_view->document()->blockCount();
            QTextCursor front(m_view->document());
            // Removing everything still leaves the document one empty block, so m_documentEmpty
            // records that it stands for no line.
            if (shownDropped >= blocks) {
                m_view->document()->clear();
                m_documentEmpty = true;
            } else {
                // Selects from the start of the document to the start of block shownDropped, which
                // covers the dropped lines and their line ends.
                front.setPosition(m_view->document()->findBlockByNumber(int(shownDropped)).position(),
                                  QTextCursor::KeepAnchor);
                front.removeSelectedText();
            }
        }
        if (added.index >= 0) insertBlock(added.index);
    }
    cursor.endEditBlock();
    // A pause wins over being at the bottom: the old scroll value is put back and the arrivals are
    // counted.
    if (m_pause->isChecked()) {
        m_newWhilePaused += lines.size();
        scroll->setValue(keep);
    } else if (atBottom) {
        scroll->setValue(scroll->maximum());
    }
    if (!m_search->text().isEmpty()) {
        // The count follows new lines; the current match stays the one the user was on.
        m_matches = m_buffer.find({m_search->text(), m_regex->isChecked(), m_case->isChecked()});
    }
    updateStatus();
    emit linesShown();
}

// The plain-text twin of the prefix insertBlock() writes. The two must be changed together, or a
// saved file no longer matches the view.
QString LogWindow::prefixOf(const LogBuffer::Entry& entry) const {
    QString prefix;
    if (m_timestamps->isChecked())
        prefix += LogBuffer::timestampText(entry.timeNano).leftJustified(30) + u' ';
    if (m_sources.size() > 1)
        prefix += m_sources[entry.source].label.leftJustified(m_labelWidth) + QStringLiteral(" \u2502 ");
    prefix += entry.stream == 2 ? errorMark() : QStringLiteral("  ");
    return prefix;
}

QString LogWindow::shownLine(qsizetype index) const {
    const LogBuffer::Entry& entry = m_buffer.at(index);
    return prefixOf(entry) + entry.text.plain;
}

// Puts buffer line `index` into the view as block `index`; the line must already be in the buffer.
// Called inside an open edit block, so that the highlighter sees the finished block.
void LogWindow::insertBlock(qsizetype index) {
    QTextDocument* document = m_view->document();
    const LogBuffer::Entry& entry = m_buffer.at(index);
    QTextCursor cursor(document);
    // A cleared document already has one empty block, so the first line fills it; adding another
    // would put every later line one block off.
    if (m_documentEmpty) {
        m_documentEmpty = false;
    } else if (index >= document->blockCount()) {
        cursor.movePosition(QTextCursor::End);
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    } else {
        // Inserting at the start of block 2 makes a new empty block 2 and pushes the old one to 3,
        // taking the cursor along. Hence the step back.
        cursor.setPosition(document->findBlockByNumber(int(index)).position());
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
        cursor.movePosition(QTextCursor::PreviousBlock);
    }
    const Palette& p = Config::shared().palette;
    QTextCharFormat dim;
    dim.setForeground(QColor(p.overlay));
    if (m_timestamps->isChecked())
        cursor.insertText(LogBuffer::timestampText(entry.timeNano).leftJustified(30) + u' ', dim);
    if (m_sources.size() > 1) {
        QTextCharFormat service;
        service.setForeground(sourceColour(entry.source));
        cursor.insertText(m_sources[entry.source].label.leftJustified(m_labelWidth), service);
        cursor.insertText(QStringLiteral(" \u2502 "), dim);
    }
    QTextCharFormat mark;
    mark.setForeground(QColor(p.red));
    cursor.insertText(entry.stream == 2 ? errorMark() : QStringLiteral("  "), mark);
    // Measured from what was really inserted. One container without timestamps gives 2; two
    // containers with labels padded to 6 give 6 + 3 + 2 = 11.
    const int prefix = cursor.position() - cursor.block().position();
    cursor.block().setUserState(prefix);
    const QString& text = entry.text.plain;
    qsizetype at = 0;
    // Spans are taken in ascending order and the gaps go in unstyled. For 10 characters with a
    // span at 3 of length 4, that is 0 to 2 plain, 3 to 6 styled, 7 to 9 plain.
    for (const AnsiText::Span& span : entry.text.spans) {
        if (span.start > at) cursor.insertText(text.mid(at, span.start - at), QTextCharFormat());
        cursor.insertText(text.mid(span.start, span.length), formatOf(span.style));
        at = span.start + span.length;
    }
    if (at < text.size()) cursor.insertText(text.mid(at), QTextCharFormat());
}

// Rebuilds the whole view from the buffer, for changes that touch every line: the timestamp
// prefix, or older lines put in front.
void LogWindow::rerender() {
    m_view->document()->clear();
    m_documentEmpty = true;
    QTextCursor cursor(m_view->document());
    cursor.beginEditBlock();
    for (qsizetype i = 0; i < m_buffer.size(); ++i)
        insertBlock(i);
    cursor.endEditBlock();
    m_highlighter->rehighlight();
    // Match offsets count from after the prefix, so the current match is placed anew once the
    // prefix has changed.
    if (m_current >= 0) selectMatch();
}

void LogWindow::loadEarlier() {
    // One load at a time: m_earlierRunning is shared by the pages of a single load.
    if (m_earlierRunning > 0 || m_buffer.isFull()) return;
    for (int source = 0; source < m_sources.size(); ++source) {
        const std::optional<qint64> earliest = m_buffer.earliestTime(source);
        // A source with no line in the buffer gives no time to read back from.
        if (!earliest) continue;
        // The whole log before that time, of which the last page is kept: "until" with "tail" is not
        // read alike by every engine.
        auto* page =
            new LogFollow(m_client, {m_sources[source].containerId, false, 0, earliest, earlierPage}, this);
        ++m_earlierRunning;
        // Shared by the two slots below, so it outlives this function. The lines are gathered
        // first and prepended as one page.
        auto received = std::make_shared<QList<LogLine>>();
        connect(page, &LogFollow::linesArrived, this,
                [received](const QList<LogLine>& lines) { *received += lines; });
        connect(page, &LogFollow::ended, this,
                [this, page, source, received](const std::optional<QString>& error) {
                    if (error) m_error = *error;
                    // Lines that arrived before an error are kept too.
                    m_buffer.prepend(*received, source);
                    // This slot runs inside a signal of the page, so the page cannot be deleted on
                    // the spot.
                    page->deleteLater();
                    // Rebuilding waits for the last page, so several containers cost one
                    // rerender() rather than one each.
                    if (--m_earlierRunning == 0) {
                        rerender();
                        m_view->verticalScrollBar()->setValue(0);
                        updateStatus();
                        emit earlierLoaded();
                    }
                });
        page->start();
    }
    updateStatus();
}

// Starts the search over on each change of text or options and jumps to the first match. An
// invalid expression clears the marks just as an empty one does; updateStatus() tells the two
// apart.
void LogWindow::search() {
    const LogBuffer::Query query{m_search->text(), m_regex->isChecked(), m_case->isChecked()};
    const QRegularExpression expression = LogBuffer::expressionOf(query);
    m_current = -1;
    if (query.text.isEmpty() || !expression.isValid()) {
        m_matches.clear();
        m_highlighter->setExpression(QRegularExpression());
        m_view->setExtraSelections({});
    } else {
        m_matches = m_buffer.find(query);
        m_highlighter->setExpression(expression);
        if (!m_matches.isEmpty()) {
            m_current = 0;
            selectMatch();
        } else {
            m_view->setExtraSelections({});
        }
    }
    updateStatus();
}

void LogWindow::step(int direction) {
    if (m_matches.isEmpty()) return;
    const int count = int(m_matches.size());
    // Wraps at both ends: from the first of 5, a step back gives (0 - 1 + 5) % 5 = 4. m_current is
    // still -1 when take() brought the first matches, and then either direction goes to match 0.
    m_current = m_current < 0 ? 0 : (m_current + direction + count) % count;
    selectMatch();
    updateStatus();
}

void LogWindow::selectMatch() {
    // take() can replace m_matches with a shorter list, so the index is checked here.
    if (m_current < 0 || m_current >= m_matches.size()) return;
    const LogBuffer::Match& match = m_matches[m_current];
    const QTextBlock block = m_view->document()->findBlockByNumber(int(match.line));
    if (!block.isValid()) return;
    QTextCursor cursor(block);
    // A block starting at 500 with a prefix of 2 and a match at 4 gives position 506.
    cursor.setPosition(block.position() + std::max(block.userState(), 0) + int(match.start));
    cursor.setPosition(cursor.position() + int(match.length), QTextCursor::KeepAnchor);
    QTextEdit::ExtraSelection current;
    current.cursor = cursor;
    const Palette& p = Config::shared().palette;
    current.format.setBackground(QColor(p.peach));
    current.format.setForeground(QColor(p.base));
    m_view->setExtraSelections({current});
    // Reading a match is reading: the view follows it, not the new lines.
    QTextCursor caret = cursor;
    // Moving the caret scrolls the view; without clearing, the match would also become the user's
    // selection.
    caret.clearSelection();
    m_view->setTextCursor(caret);
    m_view->ensureCursorVisible();
}

void LogWindow::save() {
    // m_choosePath, when set, takes the place of the dialog. The dialog proposes the first word of
    // the title plus ".log". An empty path means nothing was chosen.
    const QString path =
        m_choosePath
            ? m_choosePath()
            : QFileDialog::getSaveFileName(this, QStringLiteral("Save Log"),
                                           windowTitle().section(u' ', 0, 0) + QStringLiteral(".log"));
    if (path.isEmpty()) return;
    // QSaveFile replaces the target at commit(), so a write that fails halfway leaves an existing
    // file as it was.
    QSaveFile file(path);
    bool written = file.open(QIODevice::WriteOnly);
    for (qsizetype i = 0; written && i < m_buffer.size(); ++i)
        written = file.write((shownLine(i) + u'\n').toUtf8()) >= 0;
    if (written && file.commit()) {
        m_error.clear();
        // Written straight to the label, so the message lasts until the next updateStatus().
        m_status->setText(QStringLiteral("Saved %1 lines to %2").arg(m_buffer.size()).arg(path));
        return;
    }
    file.cancelWriting();
    // Both values go in through one arg() call, so a "%2" inside the path is not replaced.
    m_error = QStringLiteral("Could not save to %1: %2").arg(path, file.errorString());
    updateStatus();
}

// Derives every counter, button state and the status line from the members. It changes none of
// them, so it can be called after any change.
void LogWindow::updateStatus() {
    const int count = int(m_matches.size());
    if (m_search->text().isEmpty()) {
        m_matchCount->clear();
    } else if (const QRegularExpression e =
                   LogBuffer::expressionOf({m_search->text(), m_regex->isChecked(), m_case->isChecked()});
               !e.isValid()) {
        m_matchCount->setText(QStringLiteral("Invalid expression: ") + e.errorString());
    } else if (count == 0) {
        m_matchCount->setText(QStringLiteral("No matches"));
    } else {
        // m_current counts from 0. It reads "0 of 3" when new lines brought matches but none has
        // been chosen yet.
        m_matchCount->setText(QStringLiteral("%1 of %2").arg(m_current + 1).arg(count));
    }
    m_previous->setEnabled(count > 0);
    m_next->setEnabled(count > 0);
    m_newLines->setText(m_pause->isChecked() ? QStringLiteral("%1 new lines").arg(m_newWhilePaused)
                                             : QString());
    m_loadEarlier->setEnabled(m_earlierRunning == 0 && !m_buffer.isFull() && m_buffer.size() > 0);

    QString status = m_running > 0 ? QStringLiteral("Following") : QStringLiteral("Ended");
    // Loading takes precedence over "Following", although the live streams go on meanwhile.
    if (m_earlierRunning > 0) status = QStringLiteral("Loading earlier lines\u2026");
    status += QStringLiteral(" \u00B7 %1 lines").arg(m_buffer.size());
    if (m_buffer.droppedCount() > 0)
        status += QStringLiteral(" \u00B7 the oldest %1 dropped to stay within %2 lines or %3 MiB")
                      .arg(m_buffer.droppedCount())
                      .arg(m_buffer.maxLines())
                      .arg(m_buffer.maxBytes() / (1024 * 1024));
    // An error stays in the line until another replaces it or a save succeeds.
    if (!m_error.isEmpty()) status += QStringLiteral(" \u00B7 ") + m_error;
    m_status->setText(status);
}

void LogWindow::applyColours() {
    const Palette& p = Config::shared().palette;
    m_highlighter->setColours(QColor(p.yellow), QColor(p.base));
    QPalette palette = m_view->palette();
    palette.setColor(QPalette::Base, QColor(p.base));
    palette.setColor(QPalette::Text, QColor(p.text));
    m_view->setPalette(palette);
}

// Nine colours, taken in turn: source 9 gets the same blue as source 0.
QColor LogWindow::sourceColour(int source) const {
    const Palette& p = Config::shared().palette;
    const Color colours[] = {p.blue,   p.green, p.peach,    p.mauve,   p.teal,
                             p.yellow, p.pink,  p.sapphire, p.lavender};
    return colours[std::size_t(source) % std::size(colours)];
}

void LogWindow::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Find)) {
        m_search->setFocus();
        m_search->selectAll();
        return;
    }
    // The first Escape empties the search; with the field already empty, the key goes on to the
    // base class.
    if (event->key() == Qt::Key_Escape && m_search->hasFocus() && !m_search->text().isEmpty()) {
        m_search->clear();
        return;
    }
    // Steps through the matches wherever the focus is, backwards with Shift.
    if (event->key() == Qt::Key_F3) {
        step(event->modifiers() & Qt::ShiftModifier ? -1 : +1);
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace tovra
