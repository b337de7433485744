// A raw TCP client for tests against the simulated service: writes frames
// built by hand, reads frames back with bounded waits, and builds login
// requests from their parts so each part can be spoiled on purpose.
#ifndef QUORVEX_SIM_TEST_CLIENT_H
#define QUORVEX_SIM_TEST_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Helpers.h"
#include "QuorvexServerAPI.h"
#include "WireFormat.h"

namespace simtest {

// Byte buffer used for every frame, payload, key and cipher text in these tests.
typedef std::vector<unsigned char> Bytes;

// One frame as ReadFrame hands it back: header fields split out and the payload exactly as
// received, so an encrypted payload is still cipher text here.
struct Frame {
    std::uint16_t packetId = 0;
    unsigned char flags = 0;
    Bytes payload;
    // Looks only at the encryption bit, so any other flag bits set alongside it do not change the
    // answer.
    bool Encrypted() const { return (flags & QuorvexProtocol::kFrameFlagEncrypted) != 0; }
};

// The key the login frame is enciphered with; SendLogin uses it because no session key has been
// agreed at that point.
inline Bytes InitialKey() { return QuorvexProtocol::InitialSessionKey(); }

// Wraps Helpers::Encrypt for vectors; the output size is whatever Helpers::Encrypt produces, and
// both lengths are narrowed to unsigned int.
inline Bytes Encipher(const Bytes& key, const Bytes& plain) {
    Bytes out;
    Helpers::Encrypt(key.data(), static_cast<unsigned int>(key.size()), plain.data(),
                     static_cast<unsigned int>(plain.size()), out);
    return out;
}

// Inverse of Encipher under the same key, again with the output sized by the helper.
inline Bytes Decipher(const Bytes& key, const Bytes& cipher) {
    Bytes out;
    Helpers::Decrypt(key.data(), static_cast<unsigned int>(key.size()), cipher.data(),
                     static_cast<unsigned int>(cipher.size()), out);
    return out;
}

// Header and payload as they travel; the payload is taken as given.
inline Bytes FrameBytes(std::uint16_t packetId, const Bytes& payload, unsigned char flags = 0) {
    namespace qp = QuorvexProtocol;
    // The header space is reserved and filled in place before the payload is appended, and its
    // length field is always payload.size(), so even a deliberately spoiled payload travels under
    // a length that matches it.
    Bytes frame(qp::kFrameHeaderSize);
    qp::PutFrameHeader(frame.data(), packetId, static_cast<std::uint32_t>(payload.size()), flags);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The length field counts the cipher text, not the plain payload, because FrameBytes sees only the
// enciphered bytes.
inline Bytes EncryptedFrameBytes(std::uint16_t packetId, const Bytes& plain, const Bytes& key) {
    return FrameBytes(packetId, Encipher(key, plain), QuorvexProtocol::kFrameFlagEncrypted);
}

// 16-bit units of an 8-bit text, widened by sign extension as clients do.
inline void PutUnits(unsigned char* out, const std::string& text, std::size_t units) {
    // Stops at whichever ends first, the unit count or the text, and leaves later units untouched,
    // so the buffer must be zeroed beforehand; for example byte 0xE4 becomes unit 0xFFE4, while
    // 'A' becomes 0x0041.
    for (std::size_t i = 0; i < units && i < text.size(); ++i) {
        QuorvexProtocol::PutU16(out + 2 * i, static_cast<std::uint16_t>(static_cast<signed char>(text[i])));
    }
}

// The defaults make a complete login request; a test sets userId and password, and may overwrite
// any other part to spoil it.
struct LoginParts {
    std::uint64_t requestId = 1;
    std::string userId;
    std::string password;
    // All zero by default; BuildLoginPayload enciphers it with random as the key.
    _QXGUID apiUserId = {};
    // The key offered to the service; on success the verifier hands it back, as SimLoginVerifier
    // checks.
    Bytes pendingKey = Bytes(QuorvexProtocol::kSessionKeySize, 0x5A);
    Bytes random = Bytes(QuorvexProtocol::kSessionKeySize, 0x21);
};

// The 618-byte login payload, before the frame's own encryption.
inline Bytes BuildLoginPayload(const LoginParts& parts) {
    namespace qp = QuorvexProtocol;
    namespace lg = QuorvexProtocol::Login;
    // Zeroed so that unused units and any gaps between the fields stay zero.
    Bytes payload(lg::kHeaderSize, 0);
    qp::PutU64(payload.data() + lg::kRequestIdOffset, parts.requestId);
    qp::PutU32(payload.data() + lg::kVersionOffset, qp::kProtocolVersion);
    PutUnits(payload.data() + lg::kUserIdOffset, parts.userId, lg::kUserIdUnits);
    qp::PutU16(payload.data() + lg::kPasswordBlockLengthOffset, static_cast<std::uint16_t>(lg::kPasswordBlockSize));
    std::memcpy(payload.data() + lg::kClientIdOffset, qp::kClientLibraryIdentifier,
                sizeof(qp::kClientLibraryIdentifier));
    // Copies exactly kSessionKeySize bytes, so random must hold at least that many; the same bytes
    // then serve as the key for the api user id.
    std::memcpy(payload.data() + lg::kRandomOffset, parts.random.data(), qp::kSessionKeySize);
    // Writes the cipher text directly into the header at its offset, so the header must have room
    // for the whole container Encrypt produces.
    Helpers::Encrypt(parts.random.data(), static_cast<unsigned int>(parts.random.size()), parts.apiUserId.bytes,
                     sizeof(parts.apiUserId.bytes), payload.data() + lg::kApiUserIdOffset);
    // The widened password field is the key for the block below, so recovering pendingKey requires
    // the same password.
    Bytes field(lg::kPasswordFieldSize, 0);
    PutUnits(field.data(), parts.password, lg::kPasswordUnits);
    // The plain block is the password field followed by pendingKey, enciphered under the field
    // itself.
    Bytes plain = field;
    plain.insert(plain.end(), parts.pendingKey.begin(), parts.pendingKey.end());
    const Bytes block = Encipher(field, plain);
    payload.insert(payload.end(), block.begin(), block.end());
    return payload;
}

// Owns one socket and one receive buffer; ReadFrame, ReadBytes and WaitForClose all take from the
// front of that buffer. Copying is deleted so that the socket is closed only once.
class RawClient {
public:
    RawClient() = default;
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Closes any earlier connection first; accepts only an IPv4 dotted address and returns false
    // if the address is bad, socket creation fails or connect fails.
    bool Connect(const std::string& address, unsigned short port) {
        Close();
        sockaddr_in target = {};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return false;
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0) return false;
        const int on = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
            Close();
            return false;
        }
        return true;
    }

    int Socket() const { return m_socket; }  // for a caller that reads on its own

    // Also clears the closed flag and the buffer, so a reconnected client starts with nothing left
    // over from the old connection.
    void Close() {
        if (m_socket >= 0) ::close(m_socket);
        m_socket = -1;
        m_bPeerClosed = false;
        m_buffer.clear();
    }

    // Loops over partial sends; MSG_NOSIGNAL makes a closed peer return false instead of raising
    // SIGPIPE. A false result may follow a partly sent frame.
    bool Send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool SendLogin(const LoginParts& parts) {
        return Send(EncryptedFrameBytes(QuorvexProtocol::PacketLoginRequest, BuildLoginPayload(parts), InitialKey()));
    }

    // The next whole frame, waiting at most timeoutMs; false on time-out or
    // when the service closed the connection first.
    bool ReadFrame(Frame& frame, unsigned int timeoutMs) {
        namespace qp = QuorvexProtocol;
        // One deadline for the whole call, so several partial reads cannot stretch the total wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (m_buffer.size() >= qp::kFrameHeaderSize) {
                const std::uint32_t length = qp::GetU32(m_buffer.data() + qp::kFrameLengthOffset);
                // Once the whole body is buffered the frame is taken; bytes beyond it stay
                // buffered for the next call.
                if (m_buffer.size() - qp::kFrameHeaderSize >= length) {
                    frame.packetId = qp::GetU16(m_buffer.data() + qp::kFrameIdOffset);
                    frame.flags = m_buffer[qp::kFrameFlagsOffset];
                    frame.payload.assign(m_buffer.begin() + qp::kFrameHeaderSize,
                                         m_buffer.begin() + qp::kFrameHeaderSize + length);
                    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + qp::kFrameHeaderSize + length);
                    return true;
                }
            }
            // A frame already buffered is returned even when no time is left, because the buffer
            // is checked before ReadSome tests the deadline.
            if (!ReadSome(deadline)) return false;
        }
    }

    // Reads frames until one of `packetId` comes; the others are dropped.
    bool ReadFrameOf(std::uint16_t packetId, Frame& frame, unsigned int timeoutMs) {
        // One deadline across all the frames it skips; each ReadFrame gets only the time that
        // remains.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0 || !ReadFrame(frame, static_cast<unsigned int>(left.count()))) return false;
            if (frame.packetId == packetId) return true;
        }
    }

    // Raw bytes received and not yet taken as frames.
    bool ReadBytes(std::size_t count, Bytes& bytes, unsigned int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Takes from the front of the same buffer, so bytes left over from earlier frame reads
        // come first.
        while (m_buffer.size() < count) {
            if (!ReadSome(deadline)) return false;
        }
        bytes.assign(m_buffer.begin(), m_buffer.begin() + count);
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + count);
        return true;
    }

    // True when the service closed the connection within timeoutMs; frames
    // still arriving before the close are dropped.
    bool WaitForClose(unsigned int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (ReadSome(deadline)) m_buffer.clear();
        return m_bPeerClosed;
    }

private:
    // One read within the deadline; false on time-out, close or error.
    bool ReadSome(std::chrono::steady_clock::time_point deadline) {
        // Once the peer has closed, no further reads happen until Close or Connect resets the
        // flag.
        if (m_socket < 0 || m_bPeerClosed) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Millisecond truncation counts less than 1 ms remaining as expired.
        if (left.count() <= 0) return false;
        pollfd poller = {m_socket, POLLIN, 0};
        // A time-out or poll error returns false without setting the closed flag.
        if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) return false;
        unsigned char chunk[65536];
        const ssize_t n = ::recv(m_socket, chunk, sizeof(chunk), 0);
        // Zero means an orderly close; a receive error is treated as a close too.
        if (n <= 0) {
            m_bPeerClosed = true;
            return false;
        }
        m_buffer.insert(m_buffer.end(), chunk, chunk + n);
        return true;
    }

    int m_socket = -1;
    bool m_bPeerClosed = false;
    Bytes m_buffer;
};

}  // namespace simtest

#endif
