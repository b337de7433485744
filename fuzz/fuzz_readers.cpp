// The packet readers on arbitrary payloads. The first input byte picks the
// packet (its id when it names a reader here, else an index), the rest is
// the payload. A request with a callback is filed under the id the payload
// carries, so that a response reader goes all the way to its callback, which
// touches every byte the record claims to hold.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "../tests/record_walk.h"
#include "QuorvexServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "ServerConnection.h"
#include "Session.h"
#include "WireFormat.h"

namespace {

namespace qp = QuorvexProtocol;
// Each table entry names one reader through this pointer-to-member type, so a single call site can
// run any of them on the same payload and length.
typedef void (ServerConnection::*Reader)(const unsigned char*, unsigned int);

// Written through a volatile so the sums in Touch are kept and every byte really gets read.
volatile unsigned int g_sink;

// Reads every byte of the range the record claims to hold, so a claimed size larger than what was
// filled reaches memory the callback should not touch.
void Touch(const void* record, std::size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(record);
    unsigned int sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += bytes[i];
    g_sink = sum;
}

// The byte count comes from the record's own recordCount; for example, recordCount 2 gives 71 + 60
// * 2 = 191 bytes.
void OnBars(unsigned long long, QXBarHistoryResponseType, _QXBARHISTORY_RESPONSE* r) {
    if (r) Touch(r, 71 + 60 * static_cast<std::size_t>(r->recordCount));
}
// Used by both tick history readers; the byte count comes from the recordwalk helper.
void OnTicks(unsigned long long, QXTickHistoryResponseType, _QXTICKHISTORY_RESPONSE* r) {
    if (r) Touch(r, recordwalk::TickHistoryBytes(r));
}
void OnMoversDb(unsigned long long, QXMarketMoversDbResponseType, _QXMARKET_MOVERSDB_RESPONSE* r) {
    // For example, recordCount 3 gives 8 + 4642 * 3 = 13934 bytes.
    if (r) Touch(r, 8 + 4642 * static_cast<std::size_t>(r->recordCount));
}
void OnMoversStream(unsigned long long, QXStreamResponseType, _QXMARKET_MOVERS_STREAM_RESPONSE* r) {
    if (r) Touch(r, sizeof *r);
}
void OnQuoteDb(unsigned long long, QXQuoteDbResponseType, _QXQUOTEDB_RESPONSE* first, unsigned int count) {
    if (first) Touch(first, recordwalk::QuoteDbBytes(first, count));
}
// Touches exactly the size the reader passes along with the record.
void OnQuoteStream(unsigned long long, QXStreamResponseType, _QXQUOTESTREAM_RESPONSE* r, unsigned int size) {
    if (r) Touch(r, size);
}
// The list callbacks get an array and a count, so the whole array is count times the element size.
void OnHolidays(unsigned long long, _QXMARKET_HOLIDAYSLIST_ITEM* items, unsigned int count) {
    if (items) Touch(items, sizeof *items * count);
}
void OnSectors(unsigned long long, _QXSECTORLIST_RECORD* records, unsigned int count) {
    if (records) Touch(records, sizeof *records * count);
}
void OnConstituents(unsigned long long, _QXSYMBOL* symbols, unsigned int count) {
    if (symbols) Touch(symbols, sizeof *symbols * count);
}
// The two push callbacks are installed on the shared session once by TheSession; the targets with
// request 0 have no request callback of their own.
void OnStreamUpdate(_QXSTREAM_UPDATE* update) { Touch(update, sizeof *update); }
void OnServerTime(_QXTIME* time) { Touch(time, sizeof *time); }

// Turns callbacks of different signatures into one void* so that they fit the single callback
// field of Target.
template <typename Fn>
void* Untyped(Fn fn) {
    return reinterpret_cast<void*>(fn);
}

// packet is matched against the first input byte; idOffset is where the 64-bit request id sits in
// the payload, and it is only used when request is nonzero.
struct Target {
    std::uint16_t packet;
    qp::PacketId request;  // 0: a push packet
    std::size_t idOffset;
    Reader reader;
    void* callback;
};

// The readers of this file's owner; the login response and the duplicate-
// login notice have their own.
const Target kTargets[] = {
    {qp::PacketBarHistoryResponse, qp::PacketBarHistoryRequest, qp::BarHistoryResponse::kRequestIdOffset,
     &ServerConnection::OnBarHistoryResp, Untyped(&OnBars)},
    {qp::PacketTickHistoryResponse, qp::PacketTickHistoryRequest, qp::TickHistoryResponse::kRequestIdOffset,
     &ServerConnection::OnTickHistoryResp, Untyped(&OnTicks)},
    {qp::PacketMarketMoversDbResponse, qp::PacketMarketMoversDbRequest, qp::MarketMoversDbResponse::kRequestIdOffset,
     &ServerConnection::OnMarketMoversDbResp, Untyped(&OnMoversDb)},
    {qp::PacketMarketMoversStreamResponse, qp::PacketMarketMoversStreamRequest,
     qp::MarketMoversStreamResponse::kRequestIdOffset, &ServerConnection::OnMarketMoversStreamResp,
     Untyped(&OnMoversStream)},
    {qp::PacketMarketMoversStreamUpdate, qp::PacketId(0), 0, &ServerConnection::OnMarketMoversStreamUpdate, nullptr},
    {qp::PacketQuoteDbResponse, qp::PacketQuoteDbRequest, qp::QuoteDbResponse::kRequestIdOffset,
     &ServerConnection::OnQuoteDbResp, Untyped(&OnQuoteDb)},
    {qp::PacketQuoteStreamResponse, qp::PacketQuoteStreamRequest, qp::QuoteStreamResponse::kRequestIdOffset,
     &ServerConnection::OnQuoteStreamResp, Untyped(&OnQuoteStream)},
    {qp::PacketStreamQuoteUpdate, qp::PacketId(0), 0, &ServerConnection::OnStreamQuoteUpdate, nullptr},
    {qp::PacketStreamTradeUpdate, qp::PacketId(0), 0, &ServerConnection::OnStreamTradeUpdate, nullptr},
    {qp::PacketStreamRefreshUpdate, qp::PacketId(0), 0, &ServerConnection::OnStreamRefreshUpdate, nullptr},
    {qp::PacketMarketHolidaysResponse, qp::PacketMarketHolidaysRequest, qp::MarketHolidaysResponse::kRequestIdOffset,
     &ServerConnection::OnMarketHolidaysResp, Untyped(&OnHolidays)},
    {qp::PacketServerTimeUpdate, qp::PacketId(0), 0, &ServerConnection::OnServerTimeUpdate, nullptr},
    {qp::PacketSectorListResponse, qp::PacketSectorListRequest, qp::SectorListResponse::kRequestIdOffset,
     &ServerConnection::OnSectorListResp, Untyped(&OnSectors)},
    {qp::PacketConstituentListResponse, qp::PacketConstituentListRequest,
     qp::ConstituentListResponse::kRequestIdOffset, &ServerConnection::OnConstituentListResp,
     Untyped(&OnConstituents)},
    {qp::PacketTickHistoryOffsetResponse, qp::PacketTickHistoryOffsetRequest,
     qp::TickHistoryOffsetResponse::kRequestIdOffset, &ServerConnection::OnTickHistoryOffsetResp, Untyped(&OnTicks)},
};
// 15 entries, so the fallback index in Pick runs from 0 to 14.
const std::size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

// An exact id match wins. Otherwise the byte is an index: if no entry has id 200, then 200 % 15 =
// 5, which is the quote database response.
const Target& Pick(std::uint8_t byte) {
    for (const Target& target : kTargets)
        if (target.packet == byte) return target;
    return kTargets[byte % kTargetCount];
}

// One session for the run, never started; its callbacks are set once.
Session& TheSession() {
    // Static, so one session serves every input; anything filed in it has to be removed again
    // after each run.
    static Session session(30000);
    // The lambda runs only on the first call, when the static is initialised.
    static const bool callbacksSet = [] {
        session.m_pfnStreamUpdateCallback = &OnStreamUpdate;
        session.m_pfnServerTimeUpdateCallback = &OnServerTime;
        return true;
    }();
    (void)callbacksSet;
    return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Target& target = Pick(data[0]);
    const std::size_t length = size - 1;
    // An exact-size copy, so that a read past the payload is caught.
    std::unique_ptr<unsigned char[]> payload(new unsigned char[length]);
    // With an empty payload nothing is copied, and the reader still runs with length 0.
    if (length != 0) std::memcpy(payload.get(), data + 1, length);

    Session& session = TheSession();
    // A request is filed only for response targets whose payload holds all 8 id bytes; with an
    // idOffset of 4, that needs a length of at least 12.
    const bool filed = target.request != 0 && length >= target.idOffset + sizeof(std::uint64_t);
    // The id is read the same way the reader reads it, so the reader's lookup finds this request
    // and reaches the callback.
    const unsigned long long id = filed ? qp::GetU64(payload.get() + target.idOffset) : 0;
    if (filed) session.m_pRequests->InsertRequest(id, Request(target.request, id, {}, target.callback, false));
    (session.m_pServerConnection->*target.reader)(payload.get(), static_cast<unsigned int>(length));
    // Removed so the next input starts against an empty request table.
    if (filed) session.m_pRequests->RemoveRequest(id);
    return 0;
}
