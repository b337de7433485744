// Sessions that stop each other from their callbacks. A shut-down or a
// destroy called on a library thread stops the session and returns: it
// waits for none of the session's threads, one of which may be inside a
// callback that is stopping the caller's own session in turn. A session
// destroyed that way is freed once its threads have ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvexServerAPI.h"
#include "QuorvexStreamListener.h"
#include "Session.h"
#include "SimService.h"
#include "session_harness.h"
#include "stream_test_support.h"

namespace {

using streamtest::LoginAtEveryConnect;

_QXGUID ApiUserId() { return streamtest::ApiUserId(0x35, 3); }

sim::SimConfig ServiceConfig() { return streamtest::ServiceConfig(ApiUserId()); }

// Stops (shuts down or destroys) a session from a library thread.
void Stop(unsigned long long session, bool destroy) {
    if (destroy) {
        QXDestroySession(session);
    } else {
        QXShutdownSession(session);
    }
}

// The application's side of each scenario: the sessions, which of them a
// callback is to stop, and whether that callback's call has returned.
struct Scenario {
    std::atomic<unsigned long long> a{0};
    std::atomic<unsigned long long> b{0};
    std::atomic<bool> destroy{false};
    std::atomic<bool> aActed{false};
    std::atomic<bool> bActed{false};
    std::atomic<int> returned{0};  // stopping calls made from callbacks that returned

    void Reset(bool destroyOther) {
        a = 0;
        b = 0;
        destroy = destroyOther;
        aActed = false;
        bActed = false;
        returned = 0;
    }
};

Scenario g_scenario;

// Logs in at each connection; at its first lost connection, stops the
// session named by `target`, once.
void OnStatusStopping(unsigned long long session, QXSessionStatusType status, std::atomic<bool>& acted,
                      unsigned long long target, bool destroy) {
    if (status == SessionStatusConnected) {
        LoginAtEveryConnect(session, status);
        return;
    }
    if (acted.exchange(true)) return;
    Stop(target, destroy);
    ++g_scenario.returned;
}

// B's status callback: shuts A down when B's connection is lost.
void BShutsADownOnLoss(unsigned long long session, QXSessionStatusType status) {
    OnStatusStopping(session, status, g_scenario.bActed, g_scenario.a, false);
}

// Each session's status callback stops the other one when its connection
// is lost.
void AStopsBOnLoss(unsigned long long session, QXSessionStatusType status) {
    OnStatusStopping(session, status, g_scenario.aActed, g_scenario.b, g_scenario.destroy);
}
void BStopsAOnLoss(unsigned long long session, QXSessionStatusType status) {
    OnStatusStopping(session, status, g_scenario.bActed, g_scenario.a, g_scenario.destroy);
}

// At its first trade or quote (on A's receiving thread), stops B.
class StoppingListener : public QuorvexStreamListener {
public:
    StoppingListener() : QuorvexStreamListener(0, true) {}
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE*) override { Act(); }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE*) override { Act(); }

private:
    void Act() {
        if (g_scenario.aActed.exchange(true)) return;
        Stop(g_scenario.b, g_scenario.destroy);
        ++g_scenario.returned;
    }
};

// Two services and two sessions, A and B, logged in to them with the given
// status callbacks; shuts the services and the library down at the end.
struct TwoSessions {
    sim::SimService serviceA{ServiceConfig()};
    sim::SimService serviceB{ServiceConfig()};
    unsigned int sessionsBefore = 0;

    void Start(bool destroy, QXSessionStatusCallback statusA, QXSessionStatusCallback statusB) {
        ASSERT_TRUE(QXInitAPI());
        sessionsBefore = Session::LiveCount();
        ASSERT_TRUE(serviceA.StartOnFreeLoopback());
        ASSERT_TRUE(serviceB.StartOnFreeLoopback());
        g_scenario.Reset(destroy);
        g_scenario.a = QXCreateSession();
        g_scenario.b = QXCreateSession();
        ASSERT_TRUE(streamtest::InitLoggedIn(g_scenario.a, serviceA.Address(), ApiUserId(), false, statusA));
        ASSERT_TRUE(streamtest::InitLoggedIn(g_scenario.b, serviceB.Address(), ApiUserId(), false, statusB));
    }
    // After the scenario: shuts down and destroys from this thread the
    // sessions that no callback destroyed, and sees every session freed
    // (those destroyed from a callback by their own last thread).
    void Finish(const std::vector<unsigned long long>& left) {
        for (unsigned long long session : left) QXShutdownSession(session);
        for (unsigned long long session : left) QXDestroySession(session);
        EXPECT_TRUE(harness::WaitUntil([&] { return Session::LiveCount() == sessionsBefore; }))
            << Session::LiveCount() - sessionsBefore << " session(s) never freed";
    }
    ~TwoSessions() {
        serviceA.Stop();
        serviceB.Stop();
        QXShutdownAPI();
    }
};

const struct {
    const char* name;
    bool destroy;
} kStopCases[] = {
    {"shut down", false},
    {"destroyed", true},
};

// A's stream handler stops B; B, being stopped, reports its lost connection
// on its receiving thread, and its status callback shuts A down, whose
// receiving thread is the one inside the handler.
TEST(CrossSessionStop, HandlerStopsASessionWhoseLossCallbackShutsTheHandlersSessionDown) {
    for (const auto& c : kStopCases) {
        SCOPED_TRACE(c.name);
        const harness::Watchdog watchdog(c.name, 3 * harness::kWaitMs);
        TwoSessions two;
        ASSERT_NO_FATAL_FAILURE(two.Start(c.destroy, &LoginAtEveryConnect, &BShutsADownOnLoss));
        std::unique_ptr<StoppingListener> listener(new StoppingListener);

        _QXSYMBOL symbol[1] = {streamtest::Record("ZVKR")};
        const unsigned long long a = g_scenario.a;
        ASSERT_TRUE(QXSendRequest(a, QXCreateQuoteStreamRequest(a, symbol, 1, StreamRequestSubscribe, nullptr),
                                  30000, nullptr));
        ASSERT_TRUE(two.serviceA.WaitForStreamSubscriptions(1, harness::kWaitMs));
        two.serviceA.PushStreamUpdates(5);

        // Both the handler's call and the status callback's call return.
        EXPECT_TRUE(harness::WaitUntil([] { return g_scenario.returned == 2; }))
            << g_scenario.returned << " of the 2 stopping calls returned";
        // A was shut down from B's callback: its connection is gone too.
        EXPECT_TRUE(harness::WaitUntil([&] { return two.serviceA.ActiveConnectionCount() == 0; }));
        EXPECT_TRUE(harness::WaitUntil([&] { return two.serviceB.ActiveConnectionCount() == 0; }));

        listener.reset();
        // A was only shut down, by B's callback.
        if (c.destroy) {
            two.Finish({g_scenario.a});
        } else {
            two.Finish({g_scenario.a, g_scenario.b});
        }
    }
}

// Two sessions, each of whose "connection lost" callbacks stops the other;
// A's service drops A's connection once.
TEST(CrossSessionStop, TwoSessionsWhoseLossCallbacksStopEachOther) {
    for (const auto& c : kStopCases) {
        SCOPED_TRACE(c.name);
        const harness::Watchdog watchdog(c.name, 3 * harness::kWaitMs);
        TwoSessions two;
        ASSERT_NO_FATAL_FAILURE(two.Start(c.destroy, &AStopsBOnLoss, &BStopsAOnLoss));

        two.serviceA.DropConnections();

        EXPECT_TRUE(harness::WaitUntil([] { return g_scenario.returned == 2; }))
            << g_scenario.returned << " of the 2 stopping calls returned";
        // Neither session connects again.
        EXPECT_TRUE(harness::WaitUntil([&] {
            return two.serviceA.ActiveConnectionCount() == 0 && two.serviceB.ActiveConnectionCount() == 0;
        }));

        if (c.destroy) {
            two.Finish({});
        } else {
            two.Finish({g_scenario.a, g_scenario.b});
        }
    }
}

// ---------------------------------------------------------------- a start from a library thread

// B's loss callback waits (bounded) for A's callback to be done: A's calls
// on B, made from A's receiving thread, must not wait for B's thread.
struct RestartProbe {
    std::mutex mutex;
    std::condition_variable cond;
    bool aDone = false;                      // guarded by mutex
    std::atomic<bool> bWaitedInVain{false};  // B's callback gave up waiting
    std::atomic<bool> bActed{false};
    std::atomic<bool> aActed{false};
    std::atomic<int> restartResult{-1};      // of QXInitSession(B) in A's callback
    std::string hostB;
};
RestartProbe* g_pRestart = nullptr;

void BWaitsForAOnLoss(unsigned long long, QXSessionStatusType status) {
    if (status == SessionStatusConnected || g_pRestart->bActed.exchange(true)) return;
    std::unique_lock<std::mutex> lock(g_pRestart->mutex);
    if (!g_pRestart->cond.wait_for(lock, std::chrono::milliseconds(harness::kWaitMs),
                                   [] { return g_pRestart->aDone; }))
        g_pRestart->bWaitedInVain = true;
}

void AShutsBDownAndRestartsItOnLoss(unsigned long long, QXSessionStatusType status) {
    if (status == SessionStatusConnected || g_pRestart->aActed.exchange(true)) return;
    QXShutdownSession(g_scenario.b);
    // B's receiving thread is still inside its callback: not started again.
    g_pRestart->restartResult = QXInitSession(g_scenario.b, g_pRestart->hostB.c_str(), "", 443, &BWaitsForAOnLoss,
                                              false) ? 1 : 0;
    {
        std::lock_guard<std::mutex> lock(g_pRestart->mutex);
        g_pRestart->aDone = true;
    }
    g_pRestart->cond.notify_all();
}

TEST(CrossSessionStop, StartFromAnotherSessionsCallbackWaitsForNoThread) {
    const harness::Watchdog watchdog("start from another session's callback", 3 * harness::kWaitMs);
    ASSERT_TRUE(QXInitAPI());
    RestartProbe probe;
    g_pRestart = &probe;
    sim::SimService serviceA(ServiceConfig()), serviceB(ServiceConfig());
    ASSERT_TRUE(serviceA.StartOnFreeLoopback());
    ASSERT_TRUE(serviceB.StartOnFreeLoopback());
    probe.hostB = serviceB.Address();
    g_scenario.Reset(false);
    g_scenario.a = QXCreateSession();
    g_scenario.b = QXCreateSession();
    const unsigned long long a = g_scenario.a, b = g_scenario.b;
    ASSERT_TRUE(QXInitSession(a, serviceA.Address().c_str(), "", 443, &AShutsBDownAndRestartsItOnLoss, false));
    ASSERT_TRUE(QXInitSession(b, probe.hostB.c_str(), "", 443, &BWaitsForAOnLoss, false));
    ASSERT_TRUE(serviceA.WaitForConnections(1, harness::kWaitMs));
    ASSERT_TRUE(serviceB.WaitForConnections(1, harness::kWaitMs));

    serviceA.DropConnections();
    {
        std::unique_lock<std::mutex> lock(probe.mutex);
        EXPECT_TRUE(probe.cond.wait_for(lock, std::chrono::milliseconds(2 * harness::kWaitMs), [&] { return probe.aDone; }));
    }
    EXPECT_TRUE(harness::WaitUntil([&] { return probe.bActed.load(); }));
    EXPECT_EQ(probe.restartResult, 0) << "started while B's receiving thread was still in its callback";

    // From this thread the start waits for B's last run and succeeds.
    QXShutdownSession(b);
    EXPECT_FALSE(probe.bWaitedInVain) << "A's callback waited for B's receiving thread";
    EXPECT_TRUE(QXInitSession(b, probe.hostB.c_str(), "", 443, &LoginAtEveryConnect, false));
    EXPECT_TRUE(serviceB.WaitForConnections(2, harness::kWaitMs));
    for (unsigned long long session : {a, b}) QXShutdownSession(session);
    for (unsigned long long session : {a, b}) QXDestroySession(session);
    g_pRestart = nullptr;
    serviceA.Stop();
    serviceB.Stop();
    QXShutdownAPI();
}

}  // namespace
