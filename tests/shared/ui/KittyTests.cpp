// The launcher against a stand-in kitty first on PATH that records what it was given, and once
// against the real kitty on a virtual display.
#include "TempDir.h"
#include "shared/ui/Kitty.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

using namespace tovra::test;
using tovra::Kitty::open;

namespace {

// Writes each argument on its own NUL-terminated record, then DOCKER_HOST, into `record`.
QString fakeKitty(const TempDir& bin, const QString& record) {
    // The same path fills every `%1`: arguments go to `.tmp`, DOCKER_HOST to `.env`, and the
    // rename to `record` comes last. Whoever sees `record` exist therefore finds both files
    // complete. The path stands in single quotes in the script, so it must not contain one.
    const QString path =
        bin.write("kitty", QStringLiteral("#!/bin/sh\n"
                                          "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '%1.tmp'\n"
                                          "printf 'DOCKER_HOST=%s' \"$DOCKER_HOST\" > '%1.env'\n"
                                          "mv '%1.tmp' '%1'\n")
                               .arg(record)
                               .toUtf8());
    // A newly written file has no execute permission, and without it a PATH search passes the
    // script over.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QStringList recorded(const QString& record) {
    // Waits for the rename, not for the process. After 5 seconds the placeholder is returned, so
    // the caller's comparison fails with a readable reason.
    if (!QTest::qWaitFor([&] { return QFile::exists(record); }, 5000))
        return {QStringLiteral("<kitty never ran>")};
    QFile file(record);
    file.open(QIODevice::ReadOnly);
    // Two arguments `sh` and `-c` are stored as "sh\0-c\0", which splits into "sh", "-c" and an
    // empty tail. Empty arguments in between are kept.
    QStringList arguments = QString::fromUtf8(file.readAll()).split(QChar(0));
    arguments.removeLast(); // after the last terminator
    return arguments;
}

TEST(Kitty, PassesTitleHoldAndArgumentsUnchanged) {
    struct Case {
        const char* what;
        QString title;
        QStringList arguments;
        bool hold;
        QStringList expected;
    };
    // One argument full of shell syntax: a quoted apostrophe, a redirection and a pipe. Joining
    // the arguments into a command line on the way would split or interpret it.
    const QString history = QStringLiteral("'docker' logs --timestamps 'it'\\''s' 2>&1 | less -R +G");
    const QList<Case> cases{
        {"no question on closing; hold adds exactly one argument between title and command",
         "web — logs",
         {"docker", "logs", "-f", "--tail", "500", "web"},
         true,
         {"-o", "confirm_os_window_close=0", "--title", "web — logs", "--hold", "docker", "logs", "-f", "--tail", "500", "web"}},
        {"no hold adds nothing",
         "web — shell",
         {"docker", "exec", "-it", "web", "sh"},
         false,
         {"-o", "confirm_os_window_close=0", "--title", "web — shell", "docker", "exec", "-it", "web", "sh"}},
        {"spaces, quotes and shell characters stay one argument each",
         "it's — log history",
         {"sh", "-c", history, "two  spaces", "\"quoted\"", "$HOME;`id`"},
         false,
         {"-o", "confirm_os_window_close=0", "--title", "it's — log history", "sh", "-c", history, "two  spaces", "\"quoted\"", "$HOME;`id`"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, since a record left by an earlier one would end the wait
        // in recorded() at once.
        TempDir bin;
        const QString record = bin.filePath("args");
        fakeKitty(bin, record);
        ScopedEnv path("PATH", (bin.path() + ":/usr/bin:/bin").toUtf8());
        QProcessEnvironment extra;
        extra.insert("DOCKER_HOST", "unix:///run/engine.sock");
        ASSERT_TRUE(open(c.title, c.arguments, c.hold, extra));
        EXPECT_EQ(recorded(record), c.expected);
        // Read only after recorded() has returned: the script writes this file before the rename
        // that recorded() waits for.
        QFile env(record + ".env");
        ASSERT_TRUE(env.open(QIODevice::ReadOnly));
        EXPECT_EQ(env.readAll(), "DOCKER_HOST=unix:///run/engine.sock");
    }
}

TEST(Kitty, AbsentKittyStartsNothing) {
    TempDir bin;
    const QString record = bin.filePath("args");
    // Present but not executable: not a kitty that can be run. open() starts only what program()
    // names, so an empty name there means nothing was started.
    QFile::setPermissions(fakeKitty(bin, record), QFile::ReadOwner | QFile::WriteOwner);
    // No system folders here, or an installed kitty would be found instead.
    ScopedEnv path("PATH", bin.path().toUtf8());
    EXPECT_EQ(tovra::Kitty::program(), QString());
    EXPECT_FALSE(open("web — shell", {"sh"}, false));
}

TEST(Kitty, RealKittyOpensAWindowOnAVirtualDisplay) {
    const QString kitty = QStandardPaths::findExecutable("kitty");
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (kitty.isEmpty() || xvfb.isEmpty())
        GTEST_SKIP() << "kitty or Xvfb is not installed (scripts/setup installs both)";

    QProcess display;
    // With `-displayfd 1` the server picks a free display number itself and writes it to standard
    // output, so parallel runs don't collide on a fixed one.
    display.start(xvfb, {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ASSERT_TRUE(display.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return display.canReadLine(); }, 10000))
        << "Xvfb gave no display number";
    // "99\n" becomes "99", giving a DISPLAY of ":99" below.
    const QByteArray number = display.readLine().trimmed();

    TempDir scratch;
    const QString marker = scratch.filePath("ran");
    {
        ScopedEnv x("DISPLAY", ":" + number);
        // kitty runs the command only once its window exists; the command leaves a mark and ends.
        ASSERT_TRUE(open("smoke — shell", {"sh", "-c", "echo ok > '" + marker + "'"}, false));
    }
    // An expectation rather than an assertion, so that a failure still reaches the display's
    // shutdown below.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker); }, 30000))
        << "kitty never ran the command";
    display.terminate();
    display.waitForFinished(5000);
}

} // namespace
