// The simulated service driven over loopback TCP by a raw client: login
// checks, key switch, pushes, fault switches and hostile input.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Helpers.h"
#include "RivuzoVavev.h"
#include "SimService.h"
#include "SimWire.h"
#include "WireFormat.h"
#include "sim_test_client.h"

namespace {

namespace qp = QuorvexProtocol;
namespace lg = QuorvexProtocol::Login;
using simtest::Bytes;
using simtest::Frame;
using simtest::LoginParts;
using simtest::RawClient;

// Each helper call that reads waits up to this long; an expected read fails only after the full
// bound has passed.
const unsigned int kWaitMs = 5000;  // bound for what must happen
// Must be long enough for a wrongly sent frame to arrive, or the checks for silence would pass
// whether or not the service sent something.
const unsigned int kQuietMs = 200;  // window in which nothing may arrive
// GoodLogin sends these credentials and the service is configured with them. The failure cases
// make near misses from them, such as "trader2", "trade" and "s3cret".
const char kUser[] = "trader";
const char kPassword[] = "s3cret!";

// Each call builds an identical config, so GoodLogin can call it again to get the same api user id
// the service was started with.
sim::SimConfig TestConfig() {
    sim::SimConfig config;
    config.userId = kUser;
    config.password = kPassword;
    // Fills the api user id with 1, 2, 3 and so on, a pattern no case matches by accident. The
    // failure table flips bits in byte 15, so the id has at least 16 bytes.
    for (unsigned char i = 0; i < sizeof(config.apiUserId.bytes); ++i) config.apiUserId.bytes[i] = i + 1;
    // An interval of 0 means no server time pushes, as the interval test shows after
    // SetServerTimeIntervalMs(0). Tests that need pushes set 20 or 40 and restart the service.
    config.serverTimeIntervalMs = 0;
    return config;
}

// Builds a login that passes every check against TestConfig. The request id is echoed in the
// response, so tests use distinct ids such as 77 or 1000 to tell answers apart. The pending key
// stays at the LoginParts default unless a test sets a known one.
LoginParts GoodLogin(std::uint64_t requestId = 1) {
    LoginParts parts;
    parts.requestId = requestId;
    parts.userId = kUser;
    parts.password = kPassword;
    parts.apiUserId = TestConfig().apiUserId;
    return parts;
}

// Builds a zeroed payload of the request's fixed size with only the request id filled in. The
// service echoes that id in its answer, as the 4242 test checks.
Bytes SectorListRequest(std::uint64_t requestId) {
    Bytes payload(qp::SectorListRequest::kSize, 0);
    qp::PutU64(payload.data() + qp::SectorListRequest::kRequestIdOffset, requestId);
    return payload;
}

// at() throws on a payload too short to hold the code, so gtest reports a failure instead of
// reading past the end.
unsigned int CodeOf(const Frame& response) { return response.payload.at(lg::kResponseCodeOffset); }
// Unlike CodeOf, this reads eight bytes with no bounds check, so it relies on the frame holding a
// full login response.
std::uint64_t RequestIdOf(const Frame& response) {
    return qp::GetU64(response.payload.data() + lg::kResponseRequestIdOffset);
}

// Each test gets a fresh service on a free loopback address from SetUp. A test that needs other
// settings calls StartService again, and the reset destroys the previous service first.
class SimServiceTest : public ::testing::Test {
protected:
    // m_config is stored so that Connect later uses the same port the service was given. The
    // ASSERT inside this void helper returns only from the helper: the failure is recorded, but
    // the test body keeps running.
    void StartService(const sim::SimConfig& config = TestConfig()) {
        m_config = config;
        m_service.reset(new sim::SimService(config));
        ASSERT_TRUE(m_service->StartOnFreeLoopback());
    }
    void SetUp() override { StartService(); }

    // The address comes from the running service, because StartOnFreeLoopback picks it, while the
    // port comes from the stored config.
    void Connect(RawClient& client) { ASSERT_TRUE(client.Connect(m_service->Address(), m_config.port)); }

    // Logs in and returns the (plain) login response.
    Frame LogIn(RawClient& client, const LoginParts& parts = GoodLogin()) {
        // ASSERT_* cannot be used in a function that returns a value. Failures here are recorded
        // with EXPECT, and the default Frame is returned to the caller.
        Frame response;
        EXPECT_TRUE(client.SendLogin(parts));
        // Waits for a frame with the login response id, so a frame of another kind that arrives
        // first does not end the wait.
        EXPECT_TRUE(client.ReadFrameOf(qp::PacketLoginResponse, response, kWaitMs));
        return response;
    }

    sim::SimConfig m_config;
    std::unique_ptr<sim::SimService> m_service;
};

// ---------------------------------------------------------------- login

TEST_F(SimServiceTest, CorrectLoginIsAnsweredWithSuccessTimeAndText) {
    RawClient client;
    Connect(client);
    const Frame response = LogIn(client, GoodLogin(77));

    EXPECT_EQ(qp::PacketLoginResponse, response.packetId);
    // The answer comes back plain although the request went out encrypted, as the record checked
    // below shows.
    EXPECT_FALSE(response.Encrypted());
    ASSERT_EQ(lg::kResponseSize, response.payload.size());
    EXPECT_EQ(77u, RequestIdOf(response));
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseSuccess), CodeOf(response));
    // The server time comes from a real clock, so the test only checks that it converts to a
    // plausible year and month.
    const _QXTIME serverTime =
        Helpers::Int64ToQXTime(qp::GetU64(response.payload.data() + lg::kResponseServerTimeOffset));
    EXPECT_GE(serverTime.year, 2024);
    EXPECT_GE(serverTime.month, 1);
    // The text at kResponseDataOffset is NUL terminated. The check that the last byte is 0 keeps
    // that text inside the fixed response size.
    EXPECT_STREQ("QuorvexSim", reinterpret_cast<const char*>(response.payload.data() + lg::kResponseDataOffset));
    EXPECT_EQ(0, response.payload.back());

    // Waits until the service has counted the login, so the record read next already holds it.
    EXPECT_TRUE(m_service->WaitForLogins(1, kWaitMs));
    const std::vector<sim::ReceivedPacket> received = m_service->ReceivedPackets();
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(qp::PacketLoginRequest, received[0].packetId);
    EXPECT_TRUE(received[0].encrypted);
    // The service records the payload after deciphering it, so it equals the bytes
    // BuildLoginPayload produced before encryption.
    EXPECT_EQ(simtest::BuildLoginPayload(GoodLogin(77)), received[0].payload);
}

TEST_F(SimServiceTest, AfterLoginFlaggedFramesUseThePendingKeyBothWays) {
    RawClient client;
    Connect(client);
    LoginParts parts = GoodLogin();
    // A known 16-byte key lets the test decipher what the service sends after the login.
    parts.pendingKey = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(static_cast<unsigned int>(LoginResponseSuccess), CodeOf(LogIn(client, parts)));

    const Bytes pushed = {0xAB, 0xCD, 0xEF};
    // The last argument asks for an encrypted frame. After this login that means the pending key,
    // not the initial key.
    m_service->SendFrameToAll(qp::PacketServerTimeUpdate, pushed, true);
    Frame frame;
    ASSERT_TRUE(client.ReadFrame(frame, kWaitMs));
    EXPECT_TRUE(frame.Encrypted());
    EXPECT_EQ(pushed, simtest::Decipher(parts.pendingKey, frame.payload));

    const Bytes request = SectorListRequest(9);
    // The client enciphers its own request with the same pending key, so the key switch is checked
    // in both directions.
    ASSERT_TRUE(client.Send(simtest::EncryptedFrameBytes(qp::PacketSectorListRequest, request, parts.pendingKey)));
    ASSERT_TRUE(m_service->WaitForPackets(qp::PacketSectorListRequest, 1, kWaitMs));
    // back() is the latest record. It is the sector request, because the login was recorded before
    // it.
    const sim::ReceivedPacket received = m_service->ReceivedPackets().back();
    EXPECT_TRUE(received.encrypted);
    EXPECT_EQ(request, received.payload);
}

// The interval is set to 20 here so that a time push follows the login and the key used for pushes
// can be checked.
TEST_F(SimServiceTest, EncryptedResponsesUseTheInitialKeyForLoginThenThePendingKey) {
    sim::SimConfig config = TestConfig();
    config.serverTimeIntervalMs = 20;
    StartService(config);
    // With this switch on, the login response and later pushes are encrypted even though the
    // fixture does not ask for it.
    m_service->SetEncryptResponses(true);
    RawClient client;
    Connect(client);
    const LoginParts parts = GoodLogin(3);
    ASSERT_TRUE(client.SendLogin(parts));

    Frame frame;
    ASSERT_TRUE(client.ReadFrame(frame, kWaitMs));
    ASSERT_EQ(qp::PacketLoginResponse, frame.packetId);
    ASSERT_TRUE(frame.Encrypted());
    // The login response itself is under the initial key. The pending key applies only to frames
    // after it.
    const Bytes login = simtest::Decipher(simtest::InitialKey(), frame.payload);
    ASSERT_EQ(lg::kResponseSize, login.size());
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseSuccess), login[lg::kResponseCodeOffset]);

    ASSERT_TRUE(client.ReadFrameOf(qp::PacketServerTimeUpdate, frame, kWaitMs));
    ASSERT_TRUE(frame.Encrypted());
    // GoodLogin leaves pendingKey at its default, and SendLogin sent exactly those bytes, so the
    // same value deciphers the push.
    const Bytes time = simtest::Decipher(parts.pendingKey, frame.payload);
    ASSERT_EQ(qp::ServerTimeUpdate::kSize, time.size());
    EXPECT_GE(Helpers::Int64ToQXTime(qp::GetU64(time.data())).year, 2024);
}

TEST_F(SimServiceTest, DataRequestIsAnsweredAfterLogin) {
    RawClient client;
    Connect(client);
    LogIn(client);
    // Sent plain and answered plain, because the fixture's service does not encrypt responses.
    ASSERT_TRUE(client.Send(simtest::FrameBytes(qp::PacketSectorListRequest, SectorListRequest(4242))));
    Frame answer;
    ASSERT_TRUE(client.ReadFrameOf(qp::PacketSectorListResponse, answer, kWaitMs));
    EXPECT_FALSE(answer.Encrypted());
    // Only the header up to the record area is required. The number of records is not checked.
    ASSERT_GE(answer.payload.size(), qp::SectorListResponse::kRecordsOffset);
    EXPECT_EQ(4242u, qp::GetU64(answer.payload.data() + qp::SectorListResponse::kRequestIdOffset));
}

// spoilParts changes the fields before the payload is built, and spoilPayload edits the built
// bytes afterwards. Either may be a no-op.
struct LoginFailureCase {
    const char* name;
    std::function<void(LoginParts&)> spoilParts;
    std::function<void(Bytes&)> spoilPayload;
    QXLoginResponseType expected;
};

// No case in the table may succeed, which is why the final count of successful logins must be 0.
TEST_F(SimServiceTest, EachFailedCheckGetsItsCode) {
    const auto keep = [](Bytes&) {};
    const auto same = [](LoginParts&) {};
    // Most cases spoil one thing. The last three spoil two at once, so the expected code shows
    // which check runs first: request shape, then user id, then password, then api user id.
    const LoginFailureCase cases[] = {
        {"version", same, [](Bytes& p) { qp::PutU32(p.data() + lg::kVersionOffset, qp::kProtocolVersion - 1); },
         LoginResponseInvalidRequest},
        {"one byte short", same, [](Bytes& p) { p.pop_back(); }, LoginResponseInvalidRequest},
        {"one byte long", same, [](Bytes& p) { p.push_back(0); }, LoginResponseInvalidRequest},
        {"client identifier", same, [](Bytes& p) { p[lg::kClientIdOffset + 15] ^= 1; }, LoginResponseInvalidRequest},
        {"block length", same,
         [](Bytes& p) { qp::PutU16(p.data() + lg::kPasswordBlockLengthOffset, lg::kPasswordBlockSize - 8); },
         LoginResponseInvalidRequest},
        {"other user", [](LoginParts& l) { l.userId = "trader2"; }, keep, LoginResponseInvalidUserid},
        {"user prefix", [](LoginParts& l) { l.userId = "trade"; }, keep, LoginResponseInvalidUserid},
        {"user unit with a high byte", same, [](Bytes& p) { qp::PutU16(p.data() + lg::kUserIdOffset, 0xFF74); },
         LoginResponseInvalidUserid},
        {"password", [](LoginParts& l) { l.password = "s3cret"; }, keep, LoginResponseInvalidPassword},
        {"password block", same, [](Bytes& p) { p[lg::kHeaderSize + 20] ^= 0x40; }, LoginResponseInvalidPassword},
        {"api user id", [](LoginParts& l) { l.apiUserId.bytes[15] ^= 1; }, keep, LoginResponseLoginDenied},
        {"api user id under other R", same, [](Bytes& p) { p[lg::kRandomOffset] ^= 1; }, LoginResponseLoginDenied},
        {"user before password",
         [](LoginParts& l) {
             // Both the user id and the password are wrong, and the user id check wins.
             l.userId = "x";
             l.password = "y";
         },
         keep, LoginResponseInvalidUserid},
        {"password before api user id",
         [](LoginParts& l) {
             // Both the password and the api user id are wrong, and the password check wins.
             l.password = "y";
             l.apiUserId.bytes[0] ^= 1;
         },
         keep, LoginResponseInvalidPassword},
        {"shape before user", [](LoginParts& l) { l.userId = "x"; },
         [](Bytes& p) { qp::PutU32(p.data() + lg::kVersionOffset, 0); }, LoginResponseInvalidRequest},
    };
    // Each case uses a fresh connection, so one refused login cannot affect how the next is
    // handled.
    for (const LoginFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoginParts parts = GoodLogin(1000);
        c.spoilParts(parts);
        Bytes payload = simtest::BuildLoginPayload(parts);
        c.spoilPayload(payload);
        RawClient client;
        Connect(client);
        // The frame is built by hand rather than with SendLogin, so the edited payload goes out
        // under the initial key exactly as spoiled.
        ASSERT_TRUE(client.Send(simtest::EncryptedFrameBytes(qp::PacketLoginRequest, payload, simtest::InitialKey())));
        Frame response;
        ASSERT_TRUE(client.ReadFrame(response, kWaitMs));
        ASSERT_EQ(qp::PacketLoginResponse, response.packetId);
        // Even a refused login gets a response of the full fixed size.
        ASSERT_EQ(lg::kResponseSize, response.payload.size());
        EXPECT_EQ(static_cast<unsigned int>(c.expected), CodeOf(response));
        // Every case here can still be deciphered, so the service can read the request id and echo
        // it.
        EXPECT_EQ(1000u, RequestIdOf(response));
    }
    EXPECT_EQ(0u, m_service->SuccessfulLoginCount());
}

// Covers frames the service cannot decipher or parse as a login. All of them must still get a
// login response with the invalid request code.
TEST_F(SimServiceTest, LoginThatCannotBeReadIsAnInvalidRequest) {
    const Bytes good = simtest::BuildLoginPayload(GoodLogin(5));
    const struct {
        const char* name;
        Bytes frame;
        std::uint64_t requestId;
    } cases[] = {
        {"sent plain", simtest::FrameBytes(qp::PacketLoginRequest, good), 5},
        {"ragged cipher", simtest::FrameBytes(qp::PacketLoginRequest, Bytes(13, 0x77), qp::kFrameFlagEncrypted), 0},
        {"under another key", simtest::EncryptedFrameBytes(qp::PacketLoginRequest, good, Bytes(16, 0x99)), 0},
        {"empty", simtest::FrameBytes(qp::PacketLoginRequest, Bytes(), qp::kFrameFlagEncrypted), 0},
        {"only a request id",
         simtest::EncryptedFrameBytes(qp::PacketLoginRequest, Bytes(good.begin(), good.begin() + 8),
                                      simtest::InitialKey()),
         5},
    };
    // Each case gets its own connection, so one unreadable frame cannot disturb the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client;
        Connect(client);
        ASSERT_TRUE(client.Send(c.frame));
        Frame response;
        ASSERT_TRUE(client.ReadFrame(response, kWaitMs));
        ASSERT_EQ(qp::PacketLoginResponse, response.packetId);
        EXPECT_EQ(static_cast<unsigned int>(LoginResponseInvalidRequest), CodeOf(response));
        if (c.requestId != 0) {
            EXPECT_EQ(c.requestId, RequestIdOf(response));
        }
    }
}

// Both credentials are configured longer than the units the login carries, to show that the part
// beyond those units is ignored.
TEST_F(SimServiceTest, OnlyTheFirstTwentyUnitsOfLongCredentialsCount) {
    sim::SimConfig config = TestConfig();
    config.userId = "a-user-id-longer-than-twenty-units";
    config.password = "p\xE4ssw\xF6rd-longer-than-twenty";  // bytes above 0x7F widen to 0xFFxx
    StartService(config);
    LoginParts parts = GoodLogin();
    // The first kUserIdUnits units match the config and the text after them does not. Success
    // shows those later units are ignored.
    parts.userId = config.userId.substr(0, lg::kUserIdUnits) + "-and-anything-after";
    // The password is cut to exactly kPasswordUnits units. Its bytes above 0x7F must widen the
    // same way on both sides for it to match.
    parts.password = config.password.substr(0, lg::kPasswordUnits);
    RawClient client;
    Connect(client);
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseSuccess), CodeOf(LogIn(client, parts)));
}

TEST_F(SimServiceTest, ReLoginOnOneConnectionStartsAgainFromTheInitialKey) {
    RawClient client;
    Connect(client);
    LoginParts first = GoodLogin(1);
    first.pendingKey = Bytes(16, 0x11);
    LoginParts second = GoodLogin(2);
    second.pendingKey = Bytes(16, 0x22);
    // After this login the connection uses key 0x11, yet the next login must still be read under
    // the initial key, as the test name states.
    ASSERT_EQ(static_cast<unsigned int>(LoginResponseSuccess), CodeOf(LogIn(client, first)));
    const Frame again = LogIn(client, second);
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseSuccess), CodeOf(again));
    EXPECT_EQ(2u, RequestIdOf(again));

    const Bytes pushed = {7, 7, 7};
    // The push must decipher under the second key. That shows the second login replaced the first
    // key rather than being ignored.
    m_service->SendFrameToAll(qp::PacketServerTimeUpdate, pushed, true);
    Frame frame;
    ASSERT_TRUE(client.ReadFrame(frame, kWaitMs));
    EXPECT_EQ(pushed, simtest::Decipher(second.pendingKey, frame.payload));
}

// ---------------------------------------------------------------- data requests

TEST_F(SimServiceTest, DataRequestsWithoutASuccessfulLoginAreRecordedAndIgnored) {
    RawClient client;
    Connect(client);
    // Sent before any login. The request after the failed login is sent the same way.
    ASSERT_TRUE(client.Send(simtest::FrameBytes(qp::PacketSectorListRequest, SectorListRequest(1))));
    LoginParts wrong = GoodLogin();
    wrong.password = "nope";
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseInvalidPassword), CodeOf(LogIn(client, wrong)));
    ASSERT_TRUE(client.Send(simtest::FrameBytes(qp::PacketSectorListRequest, SectorListRequest(2))));

    // Both data requests are recorded, though neither may be answered.
    ASSERT_TRUE(m_service->WaitForPackets(qp::PacketSectorListRequest, 2, kWaitMs));
    Frame frame;
    // The login response was already consumed by LogIn, so any frame here would be an answer to a
    // data request.
    EXPECT_FALSE(client.ReadFrame(frame, kQuietMs));
}

// ---------------------------------------------------------------- framing and hostile input

TEST_F(SimServiceTest, LoginSentOneByteAtATimeIsRead) {
    RawClient client;
    Connect(client);
    const Bytes frame = simtest::EncryptedFrameBytes(qp::PacketLoginRequest, simtest::BuildLoginPayload(GoodLogin()),
                                                     simtest::InitialKey());
    // Sending one byte per write makes the service collect the header and payload across many
    // reads before it can handle the login.
    for (unsigned char byte : frame) ASSERT_TRUE(client.Send(Bytes{byte}));
    Frame response;
    ASSERT_TRUE(client.ReadFrame(response, kWaitMs));
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseSuccess), CodeOf(response));
}

// One write holds two whole logins and the start of a third frame. The whole frames must be
// answered in order, and the partial one must wait.
TEST_F(SimServiceTest, SeveralFramesInOneWriteAreAllHandledInOrder) {
    RawClient client;
    Connect(client);
    Bytes burst = simtest::EncryptedFrameBytes(qp::PacketLoginRequest, simtest::BuildLoginPayload(GoodLogin(1)),
                                               simtest::InitialKey());
    const Bytes second = simtest::EncryptedFrameBytes(qp::PacketLoginRequest, simtest::BuildLoginPayload(GoodLogin(2)),
                                                      simtest::InitialKey());
    burst.insert(burst.end(), second.begin(), second.end());
    const Bytes half = simtest::FrameBytes(qp::PacketSectorListRequest, SectorListRequest(3));
    // Only the first 10 bytes of the sector request are sent, so the frame is never complete and
    // must not be recorded.
    burst.insert(burst.end(), half.begin(), half.begin() + 10);
    ASSERT_TRUE(client.Send(burst));

    Frame response;
    ASSERT_TRUE(client.ReadFrame(response, kWaitMs));
    EXPECT_EQ(1u, RequestIdOf(response));
    ASSERT_TRUE(client.ReadFrame(response, kWaitMs));
    EXPECT_EQ(2u, RequestIdOf(response));
    EXPECT_TRUE(m_service->WaitForPackets(qp::PacketLoginRequest, 2, kWaitMs));
    EXPECT_FALSE(m_service->WaitForPackets(qp::PacketSectorListRequest, 1, kQuietMs));
}

TEST_F(SimServiceTest, MalformedFramesNeverStopTheService) {
    // The frame is just a header that announces one byte more than the protocol maximum, with no
    // payload behind it.
    Bytes oversized(qp::kFrameHeaderSize, 0);
    qp::PutU16(oversized.data(), qp::PacketSectorListRequest);
    qp::PutU32(oversized.data() + qp::kFrameLengthOffset, qp::kMaxPayloadLength + 1);
    // Far less than the client accepts, far more than any request: the
    // service drops it before buffering it.
    Bytes overRequestSize(qp::kFrameHeaderSize, 0);
    qp::PutU16(overRequestSize.data(), qp::PacketQuoteDbRequest);
    qp::PutU32(overRequestSize.data() + qp::kFrameLengthOffset, sim::kMaxRequestPayloadLength + 1);
    const struct {
        const char* name;
        Bytes bytes;
        // closes is true only for the two length-limit cases. Every other case must be dropped
        // with no reply while the connection stays open.
        bool closes;
    } cases[] = {
        {"announces more than the maximum", oversized, true},
        {"announces more than any request", overRequestSize, true},
        {"ragged cipher", simtest::FrameBytes(qp::PacketSectorListRequest, Bytes(5, 1), qp::kFrameFlagEncrypted),
         false},
        {"cipher under a wrong key",
         simtest::EncryptedFrameBytes(qp::PacketSectorListRequest, SectorListRequest(1), Bytes(16, 3)), false},
        {"unknown id", simtest::FrameBytes(999, Bytes(3, 0)), false},
        {"id 0", simtest::FrameBytes(0, Bytes()), false},
        {"a service id", simtest::FrameBytes(qp::PacketDuplicateLoginDisconnect, Bytes(8, 0)), false},
        {"half a header", Bytes{1, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client;
        Connect(client);
        // Logging in first means the malformed frames reach the path for data after login, not the
        // login handling.
        LogIn(client);
        ASSERT_TRUE(client.Send(c.bytes));
        if (c.closes) {
            EXPECT_TRUE(client.WaitForClose(kWaitMs));
        } else {
            Frame frame;
            EXPECT_FALSE(client.ReadFrame(frame, kQuietMs));
        }
    }
    // A login on a fresh connection after every case shows the service is still accepting and
    // answering.
    RawClient after;
    Connect(after);
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseSuccess), CodeOf(LogIn(after)));
}

TEST_F(SimServiceTest, ShortDataRequestsNeverStopTheService) {
    const std::uint16_t requests[] = {qp::PacketBarHistoryRequest,      qp::PacketTickHistoryRequest,
                                      qp::PacketMarketMoversDbRequest,  qp::PacketMarketMoversStreamRequest,
                                      qp::PacketQuoteDbRequest,         qp::PacketQuoteStreamRequest,
                                      qp::PacketMarketHolidaysRequest,  qp::PacketSectorListRequest,
                                      qp::PacketConstituentListRequest, qp::PacketTickHistoryOffsetRequest};
    RawClient client;
    Connect(client);
    LogIn(client);
    unsigned int sent = 0;
    for (std::uint16_t id : requests) {
        // The request id is eight bytes, so lengths 0, 1 and 7 are too short to hold it and 9
        // holds one byte past it. Every payload byte is 0xFF.
        for (std::size_t length : {0, 1, 7, 9}) {
            ASSERT_TRUE(client.Send(simtest::FrameBytes(id, Bytes(length, 0xFF))));
            ++sent;
        }
    }
    // Each request id must be recorded four times, once per length, so none of the short frames
    // was lost or stopped the reader.
    for (std::uint16_t id : requests) EXPECT_TRUE(m_service->WaitForPackets(id, 4, kWaitMs));
    // The extra record is the login request that came first.
    EXPECT_EQ(sent + 1, m_service->ReceivedPackets().size());
    RawClient after;
    Connect(after);
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseSuccess), CodeOf(LogIn(after)));
}

// ---------------------------------------------------------------- duplicate login

TEST_F(SimServiceTest, DuplicateLoginSendsTheNoticeToTheOlderConnectionAndClosesIt) {
    RawClient older;
    RawClient newer;
    Connect(older);
    LogIn(older);
    Connect(newer);
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseSuccess), CodeOf(LogIn(newer)));

    // The older connection gets the notice with an empty payload and is then closed.
    Frame notice;
    ASSERT_TRUE(older.ReadFrame(notice, kWaitMs));
    EXPECT_EQ(qp::PacketDuplicateLoginDisconnect, notice.packetId);
    EXPECT_TRUE(notice.payload.empty());
    EXPECT_TRUE(older.WaitForClose(kWaitMs));

    // A single raw byte is sent to all connections. Because the newer client reads exactly that
    // byte first, no notice was sent to it ahead of it.
    m_service->SendRawToAll(Bytes{9});
    Bytes raw;
    ASSERT_TRUE(newer.ReadBytes(1, raw, kWaitMs));  // no notice before it: the newer one stays
    EXPECT_EQ(Bytes{9}, raw);
    // Both logins are counted, though the older connection was dropped afterwards.
    EXPECT_EQ(2u, m_service->SuccessfulLoginCount());
}

TEST_F(SimServiceTest, FailedSecondLoginLeavesTheFirstStanding) {
    RawClient older;
    RawClient newer;
    Connect(older);
    LogIn(older);
    Connect(newer);
    LoginParts wrong = GoodLogin();
    wrong.password = "guess";
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseInvalidPassword), CodeOf(LogIn(newer, wrong)));
    Frame frame;
    // A refused login must not send the notice or disconnect the existing session. Both
    // connections stay open.
    EXPECT_FALSE(older.ReadFrame(frame, kQuietMs));
    EXPECT_EQ(2u, m_service->ActiveConnectionCount());
}

// ---------------------------------------------------------------- server time

TEST_F(SimServiceTest, ServerTimeIsPushedAtTheIntervalOnlyAfterLogin) {
    sim::SimConfig config = TestConfig();
    config.serverTimeIntervalMs = 40;
    StartService(config);
    RawClient client;
    Connect(client);
    Frame frame;
    // Before the login no push may arrive, even though the interval is set.
    EXPECT_FALSE(client.ReadFrame(frame, kQuietMs));  // not logged in: nothing

    // Taking the start time before the login makes it a lower bound for the time the three pushes
    // took.
    const auto start = std::chrono::steady_clock::now();  // before the login: a safe lower bound
    LogIn(client);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.ReadFrame(frame, kWaitMs));
        EXPECT_EQ(qp::PacketServerTimeUpdate, frame.packetId);
        EXPECT_FALSE(frame.Encrypted());
        ASSERT_EQ(qp::ServerTimeUpdate::kSize, frame.payload.size());
        const std::uint64_t packed = qp::GetU64(frame.payload.data() + qp::ServerTimeUpdate::kTimeOffset);
        // The top bits from kTagShift upward hold a 3-bit tag, and the packed value must carry the
        // PackedTime tag.
        EXPECT_EQ(RivuzoVavev::PackedTime::kTag, (packed >> RivuzoVavev::PackedTime::kTagShift) & 7u);
    }
    // Three pushes at a 40 ms interval take at least 120 ms, so the pushes are not sent faster
    // than the interval.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3 * 40));

    // Pushes may already be in flight when the interval drops to 0. The loop drains them until 100
    // ms pass with no frame, and only then is silence expected.
    m_service->SetServerTimeIntervalMs(0);
    while (client.ReadFrame(frame, 100)) {
    }
    EXPECT_FALSE(client.ReadFrame(frame, kQuietMs));
}

// ---------------------------------------------------------------- fault switches

TEST_F(SimServiceTest, SilentServiceRecordsEverythingAndAnswersNothing) {
    sim::SimConfig config = TestConfig();
    config.serverTimeIntervalMs = 20;
    StartService(config);
    // While silent, the service records requests but does not answer, count logins or push server
    // time, even with a 20 ms interval.
    m_service->SetSilent(true);
    RawClient client;
    Connect(client);
    ASSERT_TRUE(client.SendLogin(GoodLogin(1)));
    ASSERT_TRUE(m_service->WaitForPackets(qp::PacketLoginRequest, 1, kWaitMs));
    Frame frame;
    EXPECT_FALSE(client.ReadFrame(frame, kQuietMs));
    EXPECT_EQ(0u, m_service->SuccessfulLoginCount());
    // The record holds the full deciphered login request, although nothing was answered.
    EXPECT_EQ(lg::kRequestSize, m_service->ReceivedPackets().at(0).payload.size());

    // The connection stayed open while silent, so a new login on it is answered once the switch is
    // off.
    m_service->SetSilent(false);
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseSuccess), CodeOf(LogIn(client, GoodLogin(2))));
}

TEST_F(SimServiceTest, HeldAnswersGoOutInOrderOnRelease) {
    sim::SimConfig config = TestConfig();
    config.serverTimeIntervalMs = 20;
    StartService(config);
    m_service->SetHoldResponses(true);
    RawClient client;
    Connect(client);
    ASSERT_TRUE(client.SendLogin(GoodLogin(1)));
    ASSERT_TRUE(client.SendLogin(GoodLogin(2)));
    // Both logins are processed and counted while their answers are held back.
    ASSERT_TRUE(m_service->WaitForLogins(2, kWaitMs));
    Frame frame;
    EXPECT_FALSE(client.ReadFrame(frame, kQuietMs));  // no answer, and no push ahead of one

    // Releasing sends the held answers in arrival order, 1 then 2, and only then the first time
    // push.
    m_service->SetHoldResponses(false);
    ASSERT_TRUE(client.ReadFrame(frame, kWaitMs));
    EXPECT_EQ(qp::PacketLoginResponse, frame.packetId);
    EXPECT_EQ(1u, RequestIdOf(frame));
    ASSERT_TRUE(client.ReadFrame(frame, kWaitMs));
    EXPECT_EQ(qp::PacketLoginResponse, frame.packetId);
    EXPECT_EQ(2u, RequestIdOf(frame));
    EXPECT_TRUE(client.ReadFrameOf(qp::PacketServerTimeUpdate, frame, kWaitMs));
}

TEST_F(SimServiceTest, ResponseDelayHoldsEachAnswerBack) {
    // The fixture's service is used with a 300 ms delay on each answer.
    m_service->SetResponseDelayMs(300);
    RawClient client;
    Connect(client);
    // The start time is taken before sending, so elapsed time is at least the delay when the
    // answer arrives.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.SendLogin(GoodLogin()));
    Frame frame;
    ASSERT_TRUE(client.ReadFrame(frame, kWaitMs));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseSuccess), CodeOf(frame));
}

TEST_F(SimServiceTest, DropConnectionsClosesEveryOpenConnection) {
    RawClient first;
    RawClient second;
    Connect(first);
    LogIn(first);
    Connect(second);
    // Waits until the service has accepted both connections, so DropConnections has both to close.
    // The second one never logs in.
    ASSERT_TRUE(m_service->WaitForConnections(2, kWaitMs));

    m_service->DropConnections();
    EXPECT_TRUE(first.WaitForClose(kWaitMs));
    EXPECT_TRUE(second.WaitForClose(kWaitMs));
    EXPECT_EQ(0u, m_service->ActiveConnectionCount());
    // ActiveConnectionCount counts open connections and falls to 0. ConnectionCount keeps the 2
    // ever accepted.
    EXPECT_EQ(2u, m_service->ConnectionCount());

    RawClient again;
    Connect(again);
    // After the drop the service still accepts. The new connection is the only active one.
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseSuccess), CodeOf(LogIn(again)));
    EXPECT_EQ(1u, m_service->ActiveConnectionCount());
}

TEST_F(SimServiceTest, SendRawToAllReachesEveryOpenConnection) {
    RawClient first;
    RawClient second;
    Connect(first);
    Connect(second);
    ASSERT_TRUE(m_service->WaitForConnections(2, kWaitMs));
    const Bytes raw = {0xFF, 0xFF, 0x00, 0x01, 0x02};
    // Raw bytes go out with no frame header, so each client reads exactly these five bytes.
    m_service->SendRawToAll(raw);
    for (RawClient* client : {&first, &second}) {
        Bytes got;
        ASSERT_TRUE(client->ReadBytes(raw.size(), got, kWaitMs));
        EXPECT_EQ(raw, got);
    }
}

TEST_F(SimServiceTest, SendFrameToAllPlainArrivesAsGiven) {
    RawClient client;
    Connect(client);
    ASSERT_TRUE(m_service->WaitForConnections(1, kWaitMs));
    // false asks for a plain frame. The payload must arrive unchanged, with no encryption flag.
    m_service->SendFrameToAll(qp::PacketStreamRefreshUpdate, Bytes{1, 2, 3}, false);
    Frame frame;
    ASSERT_TRUE(client.ReadFrame(frame, kWaitMs));
    EXPECT_EQ(qp::PacketStreamRefreshUpdate, frame.packetId);
    EXPECT_FALSE(frame.Encrypted());
    EXPECT_EQ((Bytes{1, 2, 3}), frame.payload);
}

// ---------------------------------------------------------------- life cycle

TEST_F(SimServiceTest, StopReturnsWithASilentClientAndAWriteThatCannotFinish) {
    RawClient silent;
    RawClient stuck;  // never reads, so a large write to it cannot finish
    Connect(silent);
    // Three bytes are only part of a header, so the service is left waiting for the rest of a
    // frame.
    ASSERT_TRUE(silent.Send(Bytes{1, 0, 0}));
    Connect(stuck);
    ASSERT_TRUE(m_service->WaitForConnections(2, kWaitMs));
    // 64 MiB to a client that never reads cannot finish. The write and Stop run at the same time,
    // and Stop must not wait for the write to complete.
    auto writing = std::async(std::launch::async, [this] { m_service->SendRawToAll(Bytes(64 * 1024 * 1024, 0)); });
    auto stopping = std::async(std::launch::async, [this] { m_service->Stop(); });

    // Stop must return within the wait bound, and the blocked write must return as well.
    ASSERT_EQ(std::future_status::ready, stopping.wait_for(std::chrono::milliseconds(kWaitMs)));
    ASSERT_EQ(std::future_status::ready, writing.wait_for(std::chrono::milliseconds(kWaitMs)));
    EXPECT_TRUE(silent.WaitForClose(kWaitMs));
    EXPECT_EQ(0u, m_service->ActiveConnectionCount());
}

TEST_F(SimServiceTest, TwoServicesInOneProcessBindDifferentAddresses) {
    // A second service with the same config, started on its own free loopback address.
    sim::SimService other(TestConfig());
    ASSERT_TRUE(other.StartOnFreeLoopback());
    EXPECT_NE(m_service->Address(), other.Address());
    RawClient client;
    // Both services use the same configured port and differ only in address. Connecting to the
    // other one must reach it alone, as the two login counts show.
    ASSERT_TRUE(client.Connect(other.Address(), m_config.port));
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseSuccess), CodeOf(LogIn(client)));
    EXPECT_EQ(1u, other.SuccessfulLoginCount());
    EXPECT_EQ(0u, m_service->SuccessfulLoginCount());
}

TEST_F(SimServiceTest, AnAddressInUseCannotBeBoundTwiceButRebindsAfterStop) {
    sim::SimConfig config = TestConfig();
    // Takes the address the fixture's service is already bound to, with the same port.
    config.address = m_service->Address();
    sim::SimService second(config);
    EXPECT_FALSE(second.Start());

    RawClient client;
    Connect(client);
    LogIn(client);
    m_service->Stop();
    EXPECT_TRUE(second.Start());  // the closed connection's address is free again at once
    RawClient again;
    ASSERT_TRUE(again.Connect(second.Address(), config.port));
    EXPECT_EQ(static_cast<unsigned int>(LoginResponseSuccess), CodeOf(LogIn(again)));
}

TEST_F(SimServiceTest, StartTwiceIsRefusedAndStopTwiceIsHarmless) {
    // The fixture's service was already started in SetUp, so this second Start is refused.
    EXPECT_FALSE(m_service->Start());
    m_service->Stop();
    m_service->Stop();
    EXPECT_EQ(0u, m_service->ActiveConnectionCount());
}

}  // namespace
