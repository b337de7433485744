// The text of every answer line, byte for byte, from crafted library records.
#include <gtest/gtest.h>

#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "Helper.h"
#include "Requestor.h"
#include "Subscriptions.h"

namespace {

// Collects the raw bytes of each value in order, so records of different sizes can be laid back to
// back the way the answer writers read them. A pointer from As is only good until the next Put or
// PutRaw, since the vector may move its storage as it grows.
class Bytes {
public:
    template <typename T>
    Bytes& Put(const T& value) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&value);
        m_bytes.insert(m_bytes.end(), p, p + sizeof value);
        return *this;
    }
    Bytes& PutRaw(const void* data, std::size_t size) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
        return *this;
    }
    template <typename T>
    T* As() { return reinterpret_cast<T*>(m_bytes.data()); }

private:
    std::vector<unsigned char> m_bytes;
};

// Builds a time record with every field set, so the expected text shows which fields the answer
// lines print.
_QXTIME Time(unsigned short y, unsigned short mo, unsigned short d, unsigned short h, unsigned short mi,
             unsigned short s, unsigned short ms) {
    _QXTIME t = {};
    t.year = y; t.month = mo; t.day = d; t.hour = h; t.minute = mi; t.second = s; t.milliseconds = ms;
    t.dayOfWeek = 5;  // never written
    return t;
}

_QXPRICE Price(double value) { return _QXPRICE{value, 2}; }

// Writes only the item's header of field, status and type; the caller appends the item's value
// right after it.
void PutItem(Bytes& b, unsigned int field, unsigned int status, unsigned int type) {
    b.Put(_QXQUOTEDB_DATA_ITEM{field, status, type});
}

TEST(AnswerLines, QuoteSnapshotWritesEveryDataType) {
    Bytes b;
    _QXQUOTEDB_RESPONSE head = {};
    head.symbol = Helper::StringToSymbol("CURRENCY:EUR/USD");
    head.symbolStatus = 1;
    // Thirteen items follow, one per PutItem below, and the writer must step over each value to
    // reach the next item and then the second response.
    head.dataItemCount = 13;
    b.Put(head);
    // The byte 0xFF is expected as 4294967295, not 255.
    PutItem(b, 11, 1, 1); b.Put<unsigned char>(0xFF);
    // A length byte of 3 and "abc" are written, yet the expected text shows nothing for this item;
    // the next item still parses, so the writer steps over all four bytes.
    PutItem(b, 12, 1, 2); b.Put<unsigned char>(3).PutRaw("abc", 3);
    PutItem(b, 4, 1, 3); b.Put<unsigned int>(4000000000u);
    PutItem(b, 6, 1, 4); b.Put<unsigned long long>(12345678901234ULL);
    PutItem(b, 13, 1, 5); b.Put<int>(-118);
    PutItem(b, 14, 1, 6); b.Put<long long>(-5000000000LL);
    PutItem(b, 1, 1, 7); b.Put(Price(1.5));
    const std::string longText(600, 'x');
    // 600 characters plus terminator go in; the expected line holds only 511 of them.
    PutItem(b, 7, 1, 8); b.PutRaw(longText.c_str(), longText.size() + 1);
    std::vector<unsigned short> wide(600, 'w');
    wide.push_back(0);
    // 600 16-bit units plus a zero unit; the expected line holds 512 'w'.
    PutItem(b, 8, 1, 9); b.PutRaw(wide.data(), wide.size() * 2);
    PutItem(b, 9, 1, 10); b.Put(Time(2013, 3, 15, 9, 30, 0, 7));
    PutItem(b, 10, 1, 11); b.Put(-0.25);
    PutItem(b, 2, 0, 7);    // no data: three numbers only
    PutItem(b, 99, 1, 0);   // unknown type: nothing after it
    // A second response with status 2 and no items, expected as just its symbol and status.
    _QXQUOTEDB_RESPONSE unknown = {};
    unknown.symbol = Helper::StringToSymbol("NOSUCH");
    unknown.symbolStatus = 2;
    b.Put(unknown);

    std::ostringstream out;
    // Fixed notation with six decimals is why 1.5 is expected as 1.500000; the writer uses the
    // stream's own format.
    out << std::fixed << std::setprecision(6);
    // The 2 counts responses, not items.
    Requestor::WriteQuoteDbAnswer(out, b.As<_QXQUOTEDB_RESPONSE>(), 2);
    const std::string expected = "CURRENCY:EUR/USD,1,11,1,1,4294967295,12,1,2,4,1,3,4000000000,6,1,4,12345678901234,"
                                 "13,1,5,-118,14,1,6,-5000000000,1,1,7,1.500000,7,1,8," + std::string(511, 'x') +
                                 ",8,1,9," + std::string(512, 'w') + ",9,1,10,20130315093000007,10,1,11,-0.250000,"
                                 "2,0,7,99,1,0\r\nNOSUCH,2\r\n";
    EXPECT_EQ(expected, out.str());

    std::ostringstream none;
    Requestor::WriteQuoteDbAnswer(none, nullptr, 0);
    EXPECT_EQ("", none.str()) << "a refused request answers an empty body";
}

TEST(AnswerLines, TickHistoryLines) {
    Bytes b;
    _QXTICKHISTORY_RESPONSE head = {};
    head.symbol = Helper::StringToSymbol("IBM");
    head.symbolStatus = 1;
    head.recordCount = 2;
    b.Put(head);
    // The leading 1 and 2 of the two records go with the T and Q lines, whose fields come out in a
    // different order from the record layout.
    _QXTICKHISTORY_TRADE_RECORD trade = {1, 0, {1, 2, 3, 4}, Price(184.2), 300, Time(2024, 1, 2, 9, 30, 25, 341)};
    _QXTICKHISTORY_QUOTE_RECORD quote = {2, 'Q', 'P', 7, Price(184.1), Price(184.3), 4900, 4700,
                                         Time(2024, 1, 2, 9, 31, 3, 44)};
    b.Put(trade).Put(quote);
    std::ostringstream out;
    Requestor::WriteTickHistoryAnswer(out, b.As<_QXTICKHISTORY_RESPONSE>());
    EXPECT_EQ("T,20240102093025341,184.200000,300,0,1,2,3,4\r\n"
              "Q,20240102093103044,184.100000,184.300000,4900,4700,Q,P,7\r\n",
              out.str());

    // The head is reused with no records after it; a count of zero gives the single text "0" with
    // no line end.
    head.recordCount = 0;
    std::ostringstream empty;
    Requestor::WriteTickHistoryAnswer(empty, &head);
    EXPECT_EQ("0", empty.str());
}

TEST(AnswerLines, BarHistoryLines) {
    Bytes b;
    _QXBARHISTORY_RESPONSE head = {};
    head.symbol = Helper::StringToSymbol("$SPX");
    head.symbolStatus = 1;
    head.recordCount = 1;
    b.Put(head);
    b.Put(_QXBARHISTORY_RECORD{Price(1), Price(2.5), Price(0.75), Price(2), 18446744073709551615ULL,
                               Time(2024, 1, 2, 9, 35, 0, 999)});
    std::ostringstream out;
    Requestor::WriteBarHistoryAnswer(out, b.As<_QXBARHISTORY_RESPONSE>());
    // The bar time stops at seconds, so the 999 milliseconds vanish, and the largest 64-bit volume
    // comes out whole.
    EXPECT_EQ("20240102093500,1.000000,2.500000,0.750000,2.000000,18446744073709551615\r\n", out.str());

    head.recordCount = 0;
    std::ostringstream empty;
    Requestor::WriteBarHistoryAnswer(empty, &head);
    EXPECT_EQ("0", empty.str());
}

TEST(AnswerLines, OptionChainLines) {
    _QXSYMBOL symbols[2] = {Helper::StringToSymbol("OPTION:QRVX  261218C00160000"),
                            Helper::StringToSymbol("OPTION:QRVX  261218P00160000")};
    std::ostringstream out;
    Requestor::WriteOptionChainAnswer(out, symbols, 2);
    // A blank line closes the list, so an empty chain is that line alone.
    EXPECT_EQ("OPTION:QRVX  261218C00160000\r\nOPTION:QRVX  261218P00160000\r\n\r\n", out.str());
    std::ostringstream empty;
    Requestor::WriteOptionChainAnswer(empty, nullptr, 0);
    EXPECT_EQ("\r\n", empty.str());
}

TEST(AnswerLines, StreamLines) {
    _QXQUOTESTREAM_TRADE_UPDATE trade = {};
    trade.symbol = Helper::StringToSymbol("IBM");
    trade.flags = 3;
    trade.tradeConditions[1] = 9;
    trade.lastExchange = 0;
    trade.lastPrice = Price(184.26);
    trade.lastSize = 300;
    trade.dateTime = Time(2026, 12, 12, 16, 45, 31, 395);
    // Stream lines end with "\n" only, and the flags come before all four trade conditions and
    // then the exchange, a zero exchange being written as the digit 0.
    EXPECT_EQ("T,IBM,3,0,9,0,0,0,184.260000,300,20261212164531395\n", Subscriptions::FormatTrade(trade));

    _QXQUOTESTREAM_QUOTE_UPDATE quote = {};
    quote.symbol = Helper::StringToSymbol("INDEX:SPX");
    quote.quoteCondition = 1;
    quote.bidExchange = 'N';
    quote.askExchange = 0;
    quote.bidPrice = Price(62.35);
    quote.askPrice = Price(62.36);
    quote.bidSize = 500;
    quote.askSize = 400;
    quote.dateTime = Time(2026, 1, 2, 3, 4, 5, 6);
    // A bid exchange of 'N' prints as the letter, while an ask exchange of zero prints as 0.
    EXPECT_EQ("Q,INDEX:SPX,1,N,0,62.350000,62.360000,500,400,20260102030405006\n", Subscriptions::FormatQuote(quote));
}

}  // namespace
