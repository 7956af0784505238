// The QColor side of the core's Color: it lives here because QColor belongs to the GUI library.
#include "shared/core/Color.h"

#include <QColor>

namespace tovra {

Color::operator QColor() const {
    return QColor(red, green, blue, alpha);
}

Color& Color::operator=(const QColor& color) {
    const QRgb rgba = color.rgba();
    *this = Color(quint8(qRed(rgba)), quint8(qGreen(rgba)), quint8(qBlue(rgba)), quint8(qAlpha(rgba)));
    return *this;
}

} // namespace tovra
