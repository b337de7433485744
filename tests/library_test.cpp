// Library initialisation and the session functions outside a connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <vector>

#include "QuorvexServerAPI.h"
#include "ServerConnection.h"
#include "SimService.h"
#include "Session.h"
#include "StreamQueue.h"
#include "session_harness.h"

namespace {

void OnStatus(unsigned long long, QXSessionStatusType) {}
void OnServerTime(_QXTIME*) {}
void OnStreamUpdate(_QXSTREAM_UPDATE*) {}

TEST(Library, VersionIsFourInEveryState) {
    EXPECT_EQ(QXGetAPIVersion(), 4u);
    ASSERT_TRUE(QXInitAPI());
    EXPECT_EQ(QXGetAPIVersion(), 4u);
    ASSERT_TRUE(QXShutdownAPI());
    EXPECT_EQ(QXGetAPIVersion(), 4u);
}

TEST(Library, InitAndShutdownAlternate) {
    EXPECT_FALSE(QXShutdownAPI()) << "not initialised";
    EXPECT_TRUE(QXInitAPI());
    EXPECT_FALSE(QXInitAPI()) << "already initialised";
    EXPECT_TRUE(QXShutdownAPI());
    EXPECT_FALSE(QXShutdownAPI());
    EXPECT_TRUE(QXInitAPI()) << "may be initialised anew";
    EXPECT_TRUE(QXShutdownAPI());
}

TEST(Library, SessionFunctionsRefuseBeforeInit) {
    EXPECT_EQ(QXCreateSession(), 0u);
    Session session(30000, 20, 20);
    const unsigned long long handle = session.Handle();
    EXPECT_FALSE(QXInitSession(handle, "127.0.0.1", "127.0.0.1", 443, &OnStatus, false));
    EXPECT_FALSE(QXSetServerTimeUpdateCallback(handle, &OnServerTime));
    EXPECT_FALSE(QXSetStreamUpdateCallback(handle, &OnStreamUpdate));
    EXPECT_EQ(session.m_pfnServerTimeUpdateCallback.load(), nullptr);
    EXPECT_EQ(session.m_pfnStreamUpdateCallback.load(), nullptr);
    EXPECT_EQ(QXGetSessionTotalRecvedByteCount(handle), 0u);
    EXPECT_EQ(QXGetSessionQueuedStreamUpdates(handle), 0u);
    QXShutdownSession(handle);
    QXDestroySession(handle);  // ignored: the object is still ours to free
}

TEST(Library, ApiUserIdIsStoredInEveryState) {
    Session session(30000, 20, 20);
    _QXGUID id;
    for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<unsigned char>(i + 1);
    EXPECT_TRUE(QXSetAPIUserId(session.Handle(), &id));
    EXPECT_EQ(0, std::memcmp(session.GetAPIUserId().bytes, id.bytes, 16));
    EXPECT_FALSE(QXSetAPIUserId(session.Handle(), nullptr));
    EXPECT_FALSE(QXSetAPIUserId(0, &id));
}

class LibraryInitialised : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(QXInitAPI()); }
    void TearDown() override { QXShutdownAPI(); }
};

TEST_F(LibraryInitialised, NewSessionStartsCleanAndCountsFromOne) {
    const unsigned long long a = QXCreateSession();
    const unsigned long long b = QXCreateSession();
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    Session* session = Session::FromHandle(a);
    EXPECT_EQ(session->m_nSessionTimeoutMs, 30000u);
    EXPECT_EQ(session->m_nTransitLimit, 2u);
    EXPECT_TRUE(session->GetSessionKey().empty());
    EXPECT_EQ(session->TakeNextRequestId(), 1u);
    EXPECT_EQ(session->TakeNextRequestId(), 2u);
    EXPECT_EQ(Session::FromHandle(b)->TakeNextRequestId(), 1u) << "each session counts on its own";
    for (unsigned int type : {0u, 1u, 2u, 3u, 99u})
        EXPECT_EQ(QXGetSessionTotalRecvedMsgCount(a, static_cast<QXSessionTotalRecvedMsgType>(type)), 0u);
    EXPECT_EQ(QXGetSessionTotalRecvedByteCount(a), 0u);
    EXPECT_EQ(QXGetSessionQueuedStreamUpdates(a), 0u);
    QXShutdownSession(a);
    QXShutdownSession(b);
    QXDestroySession(a);
    QXDestroySession(b);
}

TEST_F(LibraryInitialised, CallbackSettersStoreAndClear) {
    const unsigned long long handle = QXCreateSession();
    Session* session = Session::FromHandle(handle);
    EXPECT_TRUE(QXSetServerTimeUpdateCallback(handle, &OnServerTime));
    EXPECT_TRUE(QXSetStreamUpdateCallback(handle, &OnStreamUpdate));
    EXPECT_EQ(session->m_pfnServerTimeUpdateCallback.load(), &OnServerTime);
    EXPECT_EQ(session->m_pfnStreamUpdateCallback.load(), &OnStreamUpdate);
    EXPECT_TRUE(QXSetServerTimeUpdateCallback(handle, nullptr));
    EXPECT_TRUE(QXSetStreamUpdateCallback(handle, nullptr));
    EXPECT_EQ(session->m_pfnServerTimeUpdateCallback.load(), nullptr);
    EXPECT_EQ(session->m_pfnStreamUpdateCallback.load(), nullptr);
    QXDestroySession(handle);
}

TEST_F(LibraryInitialised, NullHandlesAndTextsAreRefused) {
    QXDestroySession(0);
    QXShutdownSession(0);
    EXPECT_FALSE(QXInitSession(0, "127.0.0.1", "", 443, &OnStatus, false));
    EXPECT_FALSE(QXSetServerTimeUpdateCallback(0, &OnServerTime));
    EXPECT_EQ(QXGetSessionTotalRecvedByteCount(0), 0u);
    const unsigned long long handle = QXCreateSession();
    EXPECT_FALSE(QXInitSession(handle, nullptr, "", 443, &OnStatus, false));
    QXDestroySession(handle);
}

TEST_F(LibraryInitialised, StartedSessionIsStoppedWhenDestroyed) {
    const unsigned long long handle = QXCreateSession();
    ASSERT_TRUE(QXInitSession(handle, "127.0.0.1", nullptr, 443, &OnStatus, true));
    EXPECT_TRUE(Session::FromHandle(handle)->m_bQueueStreamUpdates);
    QXDestroySession(handle);  // without QXShutdownSession first
}

// Nothing listens here: the receiving thread tries and pauses, and a stop
// ends it promptly.
const char* const kSilentHost = "127.1.250.1";

TEST_F(LibraryInitialised, OfTwoConcurrentStartsExactlyOneSucceeds) {
    for (int trial = 0; trial < 200; ++trial) {
        const unsigned long long handle = QXCreateSession();
        ASSERT_NE(handle, 0u);
        std::atomic<int> ready(0), started(0);
        auto start = [&] {
            ++ready;
            while (ready < 2) {
            }
            if (QXInitSession(handle, kSilentHost, kSilentHost, 443, &OnStatus, false)) ++started;
        };
        std::thread a(start), b(start);
        a.join();
        b.join();
        ASSERT_EQ(started, 1) << "trial " << trial;
        QXShutdownSession(handle);
        QXDestroySession(handle);
    }
}

// Eight threads start and stop one session that queues its updates, as
// fast as they can: every call returns, and afterwards the session is in
// one piece: of eight concurrent starts exactly one succeeds, and it runs
// the connection and the delivery thread together.
TEST_F(LibraryInitialised, ConcurrentStartsAndStopsWithQueuedDeliveryAllReturn) {
    const harness::Watchdog watchdog("concurrent starts and stops of a queued session");
    const unsigned long long handle = QXCreateSession();
    ASSERT_NE(handle, 0u);
    Session* session = Session::FromHandle(handle);
    const int kThreads = 8;
    const int kCycles = 60;
    std::atomic<int> ready(0);
    auto churn = [&] {
        ++ready;
        while (ready < kThreads) {
        }
        for (int i = 0; i < kCycles; ++i) {
            QXInitSession(handle, kSilentHost, kSilentHost, 443, &OnStatus, true);
            QXShutdownSession(handle);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(churn);
    for (std::thread& thread : threads) thread.join();
    QXShutdownSession(handle);
    EXPECT_FALSE(session->m_pServerConnection->IsStarted());
    EXPECT_FALSE(session->m_pStreamQueue->IsRunning());

    std::atomic<int> started(0);
    ready = 0;
    threads.clear();
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ++ready;
            while (ready < kThreads) {
            }
            if (QXInitSession(handle, kSilentHost, kSilentHost, 443, &OnStatus, true)) ++started;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(session->m_pServerConnection->IsStarted());
    EXPECT_TRUE(session->m_pStreamQueue->IsRunning());
    QXShutdownSession(handle);
    QXDestroySession(handle);
}

// The session's status callback, on its receiving thread, shuts the
// session down at every connection while application threads start and stop
// it: the stop from inside the callback takes no lock that a start or stop
// joining that thread holds, and never stops a later run.
std::atomic<unsigned long long> g_selfStoppingSession(0);
std::atomic<int> g_selfStops(0);
void ShutDownAtConnect(unsigned long long session, QXSessionStatusType status) {
    if (status != SessionStatusConnected || session != g_selfStoppingSession) return;
    QXShutdownSession(session);
    ++g_selfStops;
}

TEST_F(LibraryInitialised, ShutdownFromTheReceivingThreadRacingStartsAndStopsIsSerialised) {
    const harness::Watchdog watchdog("starts and stops racing a shut-down from the status callback");
    sim::SimService service((sim::SimConfig()));
    ASSERT_TRUE(service.StartOnFreeLoopback());
    const std::string address = service.Address();
    // Reconnects at once: every start connects and reports status 3.
    Session* session = new Session(30000, 20, 20, 1000, 1000, 0);
    const unsigned long long handle = session->Handle();
    g_selfStoppingSession = handle;
    g_selfStops = 0;
    const int kThreads = 4;
    std::atomic<bool> stop(false);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!stop) {
                QXInitSession(handle, address.c_str(), "", 443, &ShutDownAtConnect, i % 2 == 0);
                if (i < 2) QXShutdownSession(handle);
            }
        });
    }
    EXPECT_TRUE(harness::WaitUntil([] { return g_selfStops >= 50; }));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    QXShutdownSession(handle);
    EXPECT_FALSE(session->m_pServerConnection->IsStarted());
    EXPECT_FALSE(session->m_pStreamQueue->IsRunning());
    g_selfStoppingSession = 0;
    EXPECT_TRUE(QXInitSession(handle, address.c_str(), "", 443, &ShutDownAtConnect, true));
    EXPECT_TRUE(session->m_pStreamQueue->IsRunning());
    QXShutdownSession(handle);
    QXDestroySession(handle);
    service.Stop();
}

// Time-out callbacks run on the session's own watcher thread; each shuts
// its session down while the owner keeps shutting it down and starting it.
std::atomic<unsigned long long> g_raceSession(0);
std::atomic<int> g_raceTimeouts(0);
void ShutDownOwnSession(unsigned long long) {
    QXShutdownSession(g_raceSession);
    ++g_raceTimeouts;
}

TEST_F(LibraryInitialised, ShutdownFromOwnCallbackRacingTheOwnerIsSerialised) {
    // Fast table threads; the connection's own periods do not matter here.
    Session* session = new Session(30000, 5, 5, 200);
    const unsigned long long handle = session->Handle();
    g_raceSession = handle;
    g_raceTimeouts = 0;
    ASSERT_TRUE(QXInitSession(handle, kSilentHost, kSilentHost, 443, &OnStatus, false));
    const int kRequests = 40;
    for (int i = 0; i < kRequests; ++i) {
        const unsigned long long request = QXCreateSectorListRequest(handle, nullptr);
        ASSERT_NE(request, 0u);
        // Nothing is connected: the write fails or the request waits in the
        // queue, and its time-out reports it either way.
        QXSendRequest(handle, request, 1, &ShutDownOwnSession);
    }
    // Requests past the in-flight limit wait for a connection and never time
    // out; the others do, within about a second.
    const auto start = std::chrono::steady_clock::now();
    while ((g_raceTimeouts == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) ||
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
        QXShutdownSession(handle);
        QXInitSession(handle, kSilentHost, kSilentHost, 443, &OnStatus, false);
    }
    EXPECT_GT(g_raceTimeouts, 0);
    QXShutdownSession(handle);
    QXDestroySession(handle);
}

}  // namespace
