#pragma once

#include "FakeBackend.h"
#include "TempDir.h"
#include "machines/app/MachinesApp.h"
#include "machines/app/MachinesAppDelegate.h"
#include "machines/app/VMRowView.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/records/VMConfig.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMManager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <gtest/gtest.h>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

namespace tovra::machines::test {

using tovra::test::ScopedEnv;
using tovra::test::TempDir;

inline VMConfig machineRecord(const QString& id, int diskGB = 20, qint64 created = 1700000000) {
    VMConfig c;
    c.id = id;
    c.name = id;
    c.cpus = 2;
    c.memoryMB = 2048;
    c.diskGB = diskGB;
    c.macAddress = QStringLiteral("52:54:00:12:34:56");
    c.image = QStringLiteral("debian-13");
    c.user = QStringLiteral("ada");
    c.created = QDateTime::fromSecsSinceEpoch(created, Qt::UTC);
    return c;
}

// The machines window as the program builds it, shown under offscreen, on fake back ends and a clock
// the test moves: the window's own menus, key monitor and quit gate, with terminals, consoles and the
// process's end recorded instead of carried out.
struct MachinesWindow {
    TempDir home;
    ScopedEnv vmsEnv{"TOVRA_VMS_DIR", home.filePath(QStringLiteral("vms")).toUtf8()};
    ScopedEnv configEnv{"TOVRA_CONFIG_DIR", home.filePath(QStringLiteral("config")).toUtf8()};
    ScopedEnv stateEnv{"XDG_STATE_HOME", home.filePath(QStringLiteral("state")).toUtf8()};
    ScopedEnv dataEnv{"XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8()};
    FakeBackends backends;
    FakeScheduler scheduler;
    std::unique_ptr<VMManager> manager;
    std::unique_ptr<MachinesAppDelegate> delegate;
    MachinesApp* app = nullptr;
    QDateTime now = QDateTime::currentDateTimeUtc();
    QList<QPair<QString, QStringList>> terminals;
    QStringList consoles;
    int terminated = 0;

    MachinesWindow() {
        QDir().mkpath(home.filePath(QStringLiteral("vms")));
        QDir().mkpath(home.filePath(QStringLiteral("data")));
        // The fake guest is at its login prompt the moment it starts, so its row says running; a
        // test that follows a boot prints the console itself.
        backends.behaviour.bootOutput = "dev login: ";
        manager = std::make_unique<VMManager>(backends.factory(), scheduler);
    }
    ~MachinesWindow() {
        delegate.reset();
        manager.reset();
    }

    // Machines are listed oldest first: each one added is newer than the last. Each has its disk
    // (empty), which the machine's lock takes for every change to the record.
    void add(const QString& id, int diskGB = 20) {
        VMLibrary::save(machineRecord(id, diskGB, 1700000000 + ++added));
        QFile(QDir(VMLibrary::directory()).filePath(id + QStringLiteral("/disk.img")))
            .open(QIODevice::WriteOnly);
    }
    int added = 0;

    // How the machines run on the computer the window is opened on.
    MachinesTexts::Host host{false, true};

    void open() {
        delegate = std::make_unique<MachinesAppDelegate>(*manager, scheduler, host);
        delegate->setProcessWide(false);
        delegate->setTerminator([this] { ++terminated; });
        delegate->applicationDidFinishLaunching();
        app = delegate->machines();
        app->actions().setTerminalLauncher([this](const QString& title, const QStringList& arguments) {
            terminals.append({title, arguments});
            return true;
        });
        app->actions().setConsoleOpener([this](const std::shared_ptr<VMInstance>& vm) { consoles.append(vm->config().id); });
        app->setClock([this] { return now; });
        window()->resize(920, 560);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window()));
    }

    QWidget* window() const { return delegate->window(); }
    std::shared_ptr<VMInstance> vm(const QString& id) const { return manager->instance(id); }
    VMRowView* row(int i) const { return app->rows().at(i); }

    // A click on the middle of a row's button i, where the user's pointer would be.
    void clickButton(int row, int button) {
        VMRowView* r = this->row(row);
        QTest::mouseClick(r, Qt::LeftButton, {}, r->geometry().buttons.at(button).center().toPoint());
    }
    void clickRow(int row) { QTest::mouseClick(this->row(row), Qt::LeftButton, {}, QPoint(60, 20)); }

    bool waitForState(const QString& id, VMState::Kind kind) {
        return QTest::qWaitFor([&] { return vm(id)->state().kind == kind; }, 5000);
    }
};

// Answers the next modal alert once it is on screen: `answer` gets the alert and clicks one of its
// buttons. The call that raises the alert comes after this one.
inline void answerNextAlert(std::function<void(QMessageBox*)> answer) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
        auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!alert || !alert->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        answer(alert);
    });
    timer->start();
}

inline QAbstractButton* alertButton(QMessageBox* alert, const QString& text) {
    for (QAbstractButton* button : alert->buttons())
        if (button->text() == text) return button;
    return nullptr;
}

} // namespace tovra::machines::test
