#pragma once

#include "VMBackend.h"
#include "VMInstance.h"
#include "VMScheduler.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <functional>
#include <memory>

namespace tovra::machines {

// Exactly one instance per machine id for the life of the process, so the list, the console
// server and the quit handling all talk to the same running object. Main thread only.
class VMManager : public QObject {
    Q_OBJECT
public:
    // The program's registry: QEMU back ends, the network mode read from the settings at each start.
    static VMManager& shared();

    explicit VMManager(BackendFactory backends, VMScheduler& scheduler = VMScheduler::system());
    ~VMManager() override;

    // One instance per record on disk, oldest record first; a stopped machine's instance takes its
    // record as just read. Instances of records that vanished stay registered (unlisted) while they
    // are busy.
    QList<std::shared_ptr<VMInstance>> all();
    // The registered instance, else the one `all()` makes for a record on disk; null when neither.
    std::shared_ptr<VMInstance> instance(const QString& id);

    // Moves the machine's folder to the Trash and forgets the instance. Throws VMError: "Stop NAME
    // before deleting it" for a busy machine (nothing changes), or the Trash's failure.
    void deleteVM(const std::shared_ptr<VMInstance>& instance);

    // Takes over every machine whose run an earlier owner left going (VMInstance::adopt). Only the
    // copy that holds the VMs folder's lock may, before it takes any request. Returns how many.
    int adoptRunning();

    // Every start asked for from now on, of known machines and of ones listed later, is refused
    // with `reason` as the machine's notice.
    void refuseStarts(const QString& reason);

    // Asks every busy machine to stop within `timeoutSeconds` and calls `done` once none is busy,
    // polling every 0.25 s, or once the timeout plus 2 s has passed; at once when none was busy. A
    // machine that starts meanwhile is asked to stop too, within what is left of the limit.
    void stopAll(double timeoutSeconds, std::function<void()> done);

private:
    BackendFactory m_backends;
    VMScheduler& m_scheduler;
    QHash<QString, std::shared_ptr<VMInstance>> m_instances;
    QString m_startsRefused;
};

} // namespace tovra::machines
