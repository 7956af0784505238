#pragma once

#include "machines/library/records/VMConfig.h"
#include "machines/runtime/VMState.h"
#include "machines/runtime/boot/BootWatch.h"
#include "shared/core/Palette.h"

#include <QColor>
#include <QString>
#include <array>
#include <optional>

namespace tovra::machines {

// What a machine row shows for one moment of a machine: texts, tooltips, buttons and colours, worked
// out from plain values so that every state can be checked with a table.
struct VMRowContent {
    struct Input {
        VMConfig config;
        VMState state;
        // Seconds since the machine started, when it has a start time.
        std::optional<double> secondsRunning;
        // The machine's address as the runtime shows it; empty while unknown.
        QString address;
        // Where its boot is, while it boots.
        std::optional<BootProgress> boot;
        // The run keeps the disk as it was ("Start Without Saving Changes").
        bool discardsChanges = false;
    };

    // A shutdown this long says it may not end by itself: the row offers Force Stop.
    static constexpr double forceStopOfferSeconds = 5;

    struct Button {
        QString symbol;
        QString toolTip;
        bool enabled = true;
        bool operator==(const Button&) const = default;
    };

    enum ButtonIndex { startStop = 0, console = 1, ssh = 2, remove = 3 };

    struct Colors {
        QColor background, border, dot, name, detail, state, address;
        std::array<QColor, 4> buttons;
        bool operator==(const Colors&) const = default;
    };

    QString name;
    QString detail;
    QString state;
    QString stateToolTip;
    QString address;
    std::array<Button, 4> buttons;
    VMState::Kind kind = VMState::Kind::stopped;
    // Booting: the dot stays yellow; a slow boot draws its state in yellow too.
    bool booting = false;
    bool slowBoot = false;
    // The shutdown has taken forceStopOfferSeconds: the start/stop button is Force Stop, in red.
    bool offersForceStop = false;

    bool operator==(const VMRowContent&) const = default;

    // `secondsStopping`: since the row first saw the machine shutting down, while it does.
    static VMRowContent make(const Input& input, std::optional<double> secondsStopping = std::nullopt);
    Colors colors(const Palette& palette, bool selected, bool hovering) const;

    // 512 → "512 MiB"; 1536 → "1.5 GiB": the binary units of the whole program and of tovra.
    static QString memoryText(int memoryMB);
};

} // namespace tovra::machines
