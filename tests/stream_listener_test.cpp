// The stream listener base class: the filter of each pair of request types,
// the look-up order per update type, deliver-all, the order of listeners,
// the requestor's listener step, and listeners that come and go while
// updates are being delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/exceptions.hpp>

#include "ListenerDelivery.h"
#include "QuorvexServerAPI.h"
#include "RequestorEntries.h"
#include "Session.h"
#include "session_harness.h"
#include "StreamSubscriptions.h"
#include "stream_test_support.h"

namespace {

using streamtest::MoversUpdate;
using streamtest::QuoteUpdate;
using streamtest::Record;
using streamtest::TradeUpdate;

// Records which handler saw which symbol, into a log shared by listeners.
class RecordingListener : public QuorvexStreamListener {
public:
    RecordingListener(std::vector<std::string>* log, const std::string& name, bool deliverAll = false)
        : QuorvexStreamListener(0, deliverAll), m_log(log), m_name(name) {}

    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE* u) override { Note("trade", u->symbol); }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE* u) override { Note("quote", u->symbol); }
    void OnQXStreamRefreshUpdate(_QXQUOTESTREAM_REFRESH_UPDATE* u) override { Note("refresh", u->symbol); }
    void OnQXStreamTopMarketMoversUpdate(_QXMARKET_MOVERS_STREAM_UPDATE* u) override { Note("movers", u->symbol); }

    void Add(const _QXSYMBOL& symbol, unsigned int type) {
        _QXSYMBOL one[1] = {symbol};
        AddSymbols(one, 1, static_cast<QXStreamRequestType>(type));
    }
    void Remove(const _QXSYMBOL& symbol, unsigned int type) {
        _QXSYMBOL one[1] = {symbol};
        RemoveSymbols(one, 1, static_cast<QXStreamRequestType>(type));
    }

private:
    void Note(const char* what, const _QXSYMBOL& symbol) {
        m_log->push_back(m_name + ":" + what + ":" + streamtest::TextOf(symbol));
    }
    std::vector<std::string>* m_log;
    std::string m_name;
};

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(QXInitAPI()); }
    void TearDown() override { QXShutdownAPI(); }

    static void Deliver(_QXSTREAM_UPDATE update) { QuorvexStreamListener::ProcessStreamUpdateForAllListeners(&update); }

    std::vector<std::string> log;
};

_QXSTREAM_UPDATE RefreshUpdate(const _QXSYMBOL& symbol) {
    _QXSTREAM_UPDATE update = TradeUpdate(symbol);
    update.updateType = StreamUpdateRefresh;
    return update;
}

struct FilterCase {
    unsigned int addedWith;
    std::vector<std::string> seen;  // of a trade, a quote, a refresh and a movers update, in that order
};

TEST_F(ListenerTest, EachPairPassesItsOwnUpdateTypes) {
    const FilterCase cases[] = {
        {1, {"l:trade:XYZ", "l:quote:XYZ", "l:refresh:XYZ", "l:movers:XYZ"}},
        {2, {"l:trade:XYZ", "l:quote:XYZ", "l:refresh:XYZ", "l:movers:XYZ"}},  // the pair decides, not the parity
        {3, {"l:quote:XYZ"}},
        {4, {"l:quote:XYZ"}},
        {5, {"l:trade:XYZ"}},
        {6, {"l:trade:XYZ"}},
        {0, {}},
        {7, {}},
    };
    const _QXSYMBOL xyz = Record("XYZ");
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.addedWith);
        log.clear();
        RecordingListener listener(&log, "l");
        listener.Add(xyz, c.addedWith);
        Deliver(TradeUpdate(xyz));
        Deliver(QuoteUpdate(xyz));
        Deliver(RefreshUpdate(xyz));
        Deliver(MoversUpdate(xyz));
        EXPECT_EQ(log, c.seen);
    }
}

TEST_F(ListenerTest, CountsDecideWhenASymbolLeavesTheFilter) {
    const _QXSYMBOL xyz = Record("XYZ");
    RecordingListener listener(&log, "l");
    listener.Add(xyz, 1);
    listener.Add(xyz, 1);
    listener.Remove(xyz, 2);
    Deliver(TradeUpdate(xyz));
    listener.Remove(xyz, 2);
    Deliver(TradeUpdate(xyz));
    listener.Remove(xyz, 2);  // nothing left to remove
    listener.Remove(xyz, 0);
    listener.Remove(xyz, 7);
    Deliver(TradeUpdate(xyz));
    listener.Add(xyz, 5);
    listener.Remove(xyz, 2);  // another pair's removal leaves 5/6 alone
    Deliver(TradeUpdate(xyz));
    EXPECT_EQ(log, (std::vector<std::string>{"l:trade:XYZ", "l:trade:XYZ"}));
}

TEST_F(ListenerTest, TheExchangeByteIsPartOfTheMatch) {
    RecordingListener listener(&log, "l");
    listener.Add(Record("XYZ", 'S', ' ', 'U'), 1);
    Deliver(TradeUpdate(Record("XYZ", 'S', 'Q', 'U')));
    Deliver(TradeUpdate(Record("XYZ", 'S', ' ', 'U')));
    EXPECT_EQ(log, (std::vector<std::string>{"l:trade:XYZ"}));
}

TEST_F(ListenerTest, DeliverAllPassesEveryKnownTypeAndNothingElse) {
    RecordingListener listener(&log, "all", true);
    Deliver(TradeUpdate(Record("A")));
    Deliver(QuoteUpdate(Record("B")));
    Deliver(MoversUpdate(Record("C")));
    _QXSTREAM_UPDATE odd = TradeUpdate(Record("D"));
    odd.updateType = 5;
    Deliver(odd);
    odd.updateType = 0;
    Deliver(odd);
    EXPECT_EQ(log, (std::vector<std::string>{"all:trade:A", "all:quote:B", "all:movers:C"}));
}

TEST_F(ListenerTest, ListenersAreOfferedUpdatesInConstructionOrder) {
    std::unique_ptr<RecordingListener> first(new RecordingListener(&log, "1", true));
    std::unique_ptr<RecordingListener> second(new RecordingListener(&log, "2", true));
    std::unique_ptr<RecordingListener> third(new RecordingListener(&log, "3", true));
    Deliver(TradeUpdate(Record("X")));
    second.reset();
    Deliver(TradeUpdate(Record("Y")));
    EXPECT_EQ(log, (std::vector<std::string>{"1:trade:X", "2:trade:X", "3:trade:X", "1:trade:Y", "3:trade:Y"}));
}

TEST_F(ListenerTest, LifeOutsideInitAndShutdown) {
    std::unique_ptr<RecordingListener> survivor(new RecordingListener(&log, "s", true));
    QXShutdownAPI();
    Deliver(TradeUpdate(Record("X")));  // no list: nothing
    EXPECT_THROW(RecordingListener(&log, "late"), boost::lock_error);
    survivor.reset();  // after the shut-down: harmless
    ASSERT_TRUE(QXInitAPI());
    RecordingListener fresh(&log, "f", true);
    Deliver(TradeUpdate(Record("Y")));
    EXPECT_EQ(log, (std::vector<std::string>{"f:trade:Y"}));
}

// A listener that destroys another one from its handler on the delivering
// thread: the walk goes on with the listeners that are left.
class Destroyer : public RecordingListener {
public:
    Destroyer(std::vector<std::string>* log, std::unique_ptr<RecordingListener>* victim)
        : RecordingListener(log, "d", true), m_victim(victim) {}
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE* u) override {
        RecordingListener::OnQXStreamTradeUpdate(u);
        m_victim->reset();
    }

private:
    std::unique_ptr<RecordingListener>* m_victim;
};

TEST_F(ListenerTest, ListenerDestroyedByAHandlerIsSkippedSafely) {
    std::unique_ptr<RecordingListener> victim;
    Destroyer destroyer(&log, &victim);
    victim.reset(new RecordingListener(&log, "v", true));
    RecordingListener last(&log, "z", true);
    Deliver(TradeUpdate(Record("X")));
    Deliver(TradeUpdate(Record("Y")));
    EXPECT_EQ(log, (std::vector<std::string>{"d:trade:X", "z:trade:X", "d:trade:Y", "z:trade:Y"}));
}

// Throws from every handler, after noting the call.
class ThrowingListener : public RecordingListener {
public:
    explicit ThrowingListener(std::vector<std::string>* log) : RecordingListener(log, "t", true) {}
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE* u) override {
        RecordingListener::OnQXStreamTradeUpdate(u);
        throw std::runtime_error("trade handler");
    }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE* u) override {
        RecordingListener::OnQXStreamQuoteUpdate(u);
        throw 7;
    }
};

TEST_F(ListenerTest, AThrowingHandlerCostsOnlyItsOwnCall) {
    RecordingListener first(&log, "a", true);
    ThrowingListener thrower(&log);
    RecordingListener last(&log, "z", true);
    EXPECT_NO_THROW(Deliver(TradeUpdate(Record("X"))));
    EXPECT_NO_THROW(Deliver(QuoteUpdate(Record("Y"))));
    EXPECT_EQ(log, (std::vector<std::string>{"a:trade:X", "t:trade:X", "z:trade:X", "a:quote:Y", "t:quote:Y",
                                             "z:quote:Y"}));
}

// Runs `whileLent` from its first trade handler with the listeners' lock
// lent, as a handler's thread does while it shuts a session down.
class LendingListener : public QuorvexStreamListener {
public:
    explicit LendingListener(std::function<void()> whileLent)
        : QuorvexStreamListener(0, true), m_whileLent(std::move(whileLent)) {}
    // The handler uses this object's members: out of the list before they go.
    ~LendingListener() override { StopStreamUpdates(); }
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE*) override {
        if (m_bLent.exchange(true)) return;
        const ListenerDelivery::LentForJoins lent;
        m_whileLent();
    }

private:
    std::function<void()> m_whileLent;
    std::atomic<bool> m_bLent{false};
};

TEST_F(ListenerTest, WhileAHandlerLendsTheLockListenersComeAndGoButNothingIsDelivered) {
    std::unique_ptr<RecordingListener> other(new RecordingListener(&log, "o", true));
    LendingListener* lender = nullptr;
    std::thread deliverer, destroyer;
    std::atomic<bool> destroyed(false);
    lender = new LendingListener([&] {
        // Joining and leaving the list go ahead at once.
        std::thread([&] {
            RecordingListener joined(&log, "j", true);
            other.reset();
        }).join();
        // A delivery waits until the lock is back and the delivery under way is over.
        deliverer = std::thread([] { Deliver(TradeUpdate(Record("Y"))); });
        EXPECT_TRUE(harness::WaitUntil([] { return ListenerDelivery::WaitingDeliveries() == 1; }));
        // So does the destruction of the listener whose handler lent the lock.
        destroyer = std::thread([&] {
            delete lender;
            destroyed = true;
        });
        EXPECT_TRUE(harness::WaitUntil([] { return ListenerDelivery::WaitingDeliveries() == 2; }));
        EXPECT_FALSE(destroyed);
    });
    Deliver(TradeUpdate(Record("X")));
    deliverer.join();
    destroyer.join();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(log, (std::vector<std::string>{"o:trade:X"}));
}

// ---------------------------------------------------------------- with the requestor

class StreamHandler : public QuorvexStreamListener, public QuorvexServerRequestor {
public:
    explicit StreamHandler(unsigned long long session)
        : QuorvexStreamListener(session, false), QuorvexServerRequestor(session) {}
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE* u) override {
        trades.push_back(streamtest::TextOf(u->symbol));
        // Subscribes from inside the handler: takes the filter's lock and the
        // subscriptions' lock under the listener list's lock.
        if (subscribeOnTrade) {
            _QXSYMBOL more[1] = {Record("NEW")};
            SendQXQuoteStreamRequest(more, 1, StreamRequestSubscribe, 30000);
        }
    }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE* u) override { quotes.push_back(streamtest::TextOf(u->symbol)); }
    void OnQXStreamTopMarketMoversUpdate(_QXMARKET_MOVERS_STREAM_UPDATE* u) override {
        movers.push_back(streamtest::TextOf(u->symbol));
    }

    bool subscribeOnTrade = false;
    std::vector<std::string> trades, quotes, movers;
};

class ListenerRequestorTest : public ListenerTest {
protected:
    void SetUp() override {
        ListenerTest::SetUp();
        session.reset(new Session(30000, 20, 20));
    }
    void TearDown() override {
        session.reset();
        ListenerTest::TearDown();
    }
    std::unique_ptr<Session> session;
};

TEST_F(ListenerRequestorTest, StreamSendMethodsChangeTheFilterFirst) {
    StreamHandler handler(session->Handle());
    _QXSYMBOL xyz[1] = {Record("XYZ")};
    // The session never logged in: the request is recorded only, and the filter changes.
    EXPECT_NE(handler.SendQXQuoteStreamRequest(xyz, 1, StreamRequestSubscribe, 30000), 0u);
    Deliver(TradeUpdate(xyz[0]));
    handler.SendQXQuoteStreamRequest(xyz, 1, static_cast<QXStreamRequestType>(7), 30000);
    handler.SendQXQuoteStreamRequest(xyz, 1, StreamRequestUnsubscribe, 30000);
    Deliver(TradeUpdate(xyz[0]));
    EXPECT_EQ(handler.trades, (std::vector<std::string>{"XYZ"}));

    const _QXSYMBOL list = Record("M", 'I');
    handler.SendQXMarketMoversStreamRequest(list, StreamRequestSubscribe2, 30000);
    Deliver(MoversUpdate(list));
    handler.SendQXMarketMoversStreamRequest(list, StreamRequestSubscribe, 30000);
    Deliver(MoversUpdate(list));
    handler.SendQXMarketMoversStreamRequest(list, StreamRequestUnsubscribe, 30000);
    Deliver(MoversUpdate(list));
    EXPECT_EQ(handler.movers, (std::vector<std::string>{"M"}));
}

// A listener's filter follows its own object's Send methods only: a
// withdrawal made through QXSendRequest, or by another requestor, leaves it
// as it was, and so do subscriptions made there.
TEST_F(ListenerRequestorTest, OtherWithdrawalsLeaveTheFilterAsItWas) {
    StreamHandler handler(session->Handle());
    StreamHandler other(session->Handle());
    _QXSYMBOL xyz[1] = {Record("XYZ")};
    _QXSYMBOL abc[1] = {Record("ABC")};
    ASSERT_NE(handler.SendQXQuoteStreamRequest(xyz, 1, StreamRequestSubscribe, 30000), 0u);
    const unsigned long long plain =
        QXCreateQuoteStreamRequest(session->Handle(), xyz, 1, StreamRequestUnsubscribe, nullptr);
    ASSERT_NE(plain, 0u);
    EXPECT_TRUE(QXSendRequest(session->Handle(), plain, 30000, nullptr));
    EXPECT_NE(other.SendQXQuoteStreamRequest(xyz, 1, StreamRequestUnsubscribe, 30000), 0u);
    EXPECT_NE(other.SendQXQuoteStreamRequest(abc, 1, StreamRequestSubscribe, 30000), 0u);
    Deliver(TradeUpdate(xyz[0]));
    Deliver(TradeUpdate(abc[0]));
    EXPECT_EQ(handler.trades, (std::vector<std::string>{"XYZ"}));
    EXPECT_EQ(other.trades, (std::vector<std::string>{"ABC"}));
}

// Subscriptions and withdrawals made while no login is in force are
// recorded only and accepted; they net out in the filter and in the
// bookkeeping, so the next login renews nothing, and the requestor keeps no
// entry of requests that will never be answered. So do those whose write
// fails while a login is in force (the session never connected).
TEST_F(ListenerRequestorTest, WithdrawalsUndoSubscriptionsThatWereNotWritten) {
    StreamHandler handler(session->Handle());
    _QXSYMBOL symbols[2] = {Record("XYZ"), Record("ABC")};
    for (int attempt = 0; attempt < 4; ++attempt) {
        const bool loginInForce = attempt >= 2;
        if (loginInForce) session->m_pStreamSubscriptions->ResubscribeAllSymbols();
        EXPECT_EQ(handler.SendQXQuoteStreamRequest(symbols, 2, StreamRequestSubscribe, 30000) != 0, !loginInForce);
        EXPECT_EQ(session->m_pStreamSubscriptions->Counts(StreamRequestSubscribe).size(), 2u);
        EXPECT_EQ(handler.SendQXQuoteStreamRequest(symbols, 2, StreamRequestUnsubscribe, 30000) != 0, !loginInForce);
        EXPECT_EQ(RequestorEntries::CountOf(session->Handle()), 0u);
    }
    EXPECT_TRUE(session->m_pStreamSubscriptions->Counts(StreamRequestSubscribe).empty());
    EXPECT_EQ(session->m_pStreamSubscriptions->CacheCount(), 0u);
    Deliver(TradeUpdate(symbols[0]));
    Deliver(QuoteUpdate(symbols[1]));
    EXPECT_TRUE(handler.trades.empty());
    EXPECT_TRUE(handler.quotes.empty());
}

TEST_F(ListenerRequestorTest, AHandlerCanSendARequestFromInsideTheCallback) {
    StreamHandler handler(session->Handle());
    handler.subscribeOnTrade = true;
    _QXSYMBOL xyz[1] = {Record("XYZ")};
    handler.AddSymbols(xyz, 1, StreamRequestSubscribe);
    // From another thread, as the receiving thread would deliver.
    std::thread deliverer([] { Deliver(TradeUpdate(Record("XYZ"))); });
    deliverer.join();
    Deliver(QuoteUpdate(Record("NEW")));
    EXPECT_EQ(handler.trades, (std::vector<std::string>{"XYZ"}));
    EXPECT_EQ(handler.quotes, (std::vector<std::string>{"NEW"}));
    EXPECT_EQ(session->m_pStreamSubscriptions->Counts(StreamRequestSubscribe).size(), 1u);
}

// ---------------------------------------------------------------- coming and going while updates flow

// Its handler writes into members of the derived object: it lets updates in
// only once they exist (the filter is filled last in the constructor), and
// leaves the delivery first thing in its destructor.
class BusyListener : public QuorvexStreamListener {
public:
    BusyListener() : QuorvexStreamListener(0, false), m_seen(new std::vector<unsigned int>) {
        _QXSYMBOL x[1] = {Record("X")};
        AddSymbols(x, 1, StreamRequestSubscribe);
    }
    ~BusyListener() override {
        StopStreamUpdates();
        delete m_seen;
        m_seen = nullptr;
    }
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE* u) override { m_seen->push_back(static_cast<unsigned int>(u->lastSize)); }

private:
    std::vector<unsigned int>* m_seen;
};

TEST_F(ListenerTest, ListenersDestroyedWhileUpdatesFlowAreWaitedFor) {
    std::atomic<bool> stop(false);
    std::atomic<unsigned long> delivered(0);
    std::thread deliverer([&] {
        unsigned int n = 0;
        while (!stop) {
            Deliver(TradeUpdate(Record("X"), ++n));
            ++delivered;
        }
    });
    ASSERT_TRUE(harness::WaitUntil([&] { return delivered > 0; }));
    for (int round = 0; round < 300; ++round) {
        std::unique_ptr<BusyListener> a(new BusyListener), b(new BusyListener);
        const unsigned long mark = delivered;
        harness::WaitUntil([&] { return delivered > mark + 1; }, 1000);  // some deliveries reach both
        a.reset();
        b.reset();
    }
    stop = true;
    deliverer.join();
}

}  // namespace
