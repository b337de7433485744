// The five response parsers over records built byte by byte here. Every
// buffer is exactly as long as its record, so the sanitizer builds catch a
// parser that reads past the end.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuorvexServerAPI.h"

namespace {

// ---------------------------------------------------------------- fixtures

class RecordBytes {
public:
    // Zero-fills the buffer so any byte a test does not set reads as zero, which the zero-value
    // checks and the unknown-record cases rely on; the size is fixed here and never grows.
    explicit RecordBytes(std::size_t size) : m_bytes(size, 0) {}
    template <typename T>
    void Put(std::size_t offset, const T& value) {
        // Keeps every fixture write inside the buffer; ASSERT_LE returns only from this call on
        // failure, so the write is skipped and the failure is still reported for the calling test.
        ASSERT_LE(offset + sizeof value, m_bytes.size());
        // Copies the raw bytes of value, so a struct lands at offset with exactly the in-memory
        // layout the parsers will read back.
        std::memcpy(m_bytes.data() + offset, &value, sizeof value);
    }
    // Works like Put for a byte run whose length is given, used for the quote db item payloads
    // whose size differs from item to item.
    void PutRaw(std::size_t offset, const void* data, std::size_t size) {
        ASSERT_LE(offset + size, m_bytes.size());
        std::memcpy(m_bytes.data() + offset, data, size);
    }
    // Has no bounds check; tests use it only to form the address they expect a parser getter to
    // return.
    unsigned char* At(std::size_t offset) { return m_bytes.data() + offset; }
    template <typename T>
    T* As() { return reinterpret_cast<T*>(m_bytes.data()); }
    std::size_t Size() const { return m_bytes.size(); }

private:
    // Owns the storage every parser pointer refers to, so a RecordBytes must outlive any parser
    // built on it.
    std::vector<unsigned char> m_bytes;
};

// Copies at most 30 characters and stops at the first NUL, leaving the rest of the symbol zero, so
// SymbolText's stop-at-zero read gives back exactly the input text; the exchange and country bytes
// get fixed letters that no test checks.
_QXSYMBOL MakeSymbol(const char* text) {
    _QXSYMBOL symbol = {};
    for (std::size_t i = 0; text[i] != 0 && i < 30; ++i) symbol.symbol[i] = static_cast<unsigned char>(text[i]);
    symbol.exchangeType = 'Q';
    symbol.countryType = 'U';
    return symbol;
}

// Value-initialises first so any byte the seven fields do not cover is zero, which the byte-wise
// comparison in SameTime needs.
_QXTIME MakeTime(unsigned short year, unsigned short month, unsigned short day, unsigned short hour,
                 unsigned short minute, unsigned short second, unsigned short ms) {
    _QXTIME time = {};
    time.year = year;
    time.month = month;
    time.day = day;
    time.hour = hour;
    time.minute = minute;
    time.second = second;
    time.milliseconds = ms;
    return time;
}

// Sets both fields; the 9-byte price in the quote db step cases shows the struct has no padding,
// so these two assignments define every byte.
_QXPRICE MakePrice(double price, unsigned char precision) {
    _QXPRICE result;
    result.price = price;
    result.precision = precision;
    return result;
}

// Returns an empty string for null so a null symbol can be compared with text; reads from a local
// copy and stops at the first zero unit or the end of the array, narrowing each unit to a char, so
// only single-byte text round-trips.
std::string SymbolText(const _QXSYMBOL* symbol) {
    std::string text;
    if (symbol == nullptr) return text;
    _QXSYMBOL copy;
    std::memcpy(&copy, symbol, sizeof copy);
    for (unsigned short unit : copy.symbol) {
        if (unit == 0) break;
        text += static_cast<char>(unit);
    }
    return text;
}

// Compares every byte, so two times match only when all seven fields match; zero-initialised times
// from MakeTime keep this deterministic.
bool SameTime(const _QXTIME& a, const _QXTIME& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Reads both fields into locals first, so the gtest macros, which bind references to their
// arguments, never bind one to a member of the unpadded price struct.
void ExpectPrice(const _QXPRICE& actual, double price, unsigned int precision) {
    const double actualPrice = actual.price;
    const unsigned int actualPrecision = actual.precision;
    EXPECT_DOUBLE_EQ(actualPrice, price);
    EXPECT_EQ(actualPrecision, precision);
}

// The zero price is 0.0 with precision 0, what the parsers return when no record is current.
void ExpectZeroPrice(const _QXPRICE& actual) { ExpectPrice(actual, 0.0, 0); }
// Compares against a value-initialised time, whose bytes are all zero.
void ExpectZeroTime(const _QXTIME& actual) { EXPECT_TRUE(SameTime(actual, _QXTIME())); }

// ---------------------------------------------------------------- bar history

const std::size_t kBarHead = sizeof(_QXBARHISTORY_RESPONSE);
// Bars follow the head back to back, so bar i starts at kBarHead + i * kBarSize.
const std::size_t kBarSize = sizeof(_QXBARHISTORY_RECORD);

// Bar i gets open 10+i, high 11+i, low 9+i, close 10.5+i at precision 3, volume 1000*(i+1) and day
// 4+i; bar 1 therefore has open 11.0, close 11.5 and volume 2000, the values the walk test expects
// after one step.
RecordBytes MakeBarResponse(unsigned int bars) {
    RecordBytes record(kBarHead + bars * kBarSize);
    record.Put(0, MakeSymbol("MSFT"));
    record.Put(offsetof(_QXBARHISTORY_RESPONSE, symbolStatus), 1u);
    record.Put(offsetof(_QXBARHISTORY_RESPONSE, recordCount), bars);
    for (unsigned int i = 0; i < bars; ++i) {
        const std::size_t bar = kBarHead + i * kBarSize;
        record.Put(bar + offsetof(_QXBARHISTORY_RECORD, open), MakePrice(10.0 + i, 2));
        record.Put(bar + offsetof(_QXBARHISTORY_RECORD, high), MakePrice(11.0 + i, 2));
        record.Put(bar + offsetof(_QXBARHISTORY_RECORD, low), MakePrice(9.0 + i, 2));
        record.Put(bar + offsetof(_QXBARHISTORY_RECORD, close), MakePrice(10.5 + i, 3));
        record.Put(bar + offsetof(_QXBARHISTORY_RECORD, volume), 1000ULL * (i + 1));
        record.Put(bar + offsetof(_QXBARHISTORY_RECORD, dateTime), MakeTime(2024, 3, 4 + i, 9, 30, 0, 0));
    }
    return record;
}

// Every per-bar getter must give zero when no bar is current: past the last bar, on a response
// with no bars, or with no response at all.
void ExpectBarGettersZero(const QXBarHistoryDbResponseParser& parser) {
    ExpectZeroPrice(parser.GetOpen());
    ExpectZeroPrice(parser.GetHigh());
    ExpectZeroPrice(parser.GetLow());
    ExpectZeroPrice(parser.GetClose());
    EXPECT_EQ(parser.GetVolume(), 0u);
    ExpectZeroTime(parser.GetDateTime());
}

// GetSymbol must point at the record's first byte, not at a copy; after both bars, each further
// step fails and leaves the index at the count, where bar getters read zero while head getters
// still read, and MoveToFirstRecord rewinds to bar 0.
TEST(BarHistoryParser, WalksTwoBarsThenStepsOnePastAndStops) {
    RecordBytes record = MakeBarResponse(2);
    QXBarHistoryDbResponseParser parser(record.As<_QXBARHISTORY_RESPONSE>());
    EXPECT_EQ(parser.GetSymbol(), record.As<_QXSYMBOL>());
    EXPECT_EQ(SymbolText(parser.GetSymbol()), "MSFT");
    EXPECT_EQ(parser.GetSymbolStatus(), 1u);
    EXPECT_EQ(parser.GetRecordCount(), 2u);

    ASSERT_TRUE(parser.MoveToFirstRecord());
    ASSERT_TRUE(parser.IsValid());
    ExpectPrice(parser.GetOpen(), 10.0, 2);
    ExpectPrice(parser.GetHigh(), 11.0, 2);
    ExpectPrice(parser.GetLow(), 9.0, 2);
    ExpectPrice(parser.GetClose(), 10.5, 3);
    EXPECT_EQ(parser.GetVolume(), 1000u);
    EXPECT_TRUE(SameTime(parser.GetDateTime(), MakeTime(2024, 3, 4, 9, 30, 0, 0)));

    ASSERT_TRUE(parser.MoveToNextRecord());
    ExpectPrice(parser.GetOpen(), 11.0, 2);
    ExpectPrice(parser.GetClose(), 11.5, 3);
    EXPECT_EQ(parser.GetVolume(), 2000u);
    EXPECT_TRUE(SameTime(parser.GetDateTime(), MakeTime(2024, 3, 5, 9, 30, 0, 0)));

    EXPECT_FALSE(parser.MoveToNextRecord());  // index 2: one past the last
    EXPECT_FALSE(parser.IsValid());
    EXPECT_FALSE(parser.MoveToNextRecord());  // stays at 2
    EXPECT_FALSE(parser.IsValid());
    ExpectBarGettersZero(parser);
    // The head is still readable past the last bar.
    EXPECT_EQ(parser.GetRecordCount(), 2u);

    EXPECT_TRUE(parser.MoveToFirstRecord());
    ExpectPrice(parser.GetOpen(), 10.0, 2);
}

// With recordCount 0 the buffer is only the head; MoveToFirstRecord still reports success but
// IsValid stays false, so the head symbol is readable while no byte past the head is touched.
TEST(BarHistoryParser, ResponseWithoutBarsIsNeverValid) {
    RecordBytes record = MakeBarResponse(0);
    QXBarHistoryDbResponseParser parser(record.As<_QXBARHISTORY_RESPONSE>());
    EXPECT_TRUE(parser.MoveToFirstRecord());
    EXPECT_FALSE(parser.IsValid());
    EXPECT_FALSE(parser.MoveToNextRecord());
    EXPECT_EQ(SymbolText(parser.GetSymbol()), "MSFT");
    ExpectBarGettersZero(parser);
}

// A null response behaves like one with no bars: the first-record move succeeds, the next move
// fails, and every head and bar getter gives zero or null.
TEST(BarHistoryParser, NullResponseGivesZeroValues) {
    QXBarHistoryDbResponseParser parser(nullptr);
    EXPECT_FALSE(parser.IsValid());
    EXPECT_EQ(parser.GetRecordCount(), 0u);
    EXPECT_EQ(parser.GetSymbolStatus(), 0u);
    EXPECT_EQ(parser.GetSymbol(), nullptr);
    EXPECT_TRUE(parser.MoveToFirstRecord());
    EXPECT_FALSE(parser.MoveToNextRecord());
    ExpectBarGettersZero(parser);
}

// ---------------------------------------------------------------- tick history

const std::size_t kTickHead = sizeof(_QXTICKHISTORY_RESPONSE);
// Trade and quote records differ in size, so a record's position is the sum of the sizes before it
// rather than a multiple of one size.
const std::size_t kTradeSize = sizeof(_QXTICKHISTORY_TRADE_RECORD);
const std::size_t kQuoteSize = sizeof(_QXTICKHISTORY_QUOTE_RECORD);

struct TickFixture {
    std::vector<unsigned int> kinds;  // 1 trade, 2 quote, anything else unknown (53 bytes here)
};

// Any kind other than 2 takes the trade size, so an unknown kind still reserves a full record of
// bytes in the fixture buffer.
std::size_t TickRecordSize(unsigned int kind) { return kind == 2 ? kQuoteSize : kTradeSize; }

// The seed is the record index and shifts every field: exchange 'N'+seed, condition c = 100*seed +
// c + 1, price 20.25+seed, size 300+seed and second = seed; for seed 3 condition 2 is 303, as the
// walk test reads.
void PutTrade(RecordBytes& record, std::size_t at, unsigned int seed) {
    record.Put(at + offsetof(_QXTICKHISTORY_TRADE_RECORD, recordType), 1u);
    // 'N' + seed has type unsigned int, so Put writes four bytes here.
    record.Put(at + offsetof(_QXTICKHISTORY_TRADE_RECORD, lastExchange), 'N' + seed);
    for (unsigned int c = 0; c < 4; ++c)
        record.Put(at + offsetof(_QXTICKHISTORY_TRADE_RECORD, tradeConditions) + 4 * c, 100 * seed + c + 1);
    record.Put(at + offsetof(_QXTICKHISTORY_TRADE_RECORD, lastPrice), MakePrice(20.25 + seed, 2));
    record.Put(at + offsetof(_QXTICKHISTORY_TRADE_RECORD, lastSize), 300u + seed);
    record.Put(at + offsetof(_QXTICKHISTORY_TRADE_RECORD, dateTime), MakeTime(2024, 5, 6, 10, 0, seed, 1));
}

// Quote fields shift the same way: bid exchange 'B'+seed, ask 'A'+seed, condition 7+seed, bid
// 19.5+seed at precision 1, ask 19.75+seed at precision 2, sizes 40+seed and 50+seed; seed 1 gives
// 20.5, 20.75, 41 and 51.
void PutQuote(RecordBytes& record, std::size_t at, unsigned int seed) {
    record.Put(at + offsetof(_QXTICKHISTORY_QUOTE_RECORD, recordType), 2u);
    record.Put(at + offsetof(_QXTICKHISTORY_QUOTE_RECORD, bidExchange), 'B' + seed);
    record.Put(at + offsetof(_QXTICKHISTORY_QUOTE_RECORD, askExchange), 'A' + seed);
    record.Put(at + offsetof(_QXTICKHISTORY_QUOTE_RECORD, quoteCondition), 7u + seed);
    record.Put(at + offsetof(_QXTICKHISTORY_QUOTE_RECORD, bidPrice), MakePrice(19.5 + seed, 1));
    record.Put(at + offsetof(_QXTICKHISTORY_QUOTE_RECORD, askPrice), MakePrice(19.75 + seed, 2));
    record.Put(at + offsetof(_QXTICKHISTORY_QUOTE_RECORD, bidSize), 40u + seed);
    record.Put(at + offsetof(_QXTICKHISTORY_QUOTE_RECORD, askSize), 50u + seed);
    record.Put(at + offsetof(_QXTICKHISTORY_QUOTE_RECORD, dateTime), MakeTime(2024, 5, 6, 11, 0, seed, 2));
}

// Sums each record's own size onto the head so the buffer ends exactly at the last record;
// nextOffset and offsetDbDate get distinct values so a misread head shows in the checks.
RecordBytes MakeTickResponse(const std::vector<unsigned int>& kinds) {
    std::size_t size = kTickHead;
    for (unsigned int kind : kinds) size += TickRecordSize(kind);
    RecordBytes record(size);
    record.Put(0, MakeSymbol("IBM"));
    record.Put(offsetof(_QXTICKHISTORY_RESPONSE, symbolStatus), 1u);
    record.Put(offsetof(_QXTICKHISTORY_RESPONSE, recordCount), static_cast<unsigned int>(kinds.size()));
    record.Put(offsetof(_QXTICKHISTORY_RESPONSE, nextOffset), 0x0102030405060708ULL);
    record.Put(offsetof(_QXTICKHISTORY_RESPONSE, offsetDbDate), MakeTime(2024, 5, 6, 0, 0, 0, 0));
    std::size_t at = kTickHead;
    // For an unknown kind only its type word is written; the rest of its record stays zero, so its
    // time and fields read as zero if the parser reads them.
    for (unsigned int i = 0; i < kinds.size(); ++i) {
        if (kinds[i] == 2)
            PutQuote(record, at, i);
        else if (kinds[i] == 1)
            PutTrade(record, at, i);
        else
            record.Put(at, kinds[i]);
        // For kinds {1, 2, 2, 1} records begin at head, head+53, head+111 and head+169, using the
        // trade and quote sizes of 53 and 58.
        at += TickRecordSize(kinds[i]);
    }
    return record;
}

// With no current record every getter gives zero, including a null conditions pointer and zero for
// condition index 0.
void ExpectTickGettersZero(const QXTickHistoryDBResponseParser& parser) {
    EXPECT_EQ(parser.GetRecordType(), 0u);
    ExpectZeroTime(parser.GetRecordDateTime());
    EXPECT_EQ(parser.GetTradeLastExchange(), 0u);
    EXPECT_EQ(parser.GetTradeConditions(), nullptr);
    EXPECT_EQ(parser.GetTradeCondition(0), 0u);
    ExpectZeroPrice(parser.GetTradeLastPrice());
    EXPECT_EQ(parser.GetTradeLastSize(), 0u);
    EXPECT_EQ(parser.GetQuoteBidExchange(), 0u);
    EXPECT_EQ(parser.GetQuoteAskExchange(), 0u);
    EXPECT_EQ(parser.GetQuoteCondition(), 0u);
    ExpectZeroPrice(parser.GetQuoteBidPrice());
    ExpectZeroPrice(parser.GetQuoteAskPrice());
    EXPECT_EQ(parser.GetQuoteBidSize(), 0u);
    EXPECT_EQ(parser.GetQuoteAskSize(), 0u);
}

// No move is made before the first checks: the parser starts on the first record as soon as it is
// built.
TEST(TickHistoryParser, StepsOverMixedTradeAndQuoteRecords) {
    RecordBytes record = MakeTickResponse({1, 2, 2, 1});
    QXTickHistoryDBResponseParser parser(record.As<_QXTICKHISTORY_RESPONSE>());
    EXPECT_EQ(SymbolText(parser.GetSymbol()), "IBM");
    EXPECT_EQ(parser.GetSymbolStatus(), 1u);
    EXPECT_EQ(parser.GetRecordCount(), 4u);
    EXPECT_EQ(parser.GetNextOffset(), 0x0102030405060708ULL);
    EXPECT_TRUE(SameTime(parser.GetOffsetDbDate(), MakeTime(2024, 5, 6, 0, 0, 0, 0)));

    // Trade at 95.
    ASSERT_TRUE(parser.IsValid());
    EXPECT_EQ(parser.GetRecordType(), 1u);
    EXPECT_EQ(parser.GetTradeLastExchange(), static_cast<unsigned int>('N'));
    // GetTradeConditions returns a pointer into the buffer itself, so its address must equal the
    // fixture's conditions address.
    EXPECT_EQ(parser.GetTradeConditions(),
              reinterpret_cast<unsigned int*>(record.At(kTickHead + offsetof(_QXTICKHISTORY_TRADE_RECORD,
                                                                               tradeConditions))));
    EXPECT_EQ(parser.GetTradeCondition(0), 1u);
    EXPECT_EQ(parser.GetTradeCondition(3), 4u);
    // Index 4 is one past the four conditions and reads as zero instead of the next bytes.
    EXPECT_EQ(parser.GetTradeCondition(4), 0u);
    ExpectPrice(parser.GetTradeLastPrice(), 20.25, 2);
    EXPECT_EQ(parser.GetTradeLastSize(), 300u);
    EXPECT_TRUE(SameTime(parser.GetRecordDateTime(), MakeTime(2024, 5, 6, 10, 0, 0, 1)));

    // Quote at 95 + 53: its time is read 42 bytes in.
    ASSERT_TRUE(parser.MoveToNextRecord());
    EXPECT_EQ(parser.GetRecordType(), 2u);
    EXPECT_EQ(parser.GetQuoteBidExchange(), static_cast<unsigned int>('B' + 1));
    EXPECT_EQ(parser.GetQuoteAskExchange(), static_cast<unsigned int>('A' + 1));
    EXPECT_EQ(parser.GetQuoteCondition(), 8u);
    ExpectPrice(parser.GetQuoteBidPrice(), 20.5, 1);
    ExpectPrice(parser.GetQuoteAskPrice(), 20.75, 2);
    EXPECT_EQ(parser.GetQuoteBidSize(), 41u);
    EXPECT_EQ(parser.GetQuoteAskSize(), 51u);
    EXPECT_TRUE(SameTime(parser.GetRecordDateTime(), MakeTime(2024, 5, 6, 11, 0, 1, 2)));
    // A trade getter on a quote record reads the quote's bytes at its position.
    EXPECT_EQ(parser.GetTradeLastExchange(), parser.GetQuoteBidExchange());

    // Quote at 95 + 53 + 58.
    ASSERT_TRUE(parser.MoveToNextRecord());
    EXPECT_EQ(parser.GetRecordType(), 2u);
    EXPECT_EQ(parser.GetQuoteBidSize(), 42u);

    // Trade at 95 + 53 + 58 + 58.
    ASSERT_TRUE(parser.MoveToNextRecord());
    EXPECT_EQ(parser.GetRecordType(), 1u);
    EXPECT_EQ(parser.GetTradeLastSize(), 303u);
    // Condition 2 of seed 3 is 100*3 + 2 + 1 = 303, the same number as the size 300 + 3.
    EXPECT_EQ(parser.GetTradeCondition(2), 303u);

    // After the fourth record the step fails, IsValid turns false, a second step fails too, and
    // every record getter returns zero.
    EXPECT_FALSE(parser.MoveToNextRecord());
    EXPECT_FALSE(parser.IsValid());
    EXPECT_FALSE(parser.MoveToNextRecord());
    ExpectTickGettersZero(parser);

    // Rewinds to the first record, so trade values for seed 0 read again.
    ASSERT_TRUE(parser.MoveToFirstRecord());
    EXPECT_EQ(parser.GetRecordType(), 1u);
    EXPECT_EQ(parser.GetTradeLastSize(), 300u);
}

// The marker goes at the literal 42, not at offsetof of dateTime, so the test fixes the byte
// offset from which the parser reads a quote's time.
TEST(TickHistoryParser, RecordTimeIsReadAtTheKindsOwnOffset) {
    RecordBytes record = MakeTickResponse({2});
    const _QXTIME marker = MakeTime(1999, 12, 31, 23, 59, 58, 999);
    record.Put(kTickHead + 42, marker);
    QXTickHistoryDBResponseParser parser(record.As<_QXTICKHISTORY_RESPONSE>());
    EXPECT_TRUE(SameTime(parser.GetRecordDateTime(), marker));
}

// The buffer holds one record of type 7 but recordCount is raised to 2; the parser steps over an
// unknown type by zero bytes, so the second record is the same bytes and no read runs past the
// buffer.
TEST(TickHistoryParser, UnknownRecordTypeDoesNotMoveTheCursorAndHasNoTime) {
    RecordBytes record = MakeTickResponse({7});
    record.Put(offsetof(_QXTICKHISTORY_RESPONSE, recordCount), 2u);
    QXTickHistoryDBResponseParser parser(record.As<_QXTICKHISTORY_RESPONSE>());
    EXPECT_EQ(parser.GetRecordType(), 7u);
    ExpectZeroTime(parser.GetRecordDateTime());
    ASSERT_TRUE(parser.MoveToNextRecord());
    EXPECT_EQ(parser.GetRecordType(), 7u);  // same bytes: stepped by nothing
    EXPECT_FALSE(parser.MoveToNextRecord());
}

TEST(TickHistoryParser, NullResponseGivesZeroValuesAndNoNextOffset) {
    QXTickHistoryDBResponseParser parser(nullptr);
    EXPECT_FALSE(parser.IsValid());
    EXPECT_EQ(parser.GetRecordCount(), 0u);
    EXPECT_EQ(parser.GetSymbolStatus(), 0u);
    EXPECT_EQ(parser.GetSymbol(), nullptr);
    EXPECT_TRUE(parser.MoveToFirstRecord());
    EXPECT_FALSE(parser.MoveToNextRecord());
    // With no response the next offset reads as all ones, not zero.
    EXPECT_EQ(parser.GetNextOffset(), 0xFFFFFFFFFFFFFFFFULL);
    ExpectZeroTime(parser.GetOffsetDbDate());
    ExpectTickGettersZero(parser);
}

// With no records the buffer ends at the head, so any record read would run past it; the parser
// must report nothing.
TEST(TickHistoryParser, ResponseWithoutRecordsIsNeverValid) {
    RecordBytes record = MakeTickResponse({});
    QXTickHistoryDBResponseParser parser(record.As<_QXTICKHISTORY_RESPONSE>());
    EXPECT_FALSE(parser.IsValid());
    EXPECT_FALSE(parser.MoveToNextRecord());
    ExpectTickGettersZero(parser);
}

// ---------------------------------------------------------------- market movers

const std::size_t kMoversHead = sizeof(_QXMARKET_MOVERSDB_RESPONSE);
// Each list holds a fixed number of fixed-size items, so lists follow the head at kListSize
// strides and any item's offset is computed, not walked.
const std::size_t kListSize = sizeof(_QXMARKET_MOVERS_LIST);
const std::size_t kItemSize = sizeof(_QXMARKET_MOVERS_ITEM);
const unsigned int kItemsPerList = QX_MARKET_MOVERS_ITEMS_PER_LIST;

// Example: list 1, item 2 is at kMoversHead + kListSize + offsetof(items) + 2 * kItemSize.
std::size_t MoversItemAt(unsigned int list, unsigned int item) {
    return kMoversHead + list * kListSize + offsetof(_QXMARKET_MOVERS_LIST, items) + item * kItemSize;
}

// List 0 is "$GAINERS" and any later list "$LOSERS", with status 1+l; item i of list l is named
// "Ml_i" with last 1+i, close 0.5+i, volume 10000*l + i and second i, so list 1 item 1 has volume
// 10001.
RecordBytes MakeMoversResponse(unsigned int lists) {
    RecordBytes record(kMoversHead + lists * kListSize);
    record.Put(offsetof(_QXMARKET_MOVERSDB_RESPONSE, responseType), 1u);
    record.Put(offsetof(_QXMARKET_MOVERSDB_RESPONSE, recordCount), lists);
    for (unsigned int l = 0; l < lists; ++l) {
        const std::size_t list = kMoversHead + l * kListSize;
        record.Put(list, MakeSymbol(l == 0 ? "$GAINERS" : "$LOSERS"));
        record.Put(list + offsetof(_QXMARKET_MOVERS_LIST, symbolStatus), 1u + l);
        for (unsigned int i = 0; i < kItemsPerList; ++i) {
            const std::size_t item = MoversItemAt(l, i);
            const std::string name = "M" + std::to_string(l) + "_" + std::to_string(i);
            record.Put(item, MakeSymbol(name.c_str()));
            record.Put(item + offsetof(_QXMARKET_MOVERS_ITEM, lastPrice), MakePrice(1.0 + i, 2));
            record.Put(item + offsetof(_QXMARKET_MOVERS_ITEM, closePrice), MakePrice(0.5 + i, 2));
            record.Put(item + offsetof(_QXMARKET_MOVERS_ITEM, volume), 10000ULL * l + i);
            record.Put(item + offsetof(_QXMARKET_MOVERS_ITEM, lastDateTime), MakeTime(2024, 1, 2, 15, 0, i, 0));
        }
    }
    return record;
}

// Also expects GetRecordCount to read zero, which holds whenever no list is current even if the
// head's count is not zero.
void ExpectMoversGettersZero(const QXMarketMoversDbResponseParser& parser) {
    EXPECT_EQ(parser.GetRecordCount(), 0u);
    EXPECT_EQ(parser.GetCurrentRecord(), nullptr);
    EXPECT_EQ(parser.GetRecordSymbol(), nullptr);
    EXPECT_EQ(parser.GetRecordSymbolStatus(), 0u);
    EXPECT_EQ(parser.GetCurrentItem(), nullptr);
    EXPECT_EQ(parser.GetItemSymbol(), nullptr);
    ExpectZeroPrice(parser.GetItemLastPrice());
    ExpectZeroPrice(parser.GetItemClosePrice());
    EXPECT_EQ(parser.GetItemVolume(), 0u);
    ExpectZeroTime(parser.GetItemLastDateTime());
}

// MoveToNextItem succeeds for items 0 to 13 and refuses on item 14, leaving the cursor there;
// unlike the bar parser, MoveToNextRecord from the only list returns true and lands past the end,
// where every getter reads zero.
TEST(MarketMoversParser, OneListHasFifteenItemsAndNextRecordStepsPastIt) {
    RecordBytes record = MakeMoversResponse(1);
    QXMarketMoversDbResponseParser parser(record.As<_QXMARKET_MOVERSDB_RESPONSE>());
    ASSERT_TRUE(parser.MoveToFirstRecord());
    ASSERT_TRUE(parser.IsValid());
    EXPECT_EQ(parser.GetRecordCount(), 1u);
    EXPECT_EQ(parser.GetCurrentRecord(), reinterpret_cast<_QXMARKET_MOVERS_LIST*>(record.At(kMoversHead)));
    EXPECT_EQ(SymbolText(parser.GetRecordSymbol()), "$GAINERS");
    EXPECT_EQ(parser.GetRecordSymbolStatus(), 1u);

    ASSERT_TRUE(parser.MoveToFirstItem());
    for (unsigned int i = 0; i < kItemsPerList; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parser.GetCurrentItem(), reinterpret_cast<_QXMARKET_MOVERS_ITEM*>(record.At(MoversItemAt(0, i))));
        EXPECT_EQ(SymbolText(parser.GetItemSymbol()), "M0_" + std::to_string(i));
        ExpectPrice(parser.GetItemLastPrice(), 1.0 + i, 2);
        ExpectPrice(parser.GetItemClosePrice(), 0.5 + i, 2);
        EXPECT_EQ(parser.GetItemVolume(), i);
        EXPECT_TRUE(SameTime(parser.GetItemLastDateTime(), MakeTime(2024, 1, 2, 15, 0, i, 0)));
        // True for every item but the last, whose step is refused.
        EXPECT_EQ(parser.MoveToNextItem(), i < kItemsPerList - 1);
    }
    // Still on item 14 after the refused step.
    EXPECT_EQ(parser.GetCurrentItem(),
              reinterpret_cast<_QXMARKET_MOVERS_ITEM*>(record.At(MoversItemAt(0, kItemsPerList - 1))));
    EXPECT_FALSE(parser.MoveToNextItem());

    EXPECT_TRUE(parser.MoveToNextRecord());  // past the only list, still true
    EXPECT_FALSE(parser.IsValid());
    ExpectMoversGettersZero(parser);
    EXPECT_FALSE(parser.MoveToNextRecord());
    EXPECT_FALSE(parser.MoveToNextItem());
}

// One MoveToNextRecord from the start reaches list 1; MoveToFirstRecord also rewinds the item
// cursor, since the item symbol reads M0_0 again.
TEST(MarketMoversParser, SecondListIsFoundAfterTheFirst) {
    RecordBytes record = MakeMoversResponse(2);
    QXMarketMoversDbResponseParser parser(record.As<_QXMARKET_MOVERSDB_RESPONSE>());
    ASSERT_TRUE(parser.MoveToNextRecord());
    ASSERT_TRUE(parser.IsValid());
    EXPECT_EQ(parser.GetRecordCount(), 2u);
    EXPECT_EQ(SymbolText(parser.GetRecordSymbol()), "$LOSERS");
    EXPECT_EQ(parser.GetRecordSymbolStatus(), 2u);
    ASSERT_TRUE(parser.MoveToFirstItem());
    ASSERT_TRUE(parser.MoveToNextItem());
    EXPECT_EQ(SymbolText(parser.GetItemSymbol()), "M1_1");
    EXPECT_EQ(parser.GetItemVolume(), 10001u);
    ASSERT_TRUE(parser.MoveToFirstRecord());
    EXPECT_EQ(SymbolText(parser.GetItemSymbol()), "M0_0");
}

// A count of zero and a null pointer behave alike: both first-moves succeed, both next-moves fail,
// and every getter gives zero or null.
TEST(MarketMoversParser, NullOrEmptyResponseGivesZeroValues) {
    RecordBytes empty = MakeMoversResponse(0);
    QXMarketMoversDbResponseParser emptyParser(empty.As<_QXMARKET_MOVERSDB_RESPONSE>());
    QXMarketMoversDbResponseParser nullParser(nullptr);
    for (QXMarketMoversDbResponseParser* parser : {&emptyParser, &nullParser}) {
        EXPECT_FALSE(parser->IsValid());
        EXPECT_TRUE(parser->MoveToFirstRecord());
        EXPECT_TRUE(parser->MoveToFirstItem());
        EXPECT_FALSE(parser->MoveToNextRecord());
        EXPECT_FALSE(parser->MoveToNextItem());
        ExpectMoversGettersZero(*parser);
    }
}

// ---------------------------------------------------------------- quote db

const std::size_t kEntryHead = sizeof(_QXQUOTEDB_RESPONSE);
// Items vary in length, so entries and items can only be found by walking from the first one.
const std::size_t kItemHead = sizeof(_QXQUOTEDB_DATA_ITEM);

struct QuoteItem {
    unsigned int field;
    unsigned int status;
    unsigned int dataType;
    // Empty means the item carries no data bytes at all.
    std::vector<unsigned char> data;  // exactly the bytes the item occupies after its head
};

struct QuoteEntry {
    const char* symbol;
    unsigned int status;
    std::vector<QuoteItem> items;
};

// Includes the terminating NUL, so "abc" gives four bytes.
std::vector<unsigned char> TextData(const char* text) {
    return std::vector<unsigned char>(text, text + std::strlen(text) + 1);
}

// Writes two bytes per character, low byte first, including the terminator, so "AB" gives six
// bytes.
std::vector<unsigned char> WideTextData(const char* text) {
    std::vector<unsigned char> data;
    for (std::size_t i = 0; i <= std::strlen(text); ++i) {
        data.push_back(static_cast<unsigned char>(text[i]));
        data.push_back(0);
    }
    return data;
}

// The first pass sums the exact size so the buffer ends where the last item does; the second
// writes each entry head with its item count as 16 bits, then each item head and its payload back
// to back.
RecordBytes MakeQuoteDb(const std::vector<QuoteEntry>& entries) {
    std::size_t size = 0;
    for (const QuoteEntry& entry : entries) {
        size += kEntryHead;
        for (const QuoteItem& item : entry.items) size += kItemHead + item.data.size();
    }
    RecordBytes record(size);
    std::size_t at = 0;
    for (const QuoteEntry& entry : entries) {
        record.Put(at, MakeSymbol(entry.symbol));
        record.Put(at + offsetof(_QXQUOTEDB_RESPONSE, symbolStatus), entry.status);
        record.Put(at + offsetof(_QXQUOTEDB_RESPONSE, dataItemCount),
                   static_cast<unsigned short>(entry.items.size()));
        at += kEntryHead;
        for (const QuoteItem& item : entry.items) {
            record.Put(at + offsetof(_QXQUOTEDB_DATA_ITEM, quoteFieldType), item.field);
            record.Put(at + offsetof(_QXQUOTEDB_DATA_ITEM, fieldStatus), item.status);
            record.Put(at + offsetof(_QXQUOTEDB_DATA_ITEM, dataType), item.dataType);
            // An empty payload skips the copy, since data() of an empty vector may be null and
            // memcpy must not receive a null pointer.
            if (!item.data.empty()) record.PutRaw(at + kItemHead, item.data.data(), item.data.size());
            at += kItemHead + item.data.size();
        }
    }
    return record;
}

void ExpectQuoteDbGettersZero(const QXQuoteDbResponseParser& parser) {
    EXPECT_FALSE(parser.IsValid());
    EXPECT_EQ(parser.GetSymbolCount(), 0u);
    EXPECT_EQ(parser.GetSymbol(), nullptr);
    EXPECT_EQ(parser.GetSymbolStatus(), 0u);
    EXPECT_EQ(parser.GetDataItemCount(), 0u);
    EXPECT_EQ(parser.GetDataItemQuoteFieldType(), 0u);
    EXPECT_EQ(parser.GetDataItemFieldStatus(), 0u);
    EXPECT_EQ(parser.GetDataItemDataType(), 0u);
    EXPECT_EQ(parser.GetDataItemData(), nullptr);
}

// The first entry's items take 21 bytes (12-byte head and 9 price bytes), 16 (12 and "abc" with
// its NUL) and 12 (no data); with the 69-byte entry head that kEntryHead stands for, GOOG starts
// at 69 + 21 + 16 + 12 = 118.
TEST(QuoteDbParser, WalksTwoEntriesOverItemsOfEverySize) {
    _QXPRICE price = MakePrice(123.45, 2);
    std::vector<unsigned char> priceData(sizeof price);
    std::memcpy(priceData.data(), &price, sizeof price);
    RecordBytes record = MakeQuoteDb({
        {"AAPL", 1, {{10, 1, 7, priceData}, {11, 1, 8, TextData("abc")}, {12, 0, 3, {}}}},
        {"GOOG", 1, {{20, 1, 9, WideTextData("AB")}, {21, 1, 3, {1, 2, 3, 4}}}},
    });
    // The second argument is the number of entries the parser may walk.
    QXQuoteDbResponseParser parser(record.As<_QXQUOTEDB_RESPONSE>(), 2);
    EXPECT_TRUE(parser.IsValid());
    EXPECT_EQ(parser.GetSymbolCount(), 2u);
    EXPECT_EQ(SymbolText(parser.GetSymbol()), "AAPL");
    EXPECT_EQ(parser.GetSymbolStatus(), 1u);
    EXPECT_EQ(parser.GetDataItemCount(), 3u);

    // First entry: price item, text item, item without data.
    EXPECT_EQ(parser.GetDataItemQuoteFieldType(), 10u);
    EXPECT_EQ(parser.GetDataItemFieldStatus(), 1u);
    EXPECT_EQ(parser.GetDataItemDataType(), 7u);
    EXPECT_EQ(parser.GetDataItemData(), record.At(kEntryHead + kItemHead));
    ASSERT_TRUE(parser.MoveToNextDataItem());
    EXPECT_EQ(parser.GetDataItemData(), record.At(kEntryHead + 21 + kItemHead));
    EXPECT_STREQ(reinterpret_cast<const char*>(parser.GetDataItemData()), "abc");
    ASSERT_TRUE(parser.MoveToNextDataItem());
    EXPECT_EQ(parser.GetDataItemQuoteFieldType(), 12u);
    EXPECT_EQ(parser.GetDataItemFieldStatus(), 0u);
    EXPECT_EQ(parser.GetDataItemData(), record.At(kEntryHead + 21 + 16 + kItemHead));
    // A refused item step leaves the cursor on the last item instead of moving past it.
    EXPECT_FALSE(parser.MoveToNextDataItem());  // stays on the last item
    EXPECT_EQ(parser.GetDataItemQuoteFieldType(), 12u);

    // The second entry starts after 69 + 21 + 16 + 12 bytes.
    ASSERT_TRUE(parser.MoveToNextResponse());
    // The symbol pointer points into the buffer at the second entry's first byte, found by walking
    // all three items of the first entry.
    EXPECT_EQ(parser.GetSymbol(), reinterpret_cast<_QXSYMBOL*>(record.At(69 + 21 + 16 + 12)));
    EXPECT_EQ(SymbolText(parser.GetSymbol()), "GOOG");
    EXPECT_EQ(parser.GetDataItemCount(), 2u);
    EXPECT_EQ(parser.GetDataItemQuoteFieldType(), 20u);
    // "AB" as 16-bit text occupies 12 + 6 bytes.
    ASSERT_TRUE(parser.MoveToNextDataItem());
    EXPECT_EQ(parser.GetDataItemQuoteFieldType(), 21u);
    // GOOG's first item is 12 + 6 = 18 bytes, so its second item's data sits at 118 + entry head +
    // 18 + item head.
    EXPECT_EQ(parser.GetDataItemData(), record.At(118 + kEntryHead + 18 + kItemHead));
    EXPECT_FALSE(parser.MoveToNextDataItem());

    // A refused entry step keeps both the entry and the item cursor, so IsValid stays true, unlike
    // the bar and tick parsers, which go invalid past the end.
    EXPECT_FALSE(parser.MoveToNextResponse());  // stays on the last entry
    EXPECT_TRUE(parser.IsValid());
    EXPECT_EQ(SymbolText(parser.GetSymbol()), "GOOG");
    EXPECT_EQ(parser.GetDataItemQuoteFieldType(), 21u);

    // MoveToFirstDataItem rewinds within the current entry; MoveToFirstResponse also rewinds items
    // to the first entry's first item.
    ASSERT_TRUE(parser.MoveToFirstDataItem());
    EXPECT_EQ(parser.GetDataItemQuoteFieldType(), 20u);
    ASSERT_TRUE(parser.MoveToFirstResponse());
    EXPECT_EQ(SymbolText(parser.GetSymbol()), "AAPL");
    EXPECT_EQ(parser.GetDataItemQuoteFieldType(), 10u);
}

// One case per data type: the item after it starts 12 + the data size later,
// data counted only when the item carries it and its type is known.
struct ItemStepCase {
    const char* name;
    unsigned int status;
    unsigned int dataType;
    std::vector<unsigned char> data;
};

// Each case puts the item under test before a one-char marker item 'y'; landing exactly on the
// marker proves the step was 12 plus the data size, e.g. for "bytes" a length byte 3 and three
// bytes give 4, so the marker head starts at entry head + 12 + 4.
TEST(QuoteDbParser, ItemStepFollowsStatusAndDataType) {
    const std::vector<ItemStepCase> cases = {
        {"none", 1, 0, {}},
        {"char", 1, 1, {'x'}},
        {"bytes", 1, 2, {3, 9, 9, 9}},
        {"empty bytes", 1, 2, {0}},
        {"u32", 1, 3, {1, 2, 3, 4}},
        {"u64", 1, 4, std::vector<unsigned char>(8, 1)},
        {"i32", 1, 5, {1, 2, 3, 4}},
        {"i64", 1, 6, std::vector<unsigned char>(8, 1)},
        {"price", 1, 7, std::vector<unsigned char>(9, 1)},
        {"text", 1, 8, TextData("hello")},
        {"empty text", 1, 8, TextData("")},
        {"wide text", 1, 9, WideTextData("AB")},
        {"empty wide text", 1, 9, WideTextData("")},
        {"time", 1, 10, std::vector<unsigned char>(16, 1)},
        {"double", 1, 11, std::vector<unsigned char>(8, 1)},
        {"unknown type", 1, 12, {}},
        {"no data status 0", 0, 7, {}},
        {"no data status 2", 2, 4, {}},
    };
    for (const ItemStepCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One entry with two items in an exactly sized buffer, so an oversized step reads past the
        // end and the sanitizer builds report it.
        RecordBytes record = MakeQuoteDb({{"X", 1, {{1, c.status, c.dataType, c.data}, {2, 1, 1, {'y'}}}}});
        QXQuoteDbResponseParser parser(record.As<_QXQUOTEDB_RESPONSE>(), 1);
        ASSERT_TRUE(parser.MoveToNextDataItem());
        EXPECT_EQ(parser.GetDataItemQuoteFieldType(), 2u);
        EXPECT_EQ(parser.GetDataItemData(), record.At(kEntryHead + kItemHead + c.data.size() + kItemHead));
        EXPECT_EQ(*parser.GetDataItemData(), 'y');
    }
}

// EMPTY has no items, so its first-item position is FULL's head; getters must not read FULL's
// bytes there, and LAST's first-item position is the end of the buffer.
TEST(QuoteDbParser, EntryWithoutItemsIsSteppedOverByItsHeadAlone) {
    RecordBytes record = MakeQuoteDb({{"EMPTY", 0, {}}, {"FULL", 1, {{5, 1, 1, {'z'}}}}, {"LAST", 0, {}}});
    QXQuoteDbResponseParser parser(record.As<_QXQUOTEDB_RESPONSE>(), 3);
    EXPECT_EQ(parser.GetDataItemCount(), 0u);
    EXPECT_FALSE(parser.MoveToNextDataItem());
    // No item to name: nothing is read at the position of the next entry.
    EXPECT_EQ(parser.GetDataItemQuoteFieldType(), 0u);
    EXPECT_EQ(parser.GetDataItemData(), nullptr);
    ASSERT_TRUE(parser.MoveToNextResponse());
    // FULL starts right after EMPTY's head, with no item bytes between.
    EXPECT_EQ(parser.GetSymbol(), reinterpret_cast<_QXSYMBOL*>(record.At(kEntryHead)));
    EXPECT_EQ(parser.GetDataItemQuoteFieldType(), 5u);
    ASSERT_TRUE(parser.MoveToNextResponse());
    EXPECT_EQ(SymbolText(parser.GetSymbol()), "LAST");
    // The last entry's first-item position is the end of the record.
    EXPECT_EQ(parser.GetDataItemFieldStatus(), 0u);
    EXPECT_EQ(parser.GetDataItemDataType(), 0u);
    EXPECT_EQ(parser.GetDataItemData(), nullptr);
    // Moving to the first item of an entry without items reports success yet getters still read
    // zero.
    EXPECT_TRUE(parser.MoveToFirstDataItem());
    EXPECT_EQ(parser.GetDataItemQuoteFieldType(), 0u);
}

// A zero count or a null pointer means no entry to read: every move fails, unlike the bar and
// movers parsers, whose first-moves succeed when empty.
TEST(QuoteDbParser, NoResponseMeansEveryMoveFailsAndEveryGetterIsZero) {
    RecordBytes record = MakeQuoteDb({{"AAPL", 1, {{10, 1, 1, {'a'}}}}});
    QXQuoteDbResponseParser countZero(record.As<_QXQUOTEDB_RESPONSE>(), 0);
    QXQuoteDbResponseParser nullFirst(nullptr, 3);
    QXQuoteDbResponseParser bothNone(nullptr, 0);
    for (QXQuoteDbResponseParser* parser : {&countZero, &nullFirst, &bothNone}) {
        EXPECT_FALSE(parser->MoveToFirstResponse());
        EXPECT_FALSE(parser->MoveToNextResponse());
        EXPECT_FALSE(parser->MoveToFirstDataItem());
        EXPECT_FALSE(parser->MoveToNextDataItem());
        ExpectQuoteDbGettersZero(*parser);
    }
}

// ---------------------------------------------------------------- quote stream

const std::size_t kStreamHead = sizeof(_QXQUOTESTREAM_RESPONSE);
const std::size_t kStreamEntry = sizeof(_QXQUOTESTREAM_RESPONSE_ENTRY);

// Entries are fixed-size and follow the head; entry i gets status 10+i, and the count is stored as
// 16 bits.
RecordBytes MakeQuoteStream(const std::vector<const char*>& symbols) {
    RecordBytes record(kStreamHead + symbols.size() * kStreamEntry);
    record.Put(offsetof(_QXQUOTESTREAM_RESPONSE, responseType), 1u);
    record.Put(offsetof(_QXQUOTESTREAM_RESPONSE, symbolCount), static_cast<unsigned short>(symbols.size()));
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        record.Put(kStreamHead + i * kStreamEntry, MakeSymbol(symbols[i]));
        record.Put(kStreamHead + i * kStreamEntry + offsetof(_QXQUOTESTREAM_RESPONSE_ENTRY, symbolStatus),
                   static_cast<unsigned int>(10 + i));
    }
    return record;
}

TEST(QuoteStreamParser, WalksEntriesAndStopsOnTheLast) {
    RecordBytes record = MakeQuoteStream({"AAPL", "MSFT", "IBM"});
    QXQuoteStreamResponseParser parser(record.As<_QXQUOTESTREAM_RESPONSE>());
    EXPECT_EQ(parser.GetResponseType(), 1u);
    ASSERT_TRUE(parser.MoveToFirstDataItem());
    const char* expected[] = {"AAPL", "MSFT", "IBM"};
    for (unsigned int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The literals 6 and 67 fix the head and entry sizes, so these checks break if either
        // struct's layout changes.
        EXPECT_EQ(parser.GetSymbol(), reinterpret_cast<_QXSYMBOL*>(record.At(6 + 67 * i)));
        EXPECT_EQ(SymbolText(parser.GetSymbol()), expected[i]);
        EXPECT_EQ(parser.GetSymbolStatus(), 10u + i);
        EXPECT_EQ(parser.MoveToNextDataItem(), i < 2);
    }
    EXPECT_EQ(SymbolText(parser.GetSymbol()), "IBM");  // unchanged after the refused step
    // Rewinds to the first entry; its result is not checked.
    parser.MoveToBeginning();
    EXPECT_EQ(SymbolText(parser.GetSymbol()), "AAPL");
}

// The response type is read from the head even with no entries; with a null response it reads zero
// and no entry is ever current.
TEST(QuoteStreamParser, NoEntriesOrNoResponseGivesNothing) {
    RecordBytes record = MakeQuoteStream({});
    QXQuoteStreamResponseParser empty(record.As<_QXQUOTESTREAM_RESPONSE>());
    EXPECT_EQ(empty.GetResponseType(), 1u);
    EXPECT_FALSE(empty.MoveToFirstDataItem());
    EXPECT_FALSE(empty.MoveToNextDataItem());
    EXPECT_EQ(empty.GetSymbol(), nullptr);
    EXPECT_EQ(empty.GetSymbolStatus(), 0u);

    QXQuoteStreamResponseParser none(nullptr);
    EXPECT_EQ(none.GetResponseType(), 0u);
    EXPECT_FALSE(none.MoveToFirstDataItem());
    EXPECT_FALSE(none.MoveToNextDataItem());
    EXPECT_EQ(none.GetSymbol(), nullptr);
    EXPECT_EQ(none.GetSymbolStatus(), 0u);
}

}  // namespace
