#include "StreamSubscriptions.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Helpers.h"
#include "Library.h"
#include "ListenerDelivery.h"
#include "Requests.h"
#include "RivuzoVavevSymbol.h"
#include "ServerConnection.h"
#include "Session.h"
#include "StreamCache.h"
#include "StreamDecompressor.h"
#include "StreamQueue.h"
#include "StreamRequestPairs.h"
#include "WireFormat.h"

namespace {

std::string_view KeyOf(const RivuzoVavev::Symbol& symbol) {
    return std::string_view(symbol.Key(), symbol.KeyLength());
}

}  // namespace

StreamSubscriptions::StreamSubscriptions(Session* session) : m_pSession(session) {}

StreamSubscriptions::~StreamSubscriptions() {}

StreamSubscriptions::CountMap* StreamSubscriptions::FindCollection(QXStreamRequestType type) {
    return CollectionOfPair(type, m_mapCounts12, m_mapCounts34, m_mapCounts56);
}

// ---------------------------------------------------------------- bookkeeping

void StreamSubscriptions::SubscribeSymbols(const std::vector<RivuzoVavev::_SYMBOL>& symbols,
                                           QXStreamRequestType type) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CountMap* counts = FindCollection(type);
    if (counts == nullptr) return;
    for (const RivuzoVavev::_SYMBOL& wire : symbols) {
        const RivuzoVavev::Symbol symbol(wire);
        ++(*counts)[symbol.KeyString()];
        const RivuzoVavev::Symbol::PackedKey key = symbol.Packed();
        CacheHandle* cache = m_mapStreamCaches.Find(key);
        // A new cache starts from the symbol as this request carries it.
        if (cache == nullptr) cache = &m_mapStreamCaches.Insert(key, std::make_shared<StreamCache>(wire));
        ++(*cache)->m_nRefCount;
    }
}

void StreamSubscriptions::UnsubscribeSymbols(const std::vector<RivuzoVavev::_SYMBOL>& symbols,
                                             QXStreamRequestType type) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CountMap* counts = FindCollection(type);
    if (counts == nullptr) return;
    for (const RivuzoVavev::_SYMBOL& wire : symbols) {
        const RivuzoVavev::Symbol symbol(wire);
        const CountMap::iterator count = counts->find(KeyOf(symbol));
        if (count == counts->end()) continue;
        if (--count->second == 0) counts->erase(count);
        const RivuzoVavev::Symbol::PackedKey key = symbol.Packed();
        CacheHandle* cache = m_mapStreamCaches.Find(key);
        if (cache == nullptr) continue;
        // A decoding that holds the cache keeps it until it is done.
        if (--(*cache)->m_nRefCount == 0) DropCache(m_mapStreamCaches.Erase(key));
    }
}

void StreamSubscriptions::DropCache(CacheHandle cache) {
    ReleaseRetiredCaches();
    if (cache.get() == m_pLeasedCache.load(std::memory_order_acquire)) m_vecRetiredCaches.push_back(std::move(cache));
}

void StreamSubscriptions::ReleaseRetiredCaches() {
    if (m_vecRetiredCaches.empty()) return;
    // Seeing the slot no longer name a cache orders every use by its lease
    // before the release here.
    StreamCache* const leased = m_pLeasedCache.load(std::memory_order_acquire);
    for (CacheHandle& retired : m_vecRetiredCaches)
        if (retired.get() != leased) retired.reset();
    m_vecRetiredCaches.erase(std::remove(m_vecRetiredCaches.begin(), m_vecRetiredCaches.end(), nullptr),
                             m_vecRetiredCaches.end());
}

StreamSubscriptions::CacheHandle StreamSubscriptions::GetStreamCache(const RivuzoVavev::_SYMBOL& wire) {
    const RivuzoVavev::Symbol::PackedKey key = RivuzoVavev::Symbol::PackedKeyOf(wire);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const CacheHandle* cache = m_mapStreamCaches.Find(key);
    return cache != nullptr ? *cache : CacheHandle();
}

StreamSubscriptions::CacheLease StreamSubscriptions::LeaseStreamCache(const RivuzoVavev::_SYMBOL& wire) {
    const RivuzoVavev::Symbol::PackedKey key = RivuzoVavev::Symbol::PackedKeyOf(wire);
    CacheLease lease;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ReleaseRetiredCaches();
    const CacheHandle* cache = m_mapStreamCaches.Find(key);
    if (cache == nullptr) return lease;
    lease.m_pCache = cache->get();
    if (m_pLeasedCache.load(std::memory_order_acquire) == nullptr) {
        // Dropping a cache looks at the slot under this same lock.
        m_pLeasedCache.store(lease.m_pCache, std::memory_order_relaxed);
        lease.m_pSlot = &m_pLeasedCache;
    } else {
        lease.m_shared = *cache;
    }
    return lease;
}

StreamSubscriptions::CacheLease::CacheLease(CacheLease&& other) noexcept
    : m_pCache(other.m_pCache), m_pSlot(other.m_pSlot), m_shared(std::move(other.m_shared)) {
    other.m_pCache = nullptr;
    other.m_pSlot = nullptr;
}

StreamSubscriptions::CacheLease::~CacheLease() {
    // Every use of the cache comes before this store.
    if (m_pSlot != nullptr) m_pSlot->store(nullptr, std::memory_order_release);
}

// ---------------------------------------------------------------- delivery

void StreamSubscriptions::DeliverUpdate(_QXSTREAM_UPDATE& update) {
    if (m_pSession->m_bQueueStreamUpdates) {
        m_pSession->m_pStreamQueue->ProcessUpdate(update);
        return;
    }
    ListenerDelivery::DeliverToAll(m_pSession->m_pfnStreamUpdateCallback, &update,
                                   m_pSession->m_pServerConnection->DeliveryFlag());
}

// ---------------------------------------------------------------- renewal

void StreamSubscriptions::ResubscribeAllSymbols() {
    // A withdrawal between the emptying and the renewal would find nothing
    // to take away, and the renewal would then record and send what the
    // application had just given up; a subscription recorded before the
    // emptying but written after the renewal would reach the service twice.
    // Stream requests sent meanwhile wait until the renewal is out.
    const std::lock_guard<std::recursive_mutex> order(m_mutexSendOrder);
    // Stream requests that wait for this login were recorded only: the
    // counts taken below carry them, and those sent from now on go out after
    // the renewal.
    m_bLoginInForce = true;
    CountMap counts12, counts34, counts56;
    SymbolMap subscribed;
    std::function<void()> hook;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        counts12.swap(m_mapCounts12);
        counts34.swap(m_mapCounts34);
        counts56.swap(m_mapCounts56);
        // Renewed subscriptions start from fresh, zeroed caches. Every
        // counted key has one, which names the symbol to send again.
        for (CacheHandle& cache : m_mapStreamCaches.TakeAll()) {
            const RivuzoVavev::Symbol symbol(cache->SubscribedSymbol());
            subscribed.emplace(symbol.KeyString(), symbol.Wire());
            DropCache(std::move(cache));
        }
        hook = m_fnRenewalHook;
    }
    if (hook) hook();
    // Sent without the maps' lock: sending records the symbols again. A pair
    // whose request cannot be written still goes on to the next pair; its
    // bookkeeping is already back and the next login renews it.
    Resubscribe(counts12, subscribed, StreamRequestSubscribe);
    Resubscribe(counts34, subscribed, StreamRequestSubscribe2);
    Resubscribe(counts56, subscribed, StreamRequestSubscribe3);
}

void StreamSubscriptions::AwaitLogin() {
    const std::lock_guard<std::recursive_mutex> order(m_mutexSendOrder);
    // An answer to a login of the last connection, should one still come,
    // answers nothing written on this one.
    m_latestLogin = LoginWriting();
    m_bLoginInForce = false;
    m_pSession->m_pRequests->ForgetUnwritten(&IsStreamRequest);
}

StreamSubscriptions::LoginWriting StreamSubscriptions::AwaitLoginAnswer(unsigned long long login) {
    const std::lock_guard<std::recursive_mutex> order(m_mutexSendOrder);
    const LoginWriting before = m_latestLogin;
    AwaitLogin();
    // The service drops its subscriptions at every login it reads: a
    // renewal after the answer to an earlier login would be dropped at this
    // one or, written after it, counted again beside this one's renewal.
    m_latestLogin.login = login;
    m_latestLogin.unanswered = (before.login == login ? before.unanswered : 0) + 1;
    return before;
}

void StreamSubscriptions::LoginNotWritten(const LoginWriting& before) {
    const std::lock_guard<std::recursive_mutex> order(m_mutexSendOrder);
    m_latestLogin = before;
}

bool StreamSubscriptions::RenewAfterLoginAnswer(unsigned long long login, bool succeeded) {
    const std::lock_guard<std::recursive_mutex> order(m_mutexSendOrder);
    if (login == 0 || login != m_latestLogin.login || m_latestLogin.unanswered == 0) return false;
    // A later writing of the same login is still to be answered: the
    // service drops the subscriptions again when it reads it.
    if (--m_latestLogin.unanswered != 0 || !succeeded) return false;
    ResubscribeAllSymbols();
    return true;
}

bool StreamSubscriptions::IsStreamRequest(unsigned int packetId) {
    return packetId == QuorvexProtocol::PacketMarketMoversStreamRequest ||
           packetId == QuorvexProtocol::PacketQuoteStreamRequest;
}

bool StreamSubscriptions::Resubscribe(const CountMap& counts, const SymbolMap& subscribed,
                                      QXStreamRequestType type) {
    unsigned long long total = 0;
    for (const auto& entry : counts) total += entry.second;
    if (total == 0) return false;

    bool allSent = true;
    std::vector<_QXSYMBOL> batch;
    std::vector<RivuzoVavev::_SYMBOL> batchWire;
    batch.reserve(static_cast<std::size_t>(std::min<unsigned long long>(total, kMaxSymbolsPerRequest)));
    batchWire.reserve(batch.capacity());
    for (const auto& entry : counts) {
        // The symbol as the application asked for it: the key alone cannot
        // give it back.
        const SymbolMap::const_iterator found = subscribed.find(entry.first);
        if (found == subscribed.end()) continue;  // not reached: every counted key has a cache
        const RivuzoVavev::_SYMBOL& wire = found->second;
        _QXSYMBOL symbol;
        std::memset(&symbol, 0, sizeof symbol);
        Helpers::ConvertSymbol(wire, symbol);
        // Never more entries than one request can name: a full batch goes
        // out and the next one starts.
        for (unsigned int n = 0; n < entry.second; ++n) {
            batch.push_back(symbol);
            batchWire.push_back(wire);
            if (batch.size() == kMaxSymbolsPerRequest) {
                allSent = SendRenewal(batch, batchWire, type) && allSent;
                batch.clear();
                batchWire.clear();
            }
        }
    }
    if (!batch.empty()) allSent = SendRenewal(batch, batchWire, type) && allSent;
    return allSent;
}

bool StreamSubscriptions::SendRenewal(const std::vector<_QXSYMBOL>& symbols,
                                      const std::vector<RivuzoVavev::_SYMBOL>& wire, QXStreamRequestType type) {
    const unsigned long long session = m_pSession->Handle();
    const unsigned long long request =
        QXCreateQuoteStreamRequest(session, const_cast<_QXSYMBOL*>(symbols.data()),
                                   static_cast<unsigned short>(symbols.size()), type, nullptr);
    if (request == 0) {
        KeepForNextLogin(wire, type);
        return false;
    }
    if (QXSendRequest(session, request, kRenewalTimeoutMs, nullptr)) return true;
    // A false result after the bookkeeping (a failed write) has recorded the
    // symbols already; one from a library shut down meanwhile has not.
    if (!IsAPIInitialised()) KeepForNextLogin(wire, type);
    return false;
}

void StreamSubscriptions::KeepForNextLogin(const std::vector<RivuzoVavev::_SYMBOL>& symbols,
                                           QXStreamRequestType type) {
    SubscribeSymbols(symbols, type);
}

void StreamSubscriptions::SetRenewalHook(std::function<void()> hook) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_fnRenewalHook = std::move(hook);
}

// ---------------------------------------------------------------- observation

StreamSubscriptions::CountMap StreamSubscriptions::Counts(QXStreamRequestType type) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const CountMap* counts = FindCollection(type);
    return counts != nullptr ? *counts : CountMap();
}

std::size_t StreamSubscriptions::CacheCount() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_mapStreamCaches.Size();
}

// ---------------------------------------------------------------- updates

namespace {

// Only the record that the update carries is zeroed; the rest of the 4662
// bytes is never read for this type.
template <typename Record>
Record& PrepareUpdate(_QXSTREAM_UPDATE& update, QXStreamUpdateType type, Record& record) {
    update.updateType = type;
    std::memset(&record, 0, sizeof record);
    return record;
}

}  // namespace

void StreamSubscriptions::ProcessStreamTradeUpdate(const unsigned char* payload, unsigned int length) {
    _QXSTREAM_UPDATE update;
    _QXQUOTESTREAM_TRADE_UPDATE& trade = PrepareUpdate(update, StreamUpdateTrade, update.update.trade);
    if (StreamDecompressor::DecompressUpdate(m_pSession, payload, length, trade)) DeliverUpdate(update);
}

void StreamSubscriptions::ProcessStreamQuoteUpdate(const unsigned char* payload, unsigned int length) {
    _QXSTREAM_UPDATE update;
    _QXQUOTESTREAM_QUOTE_UPDATE& quote = PrepareUpdate(update, StreamUpdateQuote, update.update.quote);
    if (StreamDecompressor::DecompressUpdate(m_pSession, payload, length, quote)) DeliverUpdate(update);
}

// ---------------------------------------------------------------- the decoder's session step

namespace {

StreamSubscriptions::CacheLease LookUp(Session* session, const RivuzoVavev::_SYMBOL& symbol) {
    return session->m_pStreamSubscriptions->LeaseStreamCache(symbol);
}

}  // namespace

bool StreamDecompressor::DecompressUpdate(Session* session, const unsigned char* payload, unsigned int length,
                                          _QXQUOTESTREAM_TRADE_UPDATE& out) {
    return DecompressUpdate([session](const RivuzoVavev::_SYMBOL& s) { return LookUp(session, s); }, payload,
                            length, out);
}

bool StreamDecompressor::DecompressUpdate(Session* session, const unsigned char* payload, unsigned int length,
                                          _QXQUOTESTREAM_QUOTE_UPDATE& out) {
    return DecompressUpdate([session](const RivuzoVavev::_SYMBOL& s) { return LookUp(session, s); }, payload,
                            length, out);
}
