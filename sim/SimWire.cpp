/*
 * Service-side framing and value helpers. FrameReader feeds a client's bytes through the library's
 * FrameSplitter, copies each whole frame out as a Frame, and latches the first failure for good.
 * BuildPlainFrame and BuildEncryptedFrame share one header-plus-payload builder; the encrypted one
 * first runs the payload through Helpers::Encrypt and sets the encrypted flag, and DecipherPayload
 * undoes that container on the way in. CurrentPackedUtcTime and WidenText produce the clock and
 * 16-bit text forms the service writes itself.
 */
#include "SimWire.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "Helpers.h"

namespace sim {

namespace qp = QuorvexProtocol;

FrameReader::FrameReader(std::uint32_t maxPayloadLength) : m_splitter(maxPayloadLength) {}

// The service cuts frames with the library's own splitter: one definition of
// the frame for both ends of the connection.
bool FrameReader::Append(const unsigned char* data, std::size_t length, std::vector<Frame>& frames) {
    // Once a header has broken the stream the flag stays set, so every later call returns false at
    // once without touching the splitter.
    if (m_bBroken) return false;
    // Called for each whole frame: the payload bytes are copied into a new Frame appended to the
    // caller's vector, which is never cleared here; an empty payload leaves the Frame's vector
    // empty.
    const auto keep = [&frames](std::uint16_t packetId, unsigned char flags, const unsigned char* payload,
                                std::uint32_t payloadLength) {
        Frame frame;
        frame.packetId = packetId;
        frame.flags = flags;
        if (payloadLength > 0) frame.payload.assign(payload, payload + payloadLength);
        frames.push_back(std::move(frame));
    };
    if (!m_splitter.Append(data, length, keep)) m_bBroken = true;
    return !m_bBroken;
}

namespace {

std::vector<unsigned char> FrameOf(std::uint16_t packetId, unsigned char flags, const unsigned char* payload,
                                   std::size_t length) {
    // The buffer is the header followed directly by the payload, and the header records the
    // payload length as 32 bits.
    std::vector<unsigned char> frame(qp::kFrameHeaderSize + length);
    qp::PutFrameHeader(frame.data(), packetId, static_cast<std::uint32_t>(length), flags);
    // Skipped when empty, so an empty frame may come with a null payload pointer.
    if (length > 0) std::copy(payload, payload + length, frame.begin() + qp::kFrameHeaderSize);
    return frame;
}

}  // namespace

std::vector<unsigned char> BuildPlainFrame(std::uint16_t packetId, const unsigned char* payload, std::size_t length) {
    return FrameOf(packetId, 0, payload, length);
}

std::vector<unsigned char> BuildEncryptedFrame(std::uint16_t packetId, const unsigned char* payload, std::size_t length,
                                               const std::vector<unsigned char>& key) {
    // Encrypt is given a real address even for an empty payload, which callers may pass as null.
    // The header length is the size of what Encrypt produced, not `length`.
    static const unsigned char kNothing = 0;
    std::vector<unsigned char> cipher;
    Helpers::Encrypt(key.data(), static_cast<unsigned int>(key.size()), length > 0 ? payload : &kNothing,
                     static_cast<unsigned int>(length), cipher);
    return FrameOf(packetId, qp::kFrameFlagEncrypted, cipher.data(), cipher.size());
}

bool DecipherPayload(const std::vector<unsigned char>& key, const unsigned char* data, std::size_t length,
                     std::vector<unsigned char>& out) {
    out.clear();
    // Only whole blocks decipher to something defined; a shorter or ragged
    // payload is garbage and is treated as such.
    if (length < qp::kCipherBlockSize || length % qp::kCipherBlockSize != 0 || key.empty()) return false;
    std::vector<unsigned char> plain(length);
    // Anything but a full-length result counts as failure, and out stays empty.
    if (Helpers::Decrypt(key.data(), static_cast<unsigned int>(key.size()), data, static_cast<unsigned int>(length),
                         plain.data()) != length) {
        return false;
    }
    // The deciphered bytes start with a 32-bit count n of meaningful bytes, and everything past
    // those n is dropped. With a 32-byte payload, n may be at most 32 minus the prefix size; the
    // next check enforces this so the copy never runs past plain.
    const std::uint32_t n = qp::GetU32(plain.data());
    if (n > length - qp::kContainerPrefixSize) return false;
    out.assign(plain.begin() + qp::kContainerPrefixSize, plain.begin() + qp::kContainerPrefixSize + n);
    return true;
}

std::uint64_t CurrentPackedUtcTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc = {};
    gmtime_r(&seconds, &utc);
    // gmtime_r gives only whole seconds, so the milliseconds come from the same instant
    // separately; for example, 1234567 ms since the epoch gives 567.
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    _QXTIME time = {};
    // tm counts years from 1900 and months from 0, so both are shifted to calendar values.
    time.year = static_cast<unsigned short>(utc.tm_year + 1900);
    time.month = static_cast<unsigned short>(utc.tm_mon + 1);
    time.day = static_cast<unsigned short>(utc.tm_mday);
    time.hour = static_cast<unsigned short>(utc.tm_hour);
    time.minute = static_cast<unsigned short>(utc.tm_min);
    time.second = static_cast<unsigned short>(utc.tm_sec > 59 ? 59 : utc.tm_sec);  // a leap second
    time.milliseconds = static_cast<unsigned short>(sinceEpoch.count() % 1000);
    return Helpers::QXTimeToInt64(time);
}

std::vector<unsigned char> WidenText(const std::string& text, std::size_t units) {
    // The client's own widening, so both ends agree on every byte.
    std::vector<unsigned short> wide(units, 0);
    // Units that ConvertString does not fill stay 0 from the initialisation. Each unit is then
    // written at byte 2*i, so 3 units give 6 bytes.
    Helpers::ConvertString(text.c_str(), wide.data(), static_cast<unsigned int>(units));
    std::vector<unsigned char> out(2 * units, 0);
    for (std::size_t i = 0; i < units; ++i) qp::PutU16(out.data() + 2 * i, wide[i]);
    return out;
}

}  // namespace sim
