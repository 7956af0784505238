#pragma once

#include <QRect>
#include <QSize>
#include <array>

// Where the new-machine form's controls go, as a pure function of its size and the natural sizes
// of its labels and buttons. The status (an error wraps) takes the height below the size menus that
// the form has beyond its base height; the buttons stay at the bottom.
namespace tovra::machines::NewVMFormLayout {

inline constexpr int imageMenuWidth = 220;
inline constexpr int sizeMenuWidth = 110;
inline constexpr int maxProgressWidth = 360;
// The form's height with a one-line status; a status of more lines makes the form taller by them.
inline constexpr int baseHeight = 172;
inline constexpr int statusLineHeight = 18;

// The form's height for a status text `statusHeight` tall.
int height(int statusHeight);

// The labels in the order "Name", "Image", "CPUs", "Memory", "Disk"; each belongs to the control of
// the same place in `controls`.
struct Input {
    QSize size;
    std::array<QSize, 5> labels;
    QSize createButton, cancelButton;
};

struct Frames {
    std::array<QRect, 5> labels;
    // Name field, image menu, CPU menu, memory menu, disk menu.
    std::array<QRect, 5> controls;
    QRect createButton, cancelButton, note, status, progress;
    bool operator==(const Frames&) const = default;
};

Frames compute(const Input& input);

} // namespace tovra::machines::NewVMFormLayout
