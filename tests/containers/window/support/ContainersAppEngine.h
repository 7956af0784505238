#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// A real engine for the controller's tests, started through the project's scripts, and small
// blocking helpers that change the engine behind the controller's back the way a user's terminal would.
namespace tovra::test::ContainersAppEngine {

struct Started {
    QString socket;     // set when the engine runs
    QString skipReason; // set when this machine cannot run it
    QString failure;    // set when it should run but did not start
};

// `scripts/engine start ENGINE` (podman or docker), which also imports tovra-busybox:latest.
Started start(const QString& engine);
// `scripts/engine kill|start ENGINE`; exit status.
int script(const QString& command, const QString& engine);
// `scripts/registry start`; empty on success, else the script's error output.
QString startRegistry();
// Where that registry listens ("127.0.0.1:5000").
QString registryAddress();

// One exchange on the socket; `status` 0 when the engine did not answer.
struct Answer {
    int status = 0;
    QByteArray body;
};
Answer call(const QString& socket, const QString& method, const QString& path);

// The docker CLI against that socket; exit status, its standard output trimmed in `output`.
int cli(const QString& socket, const QStringList& arguments, QString* output = nullptr);

// The "State" object's "Status" of a container ("running", "exited", "paused"), empty when gone.
QString state(const QString& socket, const QString& name);

// A name no other test run uses, so tests can share an engine with other work.
QString uniqueName(const QString& prefix);

} // namespace tovra::test::ContainersAppEngine

// Starts the engine or ends the test: skipped where the machine cannot run it, failed where it should.
#define TOVRA_START_ENGINE(variable, engine)                                                                 \
    const auto variable = ::tovra::test::ContainersAppEngine::start(engine);                                 \
    if (!variable.skipReason.isEmpty()) GTEST_SKIP() << variable.skipReason.toStdString();                   \
    ASSERT_TRUE(variable.failure.isEmpty()) << variable.failure.toStdString()
