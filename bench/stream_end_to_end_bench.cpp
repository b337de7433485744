// Stream updates per second from the simulated service through the whole
// library (one session, its receiving thread, decoding, the listeners) to a
// QuorvexStreamListener, beside a plain client in the same run that reads
// the same kind of stream from its own socket and only splits it into
// frames with the library's FrameSplitter. Each arm has the service to
// itself for its window; CPU per update is the process's CPU time (the
// in-process service included, in both arms) over the updates counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/sim_test_client.h"
#include "FrameSplitter.h"
#include "QuorvexServerAPI.h"
#include "SimService.h"
#include "WireFormat.h"

namespace {

namespace qp = QuorvexProtocol;
// The steady clock cannot jump with the wall clock, so deadlines and window lengths stay
// monotonic.
typedef std::chrono::steady_clock Clock;

// Both arms subscribe to exactly these symbols: the library arm iterates the array and the plain
// arm sizes its request from the element count, so a symbol added here is subscribed by both.
const char* const kSymbols[] = {"QRVX", "ZVKR", "FLXU", "MLWF", "KTRN", "VYLO", "BRQN", "HXLD"};
// Bounds the login wait, and is also used for the service's subscription wait and for the plain
// client's reads of the login and stream responses.
const unsigned int kLoginWaitMs = 5000;

// Builds the same 16 bytes on every call, so the service config, the library session and the plain
// client's login all carry one identical id.
_QXGUID ApiUserId() {
    _QXGUID id;
    for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<unsigned char>(0x40 + i);
    return id;
}

// CPU time of every thread in the process: the service's threads, the session's receiving thread
// and the plain reader thread all count, so both arms include the service's own cost.
double ProcessCpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The condition is checked before the deadline, so one already true returns true even with a zero
// timeout. It polls once per millisecond and returns false only when the deadline passes with the
// condition still false.
bool WaitFor(const std::function<bool()>& condition, unsigned int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until `count` stops moving for a while (the stream has drained).
void WaitForQuiet(const std::function<std::uint64_t()>& count) {
    // Samples every 20 ms and returns at the first sample equal to the one before. For example,
    // counts 100, 180, 180 return after the second sleep. After 50 rounds (about a second) it
    // returns even if the count is still moving.
    std::uint64_t last = count();
    for (int rounds = 0; rounds < 50; ++rounds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::uint64_t now = count();
        if (now == last) return;
        last = now;
    }
}

// The arm's result over one window.
struct Window {
    // Updates counted, wall seconds, and process CPU seconds for one window; the benchmark sums
    // these over iterations before dividing.
    double updates = 0, seconds = 0, cpuSeconds = 0;
};

// Runs the service at `rate` for `seconds` while `count` counts what arrives.
Window Measure(sim::SimService& service, unsigned int rate, double seconds, const std::function<std::uint64_t()>& count) {
    Window w;
    // The counters are cumulative and never reset, so the window's updates are the difference from
    // this snapshot, taken before the service starts pushing.
    const std::uint64_t before = count();
    const double cpuBefore = ProcessCpuSeconds();
    const auto start = Clock::now();
    service.SetStreamUpdatesPerSecond(rate);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The count is read before the rate drops to zero, so updates that arrive during the drain
    // below are excluded from the window.
    w.updates = static_cast<double>(count() - before);
    w.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    w.cpuSeconds = ProcessCpuSeconds() - cpuBefore;
    // Stopping the push and waiting for this connection's count to settle lets in-flight updates
    // be consumed before the arm shuts down; the next arm then starts against a service that is
    // not pushing.
    service.SetStreamUpdatesPerSecond(0);
    WaitForQuiet(count);
    return w;
}

// ---------------------------------------------------------------- the library arm

class CountingListener : public QuorvexStreamListener {
public:
    CountingListener() : QuorvexStreamListener(0, true) {}
    // Runs when RunLibraryArm returns, which is after QXShutdownSession and QXDestroySession.
    ~CountingListener() override { StopStreamUpdates(); }
    // Trade and quote updates each count as one, matching the plain arm, which counts both packet
    // ids.
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE*) override { m_count.fetch_add(1, std::memory_order_relaxed); }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE*) override { m_count.fetch_add(1, std::memory_order_relaxed); }
    // Relaxed ordering is enough here: the value is only a running total whose differences are
    // read, and no other data is published through it.
    std::uint64_t Count() const { return m_count.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> m_count{0};
};

// Global because the login callback receives no context pointer. It counts responses from every
// session ever created, so callers compare against a snapshot rather than zero; each benchmark
// iteration creates a new session.
std::atomic<unsigned int> g_loginResponses{0};

// Any response increments the count regardless of its content, so the wait in RunLibraryArm ends
// on any answer.
void OnLogin(unsigned long long, unsigned long long, _QXLOGIN_RESPONSE*) { ++g_loginResponses; }

// Sends one login per Connected status; every other status is ignored.
void OnStatus(unsigned long long session, QXSessionStatusType status) {
    if (status != SessionStatusConnected) return;
    // A NUL-terminated 16-bit character string, used as both user and password, as the plain
    // client does with "demo".
    const unsigned short demo[] = {'d', 'e', 'm', 'o', 0};
    QXSendRequest(session, QXCreateLoginRequest(session, demo, demo, &OnLogin), 30000, nullptr);
}

// Returns false when the session fails to start, no login answer arrives, or the subscription is
// not sent or confirmed; `w` is left untouched then. The session is shut down and destroyed on
// every path, whatever failed.
bool RunLibraryArm(sim::SimService& service, unsigned int rate, double seconds, bool queued, Window& w) {
    const unsigned long long session = QXCreateSession();
    _QXGUID id = ApiUserId();
    QXSetAPIUserId(session, &id);
    // Subscribed once the session has its login answer, so that the
    // renewal after the login does not count the symbols twice.
    const unsigned int loginsBefore = g_loginResponses;
    // The && short-circuits, so no login wait happens when QXInitSession fails. Port 443 is the
    // same port RunPlainArm connects to.
    bool ok = QXInitSession(session, service.Address().c_str(), "", 443, &OnStatus, queued) &&
              WaitFor([&] { return g_loginResponses > loginsBefore; }, kLoginWaitMs);
    // Constructed whether or not login succeeded, and it lives until return, which keeps the Count
    // lambda in Measure valid.
    CountingListener listener;
    if (ok) {
        std::vector<_QXSYMBOL> symbols;
        for (const char* text : kSymbols) {
            _QXSYMBOL s;
            std::memset(&s, 0, sizeof s);
            // Copies characters up to the NUL; the remaining symbol bytes stay zero from the
            // memset.
            for (std::size_t i = 0; text[i] != 0; ++i) s.symbol[i] = static_cast<unsigned char>(text[i]);
            // Same 'S', 'N', 'U' fields as the plain arm writes, so both arms subscribe to the
            // same instruments.
            s.symbolType = 'S';
            s.exchangeType = 'N';
            s.countryType = 'U';
            symbols.push_back(s);
        }
        const unsigned long long request = QXCreateQuoteStreamRequest(
            session, symbols.data(), static_cast<unsigned short>(symbols.size()), StreamRequestSubscribe, nullptr);
        // Waiting until the service holds all eight subscriptions keeps the window from starting
        // before the service knows what to push.
        ok = QXSendRequest(session, request, 30000, nullptr) &&
             service.WaitForStreamSubscriptions(static_cast<unsigned int>(symbols.size()), kLoginWaitMs);
    }
    if (ok) w = Measure(service, rate, seconds, [&] { return listener.Count(); });
    QXShutdownSession(session);
    QXDestroySession(session);
    return ok;
}

// ---------------------------------------------------------------- the plain arm

// A socket of its own: login, one quote stream request, then frames split
// by FrameSplitter and counted, nothing decoded.
class PlainClient {
public:
    // Stopping here joins the reader and closes the socket even when Start fails partway or
    // RunPlainArm returns early.
    ~PlainClient() { Stop(); }

    // The order is fixed: connect, log in, wait for the login response, send the stream request,
    // wait for its response, and only then start the reader. This keeps handshake frames read by
    // ReadFrameOf away from the splitter. On the first failure it returns false with no thread
    // started.
    bool Start(const std::string& address, unsigned short port) {
        if (!m_client.Connect(address, port)) return false;
        simtest::LoginParts login;
        login.userId = "demo";
        login.password = "demo";
        login.apiUserId = ApiUserId();
        simtest::Frame frame;
        if (!m_client.SendLogin(login) || !m_client.ReadFrameOf(qp::PacketLoginResponse, frame, kLoginWaitMs))
            return false;
        // Sized as the symbols offset plus one wire symbol per entry; for 8 symbols that is
        // kSymbolsOffset + 8 * kWireSymbolSize. Value-initialisation leaves unwritten bytes zero.
        std::vector<unsigned char> request(qp::QuoteStreamRequest::kSymbolsOffset +
                                           qp::kWireSymbolSize * (sizeof kSymbols / sizeof kSymbols[0]));
        qp::PutU16(&request[qp::QuoteStreamRequest::kCountOffset], sizeof kSymbols / sizeof kSymbols[0]);
        request[qp::QuoteStreamRequest::kTypeOffset] = StreamRequestSubscribe;
        for (std::size_t i = 0; i < sizeof kSymbols / sizeof kSymbols[0]; ++i) {
            unsigned char* wire = &request[qp::QuoteStreamRequest::kSymbolsOffset + qp::kWireSymbolSize * i];
            // Copies the ticker without its NUL; the rest of the wire symbol stays zero.
            std::memcpy(wire, kSymbols[i], std::strlen(kSymbols[i]));
            // Field positions come from the _SYMBOL struct layout, so each wire symbol is laid out
            // as that struct.
            wire[offsetof(RivuzoVavev::_SYMBOL, symbolType)] = 'S';
            wire[offsetof(RivuzoVavev::_SYMBOL, exchangeType)] = 'N';
            wire[offsetof(RivuzoVavev::_SYMBOL, countryType)] = 'U';
        }
        if (!m_client.Send(simtest::FrameBytes(qp::PacketQuoteStreamRequest, request)) ||
            !m_client.ReadFrameOf(qp::PacketQuoteStreamResponse, frame, kLoginWaitMs))
            return false;
        // The reader thread starts last, after both responses have been consumed on this thread.
        m_thread = std::thread([this] { Read(); });
        return true;
    }
    void Stop() {
        // The reader sees the flag within its 50 ms poll timeout. The socket is closed only after
        // the join, so the thread never reads from a closed descriptor.
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
        m_client.Close();
    }
    std::uint64_t Count() const { return m_count.load(std::memory_order_relaxed); }

private:
    void Read() {
        FrameSplitter splitter;
        std::vector<unsigned char> buffer(64 * 1024);
        // Only trade and quote update ids are counted; any other frame is split and ignored.
        const FrameSplitter::FrameHandler count = [this](std::uint16_t id, unsigned char, const unsigned char*,
                                                         std::uint32_t) {
            if (id == qp::PacketStreamTradeUpdate || id == qp::PacketStreamQuoteUpdate)
                m_count.fetch_add(1, std::memory_order_relaxed);
        };
        while (!m_bStop) {
            pollfd p = {m_client.Socket(), POLLIN, 0};
            // A timeout or a poll error both loop back, so m_bStop is rechecked at least every 50
            // ms.
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(m_client.Socket(), buffer.data(), buffer.size(), 0);
            // On peer close (0) or an error (<0) the thread simply ends, and Count stops moving.
            if (n <= 0) return;
            // A false result from Append ends the reader as well.
            if (!splitter.Append(buffer.data(), static_cast<std::size_t>(n), count)) return;
        }
    }

    simtest::RawClient m_client;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<std::uint64_t> m_count{0};
};

// Returns false with `w` untouched if Start fails. The client's destructor stops the reader when
// the function returns.
bool RunPlainArm(sim::SimService& service, unsigned int rate, double seconds, Window& w) {
    PlainClient client;
    if (!client.Start(service.Address(), 443)) return false;
    w = Measure(service, rate, seconds, [&] { return client.Count(); });
    return true;
}

// ---------------------------------------------------------------- the benchmark

// Arguments: pushes per second asked of the service, and 1 for a session
// with queued delivery.
void BM_StreamThroughLibraryVsPlainClient(benchmark::State& state) {
    const unsigned int rate = static_cast<unsigned int>(state.range(0));
    // A non-zero second argument selects a session with queued delivery.
    const bool queued = state.range(1) != 0;
    const double seconds = 1.0;
    // Initialised before the service and any session exist, and shut down on every exit path,
    // including the skip below.
    QXInitAPI();
    sim::SimConfig config;
    config.apiUserId = ApiUserId();
    config.serverTimeIntervalMs = 0;
    config.recordPackets = false;
    sim::SimService service(config);
    if (!service.StartOnFreeLoopback()) {
        state.SkipWithError("no loopback address");
        QXShutdownAPI();
        return;
    }
    // Totals accumulate over iterations; rates are computed from summed updates over summed
    // seconds, not by averaging per-iteration rates.
    Window library, plain;
    for (auto _ : state) {
        Window l, p;
        // The library arm runs first and the plain arm second, so each gets the service alone for
        // its window.
        if (!RunLibraryArm(service, rate, seconds, queued, l)) {
            state.SkipWithError("the session did not log in or subscribe");
            break;
        }
        if (!RunPlainArm(service, rate, seconds, p)) {
            state.SkipWithError("the plain client did not log in or subscribe");
            break;
        }
        library.updates += l.updates, library.seconds += l.seconds, library.cpuSeconds += l.cpuSeconds;
        plain.updates += p.updates, plain.seconds += p.seconds, plain.cpuSeconds += p.cpuSeconds;
    }
    state.counters["library_updates"] = library.updates;
    state.counters["plain_updates"] = plain.updates;
    // Guards the divisions: if either arm counted nothing, only the raw counts are reported.
    if (library.updates > 0 && plain.updates > 0) {
        // Example: 180000 library updates in 2.0 s gives 90000/s; 190000 plain updates in 2.0 s
        // gives 95000/s; the rate ratio is about 0.947.
        const double libraryRate = library.updates / library.seconds, plainRate = plain.updates / plain.seconds;
        // CPU nanoseconds per update; for example, 1.5 CPU seconds over 180000 updates is about
        // 8333 ns.
        const double libraryCpu = library.cpuSeconds * 1e9 / library.updates;
        const double plainCpu = plain.cpuSeconds * 1e9 / plain.updates;
        state.counters["library_per_second"] = libraryRate;
        state.counters["plain_per_second"] = plainRate;
        state.counters["library_over_plain_rate"] = libraryRate / plainRate;
        state.counters["library_cpu_ns_per_update"] = libraryCpu;
        state.counters["plain_cpu_ns_per_update"] = plainCpu;
        state.counters["library_over_plain_cpu"] = libraryCpu / plainCpu;
    }
    service.Stop();
    QXShutdownAPI();
}
// Four rate/delivery combinations, each with two iterations, giving two one-second windows per
// arm.
BENCHMARK(BM_StreamThroughLibraryVsPlainClient)
    ->Args({100000, 0})
    ->Args({1000000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 1})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
