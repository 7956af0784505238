/*
 * Runs one ssh process at a time that prints the guest's TCP tables, and parses its output into
 * ports. start() launches it and take() drains both pipes as data arrives; exit, a failed launch,
 * the size limit or the m_limit timer ends the read and emits finished. end() kills and waits, for
 * use outside the process's own signals, while release() leaves the deletion to the event loop,
 * for use inside them. Both leave m_process null before finished goes out, so a receiver may call
 * start() again.
 */
#include "GuestPortScan.h"

#include "machines/app/SSHCommand.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/access/GuestKeys.h"
#include "machines/library/access/HostKeys.h"
#include "machines/library/records/VMFiles.h"
#include "machines/runtime/VMInstance.h"

#include <QDir>
#include <QTimer>
#include <utility>

namespace tovra::machines {

GuestPortScan::GuestPortScan(QObject* parent) : QObject(parent) {
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this, [this] {
        end();
        emit finished({}, QStringLiteral("The guest did not answer over SSH"));
    });
}

GuestPortScan::~GuestPortScan() {
    end();
}

QStringList GuestPortScan::command(const VMInstance& vm) {
    const QString vms = VMLibrary::directory();
    const bool pinned = HostKeys::pinned(QDir(vms).filePath(vm.config().id));
    // ssh takes what follows the destination as the remote command, so the cat text has to stay
    // last.
    return QStringList{QStringLiteral("ssh"),
                       QStringLiteral("-o"),
                       QStringLiteral("BatchMode=yes"),
                       QStringLiteral("-o"),
                       SSHCommand::hostKeyChecking(pinned),
                       QStringLiteral("-o"),
                       SSHCommand::knownHostsOption(QDir(vms).filePath(QLatin1String(VMFiles::knownHosts))),
                       QStringLiteral("-o"),
                       QStringLiteral("ConnectTimeout=10"),
                       QStringLiteral("-o"),
                       QStringLiteral("LogLevel=ERROR")} +
           GuestKeys::sshOptions(GuestKeys::identities()) +
           SSHCommand::destination(vm.config(), vm.address(), vm.sshPort()) +
           // One text: the parser tells the two tables apart by the length of their addresses.
           QStringList{QStringLiteral("cat /proc/net/tcp /proc/net/tcp6 2>/dev/null")};
}

void GuestPortScan::end() {
    m_limit.stop();
    m_output.clear();
    m_errors.clear();
    if (!m_process) return;
    // Disconnected before the kill: waitForFinished() would otherwise deliver finished to the
    // handlers of a dropped read.
    m_process->disconnect(this);
    m_process->kill();
    m_process->waitForFinished(1000);
    m_process.reset();
}

void GuestPortScan::release() {
    m_limit.stop();
    m_process->disconnect(this);
    m_process.release()->deleteLater();
}

bool GuestPortScan::take() {
    // Read as it comes, so that what QProcess holds never grows past one pipe's worth.
    m_errors += m_process->readAllStandardError();
    // Cut from the front, since the last line is the one shown: 5000 bytes lose their first 904.
    if (m_errors.size() > errorLimit) m_errors.remove(0, m_errors.size() - errorLimit);
    m_output += m_process->readAllStandardOutput();
    if (m_output.size() <= outputLimit) return true;
    m_output.clear();
    m_output.squeeze();
    // Ended from inside the process's own signal: killed now, deleted once the signal has returned.
    m_process->kill();
    // This also disconnects the process, so its exit after the kill reports nothing more.
    release();
    emit finished({}, QStringLiteral("the guest answered with more than %1 MiB, far more than its port "
                                     "tables; reading stopped")
                          .arg(outputLimit >> 20));
    return false;
}

void GuestPortScan::start(const VMInstance& vm) {
    end();
    if (vm.address().isEmpty()) {
        // Sent from the event loop, so that finished arrives after start() has returned, as it
        // does for a real read.
        QTimer::singleShot(0, this, [this] {
            emit finished({}, QStringLiteral("The guest's SSH server has not answered yet"));
        });
        return;
    }
    const QStringList arguments = command(vm);
    m_process = std::make_unique<QProcess>();
    m_output.clear();
    m_errors.clear();
    QProcess* process = m_process.get();
    connect(process, &QProcess::readyReadStandardOutput, this, [this] { take(); });
    connect(process, &QProcess::readyReadStandardError, this, [this] { take(); });
    connect(process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        // Takes what was still in the pipes at exit; on false the size limit has reported already
        // and m_process is null.
        if (!take()) return;
        const QByteArray output = std::exchange(m_output, {});
        const QString errors = QString::fromLocal8Bit(std::exchange(m_errors, {})).trimmed();
        release();
        // cat fails on a guest without IPv6 even when tcp was printed; what was read still counts.
        const QList<ListeningPorts::Port> ports = ListeningPorts::parse(output);
        // Exit code 1 with ports found is a success; exit code 0 with none gives an empty list and
        // no error.
        if (ports.isEmpty() && (status != QProcess::NormalExit || code != 0)) {
            emit finished({}, errors.isEmpty() ? QStringLiteral("ssh could not read the guest's ports")
                                               : QStringLiteral("ssh: ") + errors.section(u'\n', -1));
            return;
        }
        emit finished(ports, {});
    });
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // QProcess sends no finished after a failed start, so that case reports here; a crash is
        // left to the finished handler.
        if (error != QProcess::FailedToStart) return;
        release();
        emit finished({}, QStringLiteral("ssh is not installed"));
    });
    process->setStandardInputFile(QProcess::nullDevice());
    process->start(arguments.first(), arguments.mid(1));
    // Bounds the whole run, while ConnectTimeout bounds the connecting alone.
    m_limit.start(limitMs);
}

} // namespace tovra::machines
