// One thread that the library runs for a session (receiving thread,
// connection monitor, queued sender, time-out watcher, stream delivery).
// For its whole life the thread is marked as a thread of its session and
// counted among the session's threads; a session destroyed from a library
// thread is freed by the last of them to end. Whether the body has
// returned can be asked without waiting, so a caller that must not wait
// for the thread joins it only once it has ended.
#ifndef QUORVEX_LIBRARY_THREAD_H
#define QUORVEX_LIBRARY_THREAD_H

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class Session;

class LibraryThread {
public:
    LibraryThread() = default;
    // Joins the thread (lets it go when it is the current thread).
    ~LibraryThread();
    LibraryThread(const LibraryThread&) = delete;
    LibraryThread& operator=(const LibraryThread&) = delete;

    // Runs `body` on a new thread of `session`. A thread started earlier
    // must have been joined.
    void Start(Session* session, std::function<void()> body);
    // No thread, or its body has returned: a join waits for nothing it does.
    bool Ended() const { return !m_thread.joinable() || m_pEnded->load(std::memory_order_acquire); }
    // Waits for the thread to end. On the thread itself (the session is
    // being freed by its last thread) it lets the thread go instead.
    void Join();

private:
    std::thread m_thread;
    std::shared_ptr<std::atomic<bool>> m_pEnded;  // set by the thread once its body has returned
};

#endif
