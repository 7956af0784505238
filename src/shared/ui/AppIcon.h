#pragma once

#include <QImage>
#include <QString>

namespace tovra::AppIcon {

enum class Variant { containers, machines };

// 1024 × 1024 RGBA, drawn from code: a crust square, two outlined back windows and a
// gradient-framed front window holding container bars or server slabs.
QImage image(Variant variant);

// Writes the PNG; failures are ignored (the caller exits 0 either way) and leave no file behind.
void render(const QString& path, Variant variant);

} // namespace tovra::AppIcon
