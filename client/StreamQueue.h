// A session's optional delivery queue: the receiving thread appends a copy
// of each decoded trade or quote update and goes on reading; the queue's own
// thread delivers the copies in order, each to the stream-update callback
// and then to every listener.
#ifndef QUORVEX_STREAM_QUEUE_H
#define QUORVEX_STREAM_QUEUE_H

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "QuorvexServerAPI.h"

class Session;

class StreamQueue {
public:
    explicit StreamQueue(Session* session);
    // Stops and joins a delivery thread that still runs, then frees what is left.
    ~StreamQueue();
    StreamQueue(const StreamQueue&) = delete;
    StreamQueue& operator=(const StreamQueue&) = delete;

    // Starts the delivery thread; false when it already runs.
    bool Init();
    // Stops the delivery thread after the delivery in progress and drops the
    // updates still queued; false when not running. Called on the delivery
    // thread itself (from a handler), it stops the thread without waiting for
    // it; the next Init or the destructor joins it.
    bool UnInit();

    // Appends a copy and wakes the delivery thread.
    void ProcessUpdate(const _QXSTREAM_UPDATE& update);
    unsigned int GetQueueSize() const;
    // Drops every queued copy without delivering it.
    void ResetQueue();
    bool IsRunning() const { return m_bRunning; }

private:
    void QueueThread();
    void JoinFinishedThread();

    Session* m_pSession;
    std::list<_QXSTREAM_UPDATE> m_listUpdates;  // guarded by m_mutex; oldest first
    mutable std::mutex m_mutex;
    std::condition_variable m_condUpdates;  // an append, or m_bRunning cleared
    std::thread m_thread;                   // touched by Init, UnInit and the destructor only
    std::atomic<bool> m_bRunning;
};

#endif
