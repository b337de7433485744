#include "Session.h"

#include <cstring>

#include "ListenerDelivery.h"
#include "PayloadCipher.h"
#include "Requests.h"
#include "ServerConnection.h"
#include "StreamQueue.h"
#include "StreamSubscriptions.h"
#include "WireFormat.h"

thread_local unsigned long long Session::t_nDispatchSession = 0;

// Out of line so that the thread-local is reached from this file only.
unsigned long long Session::CurrentDispatchSession() { return t_nDispatchSession; }

Session::DispatchScope::DispatchScope(unsigned long long session) : m_nPrevious(t_nDispatchSession) {
    t_nDispatchSession = session;
}

Session::DispatchScope::~DispatchScope() { t_nDispatchSession = m_nPrevious; }

thread_local const Session* Session::t_pOwningSession = nullptr;

Session::OwnThread::OwnThread(const Session* session) { t_pOwningSession = session; }

Session::OwnThread::~OwnThread() { t_pOwningSession = nullptr; }

bool Session::IsCurrentThreadOwn() const { return t_pOwningSession == this; }

bool Session::IsLibraryThread() { return t_pOwningSession != nullptr; }

void Session::ThreadStarting() {
    std::lock_guard<std::mutex> lock(m_mutexThreads);
    ++m_nThreads;
}

void Session::ThreadEnded() {
    bool free;
    {
        std::lock_guard<std::mutex> lock(m_mutexThreads);
        free = --m_nThreads == 0 && m_bFreeWhenThreadsEnd;
    }
    // Every other thread of the session has ended: the destructor's joins
    // wait for nothing, and this thread's own is let go.
    if (free) delete this;
}

namespace {
const unsigned int kTransitLimit = 2;
std::atomic<unsigned int> g_nLiveSessions(0);
}  // namespace

unsigned int Session::LiveCount() { return g_nLiveSessions; }

Session::Session(unsigned int sessionTimeoutMs, unsigned int queuedSenderPeriodMs, unsigned int timeoutPollMs,
                 unsigned int connectTimeoutMs, unsigned int writeTimeoutMs, unsigned int reconnectPauseMs)
    : m_nNextRequestId(1),
      m_nTransitLimit(kTransitLimit),
      m_nSessionTimeoutMs(sessionTimeoutMs),
      m_bLoginHeaderFlag(0),
      m_bQueueStreamUpdates(false),
      m_pRequests(nullptr),
      m_pServerConnection(nullptr),
      m_pStreamQueue(nullptr),
      m_pStreamSubscriptions(nullptr),
      m_pfnServerTimeUpdateCallback(nullptr),
      m_pfnSessionStatusCallback(nullptr),
      m_pfnStreamUpdateCallback(nullptr) {
    std::memset(&m_guidAPIUserId, 0, sizeof(m_guidAPIUserId));
    // The connection exists before the request table's threads start, since
    // the queued sender writes through it.
    m_pServerConnection = new ServerConnection(this, connectTimeoutMs, writeTimeoutMs, reconnectPauseMs);
    try {
        m_pStreamSubscriptions = new StreamSubscriptions(this);
        m_pStreamQueue = new StreamQueue(this);
        m_pRequests = new Requests(this, queuedSenderPeriodMs, timeoutPollMs);
    } catch (...) {
        delete m_pStreamQueue;
        delete m_pStreamSubscriptions;
        delete m_pServerConnection;
        throw;
    }
    ++g_nLiveSessions;
}

Session::~Session() {
    // Joins every thread of the session (see DestroySession). Run on a
    // library thread only when none of them runs any more (freed by its
    // last thread, or destroyed from another session's thread after they
    // all ended): the joins below then wait for nothing.
    const ListenerDelivery::LentForJoins lent;
    DestroySession();
    // The table's threads write through the connection and report through
    // the pump, and sending records stream requests: they end before the
    // connection and the subscriptions go.
    delete m_pRequests;
    delete m_pStreamQueue;
    delete m_pStreamSubscriptions;
    delete m_pServerConnection;
    --g_nLiveSessions;
}

bool Session::InitSession(const std::string& host, const std::string& /*backupHost*/, unsigned int port,
                          QXSessionStatusCallback statusCallback, bool queueStreamUpdates) {
    // Only one receiving thread per session: a started session stays as it
    // is, and a session shut down from its own callback cannot start again
    // from there while that thread still runs.
    if (IsCurrentThreadOwn()) return false;
    const bool libraryThread = IsLibraryThread();
    // Threads of an earlier run are joined below (see DestroySession).
    const ListenerDelivery::LentForJoins lent;
    boost::unique_lock<boost::mutex> lock(m_mutexLifeCycle, boost::defer_lock);
    // On a library thread: an application thread holding the lock may be
    // joining a thread that waits for this one.
    if (libraryThread) {
        if (!lock.try_lock()) return false;
    } else {
        lock.lock();
    }
    if (m_pServerConnection->IsStarted() || m_pStreamQueue->IsRunning()) return false;
    if (!JoinStoppedRuns(libraryThread)) return false;
    boost::mutex::scoped_lock run(m_mutexRun);
    m_pfnSessionStatusCallback = statusCallback;
    m_bQueueStreamUpdates = queueStreamUpdates;
    // Running before the receiving thread starts, so the first update finds it.
    if (queueStreamUpdates) m_pStreamQueue->Init();
    return m_pServerConnection->Start(host, port);
}

void Session::DestroySession() {
    if (IsLibraryThread()) {
        StopWithoutWaiting();
        return;
    }
    // Called from a stream handler (a delivery the application runs on its
    // own thread), this thread holds the listeners' lock while it joins the
    // session's threads; one of them may be waiting for that lock to
    // construct or destroy a listener (in a status callback).
    const ListenerDelivery::LentForJoins lent;
    boost::mutex::scoped_lock lock(m_mutexLifeCycle);
    {
        boost::mutex::scoped_lock run(m_mutexRun);
        StopRun();
    }
    JoinStoppedRuns(false);
}

void Session::StopWithoutWaiting() {
    // A receiving or delivery thread whose own part is stopped already
    // belongs to a run that is over; no later run has started, since a
    // start first waits for that thread to end (or fails on a library
    // thread while it has not).
    const bool receiving = m_pServerConnection->IsReceivingThread();
    const bool delivering = m_pStreamQueue->IsDeliveryThread();
    boost::mutex::scoped_lock run(m_mutexRun);
    if (receiving && !m_pServerConnection->IsStarted()) return;
    if (delivering && !m_pStreamQueue->IsRunning()) return;
    StopRun();
}

void Session::StopRun() {
    m_pServerConnection->RequestStop();
    // Nothing is appended any more. Stopped whatever the flag says now: a
    // queue started by an earlier start must not outlive the session's run.
    m_pStreamQueue->UnInit(false);
}

bool Session::JoinStoppedRuns(bool endedOnly) {
    if (endedOnly && !(m_pServerConnection->ThreadsEnded() && m_pStreamQueue->ThreadEnded())) return false;
    m_pServerConnection->JoinThreads();
    m_pStreamQueue->JoinThread();
    return true;
}

void Session::DestroyFromLibraryThread() {
    {
        boost::mutex::scoped_lock run(m_mutexRun);
        StopRun();
    }
    m_pRequests->RequestStop();
    bool free;
    {
        std::lock_guard<std::mutex> lock(m_mutexThreads);
        m_bFreeWhenThreadsEnd = true;
        free = m_nThreads == 0;
    }
    // Not a thread of this session, and none of them runs any more.
    if (free) delete this;
}

void Session::SetAPIUserId(const _QXGUID& id) {
    boost::mutex::scoped_lock lock(m_mutexKeys);
    m_guidAPIUserId = id;
}

_QXGUID Session::GetAPIUserId() const {
    boost::mutex::scoped_lock lock(m_mutexKeys);
    return m_guidAPIUserId;
}

std::vector<unsigned char> Session::GetSessionKey() const {
    boost::mutex::scoped_lock lock(m_mutexKeys);
    return m_vecSessionKey;
}

std::shared_ptr<const PayloadCipher> Session::GetSessionCipher() const {
    boost::mutex::scoped_lock lock(m_mutexKeys);
    return m_pSessionCipher;
}

void Session::SessionKeyChanged() {
    if (m_pSessionCipher && m_pSessionCipher->Key() == m_vecSessionKey) return;
    std::shared_ptr<const PayloadCipher> cipher;
    if (!m_vecSessionKey.empty()) {
        cipher = std::make_shared<const PayloadCipher>(m_vecSessionKey.data(),
                                                       static_cast<unsigned int>(m_vecSessionKey.size()));
        if (!cipher->Valid()) cipher.reset();
    }
    m_pSessionCipher = cipher;
}

void Session::SetSessionKey(const std::vector<unsigned char>& key) {
    boost::mutex::scoped_lock lock(m_mutexKeys);
    m_vecSessionKey = key;
    SessionKeyChanged();
}

void Session::ResetSessionKeyToInitialKey() {
    std::vector<unsigned char> initialKey = QuorvexProtocol::InitialSessionKey();
    boost::mutex::scoped_lock lock(m_mutexKeys);
    m_vecSessionKey.swap(initialKey);
    m_vecPendingSessionKey.clear();
    m_nPendingKeyLogin = 0;
    SessionKeyChanged();
}

std::vector<unsigned char> Session::GetPendingSessionKey() const {
    boost::mutex::scoped_lock lock(m_mutexKeys);
    return m_vecPendingSessionKey;
}

void Session::SetPendingSessionKey(const std::vector<unsigned char>& key) {
    boost::mutex::scoped_lock lock(m_mutexKeys);
    m_vecPendingSessionKey = key;
}

void Session::BeginLoginKeyExchange(const std::vector<unsigned char>& pendingKey, unsigned long long login) {
    std::vector<unsigned char> initialKey = QuorvexProtocol::InitialSessionKey();
    boost::mutex::scoped_lock lock(m_mutexKeys);
    m_vecSessionKey.swap(initialKey);
    m_vecPendingSessionKey = pendingKey;
    m_nPendingKeyLogin = login;
    SessionKeyChanged();
}

void Session::SwitchToPendingSessionKey(unsigned long long login) {
    boost::mutex::scoped_lock lock(m_mutexKeys);
    if (login != m_nPendingKeyLogin) return;
    if (!m_vecPendingSessionKey.empty()) m_vecSessionKey = m_vecPendingSessionKey;
    SessionKeyChanged();
}
