// The simulated market's one data model. Each listing follows a seeded random
// walk of daily opens and closes, anchored so that the anchor day closes at
// the listing's table price. A day is drawn top down: its high, low and
// traded lots come from draws of the day alone; the minute path then joins
// open, high, low and close (reaching each extreme once), the lots are shared
// out over the minutes, and each minute's trades share out its lots. So a
// day's bar costs a few draws, and minutes and ticks, when built, add up to
// it exactly. Options are priced from their underlying's path.
// Bars, ticks and snapshots are all cut from the same days, so history
// answers agree with each other and a stream can replay the same ticks.
//
// Immutable after construction: every member is const and thread-safe. The
// only state that changes is a cache of snapshots, which depend on nothing
// but the instrument and the anchor day, behind its own lock.
#ifndef QUORVEX_SIM_MARKET_MODEL_H
#define QUORVEX_SIM_MARKET_MODEL_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "SimCalendar.h"
#include "SymbolUniverse.h"

namespace sim {

// Prices are wire mantissas in the instrument's precision.
struct MinuteBar {
    std::uint32_t open, high, low, close;
    std::uint64_t volume;  // sum of the minute's trade sizes
};

struct Tick {
    bool isTrade;
    std::uint32_t msOfDay;
    // trade
    std::uint32_t price, size;
    unsigned char exchange;
    // quote
    std::uint32_t bid, ask, bidSize, askSize;
    unsigned char bidExchange, askExchange;
};

struct DayData {
    std::vector<MinuteBar> minutes;  // kSessionMinutes of them, from 09:30
    std::vector<Tick> ticks;         // in time order; empty unless asked for
};

// The state of an instrument at the end of its last day with data.
struct Snapshot {
    std::int64_t dayNumber;
    unsigned char precisionCode;
    std::uint32_t open, high, low, last, previousClose;
    std::uint64_t volume;
    bool hasTrade;                   // lastSize and lastTradeMs are valid
    std::uint32_t lastSize, lastTradeMs;
    bool hasQuote;                   // bid ... quoteMs are valid
    std::uint32_t bid, ask, bidSize, askSize, quoteMs;
};

class MarketModel {
public:
    // Weekdays of history, about twenty years, that end with the anchor day.
    static constexpr std::size_t kHistoryDays = 5200;

    // The anchor is the last complete trading day; a weekend day is moved
    // back to the Friday before it.
    explicit MarketModel(std::int64_t anchorDay);

    std::int64_t AnchorDay() const { return m_days.back(); }
    std::size_t DayCount() const { return m_days.size(); }
    std::int64_t DayNumber(std::size_t dayIndex) const { return m_days[dayIndex]; }
    // Index of the first trading day on or after the day; DayCount() when none.
    std::size_t LowerBound(std::int64_t dayNumber) const;
    // The trading days [first, end) on which the instrument has data. An
    // option trades for about two years up to its expiry; the range is empty
    // for one outside the history.
    struct DayRange {
        std::size_t first, end;
        bool Empty() const { return first >= end; }
    };
    DayRange DataDays(const Instrument& instrument) const;

    unsigned char PrecisionCode(const Instrument& instrument) const;
    bool HasTrades(const Instrument& instrument) const;
    bool HasQuotes(const Instrument& instrument) const;

    DayData Day(const Instrument& instrument, std::size_t dayIndex, bool withTicks) const;
    // The day's bar, equal to the aggregate of Day()'s minutes, without them.
    MinuteBar DayBar(const Instrument& instrument, std::size_t dayIndex) const;
    std::uint32_t CloseOf(const Instrument& instrument, std::size_t dayIndex) const;
    // Needs a non-empty DataDays(instrument). Built once per instrument and
    // kept (up to kSnapshotCacheLimit of them): building one draws the
    // closing minutes' ticks, which costs far more than the answer around it.
    Snapshot SnapshotOf(const Instrument& instrument) const;
    // Snapshots kept at most; beyond it (clients asking for ever new option
    // strikes) they are built on every request instead of growing memory.
    static constexpr std::size_t kSnapshotCacheLimit = 1 << 16;
    std::uint64_t OpenInterest(const Instrument& instrument) const;
    // Options on a stock: the next `expiries` monthly expiries (third Fridays
    // after the anchor day) and `strikesEachSide` strikes at or below the
    // anchor close and as many above it, each as a call then a put; ordered
    // by expiry, then strike. Empty for anything but a stock.
    std::vector<Instrument> OptionChain(std::size_t stockListing, unsigned expiries, unsigned strikesEachSide) const;

private:
    // Open, high, low and close of a listing's day as mantissas.
    struct Extremes {
        std::uint32_t open, high, low, close;
    };
    Extremes BaseDay(std::size_t listing, std::size_t dayIndex) const;
    // The option's value range over a day of its underlying.
    Extremes OptionDay(const Instrument& option, std::size_t dayIndex, const Extremes& base) const;
    std::uint64_t DayLots(const Instrument& instrument, std::size_t dayIndex) const;
    // Minute bars with their volumes; `lots` receives each minute's lots.
    // An option's minutes before `fromMinute` keep its underlying's prices.
    void Minutes(const Instrument& instrument, std::size_t dayIndex, std::vector<MinuteBar>& minutes,
                 std::vector<std::uint32_t>& lots, std::uint32_t fromMinute = 0) const;
    void BaseMinutes(std::size_t listing, std::size_t dayIndex, const Extremes& day,
                     std::vector<MinuteBar>& minutes) const;
    std::uint32_t BaseClose(std::size_t listing, std::size_t dayIndex) const;
    std::uint32_t OptionValue(const Instrument& option, std::size_t dayIndex, std::uint32_t underlying) const;
    Snapshot BuildSnapshot(const Instrument& instrument) const;

    std::vector<std::int64_t> m_days;                // trading days, ascending
    std::vector<std::vector<double>> m_open;         // per listing, per trading day
    std::vector<std::vector<double>> m_close;

    // What names an instrument whole: kind, listing, and for an option its
    // side, expiry and strike.
    using SnapshotKey = std::tuple<InstrumentKind, std::size_t, bool, std::int64_t, std::uint32_t>;
    static SnapshotKey KeyOf(const Instrument& instrument);
    mutable std::mutex m_snapshotMutex;
    mutable std::map<SnapshotKey, Snapshot> m_snapshots;
};

}  // namespace sim

#endif
