#include "Queue.h"

#include <chrono>

Queue* Queue::s_pInstance = nullptr;

namespace {

const std::size_t kMaxAbandonedKept = 4096;

std::chrono::steady_clock::time_point DeadlineAfter(unsigned int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

Queue* Queue::GetInstance() {
    if (s_pInstance == nullptr) s_pInstance = new Queue();
    return s_pInstance;
}

void Queue::DeleteInstance() {
    delete s_pInstance;
    s_pInstance = nullptr;
}

Queue::Queue() : m_bStopping(false) {}

Queue::~Queue() {}

Queue::WaitResult Queue::Wait(unsigned long long request, std::ostream* stream, unsigned int maxWaitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bStopping || m_mapItems.count(request) != 0) return WaitStopped;
    const std::shared_ptr<QueueItem> item = std::make_shared<QueueItem>(request, stream);
    m_mapItems[request] = item;
    m_filed.notify_all();

    const auto deadline = DeadlineAfter(maxWaitMs);
    bool timedOut = false;
    while (!item->m_bDone && !m_bStopping && !timedOut)
        timedOut = item->m_condition.wait_until(lock, deadline) == std::cv_status::timeout;
    // A callback that has claimed the stream is writing into it right now:
    // the stream must outlive that write.
    while (item->m_bClaimed && !item->m_bDone) item->m_condition.wait(lock);

    const WaitResult result = item->m_bDone ? WaitAnswered : (m_bStopping ? WaitStopped : WaitGaveUp);
    if (result != WaitAnswered) NoteAbandonedLocked(request);
    m_mapItems.erase(request);
    return result;
}

std::ostream* Queue::ClaimLocked(unsigned long long request) {
    auto it = m_mapItems.find(request);
    if (it == m_mapItems.end() || it->second->m_bDone || it->second->m_bClaimed) return nullptr;
    it->second->m_bClaimed = true;
    return it->second->m_pStream;
}

std::ostream* Queue::FindStream(unsigned long long request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ClaimLocked(request);
}

std::ostream* Queue::WaitForStream(unsigned long long request, unsigned int maxWaitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = DeadlineAfter(maxWaitMs);
    while (true) {
        if (std::ostream* stream = ClaimLocked(request)) return stream;
        if (m_bStopping || m_setAbandoned.count(request) != 0 || m_mapItems.count(request) != 0) return nullptr;
        if (m_filed.wait_until(lock, deadline) == std::cv_status::timeout) return ClaimLocked(request);
    }
}

void Queue::Release(unsigned long long request) {
    std::shared_ptr<QueueItem> item;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapItems.find(request);
        if (it == m_mapItems.end()) return;
        item = it->second;
        item->m_bDone = true;
        item->m_bClaimed = false;
    }
    item->m_condition.notify_one();
}

void Queue::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopping = true;
    for (auto& entry : m_mapItems) entry.second->m_condition.notify_one();
    m_filed.notify_all();
}

void Queue::NoteAbandonedLocked(unsigned long long request) {
    if (!m_setAbandoned.insert(request).second) return;
    m_abandonedOrder.push_back(request);
    if (m_abandonedOrder.size() > kMaxAbandonedKept) {
        m_setAbandoned.erase(m_abandonedOrder.front());
        m_abandonedOrder.pop_front();
    }
}
