// Encode-then-decode: the input drives a wire symbol, a trade or quote state,
// a field mask and a time; the simulated service's encoder writes the update
// and the library's decoder must give back exactly that state, from any
// cached record, and drop every shorter cut of the update.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Helpers.h"
#include "StreamCache.h"
#include "StreamDecompressor.h"
#include "StreamEncoder.h"
#include "WireFormat.h"

namespace {

namespace cu = QuorvexProtocol::CompactUpdate;

// An abort is what makes the fuzzer record the input as a failure.
void Require(bool condition) {
    if (!condition) std::abort();
}

// Reads the input front to back; zeros once it runs out.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    // Past the end it yields 0, so even an empty input gives a full state: an all-zero symbol, a
    // cache of zeros and a trade kind.
    unsigned char Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // Little-endian: bytes 0x34 then 0x12 with n = 2 give 0x1234; missing bytes count as 0.
    std::uint64_t Bytes(unsigned int n) {
        std::uint64_t v = 0;
        for (unsigned int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(Byte()) << (8 * i);
        return v;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    // Advanced only by Byte, one step for each byte consumed.
    std::size_t m_at = 0;
};

// Gives the decoder its cache only for a symbol that is byte-for-byte identical, padding included;
// any other symbol gets nullptr.
struct OneCache {
    RivuzoVavev::_SYMBOL symbol;
    std::shared_ptr<StreamCache> cache;
    std::shared_ptr<StreamCache> operator()(const RivuzoVavev::_SYMBOL& s) const {
        return std::memcmp(&symbol, &s, sizeof(s)) == 0 ? cache : nullptr;
    }
};

_QXPRICE PriceOf(std::uint32_t mantissa, unsigned char code) {
    _QXPRICE p;
    p.price = RivuzoVavev::Price::ToDouble(mantissa, code);
    p.precision = Helpers::RivuzoVavevPrecisionToQXPrecision(code);
    return p;
}

template <typename Record>
void CheckCuts(const OneCache& lookup, const std::vector<unsigned char>& payload) {
    // Every strict prefix, from 0 bytes up to one short of the full update, has to be dropped.
    for (std::size_t n = 0; n < payload.size(); ++n) {
        // An exact-size block; for n = 0 one byte is allocated so the pointer is real while the
        // length passed is 0.
        std::unique_ptr<unsigned char[]> cut(new unsigned char[n ? n : 1]);
        if (n) std::memcpy(cut.get(), payload.data(), n);
        Record out;
        Require(!StreamDecompressor::DecompressUpdate(lookup, cut.get(), static_cast<unsigned int>(n), out));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    OneCache lookup;
    unsigned char* raw = reinterpret_cast<unsigned char*>(&lookup.symbol);
    // Every byte of the symbol comes from the input, padding included, because the lookup compares
    // whole records.
    for (std::size_t i = 0; i < sizeof(lookup.symbol); ++i) raw[i] = in.Byte();
    std::vector<unsigned char> encodedSymbol;
    // Inputs whose symbol the encoder refuses end here.
    if (!sim::StreamEncoder::EncodeSymbol(lookup.symbol, encodedSymbol)) return 0;
    lookup.cache = std::make_shared<StreamCache>(lookup.symbol);
    // Any cached state to start from.
    unsigned char* trade = reinterpret_cast<unsigned char*>(&lookup.cache->m_tradeUpdate);
    // Only the bytes after the leading sizeof(_QXSYMBOL) are filled; those first bytes stay as the
    // StreamCache constructor wrote them.
    for (std::size_t i = sizeof(_QXSYMBOL); i < sizeof(_QXQUOTESTREAM_TRADE_UPDATE); ++i) trade[i] = in.Byte();
    unsigned char* quote = reinterpret_cast<unsigned char*>(&lookup.cache->m_quoteUpdate);
    for (std::size_t i = sizeof(_QXSYMBOL); i < sizeof(_QXQUOTESTREAM_QUOTE_UPDATE); ++i) quote[i] = in.Byte();

    // Bit 0 picks quote (1) or trade (0), and bit 1 picks absolute (1) or relative (0) time.
    const unsigned char kind = in.Byte();
    const unsigned char mask = in.Byte();
    const bool absolute = kind & 2;
    // Absolute times are cut to 62 bits and relative ones to 30; for example, a relative
    // 0xFFFFFFFF becomes 0x3FFFFFFF.
    const sim::StreamTime time = absolute ? sim::StreamTime::Absolute(in.Bytes(8) & ((1ULL << 62) - 1))
                                          : sim::StreamTime::Relative(static_cast<std::uint32_t>(in.Bytes(4)) & ((1u << 30) - 1));
    std::vector<unsigned char> payload;
    if (kind & 1) {
        sim::StreamQuote q;
        q.condition = in.Byte();
        q.bidExchange = in.Byte();
        q.askExchange = in.Byte();
        q.bid = static_cast<std::uint32_t>(in.Bytes(4));
        q.ask = static_cast<std::uint32_t>(in.Bytes(4));
        q.bidPriceCode = in.Byte();
        q.askPriceCode = in.Byte();
        q.bidSize = in.Bytes(8) & ((1ULL << 62) - 1);
        q.askSize = in.Bytes(8) & ((1ULL << 62) - 1);
        sim::StreamEncoder::AppendQuote(payload, encodedSymbol, mask, time, q);
        // The expected record starts from the cached state, and only the fields whose mask bit is
        // set change.
        _QXQUOTESTREAM_QUOTE_UPDATE expected = lookup.cache->m_quoteUpdate;
        if (mask & cu::QuoteBit::kCondition) expected.quoteCondition = q.condition;
        if (mask & cu::QuoteBit::kBidExchange) expected.bidExchange = q.bidExchange;
        if (mask & cu::QuoteBit::kAskExchange) expected.askExchange = q.askExchange;
        if (mask & cu::QuoteBit::kBidPrice) expected.bidPrice = PriceOf(q.bid, q.bidPriceCode);
        if (mask & cu::QuoteBit::kAskPrice) expected.askPrice = PriceOf(q.ask, q.askPriceCode);
        // The expected size keeps only the low 32 bits: 0x100000005 becomes 5.
        if (mask & cu::QuoteBit::kBidSize) expected.bidSize = static_cast<std::uint32_t>(q.bidSize);
        if (mask & cu::QuoteBit::kAskSize) expected.askSize = static_cast<std::uint32_t>(q.askSize);
        // An absolute time replaces the cached time; a relative one adds its milliseconds to it.
        _QXTIME when = expected.dateTime;
        if (absolute) when = Helpers::Int64ToQXTime(time.value);
        else StreamDecompressor::AddMillisToSystemTime(static_cast<unsigned int>(time.value), when);
        expected.dateTime = when;
        // The cuts are checked before the full update is decoded.
        CheckCuts<_QXQUOTESTREAM_QUOTE_UPDATE>(lookup, payload);
        _QXQUOTESTREAM_QUOTE_UPDATE out;
        Require(StreamDecompressor::DecompressUpdate(lookup, payload.data(), static_cast<unsigned int>(payload.size()), out));
        // The whole record is compared, symbol and padding included.
        Require(std::memcmp(&expected, &out, sizeof(out)) == 0);
    } else {
        sim::StreamTrade t;
        t.flags = static_cast<std::uint32_t>(in.Bytes(4));
        t.exchange = in.Byte();
        t.price = static_cast<std::uint32_t>(in.Bytes(4));
        t.priceCode = in.Byte();
        t.size = in.Bytes(8) & ((1ULL << 62) - 1);
        for (unsigned char& c : t.conditions) c = in.Byte();
        sim::StreamEncoder::AppendTrade(payload, encodedSymbol, mask, time, t);
        _QXQUOTESTREAM_TRADE_UPDATE expected = lookup.cache->m_tradeUpdate;
        if (mask & cu::TradeBit::kFlags) expected.flags = t.flags;
        if (mask & cu::TradeBit::kExchange) expected.lastExchange = t.exchange;
        if (mask & cu::TradeBit::kPrice) expected.lastPrice = PriceOf(t.price, t.priceCode);
        if (mask & cu::TradeBit::kSize) expected.lastSize = static_cast<std::uint32_t>(t.size);
        // A single condition sets the first slot and clears the other three.
        if (mask & cu::TradeBit::kCondition) {
            expected.tradeConditions[0] = t.conditions[0];
            expected.tradeConditions[1] = expected.tradeConditions[2] = expected.tradeConditions[3] = 0;
        }
        // Checked after kCondition, so when both bits are set all four slots come from
        // t.conditions.
        if (mask & cu::TradeBit::kConditions) {
            for (int i = 0; i < 4; ++i) expected.tradeConditions[i] = t.conditions[i];
        }
        _QXTIME when = expected.dateTime;
        if (absolute) when = Helpers::Int64ToQXTime(time.value);
        else StreamDecompressor::AddMillisToSystemTime(static_cast<unsigned int>(time.value), when);
        expected.dateTime = when;
        CheckCuts<_QXQUOTESTREAM_TRADE_UPDATE>(lookup, payload);
        _QXQUOTESTREAM_TRADE_UPDATE out;
        Require(StreamDecompressor::DecompressUpdate(lookup, payload.data(), static_cast<unsigned int>(payload.size()), out));
        // Same full-record comparison as for quotes.
        Require(std::memcmp(&expected, &out, sizeof(out)) == 0);
    }
    return 0;
}
