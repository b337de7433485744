#include "Requests.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "PumpMessage.h"
#include "RequestorEntries.h"
#include "ServerConnection.h"
#include "Session.h"
#include "StreamSubscriptions.h"

typedef boost::recursive_mutex::scoped_lock TableLock;
typedef std::unique_lock<std::mutex> WakeLock;

namespace {

namespace pt = boost::posix_time;

// Time-out stamps are whole wall-clock seconds, and the clock that reads
// them ticks a little after the precise one: the watcher looks this long
// after a deadline's second has begun.
const long long kDeadlineMarginUs = 10 * 1000;
// While deadlines are pending the watcher looks at least this often, so a
// wall clock set forward still fires time-outs promptly.
const long long kLongestDeadlineSleepUs = 1000 * 1000;
// Nothing pending, nothing queued: the threads wait for the table to wake
// them; this bound only guards against a lost wake-up.
const unsigned int kIdleSleepMs = 60 * 1000;

// The first wall-clock second at which the watcher's test fires: elapsed
// whole seconds times 1000 reach the time-out. A negative time-out fires at
// the first look.
pt::ptime DeadlineOf(const Request& request) {
    if (request.m_nTimeoutMs < 0) return pt::ptime(pt::min_date_time);
    const long long seconds = (static_cast<long long>(request.m_nTimeoutMs) + 999) / 1000;
    return request.m_requestTime + pt::seconds(static_cast<long>(seconds));
}

bool HasDeadline(const Request& request) {
    return request.m_nTimeoutMs != 0 && !request.m_bQueued && !request.m_bAwaitingWrite &&
           !request.m_requestTime.is_special();
}

}  // namespace

Requests::Requests(Session* session, unsigned int queuedSenderPeriodMs, unsigned int timeoutPollMs)
    : m_pSession(session),
      m_bRunning(true),
      m_nTimeoutPasses(0),
      m_nQueuedSenderPasses(0),
      m_nQueuedSenderPeriodMs(queuedSenderPeriodMs),
      m_nTimeoutPollMs(timeoutPollMs),
      m_bQueuedSenderWake(false),
      m_bTimeoutWake(false),
      m_timeoutPlannedWake(pt::not_a_date_time) {
    m_threadQueuedSender.Start(session, [this] { QueuedSender(); });
    try {
        m_threadTimeout.Start(session, [this] { Timeout(); });
    } catch (...) {
        // The sender's thread object joins it on the way out: it must end.
        RequestStop();
        throw;
    }
}

Requests::~Requests() {
    RequestStop();
    // Run on one of these threads only as the session's last thread, which
    // the join lets go.
    m_threadQueuedSender.Join();
    m_threadTimeout.Join();
    // The session goes with its table: requestors stop waiting for what is
    // still filed.
    RemoveAllRequests();
}

void Requests::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(m_mutexWake);
        m_bRunning = false;
    }
    m_condQueuedSender.notify_all();
    m_condTimeout.notify_all();
}

bool Requests::InsertRequest(unsigned long long id, const Request& request) {
    TableLock lock(m_mutexRequests);
    return m_mapRequests.insert(std::make_pair(id, request)).second;
}

bool Requests::GetRequest(unsigned long long id, Request& out) {
    TableLock lock(m_mutexRequests);
    RequestMap::const_iterator it = m_mapRequests.find(id);
    if (it == m_mapRequests.end()) return false;
    out = it->second;
    return true;
}

bool Requests::RemoveRequest(unsigned long long id) { return Remove(id, PumpMessage::kAnySending); }

bool Requests::RemoveTimedOut(unsigned long long id, unsigned long long sending) { return Remove(id, sending); }

bool Requests::Remove(unsigned long long id, unsigned long long sending) {
    bool drain = false;
    {
        TableLock lock(m_mutexRequests);
        RequestMap::iterator it = m_mapRequests.find(id);
        if (it == m_mapRequests.end()) return false;
        if (sending != PumpMessage::kAnySending && it->second.m_nSending != sending) return false;
        if (it->second.m_bInTransit) drain = GiveBack(it->second);
        if (it->second.m_bQueued) Unqueue(it->second, id);
        m_mapRequests.erase(it);
    }
    if (drain) WriteOutboundInPlace();
    return true;
}

void Requests::RemoveAllRequests() {
    std::vector<unsigned long long> forgotten;
    {
        TableLock lock(m_mutexRequests);
        forgotten.reserve(m_mapRequests.size());
        for (const auto& entry : m_mapRequests) forgotten.push_back(entry.first);
        m_mapRequests.clear();
        m_mapInTransit.clear();
        m_mapQueued.clear();
        // Admitted for the connection that is gone; the sender finds nothing
        // more to write.
        m_dequeOutbound.clear();
    }
    // No callback will come for any of them: their requestors stop waiting.
    RequestorEntries::Forget(m_pSession->Handle(), forgotten);
}

void Requests::ForgetUnwritten(bool (*matches)(unsigned int packetId)) {
    std::vector<unsigned long long> forgotten;
    bool drain = false;
    {
        TableLock lock(m_mutexRequests);
        // The waiting ones first, so that the units the admitted ones give
        // back admit none of them.
        for (auto waiting = m_mapQueued.begin(); waiting != m_mapQueued.end();) {
            if (!matches(waiting->first)) {
                ++waiting;
                continue;
            }
            for (unsigned long long id : waiting->second) {
                m_mapRequests.erase(id);
                forgotten.push_back(id);
            }
            waiting = m_mapQueued.erase(waiting);
        }
        for (auto outbound = m_dequeOutbound.begin(); outbound != m_dequeOutbound.end();) {
            const unsigned long long id = *outbound;
            RequestMap::iterator it = m_mapRequests.find(id);
            if (it != m_mapRequests.end() && !matches(it->second.m_packetId)) {
                ++outbound;
                continue;
            }
            outbound = m_dequeOutbound.erase(outbound);
            if (it == m_mapRequests.end()) continue;  // gone already (or listed twice)
            // No request of these packet ids waits any more: giving the
            // unit back adds nothing to the list under the loop.
            if (it->second.m_bInTransit) drain = GiveBack(it->second) || drain;
            m_mapRequests.erase(it);
            forgotten.push_back(id);
        }
    }
    if (drain) WriteOutboundInPlace();
    if (!forgotten.empty()) RequestorEntries::Forget(m_pSession->Handle(), forgotten);
}

bool Requests::UpdateRequestTimeout(unsigned long long id, unsigned int timeoutMs,
                                    QXRequestTimeoutCallbackFn callback) {
    TableLock lock(m_mutexRequests);
    RequestMap::iterator it = m_mapRequests.find(id);
    if (it == m_mapRequests.end()) return false;
    it->second.SetTimeoutInfo(timeoutMs, callback);
    NoteDeadline(it->second);
    return true;
}

bool Requests::ClaimTimeout(unsigned long long id, unsigned long long seen, unsigned long long& claimed) {
    TableLock lock(m_mutexRequests);
    RequestMap::iterator it = m_mapRequests.find(id);
    if (it == m_mapRequests.end()) return false;
    Request& request = it->second;
    // Sent again since the watcher looked: that time-out was the old
    // sending's, and the new one has a deadline of its own.
    if (seen != PumpMessage::kAnySending && request.m_nSending != seen) return false;
    if (request.m_bTimeoutReported) return false;
    request.m_bTimeoutReported = true;
    claimed = request.m_nSending;
    // The watcher no longer sees a deadline: a request left filed (the
    // library shut down in its callback) is not posted again.
    request.m_nTimeoutMs = 0;
    return true;
}

bool Requests::AcquireTransit(unsigned long long id) {
    TableLock lock(m_mutexRequests);
    RequestMap::iterator it = m_mapRequests.find(id);
    if (it == m_mapRequests.end()) return false;
    Request& request = it->second;
    if (request.m_bInTransit) return true;
    int& count = m_mapInTransit[request.m_packetId];
    // At most the limit may already be in flight, so limit + 1 fly at once.
    const bool room = count <= static_cast<int>(m_pSession->m_nTransitLimit);
    // Oldest first: a place that frees goes to the request that waited
    // longest, not to one sent meanwhile.
    std::map<unsigned int, std::set<unsigned long long>>::const_iterator waiting = m_mapQueued.find(request.m_packetId);
    const bool olderWaits = waiting != m_mapQueued.end() && *waiting->second.begin() < id;
    if (room && !olderWaits) {
        ++count;
        request.m_bInTransit = true;
        if (request.m_bQueued) Unqueue(request, id);
        return true;
    }
    if (!request.m_bQueued) {
        const bool firstQueued = m_mapQueued.empty();
        request.m_bQueued = true;
        m_mapQueued[request.m_packetId].insert(id);
        // A unit given back admits this request at once; the sender is only
        // the fallback. It must look now when there is room already, and it
        // must take up its period when it sleeps without one.
        m_bQueuedSinceLook.store(true, std::memory_order_relaxed);
        if (room)
            WakeQueuedSender();
        else if (firstQueued)
            WakeIdleQueuedSender();
    }
    return false;
}

void Requests::ReleaseTransit(unsigned long long id) {
    bool drain = false;
    {
        TableLock lock(m_mutexRequests);
        RequestMap::iterator it = m_mapRequests.find(id);
        if (it == m_mapRequests.end() || !it->second.m_bInTransit) return;
        drain = GiveBack(it->second);
    }
    if (drain) WriteOutboundInPlace();
}

bool Requests::GiveBack(Request& request) {
    std::map<unsigned int, int>::iterator count = m_mapInTransit.find(request.m_packetId);
    if (count != m_mapInTransit.end() && count->second > 0) --count->second;
    request.m_bInTransit = false;
    // The place goes at once to the oldest request waiting for it. This
    // thread may be reporting time-outs or answers, which must not wait for
    // a link that takes no bytes: it writes only what the link takes at
    // once, and hands the rest to the queued sender.
    return AdmitQueuedOf(request.m_packetId, InPlaceWriter);
}

bool Requests::AdmitQueuedOf(unsigned int packetId, OutboundWriter claimant) {
    bool admittedAny = false;
    for (;;) {
        std::map<unsigned int, std::set<unsigned long long>>::const_iterator waiting = m_mapQueued.find(packetId);
        if (waiting == m_mapQueued.end()) break;
        const unsigned long long id = *waiting->second.begin();
        if (!AcquireTransit(id)) break;
        // Its time-out counts from its write, which may wait behind others.
        m_mapRequests[id].m_bAwaitingWrite = true;
        m_dequeOutbound.push_back(id);
        admittedAny = true;
    }
    if (!admittedAny || m_eOutboundWriter != NoWriter) return false;
    m_eOutboundWriter = claimant;
    return true;
}

void Requests::WriteOutboundInPlace() {
    for (;;) {
        // A stream request needs the send order, taken only if it is free.
        std::unique_lock<std::recursive_mutex> order;
        Request next;
        if (!NextOutbound(next, order, false)) return;
        const ServerConnection::TryWrite written = m_pSession->m_pServerConnection->TrySendDataPacket(
            static_cast<std::uint16_t>(next.m_packetId), next.m_vecPayload.data(),
            static_cast<std::uint32_t>(next.m_vecPayload.size()), next.m_bEncrypt);
        {
            TableLock lock(m_mutexRequests);
            if (written != ServerConnection::TryWouldWait) {
                // Written, begun or failed: it leaves the list, and a request
                // admitted from the queue starts its time-out.
                if (!m_dequeOutbound.empty() && m_dequeOutbound.front() == next.m_nRequestId)
                    m_dequeOutbound.pop_front();
                RequestMap::iterator it = m_mapRequests.find(next.m_nRequestId);
                if (it != m_mapRequests.end()) StartTimeoutAtWrite(it->second);
                if (written != ServerConnection::TryCut) continue;
                m_bCutFramePending = true;
            }
            // What would wait goes to the queued sender: the rest of a cut
            // frame first, then the list.
            m_eOutboundWriter = SenderWriter;
        }
        WakeQueuedSender();
        return;
    }
}

void Requests::StartTimeoutAtWrite(Request& request) {
    if (!request.m_bAwaitingWrite) return;
    request.m_bAwaitingWrite = false;
    request.ResetRequestTimeToCurrentTime();  // its time-out counts from this write
    NoteDeadline(request);
}

void Requests::WriteOutbound() {
    // One thread at a time writes the admitted queued requests, in the order
    // they were admitted, so oldest-first holds on the wire too; the table's
    // lock is never held across a write. Here the queued sender writes what
    // would wait: a write that waits for the link ends with the connection's
    // write limit, or at once when the connection is stopped.
    while (m_bRunning) {
        // A stream request is written under the send order: a login written
        // meanwhile would have taken it out of the list (AwaitLogin), and
        // none is written after a login before its answer.
        std::unique_lock<std::recursive_mutex> order;
        Request next;
        if (!NextOutbound(next, order, true)) return;
        // A failed write leaves the request filed; its time-out reports it.
        WriteFrame(next);
    }
}

bool Requests::NextOutbound(Request& next, std::unique_lock<std::recursive_mutex>& order, bool take) {
    for (;;) {
        TableLock lock(m_mutexRequests);
        // Answered, timed out or closed while it waited: nothing to write.
        RequestMap::iterator it = m_mapRequests.end();
        while (!m_dequeOutbound.empty() && (it = m_mapRequests.find(m_dequeOutbound.front())) == m_mapRequests.end())
            m_dequeOutbound.pop_front();
        if (m_dequeOutbound.empty()) {
            m_eOutboundWriter = NoWriter;
            return false;
        }
        Request& request = it->second;
        const bool stream = StreamSubscriptions::IsStreamRequest(request.m_packetId);
        if (stream && !order.owns_lock()) {
            // The send order comes before the table's lock: look again once
            // it is held, so that no login is written between this look and
            // the write. A giving thread does not wait for it: the list goes
            // to the queued sender.
            lock.unlock();
            order = take ? m_pSession->m_pStreamSubscriptions->HoldSendOrder()
                         : m_pSession->m_pStreamSubscriptions->TryHoldSendOrder();
            if (order.owns_lock()) continue;
            lock.lock();
            m_eOutboundWriter = SenderWriter;
            lock.unlock();
            WakeQueuedSender();
            return false;
        }
        if (!stream && order.owns_lock()) order.unlock();
        if (take) {
            m_dequeOutbound.pop_front();
            StartTimeoutAtWrite(request);
        }
        next = request;
        return true;
    }
}

Requests::SendAdmission Requests::PrepareSend(unsigned long long id, unsigned int timeoutMs,
                                              QXRequestTimeoutCallbackFn callback, Request& out) {
    TableLock lock(m_mutexRequests);
    RequestMap::iterator it = m_mapRequests.find(id);
    if (it == m_mapRequests.end()) return SendNotFiled;
    it->second.SetTimeoutInfo(timeoutMs, callback);
    const bool wasInTransit = it->second.m_bInTransit;
    const bool admitted = AcquireTransit(id);
    NoteDeadline(it->second);
    if (!admitted) return SendQueued;
    // Frames leave in admission order: while admitted requests wait to be
    // written, this one goes out after them, by the thread writing them. Its
    // time-out counts from this call.
    if (m_eOutboundWriter != NoWriter) {
        m_dequeOutbound.push_back(id);
        return SendHandedOver;
    }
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

std::size_t Requests::QueuedCount() {
    TableLock lock(m_mutexRequests);
    std::size_t count = 0;
    for (const auto& entry : m_mapQueued) count += entry.second.size();
    return count;
}

void Requests::Unqueue(Request& request, unsigned long long id) {
    std::map<unsigned int, std::set<unsigned long long>>::iterator waiting = m_mapQueued.find(request.m_packetId);
    if (waiting != m_mapQueued.end()) {
        waiting->second.erase(id);
        if (waiting->second.empty()) m_mapQueued.erase(waiting);
    }
    request.m_bQueued = false;
}

void Requests::WakeQueuedSender() {
    {
        std::lock_guard<std::mutex> lock(m_mutexWake);
        m_bQueuedSenderWake = true;
    }
    m_condQueuedSender.notify_one();
}

void Requests::WakeIdleQueuedSender() {
    {
        std::lock_guard<std::mutex> lock(m_mutexWake);
        if (!m_bQueuedSenderIdle) return;
        m_bQueuedSenderWake = true;
    }
    m_condQueuedSender.notify_one();
}

void Requests::NoteDeadline(const Request& request) {
    if (!HasDeadline(request)) return;
    const pt::ptime deadline = DeadlineOf(request);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexWake);
        // While the watcher looks (no plan), it may already have passed this
        // request: it looks once more. Asleep, it is woken only for an
        // earlier deadline than the one it sleeps for.
        if (m_timeoutPlannedWake.is_not_a_date_time() || deadline < m_timeoutPlannedWake) {
            m_bTimeoutWake = true;
            wake = !m_timeoutPlannedWake.is_not_a_date_time();
        }
    }
    if (wake) m_condTimeout.notify_one();
}

bool Requests::SleepWhileRunning(unsigned int ms, std::condition_variable& condition) {
    WakeLock lock(m_mutexWake);
    condition.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !m_bRunning; });
    return m_bRunning;
}

bool Requests::WriteFrame(const Request& request) {
    try {
        return m_pSession->m_pServerConnection->SendDataPacket(
            static_cast<std::uint16_t>(request.m_packetId), request.m_vecPayload.data(),
            static_cast<std::uint32_t>(request.m_vecPayload.size()), request.m_bEncrypt);
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------- queued sender

void Requests::QueuedSender() {
    bool waiting = false;
    for (;;) {
        {
            WakeLock lock(m_mutexWake);
            const auto woken = [this] { return !m_bRunning || m_bQueuedSenderWake; };
            if (waiting) m_bQueuedSenderIdle = false;
            // A unit given back admits the next request and wakes this
            // thread to write it; the period is only a fallback while
            // requests wait.
            m_condQueuedSender.wait_for(lock, std::chrono::milliseconds(waiting ? m_nQueuedSenderPeriodMs : kIdleSleepMs),
                                        woken);
            if (!m_bRunning) return;
            m_bQueuedSenderWake = false;
            // From this look on, a request queued when none waited wakes the
            // sender again, until it sleeps with its period.
            m_bQueuedSenderIdle = true;
        }
        ++m_nQueuedSenderPasses;
        // Requests queued since the last look keep the period for one more
        // round even when units given back have admitted them all: a steady
        // stream of short waits then costs no wake-up each.
        const bool queuedMeanwhile = m_bQueuedSinceLook.exchange(false, std::memory_order_relaxed);
        // The rest of a frame that a giving thread could write only in part.
        if (m_bCutFramePending.exchange(false)) m_pSession->m_pServerConnection->FlushCutFrame();
        waiting = SendAdmissibleQueued() || queuedMeanwhile;
    }
}

bool Requests::SendAdmissibleQueued() {
    // Admit under the lock, oldest first, as far as each packet id has room;
    // write after unlocking so a slow socket holds up no reader. The list
    // holds what this pass admitted and what giving threads handed over.
    bool stillWaiting = false;
    bool mine = false;
    {
        TableLock lock(m_mutexRequests);
        std::vector<unsigned int> packetIds;
        for (const auto& entry : m_mapQueued) packetIds.push_back(entry.first);
        for (unsigned int packetId : packetIds) AdmitQueuedOf(packetId, SenderWriter);
        stillWaiting = !m_mapQueued.empty();
        mine = m_eOutboundWriter == SenderWriter;
    }
    if (mine) WriteOutbound();
    return stillWaiting;
}

// ---------------------------------------------------------------- time-out watcher

void Requests::Timeout() {
    while (m_bRunning) TimeoutPass();
}

void Requests::TimeoutPass() {
    struct Expired {
        unsigned long long id;
        QXRequestTimeoutCallbackFn callback;
        unsigned long long sending;  // the pump reports it only while the request is still in it
    };
    ++m_nTimeoutPasses;
    {
        // From here on a new deadline makes the watcher look once more.
        std::lock_guard<std::mutex> lock(m_mutexWake);
        m_bTimeoutWake = false;
        m_timeoutPlannedWake = pt::not_a_date_time;
    }
    const pt::ptime now = pt::second_clock::local_time();
    std::vector<Expired> expired;
    pt::ptime earliest(pt::pos_infin);
    {
        TableLock lock(m_mutexRequests);
        for (RequestMap::const_iterator it = m_mapRequests.begin(); it != m_mapRequests.end(); ++it) {
            const Request& request = it->second;
            if (!HasDeadline(request)) continue;
            const long long elapsedMs = (now - request.m_requestTime).total_microseconds() / 1000;
            if (elapsedMs >= static_cast<long long>(request.m_nTimeoutMs))
                expired.push_back(Expired{it->first, request.m_pTimeoutCallback, request.m_nSending});
            else
                earliest = std::min(earliest, DeadlineOf(request));
        }
    }
    if (expired.empty()) {
        WaitForDeadline(earliest);
        return;
    }
    // Reported outside the lock; the pump removes each one after its
    // callback.
    for (const Expired& e : expired) PumpMessage::PostTimeout(m_pSession->Handle(), e.id, e.callback, e.sending);
    // Look again at once only when every report took its request away or
    // found it sent again; one left behind unreported (the pump ignores
    // time-outs while the library is shut down) would otherwise be posted
    // without pause.
    bool leftBehind = false;
    {
        TableLock lock(m_mutexRequests);
        for (std::size_t i = 0; i < expired.size() && !leftBehind; ++i) {
            RequestMap::const_iterator it = m_mapRequests.find(expired[i].id);
            leftBehind = it != m_mapRequests.end() && it->second.m_nSending == expired[i].sending &&
                         it->second.m_nTimeoutMs != 0;
        }
    }
    if (leftBehind) SleepWhileRunning(m_nTimeoutPollMs, m_condTimeout);
}

void Requests::WaitForDeadline(const pt::ptime& earliest) {
    WakeLock lock(m_mutexWake);
    if (!m_bRunning || m_bTimeoutWake) return;  // the table changed while we looked
    std::chrono::microseconds sleep = std::chrono::milliseconds(kIdleSleepMs);
    if (!earliest.is_pos_infinity()) {
        // The wait runs on the steady clock; the deadline is a wall-clock
        // second, looked at again after at most a second.
        const long long untilUs = (earliest - pt::microsec_clock::local_time()).total_microseconds();
        sleep = std::chrono::microseconds(
            std::min(kLongestDeadlineSleepUs, std::max(untilUs, 0LL) + kDeadlineMarginUs));
        m_timeoutPlannedWake = earliest;
    } else {
        m_timeoutPlannedWake = pt::ptime(pt::pos_infin);
    }
    m_condTimeout.wait_for(lock, sleep, [this] { return !m_bRunning || m_bTimeoutWake; });
}
