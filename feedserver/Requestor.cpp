#include "Requestor.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "APISession.h"
#include "ErrorLines.h"
#include "FeedLog.h"
#include "Helper.h"
#include "Queue.h"

Requestor* Requestor::s_pInstance = nullptr;

namespace {

const std::size_t kLineBufferSize = 512;
const std::size_t kMaxNarrowText = 511;  // data type 8
const std::size_t kMaxWideText = 512;    // data type 9
// Room for answers that each callback thread keeps from one to the next.
const std::size_t kKeptAnswerBytes = 64 * 1024;
// The response type of a quote-db request that the service served.
const unsigned int kQuoteDbServed = 1;

// Quote-db data types (the dataType of a data item).
enum QuoteDataType : unsigned int {
    DataChar = 1,
    DataBytes = 2,
    DataU32 = 3,
    DataU64 = 4,
    DataI32 = 5,
    DataI64 = 6,
    DataPrice = 7,
    DataText = 8,
    DataWideText = 9,
    DataTime = 10,
    DataDouble = 11,
};

template <typename T>
T ReadValue(const unsigned char* data) {
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

std::string SymbolText(const _QXSYMBOL* symbol) {
    if (symbol == nullptr) return std::string();
    return Helper::SymbolToString(ReadValue<_QXSYMBOL>(reinterpret_cast<const unsigned char*>(symbol)));
}

// An exchange code as one character; the code 0 shows as "0".
char ExchangeChar(unsigned int code) { return code == 0 ? '0' : static_cast<char>(code); }

std::string TimeDigits(const _QXTIME& t) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04u%02u%02u%02u%02u%02u%03u", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.milliseconds);
    return buffer;
}

void WriteQuoteValue(std::ostream& out, unsigned int dataType, const unsigned char* data) {
    switch (dataType) {
        case DataChar:
            out << ',' << static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(data[0])));
            break;
        case DataU32: out << ',' << ReadValue<unsigned int>(data); break;
        case DataU64: out << ',' << ReadValue<unsigned long long>(data); break;
        case DataI32: out << ',' << ReadValue<int>(data); break;
        case DataI64: out << ',' << ReadValue<long long>(data); break;
        case DataPrice: out << ',' << ReadValue<_QXPRICE>(data).price; break;
        case DataDouble: out << ',' << ReadValue<double>(data); break;
        case DataText: {
            const char* text = reinterpret_cast<const char*>(data);
            out << ',';
            out.write(text, static_cast<std::streamsize>(strnlen(text, kMaxNarrowText)));
            break;
        }
        case DataWideText: {
            std::vector<unsigned short> units;
            for (const unsigned char* p = data; units.size() < kMaxWideText; p += sizeof(unsigned short)) {
                const unsigned short unit = ReadValue<unsigned short>(p);
                if (unit == 0) break;
                units.push_back(unit);
            }
            out << ',' << Helper::ConvertString(units.data(), static_cast<unsigned int>(units.size()));
            break;
        }
        case DataTime: out << ',' << TimeDigits(ReadValue<_QXTIME>(data)); break;
        default: break;  // 2 (bytes) and unknown types carry nothing printable
    }
}

}  // namespace

Requestor::Requestor(const APISession& session, unsigned int filingWaitMs)
    : QuorvexServerRequestor(session.m_session), m_nFilingWaitMs(filingWaitMs) {
    s_pInstance = this;
}

Requestor::~Requestor() {
    if (s_pInstance == this) s_pInstance = nullptr;
}

void Requestor::WriteQuoteDbAnswer(std::ostream& out, _QXQUOTEDB_RESPONSE* responses, unsigned int count) {
    QXQuoteDbResponseParser parser(responses, count);
    if (!parser.MoveToFirstResponse()) return;
    for (unsigned int i = 0; i < count; ++i) {
        if (i > 0 && !parser.MoveToNextResponse()) break;
        const unsigned int status = parser.GetSymbolStatus();
        out << SymbolText(parser.GetSymbol()) << ',' << status;
        if (status == 1) {
            const unsigned short items = parser.GetDataItemCount();
            for (unsigned short k = 0; k < items; ++k) {
                if (k == 0 ? !parser.MoveToFirstDataItem() : !parser.MoveToNextDataItem()) break;
                const unsigned int fieldStatus = parser.GetDataItemFieldStatus();
                const unsigned int dataType = parser.GetDataItemDataType();
                out << ',' << parser.GetDataItemQuoteFieldType() << ',' << fieldStatus << ',' << dataType;
                if (fieldStatus == 1) WriteQuoteValue(out, dataType, parser.GetDataItemData());
            }
        }
        out << "\r\n";
        out.flush();
    }
}

namespace {

// One line per record of a tick or bar history; an answer without records
// is the bare "0". The count decides emptiness: the parsers' move to the
// first record reports success even when there is none.
template <typename Parser, typename Response, typename FormatLine>
void WriteHistoryLines(std::ostream& out, Parser& parser, const Response* response, FormatLine format) {
    char line[kLineBufferSize] = "0";
    const unsigned int records = response != nullptr ? parser.GetRecordCount() : 0;
    if (records == 0) {
        out << line;
        return;
    }
    parser.MoveToFirstRecord();
    for (unsigned int i = 0; i < records; ++i) {
        if (i > 0 && !parser.MoveToNextRecord()) break;
        format(line, sizeof line);
        out << line;
    }
}

}  // namespace

void Requestor::WriteTickHistoryAnswer(std::ostream& out, _QXTICKHISTORY_RESPONSE* response) {
    QXTickHistoryDBResponseParser parser(response);
    WriteHistoryLines(out, parser, response, [&parser](char* line, std::size_t size) {
        const std::string time = TimeDigits(parser.GetRecordDateTime());
        if (parser.GetRecordType() == 1) {
            std::snprintf(line, size, "T,%s,%f,%u,%c,%u,%u,%u,%u\r\n", time.c_str(), parser.GetTradeLastPrice().price,
                          parser.GetTradeLastSize(), ExchangeChar(parser.GetTradeLastExchange()),
                          parser.GetTradeCondition(0), parser.GetTradeCondition(1), parser.GetTradeCondition(2),
                          parser.GetTradeCondition(3));
        } else {
            std::snprintf(line, size, "Q,%s,%f,%f,%u,%u,%c,%c,%u\r\n", time.c_str(), parser.GetQuoteBidPrice().price,
                          parser.GetQuoteAskPrice().price, parser.GetQuoteBidSize(), parser.GetQuoteAskSize(),
                          ExchangeChar(parser.GetQuoteBidExchange()), ExchangeChar(parser.GetQuoteAskExchange()),
                          parser.GetQuoteCondition());
        }
    });
}

void Requestor::WriteBarHistoryAnswer(std::ostream& out, _QXBARHISTORY_RESPONSE* response) {
    QXBarHistoryDbResponseParser parser(response);
    WriteHistoryLines(out, parser, response, [&parser](char* line, std::size_t size) {
        const _QXTIME t = parser.GetDateTime();
        std::snprintf(line, size, "%04u%02u%02u%02u%02u%02u,%f,%f,%f,%f,%llu\r\n", t.year, t.month, t.day, t.hour,
                      t.minute, t.second, parser.GetOpen().price, parser.GetHigh().price, parser.GetLow().price,
                      parser.GetClose().price, parser.GetVolume());
    });
}

void Requestor::WriteOptionChainAnswer(std::ostream& out, const _QXSYMBOL* symbols, unsigned int count) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(symbols);
    for (unsigned int i = 0; i < count && bytes != nullptr; ++i) {
        const _QXSYMBOL symbol = ReadValue<_QXSYMBOL>(bytes + i * sizeof(_QXSYMBOL));
        std::string text = "OPTION:";
        for (unsigned int k = 0; k < 30 && symbol.symbol[k] != 0; ++k) {
            const char c = static_cast<char>(symbol.symbol[k] & 0xFF);
            text += c == '-' ? ' ' : c;
        }
        out << text << "\r\n";
    }
    out << "\r\n";
}

template <typename WriteAnswer>
void Requestor::Answer(unsigned long long request, WriteAnswer write) const {
    // One stream per callback thread, emptied for each answer: building a
    // stream (and its locale) for every answer costs more than writing a
    // short one, and the receiving thread formats every answer in turn.
    thread_local std::ostringstream text;
    text.str(std::string());
    text.clear();
    // Prices and doubles as the router sets the client's stream: fixed, six
    // decimals; everything else as a new stream has it.
    text.flags(std::ios_base::dec | std::ios_base::skipws | std::ios_base::fixed);
    text.precision(6);
    text.width(0);
    text.fill(' ');
    write(text);
    std::string answer = text.str();
    // A large answer's room is not kept for good.
    if (answer.size() > kKeptAnswerBytes) std::ostringstream().swap(text);
    Queue::GetInstance()->Answer(request, std::move(answer), m_nFilingWaitMs);
}

namespace {

// "[incoming] (%llu): <kind> response: symbol=%s <count name>=%u"
template <typename HistoryResponse>
void LogHistoryResponse(unsigned long long request, const char* kind, const char* countName,
                        const HistoryResponse* response) {
    const _QXSYMBOL* symbol = response != nullptr ? &response->symbol : nullptr;
    const unsigned int count = response != nullptr ? response->recordCount : 0;
    (LogLine() << "[incoming] (" << request << "): " << kind << " response: symbol=" << SymbolText(symbol) << " "
               << countName << "=" << count << "\n")
        .Write();
}

}  // namespace

void Requestor::OnQXQuoteDbResponse(unsigned long long request, QXQuoteDbResponseType type,
                                    _QXQUOTEDB_RESPONSE* responses, unsigned int count) {
    (LogLine() << "[incoming] (" << request << "): QuoteDb response: responses=" << count << "\n").Write();
    // A request the service did not serve (too many symbols or fields for
    // it, say) comes without entries: an empty answer would pass for success.
    if (type != kQuoteDbServed) {
        Answer(request, [](std::ostream& out) { out << ErrorLines::kInvalidRequest; });
        return;
    }
    Answer(request, [&](std::ostream& out) { WriteQuoteDbAnswer(out, responses, count); });
}

void Requestor::OnQXTickHistoryDbResponse(unsigned long long request, QXTickHistoryResponseType,
                                          _QXTICKHISTORY_RESPONSE* response) {
    LogHistoryResponse(request, "Tick history", "records", response);
    Answer(request, [&](std::ostream& out) { WriteTickHistoryAnswer(out, response); });
}

void Requestor::OnQXBarHistoryDbResponse(unsigned long long request, QXBarHistoryResponseType,
                                         _QXBARHISTORY_RESPONSE* response) {
    LogHistoryResponse(request, "Bar history", "bars", response);
    Answer(request, [&](std::ostream& out) { WriteBarHistoryAnswer(out, response); });
}

void Requestor::OnQXConstituentListResponse(unsigned long long request, _QXSYMBOL* symbols, unsigned int count) {
    (LogLine() << "[incoming] (" << request << "): Option chain response: symbols=" << count << "\n").Write();
    Answer(request, [&](std::ostream& out) { WriteOptionChainAnswer(out, symbols, count); });
}

void Requestor::OnQXRequestTimeout(unsigned long long request) {
    (LogLine() << "(" << request << "): Request timed-out\n").Write();
    // Only to a waiter already filed: a time-out that overtakes the filing
    // leaves the answer to the waiter's own bound, and stream requests have
    // no waiter.
    Queue::GetInstance()->Answer(request, ErrorLines::kTimeout, 0);
}

void Requestor::OnQXMarketMoversDbResponse(unsigned long long, QXMarketMoversDbResponseType,
                                           _QXMARKET_MOVERSDB_RESPONSE*) {}

void Requestor::OnQXMarketMoversStreamResponse(unsigned long long, QXStreamResponseType,
                                               _QXMARKET_MOVERS_STREAM_RESPONSE*) {}

void Requestor::OnQXQuoteStreamResponse(unsigned long long, QXStreamResponseType, _QXQUOTESTREAM_RESPONSE*,
                                        unsigned int) {}
