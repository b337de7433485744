// A filed request: its packet, payload, callbacks and time-out. A value type:
// the table stores copies and hands copies out.
#ifndef QUORVEX_REQUEST_H
#define QUORVEX_REQUEST_H

#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "QuorvexServerAPI.h"
#include "WireFormat.h"

class Request {
public:
    Request();
    Request(QuorvexProtocol::PacketId packetId, unsigned long long requestId, const std::vector<unsigned char>& payload,
            void* responseCallback, bool encrypt);

    void SetTimeoutInfo(unsigned int timeoutMs, QXRequestTimeoutCallbackFn callback);
    void ResetRequestTimeToCurrentTime();

    QuorvexProtocol::PacketId m_packetId;
    bool m_bEncrypt;
    bool m_bQueued;
    bool m_bInTransit;  // holds a unit of its packet id's in-flight count
    // Admitted from the queue and not yet written (it may wait behind other
    // frames for the queued sender): its time-out starts with its write.
    bool m_bAwaitingWrite;
    unsigned long long m_nRequestId;
    std::vector<unsigned char> m_vecPayload;
    void* m_pResponseCallback;
    QXRequestTimeoutCallbackFn m_pTimeoutCallback;
    int m_nTimeoutMs;  // 0: no time-out; 2^31 ms or more counts as negative and fires at once
    bool m_bTimeoutReported;  // the pump has reported this sending's time-out; cleared by SetTimeoutInfo
    // Counts the sendings (SetTimeoutInfo): a time-out the watcher saw is
    // reported only while the request is still in the sending it saw.
    unsigned long long m_nSending;
    boost::posix_time::ptime m_requestTime;  // local wall clock, whole seconds
};

#endif
