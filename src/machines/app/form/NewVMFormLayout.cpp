#include "NewVMFormLayout.h"

#include <algorithm>

namespace tovra::machines::NewVMFormLayout {

int height(int statusHeight) {
    return baseHeight + std::max(statusHeight - statusLineHeight, 0);
}

Frames compute(const Input& in) {
    const int W = in.size.width();
    const int H = in.size.height();
    Frames f;

    // Row 0: the name field takes what the image menu leaves; row 1: the three size menus.
    const int nameWidth = std::max(W - 32 - imageMenuWidth - 12, 140);
    const struct {
        int row;
        int width;
        int height;
    } controls[5] = {{0, nameWidth, 24},
                     {0, imageMenuWidth, 26},
                     {1, sizeMenuWidth, 26},
                     {1, sizeMenuWidth, 26},
                     {1, sizeMenuWidth, 26}};
    int x = 16;
    int row = 0;
    for (int i = 0; i < 5; ++i) {
        if (controls[i].row != row) {
            row = controls[i].row;
            x = 16;
        }
        f.labels[i] = QRect(QPoint(x, row * 58 + 14), in.labels[i]);
        f.controls[i] = QRect(x, row * 58 + 34, controls[i].width, controls[i].height);
        x += controls[i].width + 12;
    }

    f.createButton = QRect(QPoint(W - 16 - in.createButton.width(), H - 44), in.createButton);
    f.cancelButton = QRect(QPoint(f.createButton.left() - 8 - in.cancelButton.width(), H - 44), in.cancelButton);
    const int text = f.cancelButton.left() - 28;
    f.note = QRect(16, H - 38, text, 18);
    // Its top stays just below the size menus: a taller form gives it more lines.
    f.status = QRect(16, baseHeight - 50, text, std::max(H - baseHeight, 0) + statusLineHeight);
    f.progress = QRect(16, H - 28, std::min(text, maxProgressWidth), 12);
    return f;
}

} // namespace tovra::machines::NewVMFormLayout
