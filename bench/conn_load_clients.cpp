// Helper of bench/feed_conn_load.sh: holds many connections open on an HTTP
// server and times a snapshot request among them.
//
//   conn_load_clients ADDRESS PORT SERVER_PID READERS IDLE PROBE_SECONDS STREAM_PATH PROBE_PATH
//
// 1. Baseline: PROBE_PATH asked one request at a time for 2 s on the server
//    alone (the same probe as under load, so the two can be compared).
// 2. READERS clients ask for STREAM_PATH and keep reading; a reader counts as
//    streaming once a line beyond the answer's head has come. Waits until all
//    stream (or 30 s pass), then reads the server's thread count, resident
//    memory and address space from /proc/SERVER_PID/status.
// 3. IDLE clients connect and send nothing; each one the server closes is
//    opened again at once.
// 4. For PROBE_SECONDS, PROBE_PATH is asked one request at a time (each
//    given up after 10 s), while the readers read and the idle connections
//    are kept open.
// Prints one "name value" line per figure. Every wait is bounded.
//
// Also times, over the probes of step 4, the server's receiving thread: the
// thread blocked in a read of the server's connection to port 443 before
// any client connects. Its CPU time (utime + stime from its stat) is printed
// beside the lines the busiest reader received meanwhile, which are the
// updates the thread delivered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "load_client_support.h"

namespace {

using Clock = std::chrono::steady_clock;

const auto kEstablishBound = std::chrono::seconds(30);
const auto kProbeBound = std::chrono::seconds(10);
const auto kProbeGap = std::chrono::milliseconds(100);
const auto kBaselineTime = std::chrono::seconds(2);

sockaddr_in g_address;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Threads, resident KiB and virtual (address space) KiB of a process.
void Sample(int pid, long& threads, long& rssKib, long& virtualKib) {
    threads = rssKib = virtualKib = -1;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") status >> threads;
        else if (key == "VmRSS:") status >> rssKib;
        else if (key == "VmSize:") status >> virtualKib;
        std::getline(status, key);
    }
}

std::vector<std::string> Entries(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

// Socket inodes of the process's TCP connections to port 443.
std::set<std::string> ServiceSocketInodes(int pid) {
    std::set<std::string> inodes;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (remote.size() > 5 && remote.compare(remote.size() - 5, 5, ":01BB") == 0) inodes.insert(inode);
    }
    return inodes;
}

// The thread of process `pid` blocked in a read of its connection to port
// 443 (its receiving thread); -1 when none is found within two seconds.
long FindReceivingThread(int pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const Clock::time_point end = Clock::now() + std::chrono::seconds(2);
    do {
        const std::set<std::string> inodes = ServiceSocketInodes(pid);
        std::set<long> descriptors;
        for (const std::string& fd : Entries(base + "/fd")) {
            char target[256];
            const ssize_t n = ::readlink((base + "/fd/" + fd).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string link(target, static_cast<std::size_t>(n));
            if (link.compare(0, 8, "socket:[") == 0 && inodes.count(link.substr(8, link.size() - 9)) != 0)
                descriptors.insert(std::atol(fd.c_str()));
        }
        for (const std::string& tid : Entries(base + "/task")) {
            std::ifstream syscall(base + "/task/" + tid + "/syscall");
            long number = -1;
            std::string firstArgument;
            syscall >> number >> firstArgument;
            // read(2) or recvfrom(2) on x86-64, the descriptor first.
            if ((number == 0 || number == 45) && descriptors.count(std::strtol(firstArgument.c_str(), nullptr, 16)))
                return std::atol(tid.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < end);
    return -1;
}

// CPU time (user and system) of one thread in milliseconds, or -1.
double ThreadCpuMs(int pid, long tid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');  // the name may hold blanks
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    if (!(fields >> utime >> stime)) return -1;
    return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int OpenNonBlocking() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&g_address), sizeof g_address);
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct ProbeFigures {
    std::vector<double> answered;
    int unanswered = 0;
    std::string lastBody;
};

void ProbeFor(const std::string& path, Clock::duration span, ProbeFigures& figures) {
    const Clock::time_point end = Clock::now() + span;
    while (Clock::now() < end) {
        std::string body;
        const double ms = loadclient::TimedGet(g_address, path, kProbeBound, &body);
        if (ms < 0) ++figures.unanswered;
        else figures.answered.push_back(ms);
        if (!body.empty()) figures.lastBody = body;
        std::this_thread::sleep_for(kProbeGap);
    }
}

void PrintProbes(const char* name, ProbeFigures& figures) {
    std::vector<double>& v = figures.answered;
    std::sort(v.begin(), v.end());
    const auto at = [&v](double share) { return v.empty() ? -1 : v[std::min(v.size() - 1, std::size_t(share * v.size()))]; };
    const double max = v.empty() ? -1 : v.back();
    std::printf("%s_answered %zu\n%s_unanswered %d\n%s_p50_ms %.1f\n%s_max_ms %.1f\n", name, v.size(), name,
                figures.unanswered, name, at(0.5), name, max);
    std::printf("%s_p90_ms %.1f\n%s_p99_ms %.1f\n", name, at(0.9), name, at(0.99));
}

enum class Kind { Reader, Idle };

struct Connection {
    Kind kind = Kind::Reader;
    int fd = -1;
    bool sent = false;
    std::size_t newlines = 0;
    unsigned long long linesInWindow = 0;
};

class Clients {
public:
    Clients(const std::string& streamPath) : m_request("GET " + streamPath + " HTTP/1.0\r\n\r\n") {
        m_poller = ::epoll_create1(0);
    }

    void Add(Kind kind) {
        m_connections.push_back(Connection());
        m_connections.back().kind = kind;
        Open(m_connections.size() - 1);
    }

    // Handles what is ready for up to `ms`.
    void Pump(int ms) {
        epoll_event events[512];
        const int ready = ::epoll_wait(m_poller, events, 512, ms);
        char buffer[65536];
        for (int k = 0; k < ready; ++k) {
            const std::size_t i = events[k].data.u64;
            Connection& c = m_connections[i];
            if (c.fd < 0) continue;
            if (c.kind == Kind::Reader && !c.sent && (events[k].events & EPOLLOUT)) {
                c.sent = ::send(c.fd, m_request.data(), m_request.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(m_request.size());
                epoll_event watch = {};
                watch.events = EPOLLIN | EPOLLRDHUP;
                watch.data.u64 = i;
                ::epoll_ctl(m_poller, EPOLL_CTL_MOD, c.fd, &watch);
                continue;
            }
            if (!(events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                const std::size_t lines = static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
                c.newlines += lines;
                c.linesInWindow += lines;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Closed by the server (or failed).
            ::epoll_ctl(m_poller, EPOLL_CTL_DEL, c.fd, nullptr);
            ::close(c.fd);
            c.fd = -1;
            if (c.kind == Kind::Idle) {
                ++m_reopened;
                Open(i);
            } else {
                ++m_readersClosed;
            }
        }
    }

    std::size_t Streaming() const {
        std::size_t n = 0;
        for (const Connection& c : m_connections)
            if (c.kind == Kind::Reader && c.fd >= 0 && c.newlines > loadclient::kAnswerHeadLines) ++n;
        return n;
    }
    unsigned long long MostLinesInWindow() const {
        unsigned long long most = 0;
        for (const Connection& c : m_connections)
            if (c.kind == Kind::Reader) most = std::max(most, c.linesInWindow);
        return most;
    }
    std::size_t ReadersWithLinesInWindow() const {
        std::size_t n = 0;
        for (const Connection& c : m_connections)
            if (c.kind == Kind::Reader && c.linesInWindow > 0) ++n;
        return n;
    }
    void StartWindow() {
        for (Connection& c : m_connections) c.linesInWindow = 0;
    }
    // Keeps every client going for `span`.
    void PumpFor(Clock::duration span) {
        const Clock::time_point end = Clock::now() + span;
        while (Clock::now() < end) Pump(20);
    }
    unsigned long long Reopened() const { return m_reopened; }
    unsigned long long ReadersClosed() const { return m_readersClosed; }

private:
    void Open(std::size_t i) {
        Connection& c = m_connections[i];
        c.fd = OpenNonBlocking();
        c.sent = false;
        c.newlines = 0;
        if (c.fd < 0) return;
        epoll_event watch = {};
        // A reader sends its request once connected; an idle client only
        // waits to be closed.
        watch.events = c.kind == Kind::Reader ? EPOLLOUT : (EPOLLIN | EPOLLRDHUP);
        watch.data.u64 = i;
        ::epoll_ctl(m_poller, EPOLL_CTL_ADD, c.fd, &watch);
    }

    std::string m_request;
    int m_poller = -1;
    std::vector<Connection> m_connections;
    unsigned long long m_reopened = 0;
    unsigned long long m_readersClosed = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fputs("usage: conn_load_clients ADDRESS PORT SERVER_PID READERS IDLE PROBE_SECONDS STREAM_PATH "
                   "PROBE_PATH\n",
                   stderr);
        return 1;
    }
    if (!loadclient::ParseAddress(argv[1], argv[2], g_address)) return 1;
    const int pid = std::atoi(argv[3]);
    const int readers = std::atoi(argv[4]);
    const int idle = std::atoi(argv[5]);
    const double probeSeconds = std::atof(argv[6]);
    const std::string streamPath = argv[7];
    const std::string probePath = argv[8];

    loadclient::RaiseOpenFileLimit();

    const long receiver = FindReceivingThread(pid);
    long threads0, rss0, virtual0, threads1, rss1, virtual1, threads2, rss2, virtual2;
    Sample(pid, threads0, rss0, virtual0);
    ProbeFigures baseline;
    ProbeFor(probePath, kBaselineTime, baseline);
    std::printf("server_threads_alone %ld\nserver_rss_kib_alone %ld\n", threads0, rss0);
    PrintProbes("baseline_probe", baseline);

    Clients clients(streamPath);
    const Clock::time_point establishStart = Clock::now();
    for (int i = 0; i < readers; ++i) {
        clients.Add(Kind::Reader);
        if (i % 64 == 63) clients.Pump(0);
    }
    while (clients.Streaming() < static_cast<std::size_t>(readers) &&
           Clock::now() - establishStart < kEstablishBound)
        clients.Pump(50);
    const double establishMs = Ms(Clock::now() - establishStart);
    clients.PumpFor(std::chrono::seconds(1));  // let the server settle
    Sample(pid, threads1, rss1, virtual1);
    const std::size_t streaming = clients.Streaming();
    std::printf("readers_streaming %zu\nreaders_asked %d\nreaders_established_ms %.0f\n", streaming, readers,
                establishMs);
    std::printf("server_threads_with_readers %ld\nserver_rss_kib_with_readers %ld\n", threads1, rss1);
    if (streaming > 0) {
        std::printf("threads_per_stream_client %.3f\nrss_kib_per_stream_client %.1f\n"
                    "address_space_kib_per_stream_client %.0f\n",
                    double(threads1 - threads0) / streaming, double(rss1 - rss0) / streaming,
                    double(virtual1 - virtual0) / streaming);
    }

    for (int i = 0; i < idle; ++i) {
        clients.Add(Kind::Idle);
        if (i % 64 == 63) clients.Pump(0);
    }
    clients.PumpFor(std::chrono::seconds(1));
    Sample(pid, threads2, rss2, virtual2);
    std::printf("server_threads_with_readers_and_idle %ld\nserver_rss_kib_with_readers_and_idle %ld\n", threads2,
                rss2);

    // Probes on a thread of their own while this one keeps every client going.
    ProbeFigures loaded;
    std::atomic<bool> probing(true);
    clients.StartWindow();
    const Clock::time_point windowStart = Clock::now();
    const double receiverCpu0 = receiver < 0 ? -1 : ThreadCpuMs(pid, receiver);
    std::thread prober([&] {
        ProbeFor(probePath,
                 std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(probeSeconds)), loaded);
        probing = false;
    });
    while (probing) clients.Pump(50);
    prober.join();
    const double receiverCpu1 = receiver < 0 ? -1 : ThreadCpuMs(pid, receiver);
    std::printf("window_s %.2f\nreader_most_lines_in_window %llu\n", Ms(Clock::now() - windowStart) / 1000,
                clients.MostLinesInWindow());
    if (receiver >= 0 && receiverCpu0 >= 0 && receiverCpu1 >= 0)
        std::printf("receiving_thread_tid %ld\nreceiving_thread_cpu_ms %.0f\n", receiver, receiverCpu1 - receiverCpu0);
    PrintProbes("loaded_probe", loaded);
    std::printf("readers_with_lines_while_probing %zu\nreaders_closed_by_server %llu\nidle_reopened %llu\n",
                clients.ReadersWithLinesInWindow(), clients.ReadersClosed(), clients.Reopened());
    const double b = baseline.answered.empty() ? 0 : baseline.answered[baseline.answered.size() / 2];
    const double l = loaded.answered.empty() ? 0 : loaded.answered[loaded.answered.size() / 2];
    if (b > 0 && l > 0) std::printf("probe_p50_ratio_loaded_to_alone %.2f\n", l / b);
    if (!loaded.lastBody.empty() && loaded.answered.empty())
        std::printf("last_probe_answer_bytes %zu\n", loaded.lastBody.size());
    return 0;
}
