/*
 * Turns the bytes of a log line into plain text and the styled runs over it. One walker cuts the
 * bytes at each escape character, hands the text between sequences to a callback and lets SGR
 * sequences change a running style. The parser shares that style with the walker, so a piece of
 * text gets the style left by the sequences before it. The plain-only variant uses the same walker
 * without a style, which keeps both texts the same.
 */
#include "AnsiText.h"

#include <QStringList>
#include <algorithm>

namespace tovra {

namespace {

// Applies the parameters of one SGR sequence ("1;31", "38;5;208", "" for a reset).
void apply(const QByteArray& parameters, AnsiText::Style& style) {
    // The parameters become one flat list of numbers, where an empty part counts as 0, the reset.
    // So "1;" gives 1 and 0: bold is switched on and at once cleared.
    QList<int> values;
    for (const QByteArray& part : parameters.split(';')) {
        // Colon sub-parameters ("38:2::r:g:b") are read like their semicolon form.
        for (const QByteArray& sub : part.split(':'))
            values.append(sub.isEmpty() ? 0 : sub.toInt());
    }
    if (values.isEmpty()) values.append(0);
    for (qsizetype i = 0; i < values.size(); ++i) {
        const int v = values[i];
        // Reads the colour after a 38 or 48 and moves the loop's own index past what it used. With
        // "38;5;208;1", i goes from 0 to 2, the colour is index 208, and the loop goes on with 1
        // as bold. Without the move, the 5 and 208 would be read as codes of their own.
        const auto extended = [&](AnsiText::Colour& colour) {
            if (i + 1 < values.size() && values[i + 1] == 5 && i + 2 < values.size()) {
                colour = {AnsiText::Colour::Kind::indexed, std::clamp(values[i + 2], 0, 255), 0};
                i += 2;
            } else if (i + 1 < values.size() && values[i + 1] == 2 && i + 4 < values.size()) {
                // Each part is clamped to a byte before shifting, so it can't spill into its
                // neighbour: 255, 128, 0 gives 0xff8000.
                colour = {AnsiText::Colour::Kind::rgb, 0,
                          (quint32(std::clamp(values[i + 2], 0, 255)) << 16) |
                              (quint32(std::clamp(values[i + 3], 0, 255)) << 8) |
                              quint32(std::clamp(values[i + 4], 0, 255))};
                i += 4;
            } else {
                i = values.size(); // malformed: the rest of the sequence means nothing
            }
        };
        // Codes are applied in order on top of the style so far, and a later one wins. Basic
        // colours map to indexes: 31 gives 1 and the bright 91 gives 9. A code that is not listed
        // changes nothing.
        if (v == 0)
            style = {};
        else if (v == 1)
            style.bold = true;
        else if (v == 3)
            style.italic = true;
        else if (v == 4)
            style.underline = true;
        else if (v == 22)
            style.bold = false;
        else if (v == 23)
            style.italic = false;
        else if (v == 24)
            style.underline = false;
        else if (v >= 30 && v <= 37)
            style.foreground = {AnsiText::Colour::Kind::indexed, v - 30, 0};
        else if (v >= 90 && v <= 97)
            style.foreground = {AnsiText::Colour::Kind::indexed, v - 90 + 8, 0};
        else if (v == 39)
            style.foreground = {};
        else if (v >= 40 && v <= 47)
            style.background = {AnsiText::Colour::Kind::indexed, v - 40, 0};
        else if (v >= 100 && v <= 107)
            style.background = {AnsiText::Colour::Kind::indexed, v - 100 + 8, 0};
        else if (v == 49)
            style.background = {};
        else if (v == 38)
            extended(style.foreground);
        else if (v == 48)
            extended(style.background);
    }
}

// The callback gets non-empty views into the given bytes, without a copy, so it must not keep them
// beyond the life of the array. A null style means sequences are skipped unread.
template<class OnText> void walk(const QByteArray& filtered, OnText&& onText, AnsiText::Style* style) {
    qsizetype start = 0;
    while (start < filtered.size()) {
        const qsizetype escape = filtered.indexOf('\x1b', start);
        const qsizetype end = escape < 0 ? filtered.size() : escape;
        if (end > start) onText(QByteArrayView(filtered).sliced(start, end - start));
        if (escape < 0) break;
        // "ESC [" parameters "m"; whatever else is dropped up to its end.
        qsizetype final = escape + 1;
        // A sequence runs to its first byte from 0x40 to 0x7e. In "ESC[1;31m" that is the "m" at
        // offset 6, and the parameters are the four bytes from offset 2.
        if (final < filtered.size() && filtered[final] == '[') {
            ++final;
            while (final < filtered.size() && (filtered[final] < 0x40 || filtered[final] > 0x7e))
                ++final;
            if (final < filtered.size() && filtered[final] == 'm' && style)
                apply(filtered.mid(escape + 2, final - escape - 2), *style);
        }
        // When the sequence is cut off by the end of the line, this lands past the end and the
        // loop stops, dropping the fragment.
        start = final + 1;
    }
}

} // namespace

AnsiText AnsiText::parse(const QByteArray& filtered) {
    AnsiText text;
    Style style;
    walk(
        filtered,
        [&](QByteArrayView bytes) {
            const QString piece = QString::fromUtf8(bytes);
            // A piece with the same style that directly follows the last span extends it, so a
            // repeated colour code does not split a run.
            if (!style.isPlain()) {
                if (!text.spans.isEmpty() && text.spans.last().style == style &&
                    text.spans.last().start + text.spans.last().length == text.plain.size())
                    text.spans.last().length += piece.size();
                else
                    text.spans.append({text.plain.size(), piece.size(), style});
            }
            // Appended only after the span is recorded, because the span's start is the length of
            // the text before this piece. Positions count QString characters, not bytes.
            text.plain += piece;
        },
        &style);
    return text;
}

QString AnsiText::plainOf(const QByteArray& filtered) {
    // Shortcut for lines without an escape character, which need no walk.
    if (!filtered.contains('\x1b')) return QString::fromUtf8(filtered);
    QString plain;
    walk(
        filtered, [&](QByteArrayView bytes) { plain += QString::fromUtf8(bytes); }, nullptr);
    return plain;
}

} // namespace tovra
