#pragma once

#include <QLabel>

namespace tovra::machines {

// A one-line label that truncates its text at the tail with "…" instead of clipping it.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace tovra::machines
