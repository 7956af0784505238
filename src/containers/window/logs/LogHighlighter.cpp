/*
 * Lays the search colours over matches in the log view, block by block, without changing the
 * document's own text or formats.
 */
#include "LogHighlighter.h"

#include "containers/actions/LogBuffer.h"

namespace tovra {

LogHighlighter::LogHighlighter(QTextDocument* document) : QSyntaxHighlighter(document) {}

void LogHighlighter::setExpression(const QRegularExpression& expression) {
    m_expression = expression;
    rehighlight();
}

// Only stores the colours; they show from the next highlighting on.
void LogHighlighter::setColours(const QColor& background, const QColor& foreground) {
    m_background = background;
    m_foreground = foreground;
}

void LogHighlighter::highlightBlock(const QString& text) {
    if (m_expression.pattern().isEmpty() || !m_expression.isValid()) return;
    // A block without a state reports -1, which counts as no prefix. Matches are found in the text
    // after it, so the prefix is added back below.
    const int prefix = std::max(currentBlockState(), 0);
    QTextCharFormat format;
    format.setBackground(m_background);
    format.setForeground(m_foreground);
    for (const LogBuffer::Match& match : LogBuffer::matchesIn(m_expression, text.mid(prefix)))
        setFormat(int(prefix + match.start), int(match.length), format);
}

} // namespace tovra
