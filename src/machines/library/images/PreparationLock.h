#pragma once

#include <QString>

namespace tovra::machines {

// One preparation of an image at a time, across every process of the user's (the window and
// `tovra vm create` at once): an exclusive lock on "<id>.lock" in the images folder. The holder
// removes the file before it lets go, so the folder keeps nothing once no preparation runs; a
// waiter that locked a file removed under it tries again with the file now at that name.
class PreparationLock {
public:
    PreparationLock(const QString& folder, const QString& id);
    ~PreparationLock();
    PreparationLock(const PreparationLock&) = delete;
    PreparationLock& operator=(const PreparationLock&) = delete;

    // Takes the lock when no other preparation holds it; false when one does. Throws VMError when
    // the lock file cannot be opened (one that is a link is refused, not followed).
    bool tryTake();
    bool isHeld() const { return m_fd >= 0; }

private:
    QString m_path;
    int m_fd = -1;
};

} // namespace tovra::machines
