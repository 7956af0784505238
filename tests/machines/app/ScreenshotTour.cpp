// Walks the machines window through the states the README shows and saves each screen as a PNG:
// empty (no machines), creating (the form with a download under way), form (the form open over a
// list), machines (a list with a running machine and its address) and quit (the question asked when
// machines run). Run by scripts/screenshots on a virtual display with a compositor.
//   tovra-machines-screenshot-tour OUTDIR
// The window and shell are the program's own; the machines' records are real files in the VMs folder
// of the environment, and the running ones run on the test back end, so no guest has to boot.
#include "FakeBackend.h"
#include "WindowShot.h"
#include "machines/app/MachinesApp.h"
#include "machines/app/MachinesAppDelegate.h"
#include "machines/library/VMLibrary.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMManager.h"
#include "machines/runtime/VMScheduler.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <qcoro/qcorosignal.h>

using namespace tovra::machines;
using tovra::machines::test::FakeBackends;

namespace {

QString outDir;
QPointer<QWidget> shown;

void shoot(const QString& name) {
    tovra::test::shootWindow(shown, outDir, name);
}

void save(const QString& name, const QString& image, int cpus, int memoryMB, int diskGB, int daysOld) {
    VMConfig c;
    c.id = name;
    c.name = name;
    c.cpus = cpus;
    c.memoryMB = memoryMB;
    c.diskGB = diskGB;
    c.macAddress = QStringLiteral("52:54:00:3a:%1:%2")
                       .arg(cpus * 11, 2, 10, QLatin1Char('0'))
                       .arg(diskGB, 2, 16, QLatin1Char('0'));
    c.image = image;
    c.user = MachinesApp::loginName();
    c.created = QDateTime::currentDateTimeUtc().addDays(-daysOld);
    VMLibrary::save(c);
}

// A creation that reports a download part-way and then waits for the tour to move on.
class Hold : public QObject {
    Q_OBJECT
signals:
    void released();
};

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // Named as the program names itself (window and alert titles).
    QApplication::setApplicationName(QStringLiteral("TovraMachines"));
    QGuiApplication::setDesktopFileName(QStringLiteral("dev.tovra.Machines"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (argc != 2) return std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]), 2;
    outDir = QString::fromLocal8Bit(argv[1]);
    if (!QDir(VMLibrary::directory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
        return std::fprintf(stderr, "the VMs folder %s is not empty\n", qPrintable(VMLibrary::directory())),
               1;

    FakeBackends backends;
    for (const auto& [id, port] :
         {std::pair{QStringLiteral("web-staging"), 40222}, {QStringLiteral("build-runner"), 40223}}) {
        tovra::machines::test::FakeBehaviour running;
        running.address = QStringLiteral("127.0.0.1:%1").arg(port);
        running.sshPort = quint16(port);
        backends.perMachine.insert(id, running);
    }
    VMManager manager(backends.factory(), VMScheduler::system());
    MachinesAppDelegate delegate(manager, VMScheduler::system(), MachinesApp::currentHost());
    delegate.setProcessWide(false);
    delegate.setTerminator([] {});
    delegate.applicationDidFinishLaunching();
    MachinesApp& app = *delegate.machines();
    app.actions().setConsoleOpener([](const std::shared_ptr<VMInstance>&) {});
    delegate.window()->resize(920, 560);
    delegate.window()->move(40, 40);
    shown = delegate.window();
    QTest::qWait(1000);
    shoot(QStringLiteral("machines-empty"));

    // The form with a download under way.
    Hold hold;
    app.creation().setCreator([&hold](NewVMForm::Request, VMLibrary::Progress progress, std::shared_ptr<Cancellation>) -> QCoro::Task<VMConfig> {
        progress(QStringLiteral("Downloading Debian 13 (trixie)…"), 0.42);
        co_await qCoro(&hold, &Hold::released);
        throw std::runtime_error("The download was cancelled.");
    });
    QTest::mouseClick(app.newButton(), Qt::LeftButton);
    app.form()->nameField()->setText(QStringLiteral("dev-server"));
    QTest::mouseClick(app.form()->createButton(), Qt::LeftButton);
    QTest::qWait(300);
    shoot(QStringLiteral("machines-creating"));
    emit hold.released();
    if (!QTest::qWaitFor([&] { return !app.creation().isCreating(); }, 5000))
        return std::fprintf(stderr, "the creation did not end\n"), 1;
    QTest::mouseClick(app.form()->cancelButton(), Qt::LeftButton);

    // A list: two running machines with their addresses, the rest stopped.
    save(QStringLiteral("web-staging"), QStringLiteral("debian-13"), 2, 2048, 20, 9);
    save(QStringLiteral("build-runner"), QStringLiteral("ubuntu-24.04"), 4, 8192, 60, 6);
    save(QStringLiteral("db-test"), QStringLiteral("debian-12"), 2, 4096, 40, 4);
    save(QStringLiteral("fedora-sandbox"), QStringLiteral("fedora"), 2, 2048, 20, 2);
    save(QStringLiteral("scratch"), QStringLiteral("ubuntu-26.04"), 1, 1024, 10, 1);
    app.reload();
    // Uptimes as after a while of work.
    app.setClock([] { return QDateTime::currentDateTimeUtc().addSecs(47 * 60 + 12); });
    for (const QString& id : {QStringLiteral("web-staging"), QStringLiteral("build-runner")})
        if (const auto vm = manager.instance(id)) vm->start();
    if (!QTest::qWaitFor([&] { return manager.instance(QStringLiteral("build-runner"))->state().isActive(); },
                         5000))
        return std::fprintf(stderr, "the machines did not start\n"), 1;
    if (const auto vm = manager.instance(QStringLiteral("web-staging"))) app.select(vm);
    QTest::qWait(2500); // a refresh with the addresses
    shoot(QStringLiteral("machines"));

    QTest::mouseClick(app.newButton(), Qt::LeftButton);
    QTest::qWait(300);
    shoot(QStringLiteral("machines-form"));
    QTest::mouseClick(app.form()->cancelButton(), Qt::LeftButton);

    // The question before quitting with machines running, answered with Cancel once it is on screen.
    QTimer::singleShot(1500, [&delegate] {
        if (QMessageBox* alert = delegate.quitAlert()) {
            shoot(QStringLiteral("machines-quit"));
            alert->reject();
        }
    });
    delegate.requestQuit();
    QTest::qWait(2000);

    bool stopped = false;
    manager.stopAll(5, [&] { stopped = true; });
    return QTest::qWaitFor([&] { return stopped; }, 10000) ? 0 : 1;
}

#include "ScreenshotTour.moc"
