// The requestor base class: one process-wide map from (session, request
// handle) to the object that sent the request. Each response or time-out is
// delivered at most once: the trampoline takes the entry out of the map
// before it calls the handler, so a second report for the handle finds
// nothing.
//
// Request handles count from 1 in every session, so the session is part of
// the key. The Send methods know their session; the response and time-out
// trampolines get only the handle and learn the session from the pump,
// which names the session it is dispatching on the calling thread.
//
// A request that the library forgets without a callback (a reconnection
// empties the table) would keep its entry for as long as its requestor
// lives: the library erases such entries through RequestorEntries.
//
// The map exists between QXInitAPI and QXShutdownAPI. Its lock lives for the
// whole process, so a requestor destroyed, or a trampoline called, after
// QXShutdownAPI finds no map and does nothing, even when it races with
// Init or Destroy. The lock is held around single map operations only, never
// while a builder, QXSendRequest, QXCloseRequest or a handler runs.
//
// Destruction and delivery: a trampoline takes its entry and begins a
// handler call on the object's DeliveryTracker in one step under the map
// lock, so the destructor, which closes the tracker and then removes the
// object's entries, sees every handler that took an entry before it, and
// waits for those running on other threads. A handler that destroys its own
// object is not waited for; its trampoline learns it and leaves the object
// alone.
#include "QuorvexServerRequestor.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "DeliveryTracker.h"
#include "QuorvexStreamListener.h"
#include "RequestorEntries.h"
#include "Session.h"

namespace {

typedef std::pair<unsigned long long, unsigned long long> RequestKey;  // session, request handle
struct RequestEntry {
    QuorvexServerRequestor* requestor;
    DeliveryTracker* deliveries;  // the requestor's; lives as long as it does
};
typedef std::map<RequestKey, RequestEntry> RequestMap;

// Never destroyed: trampolines on library threads may still take it while
// the process exits.
std::mutex& MapMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

RequestMap* s_mapRequests = nullptr;  // guarded by MapMutex(); null outside Init..Destroy

// False when nothing could be mapped: no map, or the requestor is being
// destroyed (a handler of it on another thread sent while it goes).
bool InsertEntry(const RequestKey& key, QuorvexServerRequestor* requestor, DeliveryTracker& deliveries) {
    std::lock_guard<std::mutex> lock(MapMutex());
    if (s_mapRequests == nullptr || !deliveries.IsOpen()) return false;
    const RequestEntry entry = {requestor, &deliveries};
    s_mapRequests->insert(std::make_pair(key, entry));  // keeps an existing entry
    return true;
}

void EraseEntry(const RequestKey& key) {
    std::lock_guard<std::mutex> lock(MapMutex());
    if (s_mapRequests != nullptr) s_mapRequests->erase(key);
}

// Takes the entry and, in the same locked step, begins the handler call
// that the requestor's destructor will wait for. False when there is no
// entry. `requestor` stays null when the entry's requestor is being
// destroyed: the entry goes all the same, and no handler is called.
bool TakeEntry(const RequestKey& key, DeliveryTracker::Call& call, QuorvexServerRequestor*& requestor) {
    requestor = nullptr;
    std::lock_guard<std::mutex> lock(MapMutex());
    if (s_mapRequests == nullptr) return false;
    RequestMap::iterator it = s_mapRequests->find(key);
    if (it == s_mapRequests->end()) return false;
    const RequestEntry entry = it->second;
    s_mapRequests->erase(it);
    if (call.Begin(*entry.deliveries)) requestor = entry.requestor;
    return true;
}

// Closes the requests mapped to `requestor` (all carry its session), in
// ascending handle order; returns how many.
unsigned int CloseMappedRequests(unsigned long long session, QuorvexServerRequestor* requestor);

// Steps 3 to 5 of every Send method, after the builder returned `request`.
unsigned long long MapAndSend(QuorvexServerRequestor& requestor, DeliveryTracker& deliveries,
                              unsigned long long request, unsigned int timeoutMs) {
    if (request == 0) return 0;
    if (!InsertEntry(RequestKey(requestor.GetSession(), request), &requestor, deliveries)) {
        QXCloseRequest(requestor.GetSession(), request);
        return 0;
    }
    if (QXSendRequest(requestor.GetSession(), request, timeoutMs, &QuorvexServerRequestor::QXRequestTimeoutCallback))
        return request;
    requestor.CloseQXRequest(request);
    return 0;
}

bool Subscribes(QXStreamRequestType type) {
    return type == StreamRequestSubscribe || type == StreamRequestSubscribe2 || type == StreamRequestSubscribe3;
}

bool Withdraws(QXStreamRequestType type) {
    return type == StreamRequestUnsubscribe || type == StreamRequestUnsubscribe2 || type == StreamRequestUnsubscribe3;
}

// The listener step of the stream Send methods: an object that is also a
// listener gets its filter changed before the request is built, so that the
// updates of a new subscription already pass it.
void UpdateListenerFilter(QuorvexServerRequestor& requestor, _QXSYMBOL* symbols, unsigned short count,
                          QXStreamRequestType type) {
    QuorvexStreamListener* listener = dynamic_cast<QuorvexStreamListener*>(&requestor);
    if (listener == nullptr) return;
    if (Subscribes(type)) listener->AddSymbols(symbols, count, type);
    else if (Withdraws(type)) listener->RemoveSymbols(symbols, count, type);
}

// The trampoline pattern: take the entry, call the handler without the
// lock, then close the request in the library. The close goes through the
// session of the entry, not through the object: a client may destroy its
// requestor as soon as the handler has signalled that the answer is in, so
// the object is not touched once its handler has returned. The handler
// call ends when `call` goes, after the close, which leaves a requestor
// destroyed meanwhile on another thread alone; one destroyed by its own
// handler is not touched at all.
template <typename CallHandler>
void Deliver(unsigned long long session, unsigned long long request, CallHandler callHandler) {
    DeliveryTracker::Call call;
    QuorvexServerRequestor* requestor = nullptr;
    if (!TakeEntry(RequestKey(session, request), call, requestor)) return;
    if (requestor != nullptr) callHandler(*requestor);
    QXCloseRequest(session, request);
}

template <typename CallHandler>
void DeliverFromPump(unsigned long long request, CallHandler callHandler) {
    Deliver(Session::CurrentDispatchSession(), request, callHandler);
}

}  // namespace

// ---------------------------------------------------------------- life cycle

QuorvexServerRequestor::QuorvexServerRequestor(unsigned long long session)
    : m_nSession(session), m_pDeliveries(new DeliveryTracker) {}

QuorvexServerRequestor::~QuorvexServerRequestor() {
    // Closed first: a handler still running on another thread cannot map a
    // new request to this object, nor can a trampoline begin a new call.
    m_pDeliveries->Close();
    CloseAllQXRequests();
    // Again for a destructor run inside one of this object's own handlers,
    // which CloseAllQXRequests does not wait in.
    m_pDeliveries->WaitForOtherThreads();
    delete m_pDeliveries;
}

void QuorvexServerRequestor::Init() {
    std::lock_guard<std::mutex> lock(MapMutex());
    if (s_mapRequests == nullptr) s_mapRequests = new RequestMap;
}

void QuorvexServerRequestor::Destroy() {
    std::lock_guard<std::mutex> lock(MapMutex());
    delete s_mapRequests;
    s_mapRequests = nullptr;
}

// ---------------------------------------------------------------- default handlers: nothing

void QuorvexServerRequestor::OnQXBarHistoryDbResponse(unsigned long long, QXBarHistoryResponseType,
                                                      _QXBARHISTORY_RESPONSE*) {}
void QuorvexServerRequestor::OnQXLoginResponse(unsigned long long, _QXLOGIN_RESPONSE*) {}
void QuorvexServerRequestor::OnQxMarketHolidaysResponse(unsigned long long, _QXMARKET_HOLIDAYSLIST_ITEM*,
                                                        unsigned int) {}
void QuorvexServerRequestor::OnQXMarketMoversDbResponse(unsigned long long, QXMarketMoversDbResponseType,
                                                        _QXMARKET_MOVERSDB_RESPONSE*) {}
void QuorvexServerRequestor::OnQXMarketMoversStreamResponse(unsigned long long, QXStreamResponseType,
                                                            _QXMARKET_MOVERS_STREAM_RESPONSE*) {}
void QuorvexServerRequestor::OnQXQuoteDbResponse(unsigned long long, QXQuoteDbResponseType, _QXQUOTEDB_RESPONSE*,
                                                 unsigned int) {}
void QuorvexServerRequestor::OnQXQuoteStreamResponse(unsigned long long, QXStreamResponseType,
                                                     _QXQUOTESTREAM_RESPONSE*, unsigned int) {}
void QuorvexServerRequestor::OnQXRequestTimeout(unsigned long long) {}
void QuorvexServerRequestor::OnQXTickHistoryDbResponse(unsigned long long, QXTickHistoryResponseType,
                                                       _QXTICKHISTORY_RESPONSE*) {}
void QuorvexServerRequestor::OnQXSectorListResponse(unsigned long long, _QXSECTORLIST_RECORD*, unsigned int) {}
void QuorvexServerRequestor::OnQXConstituentListResponse(unsigned long long, _QXSYMBOL*, unsigned int) {}

// ---------------------------------------------------------------- trampolines

void QuorvexServerRequestor::QXBarHistoryDbResponseCallback(unsigned long long request, QXBarHistoryResponseType type,
                                                            _QXBARHISTORY_RESPONSE* response) {
    DeliverFromPump(request, [&](QuorvexServerRequestor& r) { r.OnQXBarHistoryDbResponse(request, type, response); });
}

void QuorvexServerRequestor::QXLoginResponseCallback(unsigned long long session, unsigned long long request,
                                                     _QXLOGIN_RESPONSE* response) {
    Deliver(session, request, [&](QuorvexServerRequestor& r) { r.OnQXLoginResponse(request, response); });
}

void QuorvexServerRequestor::QXMarketHolidaysResponseCallback(unsigned long long request,
                                                              _QXMARKET_HOLIDAYSLIST_ITEM* items, unsigned int count) {
    DeliverFromPump(request, [&](QuorvexServerRequestor& r) { r.OnQxMarketHolidaysResponse(request, items, count); });
}

void QuorvexServerRequestor::QXMarketMoversDbResponseCallback(unsigned long long request,
                                                              QXMarketMoversDbResponseType type,
                                                              _QXMARKET_MOVERSDB_RESPONSE* response) {
    DeliverFromPump(request,
                    [&](QuorvexServerRequestor& r) { r.OnQXMarketMoversDbResponse(request, type, response); });
}

void QuorvexServerRequestor::QXMarketMoversStreamResponseCallback(unsigned long long request,
                                                                  QXStreamResponseType type,
                                                                  _QXMARKET_MOVERS_STREAM_RESPONSE* response) {
    DeliverFromPump(request,
                    [&](QuorvexServerRequestor& r) { r.OnQXMarketMoversStreamResponse(request, type, response); });
}

void QuorvexServerRequestor::QXQuoteDbResponseCallback(unsigned long long request, QXQuoteDbResponseType type,
                                                       _QXQUOTEDB_RESPONSE* first, unsigned int count) {
    DeliverFromPump(request,
                    [&](QuorvexServerRequestor& r) { r.OnQXQuoteDbResponse(request, type, first, count); });
}

void QuorvexServerRequestor::QXQuoteStreamResponseCallback(unsigned long long request, QXStreamResponseType type,
                                                           _QXQUOTESTREAM_RESPONSE* response,
                                                           unsigned int sizeInBytes) {
    DeliverFromPump(request, [&](QuorvexServerRequestor& r) {
        r.OnQXQuoteStreamResponse(request, type, response, sizeInBytes);
    });
}

void QuorvexServerRequestor::QXRequestTimeoutCallback(unsigned long long request) {
    DeliverFromPump(request, [&](QuorvexServerRequestor& r) { r.OnQXRequestTimeout(request); });
}

void QuorvexServerRequestor::QXTickHistoryResponseCallback(unsigned long long request, QXTickHistoryResponseType type,
                                                           _QXTICKHISTORY_RESPONSE* response) {
    DeliverFromPump(request,
                    [&](QuorvexServerRequestor& r) { r.OnQXTickHistoryDbResponse(request, type, response); });
}

void QuorvexServerRequestor::QXSectorListResponseCallback(unsigned long long request, _QXSECTORLIST_RECORD* records,
                                                          unsigned int count) {
    DeliverFromPump(request, [&](QuorvexServerRequestor& r) { r.OnQXSectorListResponse(request, records, count); });
}

void QuorvexServerRequestor::QXConstituentListResponseCallback(unsigned long long request, _QXSYMBOL* symbols,
                                                               unsigned int count) {
    DeliverFromPump(request,
                    [&](QuorvexServerRequestor& r) { r.OnQXConstituentListResponse(request, symbols, count); });
}

// ---------------------------------------------------------------- closing

void QuorvexServerRequestor::RemoveRequestFromMap(unsigned long long request) {
    EraseEntry(RequestKey(m_nSession, request));
}

bool QuorvexServerRequestor::CloseQXRequest(unsigned long long request) {
    RemoveRequestFromMap(request);
    return QXCloseRequest(m_nSession, request);
}

unsigned int QuorvexServerRequestor::CloseAllQXRequests() {
    unsigned int closed = CloseMappedRequests(m_nSession, this);
    // Outside its own handlers the caller may be about to free what the
    // handlers use: handlers already running on other threads finish first,
    // and what they sent meanwhile is closed too. Inside one, waiting could
    // be for a handler that waits for this one.
    if (!m_pDeliveries->HasCallOnThisThread()) {
        m_pDeliveries->WaitForOtherThreads();
        closed += CloseMappedRequests(m_nSession, this);
    }
    return closed;
}

// ---------------------------------------------------------------- requests the library forgot

void RequestorEntries::Forget(unsigned long long session, const std::vector<unsigned long long>& requests) {
    if (requests.empty()) return;
    std::lock_guard<std::mutex> lock(MapMutex());
    if (s_mapRequests == nullptr) return;
    for (unsigned long long request : requests) s_mapRequests->erase(RequestKey(session, request));
}

void RequestorEntries::Forget(unsigned long long session, unsigned long long request) {
    EraseEntry(RequestKey(session, request));
}

std::size_t RequestorEntries::CountOf(unsigned long long session) {
    std::lock_guard<std::mutex> lock(MapMutex());
    if (s_mapRequests == nullptr) return 0;
    std::size_t count = 0;
    RequestMap::const_iterator it = s_mapRequests->lower_bound(RequestKey(session, 0));
    for (; it != s_mapRequests->end() && it->first.first == session; ++it) ++count;
    return count;
}

namespace {

unsigned int CloseMappedRequests(unsigned long long session, QuorvexServerRequestor* requestor) {
    std::vector<unsigned long long> mine;
    {
        std::lock_guard<std::mutex> lock(MapMutex());
        if (s_mapRequests != nullptr) {
            // This object's entries all carry its session: walk that session's
            // range, which is in ascending handle order.
            RequestMap::const_iterator it = s_mapRequests->lower_bound(RequestKey(session, 0));
            for (; it != s_mapRequests->end() && it->first.first == session; ++it)
                if (it->second.requestor == requestor) mine.push_back(it->first.second);
        }
    }
    for (unsigned long long request : mine) requestor->CloseQXRequest(request);
    return static_cast<unsigned int>(mine.size());
}

}  // namespace

// ---------------------------------------------------------------- Send methods

unsigned long long QuorvexServerRequestor::SendQXLoginRequest(const unsigned short* userId,
                                                              const unsigned short* password,
                                                              unsigned int timeoutMs) {
    return MapAndSend(*this, *m_pDeliveries, QXCreateLoginRequest(m_nSession, userId, password, &QXLoginResponseCallback), timeoutMs);
}

unsigned long long QuorvexServerRequestor::SendQXBarHistoryDbRequest(const _QXSYMBOL& symbol, QXBarHistoryType type,
                                                                     unsigned char intradayMinutes,
                                                                     const _QXTIME& time, unsigned int count,
                                                                     QXCursorType cursor, unsigned int timeoutMs) {
    return MapAndSend(*this, *m_pDeliveries,
                      QXCreateBarHistoryDbRequest(m_nSession, symbol, type, intradayMinutes, time, count, cursor,
                                                  &QXBarHistoryDbResponseCallback),
                      timeoutMs);
}

unsigned long long QuorvexServerRequestor::SendQXBarHistoryDbRequest(const _QXSYMBOL& symbol, QXBarHistoryType type,
                                                                     unsigned char intradayMinutes, unsigned int count,
                                                                     unsigned int timeoutMs) {
    return MapAndSend(
        *this, *m_pDeliveries,
        QXCreateBarHistoryDbRequest(m_nSession, symbol, type, intradayMinutes, count, &QXBarHistoryDbResponseCallback),
        timeoutMs);
}

unsigned long long QuorvexServerRequestor::SendQXBarHistoryDbRequest(const _QXSYMBOL& symbol, QXBarHistoryType type,
                                                                     unsigned char intradayMinutes,
                                                                     const _QXTIME& begin, const _QXTIME& end,
                                                                     unsigned int timeoutMs) {
    return MapAndSend(*this, *m_pDeliveries,
                      QXCreateBarHistoryDbRequest(m_nSession, symbol, type, intradayMinutes, begin, end,
                                                  &QXBarHistoryDbResponseCallback),
                      timeoutMs);
}

unsigned long long QuorvexServerRequestor::SendQXTickHistoryDbRequest(const _QXSYMBOL& symbol, bool trades,
                                                                      bool quotes, const _QXTIME& time,
                                                                      unsigned int count, QXCursorType cursor,
                                                                      unsigned int timeoutMs) {
    return MapAndSend(*this, *m_pDeliveries,
                      QXCreateTickHistoryDbRequest(m_nSession, symbol, trades, quotes, time, count, cursor,
                                                   &QXTickHistoryResponseCallback),
                      timeoutMs);
}

unsigned long long QuorvexServerRequestor::SendQXTickHistoryDbRequest(const _QXSYMBOL& symbol, bool trades,
                                                                      bool quotes, unsigned int count,
                                                                      unsigned long long offset, const _QXTIME& date,
                                                                      unsigned int timeoutMs) {
    return MapAndSend(*this, *m_pDeliveries,
                      QXCreateTickHistoryDbRequest(m_nSession, symbol, trades, quotes, count, offset, date,
                                                   &QXTickHistoryResponseCallback),
                      timeoutMs);
}

unsigned long long QuorvexServerRequestor::SendQXTickHistoryDbRequest(const _QXSYMBOL& symbol, bool trades,
                                                                      bool quotes, unsigned int count,
                                                                      unsigned int timeoutMs) {
    return MapAndSend(
        *this, *m_pDeliveries,
        QXCreateTickHistoryDbRequest(m_nSession, symbol, trades, quotes, count, &QXTickHistoryResponseCallback),
        timeoutMs);
}

unsigned long long QuorvexServerRequestor::SendQXTickHistoryDbRequest(const _QXSYMBOL& symbol, bool trades,
                                                                      bool quotes, const _QXTIME& begin,
                                                                      const _QXTIME& end, unsigned int timeoutMs) {
    return MapAndSend(*this, *m_pDeliveries,
                      QXCreateTickHistoryDbRequest(m_nSession, symbol, trades, quotes, begin, end,
                                                   &QXTickHistoryResponseCallback),
                      timeoutMs);
}

unsigned long long QuorvexServerRequestor::SendQXMarketMoversDbRequest(_QXSYMBOL* symbols, unsigned short count,
                                                                       unsigned int timeoutMs) {
    return MapAndSend(*this, *m_pDeliveries,
                      QXCreateMarketMoversDbRequest(m_nSession, symbols, count, &QXMarketMoversDbResponseCallback),
                      timeoutMs);
}

unsigned long long QuorvexServerRequestor::SendQXMarketMoversStreamRequest(const _QXSYMBOL& symbol,
                                                                           QXStreamRequestType type,
                                                                           unsigned int timeoutMs) {
    // A movers list passes the filter under the pair 1/2 only.
    if (type == StreamRequestSubscribe || type == StreamRequestUnsubscribe) {
        _QXSYMBOL one[1] = {symbol};
        UpdateListenerFilter(*this, one, 1, type);
    }
    return MapAndSend(
        *this, *m_pDeliveries,
        QXCreateMarketMoversStreamRequest(m_nSession, symbol, type, &QXMarketMoversStreamResponseCallback),
        timeoutMs);
}

unsigned long long QuorvexServerRequestor::SendQXQuoteDbRequest(_QXSYMBOL* symbols, unsigned short count,
                                                                const QXQuoteFieldType* fields,
                                                                unsigned short fieldCount, unsigned int timeoutMs) {
    return MapAndSend(
        *this, *m_pDeliveries, QXCreateQuoteDbRequest(m_nSession, symbols, count, fields, fieldCount, &QXQuoteDbResponseCallback),
        timeoutMs);
}

unsigned long long QuorvexServerRequestor::SendQXQuoteStreamRequest(_QXSYMBOL* symbols, unsigned short count,
                                                                    QXStreamRequestType type,
                                                                    unsigned int timeoutMs) {
    UpdateListenerFilter(*this, symbols, count, type);
    return MapAndSend(*this, *m_pDeliveries,
                      QXCreateQuoteStreamRequest(m_nSession, symbols, count, type, &QXQuoteStreamResponseCallback),
                      timeoutMs);
}

unsigned long long QuorvexServerRequestor::SendQXMarketHolidaysRequest(unsigned char first, unsigned char second,
                                                                       QXExchangeType exchange,
                                                                       QXCountryType country,
                                                                       unsigned int timeoutMs) {
    return MapAndSend(*this, *m_pDeliveries,
                      QXCreateMarketHolidaysRequest(m_nSession, first, second, exchange, country,
                                                    &QXMarketHolidaysResponseCallback),
                      timeoutMs);
}

unsigned long long QuorvexServerRequestor::SendQXSectorListRequest(unsigned int timeoutMs) {
    return MapAndSend(*this, *m_pDeliveries, QXCreateSectorListRequest(m_nSession, &QXSectorListResponseCallback), timeoutMs);
}

unsigned long long QuorvexServerRequestor::SendQXConstituentListRequest(QXConstituentListType type,
                                                                        const unsigned short* key,
                                                                        unsigned int timeoutMs) {
    return MapAndSend(*this, *m_pDeliveries,
                      QXCreateConstituentListRequest(m_nSession, type, key, &QXConstituentListResponseCallback),
                      timeoutMs);
}
