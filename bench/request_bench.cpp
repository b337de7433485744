// Request throughput through the library against the in-process simulated
// service, beside a plain framed client that logs in with the same service
// (its own instance, alike) and makes the same exchanges in the same run:
// quote snapshots of one symbol, at most three in flight, as the library's
// limit allows.
//   burst:       60 requests sent at once; the library queues what its limit
//                holds back and sends it as answers come back.
//   closed loop: 3 in flight; each answer's callback sends the next request.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvexServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "Session.h"
#include "SimService.h"
#include "WireFormat.h"
#include "sim_test_client.h"

namespace {

namespace qp = QuorvexProtocol;
typedef std::chrono::steady_clock Clock;

const int kRequestsPerRound = 60;
const int kInFlight = 3;  // the library's limit: 2 plus one
const unsigned int kWaitMs = 30000;

_QXSYMBOL Symbol() {
    _QXSYMBOL symbol = {};
    const char text[] = "QRVX";
    for (std::size_t i = 0; i + 1 < sizeof text; ++i) symbol.symbol[i] = static_cast<unsigned char>(text[i]);
    symbol.symbolType = 'S';
    symbol.exchangeType = 'Q';
    symbol.countryType = 'U';
    return symbol;
}

const std::vector<unsigned short> kUser = {'d', 'e', 'm', 'o', 0};
const std::vector<unsigned short> kPassword = {'d', 'e', 'm', 'o', 0};
const QXQuoteFieldType kFields[] = {QXQuoteFieldType(1)};

// ---------------------------------------------------------------- through the library

class LibraryClient {
public:
    static LibraryClient& Instance() {
        static LibraryClient client;
        return client;
    }

    bool Start(const std::string& address) {
        QXInitAPI();
        m_session = QXCreateSession();
        _QXGUID apiUserId = {};
        QXSetAPIUserId(m_session, &apiUserId);
        if (!QXInitSession(m_session, address.c_str(), address.c_str(), 443, &OnStatus, false)) return false;
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return m_loggedIn; });
    }
    void Stop() {
        QXShutdownSession(m_session);
        QXDestroySession(m_session);
        QXShutdownAPI();
    }

    // The payload the library builds, for the plain client to send as well.
    std::vector<unsigned char> QuotePayloadTemplate() {
        _QXSYMBOL symbol = Symbol();
        const unsigned long long id = QXCreateQuoteDbRequest(m_session, &symbol, 1, kFields, 1, &OnQuote);
        Request request;
        Session::FromHandle(m_session)->m_pRequests->GetRequest(id, request);
        QXCloseRequest(m_session, id);
        return request.m_vecPayload;
    }

    // Sends `total` requests; `window` of them from here, the rest from the
    // answers' callbacks when `closedLoop`, else all from here at once.
    bool Round(int total, bool closedLoop) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_answered = 0;
            m_total = total;
        }
        const int first = closedLoop ? kInFlight : total;
        m_toSendFromCallbacks = total - first;
        for (int i = 0; i < first; ++i) SendOne();
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_answered >= total; });
    }

private:
    void SendOne() {
        _QXSYMBOL symbol = Symbol();
        const unsigned long long id = QXCreateQuoteDbRequest(m_session, &symbol, 1, kFields, 1, &OnQuote);
        QXSendRequest(m_session, id, 0, nullptr);
    }

    static void OnStatus(unsigned long long session, QXSessionStatusType status) {
        if (status != SessionStatusConnected) return;
        const unsigned long long id = QXCreateLoginRequest(session, kUser.data(), kPassword.data(), &OnLogin);
        QXSendRequest(session, id, 10000, nullptr);
    }
    static void OnLogin(unsigned long long, unsigned long long, _QXLOGIN_RESPONSE* response) {
        LibraryClient& client = Instance();
        std::lock_guard<std::mutex> lock(client.m_mutex);
        client.m_loggedIn = response->loginResponse == LoginResponseSuccess;
        client.m_changed.notify_all();
    }
    static void OnQuote(unsigned long long, QXQuoteDbResponseType, _QXQUOTEDB_RESPONSE*, unsigned int) {
        LibraryClient& client = Instance();
        if (client.m_toSendFromCallbacks.fetch_sub(1) > 0) client.SendOne();
        std::lock_guard<std::mutex> lock(client.m_mutex);
        // Only the round's last answer wakes the waiting thread: the plain
        // client wakes no other thread per answer either.
        if (++client.m_answered == client.m_total) client.m_changed.notify_all();
    }

    unsigned long long m_session = 0;
    std::atomic<int> m_toSendFromCallbacks{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_loggedIn = false;  // guarded by m_mutex
    int m_answered = 0;       // guarded by m_mutex
    int m_total = 0;          // guarded by m_mutex
};

// ---------------------------------------------------------------- plain framed client

class PlainClient {
public:
    bool Start(const std::string& address, const std::vector<unsigned char>& payload) {
        m_payload = payload;
        if (!m_client.Connect(address, 443)) return false;
        simtest::LoginParts login;
        login.userId = "demo";
        login.password = "demo";
        if (!m_client.SendLogin(login)) return false;
        simtest::Frame answer;
        return m_client.ReadFrameOf(qp::PacketLoginResponse, answer, kWaitMs) &&
               answer.payload.size() > qp::Login::kResponseCodeOffset &&
               answer.payload[qp::Login::kResponseCodeOffset] == LoginResponseSuccess;
    }

    // `total` exchanges with at most `window` requests unanswered.
    bool Round(int total, int window) {
        int sent = 0;
        for (int answered = 0; answered < total; ++answered) {
            for (; sent < total && sent - answered < window; ++sent) {
                qp::PutU64(m_payload.data() + qp::QuoteDbRequest::kRequestIdOffset, ++m_nextId);
                if (!m_client.Send(simtest::FrameBytes(qp::PacketQuoteDbRequest, m_payload))) return false;
            }
            simtest::Frame answer;
            if (!m_client.ReadFrameOf(qp::PacketQuoteDbResponse, answer, kWaitMs)) return false;
        }
        return true;
    }

private:
    simtest::RawClient m_client;
    std::vector<unsigned char> m_payload;
    unsigned long long m_nextId = 1000000;
};

// ---------------------------------------------------------------- the runs

// The service lets one login of a user stand at a time, so each client has
// its own instance of it, alike in every setting.
std::unique_ptr<sim::SimService> StartService() {
    sim::SimConfig config;
    config.serverTimeIntervalMs = 0;
    config.recordPackets = false;
    std::unique_ptr<sim::SimService> service(new sim::SimService(config));
    if (!service->StartOnFreeLoopback()) service.reset();
    return service;
}

struct Fixture {
    std::unique_ptr<sim::SimService> libraryService = StartService();
    std::unique_ptr<sim::SimService> plainService = StartService();
    PlainClient plain;
    bool ready = false;

    Fixture() {
        ready = libraryService && plainService && LibraryClient::Instance().Start(libraryService->Address()) &&
                plain.Start(plainService->Address(), LibraryClient::Instance().QuotePayloadTemplate());
    }
    ~Fixture() {
        LibraryClient::Instance().Stop();
        if (libraryService) libraryService->Stop();
        if (plainService) plainService->Stop();
    }
};

Fixture& SharedFixture() {
    static Fixture fixture;
    return fixture;
}

void RunBoth(benchmark::State& state, bool closedLoop) {
    Fixture& fixture = SharedFixture();
    if (!fixture.ready) {
        state.SkipWithError("the simulated service or a login failed");
        return;
    }
    Clock::duration libraryTime{}, plainTime{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (!LibraryClient::Instance().Round(kRequestsPerRound, closedLoop)) {
            state.SkipWithError("library round did not finish");
            return;
        }
        const Clock::time_point middle = Clock::now();
        if (!fixture.plain.Round(kRequestsPerRound, kInFlight)) {
            state.SkipWithError("plain round did not finish");
            return;
        }
        libraryTime += middle - start;
        plainTime += Clock::now() - middle;
    }
    const double requests = static_cast<double>(state.iterations()) * kRequestsPerRound;
    const double libraryRps = requests / std::chrono::duration<double>(libraryTime).count();
    const double plainRps = requests / std::chrono::duration<double>(plainTime).count();
    state.counters["library_rps"] = libraryRps;
    state.counters["plain_rps"] = plainRps;
    state.counters["library_over_plain"] = libraryRps / plainRps;
}

void BM_BurstOfOnePacketId(benchmark::State& state) { RunBoth(state, false); }
void BM_ClosedLoopThreeInFlight(benchmark::State& state) { RunBoth(state, true); }

BENCHMARK(BM_BurstOfOnePacketId)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ClosedLoopThreeInFlight)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
