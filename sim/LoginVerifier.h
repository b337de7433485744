// Checks a deciphered login request (packet 1) against the one account the
// service knows, and builds the login response (packet 2).
#ifndef QUORVEX_SIM_LOGIN_VERIFIER_H
#define QUORVEX_SIM_LOGIN_VERIFIER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QuorvexServerAPI.h"

namespace sim {

struct LoginAccount {
    std::string userId;
    std::string password;
    _QXGUID apiUserId;
};

struct LoginVerdict {
    std::uint64_t requestId = 0;  // 0 when the payload is too short to carry one
    QXLoginResponseType code = LoginResponseInvalidRequest;
    std::vector<unsigned char> pendingKey;  // the client's next session key; set on success only
};

// Checks in a fixed order and reports the first failure: the request's shape
// (invalid request), the user id, the password block, the API user id.
LoginVerdict VerifyLogin(const LoginAccount& account, const unsigned char* payload, std::size_t length);

// Packet 2 payload: request id, code, server time, then the service's text.
std::vector<unsigned char> BuildLoginResponse(std::uint64_t requestId, QXLoginResponseType code,
                                              std::uint64_t packedServerTime);

extern const char kLoginResponseText[];

}  // namespace sim

#endif
