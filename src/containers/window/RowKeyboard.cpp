/*
 * Turns a key press into an outcome in stages: early returns leave the key unhandled, then the
 * switch picks the row.
 */
#include "RowKeyboard.h"

namespace tovra::RowKeyboard {

Outcome decide(int key, Qt::KeyboardModifiers modifiers, bool editingText, int rowCount,
               std::optional<int> selected) {
    constexpr Qt::KeyboardModifiers owned =
        Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    if (modifiers & owned) return {};
    // The field keeps its caret keys and its own Return.
    if (editingText) return {};
    if (rowCount <= 0) return {};
    // An index outside the rows counts as no selection, so Down picks 0 and Up the last row.
    if (selected && (*selected < 0 || *selected >= rowCount)) selected.reset();

    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return {.handled = true, .select = std::nullopt, .activate = selected.has_value()};
    case Qt::Key_Down:
        // The ends hold without wrapping: with 5 rows, Down on 4 stays 4.
        return {.handled = true, .select = selected ? qMin(*selected + 1, rowCount - 1) : 0};
    case Qt::Key_Up:
        return {.handled = true, .select = selected ? qMax(*selected - 1, 0) : rowCount - 1};
    default:
        return {};
    }
}

} // namespace tovra::RowKeyboard
