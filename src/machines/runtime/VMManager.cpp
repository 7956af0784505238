#include "VMManager.h"

#include "BackendChoice.h"
#include "VMNotifications.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/base/VMError.h"
#include "machines/library/disks/SnapshotStore.h"

#include <QDebug>
#include <QSet>

namespace tovra::machines {

VMManager& VMManager::shared() {
    static VMManager manager(BackendChoice::factory());
    return manager;
}

VMManager::VMManager(BackendFactory backends, VMScheduler& scheduler)
    : m_backends(std::move(backends)), m_scheduler(scheduler) {}

VMManager::~VMManager() = default;

QList<std::shared_ptr<VMInstance>> VMManager::all() {
    const QList<VMConfig> records = VMLibrary::all();
    QSet<QString> ids;
    for (const VMConfig& record : records)
        ids.insert(record.id);
    for (auto it = m_instances.begin(); it != m_instances.end();) {
        if (!ids.contains(it.key()) && !it.value()->state().isActive()) {
            // Whoever still holds it (a console window) must not bring a vanished machine back.
            it.value()->retire();
            it = m_instances.erase(it);
        } else
            ++it;
    }
    QList<std::shared_ptr<VMInstance>> result;
    for (const VMConfig& record : records) {
        auto& slot = m_instances[record.id];
        if (!slot) {
            // First seen (the program's start): a restore that a killed run cut short is finished or
            // undone now, so the list shows the record in force; the console of a later start says it
            // again only when there is something left to do then.
            VMConfig current = record;
            try {
                const SnapshotStore::Recovery recovery = SnapshotStore::recover(record);
                if (recovery.record && recovery.record->id == record.id) current = *recovery.record;
                if (!recovery.text.isEmpty()) qWarning().noquote() << recovery.text;
            } catch (const VMError& error) {
                qWarning().noquote() << error.message();
            }
            slot = std::make_shared<VMInstance>(current, m_backends, m_scheduler);
            if (!m_startsRefused.isEmpty()) slot->refuseStarts(m_startsRefused);
        } else if (!slot->state().isActive() && slot->config() != record) {
            // Changed on disk by another program (tovra's resize or restore): the next start, and
            // what the windows show, follow the record as it is now.
            slot->setConfig(record);
        }
        result.append(slot);
    }
    return result;
}

std::shared_ptr<VMInstance> VMManager::instance(const QString& id) {
    // A registered id is answered without reading the disk; only a miss pays for all().
    if (const auto it = m_instances.constFind(id); it != m_instances.constEnd()) return it.value();
    for (const auto& candidate : all())
        if (candidate->config().id == id) return candidate;
    return nullptr;
}

void VMManager::deleteVM(const std::shared_ptr<VMInstance>& instance) {
    if (instance->state().isActive())
        throw VMError(QStringLiteral("Stop ") + instance->config().name +
                      QStringLiteral(" before deleting it"));
    // If this throws, the instance is neither retired nor removed and can still be started.
    VMLibrary::deleteVM(instance->config().id, instance->config().name);
    instance->retire();
    // Only the registered object for that id: a stale one handed out earlier must not evict a newer one.
    if (const auto it = m_instances.constFind(instance->config().id);
        it != m_instances.constEnd() && it.value() == instance)
        m_instances.remove(instance->config().id);
    VMNotifications::instance().post(QString());
}

int VMManager::adoptRunning() {
    int adopted = 0;
    for (const auto& instance : all())
        adopted += instance->adopt() ? 1 : 0;
    return adopted;
}

void VMManager::refuseStarts(const QString& reason) {
    m_startsRefused = reason;
    for (const auto& instance : std::as_const(m_instances))
        instance->refuseStarts(reason);
}

void VMManager::stopAll(double timeoutSeconds, std::function<void()> done) {
    QList<std::shared_ptr<VMInstance>> busy;
    for (const auto& instance : std::as_const(m_instances))
        if (instance->state().isActive()) busy.append(instance);
    if (busy.isEmpty()) {
        done();
        return;
    }
    for (const auto& instance : std::as_const(busy))
        instance->stop(timeoutSeconds);
    const double started = m_scheduler.now();
    // Each call has its own poll; a second stopAll replaces the first one's timer but not its `done`.
    // A machine that starts meanwhile joins the stop with what is left of the limit.
    auto asked = std::make_shared<QList<std::shared_ptr<VMInstance>>>(busy);
    // The callback needs its own timer's handle to end the poll, so the handle sits in a shared
    // box that is filled after the callback is built.
    auto timer = std::make_shared<std::unique_ptr<VMTimer>>();
    *timer =
        m_scheduler.repeating(0.25, [this, asked, started, timer, timeoutSeconds, done = std::move(done)] {
            const double elapsed = m_scheduler.now() - started;
            for (const auto& instance : std::as_const(m_instances)) {
                if (!instance->state().isActive() || asked->contains(instance)) continue;
                asked->append(instance);
                // With a timeout of 30, a machine that starts after 10 seconds gets 20, and one
                // that starts after 31 gets 0 rather than a negative limit.
                instance->stop(std::max(0.0, timeoutSeconds - elapsed));
            }
            const bool anyBusy = std::any_of(asked->begin(), asked->end(), [](const auto& instance) {
                return instance->state().isActive();
            });
            // With a timeout of 30 the wait goes on up to 32 seconds; after that `done` is called
            // even if a machine is still busy.
            if (anyBusy && elapsed <= timeoutSeconds + 2) return;
            // Resetting the timer breaks the cycle of timer and callback owning each other and may
            // destroy this closure, so `done` is copied out first.
            const auto callback = done;
            timer->reset();
            callback();
        });
}

} // namespace tovra::machines
