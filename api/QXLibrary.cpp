// Library initialisation and the session functions. No exception leaves an
// exported function: failures are 0, false or nothing.
#include <atomic>
#include <mutex>
#include <string>

#include "Library.h"
#include "ListenerDelivery.h"
#include "QuorvexServerAPI.h"
#include "ServerConnection.h"
#include "Session.h"
#include "StreamQueue.h"
#include "WireFormat.h"

namespace {

const unsigned int kSessionTimeoutMs = 30000;

// Read without a lock by every exported function on every thread.
std::atomic<bool> g_bInitedAPI(false);
// Serialises QXInitAPI and QXShutdownAPI with each other.
std::mutex g_mutexInitAPI;

Session* SessionOf(unsigned long long session) { return Session::FromHandle(session); }

}  // namespace

bool IsAPIInitialised() { return g_bInitedAPI; }

unsigned int QXGetAPIVersion() { return QuorvexProtocol::kProtocolVersion; }

bool QXInitAPI() {
    try {
        // The listeners' lock before the library's own, in the order in
        // which a stream handler that calls here already holds it.
        const ListenerDelivery::ListHeld list;
        std::lock_guard<std::mutex> lock(g_mutexInitAPI);
        if (g_bInitedAPI) return false;
        QuorvexServerRequestor::Init();
        QuorvexStreamListener::Init();
        g_bInitedAPI = true;
        return true;
    } catch (...) {
        return false;
    }
}

bool QXShutdownAPI() {
    try {
        const ListenerDelivery::ListHeld list;
        std::lock_guard<std::mutex> lock(g_mutexInitAPI);
        if (!g_bInitedAPI) return false;
        // Cleared first so that library threads stop handing work to the
        // requestor map before it goes.
        g_bInitedAPI = false;
        QuorvexStreamListener::Destroy();
        QuorvexServerRequestor::Destroy();
        return true;
    } catch (...) {
        return false;
    }
}

unsigned long long QXCreateSession() {
    if (!IsAPIInitialised()) return 0;
    try {
        return (new Session(kSessionTimeoutMs))->Handle();
    } catch (...) {
        return 0;
    }
}

bool QXSetAPIUserId(unsigned long long session, _QXGUID* id) {
    if (session == 0 || id == nullptr) return false;
    SessionOf(session)->SetAPIUserId(*id);
    return true;
}

bool QXInitSession(unsigned long long session, const char* host, const char* backupHost, unsigned int port,
                   QXSessionStatusCallback statusCallback, bool queueStreamUpdates) {
    if (!IsAPIInitialised() || session == 0 || host == nullptr) return false;
    try {
        return SessionOf(session)->InitSession(host, backupHost != nullptr ? backupHost : "", port, statusCallback,
                                               queueStreamUpdates);
    } catch (...) {
        return false;
    }
}

void QXShutdownSession(unsigned long long session) {
    if (!IsAPIInitialised() || session == 0) return;
    try {
        SessionOf(session)->DestroySession();
    } catch (...) {
    }
}

void QXDestroySession(unsigned long long session) {
    if (!IsAPIInitialised() || session == 0) return;
    try {
        // Inside a callback no thread is waited for: the session's own
        // threads (this one among them, perhaps) end by themselves, and the
        // last of them frees it.
        if (Session::IsLibraryThread()) {
            SessionOf(session)->DestroyFromLibraryThread();
        } else {
            delete SessionOf(session);
        }
    } catch (...) {
    }
}

bool QXSetServerTimeUpdateCallback(unsigned long long session, QXServerTimeUpdateCallback callback) {
    if (!IsAPIInitialised() || session == 0) return false;
    SessionOf(session)->m_pfnServerTimeUpdateCallback = callback;
    return true;
}

bool QXSetStreamUpdateCallback(unsigned long long session, QXStreamUpdateCallback callback) {
    if (!IsAPIInitialised() || session == 0) return false;
    SessionOf(session)->m_pfnStreamUpdateCallback = callback;
    return true;
}

unsigned long long QXGetSessionTotalRecvedMsgCount(unsigned long long session, QXSessionTotalRecvedMsgType type) {
    if (!IsAPIInitialised() || session == 0) return 0;
    return SessionOf(session)->m_pServerConnection->TotalRecvedMsgs(type);
}

unsigned long long QXGetSessionTotalRecvedByteCount(unsigned long long session) {
    if (!IsAPIInitialised() || session == 0) return 0;
    return SessionOf(session)->m_pServerConnection->TotalRecvedBytes();
}

unsigned int QXGetSessionQueuedStreamUpdates(unsigned long long session) {
    if (!IsAPIInitialised() || session == 0) return 0;
    return SessionOf(session)->m_pStreamQueue->GetQueueSize();
}
