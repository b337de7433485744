// Builders of the data requests: each writes one request payload, files it in
// the session's request table under a fresh id and returns the id. Nothing
// is sent here; QXSendRequest does that.
#include <cstring>
#include <vector>

#include "Helpers.h"
#include "Library.h"
#include "QuorvexServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "RivuzoVavev.h"
#include "Session.h"
#include "WireFormat.h"

namespace {

namespace qp = QuorvexProtocol;

// PutSymbol copies sizeof the wire struct, but PutSymbols and the size sums step by
// kWireSymbolSize. This assertion keeps the two equal, so a change to either breaks the build
// instead of making neighbouring symbols overlap or leave gaps.
static_assert(sizeof(RivuzoVavev::_SYMBOL) == qp::kWireSymbolSize, "wire symbol size");

// Enumerations travel as their low byte.
template <typename Enum>
unsigned char LowByte(Enum value) {
    // Passing through unsigned int first lets a scoped enum convert. The narrowing to unsigned
    // char then keeps only the low eight bits, so an enumerator of 0x101 would travel as 1.
    return static_cast<unsigned char>(static_cast<unsigned int>(value));
}

// Booleans travel as exactly 0 or 1, whatever representation bool has in memory.
unsigned char FlagByte(bool flag) { return flag ? 1 : 0; }

void PutSymbol(unsigned char* p, const _QXSYMBOL& symbol) {
    RivuzoVavev::_SYMBOL wire;
    // The wire struct is zeroed before conversion, so any byte ConvertSymbol leaves alone, padding
    // included, goes out as 0 rather than stack contents.
    std::memset(&wire, 0, sizeof wire);
    Helpers::ConvertSymbol(symbol, wire);
    // Copied as bytes because p is any offset into the payload and need not be aligned for the
    // struct.
    std::memcpy(p, &wire, sizeof wire);
}

void PutSymbols(unsigned char* p, const _QXSYMBOL* symbols, unsigned short count) {
    // Symbols are packed back to back, with entry i at p + i * kWireSymbolSize, so three symbols
    // fill three consecutive slots. A count of 0 writes nothing.
    for (unsigned short i = 0; i < count; ++i) PutSymbol(p + i * qp::kWireSymbolSize, symbols[i]);
}

// A time travels as the 64-bit integer that Helpers::QXTimeToInt64 makes of it.
void PutTime(unsigned char* p, const _QXTIME& time) { qp::PutU64(p, Helpers::QXTimeToInt64(time)); }

// The steps every builder shares: a zeroed payload of `size` bytes, a fresh
// id written at `idOffset`, the builder's own fields, then the filing. The
// payload is allocated before the id is taken so that a failed allocation
// costs no id. No exception leaves an exported function: a failure is 0.
template <typename Fill>
unsigned long long FileDataRequest(unsigned long long session, qp::PacketId packetId, std::size_t size,
                                   std::size_t idOffset, void* callback, const Fill& fill) {
    // Checked before the try, so an uninitialised library or a zero handle returns 0 without
    // allocating or taking an id.
    if (!IsAPIInitialised() || session == 0) return 0;
    try {
        // Zero-filled, so every byte the builder's fill leaves alone, such as an absent time or
        // the tail of a short key, goes out as 0.
        std::vector<unsigned char> payload(size, 0);
        Session* pSession = Session::FromHandle(session);
        const unsigned long long id = pSession->TakeNextRequestId();
        // The payload, the filed Request and the table key all carry this one id, which is also
        // what the caller gets back.
        qp::PutU64(&payload[idOffset], id);
        // fill runs after the id is in place. It receives the payload start and must write only
        // inside size bytes.
        fill(payload.data());
        // The last argument is false here, while the login request passes true.
        pSession->m_pRequests->InsertRequest(id, Request(packetId, id, payload, callback, false));
        return id;
    } catch (...) {
        // A throw from the table insert or from fill still yields 0, and the id already taken is
        // not handed back to the session.
        return 0;
    }
}

template <typename Fn>
void* Untyped(Fn callback) {
    // Every typed callback is filed as a plain pointer, so one filing path serves all request
    // types.
    return reinterpret_cast<void*>(callback);
}

// An array argument that is null while its count says there are entries
// would be read through a null pointer: refused like a bad key.
bool ArrayUsable(const void* array, unsigned short count) { return array != nullptr || count == 0; }

// BarHistory is shared by three public overloads: an anchor time with count and cursor, count
// alone, or a begin and end range. A null time or end leaves its eight bytes zero.
unsigned long long BarHistory(unsigned long long session, const _QXSYMBOL& symbol, QXBarHistoryType type,
                              unsigned char intradayMinutes, unsigned char cursor, unsigned int count,
                              const _QXTIME* time, const _QXTIME* end, QXBarHistoryResponseCallbackFn callback) {
    namespace f = qp::BarHistoryRequest;
    // Bar history requests have a fixed size, kSize, whatever form they take.
    return FileDataRequest(session, qp::PacketBarHistoryRequest, f::kSize, f::kRequestIdOffset, Untyped(callback),
                           [&](unsigned char* p) {
                               PutSymbol(p + f::kSymbolOffset, symbol);
                               p[f::kHistoryTypeOffset] = LowByte(type);
                               p[f::kCursorOffset] = cursor;
                               p[f::kIntradayMinutesOffset] = intradayMinutes;
                               qp::PutU32(p + f::kCountOffset, count);
                               if (time) PutTime(p + f::kTimeOffset, *time);
                               if (end) PutTime(p + f::kEndTimeOffset, *end);
                           });
}

// The flags stand in the opposite order of the arguments: quotes first.
unsigned long long TickHistory(unsigned long long session, const _QXSYMBOL& symbol, bool trades, bool quotes,
                               unsigned char cursor, unsigned int count, const _QXTIME* time, const _QXTIME* end,
                               QXTickHistoryResponseCallbackFn callback) {
    namespace f = qp::TickHistoryRequest;
    // TickHistory is shared by three public overloads in the same way. Absent times stay zero and
    // no trailing data follows.
    return FileDataRequest(session, qp::PacketTickHistoryRequest, f::kSize, f::kRequestIdOffset, Untyped(callback),
                           [&](unsigned char* p) {
                               PutSymbol(p + f::kSymbolOffset, symbol);
                               p[f::kQuotesOffset] = FlagByte(quotes);
                               p[f::kTradesOffset] = FlagByte(trades);
                               p[f::kCursorOffset] = cursor;
                               qp::PutU32(p + f::kCountOffset, count);
                               if (time) PutTime(p + f::kTimeOffset, *time);
                               if (end) PutTime(p + f::kEndTimeOffset, *end);
                           });
}

}  // namespace

// Market movers db requests grow with count. Their size is kSymbolsOffset plus count slots, so two
// symbols give kSymbolsOffset + 2 * kWireSymbolSize bytes.
unsigned long long QXCreateMarketMoversDbRequest(unsigned long long session, _QXSYMBOL* symbols, unsigned short count,
                                                 QXMarketMoversDbResponseCallbackFn callback) {
    namespace f = qp::MarketMoversDbRequest;
    // Refused before FileDataRequest, so a null array with a nonzero count costs no allocation and
    // no id.
    if (!ArrayUsable(symbols, count)) return 0;
    return FileDataRequest(session, qp::PacketMarketMoversDbRequest, f::kSymbolsOffset + count * qp::kWireSymbolSize,
                           f::kRequestIdOffset, Untyped(callback), [&](unsigned char* p) {
                               qp::PutU16(p + f::kCountOffset, count);
                               PutSymbols(p + f::kSymbolsOffset, symbols, count);
                           });
}

unsigned long long QXCreateMarketHolidaysRequest(unsigned long long session, unsigned char first,
                                                 unsigned char second, QXExchangeType exchange, QXCountryType country,
                                                 QXMarketHolidaysResponseCallbackFn callback) {
    namespace f = qp::MarketHolidaysRequest;
    // Every argument here is a single byte. The two enumerations keep only their low bytes.
    return FileDataRequest(session, qp::PacketMarketHolidaysRequest, f::kSize, f::kRequestIdOffset, Untyped(callback),
                           [&](unsigned char* p) {
                               p[f::kFirstOffset] = first;
                               p[f::kSecondOffset] = second;
                               p[f::kExchangeOffset] = LowByte(exchange);
                               p[f::kCountryOffset] = LowByte(country);
                           });
}

unsigned long long QXCreateTickHistoryDbRequest(unsigned long long session, const _QXSYMBOL& symbol, bool trades,
                                                bool quotes, const _QXTIME& time, unsigned int count,
                                                QXCursorType cursor, QXTickHistoryResponseCallbackFn callback) {
    // The cursor enumeration is narrowed to a byte, and no end time is written.
    return TickHistory(session, symbol, trades, quotes, LowByte(cursor), count, &time, nullptr, callback);
}

unsigned long long QXCreateTickHistoryDbRequest(unsigned long long session, const _QXSYMBOL& symbol, bool trades,
                                                bool quotes, unsigned int count, unsigned long long offset,
                                                const _QXTIME& date, QXTickHistoryResponseCallbackFn callback) {
    namespace f = qp::TickHistoryOffsetRequest;
    // A count above kMaxCount is clamped rather than refused, so asking for more quietly requests
    // kMaxCount.
    const unsigned int capped = count > f::kMaxCount ? f::kMaxCount : count;
    // This overload files a different packet, with its own layout carrying an offset and a date,
    // instead of going through TickHistory.
    return FileDataRequest(session, qp::PacketTickHistoryOffsetRequest, f::kSize, f::kRequestIdOffset,
                           Untyped(callback), [&](unsigned char* p) {
                               PutSymbol(p + f::kSymbolOffset, symbol);
                               qp::PutU32(p + f::kCountOffset, capped);
                               qp::PutU64(p + f::kOffsetOffset, offset);
                               PutTime(p + f::kDateOffset, date);
                               p[f::kQuotesOffset] = FlagByte(quotes);
                               p[f::kTradesOffset] = FlagByte(trades);
                           });
}

unsigned long long QXCreateTickHistoryDbRequest(unsigned long long session, const _QXSYMBOL& symbol, bool trades,
                                                bool quotes, unsigned int count,
                                                QXTickHistoryResponseCallbackFn callback) {
    // Cursor 0 and no times: the request carries the count alone.
    return TickHistory(session, symbol, trades, quotes, 0, count, nullptr, nullptr, callback);
}

unsigned long long QXCreateTickHistoryDbRequest(unsigned long long session, const _QXSYMBOL& symbol, bool trades,
                                                bool quotes, const _QXTIME& begin, const _QXTIME& end,
                                                QXTickHistoryResponseCallbackFn callback) {
    // Count 0 with both ends set: the range form.
    return TickHistory(session, symbol, trades, quotes, 0, 0, &begin, &end, callback);
}

unsigned long long QXCreateBarHistoryDbRequest(unsigned long long session, const _QXSYMBOL& symbol,
                                               QXBarHistoryType type, unsigned char intradayMinutes,
                                               const _QXTIME& time, unsigned int count, QXCursorType cursor,
                                               QXBarHistoryResponseCallbackFn callback) {
    // Like the tick form, the cursor travels as its low byte beside the anchor time.
    return BarHistory(session, symbol, type, intradayMinutes, LowByte(cursor), count, &time, nullptr, callback);
}

unsigned long long QXCreateBarHistoryDbRequest(unsigned long long session, const _QXSYMBOL& symbol,
                                               QXBarHistoryType type, unsigned char intradayMinutes,
                                               unsigned int count, QXBarHistoryResponseCallbackFn callback) {
    // Cursor 0 and both times zero: only the count and bar settings are sent.
    return BarHistory(session, symbol, type, intradayMinutes, 0, count, nullptr, nullptr, callback);
}

unsigned long long QXCreateBarHistoryDbRequest(unsigned long long session, const _QXSYMBOL& symbol,
                                               QXBarHistoryType type, unsigned char intradayMinutes,
                                               const _QXTIME& begin, const _QXTIME& end,
                                               QXBarHistoryResponseCallbackFn callback) {
    // Count 0 with begin and end: the range form.
    return BarHistory(session, symbol, type, intradayMinutes, 0, 0, &begin, &end, callback);
}

unsigned long long QXCreateSectorListRequest(unsigned long long session, QXSectorListResponseCallbackFn callback) {
    namespace f = qp::SectorListRequest;
    // The payload carries only the id, so the fill does nothing.
    return FileDataRequest(session, qp::PacketSectorListRequest, f::kSize, f::kRequestIdOffset, Untyped(callback),
                           [](unsigned char*) {});
}

unsigned long long QXCreateQuoteStreamRequest(unsigned long long session, _QXSYMBOL* symbols, unsigned short count,
                                              QXStreamRequestType type, QXQuoteStreamResponseCallbackFn callback) {
    namespace f = qp::QuoteStreamRequest;
    // Both the null array and its count are checked before the size is computed from count.
    if (!ArrayUsable(symbols, count)) return 0;
    // The symbols follow the fixed header, so the size grows by kWireSymbolSize per symbol.
    return FileDataRequest(session, qp::PacketQuoteStreamRequest, f::kSymbolsOffset + count * qp::kWireSymbolSize,
                           f::kRequestIdOffset, Untyped(callback), [&](unsigned char* p) {
                               qp::PutU16(p + f::kCountOffset, count);
                               p[f::kTypeOffset] = LowByte(type);
                               PutSymbols(p + f::kSymbolsOffset, symbols, count);
                           });
}

unsigned long long QXCreateQuoteDbRequest(unsigned long long session, _QXSYMBOL* symbols, unsigned short symbolCount,
                                          const QXQuoteFieldType* fields, unsigned short fieldCount,
                                          QXQuoteDbResponseCallbackFn callback) {
    namespace f = qp::QuoteDbRequest;
    if (!ArrayUsable(symbols, symbolCount) || !ArrayUsable(fields, fieldCount)) return 0;
    // Fields follow the symbols directly. With 2 symbols and 3 fields, fields start at
    // kSymbolsOffset + 2 * kWireSymbolSize and the size adds 3 * kFieldSize.
    const std::size_t fieldsOffset = f::kSymbolsOffset + symbolCount * qp::kWireSymbolSize;
    return FileDataRequest(session, qp::PacketQuoteDbRequest, fieldsOffset + fieldCount * f::kFieldSize,
                           f::kRequestIdOffset, Untyped(callback), [&](unsigned char* p) {
                               qp::PutU16(p + f::kSymbolCountOffset, symbolCount);
                               qp::PutU16(p + f::kFieldCountOffset, fieldCount);
                               PutSymbols(p + f::kSymbolsOffset, symbols, symbolCount);
                               // Each field enumeration is written as its low 16 bits, one
                               // kFieldSize slot apiece.
                               for (unsigned short j = 0; j < fieldCount; ++j)
                                   qp::PutU16(p + fieldsOffset + j * f::kFieldSize,
                                              static_cast<std::uint16_t>(static_cast<unsigned int>(fields[j])));
                           });
}

unsigned long long QXCreateMarketMoversStreamRequest(unsigned long long session, const _QXSYMBOL& symbol,
                                                     QXStreamRequestType type,
                                                     QXMarketMoversStreamResponseCallbackFn callback) {
    namespace f = qp::MarketMoversStreamRequest;
    // A single symbol with a stream type, in a fixed-size payload.
    return FileDataRequest(session, qp::PacketMarketMoversStreamRequest, f::kSize, f::kRequestIdOffset,
                           Untyped(callback), [&](unsigned char* p) {
                               p[f::kTypeOffset] = LowByte(type);
                               PutSymbol(p + f::kSymbolOffset, symbol);
                           });
}

unsigned long long QXCreateConstituentListRequest(unsigned long long session, QXConstituentListType type,
                                                  const unsigned short* key,
                                                  QXConstituentListResponseCallbackFn callback) {
    namespace f = qp::ConstituentListRequest;
    // The key must be non-null and at most kKeyCapacity units long. A longer key is refused rather
    // than truncated, and the check happens before any id is taken.
    if (key == nullptr || Helpers::StringLength(key) > f::kKeyCapacity) return 0;
    return FileDataRequest(session, qp::PacketConstituentListRequest, f::kSize, f::kRequestIdOffset,
                           Untyped(callback), [&](unsigned char* p) {
                               p[f::kTypeOffset] = LowByte(type);
                               // ConvertString writes into the key field with kKeyCapacity as its
                               // limit. Bytes it does not reach keep the payload's zeroes.
                               Helpers::ConvertString(key, reinterpret_cast<char*>(p + f::kKeyOffset),
                                                      static_cast<unsigned int>(f::kKeyCapacity));
                           });
}
