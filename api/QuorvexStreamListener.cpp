// The listener base class: one process-wide list of live listeners, walked
// under one recursive lock for each whole delivery, handlers included, and
// each listener's own lock around its filter maps only. The two are always
// taken in that order.
//
// The list lock is recursive and can be waited for in two ways: for good
// (construction, destruction, the exported delivery), or by one of the
// library's delivering threads for as long as its run goes on
// (ListenerDelivery). A handler inside a delivery may shut a session down,
// which joins that session's threads; a thread of it that waits here for
// the lock is woken and gives its update up instead of waiting for ever.
// For the time of such a shut-down the handler's thread lends the lock:
// listeners may be constructed and destroyed meanwhile (a status callback
// of the session being stopped may destroy one), but nothing is delivered,
// and a listener whose own handler is the one waiting is not destroyed
// before that delivery is over.
//
// The list exists between Init and Destroy; its lock lives for the whole
// process, so a listener destroyed after QXShutdownAPI finds no list and
// does nothing. A Destroy from inside a handler (QXShutdownAPI in a stream
// handler) lets the list go at once and leaves its freeing to the end of
// the walk under way. A listener constructed or destroyed from inside a
// handler on the delivering thread does not disturb the walk: removed
// entries are blanked while a walk is under way and swept when it ends.
#include "QuorvexStreamListener.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/thread/exceptions.hpp>

#include "ListenerDelivery.h"
#include "RivuzoVavevSymbol.h"
#include "StreamRequestPairs.h"

namespace {

struct ListenerList {
    std::vector<QuorvexStreamListener*> entries;  // in order of construction
    unsigned int walks = 0;                       // deliveries under way on the lock's owner
    bool blanks = false;                          // entries nulled during a walk
    // Let go by Destroy while walks were under way (a handler shut the
    // library down): those walks stop, and the last to end frees the list.
    bool detached = false;
};

// A recursive lock whose waiters can also wait on a condition of their own,
// and which its owner can lend while it waits for a library thread to end:
// for that time it is free for joining or leaving the list, not for
// delivering.
class DeliveryLock {
public:
    // Taken to join or leave the list (or to create or free it).
    void lock() { Acquire(nullptr, false); }
    void unlock() {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (--m_nDepth != 0) return;
        m_owner = std::thread::id();
        // Waiters differ in what they wait for; each looks again.
        if (m_nWaiters != 0) m_cond.notify_all();
    }
    // Takes the lock, or, with `running`, gives up once `running` is found
    // clear while another thread holds it: false then. A delivery does not
    // take a lent lock.
    bool Acquire(const std::atomic<bool>* running, bool delivery) {
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(m_mutex);
        if (m_owner == self) {
            ++m_nDepth;
            return true;
        }
        ++m_nWaiters;
        if (delivery) ++m_nDeliveryWaiters;
        m_cond.wait(guard, [&] { return Free(delivery) || (running != nullptr && !*running); });
        --m_nWaiters;
        if (delivery) --m_nDeliveryWaiters;
        // A free lock is taken even when giving up.
        if (!Free(delivery)) return false;
        m_owner = self;
        m_nDepth = 1;
        return true;
    }
    // The owner lends the lock whole, whatever its depth; false when the
    // current thread does not hold it.
    bool Lend() {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_owner != std::this_thread::get_id()) return false;
        m_lender = m_owner;
        m_nLentDepth = m_nDepth;
        m_owner = std::thread::id();
        m_nDepth = 0;
        if (m_nWaiters != 0) m_cond.notify_all();
        return true;
    }
    // Takes a lent lock back once the thread that borrowed it is done.
    void Reclaim() {
        std::unique_lock<std::mutex> guard(m_mutex);
        ++m_nWaiters;
        m_cond.wait(guard, [this] { return m_owner == std::thread::id(); });
        --m_nWaiters;
        m_owner = m_lender;
        m_nDepth = m_nLentDepth;
        m_lender = std::thread::id();
    }
    // Held by a borrower: the owner's delivery is suspended, not over.
    bool IsLent() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lender != std::thread::id();
    }
    void WakeWaiters() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_cond.notify_all();
    }
    unsigned int DeliveryWaiters() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_nDeliveryWaiters;
    }
    unsigned int Waiters() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_nWaiters;
    }

private:
    bool Free(bool delivery) const {
        return m_owner == std::thread::id() && (!delivery || m_lender == std::thread::id());
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::thread::id m_owner;         // guarded by m_mutex
    unsigned int m_nDepth = 0;       // guarded by m_mutex
    std::thread::id m_lender;        // guarded by m_mutex; set while lent
    unsigned int m_nLentDepth = 0;   // guarded by m_mutex
    unsigned int m_nWaiters = 0;     // guarded by m_mutex
    unsigned int m_nDeliveryWaiters = 0;  // guarded by m_mutex
};

// Never destroyed: a listener may leave after QXShutdownAPI, or while the
// process exits.
DeliveryLock& ListMutex() {
    static DeliveryLock* mutex = new DeliveryLock;
    return *mutex;
}

// Holds a lock that Acquire took.
class Held {
public:
    explicit Held(DeliveryLock& lock) : m_lock(lock) {}
    ~Held() { m_lock.unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    DeliveryLock& m_lock;
};

ListenerList* s_lstListeners = nullptr;  // guarded by ListMutex(); null outside Init..Destroy

void SweepBlanks(ListenerList& list) {
    if (list.walks != 0 || !list.blanks) return;
    list.entries.erase(std::remove(list.entries.begin(), list.entries.end(), nullptr), list.entries.end());
    list.blanks = false;
}

// Counts one walk for its whole life, also when a handler throws, and
// names the listener it is calling. The walks under way (nested when a
// handler delivers in turn) are all on the lock owner's thread.
class Walk {
public:
    explicit Walk(ListenerList& list) : m_list(list), m_pOuter(s_pInnermostWalk) {
        ++m_list.walks;
        s_pInnermostWalk = this;
    }
    ~Walk() {
        s_pInnermostWalk = m_pOuter;
        if (--m_list.walks == 0 && m_list.detached) {
            delete &m_list;
            return;
        }
        SweepBlanks(m_list);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // A handler of `listener` runs inside a walk under way.
    static bool IsCalling(const QuorvexStreamListener* listener) {
        for (const Walk* walk = s_pInnermostWalk; walk != nullptr; walk = walk->m_pOuter)
            if (walk->m_pCalling == listener) return true;
        return false;
    }

    QuorvexStreamListener* m_pCalling = nullptr;

private:
    static Walk* s_pInnermostWalk;  // guarded by ListMutex()

    ListenerList& m_list;
    Walk* const m_pOuter;
};

Walk* Walk::s_pInnermostWalk = nullptr;

std::string_view KeyOf(const RivuzoVavev::Symbol& symbol) {
    return std::string_view(symbol.Key(), symbol.KeyLength());
}

// Every update record begins with its symbol.
_QXSYMBOL SymbolOfRecord(const void* record) {
    _QXSYMBOL symbol;
    std::memcpy(&symbol, record, sizeof symbol);
    return symbol;
}

}  // namespace

// ---------------------------------------------------------------- life cycle

void QuorvexStreamListener::Init() {
    std::lock_guard<DeliveryLock> lock(ListMutex());
    if (s_lstListeners == nullptr) s_lstListeners = new ListenerList;
}

void QuorvexStreamListener::Destroy() {
    std::lock_guard<DeliveryLock> lock(ListMutex());
    ListenerList* list = s_lstListeners;
    s_lstListeners = nullptr;
    if (list == nullptr) return;
    // Walks under way are further up this thread's stack (the lock is ours):
    // a handler shut the library down. The walk that ends last frees it.
    if (list->walks != 0) {
        list->detached = true;
        return;
    }
    delete list;
}

QuorvexStreamListener::QuorvexStreamListener(unsigned long long session, bool deliverAll)
    : m_nSession(session), m_bDeliverAll(deliverAll), m_pMutex(new std::recursive_mutex) {
    std::lock_guard<DeliveryLock> lock(ListMutex());
    if (s_lstListeners == nullptr) {
        delete m_pMutex;
        throw boost::lock_error();
    }
    s_lstListeners->entries.push_back(this);
}

QuorvexStreamListener::~QuorvexStreamListener() {
    StopStreamUpdates();
    delete m_pMutex;
}

void QuorvexStreamListener::StopStreamUpdates() {
    // Taking the lock waits for a delivery under way on another thread. One
    // that lent the lock while its handler waits for this thread to end
    // (shutting its session down) is not waited for, unless that handler is
    // this listener's own: then the delivery to it has to be over first.
    DeliveryLock& mutex = ListMutex();
    mutex.lock();
    if (mutex.IsLent() && Walk::IsCalling(this)) {
        mutex.unlock();
        mutex.Acquire(nullptr, true);
    }
    const Held held(mutex);
    if (s_lstListeners == nullptr) return;
    ListenerList& list = *s_lstListeners;
    if (list.walks == 0) {
        list.entries.erase(std::remove(list.entries.begin(), list.entries.end(), this), list.entries.end());
        return;
    }
    for (QuorvexStreamListener*& entry : list.entries) {
        if (entry != this) continue;
        entry = nullptr;
        list.blanks = true;
    }
}

// ---------------------------------------------------------------- default handlers: nothing

void QuorvexStreamListener::OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE*) {}
void QuorvexStreamListener::OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE*) {}
void QuorvexStreamListener::OnQXStreamRefreshUpdate(_QXQUOTESTREAM_REFRESH_UPDATE*) {}
void QuorvexStreamListener::OnQXStreamTopMarketMoversUpdate(_QXMARKET_MOVERS_STREAM_UPDATE*) {}

// ---------------------------------------------------------------- filter

QuorvexStreamListener::CountMap* QuorvexStreamListener::FindCollection(QXStreamRequestType type) {
    return CollectionOfPair(type, m_mapCounts12, m_mapCounts34, m_mapCounts56);
}

void QuorvexStreamListener::AddSymbols(_QXSYMBOL* symbols, unsigned short count, QXStreamRequestType type) {
    CountMap* counts = FindCollection(type);
    if (counts == nullptr || symbols == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(*m_pMutex);
    for (unsigned short i = 0; i < count; ++i) ++(*counts)[RivuzoVavev::Symbol(symbols[i]).KeyString()];
}

void QuorvexStreamListener::RemoveSymbols(_QXSYMBOL* symbols, unsigned short count, QXStreamRequestType type) {
    CountMap* counts = FindCollection(type);
    if (counts == nullptr || symbols == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(*m_pMutex);
    for (unsigned short i = 0; i < count; ++i) {
        const RivuzoVavev::Symbol symbol(symbols[i]);
        const CountMap::iterator it = counts->find(KeyOf(symbol));
        if (it == counts->end()) continue;
        if (--it->second <= 0) counts->erase(it);
    }
}

// ---------------------------------------------------------------- delivery

void QuorvexStreamListener::ProcessStreamUpdate(_QXSTREAM_UPDATE* update) {
    if (update == nullptr) return;
    const unsigned int type = update->updateType;
    if (type < StreamUpdateTrade || type > StreamUpdateMarketMovers) return;
    void* record = &update->update;

    if (!m_bDeliverAll) {
        // The key is made before the lock; the lock covers the look-ups only.
        const RivuzoVavev::Symbol symbol(SymbolOfRecord(record));
        const std::string_view key = KeyOf(symbol);
        bool found = false;
        {
            std::lock_guard<std::recursive_mutex> lock(*m_pMutex);
            found = m_mapCounts12.find(key) != m_mapCounts12.end();
            if (!found && type == StreamUpdateTrade) found = m_mapCounts56.find(key) != m_mapCounts56.end();
            if (!found && type == StreamUpdateQuote) found = m_mapCounts34.find(key) != m_mapCounts34.end();
        }
        if (!found) return;
    }

    switch (type) {
    case StreamUpdateTrade: OnQXStreamTradeUpdate(static_cast<_QXQUOTESTREAM_TRADE_UPDATE*>(record)); break;
    case StreamUpdateQuote: OnQXStreamQuoteUpdate(static_cast<_QXQUOTESTREAM_QUOTE_UPDATE*>(record)); break;
    case StreamUpdateRefresh: OnQXStreamRefreshUpdate(static_cast<_QXQUOTESTREAM_REFRESH_UPDATE*>(record)); break;
    case StreamUpdateMarketMovers:
        OnQXStreamTopMarketMoversUpdate(static_cast<_QXMARKET_MOVERS_STREAM_UPDATE*>(record));
        break;
    }
}

namespace {

// Under the list lock: offers the update to every listener in turn.
void OfferToAll(_QXSTREAM_UPDATE* update) {
    if (s_lstListeners == nullptr) return;
    ListenerList& list = *s_lstListeners;
    Walk walk(list);
    // By index, with the size read anew: a handler may add or blank entries.
    // A handler that shut the library down ends the walk: nothing is
    // delivered any more, and listeners leaving from now on no longer blank
    // their entries here.
    for (std::size_t i = 0; i < list.entries.size() && !list.detached; ++i) {
        QuorvexStreamListener* listener = list.entries[i];
        if (listener == nullptr) continue;
        walk.m_pCalling = listener;
        try {
            listener->ProcessStreamUpdate(update);
        } catch (...) {
            // A handler that throws costs its own call only.
        }
        walk.m_pCalling = nullptr;
    }
}

}  // namespace

void QuorvexStreamListener::ProcessStreamUpdateForAllListeners(_QXSTREAM_UPDATE* update) {
    ListMutex().Acquire(nullptr, true);
    const Held held(ListMutex());
    OfferToAll(update);
}

// ---------------------------------------------------------------- the library's delivering threads

bool ListenerDelivery::DeliverWhile(_QXSTREAM_UPDATE* update, const std::atomic<bool>& running) {
    if (!ListMutex().Acquire(&running, true)) return false;
    const Held held(ListMutex());
    OfferToAll(update);
    return true;
}

bool ListenerDelivery::DeliverToAll(QXStreamUpdateCallback callback, _QXSTREAM_UPDATE* update,
                                    const std::atomic<bool>& running) {
    // Once the run is being stopped (a handler shut the session down, with
    // more of the stream already read behind this update), no further
    // update reaches the application. One whose delivery has begun is
    // offered to every listener still, as a delivery under way when a stop
    // comes from another thread is.
    if (!running) return false;
    if (callback != nullptr) {
        try {
            callback(update);
        } catch (...) {
            // Costs the callback's own call only: the listeners still get it.
        }
    }
    return DeliverWhile(update, running);
}

void ListenerDelivery::WakeWaiters() { ListMutex().WakeWaiters(); }

unsigned int ListenerDelivery::WaitingDeliveries() { return ListMutex().DeliveryWaiters(); }

unsigned int ListenerDelivery::WaitingForTheLock() { return ListMutex().Waiters(); }

ListenerDelivery::LentForJoins::LentForJoins() : m_bLent(ListMutex().Lend()) {}

ListenerDelivery::LentForJoins::~LentForJoins() {
    if (m_bLent) ListMutex().Reclaim();
}

ListenerDelivery::ListHeld::ListHeld() { ListMutex().lock(); }

ListenerDelivery::ListHeld::~ListHeld() { ListMutex().unlock(); }
