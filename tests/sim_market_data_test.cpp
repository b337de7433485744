// The simulated market's answers, decoded the way a client reads them: every
// size agrees with its count, the same request gives the same bytes, unknown
// symbols carry no data, bars and ticks are consistent and inside the
// session, offset pages tile a day, quote-db items of every data type are
// well formed, option chains sit around the underlying's price, and no
// truncated request is read past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Helpers.h"
#include "MarketData.h"
#include "MarketModel.h"
#include "QuorvexServerAPI.h"
#include "RivuzoVavev.h"
#include "WireFormat.h"

namespace {

using namespace QuorvexProtocol;
using Bytes = std::vector<unsigned char>;
namespace service = sim::service;

// A Friday; its year's March expiry is the anchor day itself.
const sim::CivilDate kAnchor = {2024, 3, 15};
// The value page answers carry in their next-offset field when no page follows, as the tests below
// read it.
const std::uint64_t kAllOnes = ~0ULL;

// One MarketData for the anchor, built on first use and shared by every test, including those that
// call it from several threads.
const sim::MarketData& Market() {
    static const sim::MarketData market(kAnchor);
    return market;
}

// ---------------------------------------------------------------- building requests

RivuzoVavev::_SYMBOL Wire(const std::string& text, unsigned char type = 'S') {
    // Builds the wide symbol the client API uses and converts it with Helpers::ConvertSymbol, so
    // requests carry the wire form client code would send. The text goes through ConvertString
    // with a limit of 30. Options get exchange 'O', others 'N', and every symbol gets country 'U'.
    _QXSYMBOL symbol = {};
    Helpers::ConvertString(text.c_str(), symbol.symbol, 30);
    symbol.symbolType = type;
    symbol.exchangeType = type == 'O' ? 'O' : 'N';
    symbol.countryType = 'U';
    RivuzoVavev::_SYMBOL wire = {};
    Helpers::ConvertSymbol(symbol, wire);
    return wire;
}

// The reverse of Wire: copies kWireSymbolSize bytes into a wire symbol, converts it to the wide
// form, and narrows each unit up to the first 0.
std::string SymbolText(const unsigned char* wire) {
    RivuzoVavev::_SYMBOL symbol;
    std::memcpy(&symbol, wire, kWireSymbolSize);
    _QXSYMBOL wide;
    Helpers::ConvertSymbol(symbol, wide);
    std::string text;
    for (unsigned short unit : wide.symbol) {
        if (unit == 0) break;
        text.push_back(static_cast<char>(unit));
    }
    return text;
}

// Packs a date and time with Helpers::QXTimeToInt64, the time form requests carry. Omitted parts
// default to 0, so Packed(2024, 3, 14) is midnight of that day.
std::uint64_t Packed(unsigned short year, unsigned short month, unsigned short day, unsigned short hour = 0,
                     unsigned short minute = 0, unsigned short second = 0, unsigned short ms = 0) {
    _QXTIME t = {};
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.milliseconds = ms;
    return Helpers::QXTimeToInt64(t);
}

// Copies the symbol's raw bytes; every request builder places symbols through it.
void PutWire(unsigned char* at, const RivuzoVavev::_SYMBOL& symbol) { std::memcpy(at, &symbol, kWireSymbolSize); }

// Eight different bytes, so an answer that echoes the id at a wrong offset or in a wrong byte
// order fails the decoders' check.
const std::uint64_t kRequestId = 0x0102030405060708ULL;

// One fixed-size request whose zero fields choose its form, as the tests use it. Count alone asks
// for the latest bars; time and end ask for a range; time with count and cursor asks for bars on
// one side of a time.
Bytes BarRequest(const RivuzoVavev::_SYMBOL& symbol, unsigned char type, unsigned char minutes, std::uint32_t count,
                 std::uint64_t time = 0, std::uint64_t end = 0, unsigned char cursor = 0) {
    using namespace BarHistoryRequest;
    // Zero-filled, so every field not set below reads as 0.
    Bytes p(kSize, 0);
    PutWire(&p[kSymbolOffset], symbol);
    PutU64(&p[kRequestIdOffset], kRequestId);
    p[kHistoryTypeOffset] = type;
    p[kCursorOffset] = cursor;
    p[kIntradayMinutesOffset] = minutes;
    PutU32(&p[kCountOffset], count);
    PutU64(&p[kTimeOffset], time);
    PutU64(&p[kEndTimeOffset], end);
    return p;
}

// Same three forms as BarRequest, with a flag for each kind of record instead of a bar length.
Bytes TickRequest(const RivuzoVavev::_SYMBOL& symbol, bool trades, bool quotes, std::uint32_t count,
                  std::uint64_t time = 0, std::uint64_t end = 0, unsigned char cursor = 0) {
    using namespace TickHistoryRequest;
    Bytes p(kSize, 0);
    PutWire(&p[kSymbolOffset], symbol);
    PutU64(&p[kRequestIdOffset], kRequestId);
    // The flags go in as 0 or 1; both 0 asks for no records at all.
    p[kTradesOffset] = trades;
    p[kQuotesOffset] = quotes;
    p[kCursorOffset] = cursor;
    PutU32(&p[kCountOffset], count);
    PutU64(&p[kTimeOffset], time);
    PutU64(&p[kEndTimeOffset], end);
    return p;
}

// Asks for one day's records from a position within that day. Its fields are laid out in a
// different order from the other tick request.
Bytes OffsetRequest(const RivuzoVavev::_SYMBOL& symbol, bool trades, bool quotes, std::uint32_t count,
                    std::uint64_t offset, std::uint64_t date) {
    using namespace TickHistoryOffsetRequest;
    Bytes p(kSize, 0);
    PutWire(&p[kSymbolOffset], symbol);
    PutU64(&p[kRequestIdOffset], kRequestId);
    PutU32(&p[kCountOffset], count);
    PutU64(&p[kOffsetOffset], offset);
    PutU64(&p[kDateOffset], date);
    p[kTradesOffset] = trades;
    p[kQuotesOffset] = quotes;
    return p;
}

// Variable size: the head, then each symbol's wire bytes, then each field as kFieldSize bytes. Two
// symbols and three fields give kSymbolsOffset + 2 * kWireSymbolSize + 3 * kFieldSize bytes.
Bytes QuoteDbRequestOf(const std::vector<RivuzoVavev::_SYMBOL>& symbols, const std::vector<std::uint16_t>& fields) {
    using namespace QuoteDbRequest;
    Bytes p(kSymbolsOffset + kWireSymbolSize * symbols.size() + kFieldSize * fields.size(), 0);
    PutU64(&p[kRequestIdOffset], kRequestId);
    PutU16(&p[kSymbolCountOffset], static_cast<std::uint16_t>(symbols.size()));
    PutU16(&p[kFieldCountOffset], static_cast<std::uint16_t>(fields.size()));
    for (std::size_t i = 0; i < symbols.size(); ++i) PutWire(&p[kSymbolsOffset + kWireSymbolSize * i], symbols[i]);
    // The fields start right after the last symbol.
    const std::size_t fieldsAt = kSymbolsOffset + kWireSymbolSize * symbols.size();
    for (std::size_t j = 0; j < fields.size(); ++j) PutU16(&p[fieldsAt + kFieldSize * j], fields[j]);
    return p;
}

// The head carries the count and a type byte, followed by the symbols back to back.
Bytes QuoteStreamRequestOf(const std::vector<RivuzoVavev::_SYMBOL>& symbols, unsigned char type) {
    using namespace QuoteStreamRequest;
    Bytes p(kSymbolsOffset + kWireSymbolSize * symbols.size(), 0);
    PutU64(&p[kRequestIdOffset], kRequestId);
    PutU16(&p[kCountOffset], static_cast<std::uint16_t>(symbols.size()));
    p[kTypeOffset] = type;
    for (std::size_t i = 0; i < symbols.size(); ++i) PutWire(&p[kSymbolsOffset + kWireSymbolSize * i], symbols[i]);
    return p;
}

// The head carries the count, followed by the list symbols back to back.
Bytes MoversDbRequestOf(const std::vector<RivuzoVavev::_SYMBOL>& symbols) {
    using namespace MarketMoversDbRequest;
    Bytes p(kSymbolsOffset + kWireSymbolSize * symbols.size(), 0);
    PutU64(&p[kRequestIdOffset], kRequestId);
    PutU16(&p[kCountOffset], static_cast<std::uint16_t>(symbols.size()));
    for (std::size_t i = 0; i < symbols.size(); ++i) PutWire(&p[kSymbolsOffset + kWireSymbolSize * i], symbols[i]);
    return p;
}

// Fixed size: a type byte and one symbol naming the list.
Bytes MoversStreamRequestOf(const RivuzoVavev::_SYMBOL& symbol, unsigned char type) {
    using namespace MarketMoversStreamRequest;
    Bytes p(kSize, 0);
    PutU64(&p[kRequestIdOffset], kRequestId);
    p[kTypeOffset] = type;
    PutWire(&p[kSymbolOffset], symbol);
    return p;
}

// Only the two code bytes besides the id. The holiday test sends 0,0 and also 'Q','U'.
Bytes HolidaysRequestOf(unsigned char exchange, unsigned char country) {
    using namespace MarketHolidaysRequest;
    Bytes p(kSize, 0);
    PutU64(&p[kRequestIdOffset], kRequestId);
    p[kExchangeOffset] = exchange;
    p[kCountryOffset] = country;
    return p;
}

// The sector list request carries only the id.
Bytes SectorRequestOf() {
    Bytes p(SectorListRequest::kSize, 0);
    PutU64(&p[SectorListRequest::kRequestIdOffset], kRequestId);
    return p;
}

Bytes ConstituentRequestOf(unsigned char type, const std::string& key) {
    using namespace ConstituentListRequest;
    Bytes p(kSize, 0);
    PutU64(&p[kRequestIdOffset], kRequestId);
    p[kTypeOffset] = type;
    // The key is copied without a terminator and cut at kKeyCapacity. A shorter key is followed by
    // zeros; a key that fills the field has none.
    std::memcpy(&p[kKeyOffset], key.data(), std::min(key.size(), kKeyCapacity));
    return p;
}

// The one answer to a request; fails the test when there is not exactly one.
Bytes Ask(std::uint16_t packetId, const Bytes& request, std::uint16_t expectedResponse) {
    // Answer can return several packets or none. A test expects exactly one, with the given
    // response id, and otherwise gets an empty payload, which the decoders then report as shorter
    // than their head.
    const std::vector<sim::OutgoingPacket> answer = Market().Answer(packetId, request.data(), request.size());
    EXPECT_EQ(1u, answer.size());
    if (answer.size() != 1) return Bytes();
    EXPECT_EQ(expectedResponse, answer[0].packetId);
    return answer[0].payload;
}

Bytes AskBars(const Bytes& request) { return Ask(PacketBarHistoryRequest, request, PacketBarHistoryResponse); }
Bytes AskTicks(const Bytes& request) { return Ask(PacketTickHistoryRequest, request, PacketTickHistoryResponse); }
Bytes AskPage(const Bytes& request) {
    return Ask(PacketTickHistoryOffsetRequest, request, PacketTickHistoryOffsetResponse);
}
Bytes AskQuoteDb(const Bytes& request) { return Ask(PacketQuoteDbRequest, request, PacketQuoteDbResponse); }

// ---------------------------------------------------------------- decoding answers

struct WirePrice {
    // A price on the wire: a 32-bit mantissa plus a code the tests treat as the number of
    // decimals. Mantissa 18420 with code 2 reads 184.20.
    std::uint32_t mantissa;
    unsigned char code;
};

// Five bytes: the mantissa, then the code.
WirePrice PriceAt(const unsigned char* p) { return WirePrice{GetU32(p), p[4]}; }

// Only the date counts; the time of day is ignored.
bool IsWeekdayDate(const _QXTIME& t) {
    return sim::IsWeekday(sim::DaysFromCivil(sim::CivilDate{t.year, t.month, t.day}));
}

// Milliseconds since midnight: 9:30:00.000 gives (9 * 60 + 30) * 60 * 1000 = 34,200,000.
std::uint32_t MsOfDay(const _QXTIME& t) {
    return ((t.hour * 60u + t.minute) * 60u + t.second) * 1000u + t.milliseconds;
}

// The day number as sim counts it; CalendarHelpers checks that 1970-01-01 is day 0.
std::int64_t DayOf(const _QXTIME& t) { return sim::DaysFromCivil(sim::CivilDate{t.year, t.month, t.day}); }

// One ordering key for a day and time, used to sort records and to match them across answers.
std::int64_t KeyOf(const _QXTIME& t) { return sim::TimeKey(DayOf(t), MsOfDay(t)); }

struct Bar {
    WirePrice open, high, low, close;
    std::uint64_t volume;
    _QXTIME time;
};

// Left at zero when the head is too short, so checks on it fail rather than read past the payload.
struct BarAnswer {
    unsigned char responseType = 0, status = 0;
    std::uint32_t count = 0;
    std::vector<Bar> bars;
};

// Reads the head, then every whole bar after kRecordsOffset. A trailing partial bar is not
// decoded, but it fails the whole-bars check. The count field must equal the number of bars
// decoded.
BarAnswer DecodeBars(const Bytes& p) {
    using namespace BarHistoryResponse;
    BarAnswer answer;
    if (p.size() < kRecordsOffset) {
        ADD_FAILURE() << "bar answer shorter than its head";
        return answer;
    }
    EXPECT_EQ(kRequestId, GetU64(&p[kRequestIdOffset]));
    answer.responseType = p[kResponseTypeOffset];
    answer.status = p[kSymbolStatusOffset];
    answer.count = GetU32(&p[kCountOffset]);
    EXPECT_EQ(0u, (p.size() - kRecordsOffset) % kBarSize) << "bars are whole";
    for (std::size_t at = kRecordsOffset; at + kBarSize <= p.size(); at += kBarSize) {
        const unsigned char* b = &p[at];
        answer.bars.push_back(Bar{PriceAt(b + kBarOpenOffset), PriceAt(b + kBarHighOffset), PriceAt(b + kBarLowOffset),
                                  PriceAt(b + kBarCloseOffset), GetU64(b + kBarVolumeOffset),
                                  Helpers::Int64ToQXTime(GetU64(b + kBarTimeOffset))});
    }
    EXPECT_EQ(answer.count, answer.bars.size()) << "count field matches the bars sent";
    return answer;
}

// raw keeps the record's bytes, so records from different requests can be compared exactly. The
// fields of the other kind stay zero.
struct TickRecordView {
    bool trade;
    WirePrice price, bid, ask;
    std::uint32_t size, bidSize, askSize;
    _QXTIME time;
    Bytes raw;
};

// Walks tick records from `at` to the end; every record must be whole.
std::vector<TickRecordView> DecodeTickRecords(const Bytes& p, std::size_t at) {
    using namespace TickRecord;
    std::vector<TickRecordView> records;
    while (at < p.size()) {
        // The kind byte picks the record size. A record cut short or an unknown kind stops the
        // walk, and the final check that the walk ended exactly at the payload's end reports it.
        const unsigned char kind = p[at + kKindOffset];
        TickRecordView r = {};
        if (kind == kKindTrade) {
            if (at + kTradeSize > p.size()) break;
            r.trade = true;
            r.price = PriceAt(&p[at + kTradePriceOffset]);
            r.size = GetU32(&p[at + kTradeSizeOffset]);
            r.time = Helpers::Int64ToQXTime(GetU64(&p[at + kTradeTimeOffset]));
            r.raw.assign(p.begin() + at, p.begin() + at + kTradeSize);
            at += kTradeSize;
        } else if (kind == kKindQuote) {
            if (at + kQuoteSize > p.size()) break;
            r.trade = false;
            r.bid = PriceAt(&p[at + kQuoteBidPriceOffset]);
            r.ask = PriceAt(&p[at + kQuoteAskPriceOffset]);
            r.bidSize = GetU32(&p[at + kQuoteBidSizeOffset]);
            r.askSize = GetU32(&p[at + kQuoteAskSizeOffset]);
            r.time = Helpers::Int64ToQXTime(GetU64(&p[at + kQuoteTimeOffset]));
            r.raw.assign(p.begin() + at, p.begin() + at + kQuoteSize);
            at += kQuoteSize;
        } else {
            ADD_FAILURE() << "unknown tick kind " << int(kind);
            break;
        }
        records.push_back(r);
    }
    EXPECT_EQ(p.size(), at) << "tick records fill the payload exactly";
    return records;
}

struct TickAnswer {
    unsigned char responseType = 0, status = 0;
    std::uint32_t count = 0;
    // Filled only by DecodePage; the plain tick answer has no such fields.
    std::uint64_t nextOffset = 0, date = 0;
    std::vector<TickRecordView> ticks;
};

// Same head checks as the bar decoder, then the records.
TickAnswer DecodeTicks(const Bytes& p) {
    using namespace TickHistoryResponse;
    TickAnswer answer;
    if (p.size() < kRecordsOffset) {
        ADD_FAILURE() << "tick answer shorter than its head";
        return answer;
    }
    EXPECT_EQ(kRequestId, GetU64(&p[kRequestIdOffset]));
    answer.responseType = p[kResponseTypeOffset];
    answer.status = p[kSymbolStatusOffset];
    answer.count = GetU32(&p[kCountOffset]);
    answer.ticks = DecodeTickRecords(p, kRecordsOffset);
    EXPECT_EQ(answer.count, answer.ticks.size());
    return answer;
}

// Like DecodeTicks, but also reads the page's next offset and date from the head.
TickAnswer DecodePage(const Bytes& p) {
    using namespace TickHistoryOffsetResponse;
    TickAnswer answer;
    if (p.size() < kRecordsOffset) {
        ADD_FAILURE() << "page shorter than its head";
        return answer;
    }
    EXPECT_EQ(kRequestId, GetU64(&p[kRequestIdOffset]));
    answer.responseType = p[kResponseTypeOffset];
    answer.status = p[kSymbolStatusOffset];
    answer.count = GetU32(&p[kCountOffset]);
    answer.nextOffset = GetU64(&p[kNextOffsetOffset]);
    answer.date = GetU64(&p[kDateOffset]);
    answer.ticks = DecodeTickRecords(p, kRecordsOffset);
    EXPECT_EQ(answer.count, answer.ticks.size());
    return answer;
}

struct QuoteItem {
    // The field id as the answer gives it; the tests expect the request's order.
    std::uint16_t field;
    // Status and data type decide together whether any data bytes follow.
    unsigned char status, dataType;
    // The item's data bytes, including any length byte or terminator.
    Bytes data;
};

struct QuoteEntry {
    std::string symbol;
    // Ok or unknown; an unknown symbol's entry has no items.
    unsigned char status;
    std::vector<QuoteItem> items;
};

// Wire size of an item's data, found the way the client reader finds it; a
// size past the payload's end when the data are cut.
std::size_t ItemDataSize(unsigned char type, const Bytes& p, std::size_t at) {
    // Fixed uses the layout's size. LengthByte gives 1 + the length byte, so a length of 9 gives
    // 10 bytes. ZeroEnded counts units of unitSize up to and including the first all-zero unit:
    // "AB" with 1-byte units gives 3, and with 2-byte units gives 6. A scan cut off at the end
    // still adds one unit, giving a size past the end.
    const QuoteDataLayout& layout = QuoteDataLayoutOf(type);
    switch (layout.sizing) {
    case QuoteDataSizing::Fixed: return layout.wireSize;
    // When the length byte itself is missing, 1 is returned, which the caller then finds to run
    // past the end.
    case QuoteDataSizing::LengthByte: return at < p.size() ? 1u + p[at] : 1u;
    case QuoteDataSizing::ZeroEnded: {
        std::size_t n = 0;
        while (at + n + layout.unitSize <= p.size() &&
               std::any_of(p.begin() + at + n, p.begin() + at + n + layout.unitSize, [](unsigned char b) { return b != 0; }))
            n += layout.unitSize;
        return n + layout.unitSize;
    }
    case QuoteDataSizing::None: break;
    }
    return 0;
}

// Walks entries and items in order, checking that each head fits before reading it. An item
// carries data only when QuoteItemHasData says so for its status and type, and the walk must end
// exactly at the payload's end.
std::vector<QuoteEntry> DecodeQuoteDb(const Bytes& p, unsigned char* responseType = nullptr) {
    using namespace QuoteDbResponse;
    std::vector<QuoteEntry> entries;
    if (p.size() < kEntriesOffset) {
        ADD_FAILURE() << "quote-db answer shorter than its head";
        return entries;
    }
    EXPECT_EQ(kRequestId, GetU64(&p[kRequestIdOffset]));
    // Optional; only callers that check the response type pass it.
    if (responseType) *responseType = p[kResponseTypeOffset];
    const std::uint16_t count = GetU16(&p[kCountOffset]);
    std::size_t at = kEntriesOffset;
    for (std::uint16_t i = 0; i < count; ++i) {
        // Entries follow each other without padding, so an error in one misplaces every later one;
        // each failure stops the walk.
        if (at + kEntryItemsOffset > p.size()) {
            ADD_FAILURE() << "entry head past the end";
            return entries;
        }
        QuoteEntry entry;
        entry.symbol = SymbolText(&p[at + kEntrySymbolOffset]);
        entry.status = p[at + kEntryStatusOffset];
        const std::uint16_t items = GetU16(&p[at + kEntryItemCountOffset]);
        at += kEntryItemsOffset;
        for (std::uint16_t j = 0; j < items; ++j) {
            if (at + kItemDataOffset > p.size()) {
                ADD_FAILURE() << "item head past the end";
                return entries;
            }
            QuoteItem item;
            item.field = GetU16(&p[at + kItemFieldOffset]);
            item.status = p[at + kItemStatusOffset];
            item.dataType = p[at + kItemDataTypeOffset];
            at += kItemDataOffset;
            if (QuoteItemHasData(item.status, item.dataType)) {
                const std::size_t size = ItemDataSize(item.dataType, p, at);
                if (at + size > p.size()) {
                    ADD_FAILURE() << "item data past the end";
                    return entries;
                }
                item.data.assign(p.begin() + at, p.begin() + at + size);
                at += size;
            }
            entry.items.push_back(item);
        }
        entries.push_back(entry);
    }
    EXPECT_EQ(p.size(), at) << "entries fill the payload exactly";
    return entries;
}

// Returns the first item with the field, or nullptr when the answer left it out.
const QuoteItem* FindItem(const QuoteEntry& entry, std::uint16_t field) {
    for (const QuoteItem& item : entry.items)
        if (item.field == field) return &item;
    return nullptr;
}

// ---------------------------------------------------------------- checks

void ExpectConsistentBar(const Bar& bar, unsigned char code) {
    // All four prices share the expected code; the low is at most the open and close, the high at
    // least both, and the low is above zero.
    EXPECT_EQ(code, bar.open.code);
    EXPECT_EQ(code, bar.high.code);
    EXPECT_EQ(code, bar.low.code);
    EXPECT_EQ(code, bar.close.code);
    EXPECT_LE(bar.low.mantissa, bar.open.mantissa);
    EXPECT_LE(bar.low.mantissa, bar.close.mantissa);
    EXPECT_GE(bar.high.mantissa, bar.open.mantissa);
    EXPECT_GE(bar.high.mantissa, bar.close.mantissa);
    EXPECT_GT(bar.low.mantissa, 0u);
}

// Keys must rise strictly: no two bars start at the same time, and none comes out of order.
void ExpectAscending(const std::vector<Bar>& bars) {
    for (std::size_t i = 1; i < bars.size(); ++i) EXPECT_LT(KeyOf(bars[i - 1].time), KeyOf(bars[i].time)) << i;
}

const std::int64_t kAnchorDay = sim::DaysFromCivil(kAnchor);
// The session's open and close in milliseconds of day. The range tests place the open at 9:30.
const std::uint32_t kOpenMs = sim::kSessionOpenMs;
const std::uint32_t kCloseMs = sim::kSessionCloseMs;

// ================================================================ dispatch and malformed input

TEST(SimMarketDataDispatch, EveryDataRequestGetsItsResponsePacket) {
    // Every request kind must get exactly one answer of its response id, with the request id
    // echoed back.
    const RivuzoVavev::_SYMBOL stock = Wire("QRVX");
    const struct {
        std::uint16_t request, response;
        Bytes payload;
    } cases[] = {
        {PacketBarHistoryRequest, PacketBarHistoryResponse, BarRequest(stock, service::kHistoryDaily, 0, 5)},
        {PacketTickHistoryRequest, PacketTickHistoryResponse, TickRequest(stock, true, true, 5)},
        {PacketTickHistoryOffsetRequest, PacketTickHistoryOffsetResponse,
         OffsetRequest(stock, true, true, 5, 0, Packed(2024, 3, 15))},
        {PacketMarketMoversDbRequest, PacketMarketMoversDbResponse, MoversDbRequestOf({Wire("$GAINERS")})},
        {PacketMarketMoversStreamRequest, PacketMarketMoversStreamResponse, MoversStreamRequestOf(Wire("$ACTIVE"), 1)},
        {PacketQuoteDbRequest, PacketQuoteDbResponse, QuoteDbRequestOf({stock}, {service::FieldLastPrice})},
        {PacketQuoteStreamRequest, PacketQuoteStreamResponse, QuoteStreamRequestOf({stock}, 1)},
        {PacketMarketHolidaysRequest, PacketMarketHolidaysResponse, HolidaysRequestOf('N', 'U')},
        {PacketSectorListRequest, PacketSectorListResponse, SectorRequestOf()},
        {PacketConstituentListRequest, PacketConstituentListResponse, ConstituentRequestOf(3, "QRVX")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const Bytes answer = Ask(c.request, c.payload, c.response);
        ASSERT_GE(answer.size(), 10u);
        // The request id comes back where each response keeps it.
        const std::size_t idAt = c.response == PacketTickHistoryOffsetResponse
                                     ? TickHistoryOffsetResponse::kRequestIdOffset
                                     : 0;
        EXPECT_EQ(kRequestId, GetU64(&answer[idAt]));
    }
}

TEST(SimMarketDataDispatch, PacketsThatAreNoDataRequestGetNoAnswer) {
    // 700 zero bytes sent under ids that are not data requests: 0, 29 and 0xFFFF, and the ids of
    // the login, of responses and of pushes.
    const Bytes payload(700, 0);
    const std::uint16_t ids[] = {0, PacketLoginRequest, PacketBarHistoryResponse, PacketStreamTradeUpdate,
                                 PacketServerTimeUpdate, PacketTickHistoryOffsetResponse, 29, 0xFFFF};
    for (std::uint16_t id : ids) EXPECT_TRUE(Market().Answer(id, payload.data(), payload.size()).empty()) << id;
    // A null payload of length 0 also gets no answer, even for a request whose only field is the
    // id.
    EXPECT_TRUE(Market().Answer(PacketSectorListRequest, nullptr, 0).empty());
}

TEST(SimMarketDataDispatch, EveryTruncatedRequestGetsNoAnswer) {
    const RivuzoVavev::_SYMBOL stock = Wire("QRVX");
    const struct {
        std::uint16_t id;
        Bytes payload;
    } cases[] = {
        {PacketBarHistoryRequest, BarRequest(stock, service::kHistoryIntraday, 5, 10)},
        {PacketTickHistoryRequest, TickRequest(stock, true, true, 10)},
        {PacketTickHistoryOffsetRequest, OffsetRequest(stock, true, true, 10, 0, Packed(2024, 3, 15))},
        {PacketMarketMoversDbRequest, MoversDbRequestOf({Wire("$GAINERS"), Wire("$LOSERS")})},
        {PacketMarketMoversStreamRequest, MoversStreamRequestOf(Wire("$GAINERS"), 1)},
        {PacketQuoteDbRequest, QuoteDbRequestOf({stock, Wire("EUR/USD")}, {1, 7, 8})},
        {PacketQuoteStreamRequest, QuoteStreamRequestOf({stock, Wire("ZVKR")}, 1)},
        {PacketMarketHolidaysRequest, HolidaysRequestOf('N', 'U')},
        {PacketSectorListRequest, SectorRequestOf()},
        {PacketConstituentListRequest, ConstituentRequestOf(3, "QRVX")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The whole request is answered once first, so the silence for the prefixes below comes
        // from their length alone.
        EXPECT_EQ(1u, Market().Answer(c.id, c.payload.data(), c.payload.size()).size());
        // Every shorter prefix, from 0 bytes up to one byte short, must get no answer.
        for (std::size_t length = 0; length < c.payload.size(); ++length) {
            // An exact-size heap copy, so a read past the end is caught by ASan.
            std::unique_ptr<unsigned char[]> copy(new unsigned char[length + 1]);
            std::memcpy(copy.get(), c.payload.data(), length);
            // Length 0 passes a null pointer rather than an empty buffer.
            EXPECT_TRUE(Market().Answer(c.id, length ? copy.get() : nullptr, length).empty()) << length;
        }
    }
}

// Each count is raised after building, so the payload holds fewer symbols or fields than it
// announces.
TEST(SimMarketDataDispatch, CountsThatAnnounceMoreThanThePayloadHoldsGetNoAnswer) {
    Bytes quoteDb = QuoteDbRequestOf({Wire("QRVX")}, {1});
    PutU16(&quoteDb[QuoteDbRequest::kFieldCountOffset], 2);
    Bytes stream = QuoteStreamRequestOf({Wire("QRVX")}, 1);
    PutU16(&stream[QuoteStreamRequest::kCountOffset], 0xFFFF);
    Bytes movers = MoversDbRequestOf({Wire("$GAINERS")});
    PutU16(&movers[MarketMoversDbRequest::kCountOffset], 2);
    EXPECT_TRUE(Market().Answer(PacketQuoteDbRequest, quoteDb.data(), quoteDb.size()).empty());
    EXPECT_TRUE(Market().Answer(PacketQuoteStreamRequest, stream.data(), stream.size()).empty());
    EXPECT_TRUE(Market().Answer(PacketMarketMoversDbRequest, movers.data(), movers.size()).empty());
}

TEST(SimMarketDataDispatch, SameRequestGivesSameBytesAcrossCallsAndInstances) {
    // A second instance with the same anchor. The same bytes show that answers depend only on the
    // anchor and the request, not on what an instance has already built.
    const sim::MarketData other(kAnchor);
    const RivuzoVavev::_SYMBOL stock = Wire("FLXU");
    const struct {
        std::uint16_t id;
        Bytes payload;
    } cases[] = {
        {PacketBarHistoryRequest, BarRequest(stock, service::kHistoryIntraday, 15, 60)},
        {PacketBarHistoryRequest, BarRequest(stock, service::kHistoryWeekly, 0, 30)},
        {PacketTickHistoryRequest, TickRequest(stock, true, true, 300)},
        {PacketTickHistoryOffsetRequest, OffsetRequest(stock, true, false, 100, 200, Packed(2024, 3, 14))},
        {PacketQuoteDbRequest, QuoteDbRequestOf({stock, Wire("USD/CAD")}, {1, 2, 3, 6, 9, 10})},
        {PacketMarketMoversDbRequest, MoversDbRequestOf({Wire("$ACTIVE")})},
        {PacketConstituentListRequest, ConstituentRequestOf(3, "FLXU")},
        {PacketMarketHolidaysRequest, HolidaysRequestOf(0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto first = Market().Answer(c.id, c.payload.data(), c.payload.size());
        const auto again = Market().Answer(c.id, c.payload.data(), c.payload.size());
        const auto elsewhere = other.Answer(c.id, c.payload.data(), c.payload.size());
        ASSERT_EQ(1u, first.size());
        ASSERT_EQ(1u, again.size());
        ASSERT_EQ(1u, elsewhere.size());
        EXPECT_EQ(first[0].payload, again[0].payload);
        EXPECT_EQ(first[0].payload, elsewhere[0].payload);
    }
}

// The service answers from several connection threads at once.
TEST(SimMarketDataDispatch, ConcurrentAnswersMatchSerialOnes) {
    const struct {
        std::uint16_t id;
        Bytes payload;
    } requests[] = {
        {PacketBarHistoryRequest, BarRequest(Wire("KTRN"), service::kHistoryIntraday, 5, 200)},
        {PacketTickHistoryRequest, TickRequest(Wire("DRSF"), true, true, 500)},
        {PacketQuoteDbRequest, QuoteDbRequestOf({Wire("QRVX"), Wire("EUR/USD")}, {1, 2, 3, 8, 10})},
        {PacketMarketMoversDbRequest, MoversDbRequestOf({Wire("$LOSERS")})},
        {PacketConstituentListRequest, ConstituentRequestOf(3, "SPZL")},
    };
    // The serial answers come first, from the shared instance, as the reference.
    std::vector<Bytes> serial;
    for (const auto& r : requests) serial.push_back(Market().Answer(r.id, r.payload.data(), r.payload.size()).at(0).payload);

    const int kThreads = 4;
    std::vector<std::vector<Bytes>> results(kThreads);
    std::vector<std::thread> threads;
    // Each thread writes only its own results vector, so no lock is needed. Three rounds of five
    // requests give 15 answers per thread, repeating the serial ones in order.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (const auto& r : requests) {
                    const auto answer = Market().Answer(r.id, r.payload.data(), r.payload.size());
                    results[t].push_back(answer.empty() ? Bytes() : answer[0].payload);
                }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(3 * serial.size(), results[t].size());
        // Answer i of any thread must equal serial answer i modulo the request count.
        for (std::size_t i = 0; i < results[t].size(); ++i) EXPECT_EQ(serial[i % serial.size()], results[t][i]) << t;
    }
}

TEST(SimMarketDataDispatch, DifferentSymbolsWalkDifferently) {
    const BarAnswer a = DecodeBars(AskBars(BarRequest(Wire("QRVX"), service::kHistoryDaily, 0, 20)));
    const BarAnswer b = DecodeBars(AskBars(BarRequest(Wire("ZVKR"), service::kHistoryDaily, 0, 20)));
    ASSERT_EQ(20u, a.bars.size());
    ASSERT_EQ(20u, b.bars.size());
    std::vector<double> ra, rb;
    // Compares ratios of consecutive closes rather than prices, so two walks that differ only in
    // scale would still count as the same.
    for (std::size_t i = 1; i < 20; ++i) {
        ra.push_back(double(a.bars[i].close.mantissa) / a.bars[i - 1].close.mantissa);
        rb.push_back(double(b.bars[i].close.mantissa) / b.bars[i - 1].close.mantissa);
    }
    EXPECT_NE(ra, rb);
}

// ================================================================ unknown symbols

TEST(SimMarketDataUnknownSymbol, CarriesStatusTwoAndNoData) {
    const std::vector<RivuzoVavev::_SYMBOL> unknown = {
        Wire("NOPE"), Wire(""), Wire("$GAINERS"),
        Wire("ABCDE 240419C00100000", 'O'),   // option on no listed stock
        Wire("QRVX  240231C00180000", 'O'),   // no such day
        Wire("QRVX  240419C00000000", 'O'),   // strike 0
        Wire("QRVX  990419C00180000", 'O'),   // expiry far beyond the history
    };
    // Each unknown symbol is asked for in all four forms. Every answer carries the unknown status
    // and no records or items.
    for (const RivuzoVavev::_SYMBOL& symbol : unknown) {
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(symbol.symbol), 11));
        const BarAnswer bars = DecodeBars(AskBars(BarRequest(symbol, service::kHistoryDaily, 0, 10)));
        EXPECT_EQ(service::kSymbolStatusUnknown, bars.status);
        EXPECT_TRUE(bars.bars.empty());
        const TickAnswer ticks = DecodeTicks(AskTicks(TickRequest(symbol, true, true, 10)));
        EXPECT_EQ(service::kSymbolStatusUnknown, ticks.status);
        EXPECT_TRUE(ticks.ticks.empty());
        const TickAnswer page = DecodePage(AskPage(OffsetRequest(symbol, true, true, 10, 0, Packed(2024, 3, 15))));
        EXPECT_EQ(service::kSymbolStatusUnknown, page.status);
        EXPECT_TRUE(page.ticks.empty());
        // A page for an unknown symbol also marks that no page follows.
        EXPECT_EQ(kAllOnes, page.nextOffset);
        const std::vector<QuoteEntry> quotes = DecodeQuoteDb(AskQuoteDb(QuoteDbRequestOf({symbol}, {1, 2})));
        ASSERT_EQ(1u, quotes.size());
        EXPECT_EQ(service::kSymbolStatusUnknown, quotes[0].status);
        EXPECT_TRUE(quotes[0].items.empty());
    }
}

TEST(SimMarketDataUnknownSymbol, ResponsesEchoTheSymbolAsAsked) {
    // A listed name with symbol type 'Z'. The service still finds QRVX, and the answer carries the
    // asked bytes exactly, type included.
    const RivuzoVavev::_SYMBOL asked = Wire("QRVX", 'Z');
    const Bytes bars = AskBars(BarRequest(asked, service::kHistoryDaily, 0, 1));
    EXPECT_EQ(0, std::memcmp(&bars[BarHistoryResponse::kSymbolOffset], &asked, kWireSymbolSize));
    EXPECT_EQ(service::kSymbolStatusOk, bars[BarHistoryResponse::kSymbolStatusOffset]);
    const Bytes page = AskPage(OffsetRequest(asked, true, true, 1, 0, Packed(2024, 3, 15)));
    EXPECT_EQ(0, std::memcmp(&page[TickHistoryOffsetResponse::kSymbolOffset], &asked, kWireSymbolSize));
}

// ================================================================ bar history

struct BarCase {
    const char* name;
    const char* symbol;
    unsigned char type, minutes;
    std::uint32_t count;
    // The number of bars the case must get.
    std::size_t expected;
    // The code every price must carry: 2 for stocks and indices here, 4 or 5 for the currencies.
    unsigned char code;
};

TEST(SimMarketDataBars, CountFormGivesTheLatestBarsUpToTheAnchor) {
    // Bars counted back from the anchor. The rows include a count of 0 and a count of 0xFFFFFFFF,
    // which is capped at kMaxBars.
    const BarCase cases[] = {
        {"one-minute", "QRVX", service::kHistoryIntraday, 1, 30, 30, 2},
        {"zero minutes read as one", "QRVX", service::kHistoryIntraday, 0, 30, 30, 2},
        {"five-minute currency", "EUR/USD", service::kHistoryIntraday, 5, 100, 100, 5},
        {"hour bars with a short last bar", "$QVXCOMP", service::kHistoryIntraday, 60, 15, 15, 2},
        {"255-minute bars", "SPZL", service::kHistoryIntraday, 255, 9, 9, 2},
        {"daily", "DRSF", service::kHistoryDaily, 0, 250, 250, 2},
        {"daily four decimals", "AUD/USD", service::kHistoryDaily, 0, 40, 40, 4},
        {"weekly", "KTRN", service::kHistoryWeekly, 0, 52, 52, 2},
        {"count zero", "QRVX", service::kHistoryDaily, 0, 0, 0, 2},
        {"huge count is capped", "YMBL", service::kHistoryDaily, 0, 0xFFFFFFFFu, service::kMaxBars, 2},
    };
    for (const BarCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BarAnswer answer = DecodeBars(AskBars(BarRequest(Wire(c.symbol), c.type, c.minutes, c.count)));
        EXPECT_EQ(service::kResponseTypeOk, answer.responseType);
        EXPECT_EQ(service::kSymbolStatusOk, answer.status);
        ASSERT_EQ(c.expected, answer.bars.size());
        ExpectAscending(answer.bars);
        for (const Bar& bar : answer.bars) {
            ExpectConsistentBar(bar, c.code);
            EXPECT_TRUE(IsWeekdayDate(bar.time));
            EXPECT_LE(DayOf(bar.time), kAnchorDay);
            if (c.type == service::kHistoryIntraday) {
                // A length of 0 is read as 1 minute, as the second row expects.
                const unsigned minutes = c.minutes ? c.minutes : 1;
                EXPECT_GE(MsOfDay(bar.time), kOpenMs);
                EXPECT_LT(MsOfDay(bar.time), kCloseMs);
                // Intraday starts lie on a grid from the open. With the 9:30 open and 255-minute
                // bars, a day's bars start at 9:30 and 13:45.
                EXPECT_EQ(0u, (MsOfDay(bar.time) - kOpenMs) % (minutes * sim::kMsPerMinute));
            } else {
                // Daily and weekly bars start at midnight; weekly ones on a Monday.
                EXPECT_EQ(0u, MsOfDay(bar.time));
            }
            if (c.type == service::kHistoryWeekly) {
                EXPECT_EQ(sim::kMonday, sim::Weekday(DayOf(bar.time)));
            }
        }
        // A count of 0 leaves no last bar to check.
        if (c.expected == 0) continue;
        // The last bar falls on the anchor day. For weeks it falls on the anchor's Monday,
        // 2024-03-11, since the anchor is Friday 2024-03-15.
        const Bar& last = answer.bars.back();
        if (c.type == service::kHistoryWeekly)
            EXPECT_EQ(sim::MondayOf(kAnchorDay), DayOf(last.time));
        else
            EXPECT_EQ(kAnchorDay, DayOf(last.time));
    }
}

TEST(SimMarketDataBars, VolumeIsPlausible) {
    const BarAnswer stock = DecodeBars(AskBars(BarRequest(Wire("HXLD"), service::kHistoryDaily, 0, 20)));
    for (const Bar& bar : stock.bars) {
        // Stock volumes are above 10000 and in lots of 100; currencies report 0.
        EXPECT_GT(bar.volume, 10000u);
        EXPECT_EQ(0u, bar.volume % 100) << "stocks trade in round lots";
    }
    const BarAnswer currency = DecodeBars(AskBars(BarRequest(Wire("GBP/USD"), service::kHistoryDaily, 0, 5)));
    for (const Bar& bar : currency.bars) EXPECT_EQ(0u, bar.volume) << "currencies are quoted, not traded";
}

// A bar is kept when its start lies in [begin, end], ends included. Ten-minute bars from 9:30 to
// 10:29 start at 9:30 through 10:20, six bars; a begin of 9:31 drops the 9:30 bar; an end of 10:30
// keeps the bar starting then. Thirty-minute bars from Friday 15:00 to Monday 10:00 are 15:00,
// 15:30, 9:30 and 10:00.
TEST(SimMarketDataBars, RangeFormKeepsBarsThatStartInsideTheRange) {
    const struct {
        const char* name;
        unsigned char type, minutes;
        std::uint64_t begin, end;
        std::size_t expected;
    } cases[] = {
        {"ten-minute morning", service::kHistoryIntraday, 10, Packed(2024, 3, 12, 9, 30), Packed(2024, 3, 12, 10, 29),
         6},
        {"partial first bar left out", service::kHistoryIntraday, 10, Packed(2024, 3, 12, 9, 31),
         Packed(2024, 3, 12, 10, 29), 5},
        {"bar starting at the end kept", service::kHistoryIntraday, 10, Packed(2024, 3, 12, 9, 30),
         Packed(2024, 3, 12, 10, 30), 7},
        {"across a weekend", service::kHistoryIntraday, 30, Packed(2024, 3, 8, 15, 0), Packed(2024, 3, 11, 10, 0), 4},
        {"daily compares dates", service::kHistoryDaily, 0, Packed(2024, 3, 4, 12, 0), Packed(2024, 3, 8, 9, 0), 5},
        {"daily over a weekend only", service::kHistoryDaily, 0, Packed(2024, 3, 9), Packed(2024, 3, 10), 0},
        {"weekly by weeks", service::kHistoryWeekly, 0, Packed(2024, 1, 3), Packed(2024, 2, 1), 5},
        {"reversed range", service::kHistoryDaily, 0, Packed(2024, 3, 8), Packed(2024, 3, 4), 0},
        {"after the anchor", service::kHistoryDaily, 0, Packed(2024, 3, 18), Packed(2024, 4, 18), 0},
        {"wide range is capped", service::kHistoryDaily, 0, Packed(1990, 1, 1), Packed(2030, 1, 1),
         service::kMaxBars},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BarAnswer answer =
            DecodeBars(AskBars(BarRequest(Wire("VYLO"), c.type, c.minutes, 0, c.begin, c.end)));
        EXPECT_EQ(service::kResponseTypeOk, answer.responseType);
        ASSERT_EQ(c.expected, answer.bars.size());
        ExpectAscending(answer.bars);
        const _QXTIME begin = Helpers::Int64ToQXTime(c.begin);
        const _QXTIME end = Helpers::Int64ToQXTime(c.end);
        for (const Bar& bar : answer.bars) {
            ExpectConsistentBar(bar, 2);
            if (c.type == service::kHistoryIntraday) {
                EXPECT_GE(KeyOf(bar.time), KeyOf(begin));
                EXPECT_LE(KeyOf(bar.time), KeyOf(end));
            } else if (c.type == service::kHistoryDaily) {
                EXPECT_GE(DayOf(bar.time), DayOf(begin));
                EXPECT_LE(DayOf(bar.time), DayOf(end));
            } else {
                EXPECT_GE(DayOf(bar.time), sim::MondayOf(DayOf(begin)));
                EXPECT_LE(DayOf(bar.time), DayOf(end));
            }
        }
    }
}

TEST(SimMarketDataBars, TimeCountCursorFormGoesEitherWayFromTheTime) {
    // Four 15-minute bars backwards from 11:00 are 10:15, 10:30, 10:45 and 11:00. Forwards they
    // start at 11:00, so both answers share that bar.
    const std::uint64_t at = Packed(2024, 3, 12, 11, 0);
    const BarAnswer back =
        DecodeBars(AskBars(BarRequest(Wire("GRVQ"), service::kHistoryIntraday, 15, 4, at, 0, service::kCursorBackward)));
    const BarAnswer forward =
        DecodeBars(AskBars(BarRequest(Wire("GRVQ"), service::kHistoryIntraday, 15, 4, at, 0, service::kCursorForward)));
    ASSERT_EQ(4u, back.bars.size());
    ASSERT_EQ(4u, forward.bars.size());
    // Backwards ends with the bar that starts at the time, forwards starts with it.
    EXPECT_EQ(KeyOf(Helpers::Int64ToQXTime(at)), KeyOf(back.bars.back().time));
    EXPECT_EQ(KeyOf(Helpers::Int64ToQXTime(at)), KeyOf(forward.bars.front().time));
    EXPECT_EQ(10u, back.bars.front().time.hour);
    EXPECT_EQ(15u, back.bars.front().time.minute);
    EXPECT_EQ(0, std::memcmp(&back.bars.back(), &forward.bars.front(), sizeof(Bar)));

    // From a time before the session, backwards reaches into the previous day.
    const BarAnswer early = DecodeBars(AskBars(
        BarRequest(Wire("GRVQ"), service::kHistoryDaily, 0, 3, Packed(2024, 3, 11, 8, 0), 0, service::kCursorBackward)));
    // Daily bars backwards from 2024-03-11 8:00 are Monday the 11th, whose bar starts at midnight,
    // then Friday the 8th and Thursday the 7th, skipping the weekend.
    ASSERT_EQ(3u, early.bars.size());
    EXPECT_EQ(sim::DaysFromCivil({2024, 3, 11}), DayOf(early.bars.back().time));
    EXPECT_EQ(sim::DaysFromCivil({2024, 3, 7}), DayOf(early.bars.front().time));

    // Forwards stops at the anchor day.
    const BarAnswer late = DecodeBars(AskBars(
        BarRequest(Wire("GRVQ"), service::kHistoryDaily, 0, 100, Packed(2024, 3, 13), 0, service::kCursorForward)));
    // Forwards from 2024-03-13 only the 13th, 14th and 15th exist before the anchor ends the
    // history, however large the count.
    EXPECT_EQ(3u, late.bars.size());
}

TEST(SimMarketDataBars, UnreadableParametersAreRejected) {
    // Each row breaks one parameter. The symbol is known, so its status stays Ok while the answer
    // is rejected with no bars.
    const struct {
        const char* name;
        Bytes request;
    } cases[] = {
        {"unknown history type", BarRequest(Wire("QRVX"), 3, 0, 10)},
        {"unknown cursor", BarRequest(Wire("QRVX"), service::kHistoryDaily, 0, 10, Packed(2024, 3, 1), 0, 2)},
        {"time without its tag", BarRequest(Wire("QRVX"), service::kHistoryDaily, 0, 10, 12345)},
        {"impossible date", BarRequest(Wire("QRVX"), service::kHistoryDaily, 0, 0, Packed(2024, 2, 30),
                                       Packed(2024, 3, 1))},
        {"end without begin", BarRequest(Wire("QRVX"), service::kHistoryDaily, 0, 10, 0, Packed(2024, 3, 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BarAnswer answer = DecodeBars(AskBars(c.request));
        EXPECT_EQ(service::kResponseTypeRejected, answer.responseType);
        EXPECT_EQ(service::kSymbolStatusOk, answer.status);
        EXPECT_TRUE(answer.bars.empty());
    }
}

// Longer bars are made of the minutes they cover: a day's bar spans the
// extremes of its minute bars and opens and closes with them.
TEST(SimMarketDataBars, LongerBarsAgreeWithTheMinutesTheyCover) {
    // One stock on 2024-03-13, asked for as minutes, half hours, the days of its week and the week
    // itself.
    const RivuzoVavev::_SYMBOL stock = Wire("PNVR");
    const BarAnswer minutes = DecodeBars(AskBars(BarRequest(stock, service::kHistoryIntraday, 1, 0,
                                                            Packed(2024, 3, 13), Packed(2024, 3, 13, 23, 59))));
    const BarAnswer halfHours = DecodeBars(AskBars(BarRequest(stock, service::kHistoryIntraday, 30, 0,
                                                              Packed(2024, 3, 13), Packed(2024, 3, 13, 23, 59))));
    const BarAnswer days = DecodeBars(
        AskBars(BarRequest(stock, service::kHistoryDaily, 0, 0, Packed(2024, 3, 11), Packed(2024, 3, 15))));
    const BarAnswer weeks = DecodeBars(
        AskBars(BarRequest(stock, service::kHistoryWeekly, 0, 0, Packed(2024, 3, 11), Packed(2024, 3, 15))));
    // 13 half-hour bars make 13 × 30 = 390 minutes, which the minute answer's size must equal.
    ASSERT_EQ(sim::kSessionMinutes, minutes.bars.size());
    ASSERT_EQ(13u, halfHours.bars.size());
    ASSERT_EQ(5u, days.bars.size());
    ASSERT_EQ(1u, weeks.bars.size());

    // Builds one bar from parts [from, to): the first part's open, the extremes of all parts, the
    // last part's close, and the summed volume.
    const auto covering = [](const std::vector<Bar>& parts, std::size_t from, std::size_t to) {
        Bar whole = parts[from];
        for (std::size_t i = from + 1; i < to; ++i) {
            whole.high.mantissa = std::max(whole.high.mantissa, parts[i].high.mantissa);
            whole.low.mantissa = std::min(whole.low.mantissa, parts[i].low.mantissa);
            whole.close = parts[i].close;
            whole.volume += parts[i].volume;
        }
        return whole;
    };
    const auto expectSame = [](const Bar& a, const Bar& b) {
        EXPECT_EQ(a.open.mantissa, b.open.mantissa);
        EXPECT_EQ(a.high.mantissa, b.high.mantissa);
        EXPECT_EQ(a.low.mantissa, b.low.mantissa);
        EXPECT_EQ(a.close.mantissa, b.close.mantissa);
        EXPECT_EQ(a.volume, b.volume);
    };
    for (std::size_t k = 0; k < halfHours.bars.size(); ++k) expectSame(covering(minutes.bars, 30 * k, 30 * k + 30), halfHours.bars[k]);
    // days.bars[2] is 2024-03-13, the third day of the week that starts 2024-03-11.
    expectSame(covering(minutes.bars, 0, minutes.bars.size()), days.bars[2]);
    expectSame(covering(days.bars, 0, days.bars.size()), weeks.bars[0]);
    // Each minute opens at the previous minute's close, so the day's path has no gaps.
    for (std::size_t i = 1; i < minutes.bars.size(); ++i)
        EXPECT_EQ(minutes.bars[i - 1].close.mantissa, minutes.bars[i].open.mantissa);
}

TEST(SimMarketDataBars, OptionBarsFollowTheUnderlyingWithinTheirRange) {
    // A call and a put on the same root, expiry and strike.
    const RivuzoVavev::_SYMBOL call = Wire("QRVX  240419C00180000", 'O');
    const RivuzoVavev::_SYMBOL put = Wire("QRVX  240419P00180000", 'O');
    const BarAnswer under = DecodeBars(AskBars(BarRequest(Wire("QRVX"), service::kHistoryDaily, 0, 60)));
    const BarAnswer calls = DecodeBars(AskBars(BarRequest(call, service::kHistoryDaily, 0, 60)));
    const BarAnswer puts = DecodeBars(AskBars(BarRequest(put, service::kHistoryDaily, 0, 60)));
    ASSERT_EQ(60u, calls.bars.size());
    ASSERT_EQ(60u, puts.bars.size());
    for (std::size_t i = 0; i < 60; ++i) {
        ExpectConsistentBar(calls.bars[i], 2);
        ExpectConsistentBar(puts.bars[i], 2);
        EXPECT_EQ(DayOf(under.bars[i].time), DayOf(calls.bars[i].time));
        // A call is worth at least its intrinsic value, a put too.
        const double spot = under.bars[i].close.mantissa / 100.0;
        // With code 2, the price is the mantissa divided by 100; the added 0.01 allows for
        // rounding to the cent.
        EXPECT_GE(calls.bars[i].close.mantissa / 100.0 + 0.01, std::max(0.0, spot - 180.0));
        EXPECT_GE(puts.bars[i].close.mantissa / 100.0 + 0.01, std::max(0.0, 180.0 - spot));
    }
    // Calls rise with the underlying, puts fall.
    for (std::size_t i = 1; i < 60; ++i) {
        const std::int64_t du = std::int64_t(under.bars[i].close.mantissa) - under.bars[i - 1].close.mantissa;
        const std::int64_t dc = std::int64_t(calls.bars[i].close.mantissa) - calls.bars[i - 1].close.mantissa;
        const std::int64_t dp = std::int64_t(puts.bars[i].close.mantissa) - puts.bars[i - 1].close.mantissa;
        // Only moves of more than 300, that is 3.00 in the underlying, are checked; on those the
        // call must rise and the put fall.
        if (du > 300) {
            EXPECT_GT(dc, 0) << i;
            EXPECT_LT(dp, 0) << i;
        }
    }
    // An option expired before the anchor has bars up to its expiry only.
    const BarAnswer expired =
        DecodeBars(AskBars(BarRequest(Wire("QRVX  240216C00180000", 'O'), service::kHistoryDaily, 0, 10)));
    ASSERT_EQ(10u, expired.bars.size());
    // The expired option's last bar falls on its expiry, 2024-02-16, not on the anchor.
    EXPECT_EQ(sim::DaysFromCivil({2024, 2, 16}), DayOf(expired.bars.back().time));
}

// ================================================================ tick history

void ExpectTicksInSessionAndOrdered(const std::vector<TickRecordView>& ticks, unsigned char code) {
    // Ticks lie on weekdays within the session, with strictly rising times. Trades carry a
    // positive price; quotes carry a bid below the ask and positive sizes. All prices carry the
    // given code.
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const TickRecordView& t = ticks[i];
        EXPECT_TRUE(IsWeekdayDate(t.time));
        EXPECT_GE(MsOfDay(t.time), kOpenMs);
        EXPECT_LT(MsOfDay(t.time), kCloseMs);
        if (i > 0) {
            EXPECT_LT(KeyOf(ticks[i - 1].time), KeyOf(t.time)) << i;
        }
        if (t.trade) {
            EXPECT_EQ(code, t.price.code);
            EXPECT_GT(t.price.mantissa, 0u);
        } else {
            EXPECT_EQ(code, t.bid.code);
            EXPECT_EQ(code, t.ask.code);
            EXPECT_LT(t.bid.mantissa, t.ask.mantissa);
            EXPECT_GT(t.bidSize, 0u);
            EXPECT_GT(t.askSize, 0u);
        }
    }
}

TEST(SimMarketDataTicks, RangeOfOneDayMixesTradesAndQuotesInTimeOrder) {
    const RivuzoVavev::_SYMBOL stock = Wire("OQTL");
    // An end of 23:59:59.999 takes in the whole day.
    const std::uint64_t begin = Packed(2024, 3, 13), end = Packed(2024, 3, 13, 23, 59, 59, 999);
    const TickAnswer both = DecodeTicks(AskTicks(TickRequest(stock, true, true, 0, begin, end)));
    const TickAnswer trades = DecodeTicks(AskTicks(TickRequest(stock, true, false, 0, begin, end)));
    const TickAnswer quotes = DecodeTicks(AskTicks(TickRequest(stock, false, true, 0, begin, end)));
    const TickAnswer neither = DecodeTicks(AskTicks(TickRequest(stock, false, false, 0, begin, end)));
    EXPECT_EQ(service::kResponseTypeOk, both.responseType);
    ASSERT_GT(both.ticks.size(), 1000u);
    // Trades and quotes asked together add up exactly to the two kinds asked for separately.
    EXPECT_EQ(both.ticks.size(), trades.ticks.size() + quotes.ticks.size());
    EXPECT_GT(trades.ticks.size(), 100u);
    EXPECT_GT(quotes.ticks.size(), 100u);
    EXPECT_TRUE(neither.ticks.empty());
    ExpectTicksInSessionAndOrdered(both.ticks, 2);
    for (const TickRecordView& t : both.ticks) EXPECT_EQ(DayOf(t.time), sim::DaysFromCivil({2024, 3, 13}));
    for (const TickRecordView& t : trades.ticks) {
        EXPECT_TRUE(t.trade);
        EXPECT_EQ(0u, t.size % 100);
    }
    for (const TickRecordView& t : quotes.ticks) EXPECT_FALSE(t.trade);

    // The day's bar spans every trade; the first and last trades are its open and close.
    const BarAnswer day = DecodeBars(AskBars(BarRequest(stock, service::kHistoryDaily, 0, 0, begin, begin)));
    // A daily range whose begin and end are the same day holds exactly that day's bar.
    ASSERT_EQ(1u, day.bars.size());
    std::uint64_t volume = 0;
    for (const TickRecordView& t : trades.ticks) {
        EXPECT_GE(t.price.mantissa, day.bars[0].low.mantissa);
        EXPECT_LE(t.price.mantissa, day.bars[0].high.mantissa);
        volume += t.size;
    }
    EXPECT_EQ(day.bars[0].open.mantissa, trades.ticks.front().price.mantissa);
    EXPECT_EQ(day.bars[0].close.mantissa, trades.ticks.back().price.mantissa);
    EXPECT_EQ(day.bars[0].volume, volume);

    // Both ends are included: a range from a tick's time to that same time holds it.
    const _QXTIME at = both.ticks[both.ticks.size() / 2].time;
    // A middle tick's own time is used as both ends; every tick returned must have exactly that
    // time.
    const std::uint64_t packedAt = Helpers::QXTimeToInt64(at);
    const TickAnswer exact = DecodeTicks(AskTicks(TickRequest(stock, true, true, 0, packedAt, packedAt)));
    ASSERT_FALSE(exact.ticks.empty());
    for (const TickRecordView& t : exact.ticks) EXPECT_EQ(KeyOf(t.time), KeyOf(at));
}

TEST(SimMarketDataTicks, InstrumentsWithoutAKindOfTickHaveNoneOfIt) {
    const std::uint64_t begin = Packed(2024, 3, 14), end = Packed(2024, 3, 14, 12, 0);
    // The index has trades but no quotes; the currency has quotes, with five decimals, but no
    // trades.
    const TickAnswer indexQuotes = DecodeTicks(AskTicks(TickRequest(Wire("$QVX10"), false, true, 0, begin, end)));
    const TickAnswer indexTrades = DecodeTicks(AskTicks(TickRequest(Wire("$QVX10"), true, false, 0, begin, end)));
    const TickAnswer fxTrades = DecodeTicks(AskTicks(TickRequest(Wire("USD/CHF"), true, false, 0, begin, end)));
    const TickAnswer fxQuotes = DecodeTicks(AskTicks(TickRequest(Wire("USD/CHF"), false, true, 0, begin, end)));
    EXPECT_TRUE(indexQuotes.ticks.empty());
    EXPECT_FALSE(indexTrades.ticks.empty());
    EXPECT_TRUE(fxTrades.ticks.empty());
    EXPECT_FALSE(fxQuotes.ticks.empty());
    ExpectTicksInSessionAndOrdered(fxQuotes.ticks, 5);
    // Nothing to find: the count form does not crawl the whole history.
    const TickAnswer none = DecodeTicks(AskTicks(TickRequest(Wire("USD/CHF"), true, false, 1000)));
    EXPECT_TRUE(none.ticks.empty());
}

TEST(SimMarketDataTicks, CountAndCursorFormsSelectTheNearestTicks) {
    const RivuzoVavev::_SYMBOL stock = Wire("MLWF");
    // Count alone returns the latest 50 records, ending with the anchor day's last record, which
    // is a trade.
    const TickAnswer latest = DecodeTicks(AskTicks(TickRequest(stock, true, true, 50)));
    ASSERT_EQ(50u, latest.ticks.size());
    ExpectTicksInSessionAndOrdered(latest.ticks, 2);
    EXPECT_EQ(kAnchorDay, DayOf(latest.ticks.back().time));
    EXPECT_TRUE(latest.ticks.back().trade) << "the session ends with the closing trade";

    // 9:30 on 2024-03-12, the open. The backward trades all lie at or before it, and the latest of
    // them falls on Monday the 11th.
    const std::uint64_t at = Packed(2024, 3, 12, 9, 30);
    const TickAnswer back = DecodeTicks(AskTicks(TickRequest(stock, true, false, 20, at, 0, service::kCursorBackward)));
    const TickAnswer forward =
        DecodeTicks(AskTicks(TickRequest(stock, true, false, 20, at, 0, service::kCursorForward)));
    ASSERT_EQ(20u, back.ticks.size());
    ASSERT_EQ(20u, forward.ticks.size());
    ExpectTicksInSessionAndOrdered(back.ticks, 2);
    ExpectTicksInSessionAndOrdered(forward.ticks, 2);
    const std::int64_t atKey = KeyOf(Helpers::Int64ToQXTime(at));
    EXPECT_LE(KeyOf(back.ticks.back().time), atKey);
    EXPECT_EQ(sim::DaysFromCivil({2024, 3, 11}), DayOf(back.ticks.back().time)) << "backwards crosses to the day before";
    EXPECT_GE(KeyOf(forward.ticks.front().time), atKey);

    // A count of 0xFFFFFFFF is capped at kMaxTicks, and so is a range over the whole history.
    const TickAnswer capped = DecodeTicks(AskTicks(TickRequest(stock, true, true, 0xFFFFFFFFu)));
    EXPECT_EQ(service::kMaxTicks, capped.ticks.size());
    ExpectTicksInSessionAndOrdered(capped.ticks, 2);

    const TickAnswer wide = DecodeTicks(AskTicks(TickRequest(stock, true, true, 0, Packed(1990, 1, 1), Packed(2030, 1, 1))));
    EXPECT_EQ(service::kMaxTicks, wide.ticks.size());

    // Cursor 7 is not one of the two cursor values, so the answer is rejected with no records.
    const TickAnswer rejected = DecodeTicks(AskTicks(TickRequest(stock, true, true, 5, at, 0, 7)));
    EXPECT_EQ(service::kResponseTypeRejected, rejected.responseType);
    EXPECT_TRUE(rejected.ticks.empty());
}

// ================================================================ tick history from an offset

// Pages through one day; returns the concatenated records, checking each page.
std::vector<TickRecordView> PageThroughDay(const RivuzoVavev::_SYMBOL& symbol, bool trades, bool quotes,
                                           std::uint64_t date, std::uint32_t pageSize, std::size_t* pages) {
    // Starts at offset 0 and follows each page's next offset until it is all ones. Every page must
    // echo the day, hold at most the smaller of pageSize and kMaxCount records, be full unless it
    // is the last, and move the offset forward.
    std::vector<TickRecordView> all;
    std::uint64_t offset = 0;
    std::uint64_t previous = 0;
    *pages = 0;
    // The 1000-page guard ends a walk that never reaches the end marker.
    for (int guard = 0; guard < 1000; ++guard) {
        const TickAnswer page = DecodePage(AskPage(OffsetRequest(symbol, trades, quotes, pageSize, offset, date)));
        ++*pages;
        EXPECT_EQ(service::kResponseTypeOk, page.responseType);
        EXPECT_EQ(service::kSymbolStatusOk, page.status);
        EXPECT_EQ(date, page.date) << "offsetDbDate is the day";
        EXPECT_LE(page.ticks.size(), std::min<std::uint32_t>(pageSize, TickHistoryOffsetRequest::kMaxCount));
        all.insert(all.end(), page.ticks.begin(), page.ticks.end());
        if (page.nextOffset == kAllOnes) return all;
        // Only the last page may be short; a short page that still names a next offset fails.
        EXPECT_EQ(std::min<std::uint32_t>(pageSize, TickHistoryOffsetRequest::kMaxCount), page.ticks.size())
            << "only the last page is short";
        EXPECT_GT(page.nextOffset, previous);
        previous = offset = page.nextOffset;
    }
    ADD_FAILURE() << "paging never ended";
    return all;
}

TEST(SimMarketDataOffsetPaging, PagesCoverTheDayWithoutOverlapAndEndWithAllOnes) {
    // Each case pages through 2024-03-14 and must get, byte for byte, the records that one range
    // request for the whole day returns, spread over more than one page.
    const struct {
        const char* name;
        const char* symbol;
        unsigned char type;
        bool trades, quotes;
        std::uint32_t pageSize;
    } cases[] = {
        {"trades and quotes", "QRVX", 'S', true, true, 100},
        {"trades only", "QRVX", 'S', true, false, 100},
        {"quotes only, odd page size", "QRVX", 'S', false, true, 37},
        {"oversized pages hold 100", "BRQN", 'S', true, true, 250},
        {"currency", "GBP/USD", 'C', true, true, 100},
        {"option", "QRVX  240419P00175000", 'O', true, true, 100},
    };
    const std::uint64_t date = Packed(2024, 3, 14);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RivuzoVavev::_SYMBOL symbol = Wire(c.symbol, c.type);
        std::size_t pages = 0;
        const std::vector<TickRecordView> paged = PageThroughDay(symbol, c.trades, c.quotes, date, c.pageSize, &pages);
        const TickAnswer whole = DecodeTicks(
            AskTicks(TickRequest(symbol, c.trades, c.quotes, 0, date, Packed(2024, 3, 14, 23, 59, 59, 999))));
        ASSERT_FALSE(whole.ticks.empty());
        ASSERT_EQ(whole.ticks.size(), paged.size());
        EXPECT_GT(pages, 1u);
        for (std::size_t i = 0; i < paged.size(); ++i) ASSERT_EQ(whole.ticks[i].raw, paged[i].raw) << i;
    }
}

TEST(SimMarketDataOffsetPaging, EdgesOfTheDay) {
    const RivuzoVavev::_SYMBOL stock = Wire("WQRT");
    const std::uint64_t date = Packed(2024, 3, 14);

    // Count 0 returns no records, and the next offset stays at the 0 asked for instead of marking
    // the end.
    const TickAnswer none = DecodePage(AskPage(OffsetRequest(stock, true, true, 0, 0, date)));
    EXPECT_TRUE(none.ticks.empty());
    EXPECT_EQ(0u, none.nextOffset) << "asking for nothing moves nowhere";

    const TickAnswer tradesFromZero = DecodePage(AskPage(OffsetRequest(stock, true, false, 1, 0, date)));
    ASSERT_EQ(1u, tradesFromZero.ticks.size());
    EXPECT_TRUE(tradesFromZero.ticks[0].trade);

    // Offsets past the day's records, such as 2^30 or all ones, give no records and mark the end.
    const TickAnswer beyond = DecodePage(AskPage(OffsetRequest(stock, true, true, 100, 1u << 30, date)));
    EXPECT_TRUE(beyond.ticks.empty());
    EXPECT_EQ(kAllOnes, beyond.nextOffset);

    const TickAnswer huge = DecodePage(AskPage(OffsetRequest(stock, true, true, 100, kAllOnes, date)));
    EXPECT_TRUE(huge.ticks.empty());
    EXPECT_EQ(kAllOnes, huge.nextOffset);

    const TickAnswer neither = DecodePage(AskPage(OffsetRequest(stock, false, false, 100, 0, date)));
    EXPECT_TRUE(neither.ticks.empty());
    EXPECT_EQ(kAllOnes, neither.nextOffset);

    // A time of day in the date is dropped: the answer names the day.
    const TickAnswer timed = DecodePage(AskPage(OffsetRequest(stock, true, true, 5, 0, Packed(2024, 3, 14, 13, 5))));
    EXPECT_EQ(date, timed.date);
    EXPECT_EQ(5u, timed.ticks.size());

    const struct {
        const char* name;
        std::uint64_t date;
    } empty[] = {{"weekend", Packed(2024, 3, 16)}, {"after the anchor", Packed(2024, 3, 18)},
                 {"before the history", Packed(1980, 1, 2)}};
    // Days without records are answered Ok and empty, marked as the end, with the date as asked.
    for (const auto& e : empty) {
        SCOPED_TRACE(e.name);
        const TickAnswer page = DecodePage(AskPage(OffsetRequest(stock, true, true, 100, 0, e.date)));
        EXPECT_EQ(service::kResponseTypeOk, page.responseType);
        EXPECT_TRUE(page.ticks.empty());
        EXPECT_EQ(kAllOnes, page.nextOffset);
        EXPECT_EQ(e.date, page.date);
    }

    // Date 0 names no day and is rejected.
    const TickAnswer undated = DecodePage(AskPage(OffsetRequest(stock, true, true, 100, 0, 0)));
    EXPECT_EQ(service::kResponseTypeRejected, undated.responseType);
    EXPECT_TRUE(undated.ticks.empty());
    EXPECT_EQ(kAllOnes, undated.nextOffset);
}

// ================================================================ the same bar whatever the request

void ExpectSameBar(const Bar& a, const Bar& b) {
    // Compares the time, all four prices, the open's code and the volume.
    EXPECT_EQ(KeyOf(a.time), KeyOf(b.time));
    EXPECT_EQ(a.open.mantissa, b.open.mantissa);
    EXPECT_EQ(a.high.mantissa, b.high.mantissa);
    EXPECT_EQ(a.low.mantissa, b.low.mantissa);
    EXPECT_EQ(a.close.mantissa, b.close.mantissa);
    EXPECT_EQ(a.open.code, b.open.code);
    EXPECT_EQ(a.volume, b.volume);
}

// A bar belongs to its (symbol, start) alone: every request form and every
// range that holds it gives it the same bytes.
struct AgreeingBars {
    // The first bar seen for each start time, the reference for any later bar with that start.
    std::map<std::int64_t, Bar> seen;
    // The number of comparisons made, so a test can show its requests overlapped.
    std::size_t compared = 0;

    void Add(const BarAnswer& answer, const std::string& request) {
        SCOPED_TRACE(request);
        EXPECT_EQ(service::kResponseTypeOk, answer.responseType);
        EXPECT_EQ(service::kSymbolStatusOk, answer.status);
        for (const Bar& bar : answer.bars) {
            // A start seen for the first time is kept; every later bar with that start must equal
            // it.
            const auto found = seen.find(KeyOf(bar.time));
            if (found == seen.end()) {
                seen.emplace(KeyOf(bar.time), bar);
                continue;
            }
            ++compared;
            SCOPED_TRACE(testing::Message() << bar.time.year << "-" << bar.time.month << "-" << bar.time.day << " "
                                            << bar.time.hour << ":" << bar.time.minute);
            ExpectSameBar(found->second, bar);
        }
    }
};

struct Dated {
    unsigned short year, month, day, hour, minute;
    // ::Packed names the free function. Unqualified, the name would find this member, which takes
    // no arguments.
    std::uint64_t Packed() const { return ::Packed(year, month, day, hour, minute); }
};

// Builds text for SCOPED_TRACE: the form, then one or two times, e.g. "range 2023-12-1 0:0
// 2024-1-10 0:0".
std::string Describe(const char* form, const Dated& a, const Dated* b = nullptr) {
    std::string text = form;
    for (const Dated* d : {&a, b}) {
        if (d == nullptr) continue;
        text += " " + std::to_string(d->year) + "-" + std::to_string(d->month) + "-" + std::to_string(d->day) + " " +
                std::to_string(d->hour) + ":" + std::to_string(d->minute);
    }
    return text;
}

// Stocks, indices, currencies and options, each asked for its bars in many
// overlapping ways.
TEST(SimMarketDataBarAgreement, OverlappingRequestsOfEveryFormGiveTheSameBars) {
    // The same four kinds of instrument appear throughout the agreement tests below.
    const RivuzoVavev::_SYMBOL symbols[] = {Wire("QRVX"), Wire("$QVXCOMP"), Wire("EUR/USD"),
                                            Wire("QRVX  240419C00180000", 'O')};
    // Begins around a year's turn, a weekend, a holiday and the option's first days.
    const Dated dailyBegins[] = {{2023, 12, 1, 0, 0},  {2024, 1, 1, 0, 0},  {2024, 1, 2, 0, 0},
                                 {2023, 12, 29, 0, 0}, {2023, 6, 5, 0, 0},  {2022, 4, 18, 0, 0},
                                 {2021, 1, 4, 0, 0},   {2024, 1, 2, 15, 0}, {2024, 1, 6, 0, 0}};
    // Ends earlier than some begins give reversed ranges, which add no bars.
    const Dated dailyEnds[] = {{2024, 1, 10, 0, 0}, {2024, 1, 2, 0, 0}, {2024, 3, 15, 0, 0}, {2024, 2, 3, 0, 0}};
    for (const RivuzoVavev::_SYMBOL& symbol : symbols) {
        SCOPED_TRACE(SymbolText(reinterpret_cast<const unsigned char*>(&symbol)));
        for (unsigned char type : {service::kHistoryDaily, service::kHistoryWeekly}) {
            SCOPED_TRACE(int(type));
            AgreeingBars bars;
            // Per symbol and bar type: two latest-count requests, 9 × 4 = 36 ranges and 9 × 3 × 2
            // = 54 count-and-cursor requests, all feeding one map.
            bars.Add(DecodeBars(AskBars(BarRequest(symbol, type, 0, 700))), "latest 700");
            bars.Add(DecodeBars(AskBars(BarRequest(symbol, type, 0, 3))), "latest 3");
            for (const Dated& begin : dailyBegins) {
                for (const Dated& end : dailyEnds)
                    bars.Add(DecodeBars(AskBars(BarRequest(symbol, type, 0, 0, begin.Packed(), end.Packed()))),
                             Describe("range", begin, &end));
                for (std::uint32_t count : {1u, 7u, 40u})
                    for (unsigned char cursor : {service::kCursorBackward, service::kCursorForward})
                        bars.Add(DecodeBars(AskBars(BarRequest(symbol, type, 0, count, begin.Packed(), 0, cursor))),
                                 Describe(cursor ? "forward" : "backward", begin) + " " + std::to_string(count));
            }
            // Fewer than 200 comparisons would mean the requests barely overlapped.
            EXPECT_GT(bars.compared, 200u) << "the requests overlap";
        }
        // Intraday bars of several lengths, over ranges that begin on
        // different days and times, against count-and-cursor requests.
        const Dated intradayBegins[] = {{2024, 1, 2, 9, 30}, {2023, 12, 29, 0, 0}, {2024, 1, 2, 12, 0},
                                        {2023, 12, 1, 0, 0}};
        const Dated intradayEnds[] = {{2024, 1, 2, 16, 0}, {2024, 1, 3, 11, 0}};
        // For each bar length, 8 ranges and 8 count-and-cursor requests of 500 bars.
        for (unsigned char minutes : {1, 5, 30, 60}) {
            SCOPED_TRACE(int(minutes));
            AgreeingBars bars;
            for (const Dated& begin : intradayBegins) {
                for (const Dated& end : intradayEnds)
                    bars.Add(DecodeBars(AskBars(BarRequest(symbol, service::kHistoryIntraday, minutes, 0,
                                                           begin.Packed(), end.Packed()))),
                             Describe("range", begin, &end));
                for (unsigned char cursor : {service::kCursorBackward, service::kCursorForward})
                    bars.Add(DecodeBars(AskBars(BarRequest(symbol, service::kHistoryIntraday, minutes, 500,
                                                           begin.Packed(), 0, cursor))),
                             Describe(cursor ? "forward" : "backward", begin));
            }
            EXPECT_GT(bars.compared, 10u) << "the requests overlap";
        }
    }
}

// A day's bar is the aggregate of its minute bars and of its trades however
// they are asked for, and a week's the aggregate of its days.
TEST(SimMarketDataBarAgreement, DailyAndWeeklyBarsAggregateTheMinutesAndTicksOfTheirDays) {
    const char* const texts[] = {"QRVX", "$QVXCOMP", "EUR/USD", "QRVX  240419C00180000"};
    // Every weekday is a trading day here, so the week of 2024-01-01 starts on it.
    const Dated days[] = {{2024, 1, 1, 0, 0}, {2024, 1, 2, 0, 0}, {2024, 1, 3, 0, 0}, {2024, 1, 4, 0, 0},
                          {2024, 1, 5, 0, 0}, {2024, 3, 15, 0, 0}};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Texts longer than 8 characters are options. The rest, currency included, are sent with
        // type 'S' and are still found.
        const RivuzoVavev::_SYMBOL symbol = Wire(text, std::strlen(text) > 8 ? 'O' : 'S');
        // The week of Monday 2024-01-01, which is rebuilt from its five days below.
        const BarAnswer week = DecodeBars(AskBars(
            BarRequest(symbol, service::kHistoryWeekly, 0, 0, Packed(2024, 1, 1), Packed(2024, 1, 5))));
        ASSERT_EQ(1u, week.bars.size());
        Bar weekFromDays = {};
        for (const Dated& day : days) {
            SCOPED_TRACE(Describe("day", day));
            // The day asked for alone and as part of a long range.
            const BarAnswer alone = DecodeBars(
                AskBars(BarRequest(symbol, service::kHistoryDaily, 0, 0, day.Packed(), day.Packed())));
            const BarAnswer within = DecodeBars(AskBars(
                BarRequest(symbol, service::kHistoryDaily, 0, 0, Packed(2023, 11, 1), Packed(2024, 3, 15))));
            ASSERT_EQ(1u, alone.bars.size());
            const Bar& bar = alone.bars[0];
            const auto sameDay = std::find_if(within.bars.begin(), within.bars.end(),
                                              [&](const Bar& b) { return KeyOf(b.time) == KeyOf(bar.time); });
            ASSERT_NE(within.bars.end(), sameDay);
            ExpectSameBar(bar, *sameDay);

            // The day's minute bars, asked for up to 23:59, must make a full session.
            const BarAnswer minutes = DecodeBars(AskBars(BarRequest(symbol, service::kHistoryIntraday, 1, 0,
                                                                    day.Packed(), Packed(day.year, day.month, day.day, 23, 59))));
            ASSERT_EQ(sim::kSessionMinutes, minutes.bars.size());
            Bar whole = minutes.bars.front();
            for (const Bar& m : minutes.bars) {
                whole.high.mantissa = std::max(whole.high.mantissa, m.high.mantissa);
                whole.low.mantissa = std::min(whole.low.mantissa, m.low.mantissa);
                whole.close = m.close;
            }
            std::uint64_t volume = 0;
            for (const Bar& m : minutes.bars) volume += m.volume;
            EXPECT_EQ(bar.open.mantissa, whole.open.mantissa);
            EXPECT_EQ(bar.high.mantissa, whole.high.mantissa);
            EXPECT_EQ(bar.low.mantissa, whole.low.mantissa);
            EXPECT_EQ(bar.close.mantissa, whole.close.mantissa);
            EXPECT_EQ(bar.volume, volume);

            // Trades of the day, asked for as a range of the day and page by page.
            const TickAnswer ticks = DecodeTicks(AskTicks(TickRequest(symbol, true, false, 0, day.Packed(),
                                                                      Packed(day.year, day.month, day.day, 23, 59))));
            // An instrument without trades gives none here, so its bar's volume must be 0, and the
            // open and close are not compared.
            std::uint64_t traded = 0;
            for (const TickRecordView& t : ticks.ticks) traded += t.size;
            EXPECT_EQ(bar.volume, traded);
            if (!ticks.ticks.empty()) {
                EXPECT_EQ(bar.open.mantissa, ticks.ticks.front().price.mantissa);
                EXPECT_EQ(bar.close.mantissa, ticks.ticks.back().price.mantissa);
            }
            // Only the January days build the week. 2024-01-01 comes first in the list and starts
            // the sum, so the list's order matters.
            if (day.month == 1) {
                if (day.day == 1) {
                    weekFromDays = bar;
                } else {
                    weekFromDays.high.mantissa = std::max(weekFromDays.high.mantissa, bar.high.mantissa);
                    weekFromDays.low.mantissa = std::min(weekFromDays.low.mantissa, bar.low.mantissa);
                    weekFromDays.close = bar.close;
                    weekFromDays.volume += bar.volume;
                }
            }
        }
        // The week must equal the aggregate of its five days.
        EXPECT_EQ(weekFromDays.open.mantissa, week.bars[0].open.mantissa);
        EXPECT_EQ(weekFromDays.high.mantissa, week.bars[0].high.mantissa);
        EXPECT_EQ(weekFromDays.low.mantissa, week.bars[0].low.mantissa);
        EXPECT_EQ(weekFromDays.close.mantissa, week.bars[0].close.mantissa);
        EXPECT_EQ(weekFromDays.volume, week.bars[0].volume);
    }
}

// Ticks of a day do not depend on where the request starts or how it pages.
TEST(SimMarketDataBarAgreement, TicksOfADayAreTheSameWhateverTheRequest) {
    for (const char* text : {"QRVX", "$QVXCOMP", "EUR/USD", "QRVX  240419C00180000"}) {
        SCOPED_TRACE(text);
        const RivuzoVavev::_SYMBOL symbol = Wire(text, std::strlen(text) > 8 ? 'O' : 'S');
        // The same day, 2024-01-02, asked in five ways: its own range, a wider range, 300 records
        // back from 23:00, 300 forward from midnight, and page by page.
        const TickAnswer day = DecodeTicks(
            AskTicks(TickRequest(symbol, true, true, 0, Packed(2024, 1, 2), Packed(2024, 1, 2, 23, 59))));
        const TickAnswer wider = DecodeTicks(
            AskTicks(TickRequest(symbol, true, true, 0, Packed(2024, 1, 1, 12), Packed(2024, 1, 3, 9, 31))));
        const TickAnswer backward = DecodeTicks(AskTicks(
            TickRequest(symbol, true, true, 300, Packed(2024, 1, 2, 23, 0), 0, service::kCursorBackward)));
        const TickAnswer forward = DecodeTicks(
            AskTicks(TickRequest(symbol, true, true, 300, Packed(2024, 1, 2), 0, service::kCursorForward)));
        ASSERT_GT(day.ticks.size(), 300u);
        std::map<std::int64_t, Bytes> byTime;
        // The day's records, keyed by time; they are the reference for the other requests.
        for (const TickRecordView& t : day.ticks) byTime[KeyOf(t.time)] = t.raw;
        for (const TickAnswer* other : {&wider, &backward, &forward}) {
            std::size_t onTheDay = 0;
            for (const TickRecordView& t : other->ticks) {
                // Only records on 2024-01-02 are compared, and at least 300 from each answer must
                // fall on that day.
                if (DayOf(t.time) != sim::DaysFromCivil({2024, 1, 2})) continue;
                ++onTheDay;
                const auto found = byTime.find(KeyOf(t.time));
                ASSERT_NE(byTime.end(), found);
                EXPECT_EQ(found->second, t.raw);
            }
            EXPECT_GE(onTheDay, 300u);
        }
        std::size_t pages = 0;
        const std::vector<TickRecordView> paged = PageThroughDay(symbol, true, true, Packed(2024, 1, 2), 100, &pages);
        ASSERT_EQ(day.ticks.size(), paged.size());
        for (std::size_t i = 0; i < paged.size(); ++i) EXPECT_EQ(day.ticks[i].raw, paged[i].raw) << i;
    }
}

// A snapshot is the last day's bar; its previous close the bar before it.
TEST(SimMarketDataBarAgreement, SnapshotsAgreeWithTheDailyBars) {
    // The snapshot fields that correspond to a daily bar and to the close before it.
    const std::vector<std::uint16_t> fields = {service::FieldLastPrice, service::FieldOpen, service::FieldHigh,
                                               service::FieldLow, service::FieldPreviousClose, service::FieldVolume,
                                               service::FieldNetChange};
    for (const char* text : {"QRVX", "$QVXCOMP", "EUR/USD", "AUD/USD", "QRVX  240419C00180000",
                             "QRVX  240216P00180000"}) {
        SCOPED_TRACE(text);
        const RivuzoVavev::_SYMBOL symbol = Wire(text, std::strlen(text) > 8 ? 'O' : 'S');
        const std::vector<QuoteEntry> entries = DecodeQuoteDb(AskQuoteDb(QuoteDbRequestOf({symbol}, fields)));
        ASSERT_EQ(1u, entries.size());
        const QuoteEntry& e = entries[0];
        ASSERT_EQ(service::kSymbolStatusOk, e.status);
        // The last two daily bars; the first of them gives the previous close. For the option that
        // expired 2024-02-16, they end at its expiry.
        const BarAnswer last = DecodeBars(AskBars(BarRequest(symbol, service::kHistoryDaily, 0, 2)));
        ASSERT_EQ(2u, last.bars.size());
        // The same two days asked for as a range.
        const BarAnswer ranged = DecodeBars(AskBars(BarRequest(symbol, service::kHistoryDaily, 0, 0,
                                                               Packed(last.bars[0].time.year, last.bars[0].time.month,
                                                                      last.bars[0].time.day),
                                                               Packed(2024, 3, 15))));
        // The same two days, asked as a range from the first of them to the anchor, must give the
        // same bars.
        ASSERT_EQ(2u, ranged.bars.size());
        ExpectSameBar(last.bars[0], ranged.bars[0]);
        ExpectSameBar(last.bars[1], ranged.bars[1]);
        // Returns the 32-bit mantissa of a field that has data, or 0 when the field is missing or
        // has none.
        const auto price = [&](std::uint16_t field) {
            const QuoteItem* item = FindItem(e, field);
            return item != nullptr && item->status == kFieldStatusHasData ? GetU32(&item->data[0]) : 0u;
        };
        const Bar& today = last.bars[1];
        EXPECT_EQ(today.close.mantissa, price(service::FieldLastPrice));
        EXPECT_EQ(today.open.mantissa, price(service::FieldOpen));
        EXPECT_EQ(today.high.mantissa, price(service::FieldHigh));
        EXPECT_EQ(today.low.mantissa, price(service::FieldLow));
        EXPECT_EQ(last.bars[0].close.mantissa, price(service::FieldPreviousClose));
        const QuoteItem* volume = FindItem(e, service::FieldVolume);
        ASSERT_NE(nullptr, volume);
        // Volume is compared only when the snapshot carries it.
        if (volume->status == kFieldStatusHasData) {
            EXPECT_EQ(today.volume, GetU64(&volume->data[0]));
        }
    }
}

// ================================================================ quote db

TEST(SimMarketDataQuoteDb, EveryDataTypeIsWellFormed) {
    // Every field from 1 to FieldLastSize, then 999 and 0. The last two must come back in place
    // with status 0, type 0 and no data.
    std::vector<std::uint16_t> fields;
    for (std::uint16_t f = 1; f <= service::FieldLastSize; ++f) fields.push_back(f);
    fields.push_back(999);  // unknown field
    fields.push_back(0);
    const std::vector<QuoteEntry> entries = DecodeQuoteDb(AskQuoteDb(QuoteDbRequestOf({Wire("QRVX")}, fields)));
    ASSERT_EQ(1u, entries.size());
    const QuoteEntry& e = entries[0];
    EXPECT_EQ("QRVX", e.symbol);
    EXPECT_EQ(service::kSymbolStatusOk, e.status);
    ASSERT_EQ(fields.size(), e.items.size());

    std::set<unsigned> types;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const QuoteItem& item = e.items[i];
        SCOPED_TRACE(item.field);
        EXPECT_EQ(fields[i], item.field) << "items follow the request's field order";
        if (item.field == 999 || item.field == 0) {
            EXPECT_EQ(0u, item.status);
            EXPECT_EQ(0u, item.dataType);
            EXPECT_TRUE(item.data.empty());
            continue;
        }
        ASSERT_EQ(kFieldStatusHasData, item.status);
        types.insert(item.dataType);
        // Checks each data type's form: a char field holding 'Q'; a 10-byte field whose first byte
        // is 9, its length; a price with two decimals; the name as narrow and as wide text, each
        // with its terminator; and a time in the last minute before the anchor's close.
        switch (item.dataType) {
        case DataTypeChar: EXPECT_EQ('Q', item.data[0]); break;
        case DataTypeBytes:
            ASSERT_EQ(10u, item.data.size());
            EXPECT_EQ(9u, item.data[0]);
            break;
        case DataTypePrice:
            EXPECT_EQ(2u, item.data[4]) << "stock prices carry two decimals";
            EXPECT_GT(GetU32(&item.data[0]), 0u);
            break;
        case DataTypeText:
            EXPECT_EQ(std::string("Quorvex Holdings Inc"), reinterpret_cast<const char*>(item.data.data()));
            EXPECT_EQ(0u, item.data.back());
            break;
        case DataTypeWideText: {
            ASSERT_EQ(2u * (std::strlen("Quorvex Holdings Inc") + 1), item.data.size());
            EXPECT_EQ(0u, GetU16(&item.data[item.data.size() - 2]));
            EXPECT_EQ('Q', GetU16(&item.data[0]));
            break;
        }
        case DataTypeTime: {
            const _QXTIME t = Helpers::Int64ToQXTime(GetU64(&item.data[0]));
            EXPECT_EQ(kAnchorDay, DayOf(t));
            EXPECT_GE(MsOfDay(t), kCloseMs - sim::kMsPerMinute);
            EXPECT_LT(MsOfDay(t), kCloseMs);
            break;
        }
        default: break;
        }
    }
    // Every data type from 1 to DataTypeLastKnown must occur in at least one field.
    for (unsigned t = 1; t <= DataTypeLastKnown; ++t) EXPECT_EQ(1u, types.count(t)) << "data type " << t;

    // The numbers agree with each other.
    const auto u32 = [&](std::uint16_t f) { return GetU32(&FindItem(e, f)->data[0]); };
    // u32 reads a field's first four bytes, as a mantissa.
    const std::uint32_t last = u32(service::FieldLastPrice), previous = u32(service::FieldPreviousClose);
    EXPECT_LE(u32(service::FieldLow), last);
    EXPECT_GE(u32(service::FieldHigh), last);
    EXPECT_LT(u32(service::FieldBid), u32(service::FieldAsk));
    // 18420 with two decimals is 184.20, the price the chain test uses for this stock.
    EXPECT_EQ(18420u, last) << "the anchor day closes at the listing's price";
    // Net change is the signed difference of the mantissas. A last of 18420 after a previous close
    // of 18500 gives -80; the unsigned difference, cast to int32, equals that.
    EXPECT_EQ(static_cast<std::int32_t>(last - previous), static_cast<std::int32_t>(u32(service::FieldNetChange)));
    double percent;
    // Percent change is a double sent as its 64-bit pattern. memcpy reads it back, and it must
    // equal (last - previous) * 100 / previous within 1e-9.
    const std::uint64_t bits = GetU64(&FindItem(e, service::FieldPercentChange)->data[0]);
    std::memcpy(&percent, &bits, sizeof percent);
    EXPECT_NEAR((double(last) - previous) * 100.0 / previous, percent, 1e-9);

    // Last price, previous close and volume must match the last two daily bars.
    const BarAnswer days = DecodeBars(AskBars(BarRequest(Wire("QRVX"), service::kHistoryDaily, 0, 2)));
    ASSERT_EQ(2u, days.bars.size());
    EXPECT_EQ(days.bars[1].close.mantissa, last);
    EXPECT_EQ(days.bars[0].close.mantissa, previous);
    EXPECT_EQ(days.bars[1].volume, GetU64(&FindItem(e, service::FieldVolume)->data[0]));
}

TEST(SimMarketDataQuoteDb, SeveralSymbolsBackToBack) {
    const std::vector<std::uint16_t> fields = {service::FieldLastPrice, service::FieldBid,
                                               service::FieldSharesOrOpenInterest, service::FieldWideDescription};
    // The unknown symbol sits among known ones. Its entry has no items, and the entries after it
    // must still decode in place.
    const std::vector<QuoteEntry> entries = DecodeQuoteDb(AskQuoteDb(QuoteDbRequestOf(
        {Wire("EUR/USD"), Wire("UNKNOWN"), Wire("$QVXSML"), Wire("QRVX  240517C00190000", 'O'), Wire("AUD/USD")},
        fields)));
    ASSERT_EQ(5u, entries.size());
    EXPECT_EQ("EUR/USD", entries[0].symbol);
    // Data byte 4 is the price's code: 5 for EUR/USD, 4 for AUD/USD.
    EXPECT_EQ(5u, FindItem(entries[0], service::FieldLastPrice)->data[4]) << "five-decimal currency";
    EXPECT_EQ(0u, FindItem(entries[0], service::FieldSharesOrOpenInterest)->status) << "no shares for a currency";

    EXPECT_EQ(service::kSymbolStatusUnknown, entries[1].status);
    EXPECT_TRUE(entries[1].items.empty());

    EXPECT_EQ(0u, FindItem(entries[2], service::FieldBid)->status) << "an index has no quotes";
    EXPECT_EQ(kFieldStatusHasData, FindItem(entries[2], service::FieldLastPrice)->status);

    const QuoteEntry& option = entries[3];
    EXPECT_EQ("QRVX  240517C00190000", option.symbol);
    EXPECT_EQ(service::kSymbolStatusOk, option.status);
    EXPECT_EQ(kFieldStatusHasData, FindItem(option, service::FieldSharesOrOpenInterest)->status);
    EXPECT_GT(GetU64(&FindItem(option, service::FieldSharesOrOpenInterest)->data[0]), 0u);
    EXPECT_EQ(4u, FindItem(entries[4], service::FieldLastPrice)->data[4]) << "four-decimal currency";
}

TEST(SimMarketDataQuoteDb, EmptyAndOversizedRequests) {
    unsigned char type = 0;
    // No symbols: the request is accepted and the answer holds no entries.
    EXPECT_TRUE(DecodeQuoteDb(AskQuoteDb(QuoteDbRequestOf({}, {1, 2})), &type).empty());
    EXPECT_EQ(service::kResponseTypeOk, type);

    const std::vector<QuoteEntry> noFields = DecodeQuoteDb(AskQuoteDb(QuoteDbRequestOf({Wire("QRVX")}, {})));
    ASSERT_EQ(1u, noFields.size());
    EXPECT_TRUE(noFields[0].items.empty());

    // One symbol past kMaxQuoteDbSymbols is rejected with no entries.
    const std::vector<RivuzoVavev::_SYMBOL> many(service::kMaxQuoteDbSymbols + 1, Wire("QRVX"));
    EXPECT_TRUE(DecodeQuoteDb(AskQuoteDb(QuoteDbRequestOf(many, {1})), &type).empty());
    EXPECT_EQ(service::kResponseTypeRejected, type);

    const std::vector<RivuzoVavev::_SYMBOL> some(service::kMaxQuoteDbSymbols, Wire("QRVX"));
    const std::vector<std::uint16_t> manyFields(service::kMaxQuoteDbItems / service::kMaxQuoteDbSymbols + 1, 1);
    EXPECT_TRUE(DecodeQuoteDb(AskQuoteDb(QuoteDbRequestOf(some, manyFields)), &type).empty());
    EXPECT_EQ(service::kResponseTypeRejected, type);

    // At the limits the request is served.
    const std::vector<std::uint16_t> fitting(service::kMaxQuoteDbItems / service::kMaxQuoteDbSymbols, 1);
    // Without the extra field, S * (I / S) stays within the limit, and every symbol gets its
    // entry.
    EXPECT_EQ(some.size(), DecodeQuoteDb(AskQuoteDb(QuoteDbRequestOf(some, fitting)), &type).size());
    EXPECT_EQ(service::kResponseTypeOk, type);
}

// ================================================================ streams, movers, lists

TEST(SimMarketDataStreams, QuoteStreamAnswersOneEntryPerSymbol) {
    const std::vector<RivuzoVavev::_SYMBOL> symbols = {Wire("QRVX"), Wire("NOPE"), Wire("$QVX10"),
                                                       Wire("QRVX  240419C00180000", 'O')};
    // Types 1 to 6 are accepted. The answer has one fixed-size entry per symbol, echoing its
    // bytes; NOPE's entry carries status 2, the others status 1.
    for (unsigned char type = 1; type <= 6; ++type) {
        const Bytes p = Ask(PacketQuoteStreamRequest, QuoteStreamRequestOf(symbols, type), PacketQuoteStreamResponse);
        ASSERT_EQ(QuoteStreamResponse::kEntriesOffset + QuoteStreamResponse::kEntrySize * symbols.size(), p.size());
        EXPECT_EQ(service::kResponseTypeOk, p[QuoteStreamResponse::kResponseTypeOffset]);
        EXPECT_EQ(symbols.size(), GetU16(&p[QuoteStreamResponse::kCountOffset]));
        const unsigned char expected[] = {1, 2, 1, 1};
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            const unsigned char* entry = &p[QuoteStreamResponse::kEntriesOffset + QuoteStreamResponse::kEntrySize * i];
            EXPECT_EQ(0, std::memcmp(entry, &symbols[i], kWireSymbolSize));
            EXPECT_EQ(expected[i], entry[QuoteStreamResponse::kEntryStatusOffset]);
        }
    }
    // Types 0, 7 and 255 are rejected with a count of 0.
    for (unsigned char type : {0, 7, 255}) {
        const Bytes p = Ask(PacketQuoteStreamRequest, QuoteStreamRequestOf(symbols, type), PacketQuoteStreamResponse);
        EXPECT_EQ(service::kResponseTypeRejected, p[QuoteStreamResponse::kResponseTypeOffset]);
        EXPECT_EQ(0u, GetU16(&p[QuoteStreamResponse::kCountOffset]));
    }
}

TEST(SimMarketDataStreams, MoversStreamAcceptsKnownListsOnly) {
    const struct {
        const char* list;
        unsigned char type, expected;
    } cases[] = {
        {"$GAINERS", 1, service::kResponseTypeOk},   {"$LOSERS", 2, service::kResponseTypeOk},
        {"$ACTIVE", 5, service::kResponseTypeOk},    {"$WINNERS", 1, service::kResponseTypeRejected},
        {"$GAINERS", 0, service::kResponseTypeRejected},
    };
    // The answer has a fixed size; known list names with these types are accepted, while an
    // unknown name or type 0 is rejected.
    for (const auto& c : cases) {
        const Bytes p = Ask(PacketMarketMoversStreamRequest, MoversStreamRequestOf(Wire(c.list), c.type),
                            PacketMarketMoversStreamResponse);
        ASSERT_EQ(MarketMoversStreamResponse::kSize, p.size());
        EXPECT_EQ(c.expected, p[MarketMoversStreamResponse::kResponseTypeOffset]) << c.list << " " << int(c.type);
    }
}

TEST(SimMarketDataMovers, ListsHoldFifteenRankedMovers) {
    const std::vector<RivuzoVavev::_SYMBOL> lists = {Wire("$GAINERS"), Wire("$LOSERS"), Wire("$ACTIVE"),
                                                     Wire("$NOTALIST")};
    const Bytes p = Ask(PacketMarketMoversDbRequest, MoversDbRequestOf(lists), PacketMarketMoversDbResponse);
    using namespace MarketMoversList;
    // One fixed-size block per list asked, in the order asked.
    ASSERT_EQ(MarketMoversDbResponse::kListsOffset + kSize * lists.size(), p.size());
    EXPECT_EQ(service::kResponseTypeOk, p[MarketMoversDbResponse::kResponseTypeOffset]);
    EXPECT_EQ(lists.size(), GetU16(&p[MarketMoversDbResponse::kCountOffset]));
    for (std::size_t l = 0; l < lists.size(); ++l) {
        SCOPED_TRACE(l);
        const unsigned char* list = &p[MarketMoversDbResponse::kListsOffset + kSize * l];
        EXPECT_EQ(0, std::memcmp(list + kSymbolOffset, &lists[l], kWireSymbolSize));
        // For $NOTALIST: unknown status, and every byte after it zero.
        if (l == 3) {
            EXPECT_EQ(service::kSymbolStatusUnknown, list[kStatusOffset]);
            EXPECT_TRUE(std::all_of(list + kItemsOffset, list + kSize, [](unsigned char b) { return b == 0; }));
            continue;
        }
        EXPECT_EQ(service::kSymbolStatusOk, list[kStatusOffset]);
        std::set<std::string> symbols;
        double previousRank = 0;
        for (std::size_t k = 0; k < kItemCount; ++k) {
            const unsigned char* item = list + kItemsOffset + kItemSize * k;
            const std::string symbol = SymbolText(item + kItemSymbolOffset);
            symbols.insert(symbol);
            // Byte 11 of the wire symbol, which the list tests also read, must be 'S' for every
            // mover.
            EXPECT_EQ('S', item[kItemSymbolOffset + 11]);
            const WirePrice last = PriceAt(item + kItemLastPriceOffset);
            const WirePrice close = PriceAt(item + kItemClosePriceOffset);
            EXPECT_EQ(2u, last.code);
            EXPECT_EQ(2u, close.code);
            const std::uint64_t volume = GetU64(item + kItemVolumeOffset);
            EXPECT_GT(volume, 0u);
            EXPECT_EQ(kAnchorDay, DayOf(Helpers::Int64ToQXTime(GetU64(item + kItemTimeOffset))));
            const char* name = reinterpret_cast<const char*>(item + kItemNameOffset);
            const std::size_t nameLength = strnlen(name, kItemNameSize);
            EXPECT_GT(nameLength, 0u);
            EXPECT_LT(nameLength, kItemNameSize) << "names are NUL-terminated";
            EXPECT_TRUE(std::all_of(item + kItemNameOffset + nameLength, item + kItemNameOffset + kItemNameSize,
                                    [](unsigned char b) { return b == 0; }));
            // The most active list is ranked by volume, the others by relative change from the
            // close. The losers' ranks must not fall from one item to the next; the other two
            // lists' ranks must not rise.
            const double rank = l == 2 ? double(volume) : (double(last.mantissa) - close.mantissa) / close.mantissa;
            if (k > 0 && l == 1) {
                EXPECT_GE(rank, previousRank) << "losers: lowest change first";
            } else if (k > 0) {
                EXPECT_LE(rank, previousRank) << "gainers and most active: highest first";
            }
            previousRank = rank;
        }
        // Each list holds kItemCount different symbols.
        EXPECT_EQ(kItemCount, symbols.size()) << "fifteen different stocks";
    }
}

TEST(SimMarketDataMovers, EmptyAndOversizedRequests) {
    // No lists: the answer is the head alone, with count 0. One list past kMaxMoversLists is
    // rejected, again with the head alone.
    const Bytes none = Ask(PacketMarketMoversDbRequest, MoversDbRequestOf({}), PacketMarketMoversDbResponse);
    EXPECT_EQ(MarketMoversDbResponse::kListsOffset, none.size());
    EXPECT_EQ(0u, GetU16(&none[MarketMoversDbResponse::kCountOffset]));
    const std::vector<RivuzoVavev::_SYMBOL> many(service::kMaxMoversLists + 1, Wire("$GAINERS"));
    const Bytes rejected = Ask(PacketMarketMoversDbRequest, MoversDbRequestOf(many), PacketMarketMoversDbResponse);
    EXPECT_EQ(service::kResponseTypeRejected, rejected[MarketMoversDbResponse::kResponseTypeOffset]);
    EXPECT_EQ(0u, GetU16(&rejected[MarketMoversDbResponse::kCountOffset]));
    EXPECT_EQ(MarketMoversDbResponse::kListsOffset, rejected.size());
}

TEST(SimMarketDataLists, HolidaysOfTheNextYear) {
    // Codes 0,0 are answered with items carrying 'N' and 'U'; when 'Q','U' is asked for, the first
    // item carries 'Q'.
    const Bytes p = Ask(PacketMarketHolidaysRequest, HolidaysRequestOf(0, 0), PacketMarketHolidaysResponse);
    using namespace MarketHolidaysResponse;
    const std::uint16_t count = GetU16(&p[kCountOffset]);
    ASSERT_EQ(kItemsOffset + kItemSize * count, p.size());
    EXPECT_GE(count, 5u);
    std::int64_t previous = 0;
    int earlyCloses = 0;
    // Each holiday is one weekday in 2025, later than the one before, with its begin before its
    // end on the same day. Exactly one is an early close starting at 13:00; the rest are closed
    // from midnight.
    for (std::uint16_t i = 0; i < count; ++i) {
        const unsigned char* item = &p[kItemsOffset + kItemSize * i];
        EXPECT_EQ('N', item[kCode1Offset]);
        EXPECT_EQ('U', item[kCode2Offset]);
        const _QXTIME begin = Helpers::Int64ToQXTime(GetU64(item + kBeginOffset));
        const _QXTIME end = Helpers::Int64ToQXTime(GetU64(item + kEndOffset));
        EXPECT_EQ(2025u, begin.year);
        EXPECT_EQ(DayOf(begin), DayOf(end));
        EXPECT_TRUE(IsWeekdayDate(begin));
        EXPECT_LT(KeyOf(begin), KeyOf(end));
        EXPECT_GT(DayOf(begin), previous);
        previous = DayOf(begin);
        if (item[kCode3Offset] == service::kHolidayEarlyClose) {
            ++earlyCloses;
            EXPECT_EQ(13u, begin.hour);
        } else {
            EXPECT_EQ(service::kHolidayClosed, item[kCode3Offset]);
            EXPECT_EQ(0u, MsOfDay(begin));
        }
    }
    EXPECT_EQ(1, earlyCloses);
    const Bytes asked = Ask(PacketMarketHolidaysRequest, HolidaysRequestOf('Q', 'U'), PacketMarketHolidaysResponse);
    EXPECT_EQ('Q', asked[kItemsOffset + kCode1Offset]);
}

TEST(SimMarketDataLists, SectorsHaveTwoTerminatedNames) {
    const Bytes p = Ask(PacketSectorListRequest, SectorRequestOf(), PacketSectorListResponse);
    using namespace SectorListResponse;
    // The payload must be exactly the head plus count records.
    const std::uint32_t count = GetU32(&p[kCountOffset]);
    ASSERT_EQ(kRecordsOffset + kRecordSize * count, p.size());
    EXPECT_GE(count, 8u);
    std::set<std::string> primaries;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* record = &p[kRecordsOffset + kRecordSize * i];
        // Both texts are non-empty and end before kTextSize, so each holds its terminator. Primary
        // names are all different.
        for (std::size_t at : {kPrimaryOffset, kSecondaryOffset}) {
            const std::size_t length = strnlen(reinterpret_cast<const char*>(record + at), kTextSize);
            EXPECT_GT(length, 0u);
            EXPECT_LT(length, kTextSize);
        }
        primaries.insert(reinterpret_cast<const char*>(record + kPrimaryOffset));
    }
    EXPECT_EQ(count, primaries.size());
}

struct ChainOption {
    std::string root;
    // The expiry as a sim day number.
    std::int64_t expiry;
    bool call;
    double strike;
};

// A 21-character option text is a six-character root, then YYMMDD, then C or P, then five whole
// and three decimal strike digits. "QRVX  240419C00180000" is root "QRVX  ", 2024-04-19, a call at
// 180.000. Any other length returns an empty option after failing.
ChainOption ParseOptionText(const std::string& text) {
    ChainOption o = {};
    EXPECT_EQ(21u, text.size()) << text;
    if (text.size() != 21) return o;
    o.root = text.substr(0, 6);
    o.expiry = sim::DaysFromCivil(sim::CivilDate{2000 + std::stoi(text.substr(6, 2)),
                                                 static_cast<unsigned>(std::stoi(text.substr(8, 2))),
                                                 static_cast<unsigned>(std::stoi(text.substr(10, 2)))});
    o.call = text[12] == 'C';
    EXPECT_TRUE(text[12] == 'C' || text[12] == 'P');
    o.strike = std::stoi(text.substr(13, 5)) + std::stoi(text.substr(18, 3)) / 1000.0;
    return o;
}

TEST(SimMarketDataLists, OptionChainSitsAroundTheUnderlyingsPrice) {
    const struct {
        const char* stock;
        double last;
    } cases[] = {{"QRVX", 184.20}, {"OQTL", 19.62}, {"SPZL", 412.75}, {"MLWF", 41.18}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stock);
        const Bytes p = Ask(PacketConstituentListRequest, ConstituentRequestOf(service::kListOptionChain, c.stock),
                            PacketConstituentListResponse);
        using namespace ConstituentListResponse;
        const std::uint32_t count = GetU32(&p[kCountOffset]);
        ASSERT_EQ(kSymbolsOffset + kWireSymbolSize * count, p.size());
        // Expiries × strikes per side × two sides × call and put.
        ASSERT_EQ(service::kChainExpiries * service::kChainStrikesEachSide * 2 * 2, count);
        std::string root = c.stock;
        // The root in the text is padded with spaces to six characters.
        root.resize(6, ' ');
        std::map<std::int64_t, std::set<double>> strikesByExpiry;
        std::set<std::string> texts;
        for (std::uint32_t i = 0; i < count; ++i) {
            const unsigned char* wire = &p[kSymbolsOffset + kWireSymbolSize * i];
            EXPECT_EQ('O', wire[11]);
            const std::string text = SymbolText(wire);
            texts.insert(text);
            const ChainOption o = ParseOptionText(text);
            EXPECT_EQ(root, o.root);
            // Expiries are Fridays after the anchor, falling between the 15th and the 21st.
            EXPECT_EQ(sim::kFriday, sim::Weekday(o.expiry));
            EXPECT_GT(o.expiry, kAnchorDay);
            const sim::CivilDate d = sim::CivilFromDays(o.expiry);
            EXPECT_TRUE(d.day >= 15 && d.day <= 21) << "third Friday";
            // Even indexes are calls, each followed by its put.
            EXPECT_EQ(i % 2 == 0, o.call) << "a call, then its put";
            strikesByExpiry[o.expiry].insert(o.strike);
        }
        EXPECT_EQ(count, texts.size()) << "no duplicates";
        ASSERT_EQ(service::kChainExpiries, strikesByExpiry.size());
        for (const auto& e : strikesByExpiry) {
            ASSERT_EQ(2 * service::kChainStrikesEachSide, e.second.size());
            // For each expiry, half the strikes lie at or below the last price, and all lie
            // between half and one and a half times it: for QRVX at 184.20, between 92.10 and
            // 276.30.
            const auto below = std::count_if(e.second.begin(), e.second.end(), [&](double s) { return s <= c.last; });
            EXPECT_EQ(service::kChainStrikesEachSide, static_cast<unsigned>(below));
            EXPECT_GT(*e.second.begin(), c.last * 0.5);
            EXPECT_LT(*e.second.rbegin(), c.last * 1.5);
        }
        // Every chain member is a symbol the service knows.
        const RivuzoVavev::_SYMBOL first = [&] {
            RivuzoVavev::_SYMBOL s;
            std::memcpy(&s, &p[kSymbolsOffset], kWireSymbolSize);
            return s;
        }();
        // The first chain member, asked for by quote-db, must have the Ok status.
        const std::vector<QuoteEntry> quote = DecodeQuoteDb(AskQuoteDb(QuoteDbRequestOf({first}, {1})));
        ASSERT_EQ(1u, quote.size());
        EXPECT_EQ(service::kSymbolStatusOk, quote[0].status);
    }
}

TEST(SimMarketDataLists, IndexMembersAndUnknownKeys) {
    const struct {
        unsigned char type;
        const char* key;
        std::uint32_t expected;
    } cases[] = {
        {service::kListIndexMembers, "$QVXCOMP", 15}, {service::kListIndexMembers, "$QVX10", 10},
        {service::kListIndexMembers, "$QVXSML", 5},   {service::kListIndexMembers, "QRVX", 0},
        {service::kListOptionChain, "$QVXCOMP", 0},   {service::kListOptionChain, "EUR/USD", 0},
        {service::kListOptionChain, "NOPE", 0},       {service::kListOptionChain, "", 0},
        {2, "QRVX", 0},                               {0, "$QVXCOMP", 0},
    };
    // Index lists have the counts given in the table. Mismatched type and key pairs, and type
    // bytes 2 and 0, give empty lists; any members returned carry 'S' at byte 11.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes p = Ask(PacketConstituentListRequest, ConstituentRequestOf(c.type, c.key),
                            PacketConstituentListResponse);
        using namespace ConstituentListResponse;
        const std::uint32_t count = GetU32(&p[kCountOffset]);
        EXPECT_EQ(c.expected, count);
        ASSERT_EQ(kSymbolsOffset + kWireSymbolSize * count, p.size());
        for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ('S', p[kSymbolsOffset + kWireSymbolSize * i + 11]);
    }
    // A key that fills the whole field has no terminator and is read no further.
    Bytes full = ConstituentRequestOf(service::kListOptionChain, "");
    // Fills the key with 'Q' up to the end, leaving no terminator. Such a key names nothing.
    std::fill(full.begin() + ConstituentListRequest::kKeyOffset, full.end(), 'Q');
    const Bytes p = Ask(PacketConstituentListRequest, full, PacketConstituentListResponse);
    EXPECT_EQ(0u, GetU32(&p[ConstituentListResponse::kCountOffset]));
}

// ================================================================ symbol texts as clients write them

RivuzoVavev::_SYMBOL WireAs(const std::string& text, unsigned char type, unsigned char exchange,
                            unsigned char country) {
    // Wire sets the exchange and country from the type; these lines replace them with the client's
    // bytes.
    RivuzoVavev::_SYMBOL wire = Wire(text, type);
    wire.exchangeType = exchange;
    wire.countryType = country;
    return wire;
}

// A client may name a listing with an exchange and country suffix, a currency
// pair with "-", an index without its "$" and an option root padded with "-":
// every data path answers them as the listing itself, echoing the text asked.
TEST(SimMarketDataSymbolTexts, ClientFormsNameTheListingOnEveryPath) {
    const struct {
        const char* name;
        RivuzoVavev::_SYMBOL asked, listed;
    } cases[] = {
        {"exchange suffix", WireAs("QRVX.Q", 'S', 'Q', 'U'), Wire("QRVX")},
        {"exchange and country suffix", WireAs("ZVKR.N.C", 'S', 'N', 'C'), Wire("ZVKR")},
        {"currency with a dash", WireAs("EUR-USD", 'C', 'F', 'I'), Wire("EUR/USD")},
        {"currency with a dash and a suffix", WireAs("AUD-USD.F", 'C', 'F', 'I'), Wire("AUD/USD")},
        {"index without its prefix", WireAs("QVXCOMP", 'I', ' ', 'U'), Wire("$QVXCOMP")},
        {"index without its prefix, with a suffix", WireAs("QVX10.X.U", 'I', 'X', 'U'), Wire("$QVX10")},
        {"index with its prefix and a suffix", WireAs("$QVXSML.X", 'I', 'X', 'U'), Wire("$QVXSML")},
        {"option root padded with dashes", WireAs("QRVX--240419C00180000", 'O', ' ', 'U'),
         Wire("QRVX  240419C00180000", 'O')},
    };
    const std::uint64_t date = Packed(2024, 3, 14);
    const std::uint64_t endOfDay = Packed(2024, 3, 14, 23, 59, 59, 999);
    const std::vector<std::uint16_t> fields = {service::FieldLastPrice, service::FieldBid, service::FieldVolume,
                                               service::FieldLastTradeTime, service::FieldDescription};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each path must echo the asked bytes and give what the listed form gives.
        const Bytes bars = AskBars(BarRequest(c.asked, service::kHistoryDaily, 0, 5));
        EXPECT_EQ(0, std::memcmp(&bars[BarHistoryResponse::kSymbolOffset], &c.asked, kWireSymbolSize));
        const BarAnswer asked = DecodeBars(bars);
        const BarAnswer listed = DecodeBars(AskBars(BarRequest(c.listed, service::kHistoryDaily, 0, 5)));
        EXPECT_EQ(service::kSymbolStatusOk, asked.status);
        ASSERT_EQ(5u, asked.bars.size());
        ASSERT_EQ(listed.bars.size(), asked.bars.size());
        for (std::size_t i = 0; i < asked.bars.size(); ++i) {
            EXPECT_EQ(KeyOf(listed.bars[i].time), KeyOf(asked.bars[i].time));
            EXPECT_EQ(listed.bars[i].open.mantissa, asked.bars[i].open.mantissa);
            EXPECT_EQ(listed.bars[i].high.mantissa, asked.bars[i].high.mantissa);
            EXPECT_EQ(listed.bars[i].low.mantissa, asked.bars[i].low.mantissa);
            EXPECT_EQ(listed.bars[i].close.mantissa, asked.bars[i].close.mantissa);
            EXPECT_EQ(listed.bars[i].close.code, asked.bars[i].close.code);
            EXPECT_EQ(listed.bars[i].volume, asked.bars[i].volume);
        }

        // The 20 latest records, compared byte for byte.
        const TickAnswer ticks = DecodeTicks(AskTicks(TickRequest(c.asked, true, true, 20)));
        const TickAnswer listedTicks = DecodeTicks(AskTicks(TickRequest(c.listed, true, true, 20)));
        EXPECT_EQ(service::kSymbolStatusOk, ticks.status);
        ASSERT_EQ(20u, ticks.ticks.size());
        for (std::size_t i = 0; i < ticks.ticks.size(); ++i) EXPECT_EQ(listedTicks.ticks[i].raw, ticks.ticks[i].raw);

        // The day's first page must have the same size, the same next offset and the same last
        // record, and the whole-day counts must also match.
        const TickAnswer page = DecodePage(AskPage(OffsetRequest(c.asked, true, true, 100, 0, date)));
        const TickAnswer listedPage = DecodePage(AskPage(OffsetRequest(c.listed, true, true, 100, 0, date)));
        EXPECT_EQ(service::kSymbolStatusOk, page.status);
        ASSERT_FALSE(page.ticks.empty());
        EXPECT_EQ(listedPage.nextOffset, page.nextOffset);
        ASSERT_EQ(listedPage.ticks.size(), page.ticks.size());
        EXPECT_EQ(listedPage.ticks.back().raw, page.ticks.back().raw);
        EXPECT_EQ(DecodeTicks(AskTicks(TickRequest(c.listed, true, true, 0, date, endOfDay))).ticks.size(),
                  DecodeTicks(AskTicks(TickRequest(c.asked, true, true, 0, date, endOfDay))).ticks.size());

        // The asked and listed forms go in one request, and every item's status and data must be
        // equal.
        const std::vector<QuoteEntry> quotes = DecodeQuoteDb(AskQuoteDb(QuoteDbRequestOf({c.asked, c.listed}, fields)));
        ASSERT_EQ(2u, quotes.size());
        EXPECT_EQ(service::kSymbolStatusOk, quotes[0].status);
        ASSERT_EQ(fields.size(), quotes[0].items.size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(quotes[1].items[i].status, quotes[0].items[i].status);
            EXPECT_EQ(quotes[1].items[i].data, quotes[0].items[i].data);
        }

        // A stream subscription to the asked form is accepted and echoes it.
        const Bytes stream = Ask(PacketQuoteStreamRequest, QuoteStreamRequestOf({c.asked}, StreamRequestSubscribe),
                                 PacketQuoteStreamResponse);
        const unsigned char* entry = &stream[QuoteStreamResponse::kEntriesOffset];
        EXPECT_EQ(0, std::memcmp(entry, &c.asked, kWireSymbolSize));
        EXPECT_EQ(service::kSymbolStatusOk, entry[QuoteStreamResponse::kEntryStatusOffset]);
    }
}

TEST(SimMarketDataSymbolTexts, OnlyTheWholeNameBeforeTheSuffixCounts) {
    // The name before the suffix must be a whole listing name, and a leading separator does not
    // count as one. A movers list name is not an instrument, and an option root padded with dashes
    // must still name a listing.
    const std::vector<RivuzoVavev::_SYMBOL> unknown = {
        WireAs("QRV.X", 'S', 'X', 'U'),     // a listing's name cut short
        WireAs("QRVXQ.N", 'S', 'N', 'U'),   // a longer name
        WireAs(".QRVX", 'S', ' ', 'U'),     // the first character is no separator
        WireAs("Q.RVX", 'S', 'R', 'U'),
        WireAs("EUR-USD-X", 'C', 'F', 'I'),
        WireAs("GAINERS", 'I', ' ', 'U'),   // a movers list is no instrument
        WireAs("ABCD--240419C00100000", 'O', ' ', 'U'),
    };
    for (const RivuzoVavev::_SYMBOL& symbol : unknown) {
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(symbol.symbol), 11));
        EXPECT_EQ(service::kSymbolStatusUnknown,
                  DecodeBars(AskBars(BarRequest(symbol, service::kHistoryDaily, 0, 1))).status);
        const std::vector<QuoteEntry> quotes = DecodeQuoteDb(AskQuoteDb(QuoteDbRequestOf({symbol}, {1})));
        ASSERT_EQ(1u, quotes.size());
        EXPECT_EQ(service::kSymbolStatusUnknown, quotes[0].status);
    }
}

TEST(SimMarketDataSymbolTexts, ListKeysWithASuffixNameTheListing) {
    const struct {
        unsigned char type;
        const char* asked;
        const char* listed;
    } cases[] = {
        {service::kListOptionChain, "QRVX.Q", "QRVX"},
        {service::kListOptionChain, "ZVKR.N.U", "ZVKR"},
        {service::kListIndexMembers, "$QVX10.X", "$QVX10"},
        {service::kListIndexMembers, "QVXSML", "$QVXSML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const Bytes asked = Ask(PacketConstituentListRequest, ConstituentRequestOf(c.type, c.asked),
                                PacketConstituentListResponse);
        const Bytes listed = Ask(PacketConstituentListRequest, ConstituentRequestOf(c.type, c.listed),
                                 PacketConstituentListResponse);
        // The answer must be non-empty and equal, byte for byte, to the one for the listed key.
        // "QRV.X" names no listing and gets 0.
        EXPECT_GT(GetU32(&asked[ConstituentListResponse::kCountOffset]), 0u);
        EXPECT_EQ(listed, asked);
    }
    const Bytes cut = Ask(PacketConstituentListRequest, ConstituentRequestOf(service::kListOptionChain, "QRV.X"),
                          PacketConstituentListResponse);
    EXPECT_EQ(0u, GetU32(&cut[ConstituentListResponse::kCountOffset]));
}

// ================================================================ the model behind the answers

TEST(SimMarketModel, WeekendAnchorMovesBackToFriday) {
    // Saturday and Sunday anchors fall back to Friday 2024-03-15. The history then has
    // kHistoryDays days, all weekdays, in rising order.
    const sim::MarketModel saturday(sim::DaysFromCivil({2024, 3, 16}));
    const sim::MarketModel sunday(sim::DaysFromCivil({2024, 3, 17}));
    EXPECT_EQ(kAnchorDay, saturday.AnchorDay());
    EXPECT_EQ(kAnchorDay, sunday.AnchorDay());
    EXPECT_EQ(sim::MarketModel::kHistoryDays, saturday.DayCount());
    for (std::size_t i = 1; i < saturday.DayCount(); ++i) {
        ASSERT_TRUE(sim::IsWeekday(saturday.DayNumber(i)));
        ASSERT_LT(saturday.DayNumber(i - 1), saturday.DayNumber(i));
    }
    // The default anchor is a weekday before today in UTC.
    const sim::MarketData defaultAnchor;
    EXPECT_TRUE(sim::IsWeekday(defaultAnchor.Model().AnchorDay()));
    EXPECT_LT(defaultAnchor.Model().AnchorDay(), sim::TodayUtc());
}

// A day's bar comes from draws of the day alone; the minutes and ticks built
// for it must add up to it exactly, for every kind of instrument.
TEST(SimMarketModel, DayBarsEqualTheMinutesAndTicksBuiltForThem) {
    const sim::MarketModel& model = Market().Model();
    std::vector<sim::Instrument> instruments;
    for (const char* text : {"QRVX", "OQTL", "$QVXCOMP", "EUR/USD", "AUD/USD"})
        instruments.push_back(sim::ListedInstrument(static_cast<std::size_t>(sim::FindListing(text))));
    instruments.push_back(sim::OptionInstrument(0, sim::DaysFromCivil({2024, 4, 19}), true, 180000));
    instruments.push_back(sim::OptionInstrument(0, sim::DaysFromCivil({2024, 4, 19}), false, 175000));
    instruments.push_back(sim::OptionInstrument(2, sim::DaysFromCivil({2024, 6, 21}), true, 400000));  // far out
    for (const sim::Instrument& instrument : instruments) {
        SCOPED_TRACE(instrument.text);
        // DataDays gives the day indexes [first, end) that have data. The checks use both ends and
        // a day 300 back from the end, so they rely on more than 300 days of data.
        const sim::MarketModel::DayRange range = model.DataDays(instrument);
        ASSERT_FALSE(range.Empty());
        for (std::size_t d : {range.first, range.first + 1, range.end - 300, range.end - 2, range.end - 1}) {
            SCOPED_TRACE(d);
            // The day's bar, plus the minutes and ticks built for that day.
            const sim::MinuteBar bar = model.DayBar(instrument, d);
            const sim::DayData day = model.Day(instrument, d, true);
            ASSERT_EQ(sim::kSessionMinutes, day.minutes.size());
            // The minutes are folded into one bar, as each minute must stay within its own range
            // and open at the previous close.
            sim::MinuteBar whole = day.minutes.front();
            for (std::size_t m = 1; m < day.minutes.size(); ++m) {
                const sim::MinuteBar& minute = day.minutes[m];
                ASSERT_LE(minute.low, std::min(minute.open, minute.close));
                ASSERT_GE(minute.high, std::max(minute.open, minute.close));
                ASSERT_EQ(day.minutes[m - 1].close, minute.open);
                whole.high = std::max(whole.high, minute.high);
                whole.low = std::min(whole.low, minute.low);
                whole.close = minute.close;
                whole.volume += minute.volume;
            }
            EXPECT_EQ(bar.open, whole.open);
            EXPECT_EQ(bar.high, whole.high);
            EXPECT_EQ(bar.low, whole.low);
            EXPECT_EQ(bar.close, whole.close);
            EXPECT_EQ(bar.volume, whole.volume);
            EXPECT_EQ(bar.close, model.CloseOf(instrument, d));

            std::uint64_t traded = 0;
            std::vector<std::uint64_t> perMinute(sim::kSessionMinutes, 0);
            const sim::Tick* firstTrade = nullptr;
            const sim::Tick* lastTrade = nullptr;
            for (const sim::Tick& tick : day.ticks) {
                if (!tick.isTrade) continue;
                // Minute index from the open: a trade at 9:31:15 falls in minute 1.
                const std::uint32_t m = (tick.msOfDay - sim::kSessionOpenMs) / sim::kMsPerMinute;
                ASSERT_LT(m, sim::kSessionMinutes);
                EXPECT_GE(tick.price, day.minutes[m].low);
                EXPECT_LE(tick.price, day.minutes[m].high);
                perMinute[m] += tick.size;
                traded += tick.size;
                if (firstTrade == nullptr) firstTrade = &tick;
                lastTrade = &tick;
            }
            // All trades together make the day's volume, each minute's trades its minute volume,
            // and the first and last trades the day's open and close.
            EXPECT_EQ(bar.volume, traded);
            for (std::uint32_t m = 0; m < sim::kSessionMinutes; ++m) ASSERT_EQ(day.minutes[m].volume, perMinute[m]) << m;
            EXPECT_EQ(model.HasTrades(instrument), firstTrade != nullptr);
            if (firstTrade != nullptr) {
                EXPECT_EQ(bar.open, firstTrade->price);
                EXPECT_EQ(bar.close, lastTrade->price);
            }
        }
        // The snapshot is the last day's bar and its last ticks.
        const sim::Snapshot s = model.SnapshotOf(instrument);
        // The snapshot must equal the last day's bar together with that day's last trade and last
        // quote, searched from the end.
        const sim::DayData last = model.Day(instrument, range.end - 1, true);
        const sim::MinuteBar lastBar = model.DayBar(instrument, range.end - 1);
        EXPECT_EQ(lastBar.close, s.last);
        EXPECT_EQ(lastBar.volume, s.volume);
        const auto lastOf = [&](bool trade) {
            for (auto it = last.ticks.rbegin(); it != last.ticks.rend(); ++it)
                if (it->isTrade == trade) return &*it;
            return static_cast<const sim::Tick*>(nullptr);
        };
        const sim::Tick* lastTrade = lastOf(true);
        const sim::Tick* lastQuote = lastOf(false);
        ASSERT_EQ(lastTrade != nullptr, s.hasTrade);
        ASSERT_EQ(lastQuote != nullptr, s.hasQuote);
        if (lastTrade != nullptr) {
            EXPECT_EQ(lastTrade->msOfDay, s.lastTradeMs);
            EXPECT_EQ(lastTrade->size, s.lastSize);
        }
        if (lastQuote != nullptr) {
            EXPECT_EQ(lastQuote->msOfDay, s.quoteMs);
            EXPECT_EQ(lastQuote->bid, s.bid);
            EXPECT_EQ(lastQuote->ask, s.ask);
        }
    }
}

// Snapshots are kept once built: a kept one, and one built by many threads
// at once, equal the one a fresh model builds, and instruments that differ
// only in an option's side or strike keep their own.
TEST(SimMarketModel, KeptSnapshotsEqualFreshOnes) {
    // Flattens a snapshot's fields, so two snapshots can be compared with one EXPECT_EQ.
    const auto fields = [](const sim::Snapshot& s) {
        return std::vector<std::uint64_t>{static_cast<std::uint64_t>(s.dayNumber), s.precisionCode, s.open, s.high,
                                          s.low, s.last, s.previousClose, s.volume, s.hasTrade, s.lastSize,
                                          s.lastTradeMs, s.hasQuote, s.bid, s.ask, s.bidSize, s.askSize, s.quoteMs};
    };
    const std::int64_t anchor = sim::DaysFromCivil(kAnchor);
    const std::int64_t expiry = sim::DaysFromCivil({2024, 4, 19});
    std::vector<sim::Instrument> instruments;
    for (const char* text : {"QRVX", "OQTL", "$QVXCOMP", "EUR/USD"})
        instruments.push_back(sim::ListedInstrument(static_cast<std::size_t>(sim::FindListing(text))));
    instruments.push_back(sim::OptionInstrument(0, expiry, true, 180000));
    instruments.push_back(sim::OptionInstrument(0, expiry, false, 180000));
    instruments.push_back(sim::OptionInstrument(0, expiry, true, 185000));

    std::vector<std::vector<std::uint64_t>> expected;
    // A new model for each instrument, so each reference snapshot is built with nothing kept.
    for (const sim::Instrument& instrument : instruments) {
        const sim::MarketModel fresh(anchor);  // nothing kept yet
        expected.push_back(fields(fresh.SnapshotOf(instrument)));
    }
    EXPECT_NE(expected[4], expected[5]) << "call and put";
    EXPECT_NE(expected[4], expected[6]) << "two strikes";

    // One model shared by four threads, each asking twice for every instrument. Result i must
    // equal reference i modulo the instrument count.
    const sim::MarketModel shared(anchor);
    std::vector<std::vector<std::vector<std::uint64_t>>> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round)
                for (const sim::Instrument& instrument : instruments)
                    seen[t].push_back(fields(shared.SnapshotOf(instrument)));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& results : seen) {
        ASSERT_EQ(2 * instruments.size(), results.size());
        for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(expected[i % instruments.size()], results[i]) << i;
    }
}

TEST(SimMarketModel, CalendarHelpers) {
    // Day 0 is 1970-01-01, and Weekday maps it, a Thursday, to 4.
    EXPECT_EQ(0, sim::DaysFromCivil({1970, 1, 1}));
    EXPECT_EQ(4u, sim::Weekday(0)) << "a Thursday";
    // Every 37th day from -800 to 30000 must round-trip through its civil date, and each date must
    // be valid.
    for (std::int64_t d = -800; d < 30000; d += 37) {
        const sim::CivilDate c = sim::CivilFromDays(d);
        EXPECT_EQ(d, sim::DaysFromCivil(c));
        EXPECT_TRUE(sim::IsValidDate(c.year, c.month, c.day));
    }
    // 2023 has no February 29 and 2024 does; month 13 is invalid.
    EXPECT_FALSE(sim::IsValidDate(2023, 2, 29));
    EXPECT_TRUE(sim::IsValidDate(2024, 2, 29));
    EXPECT_FALSE(sim::IsValidDate(2024, 13, 1));
    // The third Friday of March 2024 is the 15th, the anchor; the last Monday of May 2024 is the
    // 27th.
    EXPECT_EQ(sim::DaysFromCivil({2024, 3, 15}), sim::NthWeekdayOfMonth(2024, 3, sim::kFriday, 3));
    EXPECT_EQ(sim::DaysFromCivil({2024, 5, 27}), sim::LastWeekdayOfMonth(2024, 5, sim::kMonday));
    // The anchor at one ms before the close packs and unpacks to the same day and ms. 0 and an
    // hour of 24 do not unpack.
    sim::TimePoint t = {0, 0};
    EXPECT_TRUE(sim::UnpackTime(sim::PackTime(kAnchorDay, kCloseMs - 1), t));
    EXPECT_EQ(kAnchorDay, t.dayNumber);
    EXPECT_EQ(kCloseMs - 1, t.msOfDay);
    EXPECT_FALSE(sim::UnpackTime(0, t));
    EXPECT_FALSE(sim::UnpackTime(Packed(2024, 3, 15, 24, 0), t));
}

}  // namespace
