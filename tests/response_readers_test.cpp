// The response and push packet readers, fed crafted payloads directly on a
// session's connection (never started): records byte for byte, the request
// table after each response, and truncated payloads cut at every length.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Request.h"
#include "Requests.h"
#include "ServerConnection.h"
#include "Session.h"
#include "WireFormat.h"
#include "record_walk.h"

namespace {

using QuorvexProtocol::PacketId;
// Every reader has this shape: the payload start and its length in bytes. Tables of cases can
// therefore name any reader, and Read and the null test call each one through `->*` or `.*`.
typedef void (ServerConnection::*Reader)(const unsigned char*, unsigned int);

// ---------------------------------------------------------------- crafted payloads

unsigned long long PackTime(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned ms) {
    // Packs the fields at fixed bit positions. The constant 3 goes in the top byte, the year at
    // bit 44, the month at 38, the day at 32, the hour at 22, the minute at 16, the second at 10,
    // and the milliseconds in the low 10 bits. The hour, minute, second and millisecond terms are
    // shifted as unsigned int. They fit there because an hour of at most 23 ends below bit 27.
    return 3ULL << 56 | static_cast<unsigned long long>(y) << 44 | static_cast<unsigned long long>(mo) << 38 |
           static_cast<unsigned long long>(d) << 32 | h << 22 | mi << 16 | s << 10 | ms;
}

// A payload written field by field; At() checks that a field starts where
// the layout table puts it.
class Wire {
public:
    // Every wider writer ends up here. The cast keeps only the low 8 bits, so higher bits of v are
    // dropped rather than spilling into the next byte.
    Wire& U8(unsigned v) {
        bytes.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    // Little-endian: the low byte goes first. For example, U16(0x1234) appends 0x34 and then 0x12.
    Wire& U16(unsigned v) { return U8(v).U8(v >> 8); }
    // The low 16 bits go first, so a 32-bit value is also little-endian byte by byte.
    Wire& U32(unsigned v) { return U16(v & 0xFFFF).U16(v >> 16); }
    // The low 32 bits go first, giving an 8-byte little-endian field.
    Wire& U64(unsigned long long v) { return U32(static_cast<unsigned>(v)).U32(static_cast<unsigned>(v >> 32)); }
    // Pads with zero bytes, as the reserved blocks of the heads need.
    Wire& Zeros(std::size_t n) {
        bytes.resize(bytes.size() + n, 0);
        return *this;
    }
    // A wire symbol is always 14 bytes: 11 text bytes, truncated or NUL-padded, then the type
    // byte, then 'Q' and 'U'. QxSymbol builds the record that these bytes must convert to.
    Wire& Symbol(const std::string& text, unsigned char type = 'S') {
        for (std::size_t i = 0; i < 11; ++i) U8(i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
        return U8(type).U8('Q').U8('U');
    }
    // A wire price is 5 bytes: a 4-byte mantissa and a 1-byte code. The code sets the scale, as
    // the bar test shows: code 2 with mantissa 12345 reads back as 123.45 with precision 2.
    Wire& Price(unsigned mantissa, unsigned char code) { return U32(mantissa).U8(code); }
    // A time is the 8-byte value made by PackTime.
    Wire& Time(unsigned long long packed) { return U64(packed); }
    // A NUL-padded text field; unterminated when the text fills it.
    Wire& Field(const std::string& text, std::size_t size) {
        // When the text is as long as size or longer, no NUL is written. The tests use this to
        // check how readers treat an unterminated name.
        for (std::size_t i = 0; i < size; ++i) U8(i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
        return *this;
    }
    // EXPECT rather than ASSERT: a misplaced field is reported, but building carries on, so a
    // later At also shows how far off the layout is.
    Wire& At(std::size_t offset) {
        EXPECT_EQ(bytes.size(), offset) << "field out of place";
        return *this;
    }
    std::size_t Size() const { return bytes.size(); }

    // Public so that a test can patch single bytes of a finished payload, as with the movers count
    // and the quote-db type.
    std::vector<unsigned char> bytes;
};

// Packed once, so every payload and every ExpectTime1 check refer to the same instant.
const unsigned long long kTime1 = PackTime(2013, 1, 18, 9, 30, 15, 250);
const unsigned long long kTime2 = PackTime(2020, 12, 31, 23, 59, 59, 999);

// Compares a converted _QXTIME field by field. dayOfWeek is expected to be 0 because the packed
// wire time carries no weekday.
void ExpectTime(const _QXTIME& t, unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                unsigned ms) {
    // The unary + turns each packed member into a prvalue. EXPECT_EQ then takes a copy instead of
    // binding a reference to a packed field, and char-sized fields print as numbers.
    EXPECT_EQ(+t.year, y);
    EXPECT_EQ(+t.month, mo);
    EXPECT_EQ(+t.dayOfWeek, 0);
    EXPECT_EQ(+t.day, d);
    EXPECT_EQ(+t.hour, h);
    EXPECT_EQ(+t.minute, mi);
    EXPECT_EQ(+t.second, s);
    EXPECT_EQ(+t.milliseconds, ms);
}
void ExpectTime1(const _QXTIME& t) { ExpectTime(t, 2013, 1, 18, 9, 30, 15, 250); }
void ExpectTime2(const _QXTIME& t) { ExpectTime(t, 2020, 12, 31, 23, 59, 59, 999); }

// Compares every byte against a value-initialized _QXTIME, so any nonzero field, including
// dayOfWeek, fails.
void ExpectZeroTime(const _QXTIME& t) {
    const _QXTIME zero = {};
    EXPECT_EQ(std::memcmp(&t, &zero, sizeof t), 0);
}

// DOUBLE_EQ allows a few ulps, so 12345 * 0.01 here matches a reader that computes the same value
// in another order.
void ExpectPrice(const _QXPRICE& p, double value, unsigned char precision) {
    EXPECT_DOUBLE_EQ(+p.price, value);
    EXPECT_EQ(+p.precision, precision);
}

// The record a wire symbol written by Wire::Symbol converts to.
_QXSYMBOL QxSymbol(const std::string& text, unsigned char type = 'S') {
    // The memset zeroes the unused symbol units and any padding, so that ExpectSymbol can compare
    // whole records with memcmp.
    _QXSYMBOL s;
    std::memset(&s, 0, sizeof s);
    for (std::size_t i = 0; i < text.size() && i < 11; ++i) s.symbol[i] = static_cast<unsigned char>(text[i]);
    s.symbolType = type;
    s.exchangeType = 'Q';
    s.countryType = 'U';
    return s;
}

// A byte-for-byte comparison, so the type and the 'Q' and 'U' codes must match too. Every symbol
// checked this way was written with the default type 'S'.
void ExpectSymbol(const _QXSYMBOL& got, const std::string& text) {
    const _QXSYMBOL want = QxSymbol(text);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "symbol " << text;
}

// Units of a record's 16-bit text field, read without taking the address
// of a packed member.
std::vector<unsigned short> Units(const void* field, std::size_t units) {
    // The caller must pass a count that the field really holds. memcpy copies exactly 2 * units
    // bytes from field.
    std::vector<unsigned short> out(units);
    std::memcpy(out.data(), field, 2 * units);
    return out;
}

// ---------------------------------------------------------------- what the callbacks saw

struct Delivery {
    // The number of callback invocations; tests that expect a drop check that it stays 0.
    int calls = 0;
    unsigned long long request = 0;
    unsigned int type = 0;
    // True until a callback passes a non-null record, so a delivery of null and no delivery at all
    // differ only in calls.
    bool null = true;
    unsigned int count = 0;  // entries delivered: recordCount, count or symbolCount
    unsigned int size = 0;   // the quote stream's size argument
    std::vector<unsigned char> record;
};
// Callbacks are plain function pointers with no context argument, so they report through this
// global. SetUp and the case loops reset it.
Delivery g_got;

// Records live only during the callback: keep a copy.
void Keep(unsigned long long request, unsigned int type, const void* record, std::size_t bytes, unsigned int count) {
    ++g_got.calls;
    g_got.request = request;
    g_got.type = type;
    g_got.null = record == nullptr;
    g_got.count = count;
    if (record == nullptr) {
        if (bytes != 0) ADD_FAILURE() << "null record with " << bytes << " bytes";
        return;
    }
    const unsigned char* p = static_cast<const unsigned char*>(record);
    g_got.record.assign(p, p + bytes);
}

// Reads a struct out of the kept bytes with memcpy, which avoids aligned access to packed data. If
// the record is too short, it returns a zeroed value after recording a failure, so the field
// checks that follow fail instead of reading past the copy.
template <typename T>
T RecordAt(std::size_t offset) {
    T value;
    EXPECT_LE(offset + sizeof value, g_got.record.size());
    if (offset + sizeof value <= g_got.record.size()) std::memcpy(&value, g_got.record.data() + offset, sizeof value);
    else std::memset(&value, 0, sizeof value);
    return value;
}

void OnBars(unsigned long long request, QXBarHistoryResponseType type, _QXBARHISTORY_RESPONSE* r) {
    // The byte length is a 71-byte head plus 60 bytes per bar. Two bars give 71 + 120 = 191 bytes,
    // the second bar starting at 71 + 60 = 131.
    Keep(request, type, r, r ? 71 + 60 * r->recordCount : 0, r ? r->recordCount : 0);
}
void OnTicks(unsigned long long request, QXTickHistoryResponseType type, _QXTICKHISTORY_RESPONSE* r) {
    // The length comes from recordwalk::TickHistoryBytes, because trade and quote records differ
    // in size: 53 and 58 bytes, per the tick tests.
    Keep(request, type, r, r ? recordwalk::TickHistoryBytes(r) : 0, r ? r->recordCount : 0);
}
void OnMoversDb(unsigned long long request, QXMarketMoversDbResponseType type, _QXMARKET_MOVERSDB_RESPONSE* r) {
    // An 8-byte head plus 4642 bytes per movers list; two lists give 9292 bytes.
    Keep(request, type, r, r ? 8 + 4642 * r->recordCount : 0, r ? r->recordCount : 0);
}
void OnMoversStream(unsigned long long request, QXStreamResponseType type, _QXMARKET_MOVERS_STREAM_RESPONSE* r) {
    // The stream response record is 4 bytes and counts as a single entry.
    Keep(request, type, r, r ? 4 : 0, r ? 1 : 0);
}
void OnQuoteDb(unsigned long long request, QXQuoteDbResponseType type, _QXQUOTEDB_RESPONSE* first,
               unsigned int count) {
    // Quote-db entries vary in size with their data items. The reader passes the entry count apart
    // from the record, and the length comes from recordwalk::QuoteDbBytes over that many entries.
    Keep(request, type, first, first ? recordwalk::QuoteDbBytes(first, count) : 0, count);
}
void OnQuoteStream(unsigned long long request, QXStreamResponseType type, _QXQUOTESTREAM_RESPONSE* r,
                   unsigned int size) {
    // Here the reader itself gives the byte size, and the test checks it against 6 + 67 per entry.
    // The count is the record's own symbolCount.
    Keep(request, type, r, size, r ? r->symbolCount : 0);
    g_got.size = size;
}
void OnHolidays(unsigned long long request, _QXMARKET_HOLIDAYSLIST_ITEM* items, unsigned int count) {
    // List callbacks carry no response type, so type is recorded as 0. Items are 44 bytes each,
    // sectors 400 and constituent symbols 63.
    Keep(request, 0, items, 44 * count, count);
}
void OnSectors(unsigned long long request, _QXSECTORLIST_RECORD* records, unsigned int count) {
    Keep(request, 0, records, 400 * count, count);
}
void OnConstituents(unsigned long long request, _QXSYMBOL* symbols, unsigned int count) {
    Keep(request, 0, symbols, 63 * count, count);
}
// Push callbacks carry no request id or type; each delivery counts as one entry of its struct's
// size.
void OnStreamUpdate(_QXSTREAM_UPDATE* update) { Keep(0, 0, update, sizeof *update, 1); }
void OnServerTime(_QXTIME* time) { Keep(0, 0, time, sizeof *time, 1); }

// Request takes its callback as void*, so each typed callback is cast to void* when it is filed.
// Converting a function pointer to void* is conditionally supported in C++, and this file relies
// on it throughout.
template <typename Fn>
void* Untyped(Fn fn) {
    return reinterpret_cast<void*>(fn);
}

// ---------------------------------------------------------------- payload fixtures

Wire BarHead(unsigned long long id, unsigned char type, std::uint32_t count) {
    // Bar head layout: id at 0, symbol at 8 (14 bytes), type at 22, symbol status 1 at 23, record
    // count at 24, then 64 zero bytes. The bars start at 92.
    Wire w;
    w.At(0).U64(id).At(8).Symbol("MSFT").At(22).U8(type).At(23).U8(1).At(24).U32(count).Zeros(64).At(92);
    return w;
}
Wire BarPayload(unsigned long long id) {
    // Two bars of 36 bytes each: four 5-byte prices, an 8-byte volume and an 8-byte time. They end
    // at 128 and 164, the values Ends(92, 36, 2) gives.
    Wire w = BarHead(id, 5, 2);
    w.At(92).Price(12345, 2).Price(12400, 2).Price(12300, 2).Price(12350, 2).U64(1000000).Time(kTime1);
    // The second bar tests price codes 0, 21, 30 and 9, an all-ones volume and the second time.
    // The bar test gives each code's expected value and precision.
    w.At(128).Price(5, 0).Price(25, 21).Price(7, 30).Price(1, 9).U64(~0ULL).Time(kTime2).At(164);
    return w;
}

// A tick trade on the wire: kind 1, the exchange, four condition bytes, the price, a 4-byte size
// and the time. That is 1 + 1 + 4 + 5 + 4 + 8 = 23 bytes, which the EXPECT checks.
Wire& Trade(Wire& w) {
    const std::size_t at = w.Size();
    w.U8(1).U8('N').U8('A').U8('B').U8('C').U8('D').Price(2550, 2).U32(300).Time(kTime1);
    EXPECT_EQ(w.Size() - at, 23u);
    return w;
}
// A tick quote: kind 2, bid and ask exchanges, the condition, two prices, two 4-byte sizes and the
// time, so 4 + 10 + 8 + 8 = 30 bytes.
Wire& Quote(Wire& w) {
    const std::size_t at = w.Size();
    w.U8(2).U8('P').U8('Z').U8('R').Price(2549, 2).Price(2551, 2).U32(100).U32(200).Time(kTime2);
    EXPECT_EQ(w.Size() - at, 30u);
    return w;
}
Wire TickHead(unsigned long long id, std::uint32_t count) {
    Wire w;
    // Same layout as BarHead, with type 4 and symbol IBM; ticks start at 92.
    w.At(0).U64(id).At(8).Symbol("IBM").At(22).U8(4).At(23).U8(1).At(24).U32(count).Zeros(64).At(92);
    return w;
}
Wire TickPayload(unsigned long long id) {
    // Trade, quote, trade: the entries end at 92 + 23 = 115, then 145, then 168, the ends listed
    // for "ticks" in ReaderCases.
    Wire w = TickHead(id, 3);
    Trade(w);
    Quote(w);
    Trade(w);
    return w;
}
Wire TickOffsetHead(unsigned long long id, std::uint32_t count) {
    Wire w;
    // The offset head has a different order. Symbol at 0, id at 14, the offset date at 22, the
    // next offset at 30, the count at 38, the type at 42 and the status at 43, then 64 zero bytes.
    // Ticks start at 108.
    w.At(0).Symbol("IBM").At(14).U64(id).At(22).Time(kTime1).At(30).U64(0x0102030405060708ULL).At(38).U32(count);
    w.At(42).U8(6).At(43).U8(1).Zeros(64).At(108);
    return w;
}
Wire TickOffsetPayload(unsigned long long id) {
    // The quote comes first here, so the ends are 108 + 30 = 138 and then 161. In the record, the
    // trade starts at 95 + 58.
    Wire w = TickOffsetHead(id, 2);
    Quote(w);
    Trade(w);
    return w;
}

// Exactly fills a 100-byte text field, leaving no room for a NUL.
std::string Name100() { return std::string(100, 'N'); }

Wire& MoversList(Wire& w, const std::string& listSymbol, const std::string& firstName) {
    const std::size_t at = w.Size();
    // The list symbol and its status byte take 15 bytes. Fifteen items of 140 bytes each follow,
    // so a list is 15 + 2100 = 2115 bytes.
    w.Symbol(listSymbol).U8(1);
    for (unsigned k = 0; k < 15; ++k) {
        const std::size_t item = w.Size();
        // The first 40 bytes of an item: symbol 14, two prices 10, volume 8, time 8. The name
        // field then starts at item + 40. The numbers rise with k, so item 3 reads back as price
        // 10.03 and item 14 as volume 5014.
        w.Symbol("M" + std::to_string(k)).Price(1000 + k, 2).Price(900 + k, 2).U64(5000 + k).Time(kTime1);
        // Only item 0 gets the unterminated 100-character name. The rest get short, NUL-padded
        // names such as "Mover 14".
        w.At(item + 40).Field(k == 0 ? firstName : "Mover " + std::to_string(k), 100).At(item + 140);
    }
    EXPECT_EQ(w.Size() - at, 2115u);
    return w;
}
Wire MoversDbPayload(unsigned long long id, unsigned lists) {
    Wire w;
    // Movers head: id at 0, type 1 at 8, a 16-bit list count at 9, then 64 zero bytes. The lists
    // start at 75. Bytes 9 and 10 are the count that the huge-count test overwrites.
    w.At(0).U64(id).At(8).U8(1).At(9).U16(lists).Zeros(64).At(75);
    for (unsigned i = 0; i < lists; ++i) MoversList(w, "LIST" + std::to_string(i), Name100());
    return w;
}
Wire MoversUpdatePayload() {
    Wire w;
    // A push packet has no id or head: one list, then the list time at 2115, for 2123 bytes in
    // all.
    MoversList(w, "SPX", Name100());
    w.At(2115).Time(kTime2).At(2123);
    return w;
}
Wire MoversStreamPayload(unsigned long long id, unsigned char type) {
    Wire w;
    // Only the id, the byte 0xEE at 8 and the response type at 9, 10 bytes in all. The
    // quote-stream failure test reuses this payload because it stops before any count.
    w.At(0).U64(id).At(8).U8(0xEE).At(9).U8(type).At(10);
    return w;
}

// Quote-db entries with every data type; `ends` collects where each entry
// ends in the payload.
Wire QuoteDbPayload(unsigned long long id, std::vector<std::size_t>* ends = nullptr) {
    Wire w;
    // Quote-db head: id, type 1 at 8, a 16-bit entry count of 2 at 9. Entries start at 11. Each
    // entry is a symbol, a status byte and a 16-bit item count. Each item is a 16-bit field, a
    // status byte and a data-type byte, then data whose length depends on the type.
    w.At(0).U64(id).At(8).U8(1).At(9).U16(2).At(11);
    w.Symbol("MSFT").U8(1).U16(12);
    w.U16(10).U8(1).U8(3).U32(0xDEADBEEF);           // u32
    // A status-0 item is followed straight by the next item, with no data bytes. The expected
    // record holds only its 12-byte item head.
    w.U16(11).U8(0).U8(3);                           // status 0: no data
    w.U16(12).U8(1).U8(9).U16('A').U16('B').U16('C').U16(0);  // 16-bit text: 8 bytes
    w.U16(13).U8(1).U8(7).Price(12345, 2);           // price
    w.U16(14).U8(1).U8(10).Time(kTime1);             // time
    w.U16(15).U8(1).U8(8).U8('H').U8('i').U8(0);     // 8-bit text
    // Type 2 data is a length byte followed by that many bytes. The record keeps the length byte,
    // giving 3, 7, 8, 9.
    w.U16(16).U8(1).U8(2).U8(3).U8(7).U8(8).U8(9);   // byte data
    w.U16(17).U8(1).U8(12);                          // type 12: nothing read
    w.U16(18).U8(1).U8(1).U8('X');                   // char
    // A field number of 0xFFFF, passed through unchanged as a field.
    w.U16(0xFFFF).U8(1).U8(11).U64(0x400921FB54442D18ULL);  // double
    w.U16(19).U8(1).U8(4).U64(0x1122334455667788ULL);       // u64
    w.U16(20).U8(1).U8(6).U64(0x8877665544332211ULL);       // i64
    if (ends) ends->push_back(w.Size());
    // The second entry has status 0, yet its one item is still read and kept, as QuoteDbRecord's
    // second Entry shows.
    w.Symbol("IBM").U8(0).U16(1).U16(21).U8(1).U8(5).U32(0xFFFFFFFE);
    if (ends) ends->push_back(w.Size());
    return w;
}

// The quote-db record QuoteDbPayload must give, built independently.
class Record {
public:
    // Appends the object representation of v. The expected bytes are therefore laid out exactly as
    // the structs are, including any padding they have.
    template <typename T>
    Record& Add(const T& v) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
        bytes.insert(bytes.end(), p, p + sizeof v);
        return *this;
    }
    Record& Raw(std::vector<unsigned char> raw) {
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        return *this;
    }
    // Assigns only symbol, symbolStatus and dataItemCount. The bytes of e come out the way a
    // reader's record must look if those are its only fields.
    Record& Entry(const std::string& symbol, unsigned status, unsigned short items) {
        _QXQUOTEDB_RESPONSE e;
        e.symbol = QxSymbol(symbol);
        e.symbolStatus = status;
        e.dataItemCount = items;
        return Add(e);
    }
    Record& Item(unsigned field, unsigned status, unsigned type) {
        _QXQUOTEDB_DATA_ITEM i;
        i.quoteFieldType = field;
        i.fieldStatus = status;
        i.dataType = type;
        return Add(i);
    }
    std::vector<unsigned char> bytes;
};

// The expected record: each entry head (69 bytes, per the wide-text test) and each item head (12
// bytes) are followed by its converted data. Prices become _QXPRICE with a double, times become
// _QXTIME, and every other type keeps its wire bytes.
std::vector<unsigned char> QuoteDbRecord() {
    _QXPRICE price;
    price.price = 12345 * 0.01;
    price.precision = 2;
    _QXTIME time = {2013, 1, 0, 18, 9, 30, 15, 250};
    Record r;
    r.Entry("MSFT", 1, 12);
    r.Item(10, 1, 3).Raw({0xEF, 0xBE, 0xAD, 0xDE});
    r.Item(11, 0, 3);
    // Three units and a 0 unit, as 16-bit little-endian pairs: 8 bytes.
    r.Item(12, 1, 9).Raw({'A', 0, 'B', 0, 'C', 0, 0, 0});
    r.Item(13, 1, 7).Add(price);
    r.Item(14, 1, 10).Add(time);
    r.Item(15, 1, 8).Raw({'H', 'i', 0});
    r.Item(16, 1, 2).Raw({3, 7, 8, 9});
    r.Item(17, 1, 12);
    r.Item(18, 1, 1).Raw({'X'});
    r.Item(0xFFFF, 1, 11).Raw({0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40});
    r.Item(19, 1, 4).Raw({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
    r.Item(20, 1, 6).Raw({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    r.Entry("IBM", 0, 1).Item(21, 1, 5).Raw({0xFE, 0xFF, 0xFF, 0xFF});
    return r.bytes;
}

Wire QuoteStreamPayload(unsigned long long id, unsigned char type, unsigned entries) {
    Wire w;
    // Quote-stream head: id, the byte 0xEE, the type at 9 and a 16-bit entry count at 10. Entries
    // start at 12. Each entry is a symbol plus a status byte, 15 bytes, with status i + 1, so Q0
    // has 1 and Q1 has 2.
    w.At(0).U64(id).At(8).U8(0xEE).At(9).U8(type).At(10).U16(entries).At(12);
    for (unsigned i = 0; i < entries; ++i) w.Symbol("Q" + std::to_string(i)).U8(i + 1);
    return w;
}

// The claimed count is written apart from the real number of items, so the tests can claim more
// than the payload holds. Each item is three code bytes and two times, 19 bytes. Item i's first
// code is 'A' + i, and the third code is 0xFF, to check unsigned widening.
Wire HolidaysPayload(unsigned long long id, unsigned items, unsigned claimed) {
    Wire w;
    w.At(0).U64(id).At(8).U16(claimed).At(10);
    for (unsigned i = 0; i < items; ++i) w.U8('A' + i).U8('B').U8(0xFF).Time(kTime1).Time(kTime2);
    return w;
}
Wire SectorsPayload(unsigned long long id, unsigned records, std::uint32_t claimed) {
    Wire w;
    // List head: id, a 32-bit claimed count at 8 and 32 zero bytes. Records start at 44.
    w.At(0).U64(id).At(8).U32(claimed).Zeros(32).At(44);
    for (unsigned i = 0; i < records; ++i) {
        const std::size_t at = w.Size();
        // A sector is two 100-byte text fields and 32 zero bytes, 232 bytes in all. Record 0's
        // primary name fills its field without a NUL, and the test expects all 100 units kept.
        w.Field(i == 0 ? Name100() : "Energy", 100).Field("Oil", 100).Zeros(32).At(at + 232);
    }
    return w;
}
Wire ConstituentsPayload(unsigned long long id, unsigned symbols, std::uint32_t claimed) {
    Wire w;
    w.At(0).U64(id).At(8).U32(claimed).Zeros(32).At(44);
    // Each constituent on the wire is a bare 14-byte symbol, widened to a 63-byte _QXSYMBOL in the
    // record, so C2 sits at 126.
    for (unsigned i = 0; i < symbols; ++i) w.Symbol("C" + std::to_string(i));
    return w;
}

// ---------------------------------------------------------------- fixture

// One session for the whole suite: it is never started, the tests only file
// requests and call its connection's readers.
class ResponseReaders : public ::testing::Test {
protected:
    // One session serves the whole suite, so the tests share its request table and counters.
    // TearDown and the per-case removals keep ids from leaking between tests.
    static void SetUpTestSuite() { s_pSession = new Session(30000); }
    static void TearDownTestSuite() {
        delete s_pSession;
        s_pSession = nullptr;
    }
    // Every test starts with an empty delivery; loops over cases reset it again per case.
    void SetUp() override { g_got = Delivery(); }
    // Clears filed requests and both push callbacks. A test that sets a callback or leaves a
    // request filed cannot affect the next one.
    void TearDown() override {
        s_pSession->m_pRequests->RemoveAllRequests();
        s_pSession->m_pfnStreamUpdateCallback = nullptr;
        s_pSession->m_pfnServerTimeUpdateCallback = nullptr;
    }

    // ASSERT inside a helper returns only from File. The test goes on, and its later checks fail
    // in turn.
    static void File(PacketId packet, unsigned long long id, void* callback) {
        ASSERT_TRUE(s_pSession->m_pRequests->InsertRequest(id, Request(packet, id, {}, callback, false)));
    }
    // Reports whether id is still in the request table. A reader removes a request once it has
    // answered it, so a false here is the sign of consumption.
    static bool Filed(unsigned long long id) {
        Request request;
        return s_pSession->m_pRequests->GetRequest(id, request);
    }
    static void Read(Reader reader, const std::vector<unsigned char>& payload) {
        // An exact-size heap copy, so that a read past the end is caught.
        std::unique_ptr<unsigned char[]> copy(new unsigned char[payload.size()]);
        // An empty payload skips the memcpy. new[0] still yields a distinct pointer, so the reader
        // gets a non-null pointer with length 0. This differs from the null-payload test.
        if (!payload.empty()) std::memcpy(copy.get(), payload.data(), payload.size());
        (s_pSession->m_pServerConnection->*reader)(copy.get(), static_cast<unsigned int>(payload.size()));
    }
    static ServerConnection& Connection() { return *s_pSession->m_pServerConnection; }

    static Session* s_pSession;
};
Session* ResponseReaders::s_pSession = nullptr;

// ---------------------------------------------------------------- history

TEST_F(ResponseReaders, BarHistoryDeliversHeadAndBarsInOrder) {
    // The callback is filed under the same id that the payload carries. The reader finds the
    // request by that id and must also match its packet kind.
    File(QuorvexProtocol::PacketBarHistoryRequest, 7, Untyped(&OnBars));
    Read(&ServerConnection::OnBarHistoryResp, BarPayload(7).bytes);

    ASSERT_EQ(g_got.calls, 1);
    EXPECT_EQ(g_got.request, 7u);
    EXPECT_EQ(g_got.type, 5u);
    // A 71-byte head and two 60-byte bars.
    ASSERT_EQ(g_got.record.size(), 71u + 2 * 60);
    const auto head = RecordAt<_QXBARHISTORY_RESPONSE>(0);
    ExpectSymbol(head.symbol, "MSFT");
    EXPECT_EQ(+head.symbolStatus, 1u);
    EXPECT_EQ(+head.recordCount, 2u);
    const auto bar1 = RecordAt<_QXBARHISTORY_RECORD>(71);
    ExpectPrice(bar1.open, 12345 * 0.01, 2);
    ExpectPrice(bar1.high, 12400 * 0.01, 2);
    ExpectPrice(bar1.low, 12300 * 0.01, 2);
    ExpectPrice(bar1.close, 12350 * 0.01, 2);
    EXPECT_EQ(+bar1.volume, 1000000u);
    ExpectTime1(bar1.dateTime);
    const auto bar2 = RecordAt<_QXBARHISTORY_RECORD>(131);
    ExpectPrice(bar2.open, 5, 0);
    // Code 21 turns mantissa 25 into -2.5 with precision 1.
    ExpectPrice(bar2.high, 25 * -0.1, 1);  // code 21: negative, one decimal
    ExpectPrice(bar2.low, 0.0, 10);        // code 30: no price
    ExpectPrice(bar2.close, 1 * 1e-9, 9);
    EXPECT_EQ(+bar2.volume, ~0ULL);
    ExpectTime2(bar2.dateTime);
    // A delivered response consumes its request.
    EXPECT_FALSE(Filed(7));
}

// A response is the answer only of a request of its own kind: a quote-db
// packet carrying a bar request's id must not reach the bar callback, which
// would read the quote-db record as a bar history.
TEST_F(ResponseReaders, ResponseOfAnotherKindIsNotTheAnswer) {
    File(QuorvexProtocol::PacketBarHistoryRequest, 5, Untyped(&OnBars));
    Read(&ServerConnection::OnQuoteDbResp, QuoteDbPayload(5).bytes);
    EXPECT_EQ(g_got.calls, 0);
    EXPECT_TRUE(Filed(5));  // still awaiting its own answer, or its time-out

    Read(&ServerConnection::OnBarHistoryResp, BarPayload(5).bytes);
    EXPECT_EQ(g_got.calls, 1);
    EXPECT_FALSE(Filed(5));
}

// Throws through the reader and out of Read, so the test can check the bookkeeping that happens
// when a callback does not return.
void ThrowingBars(unsigned long long, QXBarHistoryResponseType, _QXBARHISTORY_RESPONSE*) { throw 42; }

TEST_F(ResponseReaders, CallbackThatThrowsStillTakesItsRequestAway) {
    File(QuorvexProtocol::PacketBarHistoryRequest, 6, Untyped(&ThrowingBars));
    EXPECT_ANY_THROW(Read(&ServerConnection::OnBarHistoryResp, BarPayload(6).bytes));
    EXPECT_FALSE(Filed(6));
    // Besides leaving the table, the request must no longer count as in transit for its packet
    // kind.
    EXPECT_EQ(s_pSession->m_pRequests->InTransitCount(QuorvexProtocol::PacketBarHistoryRequest), 0);
}

TEST_F(ResponseReaders, TickHistoryStopsAtAnUnknownKind) {
    Wire w = TickHead(8, 3);
    Trade(w);
    Quote(w);
    // Kind 7 plus 29 zeros fills a quote-sized slot. The reader stops at the unknown kind, so the
    // trade after it is not read, even though the head claims three ticks.
    w.U8(7).Zeros(29);  // kind 7 ends the reading
    Trade(w);
    File(QuorvexProtocol::PacketTickHistoryRequest, 8, Untyped(&OnTicks));
    Read(&ServerConnection::OnTickHistoryResp, w.bytes);

    ASSERT_EQ(g_got.calls, 1);
    EXPECT_EQ(g_got.type, 4u);
    ASSERT_EQ(g_got.count, 2u);
    // A 95-byte tick head, one 53-byte trade record and one 58-byte quote record.
    ASSERT_EQ(g_got.record.size(), 95u + 53 + 58);
    const auto head = RecordAt<_QXTICKHISTORY_RESPONSE>(0);
    ExpectSymbol(head.symbol, "IBM");
    EXPECT_EQ(+head.symbolStatus, 1u);
    // A plain tick history has no next offset or offset date. The reader sets the offset to all
    // ones and zeroes the date.
    EXPECT_EQ(+head.nextOffset, ~0ULL);
    ExpectZeroTime(head.offsetDbDate);
    const auto trade = RecordAt<_QXTICKHISTORY_TRADE_RECORD>(95);
    EXPECT_EQ(+trade.recordType, 1u);
    EXPECT_EQ(+trade.lastExchange, unsigned('N'));
    EXPECT_EQ(+trade.tradeConditions[0], unsigned('A'));
    EXPECT_EQ(+trade.tradeConditions[1], unsigned('B'));
    EXPECT_EQ(+trade.tradeConditions[2], unsigned('C'));
    EXPECT_EQ(+trade.tradeConditions[3], unsigned('D'));
    ExpectPrice(trade.lastPrice, 2550 * 0.01, 2);
    EXPECT_EQ(+trade.lastSize, 300u);
    ExpectTime1(trade.dateTime);
    const auto quote = RecordAt<_QXTICKHISTORY_QUOTE_RECORD>(95 + 53);
    EXPECT_EQ(+quote.recordType, 2u);
    EXPECT_EQ(+quote.bidExchange, unsigned('P'));
    EXPECT_EQ(+quote.askExchange, unsigned('Z'));
    EXPECT_EQ(+quote.quoteCondition, unsigned('R'));
    ExpectPrice(quote.bidPrice, 2549 * 0.01, 2);
    ExpectPrice(quote.askPrice, 2551 * 0.01, 2);
    EXPECT_EQ(+quote.bidSize, 100u);
    EXPECT_EQ(+quote.askSize, 200u);
    ExpectTime2(quote.dateTime);
    EXPECT_FALSE(Filed(8));
}

TEST_F(ResponseReaders, TickHistoryFromAnOffsetCarriesNextOffsetAndDate) {
    File(QuorvexProtocol::PacketTickHistoryOffsetRequest, 9, Untyped(&OnTicks));
    Read(&ServerConnection::OnTickHistoryOffsetResp, TickOffsetPayload(9).bytes);

    ASSERT_EQ(g_got.calls, 1);
    EXPECT_EQ(g_got.request, 9u);
    EXPECT_EQ(g_got.type, 6u);
    ASSERT_EQ(g_got.count, 2u);
    const auto head = RecordAt<_QXTICKHISTORY_RESPONSE>(0);
    ExpectSymbol(head.symbol, "IBM");
    EXPECT_EQ(+head.nextOffset, 0x0102030405060708ULL);
    ExpectTime1(head.offsetDbDate);
    EXPECT_EQ(+RecordAt<_QXTICKHISTORY_QUOTE_RECORD>(95).recordType, 2u);
    // The quote, 58 bytes, comes first, so the trade starts at 95 + 58 = 153.
    EXPECT_EQ(RecordAt<_QXTICKHISTORY_TRADE_RECORD>(95 + 58).recordType, 1u);
    EXPECT_FALSE(Filed(9));
}

// One history reader, its callback, and a payload cut right after the head, with the head's record
// size.
struct EmptyHistoryCase {
    const char* name;
    PacketId request;
    Reader reader;
    void* callback;
    Wire payload;  // ends where the records would begin; its count says 5
    std::size_t headBytes;
};

TEST_F(ResponseReaders, HistoryWithoutRecordsStillGivesARecord) {
    const EmptyHistoryCase cases[] = {
        {"bars", QuorvexProtocol::PacketBarHistoryRequest, &ServerConnection::OnBarHistoryResp, Untyped(&OnBars),
         BarHead(11, 1, 5), 71},
        {"ticks", QuorvexProtocol::PacketTickHistoryRequest, &ServerConnection::OnTickHistoryResp, Untyped(&OnTicks),
         TickHead(11, 5), 95},
        {"ticks from offset", QuorvexProtocol::PacketTickHistoryOffsetRequest,
         &ServerConnection::OnTickHistoryOffsetResp, Untyped(&OnTicks), TickOffsetHead(11, 5), 95},
    };
    // Although each head claims 5 records and none follow, the callback still gets a non-null
    // head-only record with a count of 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_got = Delivery();
        File(c.request, 11, c.callback);
        Read(c.reader, c.payload.bytes);
        ASSERT_EQ(g_got.calls, 1);
        EXPECT_FALSE(g_got.null);
        EXPECT_EQ(g_got.count, 0u);
        EXPECT_EQ(g_got.record.size(), c.headBytes);
        EXPECT_FALSE(Filed(11));
    }
}

// A claimed count far beyond the payload sizes no buffer: the reservation is
// bounded by what the payload can hold.
TEST_F(ResponseReaders, HugeClaimedCountsDeliverWhatIsThere) {
    // 0xFFFFFFFF bars claimed in a head-only payload: none are there, so count 0.
    File(QuorvexProtocol::PacketBarHistoryRequest, 12, Untyped(&OnBars));
    Read(&ServerConnection::OnBarHistoryResp, BarHead(12, 1, 0xFFFFFFFF).bytes);
    EXPECT_EQ(g_got.count, 0u);

    File(QuorvexProtocol::PacketTickHistoryRequest, 13, Untyped(&OnTicks));
    // The claimed count is huge, but the one trade that follows is delivered.
    Wire ticks = TickHead(13, 0xFFFFFFFF);
    Read(&ServerConnection::OnTickHistoryResp, Trade(ticks).bytes);
    EXPECT_EQ(g_got.count, 1u);

    File(QuorvexProtocol::PacketSectorListRequest, 14, Untyped(&OnSectors));
    Read(&ServerConnection::OnSectorListResp, SectorsPayload(14, 1, 0xFFFFFFFF).bytes);
    EXPECT_EQ(g_got.count, 1u);

    File(QuorvexProtocol::PacketConstituentListRequest, 15, Untyped(&OnConstituents));
    Read(&ServerConnection::OnConstituentListResp, ConstituentsPayload(15, 2, 0xFFFFFFFF).bytes);
    EXPECT_EQ(g_got.count, 2u);

    File(QuorvexProtocol::PacketMarketHolidaysRequest, 16, Untyped(&OnHolidays));
    Read(&ServerConnection::OnMarketHolidaysResp, HolidaysPayload(16, 1, 0xFFFF).bytes);
    EXPECT_EQ(g_got.count, 1u);

    File(QuorvexProtocol::PacketMarketMoversDbRequest, 17, Untyped(&OnMoversDb));
    Wire movers = MoversDbPayload(17, 1);
    // Overwrites the 16-bit list count at bytes 9 and 10 with 0xFFFF, while only one list follows.
    movers.bytes[9] = movers.bytes[10] = 0xFF;
    Read(&ServerConnection::OnMarketMoversDbResp, movers.bytes);
    EXPECT_EQ(g_got.count, 1u);
    // g_got is not reset between these six reads, so calls sums all of them.
    EXPECT_EQ(g_got.calls, 6);
}

// ---------------------------------------------------------------- market movers

TEST_F(ResponseReaders, MoversSnapshotKeeps99NameCharactersAndATerminator) {
    File(QuorvexProtocol::PacketMarketMoversDbRequest, 20, Untyped(&OnMoversDb));
    Read(&ServerConnection::OnMarketMoversDbResp, MoversDbPayload(20, 2).bytes);

    ASSERT_EQ(g_got.calls, 1);
    EXPECT_EQ(g_got.type, 1u);
    // An 8-byte head and two 4642-byte lists; list 1 starts at 8 + 4642.
    ASSERT_EQ(g_got.record.size(), 8u + 2 * 4642);
    const auto head = RecordAt<_QXMARKET_MOVERSDB_RESPONSE>(0);
    EXPECT_EQ(+head.responseType, 1u);
    EXPECT_EQ(+head.recordCount, 2u);
    const auto list = RecordAt<_QXMARKET_MOVERS_LIST>(8 + 4642);
    ExpectSymbol(list.symbol, "LIST1");
    EXPECT_EQ(+list.symbolStatus, 1u);

    const auto first = list.items[0];
    ExpectSymbol(first.symbol, "M0");
    const std::vector<unsigned short> name = Units(first.name, 100);
    // A snapshot name holds 99 characters and a terminator. The hundredth 'N' on the wire is
    // replaced by 0.
    EXPECT_EQ(std::vector<unsigned short>(name.begin(), name.begin() + 99), std::vector<unsigned short>(99, 'N'));
    EXPECT_EQ(name[99], 0);
    ExpectPrice(first.lastPrice, 1000 * 0.01, 2);
    ExpectPrice(first.closePrice, 900 * 0.01, 2);
    EXPECT_EQ(+first.volume, 5000u);
    ExpectTime1(first.lastDateTime);

    const auto last = list.items[14];
    ExpectSymbol(last.symbol, "M14");
    const std::vector<unsigned short> shortName = Units(last.name, 9);
    // A short name is copied with its terminator: "Mover 14" is 8 units and then 0.
    EXPECT_EQ(shortName, (std::vector<unsigned short>{'M', 'o', 'v', 'e', 'r', ' ', '1', '4', 0}));
    EXPECT_EQ(+last.volume, 5014u);
    EXPECT_FALSE(Filed(20));
}

TEST_F(ResponseReaders, MoversSnapshotWithoutListsHoldsItsHeadOnly) {
    File(QuorvexProtocol::PacketMarketMoversDbRequest, 21, Untyped(&OnMoversDb));
    Read(&ServerConnection::OnMarketMoversDbResp, MoversDbPayload(21, 0).bytes);
    ASSERT_EQ(g_got.calls, 1);
    ASSERT_EQ(g_got.record.size(), 8u);
    EXPECT_EQ(+RecordAt<_QXMARKET_MOVERSDB_RESPONSE>(0).responseType, 1u);
    EXPECT_EQ(+RecordAt<_QXMARKET_MOVERSDB_RESPONSE>(0).recordCount, 0u);
}

TEST_F(ResponseReaders, MoversStreamResponseHasARecordForTypeOneOnly) {
    const struct {
        unsigned char type;
        bool record;
    } cases[] = {{1, true}, {2, false}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.type));
        g_got = Delivery();
        File(QuorvexProtocol::PacketMarketMoversStreamRequest, 22, Untyped(&OnMoversStream));
        Read(&ServerConnection::OnMarketMoversStreamResp, MoversStreamPayload(22, c.type).bytes);
        ASSERT_EQ(g_got.calls, 1);
        EXPECT_EQ(g_got.type, c.type);
        EXPECT_EQ(g_got.null, !c.record);
        if (c.record) {
            EXPECT_EQ(+RecordAt<_QXMARKET_MOVERS_STREAM_RESPONSE>(0).responseType, 1u);
        }
        EXPECT_FALSE(Filed(22));
    }
}

TEST_F(ResponseReaders, MoversListUpdateKeepsAll100NameCharacters) {
    // Snapshot of the three received-message counters, to show that a movers push counts as none
    // of them.
    const unsigned long long before[3] = {Connection().TotalRecvedMsgs(SessionTotalRecvedQuoteMsgs),
                                          Connection().TotalRecvedMsgs(SessionTotalRecvedTradeMsgs),
                                          Connection().TotalRecvedMsgs(SessionTotalRecvedRefreshMsgs)};
    s_pSession->m_pfnStreamUpdateCallback = &OnStreamUpdate;
    Read(&ServerConnection::OnMarketMoversStreamUpdate, MoversUpdatePayload().bytes);

    ASSERT_EQ(g_got.calls, 1);
    const auto update = RecordAt<_QXSTREAM_UPDATE>(0);
    EXPECT_EQ(+update.updateType, unsigned(StreamUpdateMarketMovers));
    const _QXMARKET_MOVERS_STREAM_UPDATE& movers = update.update.marketMovers;
    ExpectSymbol(movers.symbol, "SPX");
    EXPECT_EQ(+movers.symbolStatus, 1u);
    // Unlike the snapshot, the push update keeps all 100 name units, with no terminator.
    EXPECT_EQ(Units(movers.items[0].name, 100), std::vector<unsigned short>(100, 'N'));
    ExpectSymbol(movers.items[3].symbol, "M3");
    ExpectPrice(movers.items[3].lastPrice, 1003 * 0.01, 2);
    ExpectTime2(movers.dateTime);
    EXPECT_EQ(Connection().TotalRecvedMsgs(SessionTotalRecvedQuoteMsgs), before[0]);
    EXPECT_EQ(Connection().TotalRecvedMsgs(SessionTotalRecvedTradeMsgs), before[1]);
    EXPECT_EQ(Connection().TotalRecvedMsgs(SessionTotalRecvedRefreshMsgs), before[2]);
}

TEST_F(ResponseReaders, MoversListUpdateWithoutStreamCallbackDoesNothing) {
    // No stream callback is set here (TearDown clears it), so the reader delivers nothing.
    Read(&ServerConnection::OnMarketMoversStreamUpdate, MoversUpdatePayload().bytes);
    EXPECT_EQ(g_got.calls, 0);
}

// ---------------------------------------------------------------- quotes

TEST_F(ResponseReaders, QuoteDbEntriesCarryItemHeadsAndTypedData) {
    File(QuorvexProtocol::PacketQuoteDbRequest, 30, Untyped(&OnQuoteDb));
    Read(&ServerConnection::OnQuoteDbResp, QuoteDbPayload(30).bytes);

    ASSERT_EQ(g_got.calls, 1);
    EXPECT_EQ(g_got.type, 1u);
    EXPECT_EQ(g_got.count, 2u);
    // The whole record must match QuoteDbRecord byte for byte: every item head, the typed data and
    // the status-0 item without data.
    EXPECT_EQ(g_got.record, QuoteDbRecord());
    EXPECT_FALSE(Filed(30));
}

TEST_F(ResponseReaders, QuoteDbWideTextOfThreeUnitsOccupiesEightBytes) {
    Wire w;
    // One entry with two items: a 16-bit text field, then a char field.
    w.U64(31).U8(1).U16(1).Symbol("A").U8(1).U16(2);
    w.U16(1).U8(1).U8(9).U16('x').U16('y').U16('z').U16(0);
    w.U16(2).U8(1).U8(1).U8('!');
    File(QuorvexProtocol::PacketQuoteDbRequest, 31, Untyped(&OnQuoteDb));
    Read(&ServerConnection::OnQuoteDbResp, w.bytes);

    ASSERT_EQ(g_got.count, 1u);
    ASSERT_EQ(g_got.record.size(), 69u + 12 + 8 + 12 + 1);
    // The text starts after the 69-byte entry head and the 12-byte item head. It takes 8 bytes,
    // for x, y, z and the 0 unit, so the next item head is at 89.
    const std::size_t text = 69 + 12;
    EXPECT_EQ(Units(&g_got.record[text], 4), (std::vector<unsigned short>{'x', 'y', 'z', 0}));
    const auto next = RecordAt<_QXQUOTEDB_DATA_ITEM>(text + 8);
    EXPECT_EQ(+next.quoteFieldType, 2u);
    EXPECT_EQ(+next.dataType, 1u);
    EXPECT_EQ(g_got.record.back(), '!');
}

TEST_F(ResponseReaders, QuoteDbWithoutEntriesOrWithAFailureTypeGivesNull) {
    Wire failure = QuoteDbPayload(32);
    // Byte 8 is the response type. With any type other than 1, the entries that follow are not
    // read, and the delivery is null.
    failure.bytes[8] = 3;  // entries follow, but the type is not 1
    const struct {
        const char* name;
        Wire payload;
        unsigned type;
    } cases[] = {
        {"type 1, no symbols", Wire().U64(32).U8(1).U16(0), 1},
        {"type 3, whatever follows", failure, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_got = Delivery();
        File(QuorvexProtocol::PacketQuoteDbRequest, 32, Untyped(&OnQuoteDb));
        Read(&ServerConnection::OnQuoteDbResp, c.payload.bytes);
        ASSERT_EQ(g_got.calls, 1);
        EXPECT_EQ(g_got.type, c.type);
        EXPECT_TRUE(g_got.null);
        EXPECT_EQ(g_got.count, 0u);
        EXPECT_FALSE(Filed(32));
    }
}

TEST_F(ResponseReaders, QuoteStreamSizeIsSixPlus67PerEntry) {
    const struct {
        const char* name;
        unsigned char type;
        unsigned entries;
        bool null;
        unsigned size;
    } cases[] = {
        {"two entries", 1, 2, false, 140},
        {"no entries", 1, 0, false, 6},
        {"failure type", 2, 2, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_got = Delivery();
        File(QuorvexProtocol::PacketQuoteStreamRequest, 33, Untyped(&OnQuoteStream));
        Read(&ServerConnection::OnQuoteStreamResp, QuoteStreamPayload(33, c.type, c.entries).bytes);
        ASSERT_EQ(g_got.calls, 1);
        EXPECT_EQ(g_got.type, c.type);
        EXPECT_EQ(g_got.null, c.null);
        EXPECT_EQ(g_got.size, c.size);
        EXPECT_FALSE(Filed(33));
    }
    // The two-entry record, field by field.
    g_got = Delivery();
    File(QuorvexProtocol::PacketQuoteStreamRequest, 34, Untyped(&OnQuoteStream));
    Read(&ServerConnection::OnQuoteStreamResp, QuoteStreamPayload(34, 1, 2).bytes);
    ASSERT_EQ(g_got.record.size(), 140u);
    EXPECT_EQ(+RecordAt<_QXQUOTESTREAM_RESPONSE>(0).responseType, 1u);
    EXPECT_EQ(+RecordAt<_QXQUOTESTREAM_RESPONSE>(0).symbolCount, 2u);
    // Entry 0 follows the 6-byte head, and entry 1 is 67 bytes later, at 73.
    ExpectSymbol(RecordAt<_QXQUOTESTREAM_RESPONSE_ENTRY>(6).symbol, "Q0");
    EXPECT_EQ(+RecordAt<_QXQUOTESTREAM_RESPONSE_ENTRY>(6).symbolStatus, 1u);
    ExpectSymbol(RecordAt<_QXQUOTESTREAM_RESPONSE_ENTRY>(73).symbol, "Q1");
    EXPECT_EQ(+RecordAt<_QXQUOTESTREAM_RESPONSE_ENTRY>(73).symbolStatus, 2u);
}

TEST_F(ResponseReaders, StreamUpdatesAreCounted) {
    const struct {
        Reader reader;
        QXSessionTotalRecvedMsgType counter;
    } cases[] = {
        {&ServerConnection::OnStreamQuoteUpdate, SessionTotalRecvedQuoteMsgs},
        {&ServerConnection::OnStreamTradeUpdate, SessionTotalRecvedTradeMsgs},
        {&ServerConnection::OnStreamRefreshUpdate, SessionTotalRecvedRefreshMsgs},
    };
    // The bytes are arbitrary. Each read counts once, whatever the length, including the empty
    // read below.
    const std::vector<unsigned char> payload = {1, 2, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.counter));
        const unsigned long long before[3] = {Connection().TotalRecvedMsgs(SessionTotalRecvedQuoteMsgs),
                                              Connection().TotalRecvedMsgs(SessionTotalRecvedTradeMsgs),
                                              Connection().TotalRecvedMsgs(SessionTotalRecvedRefreshMsgs)};
        Read(c.reader, payload);
        Read(c.reader, {});
        // before[] is indexed by the enum's value, so this check takes the three counters to be 0,
        // 1 and 2. Only the counter of the reader in use rises, by exactly 2.
        for (int type = 0; type < 3; ++type)
            EXPECT_EQ(Connection().TotalRecvedMsgs(static_cast<QXSessionTotalRecvedMsgType>(type)),
                      before[type] + (type == static_cast<int>(c.counter) ? 2 : 0));
    }
}

// ---------------------------------------------------------------- lists and time

TEST_F(ResponseReaders, HolidaysItemsCarryCodesAndTimes) {
    File(QuorvexProtocol::PacketMarketHolidaysRequest, 40, Untyped(&OnHolidays));
    Read(&ServerConnection::OnMarketHolidaysResp, HolidaysPayload(40, 2, 2).bytes);
    ASSERT_EQ(g_got.count, 2u);
    EXPECT_EQ(g_got.request, 40u);
    // The second item (44 bytes in): code1 is 'A' + 1, so 'B'.
    const auto item = RecordAt<_QXMARKET_HOLIDAYSLIST_ITEM>(44);
    EXPECT_EQ(+item.code1, unsigned('B'));
    EXPECT_EQ(+item.code2, unsigned('B'));
    // The wire byte 0xFF must read back as 255, not as a sign-extended value.
    EXPECT_EQ(+item.code3, 0xFFu);  // widened without sign
    ExpectTime1(item.beginDateTime);
    ExpectTime2(item.endDateTime);
    EXPECT_FALSE(Filed(40));
}

TEST_F(ResponseReaders, SectorTextsAreWidenedToHundredUnits) {
    File(QuorvexProtocol::PacketSectorListRequest, 41, Untyped(&OnSectors));
    Read(&ServerConnection::OnSectorListResp, SectorsPayload(41, 2, 2).bytes);
    ASSERT_EQ(g_got.count, 2u);
    const auto first = RecordAt<_QXSECTORLIST_RECORD>(0);
    EXPECT_EQ(Units(first.primaryName, 100), std::vector<unsigned short>(100, 'N'));
    EXPECT_EQ(Units(first.secondaryName, 4), (std::vector<unsigned short>{'O', 'i', 'l', 0}));
    // The second sector record starts at 400, and its NUL-terminated "Energy" is kept with its 0
    // unit.
    const auto second = RecordAt<_QXSECTORLIST_RECORD>(400);
    EXPECT_EQ(Units(second.primaryName, 7), (std::vector<unsigned short>{'E', 'n', 'e', 'r', 'g', 'y', 0}));
    EXPECT_FALSE(Filed(41));
}

TEST_F(ResponseReaders, ConstituentSymbolsAreConverted) {
    File(QuorvexProtocol::PacketConstituentListRequest, 42, Untyped(&OnConstituents));
    Read(&ServerConnection::OnConstituentListResp, ConstituentsPayload(42, 3, 3).bytes);
    ASSERT_EQ(g_got.count, 3u);
    ExpectSymbol(RecordAt<_QXSYMBOL>(0), "C0");
    // The third symbol: 2 * 63 bytes in.
    ExpectSymbol(RecordAt<_QXSYMBOL>(126), "C2");
    EXPECT_FALSE(Filed(42));
}

struct ListCase {
    const char* name;
    PacketId request;
    Reader reader;
    void* callback;
    // Payloads built with a count of 0 and no items, and with one item.
    Wire empty;  // a count of 0
    Wire full;
};

std::vector<ListCase> ListCases(unsigned long long id) {
    return {
        {"holidays", QuorvexProtocol::PacketMarketHolidaysRequest, &ServerConnection::OnMarketHolidaysResp,
         Untyped(&OnHolidays), HolidaysPayload(id, 0, 0), HolidaysPayload(id, 1, 1)},
        {"sectors", QuorvexProtocol::PacketSectorListRequest, &ServerConnection::OnSectorListResp,
         Untyped(&OnSectors), SectorsPayload(id, 0, 0), SectorsPayload(id, 1, 1)},
        {"constituents", QuorvexProtocol::PacketConstituentListRequest, &ServerConnection::OnConstituentListResp,
         Untyped(&OnConstituents), ConstituentsPayload(id, 0, 0), ConstituentsPayload(id, 1, 1)},
    };
}

// A list with a count of 0 delivers a null record and still consumes its request.
TEST_F(ResponseReaders, ListsWithACountOfZeroGiveNull) {
    for (const auto& c : ListCases(43)) {
        SCOPED_TRACE(c.name);
        g_got = Delivery();
        File(c.request, 43, c.callback);
        Read(c.reader, c.empty.bytes);
        ASSERT_EQ(g_got.calls, 1);
        EXPECT_TRUE(g_got.null);
        EXPECT_EQ(g_got.count, 0u);
        EXPECT_FALSE(Filed(43));
    }
}

TEST_F(ResponseReaders, ListRequestsWithoutACallbackStayFiled) {
    for (const auto& c : ListCases(44)) {
        SCOPED_TRACE(c.name);
        // Filed with no callback. These three list readers leave such a request in the table.
        File(c.request, 44, nullptr);
        Read(c.reader, c.full.bytes);
        EXPECT_TRUE(Filed(44));
        // Removed by hand so that the next case can file id 44 again.
        s_pSession->m_pRequests->RemoveRequest(44);
    }
}

TEST_F(ResponseReaders, OtherRequestsWithoutACallbackAreRemoved) {
    const struct {
        const char* name;
        PacketId request;
        Reader reader;
        Wire payload;
    } cases[] = {
        {"bars", QuorvexProtocol::PacketBarHistoryRequest, &ServerConnection::OnBarHistoryResp, BarPayload(45)},
        {"ticks", QuorvexProtocol::PacketTickHistoryRequest, &ServerConnection::OnTickHistoryResp, TickPayload(45)},
        {"movers", QuorvexProtocol::PacketMarketMoversDbRequest, &ServerConnection::OnMarketMoversDbResp,
         MoversDbPayload(45, 1)},
        {"movers stream", QuorvexProtocol::PacketMarketMoversStreamRequest,
         &ServerConnection::OnMarketMoversStreamResp, MoversStreamPayload(45, 1)},
        {"quote db", QuorvexProtocol::PacketQuoteDbRequest, &ServerConnection::OnQuoteDbResp, QuoteDbPayload(45)},
        {"quote stream", QuorvexProtocol::PacketQuoteStreamRequest, &ServerConnection::OnQuoteStreamResp,
         QuoteStreamPayload(45, 1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no callback, the other readers still remove the request.
        File(c.request, 45, nullptr);
        Read(c.reader, c.payload.bytes);
        EXPECT_FALSE(Filed(45));
    }
}

TEST_F(ResponseReaders, ServerTimeGoesToItsCallbackIfSet) {
    Wire w;
    w.Time(kTime2);
    Read(&ServerConnection::OnServerTimeUpdate, w.bytes);
    // No server-time callback is set yet, so the push is dropped.
    EXPECT_EQ(g_got.calls, 0);

    s_pSession->m_pfnServerTimeUpdateCallback = &OnServerTime;
    Read(&ServerConnection::OnServerTimeUpdate, w.bytes);
    ASSERT_EQ(g_got.calls, 1);
    ExpectTime2(RecordAt<_QXTIME>(0));
}

// ---------------------------------------------------------------- unfiled and truncated

struct ReaderCase {
    const char* name;
    PacketId request;  // 0: a push packet
    Reader reader;
    void* callback;
    Wire payload;
    // The byte count a payload needs before the reader delivers anything.
    std::size_t head;               // shorter payloads are dropped
    // Example: bars have head 92 and ends {128, 164}, so a cut at 130 must deliver one bar.
    std::vector<std::size_t> ends;  // where each entry ends; none: the head is everything
};

// The ends of n fixed-size entries after first. Ends(12, 15, 3) gives {27, 42, 57}.
std::vector<std::size_t> Ends(std::size_t first, std::size_t size, std::size_t n) {
    std::vector<std::size_t> ends;
    for (std::size_t i = 1; i <= n; ++i) ends.push_back(first + i * size);
    return ends;
}

// Each case's payload is complete, so its last end (or its head, when there are no ends) equals
// its size. The truncation test asserts this before cutting.
std::vector<ReaderCase> ReaderCases(unsigned long long id) {
    std::vector<std::size_t> quoteDbEnds;
    Wire quoteDb = QuoteDbPayload(id, &quoteDbEnds);
    return {
        {"bars", QuorvexProtocol::PacketBarHistoryRequest, &ServerConnection::OnBarHistoryResp, Untyped(&OnBars),
         BarPayload(id), 92, Ends(92, 36, 2)},
        {"ticks", QuorvexProtocol::PacketTickHistoryRequest, &ServerConnection::OnTickHistoryResp, Untyped(&OnTicks),
         TickPayload(id), 92, {115, 145, 168}},
        {"ticks from offset", QuorvexProtocol::PacketTickHistoryOffsetRequest,
         &ServerConnection::OnTickHistoryOffsetResp, Untyped(&OnTicks), TickOffsetPayload(id), 108, {138, 161}},
        {"movers", QuorvexProtocol::PacketMarketMoversDbRequest, &ServerConnection::OnMarketMoversDbResp,
         Untyped(&OnMoversDb), MoversDbPayload(id, 2), 75, Ends(75, 2115, 2)},
        {"movers stream", QuorvexProtocol::PacketMarketMoversStreamRequest,
         &ServerConnection::OnMarketMoversStreamResp, Untyped(&OnMoversStream), MoversStreamPayload(id, 1), 10, {}},
        {"quote db", QuorvexProtocol::PacketQuoteDbRequest, &ServerConnection::OnQuoteDbResp, Untyped(&OnQuoteDb),
         quoteDb, 11, quoteDbEnds},
        {"quote stream", QuorvexProtocol::PacketQuoteStreamRequest, &ServerConnection::OnQuoteStreamResp,
         Untyped(&OnQuoteStream), QuoteStreamPayload(id, 1, 3), 12, Ends(12, 15, 3)},
        {"holidays", QuorvexProtocol::PacketMarketHolidaysRequest, &ServerConnection::OnMarketHolidaysResp,
         Untyped(&OnHolidays), HolidaysPayload(id, 3, 3), 10, Ends(10, 19, 3)},
        {"sectors", QuorvexProtocol::PacketSectorListRequest, &ServerConnection::OnSectorListResp,
         Untyped(&OnSectors), SectorsPayload(id, 2, 2), 44, Ends(44, 232, 2)},
        {"constituents", QuorvexProtocol::PacketConstituentListRequest, &ServerConnection::OnConstituentListResp,
         Untyped(&OnConstituents), ConstituentsPayload(id, 3, 3), 44, Ends(44, 14, 3)},
        {"movers update", PacketId(0), &ServerConnection::OnMarketMoversStreamUpdate, nullptr,
         MoversUpdatePayload(), 2123, {}},
        {"server time", PacketId(0), &ServerConnection::OnServerTimeUpdate, nullptr, Wire().Time(kTime1), 8, {}},
    };
}

TEST_F(ResponseReaders, ResponseForAnUnfiledRequestIsDropped) {
    for (const auto& c : ReaderCases(50)) {
        // Push readers have no request to match, so only response readers are checked.
        if (c.request == 0) continue;
        SCOPED_TRACE(c.name);
        g_got = Delivery();
        // The payload carries id 50 but the request is filed as 51. The reader must drop the
        // response and leave request 51 alone.
        File(c.request, 51, c.callback);
        Read(c.reader, c.payload.bytes);
        EXPECT_EQ(g_got.calls, 0);
        EXPECT_TRUE(Filed(51));  // another request is left alone
        s_pSession->m_pRequests->RemoveRequest(51);
    }
}

// Cut at every length: no read past the end (the copy is exact-size, so
// ASan sees any), a short head drops the payload and leaves the request
// filed, and exactly the whole entries are delivered.
TEST_F(ResponseReaders, TruncatedPayloadsDeliverOnlyWholeEntries) {
    // Both push callbacks are set, so push readers deliver once their head is complete.
    s_pSession->m_pfnStreamUpdateCallback = &OnStreamUpdate;
    s_pSession->m_pfnServerTimeUpdateCallback = &OnServerTime;
    const unsigned long long id = 60;
    for (const auto& c : ReaderCases(id)) {
        SCOPED_TRACE(c.name);
        // Guards each table entry: a wrong head or end would shift every expected count.
        ASSERT_EQ(c.ends.empty() ? c.head : c.ends.back(), c.payload.Size());
        for (std::size_t cut = 0; cut <= c.payload.Size(); ++cut) {
            SCOPED_TRACE(cut);
            g_got = Delivery();
            // Filed again every time because each delivered cut consumes the request.
            if (c.request != 0) File(c.request, id, c.callback);
            Read(c.reader, std::vector<unsigned char>(c.payload.bytes.begin(), c.payload.bytes.begin() + cut));
            if (cut < c.head) {
                ASSERT_EQ(g_got.calls, 0);
                if (c.request != 0) {
                    // A payload shorter than the head must leave its request for a later answer or
                    // a time-out. It is removed here so the next cut can file the id again.
                    ASSERT_TRUE(Filed(id));
                    s_pSession->m_pRequests->RemoveRequest(id);
                }
                continue;
            }
            ASSERT_EQ(g_got.calls, 1);
            std::size_t whole = 0;
            while (whole < c.ends.size() && c.ends[whole] <= cut) ++whole;
            if (!c.ends.empty()) {
                ASSERT_EQ(g_got.count, whole);
            }
            if (c.request == QuorvexProtocol::PacketQuoteStreamRequest) {
                ASSERT_EQ(g_got.size, 6 + 67 * whole);
            }
            if (c.request != 0) {
                ASSERT_FALSE(Filed(id));
            }
        }
    }
}

TEST_F(ResponseReaders, NullPayloadIsDroppedByEveryReader) {
    // Push callbacks are set so that a push reader that read anything would show up as a call.
    s_pSession->m_pfnStreamUpdateCallback = &OnStreamUpdate;
    s_pSession->m_pfnServerTimeUpdateCallback = &OnServerTime;
    for (const auto& c : ReaderCases(70)) {
        SCOPED_TRACE(c.name);
        (Connection().*c.reader)(nullptr, 0);
        EXPECT_EQ(g_got.calls, 0);
    }
}

TEST_F(ResponseReaders, QuoteStreamFailureNeedsNoCount) {
    // Type 2 is delivered as null from the id and the type alone.
    File(QuorvexProtocol::PacketQuoteStreamRequest, 71, Untyped(&OnQuoteStream));
    // The 10-byte payload ends before the 12-byte quote-stream head, yet type 2 needs nothing past
    // byte 9, so it is delivered.
    Read(&ServerConnection::OnQuoteStreamResp, MoversStreamPayload(71, 2).bytes);
    ASSERT_EQ(g_got.calls, 1);
    EXPECT_TRUE(g_got.null);
    EXPECT_EQ(g_got.size, 0u);
    EXPECT_FALSE(Filed(71));
}

TEST_F(ResponseReaders, QuoteDbIncompleteItemsEndTheEntries) {
    const struct {
        const char* name;
        Wire tail;  // the only item of the second entry
    } cases[] = {
        {"text without its NUL", Wire().U16(1).U8(1).U8(8).U8('a').U8('b')},
        {"16-bit text without its 0 unit", Wire().U16(1).U8(1).U8(9).U16('a').U8(0)},
        {"length byte past the end", Wire().U16(1).U8(1).U8(2).U8(5).U8(1).U8(2)},
        {"price cut short", Wire().U16(1).U8(1).U8(7).U32(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_got = Delivery();
        Wire w;
        // The first entry is complete: symbol A with one char item 'z', 69 + 12 + 1 bytes in the
        // record. The second entry, B, claims one item, and each case makes that item incomplete.
        w.U64(72).U8(1).U16(2).Symbol("A").U8(1).U16(1).U16(9).U8(1).U8(1).U8('z');
        w.Symbol("B").U8(1).U16(1);
        w.bytes.insert(w.bytes.end(), c.tail.bytes.begin(), c.tail.bytes.end());
        File(QuorvexProtocol::PacketQuoteDbRequest, 72, Untyped(&OnQuoteDb));
        Read(&ServerConnection::OnQuoteDbResp, w.bytes);
        ASSERT_EQ(g_got.calls, 1);
        // The incomplete item ends the reading, so only entry A is delivered and B adds no bytes.
        EXPECT_EQ(g_got.count, 1u);
        EXPECT_EQ(g_got.record.size(), 69u + 12 + 1);
    }
}

}  // namespace
