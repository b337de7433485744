// The hand-over between connection threads and library threads: the request
// queue and the stream subscription table, with short bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "Queue.h"
#include "Subscriptions.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RequestQueue, AnswerThatOvertakesItsWaiterIsWrittenOnceFiled) {
    Queue queue;
    std::ostringstream out;
    auto callback = std::async(std::launch::async, [&queue] {
        std::ostream* stream = queue.WaitForStream(7, 5000);
        if (stream == nullptr) return false;
        *stream << "answer\r\n";
        queue.Release(7);
        return true;
    });
    std::this_thread::sleep_for(50ms);  // the answer is there first
    EXPECT_EQ(Queue::WaitAnswered, queue.Wait(7, &out, 5000));
    EXPECT_TRUE(callback.get());
    EXPECT_EQ("answer\r\n", out.str());
}

TEST(RequestQueue, WaiterGivesUpAndALateAnswerDoesNotWaitForIt) {
    Queue queue;
    std::ostringstream out;
    EXPECT_EQ(Queue::WaitGaveUp, queue.Wait(8, &out, 50));
    EXPECT_EQ("", out.str());
    const auto before = Clock::now();
    EXPECT_EQ(nullptr, queue.WaitForStream(8, 5000));
    EXPECT_LT(Clock::now() - before, 1s) << "the receiving thread is not held for an abandoned request";
}

TEST(RequestQueue, TimeOutBeforeTheFilingWritesNothingAndLeavesNothing) {
    Queue queue;
    EXPECT_EQ(nullptr, queue.FindStream(9));
    queue.Release(9);
    std::ostringstream out;
    EXPECT_EQ(Queue::WaitGaveUp, queue.Wait(9, &out, 20)) << "no stale release";
}

TEST(RequestQueue, StreamOutlivesAWriterPastTheBound) {
    Queue queue;
    std::ostringstream out;
    auto waiter = std::async(std::launch::async, [&] { return queue.Wait(10, &out, 100); });
    std::ostream* stream = queue.WaitForStream(10, 5000);
    ASSERT_NE(nullptr, stream);
    std::this_thread::sleep_for(300ms);  // past the waiter's bound
    *stream << "late\r\n";
    queue.Release(10);
    EXPECT_EQ(Queue::WaitAnswered, waiter.get());
    EXPECT_EQ("late\r\n", out.str());
}

TEST(RequestQueue, StopReleasesEveryWaiter) {
    Queue queue;
    std::ostringstream a, b;
    auto first = std::async(std::launch::async, [&] { return queue.Wait(11, &a, 60000); });
    auto second = std::async(std::launch::async, [&] { return queue.Wait(12, &b, 60000); });
    std::this_thread::sleep_for(50ms);
    queue.Stop();
    ASSERT_EQ(std::future_status::ready, first.wait_for(2s));
    ASSERT_EQ(std::future_status::ready, second.wait_for(2s));
    EXPECT_EQ(Queue::WaitStopped, first.get());
    EXPECT_EQ(Queue::WaitStopped, second.get());
    EXPECT_EQ(Queue::WaitStopped, queue.Wait(13, &a, 60000));
    EXPECT_EQ(nullptr, queue.WaitForStream(14, 60000));
}

// A stream whose every write fails, as a connection whose client has gone.
class FailingBuffer : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
};

// Writes a probe line to `symbol` until `stream` has received it: the
// waiting thread has filed it.
bool WaitFiled(Subscriptions& table, const std::string& symbol, std::ostringstream& stream) {
    const auto deadline = Clock::now() + 5s;
    while (stream.str().empty() && Clock::now() < deadline) {
        table.ProcessFormattedMessage(symbol, "probe\n");
        std::this_thread::sleep_for(5ms);
    }
    const bool filed = !stream.str().empty();
    stream.str("");
    return filed;
}

TEST(StreamTable, LinesReachEveryStreamOfTheirSymbolOnce) {
    Subscriptions table;
    std::ostringstream first, second;
    auto a = std::async(std::launch::async, [&] { table.SubscribeAndWait({"A", "A"}, &first); });
    auto b = std::async(std::launch::async, [&] { table.SubscribeAndWait({"A", "B"}, &second); });
    ASSERT_TRUE(WaitFiled(table, "A", first));
    ASSERT_TRUE(WaitFiled(table, "B", second));
    second.str("");
    table.ProcessFormattedMessage("A", "a\n");
    table.ProcessFormattedMessage("B", "b\n");
    table.ProcessFormattedMessage("C", "c\n");
    EXPECT_EQ("a\n", first.str());
    EXPECT_EQ("a\nb\n", second.str());
    table.Stop();
    EXPECT_EQ(std::future_status::ready, a.wait_for(2s));
    EXPECT_EQ(std::future_status::ready, b.wait_for(2s));
}

TEST(StreamTable, FailedWriteEndsTheWaitAndRemovesTheStream) {
    Subscriptions table;
    FailingBuffer failing;
    std::ostream gone(&failing);
    std::ostringstream other;
    auto a = std::async(std::launch::async, [&] { table.SubscribeAndWait({"A"}, &gone); });
    auto b = std::async(std::launch::async, [&] { table.SubscribeAndWait({"A"}, &other); });
    ASSERT_TRUE(WaitFiled(table, "A", other));
    ASSERT_EQ(std::future_status::ready, a.wait_for(2s)) << "the failed write woke its thread";
    gone.clear();
    table.ProcessFormattedMessage("A", "after\n");
    EXPECT_TRUE(gone.good()) << "a removed stream is not written again";
    EXPECT_EQ("after\n", other.str());
    table.Stop();
    b.wait();
}

TEST(StreamTable, ClientThatWentAwayIsNoticedWithoutAnUpdate) {
    Subscriptions table;
    std::ostringstream out;
    std::atomic<bool> gone{false};
    auto waiter = std::async(std::launch::async, [&] {
        table.SubscribeAndWait({"A"}, &out, [&gone] { return gone.load(); }, 20);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(0ms));
    gone = true;
    EXPECT_EQ(std::future_status::ready, waiter.wait_for(2s));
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
