// The session's message pump: connection events, packets and time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "PumpMessage.h"
#include "QuorvexServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "Session.h"
#include "WireFormat.h"
#include "core_test_support.h"

namespace {

namespace qp = QuorvexProtocol;
using coretest::Bytes;
using coretest::EventLog;

// These are plain globals because the callbacks are bare function pointers with no context
// argument. SetUp resets all three before each test.
std::atomic<int> g_loginCalls(0);
std::atomic<unsigned long long> g_scopeSeen(0);
std::atomic<bool> g_throwFromCallbacks(false);

// Counts login callbacks, so a packet test can tell whether the login reader ran.
void OnLogin(unsigned long long, unsigned long long, _QXLOGIN_RESPONSE*) { ++g_loginCalls; }

// Takes the dispatch session first, so the scope test sees the value from inside the callback.
// When asked, it throws only after logging, so the containment test can check that the logged
// effect still happened.
void OnStatusRecordingScope(unsigned long long session, QXSessionStatusType status) {
    g_scopeSeen = Session::CurrentDispatchSession();
    EventLog::OnStatus(session, status);
    if (g_throwFromCallbacks) throw std::runtime_error("status callback failed");
}

void OnTimeoutRecordingScope(unsigned long long request) {
    g_scopeSeen = Session::CurrentDispatchSession();
    EventLog::OnTimeout(request);
    if (g_throwFromCallbacks) throw std::runtime_error("time-out callback failed");
}

// A zero-filled login answer of the full response size, with only the request id and the result
// code set, so a reader can find the filed request by its id.
Bytes LoginResponse(unsigned long long requestId, unsigned char code) {
    Bytes payload(qp::Login::kResponseSize, 0);
    qp::PutU64(&payload[qp::Login::kResponseRequestIdOffset], requestId);
    payload[qp::Login::kResponseCodeOffset] = code;
    return payload;
}

// Fills the four slots directly rather than through the typed Post helpers, so tests can send
// kinds and slot layouts those helpers would never write.
void PostRaw(unsigned long long session, void* m0, void* m1 = nullptr, void* m2 = nullptr, void* m3 = nullptr) {
    void* message[PumpMessage::kSlots] = {m0, m1, m2, m3};
    PumpMessage::Post(session, message);
}

class PumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QXInitAPI());
        EventLog::Instance().Clear();
        g_loginCalls = 0;
        g_scopeSeen = 0;
        g_throwFromCallbacks = false;
        // A fresh session for each test, so filed requests, ids and logged statuses never carry
        // over between tests.
        session.reset(new Session(30000, 20, 20));
        handle = session->Handle();
        // The status callback is set directly on the session. Tests that want no report clear it
        // again.
        session->m_pfnSessionStatusCallback = &OnStatusRecordingScope;
    }
    void TearDown() override {
        // The session is destroyed while the library is still initialised; only then is the
        // library shut down.
        session.reset();
        QXShutdownAPI();
    }

    // Files a plain request of the given packet id; nothing is written.
    unsigned long long File(qp::PacketId packetId, void* callback = nullptr) {
        // Puts the request straight into the table with its id in the first eight payload bytes.
        // The pump tests only need something filed under a known id and packet id.
        const unsigned long long id = session->TakeNextRequestId();
        Bytes payload(16, 0);
        qp::PutU64(payload.data(), id);
        EXPECT_TRUE(session->m_pRequests->InsertRequest(id, Request(packetId, id, payload, callback, false)));
        return id;
    }

    std::unique_ptr<Session> session;
    unsigned long long handle = 0;
};

TEST_F(PumpTest, ConnectedEmptiesTheTableThenReportsStatus3) {
    const unsigned long long a = File(qp::PacketQuoteDbRequest);
    File(qp::PacketBarHistoryRequest);
    // Marking the request in transit lets the test check that a connection clears the per-packet
    // transit count as well as the table.
    ASSERT_TRUE(session->m_pRequests->AcquireTransit(a));
    ASSERT_EQ(session->m_pRequests->InTransitCount(qp::PacketQuoteDbRequest), 1);

    PumpMessage::PostConnected(handle);
    EXPECT_EQ(session->m_pRequests->Count(), 0u);
    EXPECT_EQ(session->m_pRequests->InTransitCount(qp::PacketQuoteDbRequest), 0);
    EXPECT_EQ(EventLog::Instance().StatusesOf(handle), std::vector<unsigned int>{SessionStatusConnected});
}

TEST_F(PumpTest, DisconnectedReportsTheStatusItCarries) {
    // Each disconnection reports the status its message carries, unchanged, one report per message
    // in posting order.
    const unsigned long long kept = File(qp::PacketQuoteDbRequest);
    PumpMessage::PostDisconnected(handle, SessionStatusDisconnected);
    PumpMessage::PostDisconnected(handle, SessionStatusDisconnectedDuplicateLogin);
    EXPECT_EQ(EventLog::Instance().StatusesOf(handle),
              (std::vector<unsigned int>{SessionStatusDisconnected, SessionStatusDisconnectedDuplicateLogin}));
    Request request;
    EXPECT_TRUE(session->m_pRequests->GetRequest(kept, request)) << "a loss leaves the table alone";
}

TEST_F(PumpTest, StatusWithoutCallbackIsNotReported) {
    // With no callback set, both events pass without a report and without failing.
    session->m_pfnSessionStatusCallback = nullptr;
    PumpMessage::PostConnected(handle);
    PumpMessage::PostDisconnected(handle, SessionStatusDisconnected);
    EXPECT_TRUE(EventLog::Instance().StatusesOf(handle).empty());
}

TEST_F(PumpTest, PacketsGoToTheReaderOfTheirIdOnly) {
    struct Case {
        std::uint16_t packetId;
        int loginCalls;
    };
    // The same login answer under different ids: only id 2 is a login
    // response; 1 and 3 are request ids, 29 and above are unknown.
    const Case cases[] = {{1, 0}, {3, 0}, {29, 0}, {0, 0}, {0xFFFF, 0}, {2, 1}};
    for (const Case& c : cases) {
        g_loginCalls = 0;
        // A new request for each case, so a login answer consumed in one case cannot hide the
        // result of the next.
        const unsigned long long id = File(qp::PacketLoginRequest, reinterpret_cast<void*>(&OnLogin));
        const Bytes payload = LoginResponse(id, LoginResponseInvalidPassword);
        PumpMessage::PostPacket(handle, c.packetId, payload.data(), static_cast<std::uint32_t>(payload.size()));
        EXPECT_EQ(g_loginCalls, c.loginCalls) << "packet id " << c.packetId;
        Request request;
        // The request stays filed exactly when the login reader did not run. When it does run, it
        // calls back and removes the request.
        EXPECT_EQ(session->m_pRequests->GetRequest(id, request), c.loginCalls == 0) << "packet id " << c.packetId;
    }
}

TEST_F(PumpTest, DuplicateLoginNoticeReportsStatus2) {
    // This notice carries no payload. Null with length zero is enough for the duplicate-login
    // status to be reported.
    PumpMessage::PostPacket(handle, qp::PacketDuplicateLoginDisconnect, nullptr, 0);
    EXPECT_EQ(EventLog::Instance().StatusesOf(handle),
              std::vector<unsigned int>{SessionStatusDisconnectedDuplicateLogin});
}

TEST_F(PumpTest, TimeoutCallsTheCallbackThenRemovesTheRequest) {
    const unsigned long long withCallback = File(qp::PacketQuoteDbRequest);
    const unsigned long long silent = File(qp::PacketQuoteDbRequest);
    // The request with a callback is logged once. The one posted with a null callback is removed
    // silently, so the table ends empty either way.
    PumpMessage::PostTimeout(handle, withCallback, &OnTimeoutRecordingScope);
    PumpMessage::PostTimeout(handle, silent, nullptr);
    EXPECT_EQ(EventLog::Instance().Timeouts(), std::vector<unsigned long long>{withCallback});
    EXPECT_EQ(session->m_pRequests->Count(), 0u);
}

// The watcher posts what it saw expire; by the time the pump runs, the
// request may have been answered, closed or forgotten by a reconnection.
// Such a request has had its answer (or is promised none): no time-out.
TEST_F(PumpTest, TimeoutOfARequestNoLongerFiledIsNotReported) {
    const unsigned long long closed = File(qp::PacketQuoteDbRequest);
    const unsigned long long forgotten = File(qp::PacketQuoteDbRequest);
    // One request is removed outright and the other is dropped by the connection event, so neither
    // id is filed when its time-out arrives.
    ASSERT_TRUE(session->m_pRequests->RemoveRequest(closed));
    PumpMessage::PostConnected(handle);  // a new connection forgets what is filed
    PumpMessage::PostTimeout(handle, closed, &OnTimeoutRecordingScope);
    PumpMessage::PostTimeout(handle, forgotten, &OnTimeoutRecordingScope);
    EXPECT_TRUE(EventLog::Instance().Timeouts().empty());
}

TEST_F(PumpTest, KindsOtherThanOneToFourAreIgnored) {
    File(qp::PacketQuoteDbRequest);
    // Every slot holds a valid pointer, so only the kind can decide. The kinds 0, 5 and all-ones
    // must change neither the table nor the log.
    for (unsigned int kind : {0u, 5u, 0xFFFFFFFFu}) {
        unsigned int status = SessionStatusDisconnected;
        unsigned long long id = 1;
        PostRaw(handle, &kind, &status, &id, &status);
    }
    EXPECT_EQ(session->m_pRequests->Count(), 1u);
    EXPECT_TRUE(EventLog::Instance().StatusesOf(handle).empty());
}

TEST_F(PumpTest, NothingHappensWhileTheLibraryIsNotInitialised) {
    const unsigned long long login = File(qp::PacketLoginRequest, reinterpret_cast<void*>(&OnLogin));
    const unsigned long long other = File(qp::PacketQuoteDbRequest);
    // After shutdown, each of the four kinds is posted once with valid content. None may touch the
    // table, the log or the login callback.
    ASSERT_TRUE(QXShutdownAPI());

    PumpMessage::PostConnected(handle);
    PumpMessage::PostDisconnected(handle, SessionStatusDisconnected);
    const Bytes payload = LoginResponse(login, LoginResponseSuccess);
    PumpMessage::PostPacket(handle, qp::PacketLoginResponse, payload.data(),
                            static_cast<std::uint32_t>(payload.size()));
    PumpMessage::PostTimeout(handle, other, &OnTimeoutRecordingScope);

    EXPECT_EQ(session->m_pRequests->Count(), 2u);
    EXPECT_TRUE(EventLog::Instance().StatusesOf(handle).empty());
    EXPECT_TRUE(EventLog::Instance().Timeouts().empty());
    EXPECT_EQ(g_loginCalls, 0);
    // The library is initialised again so that TearDown's shutdown meets an initialised library.
    ASSERT_TRUE(QXInitAPI());
}

TEST_F(PumpTest, CallbacksRunInsideTheSessionsDispatchScope) {
    // Outside any dispatch the current dispatch session is 0. Inside a status or time-out callback
    // it is the session's handle, and it goes back to 0 afterwards.
    EXPECT_EQ(Session::CurrentDispatchSession(), 0u);
    PumpMessage::PostConnected(handle);
    EXPECT_EQ(g_scopeSeen, handle);
    g_scopeSeen = 0;
    const unsigned long long id = File(qp::PacketQuoteDbRequest);
    PumpMessage::PostTimeout(handle, id, &OnTimeoutRecordingScope);
    EXPECT_EQ(g_scopeSeen, handle);
    EXPECT_EQ(Session::CurrentDispatchSession(), 0u);
}

TEST_F(PumpTest, CallbackThatThrowsIsContained) {
    // Both callbacks throw after logging. The connection must still empty the table, and the
    // time-out must still remove its request. The dispatch scope must be reset even though the
    // callback was left by an exception.
    g_throwFromCallbacks = true;
    const unsigned long long id = File(qp::PacketQuoteDbRequest);
    EXPECT_NO_THROW(PumpMessage::PostConnected(handle));
    const unsigned long long later = File(qp::PacketQuoteDbRequest);
    EXPECT_NO_THROW(PumpMessage::PostTimeout(handle, later, &OnTimeoutRecordingScope));
    Request request;
    EXPECT_FALSE(session->m_pRequests->GetRequest(later, request)) << "removed although its callback threw";
    EXPECT_FALSE(session->m_pRequests->GetRequest(id, request));
    EXPECT_EQ(Session::CurrentDispatchSession(), 0u);
}

TEST_F(PumpTest, NullMessageOrSessionIsIgnored) {
    // Three messages must each be dropped without reaching the status callback: a zero message, a
    // message whose kind slot is null, and a message addressed to session 0.
    QXRedirectPumpMessage(handle, 0, 0);
    void* empty[PumpMessage::kSlots] = {nullptr, nullptr, nullptr, nullptr};
    PumpMessage::Post(handle, empty);
    unsigned int kind = PumpMessage::KindConnected;
    PostRaw(0, &kind);
    EXPECT_TRUE(EventLog::Instance().StatusesOf(handle).empty());
}

// The typed readers read each slot with the type its Post function writes,
// and refuse a message whose needed slots are null.
TEST(PumpMessageReaders, ReadTheSlotsTheWritersFill) {
    unsigned int kind = PumpMessage::KindPacket;
    std::uint16_t packetId = qp::PacketQuoteDbResponse;
    unsigned char payload[3] = {1, 2, 3};
    std::uint32_t length = sizeof payload;
    void* packetMessage[PumpMessage::kSlots] = {&kind, &packetId, payload, &length};
    // A message is the address of its slot array passed as an integer, and the readers take it in
    // that form.
    const unsigned long long message = reinterpret_cast<unsigned long long>(&packetMessage[0]);
    unsigned int readKind = 0;
    ASSERT_TRUE(PumpMessage::ReadKind(message, readKind));
    EXPECT_EQ(readKind, static_cast<unsigned int>(PumpMessage::KindPacket));
    PumpMessage::Packet packet = {};
    ASSERT_TRUE(PumpMessage::ReadPacket(message, packet));
    EXPECT_EQ(packet.packetId, qp::PacketQuoteDbResponse);
    EXPECT_EQ(packet.payload, payload);
    EXPECT_EQ(packet.length, 3u);
    // With the payload slot null the length reads as 0, even though the length slot still holds 3.
    // Once the length slot is null as well, the packet is refused.
    packetMessage[2] = nullptr;
    ASSERT_TRUE(PumpMessage::ReadPacket(message, packet));
    EXPECT_EQ(packet.length, 0u) << "no payload, no length";
    packetMessage[3] = nullptr;
    EXPECT_FALSE(PumpMessage::ReadPacket(message, packet));

    unsigned int status = SessionStatusDisconnectedDuplicateLogin;
    void* statusMessage[PumpMessage::kSlots] = {&kind, &status, nullptr, nullptr};
    QXSessionStatusType readStatus = SessionStatusConnected;
    // The status is read from slot 1, and a null slot 1 refuses the message.
    ASSERT_TRUE(PumpMessage::ReadDisconnected(reinterpret_cast<unsigned long long>(&statusMessage[0]), readStatus));
    EXPECT_EQ(readStatus, SessionStatusDisconnectedDuplicateLogin);
    statusMessage[1] = nullptr;
    EXPECT_FALSE(PumpMessage::ReadDisconnected(reinterpret_cast<unsigned long long>(&statusMessage[0]), readStatus));

    unsigned long long requestId = 77;
    void* timeoutMessage[PumpMessage::kSlots] = {&kind, &requestId, reinterpret_cast<void*>(&OnTimeoutRecordingScope),
                                                 nullptr};
    PumpMessage::Timeout timeout = {};
    ASSERT_TRUE(PumpMessage::ReadTimeout(reinterpret_cast<unsigned long long>(&timeoutMessage[0]), timeout));
    EXPECT_EQ(timeout.requestId, 77u);
    EXPECT_EQ(timeout.callback, &OnTimeoutRecordingScope);
    // A null slot 3 reads as kAnySending, while a set slot 3 is read as the sending number. Slot
    // 1, the request id, is required.
    EXPECT_EQ(timeout.sending, PumpMessage::kAnySending) << "no sending named";
    unsigned long long sending = 3;
    timeoutMessage[3] = &sending;
    ASSERT_TRUE(PumpMessage::ReadTimeout(reinterpret_cast<unsigned long long>(&timeoutMessage[0]), timeout));
    EXPECT_EQ(timeout.sending, 3u);
    timeoutMessage[1] = nullptr;
    EXPECT_FALSE(PumpMessage::ReadTimeout(reinterpret_cast<unsigned long long>(&timeoutMessage[0]), timeout));

    // ReadKind refuses both a zero message and a message whose kind slot is null.
    EXPECT_FALSE(PumpMessage::ReadKind(0, readKind));
    void* noKind[PumpMessage::kSlots] = {nullptr, &status, nullptr, nullptr};
    EXPECT_FALSE(PumpMessage::ReadKind(reinterpret_cast<unsigned long long>(&noKind[0]), readKind));
}

}  // namespace
