// Streaming through the whole library against the simulated service: a
// subscription sent through the requestor, complete trade and quote records
// at the listener, and streams that come back by themselves after the
// service drops the connection, with direct and with queued delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuorvexServerAPI.h"
#include "SimService.h"
#include "session_harness.h"
#include "stream_test_support.h"

namespace {

using streamtest::g_nLoginAnswers;

// The simulated service's config and the session's API user id both come from this call, so it
// must return the same value every time.
_QXGUID ApiUserId() { return streamtest::ApiUserId(0x10, 3); }

// One object both sends the subscription and receives the updates. Each update is copied into a
// vector under m_mutex, because the handlers run on a library thread while the test thread reads
// the counts and the last records.
class StreamClient : public QuorvexStreamListener, public QuorvexServerRequestor {
public:
    explicit StreamClient(unsigned long long session)
        : QuorvexStreamListener(session, false), QuorvexServerRequestor(session) {}
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE* u) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stores a copy by value, so the later checks never read through u after the handler
        // returns.
        trades.push_back(*u);
    }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE* u) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        quotes.push_back(*u);
    }
    std::size_t Trades() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return trades.size();
    }
    std::size_t Quotes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return quotes.size();
    }
    // Callers must first see Trades() > 0, as the test's wait does, since back() needs a non-empty
    // vector.
    _QXQUOTESTREAM_TRADE_UPDATE LastTrade() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return trades.back();
    }
    _QXQUOTESTREAM_QUOTE_UPDATE LastQuote() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return quotes.back();
    }

private:
    std::mutex m_mutex;
    std::vector<_QXQUOTESTREAM_TRADE_UPDATE> trades;
    std::vector<_QXQUOTESTREAM_QUOTE_UPDATE> quotes;
};

// The bool parameter is passed to QXInitSession. The suite's names tie false to direct delivery
// and true to queued delivery.
class StreamEndToEndTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // g_nLoginAnswers is a global shared by every test, so it is reset before the wait below
        // counts from zero.
        g_nLoginAnswers = 0;
        ASSERT_TRUE(QXInitAPI());
        service.reset(new sim::SimService(streamtest::ServiceConfig(ApiUserId())));
        ASSERT_TRUE(service->StartOnFreeLoopback());
        session = QXCreateSession();
        _QXGUID id = ApiUserId();
        QXSetAPIUserId(session, &id);
        // LoginAtEveryConnect logs in again on each connect. That is what brings the stream back
        // after DropConnections in the first test.
        ASSERT_TRUE(QXInitSession(session, service->Address().c_str(), "", 443, &streamtest::LoginAtEveryConnect,
                                  GetParam()));
        // Both sides are awaited: the service must count the login, and the client must have its
        // answer before it may subscribe.
        ASSERT_TRUE(service->WaitForLogins(1, harness::kWaitMs));
        ASSERT_TRUE(harness::WaitUntil([] { return g_nLoginAnswers.load() >= 1; }));
    }
    // The order matters. The session is shut down before the client goes, so no delivery reaches a
    // destroyed listener. The session is destroyed after the listener, the service is stopped, and
    // the API is shut down last.
    void TearDown() override {
        QXShutdownSession(session);
        client.reset();
        QXDestroySession(session);
        service->Stop();
        QXShutdownAPI();
    }

    std::unique_ptr<sim::SimService> service;
    unsigned long long session = 0;
    std::unique_ptr<StreamClient> client;
};

TEST_P(StreamEndToEndTest, UpdatesArriveWholeAndResumeAfterADroppedConnection) {
    client.reset(new StreamClient(session));
    _QXSYMBOL symbol[1] = {streamtest::Record("ZVKR", 'S', 'N', 'U')};
    ASSERT_NE(client->SendQXQuoteStreamRequest(symbol, 1, StreamRequestSubscribe, 30000), 0u);
    ASSERT_TRUE(service->WaitForStreamSubscriptions(1, harness::kWaitMs));

    service->PushStreamUpdates(50);
    // Waiting for at least one trade and one quote makes LastTrade and LastQuote below valid.
    ASSERT_TRUE(harness::WaitUntil([&] { return client->Trades() > 0 && client->Quotes() > 0; }));
    const _QXQUOTESTREAM_TRADE_UPDATE trade = client->LastTrade();
    const _QXQUOTESTREAM_QUOTE_UPDATE quote = client->LastQuote();
    EXPECT_EQ(streamtest::TextOf(trade.symbol), "ZVKR");
    EXPECT_GT(static_cast<double>(trade.lastPrice.price), 0.0);
    EXPECT_GT(static_cast<unsigned int>(trade.lastSize), 0u);
    EXPECT_GE(static_cast<unsigned int>(trade.dateTime.year), 2000u);
    EXPECT_GT(static_cast<double>(quote.bidPrice.price), 0.0);
    EXPECT_GT(static_cast<double>(quote.askPrice.price), 0.0);
    EXPECT_GE(static_cast<unsigned int>(quote.dateTime.year), 2000u);

    // The service forgets the connection's subscriptions; the client does
    // nothing but log in again from its status callback.
    service->DropConnections();
    // A count of 2 means the first login plus the one made after the reconnect.
    ASSERT_TRUE(service->WaitForLogins(2, harness::kWaitMs));
    // The service forgot the old subscriptions, so reaching a count of 1 again shows the client
    // re-subscribed by itself.
    ASSERT_TRUE(service->WaitForStreamSubscriptions(1, harness::kWaitMs));
    // This baseline makes only updates delivered after the reconnect count.
    const std::size_t before = client->Trades() + client->Quotes();
    service->PushStreamUpdates(50);
    EXPECT_TRUE(harness::WaitUntil([&] { return client->Trades() + client->Quotes() > before; }));
}

// A listener built before it and the session's stream-update callback throw
// at every update; each throw costs only its own call.
class ThrowingListener : public QuorvexStreamListener {
public:
    ThrowingListener() : QuorvexStreamListener(0, true) {}
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE*) override { Throw(); }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE*) override { Throw(); }
    // The count is atomic because it is incremented on the delivering thread and read by the test
    // thread.
    std::atomic<unsigned int> calls{0};

private:
    void Throw() {
        ++calls;
        throw std::runtime_error("handler");
    }
};

std::atomic<unsigned int> g_nThrowingCallbackCalls{0};

void ThrowingStreamCallback(_QXSTREAM_UPDATE*) {
    ++g_nThrowingCallbackCalls;
    throw 42;
}

TEST_P(StreamEndToEndTest, ThrowingHandlersAndCallbackCostOnlyTheirOwnCalls) {
    const unsigned int kUpdates = 300;
    g_nThrowingCallbackCalls = 0;
    // It is constructed before client, so it sits ahead of client in the listener list. Its throws
    // must not keep any update from client.
    ThrowingListener thrower;
    ASSERT_TRUE(QXSetStreamUpdateCallback(session, &ThrowingStreamCallback));
    client.reset(new StreamClient(session));
    _QXSYMBOL symbol[1] = {streamtest::Record("ZVKR", 'S', 'N', 'U')};
    ASSERT_NE(client->SendQXQuoteStreamRequest(symbol, 1, StreamRequestSubscribe, 30000), 0u);
    ASSERT_TRUE(service->WaitForStreamSubscriptions(1, harness::kWaitMs));

    service->PushStreamUpdates(kUpdates);
    // Counting starts only once the service has pushed all 300, so a short count cannot come from
    // pushes still pending.
    ASSERT_TRUE(harness::WaitUntil([&] { return service->PushedStreamUpdateCount() >= kUpdates; }));
    EXPECT_TRUE(harness::WaitUntil([&] { return client->Trades() + client->Quotes() >= kUpdates; }))
        << "the listener after the thrower saw " << client->Trades() + client->Quotes() << " of " << kUpdates;
    // Equality, not just >=, shows that each pushed update reached the client exactly once, as a
    // trade or a quote.
    EXPECT_EQ(client->Trades() + client->Quotes(), kUpdates);
    EXPECT_EQ(thrower.calls, kUpdates);
    EXPECT_EQ(g_nThrowingCallbackCalls, kUpdates);
    // The session's own counters must add up to the same 300, so the throws neither dropped nor
    // doubled any received message.
    EXPECT_EQ(QXGetSessionTotalRecvedMsgCount(session, SessionTotalRecvedTradeMsgs) +
                  QXGetSessionTotalRecvedMsgCount(session, SessionTotalRecvedQuoteMsgs),
              kUpdates);
    // Out of the delivery before the objects it calls go.
    QXShutdownSession(session);
    // The session is already shut down, so clearing the callback here races with no delivery.
    QXSetStreamUpdateCallback(session, nullptr);
}

// The lambda names each instance Queued or Direct from its bool parameter.
INSTANTIATE_TEST_SUITE_P(DirectAndQueued, StreamEndToEndTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Queued") : std::string("Direct");
                         });

}  // namespace
