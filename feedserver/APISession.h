// The feed server's session with the market-data service: owns the library
// session handle, starts it against the service and logs in again every time
// the library reports its connection up. Every status change, login request,
// login result and login time-out is logged to standard output.
//
// The session counts as logged in only from a successful login response on
// the present connection until the next status change; until then the
// router answers requests at once instead of sending them to a service that
// will not answer them.
#ifndef QUORVEX_FEED_API_SESSION_H
#define QUORVEX_FEED_API_SESSION_H

#include <atomic>
#include <string>

#include "QuorvexServerAPI.h"

class APISession {
public:
    // Longest user id or password, in units, without its terminator.
    static const unsigned int kMaxCredentialUnits = 49;

    APISession();
    virtual ~APISession();
    APISession(const APISession&) = delete;
    APISession& operator=(const APISession&) = delete;

    // Starts the session against host:port. The strings are copied. False
    // when a credential is too long (nothing else happens then) or the
    // library refuses the API user id or the start.
    bool Init(const _QXGUID& apiUserId, const std::string& host, unsigned int port, const unsigned short* userId,
              const unsigned short* password);
    // Stops the library session (no status or login callback comes after it).
    bool Destroy();

    // Library callbacks. Status and login response run on the session's
    // receiving thread, the time-out on its time-out thread.
    static void QXSessionStatusChangeCallback(unsigned long long session, QXSessionStatusType status);
    static void QXLoginResponseCallback(unsigned long long session, unsigned long long request,
                                        _QXLOGIN_RESPONSE* response);
    static void QXRequestTimeoutCallback(unsigned long long request);

    // True while the session of s_pInstance is logged in on its present
    // connection; false without a session. Read from any thread.
    static bool IsLoggedIn();

    static const char* StatusName(unsigned int status);
    static const char* LoginResultName(unsigned int result);

    static APISession* s_pInstance;

    unsigned long long m_session;
    unsigned long long m_loginRequestId;
    unsigned short m_userId[kMaxCredentialUnits + 1];
    unsigned short m_password[kMaxCredentialUnits + 1];
    // The login request awaited on the present connection (0: none). Only a
    // response to it counts: a status change forgets it, so a response that
    // belongs to an earlier connection is never taken for this one's.
    std::atomic<unsigned long long> m_awaitedLogin;
    std::atomic<bool> m_bLoggedIn;
};

#endif
