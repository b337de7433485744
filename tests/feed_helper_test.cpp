// Text conventions of the feed server: symbol texts, separators, suffixes,
// 16-bit strings, API keys, time texts and query splitting.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Helper.h"

namespace {

const unsigned int kSymbolUnits = 30;

// The text units of a record, narrowed, up to the terminator or all 30.
std::string SymbolText(const _QXSYMBOL& symbol) {
    unsigned short units[kSymbolUnits];
    std::memcpy(units, symbol.symbol, sizeof(units));
    return Helper::ConvertString(units, kSymbolUnits);
}

unsigned short SymbolUnit(const _QXSYMBOL& symbol, std::size_t index) {
    unsigned short units[kSymbolUnits];
    std::memcpy(units, symbol.symbol, sizeof(units));
    return units[index];
}

struct SymbolCase {
    const char* input;
    char type;
    char exchange;
    char country;
    const char* stored;
    const char* output;
};

class SymbolTexts : public ::testing::TestWithParam<SymbolCase> {};

TEST_P(SymbolTexts, ConvertBothWays) {
    const SymbolCase& c = GetParam();
    const _QXSYMBOL symbol = Helper::StringToSymbol(c.input);
    EXPECT_EQ(c.type, static_cast<char>(symbol.symbolType));
    EXPECT_EQ(c.exchange, static_cast<char>(symbol.exchangeType));
    EXPECT_EQ(c.country, static_cast<char>(symbol.countryType));
    EXPECT_EQ(c.stored, SymbolText(symbol));
    EXPECT_EQ(c.output, Helper::SymbolToString(symbol));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SymbolTexts,
    ::testing::Values(
        SymbolCase{"IBM", 'S', ' ', 'U', "IBM", "IBM"},
        SymbolCase{"CURRENCY:EUR/USD", 'C', 'F', 'I', "EUR-USD", "CURRENCY:EUR/USD"},
        SymbolCase{"#EUR/USD", 'C', 'F', 'I', "EUR-USD", "CURRENCY:EUR/USD"},
        SymbolCase{"INDEX:SPX", 'I', ' ', 'U', "SPX", "INDEX:SPX"},
        SymbolCase{"$SPX", 'I', ' ', 'U', "SPX", "INDEX:SPX"},
        SymbolCase{"@ES", 'B', ' ', 'U', "ES", "@ES"},
        SymbolCase{"^VIX", 'M', ' ', 'U', "VIX", "^VIX"},
        SymbolCase{"BRK-B", 'S', ' ', 'U', "BRK-B", "BRK/B"},
        SymbolCase{"BRK/B", 'S', ' ', 'U', "BRK-B", "BRK/B"},
        // Options: blanks are stored as "-", "/" is left alone.
        SymbolCase{"OPTION:AAPL  130420C00450000", 'O', ' ', 'U', "AAPL--130420C00450000",
                   "OPTION:AAPL  130420C00450000"},
        // The "." form is taken as it stands: its blanks are not translated.
        SymbolCase{".AAPL  130420C00450000", 'O', ' ', 'U', "AAPL  130420C00450000",
                   "OPTION:AAPL  130420C00450000"},
        SymbolCase{"OPTION:A/B", 'O', ' ', 'U', "A/B", "OPTION:A/B"}));

INSTANTIATE_TEST_SUITE_P(
    Suffixes, SymbolTexts,
    ::testing::Values(
        // The suffix stays part of the text.
        SymbolCase{"IBM.N", 'S', 'N', 'U', "IBM.N", "IBM.N"},
        SymbolCase{"IBM.N.C", 'S', 'N', 'C', "IBM.N.C", "IBM.N.C"},
        SymbolCase{"$SPX.X", 'I', 'X', 'U', "SPX.X", "INDEX:SPX.X"},
        SymbolCase{"#EUR/USD.Q.Z", 'C', 'Q', 'Z', "EUR-USD.Q.Z", "CURRENCY:EUR/USD.Q.Z"},
        // A "." with nothing after it keeps the default exchange or country.
        SymbolCase{"IBM.", 'S', ' ', 'U', "IBM.", "IBM."},
        SymbolCase{"IBM.N.", 'S', 'N', 'U', "IBM.N.", "IBM.N."},
        SymbolCase{"#EUR.", 'C', 'F', 'I', "EUR.", "CURRENCY:EUR."},
        // The option's own leading "." is not a suffix.
        SymbolCase{".X", 'O', ' ', 'U', "X", "OPTION:X"}));

TEST(SymbolText, EmptyTextGivesAnAllZeroRecord) {
    const _QXSYMBOL symbol = Helper::StringToSymbol("");
    const _QXSYMBOL zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &symbol, sizeof(symbol)));
}

TEST(SymbolText, ThirtyUnitsFillTheRecordWithoutTerminatorAndTheRestIsDropped) {
    const std::string thirty(30, 'A');
    const _QXSYMBOL full = Helper::StringToSymbol(thirty);
    EXPECT_EQ(thirty, SymbolText(full));
    EXPECT_EQ('A', SymbolUnit(full, 29));

    const _QXSYMBOL longer = Helper::StringToSymbol(thirty + "B");
    EXPECT_EQ(thirty, SymbolText(longer));

    // The prefix character does not count against the 30 units.
    const _QXSYMBOL index = Helper::StringToSymbol("$" + thirty + "B");
    EXPECT_EQ('I', index.symbolType);
    EXPECT_EQ(thirty, SymbolText(index));

    const _QXSYMBOL shorter = Helper::StringToSymbol(std::string(29, 'A'));
    EXPECT_EQ(0, SymbolUnit(shorter, 29));
}

TEST(SymbolText, BytesAboveSevenBitsAreSignExtendedAndNarrowedBack) {
    const _QXSYMBOL symbol = Helper::StringToSymbol("\xE9X");
    EXPECT_EQ(0xFFE9, SymbolUnit(symbol, 0));
    EXPECT_EQ("\xE9X", Helper::SymbolToString(symbol));
}

// Stream lines are matched by the text of the symbol that the updates
// carry; whatever form a client writes a symbol in, its stream is filed
// under that text.
TEST(StreamKey, EveryFormOfASymbolGivesTheTextOfItsUpdates) {
    const struct {
        const char* text;
        const char* key;
    } cases[] = {
        {"QRVX", "QRVX"},
        {"QRVX.Q.U", "QRVX.Q.U"},
        {"INDEX:QVXCOMP", "INDEX:QVXCOMP"},
        {"$QVXCOMP", "INDEX:QVXCOMP"},
        {"CURRENCY:EUR/USD", "CURRENCY:EUR/USD"},
        {"#EUR/USD", "CURRENCY:EUR/USD"},
        {"BRK-B", "BRK/B"},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJK"},  // the service's symbol text holds 11 characters
        {"OPTION:QRVX--261218C00160000", "OPTION:QRVX  261218C00160000"},
        {".QRVX--261218C00160000", "OPTION:QRVX  261218C00160000"},
        {"OPTION:QRVX  261218C00160000", "OPTION:QRVX  261218C00160000"},
        {"OPTION:QRVX--261218P00160500", "OPTION:QRVX  261218P00160500"},
        {"OPTION:QRVX--261218C00160005", "OPTION:QRVX  261218C00160005"},
        {"OPTION:QRVX--261218C12345678", "OPTION:QRVX  261218C12345600"},  // one decimal kept
        {"OPTION:QRVX--261218c00160000", "OPTION:QRVX  261218P00160000"},  // only "C" is a call
        {"OPTION:ABCDEFG261218C00160000", "OPTION:ABCDE 001321P00000000"},  // fields read where they stand
        {"OPTION:Q", "OPTION:Q     000000P00000000"},
    };
    for (const auto& c : cases) {
        const _QXSYMBOL sent = Helper::StringToSymbol(c.text);
        const _QXSYMBOL streamed = Helper::StreamedSymbol(sent);
        EXPECT_EQ(c.key, Helper::StreamKey(streamed)) << c.text;
        EXPECT_EQ(sent.symbolType, streamed.symbolType) << c.text;
        EXPECT_EQ(sent.exchangeType, streamed.exchangeType) << c.text;
        EXPECT_EQ(sent.countryType, streamed.countryType) << c.text;
        // An update's own symbol is its own key.
        EXPECT_EQ(c.key, Helper::StreamKey(Helper::StreamedSymbol(streamed))) << c.text;
    }
}

TEST(SixteenBitStrings, WidenWithTerminatorAndSignExtension) {
    EXPECT_EQ((std::vector<unsigned short>{'a', 'b', 0}), Helper::ConvertString(std::string("ab")));
    EXPECT_EQ((std::vector<unsigned short>{0xFF80, 0xFFFF, 0x7F, 0}), Helper::ConvertString(std::string("\x80\xFF\x7F")));
    EXPECT_EQ((std::vector<unsigned short>{0}), Helper::ConvertString(std::string()));
}

TEST(SixteenBitStrings, NarrowReadsTheCountAndCutsAtTheFirstZeroByte) {
    const unsigned short units[] = {'a', 0xFF62, 0x0100, 'd'};
    // A unit whose low byte is 0 ends the text even with a high byte set.
    EXPECT_EQ("a\x62", Helper::ConvertString(units, 4));
    const unsigned short plain[] = {'x', 'y', 'z'};
    EXPECT_EQ("xy", Helper::ConvertString(plain, 2));
    EXPECT_EQ("", Helper::ConvertString(plain, 0));
}

TEST(SixteenBitStrings, CopyAndLength) {
    const std::vector<unsigned short> source = Helper::ConvertString(std::string("user"));
    unsigned short destination[8];
    std::memset(destination, 0xAB, sizeof(destination));
    Helper::CopyString(destination, source.data());
    EXPECT_EQ(4u, Helper::StringLength(destination));
    EXPECT_EQ(0, destination[4]);
    EXPECT_EQ(0xABAB, destination[5]);  // nothing past the terminator
    EXPECT_EQ("user", Helper::ConvertString(destination, Helper::StringLength(destination)));
    const unsigned short empty[] = {0};
    EXPECT_EQ(0u, Helper::StringLength(empty));
}

TEST(ApiKeyText, PairsLandInGuidByteOrder) {
    // Pair k holds the value k + 0x10 so each byte shows which pair it came from.
    std::string text;
    for (int k = 0; k < 16; ++k) {
        static const char kHex[] = "0123456789abcdef";
        text += kHex[(k + 0x10) >> 4];
        text += kHex[(k + 0x10) & 0xF];
    }
    const _QXGUID guid = Helper::StringToQXGuid(text);
    const unsigned char expected[16] = {0x13, 0x12, 0x11, 0x10, 0x15, 0x14, 0x17, 0x16,
                                        0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
    EXPECT_EQ(0, std::memcmp(expected, guid.bytes, 16));
}

TEST(ApiKeyText, WrongLengthGivesZeroBytes) {
    const unsigned char zero[16] = {};
    for (const std::string& text :
         {std::string(31, 'a'), std::string(33, 'a'), std::string("01234567-89ab-cdef-0123-456789abcdef"), std::string()}) {
        const _QXGUID guid = Helper::StringToQXGuid(text);
        EXPECT_EQ(0, std::memcmp(zero, guid.bytes, 16)) << text;
    }
}

TEST(ApiKeyText, PairsAreReadAsTheRuntimeReadsHex) {
    // "1G" stops at G; "zz" has no digit; "AB" upper case; " 7" leading blank.
    const std::string text = "1Gzz" "AB 7" + std::string(24, '0');
    const _QXGUID guid = Helper::StringToQXGuid(text);
    EXPECT_EQ(0x01, guid.bytes[3]);
    EXPECT_EQ(0x00, guid.bytes[2]);
    EXPECT_EQ(0xAB, guid.bytes[1]);
    EXPECT_EQ(0x07, guid.bytes[0]);
}

// Each pair as the start-up warning for a key of 32 characters that are not
// all hexadecimal digits describes it, its examples included.
TEST(ApiKeyText, EachPairIsReadAsTheStartUpWarningSaysIt) {
    const struct {
        const char* pair;
        unsigned char byte;
    } cases[] = {
        // digits up to the first other character; no digit reads as 00
        {"1g", 0x01}, {"g1", 0x00}, {"0x", 0x00}, {"x1", 0x00}, {"  ", 0x00}, {"Fe", 0xFE},
        // white space or a sign before the digits
        {"+f", 0x0F}, {" f", 0x0F}, {"\tf", 0x0F}, {"\nf", 0x0F}, {"+g", 0x00}, {"+-", 0x00}, {" -", 0x00},
        // a minus keeps the low byte of the negative number
        {"-1", 0xFF}, {"-f", 0xF1}, {"-0", 0x00}, {"--", 0x00}, {"- ", 0x00},
    };
    for (const auto& c : cases) {
        // The pair in the ninth place: byte 8 of the id.
        const std::string key = std::string(16, '0') + c.pair + std::string(14, '0');
        ASSERT_EQ(32u, key.size());
        const _QXGUID guid = Helper::StringToQXGuid(key);
        EXPECT_EQ(c.byte, guid.bytes[8]) << "pair \"" << c.pair << "\"";
        for (int i = 0; i < 16; ++i) {
            if (i != 8) {
                EXPECT_EQ(0, guid.bytes[i]) << "pair \"" << c.pair << "\", byte " << i;
            }
        }
    }
}

// The exported header shows a key and the id it makes; a user copies that
// byte order, so it must be the order this conversion (and so the service)
// uses.
TEST(ApiKeyText, ExampleOfTheExportedHeaderIsTheConversion) {
    std::ifstream file(QX_API_HEADER);
    ASSERT_TRUE(file) << QX_API_HEADER;
    std::stringstream content;
    content << file.rdbuf();
    const std::string header = content.str();
    const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };

    const std::string intro = "For example the key";
    std::string::size_type at = header.find(intro);
    ASSERT_NE(std::string::npos, at) << "no API key example in the header";
    at += intro.size();
    while (at < header.size() && !isHex(header[at])) ++at;
    std::string key;
    while (at < header.size() && isHex(header[at])) key += header[at++];
    ASSERT_EQ(32u, key.size()) << key;

    const std::string::size_type open = header.find('{', at);
    const std::string::size_type close = header.find('}', open);
    ASSERT_NE(std::string::npos, close);
    std::vector<unsigned char> shown;
    for (std::string::size_type x = header.find("0x", open); x < close; x = header.find("0x", x + 2))
        shown.push_back(static_cast<unsigned char>(std::stoul(header.substr(x + 2, 2), nullptr, 16)));
    ASSERT_EQ(16u, shown.size()) << header.substr(open, close - open);

    const _QXGUID guid = Helper::StringToQXGuid(key);
    EXPECT_EQ(0, std::memcmp(shown.data(), guid.bytes, 16)) << key;
}

TEST(TimeText, FourteenCharactersGiveTheFields) {
    const _QXTIME time = Helper::StringToQXTime("20130315093000");
    EXPECT_EQ(2013, time.year);
    EXPECT_EQ(3, time.month);
    EXPECT_EQ(15, time.day);
    EXPECT_EQ(9, time.hour);
    EXPECT_EQ(30, time.minute);
    EXPECT_EQ(0, time.second);
    EXPECT_EQ(0, time.dayOfWeek);
    EXPECT_EQ(0, time.milliseconds);
}

TEST(TimeText, OtherLengthsGiveZerosAndFieldsAreNotValidated) {
    const _QXTIME zero{};
    for (const char* text : {"2013031509300", "201303150930000", ""}) {
        const _QXTIME time = Helper::StringToQXTime(text);
        EXPECT_EQ(0, std::memcmp(&zero, &time, sizeof(time))) << text;
    }
    const _QXTIME odd = Helper::StringToQXTime("9999997x-1 5 9");
    EXPECT_EQ(9999, odd.year);
    EXPECT_EQ(99, odd.month);
    EXPECT_EQ(7, odd.day);       // reading stops at "x"
    EXPECT_EQ(65535, odd.hour);  // "-1", low 16 bits
    EXPECT_EQ(5, odd.minute);    // leading blank
    EXPECT_EQ(9, odd.second);
}

// Query numbers are read as atol reads them; only numbers outside the
// field they are sent in are refused.
struct NumberCase {
    const char* text;
    long least, most;
    bool fits;
    long value;  // when it fits
};

class QueryNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(QueryNumbers, ReadAsAtolAndCheckedAgainstTheirField) {
    const NumberCase& c = GetParam();
    long value = -12345;
    EXPECT_EQ(c.fits, Helper::ReadNumber(c.text, c.least, c.most, value)) << c.text;
    if (c.fits) {
        EXPECT_EQ(c.value, value) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryNumbers,
    ::testing::Values(NumberCase{"1", 0, 65535, true, 1}, NumberCase{"65535", 0, 65535, true, 65535},
                      NumberCase{"65536", 0, 65535, false, 0}, NumberCase{"99999", 0, 65535, false, 0},
                      NumberCase{"-1", 0, 65535, false, 0}, NumberCase{"-0", 0, 65535, true, 0},
                      NumberCase{"255", 0, 255, true, 255}, NumberCase{"256", 0, 255, false, 0},
                      NumberCase{"300", 0, 255, false, 0},
                      // text that is no number, or only partly one, reads as atol reads it
                      NumberCase{"", 0, 255, true, 0}, NumberCase{"abc", 0, 255, true, 0},
                      NumberCase{"12abc", 0, 255, true, 12}, NumberCase{" +7", 0, 255, true, 7},
                      NumberCase{"%31", 0, 255, true, 0}, NumberCase{"1e3", 0, 255, true, 1},
                      NumberCase{"-abc", 0, 255, true, 0},
                      // beyond what a long holds: atol's result would be undefined
                      NumberCase{"99999999999999999999", LONG_MIN, LONG_MAX, false, 0},
                      NumberCase{"-99999999999999999999", LONG_MIN, LONG_MAX, false, 0},
                      NumberCase{"9223372036854775807", LONG_MIN, LONG_MAX, true, LONG_MAX}));

TEST(TimeText, FieldsThatTheSentTimeCannotHoldAreRefused) {
    const struct {
        const char* text;
        bool fits;
    } cases[] = {
        {"20130315093000", true},  {"40956363636363", true},  {"00000000000000", true},
        {"2013031509300", true},   {"", true},                // other lengths: all zeros, as before
        {"20132015093000", true},  {"abcdefghijklmn", true},  // month 20 and non-numbers fit
        {"40960315093000", false}, {"99990315093000", false}, {"-0010315093000", false},
        {"20136415093000", false}, {"2013-115093000", false}, {"20130364093000", false},
        {"20130315640000", false}, {"20130315096400", false}, {"20130315093099", false},
    };
    for (const auto& c : cases) {
        _QXTIME time;
        std::memset(&time, 0x5A, sizeof time);
        EXPECT_EQ(c.fits, Helper::StringToQXTime(c.text, time)) << c.text;
        if (!c.fits) continue;
        const _QXTIME read = Helper::StringToQXTime(c.text);
        EXPECT_EQ(0, std::memcmp(&read, &time, sizeof time)) << c.text << ": the fields as the one-argument form reads them";
    }
}

struct QueryCase {
    const char* query;
    std::map<std::string, std::string> pairs;
    bool result;
};

class QuerySplitting : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QuerySplitting, Pairs) {
    std::map<std::string, std::string> pairs;
    EXPECT_EQ(GetParam().result, Helper::SplitHttpQuery(GetParam().query, pairs));
    EXPECT_EQ(GetParam().pairs, pairs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuerySplitting,
    ::testing::Values(
        QueryCase{"symbol=IBM&field=2", {{"symbol", "IBM"}, {"field", "2"}}, true},
        QueryCase{"symbol=IBM&symbol=MSFT", {{"symbol", "IBM"}}, true},  // the first one wins
        QueryCase{"a=b=c", {{"a", "b=c"}}, true},
        QueryCase{"%41=1", {{"%41", "1"}}, true},  // not URL-decoded
        QueryCase{"symbol=A+B%2BC", {{"symbol", "A+B%2BC"}}, true},
        QueryCase{"&&", {}, false},
        QueryCase{"", {}, false},
        QueryCase{"novalue&x=", {{"x", ""}}, true},
        QueryCase{"=v", {{"", "v"}}, true}));

TEST(QuerySplitting, MapIsNotClearedFirst) {
    std::map<std::string, std::string> pairs{{"symbol", "KEPT"}};
    EXPECT_TRUE(Helper::SplitHttpQuery("symbol=IBM&&x", pairs));
    EXPECT_EQ("KEPT", pairs["symbol"]);
    EXPECT_EQ(1u, pairs.size());
}

}  // namespace
