// The simulated service's streaming, driven by a raw client and read back
// with the library's decoder: answers to stream requests, per-connection
// subscriptions, and the trade, quote and movers list pushes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Helpers.h"
#include "RivuzoVavev.h"
#include "SimService.h"
#include "StreamCache.h"
#include "StreamDecompressor.h"
#include "WireFormat.h"
#include "stream_test_support.h"
#include "sim_test_client.h"

namespace {

namespace qp = QuorvexProtocol;
namespace cu = QuorvexProtocol::CompactUpdate;
using simtest::Bytes;
using simtest::Frame;
using simtest::LoginParts;
using simtest::RawClient;

// The quiet window here is 300 ms, longer than in the service tests.
const unsigned int kWaitMs = 5000;  // bound for what must happen
const unsigned int kQuietMs = 300;  // window in which nothing may arrive

using streamtest::SameSymbol;
using streamtest::WireSymbol;

// Builds the payload as a header with the request id, a 16-bit symbol count and the type byte,
// followed by each symbol's bytes packed back to back.
Bytes QuoteStreamRequest(std::uint64_t requestId, unsigned char type, const std::vector<RivuzoVavev::_SYMBOL>& symbols) {
    namespace r = qp::QuoteStreamRequest;
    Bytes payload(r::kSymbolsOffset + qp::kWireSymbolSize * symbols.size(), 0);
    qp::PutU64(&payload[r::kRequestIdOffset], requestId);
    qp::PutU16(&payload[r::kCountOffset], static_cast<std::uint16_t>(symbols.size()));
    payload[r::kTypeOffset] = type;
    for (std::size_t i = 0; i < symbols.size(); ++i)
        std::memcpy(&payload[r::kSymbolsOffset + qp::kWireSymbolSize * i], &symbols[i], qp::kWireSymbolSize);
    return payload;
}

// A fixed-size request naming a single movers list symbol. The type byte selects the action, 1 to
// subscribe and 2 to withdraw, as the movers test uses them.
Bytes MoversStreamRequest(std::uint64_t requestId, unsigned char type, const RivuzoVavev::_SYMBOL& list) {
    namespace r = qp::MarketMoversStreamRequest;
    Bytes payload(r::kSize, 0);
    qp::PutU64(&payload[r::kRequestIdOffset], requestId);
    payload[r::kTypeOffset] = type;
    std::memcpy(&payload[r::kSymbolOffset], &list, qp::kWireSymbolSize);
    return payload;
}

// Only these three ids count as pushes. ReadPushes and QuietFor skip every other frame, such as
// answers and time updates.
bool IsPush(std::uint16_t id) {
    return id == qp::PacketStreamTradeUpdate || id == qp::PacketStreamQuoteUpdate ||
           id == qp::PacketMarketMoversStreamUpdate;
}

// Caches of the subscribed symbols, matched byte for byte.
struct Caches {
    // A linear list searched with SameSymbol. The callable form is what DecompressUpdate takes to
    // find the cache for a decoded symbol, and it returns nullptr for a symbol that was never
    // added.
    std::vector<std::pair<RivuzoVavev::_SYMBOL, std::shared_ptr<StreamCache>>> entries;
    std::shared_ptr<StreamCache> Add(const RivuzoVavev::_SYMBOL& s) {
        entries.emplace_back(s, std::make_shared<StreamCache>(s));
        return entries.back().second;
    }
    std::shared_ptr<StreamCache> operator()(const RivuzoVavev::_SYMBOL& s) const {
        for (const auto& e : entries) {
            if (SameSymbol(e.first, s)) return e.second;
        }
        return nullptr;
    }
};

// EXPECT rather than ASSERT because the function returns a value. On failure the default header is
// returned.
StreamDecompressor::UpdateHeader HeaderOf(const Frame& frame) {
    StreamDecompressor::UpdateHeader header;
    EXPECT_TRUE(StreamDecompressor::ReadHeader(frame.payload.data(), frame.payload.size(), header));
    return header;
}

// SetUp logs m_client in, so every test starts with a logged-in connection and no subscriptions.
class SimStreamingTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_config.userId = "trader";
        m_config.password = "s3cret!";
        for (unsigned char i = 0; i < sizeof(m_config.apiUserId.bytes); ++i) m_config.apiUserId.bytes[i] = i + 1;
        m_config.serverTimeIntervalMs = 0;
        m_service.reset(new sim::SimService(m_config));
        ASSERT_TRUE(m_service->StartOnFreeLoopback());
        ConnectAndLogIn(m_client);
    }

    void ConnectAndLogIn(RawClient& client) {
        ASSERT_TRUE(client.Connect(m_service->Address(), m_config.port));
        LoginParts parts;
        parts.userId = m_config.userId;
        parts.password = m_config.password;
        parts.apiUserId = m_config.apiUserId;
        // Keeps the pending key that SendLogin will send. Encrypted pushes are deciphered with it
        // later.
        m_sessionKey = parts.pendingKey;
        ASSERT_TRUE(client.SendLogin(parts));
        Frame response;
        ASSERT_TRUE(client.ReadFrameOf(qp::PacketLoginResponse, response, kWaitMs));
        ASSERT_EQ(1u, response.payload.at(qp::Login::kResponseCodeOffset));
    }

    // Sends packet 14 and returns its answer (packet 15).
    Frame Subscribe(unsigned char type, const std::vector<RivuzoVavev::_SYMBOL>& symbols, std::uint64_t id = 7) {
        // The default request id 7 is the one the first streaming test expects in the answer.
        EXPECT_TRUE(m_client.Send(simtest::FrameBytes(qp::PacketQuoteStreamRequest, QuoteStreamRequest(id, type, symbols))));
        Frame answer;
        EXPECT_TRUE(m_client.ReadFrameOf(qp::PacketQuoteStreamResponse, answer, kWaitMs));
        return answer;
    }

    // The next `count` pushes; fails the test when they do not come.
    std::vector<Frame> ReadPushes(unsigned int count) {
        std::vector<Frame> pushes;
        Frame frame;
        // Ends when count pushes are collected or a read times out. Non-push frames are dropped,
        // and a short result is recorded as a failure below.
        while (pushes.size() < count && m_client.ReadFrame(frame, kWaitMs)) {
            if (IsPush(frame.packetId)) pushes.push_back(frame);
        }
        EXPECT_EQ(count, pushes.size());
        return pushes;
    }

    bool QuietFor(unsigned int ms) {
        Frame frame;
        // Any push ends the check with false. Other frames are read and ignored, and each one
        // starts a new ms window, so the result is true only after a full window without a frame.
        while (m_client.ReadFrame(frame, ms)) {
            if (IsPush(frame.packetId)) return false;
        }
        return true;
    }

    sim::SimConfig m_config;
    std::unique_ptr<sim::SimService> m_service;
    RawClient m_client;
    Bytes m_sessionKey;
};

TEST_F(SimStreamingTest, SubscriptionIsAnsweredAndItsPushesDecode) {
    const RivuzoVavev::_SYMBOL zvkr = WireSymbol("ZVKR", 'S', 'N', 'U');
    const RivuzoVavev::_SYMBOL unknown = WireSymbol("NOPE", 'S', 'N', 'U');
    // One known symbol and one unknown. The answer holds one entry per symbol in request order,
    // with status 1 for the known one and 2 for the unknown one.
    const Frame answer = Subscribe(1, {zvkr, unknown});
    namespace r = qp::QuoteStreamResponse;
    ASSERT_EQ(r::kEntriesOffset + 2 * r::kEntrySize, answer.payload.size());
    EXPECT_EQ(7u, qp::GetU64(&answer.payload[r::kRequestIdOffset]));
    EXPECT_EQ(1u, answer.payload[r::kResponseTypeOffset]);
    EXPECT_EQ(1u, answer.payload[r::kEntriesOffset + r::kEntryStatusOffset]);
    EXPECT_EQ(2u, answer.payload[r::kEntriesOffset + r::kEntrySize + r::kEntryStatusOffset]);
    EXPECT_TRUE(m_service->WaitForStreamSubscriptions(2, kWaitMs));

    Caches caches;
    caches.Add(zvkr);
    // Only the known symbol's cache is added, so every push must decode against it.
    m_service->PushStreamUpdates(200);
    const std::vector<Frame> pushes = ReadPushes(200);
    bool tradeSeen = false, quoteSeen = false;
    for (const Frame& push : pushes) {
        ASSERT_FALSE(push.Encrypted());
        const StreamDecompressor::UpdateHeader header = HeaderOf(push);
        EXPECT_TRUE(SameSymbol(zvkr, header.symbol));
        if (push.packetId == qp::PacketStreamTradeUpdate) {
            // The first of each kind is whole and absolute; the rest relative.
            EXPECT_EQ(!tradeSeen, header.timeType == StreamDecompressor::NumericType62Bit);
            if (!tradeSeen) {
                // The first trade carries this field mask. The first quote checked below carries
                // 0x7F.
                EXPECT_EQ(0x2F, header.fieldMask);
            }
            _QXQUOTESTREAM_TRADE_UPDATE trade = {};
            ASSERT_TRUE(StreamDecompressor::DecompressUpdate(caches, push.payload.data(),
                                                             static_cast<unsigned int>(push.payload.size()), trade));
            const double price = trade.lastPrice.price;
            EXPECT_GT(price, 30.0);
            EXPECT_LT(price, 150.0);
            EXPECT_EQ(2, trade.lastPrice.precision);
            // Trade sizes come in multiples of 100.
            EXPECT_EQ(0u, trade.lastSize % 100);
            const _QXTIME when = trade.dateTime;
            EXPECT_GE(when.year, 2020);
            tradeSeen = true;
        } else {
            ASSERT_EQ(qp::PacketStreamQuoteUpdate, push.packetId);
            EXPECT_EQ(!quoteSeen, header.timeType == StreamDecompressor::NumericType62Bit);
            if (!quoteSeen) {
                EXPECT_EQ(0x7F, header.fieldMask);
            }
            _QXQUOTESTREAM_QUOTE_UPDATE quote = {};
            ASSERT_TRUE(StreamDecompressor::DecompressUpdate(caches, push.payload.data(),
                                                             static_cast<unsigned int>(push.payload.size()), quote));
            const double bid = quote.bidPrice.price, ask = quote.askPrice.price;
            EXPECT_LT(bid, ask);
            EXPECT_GT(bid, 30.0);
            const _QXTIME when = quote.dateTime;
            EXPECT_GE(when.year, 2020);
            quoteSeen = true;
        }
    }
    EXPECT_TRUE(tradeSeen);
    EXPECT_TRUE(quoteSeen);
}

TEST_F(SimStreamingTest, CountsFollowThePairsAndWithdrawalStopsThePushes) {
    const RivuzoVavev::_SYMBOL zvkr = WireSymbol("ZVKR", 'S', 'N', 'U');
    // A trace of the subscription count: type 1 with the symbol twice, then type 3, gives 3; type
    // 2 then brings it to 2.
    Subscribe(1, {zvkr, zvkr});
    Subscribe(3, {zvkr});
    EXPECT_TRUE(m_service->WaitForStreamSubscriptions(3, kWaitMs));
    Subscribe(2, {zvkr});
    EXPECT_TRUE(m_service->WaitForStreamSubscriptions(2, kWaitMs));
    Subscribe(6, {zvkr});  // nothing under the third pair: nothing changes
    Subscribe(9, {zvkr});  // no such type: refused, nothing changes
    EXPECT_TRUE(m_service->WaitForStreamSubscriptions(2, kWaitMs));
    m_service->PushStreamUpdates(5);
    ReadPushes(5);

    // Types 2 and then 4 bring the count to 0, after which requested pushes must not arrive.
    Subscribe(2, {zvkr});
    Subscribe(4, {zvkr});
    EXPECT_TRUE(m_service->WaitForStreamSubscriptions(0, kWaitMs));
    m_service->PushStreamUpdates(5);
    EXPECT_TRUE(QuietFor(kQuietMs));
}

TEST_F(SimStreamingTest, NewConnectionAndNewLoginStartWithoutSubscriptions) {
    Subscribe(1, {WireSymbol("ZVKR", 'S', 'N', 'U')});
    EXPECT_TRUE(m_service->WaitForStreamSubscriptions(1, kWaitMs));

    // A second login on the same connection drops them: the client renews.
    LoginParts parts;
    parts.userId = m_config.userId;
    parts.password = m_config.password;
    parts.apiUserId = m_config.apiUserId;
    ASSERT_TRUE(m_client.SendLogin(parts));
    Frame response;
    ASSERT_TRUE(m_client.ReadFrameOf(qp::PacketLoginResponse, response, kWaitMs));
    EXPECT_TRUE(m_service->WaitForStreamSubscriptions(0, kWaitMs));
    m_service->PushStreamUpdates(5);
    EXPECT_TRUE(QuietFor(kQuietMs));

    Subscribe(1, {WireSymbol("ZVKR", 'S', 'N', 'U')});
    EXPECT_TRUE(m_service->WaitForStreamSubscriptions(1, kWaitMs));
    // A new connection with a fresh login also starts at 0, so subscriptions do not carry over
    // between connections.
    m_client.Close();
    ConnectAndLogIn(m_client);
    EXPECT_TRUE(m_service->WaitForStreamSubscriptions(0, kWaitMs));
    m_service->PushStreamUpdates(5);
    EXPECT_TRUE(QuietFor(kQuietMs));
}

TEST_F(SimStreamingTest, EachKindOfInstrumentPushesWhatItHas) {
    const RivuzoVavev::_SYMBOL index = WireSymbol("$QVX10", 'I', 'X', 'U');
    const RivuzoVavev::_SYMBOL currency = WireSymbol("EUR/USD", 'C', 'F', 'I');
    Subscribe(1, {index, currency});
    m_service->PushStreamUpdates(40);
    Caches caches;
    caches.Add(index);
    caches.Add(currency);
    unsigned int trades = 0, quotes = 0;
    for (const Frame& push : ReadPushes(40)) {
        const StreamDecompressor::UpdateHeader header = HeaderOf(push);
        if (SameSymbol(index, header.symbol)) {
            EXPECT_EQ(qp::PacketStreamTradeUpdate, push.packetId);  // index values: trades of size 0
            _QXQUOTESTREAM_TRADE_UPDATE trade = {};
            ASSERT_TRUE(StreamDecompressor::DecompressUpdate(caches, push.payload.data(),
                                                             static_cast<unsigned int>(push.payload.size()), trade));
            // Unary plus promotes lastSize, so gtest compares and prints it as a number even if it
            // is a character-sized type.
            EXPECT_EQ(0u, +trade.lastSize);
            ++trades;
        } else {
            EXPECT_TRUE(SameSymbol(currency, header.symbol));
            EXPECT_EQ(qp::PacketStreamQuoteUpdate, push.packetId);  // dealer quotes only
            _QXQUOTESTREAM_QUOTE_UPDATE quote = {};
            ASSERT_TRUE(StreamDecompressor::DecompressUpdate(caches, push.payload.data(),
                                                             static_cast<unsigned int>(push.payload.size()), quote));
            // The currency's quote prices carry five decimal places.
            EXPECT_EQ(5, quote.bidPrice.precision);
            ++quotes;
        }
    }
    EXPECT_EQ(20u, trades);  // taken in turn
    EXPECT_EQ(20u, quotes);
}

TEST_F(SimStreamingTest, SymbolWithBlankBytesIsPushedUnderTheSameKey) {
    // Exchange and country 0 have no compact header; the pushes carry blanks,
    // which a client's subscription key reads the same as 0.
    Subscribe(1, {WireSymbol("ZVKR", 'S', 0, 0)});
    m_service->PushStreamUpdates(3);
    // The pushes carry spaces in the exchange and country bytes, and they match the blank-padded
    // form of the subscribed symbol.
    for (const Frame& push : ReadPushes(3))
        EXPECT_TRUE(SameSymbol(WireSymbol("ZVKR", 'S', ' ', ' '), HeaderOf(push).symbol));
}

TEST_F(SimStreamingTest, MoversListUpdatesForSubscribedLists) {
    const RivuzoVavev::_SYMBOL gainers = WireSymbol("$GAINERS", 'S', 0, 0);
    // Type 1 subscribes to the list. The answer's response type echoes it.
    ASSERT_TRUE(m_client.Send(simtest::FrameBytes(qp::PacketMarketMoversStreamRequest, MoversStreamRequest(3, 1, gainers))));
    Frame answer;
    ASSERT_TRUE(m_client.ReadFrameOf(qp::PacketMarketMoversStreamResponse, answer, kWaitMs));
    EXPECT_EQ(1u, answer.payload.at(qp::MarketMoversStreamResponse::kResponseTypeOffset));
    m_service->PushStreamUpdates(2);
    for (const Frame& push : ReadPushes(2)) {
        ASSERT_EQ(qp::PacketMarketMoversStreamUpdate, push.packetId);
        ASSERT_EQ(qp::MarketMoversStreamUpdate::kSize, push.payload.size());
        // The list symbol comes back byte for byte, including its zero exchange and country bytes,
        // unlike the blanks in stream pushes.
        EXPECT_EQ(0, std::memcmp(&gainers, &push.payload[qp::MarketMoversList::kSymbolOffset], qp::kWireSymbolSize));
        EXPECT_EQ(1u, push.payload[qp::MarketMoversList::kStatusOffset]);
        const _QXTIME when = Helpers::Int64ToQXTime(qp::GetU64(&push.payload[qp::MarketMoversStreamUpdate::kTimeOffset]));
        EXPECT_GE(when.year, 2020);
    }
    // Type 2 withdraws the list. The subscription count falls to 0, and further pushes must not
    // arrive.
    ASSERT_TRUE(m_client.Send(simtest::FrameBytes(qp::PacketMarketMoversStreamRequest, MoversStreamRequest(4, 2, gainers))));
    EXPECT_TRUE(m_service->WaitForStreamSubscriptions(0, kWaitMs));
    m_service->PushStreamUpdates(2);
    EXPECT_TRUE(QuietFor(kQuietMs));
}

TEST_F(SimStreamingTest, RatePushesUntilSwitchedOff) {
    Subscribe(1, {WireSymbol("ZVKR", 'S', 'N', 'U'), WireSymbol("QRVX", 'S', 'Q', 'U')});
    // At 5000 per second, 500 pushes arrive well within the wait bound.
    m_service->SetStreamUpdatesPerSecond(5000);
    ReadPushes(500);
    m_service->SetStreamUpdatesPerSecond(0);
    // What was written before the switch may still be in flight.
    Frame frame;
    while (m_client.ReadFrame(frame, kQuietMs)) {
    }
    EXPECT_TRUE(QuietFor(kQuietMs));
    // The service's own count includes every push it sent, so it is at least the 500 read.
    EXPECT_GE(m_service->PushedStreamUpdateCount(), 500u);
}

TEST_F(SimStreamingTest, PushesAreEncryptedWhenAnswersAre) {
    const RivuzoVavev::_SYMBOL zvkr = WireSymbol("ZVKR", 'S', 'N', 'U');
    Subscribe(1, {zvkr});
    // Switched on after the subscribe answer arrived plain. Only the pushes that follow are
    // encrypted.
    m_service->SetEncryptResponses(true);
    m_service->PushStreamUpdates(10);
    Caches caches;
    caches.Add(zvkr);
    for (const Frame& push : ReadPushes(10)) {
        ASSERT_TRUE(push.Encrypted());
        // Pushes use the session's pending key saved at login, not the initial key.
        const Bytes plain = simtest::Decipher(m_sessionKey, push.payload);
        ASSERT_FALSE(plain.empty());
        const unsigned int length = static_cast<unsigned int>(plain.size());
        _QXQUOTESTREAM_TRADE_UPDATE trade = {};
        _QXQUOTESTREAM_QUOTE_UPDATE quote = {};
        const bool decoded = push.packetId == qp::PacketStreamTradeUpdate
                                 ? StreamDecompressor::DecompressUpdate(caches, plain.data(), length, trade)
                                 : StreamDecompressor::DecompressUpdate(caches, plain.data(), length, quote);
        EXPECT_TRUE(decoded);
    }
}

TEST_F(SimStreamingTest, RequestedPushesWaitForASubscription) {
    // No subscription exists yet, so nothing may arrive. The requested pushes are not discarded,
    // though: they come once a symbol is subscribed.
    m_service->PushStreamUpdates(3);
    EXPECT_TRUE(QuietFor(kQuietMs));
    Subscribe(1, {WireSymbol("ZVKR", 'S', 'N', 'U')});
    ReadPushes(3);
}

}  // namespace
