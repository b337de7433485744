// The feed server's request handler: its response callbacks turn the
// library's records into comma-separated text lines and hand the text over
// to the waiting HTTP connection through the Queue, by the request handle;
// that connection's own thread writes it to the client. A time-out answers
// "0,TIMEOUT". Response callbacks run on the session's receiving thread, the
// time-out on its time-out thread; neither writes to a client nor waits.
#ifndef QUORVEX_FEED_REQUESTOR_H
#define QUORVEX_FEED_REQUESTOR_H

#include <ostream>

#include "QuorvexServerAPI.h"

class APISession;

class Requestor : public QuorvexServerRequestor {
public:
    // How long an answer that overtakes its connection thread (which files
    // right after sending) is kept for it.
    static const unsigned int kDefaultFilingWaitMs = 2000;

    explicit Requestor(const APISession& session, unsigned int filingWaitMs = kDefaultFilingWaitMs);
    ~Requestor() override;

    void OnQXBarHistoryDbResponse(unsigned long long request, QXBarHistoryResponseType type,
                                  _QXBARHISTORY_RESPONSE* response) override;
    void OnQXMarketMoversDbResponse(unsigned long long request, QXMarketMoversDbResponseType type,
                                    _QXMARKET_MOVERSDB_RESPONSE* response) override;
    void OnQXMarketMoversStreamResponse(unsigned long long request, QXStreamResponseType type,
                                        _QXMARKET_MOVERS_STREAM_RESPONSE* response) override;
    void OnQXQuoteDbResponse(unsigned long long request, QXQuoteDbResponseType type, _QXQUOTEDB_RESPONSE* responses,
                             unsigned int count) override;
    void OnQXQuoteStreamResponse(unsigned long long request, QXStreamResponseType type,
                                 _QXQUOTESTREAM_RESPONSE* response, unsigned int sizeInBytes) override;
    void OnQXRequestTimeout(unsigned long long request) override;
    void OnQXTickHistoryDbResponse(unsigned long long request, QXTickHistoryResponseType type,
                                   _QXTICKHISTORY_RESPONSE* response) override;
    void OnQXConstituentListResponse(unsigned long long request, _QXSYMBOL* symbols, unsigned int count) override;

    // The requestor through which the router sends: the last one built.
    static Requestor* s_pInstance;

    // The answer lines, written into `out` (exposed for the tests).
    static void WriteQuoteDbAnswer(std::ostream& out, _QXQUOTEDB_RESPONSE* responses, unsigned int count);
    static void WriteTickHistoryAnswer(std::ostream& out, _QXTICKHISTORY_RESPONSE* response);
    static void WriteBarHistoryAnswer(std::ostream& out, _QXBARHISTORY_RESPONSE* response);
    static void WriteOptionChainAnswer(std::ostream& out, const _QXSYMBOL* symbols, unsigned int count);

private:
    // Formats an answer and hands it over to the waiter of `request`.
    template <typename WriteAnswer>
    void Answer(unsigned long long request, WriteAnswer write) const;

    unsigned int m_nFilingWaitMs;
};

#endif
