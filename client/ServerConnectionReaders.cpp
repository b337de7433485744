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
#include "PayloadCursor.h"
#include "Request.h"
#include "Requests.h"
#include "RivuzoVavev.h"
#include "ListenerDelivery.h"
#include "Session.h"
#include "StreamSubscriptions.h"
#include "WireFormat.h"

namespace {

namespace qp = QuorvexProtocol;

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

_QXSYMBOL ReadSymbol(const PayloadCursor& in, std::size_t offset) {
    const RivuzoVavev::_SYMBOL wire = in.Symbol(offset);
    _QXSYMBOL symbol;
    std::memset(&symbol, 0, sizeof symbol);
    Helpers::ConvertSymbol(wire, symbol);
    return symbol;
}

_QXPRICE ReadPrice(const PayloadCursor& in, std::size_t offset) {
    const unsigned int mantissa = in.U32(offset + offsetof(RivuzoVavev::_PRICE, mantissa));
    const unsigned char code = in.U8(offset + offsetof(RivuzoVavev::_PRICE, precisionCode));
    _QXPRICE price;
    price.price = RivuzoVavev::Price::ToDouble(mantissa, code);
    price.precision = Helpers::RivuzoVavevPrecisionToQXPrecision(code);
    return price;
}

_QXTIME ReadTime(const PayloadCursor& in, std::size_t offset) { return Helpers::Int64ToQXTime(in.U64(offset)); }

// Longest fixed text field of a response (movers names, sector texts).
const std::size_t kLongestTextField = 100;
static_assert(qp::MarketMoversList::kItemNameSize <= kLongestTextField, "movers name fits");
static_assert(qp::SectorListResponse::kTextSize <= kLongestTextField, "sector text fits");

// Widens a NUL-padded 8-bit text field (unterminated when full) into `out`,
// a record field of kLongestTextField units. The field is copied with a
// terminator first so that the conversion never reads past it.
void WidenTextField(const PayloadCursor& in, std::size_t offset, std::size_t fieldSize, unsigned int capacity,
                    void* out) {
    char text[kLongestTextField + 1] = {};
    in.CopyTo(offset, text, fieldSize);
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

_QXBARHISTORY_RECORD ReadBar(const PayloadCursor& in) {
    namespace r = qp::BarHistoryResponse;
    _QXBARHISTORY_RECORD bar;
    bar.open = ReadPrice(in, r::kBarOpenOffset);
    bar.high = ReadPrice(in, r::kBarHighOffset);
    bar.low = ReadPrice(in, r::kBarLowOffset);
    bar.close = ReadPrice(in, r::kBarCloseOffset);
    bar.volume = in.U64(r::kBarVolumeOffset);
    bar.dateTime = ReadTime(in, r::kBarTimeOffset);
    return bar;
}

_QXTICKHISTORY_TRADE_RECORD ReadTrade(const PayloadCursor& in) {
    namespace t = qp::TickRecord;
    _QXTICKHISTORY_TRADE_RECORD trade;
    trade.recordType = t::kKindTrade;
    trade.lastExchange = in.U8(t::kTradeExchangeOffset);
    for (std::size_t i = 0; i < t::kTradeConditionCount; ++i) trade.tradeConditions[i] = in.U8(t::kTradeConditionsOffset + i);
    trade.lastPrice = ReadPrice(in, t::kTradePriceOffset);
    trade.lastSize = in.U32(t::kTradeSizeOffset);
    trade.dateTime = ReadTime(in, t::kTradeTimeOffset);
    return trade;
}

_QXTICKHISTORY_QUOTE_RECORD ReadQuote(const PayloadCursor& in) {
    namespace t = qp::TickRecord;
    _QXTICKHISTORY_QUOTE_RECORD quote;
    quote.recordType = t::kKindQuote;
    quote.bidExchange = in.U8(t::kQuoteBidExchangeOffset);
    quote.askExchange = in.U8(t::kQuoteAskExchangeOffset);
    quote.quoteCondition = in.U8(t::kQuoteConditionOffset);
    quote.bidPrice = ReadPrice(in, t::kQuoteBidPriceOffset);
    quote.askPrice = ReadPrice(in, t::kQuoteAskPriceOffset);
    quote.bidSize = in.U32(t::kQuoteBidSizeOffset);
    quote.askSize = in.U32(t::kQuoteAskSizeOffset);
    quote.dateTime = ReadTime(in, t::kQuoteTimeOffset);
    return quote;
}

// Takes the next tick record off `in` and appends it; false ends the
// reading (an unknown kind, or a record cut by the payload's end).
bool AppendTick(PayloadCursor& in, RecordBuffer& out) {
    namespace t = qp::TickRecord;
    const unsigned char kind = in.U8(t::kKindOffset);
    if (kind == t::kKindTrade) {
        const PayloadCursor record = in.Take(t::kTradeSize);
        if (record.Short()) return false;
        out.Append(ReadTrade(record));
        return true;
    }
    if (kind == t::kKindQuote) {
        const PayloadCursor record = in.Take(t::kQuoteSize);
        if (record.Short()) return false;
        out.Append(ReadQuote(record));
        return true;
    }
    return false;
}

// Reads the tick records of `in` to its end and delivers them behind
// `response`; `claimed` only sizes the buffer.
void DeliverTicks(Answer& answer, PayloadCursor& in, std::uint32_t claimed, unsigned char type,
                  _QXTICKHISTORY_RESPONSE response) {
    const std::size_t bound = in.WholeEntries(0, qp::TickRecord::kTradeSize, claimed);
    RecordBuffer buffer(sizeof response + bound * sizeof(_QXTICKHISTORY_QUOTE_RECORD));
    response.recordCount = 0;
    buffer.Append(response);
    while (in.Length() != 0 && AppendTick(in, buffer)) response.recordCount = response.recordCount + 1;
    buffer.Overwrite(0, response);
    if (answer.HasCallback())
        answer.Callback<QXTickHistoryResponseCallbackFn>()(answer.Id(), static_cast<QXTickHistoryResponseType>(type),
                                                            buffer.As<_QXTICKHISTORY_RESPONSE>());
    answer.Done();
}

// ---------------------------------------------------------------- market movers

_QXMARKET_MOVERS_ITEM ReadMover(const PayloadCursor& in, unsigned int nameCapacity) {
    namespace m = qp::MarketMoversList;
    _QXMARKET_MOVERS_ITEM item;
    std::memset(&item, 0, sizeof item);
    item.symbol = ReadSymbol(in, m::kItemSymbolOffset);
    WidenTextField(in, m::kItemNameOffset, m::kItemNameSize, nameCapacity,
                   reinterpret_cast<unsigned char*>(&item) + offsetof(_QXMARKET_MOVERS_ITEM, name));
    item.lastPrice = ReadPrice(in, m::kItemLastPriceOffset);
    item.closePrice = ReadPrice(in, m::kItemClosePriceOffset);
    item.volume = in.U64(m::kItemVolumeOffset);
    item.lastDateTime = ReadTime(in, m::kItemTimeOffset);
    return item;
}

static_assert(qp::MarketMoversList::kItemCount == QX_MARKET_MOVERS_ITEMS_PER_LIST, "15 movers a list");

// A whole 2115-byte wire list into a zeroed list record.
_QXMARKET_MOVERS_LIST ReadMoversList(const PayloadCursor& in, unsigned int nameCapacity) {
    namespace m = qp::MarketMoversList;
    _QXMARKET_MOVERS_LIST list;
    std::memset(&list, 0, sizeof list);
    list.symbol = ReadSymbol(in, m::kSymbolOffset);
    list.symbolStatus = in.U8(m::kStatusOffset);
    for (std::size_t k = 0; k < m::kItemCount; ++k)
        list.items[k] = ReadMover(in.View(m::kItemsOffset + k * m::kItemSize, m::kItemSize), nameCapacity);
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

static_assert(qp::kQuotePriceRecordSize == sizeof(_QXPRICE), "price item record");
static_assert(qp::kQuoteTimeRecordSize == sizeof(_QXTIME), "time item record");

// Takes the data of one item of `dataType` off `in` and appends its record
// form; false when the data are not whole.
bool AppendItemData(PayloadCursor& in, unsigned int dataType, RecordBuffer& out) {
    const qp::QuoteDataLayout& layout = qp::QuoteDataLayoutOf(dataType);
    std::size_t size = 0;
    switch (layout.sizing) {
        case qp::QuoteDataSizing::None: return false;
        case qp::QuoteDataSizing::Fixed: size = layout.wireSize; break;
        case qp::QuoteDataSizing::LengthByte: size = 1 + static_cast<std::size_t>(in.U8(0)); break;
        case qp::QuoteDataSizing::ZeroEnded: size = in.ZeroEndedSize(0, layout.unitSize); break;
    }
    const PayloadCursor data = in.Take(size);
    if (size == 0 || data.Short()) return false;
    switch (dataType) {
        case qp::DataTypePrice: out.Append(ReadPrice(data, 0)); break;
        case qp::DataTypeTime: out.Append(ReadTime(data, 0)); break;
        default: out.AppendBytes(data.Bytes(0, size), size); break;
    }
    return true;
}

// Takes one symbol entry with its items off `in` and appends it; false
// when the entry is not whole.
bool AppendQuoteEntry(PayloadCursor& in, RecordBuffer& out) {
    namespace r = qp::QuoteDbResponse;
    const PayloadCursor head = in.Take(r::kEntryItemsOffset);
    if (head.Short()) return false;
    _QXQUOTEDB_RESPONSE entry;
    entry.symbol = ReadSymbol(head, r::kEntrySymbolOffset);
    entry.symbolStatus = head.U8(r::kEntryStatusOffset);
    entry.dataItemCount = head.U16(r::kEntryItemCountOffset);
    out.Append(entry);
    for (unsigned int k = 0; k < entry.dataItemCount; ++k) {
        const PayloadCursor itemHead = in.Take(r::kItemDataOffset);
        if (itemHead.Short()) return false;
        _QXQUOTEDB_DATA_ITEM item;
        item.quoteFieldType = itemHead.U16(r::kItemFieldOffset);
        item.fieldStatus = itemHead.U8(r::kItemStatusOffset);
        item.dataType = itemHead.U8(r::kItemDataTypeOffset);
        out.Append(item);
        if (qp::QuoteItemHasData(item.fieldStatus, item.dataType) && !AppendItemData(in, item.dataType, out))
            return false;
    }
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
    const PayloadCursor in(data, length);
    if (!in.Has(0, login::kResponseSize)) return;
    const unsigned char code = in.U8(login::kResponseCodeOffset);
    const unsigned long long id = in.U64(login::kResponseRequestIdOffset);
    // The service starts each login with no subscriptions: every recorded
    // one is sent again before anyone hears of the login, also when the
    // login request itself is no longer filed. Only the answer to the latest
    // login written on this connection does so: the service drops the
    // subscriptions again at each later login.
    m_pSession->m_pStreamSubscriptions->RenewAfterLoginAnswer(id, code == LoginResponseSuccess);

    Answer answer(m_pSession, id, qp::PacketLoginRequest);
    if (!answer.Find() || !answer.HasCallback()) return;

    const unsigned long long packedTime = in.U64(login::kResponseServerTimeOffset);
    // Only when the pending key is this login's own: a later build has
    // replaced it otherwise, and the later login must still go out, and
    // its answer be read, under the initial key.
    if (code == LoginResponseSuccess) m_pSession->SwitchToPendingSessionKey(id);

    _QXLOGIN_RESPONSE response;
    std::memset(&response, 0, sizeof(response));
    response.loginResponse = code;
    in.CopyTo(login::kResponseDataOffset, response.loginData, login::kResponseDataSize);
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
//
// Each reader takes the fixed head off the payload (`head`, short when the
// payload is shorter); `in` goes on with the entries.

void ServerConnection::OnBarHistoryResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::BarHistoryResponse;
    PayloadCursor in(data, length);
    const PayloadCursor head = in.Take(r::kRecordsOffset);
    if (head.Short()) return;
    Answer answer(m_pSession, head.U64(r::kRequestIdOffset), qp::PacketBarHistoryRequest);
    if (!answer.Find()) return;

    _QXBARHISTORY_RESPONSE response;
    response.symbol = ReadSymbol(head, r::kSymbolOffset);
    response.symbolStatus = head.U8(r::kSymbolStatusOffset);
    response.recordCount = 0;
    const std::size_t bars = in.WholeEntries(0, r::kBarSize);
    RecordBuffer buffer(sizeof response +
                        std::min<std::size_t>(bars, head.U32(r::kCountOffset)) * sizeof(_QXBARHISTORY_RECORD));
    buffer.Append(response);
    for (std::size_t i = 0; i < bars; ++i) buffer.Append(ReadBar(in.Take(r::kBarSize)));
    response.recordCount = static_cast<unsigned int>(bars);
    buffer.Overwrite(0, response);

    if (answer.HasCallback())
        answer.Callback<QXBarHistoryResponseCallbackFn>()(
            answer.Id(), static_cast<QXBarHistoryResponseType>(head.U8(r::kResponseTypeOffset)),
            buffer.As<_QXBARHISTORY_RESPONSE>());
    answer.Done();
}

void ServerConnection::OnTickHistoryResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::TickHistoryResponse;
    PayloadCursor in(data, length);
    const PayloadCursor head = in.Take(r::kRecordsOffset);
    if (head.Short()) return;
    Answer answer(m_pSession, head.U64(r::kRequestIdOffset), qp::PacketTickHistoryRequest);
    if (!answer.Find()) return;

    _QXTICKHISTORY_RESPONSE response;
    std::memset(&response, 0, sizeof response);
    response.symbol = ReadSymbol(head, r::kSymbolOffset);
    response.symbolStatus = head.U8(r::kSymbolStatusOffset);
    response.nextOffset = ~0ULL;  // a plain request has no next page
    DeliverTicks(answer, in, head.U32(r::kCountOffset), head.U8(r::kResponseTypeOffset), response);
}

void ServerConnection::OnTickHistoryOffsetResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::TickHistoryOffsetResponse;
    PayloadCursor in(data, length);
    const PayloadCursor head = in.Take(r::kRecordsOffset);
    if (head.Short()) return;
    Answer answer(m_pSession, head.U64(r::kRequestIdOffset), qp::PacketTickHistoryOffsetRequest);
    if (!answer.Find()) return;

    _QXTICKHISTORY_RESPONSE response;
    std::memset(&response, 0, sizeof response);
    response.symbol = ReadSymbol(head, r::kSymbolOffset);
    response.symbolStatus = head.U8(r::kSymbolStatusOffset);
    response.nextOffset = head.U64(r::kNextOffsetOffset);
    response.offsetDbDate = ReadTime(head, r::kDateOffset);
    DeliverTicks(answer, in, head.U32(r::kCountOffset), head.U8(r::kResponseTypeOffset), response);
}

// ---------------------------------------------------------------- market movers

void ServerConnection::OnMarketMoversDbResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::MarketMoversDbResponse;
    PayloadCursor in(data, length);
    const PayloadCursor head = in.Take(r::kListsOffset);
    if (head.Short()) return;
    Answer answer(m_pSession, head.U64(r::kRequestIdOffset), qp::PacketMarketMoversDbRequest);
    if (!answer.Find()) return;

    const unsigned char type = head.U8(r::kResponseTypeOffset);
    const std::size_t lists = in.WholeEntries(0, qp::MarketMoversList::kSize, head.U16(r::kCountOffset));
    _QXMARKET_MOVERSDB_RESPONSE response;
    response.responseType = type;
    response.recordCount = static_cast<unsigned int>(lists);
    RecordBuffer buffer(sizeof response + lists * sizeof(_QXMARKET_MOVERS_LIST));
    buffer.Append(response);
    for (std::size_t i = 0; i < lists; ++i)
        buffer.Append(ReadMoversList(in.Take(qp::MarketMoversList::kSize), kSnapshotNameCapacity));

    if (answer.HasCallback())
        answer.Callback<QXMarketMoversDbResponseCallbackFn>()(
            answer.Id(), static_cast<QXMarketMoversDbResponseType>(type), buffer.As<_QXMARKET_MOVERSDB_RESPONSE>());
    answer.Done();
}

void ServerConnection::OnMarketMoversStreamResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::MarketMoversStreamResponse;
    const PayloadCursor in(data, length);
    if (!in.Has(0, r::kSize)) return;
    Answer answer(m_pSession, in.U64(r::kRequestIdOffset), qp::PacketMarketMoversStreamRequest);
    if (!answer.Find()) return;

    const unsigned char type = in.U8(r::kResponseTypeOffset);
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
    const PayloadCursor in(data, length);
    if (!in.Has(0, u::kSize)) return;

    _QXSTREAM_UPDATE update;
    std::memset(&update, 0, sizeof update);
    update.updateType = StreamUpdateMarketMovers;
    const _QXMARKET_MOVERS_LIST list = ReadMoversList(in, kUpdateNameCapacity);
    std::memcpy(&update.update.marketMovers, &list, sizeof list);
    update.update.marketMovers.dateTime = ReadTime(in, u::kTimeOffset);

    ListenerDelivery::DeliverToAll(m_pSession->m_pfnStreamUpdateCallback, &update, DeliveryFlag());
}

// ---------------------------------------------------------------- quotes

void ServerConnection::OnQuoteDbResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::QuoteDbResponse;
    PayloadCursor in(data, length);
    const PayloadCursor head = in.Take(r::kEntriesOffset);
    if (head.Short()) return;
    Answer answer(m_pSession, head.U64(r::kRequestIdOffset), qp::PacketQuoteDbRequest);
    if (!answer.Find()) return;

    const unsigned char type = head.U8(r::kResponseTypeOffset);
    const auto callback = answer.Callback<QXQuoteDbResponseCallbackFn>();
    if (type != qp::kResponseTypeSuccess) {
        if (callback) callback(answer.Id(), static_cast<QXQuoteDbResponseType>(type), nullptr, 0);
        answer.Done();
        return;
    }

    const unsigned int claimed = head.U16(r::kCountOffset);
    RecordBuffer buffer(length);
    unsigned int entries = 0;
    for (; entries < claimed; ++entries) {
        const std::size_t mark = buffer.Size();
        if (!AppendQuoteEntry(in, buffer)) {
            buffer.Truncate(mark);
            break;
        }
    }
    if (callback)
        callback(answer.Id(), static_cast<QXQuoteDbResponseType>(type),
                 entries ? buffer.As<_QXQUOTEDB_RESPONSE>() : nullptr, entries);
    answer.Done();
}

void ServerConnection::OnQuoteStreamResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::QuoteStreamResponse;
    PayloadCursor in(data, length);
    if (!in.Has(0, r::kCountOffset)) return;  // id and response type; the count is needed for type 1 only
    Answer answer(m_pSession, in.U64(r::kRequestIdOffset), qp::PacketQuoteStreamRequest);
    if (!answer.Find()) return;

    const unsigned char type = in.U8(r::kResponseTypeOffset);
    const auto callback = answer.Callback<QXQuoteStreamResponseCallbackFn>();
    if (type != qp::kResponseTypeSuccess) {
        if (callback) callback(answer.Id(), static_cast<QXStreamResponseType>(type), nullptr, 0);
        answer.Done();
        return;
    }
    const PayloadCursor head = in.Take(r::kEntriesOffset);
    if (head.Short()) return;

    const std::size_t entries = in.WholeEntries(0, r::kEntrySize, head.U16(r::kCountOffset));
    _QXQUOTESTREAM_RESPONSE response;
    response.responseType = type;
    response.symbolCount = static_cast<unsigned short>(entries);
    RecordBuffer buffer(sizeof response + entries * sizeof(_QXQUOTESTREAM_RESPONSE_ENTRY));
    buffer.Append(response);
    for (std::size_t i = 0; i < entries; ++i) {
        const PayloadCursor wire = in.Take(r::kEntrySize);
        _QXQUOTESTREAM_RESPONSE_ENTRY entry;
        entry.symbol = ReadSymbol(wire, 0);
        entry.symbolStatus = wire.U8(r::kEntryStatusOffset);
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
    PayloadCursor in(data, length);
    const PayloadCursor head = in.Take(r::kItemsOffset);
    if (head.Short()) return;
    Answer answer(m_pSession, head.U64(r::kRequestIdOffset), qp::PacketMarketHolidaysRequest);
    if (!answer.Find() || !answer.HasCallback()) return;  // without a callback the request stays filed

    const std::size_t count = in.WholeEntries(0, r::kItemSize, head.U16(r::kCountOffset));
    RecordBuffer buffer(count * sizeof(_QXMARKET_HOLIDAYSLIST_ITEM));
    for (std::size_t i = 0; i < count; ++i) {
        const PayloadCursor wire = in.Take(r::kItemSize);
        _QXMARKET_HOLIDAYSLIST_ITEM item;
        item.code1 = wire.U8(r::kCode1Offset);
        item.code2 = wire.U8(r::kCode2Offset);
        item.code3 = wire.U8(r::kCode3Offset);
        item.beginDateTime = ReadTime(wire, r::kBeginOffset);
        item.endDateTime = ReadTime(wire, r::kEndOffset);
        buffer.Append(item);
    }
    answer.Callback<QXMarketHolidaysResponseCallbackFn>()(answer.Id(), buffer.As<_QXMARKET_HOLIDAYSLIST_ITEM>(),
                                                          static_cast<unsigned int>(count));
    answer.Done();
}

void ServerConnection::OnServerTimeUpdate(const unsigned char* data, unsigned int length) {
    namespace u = qp::ServerTimeUpdate;
    const PayloadCursor in(data, length);
    if (!in.Has(0, u::kSize)) return;
    const QXServerTimeUpdateCallback callback = m_pSession->m_pfnServerTimeUpdateCallback.load();
    if (!callback) return;
    _QXTIME time = ReadTime(in, u::kTimeOffset);
    callback(&time);
}

void ServerConnection::OnSectorListResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::SectorListResponse;
    PayloadCursor in(data, length);
    const PayloadCursor head = in.Take(r::kRecordsOffset);
    if (head.Short()) return;
    Answer answer(m_pSession, head.U64(r::kRequestIdOffset), qp::PacketSectorListRequest);
    if (!answer.Find() || !answer.HasCallback()) return;  // without a callback the request stays filed

    const std::size_t count = in.WholeEntries(0, r::kRecordSize, head.U32(r::kCountOffset));
    RecordBuffer buffer(count * sizeof(_QXSECTORLIST_RECORD));
    for (std::size_t i = 0; i < count; ++i) {
        const PayloadCursor wire = in.Take(r::kRecordSize);
        _QXSECTORLIST_RECORD record;
        unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
        WidenTextField(wire, r::kPrimaryOffset, r::kTextSize, r::kTextSize,
                       bytes + offsetof(_QXSECTORLIST_RECORD, primaryName));
        WidenTextField(wire, r::kSecondaryOffset, r::kTextSize, r::kTextSize,
                       bytes + offsetof(_QXSECTORLIST_RECORD, secondaryName));
        buffer.Append(record);
    }
    answer.Callback<QXSectorListResponseCallbackFn>()(answer.Id(), buffer.As<_QXSECTORLIST_RECORD>(),
                                                      static_cast<unsigned int>(count));
    answer.Done();
}

void ServerConnection::OnConstituentListResp(const unsigned char* data, unsigned int length) {
    namespace r = qp::ConstituentListResponse;
    PayloadCursor in(data, length);
    const PayloadCursor head = in.Take(r::kSymbolsOffset);
    if (head.Short()) return;
    Answer answer(m_pSession, head.U64(r::kRequestIdOffset), qp::PacketConstituentListRequest);
    if (!answer.Find() || !answer.HasCallback()) return;  // without a callback the request stays filed

    const std::size_t count = in.WholeEntries(0, qp::kWireSymbolSize, head.U32(r::kCountOffset));
    RecordBuffer buffer(count * sizeof(_QXSYMBOL));
    for (std::size_t i = 0; i < count; ++i) buffer.Append(ReadSymbol(in.Take(qp::kWireSymbolSize), 0));
    answer.Callback<QXConstituentListResponseCallbackFn>()(answer.Id(), buffer.As<_QXSYMBOL>(),
                                                           static_cast<unsigned int>(count));
    answer.Done();
}
