// The compact encoding of streaming trade (packet 17) and quote (packet 16)
// updates. Included by WireFormat.h; the library's decoder and the simulated
// service's encoder both work from these constants and tables only.
//
//   [u8 field mask][u16 header word][L symbol bytes][time number][fields...]
//
// An update carries only the fields that changed since the symbol's last
// update, each sized to its value; the receiver completes the record from
// its per-symbol cache.
#ifndef QUORVEX_STREAM_WIRE_FORMAT_H
#define QUORVEX_STREAM_WIRE_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace QuorvexProtocol {
namespace CompactUpdate {

const std::size_t kMaskOffset = 0;        // u8, one bit per optional field
const std::size_t kHeaderWordOffset = 1;  // u16, fields below
const std::size_t kSymbolOffset = 3;      // L bytes: the start of the 14-byte wire symbol
const std::size_t kFixedHeaderSize = 1 + 2;

// Header word: bits 0-4 symbol length L, 5-7 country index, 8-12 exchange
// index, 13-15 symbol type index.
const unsigned int kSymbolLengthShift = 0, kSymbolLengthMask = 0x1F;
const unsigned int kCountryIndexShift = 5, kCountryIndexMask = 0x07;
const unsigned int kExchangeIndexShift = 8, kExchangeIndexMask = 0x1F;
const unsigned int kSymbolTypeIndexShift = 13, kSymbolTypeIndexMask = 0x07;
// L can say up to 31, but the wire symbol has 14 bytes: more is malformed.
const std::size_t kMaxSymbolLength = 14;

inline std::uint16_t HeaderWord(unsigned int symbolLength, unsigned int countryIndex, unsigned int exchangeIndex,
                                unsigned int symbolTypeIndex) {
    return static_cast<std::uint16_t>(((symbolLength & kSymbolLengthMask) << kSymbolLengthShift) |
                                      ((countryIndex & kCountryIndexMask) << kCountryIndexShift) |
                                      ((exchangeIndex & kExchangeIndexMask) << kExchangeIndexShift) |
                                      ((symbolTypeIndex & kSymbolTypeIndexMask) << kSymbolTypeIndexShift));
}

// ---------------------------------------------------------------- numbers
// Variable-width number: the low two bits of the first byte are the width
// tag; the little-endian word of that width, shifted right by 2, is the value.
const unsigned int kWidthTagMask = 0x03;
const unsigned int kWidthTagBits = 2;
const unsigned int kWidthTag6Bit = 0, kWidthTag14Bit = 1, kWidthTag30Bit = 2, kWidthTag62Bit = 3;
const std::size_t kNumberWidths[4] = {1, 2, 4, 8};  // bytes, by width tag
const unsigned int kNumberValueBits[4] = {6, 14, 30, 62};
// The time number: tag 3 holds an absolute packed time; tags 0-2 hold the
// milliseconds to add to the cached time.
const unsigned int kAbsoluteTimeTag = kWidthTag62Bit;
const std::size_t kMaxNumberSize = 8;

// Price field: u8 wire precision code, then the mantissa as a number.
const std::size_t kPriceCodeSize = 1;

// ---------------------------------------------------------------- trade fields (packet 17)
// In this order after the time, each present when its bit is set.
namespace TradeBit {
const unsigned char kFlags = 0x01;       // 4 bytes, u32 little-endian
const unsigned char kExchange = 0x02;    // 1 byte
const unsigned char kPrice = 0x04;       // price field
const unsigned char kSize = 0x08;        // number, low 32 bits
const unsigned char kCondition = 0x10;   // 1 byte: condition 0; conditions 1-3 become 0
const unsigned char kConditions = 0x20;  // 4 bytes: conditions 0-3 (wins over kCondition)
const unsigned char kCarried = 0x3F;     // bits that carry bytes; 0x40 and 0x80 carry none
}  // namespace TradeBit
const std::size_t kTradeFlagsSize = 4;
const std::size_t kTradeConditionCount = 4;

// ---------------------------------------------------------------- quote fields (packet 16)
namespace QuoteBit {
const unsigned char kCondition = 0x01;    // 1 byte
const unsigned char kBidExchange = 0x02;  // 1 byte
const unsigned char kAskExchange = 0x04;  // 1 byte
const unsigned char kBidPrice = 0x08;     // price field
const unsigned char kAskPrice = 0x10;     // price field
const unsigned char kBidSize = 0x20;      // number, low 32 bits
const unsigned char kAskSize = 0x40;      // number, low 32 bits
const unsigned char kCarried = 0x7F;      // 0x80 carries nothing
}  // namespace QuoteBit

// Largest well-formed updates: header, a 14-byte symbol, an 8-byte time and
// every field at its widest.
const std::size_t kMaxTradeUpdateSize = kFixedHeaderSize + kMaxSymbolLength + 8 + 4 + 1 + 9 + 8 + 1 + 4;  // 52
const std::size_t kMaxQuoteUpdateSize = kFixedHeaderSize + kMaxSymbolLength + 8 + 3 + 9 + 9 + 8 + 8;      // 62

// ---------------------------------------------------------------- symbol tables
// Symbol type (byte 11) by type index; indexes 5-7 leave the byte as the
// symbol bytes put it.
const unsigned char kSymbolTypes[] = {'S', 'I', 'O', 'B', 'C'};
const std::size_t kSymbolTypeCount = sizeof(kSymbolTypes);

// Country (byte 13) by country index; indexes 3-7 leave the byte unchanged
// and pick the exchange rule by the country byte as it stands.
const unsigned char kCountryUnitedStates = 'U';    // index 0
const unsigned char kCountryInternational = 'I';   // index 1
const unsigned char kCountryCanada = 'C';          // index 2
const unsigned int kCountryIndexUnitedStates = 0, kCountryIndexInternational = 1, kCountryIndexCanada = 2;
const unsigned int kCountryIndexUnchanged = 3;  // 3 to 7 alike

// Exchange (byte 12) under each country rule. An index beyond a table
// leaves the byte unchanged; 'u' is lower case and ' ' is a blank.
const unsigned char kGeneralExchanges[] = {'A', 'B', 'C', 'D', 'E', 'I', 'J', 'K', 'M', 'N', 'P',
                                           'Q', 'S', 'T', 'U', 'u', 'W', 'X', 'Y', 'Z', ' '};
const std::size_t kGeneralExchangeCount = sizeof(kGeneralExchanges);  // 21
const unsigned char kOptionExchanges[] = {'A', 'B', 'C', 'I', 'N', 'O', 'Q', 'T', 'W', 'X', 'Z', ' '};
const std::size_t kOptionExchangeCount = sizeof(kOptionExchanges);  // 12
const unsigned char kOptionSymbolType = 'O';                        // picks the option table
const unsigned char kInternationalExchange = 'F';                   // 'I' with exchange index 0
const unsigned char kBlankExchange = ' ';                           // 'C' and the country byte 0
// The country byte values 0, 1 and 2 (under indexes 3-7) give these exchanges.
const unsigned char kExchangeByCountryByte[] = {' ', 'T', 'V'};
const std::size_t kExchangeByCountryByteCount = sizeof(kExchangeByCountryByte);

static_assert(kGeneralExchangeCount == 21 && kOptionExchangeCount == 12, "exchange tables");
static_assert(kMaxTradeUpdateSize == 52 && kMaxQuoteUpdateSize == 62, "largest updates");

}  // namespace CompactUpdate
}  // namespace QuorvexProtocol

#endif
