// Cuts a received byte stream into frames. Owns no I/O: the receiving thread
// appends what it read and gets every whole frame back, in order.
#ifndef QUORVEX_FRAME_SPLITTER_H
#define QUORVEX_FRAME_SPLITTER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "WireFormat.h"

class FrameSplitter {
public:
    // payload is null when length is 0; it points into the splitter's buffer
    // and is valid only during the call.
    typedef std::function<void(std::uint16_t packetId, unsigned char flags, const unsigned char* payload,
                               std::uint32_t length)>
        FrameHandler;

    explicit FrameSplitter(std::uint32_t maxPayloadLength = QuorvexProtocol::kMaxPayloadLength,
                           std::size_t initialCapacity = 100000);

    // Appends and hands over every whole frame. False when a frame announces
    // more than the maximum payload: the stream cannot be trusted any more
    // and the caller drops the connection (the buffer is cleared). Frames
    // already handed over stay consumed even if the handler throws.
    bool Append(const unsigned char* data, std::size_t length, const FrameHandler& handler);
    void Reset();
    std::size_t Buffered() const { return m_nUsed; }

private:
    void Compact(std::size_t consumed);

    std::vector<unsigned char> m_buffer;  // m_buffer.size() is the capacity in use
    std::size_t m_nUsed;
    const std::uint32_t m_nMaxPayloadLength;
};

#endif
