#pragma once

#include "QemuAccelerator.h"
#include "QemuHost.h"
#include "QemuMachine.h"
#include "QemuProcess.h"
#include "QmpClient.h"
#include "machines/runtime/VMBackend.h"
#include "machines/runtime/VMNetwork.h"
#include "machines/runtime/boot/HostKeyReader.h"

#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace tovra::machines {

// Where a QEMU run takes its surroundings from. The program's defaults read the settings and the
// environment at each start.
struct QemuOptions {
    VMNetwork network;
    QString vmsFolder; // empty: VMLibrary::directory() at configure time
    QString runFolder; // empty: RunFiles::folder(), checked
    QString emulator;  // empty: the host's qemu-system-…
    // None: the settings' "vmAccelerator" at each start.
    std::optional<QemuAccelerator::Choice> accelerator;
    double startLimitSeconds = 15;
    // How long a machine whose host keys were never seen is held back from SSH after its server
    // answers, for the guest to print its keys (cloud-init does so late in its first boot).
    double hostKeyWaitSeconds = 90;
    double quitLimitSeconds = 3;
};

// One run of a machine on QEMU: the command line built from the record, the process it owns, the
// QMP connection for power control, the console and boot-log sockets, and the guest's address.
class QemuBackend : public VMBackend {
    Q_OBJECT
public:
    QemuBackend(VMConfig config, QemuOptions options, const QemuHost& host = QemuHost::detect());
    ~QemuBackend() override;

    // The program's factory: QEMU with the network mode of the settings at each start.
    static BackendFactory factory();
    // Fixed options (tests, benchmarks).
    static BackendFactory factory(QemuOptions options);

    void configure() override;
    void start() override;
    std::optional<Adopted> adopt() override;
    bool canRequestStop() const override;
    bool requestStop() override;
    bool canStop() const override;
    void stop() override;
    bool hasConsoleInput() const override;
    void writeConsole(const QByteArray& bytes) override;
    QString address() const override;
    quint16 sshPort() const override;
    bool resume() override;
    QString acceleratorName() const override;
    void holdConsoleOutput(bool hold) override;
    void addForward(const PortForward& forward, ForwardDone done) override;
    void removeForward(const PortForward& forward, ForwardDone done) override;

    // The record's forwards this start left out because their local port was taken.
    const QList<PortForward>& skippedForwards() const { return m_skippedForwards; }
    bool forwardIsOpen(const PortForward& forward) const override;
    // After configure(): the hardware and the argument list the launch uses.
    const QemuMachine& machine() const { return m_machine; }
    QStringList arguments() const { return m_arguments; }
    QString program() const { return m_program; }
    // Whether this run was started by an earlier owner and taken over.
    bool isAdopted() const { return m_process && m_process->isAdopted(); }
    // The QEMU process while it runs; 0 otherwise.
    pid_t pid() const { return m_process && m_process->isRunning() ? m_process->pid() : 0; }
    // The guest itself powered the machine off (QEMU's SHUTDOWN event from the guest).
    bool guestPoweredOff() const { return m_guestShutdown; }
    // Whether the current launch runs on KVM.
    bool usesKvm() const { return m_kvm; }

    // Bytes queued for the guest's console beyond which more input is dropped.
    static constexpr qsizetype inputLimit = 4 << 20;
    // The most read from the console or the boot log in one wake-up, so that a guest flooding its
    // console never holds the event loop (the window, QMP, console clients) for long.
    static constexpr qsizetype readBudget = 256 << 10;
    // The most console output kept back while the console is held; past it, it goes on anyway.
    static constexpr qsizetype heldLimit = 4 << 20;

signals:
    // QEMU reported that the guest powered off (before QEMU itself has ended).
    void guestShutdownSeen();

private:
    void launch();
    void buildArguments();
    // The run's files in the run folder: QMP, console, boot log, QEMU's console log, the record.
    void placeRunFiles(const QString& runFolder, const QString& vmsFolder);
    void removeRunFiles();
    void monitorEvent(const QString& name, const QJsonObject& data);
    void statusChanged(const QString& status);
    void kvmCannotRunGuest();
    bool kvmStartFailed() const;
    void endWithError(const QString& message);
    void dropMonitor();
    void connectMonitor();
    void monitorReady();
    void checkRunning();
    void processFinished(int code, bool signalled);
    // Connects to the console and the boot log QEMU listens on; watches them once both are.
    void connectConsole();
    void watchConsole();
    // Keeps QEMU's console log short while this program reads the console itself.
    void trimConsoleLog(qsizetype read);
    void readConsole();
    // Hands on the output kept back while the console was held.
    void passHeldConsole();
    void flushConsole();
    void readSerial();
    void pollAddress();
    void probeAddress();
    void pollLeases();
    // The machine's `ssh_config` for `ssh tovra-<id>` from other programs, at its current address.
    void writeSSHEntry(const QString& host, quint16 port);
    // The guest's SSH server answers at `host`: SSH is offered once its keys are pinned, or once
    // it is plain that this guest prints none.
    void offerAddress(const QString& host, quint16 port);
    void publishAddress();
    void readHostKeys(HostKeyReader& reader, QByteArrayView bytes);
    QString vmsFolder() const;
    QString machineFolder() const;
    void failStart(const QString& message);
    // Runs hostfwd_add (or hostfwd_remove) on the monitor; `done` gets "" or the reason it failed.
    void forwardCommand(bool add, const PortForward& forward, ForwardDone done, std::function<void()> applied);
    QString failureText(int code, bool signalled) const;
    std::optional<QString> internalErrorText() const;
    void closeSockets();

    VMConfig m_config;
    QemuOptions m_options;
    const QemuHost& m_host;
    QemuMachine m_machine;
    QemuLaunch m_launch;
    QString m_program;
    QStringList m_arguments;
    QString m_runRecord;
    QList<PortForward> m_skippedForwards;

    std::unique_ptr<QemuProcess> m_process;
    QmpClient* m_qmp = nullptr;
    QTimer m_connectRetry;
    QTimer m_startLimit;
    QTimer m_killLater;
    bool m_startReported = false; // `started` was emitted (either way)
    bool m_launchRunning = false; // QEMU of the current launch said its guest runs
    bool m_kvm = false;
    bool m_fallingBack = false; // this launch is being ended to start again emulated
    bool m_paused = false;
    bool m_internalError = false;
    QString m_ioError;  // the last BLOCK_IO_ERROR's reason
    QString m_errorEnd; // ended by us for this reason (stoppedWithError)
    bool m_forced = false;
    bool m_guestShutdown = false;
    bool m_ended = false;
    QString m_startFailure;

    int m_console = -1;
    int m_serial = -1;
    std::unique_ptr<QSocketNotifier> m_consoleRead;
    std::unique_ptr<QSocketNotifier> m_consoleWrite;
    std::unique_ptr<QSocketNotifier> m_serialRead;
    bool m_consoleHeld = false;
    QByteArray m_heldConsole;    // read while held, not yet handed on
    bool m_consoleEnded = false; // the console's end of file was read
    QByteArray m_toGuest;
    QFile m_log;
    qint64 m_logged = 0;
    qsizetype m_readSinceTrim = 0;

    HostKeyReader m_consoleKeys;
    HostKeyReader m_serialKeys;
    QTimer m_hostKeyWait;
    // Found but not yet offered.
    QString m_pendingHost;
    quint16 m_pendingPort = 0;

    QTimer m_addressPoll;
    QPointer<QTcpSocket> m_probe;
    QString m_address;
};

} // namespace tovra::machines
