// Costs of the simulated service's data answers: 5000 daily bars and a
// one-symbol quote-db answer of every field, each against a plain baseline in
// the same loop that writes the same number of records into a payload
// without computing them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Helpers.h"
#include "MarketData.h"
#include "SimPayload.h"
#include "WireFormat.h"

namespace {

namespace qp = QuorvexProtocol;
// Raw payload bytes, used both for requests and for the baseline answers.
typedef std::vector<unsigned char> Bytes;
typedef std::chrono::steady_clock Clock;

// The one anchor the shared MarketData is built from, so both benchmarks below ask the same
// market.
const sim::CivilDate kAnchor = {2024, 3, 15};

// A function-local static, built once on the first call and then shared by every benchmark in this
// file.
const sim::MarketData& Market() {
    static const sim::MarketData market(kAnchor);
    return market;
}

// Builds the API symbol first, with the text passed through ConvertString and a limit of 30, then
// converts it into the wire form the requests carry.
RivuzoVavev::_SYMBOL Wire(const char* text) {
    _QXSYMBOL symbol = {};
    Helpers::ConvertString(text, symbol.symbol, 30);
    symbol.symbolType = 'S';
    symbol.exchangeType = 'N';
    symbol.countryType = 'U';
    RivuzoVavev::_SYMBOL wire = {};
    Helpers::ConvertSymbol(symbol, wire);
    return wire;
}

// The payload is kSize zero bytes. Only the symbol, the daily history type and the bar count are
// filled in, so every other request field stays zero.
Bytes DailyBarsRequest(std::uint32_t count) {
    using namespace qp::BarHistoryRequest;
    Bytes p(kSize, 0);
    const RivuzoVavev::_SYMBOL symbol = Wire("DRSF");
    std::memcpy(&p[kSymbolOffset], &symbol, qp::kWireSymbolSize);
    p[kHistoryTypeOffset] = sim::service::kHistoryDaily;
    qp::PutU32(&p[kCountOffset], count);
    return p;
}

// Asks for one symbol and every field id from 1 to FieldLastSize. The size is the fixed head up to
// kSymbolsOffset, plus one wire symbol, plus kFieldSize bytes per field.
Bytes QuoteDbRequest() {
    using namespace qp::QuoteDbRequest;
    const std::uint16_t fields = sim::service::FieldLastSize;
    Bytes p(kSymbolsOffset + qp::kWireSymbolSize + kFieldSize * fields, 0);
    qp::PutU16(&p[kSymbolCountOffset], 1);
    qp::PutU16(&p[kFieldCountOffset], fields);
    const RivuzoVavev::_SYMBOL symbol = Wire("QRVX");
    std::memcpy(&p[kSymbolsOffset], &symbol, qp::kWireSymbolSize);
    // Field ids start at 1, so f = 0 writes id 1 into the first field slot, which sits right after
    // the symbol.
    for (std::uint16_t f = 0; f < fields; ++f)
        qp::PutU16(&p[kSymbolsOffset + qp::kWireSymbolSize + kFieldSize * f], static_cast<std::uint16_t>(f + 1));
    return p;
}

// The baseline: an answer of the same size written record by record from
// values at hand.
void WriteBars(std::size_t count, Bytes& out) {
    using namespace qp::BarHistoryResponse;
    // The head up to kRecordsOffset stays zero. Reserving the full size up front keeps the loop's
    // growth inside one allocation.
    out.assign(kRecordsOffset, 0);
    out.reserve(kRecordsOffset + count * kBarSize);
    for (std::size_t i = 0; i < count; ++i) {
        // Grow's result is used as the offset of the record just added, so p points at that
        // record's first byte.
        unsigned char* p = &out[sim::Grow(out, kBarSize)];
        // The values come straight from the index, with nothing computed. For example, i = 5
        // writes open 5, high 8, low 6, close 7, volume 500 and time 5, all prices with code 2.
        const std::uint32_t v = static_cast<std::uint32_t>(i);
        sim::PutPrice(p + kBarOpenOffset, v, 2);
        sim::PutPrice(p + kBarHighOffset, v + 3, 2);
        sim::PutPrice(p + kBarLowOffset, v + 1, 2);
        sim::PutPrice(p + kBarCloseOffset, v + 2, 2);
        qp::PutU64(p + kBarVolumeOffset, 100u * v);
        qp::PutU64(p + kBarTimeOffset, v);
    }
}

// Copies `like` in chunks of the item head's size, and the last chunk takes what is left. For
// example, 100 bytes in steps of 16 give six chunks of 16 and one of 4.
void WriteItems(const Bytes& like, Bytes& out) {
    // Same bytes, written item by item in chunks of the item head's size.
    out.clear();
    out.reserve(like.size());
    const std::size_t step = qp::QuoteDbResponse::kItemDataOffset;
    for (std::size_t i = 0; i < like.size(); i += step) {
        const std::size_t n = std::min(step, like.size() - i);
        const std::size_t at = sim::Grow(out, n);
        std::memcpy(&out[at], &like[i], n);
    }
}

// Runs the answer and the baseline back to back in each iteration, each with its own clock span,
// so both see the same state. Their totals are kept apart and turned into per-iteration means
// after the loop.
template <typename Work, typename Baseline>
void Compare(benchmark::State& state, Work work, Baseline baseline, const char* unit) {
    Clock::duration workTime{}, baseTime{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        work();
        const Clock::time_point middle = Clock::now();
        baseline();
        const Clock::time_point end = Clock::now();
        workTime += middle - start;
        baseTime += end - middle;
    }
    // Iterations counts both parts once, so dividing each total by it gives the mean microseconds
    // per answer.
    const double n = static_cast<double>(state.iterations());
    const double workUs = std::chrono::duration<double, std::micro>(workTime).count() / n;
    const double baseUs = std::chrono::duration<double, std::micro>(baseTime).count() / n;
    state.counters[std::string("answer_us")] = workUs;
    state.counters[std::string("baseline_us")] = baseUs;
    // Both ratios are guarded: a zero time gives 0 rather than a division by zero.
    state.counters["answer_over_baseline"] = baseUs > 0 ? workUs / baseUs : 0;
    // Answers per second from the mean. For example, 250 us per answer gives 1e6 / 250 = 4000.
    state.counters[std::string(unit)] = workUs > 0 ? 1e6 / workUs : 0;
}

void BM_DailyBars5000(benchmark::State& state) {
    // Asks for kMaxBars daily bars, and the baseline writes the same number of bar records.
    const Bytes request = DailyBarsRequest(sim::service::kMaxBars);
    Bytes baseline;
    Compare(
        state,
        [&] {
            // The returned packets are kept alive and passed to DoNotOptimize, so the call cannot
            // be dropped as unused.
            const std::vector<sim::OutgoingPacket> answer =
                Market().Answer(qp::PacketBarHistoryRequest, request.data(), request.size());
            benchmark::DoNotOptimize(answer.data());
        },
        [&] {
            WriteBars(sim::service::kMaxBars, baseline);
            benchmark::DoNotOptimize(baseline.data());
        },
        "answers_per_s");
}
BENCHMARK(BM_DailyBars5000)->Unit(benchmark::kMillisecond);

void BM_QuoteDbAllFields(benchmark::State& state) {
    const Bytes request = QuoteDbRequest();
    // One untimed answer, taken before the loop. `.at(0)` throws if it holds no packet. Its first
    // payload becomes the bytes the baseline copies, so both sides produce payloads of equal size.
    const Bytes like = Market().Answer(qp::PacketQuoteDbRequest, request.data(), request.size()).at(0).payload;
    Bytes baseline;
    Compare(
        state,
        [&] {
            const std::vector<sim::OutgoingPacket> answer =
                Market().Answer(qp::PacketQuoteDbRequest, request.data(), request.size());
            benchmark::DoNotOptimize(answer.data());
        },
        [&] {
            WriteItems(like, baseline);
            benchmark::DoNotOptimize(baseline.data());
        },
        "answers_per_s");
}
BENCHMARK(BM_QuoteDbAllFields)->Unit(benchmark::kMicrosecond);

}  // namespace
