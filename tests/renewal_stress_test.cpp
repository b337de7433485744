// Subscriptions withdrawn one by one while the simulated service drops the
// connection again and again: whatever the timing of the renewals after
// each login, the library and the service end up holding what the
// application asked for last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QuorvexServerAPI.h"
#include "Session.h"
#include "SimService.h"
#include "StreamSubscriptions.h"
#include "session_harness.h"
#include "stream_test_support.h"

namespace {

using streamtest::g_nLoginAnswers;

_QXGUID ApiUserId() { return streamtest::ApiUserId(0x20, 5); }

std::atomic<unsigned long long> g_nAnsweredProbe{0};

void OnHolidays(unsigned long long request, _QXMARKET_HOLIDAYSLIST_ITEM*, unsigned int) { g_nAnsweredProbe = request; }

// Every subscription is withdrawn one by one while the service drops the
// connection again and again, each reconnection renewing what is left. At
// the end the library and the service hold nothing.
TEST(RenewalStressTest, WithdrawalsAcrossReconnectionsLeaveNothingHeld) {
    const unsigned int kSymbols = 2000;
    const unsigned int kPerRequest = 500;
    g_nLoginAnswers = 0;
    g_nAnsweredProbe = 0;
    ASSERT_TRUE(QXInitAPI());
    sim::SimConfig config = streamtest::ServiceConfig(ApiUserId());
    config.recordPackets = false;
    sim::SimService service(config);
    ASSERT_TRUE(service.StartOnFreeLoopback());
    // Reconnects at once after each drop, so renewals come thick and fast.
    std::unique_ptr<Session> session(new Session(30000, 250, 100, 10000, 10000, 5));
    const unsigned long long handle = session->Handle();
    session->SetAPIUserId(ApiUserId());
    ASSERT_TRUE(session->InitSession(service.Address(), "", 443, &streamtest::LoginAtEveryConnect, false));
    ASSERT_TRUE(harness::WaitUntil([] { return g_nLoginAnswers.load() >= 1; }));

    std::vector<_QXSYMBOL> symbols;
    for (unsigned int i = 0; i < kSymbols; ++i) symbols.push_back(streamtest::Record("R" + std::to_string(i)));
    for (unsigned int first = 0; first < kSymbols; first += kPerRequest) {
        const unsigned long long request = QXCreateQuoteStreamRequest(
            handle, &symbols[first], static_cast<unsigned short>(kPerRequest), StreamRequestSubscribe, nullptr);
        ASSERT_TRUE(QXSendRequest(handle, request, 0, nullptr));
    }
    ASSERT_TRUE(service.WaitForStreamSubscriptions(kSymbols, harness::kWaitMs));

    std::atomic<bool> withdrawing(true);
    std::thread dropper([&] {
        std::mt19937 random(12);
        std::uniform_int_distribution<int> pauseMs(20, 80);
        while (withdrawing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
            service.DropConnections();
        }
    });
    for (unsigned int i = 0; i < kSymbols; ++i) {
        // A reconnection between filing and sending forgets the request, and
        // sending it then records nothing: the application files it again.
        // Withdrawing a symbol once more changes nothing.
        bool sent = false;
        for (int attempt = 0; attempt < 100 && !sent; ++attempt) {
            const unsigned long long request =
                QXCreateQuoteStreamRequest(handle, &symbols[i], 1, StreamRequestUnsubscribe, nullptr);
            sent = QXSendRequest(handle, request, 0, nullptr);
        }
        ASSERT_TRUE(sent) << i;
        std::this_thread::sleep_for(std::chrono::microseconds(400));
    }
    withdrawing = false;
    dropper.join();

    // Settled: a probe sent after the client read the login answer of the
    // connection in place, and answered with no login in between, shows the
    // service has read that connection's renewal and every later request.
    const auto settled = [&] {
        const unsigned int logins = g_nLoginAnswers;
        const unsigned long long probe =
            QXCreateMarketHolidaysRequest(handle, 0, 0, QXExchangeType(0), QXCountryType(0), &OnHolidays);
        if (!QXSendRequest(handle, probe, 0, nullptr)) return false;
        return harness::WaitUntil([&] { return g_nAnsweredProbe.load() == probe; }, 500) &&
               g_nLoginAnswers.load() == logins;
    };
    ASSERT_TRUE(harness::WaitUntil(settled));

    StreamSubscriptions& subscriptions = *session->m_pStreamSubscriptions;
    EXPECT_TRUE(subscriptions.Counts(StreamRequestSubscribe).empty());
    EXPECT_EQ(subscriptions.CacheCount(), 0u);
    EXPECT_EQ(service.StreamSubscriptionCount(), 0u);

    session->DestroySession();
    session.reset();
    service.Stop();
    QXShutdownAPI();
}

}  // namespace
