#pragma once

#include "AnsiText.h"
#include "containers/engine/LogDecoder.h"

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <deque>
#include <optional>

namespace tovra {

// The lines of one log view: one container's, or a compose project's containers merged in the order of
// the engine's timestamps (a line without one goes last). Bounded: past maxLines or maxBytes the oldest
// go, and droppedCount() says how many. Widget-free, so `tovra logs --project` merges the same way.
class LogBuffer {
public:
    static constexpr qsizetype defaultMaxLines = 200'000;
    static constexpr qsizetype defaultMaxBytes = 64 * 1024 * 1024;

    struct Entry {
        qint64 timeNano = 0;
        int stream = 1;
        int source = 0; // index into the sources the owner keeps (a project's services)
        AnsiText text;
    };

    explicit LogBuffer(qsizetype maxLines = defaultMaxLines, qsizetype maxBytes = defaultMaxBytes)
        : m_maxLines(maxLines), m_maxBytes(maxBytes) {}

    // Where add() put the line, and how many of the oldest lines it dropped to stay in bounds (the
    // index counts after the drop; -1 when the line itself was the oldest and went).
    struct Added {
        qsizetype index = 0;
        qsizetype dropped = 0;
    };
    Added add(const engine::LogLine& line, int source);
    // Lines from before the first one held ("Load earlier"), in time order; those the buffer holds
    // already (same time, source and text) are skipped. Returns how many went in at the front; none
    // when the buffer is full.
    qsizetype prepend(const QList<engine::LogLine>& lines, int source);

    qsizetype size() const { return qsizetype(m_entries.size()); }
    const Entry& at(qsizetype i) const { return m_entries[std::size_t(i)]; }
    qsizetype droppedCount() const { return m_dropped; }
    qsizetype maxLines() const { return m_maxLines; }
    qsizetype maxBytes() const { return m_maxBytes; }
    qsizetype bytes() const { return m_bytes; }
    bool isFull() const { return size() >= m_maxLines || m_bytes >= m_maxBytes; }
    // The earliest time held from `source` (for its "Load earlier" page), none without one.
    std::optional<qint64> earliestTime(int source) const;

    // A search over the plain texts: every match of every line, in order.
    struct Query {
        QString text;
        bool regex = false;
        bool caseSensitive = false;
    };
    struct Match {
        qsizetype line = 0;
        qsizetype start = 0, length = 0;
        bool operator==(const Match&) const = default;
    };
    // The expression a query searches with; invalid (with its error) for a regular expression that
    // does not compile.
    static QRegularExpression expressionOf(const Query& query);
    QList<Match> find(const Query& query) const;
    // The matches of one text (a line as shown).
    static QList<Match> matchesIn(const QRegularExpression& expression, const QString& text,
                                  qsizetype line = 0);

    // "2026-12-16T09:08:13.090878776Z " as the engine wrote it, empty for no time.
    static QString timestampText(qint64 timeNano);

private:
    static qsizetype costOf(const Entry& entry);
    qsizetype trim();

    std::deque<Entry> m_entries;
    qsizetype m_maxLines, m_maxBytes;
    qsizetype m_bytes = 0;
    qsizetype m_dropped = 0;
};

} // namespace tovra
