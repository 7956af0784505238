#pragma once

#include <QString>

namespace tovra::machines {

// Where one machine is in its life. `failed` carries the reason as the user reads it.
struct VMState {
    enum class Kind { failed, stopped, starting, running, stopping };

    Kind kind = Kind::stopped;
    QString message; // failed only

    static VMState failed(const QString& message) { return {Kind::failed, message}; }
    static VMState stopped() { return {Kind::stopped, {}}; }
    static VMState starting() { return {Kind::starting, {}}; }
    static VMState running() { return {Kind::running, {}}; }
    static VMState stopping() { return {Kind::stopping, {}}; }

    // Busy: starting, running or stopping. Everything that counts or guards busy machines asks this.
    bool isActive() const {
        return kind == Kind::starting || kind == Kind::running || kind == Kind::stopping;
    }

    bool operator==(const VMState&) const = default;

    // "failed: MESSAGE", "stopped", … for test output and logs.
    QString description() const;
};

} // namespace tovra::machines
