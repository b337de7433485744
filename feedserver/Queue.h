// The rendezvous between an HTTP connection thread that has sent a request
// and the library thread that delivers its answer. The connection thread
// files its output stream under the request handle and waits; the callback
// finds the stream by the handle, writes the answer and releases the waiter.
//
// Nothing waits without a bound: a request that the library drops (it does
// so without any callback when its connection comes up again) makes Wait
// give up, a callback whose stream is never filed gives up as well, and Stop
// wakes everybody. A stream is never left while a callback writes into it.
#ifndef QUORVEX_FEED_QUEUE_H
#define QUORVEX_FEED_QUEUE_H

#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <set>

#include <condition_variable>
#include <mutex>

#include "QueueItem.h"

class Queue {
public:
    enum WaitResult {
        WaitAnswered,  // a callback wrote the answer (or the time-out line)
        WaitGaveUp,    // no callback within the bound: nothing was written
        WaitStopped,   // the server is stopping: nothing was written
    };

    // The process-wide queue; created on the first call, which the program
    // makes before any other thread runs.
    static Queue* GetInstance();
    static void DeleteInstance();

    Queue();
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Connection thread: files `stream` under `request` and blocks until the
    // answer has been written, at most `maxWaitMs` (unless a callback is
    // writing by then, which is waited for).
    WaitResult Wait(unsigned long long request, std::ostream* stream, unsigned int maxWaitMs);

    // Callbacks: the stream filed under `request`, or null. A stream returned
    // is claimed: it stays valid until Release(request), which the caller
    // must call. WaitForStream waits up to `maxWaitMs` for the filing, for an
    // answer that overtook its connection thread.
    std::ostream* FindStream(unsigned long long request);
    std::ostream* WaitForStream(unsigned long long request, unsigned int maxWaitMs);
    void Release(unsigned long long request);

    // Shut-down: every waiter returns WaitStopped as soon as no callback
    // writes into its stream, and later waits return at once.
    void Stop();

private:
    std::ostream* ClaimLocked(unsigned long long request);
    void NoteAbandonedLocked(unsigned long long request);

    static Queue* s_pInstance;

    // Filed while their waiter waits; shared so that a release can wake the
    // waiter after unlocking (a waiter woken under the lock would only block
    // on it again) while the waiter may already have left.
    std::map<unsigned long long, std::shared_ptr<QueueItem>> m_mapItems;
    std::mutex m_mutex;                                  // guards everything below as well
    std::condition_variable m_filed;                     // an item was filed, or Stop
    bool m_bStopping;
    // Handles whose waiter has left without an answer: a late callback for one
    // of them does not wait for a filing that will never come. Bounded.
    std::set<unsigned long long> m_setAbandoned;
    std::deque<unsigned long long> m_abandonedOrder;
};

#endif
