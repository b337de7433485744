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
#include <climits>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include "FrameSplitter.h"
#include "ListenerDelivery.h"
#include "Helpers.h"
#include "PayloadCipher.h"
#include "PumpMessage.h"
#include "Requests.h"
#include "Session.h"
#include "StreamQueue.h"
#include "StreamSubscriptions.h"
#include "WireFormat.h"

namespace qp = QuorvexProtocol;

namespace {

const char* const kServicePort = "443";
// What one read takes at most; frames are gathered in the splitter, which
// grows with what arrives.
const std::size_t kReadChunkSize = 16 * 1024;
const unsigned int kResolveRetryMs = 500;
// The connect wait is cut into slices so RequestStop is noticed promptly: no
// signal reaches a socket that is not connected yet.
const int kWaitSliceMs = 200;

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

thread_local const ServerConnection* ServerConnection::t_pReceivingConnection = nullptr;

ServerConnection::ServerConnection(Session* session, unsigned int connectTimeoutMs, unsigned int writeTimeoutMs,
                                   unsigned int reconnectPauseMs)
    : m_pSession(session),
      m_nPort(0),
      m_nConnectTimeoutMs(connectTimeoutMs),
      m_nWriteTimeoutMs(writeTimeoutMs),
      m_nReconnectPauseMs(reconnectPauseMs),
      m_bRunning(false),
      m_bAllowReconnect(true),
      m_nTotalRecvedBytes(0),
      m_nTotalRecvedQuoteMsgs(0),
      m_nTotalRecvedTradeMsgs(0),
      m_nTotalRecvedRefreshMsgs(0),
      m_nSilentSinceMs(0),
      m_nSocket(-1),
      m_bSocketOpen(false),
      m_bCloseRequested(false),
      m_bLossReported(false) {}

ServerConnection::~ServerConnection() {
    // RequestStop should have come first; if not, end the threads rather than let
    // them run on a freed object. Run on one of them only as the session's
    // last thread, which the join lets go.
    RequestStop();
    JoinThreads();
    if (m_nSocket >= 0) ::close(m_nSocket);
}

// ---------------------------------------------------------------- life cycle

bool ServerConnection::Start(const std::string& host, unsigned int port) {
    std::lock_guard<std::mutex> lifeCycle(m_mutexLifeCycle);
    if (m_bRunning) return false;
    // Threads of a run that was stopped without being waited for.
    m_threadConnectionMonitor.Join();
    m_threadReceiver.Join();
    m_strHost = host;
    m_nPort = port;
    m_bRunning = true;
    m_threadReceiver.Start(m_pSession, [this] { Receiver(); });
    m_threadConnectionMonitor.Start(m_pSession, [this] { ConnectionMonitor(); });
    return true;
}

void ServerConnection::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(m_mutexStop);
        m_bRunning = false;
    }
    m_condStop.notify_all();
    // A delivery of this connection that waits for the listeners' lock,
    // which the caller may hold from inside a handler, gives up.
    ListenerDelivery::WakeWaiters();
    CloseSocket();
}

void ServerConnection::JoinThreads() {
    std::lock_guard<std::mutex> lifeCycle(m_mutexLifeCycle);
    m_threadConnectionMonitor.Join();
    m_threadReceiver.Join();
}

const std::atomic<bool>& ServerConnection::DeliveryFlag() const {
    static const std::atomic<bool> s_bAlways(true);
    return IsReceivingThread() ? m_bRunning : s_bAlways;
}

bool ServerConnection::ThreadsEnded() const {
    return m_threadReceiver.Ended() && m_threadConnectionMonitor.Ended();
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
    // Cleared on the way out: the session may yet be freed on this thread.
    struct Mark {
        explicit Mark(const ServerConnection* connection) { t_pReceivingConnection = connection; }
        ~Mark() { t_pReceivingConnection = nullptr; }
    } const mark(this);
    Endpoints endpoints;
    if (!Resolve(endpoints)) return;
    FrameSplitter splitter;
    // Not zero-filled: only what a read writes is ever looked at.
    const std::unique_ptr<unsigned char[]> chunk(new unsigned char[kReadChunkSize]);
    bool connected = false;
    long long connectedAtMs = 0;
    while (m_bRunning && m_bAllowReconnect) {
        if (!m_bSocketOpen) {
            // A connection that ended almost as soon as it was made counts as
            // a failed round: a service that accepts and closes at once, or
            // after the login, would otherwise be reconnected to without end.
            if (connected && NowMs() - connectedAtMs < static_cast<long long>(m_nReconnectPauseMs)) {
                connected = false;
                SleepWhileRunning(m_nReconnectPauseMs);
                continue;
            }
            connected = false;
            if (ConnectRound(endpoints)) {
                connected = true;
                connectedAtMs = NowMs();
                // Bytes of a frame cut off by the last loss belong to no
                // frame of the new stream, and the buffer of a big frame is
                // not carried over either.
                splitter.Reset();
                OnConnect();
            } else {
                SleepWhileRunning(m_nReconnectPauseMs);
            }
            continue;
        }
        if (WaitReadable()) {
            ReadOnce(chunk.get(), kReadChunkSize, splitter);
        } else {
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
            // given up as soon as RequestStop is called.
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
    // Before any write can reach the new link: stream requests wait for its
    // login. Not under the write lock, which a stream request's write takes
    // inside the send order.
    m_pSession->m_pStreamSubscriptions->AwaitLogin();
    boost::mutex::scoped_lock writeLock(m_mutexWrite);
    boost::mutex::scoped_lock socketLock(m_mutexSocket);
    m_nSocket = fd;
    // A new link is judged from its own start, not by the silence of the
    // last; a link that never sends anything is closed like any other.
    m_nSilentSinceMs = NowMs();
    m_bCloseRequested = false;
    m_bSocketOpen = true;
    return true;
}

bool ServerConnection::WaitReadable() {
    // The read itself blocks until data arrives or the socket is shut down;
    // RequestStop, the monitor and a failed write all end a connection by shutting
    // it down, so no periodic look is needed. Checked before every read: a
    // service that keeps sending would otherwise keep a shut-down link busy.
    return m_bRunning && !m_bCloseRequested;
}

void ServerConnection::ReadOnce(unsigned char* chunk, std::size_t size, FrameSplitter& splitter) {
    const ssize_t received = ::recv(m_nSocket, chunk, size, 0);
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
    if (!splitter.Append(chunk, static_cast<std::size_t>(received), handler)) LoseConnection();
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
            const std::shared_ptr<const PayloadCipher> cipher = m_pSession->GetSessionCipher();
            if (cipher && payload != nullptr) cipher->DecryptContainer(payload, length, plain);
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
    m_nSilentSinceMs = NowMs();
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
    m_pSession->m_pStreamSubscriptions->AwaitLogin();
    DropQueuedStreamUpdates();
    if (!m_bLossReported.exchange(false)) OnDisconnect();
}

// Updates of a lost connection that were not delivered yet are dropped.
void ServerConnection::DropQueuedStreamUpdates() {
    if (m_pSession->m_bQueueStreamUpdates) m_pSession->m_pStreamQueue->ResetQueue();
}

// ---------------------------------------------------------------- socket

void ServerConnection::CloseSocket() {
    boost::mutex::scoped_lock lock(m_mutexSocket);
    ShutDownOpenSocket();
}

bool ServerConnection::ShutDownOpenSocket() {
    if (!m_bSocketOpen || m_nSocket < 0) return false;
    m_bCloseRequested = true;
    // Shutting down ends a blocked read or write at once; the descriptor
    // itself is closed by the receiving thread.
    ::shutdown(m_nSocket, SHUT_RDWR);
    return true;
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
    // Part of a frame of the lost stream: nothing of it belongs to the next.
    m_vecCutFrame.clear();
}

bool ServerConnection::BuildFrame(std::uint16_t packetId, const unsigned char* data, std::uint32_t length,
                                  bool encrypt, std::vector<unsigned char>& frame) const {
    if (data == nullptr && length != 0) return false;
    frame.assign(qp::kFrameHeaderSize, 0);
    if (encrypt) {
        const std::shared_ptr<const PayloadCipher> sessionCipher = m_pSession->GetSessionCipher();
        std::vector<unsigned char> cipher;
        if (!sessionCipher || sessionCipher->EncryptContainer(data, length, cipher) == 0) return false;
        frame.insert(frame.end(), cipher.begin(), cipher.end());
    } else if (length != 0) {
        frame.insert(frame.end(), data, data + length);
    }
    qp::PutFrameHeader(frame.data(), packetId, static_cast<std::uint32_t>(frame.size() - qp::kFrameHeaderSize),
                       encrypt ? qp::kFrameFlagEncrypted : 0);
    return true;
}

int ServerConnection::WritableSocket() {
    boost::mutex::scoped_lock socketLock(m_mutexSocket);
    return m_bSocketOpen && !m_bCloseRequested ? m_nSocket : -1;
}

bool ServerConnection::FinishCutFrame(int fd) {
    if (m_vecCutFrame.empty()) return true;
    const bool whole = WriteWhole(fd, m_vecCutFrame);
    m_vecCutFrame.clear();
    // Cut short again: the stream is broken.
    if (!whole) CloseSocket();
    return whole;
}

bool ServerConnection::SendDataPacket(std::uint16_t packetId, const unsigned char* data, std::uint32_t length,
                                      bool encrypt) {
    try {
        std::vector<unsigned char> frame;
        if (!BuildFrame(packetId, data, length, encrypt, frame)) return false;
        // Held for the whole frame: frames never interleave, and the
        // receiving thread cannot close the descriptor under us.
        boost::mutex::scoped_lock writeLock(m_mutexWrite);
        const int fd = WritableSocket();
        if (fd < 0 || !FinishCutFrame(fd)) return false;
        if (WriteWhole(fd, frame)) return true;
        // Part of a frame may be out: the stream is broken. Shutting it down
        // sends the receiving thread down the loss path.
        CloseSocket();
        return false;
    } catch (...) {
        return false;
    }
}

ServerConnection::TryWrite ServerConnection::TrySendDataPacket(std::uint16_t packetId, const unsigned char* data,
                                                               std::uint32_t length, bool encrypt) {
    try {
        std::vector<unsigned char> frame;
        if (!BuildFrame(packetId, data, length, encrypt, frame)) return TryFailed;
        boost::mutex::scoped_lock writeLock(m_mutexWrite, boost::try_to_lock);
        if (!writeLock.owns_lock() || !m_vecCutFrame.empty()) return TryWouldWait;
        const int fd = WritableSocket();
        if (fd < 0) return TryFailed;
        std::size_t sent = 0;
        if (!SendWhatFits(fd, frame, sent)) {
            CloseSocket();
            return TryFailed;
        }
        if (sent == frame.size()) return TryWritten;
        if (sent == 0) return TryWouldWait;
        m_vecCutFrame.assign(frame.begin() + static_cast<std::ptrdiff_t>(sent), frame.end());
        return TryCut;
    } catch (...) {
        return TryFailed;
    }
}

void ServerConnection::FlushCutFrame() {
    try {
        boost::mutex::scoped_lock writeLock(m_mutexWrite);
        if (m_vecCutFrame.empty()) return;
        const int fd = WritableSocket();
        if (fd < 0) {
            m_vecCutFrame.clear();
            return;
        }
        FinishCutFrame(fd);
    } catch (...) {
    }
}

bool ServerConnection::SendWhatFits(int fd, const std::vector<unsigned char>& frame, std::size_t& sent) {
    while (sent < frame.size()) {
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

bool ServerConnection::WriteWhole(int fd, const std::vector<unsigned char>& frame) {
    const long long deadline = NowMs() + m_nWriteTimeoutMs;
    std::size_t sent = 0;
    for (;;) {
        if (!SendWhatFits(fd, frame, sent)) return false;
        if (sent == frame.size()) return true;
        // The service takes nothing: wait for room, but not past the bound. A
        // shut-down from another thread ends the wait at once.
        const long long left = deadline - NowMs();
        if (left <= 0) return false;
        pollfd watch = {fd, POLLOUT, 0};
        if (::poll(&watch, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 && errno != EINTR)
            return false;
    }
}

// ---------------------------------------------------------------- monitor

void ServerConnection::ConnectionMonitor() {
    const long long timeoutMs = m_pSession->m_nSessionTimeoutMs;
    std::unique_lock<std::mutex> lock(m_mutexStop);
    if (timeoutMs == 0) {
        // No dead-link time-out: nothing to watch until RequestStop.
        m_condStop.wait(lock, [this] { return !m_bRunning; });
        return;
    }
    // Sleeps until the link could first have been silent for longer than the
    // time-out, or until RequestStop; with no link open, it looks again a
    // time-out later.
    long long wakeAtMs = NowMs() + timeoutMs;
    while (m_bRunning) {
        const long long waitMs = wakeAtMs - NowMs();
        if (waitMs > 0) {
            m_condStop.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !m_bRunning; });
            continue;
        }
        const long long nowMs = NowMs();
        lock.unlock();
        const bool closed = CloseIfSilentSince(nowMs - timeoutMs);
        lock.lock();
        if (closed) {
            wakeAtMs = nowMs + timeoutMs;
        } else {
            wakeAtMs = m_bSocketOpen ? m_nSilentSinceMs + timeoutMs + 1 : nowMs + timeoutMs;
            if (wakeAtMs <= nowMs) wakeAtMs = nowMs + 1;
        }
    }
}

bool ServerConnection::CloseIfSilentSince(long long sinceMs) {
    boost::mutex::scoped_lock lock(m_mutexSocket);
    return m_nSilentSinceMs < sinceMs && ShutDownOpenSocket();
}

// ---------------------------------------------------------------- readers of this connection

void ServerConnection::OnDuplicateLoginDisconnectUpdate() {
    m_bAllowReconnect = false;
    // Reported here; the receiving thread closes silently and ends.
    m_bLossReported = true;
    CloseSocket();
    DropQueuedStreamUpdates();
    PumpMessage::PostDisconnected(m_pSession->Handle(), SessionStatusDisconnectedDuplicateLogin);
}
