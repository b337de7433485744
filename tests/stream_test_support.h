// Small fixtures for the stream tests: wire symbols and records built from
// their parts, and the quote stream requests a session has filed.
#ifndef QUORVEX_TESTS_STREAM_TEST_SUPPORT_H
#define QUORVEX_TESTS_STREAM_TEST_SUPPORT_H

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "Helpers.h"
#include "QuorvexServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "RivuzoVavev.h"
#include "Session.h"
#include "SimService.h"
#include "WireFormat.h"
#include "watchdog.h"

namespace streamtest {

// Text bytes (NUL-padded, at most 11) and the three code bytes.
inline RivuzoVavev::_SYMBOL Wire(const std::string& text, unsigned char type, unsigned char exchange,
                                 unsigned char country) {
    RivuzoVavev::_SYMBOL wire;
    std::memset(&wire, 0, sizeof wire);
    std::memcpy(wire.symbol, text.data(), text.size() < 11 ? text.size() : 11);
    wire.symbolType = type;
    wire.exchangeType = exchange;
    wire.countryType = country;
    return wire;
}

// Text bytes as many as the symbol field holds (an option's packed code
// fills it), and the three code bytes.
inline RivuzoVavev::_SYMBOL WireSymbol(const std::string& text, unsigned char type, unsigned char exchange,
                                       unsigned char country) {
    RivuzoVavev::_SYMBOL wire;
    std::memset(&wire, 0, sizeof wire);
    std::memcpy(wire.symbol, text.data(), text.size() < sizeof wire.symbol ? text.size() : sizeof wire.symbol);
    wire.symbolType = type;
    wire.exchangeType = exchange;
    wire.countryType = country;
    return wire;
}

inline bool SameSymbol(const RivuzoVavev::_SYMBOL& a, const RivuzoVavev::_SYMBOL& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// All 14 bytes given.
inline RivuzoVavev::_SYMBOL WireBytes(const std::vector<unsigned char>& bytes) {
    RivuzoVavev::_SYMBOL wire;
    std::memset(&wire, 0, sizeof wire);
    std::memcpy(&wire, bytes.data(), bytes.size() < sizeof wire ? bytes.size() : sizeof wire);
    return wire;
}

inline std::vector<unsigned char> BytesOf(const RivuzoVavev::_SYMBOL& wire) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&wire);
    return std::vector<unsigned char>(p, p + sizeof wire);
}

inline _QXSYMBOL Record(const std::string& text, unsigned char type = 'S', unsigned char exchange = 'N',
                        unsigned char country = 'U') {
    _QXSYMBOL symbol;
    std::memset(&symbol, 0, sizeof symbol);
    for (std::size_t i = 0; i < text.size() && i < 30; ++i) symbol.symbol[i] = static_cast<unsigned char>(text[i]);
    symbol.symbolType = type;
    symbol.exchangeType = exchange;
    symbol.countryType = country;
    return symbol;
}

inline std::string TextOf(const _QXSYMBOL& symbol) {
    std::string text;
    for (std::size_t i = 0; i < 30 && symbol.symbol[i] != 0; ++i) text += static_cast<char>(symbol.symbol[i]);
    return text;
}

inline _QXSTREAM_UPDATE TradeUpdate(const _QXSYMBOL& symbol, unsigned int size = 0) {
    _QXSTREAM_UPDATE update;
    std::memset(&update, 0, sizeof update);
    update.updateType = StreamUpdateTrade;
    update.update.trade.symbol = symbol;
    update.update.trade.lastSize = size;
    return update;
}

inline _QXSTREAM_UPDATE QuoteUpdate(const _QXSYMBOL& symbol, unsigned int bidSize = 0) {
    _QXSTREAM_UPDATE update;
    std::memset(&update, 0, sizeof update);
    update.updateType = StreamUpdateQuote;
    update.update.quote.symbol = symbol;
    update.update.quote.bidSize = bidSize;
    return update;
}

inline _QXSTREAM_UPDATE MoversUpdate(const _QXSYMBOL& symbol) {
    _QXSTREAM_UPDATE update;
    std::memset(&update, 0, sizeof update);
    update.updateType = StreamUpdateMarketMovers;
    update.update.marketMovers.symbol = symbol;
    return update;
}

// A filed quote stream request, read back from its payload.
struct FiledStreamRequest {
    unsigned long long id;
    unsigned int type;
    std::vector<RivuzoVavev::_SYMBOL> symbols;
    int timeoutMs;
    bool hasCallback;
};

// The quote stream requests filed under the ids [first, session's next id).
inline std::vector<FiledStreamRequest> FiledQuoteStreamRequests(Session& session, unsigned long long first) {
    namespace f = QuorvexProtocol::QuoteStreamRequest;
    std::vector<FiledStreamRequest> out;
    for (unsigned long long id = first; id < session.m_nNextRequestId; ++id) {
        Request request;
        if (!session.m_pRequests->GetRequest(id, request)) continue;
        if (request.m_packetId != QuorvexProtocol::PacketQuoteStreamRequest) continue;
        const std::vector<unsigned char>& p = request.m_vecPayload;
        FiledStreamRequest filed;
        filed.id = id;
        filed.type = p[f::kTypeOffset];
        const unsigned int count = QuorvexProtocol::GetU16(&p[f::kCountOffset]);
        filed.symbols.resize(count);
        std::memcpy(filed.symbols.data(), &p[f::kSymbolsOffset], count * sizeof(RivuzoVavev::_SYMBOL));
        filed.timeoutMs = request.m_nTimeoutMs;
        filed.hasCallback = request.m_pResponseCallback != nullptr;
        out.push_back(filed);
    }
    return out;
}

// An API user id of 16 bytes first, first + step, ...; each test file takes
// its own.
inline _QXGUID ApiUserId(unsigned char first, unsigned char step) {
    _QXGUID id;
    for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<unsigned char>(first + step * i);
    return id;
}

// A simulated service for `apiUserId` that pushes no server time, so a test
// sees only the traffic it causes.
inline sim::SimConfig ServiceConfig(const _QXGUID& apiUserId) {
    sim::SimConfig config;
    config.apiUserId = apiUserId;
    config.serverTimeIntervalMs = 0;
    return config;
}

// Login answers the client has read (each test program has its own count).
// A subscription sent after the service took the login but before the
// client read its answer would be sent again by the renewal and counted
// twice by the service.
inline std::atomic<unsigned int> g_nLoginAnswers{0};

inline void CountLoginAnswer(unsigned long long, unsigned long long, _QXLOGIN_RESPONSE*) { ++g_nLoginAnswers; }

// A session status callback that logs in as "demo" at every status 3, as a
// client does; nothing else.
inline void LoginAtEveryConnect(unsigned long long session, QXSessionStatusType status) {
    if (status != SessionStatusConnected) return;
    const unsigned short demo[] = {'d', 'e', 'm', 'o', 0};
    QXSendRequest(session, QXCreateLoginRequest(session, demo, demo, &CountLoginAnswer), 30000, nullptr);
}

// Starts `session` against the service at `address` as `apiUserId` and waits
// (bounded) for its login answer, so that it has its new key before it
// subscribes. False when the start fails or no answer comes.
inline bool InitLoggedIn(unsigned long long session, const std::string& address, const _QXGUID& apiUserId,
                         bool queued = false, QXSessionStatusCallback status = &LoginAtEveryConnect) {
    _QXGUID id = apiUserId;
    QXSetAPIUserId(session, &id);
    const unsigned int answers = g_nLoginAnswers;
    if (!QXInitSession(session, address.c_str(), "", 443, status, queued)) return false;
    return harness::WaitUntil([answers] { return g_nLoginAnswers > answers; });
}

}  // namespace streamtest

#endif
