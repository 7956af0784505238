#pragma once

#include <QColor>
#include <QRegularExpression>
#include <QSyntaxHighlighter>

namespace tovra {

// Marks every match of the search in the log view's lines. A block's user state is the length of the
// prefix the view put before the line's own text (time, service, stream mark), which the search skips.
class LogHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    explicit LogHighlighter(QTextDocument* document);

    // An invalid or empty expression marks nothing.
    void setExpression(const QRegularExpression& expression);
    void setColours(const QColor& background, const QColor& foreground);

protected:
    void highlightBlock(const QString& text) override;

private:
    QRegularExpression m_expression;
    QColor m_background, m_foreground;
};

} // namespace tovra
