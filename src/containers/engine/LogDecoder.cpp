#include "LogDecoder.h"

#include "UrlEscaping.h"
#include "shared/core/EscapeFilter.h"

#include <QDateTime>
#include <QRegularExpression>
#include <string>

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

void LogDecoder::feed(const QByteArray& piece, QList<LogLine>& out) {
    if (m_tty) {
        take(1, piece, out);
        return;
    }
    qsizetype offset = 0;
    while (offset < piece.size()) {
        if (m_remaining == 0) {
            const qsizetype need = 8 - m_frame.size();
            m_frame += piece.mid(offset, need);
            offset += std::min(need, piece.size() - offset);
            if (m_frame.size() < 8) break;
            const auto byte = [&](int i) { return quint32(quint8(m_frame.at(i))); };
            // Type 0 is the terminal's own input echoed; it is shown as output.
            m_stream = byte(0) == 2 ? 2 : 1;
            m_remaining = (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
            m_frame.clear();
            continue;
        }
        const qsizetype available = std::min<qsizetype>(m_remaining, piece.size() - offset);
        take(m_stream, QByteArrayView(piece).sliced(offset, available), out);
        offset += available;
        m_remaining -= quint32(available);
    }
}

void LogDecoder::finish(QList<LogLine>& out) {
    for (int stream = 1; stream <= 2; ++stream) {
        QByteArray& partial = m_partial[stream - 1];
        if (!partial.isEmpty()) emitLine(stream, std::exchange(partial, {}), out);
    }
}

void LogDecoder::take(int stream, QByteArrayView bytes, QList<LogLine>& out) {
    QByteArray& partial = m_partial[stream - 1];
    while (!bytes.isEmpty()) {
        const qsizetype end = bytes.indexOf('\n');
        if (end < 0) {
            partial += bytes;
            if (partial.size() >= maxLineBytes) emitLine(stream, std::exchange(partial, {}), out);
            return;
        }
        partial += bytes.first(end);
        emitLine(stream, std::exchange(partial, {}), out);
        bytes = bytes.sliced(end + 1);
    }
}

namespace {

// Podman writes a line the container's terminal delivered in two reads as two log records, the second
// with its own time: in the raw stream that reads "TIME text" "TIME \r\n", so the line's end carries
// the engine's mark of the second record. Only a mark at the very end is taken off: one inside a line
// cannot be told from a time the program printed itself.
void stripContinuationMark(QByteArray& line) {
    if (!line.endsWith(' ')) return;
    for (qsizetype from = std::max<qsizetype>(0, line.size() - 1 - 36); from < line.size() - 1; ++from) {
        if (!(line[from] >= '0' && line[from] <= '9')) continue;
        if (rfc3339Nano(QByteArrayView(line).sliced(from, line.size() - 1 - from))) {
            line.truncate(from);
            return;
        }
    }
}

} // namespace

void LogDecoder::emitLine(int stream, QByteArray line, QList<LogLine>& out) const {
    if (line.endsWith('\r')) line.chop(1);
    LogLine result;
    result.stream = stream;
    if (m_timestamps) {
        const qsizetype space = line.indexOf(' ');
        const std::optional<qint64> time =
            space > 0 ? rfc3339Nano(QByteArrayView(line).first(space)) : std::nullopt;
        if (time) {
            result.timeNano = *time;
            line.remove(0, space + 1);
            stripContinuationMark(line);
        } else if (space < 0 && rfc3339Nano(line)) {
            // An empty line: the time and nothing after it.
            result.timeNano = *rfc3339Nano(line);
            line.clear();
        }
    }
    // Each line judged on its own: a sequence a container leaves open cannot swallow the lines after it.
    EscapeFilter filter(EscapeFilter::Rule::colours);
    std::string shown;
    filter.filter(std::string_view(line.constData(), std::size_t(line.size())), shown);
    result.text = QByteArray(shown.data(), qsizetype(shown.size()));
    out.append(std::move(result));
}

std::optional<qint64> rfc3339Nano(QByteArrayView text) {
    static const QRegularExpression format(
        uR"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)$)"_s);
    if (text.size() > 40) return std::nullopt;
    const QRegularExpressionMatch match = format.match(QString::fromLatin1(text));
    if (!match.hasMatch()) return std::nullopt;
    const QDateTime seconds = QDateTime::fromString(match.captured(1) + match.captured(3), Qt::ISODate);
    if (!seconds.isValid()) return std::nullopt;
    qint64 nanos = 0;
    if (__builtin_mul_overflow(seconds.toSecsSinceEpoch(), qint64(1'000'000'000), &nanos))
        return std::nullopt;
    return nanos + match.captured(2).leftJustified(9, u'0').toLongLong();
}

QString unixSecondsText(qint64 timeNano) {
    return QString::number(timeNano / 1'000'000'000) + u'.' +
           QString::number(timeNano % 1'000'000'000).rightJustified(9, u'0');
}

QString logsPath(const QString& containerId, bool follow, int tail, std::optional<qint64> untilNano) {
    QString path =
        u"/containers/"_s + urlPathSegment(containerId) + u"/logs?stdout=1&stderr=1&timestamps=1"_s;
    if (follow) path += u"&follow=1"_s;
    if (tail > 0) path += u"&tail="_s + QString::number(tail);
    if (untilNano) path += u"&until="_s + unixSecondsText(*untilNano);
    return path;
}

} // namespace tovra::engine
