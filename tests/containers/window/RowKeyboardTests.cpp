/*
 * Runs a table of key presses through decide(), which needs no widget: the key, its modifiers, the
 * editing state, the row count and the selection go in, and an Outcome comes out. Each case stands
 * alone, since the selection is passed in rather than remembered between calls.
 */
#include "containers/window/RowKeyboard.h"

#include <gtest/gtest.h>

using namespace tovra::RowKeyboard;

TEST(RowKeyboard, Decisions) {
    const std::optional<int> none;
    const struct {
        const char* what;
        int key;
        // The keypad flag does not block a key, while Shift, Control, Alt or Meta leaves it
        // untaken.
        Qt::KeyboardModifiers modifiers;
        bool editing;
        int rows;
        // An index past the last row counts as no selection: 7 with 3 rows makes Down pick row 0.
        std::optional<int> selected;
        // In order: whether the key is taken, the row to select, and whether to activate the
        // selection. An empty one means the key is left alone.
        Outcome outcome;
    } cases[] = {
        {"down without selection takes the first", Qt::Key_Down, {}, false, 3, none, {true, 0, false}},
        {"up without selection takes the last", Qt::Key_Up, {}, false, 3, none, {true, 2, false}},
        {"down moves on", Qt::Key_Down, {}, false, 3, 1, {true, 2, false}},
        {"up moves back", Qt::Key_Up, {}, false, 3, 1, {true, 0, false}},
        {"down stays on the last", Qt::Key_Down, {}, false, 3, 2, {true, 2, false}},
        {"up stays on the first", Qt::Key_Up, {}, false, 3, 0, {true, 0, false}},
        {"a vanished selection counts as none", Qt::Key_Down, {}, false, 3, 7, {true, 0, false}},
        {"return activates the selection", Qt::Key_Return, {}, false, 3, 1, {true, none, true}},
        {"return without selection is still taken", Qt::Key_Return, {}, false, 3, none, {true, none, false}},
        {"keypad enter activates", Qt::Key_Enter, Qt::KeypadModifier, false, 3, 0, {true, none, true}},
        {"keypad arrows move", Qt::Key_Down, Qt::KeypadModifier, false, 3, 0, {true, 1, false}},
        {"shift leaves it", Qt::Key_Down, Qt::ShiftModifier, false, 3, 0, {}},
        {"control leaves it", Qt::Key_Down, Qt::ControlModifier, false, 3, 0, {}},
        {"alt leaves it", Qt::Key_Return, Qt::AltModifier, false, 3, 0, {}},
        {"meta leaves it", Qt::Key_Up, Qt::MetaModifier, false, 3, 0, {}},
        {"typing in the pull field keeps return", Qt::Key_Return, {}, true, 3, 0, {}},
        {"typing in the pull field keeps the caret keys", Qt::Key_Down, {}, true, 3, 0, {}},
        {"no rows", Qt::Key_Down, {}, false, 0, none, {}},
        {"other keys", Qt::Key_A, {}, false, 3, 0, {}},
        {"escape", Qt::Key_Escape, {}, false, 3, 0, {}},
    };
    for (const auto& c : cases) {
        // A failed expectation does not stop the loop, so the label tells which cases broke.
        EXPECT_EQ(decide(c.key, c.modifiers, c.editing, c.rows, c.selected), c.outcome) << c.what;
    }
}
