#pragma once

#include <QList>
#include <QRect>
#include <QSize>

// The machines window's geometry as plain values computed by a pure function: the controller measures
// its controls, asks here, and applies the answer to its widgets.
namespace tovra::machines::MachinesLayout {

inline constexpr int rowHeight = 52;
inline constexpr int rowAdvance = 56;
inline constexpr int formHeight = 172;
inline constexpr int formAdvance = 186;
inline constexpr int minColumnWidth = 380;
inline constexpr int maxColumnWidth = 1000;

struct Input {
    int width = 0;
    int height = 0;
    int titlebarInset = 0;
    QSize heading, newButton;
    bool formVisible = false;
    // The form grows by the lines of a long error.
    int formHeight = MachinesLayout::formHeight;
    int rowCount = 0;
    // The scroll view's viewport width (it narrows when the scroller shows); negative counts as 0.
    int viewportWidth = 0;
};

// Frames in the document's (top-down) coordinates; the scroll view's in the root view's.
struct Frames {
    int columnWidth = 0;
    int columnX = 0;
    QRect scroll;
    QRect heading, newButton, summary, form;
    QList<QRect> rows;
    QRect empty;
    QRect doc;

    bool operator==(const Frames&) const = default;
};

// The column is the width less 40, kept between 380 and 1000 and centred (so a narrow window starts
// it left of the edge). A hidden form takes no room; its frame is left empty.
Frames compute(const Input& input);

} // namespace tovra::machines::MachinesLayout
