// Streaming costs of the decoder and the simulated service. Decoding compact
// updates against their caches, beside a
// plain baseline that does the same lookups and copies whole records without
// decoding; and the simulated service's push rate as a client receives it,
// beside the service's update generation alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "../tests/sim_test_client.h"
#include "ConnectionStreams.h"
#include "MarketData.h"
#include "SimService.h"
#include "StreamCache.h"
#include "StreamDecompressor.h"
#include "WireFormat.h"

namespace {

namespace qp = QuorvexProtocol;
typedef std::chrono::steady_clock Clock;

// The memset zeroes padding and unused bytes, so two symbols with equal fields compare equal under
// memcmp in Caches. The ticker's NUL is not copied.
RivuzoVavev::_SYMBOL Symbol(const char* text, unsigned char exchange) {
    RivuzoVavev::_SYMBOL s;
    std::memset(&s, 0, sizeof(s));
    std::memcpy(s.symbol, text, std::strlen(text));
    s.symbolType = 'S';
    s.exchangeType = exchange;
    s.countryType = 'U';
    return s;
}

// The same eight tickers the service is asked to stream in both benchmarks.
const char* const kSymbols[] = {"QRVX", "ZVKR", "FLXU", "MLWF", "KTRN", "VYLO", "BRQN", "HXLD"};

// Lookup over a handful of symbols, as a subscription map would hold them.
struct Caches {
    std::vector<std::pair<RivuzoVavev::_SYMBOL, std::shared_ptr<StreamCache>>> entries;
    // A linear scan comparing whole structs bytewise, so at most eight compares for these symbols;
    // returns nullptr when nothing matches.
    std::shared_ptr<StreamCache> operator()(const RivuzoVavev::_SYMBOL& s) const {
        for (const auto& e : entries) {
            if (std::memcmp(&e.first, &s, sizeof(s)) == 0) return e.second;
        }
        return nullptr;
    }
};

struct Updates {
    // All payload bytes live in one buffer; each packet records its id plus an offset and length
    // into it.
    std::vector<unsigned char> payloads;
    std::vector<sim::PushedPacket> packets;
};

// What the service pushes for eight subscribed stocks.
Updates MakeUpdates(unsigned int count, Caches& caches) {
    // Static, so the market is built once and shared by every call; a new ConnectionStreams is
    // made per call from its model.
    static const sim::MarketData market;
    sim::ConnectionStreams streams(market.Model());
    std::vector<RivuzoVavev::_SYMBOL> symbols;
    // Tickers starting with 'Q' or 'F' (QRVX, FLXU) get exchange 'Q'; the rest get 'N'.
    for (const char* text : kSymbols) symbols.push_back(Symbol(text, text[0] == 'Q' || text[0] == 'F' ? 'Q' : 'N'));
    std::vector<unsigned char> request(qp::QuoteStreamRequest::kSymbolsOffset + qp::kWireSymbolSize * symbols.size());
    qp::PutU16(&request[qp::QuoteStreamRequest::kCountOffset], static_cast<std::uint16_t>(symbols.size()));
    request[qp::QuoteStreamRequest::kTypeOffset] = 1;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        std::memcpy(&request[qp::QuoteStreamRequest::kSymbolsOffset + qp::kWireSymbolSize * i], &symbols[i],
                    qp::kWireSymbolSize);
        // One cache per subscribed symbol is appended to the caller's Caches, so decoding finds a
        // cache for every pushed symbol. A fresh Caches must be passed each time to avoid
        // duplicate entries.
        caches.entries.emplace_back(symbols[i], std::make_shared<StreamCache>(symbols[i]));
    }
    // Subscribing the streams before Produce is what gives it symbols to generate updates for.
    streams.OnQuoteStreamRequest(request.data(), request.size());
    Updates updates;
    streams.Produce(count, 1700000000000LL, updates.payloads, updates.packets);
    return updates;
}

// Decoding against a baseline of the same lookups and whole-record copies.
void BM_DecodeUpdatesVsRecordCopy(benchmark::State& state) {
    Caches caches;
    // The 10000 updates are generated once, outside the timed loop, so only decoding and copying
    // are timed.
    const Updates updates = MakeUpdates(10000, caches);
    double decodeSeconds = 0, baselineSeconds = 0;
    std::uint64_t delivered = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (const sim::PushedPacket& p : updates.packets) {
            const unsigned char* payload = &updates.payloads[p.offset];
            const unsigned int length = static_cast<unsigned int>(p.length);
            bool ok;
            if (p.packetId == qp::PacketStreamTradeUpdate) {
                _QXQUOTESTREAM_TRADE_UPDATE out = {};
                // The overload is chosen by the output type, and `caches` serves as the
                // symbol-to-cache lookup.
                ok = StreamDecompressor::DecompressUpdate(caches, payload, length, out);
                benchmark::DoNotOptimize(out);
            } else {
                _QXQUOTESTREAM_QUOTE_UPDATE out = {};
                ok = StreamDecompressor::DecompressUpdate(caches, payload, length, out);
                benchmark::DoNotOptimize(out);
            }
            // The bool adds 0 or 1, counting successful decodes over all iterations.
            delivered += ok;
        }
        const auto middle = Clock::now();
        for (const sim::PushedPacket& p : updates.packets) {
            // Baseline: the symbol is the first bytes of the header, the
            // cache is found the same way, the record copied whole.
            RivuzoVavev::_SYMBOL symbol = caches.entries[p.offset % caches.entries.size()].first;
            const std::shared_ptr<StreamCache> cache = caches(symbol);
            if (p.packetId == qp::PacketStreamTradeUpdate) {
                _QXQUOTESTREAM_TRADE_UPDATE out = {};
                // Copies the cached record whole, in place of decoding into it.
                std::memcpy(&out, &cache->m_tradeUpdate, sizeof(out));
                benchmark::DoNotOptimize(out);
            } else {
                _QXQUOTESTREAM_QUOTE_UPDATE out = {};
                std::memcpy(&out, &cache->m_quoteUpdate, sizeof(out));
                benchmark::DoNotOptimize(out);
            }
        }
        const auto end = Clock::now();
        decodeSeconds += std::chrono::duration<double>(middle - start).count();
        baselineSeconds += std::chrono::duration<double>(end - middle).count();
    }
    // Every iteration processes every packet, so the divisor is iterations times the packet count.
    const double n = static_cast<double>(state.iterations() * updates.packets.size());
    state.counters["decode_ns_per_update"] = decodeSeconds * 1e9 / n;
    state.counters["baseline_ns_per_update"] = baselineSeconds * 1e9 / n;
    // A ratio above 1 means decoding took longer than the baseline.
    state.counters["ratio"] = decodeSeconds / baselineSeconds;
    // Averaged per iteration; it equals the packet count when every decode succeeds.
    state.counters["delivered"] = static_cast<double>(delivered) / state.iterations();
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_DecodeUpdatesVsRecordCopy)->Unit(benchmark::kMicrosecond);

// The service pushing at a high rate to one raw client for a fixed window;
// the baseline is the service's update generation alone, in process.
void BM_ServicePushRate(benchmark::State& state) {
    const unsigned int rate = static_cast<unsigned int>(state.range(0));
    const double windowSeconds = 1.0;
    sim::SimConfig config;
    config.userId = "bench";
    config.password = "bench";
    config.serverTimeIntervalMs = 0;
    config.recordPackets = false;
    sim::SimService service(config);
    if (!service.StartOnFreeLoopback()) {
        state.SkipWithError("no loopback address");
        return;
    }
    simtest::RawClient client;
    simtest::LoginParts login;
    login.userId = config.userId;
    login.password = config.password;
    simtest::Frame frame;
    // Logs in with the config's user and password on the config's port, and skips the benchmark if
    // no login response arrives within 5 s.
    if (!client.Connect(service.Address(), config.port) || !client.SendLogin(login) ||
        !client.ReadFrameOf(qp::PacketLoginResponse, frame, 5000)) {
        state.SkipWithError("no login");
        return;
    }
    std::vector<RivuzoVavev::_SYMBOL> symbols;
    for (const char* text : kSymbols) symbols.push_back(Symbol(text, 'N'));
    std::vector<unsigned char> request(qp::QuoteStreamRequest::kSymbolsOffset + qp::kWireSymbolSize * symbols.size());
    qp::PutU16(&request[qp::QuoteStreamRequest::kCountOffset], static_cast<std::uint16_t>(symbols.size()));
    request[qp::QuoteStreamRequest::kTypeOffset] = 1;
    for (std::size_t i = 0; i < symbols.size(); ++i)
        std::memcpy(&request[qp::QuoteStreamRequest::kSymbolsOffset + qp::kWireSymbolSize * i], &symbols[i],
                    qp::kWireSymbolSize);
    client.Send(simtest::FrameBytes(qp::PacketQuoteStreamRequest, request));
    client.ReadFrameOf(qp::PacketQuoteStreamResponse, frame, 5000);

    double received = 0, seconds = 0;
    for (auto _ : state) {
        // The push starts before the clock is read, so the window opens on an already started
        // stream.
        service.SetStreamUpdatesPerSecond(rate);
        const auto start = Clock::now();
        std::uint64_t count = 0;
        // Reads until the window ends or a read waits a full second with no frame; every frame
        // counts, whatever its id.
        while (Clock::now() - start < std::chrono::duration<double>(windowSeconds) && client.ReadFrame(frame, 1000))
            ++count;
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        received += static_cast<double>(count);
        service.SetStreamUpdatesPerSecond(0);
        // Drains with 200 ms reads until one comes back empty, so the next iteration starts
        // without leftover frames.
        while (client.ReadFrame(frame, 200)) {
        }
    }
    Caches caches;
    const auto generateStart = Clock::now();
    // Generates the average number of frames received per iteration, plus one so the count stays
    // above zero; for example, 190000 received over 2 iterations gives 95001. The timing covers
    // the whole MakeUpdates call, setup included, with no socket involved.
    const Updates generated = MakeUpdates(static_cast<unsigned int>(received / state.iterations()) + 1, caches);
    const double generateSeconds = std::chrono::duration<double>(Clock::now() - generateStart).count();
    const double perSecond = received / seconds;
    state.counters["received_per_second"] = perSecond;
    state.counters["generated_alone_per_second"] = static_cast<double>(generated.packets.size()) / generateSeconds;
    // Received rate over the requested rate; for example, 95000/s against 100000 gives 0.95.
    state.counters["ratio_to_rate"] = perSecond / rate;
}
// Two requested rates, each with two iterations of one-second windows.
BENCHMARK(BM_ServicePushRate)->Arg(100000)->Arg(500000)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
