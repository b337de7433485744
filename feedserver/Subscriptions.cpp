#include "Subscriptions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

Subscriptions::Subscriptions() : m_bStopping(false) {}

Subscriptions::~Subscriptions() {}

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
    auto entry = m_mapSymbolStreams.find(symbol);
    if (entry == m_mapSymbolStreams.end()) return;
    for (const FiledStream& filed : entry->second) {
        StreamWait& wait = *filed.wait;
        if (wait.overflowed) continue;  // its thread is removing it
        const std::size_t bound = wait.client->bufferBytes;
        if (length > bound - std::min(bound, wait.pending.size())) {
            // It does not keep up: dead, its lines are of no use any more, and
            // a write that holds its thread is ended.
            wait.overflowed = true;
            std::string().swap(wait.pending);
            if (wait.client->cut) wait.client->cut();
            wait.condition->notify_one();
            continue;
        }
        // Its thread waits only while there is nothing to write.
        const bool wasEmpty = wait.pending.empty();
        wait.pending.append(line, length);
        if (wasEmpty) wait.condition->notify_one();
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
    typedef std::chrono::steady_clock Clock;
    std::condition_variable condition;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bStopping || m_mapStreamWaits.count(stream) != 0) return EndStopped;
    StreamWait& wait = m_mapStreamWaits[stream];
    wait.condition = &condition;
    wait.client = &client;
    wait.overflowed = false;
    for (const std::string& symbol : symbols) {
        std::vector<FiledStream>& streams = m_mapSymbolStreams[symbol];
        const bool filed = std::any_of(streams.begin(), streams.end(),
                                       [stream](const FiledStream& f) { return f.stream == stream; });
        if (!filed) streams.push_back(FiledStream{stream, &wait});
    }

    const bool checking = static_cast<bool>(client.gone) && client.checkPeriodMs > 0;
    const auto period = std::chrono::milliseconds(client.checkPeriodMs);
    Clock::time_point nextCheck = Clock::now() + period;
    std::string batch;  // what is being written; swapped with `pending`, so both keep their capacity
    StreamEnd end = EndStopped;
    while (true) {
        if (m_bStopping) break;
        if (wait.overflowed) {
            end = EndOverflowed;
            break;
        }
        if (checking && Clock::now() >= nextCheck) {
            lock.unlock();
            const bool hasGone = client.gone();
            lock.lock();
            if (hasGone) {
                end = EndClientGone;
                break;
            }
            nextCheck = Clock::now() + period;
            continue;
        }
        if (!wait.pending.empty()) {
            batch.swap(wait.pending);
            lock.unlock();
            const bool written = WriteOut(*stream, batch);
            // A burst's room is not kept for good.
            if (batch.capacity() > kKeptBatchBytes) {
                std::string().swap(batch);
            } else {
                batch.clear();
            }
            lock.lock();
            if (!written) {
                end = EndWriteFailed;
                break;
            }
            continue;
        }
        if (checking) {
            condition.wait_until(lock, nextCheck);
        } else {
            condition.wait(lock);
        }
    }
    RemoveStreamLocked(stream);
    return end;
}

void Subscriptions::RemoveStreamLocked(std::ostream* stream) {
    for (auto it = m_mapSymbolStreams.begin(); it != m_mapSymbolStreams.end();) {
        std::vector<FiledStream>& streams = it->second;
        streams.erase(std::remove_if(streams.begin(), streams.end(),
                                     [stream](const FiledStream& f) { return f.stream == stream; }),
                      streams.end());
        it = streams.empty() ? m_mapSymbolStreams.erase(it) : std::next(it);
    }
    m_mapStreamWaits.erase(stream);
}

void Subscriptions::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopping = true;
    for (auto& entry : m_mapStreamWaits) entry.second.condition->notify_one();
}
