#pragma once

#include "BootStage.h"

#include <QList>
#include <QString>
#include <optional>

namespace tovra::machines {

// When one boot reached each of its stages, in seconds after the machine was started, in the order
// it reached them. Kept in the machine's folder so the next boot knows what usual looks like here.
struct BootTimes {
    struct Reached {
        BootStage stage;
        double seconds;
        bool operator==(const Reached&) const = default;
    };
    QList<Reached> reached;

    bool operator==(const BootTimes&) const = default;

    // How long `stage` lasted: until the next stage this boot reached. None when the boot never got
    // past it (or never reached it).
    std::optional<double> duration(BootStage stage) const;

    // A missing or unreadable file, or one with entries out of order, reads as an empty boot.
    static BootTimes load(const QString& path);
    // Replaces the file in one step; false when it could not be written.
    bool save(const QString& path) const;
};

} // namespace tovra::machines
