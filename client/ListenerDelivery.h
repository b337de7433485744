// The library's own way into the listeners' delivery: one delivery at a
// time over all listeners, under the process-wide delivery lock, as
// QuorvexStreamListener::ProcessStreamUpdateForAllListeners does; but a
// delivering thread whose run is being stopped gives up waiting for that
// lock, and a handler that holds the lock lends it while it joins a thread.
// So a handler that holds the lock (inside a delivery) and shuts a session
// down, which waits for that session's threads, never waits for a thread
// that waits for the lock in turn.
#ifndef QUORVEX_LISTENER_DELIVERY_H
#define QUORVEX_LISTENER_DELIVERY_H

#include <atomic>

#include "QuorvexServerAPI.h"

namespace ListenerDelivery {

// Delivers `update` to every listener. Waiting for the delivery lock ends
// without delivering when `running` is found clear (after WakeWaiters):
// false then; true when delivered, or when there is no list.
bool DeliverWhile(_QXSTREAM_UPDATE* update, const std::atomic<bool>& running);

// The whole of one update's delivery: the session's stream-update callback
// (when set), then every listener as DeliverWhile does. Nothing when
// `running` is clear already: no update begins once its run is stopping. A
// callback or a handler that throws costs only its own call: the listeners
// after it, and the caller, still see the update.
bool DeliverToAll(QXStreamUpdateCallback callback, _QXSTREAM_UPDATE* update, const std::atomic<bool>& running);

// Called by whoever clears a delivering thread's running flag, after
// clearing it, so that a wait for the delivery lock looks at it again.
void WakeWaiters();

// Deliveries waiting for the lock now, and all threads waiting for it now
// (for tests and diagnostics).
unsigned int WaitingDeliveries();
unsigned int WaitingForTheLock();

// Held around every step that joins a library thread (starting, shutting
// down or destroying a session). When the current thread holds the
// delivery lock (a stream handler does), it lends it for the scope, so a
// thread being joined that constructs or destroys a listener does not wait
// for the joining thread. No delivery takes the lent lock.
class LentForJoins {
public:
    LentForJoins();
    ~LentForJoins();
    LentForJoins(const LentForJoins&) = delete;
    LentForJoins& operator=(const LentForJoins&) = delete;

private:
    const bool m_bLent;
};

// Holds the delivery lock for good over a scope, as constructing a listener
// does (a lent lock can be taken). QXInitAPI and QXShutdownAPI take it
// before their own lock: a stream handler that calls one of them holds it
// already, so taking the two the other way round could make a time-out
// callback calling QXShutdownAPI and a handler calling it wait for each
// other.
class ListHeld {
public:
    ListHeld();
    ~ListHeld();
    ListHeld(const ListHeld&) = delete;
    ListHeld& operator=(const ListHeld&) = delete;
};

}  // namespace ListenerDelivery

#endif
