/*
 * Keeps a one-way flag and a table of hooks under one mutex, so that each hook added meets the
 * flag either in cancel() or in add().
 */
#include "Cancellation.h"

#include "VMError.h"

namespace tovra::machines {

QString Cancellation::message() {
    return QStringLiteral("The VM's creation was cancelled");
}

void Cancellation::cancel() {
    std::map<int, std::function<void()>> hooks;
    {
        const std::lock_guard lock(m_mutex);
        if (m_cancelled.exchange(true)) return;
        // Copied so the hooks run unlocked: one that calls remove() would otherwise deadlock on
        // this mutex.
        hooks = m_hooks;
    }
    for (auto& [key, hook] : hooks)
        hook();
}

void Cancellation::check() const {
    if (isCancelled()) throw VMError(message());
}

int Cancellation::add(std::function<void()> hook) {
    {
        const std::lock_guard lock(m_mutex);
        if (!m_cancelled) {
            m_hooks.emplace(m_next, std::move(hook));
            return m_next++;
        }
    }
    hook();
    // Keys count up from 0, so remove(-1) erases nothing.
    return -1;
}

void Cancellation::remove(int key) {
    const std::lock_guard lock(m_mutex);
    m_hooks.erase(key);
}

} // namespace tovra::machines
