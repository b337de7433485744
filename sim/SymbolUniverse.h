// The made-up listings of the simulated market: stocks, indices, currencies
// and the options on the stocks, the sectors, the index memberships and the
// market-movers lists. Symbols are resolved from their wire form here and
// nowhere else.
#ifndef QUORVEX_SIM_SYMBOL_UNIVERSE_H
#define QUORVEX_SIM_SYMBOL_UNIVERSE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RivuzoVavev.h"

namespace sim {

enum class InstrumentKind : unsigned char { Stock, Index, Currency, Option };

// One listed symbol (options are not listed: they are made on demand).
struct Listing {
    const char* symbol;        // wire text, at most 11 characters
    const char* name;
    InstrumentKind kind;
    double lastPrice;          // close of the anchor day
    unsigned char decimals;    // price precision
    unsigned char exchange;
    unsigned char country;
    unsigned char symbolType;
    int sector;                // index into Sectors(), -1 for none
    std::uint64_t sharesOutstanding;
    double dailyVolatility;    // standard deviation of a day's log return
    unsigned indexMask;        // stocks: bit per index they belong to; indices: their own bit
};

struct Sector {
    const char* primaryName;
    const char* secondaryName;
};

// A resolved symbol: a listing, or an option on a listed stock.
struct Instrument {
    InstrumentKind kind = InstrumentKind::Stock;
    std::size_t listing = 0;         // for an option: its underlying stock
    bool call = false;               // options only
    std::int64_t expiryDay = 0;      // options only: day number of the expiry
    std::uint32_t strikeMilli = 0;   // options only: strike in thousandths
    std::string text;                // canonical symbol text (the option text form for options)
    std::uint64_t seed = 0;          // seed of the symbol's random walk
};

enum class MoversList { Gainers, Losers, MostActive };

const unsigned char kOptionExchange = 'O';
const unsigned char kOptionCountry = 'U';
const unsigned char kOptionDecimals = 2;

std::size_t ListingCount();
const Listing& ListingAt(std::size_t index);
// -1 when the text names no listing.
int FindListing(const std::string& text);
// The listing a client's symbol text names, or -1. Clients may add an
// exchange and a country code (QRVX.Q, QRVX.Q.U): the name ends before the
// first "." after the first character. They may also write a currency pair
// with "-" (EUR-USD), and an index name without its "$" (QVXCOMP).
int FindListingByText(const std::string& text);
Instrument ListedInstrument(std::size_t index);
Instrument OptionInstrument(std::size_t underlying, std::int64_t expiryDay, bool call, std::uint32_t strikeMilli);

// Non-option symbols are found by their text alone, as FindListingByText
// reads it (the type, exchange and country bytes are not compared); an
// option by its decoded code, when it is on a listed stock with a real expiry
// date and a strike above 0 (a root padded with "-" instead of blanks is
// read alike). False for everything else.
bool ResolveSymbol(const RivuzoVavev::_SYMBOL& wire, Instrument& out);
RivuzoVavev::_SYMBOL WireSymbolOf(const Instrument& instrument);
// The 21-character option text form of an option.
std::string OptionText(const std::string& root, std::int64_t expiryDay, bool call, std::uint32_t strikeMilli);
std::string DescriptionOf(const Instrument& instrument);

const std::vector<Sector>& Sectors();
// The stocks of an index, in listing order; empty when the listing is no index.
std::vector<std::size_t> IndexMembers(std::size_t indexListing);

bool ResolveMoversList(const RivuzoVavev::_SYMBOL& wire, MoversList& out);
const char* MoversListSymbol(MoversList list);

}  // namespace sim

#endif
