/*
 * Builds the nested views of a scrolling window body, root around scroller around document, and
 * sets the text styles that go in it. Both scroller and document stay unfilled, so the root's
 * background shows through.
 */
#include "ScrolledDocument.h"

#include "FlippedView.h"
#include "WindowFonts.h"

#include <QLabel>
#include <QScrollArea>

namespace tovra {

ScrolledDocument ScrolledDocument::make() {
    ScrolledDocument body;
    body.root = new FlippedView;
    body.scroll = new QScrollArea(body.root);
    body.doc = new FlippedView;
    body.scroll->setFrameShape(QFrame::NoFrame);
    body.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body.scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    body.scroll->setWidgetResizable(false);
    body.scroll->viewport()->setAutoFillBackground(false);
    body.scroll->setWidget(body.doc);
    // Has to follow setWidget(), which turns the document's background filling on.
    body.doc->setAutoFillBackground(false);
    body.root->setFocusPolicy(Qt::StrongFocus);
    body.root->resize(920, 560);
    return body;
}

void styleHeading(QLabel* heading) {
    heading->setFont(WindowFonts::system(22, QFont::DemiBold));
}

void styleSummary(QLabel* summary) {
    summary->setFont(WindowFonts::system(12.5));
}

void styleEmptyState(QLabel* empty) {
    empty->setFont(WindowFonts::system(13));
    empty->setWordWrap(true);
    // Keeps markup characters in a message literal.
    empty->setTextFormat(Qt::PlainText);
    empty->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

} // namespace tovra
