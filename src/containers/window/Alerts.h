#pragma once

#include <QString>

class QWidget;

// Modal alerts in the window's own colours, over the window that holds `parent`.
namespace tovra::Alerts {

// A question whose first button (`proceed`, the default) goes ahead and whose second is "Cancel";
// true when the first was chosen.
bool confirm(QWidget* parent, const QString& text, const QString& informative, const QString& proceed);
// A notice with its single default button.
void inform(QWidget* parent, const QString& text, const QString& informative);

} // namespace tovra::Alerts
