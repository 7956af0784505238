/*
 * Merges the logs of a compose project's containers into one labelled stream. Each container gets
 * a LogFollow whose lines go into one shared buffer inside a single event loop; the buffer is
 * sorted by engine timestamp and printed line by line to standard output or standard error.
 * Without -f it is printed once every source has ended, with -f a timer releases it bit by bit.
 * All follows must be connected and counted before the first one starts, since the last end quits
 * the loop.
 */
#include "ProjectLogs.h"

#include "ContainerCommands.h"
#include "Output.h"
#include "containers/actions/LogBuffer.h"
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerError.h"
#include "containers/engine/LogFollow.h"
#include "containers/engine/UrlEscaping.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace tovra::cli::ProjectLogs {

using engine::DockerContainer;
using engine::DockerError;
using engine::LogFollow;
using engine::LogLine;

namespace {

// Lines that came in together are held this long, so those of another container from the same moment
// can still go before them.
constexpr int reorderMs = 300;

struct Source {
    QString id;
    QString label;
};

QList<Source> sourcesOf(const EngineTarget& engine, const QString& project) {
    QList<DockerContainer> members = DockerContainer::listFromJson(
        engine.get(QStringLiteral("/containers/json?all=1&filters=") +
                   engine::urlQueryEscaped(ContainerCommands::filters({}, project))));
    // Without this the event loop in run would start with no source whose end could quit it.
    if (members.isEmpty()) throw DockerError(QStringLiteral("No containers in compose project ") + project);
    const auto serviceOf = [](const DockerContainer& c) { return c.composeService().value_or(c.name()); };
    std::sort(members.begin(), members.end(), [&](const DockerContainer& a, const DockerContainer& b) {
        return std::pair(serviceOf(a), a.name()) < std::pair(serviceOf(b), b.name());
    });
    // A lone container is labelled with its service, while two containers of service web show
    // their own names, since web alone could not tell them apart.
    QHash<QString, int> perService;
    for (const DockerContainer& c : members)
        ++perService[serviceOf(c)];
    QList<Source> sources;
    for (const DockerContainer& c : members)
        sources.append({c.id, perService.value(serviceOf(c)) > 1 ? c.name() : serviceOf(c)});
    return sources;
}

class Printer {
public:
    Printer(const QList<Source>& sources, bool timestamps) : m_sources(sources), m_timestamps(timestamps) {
        for (const Source& s : sources)
            m_width = std::max(m_width, int(s.label.size()));
        // Decided for each stream on its own: with only standard error sent to a file, that file
        // gets no added colours while the terminal still does.
        m_colourOut = Output::stdoutIsTerminal();
        m_colourErr = ::isatty(STDERR_FILENO) == 1;
    }

    void print(const LogBuffer::Entry& entry, const QByteArray& text) const {
        const bool err = entry.stream == 2;
        const bool colour = err ? m_colourErr : m_colourOut;
        QByteArray line;
        if (m_timestamps) line += LogBuffer::timestampText(entry.timeNano).leftJustified(30).toUtf8() + ' ';
        // Source 0 takes code 31, source 5 takes 36 and source 6 starts again at 31. The entry's
        // index must refer to the list this printer was built from.
        const QByteArray label = m_sources[entry.source].label.leftJustified(m_width).toUtf8();
        // Six colours a terminal has, none of them its default: each service one of its own.
        if (colour)
            line += "\x1b[" + QByteArray::number(31 + entry.source % 6) + "m" + label + "\x1b[0m | ";
        else
            line += label + " | ";
        line += text;
        // The container may leave a colour of its own switched on, which would run into the next
        // line.
        if (colour && text.contains('\x1b')) line += "\x1b[0m";
        line += '\n';
        std::FILE* to = err ? stderr : stdout;
        std::fwrite(line.constData(), 1, size_t(line.size()), to);
        std::fflush(to);
    }

private:
    QList<Source> m_sources;
    bool m_timestamps;
    int m_width = 0;
    bool m_colourOut = false, m_colourErr = false;
};

// A line waiting to be printed: the buffer keeps AnsiText, the terminal wants the bytes as sent.
struct Held {
    LogBuffer::Entry entry;
    QByteArray text;
};

} // namespace

int run(const EngineTarget& engine, const Invocation& invocation) {
    if (!invocation.arguments.isEmpty())
        throw UsageError(QStringLiteral("--project takes the place of NAME"));
    const bool follow = invocation.isSet(QStringLiteral("f"));
    int tail = 0;
    if (invocation.isSet(QStringLiteral("tail"))) {
        bool ok = false;
        tail = invocation.value(QStringLiteral("tail")).toInt(&ok);
        if (!ok || tail < 0) throw UsageError(QStringLiteral("--tail takes a number of lines"));
        // The engine's tail=0 is no lines at all; ours means all of them.
        if (tail == 0) return 0;
    }
    const QList<Source> sources = sourcesOf(engine, invocation.value(QStringLiteral("project")));
    const Printer printer(sources, invocation.isSet(QStringLiteral("t")));

    std::vector<Held> held;
    // Sorts the buffer, then prints and drops its front up to `before` in nanoseconds; a negative
    // value empties it. Printing stops at the first newer line, so whatever stands behind that
    // waits too.
    const auto flush = [&](qint64 before) {
        std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
            // A line without a time goes with the lines around it, not to the front.
            return a.entry.timeNano > 0 && b.entry.timeNano > 0 && a.entry.timeNano < b.entry.timeNano;
        });
        auto end = held.begin();
        while (end != held.end() && (before < 0 || end->entry.timeNano <= before)) {
            printer.print(end->entry, end->text);
            ++end;
        }
        held.erase(held.begin(), end);
    };

    QEventLoop loop;
    std::vector<std::unique_ptr<LogFollow>> follows;
    int running = 0;
    int heard = 0; // sources that delivered a first batch or ended
    std::vector<bool> spoke(std::size_t(sources.size()), false);
    QString failure;
    QElapsedTimer sinceLast;
    sinceLast.start();
    for (int i = 0; i < sources.size(); ++i) {
        auto follow_ = std::make_unique<LogFollow>(
            engine.sharedClient(), LogFollow::Request{sources[i].id, follow, tail, std::nullopt, 0});
        // Counts a source once however many batches it sends. The index is captured by value
        // because the loop variable is gone when the signal fires.
        const auto firstWord = [&, i] {
            if (!spoke[std::size_t(i)]) {
                spoke[std::size_t(i)] = true;
                ++heard;
            }
        };
        QObject::connect(
            follow_.get(), &LogFollow::linesArrived, &loop, [&, i, firstWord](const QList<LogLine>& lines) {
                for (const LogLine& line : lines)
                    held.push_back({LogBuffer::Entry{line.timeNano, line.stream, i, {}}, line.text});
                firstWord();
                sinceLast.restart();
            });
        // Only the first failure is kept and the other sources go on. An end also counts as a
        // first word, or a container without any lines would hold back the whole stream.
        QObject::connect(follow_.get(), &LogFollow::ended, &loop,
                         [&, i, firstWord](const std::optional<QString>& error) {
                             if (error && failure.isEmpty())
                                 failure = sources[i].label + QStringLiteral(": ") + *error;
                             firstWord();
                             if (--running == 0) loop.quit();
                         });
        ++running;
        follows.push_back(std::move(follow_));
    }
    QTimer tick;
    if (follow) {
        // Once every container has answered: what is older than the newest line by more than the
        // hold, and everything once nothing came for as long.
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            if (heard < int(sources.size()) || held.empty()) return;
            if (sinceLast.elapsed() >= reorderMs) {
                flush(-1);
                return;
            }
            // With the newest line at 10.0 s, lines up to 9.7 s are printed and later ones wait.
            // If no held line has a time, newest stays 0 and they wait for the quiet spell above.
            qint64 newest = 0;
            for (const Held& h : held)
                newest = std::max(newest, h.entry.timeNano);
            if (newest > 0) flush(newest - qint64(reorderMs) * 1'000'000);
        });
        tick.start(reorderMs / 3);
    }
    for (const auto& f : follows)
        f->start();
    loop.exec();
    flush(-1);
    // Thrown after the last flush, so the lines that did arrive are printed before the error.
    if (!failure.isEmpty()) throw DockerError(failure);
    return 0;
}

} // namespace tovra::cli::ProjectLogs
