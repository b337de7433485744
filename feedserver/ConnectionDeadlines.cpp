/*
 * Keeps connection deadlines in a time-ordered multimap plus an id index, both under one mutex. A
 * thread started by the constructor sleeps until the earliest deadline, removes it, and calls the
 * expiry callback with the lock released. Arm replaces any earlier entry for the id.
 */
#include "ConnectionDeadlines.h"

#include <utility>

ConnectionDeadlines::ConnectionDeadlines(ExpireCallback onExpire)
    : m_onExpire(std::move(onExpire)), m_thread(&ConnectionDeadlines::Run, this) {}

ConnectionDeadlines::~ConnectionDeadlines() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void ConnectionDeadlines::Remove(ByTime::iterator deadline) {
    // Erases the id entry first, while the iterator still holds its id.
    m_byId.erase(deadline->second);
    m_byTime.erase(deadline);
}

void ConnectionDeadlines::Arm(unsigned long long connectionId, Clock::time_point deadline) {
    bool earlier = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto armed = m_byId.find(connectionId);
        if (armed != m_byId.end()) Remove(armed->second);
        // A multimap accepts equal deadlines, so two connections may share a time point.
        m_byId[connectionId] = m_byTime.emplace(deadline, connectionId);
        if (deadline < m_plannedLook) {
            m_plannedLook = deadline;
            earlier = true;
        }
    }
    if (earlier) m_changed.notify_all();
}

bool ConnectionDeadlines::Disarm(unsigned long long connectionId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto armed = m_byId.find(connectionId);
    if (armed == m_byId.end()) return false;
    Remove(armed->second);
    return true;
}

void ConnectionDeadlines::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (m_byTime.empty()) {
            m_plannedLook = Clock::time_point::max();
            m_changed.wait(lock);
            continue;
        }
        const ByTime::iterator earliest = m_byTime.begin();
        // A copy: the entry may be erased while the wait has the lock released.
        const Clock::time_point deadline = earliest->first;
        if (Clock::now() < deadline) {
            m_plannedLook = deadline;
            m_changed.wait_until(lock, deadline);
            continue;
        }
        const unsigned long long expired = earliest->second;
        // Removed before the callback, so a concurrent Disarm then returns false.
        Remove(earliest);
        // Unlocked so the callback may itself call Arm or Disarm.
        lock.unlock();
        m_onExpire(expired);
        lock.lock();
    }
}
