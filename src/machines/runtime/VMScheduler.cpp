/*
 * Provides the runtime's timers on top of QTimer and its clock on top of QElapsedTimer, through
 * one scheduler shared by the process.
 */
#include "VMScheduler.h"

#include <QElapsedTimer>
#include <QTimer>
#include <cmath>

namespace tovra::machines {

namespace {

class QtTimer final : public VMTimer {
public:
    QtTimer(double seconds, bool repeat, std::function<void()> callback) : m_timer(new QTimer) {
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setSingleShot(!repeat);
        // Rounded to whole milliseconds, so 0.25 becomes 250. A negative delay becomes 0 and fires
        // on the next pass of the event loop.
        m_timer->setInterval(std::chrono::milliseconds(qint64(std::llround(std::max(0.0, seconds) * 1000))));
        QObject::connect(m_timer, &QTimer::timeout, m_timer, std::move(callback));
        m_timer->start();
    }
    // Owners often drop the handle from inside its own callback: the QTimer must outlive that call.
    ~QtTimer() override {
        m_timer->stop();
        // From here on no timeout reaches the callback while the object waits to be deleted.
        m_timer->disconnect();
        m_timer->deleteLater();
    }
    QtTimer(const QtTimer&) = delete;
    QtTimer& operator=(const QtTimer&) = delete;

private:
    QTimer* m_timer;
};

class SystemScheduler final : public VMScheduler {
public:
    std::unique_ptr<VMTimer> singleShot(double seconds, std::function<void()> fire) override {
        return std::make_unique<QtTimer>(seconds, false, std::move(fire));
    }
    std::unique_ptr<VMTimer> repeating(double seconds, std::function<void()> tick) override {
        return std::make_unique<QtTimer>(seconds, true, std::move(tick));
    }
    double now() const override { return m_clock.nsecsElapsed() / 1e9; }

private:
    // Started together with the scheduler, so now() counts from its creation and only the
    // difference between two readings has a meaning.
    QElapsedTimer m_clock = [] {
        QElapsedTimer clock;
        clock.start();
        return clock;
    }();
};

} // namespace

VMScheduler& VMScheduler::system() {
    static SystemScheduler scheduler;
    return scheduler;
}

} // namespace tovra::machines
