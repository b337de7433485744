// What an idle, logged-in session costs: wake-ups a second of its threads
// while nothing arrives, and heap and resident memory per session. The
// simulated service runs in a child process so that its own buffers stay out
// of the figures. The baseline is the least a client can do for the same
// link: one thread blocked in a read of a connected socket.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QuorvexServerAPI.h"
#include "SimService.h"

// Live bytes of every C++ allocation of the process, from any thread.
std::atomic<long long> g_liveHeapBytes(0);

// Adds malloc_usable_size rather than the requested size, and CountedFree subtracts the same
// measure of the same block, so the balance returns to its start once everything is freed. A
// zero-byte request takes one byte so that each new yields a distinct pointer.
void* CountedAllocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    g_liveHeapBytes += static_cast<long long>(::malloc_usable_size(p));
    return p;
}

void CountedFree(void* p) {
    if (p == nullptr) return;
    g_liveHeapBytes -= static_cast<long long>(::malloc_usable_size(p));
    std::free(p);
}

// Every plain and array new and delete, sized or not, goes through the counter; blocks taken with
// malloc directly bypass it.
void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }

namespace {

// The child's service config and every session are given this same id.
_QXGUID ApiUserId() {
    _QXGUID id;
    for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<unsigned char>(0x10 + 3 * i);
    return id;
}

// The service in a child process, on a free loopback address; it ends when
// the parent closes the pipe.
class ChildService {
public:
    // The child writes its address and a newline to toParent, then blocks reading toChild until
    // the parent's end closes, stops the service and leaves with _exit, running none of the
    // parent's inherited cleanup. The parent reads up to that newline; if a pipe, the fork or the
    // service start fails, Address() is empty.
    ChildService() {
        int toParent[2], toChild[2];
        if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            sim::SimConfig config;
            config.apiUserId = ApiUserId();
            config.serverTimeIntervalMs = 0;  // idle: nothing is pushed
            config.recordPackets = false;
            sim::SimService service(config);
            std::string address = service.StartOnFreeLoopback() ? service.Address() : "";
            address += '\n';
            if (::write(toParent[1], address.data(), address.size()) < 0) _exit(1);
            char c;
            while (::read(toChild[0], &c, 1) > 0) {
            }
            service.Stop();
            _exit(0);
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        m_pipe = toChild[1];
        char c;
        while (::read(toParent[0], &c, 1) == 1 && c != '\n') m_address += c;
        ::close(toParent[0]);
    }
    // Closing the write end gives the child's read end-of-file, which lets it stop; waitpid then
    // reaps it, so this blocks until the service has stopped.
    ~ChildService() {
        if (m_pipe >= 0) ::close(m_pipe);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    const std::string& Address() const { return m_address; }

private:
    pid_t m_pid = -1;
    int m_pipe = -1;
    std::string m_address;
};

// Thread ids of this process from its task directory; taking them before and after a step and
// subtracting with Minus gives the threads that step created.
std::set<int> Tasks() {
    std::set<int> tasks;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return tasks;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') tasks.insert(std::atoi(entry->d_name));
    }
    ::closedir(dir);
    return tasks;
}

// Voluntary and involuntary context switches of one thread: each time it
// went to sleep or was put off the processor.
unsigned long long Switches(int task) {
    std::ifstream status("/proc/self/task/" + std::to_string(task) + "/status");
    std::string line;
    unsigned long long total = 0;
    while (std::getline(status, line)) {
        // rfind at position 0 matches only at the start of the line, a prefix test; a thread whose
        // status cannot be read adds 0.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

unsigned long long SwitchesOf(const std::set<int>& tasks) {
    unsigned long long total = 0;
    for (int task : tasks) total += Switches(task);
    return total;
}

std::set<int> Minus(const std::set<int>& a, const std::set<int>& b) {
    std::set<int> out;
    for (int x : a)
        if (b.count(x) == 0) out.insert(x);
    return out;
}

// Raised on a thread other than the one polling it in WaitForLogins, hence atomic.
std::atomic<int> g_logins(0);
void OnLogin(unsigned long long, unsigned long long, _QXLOGIN_RESPONSE* response) {
    if (response->loginResponse == LoginResponseSuccess) ++g_logins;
}
void OnTimeout(unsigned long long) {}
// Logs in as soon as the session reports it is connected, with the same zero-terminated wide
// string as both credentials. OnTimeout ignores an unanswered login, so that case only shows as
// WaitForLogins returning false after ten seconds.
void OnStatus(unsigned long long session, QXSessionStatusType status) {
    if (status != SessionStatusConnected) return;
    unsigned short demo[] = {'d', 'e', 'm', 'o', 0};
    QXSendRequest(session, QXCreateLoginRequest(session, demo, demo, &OnLogin), 5000, &OnTimeout);
}

bool WaitForLogins(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_logins < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Returns before the login completes; the caller waits for it through g_logins.
unsigned long long StartLoggedIn(const std::string& address) {
    const unsigned long long session = QXCreateSession();
    _QXGUID id = ApiUserId();
    QXSetAPIUserId(session, &id);
    QXInitSession(session, address.c_str(), "", 443, &OnStatus, false);
    return session;
}

// The baseline link: a connected socket and a thread blocked reading it.
struct PlainLink {
    int fd = -1;
    std::thread reader;
    // Connects to port 443 of the address the sessions use; if the connect fails, no reader thread
    // is started.
    explicit PlainLink(const std::string& address) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(443);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return;
        reader = std::thread([this] {
            unsigned char chunk[4096];
            while (::recv(fd, chunk, sizeof(chunk), 0) > 0) {
            }
        });
    }
    // shutdown makes the reader's blocked recv return, so that the join below can finish.
    ~PlainLink() {
        ::shutdown(fd, SHUT_RDWR);
        if (reader.joinable()) reader.join();
        ::close(fd);
    }
};

void BM_IdleSessionWakeUps(benchmark::State& state) {
    ChildService service;
    QXInitAPI();
    g_logins = 0;
    // Threads that QXInitAPI started already exist here and fall in neither set. sessionThreads
    // are all threads added since this point; connectionThreads are only those added after
    // QXCreateSession, by QXInitSession and the login.
    const std::set<int> before = Tasks();
    const unsigned long long session = QXCreateSession();
    const std::set<int> withTable = Tasks();
    _QXGUID id = ApiUserId();
    QXSetAPIUserId(session, &id);
    QXInitSession(session, service.Address().c_str(), "", 443, &OnStatus, false);
    if (!WaitForLogins(1)) state.SkipWithError("no login");
    const std::set<int> all = Tasks();
    const std::set<int> connectionThreads = Minus(all, withTable);
    const std::set<int> sessionThreads = Minus(all, before);
    PlainLink baseline(service.Address());
    // Taken after the session's sets, so the plain link's reader thread counts only as baseline.
    const std::set<int> baselineThreads = Minus(Tasks(), all);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the login settle

    const double seconds = 3.0;
    double connection = 0, whole = 0, plain = 0;
    for (auto _ : state) {
        // Context switches of each group over a sleep of `seconds`, as a rate: 30 switches in 3 s
        // give 10 per second.
        const unsigned long long c0 = SwitchesOf(connectionThreads), s0 = SwitchesOf(sessionThreads),
                                 b0 = SwitchesOf(baselineThreads);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        connection = (SwitchesOf(connectionThreads) - c0) / seconds;
        whole = (SwitchesOf(sessionThreads) - s0) / seconds;
        plain = (SwitchesOf(baselineThreads) - b0) / seconds;
    }
    state.counters["connection_wakeups_per_s"] = connection;
    state.counters["session_wakeups_per_s"] = whole;
    state.counters["baseline_wakeups_per_s"] = plain;
    // Ten wake-ups a second against none gives (10 + 1) / (0 + 1) = 11.
    state.counters["connection_vs_baseline"] = (connection + 1) / (plain + 1);  // +1: the baseline is 0
    QXShutdownSession(session);
    QXDestroySession(session);
    QXShutdownAPI();
}
// One iteration is enough, since each iteration holds a 3 s sleep and the benchmark sets up its
// own service.
BENCHMARK(BM_IdleSessionWakeUps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

long long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    // The second field of statm is resident pages; multiplying by the page size gives bytes.
    return resident * ::sysconf(_SC_PAGESIZE);
}

long long HeapBytes() { return g_liveHeapBytes.load(); }

// The service logs a user in once at a time, so sessions are measured one
// after the other; resident memory is that of the first, before the
// allocator has pages to reuse.
void BM_MemoryPerLoggedInSession(benchmark::State& state) {
    // state.range(0) rounds, five as registered below.
    const int rounds = static_cast<int>(state.range(0));
    ChildService service;
    QXInitAPI();
    double sessionHeap = 0, sessionResident = 0, plainHeap = 0, plainResident = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            g_logins = 0;
            const long long heap0 = HeapBytes(), rss0 = ResidentBytes();
            const unsigned long long session = StartLoggedIn(service.Address());
            if (!WaitForLogins(1)) state.SkipWithError("no login");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // Each round adds its delta divided by `rounds`, so the counter ends as the mean:
            // rounds of 40000, 42000, 40000, 40000 and 38000 bytes give 40000. The delta is read
            // while the session is still alive.
            sessionHeap += double(HeapBytes() - heap0) / rounds;
            if (round == 0) sessionResident = double(ResidentBytes() - rss0);
            QXShutdownSession(session);
            QXDestroySession(session);
        }
        // Measured once, after every session is destroyed, with the link open only inside the
        // inner scope.
        const long long heap0 = HeapBytes(), rss0 = ResidentBytes();
        {
            PlainLink link(service.Address());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            plainHeap = double(HeapBytes() - heap0);
            plainResident = double(ResidentBytes() - rss0);
        }
    }
    state.counters["session_heap_bytes"] = sessionHeap;
    state.counters["session_resident_bytes"] = sessionResident;
    state.counters["baseline_heap_bytes"] = plainHeap;
    state.counters["baseline_resident_bytes"] = plainResident;
    // Gives 0 when the plain link added no heap, instead of dividing by it.
    state.counters["heap_vs_baseline"] = plainHeap > 0 ? sessionHeap / plainHeap : 0;
    QXShutdownAPI();
}
BENCHMARK(BM_MemoryPerLoggedInSession)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
