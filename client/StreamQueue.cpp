#include "StreamQueue.h"

#include "ListenerDelivery.h"
#include "Session.h"

StreamQueue::StreamQueue(Session* session) : m_pSession(session), m_bRunning(false) {}

StreamQueue::~StreamQueue() {
    UnInit();
    JoinFinishedThread();
}

bool StreamQueue::Init() {
    if (m_bRunning) return false;
    // A thread stopped from its own handler has ended or is about to.
    JoinFinishedThread();
    m_bRunning = true;
    m_thread = std::thread(&StreamQueue::QueueThread, this);
    return true;
}

bool StreamQueue::UnInit() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bRunning) return false;
        m_bRunning = false;
    }
    m_condUpdates.notify_all();
    // A delivery waiting for the listeners' lock, which the caller may hold
    // from inside a handler, gives up.
    ListenerDelivery::WakeWaiters();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    ResetQueue();
    return true;
}

void StreamQueue::JoinFinishedThread() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void StreamQueue::ProcessUpdate(const _QXSTREAM_UPDATE& update) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listUpdates.push_back(update);
    }
    m_condUpdates.notify_one();
}

unsigned int StreamQueue::GetQueueSize() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<unsigned int>(m_listUpdates.size());
}

void StreamQueue::ResetQueue() {
    std::list<_QXSTREAM_UPDATE> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_listUpdates);
    }
}

void StreamQueue::QueueThread() {
    // Its handlers cannot restart or destroy the session from here.
    const Session::OwnThread mark(m_pSession);
    std::list<_QXSTREAM_UPDATE> taken;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_condUpdates.wait(lock, [this] { return !m_bRunning || !m_listUpdates.empty(); });
            if (!m_bRunning) return;
            // The element moves out of the list without a copy; the lock is
            // released before anything is delivered.
            taken.splice(taken.end(), m_listUpdates, m_listUpdates.begin());
        }
        _QXSTREAM_UPDATE& update = taken.front();
        try {
            const QXStreamUpdateCallback callback = m_pSession->m_pfnStreamUpdateCallback;
            if (callback != nullptr) callback(&update);
            ListenerDelivery::DeliverWhile(&update, m_bRunning);
        } catch (...) {
            // A handler that throws costs its own update only.
        }
        taken.clear();
    }
}
