// Walks the real program's shell and window through the states the README shows and saves each
// screen as a PNG. Run by scripts/screenshots on a virtual display with a compositor.
//   tovra-screenshot-tour OUTDIR connected   containers tab, a container's details, images tab, a pull in
//                                            progress, an alert, the Volumes and Networks tabs, the
//                                            rows' sparklines, the project's log window searched
//   tovra-screenshot-tour OUTDIR disconnected
#include "WindowShot.h"
#include "containers/app/ContainersAppDelegate.h"
#include "containers/window/ContainerRowView.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/ImagePull.h"
#include "containers/window/RowList.h"
#include "containers/window/details/DetailsPane.h"
#include "containers/window/logs/LogWindow.h"
#include "containers/window/networks/NetworksTab.h"
#include "containers/window/volumes/VolumesTab.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QStyleFactory>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <cstdio>

using namespace tovra;

namespace {

QString outDir;
QPointer<QWidget> shown;

void shoot(const QString& name) {
    tovra::test::shootWindow(shown, outDir, name);
}

bool waitFor(const std::function<bool()>& condition, int ms, const char* what) {
    if (QTest::qWaitFor(condition, ms)) return true;
    std::fprintf(stderr, "timed out waiting for %s\n", what);
    return false;
}

int connectedTour(ContainersApp& app) {
    const auto statsShown = [&] {
        int filled = 0, running = 0;
        RowList& rows = app.rowList();
        for (int entry : rows.liveEntries())
            if (auto* container = qobject_cast<ContainerRowView*>(rows.liveView(entry));
                container && container->container().state == "running") {
                ++running;
                filled += container->column(2).text.contains('%');
            }
        return running > 0 && filled == running;
    };
    if (!waitFor(statsShown, 30000, "statistics")) return 1;
    shoot("containers");

    // One container in full beside the list, the window widened so the list keeps its columns.
    const QSize listSize = shown->size();
    shown->resize(listSize.width() + 380, listSize.height());
    const QString detailed = qEnvironmentVariable("TOVRA_SHOT_DETAILS", "shop-web-1");
    for (const auto& container : app.containers())
        if (container.name() == detailed) app.openDetails(container.id);
    if (!waitFor([&] { return app.detailsPane().details().has_value(); }, 10000, "the details")) return 1;
    QTest::qWait(500);
    shoot("details");
    app.closeDetails();
    shown->resize(listSize);
    QTest::qWait(300);

    app.window().tabs()->setCurrentIndex(1);
    QTest::qWait(500);
    shoot("images");

    // A pull in progress: the screen is taken from inside the first progress line's update.
    bool taken = false;
    const QString reference = qEnvironmentVariable("TOVRA_SHOT_PULL", "127.0.0.1:5000/tovra-busybox:latest");
    QObject::connect(&app, &ContainersApp::messageChanged, &app, [&] {
        if (taken || !app.imagePull().isPulling() || !app.message() ||
            !app.message()->contains(QLatin1Char('%')))
            return;
        taken = true;
        shoot("pull");
    });
    app.window().pullField()->setText(reference);
    app.pullTapped();
    if (!waitFor([&] { return !app.imagePull().isPulling(); }, 60000, "the pull")) return 1;
    if (!taken) shoot("pull");

    // The confirmation before removing a container, answered with Cancel once it is on screen.
    app.window().tabs()->setCurrentIndex(0);
    QTest::qWait(500);
    std::optional<engine::DockerContainer> target;
    for (const auto& container : app.containers())
        if (container.name() == qEnvironmentVariable("TOVRA_SHOT_REMOVE", "scratchpad")) target = container;
    if (!target) return std::fprintf(stderr, "no container to ask about\n"), 1;
    QTimer::singleShot(1500, [] {
        if (auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shoot("alert");
            alert->reject();
        }
    });
    app.perform(ContainerAction::remove, *target);
    QTest::qWait(2500);

    // The Volumes tab once the disk usage has given the sizes, then the Networks tab.
    app.window().tabs()->setCurrentIndex(int(Tab::volumes));
    if (!waitFor([&] { return app.volumesTab().sizesAnswered() && !app.volumesTab().rows().isEmpty(); }, 30000,
                 "the volumes' sizes"))
        return 1;
    QTest::qWait(500);
    shoot("volumes");
    app.window().tabs()->setCurrentIndex(int(Tab::networks));
    if (!waitFor([&] { return !app.networksTab().rows().isEmpty(); }, 30000, "the networks")) return 1;
    QTest::qWait(500);
    shoot("networks");

    // The rows again once every running container has some seconds of samples in its sparkline.
    app.window().tabs()->setCurrentIndex(0);
    const auto historyShown = [&] {
        int running = 0, drawn = 0;
        RowList& rows = app.rowList();
        for (int entry : rows.liveEntries())
            if (auto* container = qobject_cast<ContainerRowView*>(rows.liveView(entry));
                container && container->container().state == "running") {
                ++running;
                drawn += container->history().size() >= 8;
            }
        return running > 0 && drawn == running;
    };
    if (!waitFor(historyShown, 60000, "the statistics' history")) return 1;
    QTest::qWait(500);
    shoot("history");

    // The project's log window, its services merged, with a search under way.
    app.showProjectLogs(QStringLiteral("shop"));
    if (LogWindow::openWindows().isEmpty()) return std::fprintf(stderr, "no log window\n"), 1;
    LogWindow* logs = LogWindow::openWindows().first();
    logs->move(40, 40);
    if (!waitFor([&] { return logs->buffer().size() >= 30; }, 30000, "the project's log lines")) return 1;
    logs->timestampsBox()->setChecked(true);
    logs->searchField()->setFocus();
    QTest::keyClicks(logs->searchField(), QStringLiteral("checkout"));
    if (!waitFor([&] { return !logs->matches().isEmpty(); }, 5000, "the search's matches")) return 1;
    QTest::qWait(500);
    shown = logs;
    shoot("logs");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (argc != 3) return std::fprintf(stderr, "usage: %s OUTDIR connected|disconnected\n", argv[0]), 2;
    outDir = QString::fromLocal8Bit(argv[1]);
    const QString tour = QString::fromLocal8Bit(argv[2]);

    containers::ContainersAppDelegate delegate;
    if (!delegate.applicationDidFinishLaunching()) return 1;
    delegate.window()->move(40, 40);
    shown = delegate.window();
    ContainersApp& app = *delegate.containers();

    if (tour == QLatin1String("disconnected")) {
        QTest::qWait(1500);
        shoot("disconnected");
        return 0;
    }
    if (!waitFor([&] { return app.connection().isConnected() && !app.rowList().isEmpty(); }, 30000,
                 "the engine"))
        return 1;
    return connectedTour(app);
}
