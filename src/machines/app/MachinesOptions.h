#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace tovra::machines {

// The program's own command line, read before any window exists: "--help" and options it does not
// know end the start with the usage, as every command of ours does; the rest goes on to Qt and the
// program (--background, --console, --render-icon, Qt's own -platform and friends).
struct MachinesOptions {
    // What to print and the exit status when this start ends here.
    struct Exit {
        int status = 0;
        QString text;
        bool toStandardError = false;
        bool operator==(const Exit&) const = default;
    };

    static QString usage();
    // `arguments` without the program's name.
    static std::optional<Exit> check(const QStringList& arguments);
    // check() on argv, printing its text: the exit status when the start ends here.
    static std::optional<int> handle(int argc, char** argv);
};

} // namespace tovra::machines
