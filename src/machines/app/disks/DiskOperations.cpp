/*
 * Tracks disk operations by the identity of the shared stop flag that begin() hands out, stopAll()
 * sets and end() takes back.
 */
#include "DiskOperations.h"

namespace tovra::machines {

DiskOperations::Stop DiskOperations::begin(const QString& description) {
    auto stop = std::make_shared<std::atomic_bool>(m_stopping);
    m_operations.append({stop, description});
    return stop;
}

void DiskOperations::end(const Stop& operation) {
    const auto removed = m_operations.removeIf([&](const Operation& each) { return each.stop == operation; });
    // A flag already ended matches no entry, so a second end() on an empty list doesn't emit
    // allEnded() again.
    if (removed > 0 && m_operations.isEmpty()) emit allEnded();
}

QStringList DiskOperations::underWay() const {
    QStringList descriptions;
    for (const Operation& operation : m_operations)
        descriptions << operation.description;
    return descriptions;
}

void DiskOperations::stopAll() {
    m_stopping = true;
    for (const Operation& operation : std::as_const(m_operations))
        operation.stop->store(true);
}

} // namespace tovra::machines
