// Which HTTP streaming clients want which symbol texts. Each trade or quote
// update becomes one text line on the library's receiving thread, built once
// and appended once to the log of its symbol, whatever the number of
// clients: that thread never writes to a client, never waits for one, never
// takes a lock that a client's thread takes for each line, and signals at
// most one thread per line. Each client's own connection thread, waiting in
// SubscribeAndWait, takes all the lines that are there from its own place in
// the logs of its symbols and writes them out; the table's own thread wakes
// the clients that sleep when lines come for them.
//
// A client that falls more than its bound behind in a log (it does not take
// its lines as fast as they come) is dead, and so is one whose write fails
// (writes are bounded by the client's socket, see ClientSocket::BoundWrites):
// its connection thread removes it and returns, so that the router
// unsubscribes and the connection closes. A client that goes away while its
// symbols are quiet is noticed by its own connection thread, which looks at
// the connection every check period.
#ifndef QUORVEX_FEED_SUBSCRIPTIONS_H
#define QUORVEX_FEED_SUBSCRIPTIONS_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "FeedTimings.h"
#include "QuorvexServerAPI.h"
#include "SymbolLog.h"

class Subscriptions {
public:
    // Tells whether the client behind a stream has gone away; must not block.
    typedef std::function<bool()> GoneCheck;

    // The client behind a stream, as far as the table deals with it.
    struct Client {
        GoneCheck gone;                 // looked at every checkPeriodMs (none: never)
        unsigned int checkPeriodMs = 0;
        // Most bytes of lines of one symbol that came for it and that its
        // thread has not taken yet (looked at each time its symbol's log has
        // taken in another 4 KiB).
        std::size_t bufferBytes = FeedTimings::kDefaultStreamBufferBytes;
        // Ends its connection at once, so that a write under way fails (none:
        // the write ends by its own bound); called on the table's own thread
        // with the symbol's client list locked, must not block.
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
    // symbols that come from now on into it, on the calling thread, until
    // the client is dead: it fell behind its bound (it is then cut), a write
    // failed, or its gone check found it gone. Each line is written once; the
    // lines of one symbol in the order they came, and those of different
    // symbols as well when one thread delivers them. Then removes it
    // everywhere. Returns at once when the table is stopping; lines not yet
    // written are then dropped.
    StreamEnd SubscribeAndWait(const std::vector<std::string>& symbols, std::ostream* stream,
                               const Client& client);
    StreamEnd SubscribeAndWait(const std::vector<std::string>& symbols, std::ostream* stream);

    // Shut-down: every waiter returns (its stream is written no more once a
    // write under way has ended) and later calls return at once.
    void Stop();

    // The stream lines (exposed for the tests).
    static std::string FormatTrade(const _QXQUOTESTREAM_TRADE_UPDATE& update);
    static std::string FormatQuote(const _QXQUOTESTREAM_QUOTE_UPDATE& update);

    // Threads that the delivering calls have signalled so far (for the
    // tests): at most one per line, however many clients sleep.
    unsigned long long DeliverySignals() const { return m_nDeliverySignals.load(); }

private:
    struct Reader;

    void ProcessLine(const std::string& symbol, const char* line, std::size_t length);
    void Hand(const std::shared_ptr<SymbolLog>& log, unsigned int work);
    void DoTheLogsWork();
    StreamEnd Serve(Reader& reader, std::ostream& out);
    void Take(Reader& reader, std::string& batch);
    void RemoveReader(Reader& reader, std::ostream* stream);
    static bool WriteOut(std::ostream& out, const std::string& bytes);

    static Subscriptions* s_pInstance;

    std::map<std::string, std::shared_ptr<SymbolLog>> m_mapSymbolLogs;  // logs with at least one client
    std::map<std::ostream*, Reader*> m_mapReaders;  // one per SubscribeAndWait call
    std::mutex m_mutex;  // guards both maps and the appends; taken before any log's lock
    std::atomic<bool> m_bStopping;
    LineNumbers m_lineNumbers;
    std::atomic<unsigned long long> m_nDeliverySignals;

    // The logs whose appends left work to the table's own thread, each once;
    // the work itself is in each log's handedWork.
    std::mutex m_workMutex;  // guards the three below and the logs' handedWork
    std::condition_variable m_workCondition;
    std::vector<std::shared_ptr<SymbolLog>> m_vecWork;
    bool m_bWorkerWaiting;
    bool m_bWorkerStopping;
    std::thread m_worker;
};

#endif
