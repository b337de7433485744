/*
 * Checks a login request step by step against one account and builds the fixed-size login
 * response. VerifyLogin reads the request id first and then runs four checks in order, each
 * reached only when the ones before it pass. They cover the request's shape, the widened user id,
 * the password block deciphered with the widened password, and the API user id deciphered with the
 * request's random bytes. Only the password check fills the pending key, and a failure after it
 * clears the key again.
 */
#include "LoginVerifier.h"

#include <algorithm>
#include <cstring>

#include "Helpers.h"
#include "PayloadCursor.h"
#include "SimWire.h"
#include "WireFormat.h"

namespace sim {

namespace qp = QuorvexProtocol;
namespace lg = QuorvexProtocol::Login;

// Copied into the response together with its terminator.
const char kLoginResponseText[] = "QuorvexSim";

namespace {

// Only a request of exactly kRequestSize bytes is well formed, so the
// checks after this one find every field whole.
bool IsWellFormed(const PayloadCursor& in) {
    const unsigned char* clientId = in.Bytes(lg::kClientIdOffset, sizeof(qp::kClientLibraryIdentifier));
    // The length test comes first in the && chain, so the later reads run only on a request of
    // full size.
    return in.Length() == lg::kRequestSize && in.U32(lg::kVersionOffset) == qp::kProtocolVersion &&
           clientId != nullptr &&
           std::memcmp(clientId, qp::kClientLibraryIdentifier, sizeof(qp::kClientLibraryIdentifier)) == 0 &&
           in.U16(lg::kPasswordBlockLengthOffset) == lg::kPasswordBlockSize;
}

bool UserIdMatches(const std::string& userId, const PayloadCursor& in) {
    // The stored id is widened to the field's fixed number of units and compared across all of
    // them.
    const std::vector<unsigned char> expected = WidenText(userId, lg::kUserIdUnits);
    const unsigned char* field = in.Bytes(lg::kUserIdOffset, expected.size());
    return field != nullptr && std::equal(expected.begin(), expected.end(), field);
}

// Opens the password block with the account's password field as key; on
// success the 16 bytes after the field are the client's pending key.
bool OpenPasswordBlock(const std::string& password, const PayloadCursor& in, std::vector<unsigned char>& pendingKey) {
    const std::vector<unsigned char> field = WidenText(password, lg::kPasswordUnits);
    const unsigned char* block = in.Bytes(lg::kHeaderSize, lg::kPasswordBlockSize);
    if (block == nullptr) return false;
    std::vector<unsigned char> plain;
    Helpers::Decrypt(field.data(), static_cast<unsigned int>(field.size()), block,
                     static_cast<unsigned int>(lg::kPasswordBlockSize), plain);
    // The deciphered block must be exactly kPasswordPlainSize bytes long and must start with the
    // widened password. Any other result, including one from a wrong key, reads as an invalid
    // password.
    if (plain.size() != lg::kPasswordPlainSize || !std::equal(field.begin(), field.end(), plain.begin())) {
        return false;
    }
    pendingKey.assign(plain.begin() + lg::kPasswordFieldSize, plain.end());
    return true;
}

bool ApiUserIdMatches(const _QXGUID& apiUserId, const PayloadCursor& in) {
    unsigned char plain[sizeof(apiUserId.bytes)];
    const unsigned char* random = in.Bytes(lg::kRandomOffset, qp::kSessionKeySize);
    const unsigned char* sealed = in.Bytes(lg::kApiUserIdOffset, sizeof(plain));
    // The request's random bytes are the key for the sealed id. A decryption that yields any
    // length other than the id's size counts as a mismatch.
    if (random == nullptr || sealed == nullptr ||
        Helpers::Decrypt(random, static_cast<unsigned int>(qp::kSessionKeySize), sealed,
                         static_cast<unsigned int>(sizeof(plain)), plain) != sizeof(plain)) {
        return false;
    }
    return std::memcmp(plain, apiUserId.bytes, sizeof(plain)) == 0;
}

}  // namespace

LoginVerdict VerifyLogin(const LoginAccount& account, const unsigned char* payload, std::size_t length) {
    const PayloadCursor in(payload, length);
    LoginVerdict verdict;
    // Read before any check, so every verdict, an invalid request included, can echo the id.
    verdict.requestId = in.U64(lg::kRequestIdOffset);
    if (!IsWellFormed(in)) {
        verdict.code = LoginResponseInvalidRequest;
    } else if (!UserIdMatches(account.userId, in)) {
        verdict.code = LoginResponseInvalidUserid;
    } else if (!OpenPasswordBlock(account.password, in, verdict.pendingKey)) {
        verdict.code = LoginResponseInvalidPassword;
    } else if (!ApiUserIdMatches(account.apiUserId, in)) {
        verdict.code = LoginResponseLoginDenied;
        // The password check has already filled pendingKey, so it must be cleared here to keep the
        // key set only on success.
        verdict.pendingKey.clear();
    } else {
        verdict.code = LoginResponseSuccess;
    }
    return verdict;
}

std::vector<unsigned char> BuildLoginResponse(std::uint64_t requestId, QXLoginResponseType code,
                                              std::uint64_t packedServerTime) {
    // The buffer is zero-filled first, so the data field's bytes after the text stay zero.
    std::vector<unsigned char> payload(lg::kResponseSize, 0);
    qp::PutU64(payload.data() + lg::kResponseRequestIdOffset, requestId);
    payload[lg::kResponseCodeOffset] = static_cast<unsigned char>(code);
    qp::PutU64(payload.data() + lg::kResponseServerTimeOffset, packedServerTime);
    static_assert(sizeof(kLoginResponseText) <= lg::kResponseDataSize, "service text fits the login data");
    std::memcpy(payload.data() + lg::kResponseDataOffset, kLoginResponseText, sizeof(kLoginResponseText));
    return payload;
}

}  // namespace sim
