// Which HTTP streaming clients want which symbol texts. Each trade or quote
// update becomes one text line on the library's receiving thread, built once
// and appended to the outgoing buffer of every client of its symbol: that
// thread never writes to a client and never waits for one. Each client's own
// connection thread, waiting in SubscribeAndWait, writes its buffer out.
//
// A client whose buffer would pass its bound (it does not take its lines as
// fast as they come) is dead, and so is one whose write fails (writes are
// bounded by the client's socket, see ClientSocket::BoundWrites): its
// connection thread removes it and returns, so that the router unsubscribes
// and the connection closes. A client that goes away while its symbols are
// quiet is noticed by its own connection thread, which looks at the
// connection every check period.
#ifndef QUORVEX_FEED_SUBSCRIPTIONS_H
#define QUORVEX_FEED_SUBSCRIPTIONS_H

#include <cstddef>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <condition_variable>
#include <mutex>

#include "FeedTimings.h"
#include "QuorvexServerAPI.h"

class Subscriptions {
public:
    // Tells whether the client behind a stream has gone away; must not block.
    typedef std::function<bool()> GoneCheck;

    // The client behind a stream, as far as the table deals with it.
    struct Client {
        GoneCheck gone;                 // looked at every checkPeriodMs (none: never)
        unsigned int checkPeriodMs = 0;
        // Most bytes of lines kept for it that its thread has not taken yet.
        std::size_t bufferBytes = FeedTimings::kDefaultStreamBufferBytes;
        // Ends its connection at once, so that a write under way fails (none:
        // the write ends by its own bound); called with the table locked,
        // must not block.
        std::function<void()> cut;
    };

    // Why SubscribeAndWait returned.
    enum StreamEnd {
        EndStopped,     // the table is stopping
        EndWriteFailed, // a write to the client failed
        EndOverflowed,  // the client's buffer would have passed its bound
        EndClientGone,  // the gone check found the client gone
    };

    static Subscriptions* GetInstance();
    static void DeleteInstance();

    Subscriptions();
    ~Subscriptions();
    Subscriptions(const Subscriptions&) = delete;
    Subscriptions& operator=(const Subscriptions&) = delete;

    void ProcessTrade(_QXQUOTESTREAM_TRADE_UPDATE* update);
    void ProcessQuote(_QXQUOTESTREAM_QUOTE_UPDATE* update);
    void ProcessFormattedMessage(const std::string& symbol, const char* line);

    // Files `stream` under each symbol text and writes the lines of those
    // symbols into it, on the calling thread, until the client is dead: its
    // buffer would pass its bound (it is then cut), a write failed, or its
    // gone check found it gone. Then removes it everywhere. Returns at once
    // when the table is stopping; lines not yet written are then dropped.
    StreamEnd SubscribeAndWait(const std::vector<std::string>& symbols, std::ostream* stream,
                               const Client& client);
    StreamEnd SubscribeAndWait(const std::vector<std::string>& symbols, std::ostream* stream);

    // Shut-down: every waiter returns (its stream is written no more once a
    // write under way has ended) and later calls return at once.
    void Stop();

    // The stream lines (exposed for the tests).
    static std::string FormatTrade(const _QXQUOTESTREAM_TRADE_UPDATE& update);
    static std::string FormatQuote(const _QXQUOTESTREAM_QUOTE_UPDATE& update);

private:
    struct StreamWait {
        std::condition_variable* condition;  // owned by the SubscribeAndWait call that filed it
        std::string pending;                 // lines its connection thread has not taken yet
        const Client* client;                // owned by the SubscribeAndWait call as well
        bool overflowed;                     // a line did not fit: the client is dead
    };
    // A stream in a symbol's list, with its entry in m_mapStreamWaits (map
    // entries stay where they are until erased), so that handing a line over
    // needs no look-up per stream.
    struct FiledStream {
        std::ostream* stream;
        StreamWait* wait;
    };

    void RemoveStreamLocked(std::ostream* stream);
    void ProcessLine(const std::string& symbol, const char* line, std::size_t length);
    static bool WriteOut(std::ostream& out, const std::string& bytes);

    static Subscriptions* s_pInstance;

    std::map<std::string, std::vector<FiledStream>> m_mapSymbolStreams;
    std::map<std::ostream*, StreamWait> m_mapStreamWaits;
    std::mutex m_mutex;  // guards both maps, every StreamWait and m_bStopping
    bool m_bStopping;
};

#endif
