/*
 * Writes the compact trade and quote update payloads that a client's stream decoder reads.
 * EncodeSymbol finds, once per symbol, a 16-bit header word and the shortest prefix L of the raw
 * symbol bytes that together decode to that symbol. AppendTrade and AppendQuote then write a mask
 * byte, that encoded symbol, a time and each masked field, using AppendNumber's width-tagged
 * integers for sizes, prices and times. ChangedTradeFields and ChangedQuoteFields derive the mask
 * from two successive states of a symbol. No state is kept between calls; each function only
 * appends to or reads its arguments.
 */
#include "StreamEncoder.h"

#include <cstring>

#include "WireFormat.h"

namespace sim {

namespace qp = QuorvexProtocol;
namespace cu = QuorvexProtocol::CompactUpdate;

namespace {

const unsigned int kUnchangedTypeIndex = static_cast<unsigned int>(cu::kSymbolTypeCount);  // 5
const unsigned int kBeyondEveryExchangeTable = cu::kExchangeIndexMask;                       // 31
// Each is an L value: a larger L copies more leading bytes of the raw symbol verbatim, so a byte
// the header cannot express is carried by raising L to at least that constant.
const std::size_t kThroughType = 12, kThroughExchange = 13, kThroughCountry = 14;  // L that copies up to that byte

template <std::size_t N>
bool IndexIn(const unsigned char (&table)[N], unsigned char value, unsigned int& index) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i] == value) {
            index = static_cast<unsigned int>(i);
            return true;
        }
    }
    return false;
}

std::size_t Max(std::size_t a, std::size_t b) { return a > b ? a : b; }

}  // namespace

bool StreamEncoder::EncodeSymbol(const RivuzoVavev::_SYMBOL& symbol, std::vector<unsigned char>& headerAndSymbol) {
    // Shortest L that carries every non-zero text byte; the decoder starts
    // from zeros. Bytes the tables cannot give must be copied (L grows).
    std::size_t length = 0;
    // For example, text "QRVX" followed by NULs gives L = 4; a NUL lying between non-zero bytes is
    // still copied.
    for (std::size_t i = 0; i < sizeof(symbol.symbol); ++i) {
        if (symbol.symbol[i] != 0) length = i + 1;
    }
    unsigned int typeIndex = 0;
    // A type missing from the table keeps the decoder's zero, so only a non-zero type forces the
    // copy through the type byte.
    if (!IndexIn(cu::kSymbolTypes, symbol.symbolType, typeIndex)) {
        typeIndex = kUnchangedTypeIndex;
        if (symbol.symbolType != 0) length = Max(length, kThroughType);
    }
    // A zero exchange needs no copy for the same reason, so exchangeCopied is 0 and Max leaves L
    // alone.
    const std::size_t exchangeCopied = symbol.exchangeType != 0 ? kThroughExchange : 0;
    unsigned int countryIndex = 0, exchangeIndex = 0;
    switch (symbol.countryType) {
    case cu::kCountryUnitedStates: {
        countryIndex = cu::kCountryIndexUnitedStates;
        // Options and other US symbols look up their exchange in different tables; a miss sets the
        // index beyond both tables and relies on the copied byte instead.
        const bool found = symbol.symbolType == cu::kOptionSymbolType
                               ? IndexIn(cu::kOptionExchanges, symbol.exchangeType, exchangeIndex)
                               : IndexIn(cu::kGeneralExchanges, symbol.exchangeType, exchangeIndex);
        if (!found) {
            exchangeIndex = kBeyondEveryExchangeTable;
            length = Max(length, exchangeCopied);
        }
        break;
    }
    case cu::kCountryInternational:
        countryIndex = cu::kCountryIndexInternational;
        if (symbol.exchangeType != cu::kInternationalExchange) {
            exchangeIndex = 1;  // any index but 0 keeps the copied byte
            length = Max(length, exchangeCopied);
        }
        break;
    case cu::kCountryCanada:
        countryIndex = cu::kCountryIndexCanada;
        // Canadian symbols take only the blank exchange; any other cannot be encoded, and the
        // caller gets false.
        if (symbol.exchangeType != cu::kBlankExchange) return false;
        break;
    default:
        // The country byte is copied and then picks the exchange rule itself.
        countryIndex = cu::kCountryIndexUnchanged;
        // Assignment rather than Max is enough because kThroughCountry exceeds kThroughType and
        // kThroughExchange, so it already covers those copies.
        if (symbol.countryType != 0) length = kThroughCountry;
        // For these country bytes the decoder's exchange comes from kExchangeByCountryByte, so a
        // different exchange cannot be expressed. Above the table, the exchange byte is copied
        // when non-zero. A country of 0 leaves L as it is but is still checked against the table's
        // first entry.
        if (symbol.countryType < cu::kExchangeByCountryByteCount) {
            if (symbol.exchangeType != cu::kExchangeByCountryByte[symbol.countryType]) return false;
        } else {
            length = Max(length, exchangeCopied);
        }
        break;
    }
    // The output is the 2-byte header followed by the first L bytes of the struct as laid out in
    // memory; for example, L = 4 gives 6 bytes.
    headerAndSymbol.resize(2 + length);
    qp::PutU16(headerAndSymbol.data(),
               cu::HeaderWord(static_cast<unsigned int>(length), countryIndex, exchangeIndex, typeIndex));
    unsigned char wire[sizeof(RivuzoVavev::_SYMBOL)];
    std::memcpy(wire, &symbol, sizeof(wire));
    if (length > 0) std::memcpy(headerAndSymbol.data() + 2, wire, length);
    return true;
}

void StreamEncoder::AppendNumber(std::vector<unsigned char>& out, std::uint64_t value) {
    unsigned int tag = cu::kWidthTag62Bit;
    // Tries each width tag from the narrowest upward and takes the first whose value bits hold the
    // value; for example, 100 misses the 6-bit tag and takes the 14-bit one. Values that fit none
    // fall to the 62-bit tag.
    for (unsigned int t = cu::kWidthTag6Bit; t < cu::kWidthTag62Bit; ++t) {
        if (value < (1ULL << cu::kNumberValueBits[t])) {
            tag = t;
            break;
        }
    }
    AppendNumber(out, value, tag);
}

void StreamEncoder::AppendNumber(std::vector<unsigned char>& out, std::uint64_t value, unsigned int widthTag) {
    // Only the tag bits survive, so the lookup in kNumberWidths stays among the defined tags.
    widthTag &= cu::kWidthTagMask;
    // The tag sits in the low bits under the shifted value; for example, value 5 gives 5 <<
    // kWidthTagBits | tag. The word goes out least significant byte first, kNumberWidths[tag]
    // bytes long, and higher bits are lost.
    const std::uint64_t word = (value << cu::kWidthTagBits) | widthTag;
    for (std::size_t i = 0; i < cu::kNumberWidths[widthTag]; ++i) out.push_back(static_cast<unsigned char>(word >> (8 * i)));
}

void StreamEncoder::AppendPrice(std::vector<unsigned char>& out, unsigned char precisionCode, std::uint32_t mantissa) {
    // The precision code byte comes first, then the mantissa in its narrowest width.
    out.push_back(precisionCode);
    AppendNumber(out, mantissa);
}

void StreamEncoder::AppendTime(std::vector<unsigned char>& out, const StreamTime& time) {
    if (time.absolute) {
        // Absolute times always take their own tag, whatever their size.
        AppendNumber(out, time.value, cu::kAbsoluteTimeTag);
        return;
    }
    // Relative times never take the absolute width; the caller keeps them
    // below 2^30 ms, and wider ones would lose their top bits here.
    unsigned int tag = cu::kWidthTag30Bit;
    // For example, 40 ms fits the 6-bit tag, 1000 ms the 14-bit one, and 100000 ms takes the
    // 30-bit tag.
    if (time.value < (1ULL << cu::kNumberValueBits[cu::kWidthTag6Bit])) {
        tag = cu::kWidthTag6Bit;
    } else if (time.value < (1ULL << cu::kNumberValueBits[cu::kWidthTag14Bit])) {
        tag = cu::kWidthTag14Bit;
    }
    AppendNumber(out, time.value, tag);
}

void StreamEncoder::AppendTrade(std::vector<unsigned char>& out, const std::vector<unsigned char>& encodedSymbol,
                                unsigned char fieldMask, const StreamTime& time, const StreamTrade& trade) {
    namespace bit = cu::TradeBit;
    // Layout is the mask, the encoded symbol, the time, then each masked field in the order of its
    // bit.
    out.push_back(fieldMask);
    out.insert(out.end(), encodedSymbol.begin(), encodedSymbol.end());
    AppendTime(out, time);
    if (fieldMask & bit::kFlags) {
        // Flags go out as a fixed-size PutU32 field rather than as a width-tagged number.
        unsigned char flags[cu::kTradeFlagsSize];
        qp::PutU32(flags, trade.flags);
        out.insert(out.end(), flags, flags + sizeof(flags));
    }
    if (fieldMask & bit::kExchange) out.push_back(trade.exchange);
    if (fieldMask & bit::kPrice) AppendPrice(out, trade.priceCode, trade.price);
    if (fieldMask & bit::kSize) AppendNumber(out, trade.size);
    // kCondition carries only the first condition byte and kConditions carries all of them; when
    // both bits are set, both are written.
    if (fieldMask & bit::kCondition) out.push_back(trade.conditions[0]);
    if (fieldMask & bit::kConditions) out.insert(out.end(), trade.conditions, trade.conditions + cu::kTradeConditionCount);
}

void StreamEncoder::AppendQuote(std::vector<unsigned char>& out, const std::vector<unsigned char>& encodedSymbol,
                                unsigned char fieldMask, const StreamTime& time, const StreamQuote& quote) {
    namespace bit = cu::QuoteBit;
    out.push_back(fieldMask);
    out.insert(out.end(), encodedSymbol.begin(), encodedSymbol.end());
    AppendTime(out, time);
    // Conditions and exchanges are single raw bytes, while prices and sizes use the tagged forms.
    if (fieldMask & bit::kCondition) out.push_back(quote.condition);
    if (fieldMask & bit::kBidExchange) out.push_back(quote.bidExchange);
    if (fieldMask & bit::kAskExchange) out.push_back(quote.askExchange);
    if (fieldMask & bit::kBidPrice) AppendPrice(out, quote.bidPriceCode, quote.bid);
    if (fieldMask & bit::kAskPrice) AppendPrice(out, quote.askPriceCode, quote.ask);
    if (fieldMask & bit::kBidSize) AppendNumber(out, quote.bidSize);
    if (fieldMask & bit::kAskSize) AppendNumber(out, quote.askSize);
}

unsigned char StreamEncoder::ChangedTradeFields(const StreamTrade& before, const StreamTrade& after) {
    namespace bit = cu::TradeBit;
    unsigned char mask = 0;
    if (before.flags != after.flags) mask |= bit::kFlags;
    if (before.exchange != after.exchange) mask |= bit::kExchange;
    // A price counts as changed when either its mantissa or its precision code differs, because
    // AppendPrice sends both together.
    if (before.price != after.price || before.priceCode != after.priceCode) mask |= bit::kPrice;
    // The client keeps 32 bits of a size.
    if (static_cast<std::uint32_t>(before.size) != static_cast<std::uint32_t>(after.size)) mask |= bit::kSize;
    if (std::memcmp(before.conditions, after.conditions, sizeof(after.conditions)) != 0) {
        // For example, new conditions {'A',0,0,0} give kCondition and one byte, while
        // {'A','B',0,0} give kConditions and every byte. Only the new state decides which bit is
        // used.
        const bool firstOnly = after.conditions[1] == 0 && after.conditions[2] == 0 && after.conditions[3] == 0;
        mask |= firstOnly ? bit::kCondition : bit::kConditions;
    }
    return mask;
}

unsigned char StreamEncoder::ChangedQuoteFields(const StreamQuote& before, const StreamQuote& after) {
    namespace bit = cu::QuoteBit;
    unsigned char mask = 0;
    if (before.condition != after.condition) mask |= bit::kCondition;
    if (before.bidExchange != after.bidExchange) mask |= bit::kBidExchange;
    if (before.askExchange != after.askExchange) mask |= bit::kAskExchange;
    if (before.bid != after.bid || before.bidPriceCode != after.bidPriceCode) mask |= bit::kBidPrice;
    if (before.ask != after.ask || before.askPriceCode != after.askPriceCode) mask |= bit::kAskPrice;
    // Sizes compare on their low 32 bits, as for trades, so 2^32 and 0 count as equal.
    if (static_cast<std::uint32_t>(before.bidSize) != static_cast<std::uint32_t>(after.bidSize)) mask |= bit::kBidSize;
    if (static_cast<std::uint32_t>(before.askSize) != static_cast<std::uint32_t>(after.askSize)) mask |= bit::kAskSize;
    return mask;
}

}  // namespace sim
