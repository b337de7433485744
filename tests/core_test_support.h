// Test support for the session, connection and request table tests:
// a scripted peer that plays the service on a loopback address of its own
// (port 443, where the library always connects), and a log of the plain
// callbacks the library calls. Every wait is bounded.
#ifndef QUORVEX_CORE_TEST_SUPPORT_H
#define QUORVEX_CORE_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Helpers.h"
#include "WireFormat.h"

namespace coretest {

typedef std::vector<unsigned char> Bytes;

// Polls pred until it holds or timeoutMs pass; returns its last value.
inline bool WaitUntil(const std::function<bool()>& pred, unsigned int timeoutMs = 5000) {
    // steady_clock is used so that a change to the wall clock cannot stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        // pred is tested once more at the deadline, so a condition that became true during the
        // last sleep still counts as success.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline Bytes InitialKey() { return QuorvexProtocol::InitialSessionKey(); }

inline Bytes Frame(std::uint16_t packetId, const Bytes& payload, unsigned char flags = 0) {
    namespace qp = QuorvexProtocol;
    // The frame is a header of kFrameHeaderSize bytes (packet id, payload length, flags) followed
    // by the payload unchanged.
    Bytes frame(qp::kFrameHeaderSize);
    qp::PutFrameHeader(frame.data(), packetId, static_cast<std::uint32_t>(payload.size()), flags);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

inline Bytes EncryptedFrame(std::uint16_t packetId, const Bytes& plain, const Bytes& key) {
    Bytes cipher;
    // The frame header records the cipher length, which the reader uses to split frames; that
    // length need not equal the plain length.
    Helpers::Encrypt(key.data(), static_cast<unsigned int>(key.size()), plain.data(),
                     static_cast<unsigned int>(plain.size()), cipher);
    return Frame(packetId, cipher, QuorvexProtocol::kFrameFlagEncrypted);
}

inline Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

struct ReceivedFrame {
    unsigned int connection;  // 0 for the first connection accepted, 1 for the next, ...
    std::uint16_t packetId;
    unsigned char flags;
    Bytes payload;  // as sent, not deciphered
};

// Accepts connections on <127.x.y.z>:443 and records every frame the client
// writes. Sends go to the most recent connection.
class LoopbackPeer {
public:
    LoopbackPeer() = default;
    ~LoopbackPeer() { Stop(); }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    bool Start() {
        // Each attempt picks an address in 127.100-199.x.1-254 so that parallel test runs can each
        // bind port 443 on an address of their own. The loop ends at the first address where both
        // bind and listen succeed.
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 200 && m_listen < 0; ++attempt) {
            const std::string address = "127." + std::to_string(100 + random() % 100) + "." +
                                        std::to_string(random() % 256) + "." + std::to_string(1 + random() % 254);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(443);
            ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(fd, 8) == 0) {
                m_listen = fd;
                m_address = address;
            } else {
                ::close(fd);
            }
        }
        if (m_listen < 0) return false;
        // Must be true before the acceptor starts, or AcceptLoop would return at once.
        m_running = true;
        m_acceptor = std::thread([this] { AcceptLoop(); });
        return true;
    }

    void Stop() {
        // exchange makes Stop run only once, whether it is called directly or from the destructor.
        if (!m_running.exchange(false)) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // shutdown makes each reader's recv return 0 so its loop ends. The descriptors stay
            // open until the readers are joined, so a reader never works on a closed, and possibly
            // reused, descriptor number.
            for (int fd : m_connections) ::shutdown(fd, SHUT_RDWR);
        }
        // The acceptor is joined first so that no reader thread can be added to m_readers while
        // they are being joined.
        if (m_acceptor.joinable()) m_acceptor.join();
        for (auto& reader : m_readers) reader.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_connections) ::close(fd);
        ::close(m_listen);
        m_listen = -1;
    }

    // Holds a value only after Start has returned true.
    std::string Address() const { return m_address; }

    unsigned int ConnectionCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<unsigned int>(m_connections.size());
    }
    bool WaitForConnections(unsigned int count, unsigned int timeoutMs = 5000) {
        return WaitUntil([&] { return ConnectionCount() >= count; }, timeoutMs);
    }

    std::vector<ReceivedFrame> Frames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy, so callers can go through the frames without holding the mutex that
        // reader threads need.
        return m_frames;
    }
    std::vector<ReceivedFrame> FramesOf(std::uint16_t packetId) {
        std::vector<ReceivedFrame> out;
        // Frames from every connection are included, so counts also cover frames sent on earlier
        // connections.
        for (auto& frame : Frames())
            if (frame.packetId == packetId) out.push_back(frame);
        return out;
    }
    bool WaitForFrames(std::uint16_t packetId, std::size_t count, unsigned int timeoutMs = 5000) {
        return WaitUntil([&] { return FramesOf(packetId).size() >= count; }, timeoutMs);
    }
    // Bytes that did not form a whole frame on a connection that ended.
    std::size_t BrokenTailBytes() const { return m_brokenTail; }

    bool SendRaw(const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connections.empty()) return false;
        const int fd = m_connections.back();
        std::size_t sent = 0;
        // send may take only part of the data, so it loops; MSG_NOSIGNAL makes a closed connection
        // return an error instead of raising SIGPIPE.
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Stops or resumes reading on every connection: a peer that reads nothing
    // lets the client's socket fill up.
    void SetReading(bool reading) { m_reading = reading; }

    // Ends the most recent connection from the service's side.
    void CloseCurrent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // shutdown, not close: the descriptor stays in m_connections and is closed once, in Stop.
        if (!m_connections.empty()) ::shutdown(m_connections.back(), SHUT_RDWR);
    }

private:
    void AcceptLoop() {
        while (m_running) {
            pollfd watch = {m_listen, POLLIN, 0};
            // The 50 ms poll timeout lets the loop see m_running go false without needing a
            // connection.
            if (::poll(&watch, 1, 50) <= 0) continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            // index is this connection's position in m_connections, and it becomes
            // ReceivedFrame::connection.
            const unsigned int index = static_cast<unsigned int>(m_connections.size());
            m_connections.push_back(fd);
            m_readers.emplace_back([this, fd, index] { ReadLoop(fd, index); });
        }
    }

    void ReadLoop(int fd, unsigned int index) {
        namespace qp = QuorvexProtocol;
        Bytes buffer;
        unsigned char chunk[4096];
        while (m_running) {
            // While paused, nothing is read and incoming bytes stay in the socket buffers.
            if (!m_reading) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            pollfd watch = {fd, POLLIN, 0};
            if (::poll(&watch, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            // 0 means the client closed or the socket was shut down; a negative value is an error.
            // Either one ends this reader.
            if (n <= 0) break;
            buffer.insert(buffer.end(), chunk, chunk + n);
            std::size_t pos = 0;
            while (buffer.size() - pos >= qp::kFrameHeaderSize) {
                const std::uint32_t length = qp::GetU32(&buffer[pos + qp::kFrameLengthOffset]);
                // The payload is not complete yet, so its bytes are kept for the next recv. For
                // example, a read that ends in the middle of a frame leaves that frame's first
                // bytes at the front of buffer.
                if (buffer.size() - pos - qp::kFrameHeaderSize < length) break;
                ReceivedFrame frame;
                frame.connection = index;
                frame.packetId = qp::GetU16(&buffer[pos + qp::kFrameIdOffset]);
                frame.flags = buffer[pos + qp::kFrameFlagsOffset];
                frame.payload.assign(buffer.begin() + pos + qp::kFrameHeaderSize,
                                     buffer.begin() + pos + qp::kFrameHeaderSize + length);
                pos += qp::kFrameHeaderSize + length;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_frames.push_back(frame);
            }
            // Consumed frames are erased once per recv, not once per frame.
            buffer.erase(buffer.begin(), buffer.begin() + pos);
        }
        // Whatever is left when the connection ends, counted over all connections.
        m_brokenTail += buffer.size();
    }

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_reading{true};
    int m_listen = -1;
    std::string m_address;
    std::thread m_acceptor;
    std::vector<std::thread> m_readers;  // touched by the acceptor, then by Stop after it joined
    std::mutex m_mutex;
    std::vector<int> m_connections;  // guarded by m_mutex
    std::vector<ReceivedFrame> m_frames;  // guarded by m_mutex
    std::atomic<std::size_t> m_brokenTail{0};
};

// What the library's plain callbacks reported, for any session.
class EventLog {
public:
    struct Status {
        unsigned long long session;
        unsigned int status;
    };

    // The static OnStatus and OnTimeout can be passed where a plain function is needed and reach
    // this one shared log. The local static is created once, even when several threads call at the
    // same time.
    static EventLog& Instance() {
        static EventLog log;
        return log;
    }

    void Clear() {
        // The log outlives each test, so tests clear it before use to avoid seeing earlier
        // sessions' entries.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statuses.clear();
        m_timeouts.clear();
    }
    void AddStatus(unsigned long long session, unsigned int status) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statuses.push_back(Status{session, status});
    }
    void AddTimeout(unsigned long long request) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timeouts.push_back(request);
    }
    std::vector<unsigned int> StatusesOf(unsigned long long session) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<unsigned int> out;
        for (const Status& s : m_statuses)
            if (s.session == session) out.push_back(s.status);
        return out;
    }
    std::vector<unsigned long long> Timeouts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_timeouts;
    }
    // Counts only entries for session, so statuses from other sessions running at the same time do
    // not count.
    bool WaitForStatusCount(unsigned long long session, std::size_t count, unsigned int timeoutMs = 5000) {
        return WaitUntil([&] { return StatusesOf(session).size() >= count; }, timeoutMs);
    }
    bool WaitForTimeout(unsigned long long request, unsigned int timeoutMs = 5000) {
        return WaitUntil(
            [&] {
                for (unsigned long long r : Timeouts())
                    if (r == request) return true;
                return false;
            },
            timeoutMs);
    }

    static void OnStatus(unsigned long long session, QXSessionStatusType status) {
        // The status is stored as an unsigned int so that callers can compare it without the
        // library type.
        Instance().AddStatus(session, status);
    }
    static void OnTimeout(unsigned long long request) { Instance().AddTimeout(request); }

private:
    std::mutex m_mutex;
    std::vector<Status> m_statuses;
    std::vector<unsigned long long> m_timeouts;
};

}  // namespace coretest

#endif
