/*
 * Connection threads meet library answers here, all under one mutex. Wait files a shared QueueItem
 * by its handle and sleeps on the item's condition until it is answered or lost, the queue stops,
 * or the deadline passes. Answer fills a filed item and wakes it after unlocking. An answer with
 * no waiter yet is kept until its expiry, unless that handle's waiter has already left.
 * SetServiceConnected and Stop flag the filed items and wake them. Handles of waiters that left
 * unanswered go into a set with a FIFO, capped at kMaxAbandonedKept.
 */
#include "Queue.h"

#include <utility>
#include <vector>

Queue* Queue::s_pInstance = nullptr;

namespace {

const std::size_t kMaxAbandonedKept = 4096;

}  // namespace

Queue* Queue::GetInstance() {
    if (s_pInstance == nullptr) s_pInstance = new Queue();
    return s_pInstance;
}

void Queue::DeleteInstance() {
    delete s_pInstance;
    s_pInstance = nullptr;
}

Queue::Queue() : m_bStopping(false), m_bServiceLost(false) {}

Queue::~Queue() {}

Queue::WaitResult Queue::Wait(unsigned long long request, std::string& answer, unsigned int maxWaitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A second Wait on a handle that is already filed returns WaitStopped and files nothing.
    if (m_bStopping || m_mapItems.count(request) != 0) return WaitStopped;
    const auto kept = m_mapKept.find(request);
    if (kept != m_mapKept.end()) {
        answer = std::move(kept->second.text);
        m_mapKept.erase(kept);
        return WaitAnswered;
    }
    // While the service is down, the handle is noted as abandoned, so a late answer for it is not
    // kept.
    if (m_bServiceLost) {
        NoteAbandonedLocked(request);
        return WaitServiceLost;
    }
    const std::shared_ptr<QueueItem> item = std::make_shared<QueueItem>(request);
    m_mapItems[request] = item;

    const auto deadline = Clock::now() + std::chrono::milliseconds(maxWaitMs);
    bool timedOut = false;
    // Flags are rechecked after every wake, so spurious wake-ups are harmless.
    while (!item->m_bDone && !item->m_bServiceLost && !m_bStopping && !timedOut)
        timedOut = item->m_condition.wait_until(lock, deadline) == std::cv_status::timeout;

    WaitResult result = WaitGaveUp;
    // m_bDone is checked first: an answer that lands just as the deadline passes is still handed
    // over.
    if (item->m_bDone) {
        answer = std::move(item->m_answer);
        result = WaitAnswered;
    } else {
        result = item->m_bServiceLost ? WaitServiceLost : (m_bStopping ? WaitStopped : WaitGaveUp);
        NoteAbandonedLocked(request);
    }
    // Answer may still hold the shared item after this erase, so its notify never touches freed
    // memory.
    m_mapItems.erase(request);
    return result;
}

void Queue::Answer(unsigned long long request, std::string answer, unsigned int keepMs) {
    std::shared_ptr<QueueItem> item;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapItems.find(request);
        if (it == m_mapItems.end()) {
            // Kept answers are dropped when keepMs is 0, during shutdown, or once the waiter has
            // left.
            if (keepMs == 0 || m_bStopping || m_setAbandoned.count(request) != 0) return;
            const Clock::time_point now = Clock::now();
            // Expired answers are purged only here, when a new answer is kept.
            DropExpiredLocked(now);
            // The first answer counts.
            m_mapKept.emplace(request, KeptAnswer{std::move(answer), now + std::chrono::milliseconds(keepMs)});
            return;
        }
        item = it->second;
        // A second answer, or one that arrives after the loss flag is set, is ignored.
        if (item->m_bDone || item->m_bServiceLost) return;
        item->m_answer = std::move(answer);
        item->m_bDone = true;
    }
    item->m_condition.notify_one();
}

void Queue::SetServiceConnected(bool connected) {
    std::vector<std::shared_ptr<QueueItem>> lost;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bServiceLost = !connected;
        // Reconnecting only clears the flag; items already marked lost stay lost.
        if (connected) return;
        for (auto& entry : m_mapItems) {
            // Items that already have their answer keep it rather than being reported lost.
            if (entry.second->m_bDone) continue;
            entry.second->m_bServiceLost = true;
            lost.push_back(entry.second);
        }
    }
    for (const auto& item : lost) item->m_condition.notify_one();
}

void Queue::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopping = true;
    // Waking under the lock is enough, because each waiter rechecks m_bStopping once it gets the
    // lock back.
    for (auto& entry : m_mapItems) entry.second->m_condition.notify_one();
    m_mapKept.clear();
}

void Queue::NoteAbandonedLocked(unsigned long long request) {
    // A handle already noted is not queued twice, so the set and the deque stay the same size.
    if (!m_setAbandoned.insert(request).second) return;
    m_abandonedOrder.push_back(request);
    // With a cap of 4096, noting the 4097th handle forgets the oldest one, and a late answer for
    // that handle can be kept again.
    if (m_abandonedOrder.size() > kMaxAbandonedKept) {
        m_setAbandoned.erase(m_abandonedOrder.front());
        m_abandonedOrder.pop_front();
    }
}

void Queue::DropExpiredLocked(Clock::time_point now) {
    // An entry is kept while `until` is not yet earlier than `now`.
    for (auto it = m_mapKept.begin(); it != m_mapKept.end();)
        it = it->second.until < now ? m_mapKept.erase(it) : std::next(it);
}
