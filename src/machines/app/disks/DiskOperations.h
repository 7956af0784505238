#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>

namespace tovra::machines {

// The disk operations the Snapshots windows started and that are still under way (a snapshot taken,
// restored or deleted). They outlive the window that started them, which may be closed meanwhile, and
// hold the machine's lock and a worker thread until they end; so a quit names them, stops their
// copies and waits for them to end before the process goes. Main thread only.
class DiskOperations : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // An operation's stop flag: set when the program quits, asked by its copy between pieces.
    using Stop = std::shared_ptr<std::atomic_bool>;

    // Registers an operation; `description` is the sentence the quit question shows for it.
    Stop begin(const QString& description);
    // The operation has ended, whichever way; allEnded() follows when it was the last.
    void end(const Stop& operation);

    // The descriptions of the operations under way, oldest first.
    QStringList underWay() const;
    bool isEmpty() const { return m_operations.isEmpty(); }
    // Asks every operation under way to stop, and any begun from now on (the program is quitting).
    void stopAll();

signals:
    void allEnded();

private:
    struct Operation {
        Stop stop;
        QString description;
    };
    QList<Operation> m_operations;
    bool m_stopping = false;
};

} // namespace tovra::machines
