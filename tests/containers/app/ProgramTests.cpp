// The program as its users and scripts meet it: a second start, termination signals, the keyboard
// through the shell's key monitor, and the self-check against a real engine.
#include "RemoteEngine.h"
#include "TempDir.h"
#include "containers/app/ContainersAppDelegate.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/ImagePull.h"
#include "containers/window/RowList.h"
#include "shared/ui/FlippedView.h"
#include "shared/ui/SingleInstance.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QMenuBar>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTabBar>
#include <QTest>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tovra;
using namespace tovra::test;

namespace {

// The busybox root file system the engine script imports, wherever its state folder is.
QString busyboxRootfsTar() {
    // Only the last line of the output is used, so anything the script prints before the path is
    // ignored. Trimming comes first because a closing line feed would otherwise make the last
    // piece empty. With no output at all, split still yields one empty string, so last() has an
    // element to return.
    QProcess script;
    script.start(QStringLiteral(TOVRA_SOURCE_DIR "/scripts/engine"), {QStringLiteral("rootfs")});
    script.waitForFinished(60000);
    return QString::fromLocal8Bit(script.readAllStandardOutput()).trimmed().split('\n').last();
}
} // namespace

namespace {

const QString program = QStringLiteral(TOVRA_BINARY_DIR "/bin/TovraContainers");

// Settings, window frames and the engine of one run, kept apart from the user's.
struct Sandbox {
    TempDir settings, state;
    // The engine address leads nowhere, so a run reaches no engine unless the caller replaces
    // DOCKER_HOST, as the self-check does. TOVRA_CONTAINERS_TEST is removed because an inherited
    // value would turn a normal start into a self-check.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TOVRA_CONFIG_DIR", settings.path());
        env.insert("XDG_STATE_HOME", state.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("TOVRA_CONTAINERS_TEST");
        env.insert("DOCKER_HOST", "unix:///nonexistent/engine.sock");
        return env;
    }
};

// An abstract socket leaves no file to look for, so the only way to tell is to connect. Success
// means that some process listens on the name, which the tests take as the sign that a copy has
// come up.
bool listening() {
    QLocalSocket probe;
    probe.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    probe.connectToServer(SingleInstance::serverName("dev.tovra.Containers"));
    return probe.waitForConnected(200);
}

// Waits for the program to end and returns its standard output followed directly by its standard
// error, each trimmed. A crash is reported as exit code -1, which keeps it apart from the codes
// the scripts return.
QString run(const QString& program, const QStringList& arguments, int* exitCode = nullptr) {
    QProcess process;
    process.setWorkingDirectory(QStringLiteral(TOVRA_SOURCE_DIR));
    process.start(program, arguments);
    process.waitForFinished(600000);
    if (exitCode) *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed() +
           QString::fromUtf8(process.readAllStandardError()).trimmed();
}

// The first copy lives in this process and the second is a real one, so the test can watch the
// first copy's window while the second comes and goes.
TEST(Program, ASecondCopyBringsTheFirstForwardAndLeaves) {
    ASSERT_FALSE(listening()) << "another TovraContainers runs for this user; end it first";
    Sandbox sandbox;
    // The delegate runs in this process and reads its environment, so the sandbox's values have to
    // be set here too; Sandbox::environment() reaches child processes only.
    ScopedEnv config("TOVRA_CONFIG_DIR", sandbox.settings.path().toUtf8());
    ScopedEnv state("XDG_STATE_HOME", sandbox.state.path().toUtf8());
    ScopedEnv host("DOCKER_HOST", "unix:///nonexistent/engine.sock");
    ScopedEnv noCheck("TOVRA_CONTAINERS_TEST", std::nullopt);

    containers::ContainersAppDelegate first;
    ASSERT_TRUE(first.applicationDidFinishLaunching());
    ASSERT_TRUE(first.window()->isVisible());
    // Hidden first, so that the window being visible at the end can only come from the second
    // start.
    first.window()->hide();

    QProcess second;
    QProcessEnvironment env = sandbox.environment();
    env.insert("DOCKER_HOST", "unix:///nonexistent/engine.sock");
    second.setProcessEnvironment(env);
    second.start(program, {});
    // This wait blocks without running the event loop of this thread. Events for the first copy
    // are handled in the qWaitFor below, so the window cannot be checked directly after the exit.
    ASSERT_TRUE(second.waitForFinished(15000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.window()->isVisible(); }, 5000));
}

// The single-instance name is an abstract socket anyone may bind. Another user's process on it is
// no copy of ours: the program is not sent away by it, tells it nothing, starts, and says so.
TEST(Program, AnotherUserOnTheSingleInstanceNameDoesNotKeepTheProgramFromStarting) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the name as another user";
    ASSERT_FALSE(listening()) << "another TovraContainers runs for this user; end it first";
    const QByteArray name = SingleInstance::serverName("dev.tovra.Containers").toUtf8();
    // The pipe tells the parent when the name is taken. Starting the program before the child
    // listens would let it claim the name itself, and the test would prove nothing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        // The group goes first: once the user id is no longer root, the process may not change its
        // group any more. The child leaves by _exit throughout, so it does not run the test
        // program's exit handlers.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // An abstract address starts with a zero byte, left in place by the zeroed structure, and
        // the name follows from the second byte.
        std::memcpy(address.sun_path + 1, name.constData(), std::size_t(name.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The length is part of an abstract name. Passing the size of the whole structure would
        // count the zero bytes behind the name as well and bind a different name from the one the
        // program looks for.
        const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(name.size()));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
        [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    // A guard, because a failed ASSERT returns from the test at once and would leave the child
    // holding the name for the tests that follow.
    const auto endSquatter = qScopeGuard([&] {
        ::kill(squatter, SIGKILL);
        ::waitpid(squatter, nullptr, 0);
        ::close(ready[0]);
    });
    char byte = 0;
    // The parent has closed its own write end, so if the child exits before writing, this read
    // returns 0 and the assertion fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    Sandbox sandbox;
    QProcess copy;
    copy.setProcessEnvironment(sandbox.environment());
    copy.start(program, {});
    ASSERT_TRUE(copy.waitForStarted());
    QByteArray errors;
    // Reading takes the text out of the process, so the pieces are collected in errors and the
    // whole is searched, in case the message arrives in parts. An early exit ends the wait too,
    // and the checks after it tell the two apart.
    const bool said = QTest::qWaitFor(
        [&] {
            errors += copy.readAllStandardError();
            return errors.contains("another process holds the name") || copy.state() == QProcess::NotRunning;
        },
        15000);
    EXPECT_TRUE(said) << errors.toStdString();
    EXPECT_TRUE(errors.contains(name)) << errors.toStdString();
    // The message alone does not show that the program stayed. The pause leaves it time to quit
    // after printing, which the next check would notice.
    QTest::qWait(500);
    EXPECT_EQ(copy.state(), QProcess::Running) << "the program left instead of starting";
    ::kill(pid_t(copy.processId()), SIGTERM);
    EXPECT_TRUE(copy.waitForFinished(15000));
    EXPECT_EQ(copy.exitCode(), 0);
}

// Each signal gets a fresh sandbox, so the settings file found at the end was written by this run
// and not by the one before.
TEST(Program, TerminationSignalsQuitInAnOrderlyWay) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Sandbox sandbox;
        QProcess copy;
        copy.setProcessEnvironment(sandbox.environment());
        copy.start(program, {});
        ASSERT_TRUE(copy.waitForStarted());
        // By default these signals kill a process outright. Waiting until the name is served gives
        // the program time to get past its early start before the signal arrives.
        ASSERT_TRUE(QTest::qWaitFor(listening, 15000)) << "the program never came up";
        ::kill(pid_t(copy.processId()), signal);
        ASSERT_TRUE(copy.waitForFinished(15000));
        EXPECT_EQ(copy.exitStatus(), QProcess::NormalExit) << "killed instead of quitting";
        EXPECT_EQ(copy.exitCode(), 0);
        // The shutdown path keeps the window's frame, which only an orderly quit does.
        EXPECT_TRUE(QFile::exists(sandbox.state.filePath("tovra/TovraContainers.ini")));
        // Qt prints this warning when a thread object is destroyed while its thread still runs, so
        // its absence shows that the threads had ended before the exit.
        EXPECT_FALSE(QString::fromUtf8(copy.readAllStandardError()).contains("QThread: Destroyed"));
    }
}

// The option stands without a value after it. The program must then come up as usual, which the
// served name shows, and end with 0 on the SIGTERM that terminate() sends.
TEST(Program, RenderIconAsTheLastArgumentStartsTheProgram) {
    ASSERT_FALSE(listening());
    Sandbox sandbox;
    QProcess copy;
    copy.setProcessEnvironment(sandbox.environment());
    copy.start(program, {"--render-icon"});
    EXPECT_TRUE(QTest::qWaitFor(listening, 15000));
    copy.terminate();
    ASSERT_TRUE(copy.waitForFinished(15000));
    EXPECT_EQ(copy.exitCode(), 0);
}

// --- with a real engine ---

struct EngineFixture {
    // At most one of these is filled by the script's outcome. GTEST_SKIP and the fatal assertions
    // return from the function they stand in, so the constructor only records the result and
    // START_ENGINE acts on it in the test body.
    QString socket, skip, failure;
    explicit EngineFixture(const QString& engine) {
        int status = 0;
        const QString out =
            run(QStringLiteral(TOVRA_SOURCE_DIR "/scripts/engine"), {"start", engine}, &status);
        // Exit code 3 is the script's way of saying that this machine cannot run the engine, which
        // skips the test; other nonzero codes fail it.
        if (status == 3)
            skip = engine + " cannot run here: " + out;
        else if (status != 0)
            failure = "scripts/engine start " + engine + " failed: " + out;
        else
            socket = run(QStringLiteral(TOVRA_SOURCE_DIR "/scripts/engine"), {"socket", engine});
    }
    // curl throws the body away and prints just the HTTP status. The host in the address is a
    // filler, since the socket decides where the request goes. Without a reply the result is 0,
    // which matches no status a test expects.
    int status(const QString& path) const {
        return run("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket", socket,
                            "http://d" + path})
            .toInt();
    }
};

// Expands to several statements that may return, so it belongs directly in the body of a test and
// not behind an if without braces.
#define START_ENGINE(variable, engine)                                                                       \
    EngineFixture variable(engine);                                                                          \
    if (!variable.skip.isEmpty()) GTEST_SKIP() << variable.skip.toStdString();                               \
    ASSERT_TRUE(variable.failure.isEmpty()) << variable.failure.toStdString()

TEST(Program, KeysMoveTheSelectionButNeverWhileTheFieldEdits) {
    START_ENGINE(engine, "podman");
    Sandbox sandbox;
    ScopedEnv config("TOVRA_CONFIG_DIR", sandbox.settings.path().toUtf8());
    ScopedEnv state("XDG_STATE_HOME", sandbox.state.path().toUtf8());
    ScopedEnv host("DOCKER_HOST", ("unix://" + engine.socket).toUtf8());
    ScopedEnv test("TOVRA_CONTAINERS_TEST", "unused");
    // A running container gives the first tab at least one row to select. The docker command talks
    // to Podman here, through the socket named by -H.
    const int made = QProcess::execute("docker", {"-H", "unix://" + engine.socket, "run", "-d", "--name",
                                                  "h6-keys", "tovra-busybox", "sleep", "600"});
    ASSERT_EQ(made, 0);
    const auto removeContainer = qScopeGuard([&] {
        QProcess::execute("docker", {"-H", "unix://" + engine.socket, "rm", "-f", "h6-keys"});
    });

    containers::ContainersAppDelegate delegate;
    delegate.setSelfCheckEnabled(false);
    ASSERT_TRUE(delegate.applicationDidFinishLaunching());
    delegate.showWindow();
    QApplication::setActiveWindow(delegate.window());
    ContainersApp& app = *delegate.containers();
    int opened = 0;
    // Replaces the real launcher: activating a row only raises the counter and reports success,
    // and no terminal opens.
    app.setTerminalLauncher([&](auto&&...) { return ++opened, true; });
    // Empty while the list has no selectable row, which lets the waits below use it as the sign
    // that rows have arrived.
    const auto firstRowID = [&]() -> QString {
        return app.rowList().selectableCount() > 0 ? app.rowList().selectableID(0) : QString();
    };
    // The menus belong to the window, above its content (a desktop's global menu bar would take them).
    auto* menus = delegate.window()->findChild<QMenuBar*>();
    ASSERT_NE(menus, nullptr);
    EXPECT_TRUE(menus->isVisible());
    // Vertical positions grow downwards, so the menu bar lies above the content when its bottom
    // edge is not greater than the content's top.
    EXPECT_LE(menus->geometry().bottom(), delegate.rootView()->geometry().top());
    QStringList titles;
    for (QAction* menu : menus->actions())
        titles << menu->text();
    EXPECT_EQ(titles, (QStringList{"Tovra Containers", "Edit", "Engine", "Window"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !firstRowID().isEmpty(); }, 30000));

    delegate.rootView()->setFocus();
    QTest::keyClick(delegate.rootView(), Qt::Key_Down, Qt::ControlModifier);
    // Checked before anything is selected, so a Ctrl-Down wrongly taken for Down would show at
    // once.
    EXPECT_FALSE(app.selectedID()) << "Ctrl-Down is not the window's";
    QTest::keyClick(delegate.rootView(), Qt::Key_Down);
    EXPECT_EQ(app.selectedID().value_or(""), firstRowID());

    // Images tab: the pull field takes the keys while it has the focus.
    app.window().tabs()->setCurrentIndex(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !firstRowID().isEmpty(); }, 10000));
    app.window().pullField()->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), app.window().pullField());
    QTest::keyClick(app.window().pullField(), Qt::Key_Down);
    QTest::keyClick(app.window().pullField(), Qt::Key_Return);
    // A container was selected on the first tab, so this also requires that changing tabs drops
    // the selection.
    EXPECT_FALSE(app.selectedID());
    EXPECT_EQ(opened, 0) << "Return in the field activated a row";
    EXPECT_FALSE(app.imagePull().isPulling()) << "an empty field pulls nothing";

    // Back on the rows, Return runs the selected image.
    delegate.rootView()->setFocus();
    QTest::keyClick(delegate.rootView(), Qt::Key_Down);
    QTest::keyClick(delegate.rootView(), Qt::Key_Return);
    // Exactly one launch: Return does work on a row, which gives the zero counted above its
    // meaning.
    EXPECT_EQ(opened, 1);

    // "/" through the program's key monitor puts the caret in the filter field, which then keeps
    // the keys; Escape there empties it.
    delegate.rootView()->setFocus();
    QTest::keyClick(delegate.rootView(), Qt::Key_Slash);
    ASSERT_EQ(QApplication::focusWidget(), app.window().filterField());
    // No row contains this text, so the list empties and the label has to name what was searched
    // for. Down is sent to the field as well and must not disturb the filter.
    QTest::keyClicks(app.window().filterField(), "zz-nothing");
    QTest::keyClick(app.window().filterField(), Qt::Key_Down);
    EXPECT_TRUE(app.rowList().isEmpty());
    EXPECT_TRUE(app.window().emptyLabel()->text().contains("zz-nothing"));
    QTest::keyClick(app.window().filterField(), Qt::Key_Escape);
    EXPECT_FALSE(app.rowList().isEmpty());
}

// The engine named by DOCKER_HOST as a local socket, or as ssh:// in front of the same engine.
class SelfCheck : public ::testing::TestWithParam<std::tuple<QString, bool>> {};

// Runs the program once with a log path in TOVRA_CONTAINERS_TEST, waits for it to finish by
// itself, then reads the log from top to bottom and asks the engine what is left.
TEST_P(SelfCheck, LogsWhatTheRowsShowAndCleansUp) {
    const auto [engineName, overSsh] = GetParam();
    START_ENGINE(engine, engineName);
    std::optional<RemoteEngine> remote;
    if (overSsh) {
        QString message;
        remote = RemoteEngine::start(engineName, &message);
        ASSERT_TRUE(remote) << "scripts/sshd start failed:\n" << message.toStdString();
    }
    // No registry is reachable: the image the check expects is made locally under its name.
    if (engine.status("/images/alpine:3.20/json") != 200) {
        // The tar is sent as the request body, which fromSrc=- stands for. A bare root file system
        // brings no default command, so the changes parameter adds one.
        const QString out = run(
            "curl", {"-sS", "--unix-socket", engine.socket, "-X", "POST", "-H",
                     "Content-Type: application/x-tar", "--data-binary", "@" + busyboxRootfsTar(),
                     "http://d/images/create?fromSrc=-&repo=alpine&tag=3.20&changes=CMD%20%5B%22sh%22%5D"});
        // Podman's import ignores the tag and names the image alpine:latest; name it as the check expects.
        const QString id = QRegularExpression(R"(sha256:[0-9a-f]{64})").match(out).captured();
        if (engine.status("/images/alpine:3.20/json") != 200 && !id.isEmpty()) {
            run("curl", {"-s", "--unix-socket", engine.socket, "-X", "POST",
                         "http://d/images/" + id + "/tag?repo=alpine&tag=3.20"});
            // The new tag has to exist first. Deleting alpine:latest while it is the image's only
            // name would remove the image itself.
            run("curl",
                {"-s", "--unix-socket", engine.socket, "-X", "DELETE", "http://d/images/alpine:latest"});
        }
        ASSERT_EQ(engine.status("/images/alpine:3.20/json"), 200) << out.toStdString();
    }
    TempDir scratch;
    // The old text has to be gone after the run: the first line is compared below, so a program
    // that appended to the log would fail.
    const QString log = scratch.write("check.log", "left over from an earlier run\n");
    Sandbox sandbox;
    QProcess check;
    QProcessEnvironment env = sandbox.environment();
    env.insert("DOCKER_HOST", remote ? remote->url : "unix://" + engine.socket);
    // The program's ssh finds the throwaway key through the bin folder's.
    if (remote) env.insert("PATH", remote->sshBin + u':' + env.value("PATH"));
    env.insert("TOVRA_CONTAINERS_TEST", log);
    check.setProcessEnvironment(env);
    check.start(program, {});
    ASSERT_TRUE(check.waitForFinished(300000));
    EXPECT_EQ(check.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(check.exitCode(), 0);

    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    ASSERT_GE(lines.size(), 5) << lines.join('\n').toStdString();
    const std::string all = lines.join('\n').toStdString();
    // Counts the header lines read so far. A local engine writes one before the containers
    // heading, a remote one writes two, so the heading is expected at index 1 or 2.
    qsizetype at = 0;
    if (remote) {
        // The tunnel's local end, then the engine as the user named it.
        EXPECT_TRUE(lines.at(at++).startsWith("socket /")) << all;
        EXPECT_EQ(lines.at(at++), "engine " + remote->url) << all;
    } else {
        EXPECT_EQ(lines.at(at++), "socket " + engine.socket) << all;
    }
    EXPECT_EQ(lines.at(at), "--- containers") << all;
    // Splitting text that ends in a line feed leaves an empty last piece, which is why the closing
    // message is looked for one place before it.
    EXPECT_EQ(lines.last(), "") << "every line ends in a line feed";
    EXPECT_EQ(lines.at(lines.size() - 2), "cleaned up") << all;

    const qsizetype images = lines.indexOf("--- images");
    ASSERT_GT(images, 1) << all;
    // Searches from the first index up to, but not including, the second, and returns -1 when
    // nothing matches. The patterns are anchored at both ends, so they describe whole lines.
    const auto find = [&](const QString& pattern, qsizetype from, qsizetype to) -> qsizetype {
        const QRegularExpression expression(pattern);
        for (qsizetype i = from; i < to; ++i)
            if (expression.match(lines.at(i)).hasMatch()) return i;
        return -1;
    };
    const qsizetype web =
        find(R"(^ContainerRowView: web  \(tovra-test-web\) \| Up .* \| 18090→80 \| .+$)", 2, images);
    const qsizetype solo = find(R"(^ContainerRowView: tovra-test-solo \| Up .* \| — \| .+$)", 2, images);
    EXPECT_GE(web, 0) << all;
    // This also catches a missing standalone row: its -1 cannot be greater than the index of the
    // other row, nor than another -1.
    EXPECT_GT(solo, web) << "the compose project comes before the standalone containers\n" << all;
    EXPECT_GE(find(R"(^ImageRowView: (docker\.io/library/)?alpine:3\.20 \| .+ \| .+ \| used by 2$)",
                   images + 1, lines.size()),
              0)
        << all;

    // The containers are gone again; the image, there before the check, stays.
    EXPECT_EQ(engine.status("/containers/tovra-test-web/json"), 404);
    EXPECT_EQ(engine.status("/containers/tovra-test-solo/json"), 404);
    EXPECT_EQ(engine.status("/images/alpine:3.20/json"), 200);
}

INSTANTIATE_TEST_SUITE_P(Engines, SelfCheck,
                         ::testing::Combine(::testing::Values(QString("podman"), QString("docker")),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             // Builds readable test names such as podman and podmanOverSsh, four
                             // in all from two engines and two ways to reach them. GoogleTest
                             // accepts only letters, digits and underscores here.
                             return std::get<0>(info.param).toStdString() +
                                    (std::get<1>(info.param) ? "OverSsh" : "");
                         });

} // namespace
