#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

namespace tovra::machines {

class VMInstance;
class VMManager;

// The control socket of the TovraMachines that owns the VMs folder (ControlChannel): other programs
// of the same user list, start and stop its machines and bring its window up through it, so that a
// running machine always belongs to this one process. Connections from another user are closed
// unanswered.
class ControlServer : public QObject {
    Q_OBJECT
public:
    // `showWindow` brings the machines window up. `allowedUid`: the user whose programs may ask
    // (this process's own outside tests).
    ControlServer(VMManager& manager, std::function<void()> showWindow, uid_t allowedUid, QObject* parent = nullptr);
    ~ControlServer() override;

    // Listens on `path` (ControlChannel::socketPath() by default), replacing a file a crashed copy
    // left there: the caller holds the VMs folder's lock, so no other copy serves it. False (with the
    // reason in `error`) when the run folder is unsafe or the socket cannot be made.
    bool listen(const QString& path = {}, QString* error = nullptr);
    QString path() const { return m_path; }

    // One request's answer (see ControlChannel), given to `reply` exactly once: at once for most
    // requests, once QEMU has answered for a forward of a running machine.
    using Reply = std::function<void(const QJsonObject&)>;
    void answer(const QJsonObject& request, Reply reply);

    // How long a stop asks the guest before the machine is powered off, as from the window.
    static constexpr double stopTimeoutSeconds = 30;

private:
    void accept();
    void read(QLocalSocket* socket);
    QJsonObject list();
    QJsonObject start(VMInstance& vm, bool discardChanges);
    QJsonObject stop(VMInstance& vm, bool force);
    void forward(VMInstance& vm, const QJsonObject& request, const Reply& reply);
    void unforward(VMInstance& vm, const QJsonObject& request, const Reply& reply);
    QJsonObject reload(VMInstance& vm);
    QJsonObject console(const std::shared_ptr<VMInstance>& vm);

    VMManager& m_manager;
    std::function<void()> m_showWindow;
    uid_t m_allowedUid;
    QLocalServer* m_server = nullptr;
    QString m_path;
};

} // namespace tovra::machines
