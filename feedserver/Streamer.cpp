/*
 * A stream listener and a requestor in one object. Trade and quote updates go to the process-wide
 * Subscriptions table. The newest Streamer is published in s_pInstance.
 */
#include "Streamer.h"

#include "APISession.h"
#include "Subscriptions.h"

Streamer* Streamer::s_pInstance = nullptr;

Streamer::Streamer(const APISession& session, unsigned int filingWaitMs)
    : QuorvexStreamListener(session.m_session, false), Requestor(session, filingWaitMs) {
    s_pInstance = this;
}

Streamer::~Streamer() {
    // The pointer is cleared only if it still points here, so a newer Streamer stays registered.
    if (s_pInstance == this) s_pInstance = nullptr;
    StopStreamUpdates();  // no update reaches this object while its parts go
}

void Streamer::OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE* update) {
    Subscriptions::GetInstance()->ProcessTrade(update);
}

void Streamer::OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE* update) {
    Subscriptions::GetInstance()->ProcessQuote(update);
}

void Streamer::OnQXStreamTopMarketMoversUpdate(_QXMARKET_MOVERS_STREAM_UPDATE*) {}
