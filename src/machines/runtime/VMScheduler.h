#pragma once

#include <functional>
#include <memory>

namespace tovra::machines {

// A timer handed out by a VMScheduler; destroying it cancels it.
class VMTimer {
public:
    virtual ~VMTimer() = default;
};

// Where the runtime's deadlines and polls come from: the main run loop in the program, a clock the
// test moves by hand in tests. Callbacks run on the main thread.
class VMScheduler {
public:
    virtual ~VMScheduler() = default;

    virtual std::unique_ptr<VMTimer> singleShot(double seconds, std::function<void()> fire) = 0;
    virtual std::unique_ptr<VMTimer> repeating(double seconds, std::function<void()> tick) = 0;
    // Seconds on a clock that only moves forward. A busy loop delivers timers late, so limits are
    // measured on this clock, never by counting ticks.
    virtual double now() const = 0;

    // QTimer on the calling thread's event loop (precise timers, so a 0.25 s tick stays 0.25 s).
    static VMScheduler& system();
};

} // namespace tovra::machines
