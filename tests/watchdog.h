// Bounds on test scenarios that must come to an end: a polling wait for a
// condition, and a watchdog under which a hang becomes a failure with a word
// on what hung. Needs nothing but the standard library, so that every test
// executable can use it.
#ifndef QUORVEX_TESTS_WATCHDOG_H
#define QUORVEX_TESTS_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace harness {

const unsigned int kWaitMs = 10000;  // upper bound of every wait; never reached when things work

// Polls a condition that no callback announces (for example a table entry
// that a library thread removes after the handler returned).
inline bool WaitUntil(const std::function<bool()>& condition, unsigned int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Ends the whole test program when a scenario that must come to an end has
// not done so within its bound: a hang becomes a failure with a word on
// what hung, and the rest of the suite still runs.
class Watchdog {
public:
    Watchdog(const char* what, unsigned int timeoutMs = kWaitMs) : m_what(what) {
        m_thread = std::thread([this, timeoutMs] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_bDone; })) return;
            std::fprintf(stderr, "hung: %s\n", m_what);
            std::fflush(stderr);
            std::_Exit(1);
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    const char* m_what;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bDone = false;
    std::thread m_thread;
};

}  // namespace harness

#endif
