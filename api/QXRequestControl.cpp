// Sending and closing filed requests, and the session's message pump that
// hands connection events, packets and time-outs on.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Library.h"
#include "PumpMessage.h"
#include "QuorvexServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "ServerConnection.h"
#include "RivuzoVavev.h"
#include "Session.h"
#include "StreamSubscriptions.h"
#include "WireFormat.h"

namespace {

namespace qp = QuorvexProtocol;

typedef void (ServerConnection::*PacketReader)(const unsigned char*, unsigned int);

// The reader of each packet the service sends; every other id is ignored.
PacketReader ReaderOf(std::uint16_t packetId) {
    switch (packetId) {
    case qp::PacketLoginResponse: return &ServerConnection::OnLoginResp;
    case qp::PacketBarHistoryResponse: return &ServerConnection::OnBarHistoryResp;
    case qp::PacketTickHistoryResponse: return &ServerConnection::OnTickHistoryResp;
    case qp::PacketMarketMoversDbResponse: return &ServerConnection::OnMarketMoversDbResp;
    case qp::PacketMarketMoversStreamResponse: return &ServerConnection::OnMarketMoversStreamResp;
    case qp::PacketMarketMoversStreamUpdate: return &ServerConnection::OnMarketMoversStreamUpdate;
    case qp::PacketQuoteDbResponse: return &ServerConnection::OnQuoteDbResp;
    case qp::PacketQuoteStreamResponse: return &ServerConnection::OnQuoteStreamResp;
    case qp::PacketStreamQuoteUpdate: return &ServerConnection::OnStreamQuoteUpdate;
    case qp::PacketStreamTradeUpdate: return &ServerConnection::OnStreamTradeUpdate;
    case qp::PacketStreamRefreshUpdate: return &ServerConnection::OnStreamRefreshUpdate;
    case qp::PacketMarketHolidaysResponse: return &ServerConnection::OnMarketHolidaysResp;
    case qp::PacketServerTimeUpdate: return &ServerConnection::OnServerTimeUpdate;
    case qp::PacketSectorListResponse: return &ServerConnection::OnSectorListResp;
    case qp::PacketConstituentListResponse: return &ServerConnection::OnConstituentListResp;
    case qp::PacketTickHistoryOffsetResponse: return &ServerConnection::OnTickHistoryOffsetResp;
    default: return nullptr;
    }
}

void ReportStatus(Session* session, QXSessionStatusType status) {
    const QXSessionStatusCallback callback = session->m_pfnSessionStatusCallback;
    if (callback != nullptr) callback(session->Handle(), status);
}

void DispatchPacket(Session* session, void* const* message) {
    if (message[1] == nullptr || message[3] == nullptr) return;
    const std::uint16_t packetId = *static_cast<const std::uint16_t*>(message[1]);
    const unsigned char* payload = static_cast<const unsigned char*>(message[2]);
    const std::uint32_t length = *static_cast<const std::uint32_t*>(message[3]);
    if (packetId == qp::PacketDuplicateLoginDisconnect) {
        session->m_pServerConnection->OnDuplicateLoginDisconnectUpdate();
        return;
    }
    const PacketReader reader = ReaderOf(packetId);
    if (reader != nullptr) (session->m_pServerConnection->*reader)(payload, payload != nullptr ? length : 0);
}

void DispatchTimeout(Session* session, void* const* message) {
    if (message[1] == nullptr) return;
    const unsigned long long requestId = *static_cast<const unsigned long long*>(message[1]);
    const QXRequestTimeoutCallbackFn callback = reinterpret_cast<QXRequestTimeoutCallbackFn>(message[2]);
    if (callback != nullptr) {
        // A callback that throws still has its request removed, or the
        // watcher would report it again and again.
        try {
            callback(requestId);
        } catch (...) {
        }
        // Shut down from inside the callback: the request stays filed.
        if (!IsAPIInitialised()) return;
    }
    session->m_pRequests->RemoveRequest(requestId);
}

// The stream bookkeeping of a quote stream or market movers stream request,
// read back from its payload: recorded whether the request is then written,
// queued or fails to be written, so the next login renews what the
// application asked for.
void RecordStreamRequest(Session* session, const Request& request) {
    const std::vector<unsigned char>& payload = request.m_vecPayload;
    std::size_t symbolsOffset = 0, count = 0;
    unsigned char type = 0;
    if (request.m_packetId == qp::PacketMarketMoversStreamRequest) {
        namespace f = qp::MarketMoversStreamRequest;
        if (payload.size() < f::kSymbolOffset + qp::kWireSymbolSize) return;
        type = payload[f::kTypeOffset];
        symbolsOffset = f::kSymbolOffset;
        count = 1;
    } else if (request.m_packetId == qp::PacketQuoteStreamRequest) {
        namespace f = qp::QuoteStreamRequest;
        if (payload.size() < f::kSymbolsOffset) return;
        type = payload[f::kTypeOffset];
        symbolsOffset = f::kSymbolsOffset;
        count = std::min<std::size_t>(qp::GetU16(&payload[f::kCountOffset]),
                                      (payload.size() - symbolsOffset) / qp::kWireSymbolSize);
    } else {
        return;
    }
    std::vector<RivuzoVavev::_SYMBOL> symbols(count);
    if (count != 0) std::memcpy(symbols.data(), &payload[symbolsOffset], count * qp::kWireSymbolSize);
    switch (type) {
    case StreamRequestSubscribe:
    case StreamRequestSubscribe2:
    case StreamRequestSubscribe3:
        session->m_pStreamSubscriptions->SubscribeSymbols(symbols, static_cast<QXStreamRequestType>(type));
        break;
    case StreamRequestUnsubscribe:
    case StreamRequestUnsubscribe2:
    case StreamRequestUnsubscribe3:
        session->m_pStreamSubscriptions->UnsubscribeSymbols(symbols, static_cast<QXStreamRequestType>(type));
        break;
    default:
        break;
    }
}

}  // namespace

bool QXSendRequest(unsigned long long session, unsigned long long request, unsigned int timeoutMs,
                   QXRequestTimeoutCallbackFn timeoutCallback) {
    if (!IsAPIInitialised() || session == 0) return false;
    try {
        Session* pSession = Session::FromHandle(session);
        Request filed;
        if (!pSession->m_pRequests->GetRequest(request, filed)) return false;
        RecordStreamRequest(pSession, filed);
        switch (pSession->m_pRequests->PrepareSend(request, timeoutMs, timeoutCallback, filed)) {
        case Requests::SendNotFiled:
            return false;
        case Requests::SendQueued:
            return true;
        case Requests::SendAdmitted:
        case Requests::SendAlreadyAdmitted:
            break;
        }
        // Written outside the table's lock. A failed write leaves the
        // request filed with its unit; its time-out reports it.
        return pSession->m_pServerConnection->SendDataPacket(
            static_cast<std::uint16_t>(filed.m_packetId), filed.m_vecPayload.data(),
            static_cast<std::uint32_t>(filed.m_vecPayload.size()), filed.m_bEncrypt);
    } catch (...) {
        return false;
    }
}

bool QXCloseRequest(unsigned long long session, unsigned long long request) {
    if (!IsAPIInitialised() || session == 0) return false;
    try {
        return Session::FromHandle(session)->m_pRequests->RemoveRequest(request);
    } catch (...) {
        return false;
    }
}

void QXRedirectPumpMessage(unsigned long long session, unsigned long long /*reserved*/, unsigned long long message) {
    if (!IsAPIInitialised() || session == 0 || message == 0) return;
    void* const* slots = reinterpret_cast<void* const*>(message);
    if (slots[0] == nullptr) return;
    Session* pSession = Session::FromHandle(session);
    // Lets the requestor's trampolines tell which session a callback is for.
    Session::DispatchScope scope(session);
    try {
        switch (*static_cast<const unsigned int*>(slots[0])) {
        case PumpMessage::KindConnected:
            pSession->m_pRequests->RemoveAllRequests();
            ReportStatus(pSession, SessionStatusConnected);
            break;
        case PumpMessage::KindDisconnected:
            if (slots[1] != nullptr)
                ReportStatus(pSession, static_cast<QXSessionStatusType>(*static_cast<const unsigned int*>(slots[1])));
            break;
        case PumpMessage::KindPacket:
            DispatchPacket(pSession, slots);
            break;
        case PumpMessage::KindTimeout:
            DispatchTimeout(pSession, slots);
            break;
        default:
            break;
        }
    } catch (...) {
        // A callback that throws costs its own message only.
    }
}
