/*
 * Runs the feed server's one session with the market-data service: the constructor creates the
 * library handle and stores the object in s_pInstance, which the static callbacks read to reach
 * its state. Init stores the credentials and starts the session. On each Connected status the
 * status callback sends a login with those credentials and records its request id as the awaited
 * login. A login response sets m_bLoggedIn only when it answers that id. Every status change first
 * clears both fields and tells the Queue whether the service is connected. Destroy stops the
 * session's threads, and the destructor frees the handle.
 */
#include "APISession.h"

#include "FeedLog.h"
#include "Helper.h"
#include "Queue.h"

APISession* APISession::s_pInstance = nullptr;

namespace {

const unsigned int kLoginTimeoutMs = 30000;

}  // namespace

APISession::APISession()
    : m_session(0), m_loginRequestId(0), m_userId(), m_password(), m_awaitedLogin(0), m_bLoggedIn(false) {
    m_session = QXCreateSession();
    // The static callbacks and IsLoggedIn find the session only through this pointer, so a second
    // APISession would take it over from the first.
    s_pInstance = this;
}

APISession::~APISession() {
    QXDestroySession(m_session);
    s_pInstance = nullptr;
}

bool APISession::Init(const _QXGUID& apiUserId, const std::string& host, unsigned int port,
                      const unsigned short* userId, const unsigned short* password) {
    // The lengths are checked before anything else, so a refused call leaves a running session and
    // its stored credentials as they were; with 50-unit arrays, a 49-unit id fits with its
    // terminator and a 50-unit one is refused.
    if (Helper::StringLength(userId) > kMaxCredentialUnits || Helper::StringLength(password) > kMaxCredentialUnits)
        return false;
    // The status callback reads m_userId and m_password on the receiving thread, so the earlier
    // start is stopped before they are overwritten.
    QXShutdownSession(m_session);
    Helper::CopyString(m_userId, userId);
    Helper::CopyString(m_password, password);
    _QXGUID id = apiUserId;
    if (!QXSetAPIUserId(m_session, &id)) return false;
    return QXInitSession(m_session, host.c_str(), host.c_str(), port, &APISession::QXSessionStatusChangeCallback,
                         false);
}

// The handle stays allocated for a later Init; only the destructor frees it.
bool APISession::Destroy() {
    QXShutdownSession(m_session);
    return true;
}

bool APISession::IsLoggedIn() {
    const APISession* self = s_pInstance;
    // A null instance, before construction or after destruction, reads as not logged in.
    return self != nullptr && self->m_bLoggedIn.load();
}

const char* APISession::StatusName(unsigned int status) {
    switch (status) {
        case SessionStatusDisconnected: return "SessionStatusDisconnected";
        case SessionStatusDisconnectedDuplicateLogin: return "SessionStatusDisconnectedDuplicateLogin";
        case SessionStatusConnected: return "SessionStatusConnected";
        default: return "";
    }
}

const char* APISession::LoginResultName(unsigned int result) {
    switch (result) {
        case LoginResponseSuccess: return "LoginResponseSuccess";
        case LoginResponseInvalidUserid: return "LoginResponseInvalidUserid";
        case LoginResponseInvalidPassword: return "LoginResponseInvalidPassword";
        case LoginResponseInvalidRequest: return "LoginResponseInvalidRequest";
        case LoginResponseLoginDenied: return "LoginResponseLoginDenied";
        case LoginResponseServerError: return "LoginResponseServerError";
        default: return "unknown";
    }
}

void APISession::QXSessionStatusChangeCallback(unsigned long long session, QXSessionStatusType status) {
    APISession* self = s_pInstance;
    // Whatever the change, the login of the connection before it is over.
    if (self != nullptr) {
        self->m_bLoggedIn = false;
        self->m_awaitedLogin = 0;
    }
    (LogLine() << "Session status change [" << StatusName(status) << "]\n").Write();
    // A lost connection answers none of the requests sent over it.
    Queue::GetInstance()->SetServiceConnected(status == SessionStatusConnected);
    // Only a new connection starts a login; the status change has already cleared the login of the
    // connection before it.
    if (status != SessionStatusConnected || self == nullptr) return;

    self->m_loginRequestId =
        QXCreateLoginRequest(session, self->m_userId, self->m_password, &APISession::QXLoginResponseCallback);
    // If the login request could not be created, the id is 0, and the login response check rejects
    // request 0, so nothing then counts as logged in.
    self->m_awaitedLogin = self->m_loginRequestId;
    const bool sent =
        QXSendRequest(session, self->m_loginRequestId, kLoginTimeoutMs, &APISession::QXRequestTimeoutCallback);
    // Only the user id is converted for the log line; the password is never written out.
    const std::string userId = Helper::ConvertString(self->m_userId, Helper::StringLength(self->m_userId));
    (LogLine() << "[outgoing] (" << self->m_loginRequestId << "): Login request [" << userId
               << "] (rc=" << (sent ? 1 : 0) << ")\n")
        .Write();
}

void APISession::QXLoginResponseCallback(unsigned long long, unsigned long long request,
                                         _QXLOGIN_RESPONSE* response) {
    // A missing response is handled as result 0, and it can never set the logged-in flag.
    const unsigned int result = response != nullptr ? response->loginResponse : 0;
    APISession* self = s_pInstance;
    // Before the line: whoever reads the success in the log is served.
    if (self != nullptr && result == LoginResponseSuccess && request != 0 && request == self->m_awaitedLogin)
        self->m_bLoggedIn = true;
    (LogLine() << "[incoming] (" << request << "): Login response [" << LoginResultName(result) << "]\n").Write();
}

// Only logged: the flag stays false, and no new login is sent until the next Connected status.
void APISession::QXRequestTimeoutCallback(unsigned long long request) {
    (LogLine() << "(" << request << "): Session request timed-out\n").Write();
}
