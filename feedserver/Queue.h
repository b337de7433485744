// The rendezvous between an HTTP connection thread that has sent a request
// and the library thread that delivers its answer. The connection thread
// files the request handle and waits; the callback formats the answer and
// hands its text over, and the connection thread writes it to its client.
// A library thread never writes to a client and never waits here.
//
// Nothing waits without a bound: a request that the library drops (it does
// so without any callback when its connection comes up again) makes Wait
// give up; a waiter is answered at once when the service connection is lost;
// an answer that overtakes its waiter is kept for it a short while only; and
// Stop wakes everybody.
#ifndef QUORVEX_FEED_QUEUE_H
#define QUORVEX_FEED_QUEUE_H

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <condition_variable>
#include <mutex>

#include "QueueItem.h"

class Queue {
public:
    enum WaitResult {
        WaitAnswered,     // an answer (or the time-out line) was handed over
        WaitGaveUp,       // no answer within the bound
        WaitStopped,      // the server is stopping
        WaitServiceLost,  // the service connection is lost: no answer will come
    };

    // The process-wide queue; created on the first call, which the program
    // makes before any other thread runs.
    static Queue* GetInstance();
    static void DeleteInstance();

    Queue();
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Connection thread: files `request` and blocks until its answer has been
    // handed over (it is then in `answer`), at most `maxWaitMs`.
    WaitResult Wait(unsigned long long request, std::string& answer, unsigned int maxWaitMs);

    // Library threads: hands `answer` over to the waiter of `request`; never
    // blocks. The first answer of a request counts. An answer that overtakes
    // its waiter (which files right after sending) is kept for it up to
    // `keepMs`; with 0 it goes only to a waiter already filed.
    void Answer(unsigned long long request, std::string answer, unsigned int keepMs);

    // The session's connection to the service went down (false) or came up
    // (true). While it is down, every waiter returns WaitServiceLost at once:
    // the library answers none of the requests sent before, nor any it
    // accepts meanwhile.
    void SetServiceConnected(bool connected);

    // Shut-down: every waiter returns WaitStopped, and later waits return at
    // once.
    void Stop();

private:
    typedef std::chrono::steady_clock Clock;
    struct KeptAnswer {
        std::string text;
        Clock::time_point until;
    };

    void NoteAbandonedLocked(unsigned long long request);
    void DropExpiredLocked(Clock::time_point now);

    static Queue* s_pInstance;

    // Filed while their waiter waits; shared so that an answer can wake the
    // waiter after unlocking (a waiter woken under the lock would only block
    // on it again) while the waiter may already have left.
    std::map<unsigned long long, std::shared_ptr<QueueItem>> m_mapItems;
    std::mutex m_mutex;  // guards everything below as well
    bool m_bStopping;
    bool m_bServiceLost;
    // Answers that came before their waiter filed.
    std::map<unsigned long long, KeptAnswer> m_mapKept;
    // Handles whose waiter has left without an answer: a late answer for one
    // of them is not kept. Bounded.
    std::set<unsigned long long> m_setAbandoned;
    std::deque<unsigned long long> m_abandonedOrder;
};

#endif
