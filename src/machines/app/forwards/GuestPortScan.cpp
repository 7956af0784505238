#include "GuestPortScan.h"

#include "machines/app/SSHCommand.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/access/GuestKeys.h"
#include "machines/library/access/HostKeys.h"
#include "machines/library/records/VMFiles.h"
#include "machines/runtime/VMInstance.h"

#include <QDir>
#include <QTimer>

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
    if (!m_process) return;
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

void GuestPortScan::start(const VMInstance& vm) {
    end();
    if (vm.address().isEmpty()) {
        QTimer::singleShot(0, this, [this] {
            emit finished({}, QStringLiteral("The guest's SSH server has not answered yet"));
        });
        return;
    }
    const QStringList arguments = command(vm);
    m_process = std::make_unique<QProcess>();
    QProcess* process = m_process.get();
    connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus status) {
        const QByteArray output = process->readAllStandardOutput();
        const QString errors = QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
        release();
        // cat fails on a guest without IPv6 even when tcp was printed; what was read still counts.
        const QList<ListeningPorts::Port> ports = ListeningPorts::parse(output);
        if (ports.isEmpty() && (status != QProcess::NormalExit || code != 0)) {
            emit finished({}, errors.isEmpty() ? QStringLiteral("ssh could not read the guest's ports")
                                               : QStringLiteral("ssh: ") + errors.section(u'\n', -1));
            return;
        }
        emit finished(ports, {});
    });
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        release();
        emit finished({}, QStringLiteral("ssh is not installed"));
    });
    process->setStandardInputFile(QProcess::nullDevice());
    process->start(arguments.first(), arguments.mid(1));
    m_limit.start(limitMs);
}

} // namespace tovra::machines
