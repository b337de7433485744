// The stream delivery queue: order, callback before listeners, size while a
// handler is held, drops at a lost connection and at UnInit, Init and UnInit
// twice; and what bypasses the queue.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PumpMessage.h"
#include "QuorvexServerAPI.h"
#include "ServerConnection.h"
#include "Session.h"
#include "StreamQueue.h"
#include "StreamSubscriptions.h"
#include "WireFormat.h"
#include "core_test_support.h"
#include "session_harness.h"
#include "stream_test_support.h"

namespace {

namespace qp = QuorvexProtocol;
using streamtest::Record;
using streamtest::TradeUpdate;

// What reached the callback and the listener, in order, and a gate that can
// hold the delivering thread inside the callback.
class Deliveries {
public:
    // Allocated on first use and never deleted, so the recorder is never destroyed at program
    // exit, even if a delivery thread calls Note late; every test shares this one instance.
    static Deliveries& Instance() {
        static Deliveries* d = new Deliveries;
        return *d;
    }
    // Called from SetUp so each test starts with an empty history, no hold and a held count of
    // zero; TearDown releases any held callback before the next Reset can run.
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.clear();
        m_threads.clear();
        m_hold = false;
        m_held = 0;
    }
    // Records the label and the calling thread under the lock. Only labels starting with "cb:" can
    // be held, so listener calls never block. A held call raises m_held, wakes WaitHeld, then
    // waits until Release or until kWaitMs pass, so a test that never releases still ends.
    void Note(const std::string& what) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_seen.push_back(what);
        m_threads.push_back(std::this_thread::get_id());
        if (m_hold && what.compare(0, 3, "cb:") == 0) {
            ++m_held;
            m_cond.notify_all();
            // wait_for gives up the mutex while waiting, so Seen, WaitHeld and Release can run
            // while the delivering thread sits here.
            m_cond.wait_for(lock, std::chrono::milliseconds(harness::kWaitMs), [this] { return !m_hold; });
        }
    }
    // Affects only callback calls that start after it; a callback already past the check is not
    // held.
    void Hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = true;
    }
    // m_held counts every callback held since Reset and is never lowered, so n is a running total,
    // not the number held now. Returns false if kWaitMs pass first.
    bool WaitHeld(unsigned int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(harness::kWaitMs), [&] { return m_held >= n; });
    }
    // The flag is cleared under the lock and the notify follows outside it; the waiting predicate
    // rechecks m_hold, so a notify that arrives early is not lost.
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hold = false;
        }
        m_cond.notify_all();
    }
    // Returns a copy, so callers compare without holding the lock while the delivery thread keeps
    // appending.
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }
    // Polls through harness::WaitUntil. Both callback and listener entries count, so n updates
    // with a callback set give 2n entries.
    bool WaitSeen(std::size_t n) {
        return harness::WaitUntil([&] { return Seen().size() >= n; });
    }

    // Labels every update by the symbol read through the trade member, movers updates included, as
    // the market movers test expects "cb:M".
    static void Callback(_QXSTREAM_UPDATE* u) {
        Instance().Note("cb:" + streamtest::TextOf(u->update.trade.symbol));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_seen;
    std::vector<std::thread::id> m_threads;
    bool m_hold = false;
    // Running total of held callbacks since Reset, read by WaitHeld.
    unsigned int m_held = 0;
};

// Labels each trade or movers update it receives with "l:", so the order against the callback's
// "cb:" entries shows in Seen.
class NotingListener : public QuorvexStreamListener {
public:
    NotingListener() : QuorvexStreamListener(0, true) {}
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE* u) override {
        Deliveries::Instance().Note("l:" + streamtest::TextOf(u->symbol));
    }
    void OnQXStreamTopMarketMoversUpdate(_QXMARKET_MOVERS_STREAM_UPDATE* u) override {
        Deliveries::Instance().Note("l:" + streamtest::TextOf(u->symbol));
    }
};

class QueueTest : public ::testing::Test {
protected:
    // The API is initialised before the session is made. The callback is set before any Init, and
    // queue only borrows the session's own queue, so it must not be used after the session is
    // reset.
    void SetUp() override {
        ASSERT_TRUE(QXInitAPI());
        Deliveries::Instance().Reset();
        session.reset(new Session(30000, 20, 20));
        session->m_pfnStreamUpdateCallback = &Deliveries::Callback;
        queue = session->m_pStreamQueue;
        listener.reset(new NotingListener);
    }
    // Release comes first so a delivery held in the callback returns at once rather than waiting
    // out kWaitMs while the session is torn down; the listener goes before the session it listens
    // to.
    void TearDown() override {
        Deliveries::Instance().Release();
        listener.reset();
        session.reset();
        QXShutdownAPI();
    }

    // Works before Init as well: ATakenBatchCountsAsQueuedAndAResetDropsItsRest appends four
    // updates before any thread runs.
    void Append(const std::string& text) { queue->ProcessUpdate(TradeUpdate(Record(text))); }

    std::unique_ptr<Session> session;
    // Owned by the session; valid only while session is.
    StreamQueue* queue = nullptr;
    std::unique_ptr<NotingListener> listener;
};

// Three trades give six entries, each update's callback entry followed by its listener entry, all
// on a thread other than the test's.
TEST_F(QueueTest, DeliversInOrderEachToTheCallbackThenTheListeners) {
    ASSERT_TRUE(queue->Init());
    Append("A");
    Append("B");
    Append("C");
    ASSERT_TRUE(Deliveries::Instance().WaitSeen(6));
    EXPECT_EQ(Deliveries::Instance().Seen(), (std::vector<std::string>{"cb:A", "l:A", "cb:B", "l:B", "cb:C", "l:C"}));
    EXPECT_NE(Deliveries::Instance().Threads()[0], std::this_thread::get_id());
    // Zero once all six entries are seen: nothing stays counted after its delivery.
    EXPECT_EQ(queue->GetQueueSize(), 0u);
}

// With no callback each update gives one listener entry, so two updates give two.
TEST_F(QueueTest, WithoutACallbackTheListenersStillGetEveryUpdate) {
    session->m_pfnStreamUpdateCallback = nullptr;
    ASSERT_TRUE(queue->Init());
    Append("A");
    Append("B");
    ASSERT_TRUE(Deliveries::Instance().WaitSeen(2));
    EXPECT_EQ(Deliveries::Instance().Seen(), (std::vector<std::string>{"l:A", "l:B"}));
}

// A is taken and held inside the callback, so B, C and D are the only waiting updates: a size of
// 3. After Release the four updates give eight entries.
TEST_F(QueueTest, SizeCountsWhatWaitsBehindAHeldHandler) {
    EXPECT_EQ(queue->GetQueueSize(), 0u);  // idle
    ASSERT_TRUE(queue->Init());
    EXPECT_EQ(queue->GetQueueSize(), 0u);  // running, empty
    Deliveries::Instance().Hold();
    Append("A");
    ASSERT_TRUE(Deliveries::Instance().WaitHeld(1));
    Append("B");
    Append("C");
    Append("D");
    EXPECT_EQ(queue->GetQueueSize(), 3u);
    // The session-level count is read with this flag set;
    // SessionWithoutQueuedDeliveryReportsNothingQueued shows 0 for a session without it.
    session->m_bQueueStreamUpdates = true;
    EXPECT_EQ(QXGetSessionQueuedStreamUpdates(session->Handle()), 3u);
    Deliveries::Instance().Release();
    ASSERT_TRUE(Deliveries::Instance().WaitSeen(8));
    EXPECT_EQ(queue->GetQueueSize(), 0u);
}

// A is held in the callback while B, C and D wait. UnInit runs on its own thread because it does
// not return until the held delivery does.
TEST_F(QueueTest, UnInitReturnsAfterTheDeliveryInProgressAndDropsTheRest) {
    ASSERT_TRUE(queue->Init());
    Deliveries::Instance().Hold();
    Append("A");
    ASSERT_TRUE(Deliveries::Instance().WaitHeld(1));
    for (const char* t : {"B", "C", "D"}) Append(t);
    bool stopped = false;
    // stopped is written by the stopper thread and read only after join, which orders the two.
    std::thread stopper([&] { stopped = queue->UnInit(); });
    // IsRunning turns false while A is still held, before UnInit has returned.
    ASSERT_TRUE(harness::WaitUntil([&] { return !queue->IsRunning(); }));
    Deliveries::Instance().Release();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(queue->GetQueueSize(), 0u);
    EXPECT_EQ(Deliveries::Instance().Seen(), (std::vector<std::string>{"cb:A", "l:A"}));
    // A second UnInit finds no thread and returns false.
    EXPECT_FALSE(queue->UnInit());

    // Init after UnInit starts a fresh thread; with A's two entries, E brings the total to four.
    ASSERT_TRUE(queue->Init());  // a new thread
    Append("E");
    ASSERT_TRUE(Deliveries::Instance().WaitSeen(4));
    EXPECT_EQ(Deliveries::Instance().Seen().back(), "l:E");
}

// Updates appended while the thread is busy are taken together; those of a
// taken batch not yet handed over still count as queued and go at a reset.
TEST_F(QueueTest, ATakenBatchCountsAsQueuedAndAResetDropsItsRest) {
    // Appended before Init, so the new thread finds all four waiting.
    for (const char* t : {"A", "B", "C", "D"}) Append(t);
    Deliveries::Instance().Hold();
    ASSERT_TRUE(queue->Init());  // takes all four at once
    ASSERT_TRUE(Deliveries::Instance().WaitHeld(1));
    // A is in the callback; B, C and D are taken but not yet handed over and still count: 3.
    EXPECT_EQ(queue->GetQueueSize(), 3u);
    Append("E");
    // E waits behind the taken batch: 3 + 1 = 4.
    EXPECT_EQ(queue->GetQueueSize(), 4u);
    // Drops B, C and D from the taken batch as well as E, so only A and the later F and G are ever
    // seen.
    queue->ResetQueue();
    EXPECT_EQ(queue->GetQueueSize(), 0u);
    Deliveries::Instance().Release();
    Append("F");
    Append("G");
    ASSERT_TRUE(Deliveries::Instance().WaitSeen(6));
    EXPECT_EQ(Deliveries::Instance().Seen(), (std::vector<std::string>{"cb:A", "l:A", "cb:F", "l:F", "cb:G", "l:G"}));
}

// The whole record each handler receives, byte for byte.
struct Captured {
    // Guards records; the callback runs on the delivery thread while the test reads.
    std::mutex mutex;
    std::vector<std::vector<unsigned char>> records;
    // Never deleted, shared by every test; EveryUpdateIsHandedOverExactlyAsAppended clears records
    // before use.
    static Captured& Instance() {
        static Captured* c = new Captured;
        return *c;
    }
    // Copies sizeof *u bytes, the whole record, not only the member the update type names.
    static void Callback(_QXSTREAM_UPDATE* u) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(u);
        std::lock_guard<std::mutex> lock(Instance().mutex);
        Instance().records.emplace_back(p, p + sizeof *u);
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return records.size();
    }
};

// Each update is handed over exactly as appended, whatever came before it in
// the record reused for the hand-over: a longer record, or one kept whole.
TEST_F(QueueTest, EveryUpdateIsHandedOverExactlyAsAppended) {
    // The quote's last bytes are set, so a trade handed over in the same record would show them if
    // only the trade's bytes were written.
    _QXSTREAM_UPDATE quote = streamtest::QuoteUpdate(Record("Q"), 7);
    quote.update.quote.dateTime.milliseconds = 0xFFFF;  // its last bytes, past a trade's end
    quote.update.quote.askPrice.price = 12.5;
    _QXSTREAM_UPDATE trade = TradeUpdate(Record("T"), 9);
    trade.update.trade.lastPrice.price = 3.25;
    trade.update.trade.dateTime.year = 2024;
    // memset makes every byte known, including those the refresh member does not cover, so the
    // byte comparison is exact.
    _QXSTREAM_UPDATE refresh;
    std::memset(&refresh, 0, sizeof refresh);
    refresh.updateType = StreamUpdateRefresh;
    refresh.update.refresh.symbol = Record("R");
    _QXSTREAM_UPDATE movers = streamtest::MoversUpdate(Record("M"));
    movers.update.marketMovers.dateTime.year = 2025;  // the union's last bytes
    // Each kind follows another: trade after the longer quote, trade again after movers, refresh
    // after trade, quote after refresh. A hand-over that leaves bytes from the previous update
    // shows as a mismatch.
    const std::vector<_QXSTREAM_UPDATE> appended = {quote, trade, movers, trade, refresh, quote};

    {
        // records is cleared under its lock; it may still hold data from an earlier test.
        std::lock_guard<std::mutex> lock(Captured::Instance().mutex);
        Captured::Instance().records.clear();
    }
    session->m_pfnStreamUpdateCallback = &Captured::Callback;
    // All six are queued before Init, so the thread takes them as one batch.
    for (const _QXSTREAM_UPDATE& u : appended) queue->ProcessUpdate(u);
    ASSERT_TRUE(queue->Init());
    ASSERT_TRUE(harness::WaitUntil([&] { return Captured::Instance().Count() >= appended.size(); }));
    EXPECT_TRUE(queue->UnInit());  // the last delivery to the listeners is over
    // The thread is stopped; the lock is taken only to match the callback's access.
    std::lock_guard<std::mutex> lock(Captured::Instance().mutex);
    ASSERT_EQ(Captured::Instance().records.size(), appended.size());
    for (std::size_t i = 0; i < appended.size(); ++i) {
        // Compares every byte of the record as appended with every byte the callback got, in
        // order; the trailing text names the index that differs.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&appended[i]);
        EXPECT_TRUE(Captured::Instance().records[i] == std::vector<unsigned char>(p, p + sizeof appended[i]))
            << "update " << i;
    }
}

// A second Init while running returns false and starts nothing; the matching UnInit succeeds once
// and then returns false.
TEST_F(QueueTest, InitTwiceStartsOneThread) {
    EXPECT_TRUE(queue->Init());
    EXPECT_FALSE(queue->Init());
    Append("A");
    ASSERT_TRUE(Deliveries::Instance().WaitSeen(2));
    EXPECT_TRUE(queue->UnInit());
    EXPECT_FALSE(queue->UnInit());
}

TEST_F(QueueTest, DestroyedWhileRunningStopsItsThread) {
    // A queue of its own on the same session, so its destructor runs while its thread is live and
    // an update is pending.
    std::unique_ptr<StreamQueue> own(new StreamQueue(session.get()));
    ASSERT_TRUE(own->Init());
    own->ProcessUpdate(TradeUpdate(Record("A")));
    own.reset();  // joins; nothing is left running on a freed queue
    // Passes if the reset returns; a thread left on the freed queue would show as a hang or a
    // sanitizer error.
    SUCCEED();
}

// A is held and ten Bs wait. The duplicate login notice is posted through the pump on this thread,
// and the size is already 0 once the post returns.
TEST_F(QueueTest, DuplicateLoginNoticeDropsWhatIsQueued) {
    session->m_bQueueStreamUpdates = true;
    ASSERT_TRUE(queue->Init());
    Deliveries::Instance().Hold();
    Append("A");
    ASSERT_TRUE(Deliveries::Instance().WaitHeld(1));
    for (int i = 0; i < 10; ++i) Append("B");
    PumpMessage::PostPacket(session->Handle(), qp::PacketDuplicateLoginDisconnect, nullptr, 0);
    EXPECT_EQ(queue->GetQueueSize(), 0u);
    Deliveries::Instance().Release();
    // Gives the released thread time to deliver anything that had not been dropped; only A's two
    // entries may appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Deliveries::Instance().Seen(), (std::vector<std::string>{"cb:A", "l:A"}));
}

// The ten updates waiting behind the held A are dropped when the peer closes the connection. The
// drop is awaited here, unlike the duplicate login case.
TEST_F(QueueTest, LostConnectionDropsTheTenQueuedUpdates) {
    coretest::LoopbackPeer peer;
    ASSERT_TRUE(peer.Start());
    // Connects the session to the loopback peer that ran in Start.
    ASSERT_TRUE(session->InitSession(peer.Address(), "", 443, nullptr, true));
    ASSERT_TRUE(coretest::WaitUntil([&] { return session->m_pServerConnection->IsConnected(); }));
    // Connected on the client's side comes before the peer's accept: closing
    // before it would close nothing.
    ASSERT_TRUE(peer.WaitForConnections(1));
    Deliveries::Instance().Hold();
    Append("A");
    ASSERT_TRUE(Deliveries::Instance().WaitHeld(1));
    for (int i = 0; i < 10; ++i) Append("B");
    // A is inside the callback and not counted, so the count is the ten Bs only.
    EXPECT_EQ(QXGetSessionQueuedStreamUpdates(session->Handle()), 10u);
    peer.CloseCurrent();
    // The close reaches the session on another thread, so the count is polled until it reaches 0.
    EXPECT_TRUE(harness::WaitUntil([&] { return QXGetSessionQueuedStreamUpdates(session->Handle()) == 0; }));
    Deliveries::Instance().Release();
    // Released first so destroying the session does not wait on a held callback.
    session->DestroySession();
    EXPECT_EQ(Deliveries::Instance().Seen(), (std::vector<std::string>{"cb:A", "l:A"}));
}

// With the flag set and no thread started, DeliverUpdate only queues: nothing is seen and the
// count is 1.
TEST_F(QueueTest, QueuedSessionAppendsInsteadOfDelivering) {
    session->m_bQueueStreamUpdates = true;  // the delivery thread is not started
    _QXSTREAM_UPDATE update = TradeUpdate(Record("A"));
    session->m_pStreamSubscriptions->DeliverUpdate(update);
    EXPECT_TRUE(Deliveries::Instance().Seen().empty());
    EXPECT_EQ(QXGetSessionQueuedStreamUpdates(session->Handle()), 1u);

    // With the flag cleared, the same update goes straight to the callback and the listener on
    // this thread; the queued copy stays undelivered because no thread runs.
    session->m_bQueueStreamUpdates = false;
    session->m_pStreamSubscriptions->DeliverUpdate(update);
    EXPECT_EQ(Deliveries::Instance().Seen(), (std::vector<std::string>{"cb:A", "l:A"}));
}

// A movers packet is posted while updates are being queued. It is delivered on the posting thread,
// nothing is queued and the trade message total does not change.
TEST_F(QueueTest, MarketMoversUpdatesBypassTheQueue) {
    session->m_bQueueStreamUpdates = true;
    ASSERT_TRUE(queue->Init());
    // A zeroed packet of the movers update's size with two bytes set; the labels the callback and
    // listener produce show "M".
    std::vector<unsigned char> payload(qp::MarketMoversStreamUpdate::kSize, 0);
    payload[0] = 'M';
    payload[11] = 'I';
    // Read before the post so it can be checked as unchanged afterwards.
    const unsigned long long trades = session->m_pServerConnection->TotalRecvedMsgs(SessionTotalRecvedTradeMsgs);
    PumpMessage::PostPacket(session->Handle(), qp::PacketMarketMoversStreamUpdate, payload.data(),
                            static_cast<std::uint32_t>(payload.size()));
    // Delivered before the post returned, on this thread.
    EXPECT_EQ(Deliveries::Instance().Seen(), (std::vector<std::string>{"cb:M", "l:M"}));
    // Every recorded call ran on the test thread, with no delivery thread involved.
    for (std::thread::id id : Deliveries::Instance().Threads()) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(queue->GetQueueSize(), 0u);
    EXPECT_EQ(session->m_pServerConnection->TotalRecvedMsgs(SessionTotalRecvedTradeMsgs), trades);
}

// The count is 0 for a session without queued delivery, and still 0 after the library is shut
// down.
TEST_F(QueueTest, SessionWithoutQueuedDeliveryReportsNothingQueued) {
    EXPECT_EQ(QXGetSessionQueuedStreamUpdates(session->Handle()), 0u);
    QXShutdownAPI();
    EXPECT_EQ(QXGetSessionQueuedStreamUpdates(session->Handle()), 0u);
    // Initialised again so the QXShutdownAPI in TearDown follows an init.
    ASSERT_TRUE(QXInitAPI());
}

}  // namespace
