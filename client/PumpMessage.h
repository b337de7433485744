// The messages that the connection and the time-out watcher hand to the
// session's pump (QXRedirectPumpMessage): an array of four pointers whose
// first names the kind. The array and what it points to belong to the
// poster and are valid only during the call, which is synchronous. The
// typed Post functions write a message; the pump reads it back only through
// the typed Read functions, which check each slot they need for null.
#ifndef QUORVEX_PUMP_MESSAGE_H
#define QUORVEX_PUMP_MESSAGE_H

#include <cstdint>

#include "QuorvexServerAPI.h"

namespace PumpMessage {

enum Kind : unsigned int {
    KindConnected = 1,     // [1] .. [3] not read
    KindDisconnected = 2,  // [1] -> u32 QXSessionStatusType
    KindPacket = 3,        // [1] -> u16 packet id, [2] payload bytes (null when empty), [3] -> u32 length
    KindTimeout = 4,       // [1] -> u64 request id, [2] the time-out callback itself (may be null),
                           // [3] -> u64 sending the watcher saw expire (null: whichever is current)
};

const unsigned int kSlots = 4;

// A time-out message that names no sending: it is for the request's
// present one.
const unsigned long long kAnySending = ~0ULL;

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

inline void PostTimeout(unsigned long long session, unsigned long long requestId, QXRequestTimeoutCallbackFn callback,
                        unsigned long long sending = kAnySending) {
    unsigned int kind = KindTimeout;
    unsigned long long id = requestId;
    unsigned long long seen = sending;
    void* message[kSlots] = {&kind, &id, reinterpret_cast<void*>(callback),
                             sending == kAnySending ? nullptr : &seen};
    Post(session, message);
}

// ---------------------------------------------------------------- reading

inline void* const* Slots(unsigned long long message) { return reinterpret_cast<void* const*>(message); }

// The message's kind; false for a null message or kind slot. The other
// readers are for a message whose kind has been read.
inline bool ReadKind(unsigned long long message, unsigned int& kind) {
    if (message == 0) return false;
    void* const* slots = Slots(message);
    if (slots[0] == nullptr) return false;
    kind = *static_cast<const unsigned int*>(slots[0]);
    return true;
}

inline bool ReadDisconnected(unsigned long long message, QXSessionStatusType& status) {
    void* const* slots = Slots(message);
    if (slots[1] == nullptr) return false;
    status = static_cast<QXSessionStatusType>(*static_cast<const unsigned int*>(slots[1]));
    return true;
}

struct Packet {
    std::uint16_t packetId;
    const unsigned char* payload;  // null when empty
    std::uint32_t length;          // 0 when the payload is null
};

inline bool ReadPacket(unsigned long long message, Packet& packet) {
    void* const* slots = Slots(message);
    if (slots[1] == nullptr || slots[3] == nullptr) return false;
    packet.packetId = *static_cast<const std::uint16_t*>(slots[1]);
    packet.payload = static_cast<const unsigned char*>(slots[2]);
    packet.length = packet.payload != nullptr ? *static_cast<const std::uint32_t*>(slots[3]) : 0;
    return true;
}

struct Timeout {
    unsigned long long requestId;
    QXRequestTimeoutCallbackFn callback;  // may be null
    unsigned long long sending;           // kAnySending when the message names none
};

inline bool ReadTimeout(unsigned long long message, Timeout& timeout) {
    void* const* slots = Slots(message);
    if (slots[1] == nullptr) return false;
    timeout.requestId = *static_cast<const unsigned long long*>(slots[1]);
    timeout.callback = reinterpret_cast<QXRequestTimeoutCallbackFn>(slots[2]);
    timeout.sending = slots[3] != nullptr ? *static_cast<const unsigned long long*>(slots[3]) : kAnySending;
    return true;
}

}  // namespace PumpMessage

#endif
