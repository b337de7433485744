// The hand-over between connection threads and library threads: the request
// queue and the stream subscription table, with short bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "Queue.h"
#include "Subscriptions.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The waiter files request 6 first and the answer comes 50 ms later from another thread, so Wait
// must hand it over well before its 5000 ms bound.
TEST(RequestQueue, AnswerIsHandedOverToItsWaiter) {
    Queue queue;
    std::string answer;
    auto callback = std::async(std::launch::async, [&queue] {
        std::this_thread::sleep_for(50ms);  // the waiter is filed first
        queue.Answer(6, "answer\r\n", 5000);
    });
    EXPECT_EQ(Queue::WaitAnswered, queue.Wait(6, answer, 5000));
    EXPECT_EQ("answer\r\n", answer);
    // get() waits for the answering thread and passes on anything it threw, so the test ends only
    // after Answer has returned.
    callback.get();
}

// Answer runs before any Wait for id 7, so the queue must keep the answer until a waiter files for
// it; the last check then shows a second Wait for the same id finds nothing.
TEST(RequestQueue, AnswerThatOvertakesItsWaiterIsHandedOverOnceFiled) {
    Queue queue;
    queue.Answer(7, "answer\r\n", 5000);  // the answer is there first
    std::string answer;
    EXPECT_EQ(Queue::WaitAnswered, queue.Wait(7, answer, 5000));
    EXPECT_EQ("answer\r\n", answer);
    EXPECT_EQ(Queue::WaitGaveUp, queue.Wait(7, answer, 20)) << "handed over once";
}

// Request 15's answer is kept at most 20 ms; after 50 ms the Answer for 16 clears it, so Wait for
// 15 gives up while 16, still inside its 5000 ms, is handed over.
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

// The waiter for 8 gives up after 50 ms; the answer that comes afterwards, although its own bound
// is 5000 ms, must not be kept for a later Wait of the same id.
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
    // A bound of 0 reports a time-out for request 9 before anyone waits on it; nothing may be left
    // for the Wait below.
    queue.Answer(9, "0,TIMEOUT\n", 0);
    std::string answer;
    EXPECT_EQ(Queue::WaitGaveUp, queue.Wait(9, answer, 20)) << "no stale answer";
    EXPECT_EQ("", answer);
}

// Two cases: a waiter already filed takes the first answer and ignores a time-out reported just
// after it; with no waiter filed, of two answers for 11 the first is kept.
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

// Both waiters have 60 s bounds, so their return within 2 s can only come from Stop.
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
    // The queue stays stopped: a new Wait returns at once, and an answer handed in afterwards is
    // not given out either.
    EXPECT_EQ(Queue::WaitStopped, queue.Wait(13, a, 60000));
    queue.Answer(14, "after\r\n", 60000);
    EXPECT_EQ(Queue::WaitStopped, queue.Wait(14, a, 60000));
    // `a` was also the first waiter's string, so it stays empty through the stop and both later
    // calls.
    EXPECT_EQ("", a);
}

// Requests 21 and 22 wait while 23 has an answer but no waiter yet; losing the service connection
// wakes both waiters with WaitServiceLost and no text, yet 23's answer survives.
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
    // The bound is 60 s, yet the check below wants it back within 2 s: a request sent while the
    // service is down returns at once.
    EXPECT_EQ(Queue::WaitServiceLost, queue.Wait(24, a, 60000));
    EXPECT_LT(Clock::now() - before, 2s);
    // An answer that came before the loss is still handed over while the service is down.
    EXPECT_EQ(Queue::WaitAnswered, queue.Wait(23, c, 60000));
    EXPECT_EQ("QRVX,1\r\n", c);

    // Once reconnected, waits are bounded again: 25 gives up after its 20 ms rather than returning
    // WaitServiceLost, and 26 gets its answer.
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
    // With no put area every character comes here, so the first write fails and the ostream over
    // this buffer sets badbit.
    int_type overflow(int_type) override { return traits_type::eof(); }
};

// A client's stream as its connection thread writes it: keeps what arrives
// and on which threads. While its gate is closed, a write waits (until 5 s
// after the closing at most), as one to a client that does not read.
class ClientBuffer : public std::streambuf {
public:
    // Returns a copy taken under the lock, so the test can read while a connection thread is
    // writing.
    std::string Text() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.clear();
    }
    // Every append notifies m_changed, so each write re-checks the whole text for `text`; returns
    // false if it has not appeared within 5 s.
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
        // m_nHeld rises and is notified before the gate wait, so this sees a write that is held at
        // the closed gate.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 5s, [this] { return m_nHeld > 0; });
    }
    void SetGate(bool open) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bGateOpen = open;
        // Reset at each call; a write held at the closed gate goes through once this passes even
        // if the gate stays closed, so no test hangs past it.
        m_gateBound = Clock::now() + 5s;
        m_changed.notify_all();
    }
    // A write that would take the text past `bytes` fails, as one to a
    // client that has gone.
    void FailPast(std::size_t bytes) {
        // Checked against the whole text so far: with 1000, a 200-byte write arriving at 900 bytes
        // fails and nothing of it is kept.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nFailPast = bytes;
    }
    // Counts each write that got past the fail check, the held one from the moment it starts
    // waiting.
    int Writes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nWrites;
    }

protected:
    // With no put area, the stream hands each string here whole and single characters through
    // overflow. The mutex is held except while waiting at the gate, so text, count and writers
    // change together.
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A failing write returns 0 and keeps nothing, so the ostream sets badbit; the default
        // npos lets every write through.
        if (m_text.size() + static_cast<std::size_t>(size) > m_nFailPast) return 0;
        ++m_nWrites;
        // Counted and announced before waiting, so WaitForHeldWrite sees the write while it is
        // held.
        ++m_nHeld;
        m_changed.notify_all();
        // The wait releases the mutex, so Text, SetGate and the rest go on meanwhile. With the
        // gate open the predicate holds and this returns at once; closed, it waits for SetGate to
        // open it or for the bound, and the write then goes through either way.
        m_changed.wait_until(lock, m_gateBound, [this] { return m_bGateOpen; });
        --m_nHeld;
        // Appended only after the gate, so a held write shows nothing until it is let through.
        m_text.append(data, static_cast<std::size_t>(size));
        m_writers.insert(std::this_thread::get_id());
        m_changed.notify_all();
        return size;
    }
    int_type overflow(int_type c) override {
        // eof as the argument is a flush request with nothing to write; not_eof reports success.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        // A single character goes through xsputn, so it meets the same fail check and gate as a
        // string.
        xsputn(&byte, 1);
        return c;
    }
    // Nothing is buffered, so a flush has nothing to do and reports success.
    int sync() override { return 0; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text;
    std::set<std::thread::id> m_writers;
    bool m_bGateOpen = true;
    Clock::time_point m_gateBound;
    int m_nHeld = 0;  // writes inside xsputn
    int m_nWrites = 0;
    // npos: no write fails until FailPast is called.
    std::size_t m_nFailPast = std::string::npos;
};

// A line no other call has handed over.
std::string Marker() {
    // Static and atomic, so markers differ across all calls in the process, from any thread or
    // test: the first is "marker1\n", the next "marker2\n".
    static std::atomic<int> count{0};
    return "marker" + std::to_string(++count) + "\n";
}

// Hands a marker line to `symbol` and waits until every buffer has it; a
// stream's lines arrive in order, so all earlier ones have arrived as well.
// Then empties the buffers.
bool Settle(Subscriptions& table, const std::string& symbol, const std::vector<ClientBuffer*>& buffers) {
    const std::string marker = Marker();
    // The marker goes only to streams filed for `symbol`; a buffer whose client has not filed it
    // never gets the marker, and its wait fails.
    table.ProcessFormattedMessage(symbol, marker.c_str());
    bool arrived = true;
    // WaitForText is called before the &&, so every buffer gets its wait even after one failed;
    // the result is false if any missed the marker within 5 s.
    for (ClientBuffer* buffer : buffers) arrived = buffer->WaitForText(marker) && arrived;
    // Cleared only once all have waited, so each buffer's next check sees only lines handed over
    // after the marker.
    for (ClientBuffer* buffer : buffers) buffer->Clear();
    return arrived;
}

// Hands probe lines to `symbol` until `buffer` has received one (the waiting
// thread has filed its stream), then settles it.
bool WaitFiled(Subscriptions& table, const std::string& symbol, ClientBuffer& buffer) {
    // Probes are repeated every 5 ms because one handed over before the client has filed does not
    // reach its buffer.
    const auto deadline = Clock::now() + 5s;
    while (buffer.Text().empty() && Clock::now() < deadline) {
        table.ProcessFormattedMessage(symbol, "probe\n");
        std::this_thread::sleep_for(5ms);
    }
    // Settles even after the deadline; Settle's own wait then fails and the caller's ASSERT
    // reports it.
    return Settle(table, symbol, {&buffer});
}

// Waits (5 s at most) until a client's connection has been cut: the table's
// own thread cuts it.
bool WaitForCut(const std::atomic<int>& cuts) {
    return harness::WaitUntil([&cuts] { return cuts.load() > 0; }, 5000);
}

// The first client names A twice, the second A and B, and no stream has C; each line must reach
// each of its streams once.
TEST(StreamTable, LinesReachEveryStreamOfTheirSymbolOnce) {
    Subscriptions table;
    ClientBuffer firstBuffer, secondBuffer;
    std::ostream first(&firstBuffer), second(&secondBuffer);
    auto a = std::async(std::launch::async, [&] { table.SubscribeAndWait({"A", "A"}, &first); });
    auto b = std::async(std::launch::async, [&] { table.SubscribeAndWait({"A", "B"}, &second); });
    ASSERT_TRUE(WaitFiled(table, "A", firstBuffer));
    ASSERT_TRUE(WaitFiled(table, "B", secondBuffer));
    // Clears what the probes left in both buffers, behind one marker of A that both must receive.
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
    // The promise carries the waiter's thread id out before it subscribes, to compare with the
    // threads that really write.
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
    // The 100 lines and the end line make 101 newlines; probes and marker were cleared by
    // WaitFiled.
    EXPECT_EQ(101, std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(std::set<std::thread::id>{waiterThread}, buffer.Writers())
        << "the thread that delivers the updates never writes to a client";
    table.Stop();
    EXPECT_EQ(std::future_status::ready, waiter.wait_for(2s));
}

// The stalled client may fall 1000 bytes behind and counts its cuts; the reader sets no bound. The
// stalled write is held at its closed gate while 200 lines go by.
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
    // 50 bytes, so the 200 lines make 10,000 bytes, ten times the stalled client's bound.
    const std::string line = "Q,A,0,Q,Q,1.000000,2.000000,3,4,20250612093000123\n";
    const int lines = 200;
    table.ProcessFormattedMessage("A", line.c_str());
    // Only the first line is handed over before the hold is confirmed, so the rest pile up behind
    // a held write.
    ASSERT_TRUE(stalledBuffer.WaitForHeldWrite());
    for (int i = 1; i < lines; ++i) table.ProcessFormattedMessage("A", line.c_str());
    table.ProcessFormattedMessage("A", "end\n");
    ASSERT_TRUE(readerBuffer.WaitForText("end\n"));
    std::string all;
    for (int i = 0; i < lines; ++i) all += line;
    EXPECT_TRUE(all + "end\n" == readerBuffer.Text()) << "the reader has every line, once, in order";
    EXPECT_TRUE(WaitForCut(cuts)) << "its connection is cut, so that the write ends";
    // Nothing in ClientBuffer reacts to the cut, so its thread stays at the gate until it is
    // reopened or 5 s have passed since the closing.
    EXPECT_EQ(std::future_status::timeout, stalledEnd.wait_for(0ms)) << "still held in its write";
    EXPECT_EQ(1, cuts.load()) << "its connection is cut once";

    stalledBuffer.SetGate(true);
    // Opening the gate lets the held write finish; only then can SubscribeAndWait return its end.
    ASSERT_EQ(std::future_status::ready, stalledEnd.wait_for(5s));
    EXPECT_EQ(Subscriptions::EndOverflowed, stalledEnd.get());
    // With a 1000-byte bound and 50-byte lines this allows at most 1049 bytes written after the
    // settle.
    EXPECT_LT(stalledBuffer.Text().size(), bound + line.size()) << "only what it took before falling behind";
    const std::string written = stalledBuffer.Text();
    table.ProcessFormattedMessage("A", "after\n");
    ASSERT_TRUE(readerBuffer.WaitForText("after\n"));
    EXPECT_EQ(written, stalledBuffer.Text()) << "a dropped client is not written again";
    table.Stop();
    // The reader was never dropped, so its wait ends only with Stop.
    EXPECT_EQ(Subscriptions::EndStopped, readerEnd.get());
}

// Writes to `gone` always fail, so its wait must end with EndWriteFailed while `other` keeps
// receiving lines.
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
    // a.wait_for also paces the probes at 5 ms; the loop stops once the failed write has ended the
    // first wait, or after 5 s.
    while (a.wait_for(5ms) != std::future_status::ready && Clock::now() < deadline)
        table.ProcessFormattedMessage("A", "probe\n");
    ASSERT_EQ(std::future_status::ready, a.wait_for(0s)) << "the failed write ended its wait";
    EXPECT_EQ(Subscriptions::EndWriteFailed, a.get());
    ASSERT_TRUE(Settle(table, "A", {&otherBuffer}));
    // Clears the badbit the failed write set, so any later write to `gone` would set it again and
    // make good() false.
    gone.clear();
    table.ProcessFormattedMessage("A", "after\n");
    ASSERT_TRUE(otherBuffer.WaitForText("after\n"));
    EXPECT_TRUE(gone.good()) << "a removed stream is not written again";
    EXPECT_EQ("after\n", otherBuffer.Text());
    table.Stop();
    b.wait();
}

// A line of `symbol` that no other line of the test has; lengths vary from
// about 20 to 320 bytes, so that lines cross the log's chunks.
std::string NumberedLine(const std::string& symbol, int number) {
    // Only the number makes lines differ; the run of x's is number*37 mod 300, e.g. 10 gives 70
    // and 8 gives 296, so neighbouring lines differ widely in length.
    return "Q," + symbol + "," + std::to_string(number) + "," + std::string(static_cast<std::size_t>(number * 37 % 300), 'x') + "\n";
}

// Clients of the table, each on a thread of its own, with its symbols.
class TableClients {
public:
    // The table must outlive this object; the tests declare it first, so it is destroyed after.
    explicit TableClients(Subscriptions& table) : m_table(table) {}
    // Stops the table first so every client thread returns, and waits before any buffer, stream or
    // Client those threads use is destroyed.
    ~TableClients() {
        m_table.Stop();
        for (auto& end : m_ends)
            if (end.valid()) end.wait();
    }
    // Buffer, stream and Client copy sit on the heap behind unique_ptr, so the thread's pointers
    // and the returned reference stay valid as the vectors grow.
    ClientBuffer& Add(std::vector<std::string> symbols, const Subscriptions::Client& client = Subscriptions::Client()) {
        m_buffers.emplace_back(new ClientBuffer());
        m_streams.emplace_back(new std::ostream(m_buffers.back().get()));
        m_clients.emplace_back(new Subscriptions::Client(client));
        std::ostream* stream = m_streams.back().get();
        const Subscriptions::Client* filed = m_clients.back().get();
        // Captures the symbols by value and raw pointers rather than the vectors, which may
        // reallocate while the thread runs.
        m_ends.push_back(std::async(std::launch::async, [this, symbols, stream, filed] {
            return m_table.SubscribeAndWait(symbols, stream, *filed);
        }));
        return *m_buffers.back();
    }
    // Indexed in the order of Add; get() leaves a future invalid, which the destructor skips.
    std::future<Subscriptions::StreamEnd>& End(std::size_t i) { return m_ends[i]; }

private:
    Subscriptions& m_table;
    std::vector<std::unique_ptr<ClientBuffer>> m_buffers;
    std::vector<std::unique_ptr<std::ostream>> m_streams;
    std::vector<std::unique_ptr<Subscriptions::Client>> m_clients;
    std::vector<std::future<Subscriptions::StreamEnd>> m_ends;
};

// Twenty clients sleep on A; each of ten lines is handed over only after every client has written
// the one before, and DeliverySignals may grow by one per line at most, ten in all.
TEST(StreamTable, ALineSignalsAtMostOneThreadHoweverManyClientsSleep) {
    harness::Watchdog watchdog("a line handed to twenty sleeping clients");
    Subscriptions table;
    TableClients clients(table);
    std::vector<ClientBuffer*> buffers;
    for (int i = 0; i < 20; ++i) {
        buffers.push_back(&clients.Add({"A"}));
        ASSERT_TRUE(WaitFiled(table, "A", *buffers.back()));
    }
    // One line at a time, each once every client has written the one
    // before and gone back to its wait (or is about to).
    const unsigned long long before = table.DeliverySignals();
    const int lines = 10;
    for (int i = 0; i < lines; ++i) {
        const std::string line = NumberedLine("A", i);
        table.ProcessFormattedMessage("A", line.c_str());
        for (ClientBuffer* buffer : buffers) ASSERT_TRUE(buffer->WaitForText(line)) << "line " << i;
    }
    EXPECT_LE(table.DeliverySignals() - before, static_cast<unsigned long long>(lines))
        << "the delivering thread signals one thread per line at most, however many clients sleep";
}

// Fifty clients of A; every fifth (i = 4, 9, ... 49) starts failing its writes, and the other
// forty must get all 3000 lines once and in order.
TEST(StreamTable, ManyClientsOfOneSymbolEachGetEveryLineOnceInOrder) {
    harness::Watchdog watchdog("fifty clients of one symbol");
    Subscriptions table;
    TableClients clients(table);
    std::vector<ClientBuffer*> readers, leaving;
    for (int i = 0; i < 50; ++i) {
        ClientBuffer& buffer = clients.Add({"A"});
        ASSERT_TRUE(WaitFiled(table, "A", buffer));
        (i % 5 == 4 ? leaving : readers).push_back(&buffer);
    }
    std::vector<ClientBuffer*> everyone = readers;
    everyone.insert(everyone.end(), leaving.begin(), leaving.end());
    ASSERT_TRUE(Settle(table, "A", everyone));
    // Some clients go away on the way, whatever wake-up they were to pass on.
    for (std::size_t i = 0; i < leaving.size(); ++i) leaving[i]->FailPast(1000 + i * 20000);
    std::string all;
    for (int i = 0; i < 3000; ++i) {
        const std::string line = NumberedLine("A", i);
        all += line;
        table.ProcessFormattedMessage("A", line.c_str());
    }
    table.ProcessFormattedMessage("A", "end\n");
    for (ClientBuffer* buffer : readers) {
        ASSERT_TRUE(buffer->WaitForText("end\n"));
        EXPECT_TRUE(all + "end\n" == buffer->Text()) << "every line once, in order";
    }
    // Each leaving client's text stops at its fail point, so it is shorter than all the lines.
    for (ClientBuffer* buffer : leaving) EXPECT_LT(buffer->Text().size(), all.size());
}

// The client's thread is held writing "first"; the 500 lines that come meanwhile must go out in
// one further write once the gate opens.
TEST(StreamTable, LinesThatCameDuringAWriteGoOutInOneWrite) {
    harness::Watchdog watchdog("a client whose write is held");
    Subscriptions table;
    TableClients clients(table);
    ClientBuffer& buffer = clients.Add({"A"});
    ASSERT_TRUE(WaitFiled(table, "A", buffer));
    buffer.SetGate(false);
    table.ProcessFormattedMessage("A", "first\n");
    ASSERT_TRUE(buffer.WaitForHeldWrite());
    // The held write was counted when it began to wait, so `before` already includes it and
    // exactly one more write is expected.
    const int before = buffer.Writes();
    std::string all = "first\n";
    for (int i = 0; i < 500; ++i) {
        const std::string line = NumberedLine("A", i);
        all += line;
        table.ProcessFormattedMessage("A", line.c_str());
    }
    buffer.SetGate(true);
    ASSERT_TRUE(buffer.WaitForText(NumberedLine("A", 499)));
    EXPECT_TRUE(all == buffer.Text());
    EXPECT_EQ(1, buffer.Writes() - before) << "the held write, then all 500 lines at once";
}

// Each client may fall 16000 bytes behind; a round is 100 lines of 75 bytes, 7500 bytes, so a
// client that takes each round before the next stays well inside the bound.
TEST(StreamTable, ClientsThatKeepUpAreNeverDropped) {
    harness::Watchdog watchdog("clients that keep up");
    Subscriptions table;
    TableClients clients(table);
    Subscriptions::Client client;
    client.bufferBytes = 16000;
    std::vector<ClientBuffer*> buffers;
    for (int i = 0; i < 20; ++i) {
        buffers.push_back(&clients.Add({"A"}, client));
        ASSERT_TRUE(WaitFiled(table, "A", *buffers.back()));
    }
    ASSERT_TRUE(Settle(table, "A", buffers));
    // Rounds of lines well within the bound, each taken by every client
    // before the next, while the clients are looked at for falling behind.
    const std::string line(74, 'q');
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 100; ++i) {
            table.ProcessFormattedMessage("A", (line + "\n").c_str());
            std::this_thread::yield();  // the lines come while the clients take them
        }
        ASSERT_TRUE(Settle(table, "A", buffers)) << "round " << round;
    }
    // A dropped client's SubscribeAndWait would have returned, so every future must still be
    // pending.
    for (std::size_t i = 0; i < buffers.size(); ++i)
        EXPECT_EQ(std::future_status::timeout, clients.End(i).wait_for(0ms)) << "client " << i << " was dropped";
}

// One client names A and B, one only A, one B twice, and C has none; the client of both must get
// its lines in the order they were handed over across the two symbols.
TEST(StreamTable, ClientOfTwoSymbolsGetsTheLinesOfBothInTheOrderTheyCame) {
    harness::Watchdog watchdog("clients of two symbols");
    Subscriptions table;
    TableClients clients(table);
    ClientBuffer& both = clients.Add({"A", "B"});
    ClientBuffer& onlyA = clients.Add({"A"});
    ClientBuffer& onlyB = clients.Add({"B", "B"});
    ASSERT_TRUE(WaitFiled(table, "A", both));
    ASSERT_TRUE(WaitFiled(table, "A", onlyA));
    ASSERT_TRUE(WaitFiled(table, "B", onlyB));
    // B first: both and onlyB drop their B probes, then the settle of A drops the A probes of both
    // and onlyA.
    ASSERT_TRUE(Settle(table, "B", {&both, &onlyB}));
    ASSERT_TRUE(Settle(table, "A", {&both, &onlyA}));

    // First while each client's thread is held in a write, so that far more
    // than one write's worth of lines wait for it; then while they write.
    for (ClientBuffer* buffer : {&both, &onlyA, &onlyB}) buffer->SetGate(false);
    std::string expectBoth, expectA, expectB;
    // Hands one numbered line over and appends it to what each client should have: both takes A
    // and B, and C goes to nobody.
    const auto hand = [&](const std::string& symbol, int number) {
        const std::string line = NumberedLine(symbol, number);
        table.ProcessFormattedMessage(symbol, line.c_str());
        if (symbol != "C") expectBoth += line;
        if (symbol == "A") expectA += line;
        if (symbol == "B") expectB += line;
    };
    hand("A", 0);
    hand("B", 0);
    ASSERT_TRUE(both.WaitForHeldWrite());
    ASSERT_TRUE(onlyA.WaitForHeldWrite());
    ASSERT_TRUE(onlyB.WaitForHeldWrite());
    for (int i = 1; i < 4000; ++i) {
        if (i == 2000)
            for (ClientBuffer* buffer : {&both, &onlyA, &onlyB}) buffer->SetGate(true);
        // i mod 7 of 0 to 2 gives A, 3 to 5 gives B, 6 gives C, e.g. 7 is A, 10 is B, 13 is C. The
        // lines up to 1999 come while every client is held, the rest while they write.
        hand(i % 7 < 3 ? "A" : i % 7 < 6 ? "B" : "C", i);
    }
    // Numbers 4001 and 4002 belong to no line above, so waiting for them finds the last line of
    // each symbol.
    hand("A", 4001);
    hand("B", 4002);
    ASSERT_TRUE(both.WaitForText(NumberedLine("B", 4002)));
    ASSERT_TRUE(onlyA.WaitForText(NumberedLine("A", 4001)));
    ASSERT_TRUE(onlyB.WaitForText(NumberedLine("B", 4002)));
    EXPECT_TRUE(expectBoth == both.Text()) << "the lines of both symbols, each once, in the order they came";
    EXPECT_TRUE(expectA == onlyA.Text());
    EXPECT_TRUE(expectB == onlyB.Text()) << "a symbol named twice is filed once";
}

// The stalled client names A and B with a 2000-byte bound; it must be cut once and dropped, while
// one reader of each symbol gets every line.
TEST(StreamTable, ClientOfTwoSymbolsThatFallsBehindIsCutOnceWhileTheOthersGoOn) {
    harness::Watchdog watchdog("a stalled client of two symbols");
    Subscriptions table;
    TableClients clients(table);
    std::atomic<int> cuts{0};
    Subscriptions::Client stalledClient;
    stalledClient.bufferBytes = 2000;
    stalledClient.cut = [&cuts] { ++cuts; };
    ClientBuffer& stalled = clients.Add({"A", "B"}, stalledClient);
    ClientBuffer& readerA = clients.Add({"A"});
    ClientBuffer& readerB = clients.Add({"B"});
    ASSERT_TRUE(WaitFiled(table, "A", stalled));
    ASSERT_TRUE(WaitFiled(table, "A", readerA));
    ASSERT_TRUE(WaitFiled(table, "B", readerB));
    ASSERT_TRUE(Settle(table, "B", {&stalled, &readerB}));

    stalled.SetGate(false);
    table.ProcessFormattedMessage("A", "first\n");
    ASSERT_TRUE(stalled.WaitForHeldWrite());
    std::string expectA, expectB;
    // The 400 lines alternate A and B, so each symbol's lines alone pass far beyond 2000 bytes
    // behind the held write.
    for (int i = 0; i < 400; ++i) {
        const std::string symbol = i % 2 == 0 ? "A" : "B";
        const std::string line = NumberedLine(symbol, i);
        (symbol == "A" ? expectA : expectB) += line;
        table.ProcessFormattedMessage(symbol, line.c_str());
    }
    table.ProcessFormattedMessage("A", "endA\n");
    table.ProcessFormattedMessage("B", "endB\n");
    ASSERT_TRUE(readerA.WaitForText("endA\n"));
    ASSERT_TRUE(readerB.WaitForText("endB\n"));
    // readerA also got the "first" line the stalled client is held on.
    EXPECT_TRUE("first\n" + expectA + "endA\n" == readerA.Text());
    EXPECT_TRUE(expectB + "endB\n" == readerB.Text());
    EXPECT_TRUE(WaitForCut(cuts));
    EXPECT_EQ(std::future_status::timeout, clients.End(0).wait_for(0ms)) << "still held in its write";
    EXPECT_EQ(1, cuts.load()) << "cut once, although it fell behind in both logs";
    stalled.SetGate(true);
    ASSERT_EQ(std::future_status::ready, clients.End(0).wait_for(5s));
    EXPECT_EQ(Subscriptions::EndOverflowed, clients.End(0).get());
    // Nothing after the held line reaches the stalled client.
    EXPECT_EQ("first\n", stalled.Text());
}

// The client gets no updates; its gone callback is checked every 20 ms, so the wait must end with
// EndClientGone without any line of A.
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
    // The stream left the table with the wait's end, so the later line leaves `out` empty.
    EXPECT_EQ("", out.str());
}

// Stop releases a client already waiting, and a SubscribeAndWait after Stop must return at once
// rather than wait on the test thread.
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
