/*
 * Decides from the command line alone whether the start ends here. handle() turns argv into
 * strings and passes them to check(), which walks them once and returns either an exit with its
 * text and status or nothing when the start may go on. handle() then prints the text to the stream
 * the exit names and returns the status. argv itself is left as it was, so whoever reads it next
 * sees the same arguments.
 */
#include "MachinesOptions.h"

#include <QFile>
#include <cstdio>

namespace tovra::machines {

namespace {

// Qt's own options, which Qt also takes with two dashes; single-dash arguments are left to Qt.
bool isQtOption(QStringView name) {
    // The names carry no dashes and no values, because check() cuts both off before it asks.
    static const QStringList qt{QStringLiteral("platform"),
                                QStringLiteral("platformpluginpath"),
                                QStringLiteral("platformtheme"),
                                QStringLiteral("plugin"),
                                QStringLiteral("style"),
                                QStringLiteral("stylesheet"),
                                QStringLiteral("qwindowgeometry"),
                                QStringLiteral("qwindowtitle"),
                                QStringLiteral("qwindowicon"),
                                QStringLiteral("reverse"),
                                QStringLiteral("session"),
                                QStringLiteral("display"),
                                QStringLiteral("geometry"),
                                QStringLiteral("widgetcount"),
                                QStringLiteral("nograb"),
                                QStringLiteral("dograb"),
                                QStringLiteral("sync")};
    return qt.contains(name.toString());
}

} // namespace

QString MachinesOptions::usage() {
    return QStringLiteral(
        "Usage: TovraMachines [--background]\n"
        "       TovraMachines --render-icon PATH\n"
        "\n"
        "Makes and runs Linux server VMs from cloud images on QEMU.\n"
        "\n"
        "  --background        run without a window (the owner of the machines that tovra starts)\n"
        "  --render-icon PATH  draw the program's icon into PATH and leave\n"
        "  -h, --help          print this and leave\n"
        "\n"
        "From a terminal or a script: tovra vm --help.\n");
}

// The first argument that settles the matter wins: "--help --bogus" gives the usage with status 0,
// while "--bogus --help" reports the unknown option with status 2.
std::optional<MachinesOptions::Exit> MachinesOptions::check(const QStringList& arguments) {
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // The console client's own command line (the window hands it to the terminal).
        if (i == 0 && argument == QLatin1String("--console")) return std::nullopt;
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h"))
            return Exit{0, usage(), false};
        if (argument == QLatin1String("--background")) continue;
        if (argument == QLatin1String("--render-icon")) {
            ++i; // its path, whatever it looks like
            continue;
        }
        // Plain words pass as well as single-dash arguments, so both halves of "-platform
        // offscreen" go through without a look at the list of names.
        if (!argument.startsWith(QLatin1String("--"))) continue;
        // "--platform=offscreen" gives "platform"; without a "=" the first part is the whole name.
        const QStringView name = QStringView(argument).mid(2).split(QLatin1Char('=')).first();
        if (isQtOption(name)) {
            if (!argument.contains(QLatin1Char('='))) ++i; // Qt's options take their value next
            continue;
        }
        return Exit{
            2, QStringLiteral("TovraMachines: unknown option ") + argument + QStringLiteral("\n\n") + usage(),
            true};
    }
    return std::nullopt;
}

std::optional<int> MachinesOptions::handle(int argc, char** argv) {
    QStringList arguments;
    // Starts at 1 because check() expects the list without the program's name. The bytes are read
    // in the local encoding, and the text goes back out in the same one.
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const std::optional<Exit> exit = check(arguments);
    if (!exit) return std::nullopt;
    std::fputs(exit->text.toLocal8Bit().constData(), exit->toStandardError ? stderr : stdout);
    return exit->status;
}

} // namespace tovra::machines
