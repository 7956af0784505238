/*
 * Runs container engines for tests in two ways: child processes for the project's scripts and the
 * docker command, and single HTTP requests on the engine's socket. Each process goes through
 * `run`, which blocks and returns an exit code with trimmed output. `start` yields the socket path
 * that `call`, `cli` and `state` then take as their first argument. A process that can't be
 * started and a DockerError both come back as values, so callers have to look at the result.
 */
#include "ContainersAppEngine.h"

#include "containers/engine/DockerClient.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>

namespace tovra::test::ContainersAppEngine {

namespace {

// -1 is kept when the program could not be started and is also given for a crash.
struct Run {
    int exitCode = -1;
    QString out, err;
};

Run run(const QString& program, const QStringList& arguments, int timeoutMs = 600000) {
    QProcess process;
    process.setWorkingDirectory(QStringLiteral(TOVRA_SOURCE_DIR));
    // A child that reads its standard input meets end of file at once instead of waiting on a pipe
    // nobody writes to.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    Run result;
    if (!process.waitForStarted()) {
        result.err = program + QStringLiteral(" cannot be started");
        return result;
    }
    process.waitForFinished(timeoutMs);
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    result.err = QString::fromUtf8(process.readAllStandardError()).trimmed();
    return result;
}

QString scriptPath(const char* name) {
    return QStringLiteral(TOVRA_SOURCE_DIR "/scripts/") + QLatin1String(name);
}

} // namespace

Started start(const QString& engine) {
    Started started;
    const Run start = run(scriptPath("engine"), {QStringLiteral("start"), engine});
    // Exit code 3 has to be tested before the general non-zero case, or a machine that can't run
    // the engine would fail the test instead of skipping it.
    if (start.exitCode == 3) {
        started.skipReason = engine + QStringLiteral(" cannot run on this machine: ") + start.err;
        return started;
    }
    if (start.exitCode != 0) {
        started.failure =
            QStringLiteral("scripts/engine start ") + engine + QStringLiteral(" failed: ") + start.err;
        return started;
    }
    started.socket = run(scriptPath("engine"), {QStringLiteral("socket"), engine}).out;
    return started;
}

int script(const QString& command, const QString& engine) {
    return run(scriptPath("engine"), {command, engine}).exitCode;
}

QString startRegistry() {
    const Run start = run(scriptPath("registry"), {QStringLiteral("start")});
    // The exit code is appended so that a script that fails without printing still gives a
    // non-empty string, such as " (exit 1)".
    return start.exitCode == 0
               ? QString()
               : start.err + QStringLiteral(" (exit ") + QString::number(start.exitCode) + ")";
}

QString registryAddress() {
    return run(scriptPath("registry"), {QStringLiteral("address")}).out;
}

Answer call(const QString& socket, const QString& method, const QString& path) {
    Answer answer;
    try {
        const auto response = engine::DockerClient::perform(socket, method, path, std::nullopt, 60);
        answer.status = response.status;
        answer.body = response.body;
    } catch (const engine::DockerError&) {
    }
    return answer;
}

int cli(const QString& socket, const QStringList& arguments, QString* output) {
    const Run result =
        run(QStringLiteral("docker"),
            QStringList{QStringLiteral("-H"), QStringLiteral("unix://") + socket} + arguments, 120000);
    if (output) *output = result.out;
    return result.exitCode;
}

QString state(const QString& socket, const QString& name) {
    const Answer answer =
        call(socket, QStringLiteral("GET"), QStringLiteral("/containers/") + name + QStringLiteral("/json"));
    // Covers the 0 that `call` leaves after a DockerError as well as HTTP errors.
    if (answer.status != 200) return {};
    return QJsonDocument::fromJson(answer.body)
        .object()
        .value(QStringLiteral("State"))
        .toObject()
        .value(QStringLiteral("Status"))
        .toString();
}

QString uniqueName(const QString& prefix) {
    // Id128 prints 32 hex digits without braces or dashes, so "web" becomes "web-" and ten hex
    // digits.
    return prefix + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

} // namespace tovra::test::ContainersAppEngine
