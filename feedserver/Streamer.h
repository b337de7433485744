// The feed server's stream handler: a library stream listener (only the
// symbols in its filter reach it) and a request handler at once. The router
// sends stream subscriptions through its Requestor part, which also fills
// the listener's filter; each trade or quote update of those symbols is
// passed to the subscription table, on the session's receiving thread.
#ifndef QUORVEX_FEED_STREAMER_H
#define QUORVEX_FEED_STREAMER_H

#include "QuorvexServerAPI.h"
#include "Requestor.h"

class APISession;

class Streamer : public QuorvexStreamListener, public Requestor {
public:
    explicit Streamer(const APISession& session, unsigned int filingWaitMs = Requestor::kDefaultFilingWaitMs);
    ~Streamer() override;

    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE* update) override;
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE* update) override;
    void OnQXStreamTopMarketMoversUpdate(_QXMARKET_MOVERS_STREAM_UPDATE* update) override;

    static Streamer* s_pInstance;
};

#endif
