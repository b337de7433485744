/*
 * Generates a reproducible simulated market history: daily open and close paths per listing,
 * minute bars, option values and tick streams, all from seeded draws keyed by symbol, day, minute
 * and purpose. The constructor fixes the trading calendar and walks each listing's prices
 * backwards from its last price, so later calls only read that state. BaseDay turns a day's open
 * and close into a high and low, and BaseMinutes threads a pinned bridge through those four
 * points. Minutes, Day, DayBar and the snapshot methods layer options, lot allocation and ticks on
 * top, so every view of one day agrees with the others. Snapshots are cached under a mutex, up to
 * kSnapshotCacheLimit entries.
 */
#include "MarketModel.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "SimRandom.h"

namespace sim {
namespace {

// Keys that keep the draws of one symbol and day apart from each other.
enum Purpose : std::uint64_t {
    // Values start at 1 and rise by one, so each purpose gives a distinct key to Draw for the same
    // seed and day.
    PurposeDayReturn = 1,
    PurposeGap,
    PurposeMinuteStep,
    PurposeEvent,
    PurposeOpenInterest,
    PurposeDayHigh,
    PurposeDayLow,
    PurposeDayLots,
    PurposeMinuteLots,
};

const double kTradingDaysPerYear = 252.0;
const double kCalendarDaysPerYear = 365.0;
const double kGapShareOfVolatility = 0.25;   // overnight moves are smaller than the day's
const double kExcursionScale = 1.2;          // how far a minute's high and low reach past its ends
const double kLotsVolatility = 0.35;         // spread of a day's traded lots around their mean
const double kOpenCloseRush = 1.5;           // extra share of trading at the open and the close
const std::int64_t kOptionLifeDays = 730;    // calendar days an option trades before its expiry
// Caps a minute's event count so the fixed 16-slot arrays in MinuteEvents are never overrun.
const std::uint32_t kMaxEventsPerMinute = 16;

// How busy an instrument is and what its ticks look like.
struct Activity {
    std::uint32_t minEvents, maxEvents;  // per minute
    std::uint32_t tradePercent;          // share of events that are trades
    // tradeLot is the size of one lot, so a trade's size is tradeLot times its lots; maxTradeLots
    // is only used by DayLots to estimate the mean lots per trade.
    std::uint32_t tradeLot, maxTradeLots;
    // Each quote side holds between 1 and maxQuoteLots lots of quoteLot units.
    std::uint32_t quoteLot, maxQuoteLots;
    std::uint32_t minSpread, maxSpread;  // in mantissa units
    const char* otherExchanges;          // besides the listing exchange
    // Trades carry lots that add up to the day's volume (indices trade size 0).
    bool TradesLots() const { return tradePercent > 0 && tradeLot > 0; }
};

// Options fall through to the final return, since their case only breaks out of the switch.
Activity ActivityOf(const Instrument& instrument) {
    switch (instrument.kind) {
    case InstrumentKind::Stock:
        return Activity{2, 8, 45, 100, 30, 100, 50, 1, 4, "BCDKNPQZ"};
    case InstrumentKind::Index:  // index values: trades of size 0, no quotes
        // A trade lot of 0 makes TradesLots false, so index trades carry size 0 and the day's
        // volume is 0.
        return Activity{3, 6, 100, 0, 1, 0, 1, 0, 0, ""};
    case InstrumentKind::Currency:  // dealer quotes only
        // Listings quoted to five or more decimals get spreads of 5 to 25 mantissa units instead
        // of 1 to 3.
        if (ListingAt(instrument.listing).decimals >= 5) return Activity{3, 9, 0, 0, 1, 1000000, 10, 5, 25, ""};
        return Activity{3, 9, 0, 0, 1, 1000000, 10, 1, 3, ""};
    case InstrumentKind::Option:
        break;
    }
    return Activity{2, 4, 40, 1, 25, 1, 100, 2, 12, "ABCIQWXZ"};
}

// Repeated multiplication by ten gives exact powers for the small decimal counts used here.
double Pow10(unsigned decimals) {
    double scale = 1.0;
    for (unsigned i = 0; i < decimals; ++i) scale *= 10.0;
    return scale;
}

// Rounds half up and clamps to [1, 2^32-1], so a value that rounds to zero, such as a worthless
// option, still becomes 1.
std::uint32_t ToMantissa(double price, double scale) {
    const double m = std::floor(price * scale + 0.5);
    if (m < 1.0) return 1;
    if (m > 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(m);
}

std::uint32_t Clamp(std::uint32_t v, std::uint32_t low, std::uint32_t high) { return std::min(std::max(v, low), high); }

// Uses the identity Phi(x) = erfc(-x / sqrt 2) / 2.
double NormalCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Black-Scholes value without rates or dividends.
double OptionPrice(double spot, double strike, double years, double volatility, bool call) {
    // When time or volatility is not positive the value falls back to intrinsic, which also keeps
    // the division by sd below off zero.
    const double intrinsic = call ? std::max(0.0, spot - strike) : std::max(0.0, strike - spot);
    if (years <= 0.0 || volatility <= 0.0) return intrinsic;
    const double sd = volatility * std::sqrt(years);
    const double d1 = (std::log(spot / strike) + 0.5 * sd * sd) / sd;
    const double d2 = d1 - sd;
    if (call) return spot * NormalCdf(d1) - strike * NormalCdf(d2);
    // Put value from the same d1 and d2, using the symmetry of the normal distribution.
    return strike * NormalCdf(-d2) - spot * NormalCdf(-d1);
}

unsigned char PickExchange(DrawStream& draws, unsigned char home, const char* others, std::uint32_t otherCount) {
    const std::uint32_t kHomeShareOfTen = 7;
    // With other exchanges listed, 7 of 10 draws keep the home exchange; an empty list always
    // gives home and consumes no draw.
    if (otherCount == 0 || draws.Below(10) < kHomeShareOfTen) return home;
    return static_cast<unsigned char>(others[draws.Below(otherCount)]);
}

unsigned char HomeExchange(const Instrument& instrument) {
    // Options all trade on kOptionExchange; every other kind uses its listing's exchange.
    return instrument.kind == InstrumentKind::Option ? kOptionExchange : ListingAt(instrument.listing).exchange;
}

// Distance from a bridge's midpoint to its maximum (or minimum) for a draw
// u in (0, 1]: inverts P(max > mid + y) = exp(-2 (y^2 - half^2) / variance).
double ExtremeReach(double half, double variance, double u) { return std::sqrt(half * half - 0.5 * variance * std::log(u)); }

// The trades and quotes of one minute, appended in time order. Returns the
// minute's traded volume, `lots` trade lots. The day's first event is a trade
// at the open and its last a trade at the close, so the ticks agree with the
// day's bar.
std::uint64_t MinuteEvents(const Instrument& instrument, const Activity& activity, std::int64_t dayNumber,
                           std::uint32_t minute, const MinuteBar& bar, std::uint32_t lots, std::vector<Tick>& out) {
    // The stream is keyed by minute, so any single minute's ticks can be rebuilt on its own with
    // the same result, which BuildSnapshot relies on.
    DrawStream draws(Draw(instrument.seed, static_cast<std::uint64_t>(dayNumber), minute, PurposeEvent));
    // Example: a stock draws 2 plus a value below 7, so it gets 2 to 8 events, never more than 16.
    const std::uint32_t count = std::min(
        kMaxEventsPerMinute, activity.minEvents + draws.Below(activity.maxEvents - activity.minEvents + 1));
    // The opening and closing trades are always there.
    const std::uint32_t forced = minute == 0 ? 0 : minute == kSessionMinutes - 1 ? count - 1 : count;
    bool trade[kMaxEventsPerMinute];
    double weight[kMaxEventsPerMinute];
    std::uint32_t trades = 0;
    for (std::uint32_t j = 0; j < count; ++j) {
        const bool drawn = draws.Below(100) < activity.tradePercent;
        // Kinds with a trade share of 0 never trade, even at the forced index.
        trade[j] = activity.tradePercent > 0 && (j == forced || drawn);
        trades += trade[j] ? 1 : 0;
    }
    double totalWeight = 0.0;
    std::uint32_t extraLots = 0;
    if (activity.TradesLots()) {
        // As many trades as the minute has lots to share, at least one when it has any.
        if (lots == 0) {
            // A minute with no lots carries no trades at all, so it adds nothing to the volume.
            std::fill(trade, trade + count, false);
            trades = 0;
        } else if (trades == 0) {
            // A minute with lots but no drawn trade gets one at a random slot, so its lots are not
            // lost.
            trade[draws.Below(count)] = true;
            trades = 1;
        }
        // Drops trades from the end until each trade has at least one lot, never removing the
        // forced opening or closing trade.
        for (std::uint32_t j = count; j-- > 0 && trades > lots;) {
            if (trade[j] && j != forced) {
                trade[j] = false;
                --trades;
            }
        }
        // Every kept trade takes one lot; extraLots is what is left to share by weight.
        extraLots = lots - trades;
        for (std::uint32_t j = 0; j < count; ++j) {
            // Each trade weight is 0.5 plus a unit draw; quotes weigh 0 and take no lots.
            weight[j] = trade[j] ? 0.5 + draws.Unit() : 0.0;
            totalWeight += weight[j];
        }
    }

    // Splits the minute into count equal slots and puts event j inside slot j, so ticks come out
    // in time order.
    const std::uint32_t width = kMsPerMinute / count;
    const std::uint32_t range = bar.high - bar.low + 1;
    const unsigned char home = HomeExchange(instrument);
    const std::uint32_t otherCount =
        static_cast<std::uint32_t>(std::char_traits<char>::length(activity.otherExchanges));
    std::uint64_t volume = 0;
    double cumulativeWeight = 0.0;
    std::uint32_t sharedLots = 0, tradesLeft = trades;
    for (std::uint32_t j = 0; j < count; ++j) {
        Tick tick = {};
        // Each time stays below (j+1)*width, so it never reaches the next slot.
        tick.msOfDay = kSessionOpenMs + minute * kMsPerMinute + j * width + draws.Below(width);
        tick.isTrade = trade[j];
        if (tick.isTrade) {
            const bool first = minute == 0 && j == 0;
            const bool last = minute == kSessionMinutes - 1 && j == count - 1;
            const std::uint32_t inRange = bar.low + draws.Below(range);
            // The day's first tick is priced at the open and its last at the close; every other
            // trade is drawn uniformly from the bar's low to high.
            tick.price = first ? bar.open : last ? bar.close : inRange;
            std::uint32_t tradeLots = 0;
            if (activity.TradesLots()) {
                cumulativeWeight += weight[j];
                // Lots shared out so far grow with the running weight; the last trade takes the rest.
                const std::uint32_t upTo =
                    --tradesLeft == 0 ? extraLots
                                      : std::min(extraLots, static_cast<std::uint32_t>(
                                                                extraLots * (cumulativeWeight / totalWeight)));
                // A trade gets 1 lot plus the growth of upTo since the last trade. Example:
                // extraLots 5 and two equal weights give upTo 2 then 5, so 3 and 4 lots, totalling
                // the minute's 7 lots.
                tradeLots = 1 + upTo - std::min(sharedLots, upTo);
                // Keeping the running maximum means a rounding dip in upTo never hands out lots
                // twice.
                sharedLots = std::max(sharedLots, upTo);
            }
            tick.size = activity.tradeLot * tradeLots;
            tick.exchange = PickExchange(draws, home, activity.otherExchanges, otherCount);
            volume += tick.size;
        } else {
            const std::uint32_t spread = activity.minSpread + draws.Below(activity.maxSpread - activity.minSpread + 1);
            const std::uint32_t mid = bar.low + draws.Below(range);
            // The bid stops at 0 rather than wrapping when the spread's half exceeds the mid.
            tick.bid = mid > spread / 2 ? mid - spread / 2 : 0;
            tick.ask = tick.bid + spread;
            tick.bidSize = activity.quoteLot * (1 + draws.Below(activity.maxQuoteLots));
            tick.askSize = activity.quoteLot * (1 + draws.Below(activity.maxQuoteLots));
            tick.bidExchange = PickExchange(draws, home, activity.otherExchanges, otherCount);
            tick.askExchange = PickExchange(draws, home, activity.otherExchanges, otherCount);
        }
        out.push_back(tick);
    }
    return volume;
}

}  // namespace

MarketModel::MarketModel(std::int64_t anchorDay) {
    // A weekend anchor moves back to the previous weekday, which becomes the last history day.
    std::int64_t day = IsWeekday(anchorDay) ? anchorDay : WeekdayBefore(anchorDay);
    m_days.resize(kHistoryDays);
    // Fills m_days backwards, so it ends up in ascending order, which the binary searches in
    // LowerBound and DataDays need.
    for (std::size_t i = kHistoryDays; i-- > 0;) {
        m_days[i] = day;
        day = WeekdayBefore(day);
    }
    // Walk backwards from the anchor's close: close(i-1) = open(i) / gap,
    // open(i) = close(i) / the day's return.
    m_open.resize(ListingCount());
    m_close.resize(ListingCount());
    for (std::size_t l = 0; l < ListingCount(); ++l) {
        const Listing& listing = ListingAt(l);
        // The seed comes from the symbol text, so each listing's path depends only on its symbol
        // and the day numbers.
        const std::uint64_t seed = SeedOfText(listing.symbol);
        std::vector<double>& open = m_open[l];
        std::vector<double>& close = m_close[l];
        open.resize(kHistoryDays);
        close.resize(kHistoryDays);
        // The last history day closes at the listing's configured last price; earlier prices
        // follow by undoing each day's draws.
        double price = listing.lastPrice;
        for (std::size_t i = kHistoryDays; i-- > 0;) {
            const std::uint64_t d = static_cast<std::uint64_t>(m_days[i]);
            close[i] = price;
            // The day's return is lognormal with the listing's daily volatility.
            open[i] = price / std::exp(listing.dailyVolatility * StandardNormal(Draw(seed, d, PurposeDayReturn)));
            // The overnight gap uses a quarter of the daily volatility and gives the previous
            // day's close.
            price = open[i] / std::exp(kGapShareOfVolatility * listing.dailyVolatility *
                                       StandardNormal(Draw(seed, d, PurposeGap)));
        }
    }
}

std::size_t MarketModel::LowerBound(std::int64_t dayNumber) const {
    // Index of the first history day on or after dayNumber, or the number of days if none.
    return static_cast<std::size_t>(std::lower_bound(m_days.begin(), m_days.end(), dayNumber) - m_days.begin());
}

MarketModel::DayRange MarketModel::DataDays(const Instrument& instrument) const {
    // Non-options cover the whole history.
    if (instrument.kind != InstrumentKind::Option) return DayRange{0, m_days.size()};
    const std::size_t end = static_cast<std::size_t>(
        std::upper_bound(m_days.begin(), m_days.end(), instrument.expiryDay) - m_days.begin());
    const std::size_t first = LowerBound(instrument.expiryDay - kOptionLifeDays);
    return DayRange{first, std::max(first, end)};
}

unsigned char MarketModel::PrecisionCode(const Instrument& instrument) const {
    return instrument.kind == InstrumentKind::Option ? kOptionDecimals : ListingAt(instrument.listing).decimals;
}

// Only kinds whose trade share is 0 report no trades, and only those at 100, like indices, report
// no quotes.
bool MarketModel::HasTrades(const Instrument& instrument) const { return ActivityOf(instrument).tradePercent > 0; }

bool MarketModel::HasQuotes(const Instrument& instrument) const { return ActivityOf(instrument).tradePercent < 100; }

std::uint32_t MarketModel::BaseClose(std::size_t listing, std::size_t dayIndex) const {
    // The close is stored as a price and scaled by the listing's decimals into a mantissa.
    return ToMantissa(m_close[listing][dayIndex], Pow10(ListingAt(listing).decimals));
}

std::uint32_t MarketModel::OptionValue(const Instrument& option, std::size_t dayIndex,
                                       std::uint32_t underlying) const {
    const Listing& listing = ListingAt(option.listing);
    // Turns the underlying's mantissa back into a price before pricing the option.
    const double spot = underlying / Pow10(listing.decimals);
    // The +1 leaves one calendar day of time on the expiry day itself, so the option still has
    // time value then.
    const double years = static_cast<double>(option.expiryDay - m_days[dayIndex] + 1) / kCalendarDaysPerYear;
    // Daily volatility is annualised by the square root of 252 trading days.
    const double volatility = listing.dailyVolatility * std::sqrt(kTradingDaysPerYear);
    // strikeMilli is in thousandths, so 57500 means a strike of 57.5.
    const double value = OptionPrice(spot, option.strikeMilli / 1000.0, years, volatility, option.call);
    return ToMantissa(value, Pow10(kOptionDecimals));
}

MarketModel::Extremes MarketModel::BaseDay(std::size_t listing, std::size_t dayIndex) const {
    const Listing& l = ListingAt(listing);
    const double scale = Pow10(l.decimals);
    const std::uint64_t seed = SeedOfText(l.symbol);
    const std::uint64_t day = static_cast<std::uint64_t>(m_days[dayIndex]);
    // Open and close are taken in mantissa units so the reach and variance below share those
    // units.
    const double open = m_open[listing][dayIndex] * scale, close = m_close[listing][dayIndex] * scale;
    const double variance = (open * l.dailyVolatility) * (open * l.dailyVolatility);
    const double mid = 0.5 * (open + close), half = 0.5 * std::fabs(close - open);
    // Each extreme takes its own draw. At u = 1 the log is 0 and the reach equals half, so the
    // high is just the higher of open and close.
    const double up = ExtremeReach(half, variance, 1.0 - UnitInterval(Draw(seed, day, PurposeDayHigh)));
    const double down = ExtremeReach(half, variance, 1.0 - UnitInterval(Draw(seed, day, PurposeDayLow)));
    Extremes e;
    e.open = ToMantissa(m_open[listing][dayIndex], scale);
    e.close = BaseClose(listing, dayIndex);
    // Taking the max with open and close keeps the high at or above both, even after rounding.
    e.high = std::max(std::max(e.open, e.close), ToMantissa(mid + up, 1.0));
    e.low = std::min(std::min(e.open, e.close), ToMantissa(mid - down, 1.0));
    return e;
}

MarketModel::Extremes MarketModel::OptionDay(const Instrument& option, std::size_t dayIndex,
                                              const Extremes& base) const {
    // The value is monotonic in the underlying over a day, so the day's
    // range maps to the option's range (turned over for a put).
    const std::uint32_t atHigh = OptionValue(option, dayIndex, base.high);
    const std::uint32_t atLow = OptionValue(option, dayIndex, base.low);
    Extremes e;
    e.high = std::max(atHigh, atLow);
    e.low = std::min(atHigh, atLow);
    // Open and close are clamped because separate rounding could put them just outside the range.
    e.open = Clamp(OptionValue(option, dayIndex, base.open), e.low, e.high);
    e.close = Clamp(OptionValue(option, dayIndex, base.close), e.low, e.high);
    return e;
}

std::uint64_t MarketModel::DayLots(const Instrument& instrument, std::size_t dayIndex) const {
    const Activity a = ActivityOf(instrument);
    if (!a.TradesLots()) return 0;
    // Mean lots are minutes times mean events, trade share and mean lots per trade. Example,
    // stock: 5 events, 45 percent and 15.5 lots give about 34.9 lots per minute.
    const double meanLots = kSessionMinutes * 0.5 * (a.minEvents + a.maxEvents) * (a.tradePercent / 100.0) *
                            0.5 * (a.maxTradeLots + 1);
    const double z = StandardNormal(Draw(instrument.seed, static_cast<std::uint64_t>(m_days[dayIndex]), PurposeDayLots));
    // At least the opening and the closing trade.
    return std::max<std::uint64_t>(2, static_cast<std::uint64_t>(meanLots * std::exp(kLotsVolatility * z)));
}

std::uint32_t MarketModel::CloseOf(const Instrument& instrument, std::size_t dayIndex) const {
    if (instrument.kind != InstrumentKind::Option) return BaseClose(instrument.listing, dayIndex);
    // An option's close needs its underlying's whole day to price it.
    return OptionDay(instrument, dayIndex, BaseDay(instrument.listing, dayIndex)).close;
}

void MarketModel::BaseMinutes(std::size_t listing, std::size_t dayIndex, const Extremes& day,
                              std::vector<MinuteBar>& minutes) const {
    const Listing& l = ListingAt(listing);
    // The seed comes from the listing, not the instrument, so all options on a listing follow the
    // same underlying path.
    const std::uint64_t seed = SeedOfText(l.symbol);  // options share their underlying's path
    // Scales daily volatility down so the sum of one day's minute steps has the daily spread.
    const double stepVolatility = l.dailyVolatility / std::sqrt(static_cast<double>(kSessionMinutes));
    const double stepSize = day.open * stepVolatility;  // in mantissa units
    DrawStream draws(Draw(seed, static_cast<std::uint64_t>(m_days[dayIndex]), PurposeMinuteStep));

    // The path passes through the high and the low at two drawn inner points;
    // between the four fixed points a Brownian bridge joins them, folded back
    // into the day's range where it strays outside.
    const std::uint32_t atHigh = 1 + draws.Below(kSessionMinutes - 1);
    std::uint32_t atLow = 1 + draws.Below(kSessionMinutes - 2);
    if (atLow >= atHigh) ++atLow;
    double walk[kSessionMinutes + 1];
    walk[0] = 0.0;
    // An unpinned random walk; each segment below subtracts its line between the segment ends to
    // make a bridge.
    for (std::uint32_t k = 1; k <= kSessionMinutes; ++k) walk[k] = walk[k - 1] + stepSize * draws.Normal();
    // Sorts the two extremes into time order so the four pins run open, first extreme, second
    // extreme, close.
    const std::uint32_t pinTimes[4] = {0, std::min(atHigh, atLow), std::max(atHigh, atLow), kSessionMinutes};
    const std::uint32_t pinValues[4] = {day.open, atHigh < atLow ? day.high : day.low,
                                        atHigh < atLow ? day.low : day.high, day.close};
    std::uint32_t points[kSessionMinutes + 1];
    const double low = day.low, high = day.high;
    for (int s = 0; s < 3; ++s) {
        const std::uint32_t a = pinTimes[s], b = pinTimes[s + 1];
        const double from = pinValues[s], to = pinValues[s + 1];
        points[a] = pinValues[s];
        for (std::uint32_t k = a + 1; k < b; ++k) {
            const double f = static_cast<double>(k - a) / (b - a);
            // Linear path between the pins plus the walk's deviation from its own chord, which is
            // zero at both pins.
            double x = from + f * (to - from) + (walk[k] - walk[a]) - f * (walk[b] - walk[a]);
            // Reflects at the day's high and low once each; the clamp after rounding catches
            // anything still outside.
            if (x > high) x = 2.0 * high - x;
            if (x < low) x = 2.0 * low - x;
            points[k] = Clamp(ToMantissa(x, 1.0), day.low, day.high);
        }
    }
    // The last pin is only written here, since each segment writes its start point alone.
    points[kSessionMinutes] = day.close;

    minutes.resize(kSessionMinutes);
    // Each minute can reach up to 1.2 steps past its open and close.
    const double reach = stepSize * kExcursionScale;
    for (std::uint32_t m = 0; m < kSessionMinutes; ++m) {
        MinuteBar& bar = minutes[m];
        bar.open = points[m];
        bar.close = points[m + 1];
        // One draw feeds both excursions: up uses the low 32 bits shifted into the high half, down
        // the high 32 bits.
        const std::uint64_t h = draws.Next();
        const auto up = static_cast<std::uint32_t>(UnitInterval(h << 32) * reach);
        const auto down = static_cast<std::uint32_t>(UnitInterval(h & 0xFFFFFFFF00000000ULL) * reach);
        const std::uint32_t top = std::max(bar.open, bar.close), floor = std::min(bar.open, bar.close);
        // Excursions are cut at the day's high and low, so no minute bar leaves the day bar.
        bar.high = top + std::min(up, day.high - top);
        bar.low = floor - std::min(down, floor - day.low);
        bar.volume = 0;
    }
}

void MarketModel::Minutes(const Instrument& instrument, std::size_t dayIndex, std::vector<MinuteBar>& minutes,
                          std::vector<std::uint32_t>& lots, std::uint32_t fromMinute) const {
    const Extremes base = BaseDay(instrument.listing, dayIndex);
    BaseMinutes(instrument.listing, dayIndex, base, minutes);
    // Minute bars from fromMinute onward are converted into option values; earlier bars stay in
    // the underlying's units, so callers must only read the converted ones.
    if (instrument.kind == InstrumentKind::Option && fromMinute < kSessionMinutes) {
        const Extremes day = OptionDay(instrument, dayIndex, base);
        for (std::uint32_t m = fromMinute; m < kSessionMinutes; ++m) {
            MinuteBar& bar = minutes[m];
            const std::uint32_t atHigh = Clamp(OptionValue(instrument, dayIndex, bar.high), day.low, day.high);
            const std::uint32_t atLow = Clamp(OptionValue(instrument, dayIndex, bar.low), day.low, day.high);
            // Each bar's values are clamped into the option's day range, matching DayBar.
            bar.open = Clamp(OptionValue(instrument, dayIndex, bar.open), day.low, day.high);
            bar.close = Clamp(OptionValue(instrument, dayIndex, bar.close), day.low, day.high);
            bar.high = std::max(atHigh, atLow);
            bar.low = std::min(atHigh, atLow);
        }
    }

    // The day's lots shared out over the minutes, busier at the open and the
    // close; the first and the last minute hold at least the opening and the
    // closing trade.
    lots.assign(kSessionMinutes, 0);
    // Zero lots, for kinds that do not trade lots, leaves every minute's lots and volume at 0.
    const std::uint64_t dayLots = DayLots(instrument, dayIndex);
    if (dayLots == 0) return;
    DrawStream draws(Draw(instrument.seed, static_cast<std::uint64_t>(m_days[dayIndex]), PurposeMinuteLots));
    double weights[kSessionMinutes];
    double remainingWeight = 0.0;
    const double centre = 0.5 * (kSessionMinutes - 1);
    for (std::uint32_t m = 0; m < kSessionMinutes; ++m) {
        // x runs from -1 at the open to 1 at the close, so the shape weight is 2.5 at both ends
        // and 1 at the centre.
        const double x = (m - centre) / centre;
        // The shape is scaled by a random factor from 0.5 up to 1.5.
        weights[m] = (1.0 + kOpenCloseRush * x * x) * (0.5 + draws.Unit());
        remainingWeight += weights[m];
    }
    // Two lots are held back for the opening and closing trades; DayLots never returns fewer than
    // 2.
    std::uint64_t remainingLots = dayLots - 2;
    for (std::uint32_t m = 0; m < kSessionMinutes; ++m) {
        std::uint64_t share = remainingLots;
        // Each minute takes its rounded share of what remains by remaining weight, so rounding
        // errors never pile up; the last minute takes whatever is left.
        if (m + 1 < kSessionMinutes && remainingWeight > 0.0) {
            share = std::min(remainingLots, static_cast<std::uint64_t>(
                                                std::floor(remainingLots * (weights[m] / remainingWeight) + 0.5)));
        }
        remainingLots -= share;
        remainingWeight -= weights[m];
        lots[m] = static_cast<std::uint32_t>(share);
    }
    // Adding the held-back lots makes the minutes' lots sum to exactly the day's lots.
    lots.front() += 1;
    lots.back() += 1;
    const std::uint32_t tradeLot = ActivityOf(instrument).tradeLot;
    // Volume is lots times the trade lot, so minute volumes add up to DayBar's volume and match
    // the ticks' sizes.
    for (std::uint32_t m = 0; m < kSessionMinutes; ++m) minutes[m].volume = std::uint64_t(lots[m]) * tradeLot;
}

DayData MarketModel::Day(const Instrument& instrument, std::size_t dayIndex, bool withTicks) const {
    DayData data;
    std::vector<std::uint32_t> lots;
    Minutes(instrument, dayIndex, data.minutes, lots);
    if (!withTicks) return data;
    const Activity activity = ActivityOf(instrument);
    // Reserves the mean event count per minute plus one spare slot per minute.
    data.ticks.reserve(kSessionMinutes * (activity.minEvents + activity.maxEvents) / 2 + kSessionMinutes);
    for (std::uint32_t m = 0; m < kSessionMinutes; ++m)
        MinuteEvents(instrument, activity, m_days[dayIndex], m, data.minutes[m], lots[m], data.ticks);
    return data;
}

MinuteBar MarketModel::DayBar(const Instrument& instrument, std::size_t dayIndex) const {
    const Extremes base = BaseDay(instrument.listing, dayIndex);
    const Extremes day = instrument.kind == InstrumentKind::Option ? OptionDay(instrument, dayIndex, base) : base;
    // Uses the same day lots as Minutes, so the day bar's volume equals the sum of its minute
    // volumes.
    const std::uint64_t volume = DayLots(instrument, dayIndex) * ActivityOf(instrument).tradeLot;
    return MinuteBar{day.open, day.high, day.low, day.close, volume};
}

MarketModel::SnapshotKey MarketModel::KeyOf(const Instrument& instrument) {
    // Non-option fields are zero, so instruments of one kind on one listing share a cache entry.
    if (instrument.kind != InstrumentKind::Option) return SnapshotKey(instrument.kind, instrument.listing, false, 0, 0);
    return SnapshotKey(instrument.kind, instrument.listing, instrument.call, instrument.expiryDay,
                       instrument.strikeMilli);
}

Snapshot MarketModel::SnapshotOf(const Instrument& instrument) const {
    const SnapshotKey key = KeyOf(instrument);
    {
        // The scope releases the lock before the possibly slow build.
        std::lock_guard<std::mutex> lock(m_snapshotMutex);
        const auto found = m_snapshots.find(key);
        if (found != m_snapshots.end()) return found->second;
    }
    // Built outside the lock, so that other symbols are not held up; two
    // threads building the same one build equal snapshots.
    const Snapshot s = BuildSnapshot(instrument);
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    // Once the cache holds kSnapshotCacheLimit entries, new snapshots are built each time and
    // never stored.
    if (m_snapshots.size() < kSnapshotCacheLimit) m_snapshots.emplace(key, s);
    return s;
}

Snapshot MarketModel::BuildSnapshot(const Instrument& instrument) const {
    const DayRange range = DataDays(instrument);
    // The snapshot describes the instrument's last data day.
    const std::size_t dayIndex = range.end - 1;
    const MinuteBar bar = DayBar(instrument, dayIndex);
    Snapshot s = {};
    s.dayNumber = m_days[dayIndex];
    s.precisionCode = PrecisionCode(instrument);
    s.open = bar.open;
    s.high = bar.high;
    s.low = bar.low;
    s.last = bar.close;
    s.volume = bar.volume;
    // On the first day of the range there is no earlier close, so the open stands in as the
    // previous close.
    s.previousClose = dayIndex > range.first ? CloseOf(instrument, dayIndex - 1) : s.open;

    // The last trade and quote: only the closing minutes' ticks are built.
    const bool wantTrade = HasTrades(instrument), wantQuote = HasQuotes(instrument);
    // Option values are costly: the closing minutes are priced first, all
    // of them only when those do not hold both kinds of tick.
    const std::uint32_t kClosingMinutes = 5;
    std::vector<MinuteBar> minutes;
    std::vector<std::uint32_t> lots;
    Minutes(instrument, dayIndex, minutes, lots, kSessionMinutes - kClosingMinutes);
    const Activity activity = ActivityOf(instrument);
    std::vector<Tick> ticks;
    // Walks minutes from the close backwards and stops once every wanted kind has been found; an
    // unwanted kind stays false and matches its want.
    for (std::uint32_t m = kSessionMinutes; m-- > 0 && (s.hasTrade != wantTrade || s.hasQuote != wantQuote);) {
        // Reached on moving to the minute before the closing five; all minutes are then rebuilt
        // from 0 so the earlier bars are in option units too.
        if (m + 1 == kSessionMinutes - kClosingMinutes) Minutes(instrument, dayIndex, minutes, lots, 0);
        ticks.clear();
        MinuteEvents(instrument, activity, s.dayNumber, m, minutes[m], lots[m], ticks);
        // Scanning the minute's ticks in reverse takes the latest trade and the latest quote.
        for (auto it = ticks.rbegin(); it != ticks.rend(); ++it) {
            if (it->isTrade && !s.hasTrade) {
                s.hasTrade = true;
                s.lastSize = it->size;
                s.lastTradeMs = it->msOfDay;
            } else if (!it->isTrade && !s.hasQuote) {
                s.hasQuote = true;
                s.bid = it->bid;
                s.ask = it->ask;
                s.bidSize = it->bidSize;
                s.askSize = it->askSize;
                s.quoteMs = it->msOfDay;
            }
        }
    }
    return s;
}

std::uint64_t MarketModel::OpenInterest(const Instrument& instrument) const {
    const std::uint32_t kMaxOpenInterest = 50000;
    // The day and minute keys are 0, so an instrument's open interest is the same on every call;
    // it is 100 plus a draw bounded by 50000.
    return 100 + Below(Draw(instrument.seed, 0, 0, PurposeOpenInterest), kMaxOpenInterest);
}

std::vector<Instrument> MarketModel::OptionChain(std::size_t stockListing, unsigned expiries,
                                                 unsigned strikesEachSide) const {
    std::vector<Instrument> chain;
    // Out-of-range listings and non-stocks give an empty chain.
    if (stockListing >= ListingCount() || ListingAt(stockListing).kind != InstrumentKind::Stock) return chain;
    const std::int64_t anchor = AnchorDay();
    std::vector<std::int64_t> expiryDays;
    CivilDate month = CivilFromDays(anchor);
    while (expiryDays.size() < expiries) {
        const std::int64_t thirdFriday = NthWeekdayOfMonth(month.year, month.month, kFriday, 3);
        // Collects third Fridays strictly after the anchor, moving month by month until there are
        // enough expiries.
        if (thirdFriday > anchor) expiryDays.push_back(thirdFriday);
        month = month.month == 12 ? CivilDate{month.year + 1, 1, 1} : CivilDate{month.year, month.month + 1, 1};
    }
    // Strike steps that keep ten strikes within a sensible distance.
    const double last = BaseClose(stockListing, m_days.size() - 1) / Pow10(ListingAt(stockListing).decimals);
    // Strike step in thousandths: 1 below 25, 2.5 below 100, 5 below 250, else 10.
    const std::uint32_t step = last < 25.0 ? 1000 : last < 100.0 ? 2500 : last < 250.0 ? 5000 : 10000;
    // Rounds the last price down to a strike step. Example: 57.3 gives 57300 / 2500 = 22, so
    // 55000.
    const std::int64_t atOrBelow = static_cast<std::int64_t>(last * 1000.0) / step * step;
    for (std::int64_t expiry : expiryDays) {
        // k runs from 1 - strikesEachSide to strikesEachSide, so 2 gives 52500, 55000, 57500 and
        // 60000 in that example.
        for (std::int64_t k = -static_cast<std::int64_t>(strikesEachSide) + 1; k <= static_cast<std::int64_t>(strikesEachSide); ++k) {
            const std::int64_t strike = atOrBelow + k * step;
            // Strikes at or below zero are skipped, so low-priced stocks can get fewer strikes.
            if (strike <= 0) continue;
            chain.push_back(OptionInstrument(stockListing, expiry, true, static_cast<std::uint32_t>(strike)));
            chain.push_back(OptionInstrument(stockListing, expiry, false, static_cast<std::uint32_t>(strike)));
        }
    }
    return chain;
}

}  // namespace sim
