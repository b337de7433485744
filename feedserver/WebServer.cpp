/*
 * Serves each HTTP request with the help file, one library request or a quote stream, all on the
 * connection's own thread. A request path is split at "?", its query parsed into pairs and checked
 * against the widths the library takes; then it is sent through the Requestor instance, but only
 * while APISession reports a login. AwaitAnswer then blocks on the Queue under the returned
 * request number and writes the answer or an error line. A stream is subscribed through the
 * Streamer instance and held in the Subscriptions table until its client goes, then withdrawn.
 * Start runs the accept loop on its own thread, and Stop releases the Queue and Subscriptions
 * waiters before clearing and joining it.
 */
#include "WebServer.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "APISession.h"
#include "ClientSocket.h"
#include "ErrorLines.h"
#include "FeedLog.h"
#include "Helper.h"
#include "Queue.h"
#include "Requestor.h"
#include "Streamer.h"
#include "Subscriptions.h"

namespace {

// Query keys to values; a key named twice keeps whatever Helper::SplitHttpQuery leaves.
typedef std::map<std::string, std::string> QueryPairs;

const char kHelpFile[] = "help.htm";
// Start polls every kStartPollMs up to this bound, so at most 1000 polls before its last check.
const unsigned int kStartWaitMs = 5000;
const unsigned int kStartPollMs = 5;

// The widths the library sends query numbers in: counts of symbols and
// fields and field ids as 16-bit numbers, the history type and the intraday
// minutes as one byte.
const long kMostCount = 0xFFFF;
const long kMostFieldId = 0xFFFF;
const long kMostByte = 0xFF;
// The longest list key that the library builds a request for.
const std::size_t kMostListKeyUnits = 199;

// Splits at every "+", keeping empty pieces.
std::vector<std::string> SplitAtPlus(const std::string& text) {
    // The result always holds at least one piece: "" gives {""}, and "A++B" gives {"A","","B"}, so
    // an empty piece reaches the parsers that follow.
    std::vector<std::string> pieces;
    std::string::size_type begin = 0;
    while (true) {
        const std::string::size_type plus = text.find('+', begin);
        // Without a further "+", the piece runs to the end of the text.
        pieces.push_back(text.substr(begin, plus == std::string::npos ? std::string::npos : plus - begin));
        if (plus == std::string::npos) return pieces;
        begin = plus + 1;
    }
}

// The first three symbol texts joined by ",", then "..." after the third.
std::string SymbolList(const std::vector<std::string>& texts) {
    std::string list;
    // With exactly three texts the "..." is added too: {"A","B","C"} gives "A,B,C...", as does
    // {"A","B","C","D"}.
    for (std::size_t i = 0; i < texts.size() && i < 3; ++i) {
        if (!list.empty()) list += ",";
        list += texts[i];
        if (i == 2) list += "...";
    }
    return list;
}

bool Has(const QueryPairs& pairs, const char* key) { return pairs.find(key) != pairs.end(); }

// Counts are cast to unsigned short when sent, so 65536 would wrap to 0; anything above kMostCount
// is refused first.
bool FitsCount(std::size_t count) { return count <= static_cast<std::size_t>(kMostCount); }

// The vector owns the symbols, whose data() is passed to the library; it must stay alive until the
// send call returns.
std::vector<_QXSYMBOL> ToSymbols(const std::vector<std::string>& texts) {
    std::vector<_QXSYMBOL> symbols;
    symbols.reserve(texts.size());
    for (const std::string& text : texts) symbols.push_back(Helper::StringToSymbol(text));
    return symbols;
}

// The texts that the updates of the symbols are matched by, whatever form
// the client wrote them in ("$X" and "INDEX:X" alike, an option's blanks as
// "-"): a stream filed under the client's own text would get no line.
std::vector<std::string> StreamKeys(const std::vector<_QXSYMBOL>& symbols) {
    std::vector<std::string> keys;
    keys.reserve(symbols.size());
    for (const _QXSYMBOL& symbol : symbols) keys.push_back(Helper::StreamKey(Helper::StreamedSymbol(symbol)));
    return keys;
}

}  // namespace

// Only the connection limit is set; the silent time limit and the request limits keep their
// defaults.
WebServer::WebServer(const FeedTimings& timings, unsigned int maxConnections)
    : server_http_streaming(kDefaultRequestTimeLimit, HttpRequestLimits(),
                            HttpConnectionLimits{maxConnections, HttpConnectionLimits().silentTimeLimit}),
      m_timings(timings),
      m_bStartFailed(false) {}

WebServer::~WebServer() {
    // Stop joins the accept thread when it is called; here the thread is only let go. The base
    // destructor then clears the listener and every connection.
    m_thread.detach();
}

bool WebServer::HelpFileFound() {
    return std::ifstream(kHelpFile).is_open();
}

bool WebServer::Start() {
    try {
        // Reset so that a failure left from an earlier Start does not end this wait.
        m_bStartFailed = false;
        m_thread = boost::thread(&WebServer::Thread, this);
    } catch (const std::exception& e) {
        WriteConsoleText(std::string(e.what()) + "\n");
        // Thrown when the thread cannot be created; nothing listens, so Stop has no thread to
        // join.
        return false;
    }
    // Listening happens on the accept thread: report only once it listens.
    for (unsigned int waited = 0; waited < kStartWaitMs; waited += kStartPollMs) {
        // The loop ends on whichever comes first: the server listening, or Thread setting the flag
        // after start() threw.
        if (is_running()) return true;
        if (m_bStartFailed) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStartPollMs));
    }
    // After kStartWaitMs of neither, the answer is whatever is_running() says at that moment.
    return is_running();
}

void WebServer::Thread() {
    try {
        // Blocks for as long as the accept loop runs, so it returns only once clear() has been
        // called or listening failed.
        start();
    } catch (const std::exception& e) {
        std::cerr << "QuorvexFeedHttpServer: cannot serve HTTP: " << e.what() << std::endl;
        // Read by Start's polling loop on the other thread, which is why the flag is atomic.
        m_bStartFailed = true;
    }
}

void WebServer::Stop() {
    // Waiting connections are released first: clear() waits for their
    // threads, and nothing else would end a quiet stream or a lost request.
    Queue::GetInstance()->Stop();
    Subscriptions::GetInstance()->Stop();
    try {
        // clear() ends start() on the accept thread, so the join that follows can return.
        clear();
        if (m_thread.joinable()) m_thread.join();
    } catch (const std::exception& e) {
        WriteConsoleText(std::string(e.what()) + "\n");
    }
}

std::ostream& WebServer::HandleInvalidRequest(std::ostream& out) const {
    // Flushed at once, since the connection may close as soon as on_request returns.
    out << ErrorLines::kInvalidRequest << std::flush;
    return out;
}

std::ostream& WebServer::HandleInvalidState(std::ostream& out) const {
    out << ErrorLines::kNotConnected << std::flush;
    return out;
}

void WebServer::WriteHelpFile(std::ostream& out) const {
    std::ifstream file(kHelpFile);
    if (!file.is_open()) return;
    std::string line;
    while (std::getline(file, line)) out << line;
    out.flush();
}

void WebServer::AwaitAnswer(unsigned long long request, std::ostream& out, unsigned int timeoutMs) const {
    // The answer is formatted on a library thread and written here: a client
    // that does not take it holds up its own connection only, and that for a
    // bounded time.
    ClientSocket(out).BoundWrites(m_timings.clientWriteBoundMs);
    std::string answer;
    // The wait runs past the request's own timeout by waitMarginMs. The answer text is moved into
    // `answer` only when the result is WaitAnswered.
    switch (Queue::GetInstance()->Wait(request, answer, timeoutMs + m_timings.waitMarginMs)) {
        case Queue::WaitAnswered:
            out.write(answer.data(), static_cast<std::streamsize>(answer.size()));
            out.flush();
            break;
        case Queue::WaitGaveUp: out << ErrorLines::kTimeout << std::flush; break;
        case Queue::WaitServiceLost: HandleInvalidState(out); break;
        // The server is stopping: nothing more is written, and the connection closes.
        case Queue::WaitStopped: break;
    }
}

void WebServer::on_request(const incoming_things& incoming, std::ostream& out) {
    const std::string& path = incoming.path;
    if (path == "/" || path == "/help.htm") {
        WriteHelpFile(out);
        return;
    }
    const std::string::size_type mark = path.find('?');
    if (mark == std::string::npos) {
        HandleInvalidRequest(out);
        return;
    }
    // Applies to any number formatted onto `out` from here on, stream lines included, which get
    // six decimals.
    out << std::fixed << std::setprecision(6);
    const std::string operation = path.substr(0, mark);
    if (operation != "/quoteData" && operation != "/barData" && operation != "/tickData" &&
        operation != "/quoteStream" && operation != "/optionChain") {
        HandleInvalidRequest(out);
        return;
    }
    QueryPairs query;
    if (!Helper::SplitHttpQuery(path.substr(mark + 1), query) || !Has(query, "symbol")) {
        HandleInvalidRequest(out);
        return;
    }
    // The key was found above, so operator[] adds no entry here.
    const std::string& symbol = query["symbol"];
    // Not logged in: the service would answer nothing, so nothing is sent.
    Requestor* requestor = APISession::IsLoggedIn() ? Requestor::s_pInstance : nullptr;

    if (operation == "/quoteData") {
        if (!Has(query, "field")) {
            HandleInvalidRequest(out);
            return;
        }
        const std::vector<std::string> texts = SplitAtPlus(symbol);
        const std::vector<std::string> fieldTexts = SplitAtPlus(query["field"]);
        // texts and fieldTexts are never empty, since each holds at least one piece. Each count
        // must fit the 16-bit count it is sent as.
        if (texts.empty() || fieldTexts.empty() || !FitsCount(texts.size()) || !FitsCount(fieldTexts.size())) {
            HandleInvalidRequest(out);
            return;
        }
        std::vector<QXQuoteFieldType> fields;
        for (const std::string& text : fieldTexts) {
            long field;
            // Each field id must read as a number from 0 to 65535; one bad id refuses the whole
            // request.
            if (!Helper::ReadNumber(text, 0, kMostFieldId, field)) {
                HandleInvalidRequest(out);
                return;
            }
            fields.push_back(static_cast<QXQuoteFieldType>(field));
        }
        std::vector<_QXSYMBOL> symbols = ToSymbols(texts);
        const unsigned long long request =
            requestor == nullptr
                ? 0
                : requestor->SendQXQuoteDbRequest(symbols.data(), static_cast<unsigned short>(symbols.size()),
                                                  fields.data(), static_cast<unsigned short>(fields.size()),
                                                  m_timings.snapshotTimeoutMs);
        // Zero means either no login or a request the library did not take.
        if (request == 0) {
            HandleInvalidState(out);
            return;
        }
        (LogLine() << "[outgoing] (" << request << "): Requesting QuoteDb data: symbols=" << texts.size() << "("
                   << SymbolList(texts) << ") fields=" << fields.size() << "\n")
            .Write();
        AwaitAnswer(request, out, m_timings.snapshotTimeoutMs);
    } else if (operation == "/barData") {
        if (!Has(query, "historyType") || !Has(query, "beginTime") || !Has(query, "endTime")) {
            HandleInvalidRequest(out);
            return;
        }
        long historyType = 0, minutes = 0;
        _QXTIME begin, end;
        // intradayMinutes is required only when historyType is 0, but it is checked whenever it is
        // present. With historyType=2 and no intradayMinutes, minutes is sent as 0; with
        // historyType=0 and none, the request is refused.
        if (!Helper::ReadNumber(query["historyType"], 0, kMostByte, historyType) ||
            (historyType == 0 && !Has(query, "intradayMinutes")) ||
            (Has(query, "intradayMinutes") && !Helper::ReadNumber(query["intradayMinutes"], 0, kMostByte, minutes)) ||
            !Helper::StringToQXTime(query["beginTime"], begin) || !Helper::StringToQXTime(query["endTime"], end)) {
            HandleInvalidRequest(out);
            return;
        }
        const unsigned long long request =
            requestor == nullptr
                ? 0
                : requestor->SendQXBarHistoryDbRequest(Helper::StringToSymbol(symbol),
                                                       static_cast<QXBarHistoryType>(historyType),
                                                       static_cast<unsigned char>(minutes), begin, end,
                                                       m_timings.historyTimeoutMs);
        if (request == 0) {
            HandleInvalidState(out);
            return;
        }
        (LogLine() << "[outgoing] (" << request << "): Requesting bar data: symbol=" << symbol << " range="
                   << query["beginTime"] << "-" << query["endTime"] << "\n")
            .Write();
        AwaitAnswer(request, out, m_timings.historyTimeoutMs);
    } else if (operation == "/tickData") {
        if (!Has(query, "trades") || !Has(query, "quotes") || !Has(query, "beginTime") || !Has(query, "endTime")) {
            HandleInvalidRequest(out);
            return;
        }
        // Any number selects (not 0) or leaves out (0) trades or quotes.
        long trades = 0, quotes = 0;
        _QXTIME begin, end;
        // The full long range is accepted; only zero or not zero matters.
        if (!Helper::ReadNumber(query["trades"], LONG_MIN, LONG_MAX, trades) ||
            !Helper::ReadNumber(query["quotes"], LONG_MIN, LONG_MAX, quotes) ||
            !Helper::StringToQXTime(query["beginTime"], begin) || !Helper::StringToQXTime(query["endTime"], end)) {
            HandleInvalidRequest(out);
            return;
        }
        const unsigned long long request =
            requestor == nullptr
                ? 0
                : requestor->SendQXTickHistoryDbRequest(Helper::StringToSymbol(symbol), trades != 0, quotes != 0,
                                                        begin, end, m_timings.historyTimeoutMs);
        if (request == 0) {
            HandleInvalidState(out);
            return;
        }
        (LogLine() << "[outgoing] (" << request << "): Requesting tick data: symbol=" << symbol << " range="
                   << query["beginTime"] << "-" << query["endTime"] << "\n")
            .Write();
        AwaitAnswer(request, out, m_timings.historyTimeoutMs);
    } else if (operation == "/optionChain") {
        // size() counts the symbol's bytes, not the 16-bit units ConvertString produces.
        if (symbol.size() > kMostListKeyUnits) {
            HandleInvalidRequest(out);
            return;
        }
        const std::vector<unsigned short> key = Helper::ConvertString(symbol);
        const unsigned long long request =
            requestor == nullptr ? 0
                                 : requestor->SendQXConstituentListRequest(ConstituentListOptionChain, key.data(),
                                                                           m_timings.snapshotTimeoutMs);
        if (request == 0) {
            HandleInvalidState(out);
            return;
        }
        (LogLine() << "[outgoing] (" << request << "): Requesting option chain: symbol=" << symbol << "\n").Write();
        AwaitAnswer(request, out, m_timings.snapshotTimeoutMs);
    } else {
        // Only "/quoteStream" reaches here, since every other path was refused above.
        Stream(out, symbol);
    }
}

void WebServer::Stream(std::ostream& out, const std::string& symbolText) const {
    const std::vector<std::string> texts = SplitAtPlus(symbolText);
    if (texts.empty() || !FitsCount(texts.size())) {
        HandleInvalidRequest(out);
        return;
    }
    std::vector<_QXSYMBOL> symbols = ToSymbols(texts);
    // Safe to narrow: FitsCount has already held the count to 65535.
    const unsigned short count = static_cast<unsigned short>(symbols.size());
    // Streams go through the Streamer instance, not the Requestor one the snapshot requests use.
    Requestor* requestor = APISession::IsLoggedIn() ? Streamer::s_pInstance : nullptr;
    const unsigned long long request =
        requestor == nullptr
            ? 0
            : requestor->SendQXQuoteStreamRequest(symbols.data(), count, StreamRequestSubscribe,
                                                  m_timings.snapshotTimeoutMs);
    if (request == 0) {
        // A subscription that could not be sent is still counted by the
        // library (and renewed at its next login) and by the listener
        // filter; no client will ever withdraw it but this one. The
        // withdrawal updates both even when it cannot be sent either.
        if (requestor != nullptr)
            requestor->SendQXQuoteStreamRequest(symbols.data(), count, StreamRequestUnsubscribe,
                                                m_timings.snapshotTimeoutMs);
        HandleInvalidState(out);
        return;
    }
    const std::string list = SymbolList(texts);
    (LogLine() << "[outgoing] (" << request << "): Requesting Quote stream subscription: symbols=" << texts.size()
               << "(" << list << ")\n")
        .Write();

    // The socket and the lambdas that capture it by reference are used only within
    // SubscribeAndWait, so they must not be kept past it.
    const ClientSocket socket(out);
    socket.BoundWrites(m_timings.clientWriteBoundMs);
    Subscriptions::Client client;
    // Polled every checkPeriodMs while the stream waits; once it reports true, the wait ends.
    client.gone = [&socket] { return socket.PeerHasGone(); };
    client.checkPeriodMs = m_timings.clientCheckPeriodMs;
    client.bufferBytes = m_timings.streamBufferBytes;
    // Used to close the connection, the cut callback.
    client.cut = [&socket] { socket.Cut(); };
    // Blocks this connection's thread while lines are written to `out`. Stop's Subscriptions::Stop
    // is what releases a stream whose client stays.
    Subscriptions::GetInstance()->SubscribeAndWait(StreamKeys(symbols), &out, client);

    (LogLine() << "[outgoing] (" << request << "): Requesting Quote stream unsubscription: symbol=" << texts.size()
               << "(" << list << ")\n")
        .Write();
    // requestor is not null here, since a zero request returned earlier. The withdrawal is sent
    // however the wait ended.
    requestor->SendQXQuoteStreamRequest(symbols.data(), count, StreamRequestUnsubscribe, m_timings.snapshotTimeoutMs);
}
