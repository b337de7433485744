/*
 * Fills response payload bytes: Grow extends the vector with zeros and hands back an offset, and
 * the Put helpers write a price, a symbol or padded text at a given pointer. AppendTickRecord
 * combines them into one trade or quote record, stamped with the day number and millisecond of day
 * packed by PackTime.
 */
#include "SimPayload.h"

#include <cstring>

#include "WireFormat.h"

namespace sim {

using namespace QuorvexProtocol;

std::size_t Grow(std::vector<unsigned char>& out, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + n, 0);
    return at;
}

// A price takes five bytes: the 32-bit mantissa written by PutU32 at `at`, then the precision code
// at at[4].
void PutPrice(unsigned char* at, std::uint32_t mantissa, unsigned char precisionCode) {
    PutU32(at, mantissa);
    at[4] = precisionCode;
}

void PutSymbol(unsigned char* at, const RivuzoVavev::_SYMBOL& symbol) {
    std::memcpy(at, &symbol, kWireSymbolSize);
}

void PutText(unsigned char* at, std::size_t capacity, const std::string& text) {
    std::memset(at, 0, capacity);
    std::memcpy(at, text.data(), text.size() < capacity ? text.size() : capacity);
}

void AppendTickRecord(std::vector<unsigned char>& out, const Tick& tick, std::int64_t dayNumber,
                      unsigned char precisionCode) {
    using namespace TickRecord;
    const std::uint64_t time = PackTime(dayNumber, tick.msOfDay);
    if (tick.isTrade) {
        // The pointer is taken only after Grow returns, because resizing may move the vector's
        // storage and leave an earlier pointer dangling.
        unsigned char* p = &out[Grow(out, kTradeSize)];
        p[kKindOffset] = kKindTrade;
        p[kTradeExchangeOffset] = tick.exchange;
        PutPrice(p + kTradePriceOffset, tick.price, precisionCode);
        PutU32(p + kTradeSizeOffset, tick.size);
        PutU64(p + kTradeTimeOffset, time);
    } else {
        unsigned char* p = &out[Grow(out, kQuoteSize)];
        p[kKindOffset] = kKindQuote;
        p[kQuoteBidExchangeOffset] = tick.bidExchange;
        p[kQuoteAskExchangeOffset] = tick.askExchange;
        PutPrice(p + kQuoteBidPriceOffset, tick.bid, precisionCode);
        PutPrice(p + kQuoteAskPriceOffset, tick.ask, precisionCode);
        PutU32(p + kQuoteBidSizeOffset, tick.bidSize);
        PutU32(p + kQuoteAskSizeOffset, tick.askSize);
        PutU64(p + kQuoteTimeOffset, time);
    }
}

}  // namespace sim
