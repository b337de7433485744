// Which HTTP streaming clients want which symbol texts. Each trade or quote
// update becomes one text line, written to every client stream of its
// symbol on the library's receiving thread; a client whose write fails is
// marked dead and its connection thread, waiting in SubscribeAndWait, is
// woken to remove it and unsubscribe.
//
// Writes are bounded by the client's socket (see ClientSocket::BoundWrites),
// so a client that stops reading costs the others at most one bound; it is
// then dead and skipped. A client that goes away while its symbols are quiet
// is noticed by its own connection thread, which looks at the connection
// every check period.
#ifndef QUORVEX_FEED_SUBSCRIPTIONS_H
#define QUORVEX_FEED_SUBSCRIPTIONS_H

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <condition_variable>
#include <mutex>

#include "QuorvexServerAPI.h"

class Subscriptions {
public:
    // Tells whether the client behind a stream has gone away; must not block.
    typedef std::function<bool()> GoneCheck;

    static Subscriptions* GetInstance();
    static void DeleteInstance();

    Subscriptions();
    ~Subscriptions();
    Subscriptions(const Subscriptions&) = delete;
    Subscriptions& operator=(const Subscriptions&) = delete;

    void ProcessTrade(_QXQUOTESTREAM_TRADE_UPDATE* update);
    void ProcessQuote(_QXQUOTESTREAM_QUOTE_UPDATE* update);
    void ProcessFormattedMessage(const std::string& symbol, const char* line);

    // Files `stream` under each symbol text and blocks until a write to it
    // has failed; then removes it everywhere. With a gone check, the client
    // is also looked at every `checkPeriodMs` and counts as dead once it has
    // gone. Returns at once when the table is stopping.
    void SubscribeAndWait(const std::vector<std::string>& symbols, std::ostream* stream);
    void SubscribeAndWait(const std::vector<std::string>& symbols, std::ostream* stream, const GoneCheck& gone,
                          unsigned int checkPeriodMs);

    // Shut-down: every waiter returns (its stream is no longer written) and
    // later calls return at once.
    void Stop();

    // The stream lines (exposed for the tests).
    static std::string FormatTrade(const _QXQUOTESTREAM_TRADE_UPDATE& update);
    static std::string FormatQuote(const _QXQUOTESTREAM_QUOTE_UPDATE& update);

private:
    struct StreamWait {
        std::condition_variable* condition;  // owned by the SubscribeAndWait call that filed it
        bool dead;
    };
    // A stream in a symbol's list, with its entry in m_mapStreamWaits (map
    // entries stay where they are until erased), so that writing a line
    // needs no look-up per stream.
    struct FiledStream {
        std::ostream* stream;
        StreamWait* wait;
    };

    void RemoveStreamLocked(std::ostream* stream);

    static Subscriptions* s_pInstance;

    std::map<std::string, std::vector<FiledStream>> m_mapSymbolStreams;
    std::map<std::ostream*, StreamWait> m_mapStreamWaits;
    std::mutex m_mutex;  // guards both maps, every dead flag and m_bStopping
    bool m_bStopping;
};

#endif
