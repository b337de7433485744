#include "ServerConnection.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "FrameSplitter.h"
#include "Helpers.h"
#include "PumpMessage.h"
#include "Requests.h"
#include "Session.h"
#include "WireFormat.h"

namespace qp = QuorvexProtocol;

namespace {

const char* const kServicePort = "443";
const std::size_t kReceiveBufferSize = 32000;
const unsigned int kResolveRetryMs = 500;
const unsigned int kReconnectPauseMs = 1000;
const unsigned int kMonitorStepMs = 1000;
// Blocking waits are cut into slices so Stop is noticed promptly even where
// no signal reaches the waiting call.
const int kWaitSliceMs = 200;

long long NowSeconds() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace

thread_local const ServerConnection* ServerConnection::t_pReceivingConnection = nullptr;

ServerConnection::ServerConnection(Session* session, unsigned int connectTimeoutMs)
    : m_pSession(session),
      m_nPort(0),
      m_nConnectTimeoutMs(connectTimeoutMs),
      m_bRunning(false),
      m_bAllowReconnect(true),
      m_nTotalRecvedBytes(0),
      m_nTotalRecvedQuoteMsgs(0),
      m_nTotalRecvedTradeMsgs(0),
      m_nTotalRecvedRefreshMsgs(0),
      m_tLastRecvTime(0),
      m_nSocket(-1),
      m_bSocketOpen(false),
      m_bCloseRequested(false),
      m_bLossReported(false) {}

ServerConnection::~ServerConnection() {
    // Stop should have come first; if not, end the threads rather than let
    // them run on a freed object. (Destruction from the receiving thread
    // itself is refused by the exported functions.)
    Stop();
    if (m_threadReceiver.joinable()) m_threadReceiver.detach();
    if (m_nSocket >= 0) ::close(m_nSocket);
}

// ---------------------------------------------------------------- life cycle

bool ServerConnection::Start(const std::string& host, unsigned int port) {
    std::lock_guard<std::mutex> lifeCycle(m_mutexLifeCycle);
    if (m_bRunning) return false;
    // Threads left over from a Stop issued on the receiving thread itself.
    JoinThread(m_threadConnectionMonitor);
    JoinThread(m_threadReceiver);
    m_strHost = host;
    m_nPort = port;
    m_bRunning = true;
    m_threadReceiver = boost::thread(&ServerConnection::Receiver, this);
    m_threadConnectionMonitor = boost::thread(&ServerConnection::ConnectionMonitor, this);
    return true;
}

bool ServerConnection::Stop() {
    // Stopped from a callback on the receiving thread: both threads end by
    // themselves once it returns, and the next Start, Stop or the destructor,
    // on another thread, joins them. The receiving thread does not touch the
    // thread objects, which the starting thread wrote after it began, and
    // takes no life-cycle lock: a Stop on another thread may hold it while
    // joining this very thread. No Start can be under way meanwhile: one
    // begins only once the running flag is clear, and joins this thread first.
    const bool receivingThread = t_pReceivingConnection == this;
    std::unique_lock<std::mutex> lifeCycle(m_mutexLifeCycle, std::defer_lock);
    if (!receivingThread) lifeCycle.lock();
    {
        std::lock_guard<std::mutex> lock(m_mutexStop);
        m_bRunning = false;
    }
    m_condStop.notify_all();
    CloseSocket();
    if (receivingThread) return true;
    JoinThread(m_threadConnectionMonitor);
    JoinThread(m_threadReceiver);
    return true;
}

void ServerConnection::JoinThread(boost::thread& thread) {
    try {
        if (thread.joinable()) thread.join();
    } catch (...) {
    }
}

bool ServerConnection::SleepWhileRunning(unsigned int ms) {
    std::unique_lock<std::mutex> lock(m_mutexStop);
    m_condStop.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !m_bRunning; });
    return m_bRunning;
}

unsigned long long ServerConnection::TotalRecvedMsgs(QXSessionTotalRecvedMsgType type) const {
    switch (type) {
    case SessionTotalRecvedQuoteMsgs: return m_nTotalRecvedQuoteMsgs;
    case SessionTotalRecvedTradeMsgs: return m_nTotalRecvedTradeMsgs;
    case SessionTotalRecvedRefreshMsgs: return m_nTotalRecvedRefreshMsgs;
    }
    return 0;
}

// ---------------------------------------------------------------- receiving thread

void ServerConnection::Receiver() {
    const Session::OwnThread mark(m_pSession);
    t_pReceivingConnection = this;
    Endpoints endpoints;
    if (!Resolve(endpoints)) return;
    FrameSplitter splitter;
    std::vector<unsigned char> buffer(kReceiveBufferSize);
    while (m_bRunning && m_bAllowReconnect) {
        if (!m_bSocketOpen) {
            if (ConnectRound(endpoints)) {
                // Bytes of a frame cut off by the last loss belong to no
                // frame of the new stream.
                splitter.Reset();
                OnConnect();
            } else {
                SleepWhileRunning(kReconnectPauseMs);
            }
            continue;
        }
        if (WaitReadable()) {
            ReadOnce(buffer, splitter);
        } else if (m_bCloseRequested) {
            LoseConnection();
        }
    }
    if (m_bSocketOpen) LoseConnection();
}

bool ServerConnection::Resolve(Endpoints& endpoints) {
    // Stream sockets over TCP, any family, limited to the families
    // configured on this machine; resolved once for the thread's life.
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    while (m_bRunning) {
        addrinfo* found = nullptr;
        if (::getaddrinfo(m_strHost.c_str(), kServicePort, &hints, &found) == 0) {
            for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
                if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
                Endpoint endpoint = {};
                endpoint.family = a->ai_family;
                std::memcpy(&endpoint.address, a->ai_addr, a->ai_addrlen);
                endpoint.length = a->ai_addrlen;
                endpoints.push_back(endpoint);
            }
            ::freeaddrinfo(found);
            return true;
        }
        SleepWhileRunning(kResolveRetryMs);
    }
    return false;
}

bool ServerConnection::ConnectRound(const Endpoints& endpoints) {
    for (std::size_t i = 0; i < endpoints.size() && m_bRunning; ++i) {
        if (ConnectOne(endpoints[i])) return true;
    }
    return false;
}

bool ServerConnection::ConnectOne(const Endpoint& endpoint) {
    const int fd = ::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    const int flags = ::fcntl(fd, F_GETFL, 0);
    bool connected = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    if (connected && ::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
        connected = false;
        if (errno == EINPROGRESS) {
            // Non-blocking connect, bounded by the attempt's time-out and
            // given up as soon as Stop is called.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nConnectTimeoutMs);
            while (m_bRunning) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) break;
                pollfd watch = {fd, POLLOUT, 0};
                const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, kWaitSliceMs)));
                if (ready < 0 && errno != EINTR) break;
                if (ready > 0) {
                    int error = 0;
                    socklen_t size = sizeof(error);
                    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
                    break;
                }
            }
        }
    }
    if (connected) connected = ::fcntl(fd, F_SETFL, flags) == 0;
    if (!connected || !m_bRunning) {
        ::close(fd);
        return false;
    }
    // Requests are small and answered one by one: send them at once.
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    boost::mutex::scoped_lock writeLock(m_mutexWrite);
    boost::mutex::scoped_lock socketLock(m_mutexSocket);
    m_nSocket = fd;
    m_bCloseRequested = false;
    m_bSocketOpen = true;
    return true;
}

bool ServerConnection::WaitReadable() {
    while (m_bRunning && !m_bCloseRequested) {
        pollfd watch = {m_nSocket, POLLIN, 0};
        const int ready = ::poll(&watch, 1, kWaitSliceMs);
        // Readable, hung up or failed: the read tells which.
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
    return false;
}

void ServerConnection::ReadOnce(std::vector<unsigned char>& buffer, FrameSplitter& splitter) {
    const ssize_t received = ::recv(m_nSocket, buffer.data(), buffer.size(), 0);
    if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (received <= 0) {
        LoseConnection();
        return;
    }
    const FrameSplitter::FrameHandler handler = [this](std::uint16_t packetId, unsigned char flags,
                                                       const unsigned char* payload, std::uint32_t length) {
        HandleFrame(packetId, flags, payload, length);
    };
    // A frame announcing more than any real payload means the stream can no
    // longer be trusted: drop the connection and start afresh.
    if (!splitter.Append(buffer.data(), static_cast<std::size_t>(received), handler)) LoseConnection();
}

void ServerConnection::HandleFrame(std::uint16_t packetId, unsigned char flags, const unsigned char* payload,
                                   std::uint32_t length) {
    try {
        if ((flags & qp::kFrameFlagEncrypted) == 0) {
            ProcessIncomingPacket(packetId, payload, length);
            return;
        }
        // No key yet, or a container that does not hold together: the
        // packet still goes to the pump, without a payload.
        std::vector<unsigned char> plain;
        try {
            const std::vector<unsigned char> key = m_pSession->GetSessionKey();
            if (!key.empty() && payload != nullptr)
                Helpers::Decrypt(key.data(), static_cast<unsigned int>(key.size()), payload, length, plain);
        } catch (...) {
            plain.clear();
        }
        ProcessIncomingPacket(packetId, plain.empty() ? nullptr : plain.data(),
                              static_cast<std::uint32_t>(plain.size()));
    } catch (...) {
        // A failure inside one packet must not end the receiving thread.
    }
}

void ServerConnection::ProcessIncomingPacket(std::uint16_t packetId, const unsigned char* data,
                                             std::uint32_t length) {
    try {
        PumpMessage::PostPacket(m_pSession->Handle(), packetId, data, length);
    } catch (...) {
    }
    m_nTotalRecvedBytes += length;
    m_tLastRecvTime = NowSeconds();
}

void ServerConnection::OnConnect() {
    m_nTotalRecvedBytes = 0;
    m_nTotalRecvedQuoteMsgs = 0;
    m_nTotalRecvedTradeMsgs = 0;
    m_nTotalRecvedRefreshMsgs = 0;
    m_bLossReported = false;
    PumpMessage::PostConnected(m_pSession->Handle());
}

void ServerConnection::OnDisconnect() {
    PumpMessage::PostDisconnected(m_pSession->Handle(), m_bAllowReconnect ? SessionStatusDisconnected
                                                                          : SessionStatusDisconnectedDuplicateLogin);
}

void ServerConnection::LoseConnection() {
    CloseSocketNow();
    if (!m_bLossReported.exchange(false)) OnDisconnect();
}

// ---------------------------------------------------------------- socket

void ServerConnection::CloseSocket() {
    boost::mutex::scoped_lock lock(m_mutexSocket);
    if (!m_bSocketOpen || m_nSocket < 0) return;
    m_bCloseRequested = true;
    // Shutting down ends a blocked read or write at once; the descriptor
    // itself is closed by the receiving thread.
    ::shutdown(m_nSocket, SHUT_RDWR);
}

void ServerConnection::CloseSocketNow() {
    // First release any writer blocked on the socket, then wait for the
    // frame in progress and close.
    CloseSocket();
    boost::mutex::scoped_lock writeLock(m_mutexWrite);
    boost::mutex::scoped_lock socketLock(m_mutexSocket);
    if (m_nSocket >= 0) ::close(m_nSocket);
    m_nSocket = -1;
    m_bSocketOpen = false;
    m_bCloseRequested = false;
}

bool ServerConnection::SendDataPacket(std::uint16_t packetId, const unsigned char* data, std::uint32_t length,
                                      bool encrypt) {
    if (data == nullptr && length != 0) return false;
    try {
        std::vector<unsigned char> frame(qp::kFrameHeaderSize);
        if (encrypt) {
            const std::vector<unsigned char> key = m_pSession->GetSessionKey();
            std::vector<unsigned char> cipher;
            if (key.empty() ||
                Helpers::Encrypt(key.data(), static_cast<unsigned int>(key.size()), data, length, cipher) == 0)
                return false;
            frame.insert(frame.end(), cipher.begin(), cipher.end());
        } else if (length != 0) {
            frame.insert(frame.end(), data, data + length);
        }
        qp::PutFrameHeader(frame.data(), packetId, static_cast<std::uint32_t>(frame.size() - qp::kFrameHeaderSize),
                           encrypt ? qp::kFrameFlagEncrypted : 0);

        // Held for the whole frame: frames never interleave, and the
        // receiving thread cannot close the descriptor under us.
        boost::mutex::scoped_lock writeLock(m_mutexWrite);
        int fd = -1;
        {
            boost::mutex::scoped_lock socketLock(m_mutexSocket);
            if (!m_bSocketOpen || m_bCloseRequested) return false;
            fd = m_nSocket;
        }
        std::size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (!(n < 0 && errno == EINTR)) {
                // Part of a frame may be out: the stream is broken.
                CloseSocket();
                return false;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------- monitor

void ServerConnection::ConnectionMonitor() {
    const Session::OwnThread mark(m_pSession);
    const unsigned int timeoutMs = m_pSession->m_nSessionTimeoutMs;
    const unsigned int stepMs = timeoutMs == 0 ? kMonitorStepMs : std::min(kMonitorStepMs, timeoutMs);
    unsigned long long elapsedMs = 0;
    while (SleepWhileRunning(stepMs)) {
        elapsedMs += stepMs;
        if (elapsedMs < timeoutMs) continue;
        elapsedMs = 0;
        const long long last = m_tLastRecvTime;
        if (m_bSocketOpen && last > 0 && (NowSeconds() - last) * 1000.0 > timeoutMs) CloseSocket();
    }
}

// ---------------------------------------------------------------- readers of this connection

void ServerConnection::OnDuplicateLoginDisconnectUpdate() {
    m_bAllowReconnect = false;
    // Reported here; the receiving thread closes silently and ends.
    m_bLossReported = true;
    CloseSocket();
    PumpMessage::PostDisconnected(m_pSession->Handle(), SessionStatusDisconnectedDuplicateLogin);
}
