// Wire symbol <-> _QXSYMBOL, including the packed option code and its
// 21-character text form.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Helpers.h"
#include "TextUnits.h"

namespace {

namespace OC = RivuzoVavev::OptionCode;
namespace OT = RivuzoVavev::OptionText;

const std::size_t kWireTextSize = sizeof(RivuzoVavev::_SYMBOL::symbol);
const std::size_t kQXTextUnits = sizeof(_QXSYMBOL::symbol) / sizeof(_QXSYMBOL::symbol[0]);

// Sign-extends like the 8-bit widening in Helpers.cpp, for example 0xE9 becomes 0xFFE9. NarrowUnit
// below keeps only the low byte, so a widened byte narrows back to itself.
unsigned short WidenByte(unsigned char b) {
    return b < 0x80 ? b : static_cast<unsigned short>(0xFF00u | b);
}

unsigned char NarrowUnit(unsigned short unit) {
    return static_cast<unsigned char>(unit & 0xFFu);
}

const unsigned long long kPowersOfTen[] = {1ULL,
                                           10ULL,
                                           100ULL,
                                           1000ULL,
                                           10000ULL,
                                           100000ULL,
                                           1000000ULL,
                                           10000000ULL,
                                           100000000ULL,
                                           1000000000ULL,
                                           10000000000ULL,
                                           100000000000ULL,
                                           1000000000000ULL,
                                           10000000000000ULL,
                                           100000000000000ULL,
                                           1000000000000000ULL};  // decimals are a 4-bit field

// The text of a _QXSYMBOL ends at its first 0 unit; units after it are not
// part of the symbol even when the caller left something there.
class SymbolText {
public:
    // The whole array is copied, but the length stops at the first 0 unit or at kQXTextUnits. That
    // way At() reads 0 for anything the caller left after the terminator.
    explicit SymbolText(const _QXSYMBOL& symbol) : m_length(0) {
        std::memcpy(m_units, symbol.symbol, sizeof(m_units));
        while (m_length < kQXTextUnits && m_units[m_length] != 0) ++m_length;
    }

    unsigned short At(std::size_t pos) const { return pos < m_length ? m_units[pos] : 0; }

    // Decimal value of `units` units from `pos`, up to the first 0 unit;
    // empty or non-numeric reads as 0.
    unsigned int Number(std::size_t pos, std::size_t units) const {
        char digits[8] = {};
        // The i + 1 bound keeps the last byte of digits at 0, so atoi always sees a terminated
        // string of at most 7 digits.
        for (std::size_t i = 0; i < units && i + 1 < sizeof(digits) && At(pos + i) != 0; ++i)
            digits[i] = static_cast<char>(NarrowUnit(At(pos + i)));
        return static_cast<unsigned int>(std::atoi(digits));
    }

private:
    unsigned short m_units[kQXTextUnits];
    std::size_t m_length;
};

// Strikes of 10000 and above keep one decimal, 1000-9999 two, smaller ones
// three only when the third decimal digit is not 0.
unsigned int StrikeDecimals(const SymbolText& text) {
    // Only the two leading integer digits and the last fraction digit decide the count. For
    // example, integer text "01500" has a '0' first and a '1' second, so it gets 2 decimals.
    if (text.At(OT::kIntegerPos) != '0') return 1;
    if (text.At(OT::kIntegerPos + 1) != '0') return 2;
    if (text.At(OT::kFractionPos + OT::kFractionUnits - 1) != '0') return 3;
    return 2;
}

void PackOption(const SymbolText& text, unsigned char* code) {
    for (std::size_t i = 0; i < OT::kRootUnits && text.At(i) != 0; ++i)
        code[OC::kRootOffset + i] = NarrowUnit(text.At(i));

    // Day, month and year are read from their own fixed text positions, so a missing field reads
    // as 0 rather than shifting the others.
    const unsigned int year = text.Number(OT::kYearPos, OT::kDateFieldUnits);
    const unsigned int month = text.Number(OT::kMonthPos, OT::kDateFieldUnits);
    const unsigned int day = text.Number(OT::kDayPos, OT::kDateFieldUnits);
    const unsigned int integerPart = text.Number(OT::kIntegerPos, OT::kIntegerUnits);
    const unsigned int decimals = StrikeDecimals(text);
    const unsigned int fraction = text.Number(OT::kFractionPos, decimals);  // further digits are dropped
    // Worked example: integer part 1500 with 2 decimals and fraction text "50" gives 1500 * 100 +
    // 50 = 150050. Only 20 bits of the mantissa survive the stores below: 16 bits in the low bytes
    // and 4 bits in a nibble.
    const unsigned int mantissa =
        (integerPart * static_cast<unsigned int>(kPowersOfTen[decimals]) + fraction) & OC::kMantissaMask;

    code[OC::kStrikeLowOffset] = static_cast<unsigned char>(mantissa);
    code[OC::kStrikeLowOffset + 1] = static_cast<unsigned char>(mantissa >> 8);
    // The day is split across two bytes. Its low 4 bits go into the high nibble here, and bit 4
    // goes into the lowest bit of the year byte on the next line.
    code[OC::kStrikeHighDayOffset] = static_cast<unsigned char>((day & 15u) << 4 | (mantissa >> 16 & 15u));
    code[OC::kYearDayOffset] = static_cast<unsigned char>(year << 1 | (day >> 4 & 1u));
    code[OC::kDecimalsMonthOffset] = static_cast<unsigned char>(decimals << 4 | (month & 15u));
    // Any unit other than 'C' packs as a put, including an empty position.
    code[OC::kCallPutOffset] = text.At(OT::kCallPutPos) == 'C' ? OC::kCall : OC::kPut;
}

// Renders into a bounded buffer: with every field at its widest the text
// stays below 30 characters, and at most 30 units are ever written.
void UnpackOption(const unsigned char* code, unsigned short* units) {
    char root[OC::kRootSize + 1] = {};
    for (std::size_t i = 0; i < OC::kRootSize && code[OC::kRootOffset + i] != 0; ++i)
        root[i] = static_cast<char>(code[OC::kRootOffset + i]);

    // Reverses PackOption. The year is the top 7 bits, and the day is rebuilt from bit 0 of the
    // year byte plus the high nibble of the strike byte.
    const unsigned int year = code[OC::kYearDayOffset] >> 1;
    const unsigned int month = code[OC::kDecimalsMonthOffset] & 15u;
    const unsigned int day = (code[OC::kYearDayOffset] & 1u) << 4 | code[OC::kStrikeHighDayOffset] >> 4;
    const char callPut = (code[OC::kCallPutOffset] & OC::kCallPutMask) == OC::kCall ? 'C' : 'P';
    const unsigned int decimals = code[OC::kDecimalsMonthOffset] >> 4;
    const unsigned long long mantissa = static_cast<unsigned long long>(code[OC::kStrikeHighDayOffset] & 15u) << 16 |
                                        static_cast<unsigned long long>(code[OC::kStrikeLowOffset + 1]) << 8 |
                                        code[OC::kStrikeLowOffset];
    // Decoding the packed 150050 with 2 decimals gives integer part 1500 and fraction 50.
    const unsigned int integerPart = static_cast<unsigned int>(mantissa / kPowersOfTen[decimals]);
    unsigned long long fraction = mantissa % kPowersOfTen[decimals];
    // Scaling 50 by 10 gives 500, so %03u always prints three fraction digits and the strike text
    // is "01500500".
    if (decimals < 3) fraction *= kPowersOfTen[3 - decimals];  // print one or two decimals as thousandths

    char text[48];
    const int written = std::snprintf(text, sizeof(text), "%-6s%02u%02u%02u%c%05u%03u", root, year, month, day,
                                      callPut, integerPart, static_cast<unsigned int>(fraction));
    // On a formatting error nothing is stored, and the destination keeps the zeroes that
    // ConvertSymbol wrote.
    if (written <= 0) return;
    const std::size_t length = std::strlen(text);
    // No terminator is written here; the caller's zero fill of the whole array supplies it.
    for (std::size_t i = 0; i < length && i < kQXTextUnits; ++i)
        StoreUnit(units, i, WidenByte(static_cast<unsigned char>(text[i])));
}

}  // namespace

bool Helpers::ConvertSymbol(const RivuzoVavev::_SYMBOL& source, _QXSYMBOL& destination) {
    destination.symbolType = source.symbolType;
    destination.exchangeType = source.exchangeType;
    destination.countryType = source.countryType;
    // Clearing every unit first means the copy or unpack below only has to write the symbol's own
    // units.
    for (std::size_t i = 0; i < kQXTextUnits; ++i) destination.symbol[i] = 0;

    if (source.symbolType == RivuzoVavev::kOptionSymbolType) {
        UnpackOption(source.symbol, destination.symbol);
    } else {
        for (std::size_t i = 0; i < kWireTextSize && source.symbol[i] != 0; ++i)
            destination.symbol[i] = WidenByte(source.symbol[i]);
    }
    return true;
}

bool Helpers::ConvertSymbol(const _QXSYMBOL& source, RivuzoVavev::_SYMBOL& destination) {
    destination.symbolType = source.symbolType;
    destination.exchangeType = source.exchangeType;
    destination.countryType = source.countryType;
    // Zeroing the whole wire text leaves unused root bytes and any code bytes PackOption does not
    // set as 0.
    std::memset(destination.symbol, 0, kWireTextSize);

    // SymbolText cuts the text at its first 0 unit, so both branches ignore anything the caller
    // left after it.
    const SymbolText text(source);
    if (source.symbolType == RivuzoVavev::kOptionSymbolType) {
        PackOption(text, destination.symbol);
    } else {
        for (std::size_t i = 0; i < kWireTextSize && text.At(i) != 0; ++i)
            destination.symbol[i] = NarrowUnit(text.At(i));
    }
    return true;
}
