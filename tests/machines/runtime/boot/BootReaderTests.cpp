// Following a boot through its console: recorded streams of real systems mapped to the stages they
// pass, the reader's handling of awkward reads, the kept times and the slow-stage alarm.
#include "FakeBackend.h"
#include "TempDir.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/records/VMFiles.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/boot/BootReader.h"
#include "machines/runtime/boot/BootTimes.h"
#include "machines/runtime/boot/BootWatch.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace tovra::machines;
using namespace tovra::machines::test;
using S = BootStage;
using tovra::test::TempDir;

namespace {

QByteArray fixture(const char* name) {
    QFile file(QStringLiteral(TOVRA_SOURCE_DIR "/tests/machines/runtime/fixtures/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// The stages a stream passes when it arrives in reads of `chunk` bytes (0: all at once).
QList<S> stagesOf(const QByteArray& stream, qsizetype chunk = 0) {
    BootReader reader;
    QList<S> seen;
    reader.onStage = [&](S stage) { seen << stage; };
    if (chunk <= 0) chunk = stream.size();
    for (qsizetype at = 0; at < stream.size(); at += chunk)
        reader.feed(QByteArrayView(stream).sliced(at, std::min(chunk, stream.size() - at)));
    return seen;
}

const QList<S> fullBoot = {S::kernel,          S::systemStart,     S::cloudInitLocal, S::cloudInitNetwork,
                           S::cloudInitConfig, S::cloudInitFinal, S::loginPrompt};

struct Recorded {
    const char* file;
    QList<S> stages;
};

const Recorded recorded[] = {
    // The project's guest: Debian 12, systemd, cloud-init 22.4 forwarded by systemd with its
    // "cloud-init[pid]:" tag, the kernel's log replayed when hvc0 comes up.
    {"debian-12-project-guest.console", fullBoot},
    // Alpine 3.20's cloud-init image: OpenRC instead of systemd, cloud-init 24.1 untagged, OpenRC's
    // carriage-return progress, and /etc/issue's "Welcome to Alpine Linux" that is not systemd's.
    {"alpine-3.20-cloud-init.console", fullBoot},
};

TEST(BootReader, RecordedBootsPassTheirStagesInOrderWhateverTheReadSizes) {
    for (const Recorded& r : recorded) {
        const QByteArray stream = fixture(r.file);
        // Whole, byte by byte (every escape sequence and line end split), and sizes that cut lines
        // and needles at every other place.
        for (const qsizetype chunk : {qsizetype(0), qsizetype(1), qsizetype(7), qsizetype(64), qsizetype(4096)})
            EXPECT_EQ(stagesOf(stream, chunk), r.stages) << r.file << " in reads of " << chunk;
    }
}

TEST(BootReader, LinesOfTheTable) {
    struct Case {
        const char* why;
        QByteArray stream;
        QList<S> stages;
    };
    const Case cases[] = {
        {"the QEMU stand-in of the tests", "fake guest: booted\r\nlogin: ", {S::loginPrompt}},
        {"a prompt with no line end is seen at once", "\r\n\r\nweb-1 login: ", {S::loginPrompt}},
        {"a login's greeting is no prompt", "Last login: Tue Dec 17 02:41:30 UTC 2024 on hvc0\r\n", {}},
        {"nor is a line that talks about logins", "systemd-logind[301]: New seat seat0. login: ok\r\n", {}},
        {"unknown lines leave the stage where it was",
         "Linux version 6.1.0\r\nrandom: crng init done\r\n\x1b[?25l###\r\n", {S::kernel}},
        {"a stage never moves back: the kernel talks on after the system has started",
         "Welcome to Debian GNU/Linux 13 (trixie)!\nLinux version 6.12.9 (again, quoted)\n", {S::systemStart}},
        {"stages may be skipped (no cloud-init at all)",
         "Linux version 6.1.0\nWelcome to Debian GNU/Linux 12 (bookworm)!\ndebian login: ",
         {S::kernel, S::systemStart, S::loginPrompt}},
        {"a cloud-init that only reports its end still reaches its last phase",
         "Cloud-init v. 23.1.1 finished at Tue, 17 Dec 2024 02:41:30 +0000. Up 35.80 seconds\n",
         {S::cloudInitFinal}},
        {"'init' is not 'init-local'",
         "Cloud-init v. 24.1 running 'init' at Tue, 17 Dec 2024.\n", {S::cloudInitNetwork}},
        {"colour inside the line and an OSC title are dropped",
         "\x1b]0;boot\x07Welcome to \x1b[1mDebian GNU/Linux 12 (bookworm)\x1b[0m!\r\n", {S::systemStart}},
        {"a carriage return rewrites the line: only what follows the last one counts",
         "Welcome to nowhere!\rprogress 50%\r\n", {}},
        {"systemd's welcome ends in '!', the issue file's does not", "Welcome to Alpine Linux 3.20\r\n", {}},
        {"on a line that only gets kernel messages, systemd's version line marks its start",
         "[    8.617329] systemd[1]: systemd 252.39-1~deb12u2 running in system mode (+PAM +AUDIT)\r\n",
         {S::systemStart}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stagesOf(c.stream), c.stages) << c.why;
        EXPECT_EQ(stagesOf(c.stream, 1), c.stages) << c.why << " (byte by byte)";
    }
}

TEST(BootReader, AStageLineIsFoundWhereverItStartsInALongRead) {
    // Lines full of the needles' first bytes and first pairs, none of them a needle: the quick look
    // over many lines at a time must stop at none of them for good, and miss no real line, whatever
    // its place within the look's blocks.
    const QByteArray nearMisses = "Lx Wx rx Ox Cx Sx lx Li We ru Op Cl St lo Linux versio login;\r\n";
    for (qsizetype offset = 0; offset < 70; ++offset) {
        const QByteArray pad(offset, '.');
        const QByteArray stream = nearMisses.repeated(20) + pad + "Linux version 6.1.0\r\n" + nearMisses.repeated(20) +
                                  pad + "Cloud-init v. 24.1 running 'init' at Tue\r\n" + nearMisses + pad + "debian login: ";
        for (const qsizetype chunk : {qsizetype(0), qsizetype(1000)})
            EXPECT_EQ(stagesOf(stream, chunk), (QList<S>{S::kernel, S::cloudInitNetwork, S::loginPrompt}))
                << "at offset " << offset << " in reads of " << chunk;
    }
}

TEST(BootReader, AnOverlongLineIsCutAndTheNextLineIsReadAfresh) {
    // A needle past the kept part of a line is not seen; the line after it is read as usual.
    QByteArray stream = QByteArray(BootReader::lineLimit, 'x') + "Linux version 6.1.0\n";
    stream += QByteArray(1 << 20, 'y') + "\n"; // a megabyte without a line end, kept at the limit
    stream += "Welcome to Debian GNU/Linux 12 (bookworm)!\n";
    EXPECT_EQ(stagesOf(stream), (QList<S>{S::systemStart}));
    EXPECT_EQ(stagesOf(stream, 5000), (QList<S>{S::systemStart}));
}

TEST(BootReader, ALoginPromptSplitAcrossReadsShowsOnceComplete) {
    BootReader reader;
    QList<S> seen;
    reader.onStage = [&](S stage) { seen << stage; };
    reader.feed("\r\ndebian lo");
    EXPECT_TRUE(seen.isEmpty());
    reader.feed("gin: ");
    EXPECT_EQ(seen, QList<S>{S::loginPrompt});
    reader.feed("\r\ndebian login: "); // shown again after a wrong password: nothing new
    EXPECT_EQ(seen, QList<S>{S::loginPrompt});
}

TEST(BootTimes, KeptAndReadBackAndAnythingOddReadsAsNoBoot) {
    TempDir dir;
    const QString path = dir.filePath(QStringLiteral("boot-times.json"));
    BootTimes times;
    times.reached = {{S::firmware, 0}, {S::kernel, 5.2}, {S::systemStart, 9.1}, {S::loginPrompt, 44}};
    ASSERT_TRUE(times.save(path));
    EXPECT_EQ(BootTimes::load(path), times);
    EXPECT_DOUBLE_EQ(*times.duration(S::kernel), 9.1 - 5.2);
    EXPECT_DOUBLE_EQ(*times.duration(S::systemStart), 44 - 9.1);
    EXPECT_FALSE(times.duration(S::loginPrompt)); // never got past it
    EXPECT_FALSE(times.duration(S::cloudInitLocal)); // never reached

    const QByteArray odd[] = {
        "not json",
        R"({"stages":[{"stage":"kernel","seconds":5},{"stage":"firmware","seconds":6}]})", // backwards
        R"({"stages":[{"stage":"kernel","seconds":5},{"stage":"login-prompt","seconds":2}]})",
        R"({"stages":[{"stage":"bios","seconds":5}]})",
        R"({"stages":[{"stage":"kernel","seconds":-1}]})",
    };
    for (const QByteArray& text : odd) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        EXPECT_EQ(BootTimes::load(path), BootTimes{}) << text.constData();
    }
    EXPECT_EQ(BootTimes::load(dir.filePath(QStringLiteral("missing.json"))), BootTimes{});
}

TEST(BootWatch, ASlowStageIsMeasuredAgainstTheLastBootElseTheFixedTable) {
    struct Case {
        const char* why;
        std::optional<double> lastKernelSeconds; // how long the kernel took in the last boot
        double slowAfter;
    };
    const Case cases[] = {
        {"no last boot: the fixed table's 20 s, three times", std::nullopt, 60},
        {"a quick last boot: never sooner than 30 s", 4, 30},
        {"a slow last boot: three times its time", 25, 75},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const QString path = dir.filePath(QStringLiteral("boot-times.json"));
        if (c.lastKernelSeconds) {
            BootTimes last;
            last.reached = {{S::firmware, 0}, {S::kernel, 3}, {S::systemStart, 3 + *c.lastKernelSeconds}};
            ASSERT_TRUE(last.save(path));
        }
        FakeScheduler clock;
        BootWatch watch(clock, path);
        QList<BootProgress> alarms;
        watch.onSlow = [&](const BootProgress& p) { alarms << p; };
        clock.advance(3);
        watch.feed("[    0.000000] Linux version 6.1.0-28-cloud-amd64\r\n");
        ASSERT_EQ(watch.stage(), S::kernel) << c.why;
        clock.advance(c.slowAfter - 0.5);
        EXPECT_TRUE(alarms.isEmpty()) << c.why;
        EXPECT_FALSE(watch.progress().slow) << c.why;
        clock.advance(0.5);
        ASSERT_EQ(alarms.size(), 1) << c.why;
        EXPECT_EQ(alarms[0].stage, S::kernel);
        EXPECT_DOUBLE_EQ(alarms[0].secondsInStage, c.slowAfter) << c.why;
        EXPECT_TRUE(watch.progress().slow);
        // The next stage starts its own clock and is not slow.
        watch.feed("Welcome to Debian GNU/Linux 12 (bookworm)!\r\n");
        EXPECT_FALSE(watch.progress().slow) << c.why;
        EXPECT_DOUBLE_EQ(watch.progress().secondsInStage, 0);
        // This boot's times replace the last one's as it goes.
        EXPECT_EQ(BootTimes::load(path).reached.last(), (BootTimes::Reached{S::systemStart, 3 + c.slowAfter}));
    }
}

TEST(BootWatch, SSHAnsweringEndsTheBootAndQuietingStopsTheAlarm) {
    FakeScheduler clock;
    {
        BootWatch watch(clock, {});
        int alarms = 0;
        watch.onSlow = [&](const BootProgress&) { ++alarms; };
        watch.quiet();
        clock.advance(600);
        EXPECT_EQ(alarms, 0);
    }
    BootWatch watch(clock, {});
    watch.feed("Linux version 6.1.0\n");
    watch.sshAnswered();
    EXPECT_TRUE(watch.finished());
    EXPECT_EQ(clock.pending(), 0);
    watch.feed("debian login: "); // SSH came first: the stage stays
    EXPECT_EQ(watch.stage(), S::sshAnswering);
}

// The early serial line and the console are two streams: a line split in one is never joined with
// the other's, and whichever shows a later stage first moves the boot on.
TEST(BootWatch, TheEarlySerialLineAndTheConsoleMoveOneBoot) {
    FakeScheduler clock;
    BootWatch watch(clock, {});
    QList<S> entered;
    watch.onStage = [&](S stage, double) { entered << stage; };
    watch.feedLog("[    0.000000] Linux ver");
    watch.feed("Cloud-init v. 22.4.2 running 'init-local' at Thu, 17 Dec 2026. Up 14.6 seconds.\r\n");
    watch.feedLog("sion 6.1.0-50-cloud-amd64 (debian-kernel@lists.debian.org)\r\n"); // later stage stands
    watch.feedLog("[    8.6] systemd[1]: systemd 252.39-1~deb12u2 running in system mode (+PAM)\r\n");
    EXPECT_EQ(entered, QList<S>{S::cloudInitLocal});
    watch.feedLog("\r\nDebian GNU/Linux 12 web-1 ttyS0\r\n\r\nweb-1 login: ");
    EXPECT_EQ(entered, (QList<S>{S::cloudInitLocal, S::loginPrompt}));
    EXPECT_TRUE(watch.finished());

    BootWatch early(clock, {});
    early.feedLog("[    0.000000] Linux version 6.1.0-50-cloud-amd64\r\n");
    early.feedLog("[    8.6] systemd[1]: systemd 252 running in system mode (+PAM)\r\n");
    EXPECT_EQ(early.stage(), S::systemStart);
}

VMConfig record() {
    VMConfig config;
    config.id = QStringLiteral("web-1");
    config.name = QStringLiteral("Web 1");
    config.cpus = 2;
    config.memoryMB = 1024;
    config.diskGB = 8;
    config.macAddress = QStringLiteral("52:54:00:12:34:56");
    config.image = QStringLiteral("debian-12");
    config.user = QStringLiteral("dev");
    config.created = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);
    return config;
}

TEST(BootWatch, AMachineTellsItsConsoleEachStageAndKeepsTheTimesInItsFolder) {
    TempDir home;
    tovra::test::ScopedEnv vms("TOVRA_VMS_DIR", home.filePath(QStringLiteral("vms")).toUtf8());
    VMLibrary::save(record());
    FakeScheduler clock;
    FakeBackends backends;
    backends.behaviour.autoStart = false;
    VMInstance instance(record(), backends.factory(), clock);
    QStringList notices;
    QObject::connect(&instance, &VMInstance::notice, [&](const QString& text) { notices << text; });
    QSignalSpy changes(&instance, &VMInstance::bootChanged);

    instance.start();
    EXPECT_EQ(instance.bootProgress(), (BootProgress{S::firmware, 0, 15, false}));
    backends.last(QStringLiteral("web-1"))->completeStart();
    clock.advance(5);
    FakeBackend* vm = backends.last(QStringLiteral("web-1"));
    vm->print("[    0.000000] Linux version 6.1.0-28-cloud-amd64 (debian-kernel@lists.debian.org)\r\n");
    clock.advance(29);
    vm->print("Welcome to \x1b[1mDebian GNU/Linux 12 (bookworm)\x1b[0m!\r\n");
    clock.advance(4);
    EXPECT_EQ(instance.bootProgress(), (BootProgress{S::systemStart, 4, 20, false}));
    EXPECT_EQ(notices, (QStringList{u"Boot: kernel · 5 s"_qs, u"Boot: system start · 34 s"_qs}));
    EXPECT_EQ(changes.size(), 2);

    clock.advance(60); // system start usually takes 20 s: three times that is the alarm
    EXPECT_EQ(notices.last(), u"Boot: system start has taken 1 min 0 s (usually 20 s)"_qs);
    EXPECT_TRUE(instance.bootProgress()->slow);
    EXPECT_EQ(changes.size(), 3);

    vm->print("debian login: ");
    EXPECT_EQ(notices.last(), u"Boot: login prompt · 1 min 38 s"_qs);
    EXPECT_FALSE(instance.bootProgress()); // usable from here on: the row says running
    vm->setAddress(u"127.0.0.1:40022"_qs, 40022);
    EXPECT_EQ(notices.last(), u"Boot: SSH answering · 1 min 38 s"_qs);

    const BootTimes kept = BootTimes::load(QDir(VMLibrary::directory()).filePath(u"web-1/"_qs + VMFiles::bootTimes));
    EXPECT_EQ(kept, *instance.bootTimes());
    EXPECT_EQ(kept.reached.size(), 5);
    EXPECT_DOUBLE_EQ(*kept.duration(S::kernel), 29);

    // The next boot measures against this one: its kernel took 29 s, so the alarm waits 87 s.
    instance.forceStop();
    vm->completeStop();
    instance.start();
    backends.last(QStringLiteral("web-1"))->completeStart();
    backends.last(QStringLiteral("web-1"))->print("Linux version 6.1.0\n");
    EXPECT_DOUBLE_EQ(instance.bootProgress()->usualSeconds, 29);
}

TEST(BootWatch, StoppingSilencesTheBootAndAMachineWithoutAFolderKeepsNothing) {
    TempDir home;
    tovra::test::ScopedEnv vms("TOVRA_VMS_DIR", home.filePath(QStringLiteral("vms")).toUtf8());
    FakeScheduler clock;
    FakeBackends backends;
    backends.behaviour.autoStart = false;
    backends.behaviour.powersOffOnRequest = false;
    VMInstance instance(record(), backends.factory(), clock);
    QStringList notices;
    QObject::connect(&instance, &VMInstance::notice, [&](const QString& text) { notices << text; });
    instance.start();
    backends.last(QStringLiteral("web-1"))->completeStart();
    instance.stop(300);
    clock.advance(200);
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_FALSE(instance.bootProgress());
    EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral("vms/web-1"))));
}

} // namespace
