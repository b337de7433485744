// Bar history (3 -> 4), tick history (5 -> 6) and tick history from an
// offset (27 -> 28).
#include <algorithm>

#include "MarketDataAnswers.h"
#include "WireFormat.h"

namespace sim {
namespace answers {

using namespace QuorvexProtocol;

namespace {

// Positions [first, last) along a series, oldest first.
struct Span {
    // Half-open range of bar positions: an empty span has first == last, and its size is last -
    // first.
    std::size_t first = 0, last = 0;
};

// Which of the three request forms a history request takes, and its times.
enum class Form { Count, Range, FromTime, Invalid };

// Result of ReadForm. begin and end are only filled for the forms that use them, so a Count query
// keeps both at {0, 0}.
struct HistoryQuery {
    Form form = Form::Invalid;
    TimePoint begin = {0, 0}, end = {0, 0};
};

// Picks the form from which of the two packed times are zero. Both zero means Count. Both set
// means Range. Only time set means FromTime. Only endTime set, or a time that UnpackTime cannot
// read, leaves the form Invalid, and the caller rejects the request.
HistoryQuery ReadForm(std::uint64_t time, std::uint64_t endTime) {
    HistoryQuery query;
    if (time == 0 && endTime == 0) {
        query.form = Form::Count;
    } else if (time != 0 && endTime != 0) {
        if (UnpackTime(time, query.begin) && UnpackTime(endTime, query.end)) query.form = Form::Range;
    } else if (time != 0) {
        if (UnpackTime(time, query.begin)) query.form = Form::FromTime;
    }
    return query;
}

// The bars of one instrument, history type and bar length as positions
// 0..Count()-1 with ascending start keys.
class BarAxis {
public:
    // Caches the instrument's data-day range and the Monday of its first data day, so that Key and
    // Count never look them up again.
    BarAxis(const MarketModel& model, const Instrument& instrument, unsigned char type, unsigned minutes)
        : m_model(model), m_instrument(instrument), m_type(type), m_days(model.DataDays(instrument)) {
        // A bar length of 0 is read as 1 minute, which also keeps the division below away from
        // zero.
        m_minutes = minutes == 0 ? 1u : minutes;
        // Ceiling division, so a session that does not split evenly still gets a last, shorter
        // bar. With a 390-minute session and 60-minute bars, (390 + 59) / 60 = 7 bars, and the
        // seventh covers only 30 minutes.
        m_barsPerDay = (kSessionMinutes + m_minutes - 1) / m_minutes;
        m_firstMonday = MondayOf(model.DayNumber(m_days.first));
    }

    // Intraday gives days × bars per day, daily gives one bar per data day, and any other type is
    // treated as weekly. Weekly counts calendar weeks from the first data day's Monday to the last
    // data day's Monday. With Mondays 14 days apart, that is 14 / 7 + 1 = 3 bars.
    std::size_t Count() const {
        const std::size_t days = m_days.end - m_days.first;
        if (m_type == service::kHistoryIntraday) return days * m_barsPerDay;
        if (m_type == service::kHistoryDaily) return days;
        return static_cast<std::size_t>((MondayOf(m_model.DayNumber(m_days.end - 1)) - m_firstMonday) / 7 + 1);
    }

    // Must stay strictly ascending in position, because Partition binary-searches on it. An
    // intraday position splits into a day (position / barsPerDay) and a bar within that day
    // (position % barsPerDay).
    std::int64_t Key(std::size_t position) const {
        if (m_type == service::kHistoryIntraday) {
            const std::size_t day = m_days.first + position / m_barsPerDay;
            return TimeKey(m_model.DayNumber(day), BarStartMs(position % m_barsPerDay));
        }
        if (m_type == service::kHistoryDaily) return TimeKey(m_model.DayNumber(m_days.first + position), 0);
        return TimeKey(Monday(position), 0);
    }

    // A request time on the scale of the bar keys: daily and weekly bars
    // compare dates (weekly: the Monday of the date's week).
    std::int64_t Normalize(const TimePoint& t) const {
        // Intraday compares the full time key. The daily and weekly cases drop the time of day, so
        // a request at any moment of a day matches that day's bar.
        if (m_type == service::kHistoryIntraday) return t.Key();
        if (m_type == service::kHistoryDaily) return TimeKey(t.dayNumber, 0);
        return TimeKey(MondayOf(t.dayNumber), 0);
    }

    // Number of bars whose key is at most `key` (they come first).
    std::size_t CountAtOrBefore(std::int64_t key) const { return Partition(key, true); }
    // Position of the first bar whose key is at least `key`.
    std::size_t FirstAtOrAfter(std::int64_t key) const { return Partition(key, false); }

    // Writes one bar record per position in the span, oldest first, after whatever out already
    // holds. reserve only avoids repeated reallocation.
    void Append(Span span, std::vector<unsigned char>& out) const {
        out.reserve(out.size() + (span.last - span.first) * BarHistoryResponse::kBarSize);
        DayData day;
        // Sentinel that no real day index equals, so the first intraday bar always loads its day.
        // After that, a day's minute data is generated once and reused by every bar of that day.
        std::size_t loadedDay = static_cast<std::size_t>(-1);
        for (std::size_t p = span.first; p < span.last; ++p) {
            if (m_type == service::kHistoryIntraday) {
                const std::size_t dayIndex = m_days.first + p / m_barsPerDay;
                if (dayIndex != loadedDay) {
                    day = m_model.Day(m_instrument, dayIndex, false);
                    loadedDay = dayIndex;
                }
                // The bar covers session minutes [from, to). to is clipped to the session length
                // so that a shorter last bar does not read past the day's minutes.
                const std::uint32_t bar = static_cast<std::uint32_t>(p % m_barsPerDay);
                const std::uint32_t from = bar * m_minutes;
                const std::uint32_t to = std::min(kSessionMinutes, from + m_minutes);
                WriteBar(Aggregate(day.minutes, from, to), m_model.DayNumber(dayIndex), BarStartMs(bar), out);
            } else if (m_type == service::kHistoryDaily) {
                const std::size_t dayIndex = m_days.first + p;
                WriteBar(m_model.DayBar(m_instrument, dayIndex), m_model.DayNumber(dayIndex), 0, out);
            } else {
                // A week's bars come from the data days between this Monday and the next one,
                // clipped to the instrument's data range. The first day's bar seeds the week and
                // each later day is merged into it, so open comes from the earliest day and close
                // from the latest.
                const std::int64_t monday = Monday(p);
                const std::size_t from = std::max(m_days.first, m_model.LowerBound(monday));
                const std::size_t to = std::min(m_days.end, m_model.LowerBound(monday + 7));
                MinuteBar week = {};
                for (std::size_t d = from; d < to; ++d)
                    week = d == from ? m_model.DayBar(m_instrument, d) : Merge(week, m_model.DayBar(m_instrument, d));
                WriteBar(week, monday, 0, out);
            }
        }
    }

private:
    // Session open plus whole bars of m_minutes each. Bar 2 of 30-minute bars starts 60 minutes
    // after the open.
    std::uint32_t BarStartMs(std::size_t bar) const {
        return kSessionOpenMs + static_cast<std::uint32_t>(bar) * m_minutes * kMsPerMinute;
    }
    std::int64_t Monday(std::size_t week) const { return m_firstMonday + 7 * static_cast<std::int64_t>(week); }

    // Binary search for the first position that fails the test. With inclusive set, the test is
    // key ≤ `key`, which yields how many bars are at or before it. Otherwise the test is key <
    // `key`, which yields the first position at or after it. For keys 10, 20, 20, 30 and key 20,
    // inclusive gives 3 and exclusive gives 1.
    std::size_t Partition(std::int64_t key, bool inclusive) const {
        std::size_t low = 0, high = Count();
        while (low < high) {
            const std::size_t mid = low + (high - low) / 2;
            const std::int64_t k = Key(mid);
            if (k < key || (inclusive && k == key))
                low = mid + 1;
            else
                high = mid;
        }
        return low;
    }

    // Order matters: a must be the earlier bar, since open comes from a and close from b.
    static MinuteBar Merge(const MinuteBar& a, const MinuteBar& b) {
        return MinuteBar{a.open, std::max(a.high, b.high), std::min(a.low, b.low), b.close, a.volume + b.volume};
    }
    // Folds minutes [from, to) into one bar. The caller passes from < to and indexes inside the
    // day's minutes.
    static MinuteBar Aggregate(const std::vector<MinuteBar>& minutes, std::uint32_t from, std::uint32_t to) {
        MinuteBar bar = minutes[from];
        for (std::uint32_t m = from + 1; m < to; ++m) bar = Merge(bar, minutes[m]);
        return bar;
    }

    // Grow returns an offset rather than a pointer; the pointer is taken afterwards because
    // growing out can move its storage. Prices use the instrument's precision code, and the time
    // is packed from the day number and milliseconds of the day.
    void WriteBar(const MinuteBar& bar, std::int64_t dayNumber, std::uint32_t msOfDay,
                  std::vector<unsigned char>& out) const {
        using namespace BarHistoryResponse;
        const unsigned char code = m_model.PrecisionCode(m_instrument);
        unsigned char* p = &out[Grow(out, kBarSize)];
        PutPrice(p + kBarOpenOffset, bar.open, code);
        PutPrice(p + kBarHighOffset, bar.high, code);
        PutPrice(p + kBarLowOffset, bar.low, code);
        PutPrice(p + kBarCloseOffset, bar.close, code);
        PutU64(p + kBarVolumeOffset, bar.volume);
        PutU64(p + kBarTimeOffset, PackTime(dayNumber, msOfDay));
    }

    // The model and instrument are held by reference, so the axis must not outlive either of them.
    const MarketModel& m_model;
    const Instrument& m_instrument;
    const unsigned char m_type;
    const MarketModel::DayRange m_days;
    unsigned m_minutes;
    std::uint32_t m_barsPerDay;
    std::int64_t m_firstMonday;
};

// The positions a query selects on an axis of `count` ascending keys, capped.
template <typename AtOrBefore, typename AtOrAfter>
bool SelectSpan(const HistoryQuery& query, std::uint32_t wanted, unsigned char cursor, std::size_t count,
                std::size_t cap, AtOrBefore atOrBefore, AtOrAfter atOrAfter, Span& span) {
    // The requested count is capped, and the cap also applies when wanted is 0, which selects
    // nothing in the count-based forms.
    const std::size_t n = std::min<std::size_t>(wanted, cap);
    switch (query.form) {
    case Form::Count:
        // Count form: the newest n bars. With count 100 and n 30 the span is [70, 100). With count
        // 10 it is [0, 10).
        span.last = count;
        span.first = count - std::min(n, count);
        return true;
    case Form::Range:
        // Range form ignores wanted and is limited only by cap. The max() keeps last from falling
        // below first when the end lies before the begin, which yields an empty span instead of a
        // wrapped one.
        span.first = atOrAfter(query.begin);
        span.last = std::max(span.first, std::min(atOrBefore(query.end), span.first + cap));
        return true;
    case Form::FromTime:
        if (cursor == service::kCursorBackward) {
            // Backward: the n bars ending at the last bar whose key is at or before begin. If 50
            // bars qualify and n is 30, the span is [20, 50).
            span.last = atOrBefore(query.begin);
            span.first = span.last - std::min(n, span.last);
            return true;
        }
        if (cursor == service::kCursorForward) {
            // Forward: up to n bars starting at the first bar at or after begin, clipped to count.
            span.first = atOrAfter(query.begin);
            span.last = std::min(count, span.first + n);
            return true;
        }
        // Any other cursor value is not a known direction, so the request is rejected.
        return false;
    case Form::Invalid:
        break;
    }
    return false;
}

}  // namespace

bool ResolveWithData(const MarketModel& model, const RivuzoVavev::_SYMBOL& symbol, Instrument& instrument) {
    // Besides resolving the symbol, this requires at least one data day, so every caller can
    // assume DataDays is non-empty when it gets true.
    return ResolveSymbol(symbol, instrument) && !model.DataDays(instrument).Empty();
}

bool BarHistory(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out) {
    using namespace BarHistoryRequest;
    if (!request.Has(0, kSize)) return false;
    const RivuzoVavev::_SYMBOL symbol = request.Symbol(kSymbolOffset);
    const unsigned char type = request.U8(kHistoryTypeOffset);
    const unsigned char cursor = request.U8(kCursorOffset);
    const HistoryQuery query = ReadForm(request.U64(kTimeOffset), request.U64(kEndTimeOffset));

    // The response header starts zeroed, so fields left unset, such as the count for an unknown
    // symbol, read as 0.
    out.assign(BarHistoryResponse::kRecordsOffset, 0);
    PutU64(&out[BarHistoryResponse::kRequestIdOffset], request.U64(kRequestIdOffset));
    PutSymbol(&out[BarHistoryResponse::kSymbolOffset], symbol);
    Instrument instrument;
    const bool known = ResolveWithData(model, symbol, instrument);
    out[BarHistoryResponse::kSymbolStatusOffset] = known ? service::kSymbolStatusOk : service::kSymbolStatusUnknown;
    // Only history types up to weekly are served. Within that range, any type other than intraday
    // or daily is built as weekly by BarAxis.
    bool served = type <= service::kHistoryWeekly;
    // An unknown symbol with a valid type still gets an OK response, carrying the unknown-symbol
    // status and zero bars.
    if (known && served) {
        const BarAxis axis(model, instrument, type, request.U8(kIntradayMinutesOffset));
        Span span;
        // Both lambdas bring the request time onto the axis' key scale before searching, so daily
        // and weekly queries match whole days or weeks.
        served = SelectSpan(
            query, request.U32(kCountOffset), cursor, axis.Count(), service::kMaxBars,
            [&axis](const TimePoint& t) { return axis.CountAtOrBefore(axis.Normalize(t)); },
            [&axis](const TimePoint& t) { return axis.FirstAtOrAfter(axis.Normalize(t)); }, span);
        if (served) {
            axis.Append(span, out);
            PutU32(&out[BarHistoryResponse::kCountOffset], static_cast<std::uint32_t>(span.last - span.first));
        }
    }
    out[BarHistoryResponse::kResponseTypeOffset] =
        served ? service::kResponseTypeOk : service::kResponseTypeRejected;
    return true;
}

namespace {

struct TickSelection {
    bool trades, quotes;
    // A tick passes when its kind (trade or quote) was asked for. With both flags off, nothing
    // passes.
    bool Takes(const Tick& tick) const { return tick.isTrade ? trades : quotes; }
};

// A tick does not carry its date, so the day number travels with it into the record writer.
struct DatedTick {
    std::int64_t dayNumber;
    Tick tick;
};

// Ticks of the instrument in time order, reached by day so that a query
// only generates the days it reads.
class TickSeries {
public:
    // Day data is generated only when Collect reaches that day, so a short query on a long history
    // touches few days.
    TickSeries(const MarketModel& model, const Instrument& instrument, TickSelection selection)
        : m_model(model), m_instrument(instrument), m_selection(selection), m_days(model.DataDays(instrument)) {}

    // Whether the instrument has any tick of the selected kinds at all.
    bool CanMatch() const {
        // Lets a query with no possible match return at once, without generating any day.
        return (m_selection.trades && m_model.HasTrades(m_instrument)) ||
               (m_selection.quotes && m_model.HasQuotes(m_instrument));
    }

    // Up to `n` selected ticks with keys in [fromKey, toKey], oldest first;
    // from the oldest end when forward, else from the newest.
    std::vector<DatedTick> Collect(std::int64_t fromKey, std::int64_t toKey, std::size_t n, bool forward) const {
        std::vector<DatedTick> found;
        // An empty result covers three cases: a selection with no possible matches, a zero count,
        // or a reversed key range.
        if (!CanMatch() || n == 0 || fromKey > toKey) return found;
        // Keys are turned into day numbers by dividing by kMsPerDay. LowerBound then converts the
        // day numbers into day indexes, clamped to the instrument's data days.
        const std::int64_t fromDay = fromKey / static_cast<std::int64_t>(kMsPerDay);
        const std::int64_t toDay = toKey / static_cast<std::int64_t>(kMsPerDay);
        const std::size_t firstDay = std::max(m_days.first, m_model.LowerBound(fromDay));
        const std::size_t endDay = std::min(m_days.end, m_model.LowerBound(toDay + 1));
        for (std::size_t i = 0; i + firstDay < endDay && found.size() < n; ++i) {
            // Forward walks the days oldest first; backward walks them newest first. This way the
            // scan stops as soon as n ticks are found, without generating the remaining days.
            const std::size_t d = forward ? firstDay + i : endDay - 1 - i;
            const std::int64_t dayNumber = m_model.DayNumber(d);
            const std::vector<Tick> ticks = m_model.Day(m_instrument, d, true).ticks;
            for (std::size_t j = 0; j < ticks.size() && found.size() < n; ++j) {
                // Within a day, ticks are also read from the end when going backward, so that the
                // n newest matching ticks are the ones kept.
                const Tick& tick = forward ? ticks[j] : ticks[ticks.size() - 1 - j];
                const std::int64_t key = TimeKey(dayNumber, tick.msOfDay);
                if (key >= fromKey && key <= toKey && m_selection.Takes(tick)) found.push_back(DatedTick{dayNumber, tick});
            }
        }
        // A backward scan collects newest first. Reversing restores the oldest-first order of the
        // response. With n = 3, the result is the last three matching ticks in time order.
        if (!forward) std::reverse(found.begin(), found.end());
        return found;
    }

private:
    const MarketModel& m_model;
    const Instrument& m_instrument;
    const TickSelection m_selection;
    const MarketModel::DayRange m_days;
};

// Sentinel bounds that admit every tick key. They stand for an open start or end of the series.
const std::int64_t kEarliestKey = INT64_MIN / 2;
const std::int64_t kLatestKey = INT64_MAX / 2;

// Ticks for a plain tick history request; false when its form is invalid.
bool SelectTicks(const TickSeries& series, const HistoryQuery& query, std::uint32_t wanted, unsigned char cursor,
                 std::vector<DatedTick>& ticks) {
    const std::size_t n = std::min<std::size_t>(wanted, service::kMaxTicks);
    switch (query.form) {
    case Form::Count:
        // Count form: the newest n matching ticks over the whole history.
        ticks = series.Collect(kEarliestKey, kLatestKey, n, false);
        return true;
    case Form::Range:
        // Range form ignores the requested count and returns up to the fixed tick maximum, oldest
        // first.
        ticks = series.Collect(query.begin.Key(), query.end.Key(), service::kMaxTicks, true);
        return true;
    case Form::FromTime:
        if (cursor == service::kCursorBackward) {
            // Backward from time: the n newest ticks at or before begin. Forward takes the n
            // oldest at or after it.
            ticks = series.Collect(kEarliestKey, query.begin.Key(), n, false);
            return true;
        }
        if (cursor == service::kCursorForward) {
            ticks = series.Collect(query.begin.Key(), kLatestKey, n, true);
            return true;
        }
        return false;
    case Form::Invalid:
        break;
    }
    return false;
}

}  // namespace

bool TickHistory(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out) {
    using namespace TickHistoryRequest;
    if (!request.Has(0, kSize)) return false;
    const RivuzoVavev::_SYMBOL symbol = request.Symbol(kSymbolOffset);
    const TickSelection selection{request.U8(kTradesOffset) != 0, request.U8(kQuotesOffset) != 0};
    const HistoryQuery query = ReadForm(request.U64(kTimeOffset), request.U64(kEndTimeOffset));

    out.assign(TickHistoryResponse::kRecordsOffset, 0);
    PutU64(&out[TickHistoryResponse::kRequestIdOffset], request.U64(kRequestIdOffset));
    PutSymbol(&out[TickHistoryResponse::kSymbolOffset], symbol);
    Instrument instrument;
    const bool known = ResolveWithData(model, symbol, instrument);
    out[TickHistoryResponse::kSymbolStatusOffset] = known ? service::kSymbolStatusOk : service::kSymbolStatusUnknown;
    // Starts as served, so an unknown symbol gets an OK response with the unknown-symbol status
    // and no records.
    bool served = true;
    if (known) {
        std::vector<DatedTick> ticks;
        // Records are written even when the form is rejected; ticks is then empty, so the count
        // stays 0.
        served = SelectTicks(TickSeries(model, instrument, selection), query, request.U32(kCountOffset),
                             request.U8(kCursorOffset), ticks);
        const unsigned char code = model.PrecisionCode(instrument);
        for (const DatedTick& t : ticks) AppendTickRecord(out, t.tick, t.dayNumber, code);
        PutU32(&out[TickHistoryResponse::kCountOffset], static_cast<std::uint32_t>(ticks.size()));
    }
    out[TickHistoryResponse::kResponseTypeOffset] =
        served ? service::kResponseTypeOk : service::kResponseTypeRejected;
    return true;
}

bool TickHistoryFromOffset(const MarketModel& model, const PayloadCursor& request,
                           std::vector<unsigned char>& out) {
    using namespace TickHistoryOffsetRequest;
    if (!request.Has(0, kSize)) return false;
    const RivuzoVavev::_SYMBOL symbol = request.Symbol(kSymbolOffset);
    const TickSelection selection{request.U8(kTradesOffset) != 0, request.U8(kQuotesOffset) != 0};
    // The requested count is capped before the loop, so a single response never carries more than
    // kMaxCount records.
    const std::uint32_t wanted = std::min(request.U32(kCountOffset), kMaxCount);
    const std::uint64_t offset = request.U64(kOffsetOffset);
    const std::uint64_t packedDate = request.U64(kDateOffset);

    out.assign(TickHistoryOffsetResponse::kRecordsOffset, 0);
    PutSymbol(&out[TickHistoryOffsetResponse::kSymbolOffset], symbol);
    PutU64(&out[TickHistoryOffsetResponse::kRequestIdOffset], request.U64(kRequestIdOffset));
    Instrument instrument;
    const bool known = ResolveWithData(model, symbol, instrument);
    out[TickHistoryOffsetResponse::kSymbolStatusOffset] =
        known ? service::kSymbolStatusOk : service::kSymbolStatusUnknown;
    TimePoint date = {0, 0};
    const bool dated = UnpackTime(packedDate, date);
    // A readable date is echoed back as that day at midnight; an unreadable one is echoed
    // unchanged.
    PutU64(&out[TickHistoryOffsetResponse::kDateOffset], dated ? PackTime(date.dayNumber, 0) : packedDate);
    // Unless a selected tick remains after the ones returned, the next offset stays at the no-more
    // marker. This includes an unknown symbol, an unreadable date, a non-trading day, and a
    // selection that cannot match.
    std::uint64_t next = service::kNoMoreTicks;
    std::uint32_t taken = 0;
    if (known && dated) {
        const MarketModel::DayRange days = model.DataDays(instrument);
        // LowerBound gives the first data day on or after the date. The date is a trading day only
        // if that day exists within the instrument's range and has exactly the requested day
        // number.
        const std::size_t d = model.LowerBound(date.dayNumber);
        const bool tradingDay = d >= days.first && d < days.end && model.DayNumber(d) == date.dayNumber;
        const TickSeries series(model, instrument, selection);
        if (tradingDay && series.CanMatch()) {
            const std::vector<Tick> ticks = model.Day(instrument, d, true).ticks;
            const unsigned char code = model.PrecisionCode(instrument);
            // The offset indexes all of the day's ticks, not only the selected ones. An offset at
            // or past the end yields no records.
            std::uint64_t i = offset;
            for (; i < ticks.size() && taken < wanted; ++i) {
                if (!selection.Takes(ticks[i])) continue;
                AppendTickRecord(out, ticks[i], date.dayNumber, code);
                ++taken;
            }
            while (i < ticks.size() && !selection.Takes(ticks[i])) ++i;
            if (i < ticks.size()) next = i;
        }
    }
    PutU64(&out[TickHistoryOffsetResponse::kNextOffsetOffset], next);
    PutU32(&out[TickHistoryOffsetResponse::kCountOffset], taken);
    // Rejected only when the symbol is known but the date cannot be read. An unknown symbol is
    // answered OK with its status.
    out[TickHistoryOffsetResponse::kResponseTypeOffset] =
        !known || dated ? service::kResponseTypeOk : service::kResponseTypeRejected;
    return true;
}

}  // namespace answers
}  // namespace sim
