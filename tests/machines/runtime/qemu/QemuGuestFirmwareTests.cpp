// Real QEMU and the real UEFI firmware on a blank disk: what a run without saving changes leaves of
// the firmware's variable store. No guest image is needed; the firmware finds nothing to boot, writes
// its boot entries and counters, and ends in its shell.
#include "TempDir.h"
#include "machines/library/records/RunFiles.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/qemu/QemuBackend.h"

#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

using namespace tovra::machines;
using tovra::test::TempDir;

namespace {

QByteArray bytesOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(QemuFirmware, ARunWithoutSavingChangesLeavesTheVariableStoreAsItWas) {
    if (QStandardPaths::findExecutable("qemu-system-x86_64").isEmpty() || !QemuHost::detect().firmware)
        GTEST_SKIP() << "QEMU or its UEFI firmware is not installed (scripts/setup installs them)";
    TempDir root;
    VMConfig config;
    config.id = "blank";
    config.name = "Blank";
    config.cpus = 1;
    config.memoryMB = 256;
    config.diskGB = 1;
    config.user = "dev";
    QFile disk(root.write("vms/blank/disk.img", {}));
    ASSERT_TRUE(disk.open(QIODevice::ReadWrite));
    ASSERT_TRUE(disk.resize(64 << 20));
    disk.close();
    QemuOptions options;
    options.network = VMNetwork::parse("isolated");
    options.vmsFolder = root.filePath("vms");
    options.runFolder = root.filePath("run");
    options.startLimitSeconds = 60; // a loaded machine
    VMInstance instance(config, QemuBackend::factory(options));

    instance.startWithoutSavingChanges();
    ASSERT_TRUE(QTest::qWaitFor([&] { return instance.state() != VMState::starting(); }, 90000));
    ASSERT_EQ(instance.state(), VMState::running()) << instance.state().description().toStdString();
    // Made at the first start from the firmware's template, then only read by this run.
    const QString vars = root.filePath("vms/blank/efi-vars");
    const QByteArray before = bytesOf(QemuHost::detect().firmware->varsTemplate);
    ASSERT_EQ(bytesOf(vars), before);
    // The firmware's shell comes after it has tried every boot entry and written what it found.
    const QString log = RunFiles::path(config.id, RunFiles::logSuffix, options.vmsFolder, options.runFolder);
    EXPECT_TRUE(QTest::qWaitFor([&] { return bytesOf(log).contains("Shell>"); }, 240000))
        << bytesOf(log).right(2000).toStdString();
    instance.forceStop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return instance.state() == VMState::stopped(); }, 30000));

    EXPECT_TRUE(bytesOf(vars) == before) << "the variable store changed in a run that saves nothing";
}
