// The messages that the connection and the time-out watcher hand to the
// session's pump (QXRedirectPumpMessage): an array of four pointers whose
// first names the kind. The array and what it points to belong to the
// poster and are valid only during the call, which is synchronous.
#ifndef QUORVEX_PUMP_MESSAGE_H
#define QUORVEX_PUMP_MESSAGE_H

#include <cstdint>

#include "QuorvexServerAPI.h"

namespace PumpMessage {

enum Kind : unsigned int {
    KindConnected = 1,     // [1] .. [3] not read
    KindDisconnected = 2,  // [1] -> u32 QXSessionStatusType
    KindPacket = 3,        // [1] -> u16 packet id, [2] payload bytes (null when empty), [3] -> u32 length
    KindTimeout = 4,       // [1] -> u64 request id, [2] the time-out callback itself (may be null)
};

const unsigned int kSlots = 4;

inline void Post(unsigned long long session, void* (&message)[kSlots]) {
    QXRedirectPumpMessage(session, 0, reinterpret_cast<unsigned long long>(&message[0]));
}

inline void PostConnected(unsigned long long session) {
    unsigned int kind = KindConnected;
    void* message[kSlots] = {&kind, nullptr, nullptr, nullptr};
    Post(session, message);
}

inline void PostDisconnected(unsigned long long session, QXSessionStatusType status) {
    unsigned int kind = KindDisconnected;
    unsigned int value = status;
    void* message[kSlots] = {&kind, &value, nullptr, nullptr};
    Post(session, message);
}

inline void PostPacket(unsigned long long session, std::uint16_t packetId, const unsigned char* payload,
                       std::uint32_t length) {
    unsigned int kind = KindPacket;
    std::uint16_t id = packetId;
    std::uint32_t size = length;
    void* message[kSlots] = {&kind, &id, const_cast<unsigned char*>(payload), &size};
    Post(session, message);
}

inline void PostTimeout(unsigned long long session, unsigned long long requestId,
                        QXRequestTimeoutCallbackFn callback) {
    unsigned int kind = KindTimeout;
    unsigned long long id = requestId;
    void* message[kSlots] = {&kind, &id, reinterpret_cast<void*>(callback), nullptr};
    Post(session, message);
}

}  // namespace PumpMessage

#endif
