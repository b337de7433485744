/*
 * Holds the service's fixed list of listings and turns client symbols into Instruments and back.
 * Every Instrument points into kListings by index, an option by its underlying stock, and
 * ListedInstrument and OptionInstrument fill in a text and a seed taken from that text.
 * ResolveSymbol parses a wire symbol, options through their 21-character text form and others by
 * text lookup; WireSymbolOf and DescriptionOf go the other way. Sectors, IndexMembers and the
 * movers-list functions answer the remaining lookups from static tables.
 */
#include "SymbolUniverse.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Helpers.h"
#include "SimCalendar.h"
#include "SimRandom.h"

namespace sim {
namespace {

// A stock's indexMask ORs the bits of the indexes it belongs to, and each index listing carries
// its own bit, which IndexMembers matches against.
const unsigned kIndexComposite = 1u << 0;
const unsigned kIndexTen = 1u << 1;
const unsigned kIndexSmall = 1u << 2;

// Names are invented. The anchor-day closes set each walk's level.
const Listing kListings[] = {
    // symbol, name, kind, last, decimals, exchange, country, type, sector, shares, volatility, indices
    {"QRVX", "Quorvex Holdings Inc", InstrumentKind::Stock, 184.20, 2, 'Q', 'U', 'S', 0, 1520000000ULL, 0.018,
     kIndexComposite | kIndexTen},
    {"ZVKR", "Zavkor Systems Corp", InstrumentKind::Stock, 62.35, 2, 'N', 'U', 'S', 0, 410000000ULL, 0.021,
     kIndexComposite | kIndexTen},
    {"FLXU", "Fluxuna Semiconductor Ltd", InstrumentKind::Stock, 248.90, 2, 'Q', 'U', 'S', 1, 890000000ULL, 0.026,
     kIndexComposite | kIndexTen},
    {"MLWF", "Mellowfern Foods Co", InstrumentKind::Stock, 41.18, 2, 'N', 'U', 'S', 5, 230000000ULL, 0.011,
     kIndexComposite | kIndexSmall},
    {"KTRN", "Kestrane Energy Corp", InstrumentKind::Stock, 77.64, 2, 'N', 'U', 'S', 2, 640000000ULL, 0.019,
     kIndexComposite | kIndexTen},
    {"VYLO", "Vylora Pharmaceuticals Inc", InstrumentKind::Stock, 133.05, 2, 'N', 'U', 'S', 3, 720000000ULL, 0.017,
     kIndexComposite | kIndexTen},
    {"BRQN", "Brightquin Materials Inc", InstrumentKind::Stock, 28.47, 2, 'N', 'U', 'S', 8, 150000000ULL, 0.020,
     kIndexComposite | kIndexSmall},
    {"HXLD", "Hexaldo Industrial Group", InstrumentKind::Stock, 96.12, 2, 'N', 'U', 'S', 7, 310000000ULL, 0.015,
     kIndexComposite | kIndexTen},
    {"PNVR", "Pinevar Retail Inc", InstrumentKind::Stock, 54.80, 2, 'N', 'U', 'S', 6, 280000000ULL, 0.016,
     kIndexComposite | kIndexTen},
    {"OQTL", "Oquatel Communications Inc", InstrumentKind::Stock, 19.62, 2, 'Q', 'U', 'S', 10, 1100000000ULL, 0.014,
     kIndexComposite | kIndexSmall},
    {"DRSF", "Dresford Financial Corp", InstrumentKind::Stock, 71.03, 2, 'N', 'U', 'S', 4, 950000000ULL, 0.017,
     kIndexComposite | kIndexTen},
    {"YMBL", "Yembla Utilities Co", InstrumentKind::Stock, 38.55, 2, 'N', 'U', 'S', 9, 420000000ULL, 0.010,
     kIndexComposite | kIndexSmall},
    {"GRVQ", "Gravique Transport Inc", InstrumentKind::Stock, 112.40, 2, 'N', 'U', 'S', 7, 180000000ULL, 0.019,
     kIndexComposite | kIndexTen},
    {"WQRT", "Winqort Realty Trust", InstrumentKind::Stock, 23.15, 2, 'N', 'U', 'S', 11, 260000000ULL, 0.013,
     kIndexComposite | kIndexSmall},
    {"SPZL", "Spazzle Media Group", InstrumentKind::Stock, 412.75, 2, 'Q', 'U', 'S', 10, 95000000ULL, 0.024,
     kIndexComposite | kIndexTen},
    {"$QVXCOMP", "Quorvex Composite Index", InstrumentKind::Index, 4821.37, 2, 'X', 'U', 'I', -1, 0, 0.010,
     kIndexComposite},
    {"$QVX10", "Quorvex 10 Index", InstrumentKind::Index, 1893.55, 2, 'X', 'U', 'I', -1, 0, 0.011, kIndexTen},
    {"$QVXSML", "Quorvex Small Cap Index", InstrumentKind::Index, 612.08, 2, 'X', 'U', 'I', -1, 0, 0.013,
     kIndexSmall},
    {"EUR/USD", "Euro / US Dollar", InstrumentKind::Currency, 1.08543, 5, 'F', 'I', 'C', -1, 0, 0.005, 0},
    {"GBP/USD", "British Pound / US Dollar", InstrumentKind::Currency, 1.27116, 5, 'F', 'I', 'C', -1, 0, 0.006, 0},
    {"USD/CHF", "US Dollar / Swiss Franc", InstrumentKind::Currency, 0.88720, 5, 'F', 'I', 'C', -1, 0, 0.005, 0},
    {"AUD/USD", "Australian Dollar / US Dollar", InstrumentKind::Currency, 0.6581, 4, 'F', 'I', 'C', -1, 0, 0.007,
     0},
    {"USD/CAD", "US Dollar / Canadian Dollar", InstrumentKind::Currency, 1.3612, 4, 'F', 'I', 'C', -1, 0, 0.004, 0},
};
// The table has 23 entries: 15 stocks, 3 indexes and 5 currency pairs. Positions are the listing
// indexes that Instruments store, so reordering the table changes every index.
const std::size_t kListingCount = sizeof(kListings) / sizeof(kListings[0]);

// MoversListSymbol indexes this array by MoversList value, so its order must follow that
// enumeration.
const char* const kMoversSymbols[] = {"$GAINERS", "$LOSERS", "$ACTIVE"};

// The 11 text bytes of a non-option wire symbol, up to the first NUL.
std::string WireText(const RivuzoVavev::_SYMBOL& wire) {
    // Stops at the first NUL or at the end of the array, so a text filling the whole array has no
    // NUL and is read in full.
    std::size_t n = 0;
    while (n < sizeof(wire.symbol) && wire.symbol[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(wire.symbol), n);
}

bool ParseDigits(const std::string& text, std::size_t from, std::size_t count, unsigned& value) {
    // Accumulates decimal digits, so "07" gives 7, and any non-digit, a blank included, fails. The
    // caller must keep from + count within text.
    value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

// The option text form that Helpers::ConvertSymbol renders: root (6,
// blank-padded), yy, mm, dd, C/P, strike integer (5), strike fraction (3).
namespace OptionTextForm {
// The fields are 6 + 2 + 2 + 2 + 1 + 5 + 3 = 21 characters, following each other with no
// separators.
const std::size_t kLength = 21;
const std::size_t kRootOffset = 0, kRootWidth = 6;
const std::size_t kYearOffset = 6, kMonthOffset = 8, kDayOffset = 10, kDateFieldWidth = 2;
const std::size_t kCallPutOffset = 12;
const std::size_t kWholeOffset = 13, kWholeWidth = 5, kFractionOffset = 18, kFractionWidth = 3;
const int kCentury = 2000;
}  // namespace OptionTextForm

bool ResolveOption(const RivuzoVavev::_SYMBOL& wire, Instrument& out) {
    using namespace OptionTextForm;
    _QXSYMBOL wide;
    Helpers::ConvertSymbol(wire, wide);
    std::string text;
    // The wide form is narrowed by keeping each unit's low byte, up to the first zero unit.
    for (unsigned short unit : wide.symbol) {
        if (unit == 0) break;
        text.push_back(static_cast<char>(unit & 0xFF));
    }
    if (text.size() != kLength) return false;
    std::string root = text.substr(kRootOffset, kRootWidth);
    while (!root.empty() && (root.back() == ' ' || root.back() == '-')) root.pop_back();
    const int underlying = FindListing(root);
    // Only stocks have options here, so an unknown root or an index or currency root is rejected.
    if (underlying < 0 || kListings[underlying].kind != InstrumentKind::Stock) return false;
    unsigned year = 0, month = 0, day = 0, whole = 0, fraction = 0;
    if (!ParseDigits(text, kYearOffset, kDateFieldWidth, year) ||
        !ParseDigits(text, kMonthOffset, kDateFieldWidth, month) ||
        !ParseDigits(text, kDayOffset, kDateFieldWidth, day) || !ParseDigits(text, kWholeOffset, kWholeWidth, whole) ||
        !ParseDigits(text, kFractionOffset, kFractionWidth, fraction))
        return false;
    // The two-digit year is placed in the century starting at kCentury before the date is checked.
    const int fullYear = kCentury + static_cast<int>(year);
    if (!IsValidDate(fullYear, month, day)) return false;
    // The strike is kept in thousandths: whole 00184 and fraction 500 give 184500, that is 184.5.
    // A zero strike is refused.
    const std::uint32_t strikeMilli = whole * 1000u + fraction;
    if (strikeMilli == 0) return false;
    // Any character other than 'C' at the call/put position makes a put.
    out = OptionInstrument(static_cast<std::size_t>(underlying), DaysFromCivil(CivilDate{fullYear, month, day}),
                           text[kCallPutOffset] == 'C', strikeMilli);
    return true;
}

}  // namespace

std::size_t ListingCount() { return kListingCount; }

const Listing& ListingAt(std::size_t index) { return kListings[index]; }

int FindListing(const std::string& text) {
    // Exact, case-sensitive match; returns the first matching index, or -1 when none matches.
    for (std::size_t i = 0; i < kListingCount; ++i)
        if (text == kListings[i].symbol) return static_cast<int>(i);
    return -1;
}

int FindListingByText(const std::string& text) {
    // The search starts at position 1, so a leading '.' is not taken as a suffix; from the first
    // later '.' onward the text is dropped.
    const std::size_t suffix = text.find('.', 1);
    std::string name = text.substr(0, suffix);
    int found = FindListing(name);
    if (found >= 0) return found;
    // The second try swaps dashes for slashes, so "EUR-USD.X" becomes "EUR/USD". A third try
    // prefixes '$' for index names such as "QVX10", unless the name is empty or already starts
    // with '$'.
    std::replace(name.begin(), name.end(), '-', '/');
    found = FindListing(name);
    if (found >= 0 || name.empty() || name[0] == '$') return found;
    return FindListing("$" + name);
}

Instrument ListedInstrument(std::size_t index) {
    Instrument instrument;
    instrument.kind = kListings[index].kind;
    instrument.listing = index;
    instrument.text = kListings[index].symbol;
    // The seed is taken from the text alone.
    instrument.seed = SeedOfText(instrument.text);
    return instrument;
}

Instrument OptionInstrument(std::size_t underlying, std::int64_t expiryDay, bool call, std::uint32_t strikeMilli) {
    Instrument instrument;
    instrument.kind = InstrumentKind::Option;
    // For options, listing holds the underlying stock's index, which OptionText and DescriptionOf
    // read for the root.
    instrument.listing = underlying;
    instrument.call = call;
    instrument.expiryDay = expiryDay;
    instrument.strikeMilli = strikeMilli;
    instrument.text = OptionText(kListings[underlying].symbol, expiryDay, call, strikeMilli);
    instrument.seed = SeedOfText(instrument.text);
    return instrument;
}

bool ResolveSymbol(const RivuzoVavev::_SYMBOL& wire, Instrument& out) {
    // Option-typed symbols go through the text parse; every other type is looked up by its raw
    // text.
    if (wire.symbolType == RivuzoVavev::kOptionSymbolType) return ResolveOption(wire, out);
    const int index = FindListingByText(WireText(wire));
    if (index < 0) return false;
    out = ListedInstrument(static_cast<std::size_t>(index));
    return true;
}

std::string OptionText(const std::string& root, std::int64_t expiryDay, bool call, std::uint32_t strikeMilli) {
    const CivilDate expiry = CivilFromDays(expiryDay);
    char text[64];
    // For example, root QRVX, a call and strike 184500 give "QRVX  ", then yymmdd, then
    // "C00184500", which is 21 characters for roots of up to six characters.
    std::snprintf(text, sizeof(text), "%-6s%02u%02u%02u%c%05u%03u", root.c_str(),
                  static_cast<unsigned>(expiry.year % 100), expiry.month, expiry.day, call ? 'C' : 'P',
                  strikeMilli / 1000u, strikeMilli % 1000u);
    return text;
}

RivuzoVavev::_SYMBOL WireSymbolOf(const Instrument& instrument) {
    // Zeroed so that the units past the text stay 0.
    _QXSYMBOL wide = {};
    const Listing& listing = kListings[instrument.listing];
    Helpers::ConvertString(instrument.text.c_str(), wide.symbol, sizeof(wide.symbol) / sizeof(wide.symbol[0]));
    // Options get fixed type, exchange and country, while other instruments take them from their
    // listing.
    if (instrument.kind == InstrumentKind::Option) {
        wide.symbolType = RivuzoVavev::kOptionSymbolType;
        wide.exchangeType = kOptionExchange;
        wide.countryType = kOptionCountry;
    } else {
        wide.symbolType = listing.symbolType;
        wide.exchangeType = listing.exchange;
        wide.countryType = listing.country;
    }
    RivuzoVavev::_SYMBOL wire = {};
    Helpers::ConvertSymbol(wide, wire);
    return wire;
}

std::string DescriptionOf(const Instrument& instrument) {
    const Listing& listing = kListings[instrument.listing];
    if (instrument.kind != InstrumentKind::Option) return listing.name;
    const CivilDate expiry = CivilFromDays(instrument.expiryDay);
    char text[128];
    // The strike is shown in hundredths, truncated, so 184505 thousandths prints as 184.50.
    std::snprintf(text, sizeof(text), "%s %04d-%02u-%02u %u.%02u %s", listing.symbol, expiry.year, expiry.month,
                  expiry.day, instrument.strikeMilli / 1000u, instrument.strikeMilli % 1000u / 10u,
                  instrument.call ? "Call" : "Put");
    return text;
}

const std::vector<Sector>& Sectors() {
    // Built on the first call and shared afterwards. The stocks' sector numbers in kListings run
    // from 0 to 11, as many as these 12 entries.
    static const std::vector<Sector> kSectors = {
        {"Technology", "Software and Services"},
        {"Semiconductors", "Chips and Equipment"},
        {"Energy", "Oil, Gas and Renewables"},
        {"Health Care", "Pharmaceuticals and Biotechnology"},
        {"Financials", "Banks and Diversified Financials"},
        {"Consumer Staples", "Food and Household Products"},
        {"Consumer Discretionary", "Retail and Leisure"},
        {"Industrials", "Machinery and Transport"},
        {"Materials", "Chemicals and Metals"},
        {"Utilities", "Electric and Water Utilities"},
        {"Communication Services", "Media and Telecommunications"},
        {"Real Estate", "Real Estate Investment Trusts"},
    };
    return kSectors;
}

std::vector<std::size_t> IndexMembers(std::size_t indexListing) {
    std::vector<std::size_t> members;
    // Out-of-range or non-index listings get an empty list.
    if (indexListing >= kListingCount || kListings[indexListing].kind != InstrumentKind::Index) return members;
    const unsigned bit = kListings[indexListing].indexMask;
    for (std::size_t i = 0; i < kListingCount; ++i)
        if (kListings[i].kind == InstrumentKind::Stock && (kListings[i].indexMask & bit) != 0) members.push_back(i);
    return members;
}

bool ResolveMoversList(const RivuzoVavev::_SYMBOL& wire, MoversList& out) {
    // Option-typed symbols are never movers lists.
    if (wire.symbolType == RivuzoVavev::kOptionSymbolType) return false;
    const std::string text = WireText(wire);
    const MoversList lists[] = {MoversList::Gainers, MoversList::Losers, MoversList::MostActive};
    for (MoversList list : lists) {
        // Exact comparison with each list's symbol text, with no suffix or case handling.
        if (text == MoversListSymbol(list)) {
            out = list;
            return true;
        }
    }
    return false;
}

const char* MoversListSymbol(MoversList list) {
    // Precondition: list is one of the three values covered by kMoversSymbols.
    return kMoversSymbols[static_cast<int>(list)];
}

}  // namespace sim
