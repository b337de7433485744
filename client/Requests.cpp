#include "Requests.h"

#include <chrono>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "PumpMessage.h"
#include "ServerConnection.h"
#include "Session.h"

typedef boost::recursive_mutex::scoped_lock TableLock;

Requests::Requests(Session* session, unsigned int queuedSenderPeriodMs, unsigned int timeoutPollMs)
    : m_pSession(session),
      m_bRunning(true),
      m_nTimeoutPasses(0),
      m_nQueuedSenderPeriodMs(queuedSenderPeriodMs),
      m_nTimeoutPollMs(timeoutPollMs) {
    m_threadQueuedSender = boost::thread(&Requests::QueuedSender, this);
    m_threadTimeout = boost::thread(&Requests::Timeout, this);
}

Requests::~Requests() {
    {
        std::lock_guard<std::mutex> lock(m_mutexWake);
        m_bRunning = false;
    }
    m_condWake.notify_all();
    JoinThread(m_threadQueuedSender);
    JoinThread(m_threadTimeout);
}

void Requests::JoinThread(boost::thread& thread) {
    try {
        // A thread cannot join itself. The exported functions refuse to
        // destroy a session from its own threads, so this is a last guard.
        if (thread.get_id() == boost::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    } catch (...) {
    }
}

bool Requests::InsertRequest(unsigned long long id, const Request& request) {
    TableLock lock(m_mutexRequests);
    return m_mapRequests.insert(std::make_pair(id, request)).second;
}

bool Requests::GetRequest(unsigned long long id, Request& out) {
    TableLock lock(m_mutexRequests);
    std::map<unsigned long long, Request>::const_iterator it = m_mapRequests.find(id);
    if (it == m_mapRequests.end()) return false;
    out = it->second;
    return true;
}

bool Requests::RemoveRequest(unsigned long long id) {
    TableLock lock(m_mutexRequests);
    std::map<unsigned long long, Request>::iterator it = m_mapRequests.find(id);
    if (it == m_mapRequests.end()) return false;
    if (it->second.m_bInTransit) ReleaseTransit(id);
    m_mapRequests.erase(it);
    return true;
}

void Requests::RemoveAllRequests() {
    TableLock lock(m_mutexRequests);
    m_mapRequests.clear();
    m_mapInTransit.clear();
}

bool Requests::UpdateRequestTimeout(unsigned long long id, unsigned int timeoutMs,
                                    QXRequestTimeoutCallbackFn callback) {
    TableLock lock(m_mutexRequests);
    std::map<unsigned long long, Request>::iterator it = m_mapRequests.find(id);
    if (it == m_mapRequests.end()) return false;
    it->second.SetTimeoutInfo(timeoutMs, callback);
    return true;
}

bool Requests::AcquireTransit(unsigned long long id) {
    TableLock lock(m_mutexRequests);
    std::map<unsigned long long, Request>::iterator it = m_mapRequests.find(id);
    if (it == m_mapRequests.end()) return false;
    Request& request = it->second;
    if (request.m_bInTransit) return true;
    int& count = m_mapInTransit[request.m_packetId];
    // At most the limit may already be in flight, so limit + 1 fly at once.
    if (count <= static_cast<int>(m_pSession->m_nTransitLimit)) {
        ++count;
        request.m_bInTransit = true;
        request.m_bQueued = false;
        return true;
    }
    request.m_bQueued = true;
    return false;
}

void Requests::ReleaseTransit(unsigned long long id) {
    TableLock lock(m_mutexRequests);
    std::map<unsigned long long, Request>::iterator it = m_mapRequests.find(id);
    if (it == m_mapRequests.end() || !it->second.m_bInTransit) return;
    std::map<unsigned int, int>::iterator count = m_mapInTransit.find(it->second.m_packetId);
    if (count != m_mapInTransit.end() && count->second > 0) --count->second;
    it->second.m_bInTransit = false;
}

Requests::SendAdmission Requests::PrepareSend(unsigned long long id, unsigned int timeoutMs,
                                              QXRequestTimeoutCallbackFn callback, Request& out) {
    TableLock lock(m_mutexRequests);
    std::map<unsigned long long, Request>::iterator it = m_mapRequests.find(id);
    if (it == m_mapRequests.end()) return SendNotFiled;
    it->second.SetTimeoutInfo(timeoutMs, callback);
    const bool wasInTransit = it->second.m_bInTransit;
    if (!AcquireTransit(id)) return SendQueued;
    out = it->second;
    return wasInTransit ? SendAlreadyAdmitted : SendAdmitted;
}

std::size_t Requests::Count() {
    TableLock lock(m_mutexRequests);
    return m_mapRequests.size();
}

int Requests::InTransitCount(QuorvexProtocol::PacketId packetId) {
    TableLock lock(m_mutexRequests);
    std::map<unsigned int, int>::const_iterator it = m_mapInTransit.find(packetId);
    return it == m_mapInTransit.end() ? 0 : it->second;
}

bool Requests::SleepWhileRunning(unsigned int ms) {
    std::unique_lock<std::mutex> lock(m_mutexWake);
    m_condWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !m_bRunning; });
    return m_bRunning;
}

bool Requests::WriteFrame(const Request& request) {
    return m_pSession->m_pServerConnection->SendDataPacket(
        static_cast<std::uint16_t>(request.m_packetId), request.m_vecPayload.data(),
        static_cast<std::uint32_t>(request.m_vecPayload.size()), request.m_bEncrypt);
}

void Requests::QueuedSender() {
    const Session::OwnThread mark(m_pSession);
    while (SleepWhileRunning(m_nQueuedSenderPeriodMs)) {
        // Admit under the lock, oldest first, as far as each packet id has
        // room; write after unlocking so a slow socket holds up no reader.
        std::vector<Request> admitted;
        {
            TableLock lock(m_mutexRequests);
            for (std::map<unsigned long long, Request>::iterator it = m_mapRequests.begin();
                 it != m_mapRequests.end(); ++it) {
                if (!it->second.m_bQueued) continue;
                if (!AcquireTransit(it->first)) continue;
                it->second.ResetRequestTimeToCurrentTime();  // its time-out counts from this write
                admitted.push_back(it->second);
            }
        }
        // A failed write leaves the request filed; its time-out reports it.
        for (std::size_t i = 0; i < admitted.size(); ++i) WriteFrame(admitted[i]);
    }
}

void Requests::Timeout() {
    const Session::OwnThread mark(m_pSession);
    typedef std::pair<unsigned long long, QXRequestTimeoutCallbackFn> Expired;
    while (m_bRunning) {
        ++m_nTimeoutPasses;
        const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
        std::vector<Expired> expired;
        {
            TableLock lock(m_mutexRequests);
            for (std::map<unsigned long long, Request>::const_iterator it = m_mapRequests.begin();
                 it != m_mapRequests.end(); ++it) {
                const Request& request = it->second;
                if (request.m_nTimeoutMs == 0 || request.m_bQueued || request.m_requestTime.is_special()) continue;
                const long long elapsedMs = (now - request.m_requestTime).total_microseconds() / 1000;
                if (elapsedMs >= static_cast<long long>(request.m_nTimeoutMs))
                    expired.push_back(Expired(it->first, request.m_pTimeoutCallback));
            }
        }
        if (expired.empty()) {
            SleepWhileRunning(m_nTimeoutPollMs);
            continue;
        }
        // Reported outside the lock; the pump removes each one after its
        // callback.
        for (std::size_t i = 0; i < expired.size(); ++i)
            PumpMessage::PostTimeout(m_pSession->Handle(), expired[i].first, expired[i].second);
        // Look again at once only when every report took its request away;
        // one left behind (the library was shut down meanwhile) would
        // otherwise be reported without pause.
        bool leftBehind = false;
        {
            TableLock lock(m_mutexRequests);
            for (std::size_t i = 0; i < expired.size() && !leftBehind; ++i) {
                std::map<unsigned long long, Request>::const_iterator it = m_mapRequests.find(expired[i].first);
                leftBehind = it != m_mapRequests.end() && it->second.m_nTimeoutMs != 0;
            }
        }
        if (leftBehind) SleepWhileRunning(m_nTimeoutPollMs);
    }
}
