// Response and push packet readers of ServerConnection, run by the pump on
// the receiving thread, one packet at a time.
//
// No reader reads past its payload. A payload shorter than its fixed head
// (the bytes before the first entry) is dropped: nothing is delivered and the
// request stays filed, so its time-out reports it. When the head is whole but
// the entries are fewer or shorter than the count claims, the whole entries
// are delivered in order and the count handed on is the number delivered;
// the first incomplete entry and everything after it are dropped.
#include "ServerConnection.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "Helpers.h"
#include "Request.h"
#include "Requests.h"
#include "RivuzoVavev.h"
#include "ListenerDelivery.h"
#include "Session.h"
#include "StreamSubscriptions.h"
#include "WireFormat.h"

namespace {

namespace qp = QuorvexProtocol;

// One payload, with every read position checked against its length.
class Payload {
public:
    Payload(const unsigned char* data, unsigned int length) : m_pData(data), m_nLength(data ? length : 0) {}

    bool Has(std::size_t offset, std::size_t size) const { return offset <= m_nLength && size <= m_nLength - offset; }
    const unsigned char* At(std::size_t offset) const { return m_pData + offset; }
    std::size_t Length() const { return m_nLength; }
    // Entries of `size` bytes that lie whole in the payload from `offset`.
    std::size_t FittingEntries(std::size_t offset, std::size_t size) const {
        return Has(offset, 0) ? (m_nLength - offset) / size : 0;
    }
    std::size_t WholeEntries(std::size_t offset, std::size_t size, std::size_t claimed) const {
        return std::min(claimed, FittingEntries(offset, size));
    }

private:
    const unsigned char* m_pData;
    std::size_t m_nLength;
};

// A variable record assembled in one contiguous buffer from packed records.
class RecordBuffer {
public:
    explicit RecordBuffer(std::size_t reserve) { m_bytes.reserve(reserve); }

    template <typename Record>
    void Append(const Record& record) {
        AppendBytes(&record, sizeof record);
    }
    void AppendBytes(const void* bytes, std::size_t size) {
        const std::size_t at = m_bytes.size();
        m_bytes.resize(at + size);
        if (size != 0) std::memcpy(&m_bytes[at], bytes, size);
    }
    template <typename Record>
    void Overwrite(std::size_t offset, const Record& record) {
        std::memcpy(&m_bytes[offset], &record, sizeof record);
    }
    std::size_t Size() const { return m_bytes.size(); }
    void Truncate(std::size_t size) { m_bytes.resize(size); }
    template <typename Record>
    Record* As() {
        return m_bytes.empty() ? nullptr : reinterpret_cast<Record*>(m_bytes.data());
    }

private:
    std::vector<unsigned char> m_bytes;
};

// ---------------------------------------------------------------- wire pieces

_QXSYMBOL ReadSymbol(const unsigned char* p) {
    RivuzoVavev::_SYMBOL wire;
    std::memcpy(&wire, p, sizeof wire);
    _QXSYMBOL symbol;
    std::memset(&symbol, 0, sizeof symbol);
    Helpers::ConvertSymbol(wire, symbol);
    return symbol;
}

_QXPRICE ReadPrice(const unsigned char* p) {
    const unsigned int mantissa = qp::GetU32(p + offsetof(RivuzoVavev::_PRICE, mantissa));
    const unsigned char code = p[offsetof(RivuzoVavev::_PRICE, precisionCode)];
    _QXPRICE price;
    price.price = RivuzoVavev::Price::ToDouble(mantissa, code);
    price.precision = Helpers::RivuzoVavevPrecisionToQXPrecision(code);
    return price;
}

_QXTIME ReadTime(const unsigned char* p) { return Helpers::Int64ToQXTime(qp::GetU64(p)); }

// Longest fixed text field of a response (movers names, sector texts).
const std::size_t kLongestTextField = 100;
static_assert(qp::MarketMoversList::kItemNameSize <= kLongestTextField, "movers name fits");
static_assert(qp::SectorListResponse::kTextSize <= kLongestTextField, "sector text fits");

// Widens a NUL-padded 8-bit text field (unterminated when full) into `out`,
// a record field of kLongestTextField units. The field is copied with a
// terminator first so that the conversion never reads past it.
void WidenTextField(const unsigned char* field, std::size_t fieldSize, unsigned int capacity, void* out) {
    char text[kLongestTextField + 1] = {};
    std::memcpy(text, field, fieldSize);
    unsigned short units[kLongestTextField] = {};
    Helpers::ConvertString(text, units, capacity);
    std::memcpy(out, units, sizeof units);
}

// ---------------------------------------------------------------- requests

// The filed request that a response answers, copied out of the table; the
// table's lock is not held while the callback runs.
class Answer {
public:
    // `requestPacket` is the request packet this response answers: a
    // response whose id names a request of another kind is not its answer,
    // and calling that request's callback with it would hand the callback a
    // record of the wrong type.
    Answer(Session* session, unsigned long long id, qp::PacketId requestPacket)
        : m_pSession(session), m_nId(id), m_requestPacket(requestPacket) {}

    // False when nothing of the right kind is filed under the id (answered,
    // timed out, closed, dropped at a reconnection, or another kind of
    // request): the response is dropped.
    bool Find() {
        return m_pSession->m_pRequests->GetRequest(m_nId, m_request) && m_request.m_packetId == m_requestPacket;
    }
    bool HasCallback() const { return m_request.m_pResponseCallback != nullptr; }

    // The stored callback, typed; calling it through this wrapper removes the
    // request even when the callback throws, so a throwing callback cannot
    // leave its request filed and holding an in-flight place.
    template <typename Fn>
    class Call {
    public:
        Call(Answer& answer, Fn fn) : m_answer(answer), m_fn(fn) {}
        explicit operator bool() const { return m_fn != nullptr; }
        template <typename... Args>
        void operator()(Args... args) const {
            try {
                m_fn(args...);
            } catch (...) {
                m_answer.Done();
                throw;
            }
        }

    private:
        Answer& m_answer;
        Fn m_fn;
    };
    template <typename Fn>
    Call<Fn> Callback() {
        return Call<Fn>(*this, reinterpret_cast<Fn>(m_request.m_pResponseCallback));
    }
    unsigned long long Id() const { return m_nId; }
    // The callback may already have closed the request: then nothing happens.
    void Done() { m_pSession->m_pRequests->RemoveRequest(m_nId); }

private:
    Session* m_pSession;
    unsigned long long m_nId;
    qp::PacketId m_requestPacket;
    Request m_request;
};

// ---------------------------------------------------------------- history records

_QXBARHISTORY_RECORD ReadBar(const unsigned char* p) {
    namespace r = qp::BarHistoryResponse;
    _QXBARHISTORY_RECORD bar;
    bar.open = ReadPrice(p + r::kBarOpenOffset);
    bar.high = ReadPrice(p + r::kBarHighOffset);
    bar.low = ReadPrice(p + r::kBarLowOffset);
    bar.close = ReadPrice(p + r::kBarCloseOffset);
    bar.volume = qp::GetU64(p + r::kBarVolumeOffset);
    bar.dateTime = ReadTime(p + r::kBarTimeOffset);
    return bar;
}

_QXTICKHISTORY_TRADE_RECORD ReadTrade(const unsigned char* p) {
    namespace t = qp::TickRecord;
    _QXTICKHISTORY_TRADE_RECORD trade;
    trade.recordType = t::kKindTrade;
    trade.lastExchange = p[t::kTradeExchangeOffset];
    for (std::size_t i = 0; i < t::kTradeConditionCount; ++i) trade.tradeConditions[i] = p[t::kTradeConditionsOffset + i];
    trade.lastPrice = ReadPrice(p + t::kTradePriceOffset);
    trade.lastSize = qp::GetU32(p + t::kTradeSizeOffset);
    trade.dateTime = ReadTime(p + t::kTradeTimeOffset);
    return trade;
}

_QXTICKHISTORY_QUOTE_RECORD ReadQuote(const unsigned char* p) {
    namespace t = qp::TickRecord;
    _QXTICKHISTORY_QUOTE_RECORD quote;
    quote.recordType = t::kKindQuote;
    quote.bidExchange = p[t::kQuoteBidExchangeOffset];
    quote.askExchange = p[t::kQuoteAskExchangeOffset];
    quote.quoteCondition = p[t::kQuoteConditionOffset];
    quote.bidPrice = ReadPrice(p + t::kQuoteBidPriceOffset);
    quote.askPrice = ReadPrice(p + t::kQuoteAskPriceOffset);
    quote.bidSize = qp::GetU32(p + t::kQuoteBidSizeOffset);
    quote.askSize = qp::GetU32(p + t::kQuoteAskSizeOffset);
    quote.dateTime = ReadTime(p + t::kQuoteTimeOffset);
    return quote;
}

// Appends the tick record at `offset` and returns its wire size; 0 ends the
// reading (an unknown kind, or a record cut by the payload's end).
std::size_t AppendTick(const Payload& in, std::size_t offset, RecordBuffer& out) {
    namespace t = qp::TickRecord;
    const unsigned char kind = *in.At(offset + t::kKindOffset);
    if (kind == t::kKindTrade && in.Has(offset, t::kTradeSize)) {
        out.Append(ReadTrade(in.At(offset)));
        return t::kTradeSize;
    }
    if (kind == t::kKindQuote && in.Has(offset, t::kQuoteSize)) {
        out.Append(ReadQuote(in.At(offset)));
        return t::kQuoteSize;
    }
    return 0;
}

// Reads the tick records from `offset` to the payload's end and delivers
// them behind `head`; `claimed` only sizes the buffer.
void DeliverTicks(Answer& answer, const Payload& in, std::size_t offset, std::uint32_t claimed, unsigned char type,
                  _QXTICKHISTORY_RESPONSE head) {
    const std::size_t bound = in.WholeEntries(offset, qp::TickRecord::kTradeSize, claimed);
    RecordBuffer buffer(sizeof head + bound * sizeof(_QXTICKHISTORY_QUOTE_RECORD));
    head.recordCount = 0;
    buffer.Append(head);
    while (in.Has(offset, 1)) {
        const std::size_t size = AppendTick(in, offset, buffer);
        if (size == 0) break;
        offset += size;
        head.recordCount = head.recordCount + 1;
    }
    buffer.Overwrite(0, head);
    if (answer.HasCallback())
        answer.Callback<QXTickHistoryResponseCallbackFn>()(answer.Id(), static_cast<QXTickHistoryResponseType>(type),
                                                            buffer.As<_QXTICKHISTORY_RESPONSE>());
    answer.Done();
}

// ---------------------------------------------------------------- market movers

_QXMARKET_MOVERS_ITEM ReadMover(const unsigned char* p, unsigned int nameCapacity) {
    namespace m = qp::MarketMoversList;
    _QXMARKET_MOVERS_ITEM item;
    std::memset(&item, 0, sizeof item);
    item.symbol = ReadSymbol(p + m::kItemSymbolOffset);
    WidenTextField(p + m::kItemNameOffset, m::kItemNameSize, nameCapacity,
                   reinterpret_cast<unsigned char*>(&item) + offsetof(_QXMARKET_MOVERS_ITEM, name));
    item.lastPrice = ReadPrice(p + m::kItemLastPriceOffset);
    item.closePrice = ReadPrice(p + m::kItemClosePriceOffset);
    item.volume = qp::GetU64(p + m::kItemVolumeOffset);
    item.lastDateTime = ReadTime(p + m::kItemTimeOffset);
    return item;
}

static_assert(qp::MarketMoversList::kItemCount == QX_MARKET_MOVERS_ITEMS_PER_LIST, "15 movers a list");

// A whole 2115-byte wire list into a zeroed list record.
_QXMARKET_MOVERS_LIST ReadMoversList(const unsigned char* p, unsigned int nameCapacity) {
    namespace m = qp::MarketMoversList;
    _QXMARKET_MOVERS_LIST list;
    std::memset(&list, 0, sizeof list);
    list.symbol = ReadSymbol(p + m::kSymbolOffset);
    list.symbolStatus = p[m::kStatusOffset];
    for (std::size_t k = 0; k < m::kItemCount; ++k)
        list.items[k] = ReadMover(p + m::kItemsOffset + k * m::kItemSize, nameCapacity);
    return list;
}

// The list update starts with the snapshot list's layout.
static_assert(offsetof(_QXMARKET_MOVERS_STREAM_UPDATE, symbolStatus) == offsetof(_QXMARKET_MOVERS_LIST, symbolStatus),
              "list update begins like a list");
static_assert(offsetof(_QXMARKET_MOVERS_STREAM_UPDATE, items) == offsetof(_QXMARKET_MOVERS_LIST, items),
              "list update begins like a list");
static_assert(offsetof(_QXMARKET_MOVERS_STREAM_UPDATE, dateTime) == sizeof(_QXMARKET_MOVERS_LIST),
              "list update time follows the list");

// Snapshot names keep at most 99 characters and a 0 unit; update names all 100.
const unsigned int kSnapshotNameCapacity = qp::MarketMoversList::kItemNameSize - 1;
const unsigned int kUpdateNameCapacity = qp::MarketMoversList::kItemNameSize;

// ---------------------------------------------------------------- quote db

// Appends the record data of one item at `offset` and sets `wireSize`;
// false when the data is not whole inside the payload.
bool AppendItemData(const Payload& in, std::size_t offset, unsigned int dataType, RecordBuffer& out,
                    std::size_t& wireSize) {
    std::size_t size = 0;
    switch (dataType) {
        case qp::DataTypeChar: size = 1; break;
        case qp::DataTypeUInt32:
        case qp::DataTypeInt32: size = 4; break;
        case qp::DataTypeUInt64:
        case qp::DataTypeInt64:
        case qp::DataTypeDouble: size = 8; break;
        case qp::DataTypeBytes:
            if (!in.Has(offset, 1)) return false;
            size = 1 + *in.At(offset);
            break;
        case qp::DataTypePrice:
            if (!in.Has(offset, qp::kWirePriceSize)) return false;
            out.Append(ReadPrice(in.At(offset)));
            wireSize = qp::kWirePriceSize;
            return true;
        case qp::DataTypeTime:
            if (!in.Has(offset, qp::kPackedTimeSize)) return false;
            out.Append(ReadTime(in.At(offset)));
            wireSize = qp::kPackedTimeSize;
            return true;
        case qp::DataTypeText: {
            if (!in.Has(offset, 0)) return false;
            const void* end = std::memchr(in.At(offset), 0, in.Length() - offset);
            if (end == nullptr) return false;
            size = static_cast<const unsigned char*>(end) - in.At(offset) + 1;
            break;
        }
        case qp::DataTypeWideText: {
            std::size_t units = 0;
            while (in.Has(offset + 2 * units, 2) && qp::GetU16(in.At(offset + 2 * units)) != 0) ++units;
            if (!in.Has(offset + 2 * units, 2)) return false;
            size = 2 * (units + 1);
            break;
        }
        default: return false;
    }
    if (!in.Has(offset, size)) return false;
    out.AppendBytes(in.At(offset), size);
    wireSize = size;
    return true;
}

// Appends the symbol entry at `offset` with its items and sets `next` to
// the position after it; false when the entry is not whole.
bool AppendQuoteEntry(const Payload& in, std::size_t offset, RecordBuffer& out, std::size_t& next) {
    namespace r = qp::QuoteDbResponse;
    if (!in.Has(offset, r::kEntryItemsOffset)) return false;
    _QXQUOTEDB_RESPONSE entry;
    entry.symbol = ReadSymbol(in.At(offset + r::kEntrySymbolOffset));
    entry.symbolStatus = *in.At(offset + r::kEntryStatusOffset);
    entry.dataItemCount = qp::GetU16(in.At(offset + r::kEntryItemCountOffset));
    out.Append(entry);
    std::size_t at = offset + r::kEntryItemsOffset;
    for (unsigned int k = 0; k < entry.dataItemCount; ++k) {
        if (!in.Has(at, r::kItemDataOffset)) return false;
        _QXQUOTEDB_DATA_ITEM item;
        item.quoteFieldType = qp::GetU16(in.At(at + r::kItemFieldOffset));
        item.fieldStatus = *in.At(at + r::kItemStatusOffset);
        item.dataType = *in.At(at + r::kItemDataTypeOffset);
        out.Append(item);
        at += r::kItemDataOffset;
        const bool hasData = item.fieldStatus == qp::kFieldStatusHasData && item.dataType >= qp::DataTypeChar &&
                             item.dataType <= qp::DataTypeLastKnown;
        if (!hasData) continue;
        std::size_t wireSize = 0;
        if (!AppendItemData(in, at, item.dataType, out, wireSize)) return false;
        at += wireSize;
    }
    next = at;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- login

// Read like every other response: only a filed login request is answered,
// and only then do the key switch and the server-time report happen.
void ServerConnection::OnLoginResp(const unsigned char* data, unsigned int length) {
    namespace login = qp::Login;
    // Every field sits at a fixed offset up to the end of the record; a
    // shorter answer cannot be read whole and is dropped.
    const Payload in(data, length);
    if (!in.Has(0, login::kResponseSize)) return;
    const unsigned char code = *in.At(login::kResponseCodeOffset);
    // The new connection starts with no subscriptions at the service: every
    // recorded one is sent again before anyone hears of the login, also when
    // the login request itself is no longer filed.
    if (code == LoginResponseSuccess) m_pSession->m_pStreamSubscriptions->ResubscribeAllSymbols();

    Answer answer(m_pSession, qp::GetU64(in.At(login::kResponseRequestIdOffset)), qp::PacketLoginRequest);
    if (!answer.Find() || !answer.HasCallback()) return;

    const unsigned long long packedTime = qp::GetU64(in.At(login::kResponseServerTimeOffset));
    if (code == LoginResponseSuccess) m_pSession->SwitchToPendingSessionKey();

    _QXLOGIN_RESPONSE response;
    std::memset(&response, 0, sizeof(response));
    response.loginResponse = code;
    std::memcpy(response.loginData, in.At(login::kResponseDataOffset), login::kResponseDataSize);
    response.serverTime = Helpers::Int64ToQXTime(packedTime);
    answer.Callback<QXLoginResponseCallbackFn>()(m_pSession->Handle(), answer.Id(), &response);
    answer.Done();

    const QXServerTimeUpdateCallback timeCallback = m_pSession->m_pfnServerTimeUpdateCallback.load();
    if (timeCallback != nullptr) {
        _QXTIME serverTime = Helpers::Int64ToQXTime(packedTime);
        timeCallback(&serverTime);
    }
}

// ---------------------------------------------------------------- history

void ServerConnection::OnBarHistoryResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::BarHistoryResponse;
    const Payload in(data, length);
    if (!in.Has(0, r::kRecordsOffset)) return;
    Answer answer(m_pSession, qp::GetU64(in.At(r::kRequestIdOffset)), qp::PacketBarHistoryRequest);
    if (!answer.Find()) return;

    _QXBARHISTORY_RESPONSE head;
    head.symbol = ReadSymbol(in.At(r::kSymbolOffset));
    head.symbolStatus = *in.At(r::kSymbolStatusOffset);
    head.recordCount = 0;
    const std::size_t bars = in.FittingEntries(r::kRecordsOffset, r::kBarSize);
    RecordBuffer buffer(sizeof head + std::min<std::size_t>(bars, qp::GetU32(in.At(r::kCountOffset))) *
                                          sizeof(_QXBARHISTORY_RECORD));
    buffer.Append(head);
    for (std::size_t i = 0; i < bars; ++i) buffer.Append(ReadBar(in.At(r::kRecordsOffset + i * r::kBarSize)));
    head.recordCount = static_cast<unsigned int>(bars);
    buffer.Overwrite(0, head);

    if (answer.HasCallback())
        answer.Callback<QXBarHistoryResponseCallbackFn>()(
            answer.Id(), static_cast<QXBarHistoryResponseType>(*in.At(r::kResponseTypeOffset)),
            buffer.As<_QXBARHISTORY_RESPONSE>());
    answer.Done();
}

void ServerConnection::OnTickHistoryResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::TickHistoryResponse;
    const Payload in(data, length);
    if (!in.Has(0, r::kRecordsOffset)) return;
    Answer answer(m_pSession, qp::GetU64(in.At(r::kRequestIdOffset)), qp::PacketTickHistoryRequest);
    if (!answer.Find()) return;

    _QXTICKHISTORY_RESPONSE head;
    std::memset(&head, 0, sizeof head);
    head.symbol = ReadSymbol(in.At(r::kSymbolOffset));
    head.symbolStatus = *in.At(r::kSymbolStatusOffset);
    head.nextOffset = ~0ULL;  // a plain request has no next page
    DeliverTicks(answer, in, r::kRecordsOffset, qp::GetU32(in.At(r::kCountOffset)), *in.At(r::kResponseTypeOffset),
                 head);
}

void ServerConnection::OnTickHistoryOffsetResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::TickHistoryOffsetResponse;
    const Payload in(data, length);
    if (!in.Has(0, r::kRecordsOffset)) return;
    Answer answer(m_pSession, qp::GetU64(in.At(r::kRequestIdOffset)), qp::PacketTickHistoryOffsetRequest);
    if (!answer.Find()) return;

    _QXTICKHISTORY_RESPONSE head;
    std::memset(&head, 0, sizeof head);
    head.symbol = ReadSymbol(in.At(r::kSymbolOffset));
    head.symbolStatus = *in.At(r::kSymbolStatusOffset);
    head.nextOffset = qp::GetU64(in.At(r::kNextOffsetOffset));
    head.offsetDbDate = ReadTime(in.At(r::kDateOffset));
    DeliverTicks(answer, in, r::kRecordsOffset, qp::GetU32(in.At(r::kCountOffset)), *in.At(r::kResponseTypeOffset),
                 head);
}

// ---------------------------------------------------------------- market movers

void ServerConnection::OnMarketMoversDbResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::MarketMoversDbResponse;
    const Payload in(data, length);
    if (!in.Has(0, r::kListsOffset)) return;
    Answer answer(m_pSession, qp::GetU64(in.At(r::kRequestIdOffset)), qp::PacketMarketMoversDbRequest);
    if (!answer.Find()) return;

    const unsigned char type = *in.At(r::kResponseTypeOffset);
    const std::size_t lists =
        in.WholeEntries(r::kListsOffset, qp::MarketMoversList::kSize, qp::GetU16(in.At(r::kCountOffset)));
    _QXMARKET_MOVERSDB_RESPONSE head;
    head.responseType = type;
    head.recordCount = static_cast<unsigned int>(lists);
    RecordBuffer buffer(sizeof head + lists * sizeof(_QXMARKET_MOVERS_LIST));
    buffer.Append(head);
    for (std::size_t i = 0; i < lists; ++i)
        buffer.Append(ReadMoversList(in.At(r::kListsOffset + i * qp::MarketMoversList::kSize), kSnapshotNameCapacity));

    if (answer.HasCallback())
        answer.Callback<QXMarketMoversDbResponseCallbackFn>()(
            answer.Id(), static_cast<QXMarketMoversDbResponseType>(type), buffer.As<_QXMARKET_MOVERSDB_RESPONSE>());
    answer.Done();
}

void ServerConnection::OnMarketMoversStreamResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::MarketMoversStreamResponse;
    const Payload in(data, length);
    if (!in.Has(0, r::kSize)) return;
    Answer answer(m_pSession, qp::GetU64(in.At(r::kRequestIdOffset)), qp::PacketMarketMoversStreamRequest);
    if (!answer.Find()) return;

    const unsigned char type = *in.At(r::kResponseTypeOffset);
    _QXMARKET_MOVERS_STREAM_RESPONSE record;
    record.responseType = type;
    if (answer.HasCallback())
        answer.Callback<QXMarketMoversStreamResponseCallbackFn>()(
            answer.Id(), static_cast<QXStreamResponseType>(type),
            type == qp::kResponseTypeSuccess ? &record : nullptr);
    answer.Done();
}

// Delivered directly on this thread, to the callback and then the
// listeners, also when the session queues stream updates; counted by no
// counter.
void ServerConnection::OnMarketMoversStreamUpdate(const unsigned char* data, unsigned int length) {
    namespace u = qp::MarketMoversStreamUpdate;
    const Payload in(data, length);
    if (!in.Has(0, u::kSize)) return;

    _QXSTREAM_UPDATE update;
    std::memset(&update, 0, sizeof update);
    update.updateType = StreamUpdateMarketMovers;
    const _QXMARKET_MOVERS_LIST list = ReadMoversList(in.At(0), kUpdateNameCapacity);
    std::memcpy(&update.update.marketMovers, &list, sizeof list);
    update.update.marketMovers.dateTime = ReadTime(in.At(u::kTimeOffset));

    const QXStreamUpdateCallback callback = m_pSession->m_pfnStreamUpdateCallback.load();
    if (callback) callback(&update);
    ListenerDelivery::DeliverWhile(&update, m_bRunning);
}

// ---------------------------------------------------------------- quotes

void ServerConnection::OnQuoteDbResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::QuoteDbResponse;
    const Payload in(data, length);
    if (!in.Has(0, r::kEntriesOffset)) return;
    Answer answer(m_pSession, qp::GetU64(in.At(r::kRequestIdOffset)), qp::PacketQuoteDbRequest);
    if (!answer.Find()) return;

    const unsigned char type = *in.At(r::kResponseTypeOffset);
    const auto callback = answer.Callback<QXQuoteDbResponseCallbackFn>();
    if (type != qp::kResponseTypeSuccess) {
        if (callback) callback(answer.Id(), static_cast<QXQuoteDbResponseType>(type), nullptr, 0);
        answer.Done();
        return;
    }

    const unsigned int claimed = qp::GetU16(in.At(r::kCountOffset));
    RecordBuffer buffer(in.Length());
    unsigned int entries = 0;
    std::size_t offset = r::kEntriesOffset;
    for (; entries < claimed; ++entries) {
        const std::size_t mark = buffer.Size();
        std::size_t next = 0;
        if (!AppendQuoteEntry(in, offset, buffer, next)) {
            buffer.Truncate(mark);
            break;
        }
        offset = next;
    }
    if (callback)
        callback(answer.Id(), static_cast<QXQuoteDbResponseType>(type),
                 entries ? buffer.As<_QXQUOTEDB_RESPONSE>() : nullptr, entries);
    answer.Done();
}

void ServerConnection::OnQuoteStreamResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::QuoteStreamResponse;
    const Payload in(data, length);
    if (!in.Has(0, r::kCountOffset)) return;  // id and response type; the count is needed for type 1 only
    Answer answer(m_pSession, qp::GetU64(in.At(r::kRequestIdOffset)), qp::PacketQuoteStreamRequest);
    if (!answer.Find()) return;

    const unsigned char type = *in.At(r::kResponseTypeOffset);
    const auto callback = answer.Callback<QXQuoteStreamResponseCallbackFn>();
    if (type != qp::kResponseTypeSuccess) {
        if (callback) callback(answer.Id(), static_cast<QXStreamResponseType>(type), nullptr, 0);
        answer.Done();
        return;
    }
    if (!in.Has(0, r::kEntriesOffset)) return;

    const std::size_t entries = in.WholeEntries(r::kEntriesOffset, r::kEntrySize, qp::GetU16(in.At(r::kCountOffset)));
    _QXQUOTESTREAM_RESPONSE head;
    head.responseType = type;
    head.symbolCount = static_cast<unsigned short>(entries);
    RecordBuffer buffer(sizeof head + entries * sizeof(_QXQUOTESTREAM_RESPONSE_ENTRY));
    buffer.Append(head);
    for (std::size_t i = 0; i < entries; ++i) {
        const unsigned char* p = in.At(r::kEntriesOffset + i * r::kEntrySize);
        _QXQUOTESTREAM_RESPONSE_ENTRY entry;
        entry.symbol = ReadSymbol(p);
        entry.symbolStatus = p[r::kEntryStatusOffset];
        buffer.Append(entry);
    }
    if (callback)
        callback(answer.Id(), static_cast<QXStreamResponseType>(type), buffer.As<_QXQUOTESTREAM_RESPONSE>(),
                 static_cast<unsigned int>(buffer.Size()));
    answer.Done();
}

// Decoded and delivered by the stream subscriptions; counted also when the
// symbol has no subscription.
void ServerConnection::OnStreamQuoteUpdate(const unsigned char* data, unsigned int length) {
    m_pSession->m_pStreamSubscriptions->ProcessStreamQuoteUpdate(data, length);
    ++m_nTotalRecvedQuoteMsgs;
}

void ServerConnection::OnStreamTradeUpdate(const unsigned char* data, unsigned int length) {
    m_pSession->m_pStreamSubscriptions->ProcessStreamTradeUpdate(data, length);
    ++m_nTotalRecvedTradeMsgs;
}
void ServerConnection::OnStreamRefreshUpdate(const unsigned char*, unsigned int) { ++m_nTotalRecvedRefreshMsgs; }

// ---------------------------------------------------------------- lists

void ServerConnection::OnMarketHolidaysResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::MarketHolidaysResponse;
    const Payload in(data, length);
    if (!in.Has(0, r::kItemsOffset)) return;
    Answer answer(m_pSession, qp::GetU64(in.At(r::kRequestIdOffset)), qp::PacketMarketHolidaysRequest);
    if (!answer.Find() || !answer.HasCallback()) return;  // without a callback the request stays filed

    const std::size_t count = in.WholeEntries(r::kItemsOffset, r::kItemSize, qp::GetU16(in.At(r::kCountOffset)));
    RecordBuffer buffer(count * sizeof(_QXMARKET_HOLIDAYSLIST_ITEM));
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = in.At(r::kItemsOffset + i * r::kItemSize);
        _QXMARKET_HOLIDAYSLIST_ITEM item;
        item.code1 = p[r::kCode1Offset];
        item.code2 = p[r::kCode2Offset];
        item.code3 = p[r::kCode3Offset];
        item.beginDateTime = ReadTime(p + r::kBeginOffset);
        item.endDateTime = ReadTime(p + r::kEndOffset);
        buffer.Append(item);
    }
    answer.Callback<QXMarketHolidaysResponseCallbackFn>()(answer.Id(), buffer.As<_QXMARKET_HOLIDAYSLIST_ITEM>(),
                                                          static_cast<unsigned int>(count));
    answer.Done();
}

void ServerConnection::OnServerTimeUpdate(const unsigned char* data, unsigned int length) {
    namespace u = qp::ServerTimeUpdate;
    const Payload in(data, length);
    if (!in.Has(0, u::kSize)) return;
    const QXServerTimeUpdateCallback callback = m_pSession->m_pfnServerTimeUpdateCallback.load();
    if (!callback) return;
    _QXTIME time = ReadTime(in.At(u::kTimeOffset));
    callback(&time);
}

void ServerConnection::OnSectorListResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::SectorListResponse;
    const Payload in(data, length);
    if (!in.Has(0, r::kRecordsOffset)) return;
    Answer answer(m_pSession, qp::GetU64(in.At(r::kRequestIdOffset)), qp::PacketSectorListRequest);
    if (!answer.Find() || !answer.HasCallback()) return;  // without a callback the request stays filed

    const std::size_t count = in.WholeEntries(r::kRecordsOffset, r::kRecordSize, qp::GetU32(in.At(r::kCountOffset)));
    RecordBuffer buffer(count * sizeof(_QXSECTORLIST_RECORD));
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = in.At(r::kRecordsOffset + i * r::kRecordSize);
        _QXSECTORLIST_RECORD record;
        unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
        WidenTextField(p + r::kPrimaryOffset, r::kTextSize, r::kTextSize,
                       bytes + offsetof(_QXSECTORLIST_RECORD, primaryName));
        WidenTextField(p + r::kSecondaryOffset, r::kTextSize, r::kTextSize,
                       bytes + offsetof(_QXSECTORLIST_RECORD, secondaryName));
        buffer.Append(record);
    }
    answer.Callback<QXSectorListResponseCallbackFn>()(answer.Id(), buffer.As<_QXSECTORLIST_RECORD>(),
                                                      static_cast<unsigned int>(count));
    answer.Done();
}

void ServerConnection::OnConstituentListResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::ConstituentListResponse;
    const Payload in(data, length);
    if (!in.Has(0, r::kSymbolsOffset)) return;
    Answer answer(m_pSession, qp::GetU64(in.At(r::kRequestIdOffset)), qp::PacketConstituentListRequest);
    if (!answer.Find() || !answer.HasCallback()) return;  // without a callback the request stays filed

    const std::size_t count =
        in.WholeEntries(r::kSymbolsOffset, qp::kWireSymbolSize, qp::GetU32(in.At(r::kCountOffset)));
    RecordBuffer buffer(count * sizeof(_QXSYMBOL));
    for (std::size_t i = 0; i < count; ++i) buffer.Append(ReadSymbol(in.At(r::kSymbolsOffset + i * qp::kWireSymbolSize)));
    answer.Callback<QXConstituentListResponseCallbackFn>()(answer.Id(), buffer.As<_QXSYMBOL>(),
                                                           static_cast<unsigned int>(count));
    answer.Done();
}
