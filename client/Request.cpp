/*
 * Builds filed requests and restarts their time-outs. Both constructors start with no time-out, no
 * sending and no request time, and SetTimeoutInfo begins a new sending whose clock starts now.
 */
#include "Request.h"

#include <boost/date_time/posix_time/posix_time.hpp>

// A not-a-date-time request time is special, so the watcher sees no deadline until SetTimeoutInfo
// or a write stamps it.
Request::Request()
    : m_packetId(QuorvexProtocol::PacketId(0)),
      m_bEncrypt(false),
      m_bQueued(false),
      m_bInTransit(false),
      m_bAwaitingWrite(false),
      m_nRequestId(0),
      m_pResponseCallback(nullptr),
      m_pTimeoutCallback(nullptr),
      m_nTimeoutMs(0),
      m_bTimeoutReported(false),
      m_nSending(0),
      m_requestTime(boost::posix_time::not_a_date_time) {}

Request::Request(QuorvexProtocol::PacketId packetId, unsigned long long requestId,
                 const std::vector<unsigned char>& payload, void* responseCallback, bool encrypt)
    : m_packetId(packetId),
      m_bEncrypt(encrypt),
      m_bQueued(false),
      m_bInTransit(false),
      m_bAwaitingWrite(false),
      m_nRequestId(requestId),
      m_vecPayload(payload),
      m_pResponseCallback(responseCallback),
      m_pTimeoutCallback(nullptr),
      m_nTimeoutMs(0),
      m_bTimeoutReported(false),
      m_nSending(0),
      m_requestTime(boost::posix_time::not_a_date_time) {}

void Request::SetTimeoutInfo(unsigned int timeoutMs, QXRequestTimeoutCallbackFn callback) {
    // Time-outs of 2^31 ms and more wrap to negative values and so fire at
    // the first check; the watcher compares signed.
    m_nTimeoutMs = static_cast<int>(timeoutMs);
    m_pTimeoutCallback = callback;
    m_bTimeoutReported = false;
    ++m_nSending;
    ResetRequestTimeToCurrentTime();
}

// second_clock gives whole seconds. A 1500 ms time-out rounds up to 2 seconds: stamped at second
// 100, it fires from second 102, since elapsed 1000 at second 101 is still under 1500.
void Request::ResetRequestTimeToCurrentTime() { m_requestTime = boost::posix_time::second_clock::local_time(); }
