// Taking over a run an earlier owner left going: its record, the proof that the process is this
// machine's QEMU, what the guest wrote meanwhile, and the connections made again.
#include "QemuBackend.h"
#include "QemuRunRecord.h"
#include "machines/library/records/RunFiles.h"
#include "machines/library/records/VMFiles.h"
#include "machines/library/records/VMLibraryRecords.h"

#include <QDir>
#include <QFileInfo>

namespace tovra::machines {

namespace {

// The launch's own words for what the run uses: its SSH port, the network, the accelerator and
// whether the disk keeps the guest's writes.
void readLaunch(const QStringList& arguments, QemuLaunch& launch, bool& kvm, bool& discards) {
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        const QString& option = arguments[i];
        const QString& value = arguments[i + 1];
        if (option == QLatin1String("-accel")) kvm = value.startsWith(QLatin1String("kvm"));
        if (option == QLatin1String("-drive") && value.startsWith(QLatin1String("if=none,id=disk0,")))
            discards = value.endsWith(QLatin1String(",snapshot=on"));
        if (option != QLatin1String("-netdev")) continue;
        if (value.startsWith(QLatin1String("bridge,"))) {
            launch.network.mode = VMNetwork::Mode::bridge;
            continue;
        }
        launch.network.mode =
            value.contains(QLatin1String(",restrict=on")) ? VMNetwork::Mode::isolated : VMNetwork::Mode::user;
        static const QString ssh = QStringLiteral("hostfwd=tcp:127.0.0.1:");
        for (const QString& part : value.split(QLatin1Char(','))) {
            if (!part.startsWith(ssh) || !part.endsWith(QLatin1String("-:22"))) continue;
            launch.sshPort = quint16(part.mid(ssh.size()).chopped(4).toUInt());
        }
    }
}

} // namespace

std::optional<VMBackend::Adopted> QemuBackend::adopt() {
    QString error;
    const auto runFolder = m_options.runFolder.isEmpty()
                               ? RunFiles::ensureFolder(&error)
                               : RunFiles::ensureFolder(m_options.runFolder, &error);
    if (!runFolder) return std::nullopt;
    const QString vms = vmsFolder();
    placeRunFiles(*runFolder, vms);
    const auto record = QemuRunRecord::read(m_runRecord);
    if (!record) return std::nullopt;

    auto process = std::make_unique<QemuProcess>();
    // Watched before its command line is read, so that the process read is the one watched.
    const bool alive = process->adopt(record->pid);
    const auto arguments = alive ? QemuRunRecord::commandLine(record->pid) : std::nullopt;
    const QString disk = QDir(QDir(vms).filePath(m_config.id)).filePath(QLatin1String(VMFiles::disk));
    if (!arguments || !QemuRunRecord::isRunOf(*arguments, disk, m_launch.qmpSocket)) {
        // Its QEMU is gone (or the pid is another program's now): the machine is off, and the files
        // of that run are stale. A QEMU of this machine still holding its disk (under a record
        // lost) makes a start fail on the disk's lock, never run the guest twice.
        process.reset();
        removeRunFiles();
        return std::nullopt;
    }

    m_launch.network = m_options.network;
    bool discards = false;
    readLaunch(*arguments, m_launch, m_kvm, discards);
    setDiscardsChanges(discards);
    m_program = arguments->first();
    m_arguments = arguments->mid(1);

    m_process = std::move(process);
    connect(m_process.get(), &QemuProcess::finished, this, &QemuBackend::processFinished);
    m_startReported = true; // its start happened under the earlier owner

    Adopted adopted;
    adopted.runningSince = record->runningSince.value_or(QFileInfo(m_runRecord).lastModified());
    // What the guest wrote while no owner read it is in QEMU's own log; read before connecting, so
    // that nothing is read twice.
    QFile log(m_launch.consoleLog);
    if (log.open(QIODevice::ReadOnly)) {
        log.seek(std::max<qint64>(0, log.size() - RunFiles::logLimitBytes));
        adopted.history = log.read(RunFiles::logLimitBytes);
        // Keys printed meanwhile (late in a first boot) are pinned as if read live.
        readHostKeys(m_consoleKeys, adopted.history);
    }
    QemuRunRecord{record->pid, adopted.runningSince}.write(m_runRecord);
    connectConsole();
    m_connectRetry.start();
    return adopted;
}

} // namespace tovra::machines
