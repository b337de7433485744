// Shutting things down from inside a stream handler, which runs under the
// listeners' lock. A session shut down there is stopped without its threads
// being waited for: one that waits for that lock, to deliver or to destroy
// a listener, must not keep the shut-down from returning, and nothing of the
// stream reaches the application once it has returned. The library shut
// down there frees the listener list that the handler's own delivery is
// walking.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "ListenerDelivery.h"
#include "QuorvexServerAPI.h"
#include "QuorvexStreamListener.h"
#include "SimService.h"
#include "WireFormat.h"
#include "session_harness.h"
#include "stream_test_support.h"

namespace {

namespace qp = QuorvexProtocol;

using streamtest::LoginAtEveryConnect;

_QXGUID ApiUserId() { return streamtest::ApiUserId(0x21, 5); }

// Starts `session` against `service`, started here, and waits for its
// login answer, so that it has its new key before it subscribes.
void StartLoggedIn(unsigned long long session, sim::SimService& service, bool queued,
                   QXSessionStatusCallback status = &LoginAtEveryConnect) {
    ASSERT_TRUE(service.StartOnFreeLoopback());
    ASSERT_TRUE(streamtest::InitLoggedIn(session, service.Address(), ApiUserId(), queued, status));
}

void Subscribe(unsigned long long session, sim::SimService& service) {
    _QXSYMBOL symbol[1] = {streamtest::Record("ZVKR", 'S', 'N', 'U')};
    ASSERT_TRUE(QXSendRequest(
        session, QXCreateQuoteStreamRequest(session, symbol, 1, StreamRequestSubscribe, nullptr), 30000, nullptr));
    ASSERT_TRUE(service.WaitForStreamSubscriptions(1, harness::kWaitMs));
}

sim::SimConfig ServiceConfig() { return streamtest::ServiceConfig(ApiUserId()); }

// Signalled once by a handler on a library thread, waited for (bounded) by
// the test.
class Signal {
public:
    void Set() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bSet = true;
        }
        m_cond.notify_all();
    }
    // The threads of a hang are stuck for good; a clear word beats a hung run.
    void WaitOrExit(const char* what) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_cond.wait_for(lock, std::chrono::milliseconds(harness::kWaitMs), [this] { return m_bSet; })) return;
        std::fprintf(stderr, "hung: %s\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bSet = false;
};

struct Case {
    const char* name;
    bool queued;         // the handler runs on the stream queue's thread
    bool otherSession;   // the session shut down is not the one delivering
    bool destroy;        // QXDestroySession instead of QXShutdownSession
};

// At its first trade or quote: has the service push a market movers update
// to every connection, waits until a delivery of it waits for the lock that
// this handler holds, then shuts the victim down.
class ShuttingDownListener : public QuorvexStreamListener {
public:
    ShuttingDownListener(sim::SimService& service, unsigned long long victim, bool destroy)
        : QuorvexStreamListener(0, true), m_service(service), m_victim(victim), m_bDestroy(destroy) {}
    // The handlers use this object's members: out of the list before they go.
    ~ShuttingDownListener() override { StopStreamUpdates(); }
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE*) override { Act(); }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE*) override { Act(); }

    bool WaitForShutDown() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(harness::kWaitMs), [this] { return m_bDone; });
    }
    bool sawWaitingDelivery = false;  // written before m_bDone, read after it

private:
    void Act() {
        if (m_bActed.exchange(true)) return;
        m_service.SendFrameToAll(qp::PacketMarketMoversStreamUpdate,
                                 std::vector<unsigned char>(qp::MarketMoversStreamUpdate::kSize, 0), false);
        sawWaitingDelivery = harness::WaitUntil([] { return ListenerDelivery::WaitingDeliveries() > 0; });
        if (m_bDestroy) {
            QXDestroySession(m_victim);
        } else {
            QXShutdownSession(m_victim);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_cond.notify_all();
    }

    sim::SimService& m_service;
    const unsigned long long m_victim;
    const bool m_bDestroy;
    std::atomic<bool> m_bActed{false};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bDone = false;
};

TEST(StreamHandlerShutdown, ShuttingDownAgainstADeliveryWaitingForTheListenersReturns) {
    const Case cases[] = {
        {"queued handler shuts its own session down", true, false, false},
        {"direct handler shuts another session down", false, true, false},
        {"queued handler destroys another session", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QXInitAPI());
        // One service per session: one API user logs in once per service.
        sim::SimService streamingService(ServiceConfig()), otherService(ServiceConfig());
        const unsigned long long streaming = QXCreateSession();
        const unsigned long long other = c.otherSession ? QXCreateSession() : 0;
        ASSERT_NO_FATAL_FAILURE(StartLoggedIn(streaming, streamingService, c.queued));
        if (c.otherSession) {
            ASSERT_NO_FATAL_FAILURE(StartLoggedIn(other, otherService, c.queued));
        }
        sim::SimService& service = streamingService;
        sim::SimService& victimService = c.otherSession ? otherService : streamingService;

        const unsigned long long victim = c.otherSession ? other : streaming;
        std::unique_ptr<ShuttingDownListener> listener(new ShuttingDownListener(victimService, victim, c.destroy));
        ASSERT_NO_FATAL_FAILURE(Subscribe(streaming, service));
        service.PushStreamUpdates(5);

        if (!listener->WaitForShutDown()) {
            // The threads are stuck for good; a clear word beats a hung run.
            std::fprintf(stderr, "%s: the shut-down inside the handler did not return\n", c.name);
            std::fflush(stderr);
            std::_Exit(1);
        }
        EXPECT_TRUE(listener->sawWaitingDelivery);

        QXShutdownSession(streaming);
        listener.reset();
        QXDestroySession(streaming);
        if (c.otherSession && !c.destroy) QXDestroySession(other);
        streamingService.Stop();
        otherService.Stop();
        QXShutdownAPI();
    }
}

// Offered every update; counts them.
class CountingListener : public QuorvexStreamListener {
public:
    CountingListener() : QuorvexStreamListener(0, true) {}
    // Destroyed by a status callback while another session delivers: out of
    // the list before it goes.
    ~CountingListener() override { StopStreamUpdates(); }
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE*) override { ++calls; }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE*) override { ++calls; }
    std::atomic<unsigned int> calls{0};
};

enum class Delivery { Exported, Direct, Queued };

// ---------------------------------------------------------------- the library shut down from a handler

// Shuts the library down at its first trade or quote.
class LibraryShuttingListener : public QuorvexStreamListener {
public:
    LibraryShuttingListener() : QuorvexStreamListener(0, true) {}
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE*) override { Act(); }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE*) override { Act(); }

    std::atomic<bool> result{false};  // of QXShutdownAPI
    Signal done;

private:
    void Act() {
        if (m_bActed.exchange(true)) return;
        result = QXShutdownAPI();
        done.Set();
    }
    std::atomic<bool> m_bActed{false};
};

TEST(StreamHandlerShutdown, TheLibraryShutDownFromAHandlerGoesOnceTheDeliveryIsOver) {
    const struct {
        const char* name;
        Delivery delivery;
    } cases[] = {
        {"exported delivery", Delivery::Exported},
        {"direct delivery", Delivery::Direct},
        {"queued delivery", Delivery::Queued},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const harness::Watchdog watchdog(c.name, 2 * harness::kWaitMs);
        ASSERT_TRUE(QXInitAPI());
        sim::SimService service(ServiceConfig());
        unsigned long long session = 0;
        if (c.delivery != Delivery::Exported) {
            session = QXCreateSession();
            ASSERT_NO_FATAL_FAILURE(StartLoggedIn(session, service, c.delivery == Delivery::Queued));
            ASSERT_NO_FATAL_FAILURE(Subscribe(session, service));
        }
        std::unique_ptr<LibraryShuttingListener> shutter(new LibraryShuttingListener);
        // Later in the list than the handler that shuts the library down.
        std::vector<std::unique_ptr<CountingListener>> later;
        for (int i = 0; i < 3; ++i) later.emplace_back(new CountingListener);

        if (c.delivery == Delivery::Exported) {
            _QXSTREAM_UPDATE update = streamtest::TradeUpdate(streamtest::Record("ZVKR"));
            QuorvexStreamListener::ProcessStreamUpdateForAllListeners(&update);
        } else {
            service.PushStreamUpdates(5);
        }
        shutter->done.WaitOrExit(c.name);
        EXPECT_TRUE(shutter->result);
        // Shut down: the rest of that delivery and every later one reach no
        // listener of the old list.
        for (const auto& listener : later) EXPECT_EQ(listener->calls, 0u);

        // Initialised anew (which waits for a delivery still under way) to
        // stop the session through the library.
        EXPECT_TRUE(QXInitAPI());
        if (session != 0) QXShutdownSession(session);
        shutter.reset();
        later.clear();
        if (session != 0) QXDestroySession(session);
        service.Stop();
        QXShutdownAPI();
    }
}

// ---------------------------------------------------------------- a listener destroyed by the session shut down

// The session's status callback destroys this listener when the session
// reports its connection lost, on its receiving thread.
std::atomic<QuorvexStreamListener*> g_pDoomed{nullptr};

void OnStatusDestroyingAListener(unsigned long long session, QXSessionStatusType status) {
    if (status == SessionStatusConnected) {
        LoginAtEveryConnect(session, status);
        return;
    }
    delete g_pDoomed.exchange(nullptr);
}

// Shuts the victim session down (or destroys it) at its first trade or quote.
class SessionShuttingListener : public QuorvexStreamListener {
public:
    SessionShuttingListener(unsigned long long victim, bool destroy)
        : QuorvexStreamListener(0, true), m_victim(victim), m_bDestroy(destroy) {}
    ~SessionShuttingListener() override { StopStreamUpdates(); }
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE*) override { Act(); }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE*) override { Act(); }

    Signal done;

private:
    void Act() {
        if (m_bActed.exchange(true)) return;
        if (m_bDestroy) {
            QXDestroySession(m_victim);
        } else {
            QXShutdownSession(m_victim);
        }
        done.Set();
    }
    const unsigned long long m_victim;
    const bool m_bDestroy;
    std::atomic<bool> m_bActed{false};
};

TEST(StreamHandlerShutdown, AListenerDestroyedByTheSessionAHandlerShutsDownDoesNotWaitForIt) {
    const struct {
        const char* name;
        bool queued;        // the handler runs on the stream queue's thread
        bool otherSession;  // the session shut down is not the one delivering
        bool destroy;       // QXDestroySession instead of QXShutdownSession
    } cases[] = {
        {"queued handler shuts its own session down", true, false, false},
        {"direct handler shuts another session down", false, true, false},
        {"direct handler destroys another session", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const harness::Watchdog watchdog(c.name, 2 * harness::kWaitMs);
        ASSERT_TRUE(QXInitAPI());
        sim::SimService streamingService(ServiceConfig()), otherService(ServiceConfig());
        const unsigned long long streaming = QXCreateSession();
        const unsigned long long other = c.otherSession ? QXCreateSession() : 0;
        const unsigned long long victim = c.otherSession ? other : streaming;
        ASSERT_NO_FATAL_FAILURE(StartLoggedIn(streaming, streamingService, c.queued,
                                              c.otherSession ? &LoginAtEveryConnect : &OnStatusDestroyingAListener));
        if (c.otherSession) {
            ASSERT_NO_FATAL_FAILURE(StartLoggedIn(other, otherService, c.queued, &OnStatusDestroyingAListener));
        }
        g_pDoomed = new CountingListener;
        std::unique_ptr<SessionShuttingListener> shutter(new SessionShuttingListener(victim, c.destroy));
        ASSERT_NO_FATAL_FAILURE(Subscribe(streaming, streamingService));
        streamingService.PushStreamUpdates(5);

        shutter->done.WaitOrExit(c.name);
        // From a handler the stop waits for no thread: the stopped session
        // reports its loss, and destroys the listener, on its own time.
        EXPECT_TRUE(harness::WaitUntil([] { return g_pDoomed.load() == nullptr; }))
            << "the stopped session reported its loss and destroyed the listener";

        QXShutdownSession(streaming);
        shutter.reset();
        delete g_pDoomed.exchange(nullptr);
        QXDestroySession(streaming);
        if (other != 0 && !c.destroy) QXDestroySession(other);
        streamingService.Stop();
        otherService.Stop();
        QXShutdownAPI();
    }
}

// ---------------------------------------------------------------- nothing delivered after a handler's own shut-down

// Set once the handler's shut-down of its own session has returned.
std::atomic<bool> g_bOwnShutDownReturned{false};
// Updates whose delivery began (the stream-update callback comes first), and
// how many had begun when the shut-down was called.
std::atomic<unsigned int> g_nUpdatesBegun{0};
std::atomic<unsigned int> g_nBegunAtShutDown{0};
std::atomic<unsigned int> g_nCallbackCallsAfter{0};

void CountCallbackCallsAfterShutDown(_QXSTREAM_UPDATE*) {
    ++g_nUpdatesBegun;
    if (g_bOwnShutDownReturned) ++g_nCallbackCallsAfter;
}

// Offered every update; counts those of updates that began after the
// shut-down returned. (The update under way when it was called still goes
// to the rest of the list, as one under way when a stop comes from another
// thread does.)
class LateCounter : public QuorvexStreamListener {
public:
    LateCounter() : QuorvexStreamListener(0, true) {}
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE*) override { Count(); }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE*) override { Count(); }
    std::atomic<unsigned int> callsAfter{0};

protected:
    void Count() {
        if (g_bOwnShutDownReturned && g_nUpdatesBegun > g_nBegunAtShutDown) ++callsAfter;
    }
};

// Shuts its own session down at the update numbered `at`, with more of the
// fast stream already read behind it.
class OwnSessionShuttingListener : public LateCounter {
public:
    OwnSessionShuttingListener(unsigned long long session, unsigned int at) : m_session(session), m_nAt(at) {}
    ~OwnSessionShuttingListener() override { StopStreamUpdates(); }
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE*) override { Act(); }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE*) override { Act(); }

    Signal done;

private:
    void Act() {
        Count();
        if (g_bOwnShutDownReturned || ++m_nSeen != m_nAt) return;
        g_nBegunAtShutDown = g_nUpdatesBegun.load();
        QXShutdownSession(m_session);
        g_bOwnShutDownReturned = true;
        done.Set();
    }
    const unsigned long long m_session;
    const unsigned int m_nAt;
    unsigned int m_nSeen = 0;  // on the delivering thread only
};

TEST(StreamHandlerShutdown, NothingIsDeliveredOnceAHandlersShutDownOfItsOwnSessionHasReturned) {
    const struct {
        const char* name;
        bool queued;
    } cases[] = {
        {"direct delivery", false},
        {"queued delivery", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const harness::Watchdog watchdog(c.name, 3 * harness::kWaitMs);
        ASSERT_TRUE(QXInitAPI());
        sim::SimConfig config = ServiceConfig();
        config.streamUpdatesPerSecond = 20000;
        sim::SimService service(config);
        const unsigned long long session = QXCreateSession();
        g_bOwnShutDownReturned = false;
        g_nUpdatesBegun = 0;
        g_nBegunAtShutDown = 0;
        g_nCallbackCallsAfter = 0;
        ASSERT_TRUE(QXSetStreamUpdateCallback(session, &CountCallbackCallsAfterShutDown));
        std::unique_ptr<OwnSessionShuttingListener> shutter(new OwnSessionShuttingListener(session, 200));
        // Later in the list than the handler that shuts the session down.
        std::unique_ptr<LateCounter> later(new LateCounter);
        ASSERT_NO_FATAL_FAILURE(StartLoggedIn(session, service, c.queued));
        ASSERT_NO_FATAL_FAILURE(Subscribe(session, service));

        shutter->done.WaitOrExit(c.name);
        // From this thread the shut-down waits for the session's threads: every
        // delivery they were to make is over.
        QXShutdownSession(session);
        EXPECT_EQ(g_nCallbackCallsAfter, 0u) << "stream-update callback";
        EXPECT_EQ(shutter->callsAfter, 0u) << "the shutting listener";
        EXPECT_EQ(later->callsAfter, 0u) << "a later listener";

        shutter.reset();
        later.reset();
        QXDestroySession(session);
        service.Stop();
        QXShutdownAPI();
    }
}

// ---------------------------------------------------------------- the library shut down from two library threads at once

// A stream handler and another session's time-out callback both shut the
// library down; the time-out callback comes first and waits for the
// listeners' lock, which the handler holds.
std::atomic<bool> g_bHandlerIn{false};
std::atomic<int> g_nShutdownsTrue{0};
Signal* g_pTimeoutDone = nullptr;

void ShutDownLibraryOnTimeout(unsigned long long) {
    harness::WaitUntil([] { return g_bHandlerIn.load(); });
    if (QXShutdownAPI()) ++g_nShutdownsTrue;
    g_pTimeoutDone->Set();
}

class LibraryShuttingAfterATimeoutListener : public QuorvexStreamListener {
public:
    LibraryShuttingAfterATimeoutListener() : QuorvexStreamListener(0, true) {}
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE*) override { Act(); }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE*) override { Act(); }

    std::atomic<bool> sawWaiter{false};
    Signal done;

private:
    void Act() {
        if (m_bActed.exchange(true)) return;
        g_bHandlerIn = true;
        sawWaiter = harness::WaitUntil([] { return ListenerDelivery::WaitingForTheLock() > 0; });
        if (QXShutdownAPI()) ++g_nShutdownsTrue;
        done.Set();
    }
    std::atomic<bool> m_bActed{false};
};

TEST(StreamHandlerShutdown, TheLibraryShutDownFromAHandlerAndFromATimeoutCallbackAtOnceBothReturn) {
    const harness::Watchdog watchdog("library shut down from a handler and a time-out callback",
                                     3 * harness::kWaitMs);
    ASSERT_TRUE(QXInitAPI());
    g_bHandlerIn = false;
    g_nShutdownsTrue = 0;
    Signal timeoutDone;
    g_pTimeoutDone = &timeoutDone;
    sim::SimService service(ServiceConfig());
    const unsigned long long streaming = QXCreateSession();
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(streaming, service, false));
    // Never started: the request's write fails, and its time-out reports it.
    const unsigned long long idle = QXCreateSession();
    const unsigned long long request = QXCreateSectorListRequest(idle, nullptr);
    ASSERT_NE(request, 0u);
    QXSendRequest(idle, request, 1, &ShutDownLibraryOnTimeout);

    std::unique_ptr<LibraryShuttingAfterATimeoutListener> listener(new LibraryShuttingAfterATimeoutListener);
    ASSERT_NO_FATAL_FAILURE(Subscribe(streaming, service));
    service.PushStreamUpdates(5);

    listener->done.WaitOrExit("the handler's QXShutdownAPI");
    timeoutDone.WaitOrExit("the time-out callback's QXShutdownAPI");
    EXPECT_TRUE(listener->sawWaiter);
    EXPECT_EQ(g_nShutdownsTrue, 1);

    ASSERT_TRUE(QXInitAPI());
    QXShutdownSession(streaming);
    listener.reset();
    QXDestroySession(streaming);
    QXDestroySession(idle);
    g_pTimeoutDone = nullptr;
    service.Stop();
    QXShutdownAPI();
}

}  // namespace
