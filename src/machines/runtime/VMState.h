#pragma once

#include <QString>

namespace tovra::machines {

// Where one machine is in its life. `failed` carries the reason as the user reads it.
struct VMState {
    // paused: the host stopped the guest's processor (a disk error); it resumes where it was.
    enum class Kind { failed, stopped, starting, running, stopping, paused };

    Kind kind = Kind::stopped;
    QString message; // failed: the reason; paused: what paused it

    static VMState failed(const QString& message) { return {Kind::failed, message}; }
    static VMState stopped() { return {Kind::stopped, {}}; }
    static VMState starting() { return {Kind::starting, {}}; }
    static VMState running() { return {Kind::running, {}}; }
    static VMState stopping() { return {Kind::stopping, {}}; }
    static VMState paused(const QString& reason) { return {Kind::paused, reason}; }

    // Busy: starting, running, stopping or paused. Everything that counts or guards busy machines
    // asks this.
    bool isActive() const { return kind != Kind::failed && kind != Kind::stopped; }

    bool operator==(const VMState&) const = default;

    // "failed: MESSAGE", "stopped", … for test output and logs.
    QString description() const;
};

} // namespace tovra::machines
