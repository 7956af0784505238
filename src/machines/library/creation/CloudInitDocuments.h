#pragma once

#include "machines/library/images/CloudImage.h"

#include <QString>
#include <optional>

namespace tovra::machines {

// The three NoCloud documents of one machine's seed, as they go into the ISO.
struct CloudInitDocuments {
    // Alpine has no systemd: its console login is set up through /etc/inittab instead.
    enum class Kind { systemd, alpine };

    QString userData;
    QString metaData;
    QString networkConfig;

    bool operator==(const CloudInitDocuments&) const = default;

    // No family (an image id the catalogue does not know) means the systemd kind.
    static Kind kindFor(std::optional<CloudImage::Family> family) {
        return family == CloudImage::Family::alpine ? Kind::alpine : Kind::systemd;
    }
};

} // namespace tovra::machines
