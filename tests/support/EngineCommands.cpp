/*
 * Reaches an engine in two ways, over its socket through DockerClient and through the docker
 * command line, and blocks until each is done. Failures become values instead of exceptions:
 * status 0, exit code -1 or an empty string.
 */
#include "EngineCommands.h"

#include "containers/engine/DockerClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>

namespace tovra::test::EngineCommands {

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
    QProcess process;
    // With the null device as input, a command that reads gets end of file at once instead of
    // waiting.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral("docker"),
                  QStringList{QStringLiteral("-H"), QStringLiteral("unix://") + socket} + arguments);
    if (!process.waitForStarted()) return -1;
    process.waitForFinished(120000);
    if (output) *output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString state(const QString& socket, const QString& name) {
    const Answer answer =
        call(socket, QStringLiteral("GET"), QStringLiteral("/containers/") + name + QStringLiteral("/json"));
    // A socket that did not answer has status 0 and ends here too, so the caller cannot tell it
    // from a missing container.
    if (answer.status != 200) return {};
    return QJsonDocument::fromJson(answer.body)
        .object()
        .value(QStringLiteral("State"))
        .toObject()
        .value(QStringLiteral("Status"))
        .toString();
}

QString uniqueName(const QString& prefix) {
    // Id128 is 32 hex digits without dashes; the first ten are kept, as in "web-3f2a9c01bd".
    return prefix + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

} // namespace tovra::test::EngineCommands
