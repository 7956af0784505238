/*
 * Simulates virtual machine back ends and a clock, so that tests decide what happens and when. A
 * back end records each request in `calls`, then answers as its `behaviour` says: forwards and
 * console echo at once, start and stop steps through the Qt event loop. The factory makes one back
 * end per start and keeps weak pointers to them by machine id. The scheduler is separate from that
 * event loop: its clock moves only in advance() and stall(), which run the callbacks themselves.
 */
#include "FakeBackend.h"

#include "machines/library/base/VMError.h"

#include <QTimer>
#include <cmath>

namespace tovra::machines::test {

void FakeBackend::later(std::function<void()> step) {
    // Rounds to whole milliseconds, so 0.25 s gives 250. Even a zero delay goes through the event
    // loop, so start() returns before `started` is emitted. With `this` as context, Qt drops the
    // step if the back end is destroyed first.
    QTimer::singleShot(std::chrono::milliseconds(qint64(std::llround(behaviour.delay * 1000))), this,
                       std::move(step));
}

void FakeBackend::configure() {
    calls << QStringLiteral("configure");
    if (!behaviour.configureError.isEmpty()) throw VMError(behaviour.configureError);
}

void FakeBackend::start() {
    calls << QStringLiteral("start");
    if (behaviour.autoStart) later([this] { completeStart(behaviour.startSucceeds, behaviour.startError); });
}

void FakeBackend::addForward(const PortForward& forward, ForwardDone done) {
    calls << QStringLiteral("addForward %1").arg(forward.text());
    // The list changes before `done` runs, so a callback that asks forwardIsOpen() sees the new
    // state. An empty error text means success.
    if (behaviour.forwardError.isEmpty()) forwards.append(forward);
    done(behaviour.forwardError);
}

void FakeBackend::removeForward(const PortForward& forward, ForwardDone done) {
    calls << QStringLiteral("removeForward %1").arg(forward.text());
    if (behaviour.forwardError.isEmpty()) forwards.removeAll(forward);
    done(behaviour.forwardError);
}

void FakeBackend::completeStart(bool ok, const QString& error) {
    emit started(ok, ok ? QString() : error);
    if (ok && !behaviour.bootOutput.isEmpty()) print(behaviour.bootOutput);
}

bool FakeBackend::requestStop() {
    calls << QStringLiteral("requestStop");
    if (!behaviour.acceptsStopRequest) return false;
    if (behaviour.powersOffOnRequest) later([this] { guestPowersOff(); });
    return true;
}

void FakeBackend::stop() {
    calls << QStringLiteral("stop");
    if (behaviour.autoStopCompletes) later([this] { completeStop(); });
}

void FakeBackend::writeConsole(const QByteArray& bytes) {
    written += bytes;
    if (behaviour.echo) print(bytes);
}

void FakeBackend::setAddress(const QString& address, quint16 port) {
    // Both fields are set before the signal, so a slot reading address() or sshPort() gets the new
    // values.
    behaviour.address = address;
    behaviour.sshPort = port;
    emit addressChanged();
}

BackendFactory FakeBackends::factory() {
    // Behaviour is looked up at each start, so later edits affect the next run. The lambda holds
    // `this`, which must outlive it.
    return [this](const VMConfig& config) {
        auto backend = std::make_unique<FakeBackend>(perMachine.value(config.id, behaviour));
        m_runs[config.id].append(backend.get());
        return std::unique_ptr<VMBackend>(std::move(backend));
    };
}

FakeBackend* FakeBackends::last(const QString& id) const {
    const auto runs = m_runs.value(id);
    return runs.isEmpty() ? nullptr : runs.last().data();
}

class FakeScheduler::Handle final : public VMTimer {
public:
    Handle(FakeScheduler* scheduler, int id) : m_scheduler(scheduler), m_id(id) {}
    ~Handle() override {
        // Erasing an id that has already fired does nothing, as ids are not reused.
        if (m_scheduler) m_scheduler->m_entries.erase(m_id);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

private:
    FakeScheduler* m_scheduler;
    int m_id;
};

FakeScheduler::~FakeScheduler() = default;

std::unique_ptr<VMTimer> FakeScheduler::add(double seconds, double interval, std::function<void()> callback) {
    const int id = m_nextID++;
    m_entries.emplace(id, Entry{m_now + seconds, interval, std::move(callback)});
    return std::make_unique<Handle>(this, id);
}

std::unique_ptr<VMTimer> FakeScheduler::singleShot(double seconds, std::function<void()> fire) {
    return add(seconds, 0, std::move(fire));
}

std::unique_ptr<VMTimer> FakeScheduler::repeating(double seconds, std::function<void()> tick) {
    return add(seconds, seconds, std::move(tick));
}

double FakeScheduler::nextDue() const {
    double best = -1;
    for (const auto& [id, entry] : m_entries)
        if (best < 0 || entry.due < best) best = entry.due;
    return best;
}

void FakeScheduler::advance(double seconds) {
    const double end = m_now + seconds;
    // Small tolerance so 4 × 0.25 reaches exactly 1.0 however the sums round.
    constexpr double epsilon = 1e-9;
    // Searches afresh each round because callbacks may add or cancel timers. Equal due times go to
    // the lower id, the one armed first.
    for (;;) {
        int chosen = -1;
        double due = 0;
        for (const auto& [id, entry] : m_entries)
            if (entry.due <= end + epsilon && (chosen < 0 || entry.due < due)) chosen = id, due = entry.due;
        if (chosen < 0) break;
        m_now = std::max(m_now, due);
        Entry& entry = m_entries.at(chosen);
        // The callback may cancel its own timer (or others): call a copy.
        const auto callback = entry.callback;
        // Rearms from the due time, not from the clock: a 1 s timer under advance(3.5) fires at 1,
        // 2 and 3.
        if (entry.interval > 0)
            entry.due += entry.interval;
        else
            m_entries.erase(chosen);
        callback();
    }
    m_now = end;
}

void FakeScheduler::stall(double seconds) {
    m_now += seconds;
    // Ids are collected first, so timers armed by these callbacks wait for a later call. Firing
    // follows id order, not due time.
    std::vector<int> overdue;
    for (const auto& [id, entry] : m_entries)
        if (entry.due <= m_now + 1e-9) overdue.push_back(id);
    for (const int id : overdue) {
        const auto found = m_entries.find(id);
        if (found == m_entries.end()) continue; // cancelled by an earlier callback
        const auto callback = found->second.callback;
        // Missed ticks collapse into one: a 1 s timer after stall(3.5) fires once and is next due
        // at 4.5.
        if (found->second.interval > 0)
            found->second.due = m_now + found->second.interval;
        else
            m_entries.erase(found);
        callback();
    }
}

} // namespace tovra::machines::test
