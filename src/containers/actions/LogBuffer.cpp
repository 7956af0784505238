#include "LogBuffer.h"

#include <QDateTime>
#include <algorithm>

namespace tovra {

qsizetype LogBuffer::costOf(const Entry& entry) {
    return qsizetype(sizeof(Entry)) + entry.text.plain.size() * 2 +
           entry.text.spans.size() * qsizetype(sizeof(AnsiText::Span));
}

LogBuffer::Added LogBuffer::add(const engine::LogLine& line, int source) {
    Entry entry{line.timeNano, line.stream, source, AnsiText::parse(line.text)};
    // Lines come in time order per container, so the place is nearly always the end: look from there.
    auto place = m_entries.end();
    if (entry.timeNano > 0) {
        while (place != m_entries.begin() && std::prev(place)->timeNano > entry.timeNano)
            --place;
    }
    const qsizetype index = place - m_entries.begin();
    m_bytes += costOf(entry);
    m_entries.insert(place, std::move(entry));
    const qsizetype dropped = trim();
    // A line older than all that was held, arriving when the buffer is full, goes at once.
    return {index >= dropped ? index - dropped : -1, dropped};
}

qsizetype LogBuffer::prepend(const QList<engine::LogLine>& lines, int source) {
    if (isFull()) return 0;
    const std::optional<qint64> earliest = earliestTime(source);
    std::vector<Entry> earlier;
    for (const engine::LogLine& line : lines) {
        if (earliest && line.timeNano > *earliest) continue;
        Entry entry{line.timeNano, line.stream, source, AnsiText::parse(line.text)};
        // "until" takes its time itself in: lines at that very time may be held already.
        if (earliest && line.timeNano == *earliest &&
            std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& held) {
                return held.timeNano == entry.timeNano && held.source == source && held.text == entry.text;
            }))
            continue;
        earlier.push_back(std::move(entry));
    }
    // Room for as many as fit, the newest of them.
    qsizetype room = m_maxLines - size();
    qsizetype first = std::max<qsizetype>(qsizetype(earlier.size()) - room, 0);
    qsizetype taken = 0;
    for (qsizetype i = qsizetype(earlier.size()) - 1; i >= first; --i) {
        Entry& entry = earlier[std::size_t(i)];
        if (m_bytes + costOf(entry) > m_maxBytes) break;
        m_bytes += costOf(entry);
        // Merged with other sources' lines by time: before the first line not earlier, since the page
        // comes from before what is held.
        auto place = m_entries.begin();
        while (place != m_entries.end() && place->timeNano > 0 && place->timeNano < entry.timeNano)
            ++place;
        m_entries.insert(place, std::move(entry));
        ++taken;
    }
    return taken;
}

qsizetype LogBuffer::trim() {
    qsizetype dropped = 0;
    while (!m_entries.empty() && (size() > m_maxLines || m_bytes > m_maxBytes)) {
        m_bytes -= costOf(m_entries.front());
        m_entries.pop_front();
        ++dropped;
    }
    m_dropped += dropped;
    return dropped;
}

std::optional<qint64> LogBuffer::earliestTime(int source) const {
    for (const Entry& entry : m_entries)
        if (entry.source == source && entry.timeNano > 0) return entry.timeNano;
    return std::nullopt;
}

QRegularExpression LogBuffer::expressionOf(const Query& query) {
    const QString pattern = query.regex ? query.text : QRegularExpression::escape(query.text);
    QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
    if (!query.caseSensitive) options |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(pattern, options);
}

QList<LogBuffer::Match> LogBuffer::matchesIn(const QRegularExpression& expression, const QString& text,
                                             qsizetype line) {
    QList<Match> matches;
    qsizetype offset = 0;
    while (offset <= text.size()) {
        const QRegularExpressionMatch match = expression.match(text, offset);
        if (!match.hasMatch()) break;
        const qsizetype length = match.capturedLength();
        // An empty match ("^", "x*") marks nothing; step past it.
        if (length > 0) matches.append({line, match.capturedStart(), length});
        offset = match.capturedEnd() + (length == 0 ? 1 : 0);
    }
    return matches;
}

QList<LogBuffer::Match> LogBuffer::find(const Query& query) const {
    QList<Match> matches;
    if (query.text.isEmpty()) return matches;
    const QRegularExpression expression = expressionOf(query);
    if (!expression.isValid()) return matches;
    for (qsizetype i = 0; i < size(); ++i)
        matches += matchesIn(expression, at(i).text.plain, i);
    return matches;
}

QString LogBuffer::timestampText(qint64 timeNano) {
    if (timeNano <= 0) return {};
    const QDateTime time = QDateTime::fromSecsSinceEpoch(timeNano / 1'000'000'000, Qt::UTC);
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + u'.' +
           QString::number(timeNano % 1'000'000'000).rightJustified(9, u'0') + u'Z';
}

} // namespace tovra
