// The login request: user id, the API user id enciphered under a random
// value sent beside it, and a block enciphered under the password that
// carries the password and the fresh session key. The frame itself travels
// enciphered under the initial key.
#include <cstring>
#include <vector>

#include "Helpers.h"
#include "Library.h"
#include "QuorvexServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "Session.h"
#include "TextUnits.h"
#include "WireFormat.h"

namespace {

namespace qp = QuorvexProtocol;
namespace login = QuorvexProtocol::Login;

// Up to maxUnits units of a 0-terminated text, little-endian, no terminator
// of its own; a null text is empty.
void PutUnits(unsigned char* p, const unsigned short* text, std::size_t maxUnits) {
    if (text == nullptr) return;
    for (std::size_t i = 0; i < maxUnits && LoadUnit(text, i) != 0; ++i) qp::PutU16(p + 2 * i, LoadUnit(text, i));
}

// [u32 56][40-byte password field][16-byte pending key][pad], enciphered
// under the password field itself.
std::vector<unsigned char> PasswordBlock(const unsigned short* password, const _QXGUID& pendingKey) {
    unsigned char field[login::kPasswordFieldSize] = {};
    PutUnits(field, password, login::kPasswordUnits);
    unsigned char plain[login::kPasswordPlainSize];
    std::memcpy(plain, field, sizeof(field));
    std::memcpy(plain + sizeof(field), pendingKey.bytes, sizeof(pendingKey.bytes));
    std::vector<unsigned char> block;
    Helpers::Encrypt(field, sizeof(field), plain, sizeof(plain), block);
    return block;
}

}  // namespace

unsigned long long QXCreateLoginRequest(unsigned long long session, const unsigned short* userId,
                                        const unsigned short* password, QXLoginResponseCallbackFn callback) {
    if (!IsAPIInitialised() || session == 0) return 0;
    try {
        Session* pSession = Session::FromHandle(session);
        const _QXGUID pendingKey = Helpers::GenerateRandomGuid();
        const std::vector<unsigned char> block = PasswordBlock(password, pendingKey);
        if (block.size() != login::kPasswordBlockSize) return 0;

        // The pending key is kept with the id of the login that drew it.
        const unsigned long long requestId = pSession->TakeNextRequestId();
        pSession->BeginLoginKeyExchange(
            std::vector<unsigned char>(pendingKey.bytes, pendingKey.bytes + sizeof(pendingKey.bytes)), requestId);

        std::vector<unsigned char> payload(login::kRequestSize, 0);
        unsigned char* header = payload.data();
        qp::PutU64(header + login::kRequestIdOffset, requestId);
        qp::PutU32(header + login::kVersionOffset, qp::kProtocolVersion);
        std::memcpy(header + login::kClientIdOffset, qp::kClientLibraryIdentifier,
                    sizeof(qp::kClientLibraryIdentifier));

        const _QXGUID random = Helpers::GenerateRandomGuid();
        const _QXGUID apiUserId = pSession->GetAPIUserId();
        std::memcpy(header + login::kRandomOffset, random.bytes, sizeof(random.bytes));
        Helpers::Encrypt(random.bytes, sizeof(random.bytes), apiUserId.bytes, sizeof(apiUserId.bytes),
                         header + login::kApiUserIdOffset);
        header[login::kHeaderFlagOffset] = pSession->m_bLoginHeaderFlag;
        PutUnits(header + login::kUserIdOffset, userId, login::kUserIdUnits);

        qp::PutU16(header + login::kPasswordBlockLengthOffset, static_cast<std::uint16_t>(block.size()));
        std::memcpy(header + login::kHeaderSize, block.data(), block.size());

        pSession->m_pRequests->InsertRequest(
            requestId, Request(qp::PacketLoginRequest, requestId, payload, reinterpret_cast<void*>(callback), true));
        return requestId;
    } catch (...) {
        return 0;
    }
}
