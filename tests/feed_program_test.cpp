// The QuorvexFeedHttpServer program as a user runs it: its command line, its
// console and its log, against the QuorvexSimService program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fd_reading.h"
#include "feed_test_client.h"
#include "unread_terminal.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;

const char kApiKey[] = "00112233445566778899AABBCCDDEEFF";

// How a child process starts, besides its command line.
struct ChildSetup {
    std::string directory;   // its working directory (empty: this one's)
    rlim_t openFiles = 0;    // its open-file limit, soft and hard (0: this one's)
    int input = -1;          // its standard input instead of a pipe (-1: a pipe)
    int output = -1;         // its standard output instead of a pipe (-1: a pipe)
    std::vector<int> closed;  // standard descriptors it starts without
};

// A child process with pipes on its standard input, output and error.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv, const std::string& directory = std::string(),
                     rlim_t openFiles = 0, int output = -1)
        : Process(argv, ChildSetup{directory, openFiles, -1, output, {}}) {}

    Process(const std::vector<std::string>& argv, const ChildSetup& setup) {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(setup.input >= 0 ? setup.input : in[0], 0);
            dup2(setup.output >= 0 ? setup.output : out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            for (int fd : setup.closed) close(fd);
            if (!setup.directory.empty() && chdir(setup.directory.c_str()) != 0) _exit(126);
            const rlimit files = {setup.openFiles, setup.openFiles};
            if (setup.openFiles != 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
    }
    ~Process() {
        if (m_pid > 0 && !m_bReaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_in, m_out, m_err})
            if (fd >= 0) close(fd);
    }

    void Write(const std::string& text) { (void)!write(m_in, text.data(), text.size()); }
    void CloseInput() {
        close(m_in);
        m_in = -1;
    }

    // Reads standard output until it holds `text` or the bound passes.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds bound = 10s) {
        return harness::ReadUntil(m_out, m_output, [&] { return m_output.find(text) != std::string::npos; }, bound);
    }

    // Reads standard error until it holds `text` or the bound passes.
    bool WaitForError(const std::string& text, std::chrono::milliseconds bound = 10s) {
        return harness::ReadUntil(m_err, m_error, [&] { return m_error.find(text) != std::string::npos; }, bound);
    }

    // Reads standard output until `text` occurs `count` times or the bound passes.
    bool WaitForOccurrences(const std::string& text, std::size_t count, std::chrono::milliseconds bound = 10s) {
        return harness::ReadUntil(m_out, m_output, [&] { return Occurrences(text) >= count; }, bound);
    }
    std::size_t Occurrences(const std::string& text) const {
        std::size_t n = 0;
        for (std::size_t at = m_output.find(text); at != std::string::npos; at = m_output.find(text, at + 1)) ++n;
        return n;
    }

    // Exit status, or -1000 when the process has not ended within the bound.
    int Wait(std::chrono::milliseconds bound = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1000;
            std::this_thread::sleep_for(10ms);
        }
        m_bReaped = true;
        while (harness::ReadSome(m_out, m_output, 0)) {}
        while (harness::ReadSome(m_err, m_error, 0)) {}
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    bool Alive() { return waitpid(m_pid, nullptr, WNOHANG) == 0; }
    void Terminate() { kill(m_pid, SIGTERM); }
    pid_t Pid() const { return m_pid; }

    const std::string& Output() const { return m_output; }
    const std::string& Error() const { return m_error; }

private:
    pid_t m_pid = -1;
    bool m_bReaped = false;
    int m_in = -1, m_out = -1, m_err = -1;
    std::string m_output, m_error;
};

unsigned short FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

const std::string kUsage =
    std::string(100, '-') + "\n" +
    "QuorvexFeedHttpServer listenIpAddress listenPort quorvexServerHostname APIkey quorvexUserid quorvexPassword\n"
    "\tlistenIpAddress: local binding ip address, ex: 127.0.0.1\n"
    "\tlistenPort: local port on which to listen on, ex: 5000\n"
    "\tquorvexServerHostname: Quorvex API server farm, feed-primary.example.com (primary) or "
    "feed-backup.example.com (backup)\n"
    "\tAPIKey: API key entered as alphanumeric value, ex: zq4wr8zq4wr8zq4wr8\n"
    "\tquorvexUserid: Quorvex userid\n"
    "\tquorvexPassword: Quorvex password\n"
    "\nFor example: QuorvexFeedHttpServer 127.0.0.1 5000 feed-primary.example.com zq4wr8zq4wr8zq4wr8 "
    "myLoginUserId cbcygfcJfcfSqbs\n" +
    std::string(100, '-') + "\n";

const std::string kHelpBlock =
    "-------------------------------------\n? - help screen\nquit - shut down the server and quit\n"
    "-------------------------------------\n\n";

TEST(FeedProgram, WrongArgumentCountPrintsTheUsageText) {
    const std::vector<std::vector<std::string>> cases = {
        {QX_FEED_PROGRAM},
        {QX_FEED_PROGRAM, "127.0.0.1", "5000", "host", kApiKey, "user"},
        {QX_FEED_PROGRAM, "127.0.0.1", "5000", "host", kApiKey, "user", "password", "1", "extra"},
    };
    for (const auto& argv : cases) {
        Process program(argv);
        EXPECT_EQ(255, program.Wait()) << argv.size() - 1 << " arguments: result -1";
        EXPECT_EQ(kUsage, program.Output());
    }
}

TEST(FeedProgram, UnusableListeningAddressIsReportedWithStatusOne) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0", "5000"}, {"localhost", "5000"}, {"127.0.0.1", "port"}, {"127.0.0.1", "70000"}, {"127.0.0.1", "-1"}};
    for (const auto& c : cases) {
        Process program({QX_FEED_PROGRAM, c.first, c.second, "127.0.0.1", kApiKey, "demo", "demo", "1"});
        EXPECT_EQ(1, program.Wait()) << c.first << ":" << c.second;
        EXPECT_NE(std::string::npos, program.Error().find("QuorvexFeedHttpServer")) << program.Error();
        EXPECT_EQ("", program.Output());
    }
}

class FeedProgramWithService : public ::testing::Test {
protected:
    void SetUp() override {
        // A free loopback address for the simulated service's port 443.
        for (unsigned int attempt = 0; attempt < 50 && !m_sim; ++attempt) {
            m_address = "127.2." + std::to_string((getpid() + attempt * 7) % 250 + 1) + "." +
                        std::to_string((getpid() / 250 + attempt * 13) % 250 + 1);
            m_sim.reset(new Process({QX_SIM_PROGRAM, m_address, "demo", "demopw", kApiKey, "50"}));
            if (!m_sim->WaitForOutput("listening", 5s)) m_sim.reset();
        }
        ASSERT_TRUE(m_sim) << "no loopback address for the simulated service";
        m_port = FreePort();
    }

    std::unique_ptr<Process> StartFeed(const std::string& password = "demopw",
                                       const std::string& directory = std::string()) {
        std::unique_ptr<Process> feed(new Process(
            {QX_FEED_PROGRAM, "127.0.0.1", std::to_string(m_port), m_address, kApiKey, "demo", password},
            directory));
        EXPECT_TRUE(feed->WaitForOutput("QuorvexFeedHttpServer started up...\nAvailable commands:\n" + kHelpBlock));
        return feed;
    }

    std::string Get(const std::string& path) {
        const std::string answer = feedtest::HttpGet(m_port, path);
        const std::string head = feedtest::kHead;
        return answer.compare(0, head.size(), head) == 0 ? answer.substr(head.size()) : answer;
    }

    bool AnswersSnapshot() { return Get("/quoteData?symbol=QRVX&field=1").find("QRVX,1,") == 0; }

    // The feed server against the simulated service, with `more` arguments
    // after the six, started as `setup` says.
    std::unique_ptr<Process> StartFeedWith(const ChildSetup& setup, const std::vector<std::string>& more = {}) {
        std::vector<std::string> argv = {QX_FEED_PROGRAM, "127.0.0.1", std::to_string(m_port), m_address, kApiKey,
                                         "demo",          "demopw"};
        argv.insert(argv.end(), more.begin(), more.end());
        return std::unique_ptr<Process>(new Process(argv, setup));
    }

    std::unique_ptr<Process> m_sim;
    std::string m_address;
    unsigned short m_port = 0;
};

TEST_F(FeedProgramWithService, LogsInServesAndQuitsFromTheConsole) {
    auto feed = StartFeed();
    ASSERT_TRUE(feed->WaitForOutput("[incoming] (1): Login response [LoginResponseSuccess]\n"));
    EXPECT_NE(std::string::npos, feed->Output().find("Session status change [SessionStatusConnected]\n"));
    EXPECT_NE(std::string::npos, feed->Output().find("[outgoing] (1): Login request [demo] (rc=1)\n"));

    EXPECT_EQ(0u, Get("/quoteData?symbol=QRVX+ZVKR+FLXU+MLWF&field=1").find("QRVX,1,1,1,7,"));
    EXPECT_TRUE(feed->WaitForOutput("[outgoing] (2): Requesting QuoteDb data: symbols=4(QRVX,ZVKR,FLXU...) fields=1\n"));
    EXPECT_TRUE(feed->WaitForOutput("[incoming] (2): QuoteDb response: responses=4\n"));

    // Unknown words and other cases are ignored; "?" shows the help block.
    EXPECT_EQ(1u, feed->Occurrences(kHelpBlock));
    feed->Write("help QUIT ?\n");
    EXPECT_TRUE(feed->WaitForOccurrences(kHelpBlock, 2));
    EXPECT_TRUE(feed->Alive());

    feed->Write("quit now\n");
    EXPECT_EQ(0, feed->Wait(5s));
    EXPECT_NE(std::string::npos, feed->Output().find("QuorvexFeedHttpServer shutting down...\n"));
}

TEST_F(FeedProgramWithService, EndOfConsoleInputKeepsServing) {
    auto feed = StartFeed();
    ASSERT_TRUE(feed->WaitForOutput("Login response [LoginResponseSuccess]"));
    feed->CloseInput();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(feed->Alive());
    EXPECT_EQ(0u, Get("/quoteData?symbol=QRVX&field=1").find("QRVX,1,"));
    feed->Terminate();
    EXPECT_EQ(-SIGTERM, feed->Wait(5s));
}

// A number from a /proc file of the process: the `index`-th field (from 0)
// after the text `after`, or -1 when there is none.
long long ProcField(pid_t pid, const std::string& file, const std::string& after, int index) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = text.rfind(after);
    if (at == std::string::npos) return -1;
    std::istringstream fields(text.substr(at + after.size()));
    std::string field;
    for (int i = 0; i < index && fields >> field; ++i) {}
    long long number = -1;
    fields >> number;
    return number;
}

// User and system CPU time the process has used, in seconds. The fields
// after the command name in ")" begin with the state (field 3): user time is
// field 14, system time field 15, in clock ticks.
double CpuSeconds(pid_t pid) {
    const long long user = ProcField(pid, "stat", ")", 11), system = ProcField(pid, "stat", ")", 12);
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of the process in KiB.
long long ResidentKiB(pid_t pid) {
    return ProcField(pid, "status", "VmRSS:", 0);
}

// A supervisor or script may start a service with its standard descriptors
// closed (`<&- >&-`). None of the program's own descriptors must take their
// numbers: the log writer's pipe on 0 and 1 was read back by the console as
// commands, and its banner holds "?" and "quit". (One case at a time: the
// service takes one login of the account.)
const std::vector<std::vector<int>> kClosedStandardDescriptors = {{0, 1}, {0, 1, 2}};

ChildSetup Without(const std::vector<int>& closed) {
    ChildSetup setup;
    setup.closed = closed;
    return setup;
}

TEST_F(FeedProgramWithService, StartedWithStandardDescriptorsClosedItsConsoleServesOn) {
    for (const std::vector<int>& closed : kClosedStandardDescriptors) {
        SCOPED_TRACE("closed: " + ::testing::PrintToString(closed));
        const auto start = std::chrono::steady_clock::now();
        const std::unique_ptr<Process> feed = StartFeedWith(Without(closed));
        ASSERT_TRUE(harness::WaitUntil([&] { return AnswersSnapshot(); }));
        // The console read the log back and quit about 1 s after start.
        std::this_thread::sleep_until(start + 5s);
        EXPECT_TRUE(feed->Alive());
        EXPECT_TRUE(AnswersSnapshot());
    }
}

// Without a console, the log writer wrote into its own wake-up pipe on 0 and
// 1: once that was full, it found the wake-up end readable at once and
// spun a core for good.
TEST_F(FeedProgramWithService, StartedWithStandardDescriptorsClosedItIdlesWithoutConsole) {
    for (const std::vector<int>& closed : kClosedStandardDescriptors) {
        SCOPED_TRACE("closed: " + ::testing::PrintToString(closed));
        const std::unique_ptr<Process> feed = StartFeedWith(Without(closed), {"1"});
        ASSERT_TRUE(harness::WaitUntil([&] { return AnswersSnapshot(); }));
        // Their log lines are several times what a pipe holds.
        const int kRequests = 1500;
        for (int k = 1; k < kRequests; ++k) ASSERT_TRUE(AnswersSnapshot()) << "request " << k;
        const double before = CpuSeconds(feed->Pid());
        std::this_thread::sleep_for(5s);
        EXPECT_TRUE(feed->Alive());
        EXPECT_LT(CpuSeconds(feed->Pid()) - before, 0.5) << "CPU seconds in 5 idle seconds";
    }
}

// Standard input that never ends a line (/dev/zero, a stuck serial device):
// the console passes over it without keeping it, and serving goes on.
TEST_F(FeedProgramWithService, ConsoleInputWithoutLineEndsKeepsMemoryFlat) {
    const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    ChildSetup setup;
    setup.input = zero;
    const std::unique_ptr<Process> feed = StartFeedWith(setup);
    close(zero);
    ASSERT_TRUE(harness::WaitUntil([&] { return AnswersSnapshot(); }));
    const long long before = ResidentKiB(feed->Pid());
    ASSERT_GT(before, 0);
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(feed->Alive());
    EXPECT_LT(ResidentKiB(feed->Pid()) - before, 5 * 1024) << "KiB more resident after 5 s";
    EXPECT_TRUE(AnswersSnapshot());
}

TEST_F(FeedProgramWithService, RefusedLoginIsLoggedAndServed) {
    auto feed = StartFeed("wrong");
    EXPECT_TRUE(feed->WaitForOutput("[incoming] (1): Login response [LoginResponseInvalidPassword]\n"));
    feed->Write("quit\n");
    EXPECT_EQ(0, feed->Wait(5s));
}

// Query text reaches the log: a request must not be able to clear or
// retitle the operator's console.
TEST_F(FeedProgramWithService, ControlBytesOfARequestAreLoggedEscaped) {
    auto feed = StartFeed();
    ASSERT_TRUE(feed->WaitForOutput("Login response [LoginResponseSuccess]"));
    Get("/optionChain?symbol=\x1b[2J\x1b]0;owned\x07QRVX");
    EXPECT_TRUE(feed->WaitForOutput("Requesting option chain: symbol=\\x1b[2J\\x1b]0;owned\\x07QRVX\n"))
        << feed->Output();
    EXPECT_EQ(std::string::npos, feed->Output().find('\x1b'));
    EXPECT_EQ(std::string::npos, feed->Output().find('\x07'));
    feed->Write("quit\n");
    EXPECT_EQ(0, feed->Wait(5s));
}

// A console that stops reading (the output into a pipe that nothing empties)
// stops no answer, no stream and not the shut-down: the log waits for the
// console, nothing else does.
TEST_F(FeedProgramWithService, UnreadConsoleStopsNoAnswer) {
    auto feed = StartFeed();
    ASSERT_TRUE(feed->WaitForOutput("Login response [LoginResponseSuccess]"));
    // From here on nothing reads the program's output until it has ended.
    const int kRequests = 1500;  // their log lines are several times what a pipe holds
    for (int i = 1; i <= kRequests; ++i) {
        feedtest::HttpClient client(m_port, 0, 3000);
        ASSERT_TRUE(client.Get("/quoteData?symbol=QRVX&field=1")) << "request " << i;
        const std::string answer = client.ReadAll();
        ASSERT_EQ(0u, answer.find(std::string(feedtest::kHead) + "QRVX,1,"))
            << "request " << i << " answered with " << answer.size() << " bytes";
    }
    {
        feedtest::HttpClient stream(m_port, 0, 3000);
        ASSERT_TRUE(stream.Get("/quoteStream?symbol=QRVX"));
        ASSERT_TRUE(stream.ReadHead());
        EXPECT_NE(std::string::npos, stream.ReadLine().find(",QRVX,")) << "a new stream streams";
    }
    feed->Write("quit\n");
    EXPECT_EQ(0, feed->Wait(10s)) << "quit with a console that does not read";
    EXPECT_EQ('\n', feed->Output().back()) << "the log as far as the console took it, in whole lines";
}

// A terminal that stops reading (output paused, a frozen remote terminal)
// holds up no answer and not "quit" either.
TEST_F(FeedProgramWithService, TerminalNobodyReadsDoesNotHoldQuit) {
    harness::UnreadTerminal terminal;
    ASSERT_TRUE(terminal.Opened());
    Process feed({QX_FEED_PROGRAM, "127.0.0.1", std::to_string(m_port), m_address, kApiKey, "demo", "demopw"},
                 std::string(), 0, terminal.Terminal());
    ASSERT_TRUE(harness::WaitUntil([&] { return Get("/quoteData?symbol=QRVX&field=1").find("QRVX,1,") == 0; }))
        << "logged in and serving";
    // Each answer logs two lines: enough of them fill the terminal, and
    // more leave the log writer with lines that it cannot write.
    for (int i = 0; i < 3000 && !terminal.Full(); ++i)
        ASSERT_EQ(0u, Get("/quoteData?symbol=QRVX&field=1").find("QRVX,1,")) << "request " << i;
    ASSERT_TRUE(terminal.Full());
    for (int i = 0; i < 200; ++i) ASSERT_EQ(0u, Get("/quoteData?symbol=QRVX&field=1").find("QRVX,1,"));
    feed.Write("quit\n");
    EXPECT_EQ(0, feed.Wait(10s)) << "quit with a terminal that does not read";
}

// The directory of the program, where the build puts its help.htm.
std::string ProgramDirectory() {
    const std::string program = QX_FEED_PROGRAM;
    return program.substr(0, program.rfind('/'));
}

const char kHelpWarning[] = "QuorvexFeedHttpServer: warning: no help.htm in the working directory ";

TEST_F(FeedProgramWithService, MissingHelpFileIsReportedOnceAtStart) {
    char scratch[] = "/tmp/qx_feed_nohelp_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(scratch));
    {
        auto feed = StartFeed("demopw", scratch);
        EXPECT_TRUE(feed->WaitForError(std::string(kHelpWarning) + scratch +
                                       ", so / and /help.htm answer with an empty body\n"));
        EXPECT_EQ("", Get("/help.htm"));
        feed->Write("quit\n");
        EXPECT_EQ(0, feed->Wait(5s));
        std::size_t count = 0;
        for (std::size_t at = feed->Error().find("help.htm"); at != std::string::npos;
             at = feed->Error().find("help.htm", at + 1))
            ++count;
        EXPECT_EQ(2u, count) << "one line, naming the file and the paths: " << feed->Error();
    }
    rmdir(scratch);

    auto feed = StartFeed("demopw", ProgramDirectory());
    EXPECT_NE("", Get("/help.htm"));
    feed->Write("quit\n");
    EXPECT_EQ(0, feed->Wait(5s));
    EXPECT_EQ(std::string::npos, feed->Error().find(kHelpWarning)) << feed->Error();
}

// A mistyped API key is used as read, as ever, but no longer in silence: the
// refused login that follows would look like a refused account.
TEST_F(FeedProgramWithService, ApiKeyThatIsNot32HexDigitsIsReportedAtStart) {
    const std::string warning = "QuorvexFeedHttpServer: warning: API key is not 32 hexadecimal digits; ";
    const std::string allZero = warning + "using an all-zero key\n";
    // Its examples are checked against the conversion in the helper's tests.
    const std::string kPairsAsRead =
        "each pair of characters is read as strtoul reads base 16: white space and then a + or - may come before "
        "the digits, digits are read up to the first other character (no digit reads as 00), and a - gives the low "
        "byte of the negative number (1g reads 01, g1 00, +f and \" f\" 0f, -1 ff, -f f1)\n";
    struct Case {
        std::string key;
        std::string said;  // on standard error; empty: nothing about the key
    };
    const Case cases[] = {
        {"XYZ", allZero},
        {"0011", allZero},
        {"zq4wr8zq4wr8zq4wr8", allZero},  // typed like the usage text's example
        {std::string(kApiKey) + "0", allZero},
        {"", allZero},
        {"00112233445566778899AABBCCDDEEFG", warning + kPairsAsRead},
        {"-1 f+f1gg1" + std::string(22, '0'), warning + kPairsAsRead},
        {kApiKey, ""},
        {"00112233445566778899aabbccddeeff", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("key \"" + c.key + "\"");
        Process feed({QX_FEED_PROGRAM, "127.0.0.1", std::to_string(m_port), m_address, c.key, "demo", "demopw"},
                     ProgramDirectory());
        ASSERT_TRUE(feed.WaitForOutput("QuorvexFeedHttpServer started up..."));
        feed.Write("quit\n");
        ASSERT_EQ(0, feed.Wait(5s));
        if (c.said.empty()) {
            EXPECT_EQ(std::string::npos, feed.Error().find("API key")) << feed.Error();
        } else {
            EXPECT_EQ(c.said, feed.Error());
        }
    }
}

// The curl command lines of the help page (curl, any options, then a URL in
// double quotes), each the URL between its quotes.
std::vector<std::string> HelpExamples(const std::string& page) {
    std::vector<std::string> urls;
    const std::string mark = "curl ";
    for (std::size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
        std::size_t next = at + mark.size();
        while (next < page.size() && page[next] == '-') next = page.find(' ', next) + 1;  // an option
        if (next == 0 || next >= page.size() || page[next] != '"') continue;                 // prose
        const std::size_t close = page.find('"', next + 1);
        if (close == std::string::npos) break;
        urls.push_back(page.substr(next + 1, close - next - 1));
    }
    return urls;
}

TEST_F(FeedProgramWithService, EveryCurlExampleOfTheHelpPageIsAnswered) {
    auto feed = StartFeed("demopw", ProgramDirectory());
    ASSERT_TRUE(feed->WaitForOutput("Login response [LoginResponseSuccess]"));
    const std::string page = Get("/help.htm");
    const std::vector<std::string> urls = HelpExamples(page);
    for (const char* path : {"/quoteData?", "/barData?", "/tickData?", "/optionChain?", "/quoteStream?", "/help.htm"}) {
        EXPECT_TRUE(std::any_of(urls.begin(), urls.end(),
                                [&](const std::string& url) { return url.find(path) != std::string::npos; }))
            << "an example of " << path;
    }
    const std::string demo = "http://127.0.0.1:5000";
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        // As typed into curl: no fragment, nothing curl would refuse or a
        // browser would show differently from the page's text.
        EXPECT_EQ(std::string::npos, url.find_first_of("# <>\\'"));
        for (const char* entity : {"&amp", "&quot", "&lt", "&gt"}) EXPECT_EQ(std::string::npos, url.find(entity));
        ASSERT_EQ(0u, url.find(demo + "/"));
        const std::string path = url.substr(demo.size());
        std::string body;
        if (path.find("/quoteStream?") == 0) {
            feedtest::HttpClient client(m_port);
            ASSERT_TRUE(client.Get(path));
            ASSERT_TRUE(client.ReadHead());
            body = client.ReadLine();
        } else {
            body = Get(path);
        }
        EXPECT_NE("", body);
        for (const char* error : {"0,Invalid request", "0,Quorvex Feed client is not connected.", "0,TIMEOUT"})
            EXPECT_NE(0u, body.find(error)) << body;
        // Every symbol asked for is known to the service (status 1).
        if (path.find("/quoteData?") == 0) {
            EXPECT_EQ(std::string::npos, body.find(",2\r\n")) << body;
        }
    }
}

// The words a browser shows of a page: the tags of blocks stand between
// words, other tags and comments do not, and every line end is a space.
std::vector<std::string> ShownWords(const std::string& page) {
    static const std::set<std::string> blocks = {"html", "head", "title", "body", "h1", "h2",
                                                 "h3",   "p",    "ul",    "ol",   "li", "pre", "br"};
    std::string text;
    for (std::size_t at = 0; at < page.size();) {
        if (page.compare(at, 4, "<!--") == 0) {
            const std::size_t end = page.find("-->", at);
            at = end == std::string::npos ? page.size() : end + 3;
        } else if (page[at] == '<') {
            const std::size_t end = std::min(page.find('>', at), page.size());
            std::string name;
            for (std::size_t k = at + 1; k < end && (page[k] == '/' || std::isalnum(static_cast<unsigned char>(page[k])));
                 ++k)
                if (page[k] != '/') name += static_cast<char>(std::tolower(static_cast<unsigned char>(page[k])));
            if (blocks.count(name) != 0) text += ' ';
            at = end + 1;
        } else {
            text += page[at++];
        }
    }
    std::vector<std::string> words;
    std::istringstream split(text);
    for (std::string word; split >> word;) words.push_back(word);
    return words;
}

// The help page is served with its line ends taken out: it must read the
// same without them, no word run into the next.
TEST_F(FeedProgramWithService, HelpPageReadsTheSameWithoutItsLineEnds) {
    std::ifstream file(ProgramDirectory() + "/help.htm", std::ios::binary);
    ASSERT_TRUE(file.is_open());
    const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto feed = StartFeed("demopw", ProgramDirectory());
    ASSERT_TRUE(feed->WaitForOutput("QuorvexFeedHttpServer started up..."));
    const std::string served = Get("/help.htm");
    std::string joined = written;
    joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
    ASSERT_EQ(joined, served) << "served as the file less its line ends";

    const std::vector<std::string> expected = ShownWords(written), shown = ShownWords(served);
    ASSERT_FALSE(expected.empty());
    for (std::size_t i = 0; i < expected.size() && i < shown.size(); ++i)
        ASSERT_EQ(expected[i], shown[i]) << "word " << i << " of the page as served";
    EXPECT_EQ(expected.size(), shown.size());
    feed->Write("quit\n");
    EXPECT_EQ(0, feed->Wait(5s));
}

TEST_F(FeedProgramWithService, LowOpenFileLimitServesFewerConnectionsAndSaysSo) {
    Process feed({QX_FEED_PROGRAM, "127.0.0.1", std::to_string(m_port), m_address, kApiKey, "demo", "demopw"},
                 ProgramDirectory(), 1024);
    EXPECT_TRUE(feed.WaitForError("QuorvexFeedHttpServer: warning: the open-file limit of 1024 allows 896 HTTP "
                                  "connections at once instead of 10000 (raise the hard limit, ulimit -Hn, to "
                                  "serve more)\n"));
    ASSERT_TRUE(feed.WaitForOutput("Login response [LoginResponseSuccess]"));
    ASSERT_TRUE(feed.WaitForOutput("QuorvexFeedHttpServer started up..."));
    const std::string answer = Get("/quoteData?symbol=QRVX&field=1");
    EXPECT_EQ(0u, answer.find("QRVX,1,")) << answer;
    feed.Write("quit\n");
    EXPECT_EQ(0, feed.Wait(5s));

    // With descriptors enough (where this machine allows as many), nothing is said.
    rlimit own = {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &own));
    if (own.rlim_max >= 16384) {
        Process plenty({QX_FEED_PROGRAM, "127.0.0.1", std::to_string(m_port), m_address, kApiKey, "demo", "demopw"},
                       ProgramDirectory(), 16384);
        ASSERT_TRUE(plenty.WaitForOutput("QuorvexFeedHttpServer started up..."));
        plenty.Write("quit\n");
        EXPECT_EQ(0, plenty.Wait(5s));
        EXPECT_EQ(std::string::npos, plenty.Error().find("open-file limit")) << plenty.Error();
    }
}

// The example snapshot client of examples/, built on the shared library as
// a user builds it, against the same service.
using ExampleProgram = FeedProgramWithService;

TEST_F(ExampleProgram, SnapshotClientLogsInPrintsTheQuoteAndEnds) {
    Process client({QX_EXAMPLE_PROGRAM, m_address, kApiKey, "demo", "demopw", "QRVX", "1", "7", "99"});
    EXPECT_EQ(0, client.Wait(30s)) << client.Output() << client.Error();
    const std::string& out = client.Output();
    EXPECT_EQ(0u, out.find("QRVX status 1\n  field 1: ")) << out;
    EXPECT_NE(std::string::npos, out.find("\n  field 7: \"")) << out;
    EXPECT_NE(std::string::npos, out.find("\n  field 99: (no data)\n")) << out;

    Process refused({QX_EXAMPLE_PROGRAM, m_address, kApiKey, "demo", "wrong", "QRVX", "1"});
    EXPECT_EQ(1, refused.Wait(30s));
    EXPECT_EQ("login refused: 3\n", refused.Output());
}

}  // namespace
