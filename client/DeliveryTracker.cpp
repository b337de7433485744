#include "DeliveryTracker.h"

#include <algorithm>

bool DeliveryTracker::Call::Begin(DeliveryTracker& tracker) {
    End();
    std::lock_guard<std::mutex> lock(tracker.m_mutex);
    if (!tracker.m_bOpen) return false;
    tracker.m_calls.push_back(this);
    m_pTracker = &tracker;
    m_thread = std::this_thread::get_id();
    m_bOwnerDestroyed = false;
    return true;
}

void DeliveryTracker::Call::End() {
    if (m_pTracker == nullptr || m_bOwnerDestroyed) {
        m_pTracker = nullptr;
        return;
    }
    DeliveryTracker& tracker = *m_pTracker;
    m_pTracker = nullptr;
    // Notified under the lock: the waiting destructor frees the tracker as
    // soon as it can take the lock, so nothing touches it after the unlock.
    std::lock_guard<std::mutex> lock(tracker.m_mutex);
    tracker.m_calls.erase(std::remove(tracker.m_calls.begin(), tracker.m_calls.end(), this), tracker.m_calls.end());
    if (tracker.m_calls.empty()) tracker.m_condIdle.notify_all();
}

void DeliveryTracker::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = false;
}

bool DeliveryTracker::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bOpen;
}

bool DeliveryTracker::HasCallOnThisThread() const {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_calls.begin(), m_calls.end(), [&](const Call* call) { return call->m_thread == self; });
}

void DeliveryTracker::WaitForOtherThreads() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_mutex);
    // Calls of this thread are further up its own stack, still alive.
    for (Call* call : m_calls)
        if (call->m_thread == self) call->m_bOwnerDestroyed = true;
    m_calls.erase(std::remove_if(m_calls.begin(), m_calls.end(), [&](const Call* call) { return call->m_thread == self; }),
                  m_calls.end());
    m_condIdle.wait(lock, [this] { return m_calls.empty(); });
}
