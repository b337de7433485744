#include "Helper.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const std::size_t kSymbolUnits = sizeof(_QXSYMBOL::symbol) / sizeof(_QXSYMBOL::symbol[0]);

// 16-bit strings often sit inside packed records at odd addresses: every unit
// is read and written through memcpy.
unsigned short LoadUnit(const unsigned short* units, std::size_t index) {
    unsigned short unit;
    std::memcpy(&unit, reinterpret_cast<const unsigned char*>(units) + index * sizeof(unit), sizeof(unit));
    return unit;
}

void StoreUnit(unsigned short* units, std::size_t index, unsigned short unit) {
    std::memcpy(reinterpret_cast<unsigned char*>(units) + index * sizeof(unit), &unit, sizeof(unit));
}

unsigned short Widen(char c) {
    return static_cast<unsigned short>(static_cast<short>(static_cast<signed char>(c)));
}

void ReplaceFirst(std::string& text, const std::string& from, const std::string& to) {
    std::string::size_type at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
}

void ReplaceAll(std::string& text, char from, char to) {
    for (char& c : text) {
        if (c == from) c = to;
    }
}

// Kind of symbol, and its default exchange and country, by the first
// character of the working text.
struct SymbolKind {
    unsigned char symbolType;
    unsigned char exchangeType;
    unsigned char countryType;
};

SymbolKind KindOf(char first) {
    switch (first) {
        case '#': return {'C', 'F', 'I'};
        case '$': return {'I', ' ', 'U'};
        case '.': return {'O', ' ', 'U'};
        case '@': return {'B', ' ', 'U'};
        case '^': return {'M', ' ', 'U'};
        default:  return {'S', ' ', 'U'};
    }
}

// What the library sends of a symbol: 11 bytes of text; for an option a
// packed code of a 5-byte root, a two-digit year (7 bits), month (4 bits),
// day (5 bits), call or put, and a strike of a 20-bit mantissa with 1 to 3
// decimals. Updates come back with that code written out as the 21-character
// option text: root padded to 6, yymmdd, C or P, strike in 5 + 3 digits.
const std::size_t kSentTextBytes = 11;
namespace OptionText {
const std::size_t kRootUnits = 5;
const std::size_t kYearPos = 6, kMonthPos = 8, kDayPos = 10, kDateUnits = 2;
const std::size_t kCallPutPos = 12;
const std::size_t kIntegerPos = 13, kIntegerUnits = 5;
const std::size_t kFractionPos = 18, kFractionUnits = 3;
const unsigned int kYearMask = 0x7F, kMonthMask = 0x0F, kDayMask = 0x1F;
const unsigned int kMantissaMask = (1u << 20) - 1;
}  // namespace OptionText

// The units of a symbol's text up to its first 0 unit; 0 past them.
class SymbolUnits {
public:
    explicit SymbolUnits(const _QXSYMBOL& symbol) : m_symbol(symbol), m_length(0) {
        while (m_length < kSymbolUnits && LoadUnit(m_symbol.symbol, m_length) != 0) ++m_length;
    }
    unsigned short At(std::size_t pos) const { return pos < m_length ? LoadUnit(m_symbol.symbol, pos) : 0; }
    // The value of up to `units` units from `pos` as atoi reads their low
    // bytes; a unit whose low byte is 0 ends the digits.
    unsigned int Number(std::size_t pos, std::size_t units) const {
        char digits[8] = {};
        for (std::size_t i = 0; i < units && At(pos + i) != 0; ++i) digits[i] = static_cast<char>(At(pos + i) & 0xFF);
        return static_cast<unsigned int>(std::atoi(digits));
    }

private:
    const _QXSYMBOL& m_symbol;
    std::size_t m_length;
};

const unsigned int kTenPowers[] = {1, 10, 100, 1000};

// Strikes from 10000 up keep one decimal, from 1000 two, smaller ones three
// only when the third decimal is not 0.
unsigned int StrikeDecimals(const SymbolUnits& text) {
    namespace OT = OptionText;
    if (text.At(OT::kIntegerPos) != '0') return 1;
    if (text.At(OT::kIntegerPos + 1) != '0') return 2;
    if (text.At(OT::kFractionPos + OT::kFractionUnits - 1) != '0') return 3;
    return 2;
}

// The option text as the packed code gives it back.
void StreamedOption(const SymbolUnits& text, _QXSYMBOL& streamed) {
    namespace OT = OptionText;
    char root[OT::kRootUnits + 1] = {};
    for (std::size_t i = 0; i < OT::kRootUnits && (text.At(i) & 0xFF) != 0; ++i)
        root[i] = static_cast<char>(text.At(i) & 0xFF);
    const unsigned int decimals = StrikeDecimals(text);
    const unsigned int mantissa = (text.Number(OT::kIntegerPos, OT::kIntegerUnits) * kTenPowers[decimals] +
                                   text.Number(OT::kFractionPos, decimals)) &
                                  OT::kMantissaMask;
    char written[48];
    const int length = std::snprintf(
        written, sizeof written, "%-6s%02u%02u%02u%c%05u%03u", root,
        text.Number(OT::kYearPos, OT::kDateUnits) & OT::kYearMask,
        text.Number(OT::kMonthPos, OT::kDateUnits) & OT::kMonthMask,
        text.Number(OT::kDayPos, OT::kDateUnits) & OT::kDayMask, text.At(OT::kCallPutPos) == 'C' ? 'C' : 'P',
        mantissa / kTenPowers[decimals], mantissa % kTenPowers[decimals] * kTenPowers[3 - decimals]);
    for (std::size_t i = 0; length > 0 && i < static_cast<std::size_t>(length) && i < kSymbolUnits; ++i)
        StoreUnit(streamed.symbol, i, Widen(written[i]));
}

// The largest numbers each field of the time the library sends can hold.
const long kMostYear = (1L << 12) - 1;
const long kMostTimeField = (1L << 6) - 1;

// A time text is YYYYMMDDHHMMSS: where each field stands, and its largest value.
const std::size_t kTimeTextLength = 14;
struct TimeField {
    std::size_t at;
    std::size_t length;
    long most;
    unsigned short _QXTIME::*field;
};
const TimeField kTimeFields[] = {
    {0, 4, kMostYear, &_QXTIME::year},          {4, 2, kMostTimeField, &_QXTIME::month},
    {6, 2, kMostTimeField, &_QXTIME::day},      {8, 2, kMostTimeField, &_QXTIME::hour},
    {10, 2, kMostTimeField, &_QXTIME::minute},  {12, 2, kMostTimeField, &_QXTIME::second},
};

}  // namespace

std::vector<unsigned short> Helper::ConvertString(const std::string& text) {
    std::vector<unsigned short> units;
    units.reserve(text.size() + 1);
    for (char c : text) units.push_back(Widen(c));
    units.push_back(0);
    return units;
}

std::string Helper::ConvertString(const unsigned short* units, unsigned int count) {
    std::string text;
    text.reserve(count);
    for (unsigned int i = 0; i < count; ++i) {
        char narrowed = static_cast<char>(LoadUnit(units, i) & 0xFF);
        if (narrowed == '\0') break;
        text.push_back(narrowed);
    }
    return text;
}

void Helper::CopyString(unsigned short* destination, const unsigned short* source) {
    std::size_t i = 0;
    for (;; ++i) {
        unsigned short unit = LoadUnit(source, i);
        StoreUnit(destination, i, unit);
        if (unit == 0) break;
    }
}

unsigned int Helper::StringLength(const unsigned short* units) {
    unsigned int length = 0;
    while (LoadUnit(units, length) != 0) ++length;
    return length;
}

_QXGUID Helper::StringToQXGuid(const std::string& text) {
    // GUID byte order: one 32-bit and two 16-bit values little-endian, then
    // eight single bytes.
    static const unsigned char kByteOfPair[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    _QXGUID guid;
    std::memset(&guid, 0, sizeof(guid));
    if (text.size() != 32) return guid;
    for (std::size_t pair = 0; pair < 16; ++pair) {
        const char digits[3] = {text[2 * pair], text[2 * pair + 1], '\0'};
        guid.bytes[kByteOfPair[pair]] = static_cast<unsigned char>(std::strtoul(digits, nullptr, 16) & 0xFF);
    }
    return guid;
}

_QXSYMBOL Helper::StringToSymbol(const std::string& text) {
    std::string working = text;
    if (working.find("OPTION:") != std::string::npos) {
        ReplaceFirst(working, "OPTION:", ".");
        ReplaceAll(working, ' ', '-');
    } else {
        ReplaceAll(working, '/', '-');
        ReplaceFirst(working, "CURRENCY:", "#");
        ReplaceFirst(working, "INDEX:", "$");
    }

    _QXSYMBOL symbol;
    std::memset(&symbol, 0, sizeof(symbol));
    if (working.empty()) return symbol;

    const SymbolKind kind = KindOf(working[0]);
    symbol.symbolType = kind.symbolType;
    symbol.exchangeType = kind.exchangeType;
    symbol.countryType = kind.countryType;

    // ".X" after the first character names the exchange, a further ".Y" the
    // country. A "." with nothing after it keeps the default.
    std::string::size_type dot = working.find('.', 1);
    if (dot != std::string::npos) {
        if (dot + 1 < working.size()) symbol.exchangeType = static_cast<unsigned char>(working[dot + 1]);
        std::string::size_type second = working.find('.', dot + 1);
        if (second != std::string::npos && second + 1 < working.size()) {
            symbol.countryType = static_cast<unsigned char>(working[second + 1]);
        }
    }

    const std::size_t first = kind.symbolType == 'S' ? 0 : 1;
    std::size_t written = 0;
    for (std::size_t i = first; i < working.size() && written < kSymbolUnits; ++i, ++written) {
        StoreUnit(symbol.symbol, written, Widen(working[i]));
    }
    if (written < kSymbolUnits) StoreUnit(symbol.symbol, written, 0);
    return symbol;
}

std::string Helper::SymbolToString(const _QXSYMBOL& symbol) {
    std::string text = ConvertString(symbol.symbol, static_cast<unsigned int>(kSymbolUnits));
    if (symbol.symbolType == 'O') {
        ReplaceAll(text, '-', ' ');
        return "OPTION:" + text;
    }
    ReplaceAll(text, '-', '/');
    switch (symbol.symbolType) {
        case 'B': return "@" + text;
        case 'C': return "CURRENCY:" + text;
        case 'I': return "INDEX:" + text;
        case 'M': return "^" + text;
        default:  return text;
    }
}

_QXSYMBOL Helper::StreamedSymbol(const _QXSYMBOL& symbol) {
    _QXSYMBOL streamed;
    std::memset(&streamed, 0, sizeof streamed);
    streamed.symbolType = symbol.symbolType;
    streamed.exchangeType = symbol.exchangeType;
    streamed.countryType = symbol.countryType;
    const SymbolUnits text(symbol);
    if (symbol.symbolType == 'O') {
        StreamedOption(text, streamed);
        return streamed;
    }
    for (std::size_t i = 0; i < kSentTextBytes && (text.At(i) & 0xFF) != 0; ++i)
        StoreUnit(streamed.symbol, i, Widen(static_cast<char>(text.At(i) & 0xFF)));
    return streamed;
}

std::string Helper::StreamKey(const _QXSYMBOL& streamed) { return SymbolToString(streamed); }

_QXTIME Helper::StringToQXTime(const std::string& text) {
    _QXTIME time;
    std::memset(&time, 0, sizeof(time));
    if (text.size() != kTimeTextLength) return time;
    for (const TimeField& f : kTimeFields)
        time.*f.field = static_cast<unsigned short>(std::atol(text.substr(f.at, f.length).c_str()) & 0xFFFF);
    return time;
}

bool Helper::StringToQXTime(const std::string& text, _QXTIME& time) {
    std::memset(&time, 0, sizeof(time));
    if (text.size() != kTimeTextLength) return true;
    _QXTIME read = time;
    for (const TimeField& f : kTimeFields) {
        long value;
        if (!ReadNumber(text.substr(f.at, f.length), 0, f.most, value)) return false;
        read.*f.field = static_cast<unsigned short>(value);
    }
    time = read;
    return true;
}

bool Helper::ReadNumber(const std::string& text, long least, long most, long& value) {
    // strtol reads as atol does, and tells a number that a long cannot hold.
    errno = 0;
    value = std::strtol(text.c_str(), nullptr, 10);
    return errno != ERANGE && value >= least && value <= most;
}

bool Helper::SplitHttpQuery(const std::string& query, std::map<std::string, std::string>& pairs) {
    std::string::size_type start = 0;
    while (start <= query.size()) {
        std::string::size_type end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string piece = query.substr(start, end - start);
        const std::string::size_type equals = piece.find('=');
        if (equals != std::string::npos) {
            pairs.emplace(piece.substr(0, equals), piece.substr(equals + 1));  // first one wins
        }
        start = end + 1;
    }
    return !pairs.empty();
}
