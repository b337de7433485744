// The request table: in-flight limit, queued sender, time-outs and sending,
// against a scripted peer that records every frame written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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

// The time-out and answer callbacks are plain functions that receive only the request id, so the
// session handle and the counters they use must be globals. SetUp resets them and stores the
// handle in g_session.
std::atomic<unsigned long long> g_session(0);
std::atomic<int> g_callbackRuns(0);
std::atomic<bool> g_libraryShutDown(false);

// Time-out callback that closes the very request being reported, from inside the report. Counting
// its runs lets the test show it ran once, even though the close and the watcher's own removal
// both target the same id.
void CloseOwnRequest(unsigned long long request) {
    ++g_callbackRuns;
    EventLog::OnTimeout(request);
    QXCloseRequest(g_session, request);
}

// Only the first run shuts the library down; the pre-increment makes the count 1 on that run
// alone. Storing the result lets the test wait for the shutdown to finish before it checks
// anything.
void ShutDownLibraryOnce(unsigned long long request) {
    EventLog::OnTimeout(request);
    if (++g_callbackRuns == 1) g_libraryShutDown = QXShutdownAPI();
}

// second_clock has one-second resolution, so this polls for up to 2500 ms until the clock shows a
// later second than stamp, then returns that reading. Chained twice, at least one whole second
// lies between the two returns. For example, a stamp of 10:00:05 returns 10:00:06, perhaps just
// after the tick, and the second call returns 10:00:07.
ptime NextSecondAfter(const ptime& stamp) {
    ptime now = second_clock::local_time();
    WaitUntil([&] { return (now = second_clock::local_time()) > stamp; }, 2500);
    return now;
}

// Each test gets a freshly initialised library, a started loopback peer and a session that has
// already reported Connected.
class RequestsTest : public ::testing::Test {
protected:
    // The order matters: the library is initialised before any session exists, and the peer
    // listens before InitSession dials its address. SetUp does not return until the first status
    // is SessionStatusConnected, so every test starts on a live link.
    void SetUp() override {
        ASSERT_TRUE(QXInitAPI());
        EventLog::Instance().Clear();
        g_callbackRuns = 0;
        g_libraryShutDown = false;
        ASSERT_TRUE(peer.Start());
        // Only the second argument varies, through the virtual QueuedSenderPeriodMs; that is how
        // the wake tests slow the queued sender to a minute. The third argument is kFastPeriodMs
        // in every fixture here.
        session.reset(new Session(30000, QueuedSenderPeriodMs(), kFastPeriodMs, 1000));
        g_session = session->Handle();
        ASSERT_TRUE(session->InitSession(peer.Address(), peer.Address(), 443, &EventLog::OnStatus, false));
        ASSERT_TRUE(EventLog::Instance().WaitForStatusCount(session->Handle(), 1));
        ASSERT_EQ(EventLog::Instance().StatusesOf(session->Handle())[0], SessionStatusConnected);
    }
    // The session is destroyed before the peer stops and the library shuts down. The null check
    // covers a SetUp that failed before the session was created.
    void TearDown() override {
        if (session) session->DestroySession();
        session.reset();
        peer.Stop();
        QXShutdownAPI();
    }

    virtual unsigned int QueuedSenderPeriodMs() const { return kFastPeriodMs; }

    Requests& Table() { return *session->m_pRequests; }

    // Files a request without sending it. The id comes from the session, and the 24-byte payload
    // is filled with the id's low byte, then its first 8 bytes are overwritten with the id so
    // WrittenIds can read it back. For id 5, the first 8 bytes hold PutU64(5) and the rest are 5.
    // The request has no answer callback.
    unsigned long long File(qp::PacketId packetId) {
        const unsigned long long id = session->TakeNextRequestId();
        Bytes payload(24, static_cast<unsigned char>(id));
        qp::PutU64(payload.data(), id);
        EXPECT_TRUE(Table().InsertRequest(id, Request(packetId, id, payload, nullptr, false)));
        return id;
    }

    // A time-out of 0 is the default because TimeoutZeroNeverFires shows that such a request is
    // never timed out.
    bool Send(unsigned long long id, unsigned int timeoutMs = 0, QXRequestTimeoutCallbackFn callback = nullptr) {
        return QXSendRequest(session->Handle(), id, timeoutMs, callback);
    }

    // Returns a copy of the filed record. If the id is not filed, the test is marked failed and a
    // default-constructed Request is returned, so callers' field checks fail too.
    Request Filed(unsigned long long id) {
        Request request;
        EXPECT_TRUE(Table().GetRequest(id, request)) << "request " << id << " is not filed";
        return request;
    }
    // Like Filed, but absence is an expected outcome here, not a failure.
    bool IsFiled(unsigned long long id) {
        Request request;
        return Table().GetRequest(id, request);
    }

    // Decodes the first 8 payload bytes of each frame the peer received with this packet id, in
    // arrival order. This relies on every request written here carrying its id at offset 0.
    std::vector<unsigned long long> WrittenIds(std::uint16_t packetId) {
        std::vector<unsigned long long> ids;
        for (const auto& frame : peer.FramesOf(packetId)) ids.push_back(qp::GetU64(frame.payload.data()));
        return ids;
    }

    // Long enough for many passes of the fast sender and watcher.
    void LetThreadsRun() { std::this_thread::sleep_for(std::chrono::milliseconds(15 * kFastPeriodMs)); }

    // Declared before session, so even without TearDown the session would be destroyed before the
    // peer.
    LoopbackPeer peer;
    std::unique_ptr<Session> session;
};

// Three QuoteDb requests fill that packet id's places, so the fourth is queued. Its 1000 ms
// time-out must not run while it waits. Once ids[0] is closed, the fourth is written, its request
// time restarts at the write, and it then times out from there.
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
    // Two chained waits guarantee more than one clock second since queuedStamp. That is enough for
    // a 1000 ms time-out counted from the queueing to have fired.
    NextSecondAfter(NextSecondAfter(queuedStamp));
    EXPECT_EQ(WrittenIds(qp::PacketQuoteDbRequest), (std::vector<unsigned long long>{ids[0], ids[1], ids[2]}));
    EXPECT_TRUE(EventLog::Instance().Timeouts().empty()) << "a queued request never times out";

    // Taken before the close so that, at one-second resolution, a request time stamped at the
    // write can only be equal or later.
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

// Six requests: three are written, three are queued. Closing ids[1] and ids[2] frees two places,
// which go to ids[3] and then ids[4]. LetThreadsRun gives any wrong extra write time to appear
// before the check that ids[5] is still queued.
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

// Places are counted per packet id: a full QuoteDb id leaves TickHistory with its own room.
TEST_F(RequestsTest, FullPacketIdDoesNotHoldBackAnother) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send(File(qp::PacketQuoteDbRequest)));
    const unsigned long long other = File(qp::PacketTickHistoryRequest);
    ASSERT_TRUE(Send(other));
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketTickHistoryRequest, 1));
    EXPECT_FALSE(Filed(other).m_bQueued);
    EXPECT_EQ(Table().InTransitCount(qp::PacketTickHistoryRequest), 1);
}

// Both requests have a callback. Only soon's report may ever arrive, and only soon is removed from
// the table.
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

// Each time-out from 2^31 to 2^32-1 must be reported within 1000 ms and the request removed. A
// value taken as a real wait of about 25 days or longer would fail both checks.
TEST_F(RequestsTest, TimeoutOf2To31MillisecondsOrMoreFiresAtOnce) {
    for (unsigned int timeoutMs : {2147483648u, 3000000000u, 0xFFFFFFFFu}) {
        const unsigned long long id = File(qp::PacketQuoteDbRequest);
        ASSERT_TRUE(Send(id, timeoutMs, &EventLog::OnTimeout));
        EXPECT_TRUE(EventLog::Instance().WaitForTimeout(id, 1000)) << timeoutMs;
        EXPECT_TRUE(WaitUntil([&] { return !IsFiled(id); }, 1000));
    }
}

// With no callback, an expired request is still removed and its in-transit unit returned. The log
// stays empty.
TEST_F(RequestsTest, TimeoutWithoutCallbackRemovesTheRequestSilently) {
    const unsigned long long id = File(qp::PacketQuoteDbRequest);
    ASSERT_TRUE(Send(id, 1000, nullptr));
    ASSERT_EQ(Table().InTransitCount(qp::PacketQuoteDbRequest), 1);
    EXPECT_TRUE(WaitUntil([&] { return !IsFiled(id); }, 3000));
    EXPECT_TRUE(EventLog::Instance().Timeouts().empty());
    EXPECT_EQ(Table().InTransitCount(qp::PacketQuoteDbRequest), 0) << "its unit is given back";
}

// The callback closes the request the watcher is reporting. It must run once, and the request and
// its unit must be gone afterwards.
TEST_F(RequestsTest, TimeoutCallbackThatClosesItsOwnRequestIsHarmless) {
    const unsigned long long id = File(qp::PacketQuoteDbRequest);
    ASSERT_TRUE(Send(id, 1000, &CloseOwnRequest));
    ASSERT_TRUE(EventLog::Instance().WaitForTimeout(id, 3000));
    LetThreadsRun();
    EXPECT_EQ(g_callbackRuns, 1);
    EXPECT_FALSE(IsFiled(id));
    EXPECT_EQ(Table().InTransitCount(qp::PacketQuoteDbRequest), 0);
}

// The callback shuts the library down from inside the report. The request stays filed and the
// watcher does not spin on it. After a new QXInitAPI the same expiry is not reported a second
// time, and a close still returns its unit.
TEST_F(RequestsTest, TimeoutCallbackThatShutsTheLibraryDownLeavesTheRequestFiledAndReportedOnce) {
    const unsigned long long id = File(qp::PacketQuoteDbRequest);
    ASSERT_TRUE(Send(id, 1000, &ShutDownLibraryOnce));
    ASSERT_TRUE(EventLog::Instance().WaitForTimeout(id, 3000));
    ASSERT_TRUE(WaitUntil([] { return g_libraryShutDown.load(); }, 1000));

    // Still expired, still filed, and the watcher keeps its pace: over 15
    // periods it looks about 15 times, never thousands.
    const unsigned long long passesBefore = Table().TimeoutPasses();
    LetThreadsRun();
    // About 15 passes are expected over LetThreadsRun's 300 ms at a 20 ms period, so the bound of
    // 100 only catches a busy loop.
    const unsigned long long passes = Table().TimeoutPasses() - passesBefore;
    EXPECT_TRUE(IsFiled(id));
    EXPECT_LT(passes, 100u);
    EXPECT_EQ(g_callbackRuns, 1) << "nothing is reported while the library is shut down";

    // Initialised again: the time-out was reported already, and is not
    // reported again; the request stays filed until it is closed.
    ASSERT_TRUE(QXInitAPI());
    LetThreadsRun();
    EXPECT_EQ(g_callbackRuns, 1) << "the time-out was reported again";
    EXPECT_TRUE(QXCloseRequest(session->Handle(), id));
    EXPECT_EQ(Table().InTransitCount(qp::PacketQuoteDbRequest), 0);
}

// 424242 was never filed. A closed id is refused by both a second close and a send, and nothing
// reaches the peer for any of them.
TEST_F(RequestsTest, UnknownOrFinishedHandlesAreRefused) {
    EXPECT_FALSE(Send(424242));
    EXPECT_FALSE(QXCloseRequest(session->Handle(), 424242));
    const unsigned long long id = File(qp::PacketQuoteDbRequest);
    ASSERT_TRUE(QXCloseRequest(session->Handle(), id));
    EXPECT_FALSE(QXCloseRequest(session->Handle(), id));
    EXPECT_FALSE(Send(id));
    EXPECT_TRUE(peer.Frames().empty()) << "nothing is written for an unknown handle";
}

// A second send of a request already in transit writes the frame again but takes no second unit,
// so a single close brings the count back to 0.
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

// Sending a queued request again does not push it past the limit: it is neither written nor
// counted, and the peer still has only three frames.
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

// The peer drops the link and the session reconnects, reporting Connected, Disconnected,
// Connected. The handle filed before the drop is refused afterwards, and the in-transit count
// starts again at 0.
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

// ---------------------------------------------------------------- wake-ups

// The sender's period is far beyond every wait below: whatever is written
// was written because a unit was given back, not because the period passed.
const unsigned int kLongSenderPeriodMs = 60 * 1000;
const unsigned int kPromptlyMs = 5000;  // generous; the period is twelve times that

// g_answers counts delivered holidays answers; g_loopSendsLeft bounds how many new requests
// AnswerAndSendNext may still send.
std::atomic<int> g_answers(0);
std::atomic<int> g_loopSendsLeft(0);

void CountAnswer(unsigned long long, _QXMARKET_HOLIDAYSLIST_ITEM*, unsigned int) { ++g_answers; }

// A closed loop: each answer sends the next request from inside the
// callback, while the answered request still holds its unit.
void AnswerAndSendNext(unsigned long long, _QXMARKET_HOLIDAYSLIST_ITEM*, unsigned int) {
    // fetch_sub returns the value before the decrement. Starting from 10, the first ten answers
    // each send one request and every later answer stops here, so 3 initial plus 10 chained sends
    // give 13 answers.
    ++g_answers;
    if (g_loopSendsLeft.fetch_sub(1) <= 0) return;
    // The callback has no session argument, so the global handle is used. The zero arguments only
    // need to form a valid request.
    const unsigned long long next =
        QXCreateMarketHolidaysRequest(g_session, 0, 0, QXExchangeType(0), QXCountryType(0), &AnswerAndSendNext);
    QXSendRequest(g_session, next, 0, nullptr);
}

// Stretches the queued sender's period to a minute. Any write seen within kPromptlyMs then came
// from a wake-up or from the releasing thread, not from a periodic pass.
class RequestsWakeTest : public RequestsTest {
protected:
    unsigned int QueuedSenderPeriodMs() const override { return kLongSenderPeriodMs; }

    void SetUp() override {
        RequestsTest::SetUp();
        g_answers = 0;
        g_loopSendsLeft = 0;
    }

    // Creates a holidays request through the public API and sends it. The time-out callback is
    // passed only when timeoutMs is nonzero, because a zero time-out never fires. The id is
    // returned even if a check failed.
    unsigned long long SendHolidays(QXMarketHolidaysResponseCallbackFn callback, unsigned int timeoutMs = 0,
                                    QXRequestTimeoutCallbackFn onTimeout = &EventLog::OnTimeout) {
        const unsigned long long id =
            QXCreateMarketHolidaysRequest(session->Handle(), 0, 0, QXExchangeType(0), QXCountryType(0), callback);
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(Send(id, timeoutMs, timeoutMs != 0 ? onTimeout : nullptr));
        return id;
    }

    // An empty holidays list answering the request.
    void Answer(unsigned long long id) {
        namespace r = qp::MarketHolidaysResponse;
        // The payload is exactly as long as the header before the items, and zero except for the
        // request id, so it reads as an answer with no items.
        Bytes payload(r::kItemsOffset, 0);
        qp::PutU64(payload.data() + r::kRequestIdOffset, id);
        ASSERT_TRUE(peer.SendRaw(coretest::Frame(qp::PacketMarketHolidaysResponse, payload)));
    }
};

// Each case fills the three places with released and the two held requests, then queues a fourth.
// It gives released's unit back by close, by answer, or by letting its 1000 ms time-out expire,
// and expects the fourth written within kPromptlyMs. The cleanup closes the rest so the next case
// starts with 0 in transit.
TEST_F(RequestsWakeTest, EveryWayOfGivingAUnitBackSendsTheNextQueuedRequestAtOnce) {
    enum Release { ByClose, ByResponse, ByTimeout };
    struct Case {
        const char* name;
        Release release;
        unsigned int timeoutMs;  // of the request whose unit is given back
    };
    const Case cases[] = {{"close", ByClose, 0}, {"response", ByResponse, 0}, {"time-out", ByTimeout, 1000}};
    // The peer keeps every frame across cases, so the expected total only grows: 3, then 4 after
    // the release, then 7 and 8 in the next case, and so on.
    std::size_t written = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned long long released = SendHolidays(&CountAnswer, c.timeoutMs);
        unsigned long long held[2];
        for (auto& id : held) id = SendHolidays(&CountAnswer);
        const unsigned long long queued = SendHolidays(&CountAnswer);
        written += 3;
        ASSERT_TRUE(peer.WaitForFrames(qp::PacketMarketHolidaysRequest, written));
        ASSERT_TRUE(Filed(queued).m_bQueued);

        if (c.release == ByClose) {
            ASSERT_TRUE(QXCloseRequest(session->Handle(), released));
        } else if (c.release == ByResponse) {
            Answer(released);
        }
        ++written;
        ASSERT_TRUE(peer.WaitForFrames(qp::PacketMarketHolidaysRequest, written, kPromptlyMs));
        EXPECT_EQ(WrittenIds(qp::PacketMarketHolidaysRequest).back(), queued);
        EXPECT_FALSE(IsFiled(released));

        for (unsigned long long id : held) ASSERT_TRUE(QXCloseRequest(session->Handle(), id));
        ASSERT_TRUE(QXCloseRequest(session->Handle(), queued));
        ASSERT_EQ(Table().InTransitCount(qp::PacketMarketHolidaysRequest), 0);
    }
}

// Twelve requests: three are written at once and nine are queued. Each answer frees one place.
// Before answering request k, the test waits for min(k+3, 12) frames: 3 for k=0, 12 for k=9 and
// after. The wire order must equal the creation order.
TEST_F(RequestsWakeTest, BurstLeavesOldestFirstAsAnswersComeBack) {
    std::vector<unsigned long long> ids;
    for (int i = 0; i < 12; ++i) ids.push_back(SendHolidays(&CountAnswer));
    EXPECT_EQ(Table().QueuedCount(), 9u);
    for (std::size_t answered = 0; answered < ids.size(); ++answered) {
        ASSERT_TRUE(peer.WaitForFrames(qp::PacketMarketHolidaysRequest, std::min(answered + 3, ids.size()),
                                       kPromptlyMs))
            << answered;
        Answer(ids[answered]);
    }
    EXPECT_TRUE(WaitUntil([] { return g_answers == 12; }, kPromptlyMs));
    EXPECT_EQ(WrittenIds(qp::PacketMarketHolidaysRequest), ids);
    EXPECT_EQ(Table().Count(), 0u);
    EXPECT_EQ(Table().InTransitCount(qp::PacketMarketHolidaysRequest), 0);
}

// Each answer sends a new request from inside its own callback. That request can only go out once
// the answered one lets go of its unit, so every step waits for min(answered+3, 13) frames and
// answers the oldest unanswered one written.
TEST_F(RequestsWakeTest, RequestSentFromAnAnswerGoesOutWhenTheAnsweredOneLetsGo) {
    const int kCycles = 10;
    g_loopSendsLeft = kCycles;
    for (int i = 0; i < 3; ++i) SendHolidays(&AnswerAndSendNext);
    for (int answered = 0; answered < kCycles + 3; ++answered) {
        ASSERT_TRUE(peer.WaitForFrames(qp::PacketMarketHolidaysRequest,
                                       static_cast<std::size_t>(std::min(answered + 3, kCycles + 3)), kPromptlyMs))
            << answered;
        Answer(WrittenIds(qp::PacketMarketHolidaysRequest)[static_cast<std::size_t>(answered)]);
    }
    EXPECT_TRUE(WaitUntil([] { return g_answers == kCycles + 3; }, kPromptlyMs));
    EXPECT_EQ(Table().Count(), 0u);
}

// ids[0]..ids[2] are written and ids[3], ids[4] wait. After the close admits ids[3], the fresh
// ids[5] must queue behind ids[4]. Each later close then writes exactly one more, so the wire
// order matches the send order.
TEST_F(RequestsWakeTest, FreshRequestDoesNotOvertakeQueuedOnes) {
    std::vector<unsigned long long> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(SendHolidays(&CountAnswer));
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketMarketHolidaysRequest, 3));
    ASSERT_TRUE(QXCloseRequest(session->Handle(), ids[0]));
    ids.push_back(SendHolidays(&CountAnswer));  // a place is free, but two wait for it
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketMarketHolidaysRequest, 4, kPromptlyMs));
    EXPECT_TRUE(Filed(ids[4]).m_bQueued);
    EXPECT_TRUE(Filed(ids[5]).m_bQueued);
    for (std::size_t i = 1; i < 3; ++i) {
        ASSERT_TRUE(QXCloseRequest(session->Handle(), ids[i]));
        ASSERT_TRUE(peer.WaitForFrames(qp::PacketMarketHolidaysRequest, 4 + i, kPromptlyMs));
    }
    EXPECT_EQ(WrittenIds(qp::PacketMarketHolidaysRequest), ids);
}

// While the link takes bytes, the thread that gives a unit back writes the
// next queued request itself: the queued sender, woken once when the
// request was queued, makes no further pass, and a close has admitted it by
// the time it returns. A link that takes nothing: the test after this one,
// and stalled_write_test.
enum Release { ByClose, ByResponse, ByTimeout };

// Runs the giving-back test once for each way a unit is returned.
class GivingBackTest : public RequestsWakeTest, public ::testing::WithParamInterface<Release> {};

// The queued sender makes one pass, when the fourth request is queued. After the release, the
// fourth request must be on the wire while that count is still 1, so the releasing thread itself
// wrote it. For ByTimeout the releasing thread is the time-out watcher.
TEST_P(GivingBackTest, NextQueuedRequestIsWrittenByTheGivingThreadWhileTheLinkTakesIt) {
    const Release release = GetParam();
    const unsigned long long released = SendHolidays(&CountAnswer, release == ByTimeout ? 1000 : 0);
    SendHolidays(&CountAnswer);
    SendHolidays(&CountAnswer);
    const unsigned long long queued = SendHolidays(&CountAnswer);
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketMarketHolidaysRequest, 3));
    ASSERT_TRUE(Filed(queued).m_bQueued);
    ASSERT_TRUE(WaitUntil([&] { return Table().QueuedSenderPasses() == 1; }, kPromptlyMs))
        << "the first queued request wakes the idle sender once";

    if (release == ByClose) {
        ASSERT_TRUE(QXCloseRequest(session->Handle(), released));
        // The close has already admitted the queued request by the time it returns, so the flag is
        // cleared without waiting for any other thread.
        EXPECT_FALSE(Filed(queued).m_bQueued) << "admitted before the close returns";
    } else if (release == ByResponse) {
        Answer(released);
    }
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketMarketHolidaysRequest, 4, kPromptlyMs));
    EXPECT_EQ(WrittenIds(qp::PacketMarketHolidaysRequest).back(), queued);
    EXPECT_EQ(Table().QueuedSenderPasses(), 1u) << "no pass of the queued sender wrote it";
    EXPECT_EQ(Table().InTransitCount(qp::PacketMarketHolidaysRequest), 3);
}

// Gives each instantiation a readable suffix. The fallback covers a value outside the three cases.
std::string ReleaseName(const ::testing::TestParamInfo<Release>& info) {
    switch (info.param) {
    case ByClose: return "Close";
    case ByResponse: return "Response";
    case ByTimeout: return "Timeout";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(EveryRelease, GivingBackTest, ::testing::Values(ByClose, ByResponse, ByTimeout), ReleaseName);

// A peer that reads nothing: the queued request admitted by a close is far
// larger than the socket's buffers. The close writes what the socket takes
// at once and returns; the queued sender writes the rest, before the next
// frame, once the peer reads again. Nothing waits on the closing thread.
TEST_F(RequestsWakeTest, QueuedFrameTheLinkTakesOnlyInPartIsFinishedByTheQueuedSender) {
    const std::size_t kBigPayload = 12 * 1024 * 1024;
    const unsigned long long released = SendHolidays(&CountAnswer);
    SendHolidays(&CountAnswer);
    SendHolidays(&CountAnswer);
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketMarketHolidaysRequest, 3));
    // The peer stops reading, so its receive buffer and the session's send buffer fill and the big
    // frame cannot leave whole.
    peer.SetReading(false);
    // Filed by hand like File, but with a 12 MiB payload; its id is still in the first 8 bytes.
    const unsigned long long big = session->TakeNextRequestId();
    Bytes payload(kBigPayload, 0x5A);
    qp::PutU64(payload.data(), big);
    ASSERT_TRUE(Table().InsertRequest(big, Request(qp::PacketMarketHolidaysRequest, big, payload, nullptr, false)));
    ASSERT_TRUE(Send(big));
    ASSERT_TRUE(Filed(big).m_bQueued);
    ASSERT_TRUE(WaitUntil([&] { return Table().QueuedSenderPasses() == 1; }, kPromptlyMs))
        << "the first queued request wakes the idle sender once";

    const auto closing = std::chrono::steady_clock::now();
    ASSERT_TRUE(QXCloseRequest(session->Handle(), released));
    // The close must return well under a second even though the link takes only part of the frame.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(1)) << "the close waited for the link";
    EXPECT_FALSE(Filed(big).m_bQueued);
    // A second pass of the queued sender is expected because the close left part of the frame
    // unwritten. If the socket had taken the whole frame, this count would stay at 1 and the
    // message explains why.
    ASSERT_TRUE(WaitUntil([&] { return Table().QueuedSenderPasses() == 2; }, kPromptlyMs))
        << "the socket took the whole frame at once: nothing was cut";
    // TickHistory still has room, so this request is written without queuing. It must still reach
    // the wire after the rest of the big frame.
    const unsigned long long after = File(qp::PacketTickHistoryRequest);  // another packet id, with room
    ASSERT_TRUE(Send(after));

    peer.SetReading(true);
    ASSERT_TRUE(peer.WaitForFrames(qp::PacketTickHistoryRequest, 1, kPromptlyMs));
    // Expected frames: three holidays requests, the big one intact at index 3, then the tick
    // request. BrokenTailBytes of 0 means no partial frame was left over.
    const std::vector<coretest::ReceivedFrame> frames = peer.Frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[3].packetId, qp::PacketMarketHolidaysRequest);
    EXPECT_TRUE(frames[3].payload == payload) << "the frame came cut or mixed";
    EXPECT_EQ(qp::GetU64(frames[4].payload.data()), after) << "the next frame went out before the cut one's rest";
    EXPECT_EQ(peer.BrokenTailBytes(), 0u);
}

// Several threads give units back at once, each writing what it admits:
// the frames still leave strictly oldest first.
TEST_F(RequestsWakeTest, ConcurrentReleasesKeepOldestFirstOnTheWire) {
    // Sixty requests: three are written at once and fifty-seven are queued, so every later write
    // depends on some thread giving a unit back.
    const std::size_t kRequests = 60;
    std::vector<unsigned long long> ids;
    for (std::size_t i = 0; i < kRequests; ++i) ids.push_back(SendHolidays(&CountAnswer));

    // The claimed set makes sure each id is closed or answered exactly once across the three
    // closers and the answering main thread.
    std::mutex claimedMutex;
    std::set<unsigned long long> claimed;
    std::atomic<bool> failed(false);
    // Each closer scans the written ids, claims those nobody has taken and closes them. Every
    // close admits and writes the next queued request on that closer's thread. The loop ends when
    // all sixty are claimed; a refused close sets failed.
    const auto closer = [&] {
        while (!failed) {
            {
                std::lock_guard<std::mutex> lock(claimedMutex);
                if (claimed.size() == kRequests) return;
            }
            for (unsigned long long id : WrittenIds(qp::PacketMarketHolidaysRequest)) {
                {
                    std::lock_guard<std::mutex> lock(claimedMutex);
                    if (!claimed.insert(id).second) continue;
                }
                if (!QXCloseRequest(session->Handle(), id)) failed = true;
            }
        }
    };
    std::vector<std::thread> closers;
    for (int i = 0; i < 3; ++i) closers.emplace_back(closer);
    // The peer answers some of them too, which gives their units back on
    // the receiving thread.
    for (std::size_t answered = 0; answered < kRequests && !failed; answered += 7) {
        if (!peer.WaitForFrames(qp::PacketMarketHolidaysRequest, answered + 1, kPromptlyMs)) break;
        const unsigned long long id = WrittenIds(qp::PacketMarketHolidaysRequest)[answered];
        bool mine = false;
        {
            std::lock_guard<std::mutex> lock(claimedMutex);
            mine = claimed.insert(id).second;
        }
        if (mine) Answer(id);
    }
    const bool allWritten = peer.WaitForFrames(qp::PacketMarketHolidaysRequest, kRequests, kPromptlyMs);
    // Setting failed on a timeout stops closers that would otherwise loop forever waiting for ids
    // that will never be written. The threads are joined before any assertion returns, because
    // they use these locals by reference.
    if (!allWritten) failed = true;
    for (std::thread& t : closers) t.join();
    ASSERT_TRUE(allWritten);
    EXPECT_FALSE(failed);
    EXPECT_EQ(WrittenIds(qp::PacketMarketHolidaysRequest), ids);
    // Answers are handled on the receiving thread, so the table is given time to empty.
    EXPECT_TRUE(WaitUntil([&] { return Table().Count() == 0; }, kPromptlyMs));
    EXPECT_EQ(Table().InTransitCount(qp::PacketMarketHolidaysRequest), 0);
}

// ---------------------------------------------------------------- sent again before a time-out is reported

// A time-out handler that keeps the watcher while its request is held, so
// a test can act between the watcher's look and its reports. Bounded: a
// test that never lets go still ends.
std::mutex g_holdMutex;
// Signalled whenever g_held shrinks; each blocked handler rechecks its own id.
std::condition_variable g_holdChanged;
std::set<unsigned long long> g_held;  // guarded by g_holdMutex

// Logs first, so WaitForTimeout sees the report while this handler still blocks the watcher. It
// then waits until the request is let go, or at most 10 seconds.
void ReportAndWaitWhileHeld(unsigned long long request) {
    EventLog::OnTimeout(request);
    std::unique_lock<std::mutex> lock(g_holdMutex);
    g_holdChanged.wait_for(lock, std::chrono::seconds(10), [&] { return g_held.count(request) == 0; });
}

void Hold(unsigned long long request) {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_held.insert(request);
}

void LetGo(unsigned long long request) {
    {
        std::lock_guard<std::mutex> lock(g_holdMutex);
        g_held.erase(request);
    }
    // notify_all wakes every waiting handler; those whose id is still held go back to waiting.
    g_holdChanged.notify_all();
}

// The two routes cover re-arming through the public send, which also writes again, and directly
// through the table.
class RearmTest : public RequestsWakeTest {
protected:
    enum Route { ByQXSendRequest, ByUpdateRequestTimeout };

    // Releases every held handler before the session is destroyed, so a watcher blocked in one
    // returns at once instead of after 10 seconds.
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(g_holdMutex);
            g_held.clear();
        }
        g_holdChanged.notify_all();
        RequestsWakeTest::TearDown();
    }

    // A second sending of a filed request, with a time-out of its own.
    void Rearm(Route route, unsigned long long id, unsigned int timeoutMs) {
        if (route == ByQXSendRequest)
            EXPECT_TRUE(Send(id, timeoutMs, &EventLog::OnTimeout)) << id;
        else
            EXPECT_TRUE(Table().UpdateRequestTimeout(id, timeoutMs, &EventLog::OnTimeout)) << id;
    }

    // Counts how many times this id was reported, across both cases of a test.
    std::size_t TimeoutsOf(unsigned long long id) {
        const std::vector<unsigned long long> all = EventLog::Instance().Timeouts();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), id));
    }
};

// The watcher looks once and finds several requests expired; the first
// one's handler is slow, and meanwhile the application sends others of them
// again (and the first one too, while its own handler runs). A time-out
// seen before a request was sent again belongs to the old sending: it is
// not reported, the request stays filed, its answer is delivered, and if
// none comes its own time-out is reported, once.
TEST_F(RearmTest, TimeoutSeenBeforeASendingAgainIsNotReportedForTheNewSending) {
    const unsigned int kAtOnceMs = 2147483648u;  // counts as negative: expired at the watcher's next look
    const unsigned int kOwnTimeoutMs = 1000;
    // Far longer than the test, so answered's new time-out never fires before its answer arrives.
    const unsigned int kUntilAnsweredMs = 60000;
    struct Case {
        const char* name;
        Route route;
    };
    const Case cases[] = {{"QXSendRequest", ByQXSendRequest}, {"UpdateRequestTimeout", ByUpdateRequestTimeout}};
    // In each case the keeper's handler stalls the watcher while four requests expire at once.
    // Releasing it starts a round in which slow, reported first, stalls the watcher again.
    // Meanwhile slow, answered and unanswered are sent again. When slow is let go, the same round
    // must skip answered and unanswered and report untouched.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_answers = 0;
        // The watcher is kept in this one's handler while the others are
        // sent, so its next look finds all of them expired at once.
        const unsigned long long keeper = File(qp::PacketQuoteDbRequest);
        Hold(keeper);
        ASSERT_TRUE(Send(keeper, kAtOnceMs, &ReportAndWaitWhileHeld));
        ASSERT_TRUE(EventLog::Instance().WaitForTimeout(keeper));

        // answered and unanswered are holidays requests so the peer can answer them; slow and
        // untouched are QuoteDb requests filed by hand.
        const unsigned long long slow = File(qp::PacketQuoteDbRequest);  // its handler holds the reports
        const unsigned long long answered = SendHolidays(&CountAnswer, kAtOnceMs, &ReportAndWaitWhileHeld);
        const unsigned long long unanswered = SendHolidays(&CountAnswer, kAtOnceMs, &ReportAndWaitWhileHeld);
        const unsigned long long untouched = File(qp::PacketQuoteDbRequest);  // reported last
        Hold(slow);
        ASSERT_TRUE(Send(slow, kAtOnceMs, &ReportAndWaitWhileHeld));
        ASSERT_TRUE(Send(untouched, kAtOnceMs, &ReportAndWaitWhileHeld));

        LetGo(keeper);
        ASSERT_TRUE(EventLog::Instance().WaitForTimeout(slow));
        Rearm(c.route, slow, kOwnTimeoutMs);
        Rearm(c.route, answered, kUntilAnsweredMs);
        Rearm(c.route, unanswered, kOwnTimeoutMs);
        LetGo(slow);
        ASSERT_TRUE(EventLog::Instance().WaitForTimeout(untouched)) << "reported in the same round";

        EXPECT_EQ(TimeoutsOf(answered), 0u) << "the old sending's time-out was reported";
        EXPECT_TRUE(IsFiled(answered));
        Answer(answered);
        EXPECT_TRUE(WaitUntil([] { return g_answers == 1; }, kPromptlyMs)) << "the answer was dropped";
        EXPECT_TRUE(WaitUntil([&] { return Table().Count() == 0; }, kPromptlyMs))
            << "a new sending got no time-out of its own";

        EXPECT_EQ(TimeoutsOf(keeper), 1u);
        // Two reports: the round slow was already in, then its own 1000 ms time-out, which needs
        // it to stay filed after the first handler returns.
        EXPECT_EQ(TimeoutsOf(slow), 2u) << "the time-out it was in, then its own: not removed after that handler";
        EXPECT_EQ(TimeoutsOf(answered), 0u);
        EXPECT_EQ(TimeoutsOf(unanswered), 1u);
        EXPECT_EQ(TimeoutsOf(untouched), 1u);
        EXPECT_EQ(Table().InTransitCount(qp::PacketQuoteDbRequest), 0);
        EXPECT_EQ(Table().InTransitCount(qp::PacketMarketHolidaysRequest), 0);
    }
}

// Nothing queued, nothing pending: neither thread wakes on its own. The fast
// periods would have made each look about fifteen times.
TEST_F(RequestsTest, IdleTableWakesNoThread) {
    // The first run lets any passes left over from SetUp finish; the second must then see no pass
    // at all.
    LetThreadsRun();
    const unsigned long long senderBefore = Table().QueuedSenderPasses();
    const unsigned long long watcherBefore = Table().TimeoutPasses();
    LetThreadsRun();
    EXPECT_EQ(Table().QueuedSenderPasses(), senderBefore);
    EXPECT_EQ(Table().TimeoutPasses(), watcherBefore);

    // A distant time-out: the watcher looks about once a second at most.
    ASSERT_TRUE(Send(File(qp::PacketQuoteDbRequest), 60000, &EventLog::OnTimeout));
    const unsigned long long pendingBefore = Table().TimeoutPasses();
    LetThreadsRun();
    // With the only time-out a minute away, the watcher may look no more than three times in 300
    // ms, not every 20 ms.
    EXPECT_LE(Table().TimeoutPasses() - pendingBefore, 3u);
    EXPECT_EQ(Table().QueuedSenderPasses(), senderBefore);
}

// The session is never connected. The send fails, yet the request is still marked in transit with
// its 1000 ms time-out and holds a unit, and the watcher later reports it. The inner scope
// destroys the session before the library shuts down.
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

// The library is never initialised here. Send and close both fail and leave the filed request's
// time-out at 0.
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
