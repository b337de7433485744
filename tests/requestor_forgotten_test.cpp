// Requests that the library forgets without a callback, as seen by
// QuorvexServerRequestor: every reconnection empties the session's request
// table, and a destroyed session takes its table along. Such a request is
// never answered and never times out, so its requestor keeps no entry of
// it. The simulated service here never logs in, so it answers nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "QuorvexServerAPI.h"
#include "RequestorEntries.h"
#include "Requests.h"
#include "Session.h"
#include "SimService.h"
#include "session_harness.h"

namespace {

using harness::RecordingRequestor;
using harness::StatusBoard;

const unsigned int kNoTimeout = 0;

class RequestorForgottenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QXInitAPI());
        service.reset(new sim::SimService(sim::SimConfig()));
        ASSERT_TRUE(service->StartOnFreeLoopback());
        // Reconnects at once after a dropped connection.
        session.reset(new Session(30000, 250, 100, 10000, 10000, 5));
        ASSERT_TRUE(session->InitSession(service->Address(), "", 443, &StatusBoard::Callback, false));
        ASSERT_TRUE(StatusBoard::Instance().WaitForConnects(Handle(), 1));
    }
    void TearDown() override {
        if (session) {
            session->DestroySession();
            StatusBoard::Instance().Forget(Handle());
        }
        session.reset();
        service->Stop();
        QXShutdownAPI();
    }

    unsigned long long Handle() const { return session->Handle(); }
    std::size_t Mapped() const { return RequestorEntries::CountOf(Handle()); }

    // One request of one of three kinds; each kind has its own in-flight
    // limit, so some are written and some wait queued.
    static unsigned long long SendOne(RecordingRequestor& requestor, unsigned int i) {
        _QXSYMBOL symbol[1] = {};
        symbol[0].symbol[0] = 'Q';
        QXQuoteFieldType field = static_cast<QXQuoteFieldType>(1);
        switch (i % 3) {
        case 0: return requestor.SendQXSectorListRequest(kNoTimeout);
        case 1: return requestor.SendQXMarketHolidaysRequest(0, 0, QXExchangeType(0), QXCountryType(0), kNoTimeout);
        default: return requestor.SendQXQuoteDbRequest(symbol, 1, &field, 1, kNoTimeout);
        }
    }

    // Drops the connection until the session reports a connection made
    // after the call began.
    bool Reconnect() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            unsigned int connects = 0;
            while (StatusBoard::Instance().WaitForConnects(Handle(), connects + 1, 0)) ++connects;
            service->DropConnections();
            if (StatusBoard::Instance().WaitForConnects(Handle(), connects + 1, 200)) return true;
        }
        return false;
    }

    std::unique_ptr<sim::SimService> service;
    std::unique_ptr<Session> session;
};

TEST_F(RequestorForgottenTest, NoEntryOfAForgottenRequestIsLeftOnceTheNextConnectionIsUp) {
    const unsigned int kRounds = 20, kPerRound = 200;
    harness::Watchdog watchdog("rounds of requests and reconnections", 6 * harness::kWaitMs);
    RecordingRequestor requestor(Handle());
    std::size_t left = 0;  // mapped after the last reconnection
    for (unsigned int round = 0; round < kRounds; ++round) {
        for (unsigned int i = 0; i < kPerRound; ++i) ASSERT_NE(SendOne(requestor, i), 0u) << round << " " << i;
        // Waiting for answers that never come: every one is mapped and filed.
        ASSERT_EQ(Mapped() - left, kPerRound) << round;
        ASSERT_EQ(session->m_pRequests->Count(), kPerRound) << round;
        ASSERT_TRUE(Reconnect()) << round;
        EXPECT_EQ(session->m_pRequests->Count(), 0u) << round;
        left = Mapped();
        EXPECT_EQ(left, 0u) << round;
    }
    std::printf("entries still mapped after %u requests across %u reconnections: %zu\n", kRounds * kPerRound, kRounds,
                Mapped());
    EXPECT_TRUE(requestor.Calls().empty()) << "a forgotten request reached a handler";
    EXPECT_EQ(requestor.CloseAllQXRequests(), 0u);
}

// Requests sent on one thread while the connection is dropped again and
// again on another: whenever a reconnection falls between a request's
// mapping and its sending, the requestor ends up without its entry all the
// same, and the next connection leaves nothing mapped.
TEST_F(RequestorForgottenTest, RequestsSentWhileConnectionsDropLeaveNoEntryBehind) {
    const unsigned int kRequests = 4000, kDrops = 40;
    harness::Watchdog watchdog("requests sent across dropped connections", 6 * harness::kWaitMs);
    RecordingRequestor requestor(Handle());
    std::atomic<bool> sending(true);
    std::thread dropper([&] {
        std::mt19937 random(16);
        std::uniform_int_distribution<int> pauseMs(2, 15);
        for (unsigned int i = 0; i < kDrops && sending; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
            service->DropConnections();
        }
    });
    unsigned int sent = 0;
    for (unsigned int i = 0; i < kRequests; ++i) {
        if (SendOne(requestor, i) != 0) ++sent;
        if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sending = false;
    dropper.join();
    // A connection reported after another that came up after the last send
    // cleared the table after that send.
    ASSERT_TRUE(Reconnect());
    ASSERT_TRUE(Reconnect());
    std::printf("entries still mapped after %u requests (%u sent) across dropped connections: %zu\n", kRequests, sent,
                Mapped());
    EXPECT_EQ(Mapped(), 0u);
    EXPECT_EQ(session->m_pRequests->Count(), 0u);
    EXPECT_TRUE(requestor.Calls().empty());
}

// A destroyed session takes its filed requests along: its requestors keep
// no entry of them, and closing them later does not reach the freed
// session.
TEST_F(RequestorForgottenTest, ADestroyedSessionTakesItsRequestorsEntriesAlong) {
    RecordingRequestor requestor(Handle());
    for (unsigned int i = 0; i < 5; ++i) ASSERT_NE(SendOne(requestor, i), 0u);
    ASSERT_EQ(Mapped(), 5u);
    const unsigned long long handle = Handle();
    session->DestroySession();
    StatusBoard::Instance().Forget(handle);
    session.reset();
    EXPECT_EQ(RequestorEntries::CountOf(handle), 0u);
    EXPECT_EQ(requestor.CloseAllQXRequests(), 0u);
}

}  // namespace
