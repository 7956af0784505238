#pragma once

#include "BootReader.h"
#include "BootTimes.h"
#include "machines/runtime/VMScheduler.h"

#include <QString>
#include <functional>
#include <memory>

namespace tovra::machines {

// Where a boot is, for the row and the console.
struct BootProgress {
    BootStage stage = BootStage::firmware;
    double secondsInStage = 0;
    // How long the stage usually takes on this machine (see BootWatch).
    double usualSeconds = 0;
    // The stage has run far past its usual time.
    bool slow = false;
    bool operator==(const BootProgress&) const = default;
};

// Follows one boot of one machine from its start: the stages its console shows (BootReader), SSH
// answering as the runtime reports it, when each stage began, and whether the current one runs far
// past its usual time.
//
// Usual time: how long the stage lasted in the machine's last boot, when that boot got past it;
// otherwise BootStages::fixedUsualSeconds. Far past: three times the usual and at least 30 seconds,
// so the seconds a stage varies by from boot to boot never raise an alarm.
class BootWatch {
public:
    static constexpr double slowFactor = 3;
    static constexpr double slowFloorSeconds = 30;

    // `timesFile`: where the last boot's times are read from and this boot's are written to as it
    // goes; empty keeps nothing.
    BootWatch(VMScheduler& scheduler, QString timesFile);

    std::function<void(BootStage stage, double secondsSinceStart)> onStage;
    std::function<void(const BootProgress& progress)> onSlow;

    // Once the machine can be used no console line can move the boot on: output after that
    // (a flood of it, perhaps) is not read at all.
    void feed(QByteArrayView bytes) {
        if (!finished()) m_reader.feed(bytes);
    }
    // The early serial line, read as lines of its own; what it shows moves the same boot on.
    void feedLog(QByteArrayView bytes) {
        if (!finished()) m_logReader.feed(bytes);
    }
    void sshAnswered() { m_reader.reach(BootStage::sshAnswering); }
    // The user asked the machine to stop: a slow stage is no longer news.
    void quiet() { m_slowTimer.reset(); }

    BootStage stage() const { return m_reader.stage(); }
    // The machine can be used: its login prompt showed or SSH answered.
    bool finished() const { return stage() >= BootStage::loginPrompt; }
    BootProgress progress() const;
    const BootTimes& times() const { return m_times; }
    double usualSeconds(BootStage stage) const;
    static double slowAfterSeconds(double usualSeconds);

private:
    void entered(BootStage stage);
    void armSlowTimer();

    VMScheduler& m_scheduler;
    QString m_file;
    BootTimes m_last;
    BootTimes m_times;
    BootReader m_reader;
    BootReader m_logReader;
    double m_startedAt = 0;
    double m_stageAt = 0;
    bool m_slow = false;
    std::unique_ptr<VMTimer> m_slowTimer;
};

} // namespace tovra::machines
