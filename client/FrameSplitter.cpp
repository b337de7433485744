#include "FrameSplitter.h"

#include <cstring>

namespace qp = QuorvexProtocol;

FrameSplitter::FrameSplitter(std::uint32_t maxPayloadLength, std::size_t initialCapacity)
    : m_buffer(initialCapacity), m_nUsed(0), m_nMaxPayloadLength(maxPayloadLength) {}

void FrameSplitter::Reset() { m_nUsed = 0; }

bool FrameSplitter::Append(const unsigned char* data, std::size_t length, const FrameHandler& handler) {
    if (length > 0) {
        if (m_buffer.size() - m_nUsed < length) {
            std::size_t capacity = m_buffer.empty() ? length : m_buffer.size();
            while (capacity - m_nUsed < length) capacity *= 2;
            m_buffer.resize(capacity);
        }
        std::memcpy(m_buffer.data() + m_nUsed, data, length);
        m_nUsed += length;
    }

    // Consumed bytes are moved out once per append, not once per frame. The
    // position is saved before each hand-over so that a handler that throws
    // does not make the same frame come round again.
    std::size_t position = 0;
    while (m_nUsed - position >= qp::kFrameHeaderSize) {
        const unsigned char* frame = m_buffer.data() + position;
        const std::uint32_t payloadLength = qp::GetU32(frame + qp::kFrameLengthOffset);
        if (payloadLength > m_nMaxPayloadLength) {
            Reset();
            return false;
        }
        if (m_nUsed - position < qp::kFrameHeaderSize + payloadLength) break;
        const std::uint16_t packetId = qp::GetU16(frame + qp::kFrameIdOffset);
        const unsigned char flags = frame[qp::kFrameFlagsOffset];
        const unsigned char* payload = payloadLength > 0 ? frame + qp::kFrameHeaderSize : nullptr;
        position += qp::kFrameHeaderSize + payloadLength;
        try {
            handler(packetId, flags, payload, payloadLength);
        } catch (...) {
            Compact(position);
            throw;
        }
    }
    Compact(position);
    return true;
}

void FrameSplitter::Compact(std::size_t consumed) {
    if (consumed == 0) return;
    std::memmove(m_buffer.data(), m_buffer.data() + consumed, m_nUsed - consumed);
    m_nUsed -= consumed;
}
