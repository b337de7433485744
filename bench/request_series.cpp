// Helper of bench/feed_console_stall.sh: asks an HTTP server for one path
// COUNT times in a row, then opens one stream and counts its lines.
//
//   request_series ADDRESS PORT SERVER_PID COUNT PATH STREAM_PATH
//
// Each request is given up after 5 s; after 3 unanswered in a row the series
// stops (a stalled server would otherwise take COUNT times the bound). The
// stream counts as streaming when lines beyond the answer's head come within
// 3 s. Prints one "name value" line per figure, with the server's resident
// memory before and after. Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "load_client_support.h"

namespace {

using Clock = std::chrono::steady_clock;

const auto kBound = std::chrono::seconds(5);
const int kGiveUpAfter = 3;
const auto kStreamWindow = std::chrono::seconds(3);

sockaddr_in g_address;

// The time until the whole answer came (the server closed), or a negative
// value when no answer with a body came within the bound. The answer's first
// line in `firstLine`.
double Ask(const std::string& path, std::string& firstLine) {
    std::string answer;
    const double ms = loadclient::TimedGet(g_address, path, kBound, &answer);
    if (ms < 0) return ms;
    const std::size_t body = loadclient::kAnswerHeadBytes;
    firstLine = answer.substr(body, answer.find_first_of("\r\n", body) - body);
    return ms;
}

// Lines of the stream beyond the answer's head within the window.
long StreamLines(const std::string& path) {
    const int fd = loadclient::OpenGet(g_address, path, std::chrono::seconds(1));
    if (fd < 0) return -1;
    const Clock::time_point end = Clock::now() + kStreamWindow;
    long newlines = 0;
    char buffer[4096];
    while (Clock::now() < end) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) break;
        if (n > 0) newlines += std::count(buffer, buffer + n, '\n');
    }
    ::close(fd);
    return std::max(0L, newlines - static_cast<long>(loadclient::kAnswerHeadLines));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fputs("usage: request_series ADDRESS PORT SERVER_PID COUNT PATH STREAM_PATH\n", stderr);
        return 1;
    }
    if (!loadclient::ParseAddress(argv[1], argv[2], g_address)) return 1;
    const int pid = std::atoi(argv[3]);
    const int count = std::atoi(argv[4]);
    const std::string path = argv[5];
    const std::string streamPath = argv[6];

    const long rssBefore = loadclient::ResidentKib(pid);
    const Clock::time_point start = Clock::now();
    std::vector<double> answered;
    int unansweredInARow = 0, unanswered = 0, firstUnanswered = -1;
    std::string firstLine;
    for (int i = 0; i < count && unansweredInARow < kGiveUpAfter; ++i) {
        const double ms = Ask(path, firstLine);
        if (ms >= 0) {
            answered.push_back(ms);
            unansweredInARow = 0;
            continue;
        }
        ++unanswered;
        ++unansweredInARow;
        if (firstUnanswered < 0) firstUnanswered = i + 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(answered.begin(), answered.end());
    std::printf("requests_asked %d\nrequests_answered %zu\nrequests_unanswered %d\nfirst_unanswered %d\n", count,
                answered.size(), unanswered, firstUnanswered);
    std::printf("request_p50_ms %.2f\nrequest_max_ms %.2f\nseries_seconds %.2f\n",
                answered.empty() ? -1 : answered[answered.size() / 2], answered.empty() ? -1 : answered.back(),
                seconds);
    std::printf("last_answer %s\n", firstLine.empty() ? "none" : firstLine.c_str());
    std::printf("new_stream_lines_in_3s %ld\n", StreamLines(streamPath));
    std::printf("server_rss_kib_before %ld\nserver_rss_kib_after %ld\n", rssBefore, loadclient::ResidentKib(pid));
    return 0;
}
