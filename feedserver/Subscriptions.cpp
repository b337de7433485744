#include "Subscriptions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <tuple>

#include <chrono>

#include "Helper.h"

Subscriptions* Subscriptions::s_pInstance = nullptr;

namespace {

const std::size_t kLineBufferSize = 512;
// Room for lines that a client's thread keeps between writes.
const std::size_t kKeptBatchBytes = 64 * 1024;

char ExchangeChar(unsigned int code) { return code == 0 ? '0' : static_cast<char>(code); }

}  // namespace

Subscriptions* Subscriptions::GetInstance() {
    if (s_pInstance == nullptr) s_pInstance = new Subscriptions();
    return s_pInstance;
}

void Subscriptions::DeleteInstance() {
    delete s_pInstance;
    s_pInstance = nullptr;
}

// One SubscribeAndWait call: a client and its places in the logs of its
// symbols. Lives on its connection thread's stack.
struct Subscriptions::Reader : SymbolLog::Reader {
    struct Filed {
        Filed(const std::string& text, const std::shared_ptr<SymbolLog>& symbolLog, Reader& reader,
              std::size_t bound)
            : symbol(text), log(symbolLog), cursor(reader, bound) {}
        std::string symbol;
        std::shared_ptr<SymbolLog> log;
        SymbolLog::Cursor cursor;
    };

    explicit Reader(const Client& c) : client(c) {}

    void Wake() override {
        std::lock_guard<std::mutex> lock(mutex);
        signalled = true;
        condition.notify_one();
    }
    void FellBehind() override {
        // It does not keep up: dead, and a write that holds its thread is ended.
        if (!overflowed.exchange(true) && client.cut) client.cut();
        Wake();
    }

    const Client& client;
    std::deque<Filed> filed;  // its cursors stay where they are while filed
    std::vector<SymbolLog::Taken> taken;  // room for a client of several symbols
    // Its lines of one take, by number: number, symbol, offset, length.
    std::vector<std::tuple<std::uint64_t, std::size_t, std::size_t, std::size_t>> lines;
    std::mutex mutex;  // guards signalled
    std::condition_variable condition;
    bool signalled = false;
    std::atomic<bool> overflowed{false};
};

Subscriptions::Subscriptions()
    : m_bStopping(false), m_nDeliverySignals(0), m_bWorkerWaiting(false), m_bWorkerStopping(false) {
    m_worker = std::thread(&Subscriptions::DoTheLogsWork, this);
}

Subscriptions::~Subscriptions() {
    {
        std::lock_guard<std::mutex> lock(m_workMutex);
        m_bWorkerStopping = true;
    }
    m_workCondition.notify_one();
    m_worker.join();
}

namespace {

typedef char LineBuffer[kLineBufferSize];

// The lines are cut at the buffer, as sprintf into it would overrun it.
std::size_t LineLength(int written) {
    if (written < 0) return 0;
    return std::min(static_cast<std::size_t>(written), kLineBufferSize - 1);
}

std::size_t FormatTradeLine(const _QXQUOTESTREAM_TRADE_UPDATE& u, const std::string& symbol, LineBuffer& line) {
    const _QXTIME& t = u.dateTime;
    return LineLength(std::snprintf(line, sizeof line, "T,%s,%u,%u,%u,%u,%u,%c,%f,%u,%04u%02u%02u%02u%02u%02u%03u\n",
                                    symbol.c_str(), u.flags, u.tradeConditions[0], u.tradeConditions[1],
                                    u.tradeConditions[2], u.tradeConditions[3], ExchangeChar(u.lastExchange),
                                    u.lastPrice.price, u.lastSize, t.year, t.month, t.day, t.hour, t.minute, t.second,
                                    t.milliseconds));
}

std::size_t FormatQuoteLine(const _QXQUOTESTREAM_QUOTE_UPDATE& u, const std::string& symbol, LineBuffer& line) {
    const _QXTIME& t = u.dateTime;
    return LineLength(std::snprintf(line, sizeof line, "Q,%s,%u,%c,%c,%f,%f,%u,%u,%04u%02u%02u%02u%02u%02u%03u\n",
                                    symbol.c_str(), u.quoteCondition, ExchangeChar(u.bidExchange),
                                    ExchangeChar(u.askExchange), u.bidPrice.price, u.askPrice.price, u.bidSize,
                                    u.askSize, t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds));
}

}  // namespace

std::string Subscriptions::FormatTrade(const _QXQUOTESTREAM_TRADE_UPDATE& update) {
    LineBuffer line;
    return std::string(line, FormatTradeLine(update, Helper::SymbolToString(update.symbol), line));
}

std::string Subscriptions::FormatQuote(const _QXQUOTESTREAM_QUOTE_UPDATE& update) {
    LineBuffer line;
    return std::string(line, FormatQuoteLine(update, Helper::SymbolToString(update.symbol), line));
}

void Subscriptions::ProcessTrade(_QXQUOTESTREAM_TRADE_UPDATE* update) {
    if (update == nullptr) return;
    _QXQUOTESTREAM_TRADE_UPDATE copy;
    std::memcpy(&copy, update, sizeof copy);
    const std::string symbol = Helper::StreamKey(copy.symbol);
    LineBuffer line;
    ProcessLine(symbol, line, FormatTradeLine(copy, symbol, line));
}

void Subscriptions::ProcessQuote(_QXQUOTESTREAM_QUOTE_UPDATE* update) {
    if (update == nullptr) return;
    _QXQUOTESTREAM_QUOTE_UPDATE copy;
    std::memcpy(&copy, update, sizeof copy);
    const std::string symbol = Helper::StreamKey(copy.symbol);
    LineBuffer line;
    ProcessLine(symbol, line, FormatQuoteLine(copy, symbol, line));
}

void Subscriptions::ProcessFormattedMessage(const std::string& symbol, const char* line) {
    ProcessLine(symbol, line, std::strlen(line));
}

void Subscriptions::ProcessLine(const std::string& symbol, const char* line, std::size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto entry = m_mapSymbolLogs.find(symbol);
    if (entry == m_mapSymbolLogs.end()) return;
    const unsigned int work = entry->second->Append(line, length, m_lineNumbers);
    if (work != 0) Hand(entry->second, work);
}

void Subscriptions::Hand(const std::shared_ptr<SymbolLog>& log, unsigned int work) {
    std::lock_guard<std::mutex> lock(m_workMutex);
    // Listed once however many of its appends leave work before it is taken.
    if (log->handedWork == 0) m_vecWork.push_back(log);
    log->handedWork |= work;
    if (m_bWorkerWaiting) {
        m_bWorkerWaiting = false;
        m_workCondition.notify_one();
        ++m_nDeliverySignals;
    }
}

// The table's own thread: wakes the clients that sleep in a log that got
// lines, and drops those that fell behind, so that the delivering thread
// spends no time per client. It waits on nothing but its own work list.
void Subscriptions::DoTheLogsWork() {
    std::vector<std::pair<std::shared_ptr<SymbolLog>, unsigned int>> work;
    std::unique_lock<std::mutex> lock(m_workMutex);
    while (true) {
        if (m_vecWork.empty()) {
            if (m_bWorkerStopping) return;
            m_bWorkerWaiting = true;
            m_workCondition.wait(lock, [this] { return !m_bWorkerWaiting || m_bWorkerStopping; });
            m_bWorkerWaiting = false;
            continue;
        }
        for (std::shared_ptr<SymbolLog>& log : m_vecWork) {
            const unsigned int bits = log->handedWork;
            log->handedWork = 0;
            work.emplace_back(std::move(log), bits);
        }
        m_vecWork.clear();
        lock.unlock();
        for (const auto& entry : work) {
            if (entry.second & SymbolLog::DropThoseBehind) entry.first->DropTheClientsBehind();
            if (entry.second & SymbolLog::WakeSleepers) entry.first->WakeTheSleepers();
        }
        work.clear();
        lock.lock();
    }
}

bool Subscriptions::WriteOut(std::ostream& out, const std::string& bytes) {
    // Straight into the stream's buffer and out with one send: what writing
    // and flushing through the stream does, without its sentries. A stream
    // that is not good takes nothing, as it would not.
    if (!out.good()) return false;
    const std::streamsize length = static_cast<std::streamsize>(bytes.size());
    std::streambuf* buffer = out.rdbuf();
    if (buffer == nullptr || buffer->sputn(bytes.data(), length) != length || buffer->pubsync() == -1) {
        out.setstate(std::ios::badbit);
        return false;
    }
    return true;
}

Subscriptions::StreamEnd Subscriptions::SubscribeAndWait(const std::vector<std::string>& symbols,
                                                         std::ostream* stream) {
    return SubscribeAndWait(symbols, stream, Client());
}

Subscriptions::StreamEnd Subscriptions::SubscribeAndWait(const std::vector<std::string>& symbols,
                                                         std::ostream* stream, const Client& client) {
    Reader reader(client);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStopping || m_mapReaders.count(stream) != 0) return EndStopped;
        m_mapReaders[stream] = &reader;
        for (const std::string& symbol : symbols) {
            const bool filed = std::any_of(reader.filed.begin(), reader.filed.end(),
                                           [&symbol](const Reader::Filed& f) { return f.symbol == symbol; });
            if (filed) continue;
            std::shared_ptr<SymbolLog>& log = m_mapSymbolLogs[symbol];
            if (!log) log = std::make_shared<SymbolLog>();
            reader.filed.emplace_back(symbol, log, reader, client.bufferBytes);
            log->Add(reader.filed.back().cursor);
        }
        reader.taken.resize(reader.filed.size());
    }
    const StreamEnd end = Serve(reader, *stream);
    RemoveReader(reader, stream);
    return end;
}

Subscriptions::StreamEnd Subscriptions::Serve(Reader& reader, std::ostream& out) {
    typedef std::chrono::steady_clock Clock;
    const Client& client = reader.client;
    const bool checking = static_cast<bool>(client.gone) && client.checkPeriodMs > 0;
    const auto period = std::chrono::milliseconds(client.checkPeriodMs);
    Clock::time_point nextCheck = Clock::now() + period;
    std::string batch;
    while (true) {
        if (m_bStopping) return EndStopped;
        if (reader.overflowed) return EndOverflowed;
        if (checking && Clock::now() >= nextCheck) {
            if (client.gone()) return EndClientGone;
            nextCheck = Clock::now() + period;
        }
        Take(reader, batch);
        if (!batch.empty()) {
            const bool written = WriteOut(out, batch);
            // A burst's room is not kept for good.
            if (batch.capacity() > kKeptBatchBytes) {
                std::string().swap(batch);
            } else {
                batch.clear();
            }
            if (!written) return EndWriteFailed;
            continue;
        }
        // Nothing to write: sleep in every log until one has a line. A log
        // that wakes this reader before it waits has set `signalled`.
        {
            std::lock_guard<std::mutex> lock(reader.mutex);
            reader.signalled = false;
        }
        const bool sleeping = std::all_of(reader.filed.begin(), reader.filed.end(),
                                          [](Reader::Filed& f) { return f.log->Sleep(f.cursor); });
        if (!sleeping) continue;  // the next take wakes it from the logs it sleeps in
        std::unique_lock<std::mutex> lock(reader.mutex);
        const auto woken = [this, &reader] { return reader.signalled || m_bStopping || reader.overflowed; };
        if (checking) {
            reader.condition.wait_until(lock, nextCheck, woken);
        } else {
            reader.condition.wait(lock, woken);
        }
    }
}

void Subscriptions::Take(Reader& reader, std::string& batch) {
    // As much of each symbol as the client may fall behind: what it does
    // not take while a write is under way counts against its bound.
    const std::size_t most = std::max(kKeptBatchBytes, reader.client.bufferBytes);
    if (reader.filed.size() == 1) {
        Reader::Filed& only = reader.filed.front();
        only.log->Take(only.cursor, most, batch);
        return;
    }
    // Lines numbered up to the published number are in their logs: taking
    // those of every symbol, within the room, and writing them by number
    // keeps the order in which they came.
    std::uint64_t limit = m_lineNumbers.Published();
    for (Reader::Filed& f : reader.filed) limit = f.log->LimitWithin(f.cursor, most, limit);
    auto& lines = reader.lines;
    lines.clear();
    for (std::size_t i = 0; i < reader.filed.size(); ++i) {
        SymbolLog::Taken& taken = reader.taken[i];
        taken.bytes.clear();
        taken.lines.clear();
        reader.filed[i].log->TakeUpTo(reader.filed[i].cursor, limit, taken);
        std::size_t offset = 0;
        for (const auto& line : taken.lines) {
            lines.emplace_back(line.first, i, offset, line.second);
            offset += line.second;
        }
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& line : lines)
        batch.append(reader.taken[std::get<1>(line)].bytes, std::get<2>(line), std::get<3>(line));
    // A burst's room is not kept for good.
    for (SymbolLog::Taken& taken : reader.taken) {
        if (taken.bytes.capacity() > kKeptBatchBytes) taken = SymbolLog::Taken();
    }
    if (lines.capacity() * sizeof lines.front() > kKeptBatchBytes) decltype(reader.lines)().swap(lines);
}

void Subscriptions::RemoveReader(Reader& reader, std::ostream* stream) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Reader::Filed& f : reader.filed) {
        if (f.log->Remove(f.cursor) == 0) m_mapSymbolLogs.erase(f.symbol);
    }
    m_mapReaders.erase(stream);
}

void Subscriptions::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopping = true;
    for (auto& entry : m_mapReaders) entry.second->Wake();
}
