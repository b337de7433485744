// Library initialisation and the session functions outside a connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "QuorvexServerAPI.h"
#include "Session.h"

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
