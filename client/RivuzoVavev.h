// Wire forms of symbols, times and prices, as they travel inside packets.
#ifndef QUORVEX_RIVUZOVAVEV_H
#define QUORVEX_RIVUZOVAVEV_H

#include <cstddef>

namespace RivuzoVavev {

#pragma pack(push, 1)

// 14-byte wire symbol. Bytes 0-10 hold NUL-padded ASCII text (no terminator
// when all 11 are used) or, for symbolType 'O', the packed option code.
struct _SYMBOL {
    unsigned char symbol[11];
    unsigned char symbolType;
    unsigned char exchangeType;
    unsigned char countryType;
};

// Unpacked wire time; the same eight fields, in the same order, as _QXTIME.
struct _TPTIME {
    unsigned short year;
    unsigned short month;
    unsigned short dayOfWeek;
    unsigned short day;
    unsigned short hour;
    unsigned short minute;
    unsigned short second;
    unsigned short milliseconds;
};

// 5-byte wire price: codes 0-9 positive with that many decimals, 20-29
// negative with code - 20 decimals, anything else 0.0.
struct _PRICE {
    unsigned int mantissa;
    unsigned char precisionCode;
};

#pragma pack(pop)

static_assert(sizeof(_SYMBOL) == 14, "wire symbol is 14 bytes");
static_assert(offsetof(_SYMBOL, symbolType) == 11, "symbol type follows the 11 text bytes");
static_assert(sizeof(_TPTIME) == 16, "wire time mirrors _QXTIME");
static_assert(sizeof(_PRICE) == 5, "wire price is 5 bytes");

const unsigned char kOptionSymbolType = 'O';

// Wire price precision codes: 0-9 positive, 20-29 negative, each with
// (code - first) decimals; every other code is the price 0.0.
namespace PriceCode {
const unsigned char kFirstPositive = 0, kLastPositive = 9;
const unsigned char kFirstNegative = 20, kLastNegative = 29;
}  // namespace PriceCode

class Price {
public:
    static double ToDouble(unsigned int mantissa, unsigned char precisionCode);

    static const double positivePowers[10];
    static const double negativePowers[10];
};

// Packed 64-bit time: lower word hour<<22 | minute<<16 | second<<10 | ms,
// upper word tag(3)<<24 | year<<12 | month<<6 | day.
namespace PackedTime {
const unsigned int kTag = 3;
const unsigned int kTagShift = 56;
const unsigned long long kTagMask = 7ULL;
const unsigned int kYearShift = 44, kYearBits = 12;
const unsigned int kMonthShift = 38, kMonthBits = 6;
const unsigned int kDayShift = 32, kDayBits = 6;
const unsigned int kHourShift = 22, kHourBits = 6;
const unsigned int kMinuteShift = 16, kMinuteBits = 6;
const unsigned int kSecondShift = 10, kSecondBits = 6;
const unsigned int kMillisecondShift = 0, kMillisecondBits = 10;
}  // namespace PackedTime

// Packed option code, bytes 0-10 of an 'O' wire symbol.
namespace OptionCode {
const std::size_t kRootOffset = 0, kRootSize = 5;  // ASCII, NUL-padded
const std::size_t kStrikeLowOffset = 5;            // u16: mantissa bits 0-15
const std::size_t kStrikeHighDayOffset = 7;        // bits 0-3 mantissa 16-19, bits 4-7 day bits 0-3
const std::size_t kYearDayOffset = 8;              // bit 0 day bit 4, bits 1-7 two-digit year
const std::size_t kDecimalsMonthOffset = 9;        // bits 0-3 month, bits 4-7 strike decimals
const std::size_t kCallPutOffset = 10;             // bits 0-1: kCall or kPut
const unsigned int kMantissaBits = 20;
const unsigned int kMantissaMask = (1u << kMantissaBits) - 1;
const unsigned char kCall = 1, kPut = 2, kCallPutMask = 3;
}  // namespace OptionCode

// Text form of an option symbol, 21 characters by unit position:
// "%-6s%02u%02u%02u%c%05u%03u" = root, year, month, day, C/P, strike integer
// part, strike fraction in thousandths.
namespace OptionText {
const std::size_t kRootUnits = 5;  // the sixth root position is padding only
const std::size_t kYearPos = 6, kMonthPos = 8, kDayPos = 10, kDateFieldUnits = 2;
const std::size_t kCallPutPos = 12;
const std::size_t kIntegerPos = 13, kIntegerUnits = 5;
const std::size_t kFractionPos = 18, kFractionUnits = 3;
const std::size_t kLength = 21;
}  // namespace OptionText

}  // namespace RivuzoVavev

#endif
