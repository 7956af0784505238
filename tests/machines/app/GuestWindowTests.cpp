// The machines window on the real runtime: the project's Debian guest (scripts/guest-image), served
// through a local image server, made from the form and booted under QEMU with isolated networking.
// One machine for the whole test: a first boot under TCG costs minutes.
#include "ChildProcess.h"
#include "machines/app/forwards/PortForwardDialog.h"
#include "machines/console/ConsoleServer.h"
#include "machines/library/creation/VMCreation.h"
#include "machines/library/images/CloudImage.h"
#include "machines/runtime/VMScheduler.h"
#include "machines/runtime/qemu/HostForward.h"
#include "machines/runtime/qemu/QemuBackend.h"
#include "machines/runtime/qemu/QemuHost.h"
#include "support/MachinesFixture.h"

#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace tovra;
using namespace tovra::machines;
using namespace tovra::machines::test;
using Kind = VMState::Kind;

namespace {

const QString scripts = QStringLiteral(TOVRA_SOURCE_DIR "/scripts/");

// Processes whose command line mentions `text` (our QEMUs name the test's own folder).
int processesMentioning(const QString& text) {
    int found = 0;
    const QByteArray needle = text.toLocal8Bit();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok || pid == ::getpid()) continue;
        QFile cmdline(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle)) ++found;
    }
    return found;
}

// The process whose command line names `folder`'s disk (our QEMU); 0 when not exactly one does.
QString qemuPid(const QString& folder) {
    QString found;
    const QByteArray needle = QFile::encodeName(folder + QStringLiteral("/disk.img"));
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok || pid == ::getpid()) continue;
        QFile cmdline(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"));
        if (!cmdline.open(QIODevice::ReadOnly) || !cmdline.readAll().contains(needle)) continue;
        if (!found.isEmpty()) return QStringLiteral("0");
        found = entry;
    }
    return found.isEmpty() ? QStringLiteral("0") : found;
}

// The test's own folders, settings with isolated guests, an SSH key in the home, and the project's
// guest served as the "debian-13" download.
struct GuestHome {
    TempDir root;
    QProcess server;
    std::optional<ScopedEnv> vms, config, state, data, home, mirror;
    QString skip;

    GuestHome() {
        if (QStandardPaths::findExecutable(QStringLiteral("qemu-system-x86_64")).isEmpty() ||
            !QemuHost::detect().firmware) {
            skip = QStringLiteral("QEMU or its UEFI firmware is not installed (scripts/setup installs them)");
            return;
        }
        QProcess build;
        build.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        build.start(scripts + QStringLiteral("guest-image"), {QStringLiteral("build")});
        if (!build.waitForFinished(30 * 60 * 1000) || build.exitCode() != 0) {
            skip = QStringLiteral("scripts/guest-image failed (building the guest needs root)");
            return;
        }
        const QString guest =
            QString::fromLocal8Bit(build.readAllStandardOutput()).trimmed().split(u'\n').last().trimmed();
        const QString served = root.filePath(
            QStringLiteral("www") + QUrl(CloudImage::image(QStringLiteral("debian-13"))->source.url).path());
        QDir().mkpath(QFileInfo(served).absolutePath());
        QFile::link(guest + QStringLiteral("/guest.tar.xz"), served);
        tovra::test::endsWithTheTest(server);
        server.start(scripts + QStringLiteral("image-server"), {root.filePath(QStringLiteral("www"))});
        if (!server.waitForReadyRead(30000)) {
            skip = QStringLiteral("scripts/image-server did not start");
            return;
        }
        for (const char* folder : {"home/.ssh", "config", "vms", "state", "data"})
            QDir().mkpath(root.filePath(QString::fromLatin1(folder)));
        root.write(QStringLiteral("config/settings.json"), R"({"vmNetwork": "isolated"})");
        const QString key = root.filePath(QStringLiteral("home/.ssh/id_ed25519"));
        if (QProcess::execute(QStringLiteral("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", key}) !=
            0) {
            skip = QStringLiteral("ssh-keygen failed");
            return;
        }
        const auto set = [&](std::optional<ScopedEnv>& slot, const char* name, const char* folder) {
            slot.emplace(name, QFile::encodeName(root.filePath(QString::fromLatin1(folder))));
        };
        set(vms, "TOVRA_VMS_DIR", "vms");
        set(config, "TOVRA_CONFIG_DIR", "config");
        set(state, "XDG_STATE_HOME", "state");
        set(data, "XDG_DATA_HOME", "data");
        set(home, "HOME", "home");
        mirror.emplace("TOVRA_IMAGE_MIRROR", server.readLine().trimmed());
    }
    ~GuestHome() {
        server.kill();
        server.waitForFinished();
    }
};

// The status line as the form shows it after each report of the pipeline, read once the window
// has taken the report in (both run on the main thread, in the order they were posted).
struct StatusTrail {
    QStringList texts;
    void add(const QString& text) {
        if (texts.isEmpty() || texts.last() != text) texts.append(text);
    }
    // Without the percentages, and with each text once in the order it first came.
    QStringList steps() const {
        static const QRegularExpression percent(QStringLiteral(" \\d+%$"));
        QStringList result;
        for (QString text : texts) {
            text.remove(percent);
            if (!result.contains(text)) result.append(text);
        }
        return result;
    }
    // The percentages shown for `step`, in order.
    QList<int> percents(const QString& step) const {
        QList<int> result;
        for (const QString& text : texts)
            if (text.startsWith(step + u' ') && text.endsWith(u'%'))
                result.append(text.mid(step.size() + 1).chopped(1).toInt());
        return result;
    }
};

} // namespace

TEST(GuestWindow, MakeBootStopAndDeleteAMachineFromTheWindow) {
    GuestHome g;
    if (!g.skip.isEmpty()) GTEST_SKIP() << g.skip.toStdString();

    VMManager manager(QemuBackend::factory());
    MachinesAppDelegate delegate(manager, VMScheduler::system(), MachinesApp::currentHost());
    delegate.setProcessWide(false);
    int terminated = 0;
    delegate.setTerminator([&] { ++terminated; });
    delegate.applicationDidFinishLaunching();
    // The console opens as the program opens it (the machine starts, its console is served), with the
    // terminal window recorded instead of launched.
    QList<QStringList> terminals;
    ConsoleServer::setDesktop({[] {},
                               [&](const QString& title, const QStringList& arguments) {
                                   terminals.append(QStringList{title} + arguments);
                                   return true;
                               }});
    MachinesApp* app = delegate.machines();
    QWidget* window = delegate.window();
    window->resize(920, 560);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const auto cleanup = qScopeGuard([&] {
        // Whatever happened above, no guest of this test outlives it.
        bool done = false;
        manager.stopAll(5, [&] { done = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 60000));
    });

    // The form, by the mouse and the keyboard: a name of our own, the catalogue's Debian 13.
    QTest::mouseClick(app->newButton(), Qt::LeftButton);
    NewVMForm* form = app->form();
    ASSERT_TRUE(form->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->nameField()->hasFocus(); }));
    const QString name = QStringLiteral("win-guest-%1").arg(::getpid());
    form->nameField()->selectAll();
    QTest::keyClicks(QApplication::focusWidget(), name);
    ASSERT_EQ(form->nameField()->text(), name);
    ASSERT_EQ(CloudImage::all().value(form->image()->currentIndex()).id, u"debian-13"_qs);
    EXPECT_EQ(form->status()->text(), QString());

    // What the form shows after each report of the real pipeline.
    StatusTrail trail;
    app->creation().setCreator([&](NewVMForm::Request request, VMLibrary::Progress progress, std::shared_ptr<Cancellation>) -> QCoro::Task<VMConfig> {
        VMLibrary::Progress watched = [&trail, form, progress](const QString& status,
                                                               std::optional<double> fraction) {
            progress(status, fraction);
            QMetaObject::invokeMethod(
                qApp, [&trail, form] { trail.add(form->status()->text()); }, Qt::QueuedConnection);
        };
        return VMLibrary::create(request.name, request.cpus, request.memoryMB, request.diskGB,
                                 request.imageID, std::move(watched));
    });
    QString created, stateWhenMade;
    QObject::connect(app, &MachinesApp::creationFinished, app, [&](const QString& id) {
        created = id;
        if (!app->rows().isEmpty()) stateWhenMade = app->rows().first()->content().state;
    });
    QTest::mouseClick(form->createButton(), Qt::LeftButton);
    trail.add(form->status()->text());
    EXPECT_TRUE(app->creation().isCreating());
    EXPECT_FALSE(form->createButton()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->creation().isCreating(); }, 20 * 60 * 1000))
        << "the creation never ended";
    QCoreApplication::processEvents(); // the last queued reads of the status line
    ASSERT_EQ(created, name) << "the creation failed: " << form->status()->text().toStdString();

    const QString image = CloudImage::image(QStringLiteral("debian-13"))->name;
    EXPECT_EQ(trail.steps(), (QStringList{u"Preparing…"_qs, u"Downloading "_qs + image + u"…"_qs,
                                          u"Unpacking "_qs + image + u"…"_qs, u"Copying disk…"_qs,
                                          u"Writing cloud-init seed…"_qs}))
        << trail.texts.join(u" | "_qs).toStdString();
    const QList<int> downloaded = trail.percents(u"Downloading "_qs + image + u"…"_qs);
    ASSERT_FALSE(downloaded.isEmpty()) << trail.texts.join(u" | "_qs).toStdString();
    EXPECT_TRUE(std::is_sorted(downloaded.begin(), downloaded.end()));

    // Made: the form closes, the new row is selected, and its console opens, which starts it.
    EXPECT_FALSE(form->isVisible());
    ASSERT_EQ(app->rows().size(), 1);
    VMRowView* row = app->rows().first();
    const std::shared_ptr<VMInstance> vm = row->vm();
    EXPECT_EQ(app->selectedID(), name);
    EXPECT_TRUE(row->isSelected());
    ASSERT_EQ(terminals.size(), 1);
    EXPECT_EQ(terminals[0].value(0), name + u" — console"_qs);
    EXPECT_TRUE(terminals[0].contains(u"--console"_qs));
    const QString folder = g.root.filePath(u"vms/"_qs + name);

    // starting → running with its uptime, which the 2-second refresh moves on, then the address
    // once the guest's SSH port answers.
    // While it boots the row names the boot's stage; once the guest shows its login prompt (or
    // SSH answers) it says running.
    EXPECT_TRUE(stateWhenMade.startsWith(u"Starting"_qs)) << stateWhenMade.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->state().kind == Kind::running; }, 120000))
        << "the machine never ran: " << row->content().state.toStdString();
    static const QRegularExpression booting(QStringLiteral("^Starting · [a-zA-Z -]+ · \\d+ (min \\d+ )?s( · slower than usual)?$"));
    // The uptime counts from the start, so a boot slower than a minute shows it in minutes.
    static const QRegularExpression uptime(QStringLiteral("^Running · (\\d+)([sm])$"));
    QStringList stagesShown;
    QRegularExpressionMatch match;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QString state = row->content().state;
            if (booting.match(state).hasMatch() && !stagesShown.contains(state.section(u" · "_qs, 1, 1)))
                stagesShown << state.section(u" · "_qs, 1, 1);
            match = uptime.match(state);
            return match.hasMatch() || !booting.match(state).hasMatch();
        },
        300000));
    ASSERT_TRUE(match.hasMatch()) << row->content().state.toStdString();
    // The boot passed through stages the console shows (the kernel's banner at the least).
    EXPECT_TRUE(stagesShown.contains(u"kernel"_qs) || stagesShown.contains(u"system start"_qs))
        << stagesShown.join(u", "_qs).toStdString();
    EXPECT_TRUE(QFileInfo::exists(folder + u"/boot-times.json"_qs));
    // Where this computer's KVM turned out unable to run guests, the summary says so after the figures.
    EXPECT_TRUE(app->summary()->text().startsWith(u"1 machine · 1 running · QEMU (emulated)"_qs))
        << app->summary()->text().toStdString();
    const QString firstUptime = row->content().state;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            match = uptime.match(row->content().state);
            if (!match.hasMatch()) return false;
            return match.captured(2) == u"s"_qs ? match.captured(1).toInt() >= 4
                                                 : row->content().state != firstUptime;
        },
        75000))
        << "the uptime did not move: " << row->content().state.toStdString();
    static const QRegularExpression address(QStringLiteral("^[^@ ]+@127\\.0\\.0\\.1:\\d+$"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return address.match(row->content().address).hasMatch(); }, 15 * 60 * 1000))
        << "no address: " << row->content().address.toStdString() << ", "
        << row->content().state.toStdString();

    // Deleting a running machine is refused, and nothing changes.
    EXPECT_FALSE(row->content().buttons[3].enabled);
    QString refusal;
    answerNextAlert([&](QMessageBox* alert) {
        refusal = alert->informativeText();
        alert->buttons().first()->click();
    });
    app->actions().deleteVM(vm);
    EXPECT_EQ(refusal, u"Stop it first."_qs);
    EXPECT_EQ(vm->state().kind, Kind::running);
    EXPECT_TRUE(QFileInfo::exists(folder + u"/config.json"_qs));

    // A guest service reached through a forward added while the machine runs, from the row's menu:
    // the suggestions name it (and mark one bound to the guest's loopback), a taken local port is
    // refused, Remove closes it, and after a restart the record opens it again.
    // ssh takes its keys from the account's home, not from HOME: the program's ssh (for the guest's
    // ports) and the test's own get the test's key from a stand-in first on PATH.
    const QString realSSH = QStandardPaths::findExecutable(u"ssh"_qs);
    ASSERT_FALSE(realSSH.isEmpty());
    const QString wrapper = g.root.filePath(u"bin/ssh"_qs);
    QDir().mkpath(g.root.filePath(u"bin"_qs));
    {
        QFile script(wrapper);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexec '" + QFile::encodeName(realSSH) + "' -i '" +
                     QFile::encodeName(g.root.filePath(u"home/.ssh/id_ed25519"_qs)) +
                     "' -o IdentitiesOnly=yes \"$@\"\n");
    }
    QFile::setPermissions(wrapper, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ScopedEnv path("PATH", QFile::encodeName(g.root.filePath(u"bin"_qs)) + ":" + qgetenv("PATH"));
    const auto inGuest = [&](const QString& command) {
        QProcess ssh;
        ssh.setProcessChannelMode(QProcess::MergedChannels);
        ssh.start(wrapper, {u"-o"_qs, u"BatchMode=yes"_qs, u"-o"_qs, u"ConnectTimeout=60"_qs, u"-o"_qs,
                              u"HostKeyAlias=tovra-"_qs + name, u"-o"_qs,
                              u"UserKnownHostsFile="_qs + g.root.filePath(u"vms/known_hosts"_qs), u"-o"_qs,
                              u"StrictHostKeyChecking=yes"_qs, u"-p"_qs, QString::number(vm->sshPort()),
                              vm->config().user + u"@127.0.0.1"_qs, command});
        const bool done = ssh.waitForFinished(180000) && ssh.exitCode() == 0;
        EXPECT_TRUE(done) << ssh.readAll().toStdString();
        return done;
    };
    const QString webServers =
        u"for p in 8000:0.0.0.0 8001:127.0.0.1; do nohup python3 -m http.server ${p%%:*} --bind ${p#*:} "
        "--directory /etc >/dev/null 2>&1 </dev/null & done; sleep 3"_qs;
    // Whether a web page comes back through 127.0.0.1:`port`.
    const auto pageThrough = [](quint16 port) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000)) return false;
        socket.write("GET /hostname HTTP/1.0\r\n\r\n");
        QByteArray answer;
        while (socket.waitForReadyRead(20000)) answer += socket.readAll();
        answer += socket.readAll();
        return answer.startsWith("HTTP/1.0 200");
    };
    ASSERT_TRUE(inGuest(webServers));
    QTest::mouseClick(window->windowHandle(), Qt::RightButton, {}, row->mapTo(window, QPoint(60, 20)));
    QMenu* menu = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->actions().forwardDialog() && app->actions().forwardDialog()->isVisible(); }));
    PortForwardDialog* dialog = app->actions().forwardDialog();
    const auto suggestion = [&](const QString& text) -> QPushButton* {
        for (QPushButton* button : dialog->suggestions())
            if (button->text() == text) return button;
        return nullptr;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return suggestion(u"8000"_qs) && suggestion(u"8000"_qs)->isEnabled(); }, 60000))
        << dialog->status()->text().toStdString();
    ASSERT_TRUE(suggestion(u"8001 · guest's loopback only"_qs));
    EXPECT_FALSE(suggestion(u"8001 · guest's loopback only"_qs)->isEnabled());
    EXPECT_TRUE(suggestion(u"22"_qs));
    QTest::mouseClick(suggestion(u"8000"_qs), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->config().forwards.isEmpty(); }, 10000))
        << dialog->status()->text().toStdString();
    const PortForward web = vm->config().forwards.first();
    EXPECT_EQ(web.guestPort, 8000);
    EXPECT_TRUE(pageThrough(web.hostPort)) << "no page through " << web.text().toStdString();

    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    QTest::mouseClick(dialog->guestField(), Qt::LeftButton);
    QTest::keyClicks(dialog->guestField(), u"8002"_qs);
    dialog->localField()->selectAll();
    QTest::keyClicks(dialog->localField(), QString::number(taken.serverPort()));
    QTest::keyClick(dialog->localField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->isBusy(); }, 10000));
    EXPECT_EQ(dialog->status()->text(),
              QStringLiteral("Port %1 is already in use on this computer.").arg(taken.serverPort()));
    EXPECT_EQ(vm->config().forwards, QList<PortForward>{web});

    ASSERT_EQ(dialog->removeButtons().size(), 1);
    QTest::mouseClick(dialog->removeButtons().first(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->config().forwards.isEmpty(); }, 10000))
        << dialog->status()->text().toStdString();
    EXPECT_FALSE(pageThrough(web.hostPort)) << "still open after Remove";

    // Forwarded again, then kept across a stop and a start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return suggestion(u"8000"_qs) && suggestion(u"8000"_qs)->isEnabled(); }, 60000));
    QTest::mouseClick(suggestion(u"8000"_qs), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->config().forwards.isEmpty(); }, 10000))
        << dialog->status()->text().toStdString();
    const PortForward kept = vm->config().forwards.first();
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app->actions().forwardDialog(); }));
    vm->stop(MachineActions::stopTimeoutSeconds);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->state().kind == Kind::stopped; },
                                int((MachineActions::stopTimeoutSeconds + 10) * 1000)));
    QTest::mouseClick(row, Qt::LeftButton, {}, row->geometry().buttons.at(0).center().toPoint());
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->state().kind == Kind::running; }, 120000))
        << row->content().state.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->address().isEmpty(); }, 15 * 60 * 1000))
        << "no address after the restart";
    // The new QEMU was started with it, and the web server (slow to start on a guest just booted
    // under emulation) answers through it.
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(qemuPid(folder)));
    ASSERT_TRUE(commandLine.open(QIODevice::ReadOnly));
    EXPECT_TRUE(commandLine.readAll().contains("hostfwd=" + HostForward::rule(kept).toUtf8()));
    ASSERT_TRUE(inGuest(webServers));
    EXPECT_TRUE(QTest::qWaitFor([&] { return pageThrough(kept.hostPort); }, 90000))
        << "the kept forward " << kept.text().toStdString() << " did not come back";

    // Space on the selected row: the guest is asked to power off and is off within the stop deadline.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(60, 20));
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, Qt::Key_Space);
    EXPECT_EQ(vm->state().kind, Kind::stopping);
    EXPECT_EQ(row->content().buttons[0].toolTip, u"Force off"_qs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->state().kind == Kind::stopped; },
                                int((MachineActions::stopTimeoutSeconds + 10) * 1000)))
        << "still " << row->content().state.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return processesMentioning(folder + u"/"_qs) == 0; }, 10000))
        << "its QEMU still runs";
    EXPECT_EQ(row->content().state, u"Stopped"_qs);
    // Where this computer's KVM turned out unable to run guests, the summary says so after the figures.
    EXPECT_TRUE(app->summary()->text().startsWith(u"1 machine · 0 running · QEMU (emulated)"_qs))
        << app->summary()->text().toStdString();

    // Deleting the stopped machine moves its folder to the Trash.
    bool answered = false;
    answerNextAlert([&](QMessageBox* alert) {
        answered = true;
        alertButton(alert, u"Delete"_qs)->click();
    });
    QTest::mouseClick(row, Qt::LeftButton, {}, row->geometry().buttons.at(3).center().toPoint());
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered && app->rows().isEmpty(); }, 30000));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QFileInfo::exists(g.root.filePath(u"data/Trash/files/"_qs + name + u"/config.json"_qs)));
    EXPECT_TRUE(app->emptyLabel()->isVisible());
    EXPECT_EQ(terminated, 0);
}
