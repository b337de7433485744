// Stream requests sent while a login is under way, against the simulated
// service: the service counts what a connection sends after its login
// request, and the renewal after the login sends every recorded
// subscription again. Whatever the timing, the service ends up holding what
// the application asked for last, and sends nothing for a withdrawn symbol.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvexServerAPI.h"
#include "Requests.h"
#include "RivuzoVavevSymbol.h"
#include "Session.h"
#include "SimService.h"
#include "StreamSubscriptions.h"
#include "WireFormat.h"
#include "session_harness.h"
#include "stream_test_support.h"

namespace {

namespace qp = QuorvexProtocol;

_QXGUID ApiUserId() { return streamtest::ApiUserId(0x32, 7); }

// The login that the status callback sends at every connection: refused
// while g_bWrongPassword is set. Each answer's code is counted.
std::atomic<bool> g_bWrongPassword{false};
std::atomic<unsigned int> g_nLoginsRefused{0}, g_nLoginsAccepted{0};

void CountLogin(unsigned long long, unsigned long long, _QXLOGIN_RESPONSE* response) {
    if (response != nullptr && response->loginResponse == LoginResponseSuccess)
        ++g_nLoginsAccepted;
    else
        ++g_nLoginsRefused;
}

void LogInAtEveryConnect(unsigned long long session, QXSessionStatusType status) {
    if (status != SessionStatusConnected) return;
    const unsigned short demo[] = {'d', 'e', 'm', 'o', 0};
    const unsigned short wrong[] = {'w', 'r', 'o', 'n', 'g', 0};
    QXSendRequest(session, QXCreateLoginRequest(session, demo, g_bWrongPassword ? wrong : demo, &CountLogin), 30000,
                  nullptr);
}

// Updates delivered to the application, by symbol text.
std::mutex g_mutexDelivered;
std::map<std::string, unsigned int> g_delivered;  // guarded by g_mutexDelivered

void CountUpdate(_QXSTREAM_UPDATE* update) {
    const _QXSYMBOL& symbol =
        update->updateType == StreamUpdateTrade ? update->update.trade.symbol : update->update.quote.symbol;
    std::lock_guard<std::mutex> lock(g_mutexDelivered);
    ++g_delivered[streamtest::TextOf(symbol)];
}

unsigned int DeliveredCount() {
    std::lock_guard<std::mutex> lock(g_mutexDelivered);
    unsigned int total = 0;
    for (const auto& entry : g_delivered) total += entry.second;
    return total;
}

std::atomic<unsigned long long> g_nAnsweredProbe{0};

void OnHolidays(unsigned long long request, _QXMARKET_HOLIDAYSLIST_ITEM*, unsigned int) { g_nAnsweredProbe = request; }

// The symbols of the simulated market that the cases use, with their
// listing exchanges.
_QXSYMBOL SymbolOf(const std::string& text) {
    static const std::map<std::string, unsigned char> exchanges = {
        {"QRVX", 'Q'}, {"ZVKR", 'N'}, {"FLXU", 'Q'}, {"MLWF", 'N'}, {"KTRN", 'N'}};
    return streamtest::Record(text, 'S', exchanges.at(text), 'U');
}

struct Step {
    const char* symbol;
    QXStreamRequestType type;
};

struct LoginOrderCase {
    const char* name;
    bool refuseFirstLogin;              // else the first login's answer is held while `before` is sent
    std::vector<Step> before;           // sent before the client has its successful login answer
    std::vector<Step> after;            // sent once it has it
    std::map<std::string, unsigned int> held;  // what the service must hold at the end
};

class StreamLoginOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_bWrongPassword = false;
        g_nLoginsRefused = 0;
        g_nLoginsAccepted = 0;
        g_nAnsweredProbe = 0;
        {
            std::lock_guard<std::mutex> lock(g_mutexDelivered);
            g_delivered.clear();
        }
        ASSERT_TRUE(QXInitAPI());
        service.reset(new sim::SimService(streamtest::ServiceConfig(ApiUserId())));
        ASSERT_TRUE(service->StartOnFreeLoopback());
        // Reconnects at once after a dropped connection.
        session.reset(new Session(30000, 250, 100, 10000, 10000, 5));
        session->SetAPIUserId(ApiUserId());
        session->m_pfnStreamUpdateCallback = &CountUpdate;
    }
    void TearDown() override {
        if (session) session->DestroySession();
        session.reset();
        if (service) service->Stop();
        QXShutdownAPI();
    }

    unsigned long long Handle() const { return session->Handle(); }

    void Send(const Step& step) {
        _QXSYMBOL symbol[1] = {SymbolOf(step.symbol)};
        const unsigned long long request = QXCreateQuoteStreamRequest(Handle(), symbol, 1, step.type, nullptr);
        ASSERT_NE(request, 0u);
        // Accepted whether it is written now or recorded for the renewal.
        EXPECT_TRUE(QXSendRequest(Handle(), request, 30000, nullptr)) << step.symbol << " " << step.type;
    }

    // Once the service has this request, it has read every one written
    // before it on the connection.
    unsigned long long SendProbe(void (*callback)(unsigned long long, _QXMARKET_HOLIDAYSLIST_ITEM*, unsigned int)) {
        const unsigned long long probe =
            QXCreateMarketHolidaysRequest(Handle(), 0, 0, QXExchangeType(0), QXCountryType(0), callback);
        EXPECT_TRUE(QXSendRequest(Handle(), probe, 0, nullptr));
        return probe;
    }

    // Logs in again on the live connection, as a retried login does.
    void LogInAgain() {
        const unsigned short demo[] = {'d', 'e', 'm', 'o', 0};
        EXPECT_TRUE(QXSendRequest(Handle(), QXCreateLoginRequest(Handle(), demo, demo, &CountLogin), 30000, nullptr));
    }

    // Once every stream request has been answered (some may have waited
    // behind the in-flight limit), the service has read the renewal and
    // every later request: it must hold `held` (symbol: subscriptions), and
    // the application the same. Every update the service pushes then is for
    // a symbol the application holds, and reaches it.
    void ExpectServiceHoldsWhatTheApplicationHolds(const std::map<std::string, unsigned int>& held) {
        Requests& table = *session->m_pRequests;
        ASSERT_TRUE(harness::WaitUntil([&] {
            return table.InTransitCount(qp::PacketQuoteStreamRequest) == 0 && table.QueuedCount() == 0;
        }));
        const unsigned long long probe = SendProbe(&OnHolidays);
        ASSERT_TRUE(harness::WaitUntil([&] { return g_nAnsweredProbe.load() == probe; }));

        StreamSubscriptions::CountMap expected;
        for (const auto& entry : held) {
            EXPECT_EQ(service->StreamSubscriptionCount(entry.first), entry.second) << entry.first;
            if (entry.second > 0) expected[RivuzoVavev::Symbol(SymbolOf(entry.first)).KeyString()] = entry.second;
        }
        StreamSubscriptions::CountMap library = session->m_pStreamSubscriptions->Counts(StreamRequestSubscribe);
        for (const auto& entry : session->m_pStreamSubscriptions->Counts(StreamRequestSubscribe2))
            library[entry.first] += entry.second;
        EXPECT_EQ(library, expected);

        const unsigned int kPushes = 40;
        const auto received = [this] {
            return QXGetSessionTotalRecvedMsgCount(Handle(), SessionTotalRecvedTradeMsgs) +
                   QXGetSessionTotalRecvedMsgCount(Handle(), SessionTotalRecvedQuoteMsgs);
        };
        {
            std::lock_guard<std::mutex> lock(g_mutexDelivered);
            g_delivered.clear();
        }
        const unsigned long long before = received();
        service->PushStreamUpdates(kPushes);
        ASSERT_TRUE(harness::WaitUntil([&] { return received() >= before + kPushes; }));
        EXPECT_EQ(DeliveredCount(), received() - before) << "updates for a withdrawn symbol arrived";
        std::lock_guard<std::mutex> lock(g_mutexDelivered);
        for (const auto& entry : g_delivered) {
            const auto found = held.find(entry.first);
            EXPECT_TRUE(found != held.end() && found->second > 0) << entry.first;
        }
    }

    unsigned int PacketCount(std::uint16_t packetId) const {
        unsigned int count = 0;
        for (const sim::ReceivedPacket& packet : service->ReceivedPackets())
            if (packet.packetId == packetId) ++count;
        return count;
    }

    std::unique_ptr<sim::SimService> service;
    std::unique_ptr<Session> session;
};

TEST_F(StreamLoginOrderTest, ServiceHoldsWhatTheApplicationAskedLast) {
    const Step kKeep = {"ZVKR", StreamRequestSubscribe};  // always held at the end: the pushes go somewhere
    const LoginOrderCase cases[] = {
        {"subscribed while the login answer is held, withdrawn after it",
         false, {{"QRVX", StreamRequestSubscribe}}, {kKeep, {"QRVX", StreamRequestUnsubscribe}},
         {{"QRVX", 0}, {"ZVKR", 1}}},
        {"subscribed twice while held, withdrawn once after",
         false, {{"QRVX", StreamRequestSubscribe}, {"QRVX", StreamRequestSubscribe}},
         {kKeep, {"QRVX", StreamRequestUnsubscribe}}, {{"QRVX", 1}, {"ZVKR", 1}}},
        {"two symbols while held, one withdrawn after",
         false, {{"QRVX", StreamRequestSubscribe}, {"FLXU", StreamRequestSubscribe2}},
         {kKeep, {"QRVX", StreamRequestUnsubscribe}}, {{"QRVX", 0}, {"FLXU", 1}, {"ZVKR", 1}}},
        {"subscribed and withdrawn while held",
         false, {{"QRVX", StreamRequestSubscribe}, {"MLWF", StreamRequestSubscribe}, {"QRVX", StreamRequestUnsubscribe}},
         {kKeep}, {{"QRVX", 0}, {"MLWF", 1}, {"ZVKR", 1}}},
        {"subscribed after a refused login, renewed by the next one",
         true, {{"QRVX", StreamRequestSubscribe}, {"MLWF", StreamRequestSubscribe}},
         {kKeep, {"MLWF", StreamRequestUnsubscribe}}, {{"QRVX", 1}, {"MLWF", 0}, {"ZVKR", 1}}},
    };
    for (const LoginOrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        harness::Watchdog watchdog(c.name, 2 * harness::kWaitMs);
        TearDown();
        SetUp();
        g_bWrongPassword = c.refuseFirstLogin;
        if (!c.refuseFirstLogin) service->SetHoldResponses(true);
        ASSERT_TRUE(session->InitSession(service->Address(), "", 443, &LogInAtEveryConnect, false));
        ASSERT_TRUE(service->WaitForPackets(qp::PacketLoginRequest, 1, harness::kWaitMs));
        if (c.refuseFirstLogin) {
            ASSERT_TRUE(harness::WaitUntil([] { return g_nLoginsRefused.load() == 1; }));
        }

        for (const Step& step : c.before) Send(step);
        SendProbe(nullptr);
        ASSERT_TRUE(service->WaitForPackets(qp::PacketMarketHolidaysRequest, 1, harness::kWaitMs));
        EXPECT_EQ(PacketCount(qp::PacketQuoteStreamRequest), 0u) << "a stream request went out before the login";

        if (c.refuseFirstLogin) {
            g_bWrongPassword = false;
            service->DropConnections();
        } else {
            service->SetHoldResponses(false);
        }
        ASSERT_TRUE(harness::WaitUntil([] { return g_nLoginsAccepted.load() == 1; }));
        for (const Step& step : c.after) Send(step);
        ExpectServiceHoldsWhatTheApplicationHolds(c.held);
    }
}

// Stream requests wait behind the in-flight limit when the application logs
// in again on the same connection. The service drops its subscriptions at
// that login; the renewal after its answer sends every recorded one, so the
// waiting requests must not be written as well, neither before the answer
// nor after it.
TEST_F(StreamLoginOrderTest, ASecondLoginOnALiveConnectionRenewsRequestsWaitingForAPlaceOnce) {
    harness::Watchdog watchdog("second login", 2 * harness::kWaitMs);
    ASSERT_TRUE(session->InitSession(service->Address(), "", 443, &LogInAtEveryConnect, false));
    ASSERT_TRUE(harness::WaitUntil([] { return g_nLoginsAccepted.load() == 1; }));

    // Three are written and held unanswered; three wait for a place.
    const std::vector<Step> subscriptions = {
        {"QRVX", StreamRequestSubscribe},  {"ZVKR", StreamRequestSubscribe}, {"FLXU", StreamRequestSubscribe2},
        {"MLWF", StreamRequestSubscribe},  {"QRVX", StreamRequestSubscribe}, {"ZVKR", StreamRequestSubscribe2}};
    service->SetHoldResponses(true);
    for (const Step& step : subscriptions) Send(step);
    ASSERT_TRUE(service->WaitForPackets(qp::PacketQuoteStreamRequest, 3, harness::kWaitMs));
    EXPECT_EQ(session->m_pRequests->QueuedCount(), 3u);

    LogInAgain();
    EXPECT_EQ(session->m_pRequests->QueuedCount(), 0u) << "recorded already: the renewal sends them";
    ASSERT_TRUE(service->WaitForPackets(qp::PacketLoginRequest, 2, harness::kWaitMs));
    service->SetHoldResponses(false);
    ASSERT_TRUE(harness::WaitUntil([] { return g_nLoginsAccepted.load() == 2; }));
    ExpectServiceHoldsWhatTheApplicationHolds({{"QRVX", 2}, {"ZVKR", 2}, {"FLXU", 1}, {"MLWF", 1}});

    // Everything withdrawn; one other symbol takes the pushes.
    for (Step step : subscriptions) {
        step.type = static_cast<QXStreamRequestType>(step.type + 1);
        Send(step);
    }
    Send({"KTRN", StreamRequestSubscribe});
    ExpectServiceHoldsWhatTheApplicationHolds({{"QRVX", 0}, {"ZVKR", 0}, {"FLXU", 0}, {"MLWF", 0}, {"KTRN", 1}});
}

// The application logs in twice more on the live connection before either
// answer comes (after its own time-out of the first, say). The service drops
// its subscriptions at each login, so only the answer to the last login
// sent may renew them: the service then holds each symbol once, as the
// application does, and the application's one withdrawal ends its stream.
// The earlier login's answer still reaches its callback; it leaves the
// session key alone, since the pending key is the later login's, so the
// later login's answer is read under the key it was framed with even when
// the service enciphers its answers.
TEST_F(StreamLoginOrderTest, TwoLoginsInFlightRenewOnceAndOneWithdrawalEndsTheStream) {
    struct TwoLoginsCase {
        const char* name;
        bool holdAnswers;     // both logins are written before either answer goes out; else back to back
        bool encryptAnswers;  // the service enciphers its answers under its session key
    };
    const TwoLoginsCase cases[] = {
        {"answers held until both logins are written", true, false},
        {"back to back", false, false},
        {"answers held until both logins are written, enciphered", true, true},
    };
    for (const TwoLoginsCase& c : cases) {
        SCOPED_TRACE(c.name);
        harness::Watchdog watchdog(c.name, 4 * harness::kWaitMs);
        TearDown();
        SetUp();
        service->SetEncryptResponses(c.encryptAnswers);
        ASSERT_TRUE(session->InitSession(service->Address(), "", 443, &LogInAtEveryConnect, false));
        ASSERT_TRUE(harness::WaitUntil([] { return g_nLoginsAccepted.load() == 1; }));
        Send({"QRVX", StreamRequestSubscribe});
        Send({"ZVKR", StreamRequestSubscribe});  // held to the end: the pushes go somewhere
        // Answered before the logins: an answer framed under the first
        // login's key is unreadable once a new login is built.
        ASSERT_TRUE(harness::WaitUntil(
            [this] { return session->m_pRequests->InTransitCount(qp::PacketQuoteStreamRequest) == 0; }));

        if (c.holdAnswers) service->SetHoldResponses(true);
        LogInAgain();
        LogInAgain();
        if (c.holdAnswers) {
            ASSERT_TRUE(service->WaitForPackets(qp::PacketLoginRequest, 3, harness::kWaitMs));
            service->SetHoldResponses(false);
        }
        ASSERT_TRUE(harness::WaitUntil([] { return g_nLoginsAccepted.load() == 3; }))
            << "each login's answer reaches its callback";
        EXPECT_EQ(g_nLoginsRefused.load(), 0u);
        ExpectServiceHoldsWhatTheApplicationHolds({{"QRVX", 1}, {"ZVKR", 1}});

        Send({"QRVX", StreamRequestUnsubscribe});
        ExpectServiceHoldsWhatTheApplicationHolds({{"QRVX", 0}, {"ZVKR", 1}});
    }
}

}  // namespace
