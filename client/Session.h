// One session: the request table, the connection, the request counter, the
// API user id, the callbacks and the payload cipher keys.
#ifndef QUORVEX_SESSION_H
#define QUORVEX_SESSION_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "QuorvexServerAPI.h"

class PayloadCipher;
class Requests;
class ServerConnection;
class StreamQueue;
class StreamSubscriptions;

class Session {
public:
    // The periods of the request table's threads and the connection's
    // bounds (connect, one frame's write, the pause before reconnecting) are
    // arguments so tests can run them fast; QXCreateSession uses the
    // defaults.
    explicit Session(unsigned int sessionTimeoutMs, unsigned int queuedSenderPeriodMs = 250,
                     unsigned int timeoutPollMs = 100, unsigned int connectTimeoutMs = 10000,
                     unsigned int writeTimeoutMs = 10000, unsigned int reconnectPauseMs = 1000);
    // Stops a session that is still started before freeing its parts.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Start and shut-down are serialised with each other; of concurrent
    // starts one succeeds. On an application thread a shut-down stops the
    // run and joins its threads, and a start first joins the threads of the
    // last run. On a library thread (inside a callback of any session),
    // neither waits for a thread: that thread may be inside a callback that
    // is stopping the caller's own session in turn. A shut-down there stops
    // the run and returns; the next start, shut-down or the destruction on
    // an application thread joins its threads. A start there fails while
    // the last run's threads have not all ended, or while an application
    // thread is starting or stopping the session.
    bool InitSession(const std::string& host, const std::string& backupHost, unsigned int port,
                     QXSessionStatusCallback statusCallback, bool queueStreamUpdates);
    void DestroySession();
    // QXDestroySession on a library thread: stops every thread of the
    // session without waiting for any, and leaves the freeing to the last
    // of them to end (at once when none runs). The session must be on the
    // heap.
    void DestroyFromLibraryThread();

    void SetAPIUserId(const _QXGUID& id);
    _QXGUID GetAPIUserId() const;

    // Keys are read by the receiving thread and any sending thread while a
    // login build on another thread may replace them: all access is locked
    // and readers get a copy.
    std::vector<unsigned char> GetSessionKey() const;
    // The session key's cipher, keyed once per key; null while there is no
    // usable key. The object never changes: a new key brings a new one, and
    // a frame enciphered meanwhile keeps the one it took.
    std::shared_ptr<const PayloadCipher> GetSessionCipher() const;
    void SetSessionKey(const std::vector<unsigned char>& key);
    void ResetSessionKeyToInitialKey();
    std::vector<unsigned char> GetPendingSessionKey() const;
    void SetPendingSessionKey(const std::vector<unsigned char>& key);
    // The login build step in one locked run: the session key becomes the
    // initial key and pendingKey, drawn by the login request `login`, waits
    // for that login's success.
    void BeginLoginKeyExchange(const std::vector<unsigned char>& pendingKey, unsigned long long login);
    // The success step of the login request `login`: the session key becomes
    // the pending key when that login drew it (an empty pending key changes
    // nothing). A later build has replaced it otherwise: the service takes
    // that key only once it reads the later login, which goes out under the
    // initial key, as the service frames that login's answer.
    void SwitchToPendingSessionKey(unsigned long long login);

    // Each call hands out a distinct id, also from concurrent builders.
    unsigned long long TakeNextRequestId() { return m_nNextRequestId.fetch_add(1); }

    unsigned long long Handle() const { return reinterpret_cast<unsigned long long>(this); }

    // The session whose message the current thread is dispatching (the pump
    // sets it around each message): the requestor's trampolines receive only
    // a request handle and use this to tell sessions apart. 0 outside.
    static unsigned long long CurrentDispatchSession();
    class DispatchScope {
    public:
        explicit DispatchScope(unsigned long long session);
        ~DispatchScope();
        DispatchScope(const DispatchScope&) = delete;
        DispatchScope& operator=(const DispatchScope&) = delete;

    private:
        unsigned long long m_nPrevious;
    };
    static Session* FromHandle(unsigned long long handle) { return reinterpret_cast<Session*>(handle); }
    // Sessions constructed and not yet freed in the process (for tests and
    // diagnostics).
    static unsigned int LiveCount();

    // Each thread the session runs (receiving, monitor, queued sender,
    // time-out watcher, stream delivery) marks itself for its whole life
    // (LibraryThread). A session cannot be restarted from one of these
    // threads, inside one of its own callbacks: the thread would have to
    // wait for itself.
    class OwnThread {
    public:
        explicit OwnThread(const Session* session);
        ~OwnThread();
        OwnThread(const OwnThread&) = delete;
        OwnThread& operator=(const OwnThread&) = delete;
    };
    bool IsCurrentThreadOwn() const;
    // The current thread is a thread of some session of the library.
    static bool IsLibraryThread();

    // Counted by LibraryThread: before a thread of this session starts, and
    // as the last step of the thread. The last thread to end frees a
    // session destroyed from a library thread.
    void ThreadStarting();
    void ThreadEnded();

    std::atomic<unsigned long long> m_nNextRequestId;
    const unsigned int m_nTransitLimit;
    const unsigned int m_nSessionTimeoutMs;
    unsigned char m_bLoginHeaderFlag;
    std::atomic<bool> m_bQueueStreamUpdates;

    Requests* m_pRequests;
    ServerConnection* m_pServerConnection;
    StreamQueue* m_pStreamQueue;
    StreamSubscriptions* m_pStreamSubscriptions;

    std::atomic<QXServerTimeUpdateCallback> m_pfnServerTimeUpdateCallback;
    std::atomic<QXSessionStatusCallback> m_pfnSessionStatusCallback;
    std::atomic<QXStreamUpdateCallback> m_pfnStreamUpdateCallback;

private:
    // Called with m_mutexKeys held after m_vecSessionKey may have changed.
    void SessionKeyChanged();
    // A shut-down on a library thread.
    void StopWithoutWaiting();
    // Asks the run's threads to end, waiting for none; under m_mutexRun.
    void StopRun();
    // Joins the threads of runs that were stopped; with `endedOnly`, only
    // when they have all ended (false then when one still runs).
    bool JoinStoppedRuns(bool endedOnly);

    static thread_local unsigned long long t_nDispatchSession;
    static thread_local const Session* t_pOwningSession;

    // Held by InitSession over its check, the joins of the last run, the
    // callback and flag it stores, and the start, so a losing concurrent
    // start changes nothing; and by DestroySession on an application thread
    // over its stop and joins. A library thread never waits for it.
    boost::mutex m_mutexLifeCycle;
    // Held over the steps that start a run or ask it to stop, which wait for
    // no thread: a stop from a library thread, which takes only this lock,
    // never lands between the start of the connection and that of the
    // delivery queue.
    boost::mutex m_mutexRun;
    // Threads of this session that have not ended, and whether the last of
    // them frees the session.
    std::mutex m_mutexThreads;
    unsigned int m_nThreads = 0;            // guarded by m_mutexThreads
    bool m_bFreeWhenThreadsEnd = false;     // guarded by m_mutexThreads
    mutable boost::mutex m_mutexKeys;
    _QXGUID m_guidAPIUserId;                        // guarded by m_mutexKeys
    std::vector<unsigned char> m_vecSessionKey;     // guarded by m_mutexKeys
    std::shared_ptr<const PayloadCipher> m_pSessionCipher;  // guarded by m_mutexKeys; follows m_vecSessionKey
    std::vector<unsigned char> m_vecPendingSessionKey;  // guarded by m_mutexKeys
    unsigned long long m_nPendingKeyLogin = 0;          // guarded by m_mutexKeys; the login that drew it
};

#endif
