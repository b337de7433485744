// The request table: in-flight limit, queued sender, time-outs and sending,
// against a scripted peer that records every frame written.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "QuorvexServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "ServerConnection.h"
#include "Session.h"
#include "WireFormat.h"
#include "core_test_support.h"

namespace {

namespace qp = QuorvexProtocol;
using boost::posix_time::ptime;
using boost::posix_time::second_clock;
using coretest::Bytes;
using coretest::EventLog;
using coretest::LoopbackPeer;
using coretest::WaitUntil;

const unsigned int kFastPeriodMs = 20;

std::atomic<unsigned long long> g_session(0);
std::atomic<int> g_callbackRuns(0);
std::atomic<bool> g_libraryShutDown(false);

void CloseOwnRequest(unsigned long long request) {
    ++g_callbackRuns;
    EventLog::OnTimeout(request);
    QXCloseRequest(g_session, request);
}

void ShutDownLibraryOnce(unsigned long long request) {
    EventLog::OnTimeout(request);
    if (++g_callbackRuns == 1) g_libraryShutDown = QXShutdownAPI();
}

ptime NextSecondAfter(const ptime& stamp) {
    ptime now = second_clock::local_time();
    WaitUntil([&] { return (now = second_clock::local_time()) > stamp; }, 2500);
    return now;
}

class RequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QXInitAPI());
        EventLog::Instance().Clear();
        g_callbackRuns = 0;
        g_libraryShutDown = false;
        ASSERT_TRUE(peer.Start());
        session.reset(new Session(30000, kFastPeriodMs, kFastPeriodMs, 1000));
        g_session = session->Handle();
        ASSERT_TRUE(session->InitSession(peer.Address(), peer.Address(), 443, &EventLog::OnStatus, false));
        ASSERT_TRUE(EventLog::Instance().WaitForStatusCount(session->Handle(), 1));
        ASSERT_EQ(EventLog::Instance().StatusesOf(session->Handle())[0], SessionStatusConnected);
    }
    void TearDown() override {
        if (session) session->DestroySession();
        session.reset();
        peer.Stop();
        QXShutdownAPI();
    }

    Requests& Table() { return *session->m_pRequests; }

    unsigned long long File(qp::PacketId packetId) {
        const unsigned long long id = session->TakeNextRequestId();
        Bytes payload(24, static_cast<unsigned char>(id));
        qp::PutU64(payload.data(), id);
        EXPECT_TRUE(Table().InsertRequest(id, Request(packetId, id, payload, nullptr, false)));
        return id;
    }

    bool Send(unsigned long long id, unsigned int timeoutMs = 0, QXRequestTimeoutCallbackFn callback = nullptr) {
        return QXSendRequest(session->Handle(), id, timeoutMs, callback);
    }

    Request Filed(unsigned long long id) {
        Request request;
        EXPECT_TRUE(Table().GetRequest(id, request)) << "request " << id << " is not filed";
        return request;
    }
    bool IsFiled(unsigned long long id) {
        Request request;
        return Table().GetRequest(id, request);
    }

    std::vector<unsigned long long> WrittenIds(std::uint16_t packetId) {
        std::vector<unsigned long long> ids;
        for (const auto& frame : peer.FramesOf(packetId)) ids.push_back(qp::GetU64(frame.payload.data()));
        return ids;
    }

    // Long enough for many passes of the fast sender and watcher.
    void LetThreadsRun() { std::this_thread::sleep_for(std::chrono::milliseconds(15 * kFastPeriodMs)); }

    LoopbackPeer peer;
    std::unique_ptr<Session> session;
};

TEST_F(RequestsTest, FourthOfOnePacketIdWaitsForAPlaceAndTimesFromItsWrite) {
    unsigned long long ids[4];
    for (auto& id : ids) id = File(qp::PacketQuoteDbRequest);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send(ids[i]));
    ASSERT_TRUE(Send(ids[3], 1000, &EventLog::OnTimeout)) << "a queued request is accepted";

    ASSERT_TRUE(peer.WaitForFrames(qp::PacketQuoteDbRequest, 3));
    EXPECT_EQ(Table().InTransitCount(qp::PacketQuoteDbRequest), 3);
    EXPECT_TRUE(Filed(ids[3]).m_bQueued);

    // Held back across two clock seconds: neither written nor timed out.
    const ptime queuedStamp = Filed(ids[3]).m_requestTime;
    NextSecondAfter(NextSecondAfter(queuedStamp));
    EXPECT_EQ(WrittenIds(qp::PacketQuoteDbRequest), (std::vector<unsigned long long>{ids[0], ids[1], ids[2]}));
    EXPECT_TRUE(EventLog::Instance().Timeouts().empty()) << "a queued request never times out";

    const ptime releaseTime = second_clock::local_time();
    ASSERT_TRUE(QXCloseRequest(session->Handle(), ids[0]));
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketQuoteDbRequest, 4));
    EXPECT_EQ(WrittenIds(qp::PacketQuoteDbRequest).back(), ids[3]);

    const Request written = Filed(ids[3]);
    EXPECT_FALSE(written.m_bQueued);
    EXPECT_GE(written.m_requestTime, releaseTime) << "the time-out counts from the write";
    EXPECT_EQ(Table().InTransitCount(qp::PacketQuoteDbRequest), 3);
    EXPECT_TRUE(EventLog::Instance().WaitForTimeout(ids[3], 3000));
}

TEST_F(RequestsTest, QueuedRequestsLeaveOldestFirstAsPlacesFree) {
    std::vector<unsigned long long> ids;
    for (int i = 0; i < 6; ++i) {
        ids.push_back(File(qp::PacketBarHistoryRequest));
        ASSERT_TRUE(Send(ids.back()));
    }
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketBarHistoryRequest, 3));
    ASSERT_TRUE(QXCloseRequest(session->Handle(), ids[1]));
    ASSERT_TRUE(QXCloseRequest(session->Handle(), ids[2]));
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketBarHistoryRequest, 5));
    LetThreadsRun();
    EXPECT_EQ(WrittenIds(qp::PacketBarHistoryRequest),
              (std::vector<unsigned long long>{ids[0], ids[1], ids[2], ids[3], ids[4]}));
    EXPECT_TRUE(Filed(ids[5]).m_bQueued);
}

TEST_F(RequestsTest, FullPacketIdDoesNotHoldBackAnother) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send(File(qp::PacketQuoteDbRequest)));
    const unsigned long long other = File(qp::PacketTickHistoryRequest);
    ASSERT_TRUE(Send(other));
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketTickHistoryRequest, 1));
    EXPECT_FALSE(Filed(other).m_bQueued);
    EXPECT_EQ(Table().InTransitCount(qp::PacketTickHistoryRequest), 1);
}

TEST_F(RequestsTest, TimeoutZeroNeverFires) {
    const unsigned long long never = File(qp::PacketQuoteDbRequest);
    const unsigned long long soon = File(qp::PacketQuoteDbRequest);
    ASSERT_TRUE(Send(never, 0, &EventLog::OnTimeout));
    ASSERT_TRUE(Send(soon, 1000, &EventLog::OnTimeout));
    ASSERT_TRUE(EventLog::Instance().WaitForTimeout(soon, 3000));
    LetThreadsRun();
    EXPECT_EQ(EventLog::Instance().Timeouts(), std::vector<unsigned long long>{soon});
    EXPECT_TRUE(IsFiled(never));
    EXPECT_FALSE(IsFiled(soon));
}

TEST_F(RequestsTest, TimeoutOf2To31MillisecondsOrMoreFiresAtOnce) {
    for (unsigned int timeoutMs : {2147483648u, 3000000000u, 0xFFFFFFFFu}) {
        const unsigned long long id = File(qp::PacketQuoteDbRequest);
        ASSERT_TRUE(Send(id, timeoutMs, &EventLog::OnTimeout));
        EXPECT_TRUE(EventLog::Instance().WaitForTimeout(id, 1000)) << timeoutMs;
        EXPECT_TRUE(WaitUntil([&] { return !IsFiled(id); }, 1000));
    }
}

TEST_F(RequestsTest, TimeoutWithoutCallbackRemovesTheRequestSilently) {
    const unsigned long long id = File(qp::PacketQuoteDbRequest);
    ASSERT_TRUE(Send(id, 1000, nullptr));
    ASSERT_EQ(Table().InTransitCount(qp::PacketQuoteDbRequest), 1);
    EXPECT_TRUE(WaitUntil([&] { return !IsFiled(id); }, 3000));
    EXPECT_TRUE(EventLog::Instance().Timeouts().empty());
    EXPECT_EQ(Table().InTransitCount(qp::PacketQuoteDbRequest), 0) << "its unit is given back";
}

TEST_F(RequestsTest, TimeoutCallbackThatClosesItsOwnRequestIsHarmless) {
    const unsigned long long id = File(qp::PacketQuoteDbRequest);
    ASSERT_TRUE(Send(id, 1000, &CloseOwnRequest));
    ASSERT_TRUE(EventLog::Instance().WaitForTimeout(id, 3000));
    LetThreadsRun();
    EXPECT_EQ(g_callbackRuns, 1);
    EXPECT_FALSE(IsFiled(id));
    EXPECT_EQ(Table().InTransitCount(qp::PacketQuoteDbRequest), 0);
}

TEST_F(RequestsTest, TimeoutCallbackThatShutsTheLibraryDownLeavesTheRequestFiled) {
    const unsigned long long id = File(qp::PacketQuoteDbRequest);
    ASSERT_TRUE(Send(id, 1000, &ShutDownLibraryOnce));
    ASSERT_TRUE(EventLog::Instance().WaitForTimeout(id, 3000));
    ASSERT_TRUE(WaitUntil([] { return g_libraryShutDown.load(); }, 1000));

    // Still expired, still filed, and the watcher keeps its pace: over 15
    // periods it looks about 15 times, never thousands.
    const unsigned long long passesBefore = Table().TimeoutPasses();
    LetThreadsRun();
    const unsigned long long passes = Table().TimeoutPasses() - passesBefore;
    EXPECT_TRUE(IsFiled(id));
    EXPECT_LT(passes, 100u);
    EXPECT_EQ(g_callbackRuns, 1) << "nothing is reported while the library is shut down";

    // Initialised again: the time-out is reported once more and taken away.
    ASSERT_TRUE(QXInitAPI());
    EXPECT_TRUE(WaitUntil([&] { return !IsFiled(id); }, 2000));
    EXPECT_EQ(g_callbackRuns, 2);
}

TEST_F(RequestsTest, UnknownOrFinishedHandlesAreRefused) {
    EXPECT_FALSE(Send(424242));
    EXPECT_FALSE(QXCloseRequest(session->Handle(), 424242));
    const unsigned long long id = File(qp::PacketQuoteDbRequest);
    ASSERT_TRUE(QXCloseRequest(session->Handle(), id));
    EXPECT_FALSE(QXCloseRequest(session->Handle(), id));
    EXPECT_FALSE(Send(id));
    EXPECT_TRUE(peer.Frames().empty()) << "nothing is written for an unknown handle";
}

TEST_F(RequestsTest, SendingTwiceWritesAgainWithoutASecondUnit) {
    const unsigned long long id = File(qp::PacketQuoteDbRequest);
    ASSERT_TRUE(Send(id));
    ASSERT_TRUE(Send(id));
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketQuoteDbRequest, 2));
    EXPECT_EQ(WrittenIds(qp::PacketQuoteDbRequest), (std::vector<unsigned long long>{id, id}));
    EXPECT_EQ(Table().InTransitCount(qp::PacketQuoteDbRequest), 1);
    ASSERT_TRUE(QXCloseRequest(session->Handle(), id));
    EXPECT_EQ(Table().InTransitCount(qp::PacketQuoteDbRequest), 0);
}

TEST_F(RequestsTest, QueuedRequestSentAgainStaysQueuedWhileThereIsNoRoom) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send(File(qp::PacketQuoteDbRequest)));
    const unsigned long long queued = File(qp::PacketQuoteDbRequest);
    ASSERT_TRUE(Send(queued));
    ASSERT_TRUE(Send(queued));
    LetThreadsRun();
    EXPECT_TRUE(Filed(queued).m_bQueued);
    EXPECT_EQ(Table().InTransitCount(qp::PacketQuoteDbRequest), 3);
    EXPECT_EQ(peer.FramesOf(qp::PacketQuoteDbRequest).size(), 3u);
}

TEST_F(RequestsTest, ReconnectionForgetsEveryEarlierHandle) {
    const unsigned long long id = File(qp::PacketQuoteDbRequest);
    ASSERT_TRUE(Send(id, 30000, &EventLog::OnTimeout));
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketQuoteDbRequest, 1));
    peer.CloseCurrent();
    ASSERT_TRUE(EventLog::Instance().WaitForStatusCount(session->Handle(), 3));
    EXPECT_EQ(EventLog::Instance().StatusesOf(session->Handle()),
              (std::vector<unsigned int>{SessionStatusConnected, SessionStatusDisconnected, SessionStatusConnected}));
    EXPECT_FALSE(Send(id));
    EXPECT_FALSE(QXCloseRequest(session->Handle(), id));
    EXPECT_EQ(Table().InTransitCount(qp::PacketQuoteDbRequest), 0);
}

TEST(RequestsWithoutConnection, FailedWriteReturnsFalseAndKeepsTheRequestWithItsTimeout) {
    ASSERT_TRUE(QXInitAPI());
    EventLog::Instance().Clear();
    {
        Session session(30000, kFastPeriodMs, kFastPeriodMs);
        const unsigned long long id = session.TakeNextRequestId();
        const Bytes payload(16, 1);
        ASSERT_TRUE(
            session.m_pRequests->InsertRequest(id, Request(qp::PacketQuoteDbRequest, id, payload, nullptr, false)));
        EXPECT_FALSE(QXSendRequest(session.Handle(), id, 1000, &EventLog::OnTimeout));

        Request request;
        ASSERT_TRUE(session.m_pRequests->GetRequest(id, request));
        EXPECT_TRUE(request.m_bInTransit);
        EXPECT_EQ(request.m_nTimeoutMs, 1000);
        EXPECT_EQ(session.m_pRequests->InTransitCount(qp::PacketQuoteDbRequest), 1);
        EXPECT_TRUE(EventLog::Instance().WaitForTimeout(id, 3000)) << "its time-out reports it";
    }
    QXShutdownAPI();
}

TEST(RequestsWithoutConnection, NothingIsSentWhileTheLibraryIsNotInitialised) {
    Session session(30000, kFastPeriodMs, kFastPeriodMs);
    const unsigned long long id = session.TakeNextRequestId();
    ASSERT_TRUE(
        session.m_pRequests->InsertRequest(id, Request(qp::PacketQuoteDbRequest, id, Bytes(8), nullptr, false)));
    EXPECT_FALSE(QXSendRequest(session.Handle(), id, 1000, nullptr));
    EXPECT_FALSE(QXCloseRequest(session.Handle(), id));
    Request request;
    ASSERT_TRUE(session.m_pRequests->GetRequest(id, request));
    EXPECT_EQ(request.m_nTimeoutMs, 0) << "unchanged";
}

}  // namespace
