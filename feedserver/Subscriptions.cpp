#include "Subscriptions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <chrono>

#include "Helper.h"

Subscriptions* Subscriptions::s_pInstance = nullptr;

namespace {

const std::size_t kLineBufferSize = 512;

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

std::string Subscriptions::FormatTrade(const _QXQUOTESTREAM_TRADE_UPDATE& u) {
    char line[kLineBufferSize];
    const _QXTIME& t = u.dateTime;
    std::snprintf(line, sizeof line, "T,%s,%u,%u,%u,%u,%u,%c,%f,%u,%04u%02u%02u%02u%02u%02u%03u\n",
                  Helper::SymbolToString(u.symbol).c_str(), u.flags, u.tradeConditions[0], u.tradeConditions[1],
                  u.tradeConditions[2], u.tradeConditions[3], ExchangeChar(u.lastExchange), u.lastPrice.price,
                  u.lastSize, t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds);
    return line;
}

std::string Subscriptions::FormatQuote(const _QXQUOTESTREAM_QUOTE_UPDATE& u) {
    char line[kLineBufferSize];
    const _QXTIME& t = u.dateTime;
    std::snprintf(line, sizeof line, "Q,%s,%u,%c,%c,%f,%f,%u,%u,%04u%02u%02u%02u%02u%02u%03u\n",
                  Helper::SymbolToString(u.symbol).c_str(), u.quoteCondition, ExchangeChar(u.bidExchange),
                  ExchangeChar(u.askExchange), u.bidPrice.price, u.askPrice.price, u.bidSize, u.askSize, t.year,
                  t.month, t.day, t.hour, t.minute, t.second, t.milliseconds);
    return line;
}

void Subscriptions::ProcessTrade(_QXQUOTESTREAM_TRADE_UPDATE* update) {
    if (update == nullptr) return;
    _QXQUOTESTREAM_TRADE_UPDATE copy;
    std::memcpy(&copy, update, sizeof copy);
    ProcessFormattedMessage(Helper::SymbolToString(copy.symbol), FormatTrade(copy).c_str());
}

void Subscriptions::ProcessQuote(_QXQUOTESTREAM_QUOTE_UPDATE* update) {
    if (update == nullptr) return;
    _QXQUOTESTREAM_QUOTE_UPDATE copy;
    std::memcpy(&copy, update, sizeof copy);
    ProcessFormattedMessage(Helper::SymbolToString(copy.symbol), FormatQuote(copy).c_str());
}

void Subscriptions::ProcessFormattedMessage(const std::string& symbol, const char* line) {
    const std::streamsize length = static_cast<std::streamsize>(std::strlen(line));
    std::lock_guard<std::mutex> lock(m_mutex);
    auto entry = m_mapSymbolStreams.find(symbol);
    if (entry == m_mapSymbolStreams.end()) return;
    for (const FiledStream& filed : entry->second) {
        if (filed.wait->dead) continue;  // its thread is removing it
        std::ostream& stream = *filed.stream;
        // Straight into the stream's buffer and out with one send per line:
        // what writing and flushing through the stream does, without its
        // sentries. A stream that is not good takes nothing, as it would not.
        if (!stream.good()) continue;
        std::streambuf* buffer = stream.rdbuf();
        if (buffer == nullptr || buffer->sputn(line, length) != length || buffer->pubsync() == -1)
            stream.setstate(std::ios::badbit);
        if (stream.bad()) {
            filed.wait->dead = true;
            filed.wait->condition->notify_one();
        }
    }
}

void Subscriptions::SubscribeAndWait(const std::vector<std::string>& symbols, std::ostream* stream) {
    SubscribeAndWait(symbols, stream, GoneCheck(), 0);
}

void Subscriptions::SubscribeAndWait(const std::vector<std::string>& symbols, std::ostream* stream,
                                     const GoneCheck& gone, unsigned int checkPeriodMs) {
    std::condition_variable condition;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bStopping || m_mapStreamWaits.count(stream) != 0) return;
    StreamWait& wait = m_mapStreamWaits[stream];
    wait.condition = &condition;
    wait.dead = false;
    for (const std::string& symbol : symbols) {
        std::vector<FiledStream>& streams = m_mapSymbolStreams[symbol];
        const bool filed = std::any_of(streams.begin(), streams.end(),
                                       [stream](const FiledStream& f) { return f.stream == stream; });
        if (!filed) streams.push_back(FiledStream{stream, &wait});
    }

    const bool checking = static_cast<bool>(gone) && checkPeriodMs > 0;
    while (!wait.dead && !m_bStopping) {
        if (!checking) {
            condition.wait(lock);
        } else if (condition.wait_for(lock, std::chrono::milliseconds(checkPeriodMs)) ==
                       std::cv_status::timeout &&
                   gone()) {
            wait.dead = true;
        }
    }
    RemoveStreamLocked(stream);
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
