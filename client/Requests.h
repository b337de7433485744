// The session's request table with its in-flight limit per packet id, the
// queued-request sender and the time-out watcher.
#ifndef QUORVEX_REQUESTS_H
#define QUORVEX_REQUESTS_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "Request.h"

class Session;

class Requests {
public:
    // What QXSendRequest is to do with a request after PrepareSend.
    enum SendAdmission {
        SendNotFiled,        // no such request: nothing to send
        SendAdmitted,        // took a unit of its packet id: write it now
        SendAlreadyAdmitted, // sent before and still holds its unit: write it again, no second unit
        SendQueued,          // no room: the queued sender writes it later
    };

    // Starts the queued sender and the time-out watcher. The periods are
    // arguments so tests can run the threads fast.
    explicit Requests(Session* session, unsigned int queuedSenderPeriodMs = 250, unsigned int timeoutPollMs = 100);
    ~Requests();
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;

    bool InsertRequest(unsigned long long id, const Request& request);
    bool GetRequest(unsigned long long id, Request& out);
    bool RemoveRequest(unsigned long long id);
    void RemoveAllRequests();
    bool UpdateRequestTimeout(unsigned long long id, unsigned int timeoutMs, QXRequestTimeoutCallbackFn callback);
    // True when the request holds a unit (taken now or before); otherwise
    // marks it queued.
    bool AcquireTransit(unsigned long long id);
    void ReleaseTransit(unsigned long long id);

    // The table step of QXSendRequest in one locked run: the time-out starts
    // counting, the admission test runs, and out receives a copy to write.
    SendAdmission PrepareSend(unsigned long long id, unsigned int timeoutMs, QXRequestTimeoutCallbackFn callback,
                              Request& out);

    // For tests and diagnostics.
    std::size_t Count();
    int InTransitCount(QuorvexProtocol::PacketId packetId);
    unsigned long long TimeoutPasses() const { return m_nTimeoutPasses; }

private:
    void QueuedSender();
    void Timeout();
    // Sleeps up to ms; returns early, false, once the table is being destroyed.
    bool SleepWhileRunning(unsigned int ms);
    bool WriteFrame(const Request& request);
    void JoinThread(boost::thread& thread);

    std::map<unsigned long long, Request> m_mapRequests;  // guarded by m_mutexRequests
    std::map<unsigned int, int> m_mapInTransit;           // guarded by m_mutexRequests
    boost::recursive_mutex m_mutexRequests;
    Session* m_pSession;
    std::atomic<bool> m_bRunning;
    std::atomic<unsigned long long> m_nTimeoutPasses;
    const unsigned int m_nQueuedSenderPeriodMs;
    const unsigned int m_nTimeoutPollMs;
    std::mutex m_mutexWake;
    std::condition_variable m_condWake;  // signalled when m_bRunning clears
    boost::thread m_threadQueuedSender;
    boost::thread m_threadTimeout;
};

#endif
