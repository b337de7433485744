/*
 * Keeps one connection's stream subscriptions in a map keyed by a kind letter plus the raw symbol
 * bytes, with a count for each pair, and turns them into pushed packets. Change adds or removes
 * counts as request packets arrive. A new item is set up once from the market model, and
 * RebuildOrder refreshes the round-robin list of pushable items after every insert or erase.
 * Produce walks that list from m_next, appends each push's payload to one shared buffer and
 * records its id, offset and length. Each symbol item keeps its own draw stream and the last trade
 * and quote it sent, so later pushes carry only the changed fields.
 */
#include "ConnectionStreams.h"

#include <algorithm>
#include <cstring>

#include "MarketDataAnswers.h"
#include "QuorvexServerAPI.h"
#include "SimCalendar.h"
#include "SimPayload.h"
#include "WireFormat.h"

namespace sim {

namespace qp = QuorvexProtocol;
namespace cu = QuorvexProtocol::CompactUpdate;

namespace {

const std::uint64_t kStreamPurpose = 0x5354524541ULL;  // keeps stream draws apart from history draws
const unsigned int kTradePercent = 45;                 // of pushes for symbols with trades and quotes
const char kOtherExchanges[] = "BCDKNPQZ";
// Trade and quote sizes are 1 to kMaxLots lots.
const std::uint32_t kMaxLots = 10;
// The longest gap sent as a relative time. A longer gap makes TimeFor fall back to an absolute
// time.
const std::int64_t kLongestRelativeMs = (1LL << 30) - 1;

// Masks for the first update of a record, when there is no earlier update to compare against.
const unsigned char kFirstTradeMask = cu::TradeBit::kFlags | cu::TradeBit::kExchange | cu::TradeBit::kPrice |
                                      cu::TradeBit::kSize | cu::TradeBit::kConditions;
const unsigned char kFirstQuoteMask = cu::QuoteBit::kCarried;

// The leading 'S' or 'L' keeps a symbol and a movers list with the same bytes as separate entries.
// All sizeof(symbol) bytes follow, so symbols that differ in any byte get distinct keys.
std::string KeyOf(const RivuzoVavev::_SYMBOL& symbol, bool isList) {
    std::string key(1, isList ? 'L' : 'S');
    key.append(reinterpret_cast<const char*>(&symbol), sizeof(symbol));
    return key;
}

// The header that makes the client decode the symbol it subscribed, or a
// symbol with the same subscription key where those exact bytes have no
// header: the client's key reads a 0 type, exchange or country byte of a
// non-option as a blank, and ignores the country of an option without an
// exchange.
bool EncodeForClient(const RivuzoVavev::_SYMBOL& subscribed, std::vector<unsigned char>& encoded) {
    // The exact bytes are tried first; the nearby form is tried only when they have no header.
    if (StreamEncoder::EncodeSymbol(subscribed, encoded)) return true;
    RivuzoVavev::_SYMBOL near = subscribed;
    if (near.symbolType != RivuzoVavev::kOptionSymbolType) {
        if (near.exchangeType == 0) near.exchangeType = ' ';
        if (near.countryType == 0) near.countryType = ' ';
    } else if (near.exchangeType == 0) {
        // The client ignores the country of an option without an exchange, so setting it leaves
        // the client's key unchanged.
        near.countryType = cu::kCountryUnitedStates;
    }
    return StreamEncoder::EncodeSymbol(near, encoded);
}

// An absolute time for the first update of a record, after a day change or
// a clock step backwards; the milliseconds since the last update otherwise.
StreamTime TimeFor(bool first, std::int64_t sentMs, std::int64_t nowMs) {
    const std::int64_t elapsed = nowMs - sentMs;
    // Example: sent at 1000 ms into a day and now at 1500 ms the same day gives Relative(500). If
    // now falls on the next day, or is earlier than sentMs, the time is Absolute.
    if (first || elapsed < 0 || elapsed > kLongestRelativeMs || sentMs / kMsPerDay != nowMs / kMsPerDay)
        return StreamTime::Absolute(PackTime(nowMs / kMsPerDay, static_cast<std::uint32_t>(nowMs % kMsPerDay)));
    return StreamTime::Relative(static_cast<std::uint32_t>(elapsed));
}

unsigned char PickExchange(DrawStream& draws, unsigned char home) {
    // Seven draws in ten keep the home exchange. The rest pick one of the other letters, and
    // sizeof - 1 leaves out the string's terminator.
    if (draws.Below(10) < 7) return home;
    return static_cast<unsigned char>(kOtherExchanges[draws.Below(sizeof(kOtherExchanges) - 1)]);
}

}  // namespace

ConnectionStreams::ConnectionStreams(const MarketModel& model) : m_model(model) {}

void ConnectionStreams::OnQuoteStreamRequest(const unsigned char* payload, std::size_t length) {
    using namespace qp::QuoteStreamRequest;
    const PayloadCursor request(payload, length);
    // The first Has makes sure the count and type fields lie inside the payload. The second checks
    // that all count symbols are present before any is applied, so a truncated list changes
    // nothing.
    if (!request.Has(0, kSymbolsOffset)) return;
    const std::size_t count = request.U16(kCountOffset);
    if (!request.Has(kSymbolsOffset, qp::kWireSymbolSize * count)) return;
    const unsigned char type = request.U8(kTypeOffset);
    for (std::size_t i = 0; i < count; ++i) Change(request.Symbol(kSymbolsOffset + qp::kWireSymbolSize * i), type, false);
}

void ConnectionStreams::OnMoversStreamRequest(const unsigned char* payload, std::size_t length) {
    using namespace qp::MarketMoversStreamRequest;
    const PayloadCursor request(payload, length);
    if (!request.Has(0, kSize)) return;
    Change(request.Symbol(kSymbolOffset), request.U8(kTypeOffset), true);
}

unsigned int ConnectionStreams::SubscriptionCountOf(const std::string& text) const {
    unsigned int count = 0;
    for (const auto& entry : m_items) {
        if (entry.second.isList) continue;
        const char* symbol = entry.first.data() + 1;  // after the kind letter
        // The text is taken from the key bytes after the kind letter. It ends at the first NUL or
        // at the text field's size, whichever comes first.
        if (text != std::string(symbol, strnlen(symbol, sizeof(RivuzoVavev::_SYMBOL::symbol)))) continue;
        const unsigned int* counts = entry.second.counts;
        count += counts[0] + counts[1] + counts[2];
    }
    return count;
}

void ConnectionStreams::Clear() {
    m_items.clear();
    m_order.clear();
    // m_next is reset along with m_order, so Produce never starts from a position left over from
    // before.
    m_next = 0;
    m_nSubscriptions = 0;
    m_nPushable = 0;
}

void ConnectionStreams::Change(const RivuzoVavev::_SYMBOL& symbol, unsigned char type, bool isList) {
    if (type < StreamRequestSubscribe || type > StreamRequestUnsubscribe3) return;
    // Example: type StreamRequestSubscribe + 3 gives pair 1, and because the offset is odd it is
    // an unsubscribe.
    const std::size_t pair = (type - StreamRequestSubscribe) / 2;
    const bool subscribe = (type - StreamRequestSubscribe) % 2 == 0;
    const std::string key = KeyOf(symbol, isList);
    auto found = m_items.find(key);
    if (subscribe) {
        // An item is set up only on its first subscription. Later subscriptions only raise a
        // count, so its walk keeps its state. RebuildOrder must follow, or m_order would leave out
        // the new item.
        if (found == m_items.end()) {
            found = m_items.emplace(key, Item()).first;
            found->second.isList = isList;
            StartItem(symbol, found->second);
            RebuildOrder();
        }
        ++found->second.counts[pair];
        ++m_nSubscriptions;
        return;
    }
    // Removing a subscription that this pair does not hold is ignored, so a count never wraps
    // below zero.
    if (found == m_items.end() || found->second.counts[pair] == 0) return;
    --found->second.counts[pair];
    --m_nSubscriptions;
    const unsigned int* counts = found->second.counts;
    // The item is erased only when all three pairs reach zero. RebuildOrder must follow, because
    // m_order would otherwise hold a pointer to the erased item.
    if (counts[0] + counts[1] + counts[2] == 0) {
        m_items.erase(found);
        RebuildOrder();
    }
}

void ConnectionStreams::StartItem(const RivuzoVavev::_SYMBOL& symbol, Item& item) {
    if (item.isList) {
        item.pushable = answers::AppendMoversListOf(m_model, symbol, item.list);
        return;
    }
    Instrument instrument;
    SymbolWalk& walk = item.walk;
    // A symbol without data, or without a header the client can decode, keeps pushable false: it
    // still counts as a subscription but never pushes.
    if (!answers::ResolveWithData(m_model, symbol, instrument) || !EncodeForClient(symbol, walk.encodedSymbol)) return;
    const Snapshot snapshot = m_model.SnapshotOf(instrument);
    // The draws depend only on the instrument's seed and kStreamPurpose, so each new item for the
    // same instrument starts the same sequence.
    item.draws = DrawStream(Draw(instrument.seed, kStreamPurpose));
    walk.precisionCode = snapshot.precisionCode;
    walk.hasTrades = m_model.HasTrades(instrument);
    walk.hasQuotes = m_model.HasQuotes(instrument);
    walk.homeExchange =
        instrument.kind == InstrumentKind::Option ? kOptionExchange : ListingAt(instrument.listing).exchange;
    // The walk starts at the snapshot's last price (at least 1). tick is 1/5000 of it and never
    // below 1: a last of 250000 gives a tick of 50. The spread is the snapshot's spread when ask
    // exceeds bid, otherwise one tick.
    walk.mid = std::max<std::uint32_t>(snapshot.last, 1);
    walk.tick = std::max<std::uint32_t>(walk.mid / 5000, 1);
    walk.spread = snapshot.hasQuote && snapshot.ask > snapshot.bid ? snapshot.ask - snapshot.bid : walk.tick;
    // Indexes get lot 0, options lot 1, and everything else lot 100.
    walk.lot = instrument.kind == InstrumentKind::Index ? 0 : instrument.kind == InstrumentKind::Option ? 1 : 100;
    item.pushable = walk.hasTrades || walk.hasQuotes;
}

void ConnectionStreams::RebuildOrder() {
    m_order.clear();
    for (auto& entry : m_items) {
        if (entry.second.pushable) m_order.push_back(&entry.second);
    }
    m_nPushable = static_cast<unsigned int>(m_order.size());
    // The position survives a rebuild unless the list has shrunk past it, in which case it wraps
    // to 0.
    if (m_next >= m_order.size()) m_next = 0;
}

unsigned int ConnectionStreams::Produce(unsigned int count, std::int64_t nowMs, std::vector<unsigned char>& payloads,
                                        std::vector<PushedPacket>& packets) {
    // With nothing pushable, nothing is appended. Otherwise exactly count pushes are made, cycling
    // through the items, so one item can be pushed more than once.
    if (m_order.empty()) return 0;
    for (unsigned int i = 0; i < count; ++i) {
        Item& item = *m_order[m_next];
        m_next = (m_next + 1) % m_order.size();
        // The offset is taken before the append and the length after it, so each packet records
        // its own slice of the shared buffer.
        PushedPacket packet = {0, payloads.size(), 0};
        if (item.isList) {
            packet.packetId = qp::PacketMarketMoversStreamUpdate;
            PushList(item, nowMs, payloads);
        } else if (item.walk.hasTrades && (!item.walk.hasQuotes || item.draws.Below(100) < kTradePercent)) {
            packet.packetId = qp::PacketStreamTradeUpdate;
            PushTrade(item, nowMs, payloads);
        } else {
            packet.packetId = qp::PacketStreamQuoteUpdate;
            PushQuote(item, nowMs, payloads);
        }
        packet.length = payloads.size() - packet.offset;
        packets.push_back(packet);
    }
    return count;
}

void ConnectionStreams::PushTrade(Item& item, std::int64_t nowMs, std::vector<unsigned char>& payloads) {
    SymbolWalk& walk = item.walk;
    DrawStream& draws = item.draws;
    // The mid moves between -2 and +2 ticks, worked out in 64 bits so a drop below zero can be
    // clamped to one tick. For example, mid 1000, tick 1 and draw 0 give 998.
    const std::int64_t moved = static_cast<std::int64_t>(walk.mid) + (static_cast<std::int64_t>(draws.Below(5)) - 2) * walk.tick;
    walk.mid = static_cast<std::uint32_t>(std::max<std::int64_t>(moved, walk.tick));
    StreamTrade next = walk.trade;
    next.price = walk.mid;
    next.priceCode = walk.precisionCode;
    // An index's lot of 0 makes every trade size 0.
    next.size = walk.lot * (1 + draws.Below(kMaxLots));
    next.exchange = PickExchange(draws, walk.homeExchange);
    std::memset(next.conditions, 0, sizeof(next.conditions));
    // One trade in twenty gets '@' as its first condition, and another one in twenty gets '@' plus
    // 'T' in the fourth.
    const std::uint32_t special = draws.Below(20);
    if (special == 0) next.conditions[0] = '@';
    if (special == 1) {
        next.conditions[0] = '@';
        next.conditions[3] = 'T';
    }
    // About one trade in fifty takes random flags. The others keep the previous flags, since next
    // starts as a copy of the last trade.
    if (draws.Below(50) == 0) next.flags = draws.Below(256);
    const bool first = !walk.tradeSent;
    // walk.trade is replaced only after the append, because ChangedTradeFields compares against
    // it.
    const unsigned char mask = first ? kFirstTradeMask : StreamEncoder::ChangedTradeFields(walk.trade, next);
    StreamEncoder::AppendTrade(payloads, walk.encodedSymbol, mask, TimeFor(first, walk.tradeSentMs, nowMs), next);
    walk.trade = next;
    walk.tradeSent = true;
    walk.tradeSentMs = nowMs;
}

void ConnectionStreams::PushQuote(Item& item, std::int64_t nowMs, std::vector<unsigned char>& payloads) {
    SymbolWalk& walk = item.walk;
    DrawStream& draws = item.draws;
    // Quotes move the mid by -1 to +1 tick, with the same floor of one tick.
    const std::int64_t moved = static_cast<std::int64_t>(walk.mid) + (static_cast<std::int64_t>(draws.Below(3)) - 1) * walk.tick;
    walk.mid = static_cast<std::uint32_t>(std::max<std::int64_t>(moved, walk.tick));
    // The spread is the base spread or twice it. For example, mid 1000 and spread 4 give bid 998
    // and ask 1002. The bid is floored at 1 when half the spread reaches the mid.
    const std::uint32_t spread = walk.spread * (1 + draws.Below(2));
    StreamQuote next = walk.quote;
    next.bid = walk.mid > spread / 2 ? walk.mid - spread / 2 : 1;
    next.ask = next.bid + spread;
    next.bidPriceCode = next.askPriceCode = walk.precisionCode;
    // Quote sizes use a lot of 1 for indexes, so they are never zero.
    const std::uint32_t quoteLot = walk.lot == 0 ? 1 : walk.lot;
    next.bidSize = quoteLot * (1 + draws.Below(kMaxLots));
    next.askSize = quoteLot * (1 + draws.Below(kMaxLots));
    next.bidExchange = PickExchange(draws, walk.homeExchange);
    next.askExchange = PickExchange(draws, walk.homeExchange);
    next.condition = draws.Below(25) == 0 ? 'R' : 0;
    const bool first = !walk.quoteSent;
    const unsigned char mask = first ? kFirstQuoteMask : StreamEncoder::ChangedQuoteFields(walk.quote, next);
    StreamEncoder::AppendQuote(payloads, walk.encodedSymbol, mask, TimeFor(first, walk.quoteSentMs, nowMs), next);
    walk.quote = next;
    walk.quoteSent = true;
    walk.quoteSentMs = nowMs;
}

void ConnectionStreams::PushList(Item& item, std::int64_t nowMs, std::vector<unsigned char>& payloads) {
    const std::size_t at = payloads.size();
    payloads.insert(payloads.end(), item.list.begin(), item.list.end());
    // The stored list bytes are copied and then cut or zero-padded to exactly the update's size.
    // Only the time field is rewritten with the current packed day and milliseconds.
    payloads.resize(at + qp::MarketMoversStreamUpdate::kSize);
    qp::PutU64(&payloads[at + qp::MarketMoversStreamUpdate::kTimeOffset],
               PackTime(nowMs / kMsPerDay, static_cast<std::uint32_t>(nowMs % kMsPerDay)));
}

}  // namespace sim
