// Port forwards opened and closed on a running machine through the monitor.
#include "HostForward.h"
#include "QemuBackend.h"
#include "machines/library/base/VMError.h"

namespace tovra::machines {

// Refuses whatever can be refused without QEMU, calling `done` before returning; otherwise `done`
// waits for the monitor's answer. The forward joins `m_launch.forwards` only once QEMU has
// accepted it.
void QemuBackend::addForward(const PortForward& forward, ForwardDone done) {
    if (m_launch.network.mode == VMNetwork::Mode::bridge) {
        done(QStringLiteral("This machine has its own address on the bridge; its ports need no forward"));
        return;
    }
    // The launch itself ties `sshPort` to guest port 22: with `sshPort` 2222, a forward on host
    // port 2222 is refused here.
    if (m_launch.forwards.contains(forward) || forward.hostPort == m_launch.sshPort) {
        done(QStringLiteral("Port %1 is already forwarded").arg(forward.hostPort));
        return;
    }
    QString busy;
    // Only an early answer with a clear reason: the port can still be taken before QEMU binds it,
    // and that failure comes back through `forwardCommand`.
    if (!HostForward::portIsFree(forward.hostPort, &busy)) {
        done(busy);
        return;
    }
    forwardCommand(true, forward, std::move(done), [this, forward] { m_launch.forwards.append(forward); });
}

void QemuBackend::removeForward(const PortForward& forward, ForwardDone done) {
    if (m_launch.network.mode == VMNetwork::Mode::bridge || !m_launch.forwards.contains(forward)) {
        // Left out of this run (or never applied): there is nothing to close.
        done({});
        return;
    }
    // The entry leaves the list only after QEMU agrees, so a failed removal still counts as open
    // and can be tried again.
    forwardCommand(false, forward, std::move(done),
                   [this, forward] { m_launch.forwards.removeAll(forward); });
}

void QemuBackend::forwardCommand(bool add, const PortForward& forward, ForwardDone done,
                                 std::function<void()> applied) {
    // `m_launchRunning` is set in `checkRunning`, so a monitor that is ready is not enough while
    // the launch has yet to be seen running.
    if (!m_qmp || !m_qmp->isReady() || !m_launchRunning || m_ended) {
        done(QStringLiteral("The machine is not running"));
        return;
    }
    // The monitor answers every command once, QEMU's end included (a cut-off answer).
    auto pending = std::make_shared<ForwardDone>(std::move(done));
    const QString command = add ? HostForward::addCommand(forward) : HostForward::removeCommand(forward);
    const auto kind = add ? HostForward::Command::add : HostForward::Command::remove;
    m_qmp->execute(QStringLiteral("human-monitor-command"), {{QStringLiteral("command-line"), command}},
                   [pending, applied = std::move(applied), forward, kind,
                    name = m_config.name](const QJsonObject& answer) {
                       if (!*pending) return;
                       // Emptying the shared callback before calling it means a second answer
                       // finds nothing to call.
                       const ForwardDone finish = std::exchange(*pending, {});
                       if (QmpClient::isCutOff(answer)) {
                           finish((kind == HostForward::Command::add
                                       ? QStringLiteral("%1 stopped before the forward of port %2 opened")
                                       : QStringLiteral("%1 stopped before the forward of port %2 closed"))
                                      .arg(name)
                                      .arg(forward.hostPort));
                           return;
                       }
                       // human-monitor-command returns the monitor's error text inside an ordinary
                       // successful answer, so the text has to be examined for each kind of
                       // command.
                       if (const auto failure = HostForward::failure(answer, kind)) {
                           finish(QStringLiteral("QEMU could not change the forward of port %1: %2")
                                      .arg(forward.hostPort)
                                      .arg(*failure));
                           return;
                       }
                       // Before `finish`, so a caller asking `forwardIsOpen` from its callback
                       // already sees the new state.
                       applied();
                       finish({});
                   });
}

bool QemuBackend::forwardIsOpen(const PortForward& forward) const {
    // On a bridge the guest's ports are reached at its own address, so each one counts as open.
    return m_launch.network.mode == VMNetwork::Mode::bridge || m_launch.forwards.contains(forward);
}

} // namespace tovra::machines
