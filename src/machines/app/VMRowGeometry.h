#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace tovra::machines {

// Where the parts of a machine row go, kept apart from painting so it can be checked with tables of
// sizes.
struct VMRowGeometry {
    // Fitting heights of the four text styles.
    struct TextHeights {
        qreal name = 0;
        qreal detail = 0;
        qreal state = 0;
        qreal address = 0;
    };

    QRectF dot;
    QRectF name;
    QRectF detail;
    QRectF state;
    QRectF address;
    QList<QRectF> buttons;

    bool operator==(const VMRowGeometry&) const = default;

    // How wide the state and address texts are drawn; 0 when unknown.
    struct TextWidths {
        qreal state = 0;
        qreal address = 0;
    };

    // The name column takes half the width left beside the buttons (at least 180), the state a fifth
    // (at least 90) and the address the rest. A state wider than its fifth takes the room it needs:
    // first the address column's room beyond its own text, then the name column's beyond 180, then
    // the rest of the address column, since the state is what says whether the machine works.
    static VMRowGeometry compute(const QSizeF& size, int buttonCount, const TextHeights& heights,
                                 const TextWidths& widths);
    static VMRowGeometry compute(const QSizeF& size, int buttonCount, const TextHeights& heights);

    // Index of the button under `point`, or -1.
    int buttonAt(const QPointF& point) const;
};

} // namespace tovra::machines
