// Stream decoding with the session's cache look-up against a minimal decode
// of the same messages into one record without look-up, at 1, 1,000 and
// 100,000 subscribed symbols; and the latency of the queued hand-over from
// the receiving thread's append to the handler.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "QuorvexServerAPI.h"
#include "RivuzoVavev.h"
#include "Session.h"
#include "StreamDecompressor.h"
#include "StreamEncoder.h"
#include "StreamQueue.h"
#include "StreamSubscriptions.h"
#include "StreamWireFormat.h"

namespace {

typedef std::chrono::steady_clock Clock;
namespace cu = QuorvexProtocol::CompactUpdate;

// The text is "S" followed by the index, so i = 42 gives "S42". It is copied without a terminator
// into a zeroed symbol, so the bytes after the text stay zero.
RivuzoVavev::_SYMBOL StockSymbol(unsigned int i) {
    RivuzoVavev::_SYMBOL wire = {};
    const std::string text = "S" + std::to_string(i);
    std::copy(text.begin(), text.end(), wire.symbol);
    wire.symbolType = 'S';
    wire.exchangeType = 'N';
    wire.countryType = 'U';
    return wire;
}

// Each payload is one encoded trade update, ready to hand to the decoder as it stands.
struct Messages {
    std::vector<std::vector<unsigned char>> payloads;
};

// 4096 trade updates of a price and a size, for symbols drawn evenly from
// the subscribed ones, each with a relative time.
Messages MakeMessages(unsigned int symbols) {
    Messages m;
    // A fixed seed makes every run decode the same messages.
    std::mt19937 random(7);
    // At most 4096 encoded symbols. Up to 4096 subscribed symbols map one to one (S0, S1, and so
    // on), and beyond that each slot takes a random subscribed symbol.
    std::vector<std::vector<unsigned char>> encoded(std::min(symbols, 4096u));
    for (unsigned int k = 0; k < encoded.size(); ++k) {
        const unsigned int i = symbols <= 4096 ? k : static_cast<unsigned int>(random() % symbols);
        sim::StreamEncoder::EncodeSymbol(StockSymbol(i), encoded[k]);
    }
    // Update n uses slot n modulo the slot count, so with 1000 symbols update 1500 goes to S500.
    // Prices run from 10000 to 14999 with code 2, sizes are multiples of 100 from 100 to 5000, and
    // relative times run from 0 to 999.
    for (unsigned int n = 0; n < 4096; ++n) {
        sim::StreamTrade trade;
        trade.price = 10000 + random() % 5000;
        trade.priceCode = 2;
        trade.size = 100 * (1 + random() % 50);
        std::vector<unsigned char> payload;
        sim::StreamEncoder::AppendTrade(payload, encoded[n % encoded.size()], cu::TradeBit::kPrice | cu::TradeBit::kSize,
                                        sim::StreamTime::Relative(random() % 1000), trade);
        m.payloads.push_back(payload);
    }
    return m;
}

void BM_DecodeWithCacheLookup(benchmark::State& state) {
    QXInitAPI();
    const unsigned int symbols = static_cast<unsigned int>(state.range(0));
    std::unique_ptr<Session> session(new Session(30000));
    std::vector<RivuzoVavev::_SYMBOL> subscribed;
    for (unsigned int i = 0; i < symbols; ++i) subscribed.push_back(StockSymbol(i));
    // Every symbol the messages use is subscribed, so each update should find its cache entry. The
    // check after the loop relies on this.
    session->m_pStreamSubscriptions->SubscribeSymbols(subscribed, StreamRequestSubscribe);
    const Messages m = MakeMessages(symbols);

    _QXQUOTESTREAM_TRADE_UPDATE out = {}, minimalRecord = {};
    double lookupNs = 0, minimalNs = 0;
    unsigned long long updates = 0, decoded = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        for (const auto& p : m.payloads)
            decoded += StreamDecompressor::DecompressUpdate(session.get(), p.data(),
                                                            static_cast<unsigned int>(p.size()), out);
        const Clock::time_point t1 = Clock::now();
        // The same messages decoded into one record, no look-up.
        for (const auto& p : m.payloads) {
            // The minimal path reads only the header and applies the update to a single record,
            // with no session and no look-up.
            StreamDecompressor::UpdateHeader header;
            if (StreamDecompressor::ReadHeader(p.data(), p.size(), header))
                StreamDecompressor::ApplyUpdate(header, p.data(), p.size(), minimalRecord);
        }
        const Clock::time_point t2 = Clock::now();
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(minimalRecord);
        lookupNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        minimalNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        updates += m.payloads.size();
        // With UseManualTime, only the look-up decode counts as the iteration's time. The minimal
        // loop shows up only in the counters.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    if (decoded != updates) state.SkipWithError("an update found no cache");
    state.counters["ns_per_update"] = lookupNs / updates;
    state.counters["minimal_ns_per_update"] = minimalNs / updates;
    // Both totals cover the same updates, so their ratio needs no per-update division.
    state.counters["decode_over_minimal"] = lookupNs / minimalNs;
    // The session is destroyed before QXShutdownAPI, just as it was created after QXInitAPI.
    session.reset();
    QXShutdownAPI();
}
BENCHMARK(BM_DecodeWithCacheLookup)->Arg(1)->Arg(1000)->Arg(100000)->UseManualTime();

// ---------------------------------------------------------------- queued hand-over

struct HandOver {
    std::mutex mutex;
    std::condition_variable cond;
    // Atomic because the benchmark thread stores it while the handler reads it under the mutex
    // only.
    std::atomic<long long> appendedNs{0};
    std::vector<double> latencies;
    bool delivered = false;
};
// The callback gets only the update, so it reaches the benchmark's state through this pointer. The
// pointer is set only while the latency benchmark runs.
HandOver* g_handOver = nullptr;

// Nanoseconds on the steady clock. Only differences between two readings are used.
long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The latency is the time from the stamp taken just before the append to the handler's entry,
// recorded under the mutex before the waiting thread is woken.
void OnQueued(_QXSTREAM_UPDATE*) {
    const long long now = NowNs();
    std::lock_guard<std::mutex> lock(g_handOver->mutex);
    g_handOver->latencies.push_back(static_cast<double>(now - g_handOver->appendedNs));
    g_handOver->delivered = true;
    g_handOver->cond.notify_one();
}

// Each update is appended to an empty queue, as when updates come one by one.
void BM_QueuedHandOverLatency(benchmark::State& state) {
    QXInitAPI();
    HandOver handOver;
    g_handOver = &handOver;
    std::unique_ptr<Session> session(new Session(30000));
    // The callback is set before the queue's Init, and UnInit comes after the last append.
    session->m_pfnStreamUpdateCallback = &OnQueued;
    session->m_pStreamQueue->Init();
    _QXSTREAM_UPDATE update = {};
    update.updateType = StreamUpdateTrade;
    for (auto _ : state) {
        {
            // Clearing the flag before the stamp makes the wait below answer to this update only.
            std::lock_guard<std::mutex> lock(handOver.mutex);
            handOver.delivered = false;
        }
        handOver.appendedNs = NowNs();
        session->m_pStreamQueue->ProcessUpdate(update);
        std::unique_lock<std::mutex> lock(handOver.mutex);
        // The wait is bounded at 5 s. An update never handled adds no latency, and the next
        // iteration goes on.
        handOver.cond.wait_for(lock, std::chrono::seconds(5), [&] { return handOver.delivered; });
    }
    session->m_pStreamQueue->UnInit();
    std::vector<double>& l = handOver.latencies;
    // Sorted so the percentiles are plain indexes. With 20000 entries, p50 is index 10000 and p99
    // is index 19800, converted from ns to us.
    std::sort(l.begin(), l.end());
    if (!l.empty()) {
        state.counters["p50_us"] = l[l.size() / 2] / 1000.0;
        state.counters["p99_us"] = l[l.size() * 99 / 100] / 1000.0;
    }
    session.reset();
    g_handOver = nullptr;
    QXShutdownAPI();
}
// A fixed iteration count gives every run the same number of latency samples.
BENCHMARK(BM_QueuedHandOverLatency)->Iterations(20000);

}  // namespace
