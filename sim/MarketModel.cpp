#include "MarketModel.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "SimRandom.h"

namespace sim {
namespace {

// Keys that keep the draws of one symbol and day apart from each other.
enum Purpose : std::uint64_t {
    PurposeDayReturn = 1,
    PurposeGap,
    PurposeMinuteStep,
    PurposeEvent,
    PurposeOpenInterest,
};

const double kTradingDaysPerYear = 252.0;
const double kCalendarDaysPerYear = 365.0;
const double kGapShareOfVolatility = 0.25;   // overnight moves are smaller than the day's
const double kExcursionScale = 1.2;          // how far a minute's high and low reach past its ends
const std::int64_t kOptionLifeDays = 730;    // calendar days an option trades before its expiry

// How busy an instrument is and what its ticks look like.
struct Activity {
    std::uint32_t minEvents, maxEvents;  // per minute
    std::uint32_t tradePercent;          // share of events that are trades
    std::uint32_t tradeLot, maxTradeLots;
    std::uint32_t quoteLot, maxQuoteLots;
    std::uint32_t minSpread, maxSpread;  // in mantissa units
    const char* otherExchanges;          // besides the listing exchange
};

Activity ActivityOf(const Instrument& instrument) {
    switch (instrument.kind) {
    case InstrumentKind::Stock:
        return Activity{2, 8, 45, 100, 30, 100, 50, 1, 4, "BCDKNPQZ"};
    case InstrumentKind::Index:  // index values: trades of size 0, no quotes
        return Activity{3, 6, 100, 0, 1, 0, 1, 0, 0, ""};
    case InstrumentKind::Currency:  // dealer quotes only
        if (ListingAt(instrument.listing).decimals >= 5) return Activity{3, 9, 0, 0, 1, 1000000, 10, 5, 25, ""};
        return Activity{3, 9, 0, 0, 1, 1000000, 10, 1, 3, ""};
    case InstrumentKind::Option:
        break;
    }
    return Activity{2, 4, 40, 1, 25, 1, 100, 2, 12, "ABCIQWXZ"};
}

double Pow10(unsigned decimals) {
    double scale = 1.0;
    for (unsigned i = 0; i < decimals; ++i) scale *= 10.0;
    return scale;
}

std::uint32_t ToMantissa(double price, double scale) {
    const double m = std::floor(price * scale + 0.5);
    if (m < 1.0) return 1;
    if (m > 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(m);
}

double NormalCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Black-Scholes value without rates or dividends.
double OptionPrice(double spot, double strike, double years, double volatility, bool call) {
    const double intrinsic = call ? std::max(0.0, spot - strike) : std::max(0.0, strike - spot);
    if (years <= 0.0 || volatility <= 0.0) return intrinsic;
    const double sd = volatility * std::sqrt(years);
    const double d1 = (std::log(spot / strike) + 0.5 * sd * sd) / sd;
    const double d2 = d1 - sd;
    if (call) return spot * NormalCdf(d1) - strike * NormalCdf(d2);
    return strike * NormalCdf(-d2) - spot * NormalCdf(-d1);
}

unsigned char PickExchange(DrawStream& draws, unsigned char home, const char* others, std::uint32_t otherCount) {
    const std::uint32_t kHomeShareOfTen = 7;
    if (otherCount == 0 || draws.Below(10) < kHomeShareOfTen) return home;
    return static_cast<unsigned char>(others[draws.Below(otherCount)]);
}

unsigned char HomeExchange(const Instrument& instrument) {
    return instrument.kind == InstrumentKind::Option ? kOptionExchange : ListingAt(instrument.listing).exchange;
}

// The trades and quotes of one minute, appended in time order. Returns the
// minute's traded volume. The day's first event is a trade at the open and
// its last a trade at the close, so the ticks agree with the day's bar.
std::uint64_t MinuteEvents(const Instrument& instrument, const Activity& activity, std::int64_t dayNumber,
                           std::uint32_t minute, const MinuteBar& bar, std::vector<Tick>& out) {
    DrawStream draws(Draw(instrument.seed, static_cast<std::uint64_t>(dayNumber), minute, PurposeEvent));
    const std::uint32_t count = activity.minEvents + draws.Below(activity.maxEvents - activity.minEvents + 1);
    const std::uint32_t width = kMsPerMinute / count;
    const std::uint32_t range = bar.high - bar.low + 1;
    const unsigned char home = HomeExchange(instrument);
    const std::uint32_t otherCount =
        static_cast<std::uint32_t>(std::char_traits<char>::length(activity.otherExchanges));
    std::uint64_t volume = 0;
    for (std::uint32_t j = 0; j < count; ++j) {
        Tick tick = {};
        tick.msOfDay = kSessionOpenMs + minute * kMsPerMinute + j * width + draws.Below(width);
        const bool first = minute == 0 && j == 0;
        const bool last = minute == kSessionMinutes - 1 && j == count - 1;
        const bool drawnTrade = draws.Below(100) < activity.tradePercent;
        tick.isTrade = activity.tradePercent > 0 && (first || last || drawnTrade);
        if (tick.isTrade) {
            const std::uint32_t inRange = bar.low + draws.Below(range);
            tick.price = first ? bar.open : last ? bar.close : inRange;
            tick.size = activity.tradeLot * (1 + draws.Below(activity.maxTradeLots));
            tick.exchange = PickExchange(draws, home, activity.otherExchanges, otherCount);
            volume += tick.size;
        } else {
            const std::uint32_t spread = activity.minSpread + draws.Below(activity.maxSpread - activity.minSpread + 1);
            const std::uint32_t mid = bar.low + draws.Below(range);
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
    std::int64_t day = IsWeekday(anchorDay) ? anchorDay : WeekdayBefore(anchorDay);
    m_days.resize(kHistoryDays);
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
        const std::uint64_t seed = SeedOfText(listing.symbol);
        std::vector<double>& open = m_open[l];
        std::vector<double>& close = m_close[l];
        open.resize(kHistoryDays);
        close.resize(kHistoryDays);
        double price = listing.lastPrice;
        for (std::size_t i = kHistoryDays; i-- > 0;) {
            const std::uint64_t d = static_cast<std::uint64_t>(m_days[i]);
            close[i] = price;
            open[i] = price / std::exp(listing.dailyVolatility * StandardNormal(Draw(seed, d, PurposeDayReturn)));
            price = open[i] / std::exp(kGapShareOfVolatility * listing.dailyVolatility *
                                       StandardNormal(Draw(seed, d, PurposeGap)));
        }
    }
}

std::size_t MarketModel::LowerBound(std::int64_t dayNumber) const {
    return static_cast<std::size_t>(std::lower_bound(m_days.begin(), m_days.end(), dayNumber) - m_days.begin());
}

MarketModel::DayRange MarketModel::DataDays(const Instrument& instrument) const {
    if (instrument.kind != InstrumentKind::Option) return DayRange{0, m_days.size()};
    const std::size_t end = static_cast<std::size_t>(
        std::upper_bound(m_days.begin(), m_days.end(), instrument.expiryDay) - m_days.begin());
    const std::size_t first = LowerBound(instrument.expiryDay - kOptionLifeDays);
    return DayRange{first, std::max(first, end)};
}

unsigned char MarketModel::PrecisionCode(const Instrument& instrument) const {
    return instrument.kind == InstrumentKind::Option ? kOptionDecimals : ListingAt(instrument.listing).decimals;
}

bool MarketModel::HasTrades(const Instrument& instrument) const { return ActivityOf(instrument).tradePercent > 0; }

bool MarketModel::HasQuotes(const Instrument& instrument) const { return ActivityOf(instrument).tradePercent < 100; }

std::uint32_t MarketModel::BaseClose(std::size_t listing, std::size_t dayIndex) const {
    return ToMantissa(m_close[listing][dayIndex], Pow10(ListingAt(listing).decimals));
}

std::uint32_t MarketModel::OptionValue(const Instrument& option, std::size_t dayIndex,
                                       std::uint32_t underlying) const {
    const Listing& listing = ListingAt(option.listing);
    const double spot = underlying / Pow10(listing.decimals);
    const double years = static_cast<double>(option.expiryDay - m_days[dayIndex] + 1) / kCalendarDaysPerYear;
    const double volatility = listing.dailyVolatility * std::sqrt(kTradingDaysPerYear);
    const double value = OptionPrice(spot, option.strikeMilli / 1000.0, years, volatility, option.call);
    return ToMantissa(value, Pow10(kOptionDecimals));
}

std::uint32_t MarketModel::CloseOf(const Instrument& instrument, std::size_t dayIndex) const {
    if (instrument.kind != InstrumentKind::Option) return BaseClose(instrument.listing, dayIndex);
    return OptionValue(instrument, dayIndex, BaseClose(instrument.listing, dayIndex));
}

void MarketModel::BaseMinutes(const Instrument& instrument, std::size_t dayIndex,
                              std::vector<MinuteBar>& minutes) const {
    const std::size_t l = instrument.listing;
    const Listing& listing = ListingAt(l);
    const double scale = Pow10(listing.decimals);
    const std::uint64_t seed = SeedOfText(listing.symbol);  // options share their underlying's path
    const std::uint64_t day = static_cast<std::uint64_t>(m_days[dayIndex]);
    const double stepVolatility = listing.dailyVolatility / std::sqrt(static_cast<double>(kSessionMinutes));

    DrawStream draws(Draw(seed, day, PurposeMinuteStep));
    std::vector<double> walk(kSessionMinutes + 1, 0.0);
    for (std::uint32_t k = 1; k <= kSessionMinutes; ++k) walk[k] = walk[k - 1] + stepVolatility * draws.Normal();
    const double logOpen = std::log(m_open[l][dayIndex]);
    const double logClose = std::log(m_close[l][dayIndex]);
    std::vector<std::uint32_t> points(kSessionMinutes + 1);
    points[0] = ToMantissa(m_open[l][dayIndex], scale);
    points[kSessionMinutes] = BaseClose(l, dayIndex);
    for (std::uint32_t k = 1; k < kSessionMinutes; ++k) {
        const double f = static_cast<double>(k) / kSessionMinutes;
        const double bridge = walk[k] - f * walk[kSessionMinutes];
        points[k] = ToMantissa(std::exp(logOpen + f * (logClose - logOpen) + bridge), scale);
    }
    minutes.resize(kSessionMinutes);
    for (std::uint32_t m = 0; m < kSessionMinutes; ++m) {
        MinuteBar& bar = minutes[m];
        bar.open = points[m];
        bar.close = points[m + 1];
        const double reach = bar.open * stepVolatility * kExcursionScale;
        const auto up = static_cast<std::uint32_t>(draws.Unit() * reach);
        const auto down = static_cast<std::uint32_t>(draws.Unit() * reach);
        bar.high = std::max(bar.open, bar.close) + up;
        const std::uint32_t floor = std::min(bar.open, bar.close);
        bar.low = floor > down ? floor - down : 1;
        if (bar.low > floor) bar.low = floor;
        bar.volume = 0;
    }
}

void MarketModel::OptionMinutes(const Instrument& instrument, std::size_t dayIndex,
                                std::vector<MinuteBar>& minutes) const {
    BaseMinutes(instrument, dayIndex, minutes);
    // The value is monotonic in the underlying, so its range maps to the
    // option's range (turned over for a put).
    for (MinuteBar& bar : minutes) {
        const std::uint32_t atHigh = OptionValue(instrument, dayIndex, bar.high);
        const std::uint32_t atLow = OptionValue(instrument, dayIndex, bar.low);
        bar.open = OptionValue(instrument, dayIndex, bar.open);
        bar.close = OptionValue(instrument, dayIndex, bar.close);
        bar.high = std::max(atHigh, atLow);
        bar.low = std::min(atHigh, atLow);
    }
}

DayData MarketModel::Day(const Instrument& instrument, std::size_t dayIndex, bool withTicks) const {
    DayData data;
    if (instrument.kind == InstrumentKind::Option)
        OptionMinutes(instrument, dayIndex, data.minutes);
    else
        BaseMinutes(instrument, dayIndex, data.minutes);
    const Activity activity = ActivityOf(instrument);
    std::vector<Tick> scratch;
    std::vector<Tick>& ticks = withTicks ? data.ticks : scratch;
    if (withTicks) ticks.reserve(kSessionMinutes * (activity.minEvents + activity.maxEvents) / 2 + kSessionMinutes);
    for (std::uint32_t m = 0; m < kSessionMinutes; ++m) {
        if (!withTicks) scratch.clear();
        data.minutes[m].volume = MinuteEvents(instrument, activity, m_days[dayIndex], m, data.minutes[m], ticks);
    }
    return data;
}

Snapshot MarketModel::SnapshotOf(const Instrument& instrument) const {
    const DayRange range = DataDays(instrument);
    const std::size_t dayIndex = range.end - 1;
    const DayData day = Day(instrument, dayIndex, true);
    Snapshot s = {};
    s.dayNumber = m_days[dayIndex];
    s.precisionCode = PrecisionCode(instrument);
    s.open = day.minutes.front().open;
    s.last = day.minutes.back().close;
    s.high = s.open;
    s.low = s.open;
    for (const MinuteBar& bar : day.minutes) {
        s.high = std::max(s.high, bar.high);
        s.low = std::min(s.low, bar.low);
        s.volume += bar.volume;
    }
    s.previousClose = dayIndex > range.first ? CloseOf(instrument, dayIndex - 1) : s.open;
    for (auto it = day.ticks.rbegin(); it != day.ticks.rend(); ++it) {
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
        if (s.hasTrade && s.hasQuote) break;
    }
    return s;
}

std::uint64_t MarketModel::OpenInterest(const Instrument& instrument) const {
    const std::uint32_t kMaxOpenInterest = 50000;
    return 100 + Below(Draw(instrument.seed, 0, 0, PurposeOpenInterest), kMaxOpenInterest);
}

std::vector<Instrument> MarketModel::OptionChain(std::size_t stockListing, unsigned expiries,
                                                 unsigned strikesEachSide) const {
    std::vector<Instrument> chain;
    if (stockListing >= ListingCount() || ListingAt(stockListing).kind != InstrumentKind::Stock) return chain;
    const std::int64_t anchor = AnchorDay();
    std::vector<std::int64_t> expiryDays;
    CivilDate month = CivilFromDays(anchor);
    while (expiryDays.size() < expiries) {
        const std::int64_t thirdFriday = NthWeekdayOfMonth(month.year, month.month, kFriday, 3);
        if (thirdFriday > anchor) expiryDays.push_back(thirdFriday);
        month = month.month == 12 ? CivilDate{month.year + 1, 1, 1} : CivilDate{month.year, month.month + 1, 1};
    }
    // Strike steps that keep ten strikes within a sensible distance.
    const double last = BaseClose(stockListing, m_days.size() - 1) / Pow10(ListingAt(stockListing).decimals);
    const std::uint32_t step = last < 25.0 ? 1000 : last < 100.0 ? 2500 : last < 250.0 ? 5000 : 10000;
    const std::int64_t atOrBelow = static_cast<std::int64_t>(last * 1000.0) / step * step;
    for (std::int64_t expiry : expiryDays) {
        for (std::int64_t k = -static_cast<std::int64_t>(strikesEachSide) + 1; k <= static_cast<std::int64_t>(strikesEachSide); ++k) {
            const std::int64_t strike = atOrBelow + k * step;
            if (strike <= 0) continue;
            chain.push_back(OptionInstrument(stockListing, expiry, true, static_cast<std::uint32_t>(strike)));
            chain.push_back(OptionInstrument(stockListing, expiry, false, static_cast<std::uint32_t>(strike)));
        }
    }
    return chain;
}

}  // namespace sim
