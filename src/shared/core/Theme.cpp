/*
 * Parses a theme file in two passes: the lines first go into a map of raw strings, then the
 * palette and the optional fields are picked out of it. Unknown keys are therefore ignored, and a
 * malformed colour costs only its own role unless too few remain.
 */
#include "Theme.h"

#include <QLocale>

namespace tovra {

namespace {

bool isLineBreak(char16_t c) {
    return c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

QStringView trimmed(QStringView s) {
    qsizetype start = 0, end = s.size();
    while (start < end && (s[start] == u' ' || s[start] == u'\t')) ++start;
    while (end > start && (s[end - 1] == u' ' || s[end - 1] == u'\t')) --end;
    return s.mid(start, end - start);
}

} // namespace

std::optional<Theme> Theme::parse(const QString& id, QStringView text) {
    QHash<QString, QString> values;
    qsizetype lineStart = 0;
    // CR LF needs no special case: the empty "line" between them is skipped like any empty line.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        // Running to size() inclusive closes a last line that has no line break.
        if (i < text.size() && !isLineBreak(text[i].unicode())) continue;
        QStringView line = text.mid(lineStart, i - lineStart);
        lineStart = i + 1;
        // A hash starts a comment wherever it stands, so a colour is written "red = f38ba8"; with
        // a hash before the digits the value is empty and the line is skipped.
        if (const qsizetype hash = line.indexOf(u'#'); hash >= 0) line = line.left(hash);
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0) continue;
        const QStringView key = trimmed(line.left(eq));
        const QStringView value = trimmed(line.mid(eq + 1));
        if (key.isEmpty() || value.isEmpty()) continue;
        // Keys ignore case, and a repeated key replaces the earlier one.
        values.insert(key.toString().toLower(), value.toString());
    }

    QHash<QString, Color> colors;
    for (const QString& role : Palette::roles()) {
        auto it = values.constFind(role);
        if (it == values.cend()) continue;
        // A malformed colour counts as missing and takes its Mocha value if the theme is accepted.
        if (auto color = Color::fromHex(*it)) colors.insert(role, *color);
    }
    if (colors.size() < 8) return std::nullopt;

    auto stored = [&](const char* key) -> std::optional<QString> {
        auto it = values.constFind(QLatin1String(key));
        return it == values.cend() ? std::nullopt : std::optional<QString>(*it);
    };

    Theme theme;
    theme.id = id;
    theme.name = stored("name").value_or(id);
    const bool light = stored("mode").value_or(QString()).toLower() == QLatin1String("light");
    theme.palette = Palette(colors, light);
    theme.font = stored("font");
    theme.mono = stored("mono");
    theme.terminal = stored("terminal");
    if (auto border = stored("border")) theme.border = Color::fromHex(*border);
    if (auto alpha = stored("terminal_alpha")) {
        bool ok = false;
        // The C locale reads "0.85" the same way whatever decimal sign the user's language has.
        const double number = QLocale::c().toDouble(*alpha, &ok);
        if (ok) theme.terminalAlpha = number;
    }
    return theme;
}

} // namespace tovra
