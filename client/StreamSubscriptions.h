// A session's stream subscriptions: how often each symbol is subscribed
// under each pair of request types, one shared cache per subscribed symbol,
// the routing of decoded trade and quote updates to the application, and
// the renewal of every subscription after each successful login.
#ifndef QUORVEX_STREAM_SUBSCRIPTIONS_H
#define QUORVEX_STREAM_SUBSCRIPTIONS_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvexServerAPI.h"
#include "RivuzoVavev.h"
#include "StreamCacheTable.h"

class Session;
class StreamCache;

class StreamSubscriptions {
public:
    // Subscription key (RivuzoVavev::Symbol) to count; ordered byte by byte.
    typedef std::map<std::string, unsigned int, std::less<>> CountMap;
    // Subscription key to the wire symbol it was first subscribed under.
    typedef std::map<std::string, RivuzoVavev::_SYMBOL, std::less<>> SymbolMap;
    typedef std::shared_ptr<StreamCache> CacheHandle;

    // A decoder's hold on one cache, from LeaseStreamCache until it is
    // destroyed: the cache stays alive meanwhile, even when its last
    // subscription is withdrawn or a renewal drops it. The first lease out
    // takes the subscriptions' one lease slot and costs no reference count:
    // a cache dropped from the table while the slot names it is kept aside
    // until the slot is free again. Further leases out at the same time hold
    // an ordinary shared handle. A lease must end before its subscriptions
    // object is destroyed.
    class CacheLease {
    public:
        CacheLease() = default;
        CacheLease(CacheLease&& other) noexcept;
        CacheLease& operator=(CacheLease&&) = delete;
        CacheLease(const CacheLease&) = delete;
        ~CacheLease();

        explicit operator bool() const { return m_pCache != nullptr; }
        StreamCache& operator*() const { return *m_pCache; }
        StreamCache* operator->() const { return m_pCache; }

    private:
        friend class StreamSubscriptions;
        StreamCache* m_pCache = nullptr;
        std::atomic<StreamCache*>* m_pSlot = nullptr;  // the lease slot, when this lease holds it
        CacheHandle m_shared;                           // otherwise the shared hold
    };

    // The most symbols one quote stream request can name (its count is 16 bits).
    static const std::size_t kMaxSymbolsPerRequest = 65535;
    static const unsigned int kRenewalTimeoutMs = 30000;

    explicit StreamSubscriptions(Session* session);
    virtual ~StreamSubscriptions();
    StreamSubscriptions(const StreamSubscriptions&) = delete;
    StreamSubscriptions& operator=(const StreamSubscriptions&) = delete;

    // The count map of the type's pair; null for 0 and types above 6.
    CountMap* FindCollection(QXStreamRequestType type);

    // Bookkeeping of one stream request, in the request's symbol order.
    void SubscribeSymbols(const std::vector<RivuzoVavev::_SYMBOL>& symbols, QXStreamRequestType type);
    void UnsubscribeSymbols(const std::vector<RivuzoVavev::_SYMBOL>& symbols, QXStreamRequestType type);

    // The symbol's cache, or an empty handle when it is not subscribed. The
    // handle keeps the cache alive after a withdrawal or a renewal drops it.
    CacheHandle GetStreamCache(const RivuzoVavev::_SYMBOL& symbol);
    // The same for the decoder of updates: the symbol's cache held by a
    // lease, or an empty lease. Looked up under the same lock.
    CacheLease LeaseStreamCache(const RivuzoVavev::_SYMBOL& symbol);

    // Packets 17 and 16, on the receiving thread: decoded against the
    // symbol's cache, then delivered (or queued).
    void ProcessStreamTradeUpdate(const unsigned char* payload, unsigned int length);
    void ProcessStreamQuoteUpdate(const unsigned char* payload, unsigned int length);
    // Hands a decoded update to the application: the stream-update callback,
    // then every listener, on this thread; or to the session's queue.
    void DeliverUpdate(_QXSTREAM_UPDATE& update);

    // After a successful login (RenewAfterLoginAnswer): drops every count
    // and cache and sends every subscription again as quote stream requests
    // of types 1, 3 and 5, whose sending records them anew. Runs whole under
    // the send order, so a stream request sent meanwhile is recorded and
    // written either before the counts are taken or after every renewal
    // request is written. From here on stream requests are written again
    // (IsLoginInForce).
    void ResubscribeAllSymbols();
    // Whether the login of the present connection has succeeded. Until it
    // has, QXSendRequest records stream requests without writing them: one
    // written after the login request but before its answer would be counted
    // by the service and then sent again by the renewal. Read under the send
    // order.
    bool IsLoginInForce() const { return m_bLoginInForce.load(); }
    // Under the send order, so that no stream request is between its look at
    // the flag and its write: called when a connection is made or lost (no
    // login is written on it yet) and, through AwaitLoginAnswer, when a login
    // request is about to be written. Stream requests that wait in the
    // request table for a place are recorded already: they leave the table,
    // and the renewal after the login sends them once.
    void AwaitLogin();
    // The latest login written on the present connection, and how many of
    // its writings are still unanswered (a request may be sent again while
    // filed).
    struct LoginWriting {
        unsigned long long login = 0;
        unsigned int unanswered = 0;
    };
    // QXSendRequest, under the send order, as it is about to write a login
    // request (or leave it waiting for a place): AwaitLogin, and from now on
    // only this login's answer renews. Returns what it replaces, for
    // LoginNotWritten.
    LoginWriting AwaitLoginAnswer(unsigned long long login);
    // The login of the AwaitLoginAnswer that returned `before` was not
    // written after all (no connection, a failed write, no longer filed):
    // no answer will come for it, and it supersedes nothing. Under the same
    // hold of the send order.
    void LoginNotWritten(const LoginWriting& before);
    // A login answer read on the present connection. Only the answer to the
    // last writing of the latest login written on it renews every
    // subscription (ResubscribeAllSymbols) and puts the login in force, and
    // only when the login succeeded. The answer to a login that a later one
    // superseded, or one that answers no login written on this connection,
    // renews nothing: the service drops its subscriptions again at the later
    // login, and that login's answer renews them. True when it renewed.
    bool RenewAfterLoginAnswer(unsigned long long login, bool succeeded);
    // Quote stream and market movers stream requests: recorded here when
    // they are sent, written only while a login is in force.
    static bool IsStreamRequest(unsigned int packetId);
    // Held by QXSendRequest across the bookkeeping and the write of a stream
    // request, and by the renewal across its whole run: the service sees
    // stream requests in the order the bookkeeping recorded them. Taken
    // before the request table's lock, never after it; recursive because
    // the renewal sends through QXSendRequest.
    std::unique_lock<std::recursive_mutex> HoldSendOrder() {
        return std::unique_lock<std::recursive_mutex>(m_mutexSendOrder);
    }
    // The same without waiting: holds nothing while another thread has it.
    std::unique_lock<std::recursive_mutex> TryHoldSendOrder() {
        return std::unique_lock<std::recursive_mutex>(m_mutexSendOrder, std::try_to_lock);
    }
    // For tests: runs inside the renewal once the counts are taken and the
    // maps emptied, before any renewal request is filed.
    void SetRenewalHook(std::function<void()> hook);
    // Sends the subscriptions of one pair: each key as many times as it is
    // counted, under its wire symbol in `subscribed`, in requests of at most
    // kMaxSymbolsPerRequest symbols. True when every request was written;
    // false when there was nothing to send.
    bool Resubscribe(const CountMap& counts, const SymbolMap& subscribed, QXStreamRequestType type);

    // Copies for tests and diagnostics.
    CountMap Counts(QXStreamRequestType type);
    std::size_t CacheCount();

private:
    // Records one renewal request that could not be filed or sent before its
    // bookkeeping, so that the next successful login renews it.
    void KeepForNextLogin(const std::vector<RivuzoVavev::_SYMBOL>& symbols, QXStreamRequestType type);
    bool SendRenewal(const std::vector<_QXSYMBOL>& symbols, const std::vector<RivuzoVavev::_SYMBOL>& wire,
                     QXStreamRequestType type);

    // Lets a cache leave the table: kept aside while the lease slot names
    // it, released at once otherwise. Under m_mutex.
    void DropCache(CacheHandle cache);
    // Releases the caches kept aside that no lease holds any more. Under m_mutex.
    void ReleaseRetiredCaches();

    Session* m_pSession;
    // Looked up once per update; its order is never used, so it is hashed:
    // a look-up stays one or two memory reads however many symbols stream.
    StreamCacheTable m_mapStreamCaches;  // guarded by m_mutex
    // The cache the first lease out holds, or null. Set under m_mutex by a
    // lease's look-up; cleared by the lease's end (release), read under
    // m_mutex (acquire) before a dropped cache is released.
    std::atomic<StreamCache*> m_pLeasedCache{nullptr};
    std::vector<CacheHandle> m_vecRetiredCaches;  // guarded by m_mutex
    CountMap m_mapCounts12;                                             // guarded by m_mutex
    CountMap m_mapCounts56;                                             // guarded by m_mutex
    CountMap m_mapCounts34;                                             // guarded by m_mutex
    std::function<void()> m_fnRenewalHook;                             // guarded by m_mutex
    // Guards the four maps and every cache's m_nRefCount.
    std::recursive_mutex m_mutex;
    std::recursive_mutex m_mutexSendOrder;
    // Set by the renewal, cleared by AwaitLogin; changed under m_mutexSendOrder.
    std::atomic<bool> m_bLoginInForce{false};
    LoginWriting m_latestLogin;  // guarded by m_mutexSendOrder
};

#endif
