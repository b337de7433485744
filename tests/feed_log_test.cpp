// The feed server's log lines as they reach the console: control bytes are
// shown escaped, every other byte as it was given, the final line end kept.
// The log writer between the program's threads and the console: no caller
// waits for a console that does not read, lines that find the queue full are
// dropped and counted, and the count is logged once the console reads again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FeedLog.h"
#include "LogWriter.h"
#include "fd_reading.h"
#include "unread_terminal.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;

struct LogCase {
    std::string given;
    std::string shown;
};

TEST(FeedLog, ControlBytesAreShownEscapedAndNothingElseChanges) {
    const LogCase cases[] = {
        {"[outgoing] (2): Requesting option chain: symbol=QRVX\n",
         "[outgoing] (2): Requesting option chain: symbol=QRVX\n"},
        {"symbol=\x1b[2J\n", "symbol=\\x1b[2J\n"},
        {"symbol=\x1b]0;owned\x07 end\n", "symbol=\\x1b]0;owned\\x07 end\n"},
        {"tab\tcr\rline\ninside\n", "tab\\x09cr\\x0dline\\x0ainside\n"},
        {"two ends\n\n", "two ends\\x0a\n"},
        {std::string("nul\0byte\n", 9), "nul\\x00byte\n"},
        {"\x1f\x20~\x7f\n", "\\x1f ~\\x7f\n"},
        {"high \x80\xc3\xa9\xff stay\n", "high \x80\xc3\xa9\xff stay\n"},
        {"a backslash \\x1b stays\n", "a backslash \\x1b stays\n"},
        {"no line end\x1b", "no line end\\x1b"},
        {"\n", "\n"},
        {"", ""},
    };
    for (const LogCase& c : cases) EXPECT_EQ(c.shown, LoggedForm(c.given)) << c.given;
}

// The escaping is on the road every log line takes to standard output.
TEST(FeedLog, WrittenLinesAreEscaped) {
    std::ostringstream captured;
    std::streambuf* const previous = std::cout.rdbuf(captured.rdbuf());
    (LogLine() << "[outgoing] (" << 7u << "): symbol=" << std::string("\x1b[2J") << "\n").Write();
    (LogLine() << "plain " << 8 << "\n").Write();
    std::cout.rdbuf(previous);
    EXPECT_EQ("[outgoing] (7): symbol=\\x1b[2J\nplain 8\n", captured.str());
}

// A pipe standing for the console: the writer writes into one end, the test
// reads the other only when it says so.
class Console {
public:
    Console() {
        if (::pipe(m_fds) != 0) m_fds[0] = m_fds[1] = -1;
    }
    ~Console() {
        CloseWriteEnd();
        if (m_fds[0] >= 0) ::close(m_fds[0]);
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    int WriteEnd() const { return m_fds[1]; }
    void CloseWriteEnd() {
        if (m_fds[1] >= 0) ::close(m_fds[1]);
        m_fds[1] = -1;
    }

    // Reads until `done` holds for what was read, or the bound passes.
    bool ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds bound = 5s) {
        return harness::ReadUntil(m_fds[0], m_taken, [&] { return done(m_taken); }, bound);
    }
    // Everything up to the end of the pipe (the write end must be closed).
    const std::string& ReadAll() {
        while (ReadSome(5000)) {}
        return m_taken;
    }
    const std::string& Taken() const { return m_taken; }
    // True when something comes within `ms`.
    bool TakesSomethingWithin(int ms) { return ReadSome(ms); }

    // Reads about `bytes` that are there now.
    void ReadSomeNow(std::size_t bytes) {
        for (std::size_t before = m_taken.size(); m_taken.size() - before < bytes;)
            if (!ReadSome(0)) break;
    }
    // Waits until the pipe takes no more (after a read, the writer fills it again).
    bool WaitUntilFull() { return harness::WaitUntil([this] { return Full(); }, 5000); }

    // Fills the pipe from the test's side, so that a writer finds no room.
    bool FillNow() {
        const int flags = ::fcntl(m_fds[1], F_GETFL);
        if (flags < 0 || ::fcntl(m_fds[1], F_SETFL, flags | O_NONBLOCK) != 0) return false;
        const std::string filler(4096, 'x');
        while (::write(m_fds[1], filler.data(), filler.size()) > 0) {}
        const bool full = errno == EAGAIN && Full();
        ::fcntl(m_fds[1], F_SETFL, flags);
        return full;
    }

    // True when the pipe takes no more until it is read.
    bool Full() const {
        pollfd watch{m_fds[1], POLLOUT, 0};
        return ::poll(&watch, 1, 0) == 0;
    }

private:
    bool ReadSome(int timeoutMs) { return harness::ReadSome(m_fds[0], m_taken, timeoutMs); }

    int m_fds[2] = {-1, -1};
    std::string m_taken;
};

// The console's text split into the lines the writer was given and the
// dropped-line counts it reported in between.
struct ConsoleText {
    std::string lines;                  // every line but the drop notices
    unsigned long long reportedDrops = 0;
    std::size_t notices = 0;
    bool endsWithNotice = false;
};

ConsoleText Split(const std::string& text) {
    const std::string notice = LogWriter::DropNotice(0);
    const std::string prefix = notice.substr(0, notice.size() - 2);  // without "0\n"
    ConsoleText split;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        split.endsWithNotice = line.compare(0, prefix.size(), prefix) == 0;
        if (split.endsWithNotice) {
            split.reportedDrops += std::stoull(line.substr(prefix.size()));
            ++split.notices;
        } else {
            split.lines += line;
        }
        at = end;
    }
    return split;
}

// The number of lines (line ends) in `text`.
unsigned long long LinesIn(const std::string& text) {
    return static_cast<unsigned long long>(std::count(text.begin(), text.end(), '\n'));
}

// Numbered lines posted by a test, and what became of them.
struct Posted {
    int next = 0;
    std::string accepted;  // in the order posted
    unsigned long long dropped = 0;

    // False when the line was dropped.
    bool PostOne(LogWriter& writer) {
        const std::string line = "line " + std::to_string(next++) + "\n";
        if (!writer.Post(line)) {
            ++dropped;
            return false;
        }
        accepted += line;
        return true;
    }
    // Posts until the console takes no more, then until the queue is full
    // too: from then on nothing changes until the console reads.
    template <typename AnyConsole>
    bool FillConsole(LogWriter& writer, const AnyConsole& console) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!console.Full()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            for (int i = 0; i < 200; ++i) PostOne(writer);
            std::this_thread::sleep_for(1ms);  // the writer's turn
        }
        while (PostOne(writer)) {}
        return true;
    }
};

TEST(LogWriter, FullConsoleDropsAndCountsLinesAndReportsThemOnceItReadsAgain) {
    Console console;
    LogWriter writer(console.WriteEnd(), 16 * 1024, 2000ms);
    Posted posted;
    {
        const harness::Watchdog watchdog("posting to a log whose console does not read", 10000);
        ASSERT_TRUE(posted.FillConsole(writer, console));
    }
    const unsigned long long dropped = posted.dropped;
    EXPECT_EQ(dropped, writer.DroppedLines());

    // The console reads again: the count goes out although nothing more is
    // logged, after the lines that were taken before the loss.
    const auto allReported = [&](const std::string& text) {
        return !text.empty() && text.back() == '\n' && Split(text).reportedDrops == dropped;
    };
    ASSERT_TRUE(console.ReadUntil(allReported))
        << Split(console.Taken()).reportedDrops << " of " << dropped << " dropped lines reported";
    const ConsoleText text = Split(console.Taken());
    EXPECT_TRUE(posted.accepted == text.lines) << "lost or reordered lines";
    EXPECT_TRUE(text.endsWithNotice);

    // Lines logged afterwards come out whole, with no further count.
    ASSERT_TRUE(writer.Post("after\n"));
    ASSERT_TRUE(console.ReadUntil([](const std::string& t) { return t.find("after\n") != std::string::npos; }));
    EXPECT_EQ(text.notices, Split(console.Taken()).notices);
    EXPECT_EQ(dropped, writer.DroppedLines());
}

TEST(LogWriter, LinesOfManyThreadsStayWholeAndInEachThreadsOrder) {
    Console console;
    const int kThreads = 4, kLines = 3000;
    std::string text;
    {
        LogWriter writer(console.WriteEnd(), 1024 * 1024, 2000ms);
        std::thread reader([&] { console.ReadAll(); });
        std::vector<std::thread> loggers;
        for (int t = 0; t < kThreads; ++t) {
            loggers.emplace_back([&writer, t] {
                for (int i = 0; i < kLines; ++i)
                    writer.Post("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
            });
        }
        for (std::thread& t : loggers) t.join();
        writer.Stop();
        EXPECT_EQ(0u, writer.DroppedLines());
        console.CloseWriteEnd();
        reader.join();
        text = console.Taken();
    }
    std::vector<int> next(kThreads, 0);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        ASSERT_EQ(2, std::sscanf(line.c_str(), "thread %d line %d", &t, &i)) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(next[t], i) << line;
        next[t] = i + 1;
        EXPECT_EQ("thread " + std::to_string(t) + " line " + std::to_string(i), line);
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLines, next[t]) << "thread " << t;
}

// Stop writes what is queued, with the count of what was lost, when the
// console reads; when it never reads, Stop still returns.
TEST(LogWriter, StopFlushesTheQueueWithinItsBound) {
    {
        Console console;
        LogWriter writer(console.WriteEnd(), 16 * 1024, 2000ms);
        Posted posted;
        ASSERT_TRUE(posted.FillConsole(writer, console));
        std::thread reader([&] { console.ReadAll(); });
        {
            const harness::Watchdog watchdog("stop of a log writer whose console reads", 5000);
            writer.Stop();
        }
        console.CloseWriteEnd();
        reader.join();
        const ConsoleText text = Split(console.Taken());
        EXPECT_TRUE(posted.accepted == text.lines) << "lost or reordered lines";
        EXPECT_EQ(posted.dropped, text.reportedDrops);
        EXPECT_TRUE(text.endsWithNotice);
    }
    {
        Console console;
        LogWriter writer(console.WriteEnd(), 16 * 1024, 100ms);  // a console that reads just once
        Posted posted;
        ASSERT_TRUE(posted.FillConsole(writer, console));
        // The console takes a little and stops again: the writer is then in
        // the middle of a batch that is larger than the room it found.
        console.ReadSomeNow(8192);
        ASSERT_TRUE(console.WaitUntilFull());
        {
            const harness::Watchdog watchdog("stop of a log writer whose console never reads", 5000);
            writer.Stop();
        }
        EXPECT_FALSE(writer.Post("too late\n"));
        console.CloseWriteEnd();
        // What the console had room for came out, in whole lines; the rest
        // was given up.
        const ConsoleText text = Split(console.ReadAll());
        ASSERT_FALSE(text.lines.empty());
        EXPECT_EQ('\n', text.lines.back());
        EXPECT_LT(text.lines.size(), posted.accepted.size());
        EXPECT_EQ(0, posted.accepted.compare(0, text.lines.size(), text.lines)) << "lost or reordered lines";
        EXPECT_EQ(std::string::npos, text.lines.find("too late"));
        // The lines given up count as dropped, as do those that found no room.
        EXPECT_EQ(posted.dropped + 1 + LinesIn(posted.accepted) - LinesIn(text.lines), writer.DroppedLines());
    }
}

// When the final flush runs out of time, every line not written counts as
// dropped: those of the batch being written and those queued behind it.
TEST(LogWriter, LinesQueuedBehindTheBatchCountAsDroppedWhenTheFinalFlushRunsOut) {
    Console console;
    ASSERT_TRUE(console.FillNow());
    LogWriter writer(console.WriteEnd(), 16 * 1024, 50ms);
    std::string batch;
    for (int i = 0; i < 800; ++i) batch += "first " + std::to_string(i) + "\n";
    ASSERT_TRUE(writer.Post(batch));
    // The writer's turn to take that post as its batch; the lines posted next
    // then wait behind it. The count must hold however the turns fall.
    std::this_thread::sleep_for(20ms);
    Posted posted;
    while (posted.PostOne(writer)) {}
    ASSERT_FALSE(posted.accepted.empty());
    {
        const harness::Watchdog watchdog("stop of a log writer whose console is full", 5000);
        writer.Stop();
    }
    EXPECT_EQ(LinesIn(batch) + LinesIn(posted.accepted) + posted.dropped, writer.DroppedLines());
    // Nothing of it reached the console, and the console sees its end.
    console.CloseWriteEnd();
    EXPECT_EQ(std::string::npos, console.ReadAll().find('\n'));
}

// Standard output may be a socket (a service manager's journal): lines reach
// it, and once it takes no more a stop still returns within its bound, the
// lines it gave up counted as dropped.
TEST(LogWriter, AConsoleThatIsASocketTakesLinesAndAFullOneDoesNotHoldStop) {
    int ends[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
    {
        LogWriter writer(ends[0], 16 * 1024, 50ms);
        Posted first;
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(first.PostOne(writer));
        std::string taken;
        harness::ReadUntil(ends[1], taken, [&] { return taken.size() >= first.accepted.size(); }, 5s);
        EXPECT_EQ(first.accepted, taken);
        // Filled from this side: the writer finds no room from now on.
        const std::string filler(4096, 'x');
        while (::send(ends[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {}
        Posted later;
        while (later.PostOne(writer)) {}
        {
            const harness::Watchdog watchdog("stop of a log writer whose socket is full", 5000);
            writer.Stop();
        }
        EXPECT_EQ(LinesIn(later.accepted) + later.dropped, writer.DroppedLines());
    }
    ::close(ends[0]);
    ::close(ends[1]);
}

// A terminal that stops reading (output paused, a frozen remote terminal)
// takes a write only whole, however little room it reported: written to as
// it was handed over, it would keep the writer in that write past any bound.
TEST(LogWriter, AConsoleThatIsATerminalNobodyReadsDoesNotHoldStop) {
    harness::UnreadTerminal terminal;
    ASSERT_TRUE(terminal.Opened());
    LogWriter writer(terminal.Terminal(), 16 * 1024, 100ms);
    Posted posted;
    ASSERT_TRUE(posted.FillConsole(writer, terminal));
    {
        const harness::Watchdog watchdog("stop of a log writer whose terminal nobody reads", 5000);
        writer.Stop();
    }
    // The terminal holds the first lines in order (the last perhaps cut: a
    // terminal may take part of a write); the lines it did not take whole
    // count as dropped.
    std::string shown = terminal.ReadAvailable();
    shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
    const ConsoleText text = Split(shown);
    ASSERT_FALSE(text.lines.empty());
    EXPECT_EQ(0, posted.accepted.compare(0, text.lines.size(), text.lines)) << "lost or reordered lines";
    EXPECT_EQ(posted.dropped + LinesIn(posted.accepted) - LinesIn(text.lines), writer.DroppedLines());
}

// A console that is gone (the reader of its pipe has closed it) fails every
// write: the lines it loses are counted as dropped.
TEST(LogWriter, LinesLostToAFailedConsoleAreCounted) {
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, ::sigaction(SIGPIPE, &ignore, &previous));
    int ends[2];
    ASSERT_EQ(0, ::pipe(ends));
    ::close(ends[0]);
    {
        LogWriter writer(ends[1], 16 * 1024, 2000ms);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.Post("line " + std::to_string(i) + "\n"));
        writer.Stop();
        EXPECT_EQ(3u, writer.DroppedLines());
    }
    ::close(ends[1]);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// Lines gather after a wake: a first line waits for more until enough bytes
// are queued (or the window ends), and then all go out together, in order.
TEST(LogWriter, LinesGatherUntilEnoughAreQueued) {
    Console console;
    const std::size_t kGatherBytes = 2048;
    LogWriter writer(console.WriteEnd(), 1024 * 1024, 2000ms, std::chrono::hours(1), kGatherBytes);
    Posted posted;
    ASSERT_TRUE(posted.PostOne(writer));
    EXPECT_FALSE(console.TakesSomethingWithin(100)) << "a line went out alone";
    while (posted.accepted.size() < kGatherBytes) ASSERT_TRUE(posted.PostOne(writer));
    ASSERT_TRUE(console.ReadUntil([&](const std::string& text) { return text.size() >= posted.accepted.size(); }));
    EXPECT_EQ(posted.accepted, console.Taken());
}

// A stop while lines gather writes them all, however long the window.
TEST(LogWriter, StopWhileLinesGatherWritesThemAll) {
    Console console;
    LogWriter writer(console.WriteEnd(), 1024 * 1024, 2000ms, std::chrono::hours(1), 1024 * 1024);
    Posted posted;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(posted.PostOne(writer));
    {
        const harness::Watchdog watchdog("stop of a log writer that lets lines gather", 5000);
        writer.Stop();
    }
    console.CloseWriteEnd();
    EXPECT_EQ(posted.accepted, console.ReadAll());
    EXPECT_EQ(0u, writer.DroppedLines());
}

// On a quiet queue each line goes out once the window has passed, with no
// later line to push it, and the writer then waits for the next one.
TEST(LogWriter, ALineOfAQuietQueueGoesOutWhenTheWindowEnds) {
    Console console;
    LogWriter writer(console.WriteEnd(), 1024 * 1024, 2000ms, 20ms, 1024 * 1024);
    Posted posted;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(posted.PostOne(writer));
        ASSERT_TRUE(console.ReadUntil([&](const std::string& text) { return text == posted.accepted; })) << i;
    }
}

// With a writer set, log lines and console texts take the same road: escaped
// as before, in the order they were given, and not through std::cout.
TEST(LogWriter, LogLinesAndConsoleTextsGoThroughTheWriterInOrder) {
    Console console;
    std::ostringstream captured;
    std::streambuf* const previous = std::cout.rdbuf(captured.rdbuf());
    {
        LogWriter writer(console.WriteEnd(), 1024 * 1024, 2000ms);
        SetLogWriter(&writer);
        (LogLine() << "[outgoing] (" << 7u << "): symbol=" << std::string("\x1b[2J") << "\n").Write();
        WriteConsoleText("? - help screen\n\tand more\n");
        LogLineStream() << "1 ERROR [3] dlib.server: from \x07 a library" << std::endl;
        (LogLine() << "plain " << 8 << "\n").Write();
        SetLogWriter(nullptr);
        writer.Stop();
    }
    std::cout.rdbuf(previous);
    console.CloseWriteEnd();
    EXPECT_EQ("[outgoing] (7): symbol=\\x1b[2J\n? - help screen\n\tand more\n"
              "1 ERROR [3] dlib.server: from \\x07 a library\nplain 8\n",
              console.ReadAll());
    EXPECT_EQ("", captured.str());
}

}  // namespace
