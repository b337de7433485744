// Subscription keys, the counts under the three pairs of request types, the
// bookkeeping inside QXSendRequest and the renewal after a successful login.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PumpMessage.h"
#include "QuorvexServerAPI.h"
#include "RivuzoVavevSymbol.h"
#include "Session.h"
#include "StreamCache.h"
#include "StreamCacheTable.h"
#include "StreamEncoder.h"
#include "StreamSubscriptions.h"
#include "WireFormat.h"
#include "stream_test_support.h"

namespace {

namespace qp = QuorvexProtocol;
using RivuzoVavev::Symbol;
using RivuzoVavev::_SYMBOL;
using streamtest::BytesOf;
using streamtest::Wire;
using streamtest::WireBytes;
typedef std::vector<unsigned char> Bytes;

// ---------------------------------------------------------------- keys

struct KeyCase {
    const char* name;
    // Passed through WireBytes to build the wire symbol.
    Bytes wire;      // 14 bytes
    // The exact key expected, blanks and high bytes included.
    std::string key;
};

// Each case fixes the key made from 14 wire bytes. In the first, XYZ, eight zeros, S and two zeros
// give "XYZ", eight blanks, "S" and two blanks: 14 characters, with each zero a blank.
TEST(SubscriptionKey, MadeFromAWireSymbol) {
    const KeyCase cases[] = {
        {"stock with zero exchange and country",
         {'X', 'Y', 'Z', 0, 0, 0, 0, 0, 0, 0, 0, 'S', 0, 0},
         std::string("XYZ        S  ")},
        {"option with zero strike and year bytes",
         {'A', 'B', 'C', 'D', 'E', 0x10, 0, 0x31, 0, 0x27, 0x01, 'O', 'A', 'U'},
         std::string("ABCDE\x10 \x31 \x27\x29OAU")},
        {"stock with a blank inside its text",
         {'X', ' ', 'Y', 0, 0, 0, 0, 0, 0, 0, 0, 'S', 'Q', 'U'},
         std::string("X Y        SQU")},
        {"option with exchange 0 keeps no country",
         {'A', 'B', 'C', 'D', 'E', 0x10, 0x20, 0x31, 0x40, 0x27, 0x02, 'O', 0, 'U'},
         std::string("ABCDE\x10\x20\x31\x40\x27\x02O")},
        {"option root padded with zeros ends at its root",
         {'A', 'B', 0, 0, 0, 0x10, 0x20, 0x31, 0x40, 0x27, 0x02, 'O', 'A', 'U'},
         std::string("AB")},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Symbol symbol(WireBytes(c.wire));
        EXPECT_EQ(symbol.KeyString(), c.key);
        // Key() gives a zero-terminated form, so it matches only because no expected key holds a
        // zero byte.
        EXPECT_EQ(std::string(symbol.Key()), c.key);
        // The packed key is the key's bytes and zeros, however it is made.
        unsigned char packed[sizeof(Symbol::PackedKey)] = {};
        std::copy(c.key.begin(), c.key.end(), packed);
        const Symbol::PackedKey fromWire = Symbol::PackedKeyOf(WireBytes(c.wire));
        // Compared byte for byte, so every byte past the key's end in the packed form must be
        // zero.
        EXPECT_EQ(Bytes(reinterpret_cast<const unsigned char*>(&fromWire),
                        reinterpret_cast<const unsigned char*>(&fromWire) + sizeof fromWire),
                  Bytes(packed, packed + sizeof packed));
        // The packed key of a built Symbol equals the one made straight from the wire bytes.
        EXPECT_TRUE(symbol.Packed() == fromWire);
    }
}

// a and b differ only after the zero that follows the root "AB", so they pack alike; c has root
// "AC" and packs differently.
TEST(SubscriptionKey, OptionsWhoseKeysEndAtTheRootShareOnePackedKey) {
    // The bytes after the key's end differ; the keys, and so the caches, are one.
    const Symbol::PackedKey a = Symbol::PackedKeyOf(
        WireBytes({'A', 'B', 0, 0, 0, 0x10, 0x20, 0x31, 0x40, 0x27, 0x02, 'O', 'A', 'U'}));
    const Symbol::PackedKey b = Symbol::PackedKeyOf(
        WireBytes({'A', 'B', 0, 'Z', 0, 0x11, 0, 0x32, 0, 0x28, 0x01, 'O', 'C', 'U'}));
    const Symbol::PackedKey c = Symbol::PackedKeyOf(
        WireBytes({'A', 'C', 0, 0, 0, 0x10, 0x20, 0x31, 0x40, 0x27, 0x02, 'O', 'A', 'U'}));
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a != c);
}

// A record's text ends at its first 0 unit, so an option record whose root
// is padded with zeros names no expiry and no strike: all of them on one
// root are one wire symbol, and one key stands for one option. Padded with
// blanks, as the option text form has it, each option keeps a key of its own.
TEST(SubscriptionKey, OptionRecordsWithARootPaddedWithZerosAreOneOption) {
    // Builds an option record from the text after the root, then writes the six root units over
    // its start.
    const auto option = [](const char* root, const char* rest) {
        _QXSYMBOL record = streamtest::Record(rest, 'O', 'O', 'U');
        for (std::size_t i = 0; i < 6; ++i) record.symbol[i] = static_cast<unsigned char>(root[i]);
        return Symbol(record);
    };
    const char zeros[6] = {'A', 'B', 0, 0, 0, 0};
    const char blanks[6] = {'A', 'B', ' ', ' ', ' ', ' '};
    // With the zero-padded root the record's text ends after "AB", so the two contracts give
    // identical wire bytes and the key "AB".
    const Symbol call = option(zeros, "      130118C00500000"), put = option(zeros, "      130215P00612500");
    EXPECT_EQ(BytesOf(call.Wire()), BytesOf(put.Wire()));
    EXPECT_EQ(call.KeyString(), std::string("AB"));
    // Padded with blanks, the text runs on through the rest, so the two contracts give different
    // keys.
    EXPECT_NE(option(blanks, "      130118C00500000").KeyString(), option(blanks, "      130215P00612500").KeyString());
}

// A record and its converted wire form give one key: "MSFT", seven blanks and "SQU", 14
// characters.
TEST(SubscriptionKey, ARecordAndItsWireFormGiveTheSameKey) {
    const _QXSYMBOL record = streamtest::Record("MSFT", 'S', 'Q', 'U');
    _SYMBOL wire = {};
    Helpers::ConvertSymbol(record, wire);
    EXPECT_EQ(Symbol(record).KeyString(), Symbol(wire).KeyString());
    EXPECT_EQ(Symbol(record).KeyString(), std::string("MSFT       SQU"));
}

// ---------------------------------------------------------------- counts

class SubscriptionsTest : public ::testing::Test {
protected:
    // Each test gets a freshly initialised library and a new session; subs borrows the session's
    // subscriptions and is valid only while session is.
    void SetUp() override {
        ASSERT_TRUE(QXInitAPI());
        session.reset(new Session(30000, 20, 20));
        subs = session->m_pStreamSubscriptions;
    }
    // The session goes before the library it was made under is shut down.
    void TearDown() override {
        session.reset();
        QXShutdownAPI();
    }

    // n copies, so one call counts a symbol n times.
    static std::vector<_SYMBOL> Times(const _SYMBOL& wire, std::size_t n) { return std::vector<_SYMBOL>(n, wire); }
    static std::string KeyOf(const _SYMBOL& wire) { return Symbol(wire).KeyString(); }

    // Returns 0 when the symbol has no cache, so a dropped cache and a count of zero read alike.
    unsigned int RefCount(const _SYMBOL& wire) {
        const StreamSubscriptions::CacheHandle cache = subs->GetStreamCache(wire);
        return cache ? cache->m_nRefCount : 0;
    }

    // Takes a login as written on the present connection, as QXSendRequest
    // does when it writes one, and answers it with the given code through
    // the pump, as the receiving thread would; whether it is filed does not
    // matter.
    void AnswerLogin(unsigned char code) {
        // Any id works, because the same id is awaited and then answered.
        const unsigned long long kLogin = 999999;
        subs->AwaitLoginAnswer(kLogin);
        PostLoginAnswer(kLogin, code);
    }
    // The answer is handled before PostPacket returns: the tests read the filed renewals straight
    // after it.
    void PostLoginAnswer(unsigned long long login, unsigned char code) {
        namespace f = qp::Login;
        // A zeroed response of the full size with only the request id and the code filled in.
        Bytes payload(f::kResponseSize, 0);
        qp::PutU64(&payload[f::kResponseRequestIdOffset], login);
        payload[f::kResponseCodeOffset] = code;
        PumpMessage::PostPacket(session->Handle(), qp::PacketLoginResponse, payload.data(),
                                static_cast<std::uint32_t>(payload.size()));
    }

    std::unique_ptr<Session> session;
    StreamSubscriptions* subs = nullptr;
    // The symbol most tests subscribe; its key is KeyOf(xyz).
    const _SYMBOL xyz = Wire("XYZ", 'S', 'N', 'U');
};

// Each request type shares one count map with its withdrawal type, so
// Counts(StreamRequestUnsubscribe2) shows what StreamRequestSubscribe2 counted. Both pairs share
// one cache, whose reference count is the sum: 2 + 1 = 3.
TEST_F(SubscriptionsTest, CountsUnderEachPairShareOneCache) {
    subs->SubscribeSymbols(Times(xyz, 2), StreamRequestSubscribe);
    subs->SubscribeSymbols(Times(xyz, 1), StreamRequestSubscribe2);
    EXPECT_EQ(subs->Counts(StreamRequestSubscribe), (StreamSubscriptions::CountMap{{KeyOf(xyz), 2}}));
    EXPECT_EQ(subs->Counts(StreamRequestUnsubscribe2), (StreamSubscriptions::CountMap{{KeyOf(xyz), 1}}));
    EXPECT_TRUE(subs->Counts(StreamRequestSubscribe3).empty());
    EXPECT_EQ(subs->CacheCount(), 1u);
    EXPECT_EQ(RefCount(xyz), 3u);

    // A withdrawal lowers both the pair's count and the cache's reference count by one: 1 and 2.
    subs->UnsubscribeSymbols(Times(xyz, 1), StreamRequestUnsubscribe);
    EXPECT_EQ(subs->Counts(StreamRequestSubscribe), (StreamSubscriptions::CountMap{{KeyOf(xyz), 1}}));
    EXPECT_EQ(RefCount(xyz), 2u);
}

// None of these withdrawals matches a count: a pair XYZ is not counted under, a symbol never
// subscribed, and types 0 and 7, which belong to no pair. Subscribing under 7 counts nothing. The
// cache stays the same object with a count of 1.
TEST_F(SubscriptionsTest, WithdrawalsThatMatchNoCountChangeNothing) {
    subs->SubscribeSymbols(Times(xyz, 1), StreamRequestSubscribe);
    const StreamSubscriptions::CacheHandle before = subs->GetStreamCache(xyz);

    subs->UnsubscribeSymbols(Times(xyz, 1), StreamRequestUnsubscribe3);            // not counted under 5/6
    subs->UnsubscribeSymbols(Times(Wire("ABC", 'S', 'N', 'U'), 1), StreamRequestUnsubscribe);  // never subscribed
    subs->UnsubscribeSymbols(Times(xyz, 1), static_cast<QXStreamRequestType>(0));
    subs->UnsubscribeSymbols(Times(xyz, 1), static_cast<QXStreamRequestType>(7));
    subs->SubscribeSymbols(Times(xyz, 1), static_cast<QXStreamRequestType>(7));
    EXPECT_EQ(subs->Counts(StreamRequestSubscribe), (StreamSubscriptions::CountMap{{KeyOf(xyz), 1}}));
    EXPECT_TRUE(subs->Counts(StreamRequestSubscribe3).empty());
    EXPECT_EQ(subs->GetStreamCache(xyz), before);
    EXPECT_EQ(RefCount(xyz), 1u);
}

// The last withdrawal removes the cache from the table, but a handle taken earlier keeps the
// object alive and its fields readable.
TEST_F(SubscriptionsTest, LastWithdrawalDropsTheCacheButAHolderKeepsIt) {
    subs->SubscribeSymbols(Times(xyz, 1), StreamRequestSubscribe3);
    const StreamSubscriptions::CacheHandle held = subs->GetStreamCache(xyz);
    ASSERT_TRUE(held);
    held->m_tradeUpdate.lastSize = 77;
    subs->UnsubscribeSymbols(Times(xyz, 1), StreamRequestUnsubscribe3);
    EXPECT_FALSE(subs->GetStreamCache(xyz));
    EXPECT_EQ(subs->CacheCount(), 0u);
    EXPECT_EQ(static_cast<unsigned int>(held->m_tradeUpdate.lastSize), 77u);  // still alive for the decoding that holds it
}

// A lease keeps the cache alive after its withdrawal; no new lease is granted, and the object is
// freed at the first look-up after the lease ends.
TEST_F(SubscriptionsTest, ALeasedCacheOutlivesItsWithdrawalAndIsReleasedAfterTheLease) {
    subs->SubscribeSymbols(Times(xyz, 1), StreamRequestSubscribe);
    // A weak pointer, so watching does not itself keep the cache alive.
    std::weak_ptr<StreamCache> watch = subs->GetStreamCache(xyz);
    {
        const StreamSubscriptions::CacheLease lease = subs->LeaseStreamCache(xyz);
        ASSERT_TRUE(lease);
        // Compares object identity: the lease and the handle name one cache.
        EXPECT_EQ(&*lease, watch.lock().get());
        subs->UnsubscribeSymbols(Times(xyz, 1), StreamRequestUnsubscribe);
        EXPECT_EQ(subs->CacheCount(), 0u);
        EXPECT_FALSE(subs->LeaseStreamCache(xyz));
        lease->m_tradeUpdate.lastSize = 77;  // still the decoder's to write
        EXPECT_FALSE(watch.expired());
    }
    // Released at the next look-up once no lease holds it.
    EXPECT_FALSE(subs->LeaseStreamCache(xyz));
    EXPECT_TRUE(watch.expired());
}

// A successful login puts fresh caches in place of both leased ones. The old objects live until
// their leases end, and one later look-up frees both.
TEST_F(SubscriptionsTest, LeasesOutTogetherEachKeepTheirCacheThroughARenewal) {
    const _SYMBOL abc = Wire("ABC", 'S', 'N', 'U');
    subs->SubscribeSymbols({xyz, abc}, StreamRequestSubscribe);
    std::weak_ptr<StreamCache> watchXyz = subs->GetStreamCache(xyz), watchAbc = subs->GetStreamCache(abc);
    {
        const StreamSubscriptions::CacheLease first = subs->LeaseStreamCache(xyz);
        const StreamSubscriptions::CacheLease second = subs->LeaseStreamCache(abc);
        ASSERT_TRUE(first && second);
        AnswerLogin(LoginResponseSuccess);  // drops every cache and makes fresh ones
        // The table now holds a different object for xyz than the one the lease pins.
        EXPECT_NE(subs->GetStreamCache(xyz), watchXyz.lock());
        EXPECT_FALSE(watchXyz.expired());
        EXPECT_FALSE(watchAbc.expired());
        first->m_tradeUpdate.lastSize = 1;
        second->m_tradeUpdate.lastSize = 2;
    }
    // A look-up of xyz alone frees abc's retired cache as well, as the next two checks show.
    subs->LeaseStreamCache(xyz);
    EXPECT_TRUE(watchXyz.expired());
    EXPECT_TRUE(watchAbc.expired());
}

// Each changer round subscribes then withdraws all three symbols, so once it joins no cache is
// left.
TEST_F(SubscriptionsTest, WithdrawalsOnAnotherThreadNeverFreeACacheInUse) {
    // The decoder leases and writes while another thread subscribes and
    // withdraws the same symbols; the sanitizer builds watch the caches.
    const std::vector<_SYMBOL> symbols = {xyz, Wire("ABC", 'S', 'N', 'U'), Wire("QQQ", 'S', 'Q', 'U')};
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int round = 0; round < 2000; ++round) {
            subs->SubscribeSymbols(symbols, StreamRequestSubscribe);
            subs->UnsubscribeSymbols(symbols, StreamRequestUnsubscribe);
        }
        // Read by the loop below, which stops after the changer's last round.
        done = true;
    });
    unsigned long long writes = 0;
    while (!done) {
        for (const _SYMBOL& symbol : symbols) {
            const StreamSubscriptions::CacheLease lease = subs->LeaseStreamCache(symbol);
            if (!lease) continue;
            // A write through a lease that has to land in a live cache while the other thread
            // withdraws it.
            lease->m_tradeUpdate.lastSize = lease->m_tradeUpdate.lastSize + 1;
            ++writes;
        }
    }
    changer.join();
    EXPECT_EQ(subs->CacheCount(), 0u);
    // The write count is only recorded, not checked, because it depends on scheduling and may be
    // zero.
    RecordProperty("writes", static_cast<int>(writes));
}

// Checks the table against an ordered map over 20000 random steps on 300 keys. The fixed seed
// makes every run the same. A key is inserted only when absent, so inserting a duplicate is never
// exercised.
TEST(StreamCacheTable, KeepsEveryKeyThroughInsertsAndErasesLikeAnOrderedMap) {
    // Many keys in a small table, erased in an order that makes holes in
    // long runs, also where a run wraps round the end of the table.
    StreamCacheTable table;
    std::map<std::string, std::shared_ptr<StreamCache>> expected;
    std::mt19937 random(11);
    for (int step = 0; step < 20000; ++step) {
        const _SYMBOL wire = Wire(("S" + std::to_string(random() % 300)).c_str(), 'S', 'N', 'U');
        const Symbol symbol(wire);
        const std::string key = symbol.KeyString();
        const auto it = expected.find(key);
        // About half the steps insert and half erase; an erase of an absent key must return a null
        // handle.
        if (random() % 2 == 0) {
            if (it != expected.end()) continue;
            auto cache = std::make_shared<StreamCache>(wire);
            table.Insert(symbol.Packed(), cache);
            expected.emplace(key, cache);
        } else {
            const StreamCacheTable::Handle taken = table.Erase(symbol.Packed());
            EXPECT_EQ(taken, it == expected.end() ? nullptr : it->second);
            if (it != expected.end()) expected.erase(it);
        }
        // Sizes are compared on every step; every present key is looked up only at steps 0, 1000,
        // 2000 and so on.
        ASSERT_EQ(table.Size(), expected.size());
        if (step % 1000 != 0) continue;
        for (const auto& entry : expected) {
            // Looks up by the packed key of the symbol the cache itself carries, so it also checks
            // that the cache records its symbol.
            const StreamCacheTable::Handle* found = table.Find(Symbol(entry.second->SubscribedSymbol()).Packed());
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, entry.second);
        }
    }
    const std::size_t before = expected.size();
    // TakeAll hands back every entry and leaves the table empty.
    EXPECT_EQ(table.TakeAll().size(), before);
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(table.Find(Symbol(Wire("S1", 'S', 'N', 'U')).Packed()), nullptr);
}

// A new cache starts with the subscribed symbol in its trade and quote updates.
TEST_F(SubscriptionsTest, CacheCarriesTheSymbolOfTheRequest) {
    subs->SubscribeSymbols(Times(xyz, 1), StreamRequestSubscribe);
    const StreamSubscriptions::CacheHandle cache = subs->GetStreamCache(xyz);
    ASSERT_TRUE(cache);
    EXPECT_EQ(streamtest::TextOf(cache->m_tradeUpdate.symbol), "XYZ");
    EXPECT_EQ(cache->m_quoteUpdate.symbol.exchangeType, 'N');
}

// ---------------------------------------------------------------- bookkeeping in QXSendRequest

// Before a login has succeeded a stream request is recorded and accepted
// but neither written nor kept in the table: the renewal after the login
// sends it.
TEST_F(SubscriptionsTest, SendingBeforeALoginRecordsWithoutWriting) {
    // Two records, but each request names only the first.
    _QXSYMBOL symbols[2] = {streamtest::Record("XYZ"), streamtest::Record("XYZ")};
    ASSERT_FALSE(subs->IsLoginInForce());
    // Subscribe, withdraw, subscribe: each send returns true and none is filed in m_pRequests; the
    // net count is 1 - 1 + 1 = 1.
    for (QXStreamRequestType type : {StreamRequestSubscribe, StreamRequestUnsubscribe, StreamRequestSubscribe}) {
        const unsigned long long request = QXCreateQuoteStreamRequest(session->Handle(), symbols, 1, type, nullptr);
        ASSERT_NE(request, 0u);
        EXPECT_TRUE(QXSendRequest(session->Handle(), request, 30000, nullptr)) << type;
        EXPECT_EQ(session->m_pRequests->Count(), 0u) << type;
    }
    EXPECT_EQ(subs->Counts(StreamRequestSubscribe), (StreamSubscriptions::CountMap{{KeyOf(xyz), 1}}));
    // A stream request of a type that is not counted, and a data request,
    // are written (and fail here) whatever the login.
    EXPECT_FALSE(QXSendRequest(session->Handle(),
                               QXCreateQuoteStreamRequest(session->Handle(), symbols, 1,
                                                          static_cast<QXStreamRequestType>(7), nullptr),
                               30000, nullptr));
    // A field type only to build a data request; the request is expected to fail to send.
    QXQuoteFieldType field = static_cast<QXQuoteFieldType>(1);
    EXPECT_FALSE(QXSendRequest(session->Handle(),
                               QXCreateQuoteDbRequest(session->Handle(), symbols, 1, &field, 1, nullptr), 30000,
                               nullptr));
}

// With a login in force, sends on a never-connected session fail but still change the counts. Two
// symbols give 2, one withdrawal leaves 1, and type 7 changes nothing.
TEST_F(SubscriptionsTest, SendingRecordsEvenWhenTheWriteFails) {
    subs->ResubscribeAllSymbols();  // a login in force, with nothing to renew; the session never connected
    ASSERT_TRUE(subs->IsLoginInForce());
    _QXSYMBOL symbols[2] = {streamtest::Record("XYZ"), streamtest::Record("XYZ")};
    const unsigned long long sub = QXCreateQuoteStreamRequest(session->Handle(), symbols, 2, StreamRequestSubscribe,
                                                              nullptr);
    ASSERT_NE(sub, 0u);
    EXPECT_FALSE(QXSendRequest(session->Handle(), sub, 30000, nullptr));  // never connected
    EXPECT_EQ(subs->Counts(StreamRequestSubscribe), (StreamSubscriptions::CountMap{{KeyOf(xyz), 2}}));

    const unsigned long long unsub =
        QXCreateQuoteStreamRequest(session->Handle(), symbols, 1, StreamRequestUnsubscribe, nullptr);
    QXSendRequest(session->Handle(), unsub, 30000, nullptr);
    EXPECT_EQ(subs->Counts(StreamRequestSubscribe), (StreamSubscriptions::CountMap{{KeyOf(xyz), 1}}));

    const unsigned long long other = QXCreateQuoteStreamRequest(session->Handle(), symbols, 1,
                                                                static_cast<QXStreamRequestType>(7), nullptr);
    QXSendRequest(session->Handle(), other, 30000, nullptr);
    EXPECT_EQ(subs->Counts(StreamRequestSubscribe), (StreamSubscriptions::CountMap{{KeyOf(xyz), 1}}));

    // A data request is not stream bookkeeping.
    QXQuoteFieldType field = static_cast<QXQuoteFieldType>(1);
    const unsigned long long db = QXCreateQuoteDbRequest(session->Handle(), symbols, 1, &field, 1, nullptr);
    QXSendRequest(session->Handle(), db, 30000, nullptr);
    // The data request leaves the single cache made for XYZ.
    EXPECT_EQ(subs->CacheCount(), 1u);
}

// ---------------------------------------------------------------- renewal

TEST_F(SubscriptionsTest, LoginRenewsOnePairAsOneRequestNamingEachSymbolAsOftenAsCounted) {
    // XYZ is counted twice and its cache is given values, so the renewal can be seen to start
    // over.
    subs->SubscribeSymbols(Times(xyz, 2), StreamRequestSubscribe);
    const StreamSubscriptions::CacheHandle old = subs->GetStreamCache(xyz);
    old->m_tradeUpdate.lastSize = 500;
    old->m_quoteUpdate.bidSize = 600;
    // Requests filed by the renewal have ids from this one on.
    const unsigned long long first = session->m_nNextRequestId;

    AnswerLogin(LoginResponseSuccess);

    const std::vector<streamtest::FiledStreamRequest> sent = streamtest::FiledQuoteStreamRequests(*session, first);
    // One request for pair one, with a 30000 ms timeout and no callback, naming XYZ once per
    // count: 2 times.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 1u);
    EXPECT_EQ(sent[0].timeoutMs, 30000);
    EXPECT_FALSE(sent[0].hasCallback);
    ASSERT_EQ(sent[0].symbols.size(), 2u);
    for (const _SYMBOL& s : sent[0].symbols) EXPECT_EQ(BytesOf(s), BytesOf(xyz));

    // The counts are unchanged; the cache is a new object with a reference count of 2, zeroed
    // fields and the subscribed symbol restored.
    EXPECT_EQ(subs->Counts(StreamRequestSubscribe), (StreamSubscriptions::CountMap{{KeyOf(xyz), 2}}));
    const StreamSubscriptions::CacheHandle fresh = subs->GetStreamCache(xyz);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh->m_nRefCount, 2u);
    EXPECT_EQ(static_cast<unsigned int>(fresh->m_tradeUpdate.lastSize), 0u);
    EXPECT_EQ(static_cast<unsigned int>(fresh->m_quoteUpdate.bidSize), 0u);
    EXPECT_EQ(streamtest::TextOf(fresh->m_tradeUpdate.symbol), "XYZ");
}

// Updates the application receives in the renewal case below.
std::vector<_QXSTREAM_UPDATE> g_renewedUpdates;  // written on the test's own thread only

// Copies the update; the pointer is used only during the call.
void KeepUpdate(_QXSTREAM_UPDATE* update) { g_renewedUpdates.push_back(*update); }

// Every subscription is renewed under the wire symbol the application
// subscribed, login after login, even where its key does not hold all of
// it; the key and the cache stay the same, so the service's updates still
// reach the application.
TEST_F(SubscriptionsTest, RenewalSendsTheSubscribedWireSymbolsAndUpdatesStillArrive) {
    // subscribed is what the application asked for; pushed is the symbol the service update names,
    // with the same key.
    struct RenewalCase {
        const char* name;
        _SYMBOL subscribed;
        _SYMBOL pushed;  // as the service names it in an update: the same key
    };
    const _SYMBOL optionNoExchange =
        WireBytes({'A', 'B', 'C', 'D', 'E', 0x10, 0x20, 0x31, 0x40, 0x27, 0x02, 'O', 0, 'U'});
    const _SYMBOL optionZeroBytes = WireBytes({'A', 'B', 'C', 'D', 'E', 0x10, 0, 0x31, 0, 0x27, 0x01, 'O', 'A', 'U'});
    const RenewalCase cases[] = {
        {"stock with a blank inside its text", Wire("X Y", 'S', 'Q', 'U'), Wire("X Y", 'S', 'Q', 'U')},
        {"option with exchange 0 and country U", optionNoExchange, optionNoExchange},
        {"stock with exchange and country 0", Wire("XYZ", 'S', 0, 0), Wire("XYZ", 'S', ' ', 0)},
        {"option with zero strike and year bytes", optionZeroBytes, optionZeroBytes},
    };
    for (const RenewalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh library and session; the framework's own TearDown later closes
        // the last SetUp.
        TearDown();
        SetUp();
        session->m_pfnStreamUpdateCallback = &KeepUpdate;
        g_renewedUpdates.clear();
        subs->SubscribeSymbols(Times(c.subscribed, 2), StreamRequestSubscribe);
        const StreamSubscriptions::CountMap counts = subs->Counts(StreamRequestSubscribe);
        // Two logins in a row, each expected to send one renewal naming the subscribed wire symbol
        // twice, with the counts and reference count unchanged.
        for (int login = 1; login <= 2; ++login) {
            SCOPED_TRACE(login);
            const unsigned long long first = session->m_nNextRequestId;
            AnswerLogin(LoginResponseSuccess);
            const std::vector<streamtest::FiledStreamRequest> sent =
                streamtest::FiledQuoteStreamRequests(*session, first);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].symbols.size(), 2u);
            for (const _SYMBOL& s : sent[0].symbols) EXPECT_EQ(BytesOf(s), BytesOf(c.subscribed));
            EXPECT_EQ(subs->Counts(StreamRequestSubscribe), counts);
            EXPECT_EQ(RefCount(c.subscribed), 2u);
        }

        std::vector<unsigned char> symbol, payload;
        // Encodes the pushed symbol and a trade of size 300 into a stream trade packet, then posts
        // it through the pump.
        ASSERT_TRUE(sim::StreamEncoder::EncodeSymbol(c.pushed, symbol));
        sim::StreamTrade trade;
        trade.size = 300;
        sim::StreamEncoder::AppendTrade(payload, symbol, qp::CompactUpdate::TradeBit::kSize,
                                        sim::StreamTime::Relative(5), trade);
        PumpMessage::PostPacket(session->Handle(), qp::PacketStreamTradeUpdate, payload.data(),
                                static_cast<std::uint32_t>(payload.size()));
        // Exactly one update reaches the callback.
        EXPECT_EQ(g_renewedUpdates.size(), 1u);
        // Skips the byte checks when nothing arrived, so an empty vector is never indexed.
        if (g_renewedUpdates.empty()) continue;
        const _QXQUOTESTREAM_TRADE_UPDATE& delivered = g_renewedUpdates[0].update.trade;
        EXPECT_EQ(static_cast<unsigned int>(delivered.lastSize), 300u);
        _SYMBOL deliveredWire = {};
        Helpers::ConvertSymbol(delivered.symbol, deliveredWire);
        // The delivered symbol converts back to the subscribed wire bytes, not the pushed ones, as
        // the third case shows: country 0 subscribed, blank pushed.
        EXPECT_EQ(BytesOf(deliveredWire), BytesOf(c.subscribed));
    }
}

// The service drops its subscriptions at every login it reads. Of several
// logins written on one connection before their answers, only the answer to
// the last one renews and puts the login in force; whatever else answers, a
// login built but never written, one whose write failed, and one of a
// connection since lost, supersedes nothing and renews nothing.
TEST_F(SubscriptionsTest, OnlyTheAnswerToTheLatestLoginWrittenOnTheConnectionRenews) {
    // Write marks a login as written on the connection. WriteFails sends one on a never-connected
    // session; BuildOnly only creates one. ConnectionChanges starts a new connection; Succeeds and
    // IsRefused post an answer.
    enum Kind { Write, WriteFails, BuildOnly, ConnectionChanges, Succeeds, IsRefused };
    struct LoginStep {
        Kind kind;
        unsigned long long login;  // Write, Succeeds, IsRefused
        // Counted from first, so the figure is cumulative over the case.
        std::size_t renewals;      // renewals sent so far, after the step
    };
    struct LoginCase {
        const char* name;
        std::vector<LoginStep> steps;
        bool inForce;  // at the end
    };
    const unsigned long long a = 900001, b = 900002, c = 900003;
    // "two written, the later answered first": a and b are written; b succeeds, giving 1 renewal
    // and putting the login in force; a's later success finds a superseded and adds none, so 1
    // stays.
    const LoginCase cases[] = {
        {"the only login written", {{Write, a, 0}, {Succeeds, a, 1}}, true},
        {"two written, answered in order", {{Write, a, 0}, {Write, b, 0}, {Succeeds, a, 0}, {Succeeds, b, 1}}, true},
        {"two written, the later answered first",
         {{Write, a, 0}, {Write, b, 0}, {Succeeds, b, 1}, {Succeeds, a, 1}}, true},
        {"two written, the later refused", {{Write, a, 0}, {Write, b, 0}, {Succeeds, a, 0}, {IsRefused, b, 0}}, false},
        {"two written, the earlier refused", {{Write, a, 0}, {Write, b, 0}, {IsRefused, a, 0}, {Succeeds, b, 1}}, true},
        {"a later login built but not written", {{Write, a, 0}, {BuildOnly, 0, 0}, {Succeeds, a, 1}}, true},
        {"a later login whose write failed", {{Write, a, 0}, {WriteFails, 0, 0}, {Succeeds, a, 1}}, true},
        {"answered after the connection was lost and made again",
         {{Write, a, 0}, {ConnectionChanges, 0, 0}, {Succeeds, a, 0}, {Write, b, 0}, {Succeeds, b, 1}}, true},
        {"answered after the new connection's login was written",
         {{Write, a, 0}, {ConnectionChanges, 0, 0}, {Write, b, 0}, {Succeeds, a, 0}, {Succeeds, b, 1}}, true},
        {"one login written twice", {{Write, a, 0}, {Write, a, 0}, {Succeeds, a, 0}, {Succeeds, a, 1}}, true},
        {"a login answered twice", {{Write, a, 0}, {Succeeds, a, 1}, {Succeeds, a, 1}}, true},
        {"an answer naming no login written", {{Write, a, 0}, {Succeeds, c, 0}, {Succeeds, a, 1}}, true},
    };
    for (const LoginCase& lc : cases) {
        SCOPED_TRACE(lc.name);
        TearDown();
        SetUp();
        // One count under pair one; it must survive every case unchanged.
        subs->SubscribeSymbols(Times(xyz, 1), StreamRequestSubscribe);
        const unsigned long long first = session->m_nNextRequestId;
        // Zero-terminated text used as both user and password.
        const unsigned short demo[] = {'d', 'e', 'm', 'o', 0};
        for (std::size_t i = 0; i < lc.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const LoginStep& step = lc.steps[i];
            switch (step.kind) {
            case Write: subs->AwaitLoginAnswer(step.login); break;
            case WriteFails:  // the session never connected
                EXPECT_FALSE(QXSendRequest(session->Handle(),
                                           QXCreateLoginRequest(session->Handle(), demo, demo, nullptr), 30000,
                                           nullptr));
                break;
            case BuildOnly: EXPECT_NE(QXCreateLoginRequest(session->Handle(), demo, demo, nullptr), 0u); break;
            // Starts waiting for a login on a new connection, so logins written before it no
            // longer renew.
            case ConnectionChanges: subs->AwaitLogin(); break;
            case Succeeds: PostLoginAnswer(step.login, LoginResponseSuccess); break;
            case IsRefused: PostLoginAnswer(step.login, LoginResponseInvalidPassword); break;
            }
            EXPECT_EQ(streamtest::FiledQuoteStreamRequests(*session, first).size(), step.renewals);
        }
        // The login is in force unless the latest written login was refused.
        EXPECT_EQ(subs->IsLoginInForce(), lc.inForce);
        EXPECT_EQ(subs->Counts(StreamRequestSubscribe), (StreamSubscriptions::CountMap{{KeyOf(xyz), 1}}));
    }
}

// Subscribed in the order 5, 3, 1 but renewed as 1, 3, 5; within a pair symbols follow key order,
// so AAA precedes AAB. Four symbols give four caches.
TEST_F(SubscriptionsTest, PairsAreRenewedInTheOrderOneThreeFive) {
    subs->SubscribeSymbols(Times(Wire("CCC", 'S', 'N', 'U'), 1), StreamRequestSubscribe3);
    subs->SubscribeSymbols(Times(Wire("BBB", 'S', 'N', 'U'), 1), StreamRequestSubscribe2);
    subs->SubscribeSymbols({Wire("AAB", 'S', 'N', 'U'), Wire("AAA", 'S', 'N', 'U')}, StreamRequestSubscribe);
    const unsigned long long first = session->m_nNextRequestId;
    AnswerLogin(LoginResponseSuccess);
    const std::vector<streamtest::FiledStreamRequest> sent = streamtest::FiledQuoteStreamRequests(*session, first);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].type, 1u);
    ASSERT_EQ(sent[0].symbols.size(), 2u);
    EXPECT_EQ(BytesOf(sent[0].symbols[0]), BytesOf(Wire("AAA", 'S', 'N', 'U')));  // key order
    EXPECT_EQ(sent[1].type, 3u);
    EXPECT_EQ(sent[2].type, 5u);
    EXPECT_EQ(subs->CacheCount(), 4u);
}

// The movers subscription is counted like a quote stream subscription and renewed as a type 1
// request naming the movers symbol.
TEST_F(SubscriptionsTest, MarketMoversSubscriptionIsRenewedAsAQuoteStream) {
    const _QXSYMBOL movers = streamtest::Record("M", 'I', 'N', 'U');
    const unsigned long long request =
        QXCreateMarketMoversStreamRequest(session->Handle(), movers, StreamRequestSubscribe, nullptr);
    QXSendRequest(session->Handle(), request, 30000, nullptr);
    const unsigned long long first = session->m_nNextRequestId;
    AnswerLogin(LoginResponseSuccess);
    const std::vector<streamtest::FiledStreamRequest> sent = streamtest::FiledQuoteStreamRequests(*session, first);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 1u);
    ASSERT_EQ(sent[0].symbols.size(), 1u);
    EXPECT_EQ(BytesOf(sent[0].symbols[0]), BytesOf(Wire("M", 'I', 'N', 'U')));
}

// A successful login with nothing counted files no request, and Resubscribe on empty maps returns
// false. A refused login renews nothing and keeps the same cache.
TEST_F(SubscriptionsTest, NothingIsSentWithEmptyMapsOrAfterAFailedLogin) {
    const unsigned long long first = session->m_nNextRequestId;
    AnswerLogin(LoginResponseSuccess);
    EXPECT_TRUE(streamtest::FiledQuoteStreamRequests(*session, first).empty());
    EXPECT_FALSE(
        subs->Resubscribe(StreamSubscriptions::CountMap(), StreamSubscriptions::SymbolMap(), StreamRequestSubscribe));

    subs->SubscribeSymbols(Times(xyz, 1), StreamRequestSubscribe);
    const StreamSubscriptions::CacheHandle cache = subs->GetStreamCache(xyz);
    AnswerLogin(LoginResponseInvalidPassword);
    EXPECT_TRUE(streamtest::FiledQuoteStreamRequests(*session, first).empty());
    EXPECT_EQ(subs->GetStreamCache(xyz), cache);
}

// Each renewal request holds at most 65535 symbols: 70000 gives 65535 then 4465, for pair one and
// again for pair two.
TEST_F(SubscriptionsTest, MoreThanOneRequestCanHoldIsRenewedInFullRequests) {
    // 70000 distinct symbols plus one symbol counted 70000 times under 3/4.
    std::vector<_SYMBOL> many;
    for (unsigned int i = 0; i < 70000; ++i) many.push_back(Wire("S" + std::to_string(i), 'S', 'N', 'U'));
    subs->SubscribeSymbols(many, StreamRequestSubscribe);
    // One symbol counted 70000 times fills requests just as 70000 distinct symbols do.
    subs->SubscribeSymbols(Times(xyz, 70000), StreamRequestSubscribe2);
    const unsigned long long first = session->m_nNextRequestId;

    AnswerLogin(LoginResponseSuccess);

    const std::vector<streamtest::FiledStreamRequest> sent = streamtest::FiledQuoteStreamRequests(*session, first);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].symbols.size(), 65535u);
    EXPECT_EQ(sent[1].symbols.size(), 70000u - 65535u);
    EXPECT_EQ(sent[2].symbols.size(), 65535u);
    EXPECT_EQ(sent[3].symbols.size(), 70000u - 65535u);
    EXPECT_EQ(sent[0].type, 1u);
    EXPECT_EQ(sent[2].type, 3u);
    EXPECT_EQ(subs->Counts(StreamRequestSubscribe).size(), 70000u);
    EXPECT_EQ(subs->Counts(StreamRequestSubscribe2), (StreamSubscriptions::CountMap{{KeyOf(xyz), 70000}}));
    EXPECT_EQ(RefCount(xyz), 70000u);
}

// Another thread withdraws XYZ once the renewal has taken and emptied the
// counts. The withdrawal must not be lost: it either comes before the
// counts are taken or after the renewal is out, never in between.
TEST_F(SubscriptionsTest, AWithdrawalDuringTheRenewalIsNotLost) {
    // If the withdrawal cannot finish during the renewal, the hook waits this long and then lets
    // the renewal go on.
    const unsigned int kHeldBackMs = 200;  // how long the renewal lets the withdrawal try
    subs->SubscribeSymbols(Times(xyz, 1), StreamRequestSubscribe);
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, withdrawn = false;  // guarded by mutex
    std::thread withdrawer;
    // The hook runs inside the renewal on the thread handling the answer, which is this one, so
    // withdrawer is assigned before join.
    subs->SetRenewalHook([&] {
        withdrawer = std::thread([&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                started = true;
            }
            changed.notify_all();
            _QXSYMBOL symbol[1] = {streamtest::Record("XYZ")};
            const unsigned long long request =
                QXCreateQuoteStreamRequest(session->Handle(), symbol, 1, StreamRequestUnsubscribe, nullptr);
            QXSendRequest(session->Handle(), request, 30000, nullptr);
            {
                std::lock_guard<std::mutex> lock(mutex);
                withdrawn = true;
            }
            changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        // Waits until the withdrawer runs, so its attempt overlaps the renewal.
        changed.wait(lock, [&] { return started; });
        // The result is ignored: the withdrawal finishing within the wait and being held back are
        // both allowed.
        changed.wait_for(lock, std::chrono::milliseconds(kHeldBackMs), [&] { return withdrawn; });
    });

    AnswerLogin(LoginResponseSuccess);
    withdrawer.join();
    // Cleared after join so later renewals do not start a withdrawer.
    subs->SetRenewalHook(nullptr);

    // Whichever order won, XYZ is withdrawn: no count, a reference count of 0 and no cache.
    EXPECT_TRUE(subs->Counts(StreamRequestSubscribe).empty());
    EXPECT_EQ(RefCount(xyz), 0u);
    EXPECT_EQ(subs->CacheCount(), 0u);
}

// The first renewal runs while the library is up; after shutdown a renewal cannot be filed and
// leaves XYZ's count and reference count at 2.
TEST_F(SubscriptionsTest, ARenewalThatCannotBeFiledIsKeptForTheNextLogin) {
    subs->SubscribeSymbols(Times(xyz, 2), StreamRequestSubscribe);
    const StreamSubscriptions::CountMap counts = subs->Counts(StreamRequestSubscribe);
    subs->ResubscribeAllSymbols();  // nothing lost while the library is up
    QXShutdownAPI();
    subs->ResubscribeAllSymbols();  // nothing can be filed now
    EXPECT_EQ(subs->Counts(StreamRequestSubscribe), counts);
    EXPECT_EQ(RefCount(xyz), 2u);
    // Initialised again so TearDown's shutdown follows an init.
    ASSERT_TRUE(QXInitAPI());
}

}  // namespace
