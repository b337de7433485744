// The service session's login state: only a successful answer to the login
// of the present connection makes the session logged in, and every status
// change ends it. The library's callbacks are called here as its receiving
// thread would call them, on a session that never connects.
#include <gtest/gtest.h>

#include <memory>

#include "APISession.h"
#include "QuorvexServerAPI.h"

namespace {

class SessionLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QXInitAPI());
        m_session.reset(new APISession());
    }
    void TearDown() override {
        m_session.reset();
        QXShutdownAPI();
    }

    // A status change; for "connected", the handle of the login it sends.
    unsigned long long Status(QXSessionStatusType status) {
        APISession::QXSessionStatusChangeCallback(m_session->m_session, status);
        return status == SessionStatusConnected ? m_session->m_loginRequestId : 0;
    }
    void Answer(unsigned long long request, QXLoginResponseType result) {
        _QXLOGIN_RESPONSE response = {};
        response.loginResponse = result;
        APISession::QXLoginResponseCallback(m_session->m_session, request, &response);
    }

    std::unique_ptr<APISession> m_session;
};

TEST_F(SessionLoginTest, OnlyASuccessfulLoginOfThePresentConnectionCounts) {
    EXPECT_FALSE(APISession::IsLoggedIn()) << "before any connection";

    const unsigned long long refused = Status(SessionStatusConnected);
    ASSERT_NE(0u, refused);
    EXPECT_FALSE(APISession::IsLoggedIn()) << "login not answered yet";
    Answer(refused, LoginResponseInvalidPassword);
    EXPECT_FALSE(APISession::IsLoggedIn()) << "login refused";
    APISession::QXLoginResponseCallback(m_session->m_session, refused, nullptr);
    EXPECT_FALSE(APISession::IsLoggedIn()) << "no response record";

    Status(SessionStatusDisconnected);
    const unsigned long long present = Status(SessionStatusConnected);
    ASSERT_NE(refused, present);
    Answer(refused, LoginResponseSuccess);
    EXPECT_FALSE(APISession::IsLoggedIn()) << "a success for the earlier connection's login";
    Answer(present, LoginResponseSuccess);
    EXPECT_TRUE(APISession::IsLoggedIn());

    Status(SessionStatusDisconnectedDuplicateLogin);
    EXPECT_FALSE(APISession::IsLoggedIn()) << "every status change ends the login";

    const unsigned long long lost = Status(SessionStatusConnected);
    Answer(lost, LoginResponseSuccess);
    EXPECT_TRUE(APISession::IsLoggedIn());
    Status(SessionStatusDisconnected);
    Answer(lost, LoginResponseSuccess);
    EXPECT_FALSE(APISession::IsLoggedIn()) << "a success that comes after its connection was lost";

    m_session.reset();
    EXPECT_FALSE(APISession::IsLoggedIn()) << "no session";
}

}  // namespace
