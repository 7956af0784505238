/*
 * Keeps the full text apart from the QLabel's own text, which holds only the cut version, and cuts
 * again whenever the text, width or font changes.
 */
#include "ElidingLabel.h"

#include <QEvent>
#include <QFontMetrics>

namespace tovra {

ElidingLabel::ElidingLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void ElidingLabel::setFullText(const QString& text) {
    if (text == m_fullText && !text.isEmpty()) return;
    m_fullText = text;
    elide();
}

QSize ElidingLabel::minimumSizeHint() const {
    // Any width will do: the text is cut to fit.
    return {0, QLabel::minimumSizeHint().height()};
}

void ElidingLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidingLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) elide();
}

void ElidingLabel::elide() {
    const QString shown = fontMetrics().elidedText(m_fullText, Qt::ElideRight, width());
    // Setting a label's text can trigger a new layout and so another resize; skipping equal text
    // lets that settle.
    if (shown != text()) setText(shown);
    // The tooltip appears only while something is cut off.
    setToolTip(shown == m_fullText ? QString() : m_fullText);
}

} // namespace tovra
