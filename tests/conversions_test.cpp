// Basic conversions: packed times, wire prices, 8/16-bit strings, random
// GUIDs and wire symbols (plain and option).
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Helpers.h"
#include "RivuzoVavev.h"

namespace {

// Fill values for destination buffers, so each check can tell a unit or byte the conversion wrote
// from one it left alone.
const unsigned short kUnitSentinel = 0xAAAA;
const char kByteSentinel = '\x5A';

// dayOfWeek defaults to 0 because the packed 64-bit form has no weekday field, so a packed round
// trip always returns 0 there (see KnownTimePacksIntoBothWords).
_QXTIME MakeTime(unsigned short year, unsigned short month, unsigned short day, unsigned short hour,
                 unsigned short minute, unsigned short second, unsigned short ms, unsigned short dayOfWeek = 0) {
    _QXTIME t;
    t.year = year;
    t.month = month;
    t.dayOfWeek = dayOfWeek;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.milliseconds = ms;
    return t;
}

// Every field is compared, dayOfWeek included, so a conversion that leaves a field unset or drops
// it fails at that field.
void ExpectTimeEq(const _QXTIME& expected, const _QXTIME& actual) {
    EXPECT_EQ(expected.year, actual.year);
    EXPECT_EQ(expected.month, actual.month);
    EXPECT_EQ(expected.dayOfWeek, actual.dayOfWeek);
    EXPECT_EQ(expected.day, actual.day);
    EXPECT_EQ(expected.hour, actual.hour);
    EXPECT_EQ(expected.minute, actual.minute);
    EXPECT_EQ(expected.second, actual.second);
    EXPECT_EQ(expected.milliseconds, actual.milliseconds);
}

unsigned long long Words(unsigned int upper, unsigned int lower) {
    // Shift binds tighter than |, so this is (upper << 32) | lower; for example Words(1, 2) is
    // 0x0000000100000002.
    return static_cast<unsigned long long>(upper) << 32 | lower;
}

// A _QXSYMBOL whose text is `text` (each byte widened as an ASCII unit) and
// whose remaining units are 0.
_QXSYMBOL QXSymbol(const std::string& text, unsigned char type, unsigned char exchange = 'Q',
                   unsigned char country = 'U') {
    _QXSYMBOL s;
    // Zeroing first makes every unit after the text 0, which the whole-struct memcmp in
    // TextAndTypesGoToTheWireAndBack relies on.
    std::memset(&s, 0, sizeof(s));
    // At most 30 characters are copied; the rest of a longer text is dropped.
    for (std::size_t i = 0; i < text.size() && i < 30; ++i) s.symbol[i] = static_cast<unsigned char>(text[i]);
    s.symbolType = type;
    s.exchangeType = exchange;
    s.countryType = country;
    return s;
}

std::string Narrow(const unsigned short* units, std::size_t max = 30) {
    std::string out;
    // Keeps only the low byte of each unit and stops at the first 0 unit or after max units, so an
    // array with no terminator still ends.
    for (std::size_t i = 0; i < max && units[i] != 0; ++i) out.push_back(static_cast<char>(units[i] & 0xFF));
    return out;
}

RivuzoVavev::_SYMBOL ToWire(const _QXSYMBOL& s) {
    RivuzoVavev::_SYMBOL wire;
    // EXPECT_TRUE does not stop the test, so a failed conversion still returns the wire value and
    // the later checks report as well.
    std::memset(&wire, 0xAA, sizeof(wire));  // every byte must be written
    EXPECT_TRUE(Helpers::ConvertSymbol(s, wire));
    return wire;
}

_QXSYMBOL FromWire(const RivuzoVavev::_SYMBOL& wire) {
    _QXSYMBOL s;
    // The 0xAA fill turns any unit the conversion skips into 0xAAAA, which fails the zero checks
    // instead of passing them by chance.
    std::memset(&s, 0xAA, sizeof(s));
    EXPECT_TRUE(Helpers::ConvertSymbol(wire, s));
    return s;
}

std::string OptionText(const std::string& root, const std::string& date, char callPut, const std::string& strike) {
    std::string text = root;
    // resize pads the root with spaces, or cuts it, to exactly 6; OptionText("ABC", "240621", 'P',
    // "00012250") gives "ABC   240621P00012250", 21 characters.
    text.resize(6, ' ');
    return text + date + callPut + strike;
}

unsigned int WireMantissa(const RivuzoVavev::_SYMBOL& w) {
    // The mantissa takes 20 bits: byte 5 is the low byte, byte 6 the next, and the low nibble of
    // byte 7 the top; 1225 (0x4C9) is held as 0xC9, 0x04 and nibble 0.
    return (w.symbol[7] & 15u) << 16 | static_cast<unsigned int>(w.symbol[6]) << 8 | w.symbol[5];
}

// ---------------------------------------------------------------- packed time

TEST(PackedTime, KnownTimePacksIntoBothWords) {
    // A weekday of 5 is set to show that packing drops it.
    const _QXTIME t = MakeTime(2013, 1, 18, 9, 30, 15, 250, /*dayOfWeek=*/5);
    const unsigned long long packed = Helpers::QXTimeToInt64(t);
    // Upper word: tag 3 at bits 24-26 (bits 56-58 overall), year at 12-23, month at 6-11, day at
    // 0-5; lower word: hour at 22-27, minute at 16-21, second at 10-15, milliseconds at 0-9.
    EXPECT_EQ(Words(3u << 24 | 2013u << 12 | 1u << 6 | 18u, 9u << 22 | 30u << 16 | 15u << 10 | 250u), packed);

    ExpectTimeEq(MakeTime(2013, 1, 18, 9, 30, 15, 250, /*dayOfWeek=*/0), Helpers::Int64ToQXTime(packed));
}

TEST(PackedTime, RoundTripsAtFieldLimits) {
    // The cases hold all zeros, each field at its full width (12 bits for 4095, 6 bits for 63, 10
    // bits for 1023) and ordinary dates. Month 63 round trips, so no calendar checks take place.
    const _QXTIME cases[] = {
        MakeTime(0, 0, 0, 0, 0, 0, 0),
        MakeTime(4095, 63, 63, 63, 63, 63, 1023),
        MakeTime(1999, 12, 31, 23, 59, 59, 999),
        MakeTime(2000, 2, 29, 0, 0, 0, 1),
    };
    for (const _QXTIME& t : cases) {
        SCOPED_TRACE(t.year);
        ExpectTimeEq(t, Helpers::Int64ToQXTime(Helpers::QXTimeToInt64(t)));
    }
}

TEST(PackedTime, TagOtherThanThreeGivesAllZeros) {
    const unsigned long long valid = Helpers::QXTimeToInt64(MakeTime(2013, 1, 18, 9, 30, 15, 250));
    // Clearing bits 56-58 leaves only the fields; every tag other than 3 must decode to the
    // all-zero time, and so must ~0, whose tag bits are 7.
    const unsigned long long fieldsOnly = valid & ~(7ULL << 56);
    const unsigned long long cases[] = {0ULL, fieldsOnly, fieldsOnly | 1ULL << 56, fieldsOnly | 2ULL << 56,
                                        fieldsOnly | 7ULL << 56, fieldsOnly | 4ULL << 56, ~0ULL};
    for (unsigned long long packed : cases) {
        SCOPED_TRACE(packed);
        ExpectTimeEq(MakeTime(0, 0, 0, 0, 0, 0, 0), Helpers::Int64ToQXTime(packed));
    }
}

TEST(PackedTime, UnusedBitsAreIgnored) {
    const unsigned long long valid = Helpers::QXTimeToInt64(MakeTime(2013, 1, 18, 9, 30, 15, 250));
    // Bits 28-31 and 59-63 belong to no field and not to the tag; decoding must mask them off.
    const unsigned long long noisy = valid | 0xFULL << 28 | 0x1FULL << 59;
    ExpectTimeEq(MakeTime(2013, 1, 18, 9, 30, 15, 250), Helpers::Int64ToQXTime(noisy));
}

TEST(PackedTime, OutOfRangeFieldCannotCorruptTheTag) {
    // 0xFFFF is wider than every field here; at bit 44 an unmasked year would reach bits 56-59.
    // The checks show that each field is cut to its width before it is shifted.
    const unsigned long long packed = Helpers::QXTimeToInt64(MakeTime(0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0, 0xFFFF));
    EXPECT_EQ((packed >> 56) & 7u, 3u);
    EXPECT_EQ(packed >> 59, 0u);
    EXPECT_EQ((packed >> 28) & 0xFu, 0u);
}

TEST(PackedTime, WireTimeCopiesFieldForField) {
    // Aggregate order is year, month, dayOfWeek, day, hour, minute, second, milliseconds; unlike
    // packing, this copy keeps the weekday (3).
    RivuzoVavev::_TPTIME wire = {2024, 7, 3, 15, 13, 45, 59, 999};
    const _QXTIME t = Helpers::RivuzoVavevTimetoQXTime(wire);
    ExpectTimeEq(MakeTime(2024, 7, 15, 13, 45, 59, 999, 3), t);
}

// ---------------------------------------------------------------- prices

TEST(WirePrice, PowerTablesHoldTenToTheMinusI) {
    // Exact equality, so each entry must be the very double that the literal 10^-i gives.
    const double expected[10] = {1, 0.1, 0.01, 0.001, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(expected[i], RivuzoVavev::Price::positivePowers[i]) << i;
        EXPECT_EQ(-expected[i], RivuzoVavev::Price::negativePowers[i]) << i;
    }
}

TEST(WirePrice, ToDoubleAndPrecisionByCode) {
    struct Case {
        unsigned int mantissa;
        unsigned char code;
        double price;
        unsigned char precision;
    };
    // Codes 0-9 scale by 10^-code, codes 20-29 by -10^-(code-20), and every other code gives 0.0.
    // Precision is code below 20 and code-20 from 20 up, so code 22 gives 12345 * -0.01 with
    // precision 2, and code 255 gives precision 235.
    const Case cases[] = {
        {12345, 0, 12345.0, 0},
        {12345, 2, 12345 * 0.01, 2},
        {12345, 9, 12345 * 1e-9, 9},
        {12345, 10, 0.0, 10},
        {12345, 19, 0.0, 19},
        {12345, 20, -12345.0, 0},
        {12345, 22, 12345 * -0.01, 2},
        {12345, 29, 12345 * -1e-9, 9},
        {12345, 30, 0.0, 10},
        {12345, 35, 0.0, 15},
        {12345, 255, 0.0, 235},
        {0, 4, 0.0, 4},
        {UINT_MAX, 0, 4294967295.0, 0},  // the mantissa is unsigned
        {UINT_MAX, 20, -4294967295.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mantissa << " code " << int(c.code));
        EXPECT_EQ(c.price, RivuzoVavev::Price::ToDouble(c.mantissa, c.code));
        EXPECT_EQ(c.precision, Helpers::RivuzoVavevPrecisionToQXPrecision(c.code));
    }
}

TEST(WirePrice, EveryPrecisionCode) {
    // Covers all 256 codes. The price is checked only for codes outside 0-9 and 20-29, which must
    // give 0.0 whatever the mantissa.
    for (int code = 0; code < 256; ++code) {
        const unsigned char c = static_cast<unsigned char>(code);
        const unsigned char precision = Helpers::RivuzoVavevPrecisionToQXPrecision(c);
        EXPECT_EQ(code < 20 ? code : code - 20, precision) << code;
        const bool priced = code <= 9 || (code >= 20 && code <= 29);
        if (!priced) {
            EXPECT_EQ(0.0, RivuzoVavev::Price::ToDouble(7, c)) << code;
        }
    }
}

// ---------------------------------------------------------------- strings

TEST(ConvertString, WideningCapacityRules) {
    struct Case {
        const char* source;
        unsigned int capacity;
        bool result;
        std::vector<unsigned short> written;  // then sentinels
    };
    // Capacity counts units including the terminator, so n characters need n+1. With less, as many
    // characters as fit are written without a terminator and the result is false ("abc" at
    // capacity 3 writes all three). Capacity 0 writes nothing, and a null source acts as an empty
    // string.
    const Case cases[] = {
        {"", 0, false, {}},
        {"", 1, true, {0}},
        {"abc", 0, false, {}},
        {"abc", 2, false, {'a', 'b'}},
        {"abc", 3, false, {'a', 'b', 'c'}},
        {"abc", 4, true, {'a', 'b', 'c', 0}},
        {"abc", 8, true, {'a', 'b', 'c', 0}},
        {nullptr, 2, true, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.source ? c.source : "(null)") << " cap " << c.capacity);
        // Ten units is more than any capacity used, so a write past the capacity shows as a
        // changed sentinel.
        std::vector<unsigned short> buffer(10, kUnitSentinel);
        EXPECT_EQ(c.result, Helpers::ConvertString(c.source, buffer.data(), c.capacity));
        for (std::size_t i = 0; i < buffer.size(); ++i)
            EXPECT_EQ(i < c.written.size() ? c.written[i] : kUnitSentinel, buffer[i]) << i;
    }
}

TEST(ConvertString, NarrowingCapacityRules) {
    const unsigned short abc[] = {'a', 'b', 'c', 0};
    const unsigned short empty[] = {0};
    struct Case {
        const unsigned short* source;
        unsigned int capacity;
        bool result;
        std::string written;  // then sentinels
    };
    // Narrowing follows the same rules: "abc" at capacity 3 writes three bytes, no terminator, and
    // returns false.
    const Case cases[] = {
        {empty, 0, false, ""},
        {empty, 1, true, std::string(1, '\0')},
        {abc, 3, false, "abc"},
        {abc, 4, true, std::string("abc", 4)},
        {nullptr, 1, true, std::string(1, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        std::string buffer(10, kByteSentinel);
        EXPECT_EQ(c.result, Helpers::ConvertString(c.source, &buffer[0], c.capacity));
        EXPECT_EQ(c.written, buffer.substr(0, c.written.size()));
        EXPECT_EQ(std::string(10 - c.written.size(), kByteSentinel), buffer.substr(c.written.size()));
    }
}

TEST(ConvertString, WideningSignExtendsAndNarrowingKeepsTheLowByte) {
    const char source[] = "\x41\x7F\x80\xE9\xFF";
    unsigned short wide[6];
    ASSERT_TRUE(Helpers::ConvertString(source, wide, 6));
    // The expected units show that bytes 0x80-0xFF widen through their signed value to
    // 0xFF80-0xFFFF, while bytes below 0x80 are zero-extended.
    const unsigned short expected[6] = {0x0041, 0x007F, 0xFF80, 0xFFE9, 0xFFFF, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(expected[i], wide[i]) << i;

    char back[6];
    // Narrowing keeps only the low byte, so the sign-extended units turn back into the original
    // bytes and the strings compare equal.
    ASSERT_TRUE(Helpers::ConvertString(wide, back, 6));
    EXPECT_STREQ(source, back);

    // The high bytes (0x12, 0xAB) are dropped, not checked or mapped.
    const unsigned short high[] = {0x1234, 0xABCD, 0};
    char narrow[3];
    ASSERT_TRUE(Helpers::ConvertString(high, narrow, 3));
    EXPECT_EQ('\x34', narrow[0]);
    EXPECT_EQ('\xCD', narrow[1]);
}

TEST(ConvertString, NullDestinationIsRefused) {
    // A null destination makes both directions return false, even with enough capacity.
    EXPECT_FALSE(Helpers::ConvertString("abc", static_cast<unsigned short*>(nullptr), 4));
    const unsigned short abc[] = {'a', 0};
    EXPECT_FALSE(Helpers::ConvertString(abc, static_cast<char*>(nullptr), 4));
}

TEST(CopyString, StopsAtZeroOrMaximumAndWritesNoTerminator) {
    // The 'q' after the 0 unit shows that copying stops at the zero: maxUnits 5 and 20 both copy 4
    // units, and index 4 keeps its sentinel because the 0 is not copied.
    const unsigned short source[] = {'w', 'x', 'y', 'z', 0, 'q'};
    struct Case {
        unsigned int maxUnits;
        std::size_t copied;
    };
    const Case cases[] = {{0, 0}, {2, 2}, {4, 4}, {5, 4}, {20, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxUnits);
        std::vector<unsigned short> destination(8, kUnitSentinel);
        Helpers::CopyString(destination.data(), source, c.maxUnits);
        for (std::size_t i = 0; i < destination.size(); ++i)
            EXPECT_EQ(i < c.copied ? source[i] : kUnitSentinel, destination[i]) << i;
    }
}

TEST(StringLength, CountsUnitsBeforeTheFirstZero) {
    const unsigned short empty[] = {0, 'a'};
    // 0xFFE9 counts as an ordinary nonzero unit, and the 'd' after the zero is not counted.
    const unsigned short three[] = {'a', 0xFFE9, 'c', 0, 'd'};
    EXPECT_EQ(0u, Helpers::StringLength(empty));
    EXPECT_EQ(3u, Helpers::StringLength(three));
    EXPECT_EQ(0u, Helpers::StringLength(nullptr));
}

// ---------------------------------------------------------------- GUIDs

TEST(RandomGuid, BytesCoverZeroTo254AndNever255) {
    std::set<unsigned char> seen;
    for (int draw = 0; draw < 4000; ++draw) {
        const _QXGUID guid = Helpers::GenerateRandomGuid();
        for (unsigned char b : guid.bytes) {
            // ASSERT ends the test at the first 255 rather than logging one failure per byte.
            ASSERT_NE(255, b);
            seen.insert(b);
        }
    }
    // 64000 uniform bytes: missing any one of 255 values has odds of about 1e-106.
    EXPECT_EQ(255u, seen.size());
}

TEST(RandomGuid, TwoDrawsDiffer) {
    const _QXGUID a = Helpers::GenerateRandomGuid();
    const _QXGUID b = Helpers::GenerateRandomGuid();
    EXPECT_NE(0, std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)));
}

TEST(RandomGuid, LeavesTheProcessRandStateAlone) {
    // Reseeding with 42 gives the value rand yields first from that seed. GenerateRandomGuid,
    // called between the second srand and rand, must neither draw from nor reseed that shared
    // sequence.
    std::srand(42);
    const int expected = std::rand();
    std::srand(42);
    Helpers::GenerateRandomGuid();
    EXPECT_EQ(expected, std::rand());
}

// ---------------------------------------------------------------- plain symbols

TEST(PlainSymbol, TextAndTypesGoToTheWireAndBack) {
    const _QXSYMBOL s = QXSymbol("MSFT", 'S', 'N', 'U');
    const RivuzoVavev::_SYMBOL wire = ToWire(s);
    // Wire bytes 0-10 hold the text padded with zeros; bytes 11-13 hold symbolType, exchangeType
    // and countryType.
    const unsigned char expected[14] = {'M', 'S', 'F', 'T', 0, 0, 0, 0, 0, 0, 0, 'S', 'N', 'U'};
    EXPECT_EQ(0, std::memcmp(expected, &wire, sizeof(expected)));

    const _QXSYMBOL back = FromWire(wire);
    EXPECT_EQ(0, std::memcmp(&s, &back, sizeof(s)));  // every unit after the text is 0
}

TEST(PlainSymbol, LongTextsKeepElevenCharactersWithoutTerminator) {
    // Text longer than 11 characters is cut to 11 with no terminator byte on the wire; back in
    // _QXSYMBOL, every unit from the cut on is 0.
    const struct {
        const char* text;
        const char* kept;
    } cases[] = {
        {"ABCDEFGHIJK", "ABCDEFGHIJK"},
        {"ABCDEFGHIJKL", "ABCDEFGHIJK"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "ABCDEFGHIJK"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const RivuzoVavev::_SYMBOL wire = ToWire(QXSymbol(c.text, 'S'));
        const std::size_t kept = std::strlen(c.kept);
        EXPECT_EQ(0, std::memcmp(c.kept, wire.symbol, kept));
        for (std::size_t i = kept; i < 11; ++i) EXPECT_EQ(0, wire.symbol[i]) << i;
        EXPECT_EQ('S', wire.symbolType);

        const _QXSYMBOL back = FromWire(wire);
        EXPECT_EQ(c.kept, Narrow(back.symbol));
        for (std::size_t i = kept; i < 30; ++i) EXPECT_EQ(0, back.symbol[i]) << i;
    }
}

TEST(PlainSymbol, WideUnitsNarrowAndHighBytesWidenBySignExtension) {
    _QXSYMBOL s = QXSymbol("", 'S');
    // 0xFFE9 narrows to 0xE9, which sign-extends back to 0xFFE9; the 0x01 high byte of 0x0141 is
    // lost for good.
    s.symbol[0] = 0xFFE9;
    s.symbol[1] = 0x0141;  // narrowed to 'A'
    const RivuzoVavev::_SYMBOL wire = ToWire(s);
    EXPECT_EQ(0xE9, wire.symbol[0]);
    EXPECT_EQ('A', wire.symbol[1]);

    const _QXSYMBOL back = FromWire(wire);
    EXPECT_EQ(0xFFE9, back.symbol[0]);
    EXPECT_EQ(0x0041, back.symbol[1]);
}

TEST(PlainSymbol, UnitsAfterTheTerminatorAreNotPartOfTheText) {
    // Unit 3 holds 'Z' past the terminator at unit 2; wire bytes 2-10 must all be 0, so conversion
    // reads only up to the first 0 unit.
    _QXSYMBOL s = QXSymbol("AB", 'S');
    s.symbol[3] = 'Z';
    const RivuzoVavev::_SYMBOL wire = ToWire(s);
    for (std::size_t i = 2; i < 11; ++i) EXPECT_EQ(0, wire.symbol[i]) << i;
}

// ---------------------------------------------------------------- option symbols

TEST(OptionSymbol, KnownTextPacksByteByByteAndBack) {
    // Option text is a 6-character root, a 6-digit date, a call/put letter and an 8-digit strike;
    // the wire keeps 5 root bytes in bytes 0-4 and packs the rest into bytes 5-10.
    const std::string text = "XYZ   130118C00500000";
    ASSERT_EQ(21u, text.size());
    const RivuzoVavev::_SYMBOL wire = ToWire(QXSymbol(text, 'O', 'Q', 'U'));
    const unsigned char expected[14] = {'X', 'Y', 'Z', ' ', ' ', 0x50, 0xC3, 0x20, 0x1B, 0x21, 0x01, 'O', 'Q', 'U'};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(expected[i], reinterpret_cast<const unsigned char*>(&wire)[i]) << i;

    const _QXSYMBOL back = FromWire(wire);
    EXPECT_EQ(text, Narrow(back.symbol));
    for (std::size_t i = 21; i < 30; ++i) EXPECT_EQ(0, back.symbol[i]) << i;
    EXPECT_EQ('O', back.symbolType);
    EXPECT_EQ('Q', back.exchangeType);
    EXPECT_EQ('U', back.countryType);
}

TEST(OptionSymbol, StrikeDecimalsMantissaAndRenderedText) {
    struct Case {
        const char* strike;  // units 13-20
        unsigned int decimals;
        unsigned int mantissa;
        const char* back;
    };
    // These cases read the strike as five whole and three fractional digits. Trailing zeros are
    // dropped, but not below 2 decimals (00500000 gives 50000 with 2). A value past 20 bits loses
    // digits: 12345670 gives 123456 with 1 decimal, which comes back as 12345600.
    const Case cases[] = {
        {"00012250", 2, 1225, "00012250"},       {"00012255", 3, 12255, "00012255"},
        {"12345670", 1, 123456, "12345600"},     {"01234567", 2, 123456, "01234560"},
        {"00500000", 2, 50000, "00500000"},      {"00000001", 3, 1, "00000001"},
        {"00000000", 2, 0, "00000000"},          {"99999900", 1, 999999, "99999900"},
        {"00999999", 3, 999999, "00999999"},     {"00099990", 2, 9999, "00099990"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strike);
        const std::string text = OptionText("ABC", "240621", 'P', c.strike);
        const RivuzoVavev::_SYMBOL wire = ToWire(QXSymbol(text, 'O'));
        EXPECT_EQ(c.decimals, static_cast<unsigned int>(wire.symbol[9] >> 4));
        EXPECT_EQ(c.mantissa, WireMantissa(wire));
        // Byte 10 holds the call/put code: 2 for 'P' here, 1 for 'C' in DateFieldsAndCallPut.
        EXPECT_EQ(2, wire.symbol[10]);
        EXPECT_EQ(OptionText("ABC", "240621", 'P', c.back), Narrow(FromWire(wire).symbol));
    }
}

TEST(OptionSymbol, FourDecimalsRenderTheFractionUnscaled) {
    // Built by hand: mantissa in bytes 5-7, day 1 in the high nibble of byte 7, year 24 shifted
    // left one in byte 8, 4 decimals and month 6 in byte 9, call code 1 in byte 10. The strike
    // comes back as 9 characters, so the text is 22 characters, not 21.
    RivuzoVavev::_SYMBOL wire = {};
    std::memcpy(wire.symbol, "AB", 2);
    const unsigned int mantissa = 12345;
    wire.symbol[5] = mantissa & 0xFF;
    wire.symbol[6] = (mantissa >> 8) & 0xFF;
    wire.symbol[7] = static_cast<unsigned char>(1u << 4 | mantissa >> 16);  // day 1
    wire.symbol[8] = 24u << 1;
    wire.symbol[9] = 4u << 4 | 6u;
    wire.symbol[10] = 1;
    wire.symbolType = 'O';
    EXPECT_EQ("AB    240601C000012345", Narrow(FromWire(wire).symbol));
}

TEST(OptionSymbol, DateFieldsAndCallPut) {
    const struct {
        const char* date;
        char letter;
        unsigned char callPut;
        char back;
    } cases[] = {
        {"991231", 'C', 1, 'C'}, {"000101", 'P', 2, 'P'}, {"251116", 'C', 1, 'C'},
        {"251131", 'x', 2, 'P'},  // anything but 'C' is a put
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        const RivuzoVavev::_SYMBOL wire = ToWire(QXSymbol(OptionText("Q", c.date, c.letter, "00010000"), 'O'));
        EXPECT_EQ(c.callPut, wire.symbol[10]);
        const std::string expected = OptionText("Q", c.date, c.back, "00010000");
        EXPECT_EQ(expected, Narrow(FromWire(wire).symbol));
    }
}

TEST(OptionSymbol, RootKeepsFiveUnitsAndIgnoresTheSixth) {
    // Only 5 root characters fit on the wire; the sixth ('Z') is dropped and comes back as a
    // space.
    const RivuzoVavev::_SYMBOL wire = ToWire(QXSymbol("ABCDEZ130118C00500000", 'O'));
    EXPECT_EQ(0, std::memcmp("ABCDE", wire.symbol, 5));
    EXPECT_EQ("ABCDE 130118C00500000", Narrow(FromWire(wire).symbol));
}

TEST(OptionSymbol, MalformedTextsReadMissingFieldsAsZero) {
    const struct {
        const char* text;
        const char* back;
    } cases[] = {
        {"", "      000000P00000000"},
        {"AB", "AB    000000P00000000"},
        {"XYZ   13", "XYZ   130000P00000000"},
        {"XYZ   ab01cdC0z500000", "XYZ   000100C00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.back, Narrow(FromWire(ToWire(QXSymbol(c.text, 'O'))).symbol));
    }
}

TEST(OptionSymbol, UnitsAfterTheTerminatorAreNotRead) {
    _QXSYMBOL s = QXSymbol("AB", 'O');
    const std::string junk = "    991231C99999999";
    // The junk is written after the terminator at unit 2, so none of it may reach the wire.
    for (std::size_t i = 0; i < junk.size(); ++i) s.symbol[3 + i] = static_cast<unsigned char>(junk[i]);
    EXPECT_EQ("AB    000000P00000000", Narrow(FromWire(ToWire(s)).symbol));
}

TEST(OptionSymbol, EveryWireCodeRendersWithinThirtyUnits) {
    RivuzoVavev::_SYMBOL wire;
    // All 0xFF bytes set every packed field to its maximum. Each value of byte 9 then tries every
    // decimal count and month nibble, and the rendered text must still end with a 0 before 30
    // units.
    std::memset(&wire, 0xFF, sizeof(wire));
    wire.symbolType = 'O';
    for (unsigned int byte9 = 0; byte9 < 256; ++byte9) {
        wire.symbol[9] = static_cast<unsigned char>(byte9);
        const _QXSYMBOL s = FromWire(wire);
        const std::size_t length = Helpers::StringLength(s.symbol);  // terminated: the text is below 30
        EXPECT_LT(length, 30u) << byte9;
        EXPECT_EQ(0xFFFF, s.symbol[0]) << byte9;  // root byte 0xFF widened
        for (std::size_t i = length; i < 30; ++i) EXPECT_EQ(0, s.symbol[i]);
    }
}

}  // namespace
