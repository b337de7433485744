// Cuts a received byte stream into frames. Owns no I/O: the receiving thread
// appends what it read and gets every whole frame back, in order.
#ifndef QUORVEX_FRAME_SPLITTER_H
#define QUORVEX_FRAME_SPLITTER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "WireFormat.h"

class FrameSplitter {
public:
    // payload is null when length is 0; it points into the splitter's buffer
    // and is valid only during the call.
    typedef std::function<void(std::uint16_t packetId, unsigned char flags, const unsigned char* payload,
                               std::uint32_t length)>
        FrameHandler;

    // Holds no buffer until bytes arrive (initialCapacity is where the first
    // allocation starts).
    explicit FrameSplitter(std::uint32_t maxPayloadLength = QuorvexProtocol::kMaxPayloadLength,
                           std::size_t initialCapacity = 4096);

    // Appends and hands over every whole frame. False when a frame announces
    // more than the maximum payload: the stream cannot be trusted any more
    // and the caller drops the connection (the buffer is released). Frames
    // already handed over stay consumed even if the handler throws.
    bool Append(const unsigned char* data, std::size_t length, const FrameHandler& handler);
    // Drops what is buffered and releases the buffer.
    void Reset();
    std::size_t Buffered() const { return m_nUsed; }
    std::size_t Capacity() const { return m_nCapacity; }

    // A buffer up to this size is kept for the next frames; one grown past it
    // for a big frame is released once that frame was handed over.
    static const std::size_t kKeptCapacity = 1024 * 1024;

private:
    // Makes room for `needed` bytes in all, growing by doubling but never past
    // what the frame at the front announced, so memory follows what arrives.
    void Reserve(std::size_t needed);
    void Reallocate(std::size_t capacity);
    void Compact(std::size_t consumed);

    // Not a vector: growth must not zero-fill bytes that the stream overwrites.
    std::unique_ptr<unsigned char[]> m_buffer;
    std::size_t m_nCapacity;
    std::size_t m_nUsed;
    const std::size_t m_nInitialCapacity;
    const std::uint32_t m_nMaxPayloadLength;
};

#endif
