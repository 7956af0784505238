/*
 * Turns a boot stage into the texts people see and the key kept in the boot times file, turns that
 * key back into a stage, and supplies a fallback length for each stage. The functions hold no
 * state. BootTimes writes key() and reads it back with fromKey(); BootWatch uses
 * fixedUsualSeconds() when the last boot has no length for a stage.
 */
#include "BootStage.h"

#include <algorithm>

namespace tovra::machines {

QString BootStages::shortName(BootStage stage) {
    switch (stage) {
    case BootStage::firmware:
        return QStringLiteral("firmware");
    case BootStage::kernel:
        return QStringLiteral("kernel");
    case BootStage::systemStart:
        return QStringLiteral("system start");
    case BootStage::cloudInitLocal:
    case BootStage::cloudInitNetwork:
    case BootStage::cloudInitConfig:
    case BootStage::cloudInitFinal:
        return QStringLiteral("cloud-init");
    case BootStage::loginPrompt:
        return QStringLiteral("login prompt");
    case BootStage::sshAnswering:
        return QStringLiteral("SSH answering");
    }
    return {};
}

// Differs from shortName() for the four cloud-init phases; a stage without a case here gets its
// short name.
QString BootStages::name(BootStage stage) {
    switch (stage) {
    case BootStage::cloudInitLocal:
        return QStringLiteral("cloud-init (local)");
    case BootStage::cloudInitNetwork:
        return QStringLiteral("cloud-init (network)");
    case BootStage::cloudInitConfig:
        return QStringLiteral("cloud-init (config)");
    case BootStage::cloudInitFinal:
        return QStringLiteral("cloud-init (final)");
    default:
        return shortName(stage);
    }
}

// These strings are a file format: if one changes, BootTimes::load() no longer knows the key in an
// existing file and drops that whole boot.
QString BootStages::key(BootStage stage) {
    switch (stage) {
    case BootStage::firmware:
        return QStringLiteral("firmware");
    case BootStage::kernel:
        return QStringLiteral("kernel");
    case BootStage::systemStart:
        return QStringLiteral("system-start");
    case BootStage::cloudInitLocal:
        return QStringLiteral("cloud-init-local");
    case BootStage::cloudInitNetwork:
        return QStringLiteral("cloud-init-network");
    case BootStage::cloudInitConfig:
        return QStringLiteral("cloud-init-config");
    case BootStage::cloudInitFinal:
        return QStringLiteral("cloud-init-final");
    case BootStage::loginPrompt:
        return QStringLiteral("login-prompt");
    case BootStage::sshAnswering:
        return QStringLiteral("ssh-answering");
    }
    return {};
}

bool BootStages::fromKey(const QString& text, BootStage* stage) {
    // Comparing against key() keeps both directions in step, but a stage left out of `all` could
    // be saved and not read back. Without a match `*stage` is left as it was.
    for (const BootStage candidate : all) {
        if (key(candidate) == text) {
            *stage = candidate;
            return true;
        }
    }
    return false;
}

QString BootStages::secondsText(double seconds) {
    // Fractions are cut off, not rounded, and a negative time counts as zero: 125.9 becomes 125,
    // shown as "2 min 5 s", and 59.9 shows as "59 s".
    const auto whole = static_cast<qint64>(std::max(0.0, seconds));
    if (whole < 60) return QString::number(whole) + QStringLiteral(" s");
    return QString::number(whole / 60) + QStringLiteral(" min ") + QString::number(whole % 60) + QStringLiteral(" s");
}

// BootWatch::slowAfterSeconds() builds on these: the firmware's 15 makes it slow after 45 seconds.
double BootStages::fixedUsualSeconds(BootStage stage) {
    switch (stage) {
    case BootStage::firmware:
        return 15;
    case BootStage::kernel:
        return 20;
    case BootStage::systemStart:
        return 20;
    case BootStage::cloudInitLocal:
        return 15;
    case BootStage::cloudInitNetwork:
        return 30;
    case BootStage::cloudInitConfig:
        return 30;
    case BootStage::cloudInitFinal:
        return 30;
    case BootStage::loginPrompt:
        return 30;
    case BootStage::sshAnswering:
        return 0; // the boot is over
    }
    return 0;
}

} // namespace tovra::machines
