#include "StreamQueue.h"

#include <cstring>

#include "ListenerDelivery.h"
#include "Session.h"

namespace {

// A batch keeps its storage for the next one up to this many updates; after
// a backlog the excess is given back.
const std::size_t kKeptBatchCapacity = 4096;

// The bytes of the union that carry the record of `type`; 0 when it does
// not fit a compact copy.
std::size_t CompactRecordSize(unsigned int type) {
    switch (type) {
        case StreamUpdateTrade: return sizeof(_QXQUOTESTREAM_TRADE_UPDATE);
        case StreamUpdateQuote: return sizeof(_QXQUOTESTREAM_QUOTE_UPDATE);
        case StreamUpdateRefresh: return sizeof(_QXQUOTESTREAM_REFRESH_UPDATE);
        default: return 0;
    }
}

}  // namespace

thread_local const StreamQueue* StreamQueue::t_pDeliveringQueue = nullptr;

StreamQueue::StreamQueue(Session* session)
    : m_pSession(session), m_nBatchLeft(0), m_bWaiting(false), m_bRunning(false) {}

StreamQueue::~StreamQueue() {
    UnInit();
    JoinThread();
}

bool StreamQueue::Init() {
    if (m_bRunning) return false;
    // A thread stopped from its own handler has ended or is about to.
    JoinThread();
    m_bRunning = true;
    m_thread.Start(m_pSession, [this] { QueueThread(); });
    return true;
}

bool StreamQueue::UnInit(bool wait) {
    bool wasRunning;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wasRunning = m_bRunning;
        m_bRunning = false;
    }
    if (wasRunning) {
        m_condUpdates.notify_all();
        // A delivery waiting for the listeners' lock, which the caller may
        // hold from inside a handler, gives up.
        ListenerDelivery::WakeWaiters();
    }
    // Also a thread that stopped at its own request: once a waiting UnInit
    // returns, no handler of this queue runs any more.
    if (wait) JoinThread();
    if (wasRunning) ResetQueue();
    return wasRunning;
}

void StreamQueue::JoinThread() {
    // Never from a handler on the delivery thread, which would wait for
    // itself. (Once its body has returned, the thread may free the session;
    // the join then lets it go.)
    if (!IsDeliveryThread()) m_thread.Join();
}

void StreamQueue::ProcessUpdate(const _QXSTREAM_UPDATE& update) {
    const std::size_t size = CompactRecordSize(update.updateType);
    bool wake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listUpdates.emplace_back();
        QueuedUpdate& queued = m_listUpdates.back();
        queued.updateType = update.updateType;
        if (size != 0) {
            std::memcpy(queued.record, &update.update, size);
            std::memset(queued.record + size, 0, kCompactRecordSize - size);
        } else {
            queued.whole.reset(new _QXSTREAM_UPDATE(update));
        }
        wake = m_bWaiting;
        m_bWaiting = false;
    }
    // A delivery thread busy with a batch finds this append when it comes
    // back; only one that waits needs the wake.
    if (wake) m_condUpdates.notify_one();
}

unsigned int StreamQueue::GetQueueSize() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<unsigned int>(m_listUpdates.size() + m_nBatchLeft.load(std::memory_order_acquire));
}

void StreamQueue::ResetQueue() {
    Batch dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_listUpdates);
        m_nBatchLeft.store(0, std::memory_order_release);
    }
}

bool StreamQueue::ClaimFromBatch() {
    std::size_t left = m_nBatchLeft.load(std::memory_order_acquire);
    while (left != 0 && !m_nBatchLeft.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
    }
    return left != 0;
}

void StreamQueue::QueueThread() {
    // Cleared on the way out: the session may yet be freed on this thread.
    struct Mark {
        explicit Mark(const StreamQueue* queue) { t_pDeliveringQueue = queue; }
        ~Mark() { t_pDeliveringQueue = nullptr; }
    } const mark(this);
    // Every update is handed over in this one record, rebuilt from its copy;
    // the bytes after the record stay zero.
    const std::unique_ptr<_QXSTREAM_UPDATE> update(new _QXSTREAM_UPDATE());
    Batch taken;
    for (;;) {
        taken.clear();
        if (taken.capacity() > kKeptBatchCapacity) Batch().swap(taken);
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (m_bRunning && m_listUpdates.empty()) {
                m_bWaiting = true;
                m_condUpdates.wait(lock);
            }
            m_bWaiting = false;
            if (!m_bRunning) return;
            // Everything appended so far is taken at once; the lock is
            // released before anything is delivered.
            taken.swap(m_listUpdates);
            m_nBatchLeft.store(taken.size(), std::memory_order_release);
        }
        for (QueuedUpdate& queued : taken) {
            // Stopped or reset meanwhile: the rest of the batch is dropped.
            if (!m_bRunning || !ClaimFromBatch()) break;
            update->updateType = queued.updateType;
            if (queued.whole)
                *update = *queued.whole;
            else
                std::memcpy(&update->update, queued.record, kCompactRecordSize);
            ListenerDelivery::DeliverToAll(m_pSession->m_pfnStreamUpdateCallback, update.get(), m_bRunning);
            if (queued.whole) std::memset(update.get(), 0, sizeof(_QXSTREAM_UPDATE));
        }
    }
}
