#pragma once

#include "BootStage.h"

#include <QByteArrayView>
#include <QRegularExpression>
#include <QString>
#include <optional>
#include <span>

namespace tovra::machines {

// The console lines that mark a boot's stages, as one table. A line is tested against a row's
// regular expression only when it holds the row's literal `needle`, so almost every line costs a
// few substring searches and no regular expression at all.
struct BootPattern {
    BootStage stage;
    const char* needle;
    QRegularExpression line;
};

namespace BootPatterns {

std::span<const BootPattern> table();
// Each distinct needle of the table once, for a quick look over many lines at a time.
std::span<const QByteArrayView> needles();
// The stage a cleaned line (no escape sequences, no carriage returns) marks, if any.
std::optional<BootStage> match(QByteArrayView line);

} // namespace BootPatterns

} // namespace tovra::machines
