// The log window against real engines (Podman; Docker where it runs), opened as the user opens it — a
// right click on a container's row and "Show Log", a project header's Logs button — and driven by
// clicks and keys: every line once and in order with standard error marked, with and without a
// terminal; search; a project's services merged in time order; hostile escapes kept out; pause; save.
#include "EngineCommands.h"
#include "RealEngine.h"
#include "TempDir.h"
#include "support/WindowOnEngine.h"
#include "containers/window/ContainerRowView.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/GroupHeaderView.h"
#include "containers/window/RowList.h"
#include "containers/window/logs/LogWindow.h"
#include "shared/core/Config.h"
#include "shared/ui/FlippedView.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>
#include <gtest/gtest.h>
#include <memory>

using namespace tovra;
using namespace tovra::test;
namespace Engine = tovra::test::EngineCommands;

namespace {

class LogsOnEngine : public WindowOnEngine {
protected:
    void TearDown() override {
        for (LogWindow* window : LogWindow::openWindows())
            delete window;
        controller.reset();
        if (socket.isEmpty()) return;
        for (const QString& name : std::as_const(containers))
            Engine::cli(socket, {"rm", "-f", name});
    }

    // Runs `script` in a new container (with a terminal when `tty`), optionally in a compose project.
    QString run(const QString& script, bool tty, const QString& project = {}, const QString& service = {}) {
        const QString name = Engine::uniqueName("tovra-log");
        containers << name;
        QStringList arguments{"run", "-d", "--name", name};
        if (tty) arguments << "-t";
        if (!project.isEmpty())
            arguments << "--label"
                      << "com.docker.compose.project=" + project << "--label"
                      << "com.docker.compose.service=" + service;
        arguments << "tovra-busybox"
                  << "sh"
                  << "-c" << script;
        EXPECT_EQ(Engine::cli(socket, arguments), 0) << "run " << name.toStdString();
        return name;
    }

    ContainersApp& open() { return openWindow({1100, 700}); }

    // The shown row of a container, once the list has it.
    ContainerRowView* row(const QString& name) {
        RowList& rows = controller->rowList();
        ContainerRowView* found = nullptr;
        (void)QTest::qWaitFor(
            [&] {
                for (int entry = 0; entry < rows.entries().size(); ++entry) {
                    if (rows.entries()[entry].kind != RowModel::Row::Kind::container) continue;
                    if (rows.containerAt(entry).name() != name) continue;
                    found = qobject_cast<ContainerRowView*>(rows.rowView(entry));
                    return found != nullptr;
                }
                return false;
            },
            15000);
        return found;
    }

    // Right click on the row, then "Show Log" in its menu as the user picks it: the log window it opens.
    LogWindow* showLog(const QString& name) {
        ContainerRowView* r = row(name);
        if (!r) return nullptr;
        const QPoint at(r->width() / 4, r->height() / 2);
        // A right click sends the context-menu event from the platform; under offscreen it is sent as
        // the window system would.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, r->mapToGlobal(at));
        QTest::mouseClick(r, Qt::RightButton, {}, at);
        QApplication::sendEvent(r, &event);
        QMenu* menu = nullptr;
        (void)QTest::qWaitFor([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) menu = m;
            return menu != nullptr;
        });
        if (!menu) return nullptr;
        QAction* item = menu->findChild<QAction*>("showLog");
        if (!item) return nullptr;
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
        if (!QTest::qWaitFor([&] { return !LogWindow::openWindows().isEmpty(); })) return nullptr;
        return LogWindow::openWindows().value(0);
    }

    // The script's last line is in: the engine stamps each stream when it reads it, so in time order
    // it need not come last.
    static bool hasDone(const LogWindow& window) {
        for (qsizetype i = 0; i < window.buffer().size(); ++i)
            if (window.buffer().at(i).text.plain == "done") return true;
        return false;
    }

    static QStringList shown(const LogWindow& window) {
        QStringList lines;
        for (QTextBlock b = window.view()->document()->begin(); b.isValid(); b = b.next())
            lines << b.text();
        return lines;
    }

    QStringList containers;
};

// Numbered lines on both streams, "Out N" and "err N", then a line of hostile escapes around a colour.
const QString numbered =
    "i=1; while [ $i -le 120 ]; do echo \"Out $i\"; echo \"err $i\" >&2; i=$((i+1)); done; "
    "printf 'evil \\033]52;c;aGVsbG8=\\007\\033]0;owned\\007\\033[2J\\033[H\\033P+q\\033\\\\"
    "\\033[31mred\\033[0m end\\n'; echo done; sleep 600";

TEST_P(LogsOnEngine, EveryLineOnceInOrderWithStandardErrorMarked) {
    if (!useEngine()) GTEST_SKIP() << skipReason.toStdString();
    for (const bool tty : {false, true}) {
        SCOPED_TRACE(tty ? "with a terminal" : "without a terminal");
        const QString name = run(numbered, tty);
        open();
        LogWindow* window = showLog(name);
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return hasDone(*window); }, 20000))
            << shown(*window).mid(shown(*window).size() - 5).join('\n').toStdString() << "\n"
            << window->statusLabel()->text().toStdString();
        const QStringList lines = shown(*window);
        // Each stream's lines once and in order; the engine may interleave the two streams its own way.
        // With a terminal Podman keeps a line the terminal gave in two reads as two records, and may
        // give records of the same time out of order ("err 10Out 11", then the line break alone), so
        // there the words are counted, not the line breaks.
        QStringList outs, errs;
        if (tty) {
            QStringList texts;
            for (qsizetype i = 0; i < window->buffer().size(); ++i)
                texts << window->buffer().at(i).text.plain;
            const QRegularExpression word("(Out|err) \\d+");
            for (auto it = word.globalMatch(texts.join(' ')); it.hasNext();) {
                const QString found = it.next().captured();
                (found.startsWith("Out") ? outs : errs) << found;
            }
        }
        for (qsizetype i = 0; i < lines.size() && !tty; ++i) {
            const QString text = window->buffer().at(i).text.plain;
            if (text.startsWith("Out ")) outs << text;
            if (text.startsWith("err ")) {
                errs << text;
                EXPECT_TRUE(lines[i].startsWith(LogWindow::errorMark())) << lines[i].toStdString();
            }
            if (text.startsWith("Out ")) {
                EXPECT_FALSE(lines[i].startsWith(LogWindow::errorMark()));
            }
        }
        QStringList expectedOut, expectedErr;
        for (int n = 1; n <= 120; ++n) {
            expectedOut << "Out " + QString::number(n);
            expectedErr << "err " + QString::number(n);
        }
        EXPECT_EQ(outs.join(',').toStdString(), expectedOut.join(',').toStdString());
        EXPECT_EQ(errs.join(',').toStdString(), expectedErr.join(',').toStdString());
        // A terminal merges the streams: nothing is marked as standard error there.
        if (tty) {
            for (qsizetype i = 0; i < window->buffer().size(); ++i)
                EXPECT_EQ(window->buffer().at(i).stream, 1);
        }
        // The hostile line: its text and its colour, none of its escapes.
        const QString document = window->view()->document()->toPlainText();
        EXPECT_FALSE(document.contains(QChar(0x1b)));
        EXPECT_FALSE(document.contains("owned"));
        EXPECT_FALSE(document.contains("aGVsbG8"));
        const qsizetype evil = lines.indexOf(QRegularExpression(".*evil.*"));
        ASSERT_GE(evil, 0);
        EXPECT_TRUE(lines[evil].endsWith("evil red end")) << lines[evil].toStdString();
        const QTextBlock block = window->view()->document()->findBlockByNumber(int(evil));
        bool red = false;
        for (const QTextLayout::FormatRange& range : block.textFormats())
            if (block.text().mid(range.start, range.length) == "red")
                red = range.format.foreground().color() == QColor(Config::shared().palette.red);
        EXPECT_TRUE(red);
        EXPECT_TRUE(window->windowTitle().startsWith(name));
        delete window;
        controller.reset();
    }
}

TEST_P(LogsOnEngine, SearchMarksExactlyTheMatchingLinesAndSteps) {
    if (!useEngine()) GTEST_SKIP() << skipReason.toStdString();
    const QString name = run(numbered, false);
    open();
    LogWindow* window = showLog(name);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hasDone(*window); }, 20000))
        << shown(*window).mid(shown(*window).size() - 5).join('\n').toStdString() << "\n"
        << window->statusLabel()->text().toStdString();
    window->show();
    QApplication::setActiveWindow(window);

    const struct {
        const char* typed;
        bool regex, caseSensitive;
        int lines;
        const char* label;
    } cases[] = {
        {"out 1", false, false, 32, "1 of 32"}, // Out 1, 10–19, 100–120
        {"out 1", false, true, 0, "No matches"},       {"Out 1", false, true, 32, "1 of 32"},
        {"^err [0-9]*5$", true, false, 12, "1 of 12"}, {"ERR 7\\b", true, false, 1, "1 of 1"},
        {"ERR 7\\b", true, true, 0, "No matches"},     {"red end", false, false, 1, "1 of 1"},
        {"[0-9]", false, false, 0, "No matches"}, // plain: the brackets themselves
        {"(", true, false, 0, "Invalid expression"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        QLineEdit* field = window->searchField();
        // The boxes by click, the query by keys, as typed.
        if (window->regexBox()->isChecked() != c.regex)
            QTest::mouseClick(window->regexBox(), Qt::LeftButton, {},
                              QPoint(4, window->regexBox()->height() / 2));
        if (window->caseBox()->isChecked() != c.caseSensitive)
            QTest::mouseClick(window->caseBox(), Qt::LeftButton, {},
                              QPoint(4, window->caseBox()->height() / 2));
        ASSERT_EQ(window->regexBox()->isChecked(), c.regex);
        ASSERT_EQ(window->caseBox()->isChecked(), c.caseSensitive);
        field->setFocus();
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, QString::fromUtf8(c.typed));
        QSet<qsizetype> lines;
        for (const LogBuffer::Match& m : window->matches())
            lines.insert(m.line);
        EXPECT_EQ(lines.size(), c.lines);
        EXPECT_TRUE(window->matchLabel()->text().startsWith(QString::fromUtf8(c.label)))
            << window->matchLabel()->text().toStdString();
        // Every match's line really holds it as shown.
        const QRegularExpression check(c.regex ? c.typed : QRegularExpression::escape(c.typed),
                                       c.caseSensitive ? QRegularExpression::NoPatternOption
                                                       : QRegularExpression::CaseInsensitiveOption);
        for (const qsizetype line : lines)
            EXPECT_TRUE(check.match(window->buffer().at(line).text.plain).hasMatch());
    }

    // Next and previous by button and by Return: the caret goes to each match in turn, and wraps.
    ASSERT_TRUE(window->regexBox()->isChecked());
    QLineEdit* field = window->searchField();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, "^err 1[0-2]$");
    ASSERT_EQ(window->matches().size(), 3);
    const auto caretLine = [&] { return window->view()->textCursor().blockNumber(); };
    EXPECT_EQ(caretLine(), window->matches()[0].line);
    QTest::mouseClick(window->nextButton(), Qt::LeftButton);
    EXPECT_EQ(window->matchLabel()->text(), "2 of 3");
    EXPECT_EQ(caretLine(), window->matches()[1].line);
    QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(window->matchLabel()->text(), "1 of 3");
    QTest::mouseClick(window->previousButton(), Qt::LeftButton);
    EXPECT_EQ(window->matchLabel()->text(), "3 of 3");
    EXPECT_EQ(window->view()->document()->findBlockByNumber(caretLine()).text().right(6), "err 12");

    // Load earlier on a log shown whole: the engine's lines up to the earliest time come again and are
    // all known already, so nothing is added twice and nothing fails.
    const qsizetype held = window->buffer().size();
    QSignalSpy loaded(window, &LogWindow::earlierLoaded);
    ASSERT_TRUE(window->loadEarlierButton()->isEnabled());
    QTest::mouseClick(window->loadEarlierButton(), Qt::LeftButton);
    ASSERT_TRUE(loaded.wait(20000));
    EXPECT_EQ(window->buffer().size(), held);
    EXPECT_EQ(window->statusLabel()->text(), QString("Following \u00B7 %1 lines").arg(held));
}

TEST_P(LogsOnEngine, ProjectMergesInTimeOrderWithServicePrefixesPausesAndSaves) {
    if (!useEngine()) GTEST_SKIP() << skipReason.toStdString();
    const QString project = Engine::uniqueName("tovra-logp");
    // Three services writing in turns: each waits for its slot, so the true order interleaves them.
    const QStringList services{"api", "db", "web"};
    for (int s = 0; s < 3; ++s)
        run(QStringLiteral("i=1; while [ $i -le 6 ]; do echo \"%1 $i\"; sleep 0.4; i=$((i+1)); done; "
                           "while true; do echo tick; sleep 0.2; done")
                .arg(services[s]),
            false, project, services[s]);
    ContainersApp& app = open();
    GroupHeaderView* header = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            RowList& rows = app.rowList();
            for (int entry = 0; entry < rows.entries().size(); ++entry)
                if (rows.entries()[entry].project == project)
                    header = qobject_cast<GroupHeaderView*>(rows.rowView(entry));
            return header != nullptr && app.containers().size() >= 3;
        },
        15000));
    const QPoint logs = header->logsButtonFrame().center().toPoint();
    EXPECT_TRUE(header->toolTipAt(logs).startsWith("Logs"));
    QTest::mouseClick(header, Qt::LeftButton, {}, logs);
    ASSERT_TRUE(QTest::qWaitFor([] { return !LogWindow::openWindows().isEmpty(); }));
    LogWindow* window = LogWindow::openWindows().first();
    EXPECT_EQ(window->sources().size(), 3);

    const auto numberedLines = [&] {
        QStringList lines;
        for (qsizetype i = 0; i < window->buffer().size(); ++i)
            if (window->buffer().at(i).text.plain != "tick") lines << window->shownLine(i);
        return lines;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return numberedLines().size() == 18; }, 30000))
        << numberedLines().join('\n').toStdString();
    // Time order, by the engine's own timestamps, over all three.
    for (qsizetype i = 1; i < window->buffer().size(); ++i)
        EXPECT_LE(window->buffer().at(i - 1).timeNano, window->buffer().at(i).timeNano) << i;
    // Each line after its own service (padded to the longest), each service's lines in its own order.
    QHash<QString, int> last;
    for (const QString& line : numberedLines()) {
        const QStringList words = line.simplified().split(' ');
        ASSERT_EQ(words.size(), 4) << line.toStdString();
        EXPECT_EQ(words[0], words[2]) << line.toStdString();
        EXPECT_EQ(words[1], "\u2502");
        EXPECT_EQ(line.indexOf("\u2502"), 4) << line.toStdString();
        EXPECT_EQ(words[3].toInt(), last.value(words[0]) + 1) << line.toStdString();
        last[words[0]] = words[3].toInt();
    }
    EXPECT_EQ(last, (QHash<QString, int>{{"api", 6}, {"db", 6}, {"web", 6}}));
    // Interleaved: the services ran together, and the merge shows it (no service's six in one block).
    EXPECT_NE(numberedLines().mid(0, 6).filter("api").size(), 6);

    // Timestamps on: the same lines after their time.
    QTest::mouseClick(window->timestampsBox(), Qt::LeftButton, {},
                      QPoint(4, window->timestampsBox()->height() / 2));
    EXPECT_TRUE(window->shownLine(0).contains(
        QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{9}Z ")));
    EXPECT_EQ(window->view()->document()->firstBlock().text(), window->shownLine(0));

    // Pause: the view stays where it is while ticks arrive, and says how many came.
    window->view()->verticalScrollBar()->setValue(0);
    QTest::mouseClick(window->pauseButton(), Qt::LeftButton);
    ASSERT_TRUE(window->pauseButton()->isChecked());
    const qsizetype before = window->buffer().size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->buffer().size() >= before + 10; }, 15000));
    EXPECT_EQ(window->view()->verticalScrollBar()->value(), 0);
    EXPECT_GE(window->newWhilePaused(), 10);
    EXPECT_EQ(window->newLinesLabel()->text(), QString::number(window->newWhilePaused()) + " new lines");
    QTest::mouseClick(window->pauseButton(), Qt::LeftButton);
    EXPECT_EQ(window->view()->verticalScrollBar()->value(), window->view()->verticalScrollBar()->maximum());

    // Save: every loaded line as shown.
    TempDir dir;
    const QString path = dir.path() + "/project.log";
    window->setSavePathChooser([&] { return path; });
    QTest::mouseClick(window->saveButton(), Qt::LeftButton);
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QStringList savedLines = QString::fromUtf8(saved.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(savedLines.size(), 18);
    for (int i = 0; i < 18 && i < savedLines.size(); ++i)
        EXPECT_EQ(savedLines[i], window->shownLine(i));
    EXPECT_TRUE(window->statusLabel()->text().startsWith("Saved "));
}

INSTANTIATE_TEST_SUITE_P(Engines, LogsOnEngine, ::testing::Values(QString("podman"), QString("docker")),
                         [](const auto& info) { return info.param.toStdString(); });

} // namespace
