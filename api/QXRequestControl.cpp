// Sending and closing filed requests, and the session's message pump that
// hands connection events, packets and time-outs on.
#include <cstdint>
#include <mutex>
#include <vector>

#include "Library.h"
#include "PayloadCursor.h"
#include "PumpMessage.h"
#include "QuorvexServerAPI.h"
#include "Request.h"
#include "RequestorEntries.h"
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

void DispatchPacket(Session* session, const PumpMessage::Packet& packet) {
    if (packet.packetId == qp::PacketDuplicateLoginDisconnect) {
        session->m_pServerConnection->OnDuplicateLoginDisconnectUpdate();
        return;
    }
    const PacketReader reader = ReaderOf(packet.packetId);
    if (reader != nullptr) (session->m_pServerConnection->*reader)(packet.payload, packet.length);
}

void DispatchTimeout(Session* session, const PumpMessage::Timeout& timeout) {
    const unsigned long long requestId = timeout.requestId;
    const QXRequestTimeoutCallbackFn callback = timeout.callback;
    // Reported at most once, and only for the sending the watcher saw
    // expire: a request sent again since then waits for its new answer or
    // its own time-out. A request left filed below (the library shut down in
    // its callback) is never posted again.
    unsigned long long sending = 0;
    if (!session->m_pRequests->ClaimTimeout(requestId, timeout.sending, sending)) return;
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
    // Sent again from inside the callback: the new sending stays filed.
    session->m_pRequests->RemoveTimedOut(requestId, sending);
}

// The stream bookkeeping of a quote stream or market movers stream request,
// read back from its payload: recorded whether the request is then written,
// queued or fails to be written, so the next login renews what the
// application asked for. True when the request subscribes or withdraws.
bool RecordStreamRequest(Session* session, const Request& request) {
    const PayloadCursor in(request.m_vecPayload.data(), request.m_vecPayload.size());
    std::size_t symbolsOffset = 0, count = 0;
    unsigned char type = 0;
    if (request.m_packetId == qp::PacketMarketMoversStreamRequest) {
        namespace f = qp::MarketMoversStreamRequest;
        if (!in.Has(0, f::kSymbolOffset + qp::kWireSymbolSize)) return false;
        type = in.U8(f::kTypeOffset);
        symbolsOffset = f::kSymbolOffset;
        count = 1;
    } else if (request.m_packetId == qp::PacketQuoteStreamRequest) {
        namespace f = qp::QuoteStreamRequest;
        if (!in.Has(0, f::kSymbolsOffset)) return false;
        type = in.U8(f::kTypeOffset);
        symbolsOffset = f::kSymbolsOffset;
        count = in.WholeEntries(symbolsOffset, qp::kWireSymbolSize, in.U16(f::kCountOffset));
    } else {
        return false;
    }
    std::vector<RivuzoVavev::_SYMBOL> symbols(count);
    for (std::size_t i = 0; i < count; ++i) symbols[i] = in.Symbol(symbolsOffset + i * qp::kWireSymbolSize);
    switch (type) {
    case StreamRequestSubscribe:
    case StreamRequestSubscribe2:
    case StreamRequestSubscribe3:
        session->m_pStreamSubscriptions->SubscribeSymbols(symbols, static_cast<QXStreamRequestType>(type));
        return true;
    case StreamRequestUnsubscribe:
    case StreamRequestUnsubscribe2:
    case StreamRequestUnsubscribe3:
        session->m_pStreamSubscriptions->UnsubscribeSymbols(symbols, static_cast<QXStreamRequestType>(type));
        return true;
    default:
        return false;
    }
}

// The table step and the write of QXSendRequest: true when the request was
// written, left waiting for a place, or handed to the thread writing
// admitted requests.
bool WriteOrQueue(Session* session, unsigned long long request, unsigned int timeoutMs,
                  QXRequestTimeoutCallbackFn timeoutCallback, Request& filed) {
    switch (session->m_pRequests->PrepareSend(request, timeoutMs, timeoutCallback, filed)) {
    case Requests::SendNotFiled:
        return false;
    case Requests::SendQueued:
    case Requests::SendHandedOver:
        return true;
    case Requests::SendAdmitted:
    case Requests::SendAlreadyAdmitted:
        break;
    }
    // Written outside the table's lock. A failed write leaves the request
    // filed with its unit; its time-out reports it.
    return session->m_pServerConnection->SendDataPacket(
        static_cast<std::uint16_t>(filed.m_packetId), filed.m_vecPayload.data(),
        static_cast<std::uint32_t>(filed.m_vecPayload.size()), filed.m_bEncrypt);
}

}  // namespace

bool QXSendRequest(unsigned long long session, unsigned long long request, unsigned int timeoutMs,
                   QXRequestTimeoutCallbackFn timeoutCallback) {
    if (!IsAPIInitialised() || session == 0) return false;
    try {
        Session* pSession = Session::FromHandle(session);
        Request filed;
        if (!pSession->m_pRequests->GetRequest(request, filed)) return false;
        // A stream request is recorded and written under the send order, so
        // a renewal after a login never falls between the two; a login
        // request is written under it too, so that no stream request
        // written after it goes out before the login has succeeded.
        StreamSubscriptions& subscriptions = *pSession->m_pStreamSubscriptions;
        const bool stream = StreamSubscriptions::IsStreamRequest(filed.m_packetId);
        const bool login = filed.m_packetId == qp::PacketLoginRequest;
        std::unique_lock<std::recursive_mutex> order;
        if (stream || login) order = subscriptions.HoldSendOrder();
        const bool recorded = RecordStreamRequest(pSession, filed);
        if (recorded && !subscriptions.IsLoginInForce()) {
            // Recorded only: the renewal after the login carries it. Written
            // now, it would be counted twice by the service once that login
            // succeeds. Accepted, it leaves the table: it is never answered.
            if (pSession->m_pRequests->RemoveRequest(request)) RequestorEntries::Forget(session, request);
            return true;
        }
        // From here on only this login's answer renews the subscriptions;
        // a login that is not written after all gives that back.
        StreamSubscriptions::LoginWriting replaced;
        if (login) replaced = subscriptions.AwaitLoginAnswer(request);
        const bool sent = WriteOrQueue(pSession, request, timeoutMs, timeoutCallback, filed);
        if (login && !sent) subscriptions.LoginNotWritten(replaced);
        return sent;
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
    unsigned int kind = 0;
    if (!IsAPIInitialised() || session == 0 || !PumpMessage::ReadKind(message, kind)) return;
    Session* pSession = Session::FromHandle(session);
    // Lets the requestor's trampolines tell which session a callback is for.
    Session::DispatchScope scope(session);
    try {
        switch (kind) {
        case PumpMessage::KindConnected:
            pSession->m_pRequests->RemoveAllRequests();
            ReportStatus(pSession, SessionStatusConnected);
            break;
        case PumpMessage::KindDisconnected: {
            QXSessionStatusType status;
            if (PumpMessage::ReadDisconnected(message, status)) ReportStatus(pSession, status);
            break;
        }
        case PumpMessage::KindPacket: {
            PumpMessage::Packet packet;
            if (PumpMessage::ReadPacket(message, packet)) DispatchPacket(pSession, packet);
            break;
        }
        case PumpMessage::KindTimeout: {
            PumpMessage::Timeout timeout;
            if (PumpMessage::ReadTimeout(message, timeout)) DispatchTimeout(pSession, timeout);
            break;
        }
        default:
            break;
        }
    } catch (...) {
        // A callback that throws costs its own message only.
    }
}
