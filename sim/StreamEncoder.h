// The service side of the compact trade and quote updates: writes what a
// client's stream decoder reads (layout and tables in StreamWireFormat.h).
// Pure functions; appending to a caller's buffer so that a batch of updates
// costs no allocation per update.
#ifndef QUORVEX_SIM_STREAM_ENCODER_H
#define QUORVEX_SIM_STREAM_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "RivuzoVavev.h"

namespace sim {

// The complete state of a symbol's trade or quote; an update sends the
// fields whose mask bits are set. Prices are wire mantissas and codes.
struct StreamTrade {
    std::uint32_t flags = 0;
    unsigned char exchange = 0;
    std::uint32_t price = 0;
    unsigned char priceCode = 0;
    std::uint64_t size = 0;               // sent whole; the client keeps the low 32 bits
    unsigned char conditions[4] = {0, 0, 0, 0};
};

struct StreamQuote {
    unsigned char condition = 0;
    unsigned char bidExchange = 0, askExchange = 0;
    std::uint32_t bid = 0, ask = 0;
    unsigned char bidPriceCode = 0, askPriceCode = 0;
    std::uint64_t bidSize = 0, askSize = 0;
};

// Time of an update: an absolute packed time, or milliseconds (below 2^30)
// to add to the time the client holds.
struct StreamTime {
    bool absolute;
    std::uint64_t value;
    static StreamTime Absolute(std::uint64_t packed) { return StreamTime{true, packed}; }
    static StreamTime Relative(std::uint32_t milliseconds) { return StreamTime{false, milliseconds}; }
};

class StreamEncoder {
public:
    // The header word and the L symbol bytes that make a client decode
    // exactly `symbol`, shortest first (what follows the mask byte of every
    // update of the symbol; compute it once per symbol). False when no
    // header decodes to those 14 bytes: a country 'C' or a country byte 0,
    // 1 or 2 force the exchange byte, and a country 0 forces a blank.
    static bool EncodeSymbol(const RivuzoVavev::_SYMBOL& symbol, std::vector<unsigned char>& headerAndSymbol);

    // (value << 2) | tag in the narrowest width that holds the value (up to
    // 62 bits; wider values lose their top bits).
    static void AppendNumber(std::vector<unsigned char>& out, std::uint64_t value);
    static void AppendNumber(std::vector<unsigned char>& out, std::uint64_t value, unsigned int widthTag);
    static void AppendPrice(std::vector<unsigned char>& out, unsigned char precisionCode, std::uint32_t mantissa);
    static void AppendTime(std::vector<unsigned char>& out, const StreamTime& time);

    // One whole update payload appended to `out`. `encodedSymbol` comes from
    // EncodeSymbol. Each field whose bit is set is written, in bit order;
    // bits that carry no field are sent as given.
    static void AppendTrade(std::vector<unsigned char>& out, const std::vector<unsigned char>& encodedSymbol,
                            unsigned char fieldMask, const StreamTime& time, const StreamTrade& trade);
    static void AppendQuote(std::vector<unsigned char>& out, const std::vector<unsigned char>& encodedSymbol,
                            unsigned char fieldMask, const StreamTime& time, const StreamQuote& quote);

    // The mask bits of the fields that differ between two states. Changed
    // trade conditions go under 0x10 alone when conditions 1-3 are 0, else
    // under 0x20. The first update of a symbol sends every field
    // (CompactUpdate::TradeBit::kCarried less kCondition, QuoteBit::kCarried).
    static unsigned char ChangedTradeFields(const StreamTrade& before, const StreamTrade& after);
    static unsigned char ChangedQuoteFields(const StreamQuote& before, const StreamQuote& after);
};

}  // namespace sim

#endif
