#include "BootPatterns.h"

#include <vector>

namespace tovra::machines {

namespace {

QRegularExpression pattern(const char* text) {
    QRegularExpression expression(QString::fromLatin1(text));
    expression.optimize();
    return expression;
}

} // namespace

std::span<const BootPattern> BootPatterns::table() {
    // Kernel lines carry a "[    0.000000] " time stamp; cloud-init's, when systemd forwards them,
    // a "cloud-init[512]: " tag. Neither is anchored, so both forms match.
    static const std::vector<BootPattern> rows = {
        // The kernel's banner, its first line on any console.
        {BootStage::kernel, "Linux version ", pattern(R"(Linux version \d+\.\d+)")},
        // systemd: "Welcome to Debian GNU/Linux 12 (bookworm)!"
        {BootStage::systemStart, "Welcome to ", pattern(R"(^Welcome to .+!$)")},
        // systemd on a line that only gets kernel messages (the early serial line): its version line.
        {BootStage::systemStart, "running in system mode", pattern(R"(systemd\[1\]: systemd \d+\S* running in system mode)")},
        // OpenRC (Alpine): "   OpenRC 0.52.1 is starting up Linux 6.6.14-0-virt (x86_64)"
        {BootStage::systemStart, "OpenRC", pattern(R"(OpenRC \S+ is starting up )")},
        // cloud-init's own words at the start of each of its four phases and at its end.
        {BootStage::cloudInitLocal, "Cloud-init v. ", pattern(R"(Cloud-init v\. \S+ running 'init-local')")},
        {BootStage::cloudInitNetwork, "Cloud-init v. ", pattern(R"(Cloud-init v\. \S+ running 'init')")},
        {BootStage::cloudInitConfig, "Cloud-init v. ", pattern(R"(Cloud-init v\. \S+ running 'modules:config')")},
        {BootStage::cloudInitFinal, "Cloud-init v. ", pattern(R"(Cloud-init v\. \S+ running 'modules:final')")},
        {BootStage::cloudInitFinal, "Cloud-init v. ", pattern(R"(Cloud-init v\. \S+ finished at )")},
        // OpenRC starting cloud-init's services, for a guest whose cloud-init keeps its own lines
        // in its log: " * Starting cloud-init-local ..."
        {BootStage::cloudInitLocal, "Starting cloud-", pattern(R"(\* Starting cloud-init-local\b)")},
        {BootStage::cloudInitNetwork, "Starting cloud-", pattern(R"(\* Starting cloud-init \.\.\.)")},
        {BootStage::cloudInitConfig, "Starting cloud-", pattern(R"(\* Starting cloud-config\b)")},
        {BootStage::cloudInitFinal, "Starting cloud-", pattern(R"(\* Starting cloud-final\b)")},
        // getty's prompt, "debian login: ", usually with no line end after it; not the greeting
        // after a login ("Last login: Tue Dec 17 …"), whose start looks the same.
        {BootStage::loginPrompt, "login:", pattern(R"(^(?!Last )(\S+ )?login: *$)")},
    };
    return rows;
}

std::span<const QByteArrayView> BootPatterns::needles() {
    static const std::vector<QByteArrayView> distinct = [] {
        std::vector<QByteArrayView> list;
        for (const BootPattern& row : table()) {
            const QByteArrayView needle(row.needle);
            bool seen = false;
            for (const QByteArrayView& known : list)
                seen = seen || known == needle;
            if (!seen) list.push_back(needle);
        }
        return list;
    }();
    return distinct;
}

std::optional<BootStage> BootPatterns::match(QByteArrayView line) {
    std::optional<QString> text; // decoded once, and only for a line that holds some needle
    std::optional<BootStage> found;
    for (const BootPattern& row : table()) {
        if (!line.contains(QByteArrayView(row.needle))) continue;
        if (!text) text = QString::fromUtf8(line);
        // A line names one stage; the later one wins should two rows agree on it.
        if (row.line.match(*text).hasMatch() && (!found || *found < row.stage)) found = row.stage;
    }
    return found;
}

} // namespace tovra::machines
