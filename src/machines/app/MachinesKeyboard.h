#pragma once

#include <Qt>
#include <optional>

// The machine list's keyboard decision as a pure function: which machine a key selects, and whether it
// opens the selected machine's console or starts or stops it.
namespace tovra::machines::MachinesKeyboard {

struct Outcome {
    // False: the key goes on to the focused control or the system.
    bool handled = false;
    // Select this index of the machines.
    std::optional<int> select;
    // Open the selected machine's console (Return).
    bool console = false;
    // What the selected machine's start/stop button does (Space).
    bool startStop = false;

    bool operator==(const Outcome&) const = default;
};

// `key` and `modifiers` of a key press; `formVisible` while the new-machine form is open (the list
// then leaves every key alone); `count` the number of machines; `selected` the selected one's index.
// Shift, Control, Alt and Meta leave the key alone; the keypad flag does not (keypad Enter carries it).
Outcome decide(int key, Qt::KeyboardModifiers modifiers, bool formVisible, int count,
               std::optional<int> selected);

} // namespace tovra::machines::MachinesKeyboard
