// A session's optional delivery queue: the receiving thread appends a copy
// of each decoded trade or quote update and goes on reading; the queue's own
// thread delivers the copies in order, each to the stream-update callback
// and then to every listener.
#ifndef QUORVEX_STREAM_QUEUE_H
#define QUORVEX_STREAM_QUEUE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "LibraryThread.h"
#include "QuorvexServerAPI.h"

class Session;

class StreamQueue {
public:
    explicit StreamQueue(Session* session);
    // Stops and joins a delivery thread that still runs, then frees what is left.
    ~StreamQueue();
    StreamQueue(const StreamQueue&) = delete;
    StreamQueue& operator=(const StreamQueue&) = delete;

    // Starts the delivery thread; false when it already runs. Joins a
    // thread that was stopped without being waited for first.
    bool Init();
    // Stops the delivery thread after the delivery in progress and drops the
    // updates still queued; false when not running. With `wait`, it also
    // joins a thread stopped earlier without being waited for. Without it,
    // and always on the delivery thread itself (from a handler), the thread
    // is asked to stop and not waited for, and the thread handle is not
    // touched; the next Init, waiting UnInit or the destructor joins it.
    // Init and a waiting UnInit are serialised by the caller (the session's
    // life-cycle lock).
    bool UnInit(bool wait = true);

    // Appends a copy and wakes the delivery thread if it waits.
    void ProcessUpdate(const _QXSTREAM_UPDATE& update);
    // Updates appended and not yet handed to a handler.
    unsigned int GetQueueSize() const;
    // Drops every queued copy without delivering it, also those the delivery
    // thread has taken but not yet handed over.
    void ResetQueue();
    bool IsRunning() const { return m_bRunning; }
    // Joins a delivery thread that was stopped without being waited for;
    // nothing on the delivery thread itself.
    void JoinThread();
    // No delivery thread is still running its body.
    bool ThreadEnded() const { return m_thread.Ended(); }
    // The current thread is this queue's delivery thread (inside a handler).
    bool IsDeliveryThread() const { return t_pDeliveringQueue == this; }

private:
    // The largest record of the types that are queued (trade, quote, and
    // refresh, which fits too); a copy keeps only these bytes of the union.
    static constexpr std::size_t kCompactRecordSize = sizeof(_QXQUOTESTREAM_QUOTE_UPDATE);

    // One queued update: its type and its record, zero-padded. An update
    // whose record does not fit (no caller queues one) is kept whole.
    struct QueuedUpdate {
        unsigned int updateType;
        unsigned char record[kCompactRecordSize];
        std::unique_ptr<_QXSTREAM_UPDATE> whole;
    };
    typedef std::vector<QueuedUpdate> Batch;

    void QueueThread();
    // Claims the next update of the batch taken; false once the batch has
    // been dropped by ResetQueue.
    bool ClaimFromBatch();

    // Set on the delivery thread to its queue, for its whole life.
    static thread_local const StreamQueue* t_pDeliveringQueue;

    Session* m_pSession;
    // Appended, not yet taken; guarded by m_mutex; oldest first. The delivery
    // thread swaps it for its own emptied batch, so storage is reused.
    Batch m_listUpdates;
    // Of the batch that the delivery thread took last, the updates not yet
    // handed over. Set under m_mutex (to the batch's size when taken, to 0 by
    // ResetQueue); counted down by the delivery thread as it hands them over.
    std::atomic<std::size_t> m_nBatchLeft;
    bool m_bWaiting;  // guarded by m_mutex: the delivery thread waits for an append
    mutable std::mutex m_mutex;
    std::condition_variable m_condUpdates;  // an append, or m_bRunning cleared
    LibraryThread m_thread;                 // touched by Init, a waiting UnInit, JoinThread and the destructor only
    std::atomic<bool> m_bRunning;
};

#endif
