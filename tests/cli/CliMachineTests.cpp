// `tovra vm` over a scratch VMs folder, run as a process. A running owner is stood in for by this
// test holding the folder's lock and leaving a QEMU monitor socket file where the runtime keeps it.
#include "TovraProcess.h"
#include "machines/library/CloudImage.h"
#include "machines/library/RunFiles.h"
#include "machines/library/VMConfig.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

using namespace tovra::machines;
using namespace tovra::test;

namespace {

class CliMachines : public ::testing::Test {
protected:
    void SetUp() override {
        m_vms = m_tovra.home() + "/vms";
        QDir().mkpath(m_vms);
        m_tovra.env().insert("TOVRA_VMS_DIR", m_vms);
        // The run folder as the child computes it: its XDG_RUNTIME_DIR is the scratch one.
        m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", m_tovra.env().value("XDG_RUNTIME_DIR").toUtf8());
        addMachine("alpha", "Alpha Box", "debian-12");
        addMachine("beta", "beta", "ubuntu-24.04");
    }
    void TearDown() override {
        releaseLock();
        qputenv("XDG_RUNTIME_DIR", m_oldRuntime);
    }

    // Machines are listed oldest first: each one added is a minute newer than the last.
    void addMachine(const QString& id, const QString& name, const QString& image) {
        VMConfig config{id, name, 2, 2048, 20, "52:54:00:12:34:56", image, "dev",
                        QDateTime::fromString("2026-01-31T09:15:00Z", Qt::ISODate).addSecs(60 * m_added++), {}};
        write(id + "/config.json", config.toJSON());
    }
    void write(const QString& relative, const QByteArray& bytes) {
        const QString path = m_vms + "/" + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // The owner runs (the lock held) and alpha's monitor socket is there.
    void runAlpha() {
        m_lock = ::open(QFile::encodeName(m_vms + "/.lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(m_lock, 0);
        ASSERT_EQ(::flock(m_lock, LOCK_EX | LOCK_NB), 0);
        const QString qmp = RunFiles::qmpSocket("alpha", m_vms);
        QDir().mkpath(QFileInfo(qmp).absolutePath());
        QFile(qmp).open(QIODevice::WriteOnly);
    }
    void releaseLock() {
        if (m_lock >= 0) ::close(m_lock);
        m_lock = -1;
    }

    TovraProcess m_tovra;
    QString m_vms;
    QByteArray m_oldRuntime;
    int m_lock = -1;
    int m_added = 0;
};

TEST_F(CliMachines, ListAsTableNamesAndJson) {
    const TovraRun table = m_tovra.run({"vm", "list"});
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.err, QString());
    EXPECT_EQ(table.out, "NAME       STATE    IMAGE                 CPUS  MEMORY    DISK\n"
                         "Alpha Box  stopped  Debian 12 (bookworm)  2     2048 MiB  20 GiB\n"
                         "beta       stopped  Ubuntu 24.04 LTS      2     2048 MiB  20 GiB\n")
        << table.out.toStdString();

    const TovraRun names = m_tovra.run({"vm", "list", "-q"});
    EXPECT_EQ(names.out, "Alpha Box\nbeta\n");

    const TovraRun json = m_tovra.run({"--json", "vm", "list"});
    EXPECT_EQ(json.status, 0);
    const QStringList lines = json.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    const QJsonObject first = QJsonDocument::fromJson(lines.first().toUtf8()).object();
    EXPECT_EQ(first.value("id").toString(), "alpha");
    EXPECT_EQ(first.value("name").toString(), "Alpha Box");
    EXPECT_EQ(first.value("state").toString(), "stopped");
    EXPECT_EQ(first.value("memoryMB").toInt(), 2048);
    EXPECT_EQ(first.value("created").toString(), "2026-01-31T09:15:00Z");
}

TEST_F(CliMachines, EmptyFolderListsHeaderOnlyAndNoJson) {
    QDir(m_vms).removeRecursively();
    EXPECT_EQ(m_tovra.run({"vm", "list"}).out, "NAME  STATE  IMAGE  CPUS  MEMORY  DISK\n");
    const TovraRun json = m_tovra.run({"vm", "list", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, QString());
}

TEST_F(CliMachines, LiveStateOnlyWhileTheOwnerHoldsTheFolder) {
    runAlpha();
    EXPECT_TRUE(m_tovra.run({"vm", "list"}).out.contains("Alpha Box  running"));
    EXPECT_TRUE(m_tovra.run({"vm", "list"}).out.contains("beta       stopped"));
    const TovraRun rm = m_tovra.run({"vm", "rm", "Alpha Box"});
    EXPECT_EQ(rm.status, 1);
    EXPECT_EQ(rm.err, "tovra: Alpha Box is running: stop it first\n");
    EXPECT_TRUE(QFileInfo::exists(m_vms + "/alpha/config.json"));
    // A monitor socket left by an owner that crashed means nothing once the lock is gone.
    releaseLock();
    EXPECT_TRUE(m_tovra.run({"vm", "list"}).out.contains("Alpha Box  stopped"));
}

TEST_F(CliMachines, RemoveMovesTheFolderAwayAndUnknownNamesFail) {
    const TovraRun rm = m_tovra.run({"vm", "rm", "beta"});
    EXPECT_EQ(rm.status, 0) << rm.err.toStdString();
    EXPECT_EQ(rm.out, "beta\n");
    EXPECT_FALSE(QFileInfo::exists(m_vms + "/beta"));
    EXPECT_TRUE(QFileInfo::exists(m_vms + "/alpha/config.json"));
    const struct {
        QStringList arguments;
        const char* err;
    } unknown[] = {{{"vm", "rm", "beta"}, "tovra: no machine named beta in "},
                   {{"vm", "ssh", "ghost"}, "tovra: no machine named ghost in "},
                   {{"vm", "console", "ghost"}, "tovra: no machine named ghost in "},
                   {{"vm", "ssh-config", "ghost"}, "tovra: no machine named ghost in "}};
    for (const auto& c : unknown) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const TovraRun run = m_tovra.run(c.arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, QString());
        EXPECT_TRUE(run.err.startsWith(QString::fromUtf8(c.err))) << run.err.toStdString();
    }
}

TEST_F(CliMachines, SshAndConsoleNeedARunningMachine) {
    for (const QStringList& arguments : {QStringList{"vm", "ssh", "beta"}, QStringList{"vm", "console", "alpha"},
                                         QStringList{"vm", "ssh", "alpha", "--", "hostname"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const TovraRun run = m_tovra.run(arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.err.endsWith(" is not running\n")) << run.err.toStdString();
    }
}

TEST_F(CliMachines, SshReplacesItselfWithSshOnTheMachinesEntry) {
    runAlpha();
    write("alpha/ssh_config", "Host tovra-alpha\n  HostName 127.0.0.1\n  Port 2222\n");
    // An ssh that shows what it was given and exits with a status of its own: tovra's must be it.
    const QString bin = m_tovra.home() + "/bin";
    QDir().mkpath(bin);
    QFile fake(bin + "/ssh");
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    fake.write("#!/bin/sh\nprintf '%s\\n' \"$@\"\nexit 7\n");
    fake.close();
    fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_tovra.env().insert("PATH", bin + ":" + m_tovra.env().value("PATH"));

    const TovraRun run = m_tovra.run({"vm", "ssh", "Alpha Box", "--", "uname", "-a"});
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.out, "-F\n" + m_vms + "/alpha/ssh_config\ntovra-alpha\n--\nuname\n-a\n");
    EXPECT_EQ(run.err, QString());

    const TovraRun entry = m_tovra.run({"vm", "ssh-config", "alpha"});
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.out, "Host tovra-alpha\n  HostName 127.0.0.1\n  Port 2222\n");
    const TovraRun none = m_tovra.run({"vm", "ssh-config", "beta"});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(none.err.contains("beta has no SSH entry yet")) << none.err.toStdString();
    // Without a name: every entry there is, machines that never ran left out.
    EXPECT_EQ(m_tovra.run({"vm", "ssh-config"}).out, entry.out);
}

TEST_F(CliMachines, ImagesShowTheCatalogueAndTheCache) {
    const QString cachedID = CloudImage::all().first().id;
    write("images/" + cachedID + ".raw", QByteArray(4096, 'x'));
    addMachine("gamma", "gamma", cachedID);
    const TovraRun json = m_tovra.run({"vm", "images", "--json"});
    EXPECT_EQ(json.status, 0);
    const QStringList lines = json.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), CloudImage::all().size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QJsonObject object = QJsonDocument::fromJson(lines.at(i).toUtf8()).object();
        EXPECT_EQ(object.value("id").toString(), CloudImage::all().at(i).id);
        EXPECT_EQ(object.value("cached").toBool(), i == 0);
    }
    const QJsonObject first = QJsonDocument::fromJson(lines.first().toUtf8()).object();
    EXPECT_GE(first.value("bytesOnDisk").toInteger(), 4096);
    EXPECT_EQ(first.value("machines").toArray().size(), 1 + (cachedID == "debian-12" ? 1 : 0));
    const TovraRun ids = m_tovra.run({"vm", "images", "-q"});
    EXPECT_EQ(ids.out.split('\n', Qt::SkipEmptyParts).size(), CloudImage::all().size());
}

} // namespace
