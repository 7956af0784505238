#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Small blocking helpers that change a real engine behind a window's back the way a user's terminal
// would. Starting, stopping and killing engines is RealEngine's and EngineUse's work, under the
// engine's use lock.
namespace tovra::test::EngineCommands {

// One exchange on the socket; `status` 0 when the engine did not answer.
struct Answer {
    int status = 0;
    QByteArray body;
};
Answer call(const QString& socket, const QString& method, const QString& path);

// The docker CLI against that socket; exit status (-1 when it could not run), its standard output
// trimmed in `output`.
int cli(const QString& socket, const QStringList& arguments, QString* output = nullptr);

// The "State" object's "Status" of a container ("running", "exited", "paused"), empty when gone.
QString state(const QString& socket, const QString& name);

// A name no other test run uses, so tests can share an engine with other work.
QString uniqueName(const QString& prefix);

} // namespace tovra::test::EngineCommands
