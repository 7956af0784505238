#pragma once

#include "RealEngine.h"
#include "TempDir.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/EngineConnection.h"
#include "shared/ui/ElidedLabel.h"

#include <QKeyEvent>
#include <QLabel>
#include <QSize>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace tovra::test {

// Keys reach the controller as the program's shell hands them over: every key press in the window
// that no text field takes.
class KeyForwarder : public QObject {
public:
    explicit KeyForwarder(ContainersApp* app) : m_app(app) {}
    bool eventFilter(QObject*, QEvent* event) override {
        return event->type() == QEvent::KeyPress && m_app->handleKey(static_cast<QKeyEvent*>(event));
    }

private:
    ContainersApp* m_app;
};

// What the window's cases on a real engine share: the engine the case's parameter names, its use lock
// held for the whole case and DOCKER_HOST pointed at it, settings of the case's own, and the window on
// that engine with the shell's key handling.
class WindowOnEngine : public ::testing::TestWithParam<QString> {
protected:
    // False when the case is to end: skipped (skipReason says why) or failed.
    bool useEngine() {
        use = std::make_unique<EngineUse>(GetParam());
        if (use->start().outcome == RealEngine::Outcome::unavailable) {
            skipReason = GetParam() + " cannot run on this machine: " + use->start().message;
            return false;
        }
        EXPECT_TRUE(use->isRunning()) << use->start().message.toStdString();
        socket = use->socketPath();
        host = std::make_unique<ScopedEnv>("DOCKER_HOST", ("unix://" + socket).toUtf8());
        return use->isRunning();
    }

    // The window shown at `size`, once it is connected (and, with `tabsEnabled`, once its first lists
    // are in and the tabs can be chosen).
    ContainersApp& openWindow(QSize size, bool tabsEnabled = false) {
        controller = std::make_unique<ContainersApp>(Tab::containers);
        controller->view()->resize(size);
        controller->view()->show();
        keys = std::make_unique<KeyForwarder>(controller.get());
        controller->view()->installEventFilter(keys.get());
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return controller->connection().isConnected() &&
                       (!tabsEnabled || controller->window().tabs()->isEnabled());
            },
            15000))
            << controller->window().summary()->text().toStdString();
        return *controller;
    }

    TempDir settings;
    ScopedEnv config{"TOVRA_CONFIG_DIR", settings.path().toUtf8()};
    std::unique_ptr<EngineUse> use;
    std::unique_ptr<ScopedEnv> host;
    QString socket, skipReason;
    std::unique_ptr<ContainersApp> controller;
    std::unique_ptr<KeyForwarder> keys;
};

} // namespace tovra::test
