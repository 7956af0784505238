// "Forward a Port…" from a row's menu, driven by the pointer and the keyboard on the shown window,
// with the guest's ports read by a stand-in ssh first on PATH and forwards made by the fake run.
#include "../support/MachinesFixture.h"
#include "machines/app/forwards/PortForwardDialog.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTcpServer>
#include <csignal>

using namespace tovra::machines;
using namespace tovra::machines::test;

namespace {

// What the stand-in ssh prints: a web server on all addresses (8000, in both tables), a database on
// the guest's loopback only (5432), and sshd.
const QByteArray guestTables =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
    "   1: 0100007F:1538 00000000:0000 0A 00000000:00000000 00:00000000 00000000   105        0 2 1\n"
    "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3 1\n"
    "   3: 0F02000A:0016 0202000A:D4E2 01 00000000:00000000 00:00000000 00000000     0        0 4 1\n"
    "  sl  local_address                         remote_address                        st\n"
    "   0: 00000000000000000000000000000000:1F40 00000000000000000000000000000000:0000 0A 0 0 0\n";

struct ForwardWindow : MachinesWindow {
    TempDir bin;
    std::optional<ScopedEnv> path;

    ForwardWindow() {
        const QString ssh =
            bin.write(QStringLiteral("ssh"), "#!/bin/sh\n"
                                             "printf '%s' \"$*\" > \"$(dirname \"$0\")/args\"\n"
                                             "cat \"$(dirname \"$0\")/tables\"\n");
        QFile::setPermissions(ssh, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        bin.write(QStringLiteral("tables"), guestTables);
        path.emplace("PATH", QFile::encodeName(bin.path()) + ":" + qgetenv("PATH"));
        backends.behaviour.address = QStringLiteral("127.0.0.1:40022");
        backends.behaviour.sshPort = 40022;
    }

    // Right click on the row, then the menu's second item by the keyboard.
    PortForwardDialog* openFromTheMenu(int rowIndex) {
        VMRowView* r = row(rowIndex);
        QTest::mouseClick(window()->windowHandle(), Qt::RightButton, {}, r->mapTo(window(), QPoint(60, 20)));
        QMenu* menu = nullptr;
        if (!QTest::qWaitFor(
                [&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }))
            return nullptr;
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
        if (!QTest::qWaitFor([&] { return app->actions().forwardDialog() && app->actions().forwardDialog()->isVisible(); }))
            return nullptr;
        return app->actions().forwardDialog();
    }
};

QPushButton* suggestion(PortForwardDialog* dialog, const QString& text) {
    for (QPushButton* button : dialog->suggestions())
        if (button->text() == text) return button;
    return nullptr;
}

} // namespace

TEST(PortForwardDialog, SuggestsTheGuestsPortsForwardsOneInAClickAndRemovesIt) {
    ForwardWindow w;
    w.add(u"web"_qs);
    w.open();
    w.vm(u"web"_qs)->start();
    ASSERT_TRUE(w.waitForState(u"web"_qs, VMState::Kind::running));

    PortForwardDialog* dialog = w.openFromTheMenu(0);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->suggestions().size() == 3; }))
        << dialog->status()->text().toStdString();
    QStringList shown;
    for (QPushButton* button : dialog->suggestions())
        shown << button->text();
    EXPECT_EQ(shown, (QStringList{u"22"_qs, u"5432 · guest's loopback only"_qs, u"8000"_qs}));
    EXPECT_FALSE(suggestion(dialog, u"5432 · guest's loopback only"_qs)->isEnabled());
    // The guest was asked over the machine's own forwarded SSH port, never interactively.
    QFile args(w.bin.filePath(u"args"_qs));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    const QByteArray asked = args.readAll();
    EXPECT_TRUE(asked.contains("BatchMode=yes")) << asked.toStdString();
    EXPECT_TRUE(asked.contains("-p 40022")) << asked.toStdString();
    EXPECT_TRUE(asked.endsWith("cat /proc/net/tcp /proc/net/tcp6 2>/dev/null")) << asked.toStdString();

    // One click on the web server's port forwards it on the local port proposed for it.
    QTest::mouseClick(suggestion(dialog, u"8000"_qs), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.vm(u"web"_qs)->config().forwards.isEmpty(); }))
        << dialog->status()->text().toStdString();
    const PortForward made = w.vm(u"web"_qs)->config().forwards.first();
    EXPECT_EQ(made.guestPort, 8000);
    EXPECT_NE(made.hostPort, 0);
    EXPECT_EQ(w.backends.last(u"web"_qs)->forwards, QList<PortForward>{made});
    EXPECT_EQ(VMLibrary::all().first().forwards, QList<PortForward>{made});
    EXPECT_TRUE(dialog->status()->text().startsWith(u"Forwarded: 127.0.0.1:"_qs))
        << dialog->status()->text().toStdString();
    ASSERT_EQ(dialog->removeButtons().size(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QPushButton* again = suggestion(dialog, u"8000"_qs);
        return again && !again->isEnabled();
    })) << "a forwarded port is still offered";

    // Typed by hand: another guest port on the local port already taken is refused, nothing changes.
    QTest::mouseClick(dialog->guestField(), Qt::LeftButton);
    QTest::keyClicks(dialog->guestField(), u"9000"_qs);
    EXPECT_FALSE(dialog->localField()->text().isEmpty()) << "no local port proposed";
    dialog->localField()->selectAll();
    QTest::keyClicks(dialog->localField(), QString::number(made.hostPort));
    QTest::keyClick(dialog->localField(), Qt::Key_Return);
    EXPECT_EQ(dialog->status()->text(),
              QStringLiteral("Port %1 already forwards to the guest's port 8000.").arg(made.hostPort));
    EXPECT_EQ(w.vm(u"web"_qs)->config().forwards.size(), 1);

    // Remove closes it and drops it from the record.
    QTest::mouseClick(dialog->removeButtons().first(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.vm(u"web"_qs)->config().forwards.isEmpty(); }));
    EXPECT_TRUE(w.backends.last(u"web"_qs)->forwards.isEmpty());
    EXPECT_TRUE(VMLibrary::all().first().forwards.isEmpty());
    EXPECT_TRUE(dialog->removeButtons().isEmpty());

    // Once the machine stops, nothing can be forwarded and the dialog says why.
    w.vm(u"web"_qs)->forceStop();
    ASSERT_TRUE(w.waitForState(u"web"_qs, VMState::Kind::stopped));
    EXPECT_FALSE(dialog->forwardButton()->isEnabled());
    EXPECT_TRUE(dialog->suggestions().isEmpty());
    EXPECT_EQ(dialog->status()->text(), u"web is not running: start it to forward a port."_qs);
}

// Whatever the guest answers, the program holding every running machine holds at most a bounded
// part of it: a guest that prints without end is cut off at once, and thousands of listening ports
// make a bounded number of buttons.
TEST(PortForwardDialog, AGuestsAnswerIsBoundedInBytesAndInSuggestions) {
    ForwardWindow w;
    w.add(u"web"_qs);
    w.open();
    w.vm(u"web"_qs)->start();
    ASSERT_TRUE(w.waitForState(u"web"_qs, VMState::Kind::running));

    // 3000 ports listening on all addresses: about 450 KB of tables, all of it read.
    QByteArray many = "  sl  local_address rem_address   st\n";
    for (int port = 10000; port < 13000; ++port)
        many += QByteArray("   0: 00000000:") + QByteArray::number(port, 16).toUpper() +
                " 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n";
    w.bin.write(QStringLiteral("tables"), many);
    PortForwardDialog* dialog = w.openFromTheMenu(0);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->suggestions().isEmpty(); }, 10000))
        << dialog->suggestionsTitle()->text().toStdString();
    EXPECT_EQ(dialog->suggestions().size(), PortForwardDialog::maxSuggestions);
    EXPECT_EQ(dialog->suggestions().first()->text(), u"10000"_qs);
    EXPECT_EQ(dialog->suggestionsTitle()->text(),
              QStringLiteral(
                  "Listening in the guest (click to forward; the first %1 of 3000 ports, type any other):")
                  .arg(PortForwardDialog::maxSuggestions));

    // A guest that never stops printing: cut off past the bound, long before the read's time is up,
    // and its ssh ended.
    const QString ssh =
        w.bin.write(QStringLiteral("ssh"), "#!/bin/sh\n"
                                           "echo $$ > \"$(dirname \"$0\")/pid\"\n"
                                           "exec yes '   0: 00000000:1F40 00000000:0000 0A'\n");
    QFile::setPermissions(ssh, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QElapsedTimer took;
    took.start();
    dialog->rescan();
    const QString cut =
        u"The guest's listening ports could not be read: the guest answered with more than 1 MiB, "
        "far more than its port tables; reading stopped"_qs;
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->suggestionsTitle()->text() == cut; }, 10000))
        << dialog->suggestionsTitle()->text().toStdString();
    EXPECT_LT(took.elapsed(), GuestPortScan::limitMs / 2);
    EXPECT_TRUE(dialog->suggestions().isEmpty());
    QFile pidFile(w.bin.filePath(u"pid"_qs));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    bool ok = false;
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt(&ok));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(pid, 0) != 0; }, 5000)) << "the guest's ssh still runs";
}

TEST(PortForwardDialog, ProposesTheGuestsOwnNumberWhenFreeElseAnotherFreePort) {
    QTcpServer held;
    ASSERT_TRUE(held.listen(QHostAddress::LocalHost, 0));
    const quint16 busy = held.serverPort();
    const quint16 forBusy = PortForwardDialog::proposedLocalPort(busy, {});
    EXPECT_NE(forBusy, busy);
    EXPECT_NE(forBusy, 0);
    // A privileged guest port gets an unprivileged local one.
    EXPECT_GE(PortForwardDialog::proposedLocalPort(80, {}), 1024);
    held.close();
    EXPECT_EQ(PortForwardDialog::proposedLocalPort(busy, {}), busy);
    // A port another forward of the machine keeps is not offered, even while the machine is off.
    EXPECT_NE(PortForwardDialog::proposedLocalPort(busy, {{1, busy}}), busy);
}

// Forwarding the guest's loopback-only port said "now reaches the guest" and curl got a reset: it is
// refused with the reason. A kept forward whose local port another program held at the start was
// listed as open: it says it is not, and offers a free port, which one click moves it to.
TEST(PortForwardDialog, RefusesTheGuestsLoopbackAndMarksAForwardLeftOutAtTheStart) {
    ForwardWindow w;
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost));
    const quint16 taken = other.serverPort();
    VMConfig record = machineRecord(u"web"_qs);
    record.forwards = {PortForward{8000, taken}};
    VMLibrary::save(record);
    w.backends.behaviour.takenAtStart = {taken};
    w.open();
    w.vm(u"web"_qs)->start();
    ASSERT_TRUE(w.waitForState(u"web"_qs, VMState::Kind::running));

    PortForwardDialog* dialog = w.openFromTheMenu(0);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->suggestions().size() == 3; }));
    ASSERT_EQ(dialog->forwardLines().size(), 1);
    EXPECT_EQ(dialog->forwardLines().first()->text(),
              QStringLiteral("127.0.0.1:%1 → 8000 — not open: port %1 is in use on this computer").arg(taken));
    ASSERT_EQ(dialog->moveButtons().size(), 1);
    QPushButton* move = dialog->moveButtons().first();
    const quint16 offered = quint16(move->text().section(u' ', -1).toUInt());
    EXPECT_EQ(move->text(), QStringLiteral("Use Port %1").arg(offered));
    EXPECT_NE(offered, taken);

    // Typed by hand, the database on the guest's loopback is refused with the reason.
    QTest::mouseClick(dialog->guestField(), Qt::LeftButton);
    QTest::keyClicks(dialog->guestField(), u"5432"_qs);
    QTest::keyClick(dialog->guestField(), Qt::Key_Return);
    EXPECT_TRUE(dialog->status()->text().startsWith(
        u"The guest's port 5432 listens only on the guest's own loopback (127.0.0.1), which a forward cannot reach."_qs))
        << dialog->status()->text().toStdString();
    EXPECT_EQ(w.vm(u"web"_qs)->config().forwards, record.forwards);
    EXPECT_TRUE(w.backends.last(u"web"_qs)->forwards.isEmpty());

    // Moved to the port offered: open now, and kept there for later starts.
    QTest::mouseClick(move, Qt::LeftButton);
    const QList<PortForward> moved{PortForward{8000, offered}};
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.vm(u"web"_qs)->config().forwards == moved && !dialog->isBusy(); }))
        << dialog->status()->text().toStdString();
    EXPECT_EQ(w.backends.last(u"web"_qs)->forwards, moved);
    EXPECT_EQ(VMLibrary::all().first().forwards, moved);
    ASSERT_EQ(dialog->forwardLines().size(), 1);
    EXPECT_EQ(dialog->forwardLines().first()->text(), moved.first().text());
    EXPECT_TRUE(dialog->moveButtons().isEmpty());
    EXPECT_EQ(dialog->status()->text(), u"Forwarded: "_qs + moved.first().text() + u" now reaches the guest, here and at every start."_qs);
}
