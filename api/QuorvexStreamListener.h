// Base class for stream receivers: derive from it, construct it over a
// session handle, and override the handlers of the update types wanted.
// Every live listener is offered every decoded update of every session, in
// the order in which the listeners were constructed; a listener built with
// deliverAll passes all of them on, any other only those whose symbol is in
// its filter. The filter is filled by AddSymbols and emptied by
// RemoveSymbols; an object that is both a requestor and a listener has its
// stream Send methods call them, before the request is made: a subscribing
// request adds its symbols, a withdrawing one removes them. Nothing else
// changes a filter: a withdrawal sent through QXSendRequest or another
// requestor leaves every listener's filter as it was.
//
// Threads: handlers run on the session's receiving thread, or, for trade and
// quote updates of a session started with queued delivery, on its stream
// queue's thread. One delivery at a time runs over all listeners, under a
// process-wide lock: a handler that blocks holds up every other delivery,
// and constructing or destroying a listener on another thread waits until
// the delivery in progress is over. While a handler starts, shuts down or
// destroys a session, which waits for that session's threads, listeners may
// be constructed and destroyed on other threads (by a callback of that
// session, for one) but nothing is delivered; only the destruction of the
// listener whose handler it is waits for the delivery (so no callback of
// that session may destroy that one). Handlers may call AddSymbols and
// RemoveSymbols and send requests; they must not destroy a listener. A
// handler that throws costs only its own call: the exception goes no
// further, and the listeners after it still get the update.
#ifndef QUORVEX_STREAM_LISTENER_H
#define QUORVEX_STREAM_LISTENER_H

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "QuorvexServerAPI.h"

class QX_EXPORT QuorvexStreamListener {
public:
    // Throws the lock library's lock error when QXInitAPI has not run. The
    // object is offered updates from the end of this constructor, before a
    // derived constructor has run: a listener whose handlers use derived
    // members lets updates in last (deliverAll false, filter filled at the
    // end of its constructor or later), or is built before streaming starts.
    QuorvexStreamListener(unsigned long long session, bool deliverAll);
    // Leaves the list of listeners, waiting for a delivery to this object in
    // progress on another thread.
    virtual ~QuorvexStreamListener();

    // Each handler gets the record inside the update; it belongs to the
    // library and is valid only during the call.
    virtual void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE* update);
    virtual void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE* update);
    virtual void OnQXStreamRefreshUpdate(_QXQUOTESTREAM_REFRESH_UPDATE* update);
    virtual void OnQXStreamTopMarketMoversUpdate(_QXMARKET_MOVERS_STREAM_UPDATE* update);

    // Called by QXInitAPI and QXShutdownAPI.
    static void Init();
    static void Destroy();

    // Count the symbols in (or out of) the filter of the type's pair: 1/2
    // passes trades, quotes and market movers; 3/4 quotes only; 5/6 trades
    // only. Types 0 and above 6 change nothing.
    void AddSymbols(_QXSYMBOL* symbols, unsigned short count, QXStreamRequestType type);
    void RemoveSymbols(_QXSYMBOL* symbols, unsigned short count, QXStreamRequestType type);

    void ProcessStreamUpdate(_QXSTREAM_UPDATE* update);
    static void ProcessStreamUpdateForAllListeners(_QXSTREAM_UPDATE* update);

    unsigned long long GetSession() const { return m_nSession; }

protected:
    // Takes this object out of the list of listeners at once, waiting for a
    // delivery to it in progress on another thread. The base destructor does
    // it too, but only after the derived parts are gone: a derived class
    // whose handlers use its own members calls this first in its destructor.
    void StopStreamUpdates();

private:
    typedef std::map<std::string, int, std::less<>> CountMap;  // subscription key -> count, never below 1

    QuorvexStreamListener(const QuorvexStreamListener&);
    QuorvexStreamListener& operator=(const QuorvexStreamListener&);

    CountMap* FindCollection(QXStreamRequestType type);

    unsigned long long m_nSession;
    bool m_bDeliverAll;
    CountMap m_mapCounts12;
    CountMap m_mapCounts34;
    CountMap m_mapCounts56;
    std::recursive_mutex* m_pMutex;  // guards the three maps
};

#endif
