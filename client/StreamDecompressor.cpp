/*
 * Decodes compact stream updates and merges them into a symbol's cached trade or quote record. A
 * caller first reads the header with ReadHeader, which yields the field mask, the symbol, the time
 * and the header's byte length. It then passes that header to Complete or ApplyUpdate, which read
 * the flagged fields starting at that length. Every read goes through one UpdateCursor, so a cut
 * payload leaves it failed and each later read returns zero. Fields are applied to a copy of the
 * cached record, and only a fully read update replaces the record and sets its time.
 */
#include "StreamDecompressor.h"

#include <cstring>

#include "Helpers.h"
#include "WireFormat.h"

namespace qp = QuorvexProtocol;
namespace cu = QuorvexProtocol::CompactUpdate;

namespace {

// Reads an update front to back. Every step goes through Take, the one
// bounds check; once a step fails the cursor stays failed.
class UpdateCursor {
public:
    // A null buffer counts as empty, so any read that needs a byte fails instead of touching it.
    UpdateCursor(const unsigned char* data, std::size_t size, std::size_t position = 0)
        : m_data(data), m_size(data ? size : 0), m_position(position) {}

    bool Ok() const { return m_bOk; }
    std::size_t Position() const { return m_position; }

    const unsigned char* Take(std::size_t n) {
        // Comparing n with the room left, rather than adding it to the position, keeps a huge n
        // from wrapping past the size; the first test covers a start position beyond the end.
        if (!m_bOk || m_position > m_size || n > m_size - m_position) {
            m_bOk = false;
            return nullptr;
        }
        const unsigned char* at = m_data + m_position;
        m_position += n;
        return at;
    }
    unsigned char Byte() {
        const unsigned char* at = Take(1);
        return at ? *at : 0;
    }
    std::uint16_t U16() {
        const unsigned char* at = Take(2);
        return at ? qp::GetU16(at) : 0;
    }
    std::uint32_t U32() {
        const unsigned char* at = Take(4);
        return at ? qp::GetU32(at) : 0;
    }
    // The low bits of the first byte are a width tag that picks how many bytes the number spans.
    // Those bytes form a little-endian word whose tag bits are then shifted off. The first byte is
    // checked here because it is peeked before Take runs.
    unsigned long long Number(StreamDecompressor::NumericType* type = nullptr) {
        if (!m_bOk || m_position >= m_size) {
            m_bOk = false;
            return 0;
        }
        const unsigned int tag = m_data[m_position] & cu::kWidthTagMask;
        const unsigned char* at = Take(cu::kNumberWidths[tag]);
        if (!at) return 0;
        unsigned long long word = 0;
        for (std::size_t i = 0; i < cu::kNumberWidths[tag]; ++i) word |= static_cast<unsigned long long>(at[i]) << (8 * i);
        if (type) *type = static_cast<StreamDecompressor::NumericType>(tag);
        return word >> cu::kWidthTagBits;
    }
    // The code byte comes first and sets both the scaling of the mantissa and the reported
    // precision.
    _QXPRICE Price() {
        const unsigned char code = Byte();
        const unsigned int mantissa = static_cast<unsigned int>(Number());  // low 32 bits
        _QXPRICE price;
        price.price = RivuzoVavev::Price::ToDouble(mantissa, code);
        price.precision = Helpers::RivuzoVavevPrecisionToQXPrecision(code);
        return price;
    }

private:
    const unsigned char* m_data;
    std::size_t m_size;
    std::size_t m_position;
    bool m_bOk = true;
};

// An index past the table keeps the symbol's current type, so an unknown index changes nothing.
unsigned char SymbolTypeFor(unsigned int index, unsigned char current) {
    return index < cu::kSymbolTypeCount ? cu::kSymbolTypes[index] : current;
}

// Country index 0: the option table for options, the general table else.
unsigned char UnitedStatesExchange(unsigned char symbolType, unsigned int index, unsigned char current) {
    // An exchange index past the chosen table keeps the current exchange.
    if (symbolType == cu::kOptionSymbolType) return index < cu::kOptionExchangeCount ? cu::kOptionExchanges[index] : current;
    return index < cu::kGeneralExchangeCount ? cu::kGeneralExchanges[index] : current;
}

// Country index 1.
unsigned char InternationalExchange(unsigned int index, unsigned char current) {
    return index == 0 ? cu::kInternationalExchange : current;
}

// Country indexes 3-7: the country byte keeps its value and chooses the rule.
unsigned char ExchangeByCountryByte(const RivuzoVavev::_SYMBOL& symbol, unsigned int index) {
    // The named countries reuse their own rules. Any other country byte below the table's size
    // looks its exchange up there, and then the index is ignored.
    switch (symbol.countryType) {
    case cu::kCountryUnitedStates: return UnitedStatesExchange(symbol.symbolType, index, symbol.exchangeType);
    case cu::kCountryInternational: return InternationalExchange(index, symbol.exchangeType);
    case cu::kCountryCanada: return cu::kBlankExchange;
    default: break;
    }
    if (symbol.countryType < cu::kExchangeByCountryByteCount) return cu::kExchangeByCountryByte[symbol.countryType];
    return symbol.exchangeType;
}

// The word packs three indexes. The type is set first because the United States exchange rule
// depends on it. Only the three named country indexes set the country byte; any other keeps the
// byte already in the symbol.
void ApplySymbolTables(std::uint16_t word, RivuzoVavev::_SYMBOL& symbol) {
    const unsigned int typeIndex = (word >> cu::kSymbolTypeIndexShift) & cu::kSymbolTypeIndexMask;
    const unsigned int countryIndex = (word >> cu::kCountryIndexShift) & cu::kCountryIndexMask;
    const unsigned int exchangeIndex = (word >> cu::kExchangeIndexShift) & cu::kExchangeIndexMask;
    symbol.symbolType = SymbolTypeFor(typeIndex, symbol.symbolType);
    switch (countryIndex) {
    case cu::kCountryIndexUnitedStates:
        symbol.countryType = cu::kCountryUnitedStates;
        symbol.exchangeType = UnitedStatesExchange(symbol.symbolType, exchangeIndex, symbol.exchangeType);
        break;
    case cu::kCountryIndexInternational:
        symbol.countryType = cu::kCountryInternational;
        symbol.exchangeType = InternationalExchange(exchangeIndex, symbol.exchangeType);
        break;
    case cu::kCountryIndexCanada:
        symbol.countryType = cu::kCountryCanada;
        symbol.exchangeType = cu::kBlankExchange;
        break;
    default:
        symbol.exchangeType = ExchangeByCountryByte(symbol, exchangeIndex);
        break;
    }
}

// Reads the header into the outputs through the cursor; the outputs are
// written only when the whole header is there.
bool ReadHeaderAt(UpdateCursor& in, RivuzoVavev::_SYMBOL& symbol, unsigned long long& timeValue,
                  StreamDecompressor::NumericType& timeType, unsigned char& fieldMask) {
    // Fields are read in wire order and checked once at the end. This works because a failed
    // cursor keeps failing and returns zeros, so a failed U16 gives a length of zero.
    const unsigned char mask = in.Byte();
    const std::uint16_t word = in.U16();
    const std::size_t length = (word >> cu::kSymbolLengthShift) & cu::kSymbolLengthMask;
    // Bounds the copy into the symbol's leading bytes below.
    if (length > cu::kMaxSymbolLength) return false;
    const unsigned char* bytes = in.Take(length);
    StreamDecompressor::NumericType type = StreamDecompressor::NumericType6Bit;
    const unsigned long long value = in.Number(&type);
    if (!in.Ok()) return false;
    // The symbol bytes overwrite only the start of the structure, through a byte buffer. The rest
    // keeps the caller's values until the tables set the type, country and exchange.
    unsigned char wire[sizeof(RivuzoVavev::_SYMBOL)];
    std::memcpy(wire, &symbol, sizeof(wire));
    if (length > 0) std::memcpy(wire, bytes, length);
    std::memcpy(&symbol, wire, sizeof(wire));
    ApplySymbolTables(word, symbol);
    timeValue = value;
    timeType = type;
    fieldMask = mask;
    return true;
}

// A 62-bit time is absolute. Any narrower width is a millisecond offset added to the time of day
// already in the record, which is zero in a fresh cache.
void ApplyTime(const StreamDecompressor::UpdateHeader& header, _QXTIME& time) {
    if (header.timeType == StreamDecompressor::NumericType62Bit) {
        time = Helpers::Int64ToQXTime(header.timeValue);
    } else {
        StreamDecompressor::AddMillisToSystemTime(static_cast<unsigned int>(header.timeValue), time);
    }
}

// The last step of both update kinds: a whole update gets its time and
// replaces the cached record; a cut one leaves the cache as it was.
template <typename Record>
bool CommitUpdate(const UpdateCursor& in, const StreamDecompressor::UpdateHeader& header, Record& next,
                  Record& record) {
    if (!in.Ok()) return false;
    _QXTIME time = next.dateTime;  // the packed record's field is read and written by value
    ApplyTime(header, time);
    next.dateTime = time;
    record = next;
    return true;
}

}  // namespace

// Returns the bytes consumed, or 0 with the outputs untouched when the number runs past size.
unsigned int StreamDecompressor::BytesToNumber(const unsigned char* data, std::size_t size, unsigned long long& value,
                                               NumericType* type) {
    UpdateCursor in(data, size);
    NumericType tag = NumericType6Bit;
    const unsigned long long read = in.Number(&tag);
    if (!in.Ok()) return 0;
    value = read;
    if (type) *type = tag;
    return static_cast<unsigned int>(in.Position());
}

// Same contract for a price: a code byte plus a tagged mantissa.
unsigned int StreamDecompressor::BytesToPrice(const unsigned char* data, std::size_t size, _QXPRICE& price) {
    UpdateCursor in(data, size);
    const _QXPRICE read = in.Price();
    if (!in.Ok()) return 0;
    price = read;
    return static_cast<unsigned int>(in.Position());
}

unsigned int StreamDecompressor::BytesToHeader(const unsigned char* payload, std::size_t size,
                                               RivuzoVavev::_SYMBOL& symbol, unsigned long long& timeValue,
                                               NumericType& timeType, unsigned char& fieldMask) {
    UpdateCursor in(payload, size);
    if (!ReadHeaderAt(in, symbol, timeValue, timeType, fieldMask)) return 0;
    return static_cast<unsigned int>(in.Position());
}

// The header is zeroed first, so symbol bytes past the decoded length and any table field left
// unset read as zero. length becomes the offset where the update's fields start.
bool StreamDecompressor::ReadHeader(const unsigned char* payload, std::size_t size, UpdateHeader& header) {
    UpdateHeader read;
    std::memset(&read, 0, sizeof(read));
    UpdateCursor in(payload, size);
    if (!ReadHeaderAt(in, read.symbol, read.timeValue, read.timeType, read.fieldMask)) return false;
    read.length = static_cast<unsigned int>(in.Position());
    header = read;
    return true;
}

// Example: 10:59:59.900 plus 250 ms gives n = 39600150, which splits into 11:00:00.150. Only
// time-of-day fields change: the date is untouched and the hour is not taken modulo 24, so a sum
// past midnight gives an hour of 24 or more.
_QXTIME& StreamDecompressor::AddMillisToSystemTime(unsigned int milliseconds, _QXTIME& time) {
    const unsigned int kMsPerSecond = 1000, kMsPerMinute = 60000, kMsPerHour = 3600000;
    const unsigned int n = (time.hour * 3600u + time.minute * 60u + time.second) * kMsPerSecond + time.milliseconds +
                           milliseconds;
    time.hour = static_cast<unsigned short>(n / kMsPerHour);
    time.minute = static_cast<unsigned short>(n % kMsPerHour / kMsPerMinute);
    time.second = static_cast<unsigned short>(n % kMsPerMinute / kMsPerSecond);
    time.milliseconds = static_cast<unsigned short>(n % kMsPerSecond);
    return time;
}

bool StreamDecompressor::ApplyUpdate(const UpdateHeader& header, const unsigned char* payload, std::size_t size,
                                     _QXQUOTESTREAM_TRADE_UPDATE& record) {
    namespace bit = cu::TradeBit;
    // Fields follow the mask bits in this fixed order, and absent ones keep the values copied from
    // the cache.
    _QXQUOTESTREAM_TRADE_UPDATE next = record;
    UpdateCursor in(payload, size, header.length);
    const unsigned char mask = header.fieldMask;
    if (mask & bit::kFlags) next.flags = in.U32();
    if (mask & bit::kExchange) next.lastExchange = in.Byte();
    if (mask & bit::kPrice) next.lastPrice = in.Price();
    if (mask & bit::kSize) next.lastSize = static_cast<unsigned int>(in.Number());
    // A single condition clears the others. When the full-list bit is also set, the list read next
    // overwrites it.
    if (mask & bit::kCondition) {
        next.tradeConditions[0] = in.Byte();
        for (std::size_t i = 1; i < cu::kTradeConditionCount; ++i) next.tradeConditions[i] = 0;
    }
    if (mask & bit::kConditions) {
        for (std::size_t i = 0; i < cu::kTradeConditionCount; ++i) next.tradeConditions[i] = in.Byte();
    }
    return CommitUpdate(in, header, next, record);
}

bool StreamDecompressor::ApplyUpdate(const UpdateHeader& header, const unsigned char* payload, std::size_t size,
                                     _QXQUOTESTREAM_QUOTE_UPDATE& record) {
    namespace bit = cu::QuoteBit;
    // Same scheme as the trade update, with its own bit order; sizes are truncated to 32 bits.
    _QXQUOTESTREAM_QUOTE_UPDATE next = record;
    UpdateCursor in(payload, size, header.length);
    const unsigned char mask = header.fieldMask;
    if (mask & bit::kCondition) next.quoteCondition = in.Byte();
    if (mask & bit::kBidExchange) next.bidExchange = in.Byte();
    if (mask & bit::kAskExchange) next.askExchange = in.Byte();
    if (mask & bit::kBidPrice) next.bidPrice = in.Price();
    if (mask & bit::kAskPrice) next.askPrice = in.Price();
    if (mask & bit::kBidSize) next.bidSize = static_cast<unsigned int>(in.Number());
    if (mask & bit::kAskSize) next.askSize = static_cast<unsigned int>(in.Number());
    return CommitUpdate(in, header, next, record);
}

// The cache is updated in place and out receives the merged record; on a failed read neither
// changes.
bool StreamDecompressor::Complete(const UpdateHeader& header, const unsigned char* payload, std::size_t size,
                                  StreamCache& cache, _QXQUOTESTREAM_TRADE_UPDATE& out) {
    if (!ApplyUpdate(header, payload, size, cache.m_tradeUpdate)) return false;
    out = cache.m_tradeUpdate;
    return true;
}

// Quote counterpart: merges into the cache's quote record and copies it out.
bool StreamDecompressor::Complete(const UpdateHeader& header, const unsigned char* payload, std::size_t size,
                                  StreamCache& cache, _QXQUOTESTREAM_QUOTE_UPDATE& out) {
    if (!ApplyUpdate(header, payload, size, cache.m_quoteUpdate)) return false;
    out = cache.m_quoteUpdate;
    return true;
}
