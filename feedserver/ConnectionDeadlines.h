// Deadlines for connections that are still sending their request: one thread
// waits for the earliest and hands each expired connection id to a callback
// (which shuts that connection down, ending its blocked read). A slow or
// silent client therefore cannot hold its connection thread past its deadline.
#ifndef QUORVEX_FEED_CONNECTION_DEADLINES_H
#define QUORVEX_FEED_CONNECTION_DEADLINES_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

class ConnectionDeadlines {
public:
    using Clock = std::chrono::steady_clock;
    // Runs on the deadline thread, without this object's lock held.
    using ExpireCallback = std::function<void(unsigned long long connectionId)>;

    explicit ConnectionDeadlines(ExpireCallback onExpire);
    // Stops and joins the deadline thread; pending deadlines do not fire.
    ~ConnectionDeadlines();

    ConnectionDeadlines(const ConnectionDeadlines&) = delete;
    ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;

    // One deadline per id; arming an armed id moves its deadline.
    void Arm(unsigned long long connectionId, Clock::time_point deadline);
    // True when the deadline was removed before it expired; false when it has
    // expired (its callback has run or is about to) or was never armed.
    bool Disarm(unsigned long long connectionId);

private:
    // Deadlines in time order, so the earliest is the first: thousands of
    // connections may be armed at once, each arming and disarming its own.
    typedef std::multimap<Clock::time_point, unsigned long long> ByTime;

    void Run();
    void Remove(ByTime::iterator deadline);

    ExpireCallback m_onExpire;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    ByTime m_byTime;                                                  // guarded by m_mutex
    std::unordered_map<unsigned long long, ByTime::iterator> m_byId;  // guarded by m_mutex
    bool m_stopping = false;                                          // guarded by m_mutex
    // When the thread means to look next (the latest time point while it
    // waits for a first deadline); an Arm wakes it only for an earlier one.
    // Disarm never wakes it: a deadline that went only makes it look once
    // in vain.
    Clock::time_point m_plannedLook = Clock::time_point::max();  // guarded by m_mutex
    std::thread m_thread;
};

#endif
