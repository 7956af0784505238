#include "ContainersTest.h"

#include "containers/engine/DockerClient.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/DockerRowView.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/RowList.h"
#include "shared/ui/FlippedView.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <chrono>
#include <memory>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

namespace tovra::containers {

namespace {

using namespace std::chrono_literals;
using engine::DockerClient;

const QString testImage = QStringLiteral("alpine:3.20");

class Log {
public:
    explicit Log(QString path) : m_path(std::move(path)) {
        QFile file(m_path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.close();
    }
    void write(const QString& text) const {
        QFile file(m_path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
        file.write(text.toUtf8() + '\n');
    }

private:
    QString m_path;
};

// Runs the engine's command-line client to its end, its output discarded. The client talks to the
// engine that was found, whatever its own defaults would pick.
QCoro::Task<> runCli(QString cli, QString socket, QStringList arguments) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DOCKER_HOST"), QStringLiteral("unix://") + socket);
    process->setProcessEnvironment(environment);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(cli, arguments);
    if (!process->waitForStarted()) co_return;
    if (process->state() != QProcess::NotRunning) co_await qCoro(process.get(), &QProcess::finished);
}

QStringList split(const char* arguments) {
    return QString::fromLatin1(arguments).split(QLatin1Char(' '));
}

void logRows(const Log& log, const ContainersApp& controller) {
    RowList& rows = controller.rowList();
    for (int entry = 0; entry < rows.entries().size(); ++entry) {
        // Rows have widgets only while in view: each is brought there to be read.
        const auto* row = qobject_cast<const DockerRowView*>(rows.rowView(entry));
        if (!row) continue;
        QString className = QString::fromLatin1(row->metaObject()->className());
        className = className.mid(className.lastIndexOf(QLatin1Char(':')) + 1);
        log.write(className + QStringLiteral(": ") + row->name().text + QStringLiteral(" | ") +
                  row->column(0).text + QStringLiteral(" | ") + row->column(1).text + QStringLiteral(" | ") +
                  row->column(2).text);
    }
}

QCoro::Task<> check(Log log) {
    const QString cli = DockerClient::cliPath();
    // The engine the window would show, found and reached the window's way: a remote one through its
    // SSH tunnel, whose local end then serves both our exchanges and the CLI's.
    EngineConnection connection;
    connection.connect();
    for (int waited = 0; !connection.isConnected() && waited < 300; ++waited) {
        if (!connection.isConnecting()) break;
        co_await QCoro::sleepFor(100ms);
    }
    const std::shared_ptr<DockerClient> client = connection.isConnected() ? connection.client() : nullptr;
    if (!client) {
        log.write(connection.endpoint()
                      ? QStringLiteral("no answer from ") + connection.endpoint()->displayText()
                      : QStringLiteral("no Docker socket"));
        connection.shutdown();
        QCoreApplication::quit();
        co_return;
    }
    const QString socket = client->socketPath();
    log.write(QStringLiteral("socket ") + socket);
    if (connection.endpoint()->isRemote())
        log.write(QStringLiteral("engine ") + connection.endpoint()->displayText());

    bool present = false;
    try {
        const auto response = co_await client->request(
            QStringLiteral("GET"), QStringLiteral("/images/") + testImage + QStringLiteral("/json"),
            std::nullopt, 30);
        present = response.isSuccess();
    } catch (...) {
    }
    try {
        co_await client->request(QStringLiteral("POST"),
                                 QStringLiteral("/images/create?fromImage=alpine&tag=3.20"), std::nullopt,
                                 120);
    } catch (...) {
        // Without a registry the pull fails; the image may still be there from before.
    }

    co_await runCli(
        cli, socket,
        split("run -d --name tovra-test-web -p 18090:80 --label com.docker.compose.project=tovra-test "
              "--label com.docker.compose.service=web alpine:3.20 sleep 600"));
    co_await runCli(cli, socket, split("run -d --name tovra-test-solo alpine:3.20 sleep 600"));

    {
        ContainersApp containers(Tab::containers);
        containers.view()->resize(1000, 600);
        co_await QCoro::sleepFor(6s);
        log.write(QStringLiteral("--- containers"));
        logRows(log, containers);
    }
    {
        ContainersApp images(Tab::images);
        images.view()->resize(1000, 600);
        // A remote engine's window opens its own tunnel first, which on a busy machine takes longer
        // than the list itself: the rows are read once they came, and a moment later for the counts.
        for (int waited = 0; images.rowList().entries().isEmpty() && waited < 200; ++waited)
            co_await QCoro::sleepFor(100ms);
        co_await QCoro::sleepFor(2s);
        log.write(QStringLiteral("--- images"));
        logRows(log, images);
    }

    co_await runCli(cli, socket, split("rm -f tovra-test-web tovra-test-solo"));
    if (!present) co_await runCli(cli, socket, split("rmi alpine:3.20"));
    log.write(QStringLiteral("cleaned up"));
    connection.shutdown();
    QCoreApplication::quit();
}

} // namespace

bool ContainersTest::run() {
    if (!qEnvironmentVariableIsSet("TOVRA_CONTAINERS_TEST")) return false;
    Log log(qEnvironmentVariable("TOVRA_CONTAINERS_TEST"));
    // Quitting needs a running event loop, and the launch sequence finishes before it starts.
    QTimer::singleShot(0, qApp, [log] { check(log); });
    return true;
}

} // namespace tovra::containers
