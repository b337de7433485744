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

}  // namespace RivuzoVavev

#endif
