/*
 * Turns a key press into a decision about the list, from its arguments alone; carrying it out is
 * left to the caller.
 */
#include "MachinesKeyboard.h"

#include <QtGlobal>

namespace tovra::machines::MachinesKeyboard {

Outcome decide(int key, Qt::KeyboardModifiers modifiers, bool formVisible, int count,
               std::optional<int> selected) {
    // KeypadModifier is left out, so the keypad's Enter still counts as a plain key.
    constexpr Qt::KeyboardModifiers owned =
        Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    if (formVisible || (modifiers & owned) || count <= 0) return {};
    // -1: nothing selected (a stale index counts as nothing).
    const int current = selected && *selected >= 0 && *selected < count ? *selected : -1;

    Outcome outcome;
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        outcome.handled = true;
        // With nothing selected the key is still marked handled, but asks for no console.
        outcome.console = current >= 0;
        break;
    case Qt::Key_Space:
        outcome.handled = true;
        outcome.startStop = current >= 0;
        break;
    case Qt::Key_Down:
        outcome.handled = true;
        // No wrapping: with 3 rows, 1 gives 2 and 2 stays 2.
        outcome.select = current >= 0 ? qMin(current + 1, count - 1) : 0;
        break;
    case Qt::Key_Up:
        outcome.handled = true;
        // With nothing selected, Up enters from the bottom: 3 rows give 2.
        outcome.select = current >= 0 ? qMax(current - 1, 0) : count - 1;
        break;
    default:
        break;
    }
    return outcome;
}

} // namespace tovra::machines::MachinesKeyboard
