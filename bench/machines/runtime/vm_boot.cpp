// tovra-bench-vm-boot: boots a machine of the VMs folder (TOVRA_VMS_DIR) under QEMU with isolated
// networking for bench/machines.sh and prints timings in seconds on standard output.
//   ours ID   start() to the console prompt, then stop(30) to stopped and, in the same stop, the
//             power button to the guest's own power-off as QEMU reports it:  "PROMPT STOP POWEROFF"
//   hand ID   the same QEMU command line started by hand with the console on a pipe, launch to the
//             prompt on that pipe (then killed):  "PROMPT"
#include "machines/library/VMLibrary.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/qemu/QemuBackend.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <cstdio>

using namespace tovra::machines;

namespace {

constexpr int promptLimitMs = 900 * 1000;

std::optional<VMConfig> record(const QString& id) {
    for (const VMConfig& config : VMLibrary::all())
        if (config.id == id) return config;
    return std::nullopt;
}

QByteArray promptOf(const VMConfig& config) { return config.user.toUtf8() + "@" + config.id.toUtf8() + ":~"; }

int ours(const VMConfig& config, const QemuOptions& options) {
    QPointer<QemuBackend> backend;
    double poweredOff = -1;
    QElapsedTimer clock;
    const BackendFactory make = [&](const VMConfig& c) -> std::unique_ptr<VMBackend> {
        auto run = std::make_unique<QemuBackend>(c, options);
        backend = run.get();
        QObject::connect(run.get(), &QemuBackend::guestShutdownSeen, [&] { poweredOff = clock.nsecsElapsed() / 1e9; });
        return run;
    };
    VMInstance instance(config, make);
    clock.start();
    // TOVRA_BOOT_TRACE=1 prints the console with the seconds since start() before each line, to see
    // where a boot spends its time.
    if (qEnvironmentVariableIsSet("TOVRA_BOOT_TRACE")) {
        instance.addListener(QUuid::createUuid(), [&clock, line = QByteArray()](const QByteArray& bytes) mutable {
            for (const char c : bytes) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                std::fprintf(stderr, "%7.2f %s\n", clock.nsecsElapsed() / 1e9, line.constData());
                line.clear();
            }
        });
    }
    instance.start();
    if (!QTest::qWaitFor([&] { return instance.consoleHistory().contains(promptOf(config)); }, promptLimitMs)) {
        std::fprintf(stderr, "no prompt: %s\n", qPrintable(instance.state().description()));
        instance.forceStop();
        (void)QTest::qWaitFor([&] { return !instance.state().isActive(); }, 10000);
        return 1;
    }
    const double prompt = clock.nsecsElapsed() / 1e9;
    clock.restart();
    instance.stop(30);
    (void)QTest::qWaitFor([&] { return !instance.state().isActive(); }, 120000);
    const double stopped = clock.nsecsElapsed() / 1e9;
    if (instance.state() != VMState::stopped() || poweredOff < 0) {
        std::fprintf(stderr, "the guest did not power off: %s\n", qPrintable(instance.state().description()));
        return 1;
    }
    std::printf("%.3f %.3f %.3f\n", prompt, stopped, poweredOff);
    return 0;
}

int hand(const VMConfig& config, const QemuOptions& options) {
    QemuBackend backend(config, options);
    backend.configure();
    QStringList arguments = backend.arguments();
    // The console on QEMU's standard output (a pipe), the boot log thrown away.
    arguments.replaceInStrings(QRegularExpression("^socket,id=con0,path=.*$"), "stdio,id=con0,signal=off");
    const QString serialLog = qEnvironmentVariable("TOVRA_BOOT_SERIAL");
    arguments.replaceInStrings(QRegularExpression("^socket,id=ser0,path=.*$"),
                               serialLog.isEmpty() ? "null,id=ser0" : "file,id=ser0,path=" + serialLog);
    QProcess qemu;
    qemu.setProcessChannelMode(QProcess::SeparateChannels);
    QByteArray seen;
    QObject::connect(&qemu, &QProcess::readyReadStandardOutput, [&] { seen += qemu.readAllStandardOutput(); });
    QElapsedTimer clock;
    clock.start();
    qemu.start(backend.program(), arguments);
    const bool found = QTest::qWaitFor([&] { return seen.contains(promptOf(config)); }, promptLimitMs);
    const double prompt = clock.nsecsElapsed() / 1e9;
    qemu.kill();
    qemu.waitForFinished();
    if (!found) {
        std::fprintf(stderr, "no prompt by hand: %s\n", qemu.readAllStandardError().constData());
        return 1;
    }
    std::printf("%.3f\n", prompt);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.size() != 2 || (arguments[0] != "ours" && arguments[0] != "hand")) {
        std::fprintf(stderr, "usage: tovra-bench-vm-boot ours|hand ID\n");
        return 2;
    }
    const auto config = record(arguments[1]);
    if (!config) {
        std::fprintf(stderr, "tovra-bench-vm-boot: no machine %s\n", qPrintable(arguments[1]));
        return 2;
    }
    QTemporaryDir run;
    QemuOptions options;
    options.network = VMNetwork::parse("isolated");
    options.runFolder = run.path();
    try {
        return arguments[0] == "ours" ? ours(*config, options) : hand(*config, options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovra-bench-vm-boot: %s\n", error.what());
        return 1;
    }
}
