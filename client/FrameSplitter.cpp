#include "FrameSplitter.h"

#include <algorithm>
#include <cstring>

namespace qp = QuorvexProtocol;

const std::size_t FrameSplitter::kKeptCapacity;

FrameSplitter::FrameSplitter(std::uint32_t maxPayloadLength, std::size_t initialCapacity)
    : m_nCapacity(0),
      m_nUsed(0),
      m_nInitialCapacity(std::max<std::size_t>(initialCapacity, 1)),
      m_nMaxPayloadLength(maxPayloadLength) {}

void FrameSplitter::Reset() {
    m_buffer.reset();
    m_nCapacity = 0;
    m_nUsed = 0;
}

void FrameSplitter::Reallocate(std::size_t capacity) {
    if (capacity == 0) {
        Reset();
        return;
    }
    std::unique_ptr<unsigned char[]> bigger(new unsigned char[capacity]);
    if (m_nUsed > 0) std::memcpy(bigger.get(), m_buffer.get(), m_nUsed);
    m_buffer = std::move(bigger);
    m_nCapacity = capacity;
}

void FrameSplitter::Reserve(std::size_t needed) {
    if (needed <= m_nCapacity) return;
    std::size_t capacity = std::max(needed, m_nCapacity == 0 ? m_nInitialCapacity : 2 * m_nCapacity);
    // Buffered frames start at offset 0: a known announcement caps the growth
    // at the frame's own size (it was checked against the maximum).
    if (m_nUsed >= qp::kFrameHeaderSize) {
        const std::uint32_t announced = qp::GetU32(m_buffer.get() + qp::kFrameLengthOffset);
        if (announced <= m_nMaxPayloadLength)
            capacity = std::max(needed, std::min(capacity, qp::kFrameHeaderSize + std::size_t(announced)));
    }
    Reallocate(capacity);
}

bool FrameSplitter::Append(const unsigned char* data, std::size_t length, const FrameHandler& handler) {
    if (length > 0) {
        Reserve(m_nUsed + length);
        std::memcpy(m_buffer.get() + m_nUsed, data, length);
        m_nUsed += length;
    }

    // Consumed bytes are moved out once per append, not once per frame. The
    // position is saved before each hand-over so that a handler that throws
    // does not make the same frame come round again.
    std::size_t position = 0;
    while (m_nUsed - position >= qp::kFrameHeaderSize) {
        const unsigned char* frame = m_buffer.get() + position;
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
    std::memmove(m_buffer.get(), m_buffer.get() + consumed, m_nUsed - consumed);
    m_nUsed -= consumed;
    // A buffer grown for a big frame goes once the frame is out; what is left
    // behind it is small, since the buffer never grows past the frame.
    if (m_nCapacity > kKeptCapacity && m_nUsed < m_nCapacity / 2) Reallocate(m_nUsed);
}
