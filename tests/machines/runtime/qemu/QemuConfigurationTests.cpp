// The QEMU back end's pure parts: the hardware settled before launch, the command line, the monitor
// framing, the run folder's checks and the network setting.
#include "TempDir.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/access/LibvirtStatusFile.h"
#include "machines/library/base/VMError.h"
#include "machines/library/records/RunFiles.h"
#include "machines/runtime/VMNetwork.h"
#include "machines/runtime/qemu/QemuMachine.h"
#include "machines/runtime/qemu/QmpClient.h"

#include <QFile>
#include <QUuid>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

using namespace tovra::machines;
using tovra::test::TempDir;

namespace {

// Checks the steps that lead from a machine's record to a QEMU command line, and the small parsers
// and path rules around them, without launching QEMU. The record and host built here feed
// MachineFolder, whose make runs QemuMachine::make on real files in a temporary folder. The
// command line cases fill a QemuMachine by hand instead, so they compare text and touch no files.
// Each test builds its own inputs, so they can run in any order. The record's MAC address is
// deliberately not in canonical form.
VMConfig record() {
    VMConfig config;
    config.id = QStringLiteral("dev-box");
    config.name = QStringLiteral("Dev Box");
    config.cpus = 2;
    config.memoryMB = 1024;
    config.diskGB = 8;
    config.macAddress = QStringLiteral("52:54:0:AB:c:1");
    config.image = QStringLiteral("debian-13");
    config.user = QStringLiteral("dev");
    return config;
}

// Stands in for a detected host, so the expected values do not depend on the computer running the
// tests. The clamping rows rely on its 4 processors and 8 GiB.
QemuHost host(bool kvm = false) {
    QemuHost h;
    h.architecture = QStringLiteral("x86_64");
    h.emulator = QStringLiteral("/usr/bin/qemu-system-x86_64");
    h.kvm = kvm;
    h.processors = 4;
    // The cast comes before the shift because 8 << 30 does not fit in a 32-bit int.
    h.memoryBytes = qint64(8) << 30;
    return h;
}

// A machine folder with a disk (and optionally a seed), firmware files of its own.
struct MachineFolder {
    // Declared first because folder's initialiser calls root.filePath, and members are initialised
    // in the order of their declaration.
    TempDir root;
    QString folder = root.filePath("vms/dev-box");
    QemuHost h = host();
    // The two firmware files hold different letters, so a test that finds 'v' in efi-vars knows
    // the copy came from the variable template and not from the code.
    MachineFolder(bool seed = true) {
        root.write("vms/dev-box/disk.img", QByteArray(4096, 0));
        if (seed) root.write("vms/dev-box/seed.iso", "cidata");
        h.firmware = Firmware{root.write("fw/CODE.fd", QByteArray(1024, 'c')),
                              root.write("fw/VARS.fd", QByteArray(1024, 'v'))};
    }
    // Calling this twice on one MachineFolder plays a first and a later start, since the files
    // made by the first call are still there for the second.
    QemuMachine make(const VMConfig& config = record()) { return QemuMachine::make(config, folder, h); }
    // Gives empty bytes when the file cannot be opened, so a missing file and an empty one look
    // the same to the caller.
    QByteArray read(const QString& name) {
        QFile file(folder + "/" + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// Turns an expected failure into text to compare. An action that does not throw gives an empty
// string, which fails the comparison with a real message, and an exception of another type passes
// through and fails the test.
QString messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const VMError& error) {
        return error.message();
    }
    return {};
}

} // namespace

TEST(QemuMachine, FirstStartMakesMachineIDAndVariableStoreAndLaterStartsReuseThem) {
    MachineFolder m;
    const QemuMachine first = m.make();
    // fromString gives a null UUID for text it cannot parse, so this checks that the file holds a
    // well-formed identity without knowing its value.
    EXPECT_FALSE(QUuid::fromString(m.read("machine-id").trimmed()).isNull());
    EXPECT_EQ(m.read("efi-vars"), QByteArray(1024, 'v'));
    EXPECT_EQ(first.efiVars, m.folder + "/efi-vars");
    // The guest changes its variables; the next start keeps them and the identity.
    QFile vars(m.folder + "/efi-vars");
    // WriteOnly truncates, so the store shrinks from the template's 1024 bytes to 23. The next
    // make must keep it even though its size no longer matches the template.
    ASSERT_TRUE(vars.open(QIODevice::WriteOnly));
    vars.write("changed by the firmware");
    vars.close();
    const QemuMachine second = m.make();
    EXPECT_EQ(second.uuid, first.uuid);
    EXPECT_EQ(m.read("efi-vars"), "changed by the firmware");
    // Qt's permission flags use one hex digit per class, not octal, so 0x0077 covers the group's
    // and others' bits. A file of mode 0600 reads as 0x6600 and leaves 0 here.
    EXPECT_EQ(QFileInfo(m.folder + "/efi-vars").permissions() & 0x0077, 0) << "not private";
}

TEST(QemuMachine, GarbageMachineIDIsReplacedByAValidOne) {
    MachineFolder m;
    m.root.write("vms/dev-box/machine-id", "\x01\x02 not a uuid");
    const QemuMachine machine = m.make();
    EXPECT_FALSE(QUuid::fromString(machine.uuid).isNull());
    // The new identity must reach the disk as well as the returned machine, or every start would
    // give the guest another one.
    EXPECT_EQ(m.read("machine-id").trimmed(), machine.uuid.toLatin1());
    EXPECT_EQ(m.make().uuid, machine.uuid);
}

TEST(QemuMachine, MissingDiskFailsWithTheFileSystemsWords) {
    MachineFolder m;
    QFile::remove(m.folder + "/disk.img");
    // The message names the file without its folder, followed by the system's text for the error.
    EXPECT_EQ(messageOf([&] { m.make(); }), "disk.img: No such file or directory");
    // What was made before the failing step stays.
    EXPECT_TRUE(QFileInfo::exists(m.folder + "/machine-id"));
}

// The seed is optional only in the sense of being absent. One that exists but cannot be opened
// stops the start, as the guest would otherwise boot without the settings it was given.
TEST(QemuMachine, UnreadableSeedFailsAndMissingSeedIsLeftOut) {
    MachineFolder without(false);
    EXPECT_FALSE(without.make().seed);
    MachineFolder with;
    EXPECT_EQ(with.make().seed, with.folder + "/seed.iso");
    ::chmod(QFile::encodeName(with.folder + "/seed.iso"), 0);
    // Root can read a file whatever its mode bits say, so the refusal can only be seen as another
    // user.
    if (::geteuid() != 0) {
        EXPECT_EQ(messageOf([&] { with.make(); }), "seed.iso: Permission denied");
    }
}

TEST(QemuMachine, NoFirmwareIsAClearError) {
    MachineFolder m;
    // Disk and seed stay in place, so the lack of firmware is the only reason left for make to
    // fail.
    m.h.firmware.reset();
    EXPECT_EQ(messageOf([&] { m.make(); }), "No UEFI firmware for x86_64 (install the ovmf package)");
}

TEST(QemuMachine, CPUsAndMemoryAreClampedToTheHost) {
    struct Row {
        int cpus, memoryMB, wantCPUs, wantMemoryMB;
    };
    // The host has 8 GiB, or 8192 MB, and the most a guest gets is 7168, which leaves 1024 MB for
    // the host. A request for 64 CPUs and 65536 MB therefore becomes 4 and 7168, while zero and
    // negative values rise to 1 CPU and 128 MB. The last row sits exactly on the upper bounds and
    // must pass unchanged.
    for (const Row& row : {Row{2, 1024, 2, 1024}, Row{64, 65536, 4, 7168}, Row{0, 16, 1, 128},
                           Row{-3, -1, 1, 128}, Row{4, 7168, 4, 7168}}) {
        MachineFolder m;
        VMConfig config = record();
        config.cpus = row.cpus;
        config.memoryMB = row.memoryMB;
        const QemuMachine machine = m.make(config);
        EXPECT_EQ(machine.cpus, row.wantCPUs) << row.cpus;
        EXPECT_EQ(machine.memoryMB, row.wantMemoryMB) << row.memoryMB;
    }
}

TEST(QemuMachine, MACAddressesAreCanonicalOrLeftToQEMU) {
    // Each group is padded to two digits and put in lower case, so "0" becomes "00" and "AB"
    // becomes "ab".
    EXPECT_EQ(QemuMachine::canonicalMAC("52:54:0:AB:c:1"), "52:54:00:ab:0c:01");
    EXPECT_EQ(QemuMachine::canonicalMAC("02:00:00:00:00:ff"), "02:00:00:00:00:ff");
    // An empty result means the address is not used. Besides wrong counts and digits, this refuses
    // a first byte of 03, whose lowest bit marks a multicast address, and a comma that would add
    // an option of its own to QEMU's device argument. By contrast 52 has that bit clear.
    for (const char* bad :
         {"", "52:54:00:ab:0c", "52:54:00:ab:0c:01:02", "52:54:00:ab:0c:zz", "52:54:00:ab:0c:123",
          "03:00:00:00:00:01", "52:54:00:ab:0c:01,id=x", "52::00:ab:0c:01"})
        EXPECT_EQ(QemuMachine::canonicalMAC(bad), "") << bad;
}

TEST(QemuCommandLine, TCGHostWithSeedAndIsolatedNetwork) {
    QemuMachine m;
    m.folder = "/vms/dev-box";
    m.disk = "/vms/dev-box/disk.img";
    m.seed = "/vms/dev-box/seed.iso";
    m.uuid = "3f1c2b4e-0b1d-4a52-9c7e-1e0a5d3b7a01";
    m.efiVars = "/vms/dev-box/efi-vars";
    m.firmware = {"/fw/CODE.fd", "/fw/VARS.fd"};
    m.cpus = 2;
    m.memoryMB = 1024;
    m.macAddress = "52:54:00:ab:0c:01";
    QemuLaunch launch;
    launch.qmpSocket = "/tmp/tovra-0/dev-box.qmp";
    launch.network = VMNetwork::parse("isolated");
    launch.sshPort = 40022;
    launch.consoleSocket = "/tmp/tovra-0/dev-box.con";
    launch.serialSocket = "/tmp/tovra-0/dev-box.ser";
    launch.consoleLog = "/tmp/tovra-0/dev-box.con.log";
    // The whole line is pinned, order included, so any change to an argument shows up here. None
    // of the values holds a space, so joining loses nothing. The console and serial sockets use
    // wait=on, which holds QEMU until a client connects, while the monitor socket uses wait=off.
    // The SSH forward still works beside restrict=on, because QEMU lets explicit forwards through.
    EXPECT_EQ(qemuArguments(m, host(), launch).join(' '),
              "-machine q35 -accel tcg,thread=multi -cpu max -smp 2 -m 1024 -nodefaults -no-user-config "
              "-display none -uuid 3f1c2b4e-0b1d-4a52-9c7e-1e0a5d3b7a01 "
              "-drive if=pflash,format=raw,unit=0,readonly=on,file=/fw/CODE.fd "
              "-drive if=pflash,format=raw,unit=1,file=/vms/dev-box/efi-vars "
              "-drive if=none,id=disk0,format=raw,file=/vms/dev-box/disk.img,cache=writeback,discard=unmap "
              "-device virtio-blk-pci,drive=disk0,bootindex=1 "
              "-drive if=none,id=seed0,format=raw,readonly=on,file=/vms/dev-box/seed.iso "
              "-device virtio-blk-pci,drive=seed0 "
              "-netdev user,id=net0,hostfwd=tcp:127.0.0.1:40022-:22,restrict=on "
              "-device virtio-net-pci,netdev=net0,mac=52:54:00:ab:0c:01 "
              "-object rng-random,id=rng0,filename=/dev/urandom -device virtio-rng-pci,rng=rng0 "
              "-device virtio-balloon-pci -device virtio-serial-pci "
              "-chardev socket,id=con0,path=/tmp/tovra-0/dev-box.con,server=on,wait=on,"
              "logfile=/tmp/tovra-0/dev-box.con.log,logappend=on -device virtconsole,chardev=con0 "
              "-chardev socket,id=ser0,path=/tmp/tovra-0/dev-box.ser,server=on,wait=on -serial chardev:ser0 "
              "-qmp unix:/tmp/tovra-0/dev-box.qmp,server=on,wait=off");
}

TEST(QemuCommandLine, VariantsByHostNetworkAndFiles) {
    QemuMachine m;
    m.disk = "/v/a,b/disk.img"; // a comma in a path must not open a new option
    m.efiVars = "/v/a,b/efi-vars";
    m.firmware = {"/fw/CODE.fd", "/fw/VARS.fd"};
    m.uuid = "u";
    QemuLaunch launch;
    launch.qmpSocket = "/run/a,b.qmp";
    launch.sshPort = 2222;
    // Looks for an option directly followed by its value. Searching for the option alone would not
    // do, since -drive and -device occur several times.
    const auto has = [](const QStringList& args, const QString& option, const QString& value) {
        for (qsizetype i = 0; i + 1 < args.size(); ++i)
            if (args[i] == option && args[i + 1] == value) return true;
        return false;
    };

    // No network is set on this launch, so it also shows that the default is user mode.
    const QStringList kvm = qemuArguments(m, host(true), launch);
    EXPECT_TRUE(has(kvm, "-accel", "kvm"));
    EXPECT_TRUE(has(kvm, "-cpu", "host"));
    EXPECT_TRUE(has(kvm, "-netdev", "user,id=net0,hostfwd=tcp:127.0.0.1:2222-:22"))
        << "user mode is not restricted";
    EXPECT_TRUE(has(kvm, "-device", "virtio-net-pci,netdev=net0")) << "no MAC: QEMU's default";
    EXPECT_FALSE(kvm.join(' ').contains("seed0"));
    // QEMU reads a doubled comma as a literal one, so /v/a,b is written /v/a,,b. The same holds
    // for the variable store and the monitor socket.
    EXPECT_TRUE(has(kvm, "-drive",
                    "if=none,id=disk0,format=raw,file=/v/a,,b/disk.img,cache=writeback,discard=unmap"));
    EXPECT_TRUE(has(kvm, "-qmp", "unix:/run/a,,b.qmp,server=on,wait=off"));

    EXPECT_TRUE(has(kvm, "-drive", "if=pflash,format=raw,unit=1,file=/v/a,,b/efi-vars"));

    // Start Without Saving Changes: QEMU keeps the guest's writes, and the firmware's, in temporary
    // overlays; the code stays read-only as ever.
    QemuLaunch discarding = launch;
    // Set on a copy, so the later checks made from launch still describe a run that saves its
    // changes.
    discarding.discardChanges = true;
    const QStringList discarded = qemuArguments(m, host(), discarding);
    EXPECT_TRUE(
        has(discarded, "-drive",
            "if=none,id=disk0,format=raw,file=/v/a,,b/disk.img,cache=writeback,discard=unmap,snapshot=on"));
    EXPECT_TRUE(has(discarded, "-drive", "if=pflash,format=raw,unit=1,file=/v/a,,b/efi-vars,snapshot=on"));
    EXPECT_TRUE(has(discarded, "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=/fw/CODE.fd"));

    // The record's forwards follow SSH's, each on the loopback only, in both user modes.
    launch.forwards = {{80, 8080}, {5432, 15432}};
    // A forward is written guest port first, so {80, 8080} becomes host port 8080 leading to port
    // 80 in the guest.
    EXPECT_TRUE(has(qemuArguments(m, host(), launch), "-netdev",
                    "user,id=net0,hostfwd=tcp:127.0.0.1:2222-:22,hostfwd=tcp:127.0.0.1:8080-:80,"
                    "hostfwd=tcp:127.0.0.1:15432-:5432"));
    launch.network = VMNetwork::parse("isolated");
    EXPECT_TRUE(has(qemuArguments(m, host(), launch), "-netdev",
                    "user,id=net0,hostfwd=tcp:127.0.0.1:2222-:22,hostfwd=tcp:127.0.0.1:8080-:80,"
                    "hostfwd=tcp:127.0.0.1:15432-:5432,restrict=on"));

    launch.network = VMNetwork::parse("bridge:br-tovra0");
    // The SSH port and both forwards are still set on launch, yet none appears here: hostfwd
    // belongs to user mode, and a bridged guest is reached at its own address.
    EXPECT_TRUE(has(qemuArguments(m, host(), launch), "-netdev", "bridge,id=net0,br=br-tovra0"));

    QemuHost arm = host();
    arm.architecture = "aarch64";
    EXPECT_TRUE(has(qemuArguments(m, arm, launch), "-machine", "virt"));
}

TEST(QemuHost, FirmwareComesFromQEMUsDescriptorsSkippingSecureBootAndIncompletePairs) {
    TempDir root;
    const QString code = root.write("fw/CODE_4M.fd", QByteArray(4096, 'c'));
    const QString vars = root.write("fw/VARS_4M.fd", QByteArray(4096, 'v'));
    const QString secure = root.write("fw/CODE_4M.secboot.fd", QByteArray(4096, 's'));
    // Only the path is built and no file is written, which is what makes the pair in
    // 45-missing.json incomplete.
    const QString missing = root.filePath("fw/VARS_2M.fd");
    // The features are inserted as raw JSON, so callers pass quoted strings separated by commas,
    // or nothing for an empty list. All four values go through one arg call, which keeps a percent
    // sign in a path from being taken for a placeholder.
    const auto descriptor = [&](const QString& name, const QString& c, const QString& v,
                                const QString& features, const QString& arch = "x86_64") {
        root.write("desc/" + name, QStringLiteral(R"({"interface-types":["uefi"],"mapping":{"device":"flash",
            "executable":{"filename":"%1","format":"raw"},"nvram-template":{"filename":"%2","format":"raw"}},
            "targets":[{"architecture":"%3","machines":["pc-q35-*"]}],"features":[%4]})")
                                       .arg(c, v, arch, features)
                                       .toUtf8());
    };
    // Each unsuitable descriptor has a single flaw for x86_64: this one its features, the next a
    // variable template that does not exist, the third its architecture. Only 60-plain.json is
    // left, and the broken file after it must not spoil the search.
    descriptor("40-secure.json", secure, vars, R"("requires-smm","secure-boot")");
    descriptor("45-missing.json", code, missing, "");
    descriptor("50-arm.json", code, vars, "", "aarch64");
    descriptor("60-plain.json", code, vars, R"("acpi-s3")");
    root.write("desc/70-broken.json", "{");
    EXPECT_EQ(QemuHost::findFirmware("x86_64", root.filePath("desc")), (Firmware{code, vars}));
    // The descriptor skipped for x86_64 is the one that matches here, so the architecture decides
    // and not the file's position.
    EXPECT_EQ(QemuHost::findFirmware("aarch64", root.filePath("desc")), (Firmware{code, vars}));
}

TEST(QmpFramer, SplitsLinesAcrossReadsWithEventsBetweenAnswers) {
    QmpFramer framer;
    // No line end has arrived yet, so the framer must hold the bytes back and report nothing.
    EXPECT_TRUE(framer.feed(R"({"QMP": {"version": {}, "capa)").isEmpty());
    // This read completes the greeting, carries one whole answer and breaks off inside an event,
    // so two objects come out and the tail waits for the next read.
    auto got = framer.feed("bilities\": []}}\r\n{\"return\": {}}\r\n{\"timestamp\": {}, \"event\": \"POWER");
    ASSERT_EQ(got.size(), 2);
    EXPECT_TRUE(got[0].contains("QMP"));
    EXPECT_TRUE(got[1].contains("return"));
    // The kept tail becomes the POWERDOWN event. Text that is not JSON, the blank line and the
    // array are dropped without disturbing what follows, and a bare newline ends a line as well as
    // a carriage return with one.
    got = framer.feed("DOWN\"}\r\nnot json\r\n\r\n[1]\n{\"return\": {\"status\": \"running\"}}\n");
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0].value("event").toString(), "POWERDOWN");
    EXPECT_EQ(got[1].value("return").toObject().value("status").toString(), "running");
}

TEST(RunFiles, FolderMustBeOursARealFolderAndPrivate) {
    TempDir root;
    QString error;
    const QString fresh = root.filePath("run");
    EXPECT_EQ(RunFiles::ensureFolder(fresh, &error), fresh);
    struct stat info {};
    ::stat(QFile::encodeName(fresh), &info);
    // The mask removes the file type from st_mode but keeps the setuid, setgid and sticky bits, so
    // none of those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    ::chmod(QFile::encodeName(fresh), 0755);
    EXPECT_EQ(RunFiles::ensureFolder(fresh, &error), fresh) << "our own folder's mode is mended";
    ::stat(QFile::encodeName(fresh), &info);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    const QString link = root.filePath("link");
    QFile::link(fresh, link);
    // The link leads to a folder that was just accepted, so it is refused for being a link. The
    // check has to look at the link itself and not follow it.
    EXPECT_FALSE(RunFiles::ensureFolder(link, &error));
    EXPECT_EQ(error, link + ": is a symbolic link");

    const QString file = root.write("file", "x");
    EXPECT_FALSE(RunFiles::ensureFolder(file, &error));
    EXPECT_EQ(error, file + ": is not a folder");

    const QString foreign = root.filePath("foreign");
    QDir().mkpath(foreign);
    // Only root can give a folder to another user, so this case is passed over in an ordinary run.
    if (::geteuid() == 0 && ::chown(QFile::encodeName(foreign), 12345, 12345) == 0) {
        EXPECT_FALSE(RunFiles::ensureFolder(foreign, &error));
        EXPECT_EQ(error, foreign + ": belongs to another user");
    }
}

TEST(RunFiles, TheFolderIsTheSessionsRuntimeFolderWhenThereIsOne) {
    {
        const tovra::test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(RunFiles::folder(), "/run/user/1000/tovra");
    }
    // An empty or relative value counts as no runtime folder. The fallback carries the user's ID
    // because /tmp is shared by all users.
    for (const char* unusable : {"", "relative/run"}) {
        const tovra::test::ScopedEnv runtime("XDG_RUNTIME_DIR", unusable);
        EXPECT_EQ(RunFiles::folder(), "/tmp/tovra-" + QString::number(::getuid())) << unusable;
    }
}

// Two copies of the program with different VMs folders and a machine of the same name must never
// share (and unlink) each other's sockets.
TEST(RunFiles, NamesCarryTheVMsFoldersTagAndFitTheSocketLimit) {
    // Names asked for without a VMs folder take it from this variable, which is why they carry the
    // same tag as the path given below.
    const tovra::test::ScopedEnv vms("TOVRA_VMS_DIR", "/home/dev/vms");
    const QString tag = RunFiles::vmsFolderTag("/home/dev/vms");
    EXPECT_EQ(tag.size(), 8);
    EXPECT_EQ(RunFiles::vmsFolderTag("/home/dev/vms/"), tag) << "the same folder however it is written";
    EXPECT_EQ(RunFiles::vmsFolderTag("/home/dev/./vms"), tag);
    EXPECT_NE(RunFiles::vmsFolderTag("/home/dev/other-vms"), tag);
    EXPECT_EQ(RunFiles::consoleSocket("dev-box"), RunFiles::folder() + "/" + tag + "-dev-box.sock");
    EXPECT_EQ(RunFiles::qmpSocket("dev-box"), RunFiles::folder() + "/" + tag + "-dev-box.qmp");
    EXPECT_EQ(RunFiles::bootLog("dev-box"), RunFiles::folder() + "/" + tag + "-dev-box.log");
    EXPECT_NE(RunFiles::consoleSocket("dev-box", "/home/dev/other-vms"), RunFiles::consoleSocket("dev-box"));
    // The limit is 103 bytes plus the terminating zero, which fits the 108 bytes Linux gives a
    // socket path.
    EXPECT_TRUE(RunFiles::fitsSocketAddress(QString(103, 'a')));
    EXPECT_FALSE(RunFiles::fitsSocketAddress(QString(104, 'a')));
    // The letter takes two bytes in UTF-8, so 52 of them make 104, one too many.
    EXPECT_FALSE(RunFiles::fitsSocketAddress(QString(52, QChar(0xe9)))) << "bytes count, not characters";
}

// Names that cannot work are refused before anything is downloaded.
TEST(RunFiles, IDsThatCannotWorkAreRefused) {
    const QString run = "/tmp/tovra-0"; // 12 bytes: a console socket leaves 103 - 12 - 1 - 9 - 5 = 76
    const QString vms = "/home/dev/vms";
    // The path comes to 12 + 1 + 9 + 76 + 5 = 103 bytes: run folder, slash, tag with hyphen, ID
    // and ".sock". One more letter goes over the limit.
    EXPECT_FALSE(RunFiles::idProblem(QString(76, 'a'), vms, run));
    EXPECT_TRUE(RunFiles::idProblem(QString(77, 'a'), vms, run));
    EXPECT_TRUE(RunFiles::idProblem(QString(39, QChar(0xe9)), vms, run)) << "76 bytes fit, 78 do not";
    EXPECT_FALSE(RunFiles::idProblem(QString(38, QChar(0xe9)), vms, run));
    const QString longRun = "/" + QString(300, 'r');
    // This ID breaks two limits, the 255 bytes of a file name and the socket's 103. The message
    // must name the folder, so that check takes precedence. In the next case the ID is one letter
    // and only the run folder is too long.
    EXPECT_TRUE(RunFiles::idProblem(QString(256, 'a'), vms, "/tmp")->contains("folder"));
    EXPECT_TRUE(RunFiles::idProblem("a", vms, longRun)->contains("socket"));
    // The name is reserved only as a whole, so an ID that merely begins with it is accepted.
    EXPECT_TRUE(VMLibrary::idProblem("images"));
    EXPECT_FALSE(VMLibrary::idProblem("images-2"));
}

// A text that is not understood falls back to user mode and raises no error, so a bad setting
// still gives a machine a network.
TEST(VMNetwork, SettingTexts) {
    EXPECT_EQ(VMNetwork::parse("").mode, VMNetwork::Mode::user);
    EXPECT_EQ(VMNetwork::parse("user").mode, VMNetwork::Mode::user);
    EXPECT_EQ(VMNetwork::parse("isolated").mode, VMNetwork::Mode::isolated);
    const VMNetwork bridge = VMNetwork::parse("bridge:virbr0", "/var/lib/misc/dnsmasq.leases");
    EXPECT_EQ(bridge.mode, VMNetwork::Mode::bridge);
    EXPECT_EQ(bridge.bridge, "virbr0");
    EXPECT_EQ(bridge.leaseFile, "/var/lib/misc/dnsmasq.leases");
    // The lease file is kept beside the setting and is not part of its text.
    EXPECT_EQ(bridge.text(), "bridge:virbr0");
    // A name that could smuggle options into QEMU's syntax is not a bridge.
    for (const char* bad :
         {"bridge:", "bridge:br0,helper=/bin/sh", "bridge:a b", "bridge:0123456789abcdef", "Bridge:x"})
        EXPECT_EQ(VMNetwork::parse(bad).mode, VMNetwork::Mode::user) << bad;
}

TEST(LibvirtStatusFile, ReadsLeasesAndFeedsTheMatchingRules) {
    // As libvirt 9 writes /var/lib/libvirt/dnsmasq/virbr0.status, with an IPv6 entry and junk.
    const QByteArray status = R"([
  {
    "ip-address": "192.168.122.57",
    "mac-address": "52:54:00:ab:0c:01",
    "hostname": "dev-box",
    "client-id": "ff:00:ab:0c:01:00:01:00:01:2c:4b:11:22:52:54:00:ab:0c:01",
    "expiry-time": 1767229200
  },
  {
    "ip-address": "192.168.122.99",
    "mac-address": "52:54:00:ab:0c:01",
    "expiry-time": 1767225600
  },
  {
    "ip-address": "fd00::5",
    "iaid": "11",
    "hostname": "dev-box",
    "expiry-time": 1767239999
  },
  {
    "ip-address": "192.168.122.60",
    "mac-address": "52:54:00:00:00:02",
    "hostname": "other",
    "expiry-time": "1767229300"
  },
  "junk"
])";
    const QList<DHCPLease> leases = LibvirtStatusFile::parse(status);
    // Five entries give three leases: the IPv6 one and the bare string are dropped. A missing MAC
    // address is not what rules an entry out, as the one parsed near the end has none and is kept.
    ASSERT_EQ(leases.size(), 3);
    EXPECT_EQ(leases[0], (DHCPLease{"192.168.122.57", "dev-box", "52:54:00:ab:0c:01", 1767229200}));
    // This expiry is a quoted string in the input and must be read as a number all the same. Index
    // 2 is the fourth entry, since the IPv6 one before it is gone.
    EXPECT_EQ(leases[2].lease, 1767229300);
    // The record's unpadded MAC address must match the padded one in the file. Two leases carry
    // it, and the expected one has the host name and runs out 3600 seconds later than the other.
    EXPECT_EQ(VMLibrary::matchLease(leases, "52:54:0:AB:c:1", "dev-box", {}), "192.168.122.57");
    // No lease has this MAC address, so the match falls back to the host name.
    EXPECT_EQ(VMLibrary::matchLease(leases, "02:00:00:00:00:09", "other", {}), "192.168.122.60");
    // An expiry beyond 64 bits is the latest there is, not a conversion out of range.
    EXPECT_EQ(LibvirtStatusFile::parse(R"([{"ip-address":"10.0.0.1","expiry-time":1e300}])").value(0).lease,
              std::numeric_limits<qint64>::max());
    // The wrong kind of JSON, text that is no JSON and a file that does not exist all count as
    // having no leases, so callers need no error path for them.
    EXPECT_TRUE(LibvirtStatusFile::parse("{}").isEmpty());
    EXPECT_TRUE(LibvirtStatusFile::parse("not json").isEmpty());
    EXPECT_TRUE(LibvirtStatusFile::read("/nonexistent/virbr0.status").isEmpty());
}
