// The service side of the frame and the cipher container: cutting a client's
// byte stream into frames, building outgoing frames, and the few value forms
// the service writes itself (its clock, 16-bit texts).
#ifndef QUORVEX_SIM_WIRE_H
#define QUORVEX_SIM_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FrameSplitter.h"
#include "WireFormat.h"

namespace sim {

struct Frame {
    std::uint16_t packetId = 0;
    unsigned char flags = 0;
    std::vector<unsigned char> payload;

    bool Encrypted() const { return (flags & QuorvexProtocol::kFrameFlagEncrypted) != 0; }
};

// The largest request a client sends is a quote-db request of 65535 symbols
// and as many fields, about 1 MB; anything announcing more than this is
// hostile or broken, and the connection is dropped before it is buffered.
const std::uint32_t kMaxRequestPayloadLength = 4u * 1024u * 1024u;

// Accumulates a client's bytes and hands back every whole frame, in order.
// Owns no I/O.
class FrameReader {
public:
    explicit FrameReader(std::uint32_t maxPayloadLength = QuorvexProtocol::kMaxPayloadLength);

    // Appends and moves every whole frame into `frames`. False when a header
    // announces more than the maximum payload: the stream cannot be trusted
    // any more and the connection is dropped (nothing more is returned).
    bool Append(const unsigned char* data, std::size_t length, std::vector<Frame>& frames);
    std::size_t Buffered() const { return m_splitter.Buffered(); }

private:
    FrameSplitter m_splitter;
    bool m_bBroken = false;
};

// One frame, header and payload, as written to the socket.
std::vector<unsigned char> BuildPlainFrame(std::uint16_t packetId, const unsigned char* payload, std::size_t length);
// The payload wrapped in the cipher container under `key` (flag bit 0 set).
std::vector<unsigned char> BuildEncryptedFrame(std::uint16_t packetId, const unsigned char* payload, std::size_t length,
                                               const std::vector<unsigned char>& key);

// Deciphers a flagged payload. False when it is no valid container (not a
// whole number of cipher blocks, or a length prefix beyond the data); `out`
// is then empty.
bool DecipherPayload(const std::vector<unsigned char>& key, const unsigned char* data, std::size_t length,
                     std::vector<unsigned char>& out);


// The present UTC time as a packed time.
std::uint64_t CurrentPackedUtcTime();

// The first `units` 16-bit units of `text`, widened by sign extension the way
// clients widen 8-bit text, zero after its end; 2 * units bytes, little-endian.
std::vector<unsigned char> WidenText(const std::string& text, std::size_t units);

}  // namespace sim

#endif
