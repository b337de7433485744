// Handler calls of one callback object that are in progress on library
// threads. A library thread finds the object in some registry (the
// requestor's request map, a listener list) and calls one of its handlers
// after letting go of the registry's lock; the object's destructor must then
// wait until no such call runs on another thread, or the handler would go on
// in freed memory. A handler may also destroy its own object: that wait would
// then be for itself, so the destructor skips calls of its own thread and
// tells them that their object is gone, and the library code that made the
// call touches nothing of the object after the handler returns.
//
// Use:
//   registry lock held:  find the object; call.Begin(tracker) (false: the
//                        object is being destroyed, call nothing)
//   no lock:             call the handler; if call.OwnerDestroyed(), stop
//                        touching the object; the Call ends when it goes
//   destructor:          Close() (no call begins any more), make the object
//                        unreachable in the registry, WaitForOtherThreads()
#ifndef QUORVEX_DELIVERY_TRACKER_H
#define QUORVEX_DELIVERY_TRACKER_H

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class DeliveryTracker {
public:
    DeliveryTracker() = default;
    DeliveryTracker(const DeliveryTracker&) = delete;
    DeliveryTracker& operator=(const DeliveryTracker&) = delete;

    // One handler call; lives on the calling thread's stack.
    class Call {
    public:
        Call() = default;
        ~Call() { End(); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        // False, and nothing begun, once the tracker is closed.
        bool Begin(DeliveryTracker& tracker);
        // The handler destroyed the object (and its tracker) on this thread.
        bool OwnerDestroyed() const { return m_bOwnerDestroyed; }
        // Ends the call; after the owner was destroyed it touches nothing.
        void End();

    private:
        friend class DeliveryTracker;
        DeliveryTracker* m_pTracker = nullptr;
        std::thread::id m_thread;
        bool m_bOwnerDestroyed = false;  // written on this call's own thread only
    };

    // A call of this tracker is in progress on the current thread (the
    // caller is inside one of the object's own handlers).
    bool HasCallOnThisThread() const;
    // From now on Begin fails and IsOpen is false.
    void Close();
    bool IsOpen() const;
    // Returns once no call runs on another thread. Calls of the current
    // thread (the destructor runs inside one of the object's own handlers)
    // are released from the tracker and learn that their owner is gone.
    // Unbounded: the alternative is freeing the object under a handler.
    void WaitForOtherThreads();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_condIdle;
    bool m_bOpen = true;           // guarded by m_mutex
    std::vector<Call*> m_calls;    // guarded by m_mutex
};

#endif
