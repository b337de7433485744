// The hand-over between connection threads and library threads: the request
// queue and the stream subscription table, with short bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <mutex>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "Queue.h"
#include "Subscriptions.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RequestQueue, AnswerIsHandedOverToItsWaiter) {
    Queue queue;
    std::string answer;
    auto callback = std::async(std::launch::async, [&queue] {
        std::this_thread::sleep_for(50ms);  // the waiter is filed first
        queue.Answer(6, "answer\r\n", 5000);
    });
    EXPECT_EQ(Queue::WaitAnswered, queue.Wait(6, answer, 5000));
    EXPECT_EQ("answer\r\n", answer);
    callback.get();
}

TEST(RequestQueue, AnswerThatOvertakesItsWaiterIsHandedOverOnceFiled) {
    Queue queue;
    queue.Answer(7, "answer\r\n", 5000);  // the answer is there first
    std::string answer;
    EXPECT_EQ(Queue::WaitAnswered, queue.Wait(7, answer, 5000));
    EXPECT_EQ("answer\r\n", answer);
    EXPECT_EQ(Queue::WaitGaveUp, queue.Wait(7, answer, 20)) << "handed over once";
}

TEST(RequestQueue, AnswerNobodyFilesForIsKeptOnlyForItsBound) {
    Queue queue;
    queue.Answer(15, "early\r\n", 20);
    std::this_thread::sleep_for(50ms);
    queue.Answer(16, "other\r\n", 5000);  // drops what has expired
    std::string answer;
    EXPECT_EQ(Queue::WaitGaveUp, queue.Wait(15, answer, 20));
    EXPECT_EQ("", answer);
    EXPECT_EQ(Queue::WaitAnswered, queue.Wait(16, answer, 20));
}

TEST(RequestQueue, WaiterGivesUpAndALateAnswerIsNotKept) {
    Queue queue;
    std::string answer;
    EXPECT_EQ(Queue::WaitGaveUp, queue.Wait(8, answer, 50));
    EXPECT_EQ("", answer);
    queue.Answer(8, "late\r\n", 5000);
    EXPECT_EQ(Queue::WaitGaveUp, queue.Wait(8, answer, 20)) << "an abandoned request's answer is dropped";
    EXPECT_EQ("", answer);
}

TEST(RequestQueue, TimeOutBeforeTheFilingLeavesNothing) {
    Queue queue;
    queue.Answer(9, "0,TIMEOUT\n", 0);
    std::string answer;
    EXPECT_EQ(Queue::WaitGaveUp, queue.Wait(9, answer, 20)) << "no stale answer";
    EXPECT_EQ("", answer);
}

TEST(RequestQueue, FirstAnswerOfARequestCounts) {
    Queue queue;
    std::string answer;
    auto waiter = std::async(std::launch::async, [&] { return queue.Wait(10, answer, 5000); });
    std::this_thread::sleep_for(50ms);
    queue.Answer(10, "QRVX,1\r\n", 5000);
    queue.Answer(10, "0,TIMEOUT\n", 0);  // a time-out reported while the response came
    EXPECT_EQ(Queue::WaitAnswered, waiter.get());
    EXPECT_EQ("QRVX,1\r\n", answer);

    queue.Answer(11, "first\r\n", 5000);
    queue.Answer(11, "second\r\n", 5000);
    EXPECT_EQ(Queue::WaitAnswered, queue.Wait(11, answer, 20));
    EXPECT_EQ("first\r\n", answer);
}

TEST(RequestQueue, StopReleasesEveryWaiter) {
    Queue queue;
    std::string a, b;
    auto first = std::async(std::launch::async, [&] { return queue.Wait(11, a, 60000); });
    auto second = std::async(std::launch::async, [&] { return queue.Wait(12, b, 60000); });
    std::this_thread::sleep_for(50ms);
    queue.Stop();
    ASSERT_EQ(std::future_status::ready, first.wait_for(2s));
    ASSERT_EQ(std::future_status::ready, second.wait_for(2s));
    EXPECT_EQ(Queue::WaitStopped, first.get());
    EXPECT_EQ(Queue::WaitStopped, second.get());
    EXPECT_EQ(Queue::WaitStopped, queue.Wait(13, a, 60000));
    queue.Answer(14, "after\r\n", 60000);
    EXPECT_EQ(Queue::WaitStopped, queue.Wait(14, a, 60000));
    EXPECT_EQ("", a);
}

TEST(RequestQueue, LostServiceConnectionAnswersEveryWaiterAtOnce) {
    Queue queue;
    std::string a, b, c;
    auto quote = std::async(std::launch::async, [&] { return queue.Wait(21, a, 60000); });
    auto bars = std::async(std::launch::async, [&] { return queue.Wait(22, b, 60000); });
    queue.Answer(23, "QRVX,1\r\n", 60000);  // came before the loss, its waiter after
    std::this_thread::sleep_for(50ms);
    queue.SetServiceConnected(false);
    ASSERT_EQ(std::future_status::ready, quote.wait_for(2s));
    ASSERT_EQ(std::future_status::ready, bars.wait_for(2s));
    EXPECT_EQ(Queue::WaitServiceLost, quote.get());
    EXPECT_EQ(Queue::WaitServiceLost, bars.get());
    EXPECT_EQ("", a + b);

    // While it is down, nothing sent can be answered: a waiter returns at
    // once, unless its answer is already there.
    const auto before = Clock::now();
    EXPECT_EQ(Queue::WaitServiceLost, queue.Wait(24, a, 60000));
    EXPECT_LT(Clock::now() - before, 2s);
    EXPECT_EQ(Queue::WaitAnswered, queue.Wait(23, c, 60000));
    EXPECT_EQ("QRVX,1\r\n", c);

    queue.SetServiceConnected(true);
    EXPECT_EQ(Queue::WaitGaveUp, queue.Wait(25, a, 20));
    auto next = std::async(std::launch::async, [&] { return queue.Wait(26, b, 5000); });
    std::this_thread::sleep_for(20ms);
    queue.Answer(26, "ZVKR,1\r\n", 5000);
    EXPECT_EQ(Queue::WaitAnswered, next.get());
    EXPECT_EQ("ZVKR,1\r\n", b);
}

// A stream whose every write fails, as a connection whose client has gone.
class FailingBuffer : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
};

// A client's stream as its connection thread writes it: keeps what arrives
// and on which threads. While its gate is closed, a write waits (until 5 s
// after the closing at most), as one to a client that does not read.
class ClientBuffer : public std::streambuf {
public:
    std::string Text() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.clear();
    }
    bool WaitForText(const std::string& text) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 5s, [&] { return m_text.find(text) != std::string::npos; });
    }
    std::set<std::thread::id> Writers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writers;
    }
    // Until a write waits at the closed gate.
    bool WaitForHeldWrite() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 5s, [this] { return m_nHeld > 0; });
    }
    void SetGate(bool open) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bGateOpen = open;
        m_gateBound = Clock::now() + 5s;
        m_changed.notify_all();
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_nHeld;
        m_changed.notify_all();
        m_changed.wait_until(lock, m_gateBound, [this] { return m_bGateOpen; });
        --m_nHeld;
        m_text.append(data, static_cast<std::size_t>(size));
        m_writers.insert(std::this_thread::get_id());
        m_changed.notify_all();
        return size;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
        return c;
    }
    int sync() override { return 0; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text;
    std::set<std::thread::id> m_writers;
    bool m_bGateOpen = true;
    Clock::time_point m_gateBound;
    int m_nHeld = 0;  // writes inside xsputn
};

// A line no other call has handed over.
std::string Marker() {
    static std::atomic<int> count{0};
    return "marker" + std::to_string(++count) + "\n";
}

// Hands a marker line to `symbol` and waits until every buffer has it; a
// stream's lines arrive in order, so all earlier ones have arrived as well.
// Then empties the buffers.
bool Settle(Subscriptions& table, const std::string& symbol, std::initializer_list<ClientBuffer*> buffers) {
    const std::string marker = Marker();
    table.ProcessFormattedMessage(symbol, marker.c_str());
    bool arrived = true;
    for (ClientBuffer* buffer : buffers) arrived = buffer->WaitForText(marker) && arrived;
    for (ClientBuffer* buffer : buffers) buffer->Clear();
    return arrived;
}

// Hands probe lines to `symbol` until `buffer` has received one (the waiting
// thread has filed its stream), then settles it.
bool WaitFiled(Subscriptions& table, const std::string& symbol, ClientBuffer& buffer) {
    const auto deadline = Clock::now() + 5s;
    while (buffer.Text().empty() && Clock::now() < deadline) {
        table.ProcessFormattedMessage(symbol, "probe\n");
        std::this_thread::sleep_for(5ms);
    }
    return Settle(table, symbol, {&buffer});
}

TEST(StreamTable, LinesReachEveryStreamOfTheirSymbolOnce) {
    Subscriptions table;
    ClientBuffer firstBuffer, secondBuffer;
    std::ostream first(&firstBuffer), second(&secondBuffer);
    auto a = std::async(std::launch::async, [&] { table.SubscribeAndWait({"A", "A"}, &first); });
    auto b = std::async(std::launch::async, [&] { table.SubscribeAndWait({"A", "B"}, &second); });
    ASSERT_TRUE(WaitFiled(table, "A", firstBuffer));
    ASSERT_TRUE(WaitFiled(table, "B", secondBuffer));
    ASSERT_TRUE(Settle(table, "A", {&firstBuffer, &secondBuffer}));
    table.ProcessFormattedMessage("A", "a\n");
    table.ProcessFormattedMessage("B", "b\n");
    table.ProcessFormattedMessage("C", "c\n");
    table.ProcessFormattedMessage("A", "end\n");
    ASSERT_TRUE(firstBuffer.WaitForText("end\n"));
    ASSERT_TRUE(secondBuffer.WaitForText("end\n"));
    EXPECT_EQ("a\nend\n", firstBuffer.Text());
    EXPECT_EQ("a\nb\nend\n", secondBuffer.Text());
    table.Stop();
    EXPECT_EQ(std::future_status::ready, a.wait_for(2s));
    EXPECT_EQ(std::future_status::ready, b.wait_for(2s));
}

TEST(StreamTable, LinesAreWrittenByTheClientsOwnThreadOnly) {
    Subscriptions table;
    ClientBuffer buffer;
    std::ostream out(&buffer);
    std::promise<std::thread::id> waiterId;
    auto waiter = std::async(std::launch::async, [&] {
        waiterId.set_value(std::this_thread::get_id());
        table.SubscribeAndWait({"A"}, &out);
    });
    const std::thread::id waiterThread = waiterId.get_future().get();
    ASSERT_TRUE(WaitFiled(table, "A", buffer));
    for (int i = 0; i < 100; ++i) table.ProcessFormattedMessage("A", "line\n");
    table.ProcessFormattedMessage("A", "end\n");
    ASSERT_TRUE(buffer.WaitForText("end\n"));
    const std::string text = buffer.Text();
    EXPECT_EQ(101, std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(std::set<std::thread::id>{waiterThread}, buffer.Writers())
        << "the thread that delivers the updates never writes to a client";
    table.Stop();
    EXPECT_EQ(std::future_status::ready, waiter.wait_for(2s));
}

TEST(StreamTable, ClientThatFallsBehindItsBoundIsDroppedWhileTheOthersGoOn) {
    Subscriptions table;
    ClientBuffer stalledBuffer, readerBuffer;
    std::ostream stalled(&stalledBuffer), reader(&readerBuffer);
    const std::size_t bound = 1000;
    std::atomic<int> cuts{0};
    Subscriptions::Client stalledClient;
    stalledClient.bufferBytes = bound;
    stalledClient.cut = [&cuts] { ++cuts; };
    auto stalledEnd = std::async(std::launch::async, [&] { return table.SubscribeAndWait({"A"}, &stalled, stalledClient); });
    auto readerEnd = std::async(std::launch::async, [&] { return table.SubscribeAndWait({"A"}, &reader); });
    ASSERT_TRUE(WaitFiled(table, "A", stalledBuffer));
    ASSERT_TRUE(WaitFiled(table, "A", readerBuffer));
    ASSERT_TRUE(Settle(table, "A", {&stalledBuffer, &readerBuffer}));

    // The stalled client's thread is held in its write; the lines go on.
    stalledBuffer.SetGate(false);
    const std::string line = "Q,A,0,Q,Q,1.000000,2.000000,3,4,20250612093000123\n";
    const int lines = 200;
    table.ProcessFormattedMessage("A", line.c_str());
    ASSERT_TRUE(stalledBuffer.WaitForHeldWrite());
    for (int i = 1; i < lines; ++i) table.ProcessFormattedMessage("A", line.c_str());
    table.ProcessFormattedMessage("A", "end\n");
    ASSERT_TRUE(readerBuffer.WaitForText("end\n"));
    std::string all;
    for (int i = 0; i < lines; ++i) all += line;
    EXPECT_TRUE(all + "end\n" == readerBuffer.Text()) << "the reader has every line, once, in order";
    EXPECT_EQ(std::future_status::timeout, stalledEnd.wait_for(0ms)) << "still held in its write";
    EXPECT_EQ(1, cuts.load()) << "its connection is cut once, so that the write ends";

    stalledBuffer.SetGate(true);
    ASSERT_EQ(std::future_status::ready, stalledEnd.wait_for(5s));
    EXPECT_EQ(Subscriptions::EndOverflowed, stalledEnd.get());
    EXPECT_LT(stalledBuffer.Text().size(), bound + line.size()) << "only what it took before falling behind";
    const std::string written = stalledBuffer.Text();
    table.ProcessFormattedMessage("A", "after\n");
    ASSERT_TRUE(readerBuffer.WaitForText("after\n"));
    EXPECT_EQ(written, stalledBuffer.Text()) << "a dropped client is not written again";
    table.Stop();
    EXPECT_EQ(Subscriptions::EndStopped, readerEnd.get());
}

TEST(StreamTable, FailedWriteEndsTheWaitAndRemovesTheStream) {
    Subscriptions table;
    FailingBuffer failing;
    std::ostream gone(&failing);
    ClientBuffer otherBuffer;
    std::ostream other(&otherBuffer);
    auto a = std::async(std::launch::async, [&] { return table.SubscribeAndWait({"A"}, &gone); });
    auto b = std::async(std::launch::async, [&] { table.SubscribeAndWait({"A"}, &other); });
    ASSERT_TRUE(WaitFiled(table, "A", otherBuffer));
    // The failing stream may be filed only after the probes that reached the
    // other: it needs a line of its own to fail on.
    const auto deadline = Clock::now() + 5s;
    while (a.wait_for(5ms) != std::future_status::ready && Clock::now() < deadline)
        table.ProcessFormattedMessage("A", "probe\n");
    ASSERT_EQ(std::future_status::ready, a.wait_for(0s)) << "the failed write ended its wait";
    EXPECT_EQ(Subscriptions::EndWriteFailed, a.get());
    ASSERT_TRUE(Settle(table, "A", {&otherBuffer}));
    gone.clear();
    table.ProcessFormattedMessage("A", "after\n");
    ASSERT_TRUE(otherBuffer.WaitForText("after\n"));
    EXPECT_TRUE(gone.good()) << "a removed stream is not written again";
    EXPECT_EQ("after\n", otherBuffer.Text());
    table.Stop();
    b.wait();
}

TEST(StreamTable, ClientThatWentAwayIsNoticedWithoutAnUpdate) {
    Subscriptions table;
    std::ostringstream out;
    std::atomic<bool> gone{false};
    Subscriptions::Client client;
    client.gone = [&gone] { return gone.load(); };
    client.checkPeriodMs = 20;
    auto waiter = std::async(std::launch::async, [&] { return table.SubscribeAndWait({"A"}, &out, client); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(0ms));
    gone = true;
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(2s));
    EXPECT_EQ(Subscriptions::EndClientGone, waiter.get());
    table.ProcessFormattedMessage("A", "x\n");
    EXPECT_EQ("", out.str());
}

TEST(StreamTable, StopReleasesEveryClient) {
    Subscriptions table;
    std::ostringstream out;
    auto waiter = std::async(std::launch::async, [&] { table.SubscribeAndWait({"A"}, &out); });
    std::this_thread::sleep_for(50ms);
    table.Stop();
    EXPECT_EQ(std::future_status::ready, waiter.wait_for(2s));
    const auto before = Clock::now();
    table.SubscribeAndWait({"A"}, &out);
    EXPECT_LT(Clock::now() - before, 1s);
}

}  // namespace
