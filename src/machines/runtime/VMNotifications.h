#pragma once

#include <QObject>
#include <QString>

namespace tovra::machines {

// The process-wide "TovraVMsDidChange" notification. Posted on the main thread after every state
// assignment of an instance (with its id) and by the registry after a deletion (with a null id).
class VMNotifications : public QObject {
    Q_OBJECT
public:
    static constexpr auto name = "TovraVMsDidChange";

    static VMNotifications& instance();

    void post(const QString& id) { emit vmsDidChange(id); }

signals:
    void vmsDidChange(const QString& id);

private:
    VMNotifications() = default;
};

} // namespace tovra::machines
