/*
 * Percent-escapes text for engine request paths and queries. urlQueryEscaped() walks the text one
 * code point at a time, and urlPathSegment() takes its result and then deals with the two names
 * that a path reads as steps.
 */
#include "UrlEscaping.h"

namespace tovra::engine {

QString urlQueryEscaped(const QString& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    QString result;
    result.reserve(text.size());
    for (auto it = text.cbegin(); it != text.cend();) {
        // Whole code points, so letters outside the Basic Multilingual Plane are judged as letters
        // and a lone surrogate is escaped as the replacement character UTF-8 gives it.
        char32_t codePoint = it->unicode();
        qsizetype width = 1;
        if (it->isHighSurrogate() && it + 1 != text.cend() && (it + 1)->isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(*it, *(it + 1));
            width = 2;
        }
        const QChar::Category category = QChar::category(codePoint);
        // Both range tests rely on the order of QChar::Category, where the marks run straight into
        // the numbers and the letters form one block.
        const bool passes = (category >= QChar::Mark_NonSpacing && category <= QChar::Number_Other) ||
                            (category >= QChar::Letter_Uppercase && category <= QChar::Letter_Other) ||
                            codePoint == U'-' || codePoint == U'.' || codePoint == U'_' || codePoint == U'~';
        if (passes) {
            result.append(QStringView(it, width));
        } else {
            // A space gives "%20", and "€", three bytes in UTF-8, gives "%E2%82%AC".
            for (const char byte : QStringView(it, width).toUtf8()) {
                result.append(u'%');
                result.append(QLatin1Char(hex[(uchar(byte) >> 4) & 0xF]));
                result.append(QLatin1Char(hex[uchar(byte) & 0xF]));
            }
        }
        it += width;
    }
    return result;
}

QString urlPathSegment(const QString& text) {
    QString escaped = urlQueryEscaped(text);
    // Done after the escaping, which would otherwise turn the "%" of "%2E" into "%25". ".."
    // becomes "%2E%2E", while "a.b" stays as it is.
    if (escaped == QLatin1String(".") || escaped == QLatin1String(".."))
        escaped.replace(u'.', QLatin1String("%2E"));
    return escaped;
}

} // namespace tovra::engine
