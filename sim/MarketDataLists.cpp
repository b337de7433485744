// Quote db (12 -> 13), quote stream (14 -> 15), market movers (7 -> 8,
// 9 -> 10), market holidays (19 -> 20), sector list (23 -> 24) and
// constituent lists (25 -> 26).
#include <algorithm>
#include <cstring>
#include <map>

#include "Helpers.h"
#include "QuorvexServerAPI.h"
#include "MarketDataAnswers.h"
#include "SimRandom.h"
#include "WireFormat.h"

namespace sim {
namespace answers {

using namespace QuorvexProtocol;

namespace {

// Relies on the stream request types forming one contiguous range from subscribe to the last
// unsubscribe value.
bool IsStreamRequestType(unsigned char type) {
    return type >= StreamRequestSubscribe && type <= StreamRequestUnsubscribe3;
}

unsigned char HomeExchange(const Instrument& instrument) {
    // Options all report one fixed exchange; other instruments report the exchange of their
    // listing.
    return instrument.kind == InstrumentKind::Option ? kOptionExchange : ListingAt(instrument.listing).exchange;
}

// A made-up 9-character security identifier, stable per symbol.
std::string IdentifierOf(const Instrument& instrument) {
    // Builds the identifier as "QX" followed by seven base-36 digits of the instrument seed, least
    // significant first. The result is the same for every call with the same seed.
    static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string id = "QX";
    std::uint64_t h = instrument.seed;
    for (int i = 0; i < 7; ++i, h /= 36) id.push_back(kDigits[h % 36]);
    return id;
}

// One quote-db item: the 4-byte head, then the data when there is a value.
class ItemWriter {
public:
    // Reserves the item head when the writer is constructed and records its offset. An item left
    // with None gets only this head, with no status or data type set by the writer.
    ItemWriter(std::vector<unsigned char>& out, std::uint16_t field) : m_out(out) {
        m_head = Grow(out, QuoteDbResponse::kItemDataOffset);
        PutU16(&out[m_head + QuoteDbResponse::kItemFieldOffset], field);
    }
    void None() {}
    void Char(unsigned char c) { Begin(DataTypeChar)[0] = c; }
    // A one-byte length followed by the bytes, with no terminator.
    void Bytes(const std::string& bytes) {
        unsigned char* p = Begin(DataTypeBytes, 1 + bytes.size());
        p[0] = static_cast<unsigned char>(bytes.size());
        std::memcpy(p + 1, bytes.data(), bytes.size());
    }
    void UInt32(std::uint32_t v) { PutU32(Begin(DataTypeUInt32), v); }
    void UInt64(std::uint64_t v) { PutU64(Begin(DataTypeUInt64), v); }
    void Int32(std::int32_t v) { PutU32(Begin(DataTypeInt32), static_cast<std::uint32_t>(v)); }
    void Int64(std::int64_t v) { PutU64(Begin(DataTypeInt64), static_cast<std::uint64_t>(v)); }
    void Price(std::uint32_t mantissa, unsigned char code) { PutPrice(Begin(DataTypePrice), mantissa, code); }
    // The data includes the terminating NUL, so a text item of length L occupies L + 1 data bytes.
    void Text(const std::string& text) {
        unsigned char* p = Begin(DataTypeText, text.size() + 1);
        std::memcpy(p, text.c_str(), text.size() + 1);
    }
    // The text is converted into 16-bit units, with room for a terminator. Each unit is written
    // through PutU16, so the wire byte order follows PutU16 rather than host order.
    void WideText(const std::string& text) {
        std::vector<unsigned short> units(text.size() + 1, 0);
        Helpers::ConvertString(text.c_str(), units.data(), static_cast<unsigned int>(units.size()));
        unsigned char* p = Begin(DataTypeWideText, 2 * units.size());
        for (std::size_t i = 0; i < units.size(); ++i) PutU16(p + 2 * i, units[i]);
    }
    void Time(std::uint64_t packed) { PutU64(Begin(DataTypeTime), packed); }
    // Sends the raw IEEE bits of the double, copied with memcpy to avoid type-punning through a
    // pointer.
    void Double(double v) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof(bits));
        PutU64(Begin(DataTypeDouble), bits);
    }

private:
    // A type of fixed size: as many data bytes as the layout table gives.
    unsigned char* Begin(QuoteDataType type) { return Begin(type, QuoteDataLayoutOf(type).wireSize); }
    // Status and type are written through the head offset before growing, so a reallocation cannot
    // invalidate them. The returned pointer is valid only until out grows again.
    unsigned char* Begin(QuoteDataType type, std::size_t size) {
        m_out[m_head + QuoteDbResponse::kItemStatusOffset] = static_cast<unsigned char>(kFieldStatusHasData);
        m_out[m_head + QuoteDbResponse::kItemDataTypeOffset] = static_cast<unsigned char>(type);
        return &m_out[Grow(m_out, size)];
    }
    std::vector<unsigned char>& m_out;
    std::size_t m_head;
};

// Fields that have no value for this snapshot, such as the bid when no quote exists, and fields
// not listed here, produce an item head with no data.
void WriteQuoteItem(const MarketModel& model, const Instrument& instrument, const Snapshot& s, std::uint16_t field,
                    ItemWriter& item) {
    const unsigned char code = s.precisionCode;
    switch (field) {
    case service::FieldLastPrice: return item.Price(s.last, code);
    case service::FieldBid: return s.hasQuote ? item.Price(s.bid, code) : item.None();
    case service::FieldAsk: return s.hasQuote ? item.Price(s.ask, code) : item.None();
    case service::FieldBidSize: return s.hasQuote ? item.UInt32(s.bidSize) : item.None();
    case service::FieldAskSize: return s.hasQuote ? item.UInt32(s.askSize) : item.None();
    case service::FieldVolume: return item.UInt64(s.volume);
    case service::FieldDescription: return item.Text(DescriptionOf(instrument));
    case service::FieldWideDescription: return item.WideText(DescriptionOf(instrument));
    case service::FieldLastTradeTime:
        // With no trade yet, the last quote time is reported as the last trade time.
        return item.Time(PackTime(s.dayNumber, s.hasTrade ? s.lastTradeMs : s.quoteMs));
    case service::FieldPercentChange:
        // Scaled to percent: a last of 10500 against a previous close of 10000 gives 5.0.
        return item.Double((static_cast<double>(s.last) - s.previousClose) * 100.0 / s.previousClose);
    case service::FieldExchange: return item.Char(HomeExchange(instrument));
    case service::FieldIdentifier: return item.Bytes(IdentifierOf(instrument));
    case service::FieldNetChange:
        // Mantissas are subtracted in 64 bits so a fall below the previous close comes out
        // negative before narrowing to 32 bits.
        return item.Int32(static_cast<std::int32_t>(static_cast<std::int64_t>(s.last) - s.previousClose));
    case service::FieldSharesOrOpenInterest:
        // Stocks report shares outstanding, options report open interest, and other kinds report
        // no value.
        if (instrument.kind == InstrumentKind::Stock)
            return item.Int64(static_cast<std::int64_t>(ListingAt(instrument.listing).sharesOutstanding));
        return instrument.kind == InstrumentKind::Option
                   ? item.Int64(static_cast<std::int64_t>(model.OpenInterest(instrument)))
                   : item.None();
    case service::FieldOpen: return item.Price(s.open, code);
    case service::FieldHigh: return item.Price(s.high, code);
    case service::FieldLow: return item.Price(s.low, code);
    case service::FieldPreviousClose: return item.Price(s.previousClose, code);
    case service::FieldLastSize: return s.hasTrade ? item.UInt32(s.lastSize) : item.None();
    default: return item.None();
    }
}

}  // namespace

bool QuoteDb(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out) {
    using namespace QuoteDbRequest;
    if (!request.Has(0, kSymbolsOffset)) return false;
    const std::uint32_t symbols = request.U16(kSymbolCountOffset);
    const std::uint32_t fields = request.U16(kFieldCountOffset);
    const std::size_t fieldsOffset = kSymbolsOffset + kWireSymbolSize * symbols;
    // The symbol array follows the header and the field array follows the symbols. Each is checked
    // against the payload before it is read.
    if (!request.Has(kSymbolsOffset, kWireSymbolSize * symbols) || !request.Has(fieldsOffset, kFieldSize * fields))
        return false;

    out.assign(QuoteDbResponse::kEntriesOffset, 0);
    PutU64(&out[QuoteDbResponse::kRequestIdOffset], request.U64(kRequestIdOffset));
    // Too many symbols, or too many symbol × field items, is answered as rejected with the header
    // only. With 100 symbols and 20 fields, the item test compares 2000 against the limit.
    if (symbols > service::kMaxQuoteDbSymbols || symbols * fields > service::kMaxQuoteDbItems) {
        out[QuoteDbResponse::kResponseTypeOffset] = service::kResponseTypeRejected;
        return true;
    }
    out[QuoteDbResponse::kResponseTypeOffset] = service::kResponseTypeOk;
    PutU16(&out[QuoteDbResponse::kCountOffset], static_cast<std::uint16_t>(symbols));
    std::map<std::string, Snapshot> snapshots;  // a symbol asked twice is computed once
    for (std::uint32_t i = 0; i < symbols; ++i) {
        const RivuzoVavev::_SYMBOL symbol = request.Symbol(kSymbolsOffset + kWireSymbolSize * i);
        Instrument instrument;
        const bool known = ResolveWithData(model, symbol, instrument);
        const std::size_t entry = Grow(out, QuoteDbResponse::kEntryItemsOffset);
        PutSymbol(&out[entry + QuoteDbResponse::kEntrySymbolOffset], symbol);
        out[entry + QuoteDbResponse::kEntryStatusOffset] =
            known ? service::kSymbolStatusOk : service::kSymbolStatusUnknown;
        // An unknown symbol keeps the zeroed item count, so readers find no items after its entry.
        if (!known) continue;  // no items
        PutU16(&out[entry + QuoteDbResponse::kEntryItemCountOffset], static_cast<std::uint16_t>(fields));
        // Snapshots are cached by instrument text for the duration of this one request.
        auto found = snapshots.find(instrument.text);
        if (found == snapshots.end())
            found = snapshots.emplace(instrument.text, model.SnapshotOf(instrument)).first;
        // Fields are written in request order, one item per field for every known symbol.
        for (std::uint32_t j = 0; j < fields; ++j) {
            const std::uint16_t field = request.U16(fieldsOffset + kFieldSize * j);
            ItemWriter item(out, field);
            WriteQuoteItem(model, instrument, found->second, field, item);
        }
    }
    return true;
}

bool QuoteStream(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out) {
    using namespace QuoteStreamRequest;
    if (!request.Has(0, kSymbolsOffset)) return false;
    const std::uint32_t symbols = request.U16(kCountOffset);
    if (!request.Has(kSymbolsOffset, kWireSymbolSize * symbols)) return false;

    out.assign(QuoteStreamResponse::kEntriesOffset, 0);
    PutU64(&out[QuoteStreamResponse::kRequestIdOffset], request.U64(kRequestIdOffset));
    // A type outside the stream range gets a rejected response with no entries.
    if (!IsStreamRequestType(request.U8(kTypeOffset))) {
        out[QuoteStreamResponse::kResponseTypeOffset] = service::kResponseTypeRejected;
        return true;
    }
    out[QuoteStreamResponse::kResponseTypeOffset] = service::kResponseTypeOk;
    PutU16(&out[QuoteStreamResponse::kCountOffset], static_cast<std::uint16_t>(symbols));
    // No subscription state is kept here; each symbol is only echoed back with its status.
    out.reserve(out.size() + QuoteStreamResponse::kEntrySize * symbols);
    for (std::uint32_t i = 0; i < symbols; ++i) {
        const RivuzoVavev::_SYMBOL symbol = request.Symbol(kSymbolsOffset + kWireSymbolSize * i);
        Instrument instrument;
        const bool known = ResolveWithData(model, symbol, instrument);
        const std::size_t entry = Grow(out, QuoteStreamResponse::kEntrySize);
        PutSymbol(&out[entry], symbol);
        out[entry + QuoteStreamResponse::kEntryStatusOffset] =
            known ? service::kSymbolStatusOk : service::kSymbolStatusUnknown;
    }
    return true;
}

namespace {

struct Mover {
    Instrument instrument;
    Snapshot snapshot;
    double percentChange;
};

// Ranks every stock listing and keeps the top kItemCount.
std::vector<Mover> RankMovers(const MarketModel& model, MoversList list) {
    std::vector<Mover> movers;
    for (std::size_t l = 0; l < ListingCount(); ++l) {
        if (ListingAt(l).kind != InstrumentKind::Stock) continue;
        Mover mover{ListedInstrument(l), {}, 0.0};
        mover.snapshot = model.SnapshotOf(mover.instrument);
        // A fraction rather than a percent, since it is only used for ordering.
        mover.percentChange = (static_cast<double>(mover.snapshot.last) - mover.snapshot.previousClose) /
                              mover.snapshot.previousClose;
        movers.push_back(mover);
    }
    // stable_sort keeps listing order among ties. Gainers sort descending by change and losers
    // ascending; most active sorts by volume, descending.
    std::stable_sort(movers.begin(), movers.end(), [list](const Mover& a, const Mover& b) {
        switch (list) {
        case MoversList::Gainers: return a.percentChange > b.percentChange;
        case MoversList::Losers: return a.percentChange < b.percentChange;
        case MoversList::MostActive: break;
        }
        return a.snapshot.volume > b.snapshot.volume;
    });
    if (movers.size() > MarketMoversList::kItemCount) movers.resize(MarketMoversList::kItemCount);
    return movers;
}

// One 2115-byte list: the list symbol, its status and 15 movers (zeroed for
// an unknown list).
void AppendMoversList(const MarketModel& model, const RivuzoVavev::_SYMBOL& symbol, std::vector<unsigned char>& out) {
    using namespace MarketMoversList;
    // The list is grown to its full fixed size at once, so the item slots are reached by offset
    // from at. Slots beyond the ranked movers are never written.
    const std::size_t at = Grow(out, kSize);
    PutSymbol(&out[at + kSymbolOffset], symbol);
    MoversList list;
    if (!ResolveMoversList(symbol, list)) {
        out[at + kStatusOffset] = service::kSymbolStatusUnknown;
        return;
    }
    out[at + kStatusOffset] = service::kSymbolStatusOk;
    const std::vector<Mover> movers = RankMovers(model, list);
    for (std::size_t k = 0; k < movers.size(); ++k) {
        const Mover& m = movers[k];
        unsigned char* p = &out[at + kItemsOffset + kItemSize * k];
        PutSymbol(p + kItemSymbolOffset, WireSymbolOf(m.instrument));
        PutPrice(p + kItemLastPriceOffset, m.snapshot.last, m.snapshot.precisionCode);
        PutPrice(p + kItemClosePriceOffset, m.snapshot.previousClose, m.snapshot.precisionCode);
        PutU64(p + kItemVolumeOffset, m.snapshot.volume);
        PutU64(p + kItemTimeOffset, PackTime(m.snapshot.dayNumber, m.snapshot.lastTradeMs));
        PutText(p + kItemNameOffset, kItemNameSize, DescriptionOf(m.instrument));
    }
}

}  // namespace

bool MarketMoversDb(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out) {
    using namespace MarketMoversDbRequest;
    if (!request.Has(0, kSymbolsOffset)) return false;
    const std::uint32_t lists = request.U16(kCountOffset);
    if (!request.Has(kSymbolsOffset, kWireSymbolSize * lists)) return false;

    out.assign(MarketMoversDbResponse::kListsOffset, 0);
    PutU64(&out[MarketMoversDbResponse::kRequestIdOffset], request.U64(kRequestIdOffset));
    if (lists > service::kMaxMoversLists) {
        out[MarketMoversDbResponse::kResponseTypeOffset] = service::kResponseTypeRejected;
        return true;
    }
    out[MarketMoversDbResponse::kResponseTypeOffset] = service::kResponseTypeOk;
    PutU16(&out[MarketMoversDbResponse::kCountOffset], static_cast<std::uint16_t>(lists));
    out.reserve(out.size() + MarketMoversList::kSize * lists);
    for (std::uint32_t i = 0; i < lists; ++i)
        AppendMoversList(model, request.Symbol(kSymbolsOffset + kWireSymbolSize * i), out);
    return true;
}

// Appends the list, the status-only form for an unknown list, and then resolves the symbol again
// only to report whether it was known.
bool AppendMoversListOf(const MarketModel& model, const RivuzoVavev::_SYMBOL& symbol, std::vector<unsigned char>& out) {
    MoversList list;
    AppendMoversList(model, symbol, out);
    return ResolveMoversList(symbol, list);
}

// The model is not consulted; the answer depends only on the list symbol and the request type.
bool MarketMoversStream(const MarketModel&, const PayloadCursor& request, std::vector<unsigned char>& out) {
    using namespace MarketMoversStreamRequest;
    if (!request.Has(0, kSize)) return false;
    MoversList list;
    const bool known = ResolveMoversList(request.Symbol(kSymbolOffset), list);
    // The response has a fixed size and is OK only for a known list with a stream request type.
    out.assign(MarketMoversStreamResponse::kSize, 0);
    PutU64(&out[MarketMoversStreamResponse::kRequestIdOffset], request.U64(kRequestIdOffset));
    out[MarketMoversStreamResponse::kResponseTypeOffset] = known && IsStreamRequestType(request.U8(kTypeOffset))
                                                               ? service::kResponseTypeOk
                                                               : service::kResponseTypeRejected;
    return true;
}

namespace {

struct Holiday {
    std::int64_t day;
    unsigned char kind;
};

// A fixed-date holiday on a weekend is kept on the nearest weekday.
std::int64_t Observed(std::int64_t day) {
    const unsigned weekday = Weekday(day);
    // Weekday 6 moves back to the Friday and weekday 0 forward to the Monday. A Saturday 4 July is
    // observed on 3 July.
    return weekday == 6 ? day - 1 : weekday == 0 ? day + 1 : day;
}

std::vector<Holiday> HolidaysOf(int year) {
    // The fourth Thursday of November. The following day is listed as an early close rather than a
    // closed day.
    const std::int64_t thanksgiving = NthWeekdayOfMonth(year, 11, kThursday, 4);
    std::vector<Holiday> days = {
        {Observed(DaysFromCivil(CivilDate{year, 1, 1})), service::kHolidayClosed},
        {NthWeekdayOfMonth(year, 1, kMonday, 3), service::kHolidayClosed},
        {NthWeekdayOfMonth(year, 2, kMonday, 3), service::kHolidayClosed},
        {LastWeekdayOfMonth(year, 5, kMonday), service::kHolidayClosed},
        {Observed(DaysFromCivil(CivilDate{year, 7, 4})), service::kHolidayClosed},
        {NthWeekdayOfMonth(year, 9, kMonday, 1), service::kHolidayClosed},
        {thanksgiving, service::kHolidayClosed},
        {thanksgiving + 1, service::kHolidayEarlyClose},
        {Observed(DaysFromCivil(CivilDate{year, 12, 25})), service::kHolidayClosed},
    };
    // New Year's Day on a Saturday is observed in the year before.
    days.erase(std::remove_if(days.begin(), days.end(),
                              [year](const Holiday& h) { return CivilFromDays(h.day).year != year; }),
               days.end());
    // The holidays come out in calendar order, except that one observed in another year is
    // dropped. At most nine remain.
    return days;
}

}  // namespace

bool MarketHolidays(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out) {
    namespace in = MarketHolidaysRequest;
    namespace reply = MarketHolidaysResponse;
    if (!request.Has(0, in::kSize)) return false;
    const unsigned char asked[] = {request.U8(in::kExchangeOffset), request.U8(in::kCountryOffset)};
    // A zero exchange or country code falls back to the service default, and the chosen codes are
    // stamped on every item.
    const unsigned char exchange = asked[0] != 0 ? asked[0] : service::kHolidayDefaultExchange;
    const unsigned char country = asked[1] != 0 ? asked[1] : service::kHolidayDefaultCountry;
    // Lists the holidays of the year after the year that contains the model's anchor day.
    const std::vector<Holiday> holidays = HolidaysOf(CivilFromDays(model.AnchorDay()).year + 1);
    // An early close starts at 13:00; a closed day starts at midnight. Both end at the last
    // millisecond of the day.
    const std::uint32_t kEarlyCloseMs = 13u * 60u * kMsPerMinute;
    const std::uint32_t kEndOfDayMs = kMsPerDay - 1;

    out.assign(reply::kItemsOffset, 0);
    PutU64(&out[reply::kRequestIdOffset], request.U64(in::kRequestIdOffset));
    PutU16(&out[reply::kCountOffset], static_cast<std::uint16_t>(holidays.size()));
    for (const Holiday& h : holidays) {
        unsigned char* p = &out[Grow(out, reply::kItemSize)];
        p[reply::kCode1Offset] = exchange;
        p[reply::kCode2Offset] = country;
        p[reply::kCode3Offset] = h.kind;
        PutU64(p + reply::kBeginOffset, PackTime(h.day, h.kind == service::kHolidayEarlyClose ? kEarlyCloseMs : 0));
        PutU64(p + reply::kEndOffset, PackTime(h.day, kEndOfDayMs));
    }
    return true;
}

bool SectorList(const MarketModel&, const PayloadCursor& request, std::vector<unsigned char>& out) {
    namespace reply = SectorListResponse;
    if (!request.Has(0, SectorListRequest::kSize)) return false;
    // Every sector is listed; the request carries no filter, only its id.
    const std::vector<Sector>& sectors = Sectors();
    out.assign(reply::kRecordsOffset, 0);
    PutU64(&out[reply::kRequestIdOffset], request.U64(SectorListRequest::kRequestIdOffset));
    PutU32(&out[reply::kCountOffset], static_cast<std::uint32_t>(sectors.size()));
    for (const Sector& sector : sectors) {
        unsigned char* p = &out[Grow(out, reply::kRecordSize)];
        // Names go into fixed-size text fields, so their length is bounded by kTextSize.
        PutText(p + reply::kPrimaryOffset, reply::kTextSize, sector.primaryName);
        PutText(p + reply::kSecondaryOffset, reply::kTextSize, sector.secondaryName);
    }
    return true;
}

bool ConstituentList(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out) {
    namespace in = ConstituentListRequest;
    namespace reply = ConstituentListResponse;
    if (!request.Has(0, in::kSize)) return false;
    const unsigned char type = request.U8(in::kTypeOffset);
    // The listing key is the text filling the rest of the fixed-size request after kKeyOffset.
    const int listing = FindListingByText(request.Text(in::kKeyOffset, in::kSize - in::kKeyOffset));
    std::vector<Instrument> members;
    // An option chain comes from the model with fixed counts of expiries and of strikes each side.
    // Index members come from the static membership. An unknown listing or list type yields an
    // empty list, which is still answered with a count of 0.
    if (listing >= 0 && type == service::kListOptionChain) {
        members = model.OptionChain(static_cast<std::size_t>(listing), service::kChainExpiries,
                                    service::kChainStrikesEachSide);
    } else if (listing >= 0 && type == service::kListIndexMembers) {
        for (std::size_t member : IndexMembers(static_cast<std::size_t>(listing)))
            members.push_back(ListedInstrument(member));
    }
    out.assign(reply::kSymbolsOffset, 0);
    PutU64(&out[reply::kRequestIdOffset], request.U64(in::kRequestIdOffset));
    PutU32(&out[reply::kCountOffset], static_cast<std::uint32_t>(members.size()));
    // Each member is appended as one wire symbol, in the order the model or index membership
    // gives.
    for (const Instrument& member : members) PutSymbol(&out[Grow(out, kWireSymbolSize)], WireSymbolOf(member));
    return true;
}

}  // namespace answers
}  // namespace sim
