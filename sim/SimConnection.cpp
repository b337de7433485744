/*
 * Serves one client socket on its own thread: Run loops ServeOnce, which polls until the next
 * thing is due, reads and dispatches frames, then flushes queued answers and sends due server-time
 * and stream pushes. Answers go through a delay queue that the host's fault switches can hold or
 * delay, and time and stream pushes are skipped while any answer is still queued, so they never
 * overtake one. Writes are serialised by m_writeMutex, and any short write closes the connection.
 * Login state (session key, logged-in flag, user) sits under m_stateMutex, stream subscriptions
 * under m_streamsMutex, and the stream credit and push clocks are touched only by the reading
 * thread.
 */
#include "SimConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "LoginVerifier.h"
#include "WireFormat.h"

namespace sim {

namespace qp = QuorvexProtocol;
using Clock = std::chrono::steady_clock;

namespace {

// One recv reads at most this many bytes, and the frames it completes are handled before the next
// poll.
const std::size_t kReadChunk = 64 * 1024;
// Pushes made at one wake-up at most, so that requests are still read
// between batches at high rates; and the backlog the rate may build up
// while the connection is busy.
const unsigned int kMaxPushBatch = 4096;
// The stream credit is capped at max(1, rate × this): at 10000 updates a second at most 500 pushes
// pile up, while at a rate of 10 the cap is 1.
const double kMaxStreamBacklogSeconds = 0.05;

// Only these ids are passed to the host for an answer, and only once the client is logged in.
bool IsDataRequest(std::uint16_t packetId) {
    switch (packetId) {
    case qp::PacketBarHistoryRequest:
    case qp::PacketTickHistoryRequest:
    case qp::PacketMarketMoversDbRequest:
    case qp::PacketMarketMoversStreamRequest:
    case qp::PacketQuoteDbRequest:
    case qp::PacketQuoteStreamRequest:
    case qp::PacketMarketHolidaysRequest:
    case qp::PacketSectorListRequest:
    case qp::PacketConstituentListRequest:
    case qp::PacketTickHistoryOffsetRequest:
        return true;
    default:
        return false;
    }
}

// Nanosecond counts let the close deadline live in an atomic integer, where 0 means no deadline is
// set.
std::int64_t ToNs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Clock::time_point FromNs(std::int64_t ns) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

SimConnection::SimConnection(int socket, ConnectionHost& host, const ConnectionTimings& timings)
    : m_socket(socket),
      m_host(host),
      m_timings(timings),
      m_sessionKey(qp::InitialSessionKey()),
      m_streams(host.Model()),
      m_lastStreamCredit(Clock::now()) {}

// A connection destroyed on its own thread cannot join itself, so it detaches; any other thread
// first calls Close, whose shutdown wakes the poll, and then waits for the thread.
SimConnection::~SimConnection() {
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            Close();
            m_thread.join();
        }
    }
    ::close(m_socket);
}

// The thread runs Run on this object, so the object must stay alive until that thread has
// finished.
void SimConnection::Start() { m_thread = std::thread(&SimConnection::Run, this); }

// shutdown wakes a thread blocked in poll, recv or send, while the descriptor stays open until the
// destructor, so its number cannot be reused under a running thread.
void SimConnection::Close() {
    m_bClosing.store(true);
    ::shutdown(m_socket, SHUT_RDWR);
}

// Joining from the thread itself would throw, so that case is skipped.
void SimConnection::Join() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

// ---------------------------------------------------------------- reading thread

void SimConnection::Run() {
    FrameReader reader(kMaxRequestPayloadLength);
    std::vector<unsigned char> buffer(kReadChunk);
    try {
        while (!m_bClosing.load()) ServeOnce(reader, buffer);
    } catch (const std::exception&) {
        // A failure while serving one client (allocation, cipher) ends only
        // that client's connection.
    }
    // This path is taken on a normal exit as well; m_bFinished is set before the host is told, so
    // the host already sees the connection finished.
    Close();
    m_bFinished.store(true);
    m_host.OnConnectionEnded();
}

void SimConnection::ServeOnce(FrameReader& reader, std::vector<unsigned char>& buffer) {
    // Rounding up keeps the poll from waking a fraction of a millisecond early and spinning: a
    // deadline 0.3 ms away waits 1 ms, and a past deadline waits 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(NextWakeUp() - Clock::now());
    const bool reading = !m_host.Faults().stopReading.load();
    // Under the stopReading fault no events are requested, so only errors and hang-ups can end the
    // wait early.
    pollfd poller = {m_socket, static_cast<short>(reading ? POLLIN : 0), 0};
    const int ready = ::poll(&poller, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    // EINTR is treated like a timeout, and the due work below still runs.
    if (ready < 0 && errno != EINTR) {
        Close();
        return;
    }
    // Not reading, only a hang-up or an error wakes the wait: the client is gone.
    if (ready > 0 && !reading && (poller.revents & (POLLHUP | POLLERR)) != 0) {
        Close();
        return;
    }
    if (ready > 0 && reading && !ReadAvailable(reader, buffer)) {
        Close();
        return;
    }
    // Answers go first, because the time and stream pushes back off while any answer is still
    // queued.
    FlushAnswers();
    PushServerTimeWhenDue();
    PushStreamsWhenDue();
    const std::int64_t closeAt = m_closeAtNs.load();
    if (closeAt != 0 && ToNs(Clock::now()) >= closeAt) Close();
}

bool SimConnection::ReadAvailable(FrameReader& reader, std::vector<unsigned char>& buffer) {
    const ssize_t n = ::recv(m_socket, buffer.data(), buffer.size(), 0);
    // A would-block or interrupted read counts as success, while end of stream or a hard error
    // ends the connection.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;  // the client closed
    std::vector<Frame> frames;
    const bool intact = reader.Append(buffer.data(), static_cast<std::size_t>(n), frames);
    // Frames completed before a broken frame are still handled, and the connection closes after
    // them because intact is false.
    for (const Frame& frame : frames) {
        if (m_bClosing.load()) break;
        HandleFrame(frame);
    }
    return intact;
}

// Returns the earliest of the poll slice, the next time push, the close deadline, the next stream
// push and the first queued answer. Held answers are left out, because they would not be flushed
// and their past due time would keep the poll from waiting.
Clock::time_point SimConnection::NextWakeUp() const {
    auto wake = Clock::now() + m_timings.pollSlice;
    const SimFaults& faults = m_host.Faults();
    const unsigned int interval = faults.serverTimeIntervalMs.load();
    if (interval != 0 && IsLoggedIn()) wake = std::min(wake, m_lastTimePush + std::chrono::milliseconds(interval));
    const std::int64_t closeAt = m_closeAtNs.load();
    if (closeAt != 0) wake = std::min(wake, FromNs(closeAt));
    Clock::time_point push;
    if (StreamPushDue(push)) wake = std::min(wake, push);
    if (!faults.holdResponses.load()) {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        if (!m_answers.empty()) wake = std::min(wake, m_answers.front().due);
    }
    return wake;
}

void SimConnection::HandleFrame(const Frame& frame) {
    ReceivedPacket packet = {frame.packetId, frame.Encrypted(), {}};
    if (frame.Encrypted()) {
        // A login always comes under the initial key: the client resets its
        // key whenever it builds one.
        const std::vector<unsigned char> key =
            frame.packetId == qp::PacketLoginRequest ? qp::InitialSessionKey() : CurrentKey();
        DecipherPayload(key, frame.payload.data(), frame.payload.size(), packet.payload);
    } else {
        packet.payload = frame.payload;
    }
    // The host sees every packet, even under the silent fault, which only suppresses answers.
    m_host.OnPacketReceived(packet);
    if (m_host.Faults().silent.load()) return;
    if (frame.packetId == qp::PacketLoginRequest) {
        HandleLogin(packet);
    } else if (IsDataRequest(frame.packetId) && IsLoggedIn()) {
        // Recorded before the answer goes out: once a client has its answer,
        // the pushes for the symbols are on their way.
        RecordStreamRequest(packet);
        const std::vector<OutgoingPacket> answers =
            m_host.Answer(packet.packetId, packet.payload.data(), packet.payload.size());
        for (const OutgoingPacket& answer : answers) QueueAnswer(answer.packetId, answer.payload);
    }
    // Anything else (ids the service sends, unknown ids, data requests
    // before a login) is recorded above and otherwise ignored.
}

// The key is reset and the client logged out before the verdict is acted on, so a failed login
// leaves the connection logged out under the initial key. The logged-in flag is set only through
// SetLoggedIn.
void SimConnection::HandleLogin(const ReceivedPacket& packet) {
    const SimConfig& config = m_host.Config();
    const LoginAccount account = {config.userId, config.password, config.apiUserId};
    LoginVerdict verdict = VerifyLogin(account, packet.payload.data(), packet.payload.size());
    if (!packet.encrypted) verdict.code = LoginResponseInvalidRequest;  // a login never travels plain
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_sessionKey = qp::InitialSessionKey();
        m_bLoggedIn = false;
    }
    // Framed under the initial key, which the client reads it with; queued
    // only after the switch, so that nothing the client can see after this
    // answer still uses the old key or finds the login unrecorded.
    const std::vector<unsigned char> response =
        MakeFrame(qp::PacketLoginResponse, BuildLoginResponse(verdict.requestId, verdict.code, CurrentPackedUtcTime()),
                  m_host.Faults().encryptResponses.load());
    if (verdict.code == LoginResponseSuccess) {
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_sessionKey = verdict.pendingKey;
        }
        // The time-push interval is counted from the login.
        m_lastTimePush = Clock::now();
        // A login starts without subscriptions: the client renews its own.
        {
            std::lock_guard<std::mutex> lock(m_streamsMutex);
            m_streams.Clear();
        }
        // The credit and push clocks belong to the reading thread, which also runs this handler,
        // so they need no lock.
        m_streamCredit = 0.0;
        m_nStreamSubscriptions.store(0);
        m_host.OnStreamSubscriptionsChanged();
        m_host.OnLoginSucceeded(*this, config.userId);
    }
    // The response is queued whatever the verdict.
    QueueFrame(response);
}

void SimConnection::PushServerTimeWhenDue() {
    const SimFaults& faults = m_host.Faults();
    const unsigned int interval = faults.serverTimeIntervalMs.load();
    if (interval == 0 || !IsLoggedIn()) return;
    const auto now = Clock::now();
    // The clock is advanced even when silent or when the push is skipped below, so a skipped push
    // waits a full interval rather than going out later.
    if (now - m_lastTimePush < std::chrono::milliseconds(interval)) return;
    m_lastTimePush = now;
    if (faults.silent.load()) return;
    std::vector<unsigned char> payload(qp::ServerTimeUpdate::kSize);
    qp::PutU64(payload.data() + qp::ServerTimeUpdate::kTimeOffset, CurrentPackedUtcTime());
    std::lock_guard<std::mutex> lock(m_answerMutex);
    // Never ahead of a held or delayed answer: the login response may still
    // be waiting, and the client must see it before anything under its new key.
    if (!m_answers.empty()) return;
    // This is a direct write that bypasses the delay queue; holding m_answerMutex keeps
    // FlushAnswers from writing an answer between the check above and this write.
    Write(MakeFrame(qp::PacketServerTimeUpdate, payload, faults.encryptResponses.load()));
}

// ---------------------------------------------------------------- streaming

void SimConnection::RecordStreamRequest(const ReceivedPacket& packet) {
    std::unique_lock<std::mutex> lock(m_streamsMutex);
    if (packet.packetId == qp::PacketQuoteStreamRequest) {
        m_streams.OnQuoteStreamRequest(packet.payload.data(), packet.payload.size());
    } else if (packet.packetId == qp::PacketMarketMoversStreamRequest) {
        m_streams.OnMoversStreamRequest(packet.payload.data(), packet.payload.size());
    } else {
        return;
    }
    m_nStreamSubscriptions.store(m_streams.SubscriptionCount());
    // The host is told only after the lock is released, so a host callback that calls
    // StreamSubscriptionCountOf does not block on the same mutex.
    lock.unlock();
    m_host.OnStreamSubscriptionsChanged();
}

unsigned int SimConnection::StreamSubscriptionCountOf(const std::string& symbolText) const {
    std::lock_guard<std::mutex> lock(m_streamsMutex);
    return m_streams.SubscriptionCountOf(symbolText);
}

bool SimConnection::CanPush() const {
    std::lock_guard<std::mutex> lock(m_streamsMutex);
    return m_streams.CanPush();
}

// Requested pushes are extra to the rate and are spent before any credit.
void SimConnection::RequestPushes(unsigned int count) { m_nPendingPushes.fetch_add(count); }

// When the next push is due; false when none is (nothing pushable, or no
// rate and nothing asked for).
bool SimConnection::StreamPushDue(Clock::time_point& when) const {
    if (!CanPush() || !IsLoggedIn()) return false;
    if (m_nPendingPushes.load() > 0 || m_streamCredit >= 1.0) {
        when = Clock::now();
        return true;
    }
    const unsigned int rate = m_host.Faults().streamUpdatesPerSecond.load();
    if (rate == 0) return false;
    // The credit reaches 1 after (1 − credit) / rate seconds: at 200 a second with 0.5 credit,
    // that is 2.5 ms after the last credit time.
    when = m_lastStreamCredit + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>((1.0 - m_streamCredit) / rate));
    return true;
}

void SimConnection::PushStreamsWhenDue() {
    const SimFaults& faults = m_host.Faults();
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - m_lastStreamCredit).count();
    // The credit clock moves even when nothing can be pushed, so idle time never turns into credit
    // later.
    m_lastStreamCredit = now;
    if (!CanPush() || !IsLoggedIn() || faults.silent.load()) {
        m_streamCredit = 0.0;
        return;
    }
    const unsigned int rate = faults.streamUpdatesPerSecond.load();
    if (rate == 0) {
        m_streamCredit = 0.0;
    } else {
        m_streamCredit = std::min(m_streamCredit + rate * elapsed, std::max(1.0, rate * kMaxStreamBacklogSeconds));
    }
    const unsigned int pending = m_nPendingPushes.load();
    const unsigned int count =
        std::min<unsigned int>(kMaxPushBatch, pending + static_cast<unsigned int>(m_streamCredit));
    if (count == 0) return;

    std::lock_guard<std::mutex> lock(m_answerMutex);
    // Never ahead of a held or delayed answer (the answer to a subscription
    // comes before its first update).
    if (!m_answers.empty()) return;
    std::vector<unsigned char> payloads;
    std::vector<PushedPacket> packets;
    payloads.reserve(count * 32);
    packets.reserve(count);
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    {
        std::lock_guard<std::mutex> streamsLock(m_streamsMutex);
        m_streams.Produce(count, nowMs, payloads, packets);
    }
    // Requested pushes are used up first and credit pays for the rest: from 10 pending and 3.7
    // credit, 13 pushes leave 0.7. With 5000 pending, 4096 are taken from them and the credit is
    // untouched.
    const unsigned int fromPending = std::min(pending, count);
    m_nPendingPushes.fetch_sub(fromPending);
    m_streamCredit -= count - fromPending;

    std::vector<unsigned char> frames;
    const bool encrypted = faults.encryptResponses.load();
    // The key is read once for the whole batch.
    const std::vector<unsigned char> key = encrypted ? CurrentKey() : std::vector<unsigned char>();
    frames.reserve(payloads.size() + packets.size() * qp::kFrameHeaderSize);
    for (const PushedPacket& p : packets) {
        if (encrypted) {
            const std::vector<unsigned char> frame = BuildEncryptedFrame(p.packetId, &payloads[p.offset], p.length, key);
            frames.insert(frames.end(), frame.begin(), frame.end());
            continue;
        }
        const std::size_t at = frames.size();
        // Plain frames are built in place in the batch buffer, header then payload, with 0 as the
        // header's last argument.
        frames.resize(at + qp::kFrameHeaderSize);
        qp::PutFrameHeader(&frames[at], p.packetId, static_cast<std::uint32_t>(p.length), 0);
        frames.insert(frames.end(), payloads.begin() + p.offset, payloads.begin() + p.offset + p.length);
    }
    // The batch goes out in a single write, and m_nPushed counts its packets only when every byte
    // was sent.
    if (Write(frames)) m_nPushed.fetch_add(packets.size());
}

// ---------------------------------------------------------------- answers and writes

void SimConnection::QueueAnswer(std::uint16_t packetId, const std::vector<unsigned char>& payload) {
    QueueFrame(MakeFrame(packetId, payload, m_host.Faults().encryptResponses.load()));
}

void SimConnection::QueueFrame(const std::vector<unsigned char>& frame) {
    // The delay is read when the frame is queued, so a later change of responseDelayMs does not
    // move frames already waiting.
    const auto due = Clock::now() + std::chrono::milliseconds(m_host.Faults().responseDelayMs.load());
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        m_answers.push_back(QueuedAnswer{due, frame});
    }
    FlushAnswers();
}

void SimConnection::FlushAnswers() {
    std::lock_guard<std::mutex> lock(m_answerMutex);
    // Frames leave strictly in queue order, so a frame that is not yet due also holds back every
    // frame behind it, even one with an earlier due time.
    while (!m_answers.empty() && !m_host.Faults().holdResponses.load() && m_answers.front().due <= Clock::now()) {
        if (!Write(m_answers.front().frame)) {
            // Write has already closed the connection, so the remaining answers are dropped.
            m_answers.clear();
            return;
        }
        m_answers.pop_front();
    }
}

// These bypass the answer queue and its delays and ignore whether the write succeeded.
void SimConnection::SendRaw(const std::vector<unsigned char>& bytes) { Write(bytes); }

void SimConnection::SendFrame(std::uint16_t packetId, const std::vector<unsigned char>& payload, bool encrypted) {
    Write(MakeFrame(packetId, payload, encrypted));
}

std::vector<unsigned char> SimConnection::MakeFrame(std::uint16_t packetId, const std::vector<unsigned char>& payload,
                                                    bool encrypted) const {
    if (encrypted) return BuildEncryptedFrame(packetId, payload.data(), payload.size(), CurrentKey());
    return BuildPlainFrame(packetId, payload.data(), payload.size());
}

bool SimConnection::Write(const std::vector<unsigned char>& bytes) {
    // The lock keeps frames written from different threads from interleaving on the socket.
    std::lock_guard<std::mutex> lock(m_writeMutex);
    const auto deadline = Clock::now() + m_timings.writeTimeout;
    std::size_t done = 0;
    while (done < bytes.size() && !m_bClosing.load()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t n = ::send(m_socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < deadline) {
            pollfd poller = {m_socket, POLLOUT, 0};
            ::poll(&poller, 1, static_cast<int>(m_timings.pollSlice.count()));
        } else {
            break;
        }
    }
    if (done == bytes.size()) return true;
    Close();  // a frame cut short leaves the stream unusable
    return false;
}

// ---------------------------------------------------------------- login state

std::vector<unsigned char> SimConnection::CurrentKey() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // A copy is returned, so the caller can use the key after the lock is released.
    return m_sessionKey;
}

bool SimConnection::IsLoggedIn() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_bLoggedIn;
}

void SimConnection::SetLoggedIn(const std::string& userId) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_bLoggedIn = true;
    m_userId = userId;
}

// The user is logged out only when logged in as exactly this user; the return value says whether
// that happened, and the session key is left as it is.
bool SimConnection::LogOutIfUser(const std::string& userId) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (!m_bLoggedIn || m_userId != userId) return false;
    m_bLoggedIn = false;
    return true;
}

void SimConnection::EndForDuplicateLogin() {
    // The notice is written at once, past the answer queue, and closing waits duplicateCloseDelay,
    // which ServeOnce checks, so the client can still read the notice.
    Write(MakeFrame(qp::PacketDuplicateLoginDisconnect, {}, m_host.Faults().encryptResponses.load()));
    m_closeAtNs.store(ToNs(Clock::now() + m_timings.duplicateCloseDelay));
}

}  // namespace sim
