#include "shared/ui/Kitty.h"

#include <QProcess>
#include <QStandardPaths>

namespace tovra {

QStringList Kitty::commandLine(const QString& title, const QStringList& arguments, bool hold) {
    // Closing a window of ours ends only the command we ran in it (a console, a shell, a log): kitty's
    // "Are you sure?" on closing a window with a running program only stands in the way.
    QStringList line{QStringLiteral("-o"), QStringLiteral("confirm_os_window_close=0"),
                     QStringLiteral("--title"), title};
    if (hold) line << QStringLiteral("--hold");
    line << arguments;
    return line;
}

QString Kitty::program() {
    return QStandardPaths::findExecutable(QStringLiteral("kitty"));
}

bool Kitty::open(const QString& title, const QStringList& arguments, bool hold,
                 const QProcessEnvironment& extraEnvironment) {
    const QString kitty = program();
    if (kitty.isEmpty()) return false;

    QProcess process;
    process.setProgram(kitty);
    process.setArguments(commandLine(title, arguments, hold));
    // Setting an environment replaces the inherited one whole, so this process's variables are
    // copied first and the extra ones override those of the same name.
    if (!extraEnvironment.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(extraEnvironment);
        process.setProcessEnvironment(environment);
    }
    // The window belongs to the user, not to this program: it outlives a quit.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

} // namespace tovra
