// The compact trade/quote update decoder and the simulated service's encoder,
// from byte strings: the worked examples, every row of the symbol tables,
// every truncation of valid updates, and random encode-then-decode.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Helpers.h"
#include "StreamCache.h"
#include "StreamDecompressor.h"
#include "StreamEncoder.h"
#include "WireFormat.h"
#include "stream_test_support.h"

namespace {

namespace cu = QuorvexProtocol::CompactUpdate;
// Raw byte buffers are used for payloads, expected encodings and encoder output alike, so
// `EXPECT_EQ` can compare them directly.
typedef std::vector<unsigned char> Bytes;
typedef StreamDecompressor SD;

using streamtest::SameSymbol;
using streamtest::WireSymbol;

// Hex-dumps every byte of the symbol struct, padding included, so a failed `SameSymbol` check
// shows exactly which byte differs. `"%02X "` writes three characters plus the terminator, which
// is why the buffer holds four.
std::string Describe(const RivuzoVavev::_SYMBOL& s) {
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&s);
    for (std::size_t i = 0; i < sizeof(s); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02X ", p[i]);
        out += hex;
    }
    return out;
}

// Zero-initialises the whole struct before setting the seven fields. Any field or padding not
// named here is then zero in every value built this way, and that lets `SameTime` compare with
// `memcmp`.
_QXTIME Time(unsigned short y, unsigned short mo, unsigned short d, unsigned short h, unsigned short mi,
             unsigned short s, unsigned short ms) {
    _QXTIME t = {};
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    t.milliseconds = ms;
    return t;
}

// Byte-for-byte equality over all fields. Hours such as 24 or 1000 compare as stored, with no
// normalisation.
bool SameTime(_QXTIME a, _QXTIME b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// A cache map of one or more symbols, matched byte for byte.
class Caches {
public:
    // Each call appends a new entry with its own `StreamCache` built from the symbol. Lookups
    // return the first match, so adding the same symbol twice leaves the second cache unreachable.
    std::shared_ptr<StreamCache> Add(const RivuzoVavev::_SYMBOL& symbol) {
        m_entries.push_back({symbol, std::make_shared<StreamCache>(symbol)});
        return m_entries.back().cache;
    }
    // Linear scan using `SameSymbol`. Each call bumps `m_lookups`, even a miss, and a miss returns
    // `nullptr`. Tests use the counter to prove whether the decoder reached the lookup step at
    // all.
    std::shared_ptr<StreamCache> operator()(const RivuzoVavev::_SYMBOL& symbol) const {
        ++m_lookups;
        for (const Entry& e : m_entries) {
            if (SameSymbol(e.symbol, symbol)) return e.cache;
        }
        return nullptr;
    }
    // Mutable because it is incremented from the const call operator, which is how the decoder
    // invokes the lookup.
    mutable int m_lookups = 0;

private:
    struct Entry {
        RivuzoVavev::_SYMBOL symbol;
        std::shared_ptr<StreamCache> cache;
    };
    std::vector<Entry> m_entries;
};

// Each payload in a heap block of exactly its size, so that a read past its
// end is caught by AddressSanitizer.
class ExactCopy {
public:
    // A zero length allocates nothing and leaves `data()` null, so empty prefixes reach the
    // decoder as a null pointer with size 0. Only the first `length` bytes of `bytes` are copied,
    // which is how truncations are built.
    ExactCopy(const Bytes& bytes, std::size_t length)
        : m_data(length ? new unsigned char[length] : nullptr), m_length(length) {
        if (length) std::memcpy(m_data.get(), bytes.data(), length);
    }
    const unsigned char* data() const { return m_data.get(); }
    // Narrowed to `unsigned int` to match the decoder's length parameter. Test payloads are far
    // below that limit.
    unsigned int size() const { return static_cast<unsigned int>(m_length); }

private:
    std::unique_ptr<unsigned char[]> m_data;
    std::size_t m_length;
};

// Every whole-update decode goes through an exact-size copy. The `Caches` object is passed as the
// lookup callable; `CacheOutlivesItsRemovalDuringDecoding` shows a lambda is accepted in the same
// place.
template <typename Record>
bool Decode(const Caches& caches, const Bytes& payload, Record& out) {
    ExactCopy copy(payload, payload.size());
    return SD::DecompressUpdate(caches, copy.data(), copy.size(), out);
}

// The worked trade: mask, two header-word bytes, 'XYZ', a 14-bit relative time of 250, price code
// 2 with mantissa 12345, and a 14-bit size of 100. `TheWorkedTradeExample` rebuilds it from those
// fields, and `HeaderOfTheTradeExample` shows the header part is 8 bytes.
const Bytes kTradeExample = {0x0C, 0x03, 0x09, 0x58, 0x59, 0x5A, 0xE9, 0x03, 0x02, 0xE5, 0xC0, 0x91, 0x01};
// Eight bytes carrying a 62-bit value. `TheWorkedTradeExample` shows the encoder produces exactly
// these bytes for 2013-01-18 09:30:15.250.
const Bytes kAbsoluteTime = {0xEB, 0xF3, 0x78, 0x09, 0x48, 0x41, 0xF7, 0x0D};

// Header bytes: mask, the word, L symbol bytes; the time is appended by the caller.
Bytes Header(unsigned char mask, unsigned int length, unsigned int country, unsigned int exchange, unsigned int type,
             const Bytes& symbolBytes) {
    // The word's two bytes are reserved after the mask and then filled by `PutU16`, so the payload
    // byte order is whatever `PutU16` writes.
    Bytes out = {mask, 0, 0};
    QuorvexProtocol::PutU16(&out[1], cu::HeaderWord(length, country, exchange, type));
    out.insert(out.end(), symbolBytes.begin(), symbolBytes.end());
    return out;
}

// ---------------------------------------------------------------- numbers and prices

TEST(StreamNumbers, WidthTagsGiveWidthAndValue) {
    // Each case pairs an exact encoding with the value and width it must decode to. The same
    // triple is also used to check the encoder's output for an explicit width.
    struct Case {
        Bytes bytes;
        unsigned long long value;
        SD::NumericType type;
    } cases[] = {
        {{0x28}, 10, SD::NumericType6Bit},
        {{0xFC}, 63, SD::NumericType6Bit},
        {{0x91, 0x01}, 100, SD::NumericType14Bit},
        {{0x82, 0x1A, 0x06, 0x00}, 100000, SD::NumericType30Bit},
        {kAbsoluteTime, 0x037DD052025E3CFAULL, SD::NumericType62Bit},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, (1ULL << 62) - 1, SD::NumericType62Bit},
    };
    // Each case is checked with a type pointer and with `nullptr`, so the optional output must not
    // change the consumed count. In these cases the little-endian bytes equal value times four
    // plus a width tag: 0x0191 = 401 = 100·4 + 1 gives 14 bits, and 0x00061A82 = 400002 = 100000·4
    // + 2 gives 30 bits.
    for (const Case& c : cases) {
        ExactCopy copy(c.bytes, c.bytes.size());
        unsigned long long value = 0;
        SD::NumericType type = SD::NumericType6Bit;
        EXPECT_EQ(c.bytes.size(), SD::BytesToNumber(copy.data(), copy.size(), value, &type));
        EXPECT_EQ(c.value, value);
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.bytes.size(), SD::BytesToNumber(copy.data(), copy.size(), value, nullptr));
        // Every shorter input is too short and leaves the outputs alone.
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            // A length of 0 passes a null pointer. The decoder must return 0 before touching it,
            // and must not write a partial value into `untouched`.
            ExactCopy cut(c.bytes, n);
            unsigned long long untouched = 77;
            EXPECT_EQ(0u, SD::BytesToNumber(cut.data(), n, untouched, &type)) << n;
            EXPECT_EQ(77u, untouched);
        }
        // With the width forced, the encoder must reproduce the case bytes exactly, including 63
        // in one byte and 100 in two.
        Bytes encoded;
        sim::StreamEncoder::AppendNumber(encoded, c.value, c.type);
        EXPECT_EQ(c.bytes, encoded);
    }
}

// Each pair sits on a width boundary: 63/64, 16383/16384 and 2^30−1/2^30. The cases show widths of
// 1, 2, 4 and 8 bytes holding 6, 14, 30 and 62 bits.
TEST(StreamNumbers, EncoderPicksTheNarrowestWidth) {
    const struct {
        unsigned long long value;
        std::size_t width;
    } cases[] = {{0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {(1ULL << 30) - 1, 4}, {1ULL << 30, 8}};
    for (const auto& c : cases) {
        Bytes out;
        sim::StreamEncoder::AppendNumber(out, c.value);
        ASSERT_EQ(c.width, out.size()) << c.value;
        unsigned long long back = 0;
        EXPECT_EQ(c.width, SD::BytesToNumber(out.data(), out.size(), back, nullptr));
        EXPECT_EQ(c.value, back);
    }
}

// Every case uses mantissa 12345 and varies only the code byte. Per these rows, code 2 gives
// 123.45 at precision 2, and code 22 gives the same digits negated. Codes 12 and 35 give 0.0 with
// precisions 12 and 15. Code 0 keeps 12345 at precision 0, and code 29 gives −12345e−9 at
// precision 9.
TEST(StreamPrices, CodesFollowTheWirePriceRule) {
    const struct {
        unsigned char code;
        double price;
        unsigned char precision;
    } cases[] = {{2, 123.45, 2}, {22, -123.45, 2}, {12, 0.0, 12}, {0, 12345.0, 0}, {35, 0.0, 15}, {29, -12345e-9, 9}};
    for (const auto& c : cases) {
        Bytes bytes = {c.code, 0xE5, 0xC0};  // mantissa 12345, width tag 1
        ExactCopy copy(bytes, bytes.size());
        _QXPRICE price = {};
        EXPECT_EQ(3u, SD::BytesToPrice(copy.data(), copy.size(), price));
        EXPECT_DOUBLE_EQ(c.price, price.price) << int(c.code);
        EXPECT_EQ(c.precision, price.precision) << int(c.code);
        // The code byte, the first mantissa byte and the second are each cut off in turn. Every
        // prefix must be rejected with 0 consumed.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            ExactCopy cut(bytes, n);
            EXPECT_EQ(0u, SD::BytesToPrice(cut.data(), n, price));
        }
    }
}

// 2^32 + 12345 needs the 8-byte width, so 1 code byte plus 8 number bytes are consumed, 9 in all.
// The price still equals 123.45, showing only the low 32 bits of the mantissa reach the price.
TEST(StreamPrices, MantissaKeepsItsLow32Bits) {
    Bytes bytes = {2};
    sim::StreamEncoder::AppendNumber(bytes, (1ULL << 32) + 12345);
    _QXPRICE price = {};
    EXPECT_EQ(9u, SD::BytesToPrice(bytes.data(), bytes.size(), price));
    EXPECT_DOUBLE_EQ(123.45, price.price);
}

// ---------------------------------------------------------------- time

TEST(StreamTime, MillisecondsAddToTheTimeOfDayOnly) {
    // 23:59:59.900 plus 200 ms gives hour 24 on the same date. The day is never rolled over.
    _QXTIME t = Time(2013, 1, 18, 23, 59, 59, 900);
    SD::AddMillisToSystemTime(200, t);
    EXPECT_TRUE(SameTime(Time(2013, 1, 18, 24, 0, 0, 100), t));

    // An all-zero time simply gains 5000 ms as 5 seconds. This is the state of a freshly built
    // cache.
    _QXTIME zero = {};
    SD::AddMillisToSystemTime(5000, zero);
    EXPECT_TRUE(SameTime(Time(0, 0, 0, 0, 0, 5, 0), zero));

    // The function returns a reference to its argument, so a call can be chained.
    _QXTIME morning = Time(2013, 1, 18, 9, 30, 15, 0);
    EXPECT_EQ(&morning, &SD::AddMillisToSystemTime(250, morning));
    EXPECT_TRUE(SameTime(Time(2013, 1, 18, 9, 30, 15, 250), morning));

    // Unsigned 32-bit arithmetic: past 2^32 ms the time of day wraps.
    _QXTIME late = Time(1, 2, 3, 1000, 0, 0, 0);  // 3,600,000,000 ms
    // 1000 hours is 3,600,000,000 ms, and adding 700,000,000 gives 4,300,000,000. That wraps to
    // 5,032,704 ms, which is 1 h 23 min 52.704 s.
    SD::AddMillisToSystemTime(700000000u, late);  // 4,300,000,000 - 2^32 = 5,032,704 ms
    EXPECT_TRUE(SameTime(Time(1, 2, 3, 1, 23, 52, 704), late));
}

// ---------------------------------------------------------------- whole updates

class StreamUpdate : public ::testing::Test {
protected:
    // 'XYZ' with type 'S', exchange 'N' and country 'U' is the symbol the `Header(..., 3, 0, 9, 0,
    // ...)` payloads below decode to. The `EveryRow` tables give 'S' for type 0, 'N' for general
    // index 9 and 'U' for country 0.
    void SetUp() override {
        xyz = WireSymbol("XYZ", 'S', 'N', 'U');
        cache = caches.Add(xyz);
    }
    RivuzoVavev::_SYMBOL xyz;
    Caches caches;
    std::shared_ptr<StreamCache> cache;
};

// Flags, exchange and conditions are set only in the cache, and the example's mask carries just
// price and size. Their appearance in the output proves unsent fields come from the cached record.
TEST_F(StreamUpdate, TradeExampleCompletesTheCachedRecord) {
    cache->m_tradeUpdate.dateTime = Time(2013, 1, 18, 9, 30, 15, 0);
    cache->m_tradeUpdate.flags = 0xA1B2C3D4;
    cache->m_tradeUpdate.lastExchange = 'Q';
    cache->m_tradeUpdate.tradeConditions[2] = 7;
    _QXQUOTESTREAM_TRADE_UPDATE out = {};
    ASSERT_TRUE(Decode(caches, kTradeExample, out));
    // The unary plus turns bit-field or packed members into plain values that `EXPECT_EQ` can take
    // by reference.
    EXPECT_DOUBLE_EQ(123.45, +(out.lastPrice.price));
    EXPECT_EQ(2, +(out.lastPrice.precision));
    EXPECT_EQ(100u, +(out.lastSize));
    // Cached 09:30:15.000 plus the example's relative 250 ms.
    EXPECT_TRUE(SameTime(Time(2013, 1, 18, 9, 30, 15, 250), out.dateTime));
    EXPECT_EQ(0xA1B2C3D4u, +(out.flags));
    EXPECT_EQ(unsigned('Q'), +(out.lastExchange));
    EXPECT_EQ(7u, +(out.tradeConditions[2]));
    // The symbol is the subscription's own; the cache holds what was delivered.
    _QXSYMBOL expected;
    Helpers::ConvertSymbol(xyz, expected);
    EXPECT_EQ(0, std::memcmp(&expected, &out.symbol, sizeof(expected)));
    // After a successful decode the cache holds exactly the delivered record, so the next update
    // starts from it.
    EXPECT_EQ(0, std::memcmp(&out, &cache->m_tradeUpdate, sizeof(out)));
    // The quote record is not touched by a trade.
    _QXQUOTESTREAM_QUOTE_UPDATE fresh = {};
    fresh.symbol = expected;
    // The quote record must still equal its construction state, zeros plus the symbol.
    EXPECT_EQ(0, std::memcmp(&fresh, &cache->m_quoteUpdate, sizeof(fresh)));
}

// The header is the mask, the word, the three symbol bytes and a two-byte time, 8 bytes in all.
// The time value comes back raw as 250 with its width, not yet applied to any date.
TEST_F(StreamUpdate, HeaderOfTheTradeExample) {
    RivuzoVavev::_SYMBOL symbol;
    std::memset(&symbol, 0, sizeof(symbol));
    unsigned long long time = 0;
    SD::NumericType type = SD::NumericType62Bit;
    unsigned char mask = 0;
    EXPECT_EQ(8u, SD::BytesToHeader(kTradeExample.data(), kTradeExample.size(), symbol, time, type, mask));
    EXPECT_TRUE(SameSymbol(xyz, symbol)) << Describe(symbol);
    EXPECT_EQ(250u, time);
    EXPECT_EQ(SD::NumericType14Bit, type);
    EXPECT_EQ(0x0C, mask);
}

// Mask 0 sends no fields, only the time. The 1999 value in the cache must be fully replaced by the
// absolute time's date and time.
TEST_F(StreamUpdate, AbsoluteTimeReplacesDateAndTime) {
    cache->m_tradeUpdate.dateTime = Time(1999, 9, 9, 9, 9, 9, 9);
    Bytes payload = Header(0, 3, 0, 9, 0, {'X', 'Y', 'Z'});
    payload.insert(payload.end(), kAbsoluteTime.begin(), kAbsoluteTime.end());
    _QXQUOTESTREAM_TRADE_UPDATE out = {};
    ASSERT_TRUE(Decode(caches, payload, out));
    EXPECT_TRUE(SameTime(Time(2013, 1, 18, 9, 30, 15, 250), out.dateTime));

    // A packed time whose tag bits are not 3 zeroes the time.
    Bytes untagged = Header(0, 3, 0, 9, 0, {'X', 'Y', 'Z'});
    // Same header, but the 62-bit value differs from `kAbsoluteTime` in its top bits. That must
    // decode to an all-zero time, not an error and not the cached 1999 time.
    sim::StreamEncoder::AppendNumber(untagged, 0x017DD052025E3CFAULL, cu::kAbsoluteTimeTag);
    _QXQUOTESTREAM_QUOTE_UPDATE quote = {};
    cache->m_quoteUpdate.dateTime = Time(1999, 9, 9, 9, 9, 9, 9);
    ASSERT_TRUE(Decode(caches, untagged, quote));
    EXPECT_TRUE(SameTime(_QXTIME{}, quote.dateTime));
}

// The cache's time starts all zero, so a relative 5000 ms yields 00:00:05.000 with year, month and
// day all 0.
TEST_F(StreamUpdate, FreshCacheWithRelativeTimeCountsFromZero) {
    Bytes payload = Header(0, 3, 0, 9, 0, {'X', 'Y', 'Z'});
    sim::StreamEncoder::AppendNumber(payload, 5000);
    _QXQUOTESTREAM_QUOTE_UPDATE out = {};
    ASSERT_TRUE(Decode(caches, payload, out));
    EXPECT_TRUE(SameTime(Time(0, 0, 0, 0, 0, 5, 0), out.dateTime));
}

// The whole-update path uses the same arithmetic as `AddMillisToSystemTime`: the hour reaches 24
// and the date stays.
TEST_F(StreamUpdate, RelativeTimePastMidnightKeepsTheDate) {
    cache->m_quoteUpdate.dateTime = Time(2013, 1, 18, 23, 59, 59, 900);
    Bytes payload = Header(0, 3, 0, 9, 0, {'X', 'Y', 'Z'});
    sim::StreamEncoder::AppendNumber(payload, 200);
    _QXQUOTESTREAM_QUOTE_UPDATE out = {};
    ASSERT_TRUE(Decode(caches, payload, out));
    EXPECT_TRUE(SameTime(Time(2013, 1, 18, 24, 0, 0, 100), out.dateTime));
}

// All four cached conditions start at 9, so any that survive would show up as 9.
TEST_F(StreamUpdate, TradeConditionBits) {
    const Bytes head = Header(0, 3, 0, 9, 0, {'X', 'Y', 'Z'});
    for (unsigned int i = 0; i < 4; ++i) cache->m_tradeUpdate.tradeConditions[i] = 9;

    Bytes one = head;
    // The single-condition bit reads one byte into slot 0 and clears slots 1–3 rather than keeping
    // the cached 9s.
    one[0] = cu::TradeBit::kCondition;
    one.insert(one.end(), {0x00, 0x41});  // time 0, condition 'A'
    _QXQUOTESTREAM_TRADE_UPDATE out = {};
    ASSERT_TRUE(Decode(caches, one, out));
    EXPECT_EQ(0x41u, +(out.tradeConditions[0]));
    EXPECT_EQ(0u, +(out.tradeConditions[1]));
    EXPECT_EQ(0u, +(out.tradeConditions[2]));
    EXPECT_EQ(0u, +(out.tradeConditions[3]));

    Bytes both = head;
    // With both condition bits set, one byte is read for the single form and then four for the
    // full form. The four overwrite all slots, so 0x41 is lost.
    both[0] = cu::TradeBit::kCondition | cu::TradeBit::kConditions;
    both.insert(both.end(), {0x00, 0x41, 0x42, 0x43, 0x44, 0xC5});  // five bytes, the last four win
    ASSERT_TRUE(Decode(caches, both, out));
    EXPECT_EQ(0x42u, +(out.tradeConditions[0]));
    EXPECT_EQ(0x43u, +(out.tradeConditions[1]));
    EXPECT_EQ(0x44u, +(out.tradeConditions[2]));
    EXPECT_EQ(0xC5u, +(out.tradeConditions[3]));  // widened without sign
    // Dropping the last byte leaves four of the five condition bytes, so the update must be
    // rejected.
    both.pop_back();                          // one byte short of the five
    EXPECT_FALSE(Decode(caches, both, out));
}

// Mask bits 0x40 and 0x80 read no field. The payload ends right after the one-byte time, and
// decoding still succeeds with the cached sizes kept.
TEST_F(StreamUpdate, BitsWithoutFieldsConsumeNothing) {
    cache->m_tradeUpdate.lastSize = 5;
    cache->m_quoteUpdate.bidSize = 6;
    Bytes trade = Header(0x40 | 0x80, 3, 0, 9, 0, {'X', 'Y', 'Z'});
    // 0x28 is 10 in the one-byte width, applied to the fresh cache's zero time.
    trade.push_back(0x28);  // 10 ms, and nothing after it
    _QXQUOTESTREAM_TRADE_UPDATE t = {};
    ASSERT_TRUE(Decode(caches, trade, t));
    EXPECT_EQ(5u, +(t.lastSize));
    EXPECT_TRUE(SameTime(Time(0, 0, 0, 0, 0, 0, 10), t.dateTime));

    Bytes quote = Header(0x80, 3, 0, 9, 0, {'X', 'Y', 'Z'});
    quote.push_back(0x28);
    _QXQUOTESTREAM_QUOTE_UPDATE q = {};
    ASSERT_TRUE(Decode(caches, quote, q));
    EXPECT_EQ(6u, +(q.bidSize));
    EXPECT_TRUE(SameTime(Time(0, 0, 0, 0, 0, 0, 10), q.dateTime));
}

TEST_F(StreamUpdate, EveryQuoteFieldInItsPlace) {
    // `kCarried` selects every quote field. The bytes below show their wire order: condition, bid
    // exchange, ask exchange, bid price, ask price, bid size, ask size.
    Bytes payload = Header(cu::QuoteBit::kCarried, 3, 0, 9, 0, {'X', 'Y', 'Z'});
    payload.push_back(0x00);                                  // time +0
    payload.insert(payload.end(), {'R', 'P', 0xF0});          // condition, bid and ask exchange
    payload.insert(payload.end(), {2, 0xE5, 0xC0});           // bid 123.45
    // Code 22 with mantissa 10 gives −0.10 at precision 2, the same sign rule as in
    // `CodesFollowTheWirePriceRule`.
    payload.insert(payload.end(), {22, 0x28});                // ask -0.10
    payload.insert(payload.end(), {0x82, 0x1A, 0x06, 0x00});  // bid size 100000
    payload.insert(payload.end(), {0x91, 0x01});              // ask size 100
    _QXQUOTESTREAM_QUOTE_UPDATE out = {};
    ASSERT_TRUE(Decode(caches, payload, out));
    EXPECT_EQ(unsigned('R'), +(out.quoteCondition));
    EXPECT_EQ(unsigned('P'), +(out.bidExchange));
    EXPECT_EQ(0xF0u, +(out.askExchange));
    EXPECT_DOUBLE_EQ(123.45, +(out.bidPrice.price));
    EXPECT_DOUBLE_EQ(-0.10, +(out.askPrice.price));
    EXPECT_EQ(2, +(out.askPrice.precision));
    EXPECT_EQ(100000u, +(out.bidSize));
    EXPECT_EQ(100u, +(out.askSize));
}

// The same bytes as `kTradeExample` with 'ABC' as the symbol. The single lookup misses, the update
// is dropped, and the caller's zeroed record is left as it was.
TEST_F(StreamUpdate, UnsubscribedSymbolIsDroppedAndOutputStaysAsZeroed) {
    const Bytes other = {0x0C, 0x03, 0x09, 'A', 'B', 'C', 0xE9, 0x03, 0x02, 0xE5, 0xC0, 0x91, 0x01};
    _QXQUOTESTREAM_TRADE_UPDATE out;
    std::memset(&out, 0, sizeof(out));
    EXPECT_FALSE(Decode(caches, other, out));
    const _QXQUOTESTREAM_TRADE_UPDATE zero = {};
    EXPECT_EQ(0, std::memcmp(&zero, &out, sizeof(out)));
    EXPECT_EQ(1, caches.m_lookups);
}

// The lambda moves the fixture's pointer out, so the handle it returns is the last owner.
// Resetting `caches` first removes the other owner before decoding starts.
TEST_F(StreamUpdate, CacheOutlivesItsRemovalDuringDecoding) {
    // The lookup's handle keeps the cache alive while the update is applied.
    std::weak_ptr<StreamCache> watch = cache;
    auto onlyHandle = [this](const RivuzoVavev::_SYMBOL&) {
        std::shared_ptr<StreamCache> handed = std::move(cache);
        return handed;
    };
    caches = Caches();
    _QXQUOTESTREAM_TRADE_UPDATE out = {};
    ExactCopy copy(kTradeExample, kTradeExample.size());
    EXPECT_TRUE(SD::DecompressUpdate(onlyHandle, copy.data(), copy.size(), out));
    EXPECT_EQ(100u, +(out.lastSize));
    // The cache dies once `DecompressUpdate` drops its handle. The decoder therefore held the
    // cache only through the returned pointer while writing to it.
    EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------- malformed updates

TEST_F(StreamUpdate, SymbolLengthAbove14IsMalformed) {
    // Each length from 15 to 31 is written in the header word with that many symbol bytes and a
    // time, so only the length value makes the header invalid.
    for (unsigned int length = 15; length <= 31; ++length) {
        Bytes payload = Header(0, length, 0, 9, 0, Bytes(length, 'X'));
        payload.push_back(0x00);
        RivuzoVavev::_SYMBOL symbol;
        std::memset(&symbol, 0, sizeof(symbol));
        unsigned long long time = 0;
        SD::NumericType type;
        unsigned char mask = 0;
        ExactCopy copy(payload, payload.size());
        // A rejected header consumes 0 bytes and leaves the symbol output as it was, still all
        // zero.
        EXPECT_EQ(0u, SD::BytesToHeader(copy.data(), copy.size(), symbol, time, type, mask)) << length;
        EXPECT_TRUE(SameSymbol(RivuzoVavev::_SYMBOL{}, symbol));
        _QXQUOTESTREAM_TRADE_UPDATE out = {};
        EXPECT_FALSE(Decode(caches, payload, out));
    }
    // No lookup was made for any length, so malformed headers are rejected before the cache is
    // consulted.
    EXPECT_EQ(0, caches.m_lookups);
}

// Every cut of a valid update is dropped: no over-read, cache and output
// left alone.
template <typename Record>
void ExpectEveryTruncationDropped(Caches& caches, StreamCache& cache, const Bytes& payload) {
    // Snapshots of both records are taken before the loop. Every failed prefix is compared against
    // the state the cache had before this call.
    const StreamCache* before = &cache;
    _QXQUOTESTREAM_TRADE_UPDATE tradeBefore = before->m_tradeUpdate;
    _QXQUOTESTREAM_QUOTE_UPDATE quoteBefore = before->m_quoteUpdate;
    for (std::size_t n = 0; n < payload.size(); ++n) {
        ExactCopy cut(payload, n);
        Record out;
        // The output is filled with 0xAB, so any partial write by a failing decode shows up in the
        // comparison below.
        std::memset(&out, 0xAB, sizeof(out));
        EXPECT_FALSE(SD::DecompressUpdate(caches, cut.data(), cut.size(), out)) << n;
        unsigned char marker[sizeof(Record)];
        std::memset(marker, 0xAB, sizeof(marker));
        EXPECT_EQ(0, std::memcmp(marker, &out, sizeof(out))) << n;
        EXPECT_EQ(0, std::memcmp(&tradeBefore, &cache.m_tradeUpdate, sizeof(tradeBefore))) << n;
        EXPECT_EQ(0, std::memcmp(&quoteBefore, &cache.m_quoteUpdate, sizeof(quoteBefore))) << n;
    }
    // The full payload is decoded last so it is accepted. This success changes the cache, and
    // later calls on the same cache start from that state.
    Record out = {};
    ExactCopy whole(payload, payload.size());
    EXPECT_TRUE(SD::DecompressUpdate(caches, whole.data(), whole.size(), out));
}

TEST(StreamMalformed, EveryTruncatedLengthIsDropped) {
    // The widest updates: a 14-byte symbol, an absolute time, every field at
    // its widest.
    const RivuzoVavev::_SYMBOL full = WireSymbol("ABCDEFGHIJK", 'W', 'e', 'q');
    Caches caches;
    std::shared_ptr<StreamCache> cache = caches.Add(full);
    std::vector<unsigned char> symbol;
    ASSERT_TRUE(sim::StreamEncoder::EncodeSymbol(full, symbol));
    ASSERT_EQ(2u + 14u, symbol.size());
    sim::StreamTrade trade;
    trade.flags = 1;
    // A mantissa of 0xFFFFFFFF exceeds 30 bits and 2^40 exceeds 30 bits. Both therefore take the
    // 8-byte width, and mask 0xFF sends every field, which yields the size constants checked
    // below.
    trade.price = 0xFFFFFFFF;
    trade.size = 1ULL << 40;
    sim::StreamQuote quote;
    quote.bid = quote.ask = 0xFFFFFFFF;
    quote.bidSize = quote.askSize = 1ULL << 40;
    const sim::StreamTime time = sim::StreamTime::Absolute(0x037DD052025E3CFAULL);

    Bytes widestTrade, widestQuote, example = kTradeExample;
    sim::StreamEncoder::AppendTrade(widestTrade, symbol, 0xFF, time, trade);
    sim::StreamEncoder::AppendQuote(widestQuote, symbol, 0xFF, time, quote);
    EXPECT_EQ(cu::kMaxTradeUpdateSize, widestTrade.size());
    EXPECT_EQ(cu::kMaxQuoteUpdateSize, widestQuote.size());
    ExpectEveryTruncationDropped<_QXQUOTESTREAM_TRADE_UPDATE>(caches, *cache, widestTrade);
    ExpectEveryTruncationDropped<_QXQUOTESTREAM_QUOTE_UPDATE>(caches, *cache, widestQuote);

    // The worked trade needs its own 'XYZ' cache. Adding it to the same map also checks that the
    // lookup picks the right entry.
    std::shared_ptr<StreamCache> xyz = caches.Add(WireSymbol("XYZ", 'S', 'N', 'U'));
    ExpectEveryTruncationDropped<_QXQUOTESTREAM_TRADE_UPDATE>(caches, *xyz, example);
}

TEST(StreamMalformed, NullPayloadIsDropped) {
    Caches caches;
    caches.Add(WireSymbol("", 0, ' ', 0));
    _QXQUOTESTREAM_QUOTE_UPDATE out = {};
    // Both a zero and a nonzero length with a null pointer must be rejected, and so must the
    // header reader alone.
    EXPECT_FALSE(SD::DecompressUpdate(caches, nullptr, 0, out));
    EXPECT_FALSE(SD::DecompressUpdate(caches, nullptr, 100, out));
    SD::UpdateHeader header;
    EXPECT_FALSE(SD::ReadHeader(nullptr, 100, header));
}

// ---------------------------------------------------------------- symbol tables

struct HeaderCase {
    // `name` tags failures. The numeric fields feed `HeaderWord`, `symbolBytes` follows the word,
    // and `expected` is the decoded symbol. `EveryRow` leaves `expected` empty and reads single
    // fields from the result.
    const char* name;
    unsigned int length, country, exchange, type;
    Bytes symbolBytes;
    RivuzoVavev::_SYMBOL expected;
};

// Mask 0 plus a one-byte time after the symbol. `header.length` must equal the whole payload, so
// the count includes mask, word, symbol and time.
RivuzoVavev::_SYMBOL Decoded(const HeaderCase& c) {
    Bytes payload = Header(0, c.length, c.country, c.exchange, c.type, c.symbolBytes);
    payload.push_back(0x00);
    ExactCopy copy(payload, payload.size());
    SD::UpdateHeader header;
    EXPECT_TRUE(SD::ReadHeader(copy.data(), copy.size(), header)) << c.name;
    EXPECT_EQ(payload.size(), header.length) << c.name;
    return header.symbol;
}

TEST(StreamSymbolTables, WorkedExamples) {
    const Bytes xyz = {'X', 'Y', 'Z'};
    // 14 bytes whose last three are type 'B', exchange 'K', and a country byte.
    auto fourteen = [](unsigned char country) {
        // Eleven name bytes, then 'B' in the twelfth place, 'K' in the thirteenth and the country
        // byte fourteenth. The type-6, unchanged-exchange and country-5 cases read those trailing
        // bytes.
        Bytes b = {'L', 'O', 'N', 'G', 'S', 'Y', 'M', 'B', 'O', 'L', 'S', 'B', 'K', country};
        return b;
    };
    // Each row pins one table entry or copy rule to its expected symbol. Symbols shorter than a
    // copied position get 0 or the table value instead, as in the "short" rows against their
    // 14-byte twins.
    const HeaderCase cases[] = {
        {"option table", 3, 0, 5, 2, xyz, WireSymbol("XYZ", 'O', 'O', 'U')},
        {"general table", 3, 0, 5, 0, xyz, WireSymbol("XYZ", 'S', 'I', 'U')},
        {"option index 12", 3, 0, 12, 2, xyz, WireSymbol("XYZ", 'O', 0, 'U')},
        {"stock index 21", 3, 0, 21, 0, xyz, WireSymbol("XYZ", 'S', 0, 'U')},
        {"international F", 3, 1, 0, 0, xyz, WireSymbol("XYZ", 'S', 'F', 'I')},
        {"international 3", 3, 1, 3, 0, xyz, WireSymbol("XYZ", 'S', 0, 'I')},
        {"canada", 3, 2, 9, 0, xyz, WireSymbol("XYZ", 'S', ' ', 'C')},
        {"country 5 short", 3, 5, 9, 0, xyz, WireSymbol("XYZ", 'S', ' ', 0)},
        {"country 5 byte U", 14, 5, 9, 0, fourteen('U'), WireSymbol("LONGSYMBOLS", 'S', 'N', 'U')},
        {"country 5 byte I idx 0", 14, 5, 0, 0, fourteen('I'), WireSymbol("LONGSYMBOLS", 'S', 'F', 'I')},
        {"country 5 byte I idx 2", 14, 5, 2, 0, fourteen('I'), WireSymbol("LONGSYMBOLS", 'S', 'K', 'I')},
        {"country 5 byte C", 14, 5, 2, 0, fourteen('C'), WireSymbol("LONGSYMBOLS", 'S', ' ', 'C')},
        {"country 5 byte 0", 14, 5, 2, 0, fourteen(0), WireSymbol("LONGSYMBOLS", 'S', ' ', 0)},
        {"country 5 byte 1", 14, 5, 2, 0, fourteen(1), WireSymbol("LONGSYMBOLS", 'S', 'T', 1)},
        {"country 5 byte 2", 14, 5, 2, 0, fourteen(2), WireSymbol("LONGSYMBOLS", 'S', 'V', 2)},
        {"country 5 byte G", 14, 5, 2, 0, fourteen('G'), WireSymbol("LONGSYMBOLS", 'S', 'K', 'G')},
        {"type 6 short", 3, 0, 9, 6, xyz, WireSymbol("XYZ", 0, 'N', 'U')},
        {"type 6 copied", 14, 0, 9, 6, fourteen('U'), WireSymbol("LONGSYMBOLS", 'B', 'N', 'U')},
        {"type 7 of 12 bytes", 12, 0, 9, 7, Bytes{'A', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'Q'}, WireSymbol("A", 'Q', 'N', 'U')},
        {"unchanged exchange short", 3, 0, 31, 0, xyz, WireSymbol("XYZ", 'S', 0, 'U')},
        {"unchanged exchange copied", 13, 0, 31, 0, Bytes{'L', 'O', 'N', 'G', 'S', 'Y', 'M', 'B', 'O', 'L', 'S', 'B', 'K'},
         WireSymbol("LONGSYMBOLS", 'S', 'K', 'U')},
        {"empty symbol", 0, 3, 0, 0, Bytes{}, WireSymbol("", 'S', ' ', 0)},
        // Under country byte 'U' the exchange rule looks at the decoded type.
        {"country 5 byte U option", 14, 5, 5, 2, fourteen('U'), WireSymbol("LONGSYMBOLS", 'O', 'O', 'U')},
    };
    // `Describe` prints the decoded bytes so a table mismatch can be traced to the exact field.
    for (const HeaderCase& c : cases) {
        const RivuzoVavev::_SYMBOL got = Decoded(c);
        EXPECT_TRUE(SameSymbol(c.expected, got)) << c.name << ": " << Describe(got);
    }
}

TEST(StreamSymbolTables, EveryRow) {
    // The type table has five entries, the general exchange table 21 and the option table 12.
    // `kGeneral[15]` is the lower-case 'u' checked at the end.
    const char kTypes[] = {'S', 'I', 'O', 'B', 'C'};
    const char kGeneral[] = "ABCDEIJKMNPQSTUuWXYZ ";
    const char kOption[] = "ABCINOQTWXZ ";
    const Bytes xyz = {'X', 'Y', 'Z'};
    // Symbol type: every index, with the type byte not reached (0) and reached ('q').
    for (unsigned int type = 0; type < 8; ++type) {
        // Type indexes 5–7 have no table entry. With a 3-byte symbol they give 0; with a 12-byte
        // symbol they copy the twelfth byte, here 'q'.
        const unsigned char fixed = type < 5 ? static_cast<unsigned char>(kTypes[type]) : 0;
        // Country index 2 is used here because it fixes the exchange to blank, so only the type
        // varies between rows.
        EXPECT_EQ(fixed, Decoded({"type", 3, 2, 0, type, xyz, {}}).symbolType) << type;
        const Bytes reached = {'X', 'Y', 'Z', 0, 0, 0, 0, 0, 0, 0, 0, 'q'};
        const unsigned char copied = type < 5 ? static_cast<unsigned char>(kTypes[type]) : 'q';
        EXPECT_EQ(copied, Decoded({"type", 12, 2, 0, type, reached, {}}).symbolType) << type;
    }
    // Exchange under country index 0, every index, both tables.
    for (unsigned int exchange = 0; exchange < 32; ++exchange) {
        // Indexes past each table's end give exchange 0. The string terminator is never read
        // because the index is checked before indexing.
        const unsigned char general = exchange < 21 ? static_cast<unsigned char>(kGeneral[exchange]) : 0;
        const unsigned char option = exchange < 12 ? static_cast<unsigned char>(kOption[exchange]) : 0;
        const RivuzoVavev::_SYMBOL stock = Decoded({"general", 3, 0, exchange, 0, xyz, {}});
        EXPECT_EQ(general, stock.exchangeType) << exchange;
        EXPECT_EQ('U', stock.countryType);
        EXPECT_EQ(option, Decoded({"option", 3, 0, exchange, 2, xyz, {}}).exchangeType) << exchange;
        // International: 'F' for index 0 only; Canada: blank whatever the index.
        EXPECT_EQ(exchange == 0 ? 'F' : 0, Decoded({"intl", 3, 1, exchange, 0, xyz, {}}).exchangeType) << exchange;
        EXPECT_EQ(' ', Decoded({"canada", 3, 2, exchange, 0, xyz, {}}).exchangeType) << exchange;
        // Country indexes 3–7 with a 3-byte symbol all decode to country 0 and a blank exchange,
        // whatever the exchange index.
        for (unsigned int country = 3; country < 8; ++country) {
            const RivuzoVavev::_SYMBOL s = Decoded({"unchanged", 3, country, exchange, 0, xyz, {}});
            EXPECT_EQ(0, s.countryType);
            EXPECT_EQ(' ', s.exchangeType);
        }
    }
    EXPECT_EQ('u', Decoded({"lower-case u", 3, 0, 15, 0, xyz, {}}).exchangeType);
}

// ---------------------------------------------------------------- the service's encoder

TEST(StreamEncoderBytes, TheWorkedTradeExample) {
    // The worked example is built from fields, so the encoder and the decoder tests share one
    // fixed byte string.
    std::vector<unsigned char> symbol;
    ASSERT_TRUE(sim::StreamEncoder::EncodeSymbol(WireSymbol("XYZ", 'S', 'N', 'U'), symbol));
    sim::StreamTrade trade;
    trade.price = 12345;
    trade.priceCode = 2;
    trade.size = 100;
    Bytes out;
    sim::StreamEncoder::AppendTrade(out, symbol, cu::TradeBit::kPrice | cu::TradeBit::kSize,
                                    sim::StreamTime::Relative(250), trade);
    EXPECT_EQ(kTradeExample, out);

    Bytes time;
    const _QXTIME t = Time(2013, 1, 18, 9, 30, 15, 250);
    // `kAbsoluteTime` is tied to this date here, and `AbsoluteTimeReplacesDateAndTime` depends on
    // that.
    sim::StreamEncoder::AppendTime(time, sim::StreamTime::Absolute(Helpers::QXTimeToInt64(t)));
    EXPECT_EQ(kAbsoluteTime, time);
}

// Each symbol must be sent with the smallest L that still decodes back to it. Per these rows, L is
// 3 when type, exchange and country all come from tables; 12, 13 or 14 when the type, exchange or
// country byte must be copied; and otherwise the name length.
TEST(StreamEncoderBytes, SymbolsAreSentShortestAndDecodeExactly) {
    const struct {
        RivuzoVavev::_SYMBOL symbol;
        std::size_t length;  // L the encoder should pick
    } cases[] = {
        {WireSymbol("XYZ", 'S', 'N', 'U'), 3},
        {WireSymbol("XYZ", 'S', 'R', 'U'), 13},   // not in the general table: copied
        {WireSymbol("XYZ", 'O', 'N', 'U'), 3},    // in the option table too
        {WireSymbol("XYZ", 'O', 'D', 'U'), 13},   // only in the general table
        {WireSymbol("XYZ", 'S', 'F', 'I'), 3},
        {WireSymbol("XYZ", 'S', 'Q', 'I'), 13},
        {WireSymbol("XYZ", 'S', 0, 'I'), 3},
        {WireSymbol("XYZ", 'S', ' ', 'C'), 3},
        {WireSymbol("XYZ", 'S', ' ', 0), 3},
        {WireSymbol("XYZ", 'S', 'T', 1), 14},
        {WireSymbol("XYZ", 'S', 'K', 'G'), 14},
        {WireSymbol("XYZ", 'S', 0, 'G'), 14},
        {WireSymbol("XYZ", 'Z', 'N', 'U'), 12},   // type outside the table
        {WireSymbol("XYZ", 0, 'N', 'U'), 3},
        {WireSymbol("ABCDEFGHIJK", 'S', 'N', 'U'), 11},
        {WireSymbol("", 'S', 'N', 'U'), 0},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> encoded;
        ASSERT_TRUE(sim::StreamEncoder::EncodeSymbol(c.symbol, encoded)) << Describe(c.symbol);
        EXPECT_EQ(2 + c.length, encoded.size()) << Describe(c.symbol);
        // The header reader is given mask 0, the encoded word and symbol, and a one-byte time, the
        // same layout that `Decoded` builds.
        Bytes payload = {0};
        payload.insert(payload.end(), encoded.begin(), encoded.end());
        payload.push_back(0);
        SD::UpdateHeader header;
        ASSERT_TRUE(SD::ReadHeader(payload.data(), payload.size(), header));
        EXPECT_TRUE(SameSymbol(c.symbol, header.symbol)) << Describe(c.symbol) << "-> " << Describe(header.symbol);
    }
    // Forced exchanges: these byte combinations have no header.
    std::vector<unsigned char> encoded;
    // `EncodeSymbol` returns false for these three combinations. None of the tables above decodes
    // to them, so no L can carry them.
    EXPECT_FALSE(sim::StreamEncoder::EncodeSymbol(WireSymbol("XYZ", 'S', 'N', 'C'), encoded));
    EXPECT_FALSE(sim::StreamEncoder::EncodeSymbol(WireSymbol("XYZ", 'S', 0, 0), encoded));
    EXPECT_FALSE(sim::StreamEncoder::EncodeSymbol(WireSymbol("XYZ", 'S', 'N', 2), encoded));
}

// Random states and masks, encoded by the service and decoded by the
// library, against a model of what the record must hold.
TEST(StreamRoundTrip, RandomUpdatesDecodeToTheEncodedState) {
    // A fixed seed makes every failing round and step reproducible from the printed indexes.
    std::mt19937_64 random(20130118);
    auto byte = [&random] { return static_cast<unsigned char>(random()); };
    auto number = [&random] {
        const unsigned int bits[] = {6, 14, 30, 32, 62};
        // Masking to 6, 14, 30, 32 or 62 bits spreads values across every encoded width, including
        // the 32-bit mantissa limit.
        return random() & ((1ULL << bits[random() % 5]) - 1);
    };
    unsigned int symbolsTried = 0;
    for (int round = 0; round < 300; ++round) {
        RivuzoVavev::_SYMBOL symbol;
        unsigned char* raw = reinterpret_cast<unsigned char*>(&symbol);
        // Roughly a third of the symbol bytes are zero, so short names and zero type, exchange and
        // country bytes occur often.
        for (std::size_t i = 0; i < sizeof(symbol); ++i) raw[i] = random() % 3 == 0 ? 0 : byte();
        // Half the time the country and type are forced to table values. Otherwise few random
        // symbols could be encoded and the count check below would fail.
        if (random() % 2) symbol.countryType = "UIC"[random() % 3];
        if (random() % 2) symbol.symbolType = "SIOBC"[random() % 5];
        std::vector<unsigned char> encoded;
        // Symbols with no encoding are skipped. `symbolsTried` counts the rest, so the test fails
        // if too few were actually exercised.
        if (!sim::StreamEncoder::EncodeSymbol(symbol, encoded)) continue;
        ++symbolsTried;
        Caches caches;
        std::shared_ptr<StreamCache> cache = caches.Add(symbol);
        // The models start as copies of the fresh cache records. Both then evolve over 20 steps
        // exactly as the decoder's cache must.
        _QXQUOTESTREAM_TRADE_UPDATE tradeModel = cache->m_tradeUpdate;
        _QXQUOTESTREAM_QUOTE_UPDATE quoteModel = cache->m_quoteUpdate;
        for (int step = 0; step < 20; ++step) {
            const bool absolute = random() % 4 == 0;
            const sim::StreamTime time = absolute ? sim::StreamTime::Absolute(
                                                        Helpers::QXTimeToInt64(Time(2000 + random() % 50, 1 + random() % 12,
                                                                                    1 + random() % 28, random() % 24,
                                                                                    random() % 60, random() % 60,
                                                                                    random() % 1000)))
                                                  : sim::StreamTime::Relative(random() % (1u << 30));
            // Any byte is a valid mask, so bits that select no field are also sent.
            const unsigned char mask = byte();
            Bytes payload;
            if (random() % 2) {
                sim::StreamTrade t;
                t.flags = static_cast<std::uint32_t>(random());
                t.exchange = byte();
                t.price = static_cast<std::uint32_t>(number());
                t.priceCode = byte() % 32;
                t.size = number();
                for (auto& c : t.conditions) c = byte();
                sim::StreamEncoder::AppendTrade(payload, encoded, mask, time, t);
                if (mask & cu::TradeBit::kFlags) tradeModel.flags = t.flags;
                if (mask & cu::TradeBit::kExchange) tradeModel.lastExchange = t.exchange;
                if (mask & cu::TradeBit::kPrice) {
                    tradeModel.lastPrice.price = RivuzoVavev::Price::ToDouble(t.price, t.priceCode);
                    tradeModel.lastPrice.precision = Helpers::RivuzoVavevPrecisionToQXPrecision(t.priceCode);
                }
                // The client record keeps only the low 32 bits of the size.
                if (mask & cu::TradeBit::kSize) tradeModel.lastSize = static_cast<std::uint32_t>(t.size);
                // The single form sets slot 0 and clears the rest. The full form is applied after
                // it, so with both bits the four full bytes win, as in `TradeConditionBits`.
                if (mask & cu::TradeBit::kCondition) {
                    tradeModel.tradeConditions[0] = t.conditions[0];
                    tradeModel.tradeConditions[1] = tradeModel.tradeConditions[2] = tradeModel.tradeConditions[3] = 0;
                }
                if (mask & cu::TradeBit::kConditions) {
                    for (int i = 0; i < 4; ++i) tradeModel.tradeConditions[i] = t.conditions[i];
                }
                _QXTIME when = tradeModel.dateTime;
                if (absolute) when = Helpers::Int64ToQXTime(time.value);
                else SD::AddMillisToSystemTime(static_cast<unsigned int>(time.value), when);
                tradeModel.dateTime = when;
                _QXQUOTESTREAM_TRADE_UPDATE out = {};
                ASSERT_TRUE(Decode(caches, payload, out));
                // The whole record is compared, so symbol, carried fields and time must all match.
                // `ASSERT` stops the test at the first mismatch, so a diverged model does not
                // report every later step too.
                ASSERT_EQ(0, std::memcmp(&tradeModel, &out, sizeof(out))) << round << "/" << step;
            } else {
                sim::StreamQuote q;
                q.condition = byte();
                q.bidExchange = byte();
                q.askExchange = byte();
                q.bid = static_cast<std::uint32_t>(number());
                q.ask = static_cast<std::uint32_t>(number());
                q.bidPriceCode = byte() % 32;
                q.askPriceCode = byte() % 32;
                q.bidSize = number();
                q.askSize = number();
                sim::StreamEncoder::AppendQuote(payload, encoded, mask, time, q);
                if (mask & cu::QuoteBit::kCondition) quoteModel.quoteCondition = q.condition;
                if (mask & cu::QuoteBit::kBidExchange) quoteModel.bidExchange = q.bidExchange;
                if (mask & cu::QuoteBit::kAskExchange) quoteModel.askExchange = q.askExchange;
                if (mask & cu::QuoteBit::kBidPrice) {
                    quoteModel.bidPrice.price = RivuzoVavev::Price::ToDouble(q.bid, q.bidPriceCode);
                    quoteModel.bidPrice.precision = Helpers::RivuzoVavevPrecisionToQXPrecision(q.bidPriceCode);
                }
                if (mask & cu::QuoteBit::kAskPrice) {
                    quoteModel.askPrice.price = RivuzoVavev::Price::ToDouble(q.ask, q.askPriceCode);
                    quoteModel.askPrice.precision = Helpers::RivuzoVavevPrecisionToQXPrecision(q.askPriceCode);
                }
                if (mask & cu::QuoteBit::kBidSize) quoteModel.bidSize = static_cast<std::uint32_t>(q.bidSize);
                if (mask & cu::QuoteBit::kAskSize) quoteModel.askSize = static_cast<std::uint32_t>(q.askSize);
                _QXTIME when = quoteModel.dateTime;
                if (absolute) when = Helpers::Int64ToQXTime(time.value);
                else SD::AddMillisToSystemTime(static_cast<unsigned int>(time.value), when);
                quoteModel.dateTime = when;
                _QXQUOTESTREAM_QUOTE_UPDATE out = {};
                ASSERT_TRUE(Decode(caches, payload, out));
                ASSERT_EQ(0, std::memcmp(&quoteModel, &out, sizeof(out))) << round << "/" << step;
            }
        }
    }
    EXPECT_GT(symbolsTried, 100u);
}

TEST(StreamEncoderBytes, ChangedFieldsPickTheConditionForm) {
    sim::StreamTrade a, b;
    // Two default-built trades differ in nothing, so no bit is set.
    EXPECT_EQ(0, sim::StreamEncoder::ChangedTradeFields(a, b));
    b.conditions[0] = 'X';
    // A change only in slot 0 picks the one-byte condition form.
    EXPECT_EQ(cu::TradeBit::kCondition, sim::StreamEncoder::ChangedTradeFields(a, b));
    b.conditions[3] = 'Y';
    b.price = 5;
    // A change in any later slot needs the four-byte form, and the price change adds its own bit.
    EXPECT_EQ(cu::TradeBit::kConditions | cu::TradeBit::kPrice, sim::StreamEncoder::ChangedTradeFields(a, b));
    b = a;
    // Per the expectation, a size change above the low 32 bits sets no bit.
    b.size = 1ULL << 32;  // the client keeps 32 bits: nothing it holds changes
    EXPECT_EQ(0, sim::StreamEncoder::ChangedTradeFields(a, b));
    sim::StreamQuote q, r;
    r.askSize = 1;
    r.bidPriceCode = 2;
    // A change of price code alone flags the bid price, since code and mantissa travel together.
    EXPECT_EQ(cu::QuoteBit::kAskSize | cu::QuoteBit::kBidPrice, sim::StreamEncoder::ChangedQuoteFields(q, r));
}

// ---------------------------------------------------------------- the cache

TEST(StreamCacheRecord, BornZeroWithTheSubscriptionSymbolAndAssignmentKeepsTheCount) {
    const RivuzoVavev::_SYMBOL xyz = WireSymbol("XYZ", 'S', 'N', 'U');
    StreamCache a(xyz);
    // A new cache starts with a reference count of 0.
    EXPECT_EQ(0u, a.m_nRefCount);
    _QXSYMBOL converted;
    Helpers::ConvertSymbol(xyz, converted);
    _QXQUOTESTREAM_TRADE_UPDATE trade = {};
    trade.symbol = converted;
    _QXQUOTESTREAM_QUOTE_UPDATE quote = {};
    quote.symbol = converted;
    // Both records start all zero except the converted subscription symbol.
    EXPECT_EQ(0, std::memcmp(&trade, &a.m_tradeUpdate, sizeof(trade)));
    EXPECT_EQ(0, std::memcmp(&quote, &a.m_quoteUpdate, sizeof(quote)));

    StreamCache b(WireSymbol("ABC", 'S', 'N', 'U'));
    b.m_tradeUpdate.lastSize = 9;
    b.m_quoteUpdate.askSize = 8;
    b.m_nRefCount = 5;
    a.m_nRefCount = 2;
    // Assignment copies both records, symbols included, from `b`, but `a` keeps its own count of 2
    // rather than taking `b`'s 5.
    a = b;
    EXPECT_EQ(2u, a.m_nRefCount);
    EXPECT_EQ(0, std::memcmp(&b.m_tradeUpdate, &a.m_tradeUpdate, sizeof(trade)));
    EXPECT_EQ(0, std::memcmp(&b.m_quoteUpdate, &a.m_quoteUpdate, sizeof(quote)));
}

}  // namespace
