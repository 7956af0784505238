// One keystroke in the log window's search field over 200 000 retained lines (LogBuffer's bound), as
// the user meets it: the real window, shown under the offscreen platform, its buffer filled with the
// lines of a busy web service (requests, some on standard error, some with colours), and keys typed
// into the shown search field. A keystroke's time runs from the key press to the end of the event-loop
// passes after it: every line searched, the highlighter run over the document, the current match
// selected and scrolled to, the view painted.
// Queries as users type them, one character at a time and then deleted with Backspace: a word of the
// lines, a phrase, a regular expression, a word no line has.
//   FIGURE logs_search_keystroke_ms <p95 ms> ms goal <= 30
// The figure is the 95th percentile of the main thread's CPU time per keystroke (immune to other jobs
// on the machine's shared cores); the wall times are printed beside it.
#include "containers/window/logs/LogWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace tovra;

namespace {

constexpr int lineCount = 200'000;

double threadMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto at = std::min(values.size() - 1, std::size_t(double(values.size()) * share));
    return values[at];
}

LogBuffer filled() {
    LogBuffer buffer;
    const qint64 start = 1'767'225'600'000'000'000; // 2026-01-01
    static const char* const paths[] = {"/products", "/cart", "/cart/checkout", "/account", "/search"};
    for (int i = 0; i < lineCount; ++i) {
        engine::LogLine line;
        line.timeNano = start + qint64(i) * 37'000'000;
        const bool failed = i % 29 == 0;
        line.stream = failed ? 2 : 1;
        line.text = failed ? QByteArray("\x1b[31mERROR\x1b[0m upstream timed out after 30s on ") +
                                 paths[i % 5] + " (request " + QByteArray::number(i) + ")"
                           : QByteArray("10.0.") + QByteArray::number(i % 250) + '.' +
                                 QByteArray::number(i % 199) + " GET " + paths[i % 5] + '/' +
                                 QByteArray::number(i % 4000) + " 200 " + QByteArray::number(i % 90 + 3) +
                                 "ms \"Mozilla/5.0\"";
        buffer.add(line, 0);
    }
    return buffer;
}

struct Keystroke {
    double cpuMs;
    double wallMs;
};

Keystroke timedKey(QLineEdit* field, QChar text) {
    QElapsedTimer wall;
    wall.start();
    const double start = threadMs();
    if (text.isNull())
        QTest::keyClick(field, Qt::Key_Backspace);
    else
        QTest::keyClick(field, text.toLatin1());
    // The view's layout and paint are posted: run them before the clock stops.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    return {threadMs() - start, double(wall.nsecsElapsed()) / 1e6};
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    LogWindow window(nullptr, {}, QStringLiteral("bench \u2014 logs"), nullptr, filled());
    window.show();
    // The buffer handed in is shown by the window's own render (what the timestamps box does).
    window.timestampsBox()->setChecked(true);
    QCoreApplication::processEvents();
    if (window.view()->document()->blockCount() < lineCount) {
        std::fprintf(stderr, "bench-logs-search: the view shows %d lines, not %d\n",
                     window.view()->document()->blockCount(), lineCount);
        return 1;
    }
    QLineEdit* field = window.searchField();
    field->setFocus();

    struct Query {
        const char* text;
        bool regex;
    };
    const Query queries[] = {
        {"checkout", false}, {"timed out", false}, {"GET /cart/[0-9]+ 200", true}, {"zebra", false}};
    std::vector<double> cpu, wall;
    for (const Query& query : queries) {
        window.regexBox()->setChecked(query.regex);
        QCoreApplication::processEvents();
        const QString text = QString::fromLatin1(query.text);
        for (QChar c : text) {
            const Keystroke k = timedKey(field, c);
            cpu.push_back(k.cpuMs);
            wall.push_back(k.wallMs);
        }
        std::fprintf(stderr, "bench-logs-search: \"%s\": %lld matches\n", query.text,
                     qlonglong(window.matches().size()));
        for (qsizetype i = 0; i < text.size(); ++i) {
            const Keystroke k = timedKey(field, QChar());
            cpu.push_back(k.cpuMs);
            wall.push_back(k.wallMs);
        }
    }
    std::fprintf(stderr, "bench-logs-search: %zu keystrokes over %d lines; wall p50 %.1f ms, p95 %.1f ms\n",
                 wall.size(), lineCount, percentile(wall, 0.5), percentile(wall, 0.95));
    std::printf("FIGURE logs_search_keystroke_ms %.1f ms goal <= 30\n", percentile(cpu, 0.95));
    return 0;
}
