#include "LoginVerifier.h"

#include <algorithm>
#include <cstring>

#include "Helpers.h"
#include "SimWire.h"
#include "WireFormat.h"

namespace sim {

namespace qp = QuorvexProtocol;
namespace lg = QuorvexProtocol::Login;

const char kLoginResponseText[] = "QuorvexSim";

namespace {

bool IsWellFormed(const unsigned char* p, std::size_t length) {
    return length == lg::kRequestSize && qp::GetU32(p + lg::kVersionOffset) == qp::kProtocolVersion &&
           std::memcmp(p + lg::kClientIdOffset, qp::kClientLibraryIdentifier, sizeof(qp::kClientLibraryIdentifier)) ==
               0 &&
           qp::GetU16(p + lg::kPasswordBlockLengthOffset) == lg::kPasswordBlockSize;
}

bool UserIdMatches(const std::string& userId, const unsigned char* p) {
    const std::vector<unsigned char> expected = WidenText(userId, lg::kUserIdUnits);
    return std::equal(expected.begin(), expected.end(), p + lg::kUserIdOffset);
}

// Opens the password block with the account's password field as key; on
// success the 16 bytes after the field are the client's pending key.
bool OpenPasswordBlock(const std::string& password, const unsigned char* p, std::vector<unsigned char>& pendingKey) {
    const std::vector<unsigned char> field = WidenText(password, lg::kPasswordUnits);
    std::vector<unsigned char> plain;
    Helpers::Decrypt(field.data(), static_cast<unsigned int>(field.size()), p + lg::kHeaderSize,
                     static_cast<unsigned int>(lg::kPasswordBlockSize), plain);
    if (plain.size() != lg::kPasswordPlainSize || !std::equal(field.begin(), field.end(), plain.begin())) {
        return false;
    }
    pendingKey.assign(plain.begin() + lg::kPasswordFieldSize, plain.end());
    return true;
}

bool ApiUserIdMatches(const _QXGUID& apiUserId, const unsigned char* p) {
    unsigned char plain[sizeof(apiUserId.bytes)];
    if (Helpers::Decrypt(p + lg::kRandomOffset, static_cast<unsigned int>(qp::kSessionKeySize),
                         p + lg::kApiUserIdOffset, static_cast<unsigned int>(sizeof(plain)), plain) != sizeof(plain)) {
        return false;
    }
    return std::memcmp(plain, apiUserId.bytes, sizeof(plain)) == 0;
}

}  // namespace

LoginVerdict VerifyLogin(const LoginAccount& account, const unsigned char* payload, std::size_t length) {
    LoginVerdict verdict;
    if (payload != nullptr && length >= lg::kRequestIdOffset + sizeof(std::uint64_t)) {
        verdict.requestId = qp::GetU64(payload + lg::kRequestIdOffset);
    }
    if (payload == nullptr || !IsWellFormed(payload, length)) {
        verdict.code = LoginResponseInvalidRequest;
    } else if (!UserIdMatches(account.userId, payload)) {
        verdict.code = LoginResponseInvalidUserid;
    } else if (!OpenPasswordBlock(account.password, payload, verdict.pendingKey)) {
        verdict.code = LoginResponseInvalidPassword;
    } else if (!ApiUserIdMatches(account.apiUserId, payload)) {
        verdict.code = LoginResponseLoginDenied;
        verdict.pendingKey.clear();
    } else {
        verdict.code = LoginResponseSuccess;
    }
    return verdict;
}

std::vector<unsigned char> BuildLoginResponse(std::uint64_t requestId, QXLoginResponseType code,
                                              std::uint64_t packedServerTime) {
    std::vector<unsigned char> payload(lg::kResponseSize, 0);
    qp::PutU64(payload.data() + lg::kResponseRequestIdOffset, requestId);
    payload[lg::kResponseCodeOffset] = static_cast<unsigned char>(code);
    qp::PutU64(payload.data() + lg::kResponseServerTimeOffset, packedServerTime);
    static_assert(sizeof(kLoginResponseText) <= lg::kResponseDataSize, "service text fits the login data");
    std::memcpy(payload.data() + lg::kResponseDataOffset, kLoginResponseText, sizeof(kLoginResponseText));
    return payload;
}

}  // namespace sim
