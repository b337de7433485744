// The session's request table with its in-flight limit per packet id, the
// queued-request sender and the time-out watcher.
#ifndef QUORVEX_REQUESTS_H
#define QUORVEX_REQUESTS_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "LibraryThread.h"
#include "Request.h"

class Session;

class Requests {
public:
    // What QXSendRequest is to do with a request after PrepareSend.
    enum SendAdmission {
        SendNotFiled,        // no such request: nothing to send
        SendAdmitted,        // took a unit of its packet id: write it now
        SendAlreadyAdmitted, // sent before and still holds its unit: write it again, no second unit
        SendQueued,          // no room: written when a place frees
        SendHandedOver,      // admitted while admitted requests wait to be written: written after them
    };

    // Starts the queued sender and the time-out watcher. A unit given back
    // goes at once to the oldest request waiting for it. The thread that
    // gives it back (the watcher, the receiving thread, QXCloseRequest)
    // never waits for a write: it writes the request only when the link
    // takes the whole frame at once, and otherwise hands it to the queued
    // sender, woken at once. The sender also looks every
    // queuedSenderPeriodMs while requests wait. timeoutPollMs is the
    // watcher's pause after a report that left its request filed. Both are
    // arguments so tests can choose them.
    explicit Requests(Session* session, unsigned int queuedSenderPeriodMs = 250, unsigned int timeoutPollMs = 100);
    ~Requests();
    // Asks both threads to end and returns at once (a session destroyed from
    // a library thread); the destructor joins them.
    void RequestStop();
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;

    bool InsertRequest(unsigned long long id, const Request& request);
    bool GetRequest(unsigned long long id, Request& out);
    bool RemoveRequest(unsigned long long id);
    // Empties the table without calling any callback; the requestors' map
    // entries of the removed requests go too.
    void RemoveAllRequests();
    // Takes out every request of a packet id that `matches` and that was not
    // written yet: queued, or admitted and waiting to be written. No
    // callback runs; their requestors stop waiting for them.
    void ForgetUnwritten(bool (*matches)(unsigned int packetId));
    bool UpdateRequestTimeout(unsigned long long id, unsigned int timeoutMs, QXRequestTimeoutCallbackFn callback);
    // The pump's step before it reports a time-out: the request's time-out
    // is marked reported and disarmed in one locked step, so it is reported
    // at most once, whether or not the request then leaves the table. False
    // when it was reported already, for a request no longer filed
    // (answered, closed or forgotten since the watcher saw it expire), and
    // for one sent again since: `seen` is the sending the watcher saw
    // (PumpMessage::kAnySending: the present one). `claimed` receives the
    // sending claimed.
    bool ClaimTimeout(unsigned long long id, unsigned long long seen, unsigned long long& claimed);
    // The pump's removal after a time-out callback: false, and the request
    // stays, when it was sent again meanwhile (from the callback itself).
    bool RemoveTimedOut(unsigned long long id, unsigned long long sending);
    // True when the request holds a unit (taken now or before); otherwise
    // marks it queued. A request never overtakes an older queued one of its
    // packet id.
    bool AcquireTransit(unsigned long long id);
    // Gives the unit back; the oldest request of the packet id that waits
    // for it is admitted before this returns, and written as a give-back
    // writes (see the constructor). Called without the table's lock, as
    // RemoveRequest is.
    void ReleaseTransit(unsigned long long id);

    // The table step of QXSendRequest in one locked run: the time-out starts
    // counting, the admission test runs, and out receives a copy to write.
    SendAdmission PrepareSend(unsigned long long id, unsigned int timeoutMs, QXRequestTimeoutCallbackFn callback,
                              Request& out);

    // For tests and diagnostics.
    std::size_t Count();
    int InTransitCount(QuorvexProtocol::PacketId packetId);
    std::size_t QueuedCount();
    unsigned long long TimeoutPasses() const { return m_nTimeoutPasses; }
    unsigned long long QueuedSenderPasses() const { return m_nQueuedSenderPasses; }

private:
    typedef std::map<unsigned long long, Request> RequestMap;
    typedef boost::posix_time::ptime Stamp;

    // Removes the request when it is in that sending (any for kAnySending).
    bool Remove(unsigned long long id, unsigned long long sending);
    void QueuedSender();
    // On the queued sender: admits what the limits now allow, oldest first,
    // and writes the outbound list when it is the sender's; true when
    // requests still wait afterwards.
    bool SendAdmissibleQueued();
    // Who writes the outbound list: nobody (it is empty), a thread that gave
    // a unit back (as far as the link takes frames at once), or the queued
    // sender.
    enum OutboundWriter { NoWriter, InPlaceWriter, SenderWriter };
    // Under the lock: gives the request's unit back and admits what waits
    // for it. True when the caller is to run WriteOutboundInPlace after
    // unlocking.
    bool GiveBack(Request& request);
    // Under the lock: admits the oldest queued requests of the packet id as
    // far as there is room and appends them to the outbound list. True when
    // that made `claimant` the list's writer.
    bool AdmitQueuedOf(unsigned int packetId, OutboundWriter claimant);
    // On a thread that gave a unit back, without the lock: writes the list
    // as long as the link takes each frame whole at once; what would wait
    // (the rest of a cut frame included) goes to the queued sender.
    void WriteOutboundInPlace();
    // Under the lock: a request admitted from the queue starts its time-out.
    void StartTimeoutAtWrite(Request& request);
    // On the queued sender, without the lock: writes the outbound list until
    // it is empty.
    void WriteOutbound();
    // The next request of the outbound list, skipping those no longer
    // filed; false when the list is empty. A stream request comes under the
    // send order, which `order` then holds until it is written. `take`: the
    // queued sender's look, which waits for the send order, takes the
    // request off the list and starts the time-out of one admitted from the
    // queue. Otherwise a giving thread's look, which leaves it on the list
    // and, when another thread has the send order, hands the list to the
    // queued sender and gives false.
    bool NextOutbound(Request& next, std::unique_lock<std::recursive_mutex>& order, bool take);
    void Timeout();
    // One look at the table: reports what expired; otherwise sleeps until
    // the earliest deadline or a change of the table.
    void TimeoutPass();
    void WaitForDeadline(const Stamp& earliest);
    // Sleeps up to ms, woken only by the destruction; false once the table
    // is being destroyed.
    bool SleepWhileRunning(unsigned int ms, std::condition_variable& condition);
    bool WriteFrame(const Request& request);

    // Wake-ups, called with the table locked.
    void WakeQueuedSender();
    // Wakes the sender only when it sleeps without its period.
    void WakeIdleQueuedSender();
    void NoteDeadline(const Request& request);
    void Unqueue(Request& request, unsigned long long id);

    RequestMap m_mapRequests;                       // guarded by m_mutexRequests
    std::map<unsigned int, int> m_mapInTransit;     // guarded by m_mutexRequests
    // The queued request ids of each packet id, oldest first; no empty sets.
    std::map<unsigned int, std::set<unsigned long long>> m_mapQueued;  // guarded by m_mutexRequests
    // Ids of the admitted requests not yet written, in admission order, and
    // who writes them; a writer is set whenever the list is not empty.
    std::deque<unsigned long long> m_dequeOutbound;  // guarded by m_mutexRequests
    OutboundWriter m_eOutboundWriter = NoWriter;     // guarded by m_mutexRequests
    // A giving thread left part of a frame unwritten: the sender writes it.
    std::atomic<bool> m_bCutFramePending{false};
    boost::recursive_mutex m_mutexRequests;
    Session* m_pSession;
    std::atomic<bool> m_bRunning;
    // A request was queued since the queued sender last looked.
    std::atomic<bool> m_bQueuedSinceLook{false};
    std::atomic<unsigned long long> m_nTimeoutPasses;
    std::atomic<unsigned long long> m_nQueuedSenderPasses;
    const unsigned int m_nQueuedSenderPeriodMs;
    const unsigned int m_nTimeoutPollMs;

    // Taken after m_mutexRequests, never before it.
    std::mutex m_mutexWake;
    std::condition_variable m_condQueuedSender;  // queuing, frames to write, destruction
    std::condition_variable m_condTimeout;       // an earlier deadline, destruction
    bool m_bQueuedSenderWake;                    // guarded by m_mutexWake
    // The sender sleeps without its period, or is about to look.
    bool m_bQueuedSenderIdle = true;             // guarded by m_mutexWake
    bool m_bTimeoutWake;                         // guarded by m_mutexWake
    // When the watcher means to look next; not-a-date-time while it looks.
    Stamp m_timeoutPlannedWake;                  // guarded by m_mutexWake

    LibraryThread m_threadQueuedSender;
    LibraryThread m_threadTimeout;
};

#endif
