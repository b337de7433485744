// The session's request table with its in-flight limit per packet id, the
// queued-request sender and the time-out watcher.
#ifndef QUORVEX_REQUESTS_H
#define QUORVEX_REQUESTS_H

#include <atomic>
#include <map>

#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "Request.h"

class Session;

class Requests {
public:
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
    bool AcquireTransit(unsigned long long id);
    void ReleaseTransit(unsigned long long id);

    // For tests and diagnostics.
    std::size_t Count();
    int InTransitCount(QuorvexProtocol::PacketId packetId);

private:
    void QueuedSender();
    void Timeout();

    std::map<unsigned long long, Request> m_mapRequests;  // guarded by m_mutexRequests
    std::map<unsigned int, int> m_mapInTransit;           // guarded by m_mutexRequests
    boost::recursive_mutex m_mutexRequests;
    Session* m_pSession;
    std::atomic<bool> m_bRunning;
    const unsigned int m_nQueuedSenderPeriodMs;
    const unsigned int m_nTimeoutPollMs;
    boost::thread m_threadQueuedSender;
    boost::thread m_threadTimeout;
};

#endif
