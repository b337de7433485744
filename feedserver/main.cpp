// QuorvexFeedHttpServer listenIpAddress listenPort quorvexServerHostname
// APIkey quorvexUserid quorvexPassword [noConsole]: serves the market-data
// service's quotes, bars, ticks, option chains and quote streams over
// HTTP/1.0 as comma-separated text lines.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>
#include <dlib/logger.h>

#include "APISession.h"
#include "ConnectionLimit.h"
#include "ConsoleReader.h"
#include "FeedLog.h"
#include "FeedTimings.h"
#include "Helper.h"
#include "ListeningAddress.h"
#include "LogWriter.h"
#include "Queue.h"
#include "Requestor.h"
#include "Streamer.h"
#include "Subscriptions.h"
#include "WebServer.h"

namespace {

const unsigned int kServicePort = 443;

// The working directory, for the message about a missing help file.
std::string WorkingDirectory() {
    char path[PATH_MAX];
    return getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string("?");
}

// What the start-up says of an API key that is not 32 hexadecimal digits
// (the key is used as read all the same); empty for a well-formed key. A
// mistyped key would otherwise show only as a refused login.
std::string ApiKeyWarning(const std::string& text, const _QXGUID& key) {
    const auto isHexDigit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (text.size() == 32 && std::all_of(text.begin(), text.end(), isHexDigit)) return std::string();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&key);
    const bool allZero = std::all_of(bytes, bytes + sizeof key, [](unsigned char b) { return b == 0; });
    return std::string("API key is not 32 hexadecimal digits; ") +
           (allZero ? "using an all-zero key"
                    : "each pair of characters is read as strtoul reads base 16: white space and then a + or - may "
                      "come before the digits, digits are read up to the first other character (no digit reads as "
                      "00), and a - gives the low byte of the negative number (1g reads 01, g1 00, +f and \" f\" "
                      "0f, -1 ff, -f f1)");
}

// Started with standard input, output or error closed (a supervisor's
// `<&- >&-`), the program's own first descriptors would take their numbers:
// the log writer's pipe would become the console, which would read the log
// back as commands. Each one that is closed is opened on /dev/null, which
// reads as ended and takes every write.
void OpenClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0 || opened == fd) continue;
        ::dup2(opened, fd);
        ::close(opened);
    }
}

void SleepOneSecond() {
    boost::this_thread::sleep(boost::posix_time::microsec_clock::universal_time() +
                              boost::posix_time::microseconds(1000000));
}

}  // namespace

void printCommandLineUsage() {
    WriteConsoleText(std::string(100, '-') + "\n" +
                     "QuorvexFeedHttpServer listenIpAddress listenPort quorvexServerHostname APIkey quorvexUserid "
                     "quorvexPassword\n"
                     "\tlistenIpAddress: local binding ip address, ex: 127.0.0.1\n"
                     "\tlistenPort: local port on which to listen on, ex: 5000\n"
                     "\tquorvexServerHostname: Quorvex API server farm, feed-primary.example.com (primary) or "
                     "feed-backup.example.com (backup)\n"
                     "\tAPIKey: API key entered as alphanumeric value, ex: zq4wr8zq4wr8zq4wr8\n"
                     "\tquorvexUserid: Quorvex userid\n"
                     "\tquorvexPassword: Quorvex password\n"
                     "\nFor example: QuorvexFeedHttpServer 127.0.0.1 5000 feed-primary.example.com zq4wr8zq4wr8zq4wr8 "
                     "myLoginUserId cbcygfcJfcfSqbs\n" +
                     std::string(100, '-') + "\n");
}

const char kHelpBlock[] =
    "-------------------------------------\n"
    "? - help screen\n"
    "quit - shut down the server and quit\n"
    "-------------------------------------\n\n";

void printUsage() {
    WriteConsoleText(kHelpBlock);
}

int main(int argc, char** argv) {
    OpenClosedStandardDescriptors();
    if (argc != 7 && argc != 8) {
        printCommandLineUsage();
        return -1;
    }
    const std::string listenAddress = argv[1];
    const long listenPort = std::atol(argv[2]);
    const std::string host = argv[3];
    const std::string apiKey = argv[4];
    const std::string userId = argv[5];
    const std::string password = argv[6];
    const bool noConsole = argc == 8 && std::atol(argv[7]) != 0;

    // The HTTP server would refuse these only on its own thread, unreported.
    std::string problem;
    unsigned short checkedPort = 0;
    if (!CheckListeningAddress(listenAddress, argv[2], checkedPort, problem)) {
        std::cerr << "QuorvexFeedHttpServer: " << problem << std::endl;
        return 1;
    }

    // Every HTTP connection holds a descriptor: take all the process may have,
    // and serve no more connections than fit.
    const unsigned int wantedConnections = HttpConnectionLimits().maxConnections;
    const unsigned long openFiles = RaiseOpenFileLimit();
    const unsigned int maxConnections = ConnectionsWithinOpenFiles(wantedConnections, openFiles);
    if (maxConnections < wantedConnections) {
        std::cerr << "QuorvexFeedHttpServer: warning: the open-file limit of " << openFiles << " allows "
                  << maxConnections << " HTTP connections at once instead of " << wantedConnections
                  << " (raise the hard limit, ulimit -Hn, to serve more)" << std::endl;
    }
    if (!WebServer::HelpFileFound()) {
        std::cerr << "QuorvexFeedHttpServer: warning: no help.htm in the working directory " << WorkingDirectory()
                  << ", so / and /help.htm answer with an empty body" << std::endl;
    }

    const _QXGUID apiUserId = Helper::StringToQXGuid(apiKey);
    const std::string keyWarning = ApiKeyWarning(apiKey, apiUserId);
    if (!keyWarning.empty()) std::cerr << "QuorvexFeedHttpServer: warning: " << keyWarning << std::endl;

    // From here on the log goes through one writer thread: no thread that
    // serves clients or the library ever waits for the console.
    LogWriter logWriter(STDOUT_FILENO);
    SetLogWriter(&logWriter);
    dlib::set_all_logging_output_streams(LogLineStream());

    QXInitAPI();
    Queue::GetInstance();
    Subscriptions::GetInstance();
    FeedTimings timings;
    int result = 0;
    {
        APISession session;
        Requestor requestor(session, timings.filingWaitMs);
        Streamer streamer(session, timings.filingWaitMs);

        {
            const std::vector<unsigned short> wideUserId = Helper::ConvertString(userId);
            const std::vector<unsigned short> widePassword = Helper::ConvertString(password);
            // A failure shows in the log (no login) and in every answer.
            session.Init(apiUserId, host, kServicePort, wideUserId.data(), widePassword.data());
        }

        {
            WebServer server(timings, maxConnections);
            server.set_listening_port(static_cast<int>(listenPort));
            server.set_listening_ip(listenAddress);
            if (!server.Start()) {
                // Nothing can be served: say so and end rather than run deaf.
                std::cerr << "QuorvexFeedHttpServer: cannot listen on " << listenAddress << ":" << listenPort
                          << std::endl;
                server.Stop();
                result = 1;
            } else {
                // One text, so that no log line of another thread comes between.
                WriteConsoleText(std::string("QuorvexFeedHttpServer started up...\n") + "Available commands:\n" +
                                 kHelpBlock);

                bool console = !noConsole;
                ConsoleReader commands(std::cin);
                std::string word;
                while (true) {
                    if (!console) {
                        SleepOneSecond();
                        continue;
                    }
                    if (!commands.NextWord(word)) {
                        console = false;  // no more input: serve on as without a console
                        continue;
                    }
                    if (word == "?") printUsage();
                    if (word == "quit") break;
                }
                WriteConsoleText("QuorvexFeedHttpServer shutting down...\n");
                server.Stop();
            }
        }
        session.Destroy();
    }
    Queue::DeleteInstance();
    Subscriptions::DeleteInstance();
    QXShutdownAPI();
    // Every thread that logs has ended. What the console has not taken yet
    // gets a bounded time to go out.
    SetLogWriter(nullptr);
    logWriter.Stop();
    return result;
}
