#pragma once

#include <Qt>
#include <optional>

// The window's keyboard decision as a pure function: which row a key selects or activates.
namespace tovra::RowKeyboard {

struct Outcome {
    // False: the key goes on to the focused control or the system.
    bool handled = false;
    // Select this index of the selectable rows.
    std::optional<int> select;
    // Activate the selected row.
    bool activate = false;

    bool operator==(const Outcome&) const = default;
};

// `key` and `modifiers` of a key press; `editingText` when a text field has the focus; `rowCount` the
// number of selectable rows (headers left out); `selected` the index of the selected one among them.
// Shift, Control, Alt and Meta leave the key alone; the keypad flag does not (keypad Enter carries it).
Outcome decide(int key, Qt::KeyboardModifiers modifiers, bool editingText, int rowCount,
               std::optional<int> selected);

} // namespace tovra::RowKeyboard
