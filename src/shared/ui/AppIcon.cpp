/*
 * Draws the program icon in memory and writes it out as a PNG. On a rounded plate stand one tall
 * window with a gradient rim and two small outlined ones. The variant changes only what fills the
 * tall window, and the colours come from the Mocha palette, not from the applied theme.
 */
#include "AppIcon.h"

#include "shared/core/Palette.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>

#include <cmath>

namespace tovra::AppIcon {

namespace {

constexpr int kSize = 1024;

QPainterPath rounded(const QRectF& r, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

// Bars of 120 at a step of 150 leave gaps of 30. y grows upward, so the first bar, blue, is the
// lowest.
void drawContainerBars(QPainter& p, const QRectF& win, const Palette& c) {
    const QColor colors[3] = {c.blue, c.mauve, c.green};
    QColor slot = c.base;
    slot.setAlphaF(0.35f);
    for (int k = 0; k < 3; ++k) {
        const QRectF bar(win.x() + 55, win.y() + 110 + 150 * k, win.width() - 110, 120);
        p.fillPath(rounded(bar, 14), colors[k]);
        // For a window 370 wide at x = 190 the bar spans 245 to 505, and slots start at 271, 301
        // and so on up to 481, eight in all.
        for (qreal x = bar.left() + 26; x < bar.right() - 20; x += 30)
            p.fillPath(rounded(QRectF(x, bar.top() + 18, 10, bar.height() - 36), 5), slot);
    }
}

void drawServerSlabs(QPainter& p, const QRectF& win, const Palette& c) {
    const QColor lights[3] = {c.blue, c.blue, c.green};
    for (int k = 0; k < 3; ++k) {
        const QRectF slab(win.x() + 60, win.y() + 120 + 150 * k, win.width() - 120, 100);
        p.fillPath(rounded(slab, 18), QColor(c.surface0));
        const qreal middle = slab.top() + slab.height() / 2;
        QPainterPath light;
        light.addEllipse(QRectF(slab.right() - 70, middle - 16, 32, 32));
        p.fillPath(light, lights[k]);
    }
}

} // namespace

QImage image(Variant variant) {
    const Palette& c = Palette::mocha();
    QImage img(kSize, kSize, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The artwork is specified with the origin at the bottom left and y growing upward;
    // with this transform, QRectF's "top" is the rectangle's lower edge.
    p.translate(0, kSize);
    // Points pass through this flip before the shift, so y lands at 1024 - y: 100 becomes 924.
    p.scale(1, -1);

    p.fillPath(rounded(QRectF(100, 100, 824, 824), 185), QColor(c.crust));

    // Gaps are 40 both ways (560 to 600, 492 to 532), and the outer edges line up at 190 and 834.
    const QRectF windows[3] = {{190, 190, 370, 644}, {600, 532, 234, 302}, {600, 190, 234, 302}};
    for (int i = 0; i < 3; ++i) {
        const QRectF& win = windows[i];
        const QPainterPath shape = rounded(win, 36);
        p.fillPath(shape, QColor(c.base));
        if (i > 0) {
            p.strokePath(shape, QPen(QColor(c.surface1), 22));
            continue;
        }
        // −45°: mauve at the upper left, blue at the lower right, spanning the rectangle's projection.
        const QPointF centre = win.center();
        const QPointF direction(M_SQRT1_2, -M_SQRT1_2);
        // Half the rectangle's extent along that direction: (370 + 644) / 2 * 0.7071 is about
        // 358.5, which puts the end colours exactly at the corners.
        const qreal reach = (win.width() + win.height()) / 2 * M_SQRT1_2;
        QLinearGradient gradient(centre - direction * reach, centre + direction * reach);
        gradient.setColorAt(0, c.mauve);
        gradient.setColorAt(1, c.blue);
        p.fillPath(shape, gradient);
        // Covers all but a rim 16 wide, which is what stays visible of the gradient.
        p.fillPath(rounded(win.adjusted(16, 16, -16, -16), 24), QColor(c.base));
        if (variant == Variant::containers)
            drawContainerBars(p, win, c);
        else
            drawServerSlabs(p, win, c);
    }
    p.end();
    return img;
}

// Failure is silent, and an existing file at the path is replaced only once the PNG has been
// encoded in full.
void render(const QString& path, Variant variant) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    if (!image(variant).save(&file, "PNG")) {
        file.cancelWriting();
        return;
    }
    file.commit();
}

} // namespace tovra::AppIcon
