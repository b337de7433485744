// Deadlines of connections still sending their request.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ConnectionDeadlines.h"

namespace {

using namespace std::chrono_literals;
using Clock = ConnectionDeadlines::Clock;

class Expired {
public:
    void Add(unsigned long long id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ids.push_back(id);
        m_changed.notify_all();
    }
    // Waits (bounded) until `count` ids have expired and returns them.
    std::vector<unsigned long long> WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, 10s, [&] { return m_ids.size() >= count; });
        return m_ids;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<unsigned long long> m_ids;
};

TEST(ConnectionDeadlines, ExpiredIdsAreHandedOverInDeadlineOrder) {
    Expired expired;
    ConnectionDeadlines deadlines([&](unsigned long long id) { expired.Add(id); });
    const auto now = Clock::now();
    deadlines.Arm(7, now + 300ms);
    deadlines.Arm(3, now + 100ms);  // earlier than the one already waited for
    EXPECT_EQ((std::vector<unsigned long long>{3, 7}), expired.WaitFor(2));
    EXPECT_FALSE(deadlines.Disarm(3));
    EXPECT_FALSE(deadlines.Disarm(7));
}

TEST(ConnectionDeadlines, DisarmedInTimeNeverExpires) {
    Expired expired;
    ConnectionDeadlines deadlines([&](unsigned long long id) { expired.Add(id); });
    const auto now = Clock::now();
    deadlines.Arm(1, now + 100ms);
    deadlines.Arm(2, now + 150ms);
    EXPECT_TRUE(deadlines.Disarm(1));
    EXPECT_FALSE(deadlines.Disarm(1));
    EXPECT_EQ((std::vector<unsigned long long>{2}), expired.WaitFor(1));
    EXPECT_FALSE(deadlines.Disarm(99));
}

TEST(ConnectionDeadlines, ArmingAgainMovesTheDeadline) {
    Expired expired;
    ConnectionDeadlines deadlines([&](unsigned long long id) { expired.Add(id); });
    deadlines.Arm(5, Clock::now() + 1h);
    deadlines.Arm(6, Clock::now() + 200ms);
    deadlines.Arm(5, Clock::now() + 50ms);
    EXPECT_EQ((std::vector<unsigned long long>{5, 6}), expired.WaitFor(2));
}

TEST(ConnectionDeadlines, DestroyingWithPendingDeadlinesDoesNotWaitForThem) {
    Expired expired;
    {
        ConnectionDeadlines deadlines([&](unsigned long long id) { expired.Add(id); });
        deadlines.Arm(1, Clock::now() + 1h);
    }
    EXPECT_TRUE(expired.WaitFor(0).empty());
}

}  // namespace

namespace {

// The deadline being waited for is removed while the thread waits on it (the
// thread must not read the removed entry when it wakes).
TEST(ConnectionDeadlines, DisarmingTheDeadlineBeingWaitedFor) {
    Expired expired;
    ConnectionDeadlines deadlines([&](unsigned long long id) { expired.Add(id); });
    for (unsigned long long id = 1; id <= 5; ++id) {
        // Far enough that a slow (loaded, sanitized) run still removes it in time.
        deadlines.Arm(id, Clock::now() + 1s);
        std::this_thread::sleep_for(10ms);  // let the thread start waiting for it
        EXPECT_TRUE(deadlines.Disarm(id));
    }
    deadlines.Arm(9, Clock::now() + 20ms);
    EXPECT_EQ((std::vector<unsigned long long>{9}), expired.WaitFor(1));
}

}  // namespace
