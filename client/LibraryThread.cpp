/*
 * Runs a body on a thread counted by its session: ThreadStarting comes before the thread exists,
 * and ThreadEnded comes after the shared ended flag is set.
 */
#include "LibraryThread.h"

#include "Session.h"

LibraryThread::~LibraryThread() { Join(); }

void LibraryThread::Start(Session* session, std::function<void()> body) {
    const std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    m_pEnded = ended;
    session->ThreadStarting();
    try {
        m_thread = std::thread([session, ended, body] {
            {
                const Session::OwnThread mark(session);
                try {
                    body();
                } catch (...) {
                }
            }
            ended->store(true, std::memory_order_release);
            // May free the session, and this object with it: the last step.
            session->ThreadEnded();
        });
    } catch (...) {
        // No thread was made, so the count is given back and the flag set, which keeps Ended()
        // true.
        ended->store(true, std::memory_order_release);
        session->ThreadEnded();
        throw;
    }
}

void LibraryThread::Join() {
    if (!m_thread.joinable()) return;
    try {
        // Joining the current thread would throw, so a thread that frees its own session lets
        // itself go.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    } catch (...) {
    }
}
