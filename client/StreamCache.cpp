/*
 * Builds one symbol's cache with zeroed trade and quote records that both carry the converted
 * subscription symbol, and copies records between caches.
 */
#include "StreamCache.h"

#include <cstring>

#include "Helpers.h"

StreamCache::StreamCache(const RivuzoVavev::_SYMBOL& symbol) : m_nRefCount(0), m_subscribedSymbol(symbol) {
    std::memset(&m_quoteUpdate, 0, sizeof(m_quoteUpdate));
    std::memset(&m_tradeUpdate, 0, sizeof(m_tradeUpdate));
    // Converted once and shared by both records, so each completed update reports the
    // subscription's own symbol.
    _QXSYMBOL converted;
    Helpers::ConvertSymbol(symbol, converted);
    m_quoteUpdate.symbol = converted;
    m_tradeUpdate.symbol = converted;
}

StreamCache::~StreamCache() = default;

StreamCache& StreamCache::operator=(const StreamCache& other) {
    m_quoteUpdate = other.m_quoteUpdate;
    m_tradeUpdate = other.m_tradeUpdate;
    return *this;
}
