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

void ConnectionDeadlines::Arm(unsigned long long connectionId, Clock::time_point deadline) {
    bool earlier = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deadlines[connectionId] = deadline;
        if (deadline < m_plannedLook) {
            m_plannedLook = deadline;
            earlier = true;
        }
    }
    if (earlier) m_changed.notify_all();
}

bool ConnectionDeadlines::Disarm(unsigned long long connectionId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deadlines.erase(connectionId) != 0;
}

void ConnectionDeadlines::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (m_deadlines.empty()) {
            m_plannedLook = Clock::time_point::max();
            m_changed.wait(lock);
            continue;
        }
        auto earliest = m_deadlines.begin();
        for (auto it = m_deadlines.begin(); it != m_deadlines.end(); ++it) {
            if (it->second < earliest->second) earliest = it;
        }
        // A copy: the entry may be erased while the wait has the lock released.
        const Clock::time_point deadline = earliest->second;
        if (Clock::now() < deadline) {
            m_plannedLook = deadline;
            m_changed.wait_until(lock, deadline);
            continue;
        }
        const unsigned long long expired = earliest->first;
        m_deadlines.erase(earliest);
        lock.unlock();
        m_onExpire(expired);
        lock.lock();
    }
}
