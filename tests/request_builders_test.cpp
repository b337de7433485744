// The data request builders: every payload byte for byte against its
// layout, the filed request, request ids, and the refused calls.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QuorvexServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "Session.h"
#include "WireFormat.h"

namespace {

using QuorvexProtocol::PacketId;

// Registered through g_library at static initialisation, so the library is initialised before the
// first test in this binary and shut down after the last. Tests that shut it down initialise it
// again before they end.
class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { QXInitAPI(); }
    void TearDown() override { QXShutdownAPI(); }
};
::testing::Environment* const g_library = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// Packs a time in the layout the builders are expected to use. 3 goes in the top byte, then the
// year from bit 44, month from 38, day from 32, hour from 22, minute from 16 and second from 10,
// with milliseconds in the low ten bits. The third _QXTIME field is not packed and is zero in both
// constants. For kTime1, 15 seconds and 250 milliseconds give low bits (15 << 10) + 250 = 15610.
unsigned long long PackTime(const _QXTIME& t) {
    return 3ULL << 56 | static_cast<unsigned long long>(t.year) << 44 | static_cast<unsigned long long>(t.month) << 38 |
           static_cast<unsigned long long>(t.day) << 32 | static_cast<unsigned long long>(t.hour) << 22 |
           t.minute << 16 | t.second << 10 | t.milliseconds;
}

// kTime2 sets each field to its largest value (12, 31, 23, 59, 59, 999), so every packed field is
// tested at its widest. 999 still fits the ten millisecond bits.
const _QXTIME kTime1 = {2013, 1, 0, 18, 9, 30, 15, 250};
const _QXTIME kTime2 = {2020, 12, 0, 31, 23, 59, 59, 999};

// Copies the text without a terminator; the zero-initialised struct supplies the padding.
// WireSymbol writes the same three fixed codes, so the type argument must stay 'S' for the two to
// agree.
_QXSYMBOL Symbol(const std::string& text, unsigned char type = 'S') {
    _QXSYMBOL s = {};
    for (std::size_t i = 0; i < text.size(); ++i) s.symbol[i] = static_cast<unsigned char>(text[i]);
    s.symbolType = type;
    s.exchangeType = 'Q';
    s.countryType = 'U';
    return s;
}

// An expected payload: zeroed, with the tabled fields written at their offsets.
class Expected {
public:
    // Writes through at(), so an offset past the expected size throws instead of writing outside
    // the vector, and the test fails at that table entry.
    explicit Expected(std::size_t size) : bytes(size, 0) {}
    Expected& U8(std::size_t at, unsigned v) {
        bytes.at(at) = static_cast<unsigned char>(v);
        return *this;
    }
    // Little-endian by composition. U16(8, 2) writes 0x02 at 8 and 0x00 at 9, and U32 and U64
    // split into a low half then a high half in the same way.
    Expected& U16(std::size_t at, unsigned v) { return U8(at, v & 0xFF).U8(at + 1, v >> 8); }
    Expected& U32(std::size_t at, unsigned v) { return U16(at, v & 0xFFFF).U16(at + 2, v >> 16); }
    Expected& U64(std::size_t at, unsigned long long v) {
        return U32(at, static_cast<unsigned>(v)).U32(at + 4, static_cast<unsigned>(v >> 32));
    }
    // The wire form of Symbol(text): NUL-padded text, then the three codes.
    Expected& WireSymbol(std::size_t at, const std::string& text) {
        // A wire symbol is 14 bytes: the text from at, then the three codes at at+11, at+12 and
        // at+13. Two symbols therefore take the 28 bytes seen in the list sizes below.
        for (std::size_t i = 0; i < text.size(); ++i) U8(at + i, static_cast<unsigned char>(text[i]));
        return U8(at + 11, 'S').U8(at + 12, 'Q').U8(at + 13, 'U');
    }
    std::vector<unsigned char> bytes;
};

void OnBars(unsigned long long, QXBarHistoryResponseType, _QXBARHISTORY_RESPONSE*) {}
void OnTicks(unsigned long long, QXTickHistoryResponseType, _QXTICKHISTORY_RESPONSE*) {}
void OnMoversDb(unsigned long long, QXMarketMoversDbResponseType, _QXMARKET_MOVERSDB_RESPONSE*) {}
void OnMoversStream(unsigned long long, QXStreamResponseType, _QXMARKET_MOVERS_STREAM_RESPONSE*) {}
void OnQuoteDb(unsigned long long, QXQuoteDbResponseType, _QXQUOTEDB_RESPONSE*, unsigned int) {}
void OnQuoteStream(unsigned long long, QXStreamResponseType, _QXQUOTESTREAM_RESPONSE*, unsigned int) {}
void OnHolidays(unsigned long long, _QXMARKET_HOLIDAYSLIST_ITEM*, unsigned int) {}
void OnSectors(unsigned long long, _QXSECTORLIST_RECORD*, unsigned int) {}
void OnConstituents(unsigned long long, _QXSYMBOL*, unsigned int) {}

// The filed request stores its callback untyped, so the expected callback is converted the same
// way before the two are compared.
template <typename Fn>
void* Untyped(Fn fn) {
    return reinterpret_cast<void*>(fn);
}

// build files one request and returns its id. idOffset says where that id goes in the expected
// payload, because the id is known only after building.
struct PayloadCase {
    const char* name;
    std::function<unsigned long long(unsigned long long session)> build;
    Expected expected;  // the request id is written by the test
    std::size_t idOffset;
};

class RequestBuilders : public ::testing::Test {
protected:
    unsigned long long Handle() const { return m_session.Handle(); }
    // After a failed lookup this records the failure and returns a default Request, so callers can
    // keep comparing fields.
    Request Filed(unsigned long long id) {
        Request request;
        EXPECT_TRUE(m_session.m_pRequests->GetRequest(id, request)) << "request " << id << " is not filed";
        return request;
    }
    std::vector<unsigned char> PayloadOf(unsigned long long id) { return Filed(id).m_vecPayload; }
    std::size_t FiledCount() { return m_session.m_pRequests->Count(); }
    // Builds each case and compares the filed payload with the expected one.
    void ExpectPayloads(std::vector<PayloadCase> cases);

    // Each test gets its own session, so request ids start at 1 in every test.
    Session m_session{30000};
};

// Takes the cases by value because it writes each id into its own copy of the expected payload.
// ASSERT_NE returns from this function on a refused build, which skips the remaining cases.
void RequestBuilders::ExpectPayloads(std::vector<PayloadCase> cases) {
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned long long id = c.build(Handle());
        ASSERT_NE(id, 0u);
        // The id is the only byte written here; every other expected byte comes from the table.
        c.expected.U64(c.idOffset, id);
        EXPECT_EQ(PayloadOf(id), c.expected.bytes);
    }
}

// ---------------------------------------------------------------- history


TEST_F(RequestBuilders, BarHistoryFormsFollowTheirTable) {
    const _QXSYMBOL msft = Symbol("MSFT");
    // All three forms give 110 bytes, with the symbol first and the request id at 14. Only the low
    // byte of the bar type (0x107 to 0x07) and of the cursor (0x202 to 0x02) is sent. The count
    // form sends no time and the range form no count, so those bytes stay zero.
    std::vector<PayloadCase> cases = {
        {"time, count and cursor",
         [&](unsigned long long s) {
             return QXCreateBarHistoryDbRequest(s, msft, QXBarHistoryType(0x107), 15, kTime1, 500,
                                                QXCursorType(0x202), &OnBars);
         },
         Expected(110).WireSymbol(0, "MSFT").U8(22, 0x07).U8(23, 0x02).U8(24, 15).U32(26, 500).U64(30,
                                                                                                    PackTime(kTime1)),
         14},
        {"count",
         [&](unsigned long long s) { return QXCreateBarHistoryDbRequest(s, msft, QXBarHistoryType(3), 5, 250, &OnBars); },
         Expected(110).WireSymbol(0, "MSFT").U8(22, 3).U8(24, 5).U32(26, 250), 14},
        {"range",
         [&](unsigned long long s) {
             return QXCreateBarHistoryDbRequest(s, msft, QXBarHistoryType(3), 5, kTime1, kTime2, &OnBars);
         },
         Expected(110).WireSymbol(0, "MSFT").U8(22, 3).U8(24, 5).U64(30, PackTime(kTime1)).U64(38, PackTime(kTime2)),
         14},
    };
    ExpectPayloads(cases);
}

TEST_F(RequestBuilders, TickHistoryFormsFollowTheirTable) {
    const _QXSYMBOL ibm = Symbol("IBM");
    // The time, count and range forms are 109 bytes. The offset form is 108 and moves its fields:
    // count at 22, offset at 26, time at 34, and the two flags at 42 and 43. In the time form the
    // count 70000 passes whole, and the cursor 0x301 is sent as 1.
    std::vector<PayloadCase> cases = {
        {"time, count and cursor",
         [&](unsigned long long s) {
             return QXCreateTickHistoryDbRequest(s, ibm, true, false, kTime1, 70000, QXCursorType(0x301), &OnTicks);
         },
         Expected(109).WireSymbol(0, "IBM").U8(23, 1).U8(24, 1).U32(25, 70000).U64(29, PackTime(kTime1)), 14},
        {"count",
         [&](unsigned long long s) { return QXCreateTickHistoryDbRequest(s, ibm, false, true, 42u, &OnTicks); },
         Expected(109).WireSymbol(0, "IBM").U8(22, 1).U32(25, 42), 14},
        {"range",
         [&](unsigned long long s) { return QXCreateTickHistoryDbRequest(s, ibm, true, true, kTime1, kTime2, &OnTicks); },
         Expected(109).WireSymbol(0, "IBM").U8(22, 1).U8(23, 1).U64(29, PackTime(kTime1)).U64(37, PackTime(kTime2)),
         14},
        {"offset",
         [&](unsigned long long s) {
             return QXCreateTickHistoryDbRequest(s, ibm, true, false, 60u, 0x0102030405060708ULL, kTime2, &OnTicks);
         },
         Expected(108).WireSymbol(0, "IBM").U32(22, 60).U64(26, 0x0102030405060708ULL).U64(34, PackTime(kTime2))
             .U8(43, 1),
         14},
    };
    ExpectPayloads(cases);
}

// The first bool selects trades, the second quotes; the quotes byte comes first.
TEST_F(RequestBuilders, TickFlagsStandInTheOppositeOrderOfTheArguments) {
    const _QXSYMBOL ibm = Symbol("IBM");
    const struct {
        bool trades, quotes;
    } cases[] = {{true, false}, {false, true}, {true, true}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.trades) + "/" + std::to_string(c.quotes));
        // All four flag combinations are checked in both layouts: the plain one at 22 and 23, and
        // the paged one at 42 and 43.
        const auto plain = PayloadOf(QXCreateTickHistoryDbRequest(Handle(), ibm, c.trades, c.quotes, 1u, &OnTicks));
        EXPECT_EQ(plain[22], c.quotes);
        EXPECT_EQ(plain[23], c.trades);
        const auto paged =
            PayloadOf(QXCreateTickHistoryDbRequest(Handle(), ibm, c.trades, c.quotes, 1u, 0ULL, kTime1, &OnTicks));
        EXPECT_EQ(paged[42], c.quotes);
        EXPECT_EQ(paged[43], c.trades);
    }
}

TEST_F(RequestBuilders, TickCountFromAnOffsetIsCappedAt100) {
    const _QXSYMBOL ibm = Symbol("IBM");
    const struct {
        unsigned int asked, sent;
    } cases[] = {{250, 100}, {101, 100}, {100, 100}, {99, 99}, {0, 0}, {0xFFFFFFFF, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const auto payload =
            PayloadOf(QXCreateTickHistoryDbRequest(Handle(), ibm, true, true, c.asked, 0ULL, kTime1, &OnTicks));
        EXPECT_EQ(QuorvexProtocol::GetU32(&payload[22]), c.sent);
    }
}

// ---------------------------------------------------------------- lists of symbols

TEST_F(RequestBuilders, SymbolListsFollowTheirTables) {
    _QXSYMBOL two[] = {Symbol("MSFT"), Symbol("IBM")};
    // Quote fields are sent as 16 bits, so 65537 arrives as 1 while 7 and 0xFFFF pass unchanged.
    const QXQuoteFieldType fields[] = {QXQuoteFieldType(65537), QXQuoteFieldType(7), QXQuoteFieldType(0xFFFF)};
    // Every list has the request id at 0 and 14-byte symbols after a fixed header. For the movers
    // snapshot the symbols start at 74 and the count is at 8. For the quote db they start at 12,
    // with the symbol count at 8, the field count at 10, and the 2-byte fields following the
    // symbols. For the quote stream they start at 11, with the count at 8 and the low byte of the
    // stream type at 10.
    std::vector<PayloadCase> cases = {
        {"movers snapshot", [&](unsigned long long s) { return QXCreateMarketMoversDbRequest(s, two, 2, &OnMoversDb); },
         Expected(74 + 28).U16(8, 2).WireSymbol(74, "MSFT").WireSymbol(88, "IBM"), 0},
        {"movers snapshot, no symbols",
         [&](unsigned long long s) { return QXCreateMarketMoversDbRequest(s, nullptr, 0, &OnMoversDb); }, Expected(74),
         0},
        {"movers stream",
         [&](unsigned long long s) {
             return QXCreateMarketMoversStreamRequest(s, two[1], QXStreamRequestType(0x105), &OnMoversStream);
         },
         Expected(87).U8(8, 5).WireSymbol(9, "IBM"), 0},
        {"quote db",
         [&](unsigned long long s) { return QXCreateQuoteDbRequest(s, two, 2, fields, 3, &OnQuoteDb); },
         Expected(12 + 28 + 6).U16(8, 2).U16(10, 3).WireSymbol(12, "MSFT").WireSymbol(26, "IBM").U16(40, 1)
             .U16(42, 7).U16(44, 0xFFFF),
         0},
        {"quote db, no symbols",
         [&](unsigned long long s) { return QXCreateQuoteDbRequest(s, nullptr, 0, fields, 2, &OnQuoteDb); },
         Expected(12 + 4).U16(10, 2).U16(12, 1).U16(14, 7), 0},
        {"quote stream",
         [&](unsigned long long s) {
             return QXCreateQuoteStreamRequest(s, two, 2, QXStreamRequestType(0x103), &OnQuoteStream);
         },
         Expected(11 + 28).U16(8, 2).U8(10, 3).WireSymbol(11, "MSFT").WireSymbol(25, "IBM"), 0},
        {"quote stream, no symbols",
         [&](unsigned long long s) {
             return QXCreateQuoteStreamRequest(s, nullptr, 0, StreamRequestUnsubscribe, &OnQuoteStream);
         },
         Expected(11).U8(10, 2), 0},
    };
    ExpectPayloads(cases);
}

// A null array while the count claims entries would be read through null.
TEST_F(RequestBuilders, NullArraysWithEntriesAreRefused) {
    // None of the refused calls files a request or takes an id, so the sector list request after
    // them still gets id 1.
    const QXQuoteFieldType field = QXQuoteFieldType(1);
    _QXSYMBOL one = Symbol("A");
    EXPECT_EQ(QXCreateMarketMoversDbRequest(Handle(), nullptr, 1, &OnMoversDb), 0u);
    EXPECT_EQ(QXCreateQuoteStreamRequest(Handle(), nullptr, 1, StreamRequestSubscribe, &OnQuoteStream), 0u);
    EXPECT_EQ(QXCreateQuoteDbRequest(Handle(), nullptr, 1, &field, 1, &OnQuoteDb), 0u);
    EXPECT_EQ(QXCreateQuoteDbRequest(Handle(), &one, 1, nullptr, 1, &OnQuoteDb), 0u);
    EXPECT_EQ(FiledCount(), 0u);
    EXPECT_EQ(QXCreateSectorListRequest(Handle(), &OnSectors), 1u);  // no id was taken
}

// ---------------------------------------------------------------- fixed payloads

TEST_F(RequestBuilders, HolidaysAndSectorsFollowTheirTables) {
    // Holidays keep only the low byte of the exchange and country (0x14E to 0x4E, 0x155 to 0x55).
    // The sector list is 44 bytes of zero around its id.
    std::vector<PayloadCase> cases = {
        {"holidays",
         [](unsigned long long s) {
             return QXCreateMarketHolidaysRequest(s, 0xAB, 0xCD, QXExchangeType(0x14E), QXCountryType(0x155),
                                                  &OnHolidays);
         },
         Expected(12).U8(8, 0xAB).U8(9, 0xCD).U8(10, 0x4E).U8(11, 0x55), 0},
        {"sectors", [](unsigned long long s) { return QXCreateSectorListRequest(s, &OnSectors); }, Expected(44), 0},
    };
    ExpectPayloads(cases);
}

// Widens each char to one 16-bit unit and appends the zero unit that ends the key.
std::vector<unsigned short> Key(const std::string& text) {
    std::vector<unsigned short> key(text.begin(), text.end());
    key.push_back(0);
    return key;
}

// Only the low byte of each key unit is sent, starting at offset 9, so 0x141 arrives as 0x41.
TEST_F(RequestBuilders, ConstituentKeyIsNarrowedToItsLowBytes) {
    std::vector<unsigned short> key = Key("AAPL");
    key[0] = 0x141;  // sent as 'A'
    const unsigned long long id =
        QXCreateConstituentListRequest(Handle(), ConstituentListOptionChain, key.data(), &OnConstituents);
    Expected expected(241);
    expected.U64(0, id).U8(8, 3).U8(9, 'A').U8(10, 'A').U8(11, 'P').U8(12, 'L');
    EXPECT_EQ(PayloadOf(id), expected.bytes);
}

// 199 units plus the terminator fit. 'k' fills offsets 9 to 207 and the rest of the 241 bytes stay
// zero. The list type 0x203 is sent as its low byte, 3.
TEST_F(RequestBuilders, ConstituentKeyOf199UnitsFillsOffsets9To207) {
    const std::vector<unsigned short> key = Key(std::string(199, 'k'));
    const unsigned long long id =
        QXCreateConstituentListRequest(Handle(), QXConstituentListType(0x203), key.data(), &OnConstituents);
    ASSERT_NE(id, 0u);
    Expected expected(241);
    expected.U64(0, id).U8(8, 3);
    for (std::size_t at = 9; at <= 207; ++at) expected.U8(at, 'k');
    EXPECT_EQ(PayloadOf(id), expected.bytes);
}

TEST_F(RequestBuilders, ConstituentKeyTooLongOrNullTakesNoId) {
    // A key of 200 units is one too many and is refused rather than cut. A null key is refused
    // too.
    const std::vector<unsigned short> tooLong = Key(std::string(200, 'k'));
    EXPECT_EQ(QXCreateConstituentListRequest(Handle(), ConstituentListOptionChain, tooLong.data(), &OnConstituents),
              0u);
    EXPECT_EQ(QXCreateConstituentListRequest(Handle(), ConstituentListOptionChain, nullptr, &OnConstituents), 0u);
    EXPECT_EQ(FiledCount(), 0u);
    // The next builder gets the id the refused ones would have had.
    const std::vector<unsigned short> empty = Key("");
    const unsigned long long id =
        QXCreateConstituentListRequest(Handle(), ConstituentListOptionChain, empty.data(), &OnConstituents);
    EXPECT_EQ(id, 1u);
    Expected expected(241);
    expected.U64(0, id).U8(8, 3);  // an empty key leaves the key text all zero
    EXPECT_EQ(PayloadOf(id), expected.bytes);
}

// ---------------------------------------------------------------- every builder

struct BuilderCase {
    // The packet id, payload size and untyped callback that each build is expected to file.
    const char* name;
    PacketId packet;
    std::size_t size;
    void* callback;
    std::function<unsigned long long(unsigned long long session)> build;
};

std::vector<BuilderCase> AllBuilders() {
    // These are static so the lambdas that capture nothing can use them, and so key.data() stays
    // valid after this function returns. The lambdas that need s capture it by value.
    static _QXSYMBOL symbols[] = {Symbol("MSFT"), Symbol("IBM")};
    static const QXQuoteFieldType fields[] = {QXQuoteFieldType(1)};
    static const std::vector<unsigned short> key = Key("SPX");
    const _QXSYMBOL& s = symbols[0];
    return {
        {"movers snapshot", QuorvexProtocol::PacketMarketMoversDbRequest, 102, Untyped(&OnMoversDb),
         [](unsigned long long h) { return QXCreateMarketMoversDbRequest(h, symbols, 2, &OnMoversDb); }},
        {"holidays", QuorvexProtocol::PacketMarketHolidaysRequest, 12, Untyped(&OnHolidays),
         [](unsigned long long h) {
             return QXCreateMarketHolidaysRequest(h, 1, 2, QXExchangeType(3), QXCountryType(4), &OnHolidays);
         }},
        {"ticks, time", QuorvexProtocol::PacketTickHistoryRequest, 109, Untyped(&OnTicks),
         [s](unsigned long long h) {
             return QXCreateTickHistoryDbRequest(h, s, true, true, kTime1, 5, QXCursorType(1), &OnTicks);
         }},
        {"ticks, offset", QuorvexProtocol::PacketTickHistoryOffsetRequest, 108, Untyped(&OnTicks),
         [s](unsigned long long h) { return QXCreateTickHistoryDbRequest(h, s, true, true, 5u, 0ULL, kTime1, &OnTicks); }},
        {"ticks, count", QuorvexProtocol::PacketTickHistoryRequest, 109, Untyped(&OnTicks),
         [s](unsigned long long h) { return QXCreateTickHistoryDbRequest(h, s, true, true, 5u, &OnTicks); }},
        {"ticks, range", QuorvexProtocol::PacketTickHistoryRequest, 109, Untyped(&OnTicks),
         [s](unsigned long long h) { return QXCreateTickHistoryDbRequest(h, s, true, true, kTime1, kTime2, &OnTicks); }},
        {"bars, time", QuorvexProtocol::PacketBarHistoryRequest, 110, Untyped(&OnBars),
         [s](unsigned long long h) {
             return QXCreateBarHistoryDbRequest(h, s, QXBarHistoryType(1), 5, kTime1, 5, QXCursorType(1), &OnBars);
         }},
        {"bars, count", QuorvexProtocol::PacketBarHistoryRequest, 110, Untyped(&OnBars),
         [s](unsigned long long h) { return QXCreateBarHistoryDbRequest(h, s, QXBarHistoryType(1), 5, 5, &OnBars); }},
        {"bars, range", QuorvexProtocol::PacketBarHistoryRequest, 110, Untyped(&OnBars),
         [s](unsigned long long h) {
             return QXCreateBarHistoryDbRequest(h, s, QXBarHistoryType(1), 5, kTime1, kTime2, &OnBars);
         }},
        {"sectors", QuorvexProtocol::PacketSectorListRequest, 44, Untyped(&OnSectors),
         [](unsigned long long h) { return QXCreateSectorListRequest(h, &OnSectors); }},
        {"quote stream", QuorvexProtocol::PacketQuoteStreamRequest, 39, Untyped(&OnQuoteStream),
         [](unsigned long long h) {
             return QXCreateQuoteStreamRequest(h, symbols, 2, StreamRequestSubscribe, &OnQuoteStream);
         }},
        {"quote db", QuorvexProtocol::PacketQuoteDbRequest, 42, Untyped(&OnQuoteDb),
         [](unsigned long long h) { return QXCreateQuoteDbRequest(h, symbols, 2, fields, 1, &OnQuoteDb); }},
        {"movers stream", QuorvexProtocol::PacketMarketMoversStreamRequest, 87, Untyped(&OnMoversStream),
         [s](unsigned long long h) {
             return QXCreateMarketMoversStreamRequest(h, s, StreamRequestSubscribe, &OnMoversStream);
         }},
        {"constituents", QuorvexProtocol::PacketConstituentListRequest, 241, Untyped(&OnConstituents),
         [](unsigned long long h) {
             return QXCreateConstituentListRequest(h, ConstituentListOptionChain, key.data(), &OnConstituents);
         }},
    };
}

TEST_F(RequestBuilders, EveryBuilderFilesAPlainRequestUnderConsecutiveIds) {
    unsigned long long expectedId = 1;  // a new session counts from 1
    // Ids run on across different builders, so all of them draw from one counter per session.
    // Every request is filed unencrypted with the callback it was given.
    for (const auto& c : AllBuilders()) {
        SCOPED_TRACE(c.name);
        const unsigned long long id = c.build(Handle());
        EXPECT_EQ(id, expectedId++);
        const Request request = Filed(id);
        EXPECT_EQ(request.m_packetId, c.packet);
        EXPECT_EQ(request.m_nRequestId, id);
        EXPECT_EQ(request.m_vecPayload.size(), c.size);
        EXPECT_EQ(request.m_pResponseCallback, c.callback);
        EXPECT_FALSE(request.m_bEncrypt);
    }
}

TEST_F(RequestBuilders, NullCallbackIsAccepted) {
    // A null callback still files a request, with no callback stored.
    const unsigned long long id = QXCreateSectorListRequest(Handle(), nullptr);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(Filed(id).m_pResponseCallback, nullptr);
}

TEST_F(RequestBuilders, NothingIsBuiltWhileTheLibraryIsNotInitialised) {
    // The library is shut down for this test only. Every builder must return 0 and file nothing.
    ASSERT_TRUE(QXShutdownAPI());
    for (const auto& c : AllBuilders()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.build(Handle()), 0u);
    }
    EXPECT_EQ(FiledCount(), 0u);
    ASSERT_TRUE(QXInitAPI());
    // The first build after initialising again gets id 1, which shows the refused builds took no
    // id.
    EXPECT_EQ(AllBuilders().front().build(Handle()), 1u);  // no id was taken
}

TEST_F(RequestBuilders, NoSessionGivesNoRequest) {
    for (const auto& c : AllBuilders()) {
        SCOPED_TRACE(c.name);
        // Handle 0 names no session, so every builder returns 0.
        EXPECT_EQ(c.build(0), 0u);
    }
}

// Builders run on many threads at once (callers and the receiving thread):
// no two requests may share an id, and none may be lost.
TEST_F(RequestBuilders, ConcurrentBuildersNeverShareAnId) {
    const int kThreads = 4, kPerThread = 200;
    std::vector<std::vector<unsigned long long>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) ids[t].push_back(QXCreateSectorListRequest(Handle(), &OnSectors));
        });
    for (auto& thread : threads) thread.join();
    // The checks below require 800 distinct ids, none of them zero, all filed, with 800 the
    // largest. 800 distinct positive ids no larger than 800 must be exactly 1 to 800, so no id was
    // skipped or repeated.
    std::set<unsigned long long> distinct;
    for (const auto& list : ids) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), std::size_t(kThreads * kPerThread));
    EXPECT_EQ(distinct.count(0), 0u);
    EXPECT_EQ(FiledCount(), std::size_t(kThreads * kPerThread));
    EXPECT_EQ(*distinct.rbegin(), std::size_t(kThreads * kPerThread));
}

}  // namespace
