// The last complete trade and quote record of one subscribed symbol. Compact
// updates carry only what changed; the decoder completes them from here.
#ifndef QUORVEX_STREAM_CACHE_H
#define QUORVEX_STREAM_CACHE_H

#include "QuorvexServerAPI.h"
#include "RivuzoVavev.h"

class StreamCache {
public:
    // Both records zero but for their symbol, which is the subscription's own
    // (converted from `symbol`), never the bytes an update decodes to.
    explicit StreamCache(const RivuzoVavev::_SYMBOL& symbol);
    virtual ~StreamCache();

    // Copies both records; m_nRefCount and the subscribed symbol stay as they are.
    StreamCache& operator=(const StreamCache& other);
    StreamCache(const StreamCache&) = delete;

    // The wire symbol the cache was made for, as its first subscription
    // carried it: the renewal sends it again, since the key may not hold all
    // of it (a blank inside a stock's text, an option's country).
    const RivuzoVavev::_SYMBOL& SubscribedSymbol() const { return m_subscribedSymbol; }

    _QXQUOTESTREAM_QUOTE_UPDATE m_quoteUpdate;
    _QXQUOTESTREAM_TRADE_UPDATE m_tradeUpdate;
    // Live subscriptions that use this cache over all request types; kept by
    // the subscription bookkeeping under its lock.
    unsigned int m_nRefCount;

private:
    RivuzoVavev::_SYMBOL m_subscribedSymbol;
};

#endif
