// The guest's address: the loopback forward or the bridge's leases, the SSH server's answer, the
// host keys the guest prints, and the ssh_config entry other programs use.
#include "QemuBackend.h"
#include "machines/library/access/GuestKeys.h"
#include "machines/library/access/HostKeys.h"
#include "machines/library/access/LeaseFile.h"
#include "machines/library/access/LibvirtStatusFile.h"
#include "machines/library/access/SSHConfig.h"
#include "machines/library/access/VMLibraryLeases.h"
#include "machines/library/base/VMError.h"
#include "machines/library/records/VMFiles.h"
#include "machines/library/records/VMLibraryRecords.h"

#include <QDir>
#include <QFile>

namespace tovra::machines {

namespace {

// A status file that cannot be opened yields no leases, which pollLeases() takes as the guest
// having no address. The default path follows the bridge's name: bridge "virbr0" reads
// virbr0.status in libvirt's dnsmasq folder.
QList<DHCPLease> bridgeLeases(const VMNetwork& network) {
    const QString path = network.leaseFile.isEmpty() ? QStringLiteral("/var/lib/libvirt/dnsmasq/") +
                                                           network.bridge + QStringLiteral(".status")
                                                     : network.leaseFile;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    // libvirt's status file is a JSON array; dnsmasq's own lease file is lines of fields.
    if (bytes.trimmed().startsWith('[')) return LibvirtStatusFile::parse(bytes);
    return LeaseFile::parseDnsmasq(QString::fromUtf8(bytes));
}

} // namespace

QString QemuBackend::address() const {
    return m_address;
}

quint16 QemuBackend::sshPort() const {
    return m_launch.sshPort;
}

void QemuBackend::pollAddress() {
    if (m_launch.network.mode == VMNetwork::Mode::bridge)
        pollLeases();
    else
        probeAddress();
}

void QemuBackend::probeAddress() {
    // QEMU accepts on the forwarded port before the guest listens; only the server's banner shows
    // that SSH is there.
    if (!m_address.isEmpty() || m_probe) return;
    auto* probe = new QTcpSocket(this);
    // One probe at a time. The QPointer turns null when the socket is deleted, and that lets a
    // later poll try again, so each way a probe ends must lead to deleteLater().
    m_probe = probe;
    auto* limit = new QTimer(probe);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, probe, [probe] {
        probe->abort();
        probe->deleteLater();
    });
    connect(probe, &QTcpSocket::readyRead, this, [this, probe] {
        // Peeking leaves the bytes buffered, so a banner arriving as "SS" and then "H-2" is still
        // judged on its first four bytes together.
        const QByteArray seen = probe->peek(4);
        if (seen.size() < 4) return;
        // Checked again because the reply comes through the event loop, after the run may have
        // ended or an address been found.
        if (seen == "SSH-" && m_address.isEmpty() && m_pendingHost.isEmpty() && !m_ended) {
            m_addressPoll.stop();
            offerAddress(QStringLiteral("127.0.0.1"), m_launch.sshPort);
        }
        probe->abort();
        probe->deleteLater();
    });
    connect(probe, &QTcpSocket::disconnected, probe, &QObject::deleteLater);
    connect(probe, &QTcpSocket::errorOccurred, probe, &QObject::deleteLater);
    limit->start(3000);
    probe->connectToHost(QHostAddress::LocalHost, m_launch.sshPort);
}

void QemuBackend::pollLeases() {
    const QString found =
        VMLibrary::matchLease(bridgeLeases(m_launch.network), m_config.macAddress, m_config.id)
            .value_or(QString());
    // Compared with the address still waiting, if there is one, so an unchanged lease is not
    // offered again at each poll. This relies on publishAddress() storing a bridge address without
    // its port.
    if (found == (m_pendingHost.isEmpty() ? m_address : m_pendingHost)) return;
    if (found.isEmpty()) {
        // Left running, the wait would end by recording that this guest prints no keys, though it
        // had merely lost its lease.
        m_hostKeyWait.stop();
        m_pendingHost.clear();
        m_address.clear();
        emit addressChanged();
        return;
    }
    offerAddress(found, 22);
}

void QemuBackend::offerAddress(const QString& host, quint16 port) {
    m_pendingHost = host;
    m_pendingPort = port;
    if (HostKeys::recorded(machineFolder()) || m_options.hostKeyWaitSeconds <= 0) {
        publishAddress();
        return;
    }
    // A wait under way is not restarted: a lease that changes meanwhile replaces the pending host
    // but keeps the first deadline.
    if (!m_hostKeyWait.isActive()) m_hostKeyWait.start(int(m_options.hostKeyWaitSeconds * 1000));
}

void QemuBackend::publishAddress() {
    m_hostKeyWait.stop();
    if (m_pendingHost.isEmpty() || m_ended) return;
    const QString host = m_pendingHost;
    const quint16 port = m_pendingPort;
    m_pendingHost.clear();
    // With a forward on port 40022 the address reads as the host followed by ":40022"; on a bridge
    // it is the bare host.
    m_address = port == 22 && m_launch.network.mode == VMNetwork::Mode::bridge
                    ? host
                    : host + QLatin1Char(':') + QString::number(port);
    // Written before the signal, so whoever reacts to addressChanged finds the entry already tried
    // for the new address.
    writeSSHEntry(host, port);
    emit addressChanged();
}

void QemuBackend::readHostKeys(HostKeyReader& reader, QByteArrayView bytes) {
    if (!reader.feed(bytes)) return;
    try {
        // Pinning comes before recording: if it throws, the keys are not recorded, and a pending
        // address stays held until the wait runs out.
        HostKeys::pin(QDir(vmsFolder()).filePath(QLatin1String(VMFiles::knownHosts)),
                      SSHConfig::hostAlias(m_config.id), reader.keys());
        HostKeys::record(machineFolder(), reader.keys());
    } catch (const VMError&) {
        // Not pinned: ssh trusts the first key it meets, as for a guest that prints none.
        return;
    }
    // Keys that arrive during the wait end it early. Once an address is out, only the entry is
    // rewritten, to take up the pinned state; with neither, as during adoption, the keys serve a
    // later offer.
    if (!m_pendingHost.isEmpty())
        publishAddress();
    else if (!m_address.isEmpty())
        writeSSHEntry(m_address.section(QLatin1Char(':'), 0, 0),
                      m_launch.network.mode == VMNetwork::Mode::bridge ? 22 : m_launch.sshPort);
}

QString QemuBackend::vmsFolder() const {
    return m_options.vmsFolder.isEmpty() ? VMLibrary::directory() : m_options.vmsFolder;
}

QString QemuBackend::machineFolder() const {
    return QDir(vmsFolder()).filePath(m_config.id);
}

void QemuBackend::writeSSHEntry(const QString& host, quint16 port) {
    try {
        SSHConfig::Endpoint endpoint;
        endpoint.hostName = host;
        endpoint.port = port;
        endpoint.knownHosts = QDir(vmsFolder()).filePath(QLatin1String(VMFiles::knownHosts));
        // Read back from the machine's folder, so keys must be recorded before this runs.
        endpoint.pinned = HostKeys::pinned(machineFolder());
        endpoint.identities = GuestKeys::identities();
        SSHConfig::write(machineFolder(), m_config, endpoint);
    } catch (const VMError&) {
        // The entry is a convenience for other programs; the machine runs without it.
    }
}

} // namespace tovra::machines
