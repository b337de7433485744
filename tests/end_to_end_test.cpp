// The library end to end against the simulated service: a session logs in
// from its status callback through a requestor, then every request kind is
// sent through the requestor's Send methods and its answer is walked with
// the response parsers inside the handler, as a client does. Handlers copy
// what they read into plain values; the test thread checks them after a
// bounded wait.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

#include "QuorvexServerAPI.h"
#include "SimService.h"
#include "session_harness.h"

namespace {

// Timeout handed to each Send method for snapshot and list requests; how long the test thread
// itself waits is bounded separately, by harness::kWaitMs in MarketClient::Wait.
const unsigned int kRequestTimeoutMs = 30000;
// Longer timeout used for the bar and tick history requests.
const unsigned int kHistoryTimeoutMs = 150000;
// All bits set: the next offset a tick page carries when no page follows it. The paging test stops
// on it, and the count form expects it.
const unsigned long long kNoNextOffset = 0xFFFFFFFFFFFFFFFFULL;
// Page size asked for in the offset form; every page but the last must hold exactly this many
// ticks.
const unsigned int kTickPage = 100;

// ---------------------------------------------------------------- plain values copied out of the records

std::string Text(const unsigned short* units, std::size_t capacity) {
    // Narrows each 16-bit unit to one char by keeping its low byte, so only ASCII text comes
    // through unchanged. It stops at the first zero unit or after capacity units, whichever comes
    // first: units 'Q','R',0 with capacity 30 give "QR".
    std::string text;
    for (std::size_t i = 0; i < capacity; ++i) {
        unsigned short unit;
        // memcpy reads the unit without needing the buffer to be aligned for unsigned short, as
        // when the movers name is read from a byte offset below.
        std::memcpy(&unit, units + i, sizeof unit);
        if (unit == 0) break;
        text += static_cast<char>(unit);
    }
    return text;
}

// A symbol copied out of a record: its text, its type byte, and the whole raw struct, so the
// symbol can be sent back unchanged as the option chain test does.
struct SymbolValue {
    std::string text;
    unsigned char symbolType = 0;
    _QXSYMBOL raw = {};
};

SymbolValue SymbolOf(const _QXSYMBOL* symbol) {
    SymbolValue value;
    // A null symbol yields the empty value: empty text, type 0 and a zeroed raw struct.
    if (symbol == nullptr) return value;
    // The record is copied first, and the text and type are then read from the copy rather than
    // from the library's buffer.
    std::memcpy(&value.raw, symbol, sizeof value.raw);
    // 30 units is also where MakeSymbol stops writing text.
    value.text = Text(value.raw.symbol, 30);
    value.symbolType = value.raw.symbolType;
    return value;
}

// A price and its precision as the record holds them; the tests expect precision 2 for stock
// prices.
struct PriceValue {
    double price = 0.0;
    unsigned int precision = 0;
};

PriceValue PriceOf(const _QXPRICE& price) {
    PriceValue value;
    value.price = price.price;
    value.precision = price.precision;
    return value;
}

// Year, month, day, hour, minute, second and milliseconds. std::tuple compares lexicographically,
// so < on two keys orders times chronologically and == needs every field to be equal.
typedef std::tuple<unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned> TimeKey;

TimeKey KeyOf(const _QXTIME& t) {
    return TimeKey(t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds);
}

// Keeps only the date of day, and every time field not given is zero, so MakeTime(day, 12, 0) is
// noon sharp on that date.
_QXTIME MakeTime(const _QXTIME& day, unsigned short hour, unsigned short minute, unsigned short second = 0,
                 unsigned short ms = 0) {
    _QXTIME time = {};
    time.year = day.year;
    time.month = day.month;
    time.day = day.day;
    time.hour = hour;
    time.minute = minute;
    time.second = second;
    time.milliseconds = ms;
    return time;
}

// The symbol is zero-initialised, so text shorter than 30 characters stays terminated by the zero
// after it. Each byte of text becomes one 16-bit unit, and the country is always 'U'.
_QXSYMBOL MakeSymbol(const char* text, unsigned char type = 'S', unsigned char exchange = 'Q') {
    _QXSYMBOL symbol = {};
    for (std::size_t i = 0; text[i] != 0 && i < 30; ++i) symbol.symbol[i] = static_cast<unsigned char>(text[i]);
    symbol.symbolType = type;
    symbol.exchangeType = exchange;
    symbol.countryType = 'U';
    return symbol;
}

struct BarValue {
    PriceValue open, high, low, close;
    unsigned long long volume = 0;
    _QXTIME time = {};
};

// A trade or a quote tick. Type 1 marks a trade; WalkTicks reads every other type as a quote,
// filling ask and putting the bid size in size.
struct TickValue {
    unsigned int type = 0;
    _QXTIME time = {};
    PriceValue price;  // trade price, or bid price for a quote
    PriceValue ask;
    unsigned int size = 0;
};

// One data item of a quote entry. Only the member that ReadQuoteItem fills for dataType holds
// data; the others keep their defaults.
struct QuoteItemValue {
    unsigned int field = 0, status = 0, dataType = 0;
    std::string text;          // types 1, 2, 8, 9
    PriceValue price;          // type 7
    long long integer = 0;     // types 3 to 6
    double number = 0.0;       // type 11
    _QXTIME time = {};         // type 10
};

// An entry of a quote db answer: the symbol, its status, and its items in the order the fields
// were sent.
struct QuoteEntryValue {
    SymbolValue symbol;
    unsigned int status = 0;
    std::vector<QuoteItemValue> items;
};

struct MoverValue {
    SymbolValue symbol;
    std::string name;
    PriceValue last, close;
    unsigned long long volume = 0;
};

// One movers list, meaning one record of the answer, with its items.
struct MoversListValue {
    SymbolValue symbol;
    unsigned int status = 0;
    std::vector<MoverValue> items;
};

// One answer: the handler that received it and what it read.
struct Answer {
    // Set by Begin to the handler that ran. An empty name means Wait gave up, and "timeout" means
    // the library reported that the request timed out.
    std::string handler;
    // Taken from the handler's type argument; WalkQuoteStream sets it too, but the quote stream
    // handler overwrites it afterwards.
    unsigned int type = 0;
    unsigned int count = 0;  // the handler's count or size argument
    // Whether the handler's record pointer was non-null.
    bool hasRecord = false;
    SymbolValue symbol;
    unsigned int symbolStatus = 0, recordCount = 0;
    std::vector<BarValue> bars;
    // Tick pages only: the offset of the next page, or kNoNextOffset on the last page.
    unsigned long long nextOffset = 0;
    _QXTIME offsetDate = {};
    std::vector<TickValue> ticks;
    std::vector<QuoteEntryValue> quotes;
    std::vector<MoversListValue> lists;
    std::vector<std::pair<SymbolValue, unsigned int>> streamEntries;
    // Holiday items are copied whole, as record structs.
    std::vector<_QXMARKET_HOLIDAYSLIST_ITEM> holidays;
    std::vector<std::pair<std::string, std::string>> sectors;
    std::vector<SymbolValue> constituents;
};

// ---------------------------------------------------------------- walking the records with the parsers

QuoteItemValue ReadQuoteItem(const QXQuoteDbResponseParser& parser) {
    // Field, status and data type are always copied. The data pointer is read only when the status
    // is 1, so a field without data, such as the unknown field 999, keeps every value member at
    // its default.
    QuoteItemValue item;
    item.field = parser.GetDataItemQuoteFieldType();
    item.status = parser.GetDataItemFieldStatus();
    item.dataType = parser.GetDataItemDataType();
    if (item.status != 1) return item;
    const unsigned char* data = parser.GetDataItemData();
    // Each data type is decoded by its layout: 1 is one byte; 2 a length byte and then that many
    // bytes; 3 to 6 are 32- and 64-bit unsigned and signed integers; 7 is a _QXPRICE; 8 a
    // zero-terminated narrow string; 9 up to 1000 16-bit units; 10 a _QXTIME; 11 a double. Any
    // other type leaves the item empty.
    switch (item.dataType) {
    case 1: item.text.assign(1, static_cast<char>(data[0])); break;
    // The first byte is the length, so the bytes 3,'A','B','C' give "ABC" and need no terminator.
    case 2: item.text.assign(reinterpret_cast<const char*>(data + 1), data[0]); break;
    // memcpy reads the integer whatever the alignment of data.
    case 3: { unsigned int v; std::memcpy(&v, data, sizeof v); item.integer = v; break; }
    // An unsigned 64-bit value is cast into the signed member; a value above the signed range
    // would turn negative.
    case 4: { unsigned long long v; std::memcpy(&v, data, sizeof v); item.integer = static_cast<long long>(v); break; }
    case 5: { int v; std::memcpy(&v, data, sizeof v); item.integer = v; break; }
    case 6: { long long v; std::memcpy(&v, data, sizeof v); item.integer = v; break; }
    case 7: { _QXPRICE p; std::memcpy(&p, data, sizeof p); item.price = PriceOf(p); break; }
    case 8: item.text = reinterpret_cast<const char*>(data); break;
    case 9: item.text = Text(reinterpret_cast<const unsigned short*>(data), 1000); break;
    case 10: std::memcpy(&item.time, data, sizeof item.time); break;
    case 11: std::memcpy(&item.number, data, sizeof item.number); break;
    default: break;
    }
    return item;
}

void WalkQuoteDb(_QXQUOTEDB_RESPONSE* first, unsigned int count, Answer& answer) {
    // The parser walks count entries starting at first; if there is no first entry, quotes stays
    // empty.
    QXQuoteDbResponseParser parser(first, count);
    if (!parser.MoveToFirstResponse()) return;
    do {
        QuoteEntryValue entry;
        entry.symbol = SymbolOf(parser.GetSymbol());
        entry.status = parser.GetSymbolStatus();
        // Items are read only when the entry reports some. The unknown symbol in the test has
        // none, so its entry keeps an empty item list and the walk still moves on to the entry
        // after it.
        if (parser.GetDataItemCount() > 0 && parser.MoveToFirstDataItem()) {
            do {
                entry.items.push_back(ReadQuoteItem(parser));
            } while (parser.MoveToNextDataItem());
        }
        answer.quotes.push_back(entry);
    } while (parser.MoveToNextResponse());
}

void WalkBars(_QXBARHISTORY_RESPONSE* response, Answer& answer) {
    // Symbol, status and record count come from the header. Bars are then read from the first
    // record for as long as the parser stays valid, and reading stops early once MoveToNextRecord
    // reports no further record.
    QXBarHistoryDbResponseParser parser(response);
    answer.symbol = SymbolOf(parser.GetSymbol());
    answer.symbolStatus = parser.GetSymbolStatus();
    answer.recordCount = parser.GetRecordCount();
    parser.MoveToFirstRecord();
    while (parser.IsValid()) {
        BarValue bar;
        bar.open = PriceOf(parser.GetOpen());
        bar.high = PriceOf(parser.GetHigh());
        bar.low = PriceOf(parser.GetLow());
        bar.close = PriceOf(parser.GetClose());
        bar.volume = parser.GetVolume();
        bar.time = parser.GetDateTime();
        answer.bars.push_back(bar);
        if (!parser.MoveToNextRecord()) break;
    }
}

void WalkTicks(_QXTICKHISTORY_RESPONSE* response, Answer& answer) {
    // As in WalkBars, plus the next offset and the offset date, which only the offset form of the
    // request fills; the count form leaves them at the sentinel and a zeroed time.
    QXTickHistoryDBResponseParser parser(response);
    answer.symbol = SymbolOf(parser.GetSymbol());
    answer.symbolStatus = parser.GetSymbolStatus();
    answer.recordCount = parser.GetRecordCount();
    answer.nextOffset = parser.GetNextOffset();
    answer.offsetDate = parser.GetOffsetDbDate();
    parser.MoveToFirstRecord();
    while (parser.IsValid()) {
        TickValue tick;
        tick.type = parser.GetRecordType();
        tick.time = parser.GetRecordDateTime();
        // Type 1 is a trade: its last price and size. Any other type is read as a quote, so price
        // holds the bid, ask holds the ask, and size holds the bid size.
        if (tick.type == 1) {
            tick.price = PriceOf(parser.GetTradeLastPrice());
            tick.size = parser.GetTradeLastSize();
        } else {
            tick.price = PriceOf(parser.GetQuoteBidPrice());
            tick.ask = PriceOf(parser.GetQuoteAskPrice());
            tick.size = parser.GetQuoteBidSize();
        }
        answer.ticks.push_back(tick);
        if (!parser.MoveToNextRecord()) break;
    }
}

void WalkMovers(_QXMARKET_MOVERSDB_RESPONSE* response, Answer& answer) {
    // Each record is one list: its symbol and status, then its items.
    QXMarketMoversDbResponseParser parser(response);
    parser.MoveToFirstRecord();
    // The record count is read after MoveToFirstRecord has placed the parser.
    answer.recordCount = parser.GetRecordCount();
    while (parser.IsValid()) {
        MoversListValue list;
        list.symbol = SymbolOf(parser.GetRecordSymbol());
        list.status = parser.GetRecordSymbolStatus();
        parser.MoveToFirstItem();
        // A do-while, so the first item is read before any MoveToNextItem and each list gives at
        // least one item; in the test the unknown list still shows its 15 items this way.
        do {
            MoverValue mover;
            mover.symbol = SymbolOf(parser.GetItemSymbol());
            const _QXMARKET_MOVERS_ITEM* item = parser.GetCurrentItem();
            // The name is read straight from the item's bytes at the offset of its name member, up
            // to 100 units. Text copes with any alignment at that offset.
            mover.name = Text(reinterpret_cast<const unsigned short*>(reinterpret_cast<const unsigned char*>(item) +
                                                                     offsetof(_QXMARKET_MOVERS_ITEM, name)),
                              100);
            mover.last = PriceOf(parser.GetItemLastPrice());
            mover.close = PriceOf(parser.GetItemClosePrice());
            mover.volume = parser.GetItemVolume();
            list.items.push_back(mover);
        } while (parser.MoveToNextItem());
        answer.lists.push_back(list);
        // After the last record IsValid turns false, which ends the loop.
        parser.MoveToNextRecord();
    }
}

void WalkQuoteStream(_QXQUOTESTREAM_RESPONSE* response, Answer& answer) {
    QXQuoteStreamResponseParser parser(response);
    // Stored here but replaced by the handler's type argument in OnQXQuoteStreamResponse.
    answer.type = parser.GetResponseType();
    if (!parser.MoveToFirstDataItem()) return;
    do {
        // Each data item gives its symbol and that symbol's status; in the tests, 1 for a known
        // symbol and 2 for an unknown one.
        answer.streamEntries.push_back(std::make_pair(SymbolOf(parser.GetSymbol()), parser.GetSymbolStatus()));
    } while (parser.MoveToNextDataItem());
}

// ---------------------------------------------------------------- the client

class MarketClient : public QuorvexServerRequestor {
public:
    // Collects answers by request handle. Handlers run on the library's thread and store under
    // m_mutex, while test code waits on m_cond from its own thread.
    explicit MarketClient(unsigned long long session) : QuorvexServerRequestor(session) {}

    // Bounded: a missing answer fails the test instead of hanging it.
    Answer Wait(unsigned long long request) {
        // Waits at most harness::kWaitMs. On time-out it records a non-fatal failure and returns a
        // default Answer, whose empty handler name then fails the caller's ASSERT_EQ on the
        // handler.
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool arrived = m_cond.wait_for(lock, std::chrono::milliseconds(harness::kWaitMs),
                                             [&] { return m_answers.count(request) != 0; });
        if (!arrived) {
            ADD_FAILURE() << "no answer for request " << request;
            return Answer();
        }
        // Returns a copy made under the lock. The entry stays in the map, so waiting twice on one
        // handle returns the same answer.
        return m_answers[request];
    }
    // The login count is cumulative, so this passes once at least count login answers have come,
    // reconnects included.
    bool WaitForLogins(unsigned int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(harness::kWaitMs),
                               [&] { return m_nLogins >= count; });
    }
    unsigned int LastLoginResult() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nLastLoginResult;
    }

    void OnQXLoginResponse(unsigned long long, _QXLOGIN_RESPONSE* response) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A null response counts as a login with result 0.
        m_nLastLoginResult = response != nullptr ? response->loginResponse : 0;
        ++m_nLogins;
        // notify_all, because Wait and WaitForLogins share one condition variable; notify_one
        // could wake a waiter whose predicate is still false.
        m_cond.notify_all();
    }
    void OnQXBarHistoryDbResponse(unsigned long long request, QXBarHistoryResponseType type,
                                  _QXBARHISTORY_RESPONSE* response) override {
        // Each handler builds its Answer without the lock, walking the record inside the handler,
        // and takes the lock only in Store.
        Answer answer = Begin("bar", type, 0, response != nullptr);
        WalkBars(response, answer);
        Store(request, answer);
    }
    void OnQXTickHistoryDbResponse(unsigned long long request, QXTickHistoryResponseType type,
                                   _QXTICKHISTORY_RESPONSE* response) override {
        Answer answer = Begin("tick", type, 0, response != nullptr);
        WalkTicks(response, answer);
        Store(request, answer);
    }
    void OnQXQuoteDbResponse(unsigned long long request, QXQuoteDbResponseType type, _QXQUOTEDB_RESPONSE* first,
                             unsigned int count) override {
        Answer answer = Begin("quotedb", type, count, first != nullptr);
        WalkQuoteDb(first, count, answer);
        Store(request, answer);
    }
    void OnQXMarketMoversDbResponse(unsigned long long request, QXMarketMoversDbResponseType type,
                                    _QXMARKET_MOVERSDB_RESPONSE* response) override {
        Answer answer = Begin("moversdb", type, 0, response != nullptr);
        WalkMovers(response, answer);
        Store(request, answer);
    }
    void OnQXMarketMoversStreamResponse(unsigned long long request, QXStreamResponseType type,
                                        _QXMARKET_MOVERS_STREAM_RESPONSE* response) override {
        // For movers stream answers, count holds the record's own response type, or 0 when there
        // is no record.
        Answer answer = Begin("moversstream", type, response != nullptr ? response->responseType : 0,
                              response != nullptr);
        Store(request, answer);
    }
    void OnQXQuoteStreamResponse(unsigned long long request, QXStreamResponseType type,
                                 _QXQUOTESTREAM_RESPONSE* response, unsigned int size) override {
        Answer answer = Begin("quotestream", type, size, response != nullptr);
        WalkQuoteStream(response, answer);
        // The handler's type argument overrides the parser's response type that WalkQuoteStream
        // stored.
        answer.type = type;
        Store(request, answer);
    }
    void OnQxMarketHolidaysResponse(unsigned long long request, _QXMARKET_HOLIDAYSLIST_ITEM* items,
                                    unsigned int count) override {
        Answer answer = Begin("holidays", 0, count, items != nullptr);
        // Items are copied by value, so the test thread reads its own copies after the handler has
        // returned.
        for (unsigned int i = 0; i < count; ++i) answer.holidays.push_back(items[i]);
        Store(request, answer);
    }
    void OnQXSectorListResponse(unsigned long long request, _QXSECTORLIST_RECORD* records,
                                unsigned int count) override {
        Answer answer = Begin("sectors", 0, count, records != nullptr);
        for (unsigned int i = 0; i < count; ++i) {
            // Each record is copied before its two names are narrowed, up to 100 units each.
            _QXSECTORLIST_RECORD record = records[i];
            answer.sectors.push_back(std::make_pair(Text(record.primaryName, 100), Text(record.secondaryName, 100)));
        }
        Store(request, answer);
    }
    void OnQXConstituentListResponse(unsigned long long request, _QXSYMBOL* symbols, unsigned int count) override {
        Answer answer = Begin("constituents", 0, count, symbols != nullptr);
        for (unsigned int i = 0; i < count; ++i) answer.constituents.push_back(SymbolOf(&symbols[i]));
        Store(request, answer);
    }
    // A timeout is stored like an answer, so Wait returns at once with handler "timeout" rather
    // than running out its own bound.
    void OnQXRequestTimeout(unsigned long long request) override { Store(request, Begin("timeout", 0, 0, false)); }

private:
    static Answer Begin(const char* handler, unsigned int type, unsigned int count, bool hasRecord) {
        Answer answer;
        answer.handler = handler;
        answer.type = type;
        answer.count = count;
        answer.hasRecord = hasRecord;
        return answer;
    }
    void Store(unsigned long long request, const Answer& answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second answer for the same handle replaces the first.
        m_answers[request] = answer;
        m_cond.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    // Keyed by the handle the Send method returned, which is also the request argument each
    // handler receives.
    std::map<unsigned long long, Answer> m_answers;
    unsigned int m_nLogins = 0;
    unsigned int m_nLastLoginResult = 0;
};

// The client that the status callback logs in with, as a feed server does.
std::atomic<MarketClient*> g_client(nullptr);
// User id and password as 16-bit units, passed by pointer to SendQXLoginRequest.
const std::vector<unsigned short> kUserId = harness::Wide("demo");
const std::vector<unsigned short> kPassword = harness::Wide("demo");

void OnSessionStatus(unsigned long long, QXSessionStatusType status) {
    // Read once from the atomic, so the null check and the call use the same pointer.
    MarketClient* client = g_client;
    // Logs in at every Connected status, so a reconnected session logs in again. When no client is
    // set, the status is ignored.
    if (status == SessionStatusConnected && client != nullptr)
        client->SendQXLoginRequest(kUserId.data(), kPassword.data(), kRequestTimeoutMs);
}

// ---------------------------------------------------------------- fixture

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QXInitAPI());
        // The simulated service runs with the default configuration on a free loopback port.
        m_sim.reset(new sim::SimService(sim::SimConfig()));
        ASSERT_TRUE(m_sim->StartOnFreeLoopback());
        m_session = QXCreateSession();
        ASSERT_NE(m_session, 0u);
        // The client goes into g_client before QXInitSession, so the first Connected status
        // already finds a client to log in with.
        m_client.reset(new MarketClient(m_session));
        g_client = m_client.get();
        _QXGUID apiUserId = {};
        ASSERT_TRUE(QXSetAPIUserId(m_session, &apiUserId));
        const std::string address = m_sim->Address();
        ASSERT_TRUE(QXInitSession(m_session, address.c_str(), address.c_str(), 443, &OnSessionStatus, false));
        // Every test starts logged in: a login answer has arrived and it reported success.
        ASSERT_TRUE(m_client->WaitForLogins(1));
        ASSERT_EQ(m_client->LastLoginResult(), static_cast<unsigned int>(LoginResponseSuccess));
    }
    void TearDown() override {
        // The session is shut down first, then the client its callbacks use is cleared and freed;
        // only after that is the session destroyed and the service and library stopped.
        if (m_session != 0) QXShutdownSession(m_session);
        g_client = nullptr;
        m_client.reset();
        if (m_session != 0) QXDestroySession(m_session);
        if (m_sim) m_sim->Stop();
        QXShutdownAPI();
    }

    // The last day with data: the date of the last daily bar.
    _QXTIME LastTradingDay() {
        // Asks for one bar of history type 1. Its date serves as the last day with data, and the
        // intraday tests build their times on it.
        const unsigned long long request =
            m_client->SendQXBarHistoryDbRequest(m_qrvx, QXBarHistoryType(1), 0, 1u, kHistoryTimeoutMs);
        const Answer answer = m_client->Wait(request);
        // Without exactly one bar the test fails and gets a zeroed time, so later requests would
        // use a zero date.
        if (answer.bars.size() != 1) {
            ADD_FAILURE() << "no daily bar";
            return _QXTIME();
        }
        return answer.bars[0].time;
    }

    std::unique_ptr<sim::SimService> m_sim;
    std::unique_ptr<MarketClient> m_client;
    unsigned long long m_session = 0;
    // The symbol most tests ask about, built the same way for each test.
    const _QXSYMBOL m_qrvx = MakeSymbol("QRVX");
};

void ExpectBarIsConsistent(const BarValue& bar) {
    // Low must be at or below open and close, high at or above them, and low above zero. Only the
    // open's precision is checked, at 2.
    EXPECT_LE(bar.low.price, bar.open.price);
    EXPECT_LE(bar.low.price, bar.close.price);
    EXPECT_GE(bar.high.price, bar.open.price);
    EXPECT_GE(bar.high.price, bar.close.price);
    EXPECT_GT(bar.low.price, 0.0);
    EXPECT_EQ(bar.open.precision, 2u);
}

void ExpectAscending(const std::vector<BarValue>& bars) {
    // Strictly increasing: two bars with the same time fail, and the index of the later bar goes
    // into the message.
    for (std::size_t i = 1; i < bars.size(); ++i) EXPECT_LT(KeyOf(bars[i - 1].time), KeyOf(bars[i].time)) << i;
}

// ---------------------------------------------------------------- quote db

TEST_F(EndToEnd, QuoteDbWithSeveralFieldsIsWalkedEntryByEntry) {
    // A known stock, an unknown symbol in the middle, and an index, so the walk has to step over
    // an entry with no items to reach the last one.
    _QXSYMBOL symbols[] = {MakeSymbol("QRVX"), MakeSymbol("NOPE"), MakeSymbol("$QVXCOMP", 'I', 'X')};
    // Thirteen fields, the last (999) unknown. The checks below index items by position in this
    // array: items[10] is field 18, used as the previous close, and items[9] is field 6, compared
    // with the daily bar's volume.
    const QXQuoteFieldType fields[] = {
        QXQuoteFieldType(1),  QXQuoteFieldType(7),  QXQuoteFieldType(8),  QXQuoteFieldType(9),
        QXQuoteFieldType(10), QXQuoteFieldType(11), QXQuoteFieldType(12), QXQuoteFieldType(13),
        QXQuoteFieldType(14), QXQuoteFieldType(6),  QXQuoteFieldType(18), QXQuoteFieldType(2),
        QXQuoteFieldType(999),
    };
    // 13 for this array.
    const unsigned short fieldCount = sizeof fields / sizeof fields[0];
    const unsigned long long request = m_client->SendQXQuoteDbRequest(symbols, 3, fields, fieldCount, kRequestTimeoutMs);
    ASSERT_NE(request, 0u);
    const Answer answer = m_client->Wait(request);
    ASSERT_EQ(answer.handler, "quotedb");
    EXPECT_EQ(answer.type, 1u);
    // count is the handler's count argument: one entry for each symbol sent, the unknown one
    // included.
    ASSERT_EQ(answer.count, 3u);
    ASSERT_EQ(answer.quotes.size(), 3u);

    // The unknown symbol in the middle has no items and is stepped over.
    EXPECT_EQ(answer.quotes[1].symbol.text, "NOPE");
    EXPECT_EQ(answer.quotes[1].status, 2u);
    EXPECT_TRUE(answer.quotes[1].items.empty());

    const QuoteEntryValue& stock = answer.quotes[0];
    EXPECT_EQ(stock.symbol.text, "QRVX");
    EXPECT_EQ(stock.status, 1u);
    ASSERT_EQ(stock.items.size(), fieldCount);
    // Items come back in the order the fields were sent.
    for (unsigned short i = 0; i < fieldCount; ++i) EXPECT_EQ(stock.items[i].field, static_cast<unsigned>(fields[i]));
    const QuoteItemValue& last = stock.items[0];
    const QuoteItemValue& previousClose = stock.items[10];
    EXPECT_EQ(last.dataType, 7u);
    EXPECT_GT(last.price.price, 0.0);
    EXPECT_EQ(last.price.precision, 2u);
    // Fields 7 and 8 carry the same name, once as a narrow string (type 8) and once as 16-bit
    // units (type 9), so both decoders are exercised.
    EXPECT_EQ(stock.items[1].dataType, 8u);
    EXPECT_EQ(stock.items[1].text, "Quorvex Holdings Inc");
    EXPECT_EQ(stock.items[2].dataType, 9u);
    EXPECT_EQ(stock.items[2].text, "Quorvex Holdings Inc");
    EXPECT_EQ(stock.items[3].dataType, 10u);
    EXPECT_GT(stock.items[3].time.year, 2000u);
    EXPECT_EQ(stock.items[4].dataType, 11u);
    // Field 10, a double, must equal the percent change of last over the previous close: a last of
    // 101.25 and a previous close of 100.00 give 1.25.
    EXPECT_NEAR(stock.items[4].number, (last.price.price - previousClose.price.price) * 100.0 / previousClose.price.price,
                1e-6);
    EXPECT_EQ(stock.items[5].text, "Q");
    EXPECT_EQ(stock.items[6].dataType, 2u);
    EXPECT_EQ(stock.items[6].text.size(), 9u);
    EXPECT_EQ(stock.items[6].text.substr(0, 2), "QX");
    EXPECT_EQ(stock.items[7].dataType, 5u);
    // Field 13, a signed integer, is the change times 100, rounded: the same prices give 125.
    EXPECT_EQ(stock.items[7].integer, std::llround((last.price.price - previousClose.price.price) * 100.0));
    EXPECT_EQ(stock.items[8].integer, 1520000000LL);
    EXPECT_EQ(stock.items[9].dataType, 4u);
    EXPECT_GT(stock.items[9].integer, 0);
    EXPECT_EQ(stock.items[11].dataType, 7u);  // a stock has a bid
    EXPECT_EQ(stock.items[12].status, 0u);     // unknown field: no data

    // The entry after the empty one is found, with all its items.
    const QuoteEntryValue& index = answer.quotes[2];
    EXPECT_EQ(index.symbol.text, "$QVXCOMP");
    EXPECT_EQ(index.status, 1u);
    ASSERT_EQ(index.items.size(), fieldCount);
    EXPECT_EQ(index.items[1].text, "Quorvex Composite Index");
    EXPECT_EQ(index.items[11].status, 0u);  // an index has no bid
    EXPECT_EQ(index.items[12].field, 999u);

    // The snapshot agrees with the last daily bar.
    const unsigned long long barRequest =
        m_client->SendQXBarHistoryDbRequest(m_qrvx, QXBarHistoryType(1), 0, 1u, kHistoryTimeoutMs);
    const Answer bars = m_client->Wait(barRequest);
    ASSERT_EQ(bars.bars.size(), 1u);
    // The snapshot's last price equals the close of the one-bar answer of type 1, and its field 6
    // equals that bar's volume.
    EXPECT_DOUBLE_EQ(bars.bars[0].close.price, last.price.price);
    EXPECT_EQ(static_cast<long long>(bars.bars[0].volume), stock.items[9].integer);
}

// ---------------------------------------------------------------- bar history, three forms

TEST_F(EndToEnd, BarHistoryCountForm) {
    // Count form: the last 10 bars of type 1.
    const unsigned long long request =
        m_client->SendQXBarHistoryDbRequest(m_qrvx, QXBarHistoryType(1), 0, 10u, kHistoryTimeoutMs);
    ASSERT_NE(request, 0u);
    const Answer answer = m_client->Wait(request);
    ASSERT_EQ(answer.handler, "bar");
    EXPECT_EQ(answer.type, 1u);
    EXPECT_EQ(answer.symbol.text, "QRVX");
    EXPECT_EQ(answer.symbolStatus, 1u);
    // The header's record count and the walked bars both come to 10, so the walk reads exactly the
    // records the header names.
    EXPECT_EQ(answer.recordCount, 10u);
    ASSERT_EQ(answer.bars.size(), 10u);
    ExpectAscending(answer.bars);
    for (const BarValue& bar : answer.bars) {
        ExpectBarIsConsistent(bar);
        EXPECT_GT(bar.volume, 0u);
        EXPECT_EQ(bar.time.hour, 0u);  // daily bars are dated by the day
    }
}

TEST_F(EndToEnd, BarHistoryTimeCountAndCursorForm) {
    const _QXTIME day = LastTradingDay();
    const _QXTIME noon = MakeTime(day, 12, 0);
    // Interval 5 and count 6 anchored at noon. Cursor 0 gives the six bars ending at noon (11:35,
    // 11:40 up to 12:00) and cursor 1 the six starting there (12:00 up to 12:25); both hold the
    // noon bar, in ascending order.
    const unsigned long long backward = m_client->SendQXBarHistoryDbRequest(
        m_qrvx, QXBarHistoryType(0), 5, noon, 6u, QXCursorType(0), kHistoryTimeoutMs);
    const unsigned long long forward = m_client->SendQXBarHistoryDbRequest(
        m_qrvx, QXBarHistoryType(0), 5, noon, 6u, QXCursorType(1), kHistoryTimeoutMs);
    // Both requests are in flight together; answers are matched by handle, so the order of the
    // waits does not matter.
    const Answer before = m_client->Wait(backward);
    const Answer after = m_client->Wait(forward);
    ASSERT_EQ(before.bars.size(), 6u);
    ASSERT_EQ(after.bars.size(), 6u);
    ExpectAscending(before.bars);
    ExpectAscending(after.bars);
    EXPECT_EQ(KeyOf(before.bars.front().time), KeyOf(MakeTime(day, 11, 35)));
    EXPECT_EQ(KeyOf(before.bars.back().time), KeyOf(noon));
    EXPECT_EQ(KeyOf(after.bars.front().time), KeyOf(noon));
    EXPECT_EQ(KeyOf(after.bars.back().time), KeyOf(MakeTime(day, 12, 25)));
    for (const BarValue& bar : before.bars) ExpectBarIsConsistent(bar);
}

TEST_F(EndToEnd, BarHistoryRangeForm) {
    const _QXTIME day = LastTradingDay();
    // Range form over the whole day in 30-minute bars.
    const unsigned long long request = m_client->SendQXBarHistoryDbRequest(
        m_qrvx, QXBarHistoryType(0), 30, MakeTime(day, 0, 0), MakeTime(day, 23, 59, 59, 999), kHistoryTimeoutMs);
    const Answer answer = m_client->Wait(request);
    ASSERT_EQ(answer.bars.size(), 13u);  // 09:30 to 16:00 in 30-minute bars
    ExpectAscending(answer.bars);
    // Thirteen bars 30 minutes apart: 09:30 plus 12 × 30 minutes is 15:30, so each bar carries the
    // time it starts.
    EXPECT_EQ(KeyOf(answer.bars.front().time), KeyOf(MakeTime(day, 9, 30)));
    EXPECT_EQ(KeyOf(answer.bars.back().time), KeyOf(MakeTime(day, 15, 30)));
    unsigned long long volume = 0;
    for (const BarValue& bar : answer.bars) {
        ExpectBarIsConsistent(bar);
        volume += bar.volume;
    }
    // The intraday bars add up to the day's bar.
    const unsigned long long daily =
        m_client->SendQXBarHistoryDbRequest(m_qrvx, QXBarHistoryType(1), 0, 1u, kHistoryTimeoutMs);
    const Answer dayBar = m_client->Wait(daily);
    ASSERT_EQ(dayBar.bars.size(), 1u);
    // The intraday volumes sum to the day bar's volume; the first bar's open is the day's open and
    // the last bar's close is the day's close.
    EXPECT_EQ(volume, dayBar.bars[0].volume);
    EXPECT_DOUBLE_EQ(answer.bars.front().open.price, dayBar.bars[0].open.price);
    EXPECT_DOUBLE_EQ(answer.bars.back().close.price, dayBar.bars[0].close.price);
}

TEST_F(EndToEnd, BarHistoryOfAnUnknownSymbolHasNoBars) {
    const unsigned long long request =
        m_client->SendQXBarHistoryDbRequest(MakeSymbol("NOPE"), QXBarHistoryType(1), 0, 5u, kHistoryTimeoutMs);
    const Answer answer = m_client->Wait(request);
    ASSERT_EQ(answer.handler, "bar");
    // The answer still carries a record: the symbol echoed with status 2 and no bars.
    EXPECT_TRUE(answer.hasRecord);
    EXPECT_EQ(answer.symbol.text, "NOPE");
    EXPECT_EQ(answer.symbolStatus, 2u);
    EXPECT_EQ(answer.recordCount, 0u);
    EXPECT_TRUE(answer.bars.empty());
}

// ---------------------------------------------------------------- tick history, four forms

TEST_F(EndToEnd, TickHistoryCountFormMixesTradesAndQuotes) {
    // Both flags true ask for trades and quotes together, 50 ticks in all.
    const unsigned long long request = m_client->SendQXTickHistoryDbRequest(m_qrvx, true, true, 50u, kHistoryTimeoutMs);
    ASSERT_NE(request, 0u);
    const Answer answer = m_client->Wait(request);
    ASSERT_EQ(answer.handler, "tick");
    EXPECT_EQ(answer.type, 1u);
    EXPECT_EQ(answer.symbol.text, "QRVX");
    EXPECT_EQ(answer.recordCount, 50u);
    ASSERT_EQ(answer.ticks.size(), 50u);
    // A count-form answer is a single page: no next offset and a zeroed offset date.
    EXPECT_EQ(answer.nextOffset, kNoNextOffset);
    EXPECT_EQ(KeyOf(answer.offsetDate), KeyOf(_QXTIME()));
    unsigned int trades = 0, quotes = 0;
    for (std::size_t i = 0; i < answer.ticks.size(); ++i) {
        const TickValue& tick = answer.ticks[i];
        if (i > 0) {
            // Ticks may share a time, so order is checked with <=, unlike the strict order
            // required of bars.
            EXPECT_LE(KeyOf(answer.ticks[i - 1].time), KeyOf(tick.time));
        }
        if (tick.type == 1) {
            ++trades;
            EXPECT_GT(tick.price.price, 0.0);
            EXPECT_GT(tick.size, 0u);
        } else {
            // ASSERT ends the test at the first tick whose type is neither 1 nor 2.
            ASSERT_EQ(tick.type, 2u);
            ++quotes;
            EXPECT_LE(tick.price.price, tick.ask.price);
        }
    }
    EXPECT_GT(trades, 0u);
    EXPECT_GT(quotes, 0u);
}

TEST_F(EndToEnd, TickHistoryTimeCountAndCursorFormSelectsTrades) {
    const _QXTIME day = LastTradingDay();
    const _QXTIME ten = MakeTime(day, 10, 0);
    // Trades only (first flag true, second false): 20 of them going forward from 10:00 with cursor
    // 1, none earlier than 10:00.
    const unsigned long long request = m_client->SendQXTickHistoryDbRequest(m_qrvx, true, false, ten, 20u,
                                                                            QXCursorType(1), kHistoryTimeoutMs);
    const Answer answer = m_client->Wait(request);
    ASSERT_EQ(answer.ticks.size(), 20u);
    for (const TickValue& tick : answer.ticks) {
        EXPECT_EQ(tick.type, 1u);
        EXPECT_GE(KeyOf(tick.time), KeyOf(ten));
    }
}

TEST_F(EndToEnd, TickHistoryRangeFormSelectsQuotes) {
    const _QXTIME day = LastTradingDay();
    const _QXTIME from = MakeTime(day, 10, 0), to = MakeTime(day, 10, 5);
    const unsigned long long request =
        m_client->SendQXTickHistoryDbRequest(m_qrvx, false, true, from, to, kHistoryTimeoutMs);
    const Answer answer = m_client->Wait(request);
    ASSERT_FALSE(answer.ticks.empty());
    for (const TickValue& tick : answer.ticks) {
        EXPECT_EQ(tick.type, 2u);
        EXPECT_GE(KeyOf(tick.time), KeyOf(from));
        EXPECT_LE(KeyOf(tick.time), KeyOf(to));
    }
}

TEST_F(EndToEnd, TickHistoryOffsetFormPagesThroughTheWholeDay) {
    const _QXTIME day = LastTradingDay();
    const _QXTIME midnight = MakeTime(day, 0, 0);
    std::vector<TickValue> paged;
    // Paging starts at offset 0 and follows each page's next offset until the sentinel.
    unsigned long long offset = 0;
    unsigned int pages = 0;
    for (;;) {
        const unsigned long long request =
            m_client->SendQXTickHistoryDbRequest(m_qrvx, true, true, kTickPage, offset, day, kHistoryTimeoutMs);
        ASSERT_NE(request, 0u);
        const Answer answer = m_client->Wait(request);
        ASSERT_EQ(answer.handler, "tick");
        EXPECT_EQ(answer.symbolStatus, 1u);
        EXPECT_EQ(KeyOf(answer.offsetDate), KeyOf(midnight));
        ASSERT_LE(answer.ticks.size(), kTickPage);
        paged.insert(paged.end(), answer.ticks.begin(), answer.ticks.end());
        if (answer.nextOffset == kNoNextOffset) break;
        ASSERT_EQ(answer.ticks.size(), kTickPage);  // only the last page is short
        // Offsets must strictly grow, or the loop could fetch the same page again and again.
        ASSERT_GT(answer.nextOffset, offset);
        offset = answer.nextOffset;
        // A cap of 1000 pages ends a loop that never reaches the sentinel.
        ASSERT_LT(++pages, 1000u) << "paging does not end";
    }
    // pages counts only pages that were followed by another, so more than 0 means the day took at
    // least two pages, that is more than 100 ticks.
    ASSERT_GT(pages, 0u);

    // The pages hold the same ticks as the day's range.
    const unsigned long long whole = m_client->SendQXTickHistoryDbRequest(
        m_qrvx, true, true, midnight, MakeTime(day, 23, 59, 59, 999), kHistoryTimeoutMs);
    const Answer range = m_client->Wait(whole);
    // The pages joined together must equal the range answer tick for tick: the same count, and the
    // same type, time and price at each index.
    ASSERT_EQ(range.ticks.size(), paged.size());
    for (std::size_t i = 0; i < paged.size(); ++i) {
        ASSERT_EQ(paged[i].type, range.ticks[i].type) << i;
        ASSERT_EQ(KeyOf(paged[i].time), KeyOf(range.ticks[i].time)) << i;
        ASSERT_DOUBLE_EQ(paged[i].price.price, range.ticks[i].price.price) << i;
    }
}

// ---------------------------------------------------------------- market movers

TEST_F(EndToEnd, MarketMoversSnapshotListsAreWalked) {
    // Two known lists and an unknown one.
    _QXSYMBOL lists[] = {MakeSymbol("$GAINERS", 'I', 'X'), MakeSymbol("$LOSERS", 'I', 'X'),
                         MakeSymbol("$NOPE", 'I', 'X')};
    const unsigned long long request = m_client->SendQXMarketMoversDbRequest(lists, 3, kRequestTimeoutMs);
    ASSERT_NE(request, 0u);
    const Answer answer = m_client->Wait(request);
    ASSERT_EQ(answer.handler, "moversdb");
    EXPECT_EQ(answer.type, 1u);
    EXPECT_EQ(answer.recordCount, 3u);
    ASSERT_EQ(answer.lists.size(), 3u);
    // Only the two known lists are checked for order.
    for (int l = 0; l < 2; ++l) {
        const MoversListValue& list = answer.lists[l];
        EXPECT_EQ(list.status, 1u);
        ASSERT_EQ(list.items.size(), 15u);
        // The starting bound lies beyond any real change, so the first item always passes. After
        // it, gainers must not increase and losers must not decrease.
        double previous = l == 0 ? 1e9 : -1e9;
        for (const MoverValue& mover : list.items) {
            EXPECT_FALSE(mover.symbol.text.empty());
            EXPECT_FALSE(mover.name.empty());
            EXPECT_GT(mover.volume, 0u);
            // Relative change: a last of 110 and a close of 100 give 0.10. The 1e-12 slack lets
            // equal changes that differ only by rounding pass.
            const double change = (mover.last.price - mover.close.price) / mover.close.price;
            if (l == 0) {
                EXPECT_LE(change, previous + 1e-12);  // gainers: largest change first
            } else {
                EXPECT_GE(change, previous - 1e-12);  // losers: smallest first
            }
            previous = change;
        }
    }
    EXPECT_EQ(answer.lists[0].symbol.text, "$GAINERS");
    EXPECT_EQ(answer.lists[1].symbol.text, "$LOSERS");
    EXPECT_EQ(answer.lists[2].symbol.text, "$NOPE");
    EXPECT_EQ(answer.lists[2].status, 2u);
    // The unknown list still arrives with 15 items through the walk's do-while, the first one with
    // an empty symbol.
    ASSERT_EQ(answer.lists[2].items.size(), 15u);
    EXPECT_TRUE(answer.lists[2].items[0].symbol.text.empty());
}

TEST_F(EndToEnd, MarketMoversStreamSubscribesAndUnsubscribes) {
    const _QXSYMBOL gainers = MakeSymbol("$GAINERS", 'I', 'X');
    // Subscribing answers with type 1 and a record whose own response type is also 1.
    const unsigned long long subscribe =
        m_client->SendQXMarketMoversStreamRequest(gainers, StreamRequestSubscribe, kRequestTimeoutMs);
    const Answer on = m_client->Wait(subscribe);
    ASSERT_EQ(on.handler, "moversstream");
    EXPECT_EQ(on.type, 1u);
    EXPECT_TRUE(on.hasRecord);
    EXPECT_EQ(on.count, 1u);  // the record's own response type

    const unsigned long long unsubscribe =
        m_client->SendQXMarketMoversStreamRequest(gainers, StreamRequestUnsubscribe, kRequestTimeoutMs);
    const Answer off = m_client->Wait(unsubscribe);
    EXPECT_EQ(off.type, 1u);

    const unsigned long long unknown =
        m_client->SendQXMarketMoversStreamRequest(MakeSymbol("$NOPE"), StreamRequestSubscribe, kRequestTimeoutMs);
    const Answer rejected = m_client->Wait(unknown);
    // An unknown list is refused: a type other than 1 and no record.
    EXPECT_NE(rejected.type, 1u);
    EXPECT_FALSE(rejected.hasRecord);
}

// ---------------------------------------------------------------- quote stream

TEST_F(EndToEnd, QuoteStreamSubscribeIsWalkedWithItsParser) {
    _QXSYMBOL symbols[] = {MakeSymbol("QRVX"), MakeSymbol("EUR/USD", 'C', 'F'), MakeSymbol("NOPE")};
    const unsigned long long request = m_client->SendQXQuoteStreamRequest(symbols, 3, StreamRequestSubscribe,
                                                                          kRequestTimeoutMs);
    ASSERT_NE(request, 0u);
    const Answer answer = m_client->Wait(request);
    ASSERT_EQ(answer.handler, "quotestream");
    EXPECT_EQ(answer.type, 1u);
    // size is the handler's size argument: the header plus one entry for each symbol sent.
    EXPECT_EQ(answer.count, sizeof(_QXQUOTESTREAM_RESPONSE) + 3 * sizeof(_QXQUOTESTREAM_RESPONSE_ENTRY));
    ASSERT_EQ(answer.streamEntries.size(), 3u);
    EXPECT_EQ(answer.streamEntries[0].first.text, "QRVX");
    EXPECT_EQ(answer.streamEntries[0].second, 1u);
    EXPECT_EQ(answer.streamEntries[1].first.text, "EUR/USD");
    EXPECT_EQ(answer.streamEntries[1].second, 1u);
    EXPECT_EQ(answer.streamEntries[2].first.text, "NOPE");
    EXPECT_EQ(answer.streamEntries[2].second, 2u);

    // Unsubscribes only the first two symbols, so two entries come back.
    const unsigned long long unsubscribe =
        m_client->SendQXQuoteStreamRequest(symbols, 2, StreamRequestUnsubscribe, kRequestTimeoutMs);
    const Answer off = m_client->Wait(unsubscribe);
    EXPECT_EQ(off.type, 1u);
    EXPECT_EQ(off.streamEntries.size(), 2u);
}

// ---------------------------------------------------------------- lists

TEST_F(EndToEnd, MarketHolidays) {
    const unsigned long long request =
        m_client->SendQXMarketHolidaysRequest(0, 0, QXExchangeType('N'), QXCountryType('U'), kRequestTimeoutMs);
    const Answer answer = m_client->Wait(request);
    ASSERT_EQ(answer.handler, "holidays");
    // At least 8 items, all in the first item's year, each beginning no later than it ends.
    ASSERT_GE(answer.holidays.size(), 8u);
    EXPECT_EQ(answer.count, answer.holidays.size());
    const unsigned year = answer.holidays[0].beginDateTime.year;
    for (const _QXMARKET_HOLIDAYSLIST_ITEM& holiday : answer.holidays) {
        EXPECT_EQ(holiday.code1, static_cast<unsigned int>('N'));
        EXPECT_EQ(holiday.code2, static_cast<unsigned int>('U'));
        // code3 is expected to be only 'C' or 'E'.
        EXPECT_TRUE(holiday.code3 == 'C' || holiday.code3 == 'E');
        EXPECT_EQ(holiday.beginDateTime.year, year);
        EXPECT_LE(KeyOf(holiday.beginDateTime), KeyOf(holiday.endDateTime));
    }
}

TEST_F(EndToEnd, SectorList) {
    const unsigned long long request = m_client->SendQXSectorListRequest(kRequestTimeoutMs);
    const Answer answer = m_client->Wait(request);
    ASSERT_EQ(answer.handler, "sectors");
    ASSERT_EQ(answer.sectors.size(), 12u);
    EXPECT_EQ(answer.sectors[0].first, "Technology");
    EXPECT_EQ(answer.sectors[0].second, "Software and Services");
    EXPECT_EQ(answer.sectors[11].first, "Real Estate");
}

TEST_F(EndToEnd, OptionChainThroughConstituentListType3) {
    // The key is the underlying stock's symbol as 16-bit units.
    const std::vector<unsigned short> key = harness::Wide("QRVX");
    const unsigned long long request =
        m_client->SendQXConstituentListRequest(ConstituentListOptionChain, key.data(), kRequestTimeoutMs);
    ASSERT_NE(request, 0u);
    const Answer answer = m_client->Wait(request);
    ASSERT_EQ(answer.handler, "constituents");
    ASSERT_EQ(answer.constituents.size(), 60u);  // 3 expiries x 10 strikes x call and put
    unsigned int calls = 0, puts = 0;
    for (const SymbolValue& option : answer.constituents) {
        EXPECT_EQ(option.symbolType, 'O');
        EXPECT_EQ(option.raw.exchangeType, 'O');
        EXPECT_EQ(option.raw.countryType, 'U');
        // Each option symbol has 21 characters and begins with the underlying. Character 12 is 'C'
        // or 'P', so the 60 symbols split 30 and 30.
        ASSERT_EQ(option.text.size(), 21u) << option.text;
        EXPECT_EQ(option.text.substr(0, 4), "QRVX");
        if (option.text[12] == 'C') ++calls;
        if (option.text[12] == 'P') ++puts;
    }
    EXPECT_EQ(calls, 30u);
    EXPECT_EQ(puts, 30u);

    // An option of the chain, sent back as it came, is known to the service.
    _QXSYMBOL option = answer.constituents[0].raw;
    const QXQuoteFieldType description = QXQuoteFieldType(7);
    const unsigned long long quote = m_client->SendQXQuoteDbRequest(&option, 1, &description, 1, kRequestTimeoutMs);
    const Answer quoted = m_client->Wait(quote);
    ASSERT_EQ(quoted.quotes.size(), 1u);
    EXPECT_EQ(quoted.quotes[0].status, 1u);
    ASSERT_EQ(quoted.quotes[0].items.size(), 1u);
    // For an option, field 7 gives text that starts with the underlying and a space.
    EXPECT_EQ(quoted.quotes[0].items[0].text.substr(0, 5), "QRVX ");
}

// Only a stock has options: any other key gets the empty list, and the
// answer says nothing of why.
TEST_F(EndToEnd, OptionChainOfAnythingButAStockIsEmpty) {
    const char* const keys[] = {"$QVXCOMP", "EUR/USD", "NOPE"};
    for (const char* text : keys) {
        const std::vector<unsigned short> key = harness::Wide(text);
        const unsigned long long request =
            m_client->SendQXConstituentListRequest(ConstituentListOptionChain, key.data(), kRequestTimeoutMs);
        ASSERT_NE(request, 0u) << text;
        const Answer answer = m_client->Wait(request);
        EXPECT_EQ(answer.handler, "constituents") << text;
        // An empty list comes with no record and count 0, alike for an index, a currency pair and
        // an unknown symbol.
        EXPECT_FALSE(answer.hasRecord) << text;
        EXPECT_EQ(answer.count, 0u) << text;
    }
}

// ---------------------------------------------------------------- an answer before its Send returns

// The fixture with every thread of the test, the service's and the
// session's included, on the one processor the test started on.
class EndToEndOnOneCpu : public EndToEnd {
protected:
    void SetUp() override {
        // Saves the thread's current mask so TearDown can restore it.
        ASSERT_EQ(sched_getaffinity(0, sizeof m_allowed, &m_allowed), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        // Pins the test thread to the processor it is running on now. On Linux, threads created
        // later inherit their creator's mask, so the service and session threads started in
        // EndToEnd::SetUp share this one processor.
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EndToEnd::SetUp();
    }
    void TearDown() override {
        EndToEnd::TearDown();
        // Restored only after the base TearDown has stopped the session and the service.
        sched_setaffinity(0, sizeof m_allowed, &m_allowed);
    }

private:
    cpu_set_t m_allowed;
};

// Notes for each quote answer whether the Send method that made its
// request had returned when the handler ran.
class EarlyAnswerRequestor : public QuorvexServerRequestor {
public:
    explicit EarlyAnswerRequestor(unsigned long long session) : QuorvexServerRequestor(session) {}
    // CloseAllQXRequests is called from the derived destructor, while the overriding handler still
    // belongs to this object.
    ~EarlyAnswerRequestor() override { CloseAllQXRequests(); }

    // False when the request was not sent or its answer did not come.
    bool SendAndWait(const _QXSYMBOL& symbol, bool& early) {
        _QXSYMBOL symbols[1] = {symbol};
        const QXQuoteFieldType last = QXQuoteFieldType(1);
        // Send runs outside m_mutex, so the handler can take the lock and record its answer while
        // Send is still in progress.
        const unsigned long long request = SendQXQuoteDbRequest(symbols, 1, &last, 1, kRequestTimeoutMs);
        std::unique_lock<std::mutex> lock(m_mutex);
        // The handle is recorded only after Send has returned and the lock is held; a handler that
        // ran before this point saw the previous handle.
        m_nReturned = request;
        if (request == 0) return false;
        if (!m_cond.wait_for(lock, std::chrono::milliseconds(harness::kWaitMs),
                             [&] { return m_early.count(request) != 0; }))
            return false;
        early = m_early[request];
        return true;
    }
    void OnQXQuoteDbResponse(unsigned long long request, QXQuoteDbResponseType, _QXQUOTEDB_RESPONSE*,
                             unsigned int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Early when the recorded handle differs from this one. If request 8 is answered while
        // handle 7 from the last round is still recorded, 7 != 8 gives true; once the sender has
        // stored 8, the result is false.
        m_early[request] = m_nReturned != request;
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    unsigned long long m_nReturned = 0;         // the handle the last Send method returned
    std::map<unsigned long long, bool> m_early;  // request -> answered before its Send returned
};

// The sender runs at the lowest priority on the processor that the service
// and the session share: the service answers, and the session delivers the
// answer, as soon as the frame is written, before the sender gets back.
// The answer must reach the handler all the same, and the Send method
// still returns the handle.
TEST_F(EndToEndOnOneCpu, AnswerCanReachItsHandlerBeforeTheSendMethodReturns) {
    EarlyAnswerRequestor requestor(m_session);
    const unsigned int kMaxRounds = 200, kEnough = 3;
    bool lowered = false, lost = false;
    unsigned int rounds = 0, early = 0;
    std::thread sender([&] {
        const sched_param lowest = {};
        // SCHED_IDLE at priority 0 puts the sender below the service and session threads on the
        // shared processor.
        lowered = pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest) == 0;
        // Up to 200 rounds, stopping early after 3 early answers or a lost one, and at once if
        // lowering the priority failed.
        for (; lowered && rounds < kMaxRounds && early < kEnough; ++rounds) {
            bool before = false;
            lost = !requestor.SendAndWait(m_qrvx, before);
            if (lost) break;
            if (before) ++early;
        }
    });
    // rounds, early, lowered and lost are read only after join, so they need no lock.
    sender.join();
    // A system that refuses SCHED_IDLE skips the test rather than failing it.
    if (!lowered) GTEST_SKIP() << "no idle scheduling for a thread here";
    ASSERT_FALSE(lost) << "request " << rounds + 1 << " got no answer, or its Send method returned 0";
    EXPECT_GE(early, 1u) << "no answer came before its Send method returned in " << rounds << " rounds";
}

}  // namespace
