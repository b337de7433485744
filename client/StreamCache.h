// Per-symbol cache of the last complete trade and quote records.
#ifndef QUORVEX_STREAM_CACHE_H
#define QUORVEX_STREAM_CACHE_H

#include <cstring>

#include "Helpers.h"
#include "QuorvexServerAPI.h"
#include "RivuzoVavev.h"

class StreamCache {
public:
    explicit StreamCache(const RivuzoVavev::_SYMBOL& symbol) : m_nRefCount(0) {
        std::memset(&m_quoteUpdate, 0, sizeof m_quoteUpdate);
        std::memset(&m_tradeUpdate, 0, sizeof m_tradeUpdate);
        Helpers::ConvertSymbol(symbol, m_quoteUpdate.symbol);
        Helpers::ConvertSymbol(symbol, m_tradeUpdate.symbol);
    }
    virtual ~StreamCache() {}
    StreamCache& operator=(const StreamCache& other) {
        m_quoteUpdate = other.m_quoteUpdate;
        m_tradeUpdate = other.m_tradeUpdate;
        return *this;
    }

    _QXQUOTESTREAM_QUOTE_UPDATE m_quoteUpdate;
    _QXQUOTESTREAM_TRADE_UPDATE m_tradeUpdate;
    unsigned int m_nRefCount;
};

#endif
