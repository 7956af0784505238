/*
 * Splits a response head at CR LF, reads the status from the first line and files the remaining
 * lines as headers. isChunked() and contentLength() then look up lower-case names, which works
 * because parse() lower-cases each name it stores.
 */
#include "ResponseHead.h"

#include <QStringList>
#include <limits>

namespace tovra::engine {

namespace {

QString trimSpacesAndTabs(QStringView text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.sliced(begin, end - begin).toString();
}

// Plain decimal with an optional sign and nothing else: "12abc" and " 12" are not numbers.
template<class Int> std::optional<Int> parseDecimal(QStringView text) {
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok || text.isEmpty() || text.front().isSpace() || text.back().isSpace()) return std::nullopt;
    // The text is read as 64 bits first, so a status such as 4294967496 is refused here instead of
    // wrapping to 200 in the cast.
    if (value < std::numeric_limits<Int>::min() || value > std::numeric_limits<Int>::max())
        return std::nullopt;
    return static_cast<Int>(value);
}

} // namespace

bool ResponseHead::isChunked() const {
    return headers.value(QStringLiteral("transfer-encoding")).toLower().contains(QLatin1String("chunked"));
}

std::optional<qint64> ResponseHead::contentLength() const {
    const auto it = headers.constFind(QStringLiteral("content-length"));
    if (it == headers.constEnd()) return std::nullopt;
    return parseDecimal<qint64>(*it);
}

ResponseHead ResponseHead::parse(const QByteArray& head) {
    ResponseHead result;
    const QString text = QString::fromUtf8(head);
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    // Splitting even an empty head yields one line, so first() has something to return. "HTTP/1.1
    // 200 OK" gives three fields, and the second is the status.
    const QStringList statusFields = lines.first().split(u' ', Qt::SkipEmptyParts);
    if (statusFields.size() >= 2) result.status = parseDecimal<int>(statusFields[1]).value_or(0);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines[i];
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0) continue;
        // Only the first colon separates, so a value such as "localhost:80" keeps its own.
        result.headers.insert(line.first(colon).toLower(),
                              trimSpacesAndTabs(QStringView(line).sliced(colon + 1)));
    }
    return result;
}

} // namespace tovra::engine
