// `tovra vm start|stop|list|open` with the real TovraMachines as the machines' one owner: started in
// the background by the first command that needs it, found again by the next.
#include "TovraProcess.h"
#include "machines/library/records/MachineLock.h"
#include "machines/library/records/RunFiles.h"
#include "machines/library/records/VMConfig.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace tovra::machines;
using namespace tovra::test;

namespace {

// The process holding the VMs folder's lock, from the kernel's lock table; 0 when none.
qint64 lockHolder(const QString& vms) {
    struct stat info {};
    if (::stat(QFile::encodeName(vms + "/.lock").constData(), &info) != 0) return 0;
    QFile locks("/proc/locks");
    if (!locks.open(QIODevice::ReadOnly)) return 0;
    const QByteArray wanted = QByteArray::number(major(info.st_dev), 16).rightJustified(2, '0') + ':' +
                              QByteArray::number(minor(info.st_dev), 16).rightJustified(2, '0') + ':' +
                              QByteArray::number(qulonglong(info.st_ino));
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields.at(1) == "FLOCK" && fields.at(5) == wanted) return fields.at(4).toLongLong();
    }
    return 0;
}

class CliMachineOwner : public ::testing::Test {
protected:
    void SetUp() override {
        m_vms = m_tovra.home() + "/vms";
        m_tovra.env().insert("TOVRA_VMS_DIR", m_vms);
        m_tovra.env().remove("DISPLAY");
        m_tovra.env().remove("WAYLAND_DISPLAY");
        m_tovra.env().remove("QT_QPA_PLATFORM");
        // No session bus: the settings notice is simply not heard.
        m_tovra.env().insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
        // A record without a disk: QEMU is never reached, the start fails in the owner's own words.
        VMConfig config{"nodisk", "nodisk", 1, 512, 1, "52:54:00:12:34:57", "debian-13", "dev",
                        QDateTime::fromString("2026-01-31T09:15:00Z", Qt::ISODate), {}};
        QDir().mkpath(m_vms + "/nodisk");
        QFile file(m_vms + "/nodisk/config.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(config.toJSON());
    }
    void TearDown() override {
        // The owner this test started ends the way a logout ends it.
        if (const qint64 pid = lockHolder(m_vms); pid > 0) {
            ::kill(pid_t(pid), SIGTERM);
            EXPECT_TRUE(QTest::qWaitFor([&] { return lockHolder(m_vms) == 0; }, 20000));
        }
    }

    TovraProcess m_tovra;
    QString m_vms;
};

TEST_F(CliMachineOwner, StartBringsUpOneOwnerInTheBackgroundAndLaterCommandsUseIt) {
    ASSERT_EQ(lockHolder(m_vms), 0);
    // Nothing owns the folder: the records speak, and stopping a machine nobody runs is done already.
    const TovraRun stopped = m_tovra.run({"vm", "stop", "nodisk"});
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.out, "nodisk\n");
    EXPECT_EQ(lockHolder(m_vms), 0) << "stop must not start an owner";

    const TovraRun first = m_tovra.run({"vm", "start", "nodisk"});
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.out, QString());
    EXPECT_TRUE(first.err.startsWith("Started Tovra Machines in the background\n")) << first.err.toStdString();
    EXPECT_TRUE(first.err.contains("tovra: nodisk: ")) << first.err.toStdString();
    const qint64 owner = lockHolder(m_vms);
    ASSERT_GT(owner, 0);
    QFile command(QString("/proc/%1/cmdline").arg(owner));
    ASSERT_TRUE(command.open(QIODevice::ReadOnly));
    EXPECT_EQ(command.readAll().split('\0').value(1), "--background");

    const TovraRun second = m_tovra.run({"vm", "start", "nodisk"});
    EXPECT_EQ(second.status, 1);
    EXPECT_FALSE(second.err.contains("Started Tovra Machines")) << second.err.toStdString();
    EXPECT_EQ(lockHolder(m_vms), owner);

    // The live state, with the owner's reason.
    const TovraRun list = m_tovra.run({"vm", "list", "--json"});
    EXPECT_EQ(list.status, 0);
    const QJsonObject record = QJsonDocument::fromJson(list.out.toUtf8()).object();
    EXPECT_EQ(record.value("state").toString(), "failed");
    EXPECT_FALSE(record.value("message").toString().isEmpty());
    EXPECT_TRUE(first.err.contains(record.value("message").toString())) << first.err.toStdString();

    EXPECT_EQ(m_tovra.run({"vm", "open"}).status, 0);
    EXPECT_EQ(m_tovra.run({"vm", "stop", "nodisk"}).out, "nodisk\n");
    EXPECT_EQ(lockHolder(m_vms), owner);
}

// The record on disk now.
VMConfig recordIn(const QString& vms, const QString& id) {
    QFile file(vms + "/" + id + "/config.json");
    if (!file.open(QIODevice::ReadOnly)) return {};
    return VMConfig::fromJSON(file.readAll()).value_or(VMConfig{});
}

TEST_F(CliMachineOwner, ChangesToAStoppedMachineGoThroughTheOwnerWhichKeepsTheNewestRecord) {
    // Without a disk QEMU is never reached: the run fails at once in the owner's words, also
    // when it was asked to leave the disk unchanged.
    const TovraRun noSave = m_tovra.run({"vm", "start", "nodisk", "--no-save"});
    EXPECT_EQ(noSave.status, 1);
    EXPECT_TRUE(noSave.err.contains("Starting nodisk without saving changes…")) << noSave.err.toStdString();
    EXPECT_TRUE(noSave.err.contains("tovra: nodisk: ")) << noSave.err.toStdString();
    ASSERT_GT(lockHolder(m_vms), 0);

    // The machine has its disk now; tovra grows it under the machine's lock while the owner holds
    // the same machine, stopped, in memory.
    QFile disk(m_vms + "/nodisk/disk.img");
    ASSERT_TRUE(disk.open(QIODevice::WriteOnly));
    ASSERT_TRUE(disk.resize(qint64(1) << 30));
    disk.close();
    const TovraRun resized = m_tovra.run({"vm", "resize", "nodisk", "3"});
    ASSERT_EQ(resized.status, 0) << resized.err.toStdString();
    EXPECT_EQ(recordIn(m_vms, "nodisk").diskGB, 3);

    // The owner makes the forward change; the record it writes keeps the new size.
    const TovraRun forward = m_tovra.run({"vm", "forward", "nodisk", "8080", "18080"});
    EXPECT_EQ(forward.status, 0) << forward.err.toStdString();
    EXPECT_EQ(forward.out, "127.0.0.1:18080\n");
    EXPECT_EQ(recordIn(m_vms, "nodisk").forwards, (QList<PortForward>{{8080, 18080}}));
    EXPECT_EQ(recordIn(m_vms, "nodisk").diskGB, 3);
    const TovraRun twice = m_tovra.run({"vm", "forward", "nodisk", "8081", "18080"});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, "tovra: Port 18080 already forwards to the guest's port 8080\n");

    const TovraRun unforward = m_tovra.run({"vm", "unforward", "nodisk", "18080"});
    EXPECT_EQ(unforward.status, 0) << unforward.err.toStdString();
    EXPECT_TRUE(recordIn(m_vms, "nodisk").forwards.isEmpty());
    EXPECT_EQ(recordIn(m_vms, "nodisk").diskGB, 3);
}

// A run without saving changes, on the stand-in QEMU first on the owner's PATH: the list says so,
// and a plain start is refused rather than passing for a run that keeps its work.
TEST_F(CliMachineOwner, ARunWithoutSavingChangesShowsInTheListAndRefusesAPlainStart) {
    const QString bin = m_tovra.home() + "/bin";
    QDir().mkpath(bin);
    ASSERT_TRUE(QFile::link(TOVRA_SOURCE_DIR "/tests/machines/runtime/support/fake-qemu.py",
                            bin + "/qemu-system-x86_64"));
    m_tovra.env().insert("PATH", bin + ":" + m_tovra.env().value("PATH"));
    // The stand-in opens no network, but the record runs as every test's guest does.
    QDir().mkpath(m_tovra.home() + "/config");
    QFile settings(m_tovra.home() + "/config/settings.json");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(R"({"vmNetwork": "isolated"})");
    settings.close();
    QFile disk(m_vms + "/nodisk/disk.img");
    ASSERT_TRUE(disk.open(QIODevice::WriteOnly));
    ASSERT_TRUE(disk.resize(qint64(1) << 20));
    disk.close();

    const TovraRun started = m_tovra.run({"vm", "start", "nodisk", "--no-save"});
    ASSERT_EQ(started.status, 0) << started.err.toStdString();
    EXPECT_EQ(started.out, "nodisk\n");

    const TovraRun json = m_tovra.run({"vm", "list", "--json"});
    EXPECT_EQ(json.status, 0) << json.err.toStdString();
    const QJsonObject record = QJsonDocument::fromJson(json.out.toUtf8()).object();
    EXPECT_EQ(record.value("state").toString(), "running");
    EXPECT_TRUE(record.value("discardsChanges").toBool()) << json.out.toStdString();
    const TovraRun table = m_tovra.run({"vm", "list"});
    EXPECT_TRUE(table.out.contains("nodisk  running (no save)  ")) << table.out.toStdString();

    const TovraRun plain = m_tovra.run({"vm", "start", "nodisk"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out, QString());
    EXPECT_TRUE(
        plain.err.endsWith("tovra: nodisk is already running without saving changes: stop it, then start it "
                           "again to keep what it writes.\n"))
        << plain.err.toStdString();
    // Asked the same way again, it is what it was asked to be.
    EXPECT_EQ(m_tovra.run({"vm", "start", "nodisk", "--no-save"}).status, 0);

    EXPECT_EQ(m_tovra.run({"vm", "stop", "nodisk", "--force"}).status, 0);
    const TovraRun after = m_tovra.run({"vm", "list", "--json"});
    const QJsonObject stopped = QJsonDocument::fromJson(after.out.toUtf8()).object();
    EXPECT_EQ(stopped.value("state").toString(), "stopped");
    EXPECT_FALSE(stopped.value("discardsChanges").toBool());
}

// `vm start --wait ssh --timeout`: a guest whose SSH server never answers (the stand-in QEMU has
// none) ends the wait at the bound, with what it waited for; a bound that is no number is a usage
// error before anything starts.
TEST_F(CliMachineOwner, StartWaitGivesUpAtItsTimeoutAndSaysWhatItWaitedFor) {
    const TovraRun wrong = m_tovra.run({"vm", "start", "nodisk", "--wait", "ssh", "--timeout", "soon"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_TRUE(wrong.err.startsWith("tovra: --timeout takes a number of seconds from 1 to 86400\n")) << wrong.err.toStdString();
    const TovraRun alone = m_tovra.run({"vm", "start", "nodisk", "--timeout", "5"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_TRUE(alone.err.startsWith("tovra: --timeout goes with --wait\n")) << alone.err.toStdString();
    EXPECT_EQ(lockHolder(m_vms), 0) << "a usage error starts nothing";

    const QString bin = m_tovra.home() + "/bin";
    QDir().mkpath(bin);
    ASSERT_TRUE(QFile::link(TOVRA_SOURCE_DIR "/tests/machines/runtime/support/fake-qemu.py",
                            bin + "/qemu-system-x86_64"));
    m_tovra.env().insert("PATH", bin + ":" + m_tovra.env().value("PATH"));
    QDir().mkpath(m_tovra.home() + "/config");
    QFile settings(m_tovra.home() + "/config/settings.json");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(R"({"vmNetwork": "isolated"})");
    settings.close();
    QFile disk(m_vms + "/nodisk/disk.img");
    ASSERT_TRUE(disk.open(QIODevice::WriteOnly));
    ASSERT_TRUE(disk.resize(qint64(1) << 20));
    disk.close();

    QElapsedTimer clock;
    clock.start();
    const TovraRun waited = m_tovra.run({"vm", "start", "nodisk", "--wait", "ssh", "--timeout", "3"}, 60000);
    EXPECT_EQ(waited.status, 1) << waited.err.toStdString();
    EXPECT_EQ(waited.out, QString());
    EXPECT_TRUE(waited.err.contains(QRegularExpression("tovra: nodisk: waited 3 s for (nodisk's SSH server to answer|QEMU to come "
                                                       "up); it is still starting \\(tovra vm stop nodisk stops it\\)\n$")))
        << waited.err.toStdString();
    // Well short of the minutes the wait takes unbounded, started owner included.
    EXPECT_LT(clock.elapsed(), 40000);
    EXPECT_EQ(m_tovra.run({"vm", "stop", "nodisk", "--force"}).status, 0);
}

// `tovra vm forward` while another tovra restores the machine (here the test holds the machine's
// lock as the restore does): the owner refuses in the lock's words, and the command neither says the
// forward opens at the next start nor leaves it in the record the restore is about to replace.
TEST_F(CliMachineOwner, AForwardDuringAnOperationOnTheMachineIsRefusedInItsWords) {
    ASSERT_EQ(m_tovra.run({"vm", "start", "nodisk"}).status, 1); // no disk: the owner stays up
    ASSERT_GT(lockHolder(m_vms), 0);
    QFile disk(m_vms + "/nodisk/disk.img");
    ASSERT_TRUE(disk.open(QIODevice::WriteOnly));
    disk.close();
    {
        const MachineLock restore(m_vms + "/nodisk", "nodisk");
        const TovraRun forward = m_tovra.run({"vm", "forward", "nodisk", "80", "18081"});
        EXPECT_EQ(forward.status, 1);
        EXPECT_EQ(forward.out, QString());
        EXPECT_EQ(forward.err, "tovra: Another operation on nodisk is under way.\n");
        EXPECT_TRUE(recordIn(m_vms, "nodisk").forwards.isEmpty());
    }
    const TovraRun forward = m_tovra.run({"vm", "forward", "nodisk", "80", "18081"});
    EXPECT_EQ(forward.status, 0) << forward.err.toStdString();
    EXPECT_EQ(recordIn(m_vms, "nodisk").forwards, (QList<PortForward>{{80, 18081}}));
}

// Whether `pid` runs (a zombie its new parent has not reaped yet has ended).
bool alive(qint64 pid) {
    QFile stat("/proc/" + QString::number(pid) + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end > 0 && line.mid(end + 2, 1) != "Z";
}

// A kill of the owner never pulls a guest's power (here the stand-in for QEMU): tovra still sees the
// guest running with no owner, the next owner (started by the next command that needs one) takes the
// same QEMU over and serves its console with what it wrote meanwhile, and `vm stop` with no owner
// left stops it through a new one instead of calling it stopped.
TEST_F(CliMachineOwner, AGuestOutlivesAKilledOwnerAndTheNextOwnerTakesItOver) {
    const QString home = m_tovra.home();
    QDir().mkpath(home + "/bin");
    QDir().mkpath(home + "/config");
    {
        QFile qemu(home + "/bin/qemu-system-x86_64");
        ASSERT_TRUE(qemu.open(QIODevice::WriteOnly));
        qemu.write("#!/bin/sh\nexec python3 " TOVRA_SOURCE_DIR
                   "/tests/machines/runtime/support/fake-qemu.py \"$@\"\n");
        qemu.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile settings(home + "/config/settings.json");
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(R"({"vmNetwork": "isolated"})");
    }
    m_tovra.env().insert("PATH", home + "/bin:" + m_tovra.env().value("PATH"));
    m_tovra.env().insert("FAKE_QEMU_MODE", "chatty");
    VMConfig config{"box",       "box", 1,
                    512,         1,     "52:54:00:12:34:58",
                    "debian-13", "dev", QDateTime::fromString("2026-01-31T09:15:00Z", Qt::ISODate),
                    {}};
    QDir().mkpath(m_vms + "/box");
    QFile record(m_vms + "/box/config.json");
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    record.write(config.toJSON());
    record.close();
    QFile disk(m_vms + "/box/disk.img");
    ASSERT_TRUE(disk.open(QIODevice::WriteOnly));
    ASSERT_TRUE(disk.resize(1 << 20));
    disk.close();

    const auto state = [&] {
        const TovraRun list = m_tovra.run({"vm", "list", "--json"});
        for (const QString& line : list.out.split('\n'))
            if (QJsonDocument::fromJson(line.toUtf8()).object().value("id").toString() == "box")
                return QJsonDocument::fromJson(line.toUtf8()).object().value("state").toString();
        return QString();
    };
    const QString runRecord =
        home + "/run/tovra/" + tovra::machines::RunFiles::vmsFolderTag(m_vms) + "-box.run";
    const auto qemuPid = [&] {
        QFile file(runRecord);
        return file.open(QIODevice::ReadOnly)
                   ? QJsonDocument::fromJson(file.readAll()).object().value("pid").toInteger()
                   : 0;
    };
    const auto console = [&](const QByteArray& wanted) {
        QProcess client;
        client.setProcessEnvironment(m_tovra.env());
        client.start(TovraProcess::program(), {"vm", "console", "box"});
        QByteArray seen;
        const bool found = QTest::qWaitFor(
            [&] {
                client.waitForReadyRead(50);
                seen += client.readAllStandardOutput();
                return seen.contains(wanted);
            },
            20000);
        client.kill();
        client.waitForFinished();
        EXPECT_TRUE(found) << seen.toStdString() << client.readAllStandardError().toStdString();
        return seen;
    };

    const TovraRun started = m_tovra.run({"vm", "start", "box"});
    ASSERT_EQ(started.status, 0) << started.err.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state() == "running"; }, 20000));
    const qint64 qemu = qemuPid();
    ASSERT_GT(qemu, 0);
    // The owner has no window: the console is served because the command asked for it.
    const QByteArray before = console("tick 2\r\n");
    EXPECT_TRUE(before.contains("fake guest: booted")) << before.toStdString();

    const auto killOwner = [&] {
        const qint64 owner = lockHolder(m_vms);
        ASSERT_GT(owner, 0);
        ASSERT_EQ(::kill(pid_t(owner), SIGKILL), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return lockHolder(m_vms) == 0; }, 10000));
    };
    killOwner();
    QTest::qWait(1000); // a parent-death signal would have ended it by now
    ASSERT_TRUE(alive(qemu)) << "the guest lost its power with its owner";
    EXPECT_EQ(state(), "running") << "no owner, yet its QEMU holds the disk";

    // The console brings up an owner, which takes the run over: the same QEMU, what it wrote while
    // no owner read it, and what it writes now.
    const QByteArray after = console("tick ");
    EXPECT_TRUE(after.contains("fake guest: booted")) << after.toStdString();
    const qsizetype lastBefore = before.lastIndexOf("tick ");
    const QByteArray tick = before.mid(lastBefore, before.indexOf('\r', lastBefore) - lastBefore);
    EXPECT_TRUE(after.contains(tick)) << tick.toStdString();
    EXPECT_GT(lockHolder(m_vms), 0);
    EXPECT_EQ(qemuPid(), qemu);
    EXPECT_EQ(state(), "running");

    killOwner();
    const TovraRun stop = m_tovra.run({"vm", "stop", "box"});
    EXPECT_EQ(stop.status, 0) << stop.err.toStdString();
    EXPECT_EQ(stop.out, "box\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alive(qemu); }, 10000));
    EXPECT_EQ(state(), "stopped");
}

} // namespace
