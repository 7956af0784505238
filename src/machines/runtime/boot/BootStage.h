#pragma once

#include <QString>
#include <array>

namespace tovra::machines {

// How far a guest's boot has come, in the order boots go. A later stage never gives way to an
// earlier one within a boot: kernel messages keep arriving long after the system has started.
enum class BootStage {
    firmware,
    kernel,
    systemStart,
    cloudInitLocal,
    cloudInitNetwork,
    cloudInitConfig,
    cloudInitFinal,
    loginPrompt,
    sshAnswering,
};

namespace BootStages {

inline constexpr std::array all = {
    BootStage::firmware,        BootStage::kernel,          BootStage::systemStart,
    BootStage::cloudInitLocal,  BootStage::cloudInitNetwork, BootStage::cloudInitConfig,
    BootStage::cloudInitFinal,  BootStage::loginPrompt,     BootStage::sshAnswering,
};

// The word a row shows: "kernel", "cloud-init" (one word for its four phases).
QString shortName(BootStage stage);
// The word a console status line shows: "cloud-init (network)".
QString name(BootStage stage);
// The key in the machine's boot times file: "cloud-init-network".
QString key(BootStage stage);
bool fromKey(const QString& key, BootStage* stage);

// "34 s", "2 min 5 s": a boot's times as the row and the console show them.
QString secondsText(double seconds);

// How long a stage usually lasts when the machine's last boot cannot tell: generous for a guest
// emulated without KVM on two cores, where cloud-init's first boot alone takes a minute or two.
double fixedUsualSeconds(BootStage stage);

} // namespace BootStages

} // namespace tovra::machines
