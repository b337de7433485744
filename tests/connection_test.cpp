// The connection's receiving thread, frame writer and monitor, against a
// scripted peer on a loopback address of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Helpers.h"
#include "QuorvexServerAPI.h"
#include "ServerConnection.h"
#include "Session.h"
#include "WireFormat.h"
#include "core_test_support.h"

namespace {

namespace qp = QuorvexProtocol;
using coretest::Bytes;
using coretest::Concat;
using coretest::EventLog;
using coretest::Frame;
using coretest::LoopbackPeer;
using coretest::WaitUntil;

// A packet id the pump hands to no reader: only the counters see it.
const std::uint16_t kIgnoredPacketId = 30;

// Atomic because the test thread sets it while the connection's thread reads it inside the status
// callback.
std::atomic<bool> g_throwOnStatus(false);

// The status is logged before the throw, so the status counts the tests wait on still include it.
void ThrowingStatus(unsigned long long session, QXSessionStatusType status) {
    EventLog::OnStatus(session, status);
    if (g_throwOnStatus) throw std::runtime_error("status callback failed");
}

// Each test gets an initialized API, an empty event log and a running peer. TearDown destroys the
// session before the peer and the API go away, so no connection thread still uses them.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QXInitAPI());
        EventLog::Instance().Clear();
        g_throwOnStatus = false;
        ASSERT_TRUE(peer.Start());
    }
    void TearDown() override {
        if (session) session->DestroySession();
        session.reset();
        peer.Stop();
        QXShutdownAPI();
    }

    // Returns only when the first status has arrived and the peer has seen one connection, so each
    // test begins with exactly one live link. Port 443 matches the port the peer listens on.
    void StartSession(unsigned int deadLinkMs = 30000, QXSessionStatusCallback status = &EventLog::OnStatus) {
        session.reset(new Session(deadLinkMs, 20, 20, 1000));
        handle = session->Handle();
        ASSERT_TRUE(session->InitSession(peer.Address(), "", 443, status, false));
        ASSERT_TRUE(EventLog::Instance().WaitForStatusCount(handle, 1));
        ASSERT_TRUE(peer.WaitForConnections(1));
    }

    std::vector<unsigned int> Statuses() { return EventLog::Instance().StatusesOf(handle); }
    // Reads the API's counter of received bytes for this session's handle; the trailing underscore
    // keeps the name apart from the Bytes type.
    unsigned long long Bytes_() { return QXGetSessionTotalRecvedByteCount(handle); }
    // Waits for at least count; the tests then check equality, which also catches bytes counted
    // twice.
    bool WaitForBytes(unsigned long long count) {
        return WaitUntil([&] { return Bytes_() >= count; });
    }

    LoopbackPeer peer;
    std::unique_ptr<Session> session;
    unsigned long long handle = 0;
};

// 56 plain bytes make a 60-byte container, rounded up to the 64 bytes checked in the header, yet
// the counter rises only by 56. A plain 3-byte frame after it brings the total to 59.
TEST_F(ConnectionTest, EncryptedFrameCountsItsPlainBytes) {
    StartSession();
    session->ResetSessionKeyToInitialKey();
    const Bytes plain(56, 0x42);
    const Bytes frame = coretest::EncryptedFrame(kIgnoredPacketId, plain, coretest::InitialKey());
    ASSERT_EQ(qp::GetU32(&frame[qp::kFrameLengthOffset]), 64u);
    ASSERT_TRUE(peer.SendRaw(frame));
    ASSERT_TRUE(WaitForBytes(56));
    EXPECT_EQ(Bytes_(), 56u) << "neither the ciphertext nor the header is counted";
    ASSERT_TRUE(peer.SendRaw(Frame(kIgnoredPacketId, Bytes{1, 2, 3})));
    ASSERT_TRUE(WaitForBytes(59));
    EXPECT_EQ(Bytes_(), 59u);
}

// Four encrypted frames that cannot be read, each followed by a plain one-byte frame. The expected
// count rises by exactly 1 per case, so any byte taken from a bad frame would show as extra.
TEST_F(ConnectionTest, EncryptedFrameThatCannotBeReadGoesOnWithoutPayload) {
    StartSession();
    const Bytes key = coretest::InitialKey();
    // A container whose length prefix claims more than it holds.
    unsigned char lying[8] = {};
    // The prefix claims 1000 bytes while the single 8-byte block holds only 4 payload bytes.
    qp::PutU32(lying, 1000);
    unsigned char lyingCipher[8];
    ASSERT_EQ(Helpers::Encrypt(key.data(), 16, lying, 8, lyingCipher), 8u);

    struct Case {
        const char* name;
        bool keySet;
        Bytes frame;
    };
    const Case cases[] = {
        {"no session key yet", false, coretest::EncryptedFrame(qp::PacketLoginResponse, Bytes(300, 1), key)},
        {"length prefix too large", true,
         Frame(qp::PacketLoginResponse, Bytes(lyingCipher, lyingCipher + 8), qp::kFrameFlagEncrypted)},
        {"shorter than a prefix", true, Frame(qp::PacketLoginResponse, Bytes{1, 2, 3}, qp::kFrameFlagEncrypted)},
        {"empty", true, Frame(qp::PacketLoginResponse, Bytes{}, qp::kFrameFlagEncrypted)},
    };
    unsigned long long expected = 0;
    for (const Case& c : cases) {
        // The key is set from the second case on and stays set, so only the first case lacks one.
        if (c.keySet) session->ResetSessionKeyToInitialKey();
        // The plain frame behind it proves the bad one added nothing and the
        // thread went on.
        ASSERT_TRUE(peer.SendRaw(Concat(c.frame, Frame(kIgnoredPacketId, Bytes{7}))));
        expected += 1;
        ASSERT_TRUE(WaitForBytes(expected)) << c.name;
        EXPECT_EQ(Bytes_(), expected) << c.name;
    }
    // A single Connected status: none of the bad frames dropped the connection.
    EXPECT_EQ(Statuses(), std::vector<unsigned int>{SessionStatusConnected});
}

// DestroySession reports Disconnected before it returns. A second call adds no status, so the list
// stays at two.
TEST_F(ConnectionTest, StopOnALiveConnectionReportsStatus1BeforeReturning) {
    StartSession();
    session->DestroySession();
    EXPECT_EQ(Statuses(), (std::vector<unsigned int>{SessionStatusConnected, SessionStatusDisconnected}));
    EXPECT_FALSE(session->m_pServerConnection->IsConnected());
    session->DestroySession();  // a second shut-down changes nothing
    EXPECT_EQ(Statuses().size(), 2u);
}

// Stopped from its own status callback, the session reports the end of its
// connection once that callback has returned: shut down, and destroyed.
std::atomic<bool> g_destroyAtConnect(false);

// Ends the session from inside its own Connected callback, through the public API by handle,
// either destroying it or only shutting it down.
void StopAtConnect(unsigned long long session, QXSessionStatusType status) {
    EventLog::OnStatus(session, status);
    if (status != SessionStatusConnected) return;
    if (g_destroyAtConnect)
        QXDestroySession(session);
    else
        QXShutdownSession(session);
}

TEST_F(ConnectionTest, StopFromTheStatusCallbackReportsStatus1) {
    // In the destroy case ownership is released, because the destroyed session frees itself;
    // LiveCount returning to its earlier value proves that it did.
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "shut down");
        g_destroyAtConnect = destroy;
        EventLog::Instance().Clear();
        const unsigned int sessionsBefore = Session::LiveCount();
        std::unique_ptr<Session> own(new Session(30000, 20, 20, 1000));
        handle = own->Handle();
        ASSERT_TRUE(own->InitSession(peer.Address(), "", 443, &StopAtConnect, false));
        Session* const running = destroy ? own.release() : own.get();  // a destroyed one frees itself
        ASSERT_TRUE(EventLog::Instance().WaitForStatusCount(handle, 2));
        EXPECT_EQ(Statuses(), (std::vector<unsigned int>{SessionStatusConnected, SessionStatusDisconnected}));
        if (destroy) {
            EXPECT_TRUE(WaitUntil([&] { return Session::LiveCount() == sessionsBefore; })) << "never freed";
        } else {
            EXPECT_FALSE(running->m_pServerConnection->IsConnected());
        }
    }
}

// The 10 bytes counted on the first link are gone after the reconnect: the counter is back to 0
// for the new connection.
TEST_F(ConnectionTest, LossIsReportedAndTheConnectionComesBackWithFreshCounters) {
    StartSession();
    ASSERT_TRUE(peer.SendRaw(Frame(kIgnoredPacketId, Bytes(10, 1))));
    ASSERT_TRUE(WaitForBytes(10));
    peer.CloseCurrent();
    ASSERT_TRUE(EventLog::Instance().WaitForStatusCount(handle, 3));
    EXPECT_EQ(Statuses(),
              (std::vector<unsigned int>{SessionStatusConnected, SessionStatusDisconnected, SessionStatusConnected}));
    EXPECT_EQ(Bytes_(), 0u);
    ASSERT_TRUE(peer.WaitForConnections(2));
}

// Sends 20 bytes of a 100-byte frame, then closes. If those bytes were kept, the next 5-byte frame
// would be read as their continuation and the count would not be exactly 5.
TEST_F(ConnectionTest, HalfFrameOfALostConnectionIsNotPrefixedToTheNext) {
    StartSession();
    Bytes half = Frame(kIgnoredPacketId, Bytes(100, 9));
    half.resize(20);
    ASSERT_TRUE(peer.SendRaw(half));
    // Gives the partial frame time to arrive before the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer.CloseCurrent();
    ASSERT_TRUE(EventLog::Instance().WaitForStatusCount(handle, 3));
    ASSERT_TRUE(peer.WaitForConnections(2));
    ASSERT_TRUE(peer.SendRaw(Frame(kIgnoredPacketId, Bytes{1, 2, 3, 4, 5})));
    ASSERT_TRUE(WaitForBytes(5));
    EXPECT_EQ(Bytes_(), 5u);
}

// The header alone announces kMaxPayloadLength + 1 bytes and no payload follows, so the connection
// is dropped on the header itself, then made again.
TEST_F(ConnectionTest, OversizedAnnouncementDropsTheConnectionAndReconnects) {
    StartSession();
    Bytes header(qp::kFrameHeaderSize, 0);
    qp::PutU16(&header[qp::kFrameIdOffset], qp::PacketQuoteDbResponse);
    qp::PutU32(&header[qp::kFrameLengthOffset], qp::kMaxPayloadLength + 1);
    ASSERT_TRUE(peer.SendRaw(header));
    ASSERT_TRUE(EventLog::Instance().WaitForStatusCount(handle, 3));
    EXPECT_EQ(Statuses(),
              (std::vector<unsigned int>{SessionStatusConnected, SessionStatusDisconnected, SessionStatusConnected}));
    EXPECT_TRUE(peer.WaitForConnections(2));
}

// The callback throws at every status, yet data is still counted, and the loss is still followed
// by a reconnect (three statuses).
TEST_F(ConnectionTest, CallbackThatThrowsDoesNotEndTheReceivingThread) {
    g_throwOnStatus = true;
    StartSession(30000, &ThrowingStatus);
    ASSERT_TRUE(peer.SendRaw(Frame(kIgnoredPacketId, Bytes(4, 1))));
    EXPECT_TRUE(WaitForBytes(4));
    peer.CloseCurrent();
    EXPECT_TRUE(EventLog::Instance().WaitForStatusCount(handle, 3)) << "still reconnecting";
}

// The duplicate-login notice ends the session: the second status is DisconnectedDuplicateLogin,
// and the peer never sees a second connection.
TEST_F(ConnectionTest, DuplicateLoginNoticeEndsTheSessionForGood) {
    StartSession();
    // The notice and a frame behind it in one read: both are handled.
    ASSERT_TRUE(peer.SendRaw(Concat(Frame(qp::PacketDuplicateLoginDisconnect, Bytes{}),
                                    Frame(kIgnoredPacketId, Bytes{1, 2, 3}))));
    ASSERT_TRUE(EventLog::Instance().WaitForStatusCount(handle, 2));
    EXPECT_TRUE(WaitForBytes(3));
    // Longer than a reconnect pause: nobody comes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Statuses(),
              (std::vector<unsigned int>{SessionStatusConnected, SessionStatusDisconnectedDuplicateLogin}));
    EXPECT_EQ(peer.ConnectionCount(), 1u);
    EXPECT_FALSE(session->m_pServerConnection->IsConnected());

    // Not even after a restart of the session.
    session->DestroySession();
    ASSERT_TRUE(session->InitSession(peer.Address(), "", 443, &EventLog::OnStatus, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(peer.ConnectionCount(), 1u);
    EXPECT_EQ(Statuses().size(), 2u);
}

// A running session refuses a second InitSession; after DestroySession the session can start
// again, and the peer sees a new connection.
TEST_F(ConnectionTest, StartedSessionCannotBeStartedTwice) {
    StartSession();
    EXPECT_FALSE(session->InitSession(peer.Address(), "", 443, &EventLog::OnStatus, false));
    session->DestroySession();
    EXPECT_TRUE(session->InitSession(peer.Address(), "", 443, &EventLog::OnStatus, false));
    EXPECT_TRUE(peer.WaitForConnections(2));
}

// Four threads each send eight frames of 1 MiB with packet id 100 + t, and each frame's fill is t
// · 8 + f. The peer must receive every frame whole, and each thread's frames in order: a frame cut
// into by another thread's writes would fail the payload comparison.
TEST_F(ConnectionTest, FramesFromSeveralThreadsArriveWhole) {
    StartSession();
    const int kThreads = 4, kFrames = 8;
    const std::size_t kPayload = 1024 * 1024;  // takes several socket writes
    std::vector<std::thread> writers;
    std::atomic<int> failures(0);
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int f = 0; f < kFrames; ++f) {
                const Bytes payload(kPayload, static_cast<unsigned char>(t * kFrames + f));
                if (!session->m_pServerConnection->SendDataPacket(static_cast<std::uint16_t>(100 + t),
                                                                  payload.data(),
                                                                  static_cast<std::uint32_t>(payload.size()), false))
                    ++failures;
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(WaitUntil([&] { return peer.Frames().size() >= kThreads * kFrames; }, 10000));
    std::vector<int> nextOf(kThreads, 0);
    for (const auto& frame : peer.Frames()) {
        const int t = frame.packetId - 100;
        ASSERT_TRUE(t >= 0 && t < kThreads) << frame.packetId;
        ASSERT_EQ(frame.payload, Bytes(kPayload, static_cast<unsigned char>(t * kFrames + nextOf[t])));
        ++nextOf[t];
    }
}

// With no session key the encrypted write fails and sends nothing; after the key is set it
// succeeds. The peer holding exactly one frame proves the failed write put no bytes on the wire.
TEST_F(ConnectionTest, EncryptedWriteWithoutASessionKeyFails) {
    StartSession();
    const Bytes payload(10, 1);
    EXPECT_FALSE(session->m_pServerConnection->SendDataPacket(qp::PacketLoginRequest, payload.data(), 10, true));
    session->ResetSessionKeyToInitialKey();
    EXPECT_TRUE(session->m_pServerConnection->SendDataPacket(qp::PacketLoginRequest, payload.data(), 10, true));
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketLoginRequest, 1));
    EXPECT_EQ(peer.Frames().size(), 1u);
}

// A session that was never started refuses writes, whether the payload has bytes or is null with
// length 0.
TEST_F(ConnectionTest, WriteOnANeverStartedSessionFails) {
    Session idle(30000, 20, 20);
    const Bytes payload(10, 1);
    EXPECT_FALSE(idle.m_pServerConnection->SendDataPacket(qp::PacketQuoteDbRequest, payload.data(), 10, false));
    EXPECT_FALSE(idle.m_pServerConnection->SendDataPacket(qp::PacketQuoteDbRequest, nullptr, 0, false));
}

// A link is judged from its own start: one that never delivers anything is
// closed a dead-link time-out after its connect, and a new one is made.
TEST_F(ConnectionTest, MonitorClosesAFirstLinkThatNeverDeliversAnything) {
    // With a 1000 ms dead-link time-out and a peer that never sends, the first link must be closed
    // and a second made within 8000 ms.
    StartSession(1000);
    ASSERT_TRUE(peer.WaitForConnections(2, 8000)) << "the silent link was never closed";
    ASSERT_TRUE(EventLog::Instance().WaitForStatusCount(handle, 3));
    EXPECT_EQ(Statuses(),
              (std::vector<unsigned int>{SessionStatusConnected, SessionStatusDisconnected, SessionStatusConnected}));
}

// The first link delivered one byte before it closed, and the second link stays silent. It must
// still be closed: its time-out counts from its own connect, not from the data of the link before.
TEST_F(ConnectionTest, MonitorClosesALaterLinkThatNeverDeliversAfterOneThatDid) {
    StartSession(1000);
    ASSERT_TRUE(peer.SendRaw(Frame(kIgnoredPacketId, Bytes{1})));
    ASSERT_TRUE(WaitForBytes(1));
    peer.CloseCurrent();
    ASSERT_TRUE(peer.WaitForConnections(2));
    ASSERT_TRUE(peer.WaitForConnections(3, 8000)) << "the silent second link was never closed";
    ASSERT_TRUE(EventLog::Instance().WaitForStatusCount(handle, 5));
    EXPECT_EQ(Statuses(), (std::vector<unsigned int>{SessionStatusConnected, SessionStatusDisconnected,
                                                     SessionStatusConnected, SessionStatusDisconnected,
                                                     SessionStatusConnected}));
}

// One byte, then silence: the link is closed a time-out after its last data, which shows as three
// statuses.
TEST_F(ConnectionTest, MonitorClosesALinkThatFellSilent) {
    StartSession(1000);
    ASSERT_TRUE(peer.SendRaw(Frame(kIgnoredPacketId, Bytes{1})));
    ASSERT_TRUE(WaitForBytes(1));
    ASSERT_TRUE(EventLog::Instance().WaitForStatusCount(handle, 3, 8000));
    EXPECT_EQ(Statuses(),
              (std::vector<unsigned int>{SessionStatusConnected, SessionStatusDisconnected, SessionStatusConnected}));
}

// A service that ends every connection it accepts: at once, or once the
// client has written its first bytes (a login it will not take). Counts the
// connections it saw.
class ClosingPeer {
public:
    explicit ClosingPeer(bool afterFirstBytes) : m_afterFirstBytes(afterFirstBytes) {}
    ~ClosingPeer() { Stop(); }
    // Tries up to 200 random addresses in 127.100-199.x.1-254 on port 443 until one binds and
    // listens; a socket that fails is closed before the next try.
    bool Start() {
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 200 && m_listen < 0; ++attempt) {
            m_address = "127." + std::to_string(100 + random() % 100) + "." + std::to_string(random() % 256) + "." +
                        std::to_string(1 + random() % 254);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(443);
            ::inet_pton(AF_INET, m_address.c_str(), &sa.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(fd, 64) == 0)
                m_listen = fd;
            else
                ::close(fd);
        }
        if (m_listen < 0) return false;
        m_running = true;
        m_acceptor = std::thread([this] { AcceptLoop(); });
        return true;
    }
    // The exchange makes Stop run only once, so the destructor after an explicit Stop joins
    // nothing. The loop notices the flag within one 20 ms poll.
    void Stop() {
        if (!m_running.exchange(false)) return;
        m_acceptor.join();
        ::close(m_listen);
    }
    std::string Address() const { return m_address; }
    unsigned int Connections() const { return m_connections; }

private:
    // Polls in 20 ms steps so that Stop is seen. In after-first-bytes mode it waits up to 1 s for
    // the client's first write and reads one chunk before it closes.
    void AcceptLoop() {
        while (m_running) {
            pollfd watch = {m_listen, POLLIN, 0};
            if (::poll(&watch, 1, 20) <= 0) continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++m_connections;
            if (m_afterFirstBytes) {
                pollfd readable = {fd, POLLIN, 0};
                unsigned char chunk[256];
                if (::poll(&readable, 1, 1000) > 0) (void)::recv(fd, chunk, sizeof(chunk), 0);
            }
            ::close(fd);
        }
    }

    const bool m_afterFirstBytes;
    std::atomic<bool> m_running{false};
    // Atomic because the test thread reads the count while the acceptor thread raises it.
    std::atomic<unsigned int> m_connections{0};
    int m_listen = -1;
    std::string m_address;
    std::thread m_acceptor;
};

// Atomic because the status callback reads it on the connection's thread; it is null outside the
// storm test, so SendAtConnect then writes nothing.
std::atomic<Session*> g_sendingSession(nullptr);

// Writes a frame at every connect, as a client logging in does.
void SendAtConnect(unsigned long long session, QXSessionStatusType status) {
    // The status is logged before the write, so status counts do not depend on whether the write
    // succeeds.
    EventLog::OnStatus(session, status);
    Session* s = g_sendingSession;
    const unsigned char payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (status == SessionStatusConnected && s != nullptr)
        s->m_pServerConnection->SendDataPacket(qp::PacketLoginRequest, payload, sizeof(payload), false);
}

// With a 200 ms pause and a 1000 ms window, at most 1000 / 200 + 2 = 7 new connections may appear,
// whether the peer closes at accept or after the client's first write.
TEST(ConnectionStorm, ConnectionsThatEndAtOnceAreRetriedAtThePaceOfFailedRounds) {
    ASSERT_TRUE(QXInitAPI());
    const unsigned int kPauseMs = 200;
    const unsigned int kWindowMs = 1000;
    struct Case {
        const char* name;
        bool afterFirstBytes;
    };
    const Case cases[] = {{"closed at accept", false}, {"closed after the first bytes", true}};
    for (const Case& c : cases) {
        ClosingPeer peer(c.afterFirstBytes);
        ASSERT_TRUE(peer.Start()) << c.name;
        std::unique_ptr<Session> session(new Session(30000, 20, 20, 1000, 1000, kPauseMs));
        g_sendingSession = session.get();
        ASSERT_TRUE(session->InitSession(peer.Address(), "", 443, &SendAtConnect, false)) << c.name;
        ASSERT_TRUE(WaitUntil([&] { return peer.Connections() >= 1; })) << c.name;
        // The count is taken after the first connection, so only reconnections inside the window
        // are measured.
        const unsigned int first = peer.Connections();
        std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
        const unsigned int seen = peer.Connections() - first;
        // The session is destroyed before the global is cleared and before the unique_ptr frees
        // it.
        session->DestroySession();
        g_sendingSession = nullptr;
        // One connection per pause, with room for a slow scheduler; without
        // the pause this is thousands.
        EXPECT_LE(seen, kWindowMs / kPauseMs + 2) << c.name;
        EXPECT_GE(seen, 2u) << c.name << ": still reconnecting";
        peer.Stop();
    }
    QXShutdownAPI();
}

// The link lives 2200 ms, longer than the 2000 ms pause. After it drops, the next connection and
// its Connected status must come within 1000 ms: the pause holds back only links that lived less
// than the pause.
TEST_F(ConnectionTest, ConnectionThatLivedLongerThanThePauseComesBackAtOnce) {
    const unsigned int kPauseMs = 2000;
    session.reset(new Session(30000, 20, 20, 1000, 1000, kPauseMs));
    handle = session->Handle();
    ASSERT_TRUE(session->InitSession(peer.Address(), "", 443, &EventLog::OnStatus, false));
    ASSERT_TRUE(EventLog::Instance().WaitForStatusCount(handle, 1));
    ASSERT_TRUE(peer.WaitForConnections(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs + 200));
    peer.CloseCurrent();
    ASSERT_TRUE(EventLog::Instance().WaitForStatusCount(handle, 2));
    // Well inside the pause: the second connection was not held back.
    EXPECT_TRUE(peer.WaitForConnections(2, kPauseMs / 2));
    EXPECT_TRUE(EventLog::Instance().WaitForStatusCount(handle, 3, kPauseMs / 2));
}

}  // namespace
