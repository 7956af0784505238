#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

namespace tovra {

// A log line's text with its colours: the plain text (what search and copy see) and the runs of it
// that SGR sequences coloured. Takes text already through EscapeFilter's colours rule, so SGR is the
// only sequence left; anything else that looks like one is dropped.
struct AnsiText {
    struct Colour {
        enum class Kind { none, indexed, rgb };
        Kind kind = Kind::none;
        int index = 0;   // 0–255 for indexed (0–7 normal, 8–15 bright)
        quint32 rgb = 0; // 0xRRGGBB
        bool operator==(const Colour&) const = default;
    };
    struct Style {
        Colour foreground, background;
        bool bold = false, italic = false, underline = false;
        bool operator==(const Style&) const = default;
        bool isPlain() const { return *this == Style(); }
    };
    struct Span {
        qsizetype start = 0, length = 0;
        Style style;
        bool operator==(const Span&) const = default;
    };

    QString plain;
    QList<Span> spans; // only the runs that are not plain, in order

    bool operator==(const AnsiText&) const = default;

    static AnsiText parse(const QByteArray& filtered);
    // What parse() would give as plain text, without the spans.
    static QString plainOf(const QByteArray& filtered);
};

} // namespace tovra
