// A session against the simulated service, in-process: connection, login,
// key switch, reconnection, the dead-link monitor, the duplicate-login
// notice, and shutting down while no connection can be made.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvexServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "ServerConnection.h"
#include "Session.h"
#include "SimService.h"
#include "WireFormat.h"
#include "core_test_support.h"

namespace {

namespace qp = QuorvexProtocol;
using coretest::Bytes;
using coretest::InitialKey;
using coretest::WaitUntil;

// Time-out given to QXSendRequest for each login. OnLoginTimeout ignores it, so an expired login
// shows only as a missing "login" event in the journal.
const unsigned int kLoginTimeoutMs = 5000;
// Packet id for filler frames. The tests here only count the bytes such a frame brings, or use it
// to fill the write path, and expect no journal event from it.
const std::uint16_t kIgnoredPacketId = 30;

// Widens each byte of the text into one 16-bit unit and appends a terminating 0, the form
// QXCreateLoginRequest takes. "demo" becomes 'd','e','m','o',0, five units. Meant for ASCII text.
std::vector<unsigned short> Units(const std::string& text) {
    std::vector<unsigned short> units(text.begin(), text.end());
    units.push_back(0);
    return units;
}

// A fixed 16-byte id whose byte i is 0x10 + 3 * i, so 0x10, 0x13, 0x16 and so on up to 0x3D. SetUp
// gives it to the simulated service and NewSession gives it to each session, so both sides hold
// the same value.
_QXGUID ApiUserId() {
    _QXGUID id;
    for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<unsigned char>(0x10 + 3 * i);
    return id;
}

// Logs in at every status 3, as a client of the library does, and keeps
// what each session was told, in order.
class Journal {
public:
    // A function-local static, so every test and every callback thread reaches the one journal.
    // The library callbacks are plain functions with no context argument, which is why they go
    // through it.
    static Journal& Instance() {
        static Journal journal;
        return journal;
    }
    // Sets the credentials that the next connected statuses log in with, and forgets all events.
    // SetUp calls it before each test, and a test may call it again before starting a session with
    // other credentials.
    void Reset(const std::string& user, const std::string& password) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_user = Units(user);
        m_password = Units(password);
        m_events.clear();
        m_bytesAtConnect.clear();
    }
    // Returns a copy taken under the lock, so the caller can read it while callbacks keep
    // appending. operator[] adds an empty list for a session that has no events yet.
    std::vector<std::string> EventsOf(unsigned long long session) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events[session];
    }
    // Counts exact matches only, so "status3" is not matched by "status30". It works on the copy
    // from EventsOf, so the lock is not held while counting.
    std::size_t Count(unsigned long long session, const std::string& event) {
        std::size_t n = 0;
        for (const std::string& e : EventsOf(session)) n += e == event;
        return n;
    }
    // Polls until at least count matching events exist, so events that arrive after the awaited
    // one never make it fail. Returns false once timeoutMs runs out.
    bool WaitFor(unsigned long long session, const std::string& event, std::size_t count = 1,
                 unsigned int timeoutMs = 5000) {
        return WaitUntil([&] { return Count(session, event) >= count; }, timeoutMs);
    }
    // Received-byte totals read at each connected status, in arrival order across all sessions.
    // The reconnect test expects {0, 0}, one entry per connection.
    std::vector<unsigned long long> BytesAtConnect() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytesAtConnect;
    }

    // Records every status as "status<N>". Only a connected status goes on to send a login, which
    // is how each new connection, first or after a loss, logs in again.
    static void OnStatus(unsigned long long session, QXSessionStatusType status) {
        Journal& j = Instance();
        j.Add(session, "status" + std::to_string(status));
        if (status != SessionStatusConnected) return;
        {
            // Read before the login is sent, so it shows what the new connection had counted
            // before any answer arrived.
            std::lock_guard<std::mutex> lock(j.m_mutex);
            j.m_bytesAtConnect.push_back(QXGetSessionTotalRecvedByteCount(session));
        }
        // The credentials are copied under the lock and the lock is released before calling the
        // library. The journal's mutex is then never held while a library call may run another
        // callback that takes it.
        std::vector<unsigned short> user, password;
        {
            std::lock_guard<std::mutex> lock(j.m_mutex);
            user = j.m_user;
            password = j.m_password;
        }
        // A fresh login request for each connection. Its answer comes back through OnLogin and its
        // time-out through OnLoginTimeout.
        const unsigned long long request = QXCreateLoginRequest(session, user.data(), password.data(), &OnLogin);
        // A refused send is recorded, so a test waiting for "login1" can see why it never came.
        if (!QXSendRequest(session, request, kLoginTimeoutMs, &OnLoginTimeout)) j.Add(session, "login not sent");
    }
    // Records the answer's code as "login<code>". The tests treat "login1" as the successful login
    // and expect the credential errors as "login" followed by their code.
    static void OnLogin(unsigned long long session, unsigned long long, _QXLOGIN_RESPONSE* response) {
        Instance().Add(session, "login" + std::to_string(response->loginResponse));
    }
    static void OnLoginTimeout(unsigned long long) {}
    // A year below 2000 is recorded as "bad time". The encrypted-frames test uses this to catch a
    // push decoded with the wrong key.
    static void OnServerTime(_QXTIME* time) {
        // The server-time callback names no session: the dispatch scope does.
        Instance().Add(Session::CurrentDispatchSession(), time->year >= 2000 ? "time" : "bad time");
    }

private:
    // Appends under the lock. Each session's list keeps arrival order, which the tests compare
    // whole.
    void Add(unsigned long long session, const std::string& event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events[session].push_back(event);
    }

    std::mutex m_mutex;
    std::vector<unsigned short> m_user, m_password;
    // Keyed by session handle. Each list holds the events in the order the callbacks delivered
    // them.
    std::map<unsigned long long, std::vector<std::string>> m_events;
    // Shared by all sessions and filled only by OnStatus at connected statuses.
    std::vector<unsigned long long> m_bytesAtConnect;
};

class SessionSimTest : public ::testing::Test {
protected:
    // Each test starts the API afresh and resets the journal to the "demo" credentials that config
    // also gives the service, so a plain login succeeds.
    void SetUp() override {
        ASSERT_TRUE(QXInitAPI());
        Journal::Instance().Reset("demo", "demo");
        config.userId = "demo";
        config.password = "demo";
        config.apiUserId = ApiUserId();
        // Tests that need repeated server-time pushes set a positive interval, either before
        // StartSim or through SetServerTimeIntervalMs.
        config.serverTimeIntervalMs = 0;
    }
    void TearDown() override {
        // Sessions are destroyed first, while the service and the API still run. Then the service
        // is stopped, and last the API is shut down.
        for (auto& s : sessions) s->DestroySession();
        sessions.clear();
        if (sim) sim->Stop();
        sim.reset();
        QXShutdownAPI();
    }

    // Builds the service from config as it stands, so a test changes config before calling this.
    void StartSim() {
        sim.reset(new sim::SimService(config));
        ASSERT_TRUE(sim->StartOnFreeLoopback());
    }

    // A session with fast table threads and the given dead-link time-out.
    Session* NewSession(unsigned int deadLinkMs = 30000, unsigned int connectTimeoutMs = 1000,
                        unsigned int writeTimeoutMs = 10000) {
        // The fixture owns each session until TearDown, and the returned pointer stays valid until
        // then.
        sessions.emplace_back(new Session(deadLinkMs, 20, 20, connectTimeoutMs, writeTimeoutMs));
        Session* s = sessions.back().get();
        _QXGUID id = ApiUserId();
        // The same id SetUp gave the service. Server-time pushes go to the journal, which files
        // them under the session being dispatched.
        EXPECT_TRUE(QXSetAPIUserId(s->Handle(), &id));
        EXPECT_TRUE(QXSetServerTimeUpdateCallback(s->Handle(), &Journal::OnServerTime));
        return s;
    }

    // Gives the service's address as both primary and backup host. It waits for "time", the last
    // of the three events a successful start records, but returns even if the wait fails.
    Session* StartLoggedIn(unsigned int deadLinkMs = 30000) {
        Session* s = NewSession(deadLinkMs);
        EXPECT_TRUE(QXInitSession(s->Handle(), sim->Address().c_str(), sim->Address().c_str(), 443,
                                  &Journal::OnStatus, false));
        EXPECT_TRUE(Journal::Instance().WaitFor(s->Handle(), "time"));
        return s;
    }

    std::vector<std::string> Events(Session* s) { return Journal::Instance().EventsOf(s->Handle()); }

    sim::SimConfig config;
    std::unique_ptr<sim::SimService> sim;
    std::vector<std::unique_ptr<Session>> sessions;
};

// The wait inside StartLoggedIn already saw "time", so this one returns at once. The exact list
// then proves that nothing came before or between the three events.
TEST_F(SessionSimTest, ConnectsAndLogsIn) {
    StartSim();
    Session* s = StartLoggedIn();
    EXPECT_TRUE(Journal::Instance().WaitFor(s->Handle(), "time"));
    EXPECT_EQ(Events(s), (std::vector<std::string>{"status3", "login1", "time"}));
    // After a successful login the pending key has become the session key and differs from the
    // initial one. The received total equals exactly one login answer.
    EXPECT_EQ(s->GetSessionKey(), s->GetPendingSessionKey());
    EXPECT_NE(s->GetSessionKey(), InitialKey());
    EXPECT_EQ(sim->SuccessfulLoginCount(), 1u);
    EXPECT_EQ(QXGetSessionTotalRecvedByteCount(s->Handle()), qp::Login::kResponseSize);
}

TEST_F(SessionSimTest, WrongCredentialsGetTheirResponseCodes) {
    StartSim();
    struct Case {
        const char* user;
        const char* password;
        QXLoginResponseType code;
    };
    const Case cases[] = {
        {"demo", "wrong", LoginResponseInvalidPassword},
        {"nobody", "demo", LoginResponseInvalidUserid},
    };
    // The journal is reset before each session, so the next connected status logs in with the
    // case's credentials.
    for (const Case& c : cases) {
        Journal::Instance().Reset(c.user, c.password);
        Session* s = NewSession();
        ASSERT_TRUE(QXInitSession(s->Handle(), sim->Address().c_str(), "", 443, &Journal::OnStatus, false));
        const std::string expected = "login" + std::to_string(c.code);
        EXPECT_TRUE(Journal::Instance().WaitFor(s->Handle(), expected)) << c.user << "/" << c.password;
        // Server time still arrives after a refused login. The key stays the initial one because
        // no key switch follows a refused login.
        EXPECT_TRUE(Journal::Instance().WaitFor(s->Handle(), "time")) << "server time still reported";
        EXPECT_EQ(s->GetSessionKey(), InitialKey());
        // Destroyed inside the loop, so the next case starts with no other session connected.
        s->DestroySession();
    }
    EXPECT_EQ(sim->SuccessfulLoginCount(), 0u);
}

TEST_F(SessionSimTest, EncryptedFramesAfterLoginAreReadWithTheFreshKey) {
    StartSim();
    sim->SetEncryptResponses(true);
    Session* s = StartLoggedIn();
    ASSERT_NE(s->GetSessionKey(), InitialKey());
    // At this point the counter holds only the login answer, which was read under the initial key
    // before the switch.
    const unsigned long long before = QXGetSessionTotalRecvedByteCount(s->Handle());
    EXPECT_EQ(before, qp::Login::kResponseSize) << "the login answer itself came under the initial key";

    // Sends 56 bytes of 0x77, encrypted. The total must grow by exactly 56, which only a frame
    // deciphered whole can give.
    sim->SendFrameToAll(kIgnoredPacketId, Bytes(56, 0x77), true);
    EXPECT_TRUE(WaitUntil([&] { return QXGetSessionTotalRecvedByteCount(s->Handle()) >= before + 56; }));
    EXPECT_EQ(QXGetSessionTotalRecvedByteCount(s->Handle()), before + 56)
        << "deciphered whole: a wrong key would have given no payload";

    // Pushes every 100 ms now come encrypted too. Two "time" events and no "bad time" show that
    // they decode.
    sim->SetServerTimeIntervalMs(100);
    EXPECT_TRUE(Journal::Instance().WaitFor(s->Handle(), "time", 2)) << "encrypted pushes decode too";
    EXPECT_EQ(Journal::Instance().Count(s->Handle(), "bad time"), 0u);
}

TEST_F(SessionSimTest, DroppedConnectionComesBackEmptiedAndLogsInAgain) {
    StartSim();
    Session* s = StartLoggedIn();
    // A request is put straight into the table with a fresh id and no callback, so only its
    // presence can be tested after the reconnect.
    const unsigned long long pending = s->TakeNextRequestId();
    ASSERT_TRUE(s->m_pRequests->InsertRequest(
        pending, Request(qp::PacketQuoteDbRequest, pending, Bytes(16, 0), nullptr, false)));
    ASSERT_GT(QXGetSessionTotalRecvedByteCount(s->Handle()), 0u);

    // After the drop the session should record status1, connect again and log in again. The second
    // "time" marks the end of that cycle.
    sim->DropConnections();
    ASSERT_TRUE(Journal::Instance().WaitFor(s->Handle(), "time", 2));
    EXPECT_EQ(Events(s),
              (std::vector<std::string>{"status3", "login1", "time", "status1", "status3", "login1", "time"}));
    EXPECT_FALSE(QXCloseRequest(s->Handle(), pending)) << "the table was emptied at the new connection";
    // One entry per connected status, both 0: the counters restart with each connection.
    EXPECT_EQ(Journal::Instance().BytesAtConnect(), (std::vector<unsigned long long>{0, 0}))
        << "counters start again from 0";
    EXPECT_EQ(sim->SuccessfulLoginCount(), 2u);
}

TEST_F(SessionSimTest, MonitorClosesASilentLinkAndTheSessionReconnects) {
    // Pushes every 200 ms keep the 2000 ms dead-link time-out from firing while the service talks.
    config.serverTimeIntervalMs = 200;
    StartSim();
    Session* s = StartLoggedIn(2000);
    ASSERT_TRUE(Journal::Instance().WaitFor(s->Handle(), "time", 3));
    // With the service silent, only the monitor can end the link. A second "status3" within 10 s
    // shows it did, and the event before it must be status1. The new connection gets no login
    // answer, so "status3" stays last.
    sim->SetSilent(true);
    ASSERT_TRUE(Journal::Instance().WaitFor(s->Handle(), "status3", 2, 10000));
    const std::vector<std::string> events = Events(s);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "status1");
    EXPECT_TRUE(sim->WaitForConnections(2, 5000));
}

// A service that takes the connection and then says nothing, not even to
// the login, holds no session: the link is closed, the session connects
// again and logs in once the service answers. Whether an earlier link
// delivered makes no difference.
TEST_F(SessionSimTest, LinkThatNeverDeliversIsClosedAndTheSessionLogsInLater) {
    config.serverTimeIntervalMs = 200;
    StartSim();
    struct Case {
        const char* name;
        bool earlierLinkDelivered;
    };
    const Case cases[] = {{"first link silent", false}, {"link silent after one that delivered", true}};
    for (const Case& c : cases) {
        // A dead-link time of 1000 ms, so a silent link should be closed well within the 8 s waits
        // below.
        Session* s = NewSession(1000);
        // In this case one connection logs in first. The service then goes silent and drops it, so
        // the session's second connection is the silent one.
        if (c.earlierLinkDelivered) {
            ASSERT_TRUE(QXInitSession(s->Handle(), sim->Address().c_str(), "", 443, &Journal::OnStatus, false));
            ASSERT_TRUE(Journal::Instance().WaitFor(s->Handle(), "login1")) << c.name;
            sim->SetSilent(true);
            sim->DropConnections();
        } else {
            sim->SetSilent(true);
            ASSERT_TRUE(QXInitSession(s->Handle(), sim->Address().c_str(), "", 443, &Journal::OnStatus, false));
        }
        // Logins counted before the silence ends. One more must follow once the service answers
        // again.
        const std::size_t logins = Journal::Instance().Count(s->Handle(), "login1");
        // Connected statuses expected before the silent link is closed: one in the first case, two
        // when a delivered link was dropped first.
        const std::size_t connects = c.earlierLinkDelivered ? 2 : 1;
        ASSERT_TRUE(Journal::Instance().WaitFor(s->Handle(), "status3", connects)) << c.name;
        ASSERT_TRUE(Journal::Instance().WaitFor(s->Handle(), "status3", connects + 1, 8000))
            << c.name << ": the silent link was never closed";
        sim->SetSilent(false);
        EXPECT_TRUE(Journal::Instance().WaitFor(s->Handle(), "login1", logins + 1, 8000)) << c.name;
        s->DestroySession();
    }
}

TEST_F(SessionSimTest, DuplicateLoginEndsTheFirstSessionWithoutReconnecting) {
    StartSim();
    Session* first = StartLoggedIn();
    // A second login with the same credentials should end the first session with status2.
    Session* second = StartLoggedIn();
    ASSERT_TRUE(Journal::Instance().WaitFor(first->Handle(), "status2"));
    // Longer than a reconnect pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // After the pause, the first session's list must still end at status2, with no reconnect, and
    // the second session never sees status2.
    EXPECT_EQ(Events(first), (std::vector<std::string>{"status3", "login1", "time", "status2"}));
    EXPECT_EQ(Journal::Instance().Count(second->Handle(), "status2"), 0u);
    // Only the two original connections were made, and the first session's connection stays
    // closed.
    EXPECT_EQ(sim->ConnectionCount(), 2u);
    EXPECT_FALSE(first->m_pServerConnection->IsConnected());
}

TEST_F(SessionSimTest, OversizedFrameFromTheServiceMakesTheClientReconnect) {
    StartSim();
    Session* s = StartLoggedIn();
    // Sends a header only, announcing one byte more than kMaxPayloadLength. The session should
    // drop the link and reconnect without reading any payload.
    Bytes header(qp::kFrameHeaderSize, 0);
    qp::PutU16(&header[qp::kFrameIdOffset], qp::PacketQuoteDbResponse);
    qp::PutU32(&header[qp::kFrameLengthOffset], qp::kMaxPayloadLength + 1);
    sim->SendRawToAll(header);
    EXPECT_TRUE(Journal::Instance().WaitFor(s->Handle(), "time", 2));
    EXPECT_EQ(Events(s),
              (std::vector<std::string>{"status3", "login1", "time", "status1", "status3", "login1", "time"}));
}

TEST_F(SessionSimTest, WriteThatTheServiceNeverTakesEndsTheConnection) {
    // The service goes on pushing the time, so the link never looks dead:
    // only the bound on the write can end the wait.
    config.serverTimeIntervalMs = 100;
    StartSim();
    // Write time-out of 300 ms and connect time-out of 1000 ms. The 30000 ms dead-link time-out
    // cannot fire while the pushes arrive.
    Session* s = NewSession(30000, 1000, 300);
    ASSERT_TRUE(QXInitSession(s->Handle(), sim->Address().c_str(), "", 443, &Journal::OnStatus, false));
    ASSERT_TRUE(Journal::Instance().WaitFor(s->Handle(), "time", 2));
    // The service stops reading, so once both socket buffers are full the write below cannot
    // progress.
    sim->SetStopReading(true);

    const Bytes big(64 * 1024 * 1024, 0x5A);  // far more than both socket buffers hold
    // The send runs on its own thread, so the test can bound its wait at 5 s.
    std::future<bool> written = std::async(std::launch::async, [s, &big] {
        return s->m_pServerConnection->SendDataPacket(kIgnoredPacketId, big.data(),
                                                      static_cast<std::uint32_t>(big.size()), false);
    });
    const bool ended = written.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the write still holds the connection";
    // If the write never returned, destroying the session releases it, and the test ends after
    // cleaning up.
    if (!ended) s->DestroySession();  // releases the writer
    EXPECT_FALSE(written.get()) << "a frame cut short is no success";
    // Reading resumes before any return, so the service can take the next connection.
    sim->SetStopReading(false);
    if (!ended) return;

    // The loss path: status 1, then a new connection that logs in again.
    ASSERT_TRUE(Journal::Instance().WaitFor(s->Handle(), "login1", 2));
    const std::vector<std::string> events = Events(s);
    // From the first status1 on, exactly one connected status must follow, and the service must
    // have seen exactly two connections.
    const auto lost = std::find(events.begin(), events.end(), "status1");
    ASSERT_NE(lost, events.end());
    EXPECT_EQ(std::count(lost, events.end(), "status3"), 1);
    EXPECT_EQ(sim->ConnectionCount(), 2u);
}

TEST_F(SessionSimTest, PortAndBackupHostAreNotUsed) {
    StartSim();
    Session* s = NewSession();
    // Port 12345 and the backup host are passed, yet the session still reaches the service on the
    // primary address.
    ASSERT_TRUE(QXInitSession(s->Handle(), sim->Address().c_str(), "backup.invalid", 12345, &Journal::OnStatus,
                              false));
    EXPECT_TRUE(Journal::Instance().WaitFor(s->Handle(), "login1"));
}

TEST_F(SessionSimTest, WriteOnANeverStartedSessionReturnsFalse) {
    // Never started with QXInitSession, so it has no connection.
    Session* s = NewSession();
    const std::vector<unsigned short> demo = Units("demo");
    const unsigned long long id = QXCreateLoginRequest(s->Handle(), demo.data(), demo.data(), &Journal::OnLogin);
    ASSERT_NE(id, 0u);
    // Sending fails without a connection, yet the request stays in the table.
    EXPECT_FALSE(QXSendRequest(s->Handle(), id, 30000, nullptr));
    Request request;
    EXPECT_TRUE(s->m_pRequests->GetRequest(id, request)) << "stays filed";
}

// A listener whose accept queue is full: further connection attempts get no
// answer at all, like a host that swallows packets.
class SwallowingHost {
public:
    bool Start() {
        for (int attempt = 0; attempt < 200 && m_listen < 0; ++attempt) {
            m_address = "127.251." + std::to_string(attempt) + "." + std::to_string(1 + (::getpid() % 250));
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(443);
            ::inet_pton(AF_INET, m_address.c_str(), &sa.sin_addr);
            // A backlog of 0 plus four non-blocking connects that are never accepted fill the
            // queue, so later connects to this address get no reply.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(fd, 0) == 0) {
                m_listen = fd;
                for (int i = 0; i < 4; ++i) {
                    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    ::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
                    m_fillers.push_back(filler);
                }
            } else {
                ::close(fd);
            }
        }
        return m_listen >= 0;
    }
    // Fillers close first, then the listener. A start that never bound leaves m_listen at -1, so
    // only the fillers are closed.
    ~SwallowingHost() {
        for (int fd : m_fillers) ::close(fd);
        if (m_listen >= 0) ::close(m_listen);
    }
    std::string Address() const { return m_address; }

private:
    // Stays -1 until Start binds a listener.
    int m_listen = -1;
    std::string m_address;
    std::vector<int> m_fillers;
};

TEST_F(SessionSimTest, ShutDownWhileNoConnectionCanBeMadeReturnsPromptly) {
    StartSim();
    // The stopped service's address. Nothing listens there, so connects to it are refused.
    const std::string refusing = sim->Address();
    sim->Stop();  // nothing listens there any more
    SwallowingHost swallowing;
    ASSERT_TRUE(swallowing.Start());

    struct Case {
        const char* name;
        std::string host;
    };
    const Case cases[] = {
        {"refusing host", refusing},
        {"host that does not answer", swallowing.Address()},
        // Not a valid host name, so the lookup fails at once without asking a
        // name server, which a machine without network could leave hanging.
        {"unknown host name", "no such host"},
    };
    for (const Case& c : cases) {
        // A connect time-out far longer than the wait below: Stop must not
        // sit out the attempt.
        Session* s = NewSession(30000, 60000);
        ASSERT_TRUE(QXInitSession(s->Handle(), c.host.c_str(), "", 443, &Journal::OnStatus, false)) << c.name;
        // 300 ms lets the session's connect attempt begin before the shut-down is asked for.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The shut-down runs on another thread, so the test can limit its wait to 5 s.
        std::future<void> stopped = std::async(std::launch::async, [s] { QXShutdownSession(s->Handle()); });
        EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
        // Waits for the shut-down to end whatever happened, so the next case starts only after it.
        stopped.wait();
        // No connection was ever made, so no status was reported and nothing was counted.
        EXPECT_TRUE(Events(s).empty()) << c.name << ": no status without a connection";
        EXPECT_EQ(QXGetSessionTotalRecvedByteCount(s->Handle()), 0u);
    }
}

TEST_F(SessionSimTest, LifeCycleThroughTheExportedFunctions) {
    StartSim();
    // Created through the API, so the fixture does not hold it; it is destroyed at the end of the
    // test.
    const unsigned long long session = QXCreateSession();
    ASSERT_NE(session, 0u);
    _QXGUID id = ApiUserId();
    ASSERT_TRUE(QXSetAPIUserId(session, &id));
    QXShutdownSession(session);  // never started: stays usable
    EXPECT_EQ(QXGetSessionTotalRecvedByteCount(session), 0u);
    // Two start-and-shut-down rounds on the same handle. Each round logs in once more, and each
    // shut-down records one more status1.
    for (int start = 1; start <= 2; ++start) {
        ASSERT_TRUE(QXInitSession(session, sim->Address().c_str(), sim->Address().c_str(), 443, &Journal::OnStatus,
                                  false));
        EXPECT_TRUE(Journal::Instance().WaitFor(session, "login1", start));
        // No stream was asked for, so no updates are queued.
        EXPECT_EQ(QXGetSessionQueuedStreamUpdates(session), 0u);
        QXShutdownSession(session);
        EXPECT_EQ(Journal::Instance().Count(session, "status1"), static_cast<std::size_t>(start));
    }
    // Both rounds reached the service, so it counted two successful logins.
    QXDestroySession(session);
    EXPECT_EQ(sim->SuccessfulLoginCount(), 2u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- own callbacks

// A callback runs on one of the session's own threads: from there the
// session can be shut down or destroyed, but not started again, since the
// thread would have to wait for itself. A session destroyed there is freed
// by the last of its threads to end.
struct OwnCallbackProbe {
    // The handle OnTimeout destroys; that callback does not use its own argument.
    static std::atomic<unsigned long long> session;
    // Counts connected statuses. The post-increment lets only the first connected status through,
    // since only that call sees 0.
    static std::atomic<int> connects;
    // Raised when QXInitSession, called from inside the callback, fails; the test expects exactly
    // this once.
    static std::atomic<int> restartRefused;
    // Counts destructions made from callbacks. The test waits for 1, then for 2.
    static std::atomic<int> destroys;
    // The service address used for the restart attempt.
    static std::string host;

    // At the first connection, shuts its own session down and then tries to start it again from
    // the same thread; the refusal is counted.
    static void OnStatus(unsigned long long s, QXSessionStatusType status) {
        if (status != SessionStatusConnected || connects++ != 0) return;
        QXShutdownSession(s);
        if (!QXInitSession(s, host.c_str(), "", 443, &OnStatus, false)) ++restartRefused;
    }
    // Destroys the session from its own status callback at the first connection.
    static void DestroyAtConnect(unsigned long long s, QXSessionStatusType status) {
        if (status != SessionStatusConnected || connects++ != 0) return;
        QXDestroySession(s);
        ++destroys;
    }
    // Destroys the stored session from a request's time-out callback.
    static void OnTimeout(unsigned long long) {
        QXDestroySession(session);
        ++destroys;
    }
};
// Static members, reset at the start of the test, because the callbacks have nowhere else to keep
// state.
std::atomic<unsigned long long> OwnCallbackProbe::session{0};
std::atomic<int> OwnCallbackProbe::connects{0};
std::atomic<int> OwnCallbackProbe::restartRefused{0};
std::atomic<int> OwnCallbackProbe::destroys{0};
std::string OwnCallbackProbe::host;

TEST_F(SessionSimTest, OwnCallbacksCanShutTheSessionDownOrDestroyItButNotRestartIt) {
    StartSim();
    OwnCallbackProbe::host = sim->Address();
    OwnCallbackProbe::connects = 0;
    OwnCallbackProbe::restartRefused = 0;
    OwnCallbackProbe::destroys = 0;
    // The number of sessions alive before this test. Both sessions made here must be freed for the
    // count to return to it.
    const unsigned int sessionsBefore = Session::LiveCount();
    const unsigned long long handle = QXCreateSession();
    ASSERT_NE(handle, 0u);
    OwnCallbackProbe::session = handle;

    ASSERT_TRUE(QXInitSession(handle, OwnCallbackProbe::host.c_str(), "", 443, &OwnCallbackProbe::OnStatus, false));
    // First the connection, then the refused restart.
    ASSERT_TRUE(coretest::WaitUntil([] { return OwnCallbackProbe::connects.load() == 1; }));
    EXPECT_TRUE(coretest::WaitUntil([] { return OwnCallbackProbe::restartRefused.load() == 1; }));
    // The shut-down from the callback took effect: the one connection ends
    // and no second receiving thread connects again.
    EXPECT_TRUE(coretest::WaitUntil([this] { return sim->ActiveConnectionCount() == 0; }));
    // Once no connection is active, a further 300 ms with ConnectionCount still at 1 shows that
    // nothing connected again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sim->ConnectionCount(), 1u);

    // The session is alive: it starts again from this thread. A time-out
    // callback (on the session's watcher) destroys it: it stops, and is
    // freed once its threads have ended.
    ASSERT_TRUE(QXInitSession(handle, OwnCallbackProbe::host.c_str(), "", 443, &Journal::OnStatus, false));
    ASSERT_TRUE(Journal::Instance().WaitFor(handle, "status3"));
    // A request with no callback. With the service silent and a 1 ms time-out, its time-out
    // callback runs and destroys the session.
    const unsigned long long request = QXCreateSectorListRequest(handle, nullptr);
    ASSERT_NE(request, 0u);
    sim->SetSilent(true);
    QXSendRequest(handle, request, 1, &OwnCallbackProbe::OnTimeout);
    ASSERT_TRUE(coretest::WaitUntil([] { return OwnCallbackProbe::destroys.load() == 1; }));
    EXPECT_TRUE(coretest::WaitUntil([this] { return sim->ActiveConnectionCount() == 0; }));
    // LiveCount returning to its starting value shows the destroyed session was freed.
    EXPECT_TRUE(coretest::WaitUntil([&] { return Session::LiveCount() == sessionsBefore; })) << "never freed";
    sim->SetSilent(false);

    // Destroyed from its status callback, on its receiving thread.
    OwnCallbackProbe::connects = 0;
    // connects was reset, so DestroyAtConnect acts at this session's first connection.
    const unsigned long long other = QXCreateSession();
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(
        QXInitSession(other, OwnCallbackProbe::host.c_str(), "", 443, &OwnCallbackProbe::DestroyAtConnect, false));
    ASSERT_TRUE(coretest::WaitUntil([] { return OwnCallbackProbe::destroys.load() == 2; }));
    EXPECT_TRUE(coretest::WaitUntil([this] { return sim->ActiveConnectionCount() == 0; }));
    // The session destroyed on its receiving thread must be freed as well.
    EXPECT_TRUE(coretest::WaitUntil([&] { return Session::LiveCount() == sessionsBefore; })) << "never freed";
}

}  // namespace
