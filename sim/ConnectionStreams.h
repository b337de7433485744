// The stream subscriptions of one client connection and the pushes made for
// them: compact trade (17) and quote (16) updates for subscribed symbols and
// list updates (11) for subscribed movers lists. A connection starts with no
// subscriptions, and a login drops them all: the client renews what it
// wants after each login.
//
// Each symbol's updates follow a seeded random walk that starts at the
// symbol's snapshot, so the first prices agree with what a quote snapshot
// answers. The first trade and the first quote of a symbol carry an
// absolute time and every field; later ones a relative time and only the
// fields that changed (an absolute time again after midnight).
//
// Not locked itself: its connection guards it.
#ifndef QUORVEX_SIM_CONNECTION_STREAMS_H
#define QUORVEX_SIM_CONNECTION_STREAMS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "MarketModel.h"
#include "RivuzoVavev.h"
#include "SimRandom.h"
#include "StreamEncoder.h"

namespace sim {

// One push produced by Produce: its packet id and where its payload lies in
// the payload buffer.
struct PushedPacket {
    std::uint16_t packetId;
    std::size_t offset, length;
};

class ConnectionStreams {
public:
    explicit ConnectionStreams(const MarketModel& model);

    // Packet 14 / packet 9 as the client sent them. Types 1, 3 and 5 add one
    // subscription of each named symbol under their pair; 2, 4 and 6 take
    // one away; other types and short payloads change nothing.
    void OnQuoteStreamRequest(const unsigned char* payload, std::size_t length);
    void OnMoversStreamRequest(const unsigned char* payload, std::size_t length);
    void Clear();

    // Subscriptions counted over every pair (a symbol subscribed twice counts 2).
    unsigned int SubscriptionCount() const { return m_nSubscriptions; }
    // The same for the symbols (not lists) whose text is `text`.
    unsigned int SubscriptionCountOf(const std::string& text) const;
    // Whether any subscribed symbol or list has something to push.
    bool CanPush() const { return m_nPushable > 0; }

    // Appends up to `count` pushes, taking the subscribed items in turn;
    // returns how many. `nowMs` is the UTC time in ms since 1970.
    unsigned int Produce(unsigned int count, std::int64_t nowMs, std::vector<unsigned char>& payloads,
                         std::vector<PushedPacket>& packets);

private:
    enum class Pair { First, Second, Third };
    struct SymbolWalk {
        std::vector<unsigned char> encodedSymbol;  // header word and symbol bytes
        unsigned char precisionCode = 0;
        bool hasTrades = false, hasQuotes = false;
        unsigned char homeExchange = 0;
        std::uint32_t mid = 0, spread = 1, tick = 1, lot = 100;
        StreamTrade trade;
        StreamQuote quote;
        bool tradeSent = false, quoteSent = false;
        std::int64_t tradeSentMs = 0, quoteSentMs = 0;
    };
    struct Item {
        bool isList = false;
        unsigned int counts[3] = {0, 0, 0};  // by pair
        bool pushable = false;
        SymbolWalk walk;                     // symbols
        std::vector<unsigned char> list;     // lists: the 2115 list bytes
        DrawStream draws{0};
    };

    void Change(const RivuzoVavev::_SYMBOL& symbol, unsigned char type, bool isList);
    void StartItem(const RivuzoVavev::_SYMBOL& symbol, Item& item);
    void RebuildOrder();
    void PushTrade(Item& item, std::int64_t nowMs, std::vector<unsigned char>& payloads);
    void PushQuote(Item& item, std::int64_t nowMs, std::vector<unsigned char>& payloads);
    void PushList(Item& item, std::int64_t nowMs, std::vector<unsigned char>& payloads);

    const MarketModel& m_model;
    std::map<std::string, Item> m_items;  // by the 14 wire symbol bytes; lists and symbols apart
    std::vector<Item*> m_order;           // pushable items, taken in turn
    std::size_t m_next = 0;
    unsigned int m_nSubscriptions = 0;
    unsigned int m_nPushable = 0;
};

}  // namespace sim

#endif
