// Helper of bench/feed_slow_clients.sh: what live clients of the feed server
// see while other stream clients never read.
//
//   stream_stall_probe ADDRESS PORT STALLED SECONDS
//
// Opens two live stream readers (one on QRVX, one on ZVKR) and lets their
// lines flow for a second. Then opens STALLED stream clients on QRVX that
// shrink their receive buffer and never read a byte, and from then on, for
// SECONDS, measures:
// the longest time either live reader went without receiving anything, and
// the time of /quoteData?symbol=QRVX&field=1 snapshots asked one after the
// other (100 ms apart), from connecting to the end of the answer.
//
// Prints one line: "max_gap_ms lines_per_s probes max_probe_ms p50_probe_ms
// bad_probes stalled_refused", where bad_probes counts answers without the
// symbol's data (a time-out line, an empty answer) and stalled_refused the
// stalled clients that could not even connect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "load_client_support.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kStalledReceiveBuffer = 2048;
const unsigned int kProbePauseMs = 100;
const unsigned int kProbeBoundMs = 60000;
const char kProbePath[] = "/quoteData?symbol=QRVX&field=1";
const char kProbeData[] = "QRVX,1,";

sockaddr_in g_address;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A connected socket that has sent its GET; -1 when that failed.
int Open(const std::string& path, int receiveBuffer, unsigned int readBoundMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (readBoundMs > 0) {
        timeval bound{static_cast<time_t>(readBoundMs / 1000), static_cast<suseconds_t>(readBoundMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    return loadclient::ConnectAndGet(fd, g_address, path);
}

struct ReaderResult {
    double maxGapMs = 0;
    unsigned long long lines = 0;
};

// Reads until `stop`; the gap is measured only once `measuring` is set.
void Read(const char* symbol, const std::atomic<bool>& measuring, const std::atomic<bool>& stop,
          ReaderResult& result) {
    const int fd = Open(std::string("/quoteStream?symbol=") + symbol, 0, 200);
    if (fd < 0) return;
    std::vector<char> buffer(1 << 16);
    Clock::time_point last = Clock::now();
    bool wasMeasuring = false;
    while (!stop) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0) break;  // the server closed: the gap grows until the end
        const Clock::time_point now = Clock::now();
        if (measuring && !wasMeasuring) {
            wasMeasuring = true;
            last = now;
            result.lines = 0;
        }
        if (n < 0) continue;  // read bound: look at `stop`, the gap goes on
        if (wasMeasuring) {
            result.maxGapMs = std::max(result.maxGapMs, std::chrono::duration<double, std::milli>(now - last).count());
            result.lines += static_cast<unsigned long long>(std::count(buffer.data(), buffer.data() + n, '\n'));
        }
        last = now;
    }
    if (wasMeasuring)
        result.maxGapMs = std::max(result.maxGapMs, std::chrono::duration<double, std::milli>(Clock::now() - last).count());
    ::close(fd);
}

// `count` never-reading stream clients, open until they are closed.
std::vector<int> OpenStalled(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(Open("/quoteStream?symbol=QRVX", kStalledReceiveBuffer, 0));
    return fds;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 5) {
        std::fputs("usage: stream_stall_probe ADDRESS PORT STALLED SECONDS\n", stderr);
        return 1;
    }
    if (!loadclient::ParseAddress(argv[1], argv[2], g_address)) {
        std::fprintf(stderr, "bad address %s\n", argv[1]);
        return 1;
    }
    const int stalledCount = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);

    std::atomic<bool> measuring(false), stop(false);
    ReaderResult sameSymbol, otherSymbol;
    std::thread first(Read, "QRVX", std::cref(measuring), std::cref(stop), std::ref(sameSymbol));
    std::thread second(Read, "ZVKR", std::cref(measuring), std::cref(stop), std::ref(otherSymbol));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    measuring = true;
    const Clock::time_point start = Clock::now();
    const std::vector<int> stalled = OpenStalled(stalledCount);

    std::vector<double> probes;
    unsigned int bad = 0;
    while (MsSince(start) < seconds * 1000) {
        const Clock::time_point asked = Clock::now();
        std::string answer;
        const int fd = Open(kProbePath, 0, kProbeBoundMs);
        char buffer[4096];
        ssize_t n;
        while (fd >= 0 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
        if (fd >= 0) ::close(fd);
        probes.push_back(MsSince(asked));
        const std::string::size_type body = answer.find("\r\n\r\n");
        if (body == std::string::npos || answer.compare(body + 4, sizeof kProbeData - 1, kProbeData) != 0) ++bad;
        std::this_thread::sleep_for(std::chrono::milliseconds(kProbePauseMs));
    }
    const double elapsed = MsSince(start) / 1000;
    stop = true;
    first.join();
    second.join();
    unsigned int refused = 0;
    for (int fd : stalled) {
        if (fd < 0) ++refused;
        else ::close(fd);
    }

    std::sort(probes.begin(), probes.end());
    const double maxProbe = probes.empty() ? 0 : probes.back();
    const double medianProbe = probes.empty() ? 0 : probes[probes.size() / 2];
    std::printf("%.0f %.0f %zu %.0f %.1f %u %u\n", std::max(sameSymbol.maxGapMs, otherSymbol.maxGapMs),
                (sameSymbol.lines + otherSymbol.lines) / elapsed, probes.size(), maxProbe, medianProbe, bad,
                refused);
    return 0;
}
