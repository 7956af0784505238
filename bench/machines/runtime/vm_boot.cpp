// tovra-bench-vm-boot: boots a machine of the VMs folder (TOVRA_VMS_DIR) under QEMU with isolated
// networking for bench/machines.sh and prints timings in seconds on standard output.
//   ours ID   start() to the console prompt, then stop(30) to stopped and, in the same stop, the
//             power button to the guest's own power-off as QEMU reports it, and the accelerator the
//             run ended up on (after the fallback from a KVM that cannot run the guest):
//             "PROMPT STOP POWEROFF kvm|emulated"
//   hand ID [kvm|emulated]
//             the same QEMU command line started by hand with the console on a pipe, launch to the
//             prompt on that pipe (then killed):  "PROMPT". Give it the accelerator `ours` printed:
//             without one it is chosen as a first start would, before any fallback.
// Every wait has a limit, and SIGTERM, SIGINT or SIGHUP end the run with its QEMU.
#include "machines/library/VMLibrary.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/qemu/QemuBackend.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

using namespace tovra::machines;

namespace {

constexpr int promptLimitMs = 900 * 1000;

// Set by SIGTERM, SIGINT or SIGHUP: every wait below ends at once, and the run's QEMU with it.
volatile std::sig_atomic_t interrupted = 0;

void endOnSignals() {
    struct sigaction action {};
    action.sa_handler = [](int) { interrupted = 1; };
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

// Waits for `condition` within `limitMs`; false at the limit or on a signal.
bool waitFor(const std::function<bool()>& condition, int limitMs) {
    return QTest::qWaitFor([&] { return interrupted || condition(); }, limitMs) && !interrupted;
}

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
    // Whatever ends this run early ends the guest too: QEMU outlives a killed program by design.
    const auto forceOff = [&] {
        instance.forceStop();
        (void)QTest::qWaitFor([&] { return !instance.state().isActive(); }, 10000);
    };
    instance.start();
    if (!waitFor([&] { return instance.consoleHistory().contains(promptOf(config)) || !instance.state().isActive(); },
                 promptLimitMs) ||
        !instance.consoleHistory().contains(promptOf(config))) {
        std::fprintf(stderr, "no prompt: %s\n", interrupted ? "interrupted" : qPrintable(instance.state().description()));
        forceOff();
        return 1;
    }
    const double prompt = clock.nsecsElapsed() / 1e9;
    const bool kvm = backend && backend->usesKvm();
    clock.restart();
    instance.stop(30);
    (void)waitFor([&] { return !instance.state().isActive(); }, 120000);
    const double stopped = clock.nsecsElapsed() / 1e9;
    if (instance.state() != VMState::stopped() || poweredOff < 0) {
        std::fprintf(stderr, "the guest did not power off: %s\n",
                     interrupted ? "interrupted" : qPrintable(instance.state().description()));
        forceOff();
        return 1;
    }
    std::printf("%.3f %.3f %.3f %s\n", prompt, stopped, poweredOff, kvm ? "kvm" : "emulated");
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
    // Killed with this program however it ends, even by SIGKILL.
    qemu.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    QByteArray seen;
    QObject::connect(&qemu, &QProcess::readyReadStandardOutput, [&] { seen += qemu.readAllStandardOutput(); });
    QElapsedTimer clock;
    clock.start();
    qemu.start(backend.program(), arguments);
    // Until the prompt, QEMU's end, or the limit: a KVM that cannot run the guest stops it in QEMU,
    // which then waits for ever.
    (void)waitFor([&] { return seen.contains(promptOf(config)) || qemu.state() == QProcess::NotRunning; },
                  promptLimitMs);
    const bool found = seen.contains(promptOf(config));
    const double prompt = clock.nsecsElapsed() / 1e9;
    qemu.kill();
    qemu.waitForFinished();
    if (!found) {
        std::fprintf(stderr, "no prompt by hand (%s): %s\n", interrupted ? "interrupted" : qPrintable(backend.acceleratorName()),
                     qemu.readAllStandardError().constData());
        return 1;
    }
    std::printf("%.3f\n", prompt);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const bool byHand = arguments.value(0) == "hand";
    if (arguments.size() < 2 || (arguments[0] != "ours" && !byHand) || arguments.size() > (byHand ? 3 : 2) ||
        (arguments.size() == 3 && arguments[2] != "kvm" && arguments[2] != "emulated")) {
        std::fprintf(stderr, "usage: tovra-bench-vm-boot ours ID | hand ID [kvm|emulated]\n");
        return 2;
    }
    endOnSignals();
    const auto config = record(arguments[1]);
    if (!config) {
        std::fprintf(stderr, "tovra-bench-vm-boot: no machine %s\n", qPrintable(arguments[1]));
        return 2;
    }
    QTemporaryDir run;
    QemuOptions options;
    options.network = VMNetwork::parse("isolated");
    options.runFolder = run.path();
    if (arguments.size() == 3)
        options.accelerator = arguments[2] == "kvm" ? QemuAccelerator::Choice::kvm : QemuAccelerator::Choice::emulated;
    try {
        return arguments[0] == "ours" ? ours(*config, options) : hand(*config, options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovra-bench-vm-boot: %s\n", error.what());
        return 1;
    }
}
