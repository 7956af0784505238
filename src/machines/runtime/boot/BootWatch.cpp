/*
 * Times one boot by stamping each stage as the reader reports it, saving the list so far and
 * starting a fresh slow timer. Both consoles and SSH lead into m_reader, which holds the current
 * stage and calls entered(). The timer's length comes from the previous boot's times or the fixed
 * ones.
 */
#include "BootWatch.h"

#include <algorithm>

namespace tovra::machines {

BootWatch::BootWatch(VMScheduler& scheduler, QString timesFile)
    : m_scheduler(scheduler), m_file(std::move(timesFile)) {
    // Must come before entered() first saves over the same file; m_last then stays the previous
    // boot's for the whole of this one.
    if (!m_file.isEmpty()) m_last = BootTimes::load(m_file);
    m_startedAt = m_stageAt = m_scheduler.now();
    m_times.reached.append({BootStage::firmware, 0});
    m_reader.onStage = [this](BootStage stage) { entered(stage); };
    m_logReader.onStage = [this](BootStage stage) { m_reader.reach(stage); };
    armSlowTimer();
}

double BootWatch::usualSeconds(BootStage stage) const {
    return m_last.duration(stage).value_or(BootStages::fixedUsualSeconds(stage));
}

double BootWatch::slowAfterSeconds(double usualSeconds) {
    // A usual 20 seconds gives 60; a usual 5 gives 15, which the floor raises to 30.
    return std::max(usualSeconds * slowFactor, slowFloorSeconds);
}

BootProgress BootWatch::progress() const {
    return {stage(), std::max(0.0, m_scheduler.now() - m_stageAt), usualSeconds(stage()), m_slow};
}

void BootWatch::entered(BootStage stage) {
    const double now = m_scheduler.now();
    m_stageAt = now;
    m_slow = false;
    m_times.reached.append({stage, now - m_startedAt});
    // Written at every stage, so a boot that never finishes still leaves how far it came.
    if (!m_file.isEmpty()) m_times.save(m_file);
    armSlowTimer();
    // Called last, so a callback that asks for progress() or times() already sees the new stage.
    if (onStage) onStage(stage, now - m_startedAt);
}

void BootWatch::armSlowTimer() {
    m_slowTimer.reset();
    // The login prompt still gets a timer, since SSH has yet to answer; after SSH there is no
    // stage left to wait for.
    if (stage() == BootStage::sshAnswering) return;
    m_slowTimer = m_scheduler.singleShot(slowAfterSeconds(usualSeconds(stage())), [this] {
        m_slow = true;
        if (onSlow) onSlow(progress());
    });
}

} // namespace tovra::machines
