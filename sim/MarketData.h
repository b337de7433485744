// The simulated market: deterministic synthetic data for every request. The
// same request gives the same answer. Prices come from a seeded random walk
// per symbol, so the stream pushes can draw from the same walk later.
#ifndef QUORVEX_SIM_MARKET_DATA_H
#define QUORVEX_SIM_MARKET_DATA_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "SimCalendar.h"

namespace sim {

class MarketModel;

struct OutgoingPacket {
    std::uint16_t packetId;
    std::vector<unsigned char> payload;
};

// What the simulated service's codes mean. The library passes them through.
namespace service {
// Response types. Rejected: the request was read but not served (a parameter
// out of its range, an unreadable time, or more than the caps below).
const unsigned char kResponseTypeOk = 1;
const unsigned char kResponseTypeRejected = 2;
// Symbol status: 1 data follow; 2 the symbol is not known (or has no data).
const unsigned char kSymbolStatusOk = 1;
const unsigned char kSymbolStatusUnknown = 2;

// Bar history types (byte 22 of packet 3).
//   0 intraday: bars of the request's intraday minutes (0 counts as 1), cut
//     from 09:30 within the session 09:30-16:00 (the last bar of a day may be
//     shorter); a bar is dated by its first minute.
//   1 daily: one bar per trading day, dated by the day at 00:00.
//   2 weekly: Monday to Friday, dated by the Monday at 00:00.
// The request's form follows from its fields: a begin and an end time give a
// range (bars that start within it; daily and weekly ranges compare dates);
// a time alone gives up to `count` bars from that time, backwards (cursor
// 0: the bars that start at or before it) or forwards (cursor 1: at or
// after it); no time gives the last `count` bars. Bars are oldest first.
const unsigned char kHistoryIntraday = 0;
const unsigned char kHistoryDaily = 1;
const unsigned char kHistoryWeekly = 2;
const unsigned char kCursorBackward = 0;
const unsigned char kCursorForward = 1;
// A range or a forward request returns the first bars/ticks up to the cap;
// a backward or count request the latest.
const std::uint32_t kMaxBars = 5000;
const std::uint32_t kMaxTicks = 10000;

// Quote-db fields (the field ids of packet 12) and the data type of each.
// Fields that do not apply to a symbol (the bid of an index, shares of a
// currency) and unknown ids come back with field status 0, data type 0.
enum QuoteField : std::uint16_t {
    FieldLastPrice = 1,             // 7 price: close of the last session
    FieldBid = 2,                   // 7 price: last quote of the session
    FieldAsk = 3,                   // 7 price
    FieldBidSize = 4,               // 3 u32
    FieldAskSize = 5,               // 3 u32
    FieldVolume = 6,                // 4 u64: the session's traded volume
    FieldDescription = 7,           // 8 8-bit text
    FieldWideDescription = 8,       // 9 16-bit text
    FieldLastTradeTime = 9,         // 10 time of the last trade (last quote for currencies)
    FieldPercentChange = 10,        // 11 double: change on the previous close, in percent
    FieldExchange = 11,             // 1 char: listing exchange code
    FieldIdentifier = 12,           // 2 bytes: the 9-byte security identifier
    FieldNetChange = 13,            // 5 i32: change on the previous close, in price mantissa units
    FieldSharesOrOpenInterest = 14, // 6 i64: shares outstanding (stocks), open interest (options)
    FieldOpen = 15,                 // 7 price
    FieldHigh = 16,                 // 7 price
    FieldLow = 17,                  // 7 price
    FieldPreviousClose = 18,        // 7 price
    FieldLastSize = 19,             // 3 u32: size of the last trade
};
// Requests above these are rejected rather than answered with megabytes.
const std::uint32_t kMaxQuoteDbSymbols = 500;
const std::uint32_t kMaxQuoteDbItems = 50000;  // symbols x fields
const std::uint32_t kMaxMoversLists = 16;

// Constituent list types (byte 8 of packet 25); others give no symbols.
const unsigned char kListIndexMembers = 1;  // key: an index symbol
const unsigned char kListOptionChain = 3;   // key: a stock symbol
// Option chains: the next three monthly expiries (third Fridays after the
// anchor day), five strikes at or below the last price and five above, calls
// and puts.
const unsigned kChainExpiries = 3;
const unsigned kChainStrikesEachSide = 5;

// Market holidays: the closures of the year after the anchor day. code1 is
// the exchange asked for ('N' when 0), code2 the country ('U' when 0),
// code3 'C' for a full closure (00:00 to 23:59:59.999) or 'E' for an early
// close (13:00 to 23:59:59.999).
const unsigned char kHolidayDefaultExchange = 'N';
const unsigned char kHolidayDefaultCountry = 'U';
const unsigned char kHolidayClosed = 'C';
const unsigned char kHolidayEarlyClose = 'E';

// Tick history from an offset (packet 27): the offset indexes the day's whole
// tick sequence, trades and quotes together, from 0; a page holds up to 100
// selected ticks, and nextOffset is the index of the next selected tick, or
// all ones when the day holds no more.
const std::uint64_t kNoMoreTicks = ~0ULL;
}  // namespace service

class MarketData {
public:
    // Anchors the market on the last weekday before today (UTC).
    MarketData();
    // Anchors the market on the given day (a weekend moves back to Friday).
    explicit MarketData(const CivilDate& anchorDay);
    ~MarketData();

    // Answers one request packet (a data request id: 3, 5, 7, 9, 12, 14, 19,
    // 23, 25, 27). Unknown ids and malformed payloads give no answer or an
    // answer with a failure response type, never a crash. Thread-safe.
    std::vector<OutgoingPacket> Answer(std::uint16_t packetId, const unsigned char* payload,
                                       std::size_t length) const;

    // The walk behind every answer, for the stream pushes.
    const MarketModel& Model() const { return *m_model; }

private:
    std::shared_ptr<const MarketModel> m_model;
};

}  // namespace sim

#endif
