#pragma once

#include "VMConfig.h"

#include <QString>
#include <functional>
#include <optional>

// Changes to a machine's record (its forwards, its disk's size, a restore): the window, the control
// socket and the tovra command may each make one, so every change is made under the machine's lock
// from the record as it is on disk then, never from a copy read earlier, which would put back what
// another change just wrote.
namespace tovra::machines::RecordChange {

// The record in the machine's folder now; none when it is missing, unreadable or of another id.
std::optional<VMConfig> read(const QString& id);

// What the change must not meet. `stopped`: the whole machine lock, refused while an operation holds
// the machine or something runs it; `running`: the machine's folder alone (its QEMU holds the
// disk), refused while an operation holds it. Either refusal is MachineLock's words.
enum class Machine { stopped, running };

// Takes the lock, reads the record of `config`'s machine anew, saves what `change` makes of it and
// returns that. Throws VMError: the lock's refusal, the record gone, whatever `change` throws, the
// write's failure; nothing is written when it throws.
VMConfig apply(const VMConfig& config, Machine machine,
               const std::function<VMConfig(const VMConfig&)>& change);

} // namespace tovra::machines::RecordChange
