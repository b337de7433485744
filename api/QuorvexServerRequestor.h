// Base class for request senders: each Send method builds a request, maps
// its handle to this object and sends it; the response or time-out comes
// back as one virtual call, on a library thread (responses on the session's
// receiving thread, time-outs on its time-out thread). The request is filed
// and mapped before it is written, so its response can reach the handler
// before the Send method has returned the handle: a handler must not count
// on the caller having stored it. A request ends with the first handler
// called for it, response or time-out: once that handler has returned, the
// object closes the request. Sending its handle again through
// QXSendRequest from OnQXRequestTimeout returns true but keeps nothing: the
// request is closed after the handler, and its answer reaches no handler.
// To try again, call a Send method, which makes a new request with a new
// handle. Handlers may send or close requests, and may destroy their own
// object. CloseAllQXRequests, called outside the object's own handlers,
// and the destructor close the object's requests and wait until no handler
// of the object runs on another thread, so an object may be destroyed
// while an answer for it is being delivered. That wait is what keeps a
// handler from running on a freed object, so it holds inside handlers too:
// a handler that destroys another object waits for that object's handlers
// on other threads, and two handlers that destroy each other's objects at
// the same time (on two sessions, or a response and a time-out) wait for
// each other for ever. The destructor's wait comes after a derived class's
// members are gone: a derived class whose handlers use its own members
// calls CloseAllQXRequests first in its destructor.
//
// A reconnection forgets every filed request: a request not yet answered
// when the connection comes up again gets neither a response nor a
// time-out, so no handler is called for it, and the object keeps nothing of
// it. The session-status callback ("disconnected", then "connected") is
// what tells the application. A stream request that subscribes or
// withdraws, sent before the login of the present connection has
// succeeded, is recorded only (see QXSendRequest): its Send method returns
// its handle, no handler is called for it, and the next successful login
// sends what it recorded.
#ifndef QUORVEX_SERVER_REQUESTOR_H
#define QUORVEX_SERVER_REQUESTOR_H

#include "QuorvexServerAPI.h"

class DeliveryTracker;

class QX_EXPORT QuorvexServerRequestor {
public:
    explicit QuorvexServerRequestor(unsigned long long session);
    virtual ~QuorvexServerRequestor();

    virtual void OnQXBarHistoryDbResponse(unsigned long long request, QXBarHistoryResponseType type,
                                          _QXBARHISTORY_RESPONSE* response);
    virtual void OnQXLoginResponse(unsigned long long request, _QXLOGIN_RESPONSE* response);
    virtual void OnQxMarketHolidaysResponse(unsigned long long request, _QXMARKET_HOLIDAYSLIST_ITEM* items,
                                            unsigned int count);
    virtual void OnQXMarketMoversDbResponse(unsigned long long request, QXMarketMoversDbResponseType type,
                                            _QXMARKET_MOVERSDB_RESPONSE* response);
    virtual void OnQXMarketMoversStreamResponse(unsigned long long request, QXStreamResponseType type,
                                                _QXMARKET_MOVERS_STREAM_RESPONSE* response);
    virtual void OnQXQuoteDbResponse(unsigned long long request, QXQuoteDbResponseType type,
                                     _QXQUOTEDB_RESPONSE* first, unsigned int count);
    virtual void OnQXQuoteStreamResponse(unsigned long long request, QXStreamResponseType type,
                                         _QXQUOTESTREAM_RESPONSE* response, unsigned int sizeInBytes);
    virtual void OnQXRequestTimeout(unsigned long long request);
    virtual void OnQXTickHistoryDbResponse(unsigned long long request, QXTickHistoryResponseType type,
                                           _QXTICKHISTORY_RESPONSE* response);
    virtual void OnQXSectorListResponse(unsigned long long request, _QXSECTORLIST_RECORD* records,
                                        unsigned int count);
    virtual void OnQXConstituentListResponse(unsigned long long request, _QXSYMBOL* symbols, unsigned int count);

    // Created by QXInitAPI, freed by QXShutdownAPI.
    static void Init();
    static void Destroy();

    // Trampolines handed to the library as callbacks.
    static void QXBarHistoryDbResponseCallback(unsigned long long request, QXBarHistoryResponseType type,
                                               _QXBARHISTORY_RESPONSE* response);
    static void QXLoginResponseCallback(unsigned long long session, unsigned long long request,
                                        _QXLOGIN_RESPONSE* response);
    static void QXMarketHolidaysResponseCallback(unsigned long long request, _QXMARKET_HOLIDAYSLIST_ITEM* items,
                                                 unsigned int count);
    static void QXMarketMoversDbResponseCallback(unsigned long long request, QXMarketMoversDbResponseType type,
                                                 _QXMARKET_MOVERSDB_RESPONSE* response);
    static void QXMarketMoversStreamResponseCallback(unsigned long long request, QXStreamResponseType type,
                                                     _QXMARKET_MOVERS_STREAM_RESPONSE* response);
    static void QXQuoteDbResponseCallback(unsigned long long request, QXQuoteDbResponseType type,
                                          _QXQUOTEDB_RESPONSE* first, unsigned int count);
    static void QXQuoteStreamResponseCallback(unsigned long long request, QXStreamResponseType type,
                                              _QXQUOTESTREAM_RESPONSE* response, unsigned int sizeInBytes);
    static void QXRequestTimeoutCallback(unsigned long long request);
    static void QXTickHistoryResponseCallback(unsigned long long request, QXTickHistoryResponseType type,
                                              _QXTICKHISTORY_RESPONSE* response);
    static void QXSectorListResponseCallback(unsigned long long request, _QXSECTORLIST_RECORD* records,
                                             unsigned int count);
    static void QXConstituentListResponseCallback(unsigned long long request, _QXSYMBOL* symbols,
                                                  unsigned int count);

    void RemoveRequestFromMap(unsigned long long request);
    bool CloseQXRequest(unsigned long long request);
    unsigned int CloseAllQXRequests();

    // Each Send method gives 0 when the request was not sent. timeoutMs
    // counts in whole seconds: see QXRequestTimeoutCallbackFn. Each writes
    // on the calling thread as QXSendRequest does and can block it as long
    // (up to about 10 s a frame while the link takes no bytes); a frame that
    // cannot be written gives 0 and ends the connection.
    unsigned long long SendQXLoginRequest(const unsigned short* userId, const unsigned short* password,
                                          unsigned int timeoutMs);
    unsigned long long SendQXBarHistoryDbRequest(const _QXSYMBOL& symbol, QXBarHistoryType type,
                                                 unsigned char intradayMinutes, const _QXTIME& time,
                                                 unsigned int count, QXCursorType cursor, unsigned int timeoutMs);
    unsigned long long SendQXBarHistoryDbRequest(const _QXSYMBOL& symbol, QXBarHistoryType type,
                                                 unsigned char intradayMinutes, unsigned int count,
                                                 unsigned int timeoutMs);
    unsigned long long SendQXBarHistoryDbRequest(const _QXSYMBOL& symbol, QXBarHistoryType type,
                                                 unsigned char intradayMinutes, const _QXTIME& begin,
                                                 const _QXTIME& end, unsigned int timeoutMs);
    unsigned long long SendQXTickHistoryDbRequest(const _QXSYMBOL& symbol, bool trades, bool quotes,
                                                  const _QXTIME& time, unsigned int count, QXCursorType cursor,
                                                  unsigned int timeoutMs);
    unsigned long long SendQXTickHistoryDbRequest(const _QXSYMBOL& symbol, bool trades, bool quotes,
                                                  unsigned int count, unsigned long long offset,
                                                  const _QXTIME& date, unsigned int timeoutMs);
    unsigned long long SendQXTickHistoryDbRequest(const _QXSYMBOL& symbol, bool trades, bool quotes,
                                                  unsigned int count, unsigned int timeoutMs);
    unsigned long long SendQXTickHistoryDbRequest(const _QXSYMBOL& symbol, bool trades, bool quotes,
                                                  const _QXTIME& begin, const _QXTIME& end, unsigned int timeoutMs);
    unsigned long long SendQXMarketMoversDbRequest(_QXSYMBOL* symbols, unsigned short count, unsigned int timeoutMs);
    unsigned long long SendQXMarketMoversStreamRequest(const _QXSYMBOL& symbol, QXStreamRequestType type,
                                                       unsigned int timeoutMs);
    unsigned long long SendQXQuoteDbRequest(_QXSYMBOL* symbols, unsigned short count, const QXQuoteFieldType* fields,
                                            unsigned short fieldCount, unsigned int timeoutMs);
    unsigned long long SendQXQuoteStreamRequest(_QXSYMBOL* symbols, unsigned short count, QXStreamRequestType type,
                                                unsigned int timeoutMs);
    unsigned long long SendQXMarketHolidaysRequest(unsigned char first, unsigned char second,
                                                   QXExchangeType exchange, QXCountryType country,
                                                   unsigned int timeoutMs);
    unsigned long long SendQXSectorListRequest(unsigned int timeoutMs);
    unsigned long long SendQXConstituentListRequest(QXConstituentListType type, const unsigned short* key,
                                                    unsigned int timeoutMs);

    unsigned long long GetSession() const { return m_nSession; }

private:
    QuorvexServerRequestor(const QuorvexServerRequestor&);
    QuorvexServerRequestor& operator=(const QuorvexServerRequestor&);

    unsigned long long m_nSession;
    DeliveryTracker* m_pDeliveries;  // handler calls of this object in progress on library threads
};

#endif
