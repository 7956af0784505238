#pragma once

class QLabel;
class QScrollArea;

namespace tovra {

class FlippedView;

// The body of both windows: a root view the size of the window's content, a borderless scroller across
// it that scrolls only up and down, and the document inside it where the controls and rows sit in
// top-down coordinates (the layout sizes the document; the scroller never does). The root takes the
// keyboard after a click on a row, so the rows' keys reach the window.
struct ScrolledDocument {
    FlippedView* root = nullptr;
    QScrollArea* scroll = nullptr;
    FlippedView* doc = nullptr;

    // Made without a parent: the window that shows the root owns all three.
    static ScrolledDocument make();
};

// The looks of the texts both windows put in their column: the large heading, the one-line summary
// under it and the wrapping message shown when there is nothing to list.
void styleHeading(QLabel* heading);
void styleSummary(QLabel* summary);
void styleEmptyState(QLabel* empty);

} // namespace tovra
