// The login exchange: the request builder, the key sequence and the
// response reader.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Helpers.h"
#include "PumpMessage.h"
#include "QuorvexServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "ServerConnection.h"
#include "Session.h"
#include "WireFormat.h"
#include "core_test_support.h"

namespace {

namespace qp = QuorvexProtocol;
namespace login = QuorvexProtocol::Login;
using coretest::Bytes;
using coretest::EventLog;
using coretest::InitialKey;

// Text as the 16-bit units that QXCreateLoginRequest takes.
typedef std::vector<unsigned short> Units;

// Each char becomes one unit, and a zero unit is appended as the terminator. For example, "demo"
// gives 5 units.
Units Text(const std::string& text) {
    Units units(text.begin(), text.end());
    units.push_back(0);
    return units;
}

// What the login and server-time callbacks saw, in order.
struct Seen {
    std::string what;
    unsigned long long session;
    unsigned long long request;
    _QXLOGIN_RESPONSE response;
    _QXTIME time;
};
// Guards g_seen. Every read and write of it goes through this mutex.
std::mutex g_mutex;
std::vector<Seen> g_seen;

// The response structure is copied by value, so the checks do not depend on the pointer after the
// callback returns.
void OnLogin(unsigned long long session, unsigned long long request, _QXLOGIN_RESPONSE* response) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Seen seen = {"login", session, request, *response, {}};
    g_seen.push_back(seen);
}

void OnServerTime(_QXTIME* time) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Seen seen = {"time", 0, 0, {}, *time};
    g_seen.push_back(seen);
}

// Returns a copy taken under the lock, so callers can index into it freely.
std::vector<Seen> SeenSoFar() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_seen;
}

_QXTIME SampleTime() {
    // The structure is zero-initialised before the fields are set. The checks compare it byte for
    // byte with memcmp against what comes back from the response.
    _QXTIME time = {};
    time.year = 2024;
    time.month = 3;
    time.day = 15;
    time.hour = 14;
    time.minute = 30;
    time.second = 5;
    time.milliseconds = 250;
    return time;
}

// Builds a login answer of exactly kResponseSize bytes: the request id, the code, the server time
// encoded by QXTimeToInt64, and a data area.
Bytes LoginResponse(unsigned long long requestId, unsigned char code, const _QXTIME& serverTime) {
    Bytes payload(login::kResponseSize, 0);
    qp::PutU64(&payload[login::kResponseRequestIdOffset], requestId);
    payload[login::kResponseCodeOffset] = code;
    qp::PutU64(&payload[login::kResponseServerTimeOffset], Helpers::QXTimeToInt64(serverTime));
    // The data area holds the pattern i * 7 + 1, cut to a byte (1, 8, 15, ...). This lets a copy
    // at a wrong offset or of a wrong length be told apart.
    for (std::size_t i = 0; i < login::kResponseDataSize; ++i)
        payload[login::kResponseDataOffset + i] = static_cast<unsigned char>(i * 7 + 1);
    return payload;
}

// Decrypts size bytes into a buffer of the same size. It expects Decrypt to return exactly size,
// so these blocks must come back with no bytes removed.
Bytes Block(const unsigned char* key, std::size_t keySize, const unsigned char* data, std::size_t size) {
    Bytes plain(size);
    EXPECT_EQ(Helpers::Decrypt(key, static_cast<unsigned int>(keySize), data, static_cast<unsigned int>(size),
                               plain.data()),
              size);
    return plain;
}

class LoginTest : public ::testing::Test {
protected:
    // The Session is built directly, not through QXCreateSession. The server-time callback is
    // stored straight into its member.
    void SetUp() override {
        ASSERT_TRUE(QXInitAPI());
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_seen.clear();
        }
        session.reset(new Session(30000, 20, 20));
        handle = session->Handle();
        session->m_pfnServerTimeUpdateCallback = &OnServerTime;
    }
    void TearDown() override {
        // The session is destroyed before the library is shut down.
        session.reset();
        QXShutdownAPI();
    }

    unsigned long long Build(const std::string& user = "demo", const std::string& password = "demo",
                             QXLoginResponseCallbackFn callback = &OnLogin) {
        const Units u = Text(user), p = Text(password);
        // Returns the new request id, or 0 when nothing was built.
        return QXCreateLoginRequest(handle, u.data(), p.data(), callback);
    }

    void Answer(const Bytes& payload) {
        // An empty payload is posted as a null pointer with length 0. The tests read the outcome
        // right after this returns, so they rely on the packet being handled within the call.
        PumpMessage::PostPacket(handle, qp::PacketLoginResponse, payload.empty() ? nullptr : payload.data(),
                                static_cast<std::uint32_t>(payload.size()));
    }

    bool IsFiled(unsigned long long id) {
        Request request;
        // True while the request is still held in the session's request store.
        return session->m_pRequests->GetRequest(id, request);
    }

    // The 618 plain payload bytes of a filed login request.
    Bytes FiledPayload(unsigned long long id) {
        // Checks that the filed request is an encrypted login request before returning its plain
        // payload.
        Request request;
        EXPECT_TRUE(session->m_pRequests->GetRequest(id, request));
        EXPECT_TRUE(request.m_bEncrypt);
        EXPECT_EQ(request.m_packetId, qp::PacketLoginRequest);
        return request.m_vecPayload;
    }

    std::unique_ptr<Session> session;
    unsigned long long handle = 0;
};

// ---------------------------------------------------------------- builder and keys

TEST_F(LoginTest, KeyGoesFromEmptyToInitialOnBuildAndToPendingOnSuccessOnly) {
    // Before any build there is no session key.
    EXPECT_TRUE(session->GetSessionKey().empty());
    const unsigned long long failed = Build();
    // Building a request installs the initial key and draws a 16-byte pending key.
    EXPECT_EQ(session->GetSessionKey(), InitialKey());
    const Bytes firstPending = session->GetPendingSessionKey();
    ASSERT_EQ(firstPending.size(), qp::kSessionKeySize);

    // An invalid-password answer leaves the initial key in force.
    Answer(LoginResponse(failed, LoginResponseInvalidPassword, SampleTime()));
    EXPECT_EQ(session->GetSessionKey(), InitialKey()) << "a failed login keeps the initial key";

    const unsigned long long ok = Build();
    const Bytes pending = session->GetPendingSessionKey();
    // Each build draws a new pending key.
    EXPECT_NE(pending, firstPending);
    Answer(LoginResponse(ok, LoginResponseSuccess, SampleTime()));
    EXPECT_EQ(session->GetSessionKey(), pending);

    // A later build goes back to the initial key, even after a successful switch.
    Build();
    EXPECT_EQ(session->GetSessionKey(), InitialKey()) << "each build starts again from the initial key";
}

// Two logins built before the first answer: the pending key is the second
// one's, which the service takes only once it reads the second login. The
// first login's success leaves the initial key in force, under which the
// second login goes out and its answer is read; only that answer switches.
TEST_F(LoginTest, OnlyTheLoginThatDrewThePendingKeySwitchesToIt) {
    const unsigned long long first = Build();
    const unsigned long long second = Build();
    const Bytes pending = session->GetPendingSessionKey();
    // The first login succeeds, but its pending key was replaced by the second build's key, so no
    // switch happens.
    Answer(LoginResponse(first, LoginResponseSuccess, SampleTime()));
    EXPECT_EQ(session->GetSessionKey(), InitialKey());
    EXPECT_EQ(SeenSoFar().size(), 2u) << "the first login's callback and server time still come";
    Answer(LoginResponse(second, LoginResponseSuccess, SampleTime()));
    EXPECT_EQ(session->GetSessionKey(), pending);

    // Answered the other way round, the first login's late success keeps
    // the second one's key.
    const unsigned long long third = Build();
    const unsigned long long fourth = Build();
    const Bytes fourthPending = session->GetPendingSessionKey();
    Answer(LoginResponse(fourth, LoginResponseSuccess, SampleTime()));
    Answer(LoginResponse(third, LoginResponseSuccess, SampleTime()));
    // The fourth login's answer switches to its own pending key. The third login's later success
    // then changes nothing.
    EXPECT_EQ(session->GetSessionKey(), fourthPending);
}

TEST_F(LoginTest, RequestIdsComeFromTheSessionCounter) {
    // Ids start at 1 on a new session and rise by one per request.
    EXPECT_EQ(Build(), 1u);
    EXPECT_EQ(Build(), 2u);
    Session other(30000, 20, 20);
    const Units u = Text("a");
    // The same one-character text serves as both user and password. A null callback still yields a
    // built request.
    EXPECT_EQ(QXCreateLoginRequest(other.Handle(), u.data(), u.data(), nullptr), 1u) << "counted per session";
}

TEST_F(LoginTest, NothingIsBuiltWhileTheLibraryIsNotInitialised) {
    // While the library is shut down, a build returns 0, sets no key and files nothing.
    ASSERT_TRUE(QXShutdownAPI());
    EXPECT_EQ(Build(), 0u);
    EXPECT_TRUE(session->GetSessionKey().empty());
    EXPECT_EQ(session->m_pRequests->Count(), 0u);
    // The library is initialised again, so that TearDown's QXShutdownAPI has something to shut
    // down.
    ASSERT_TRUE(QXInitAPI());
}

TEST_F(LoginTest, FrameOnTheWireDecryptsToThePayloadByteForByte) {
    coretest::LoopbackPeer peer;
    ASSERT_TRUE(peer.Start());
    _QXGUID apiUserId;
    for (int i = 0; i < 16; ++i) apiUserId.bytes[i] = static_cast<unsigned char>(0xC0 + i);
    ASSERT_TRUE(QXSetAPIUserId(handle, &apiUserId));
    ASSERT_TRUE(session->InitSession(peer.Address(), "", 443, &EventLog::OnStatus, false));
    ASSERT_TRUE(coretest::WaitUntil([&] { return session->m_pServerConnection->IsConnected(); }));

    const unsigned long long id = Build("trader7", "hunter2");
    ASSERT_NE(id, 0u);
    const Bytes pending = session->GetPendingSessionKey();
    ASSERT_TRUE(QXSendRequest(handle, id, 30000, nullptr));
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketLoginRequest, 1));
    const coretest::ReceivedFrame frame = peer.FramesOf(qp::PacketLoginRequest)[0];
    // The session is destroyed before any check. A failing ASSERT below then cannot leave the
    // connection running.
    session->DestroySession();

    EXPECT_EQ(frame.flags, qp::kFrameFlagEncrypted);
    // 624 bytes on the wire decrypt under the initial key to the 618-byte payload.
    ASSERT_EQ(frame.payload.size(), 624u);
    Bytes p;
    ASSERT_EQ(Helpers::Decrypt(InitialKey().data(), 16, frame.payload.data(), 624, p), 618u);

    // Payload layout: u64 request id at 0, u32 4 at 8, 20 user-id units at 12, u16 64 at 52, and
    // the 16-byte library identifier at 54.
    EXPECT_EQ(qp::GetU64(&p[0]), id);
    EXPECT_EQ(qp::GetU32(&p[8]), 4u);
    const std::string user = "trader7";
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_EQ(qp::GetU16(&p[12 + 2 * i]), i < user.size() ? user[i] : 0) << "user id unit " << i;
    EXPECT_EQ(qp::GetU16(&p[52]), 64u);
    EXPECT_EQ(Bytes(p.begin() + 54, p.begin() + 70), Bytes(qp::kClientLibraryIdentifier, qp::kClientLibraryIdentifier + 16));
    // Bytes 70..86 are the key used to encrypt the API user id held in bytes 86..102.
    const unsigned char* r = &p[70];
    EXPECT_EQ(Block(r, 16, &p[86], 16), Bytes(apiUserId.bytes, apiUserId.bytes + 16));
    // Bytes 102..554 are all zero. The password block fills the last 64 bytes, 554..618.
    EXPECT_EQ(p[102], 0);
    for (std::size_t i = 103; i < 554; ++i) ASSERT_EQ(p[i], 0) << "header byte " << i;

    // The password block: [u32 56][password field][pending key][4 zeros]
    // under the 40-byte password field.
    unsigned char field[40] = {};
    const std::string password = "hunter2";
    for (std::size_t i = 0; i < password.size(); ++i) qp::PutU16(field + 2 * i, password[i]);
    const Bytes container = Block(field, 40, &p[554], 64);
    // The block splits as 4 + 40 + 16 + 4 = 64 bytes. The leading u32 56 is the field plus the
    // pending key, 40 + 16.
    EXPECT_EQ(qp::GetU32(&container[0]), 56u);
    EXPECT_EQ(Bytes(container.begin() + 4, container.begin() + 44), Bytes(field, field + 40));
    EXPECT_EQ(Bytes(container.begin() + 44, container.begin() + 60), pending);
    EXPECT_EQ(Bytes(container.begin() + 60, container.end()), Bytes(4, 0));

    // The filed payload is the same 618 bytes.
    EXPECT_EQ(FiledPayload(id), p);
}

// Both texts are cut at 20 units and no terminator is written. A 25-character user id therefore
// shows only its first 20 letters.
TEST_F(LoginTest, UserIdAndPasswordAreCutAtTwentyUnitsWithoutTerminator) {
    struct Case {
        std::string user;
        std::string password;
    };
    const Case cases[] = {
        {"abcdefghijklmnopqrst", "ABCDEFGHIJKLMNOPQRST"},           // exactly 20
        {"abcdefghijklmnopqrstuvwxy", "ABCDEFGHIJKLMNOPQRSTUVWXY"},  // 25
        {"u", ""},                                                   // empty password
    };
    for (const Case& c : cases) {
        const unsigned long long id = Build(c.user, c.password);
        const Bytes p = FiledPayload(id);
        for (std::size_t i = 0; i < 20; ++i) {
            // The expected unit is the char widened through unsigned char, or 0 once the text has
            // run out.
            const unsigned int expected = i < c.user.size() ? static_cast<unsigned char>(c.user[i]) : 0;
            ASSERT_EQ(qp::GetU16(&p[login::kUserIdOffset + 2 * i]), expected) << c.user << " unit " << i;
        }
        // If the user id spilled past its 40 bytes, it would overwrite this 64.
        EXPECT_EQ(qp::GetU16(&p[login::kPasswordBlockLengthOffset]), 64u) << "the user id does not run on";

        unsigned char field[40] = {};
        // The expected key field is built the same way: at most 20 units, with the rest left zero.
        for (std::size_t i = 0; i < 20 && i < c.password.size(); ++i) qp::PutU16(field + 2 * i, c.password[i]);
        const Bytes container = Block(field, 40, &p[login::kHeaderSize], 64);
        EXPECT_EQ(qp::GetU32(&container[0]), 56u) << "keyed with the password field of '" << c.password << "'";
        EXPECT_EQ(Bytes(container.begin() + 4, container.begin() + 44), Bytes(field, field + 40));
        EXPECT_EQ(Bytes(container.begin() + 44, container.begin() + 60), session->GetPendingSessionKey());
    }
}

TEST_F(LoginTest, NullTextsCountAsEmpty) {
    // Both texts are null, yet a request is still built.
    const unsigned long long id = QXCreateLoginRequest(handle, nullptr, nullptr, &OnLogin);
    ASSERT_NE(id, 0u);
    const Bytes p = FiledPayload(id);
    // The whole 40-byte user-id area is zero, the same as for an empty text.
    EXPECT_EQ(Bytes(p.begin() + login::kUserIdOffset, p.begin() + login::kPasswordBlockLengthOffset), Bytes(40, 0));
}

// ---------------------------------------------------------------- response reader

TEST_F(LoginTest, SuccessSwitchesTheKeyThenCallsLoginThenServerTime) {
    const unsigned long long id = Build();
    const Bytes pending = session->GetPendingSessionKey();
    const Bytes answer = LoginResponse(id, LoginResponseSuccess, SampleTime());
    Answer(answer);

    // The key has switched by the time the callbacks have run.
    EXPECT_EQ(session->GetSessionKey(), pending);
    const std::vector<Seen> seen = SeenSoFar();
    // Exactly two calls: the login callback first, then the server time.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].what, "login");
    EXPECT_EQ(seen[0].session, handle);
    EXPECT_EQ(seen[0].request, id);
    // Success comes through as loginResponse 1.
    EXPECT_EQ(seen[0].response.loginResponse, 1u);
    // The 255 data bytes are copied from the answer's data area.
    EXPECT_EQ(0, std::memcmp(seen[0].response.loginData, &answer[login::kResponseDataOffset], 255));
    const _QXTIME expected = SampleTime();
    EXPECT_EQ(0, std::memcmp(&seen[0].response.serverTime, &expected, sizeof(expected)));
    EXPECT_EQ(seen[1].what, "time");
    EXPECT_EQ(0, std::memcmp(&seen[1].time, &expected, sizeof(expected)));
    // An answered request is taken out of the store.
    EXPECT_FALSE(IsFiled(id));
}

TEST_F(LoginTest, FailureCodesPassThroughWithTheKeyUnchanged) {
    // The failure codes include 0 and 255, not only the named ones. Each one is passed through
    // unchanged.
    for (unsigned char code : {2, 3, 4, 5, 6, 0, 255}) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_seen.clear();
        }
        const unsigned long long id = Build();
        Answer(LoginResponse(id, code, SampleTime()));
        EXPECT_EQ(session->GetSessionKey(), InitialKey()) << int(code);
        const std::vector<Seen> seen = SeenSoFar();
        ASSERT_EQ(seen.size(), 2u) << int(code);
        EXPECT_EQ(seen[0].response.loginResponse, code);
        EXPECT_EQ(seen[1].what, "time") << "the server time is still reported";
        EXPECT_FALSE(IsFiled(id));
    }
}

TEST_F(LoginTest, ServerTimeWithAnotherTagIsAllZeros) {
    const unsigned long long id = Build();
    Bytes answer = LoginResponse(id, LoginResponseSuccess, SampleTime());
    // A zero in the server-time field is reported as an all-zero _QXTIME in both callbacks.
    qp::PutU64(&answer[login::kResponseServerTimeOffset], 0);
    Answer(answer);
    const std::vector<Seen> seen = SeenSoFar();
    ASSERT_EQ(seen.size(), 2u);
    const _QXTIME zero = {};
    EXPECT_EQ(0, std::memcmp(&seen[0].response.serverTime, &zero, sizeof(zero)));
    EXPECT_EQ(0, std::memcmp(&seen[1].time, &zero, sizeof(zero)));
}

TEST_F(LoginTest, AnswerForAnUnfiledRequestIsDropped) {
    const unsigned long long id = Build();
    // Once the request has been closed, its answer finds no filed request and is dropped without
    // any callback.
    ASSERT_TRUE(QXCloseRequest(handle, id));
    Answer(LoginResponse(id, LoginResponseSuccess, SampleTime()));
    EXPECT_TRUE(SeenSoFar().empty());
    EXPECT_EQ(session->GetSessionKey(), InitialKey());
}

void OnSectors(unsigned long long, _QXSECTORLIST_RECORD*, unsigned int) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Records only that the sector-list callback ran.
    g_seen.push_back(Seen{"sectors", 0, 0, {}, {}});
}

TEST_F(LoginTest, AnswerNamingADataRequestIsNotALoginAnswer) {
    Build();
    const unsigned long long data = QXCreateSectorListRequest(handle, &OnSectors);
    ASSERT_NE(data, 0u);
    // A login answer whose id belongs to a sector-list request is not treated as a login answer.
    // No callback runs, the data request stays filed and the key is unchanged.
    Answer(LoginResponse(data, LoginResponseSuccess, SampleTime()));
    EXPECT_TRUE(SeenSoFar().empty()) << "neither the data callback nor the server time is called";
    EXPECT_TRUE(IsFiled(data));
    EXPECT_EQ(session->GetSessionKey(), InitialKey());
}

// Throws an int, not a std::exception.
void ThrowingLogin(unsigned long long, unsigned long long, _QXLOGIN_RESPONSE*) { throw 7; }

TEST_F(LoginTest, ThrowingCallbackStillTakesItsRequestAway) {
    const unsigned long long id = Build("demo", "demo", &ThrowingLogin);
    // The test goes on after this call, so the exception must not escape Answer. The request is
    // still removed.
    Answer(LoginResponse(id, LoginResponseSuccess, SampleTime()));
    EXPECT_FALSE(IsFiled(id));
}

TEST_F(LoginTest, AnswerForARequestWithoutCallbackSwitchesNothing) {
    // Built without a callback, so the answer is not acted on.
    const unsigned long long id = Build("demo", "demo", nullptr);
    Answer(LoginResponse(id, LoginResponseSuccess, SampleTime()));
    EXPECT_TRUE(SeenSoFar().empty());
    EXPECT_EQ(session->GetSessionKey(), InitialKey());
    EXPECT_TRUE(IsFiled(id)) << "stays filed until its time-out or QXCloseRequest";
}

TEST_F(LoginTest, ShortAnswerIsDroppedWhateverItsLength) {
    const unsigned long long id = Build();
    const Bytes whole = LoginResponse(id, LoginResponseSuccess, SampleTime());
    // Every length from 0 up to one short of kResponseSize is tried. Length 0 is posted as a null
    // pointer.
    for (std::size_t length = 0; length < login::kResponseSize; ++length) {
        // A buffer of exactly this length, so a read past it is caught.
        const Bytes cut(whole.begin(), whole.begin() + length);
        Answer(cut);
        ASSERT_TRUE(SeenSoFar().empty()) << "length " << length;
    }
    // The short answers leave the request filed and the key unchanged, so the whole answer that
    // follows is still accepted.
    EXPECT_TRUE(IsFiled(id));
    EXPECT_EQ(session->GetSessionKey(), InitialKey());
    Answer(whole);
    EXPECT_EQ(SeenSoFar().size(), 2u) << "the whole answer is still read";
}

TEST_F(LoginTest, LongerAnswerIsReadAtItsFixedOffsets) {
    const unsigned long long id = Build();
    Bytes answer = LoginResponse(id, LoginResponseSuccess, SampleTime());
    // Ten extra bytes after the fixed layout are ignored. The fields are still read at their usual
    // offsets.
    answer.resize(answer.size() + 10, 0xEE);
    Answer(answer);
    ASSERT_EQ(SeenSoFar().size(), 2u);
    EXPECT_EQ(SeenSoFar()[0].response.loginResponse, 1u);
}

}  // namespace
