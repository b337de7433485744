// The payload cipher: Blowfish ECB in its container form ([u32 n][n bytes]
// [zero pad]) and its block form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Helpers.h"
#include "PayloadCipher.h"
#include "Session.h"
#include "WireFormat.h"

namespace {

using Bytes = std::vector<unsigned char>;
namespace QP = QuorvexProtocol;

// Output buffers are filled with this value before a call, so a test can compare afterwards and
// see whether the call wrote anything; no test depends on which value it is.
const unsigned char kSentinel = 0x5A;

// Byte i is seed + 7·i reduced to 8 bits, e.g. seed 0x31 gives 0x31, 0x38, 0x3F and so on. The
// bytes are not all equal, and two seeds give two different sequences. The key and payload tests
// rely on that, e.g. seeds 0x31 and 0x32 give the two different keys in
// OtherKeyGivesOtherCiphertext.
Bytes Pattern(std::size_t size, unsigned char seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(seed + i * 7);
    return out;
}

// Turns pairs of hex digits into bytes, e.g. "F0E1" gives {0xF0, 0xE1}. The bound i + 1 < size
// drops an odd final digit, and a pair that is not hex throws from std::stoul.
Bytes Hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The container a ciphertext should hold, built by hand.
Bytes Container(const Bytes& payload, std::uint32_t declared) {
    // The zero fill makes the pad after the payload zero, as the container form requires. The
    // prefix is written from declared, not from payload.size(), so a test can build a container
    // whose prefix claims more or less than it holds.
    Bytes out(QP::ContainerSize(payload.size()), 0);
    QP::PutU32(out.data(), declared);
    std::memcpy(out.data() + QP::kContainerPrefixSize, payload.data(), payload.size());
    return out;
}

// Block form with a raw output pointer. The EXPECT_EQ requires the returned count to equal the
// input size, so plain must be a whole number of 8-byte blocks; other lengths return 0 (see
// LengthNotAMultipleOfEightWritesNothing) and would fail here.
Bytes BlockEncrypt(const Bytes& key, const Bytes& plain) {
    Bytes out(plain.size());
    EXPECT_EQ(plain.size(), Helpers::Encrypt(key.data(), static_cast<unsigned int>(key.size()), plain.data(),
                                             static_cast<unsigned int>(plain.size()), out.data()));
    return out;
}

// A 16-byte key shared by the tests that do not vary the key; it is built during static
// initialization through Pattern.
const Bytes kKey16 = Pattern(16, 0x31);

// ---------------------------------------------------------------- known answers

// Published Blowfish vectors; keys of 1 to 3 bytes are below what the
// underlying library accepts directly and must still give standard output.
TEST(BlockCipher, MatchesPublishedVectors) {
    // Each row holds a key, a plaintext and a ciphertext, all in hex. The rows with 1, 2 and 3
    // byte keys are the short-key cases named in the comment above.
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
        {"F0E1", "FEDCBA9876543210", "E91D21C1D961A6D6"},
        {"F0E1D2", "FEDCBA9876543210", "E9C2B70A1BC65CF3"},
        {"F0E1D2C3", "FEDCBA9876543210", "BE1E639408640F05"},
        {"F0E1D2C3B4", "FEDCBA9876543210", "B39E44481BDB1E6E"},
    };
    // Each vector is checked both ways: encryption must give the listed ciphertext, and decrypting
    // that single block must return 8 and the original plaintext.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes key = Hex(c.key);
        const Bytes cipher = BlockEncrypt(key, Hex(c.plain));
        EXPECT_EQ(Hex(c.cipher), cipher);

        Bytes plain(8);
        EXPECT_EQ(8u, Helpers::Decrypt(key.data(), static_cast<unsigned int>(key.size()), cipher.data(), 8,
                                       plain.data()));
        EXPECT_EQ(Hex(c.plain), plain);
    }
}

// ---------------------------------------------------------------- container form

TEST(ContainerCipher, SizesAndRoundTripsForEveryKeyLength) {
    // The two arrays pair by index. The size is a 4-byte prefix plus the payload, rounded up to
    // whole 8-byte blocks: 5 gives 4 + 5 = 9, then 16; 56 gives 60, then 64; 618 gives 622, then
    // 624. Payloads of 0 to 4 bytes all fit one block.
    const std::size_t payloadSizes[] = {0, 1, 3, 4, 5, 12, 56, 618};
    const std::size_t expectedSizes[] = {8, 8, 8, 8, 16, 16, 64, 624};
    // Covers the 1 to 3 byte keys that need special handling, a common 16-byte key, and 56, the
    // largest length accepted; 57 is refused in CipherKeys.
    const std::size_t keySizes[] = {1, 2, 3, 16, 55, 56};
    for (std::size_t keySize : keySizes) {
        const Bytes key = Pattern(keySize, 0x90);
        for (std::size_t i = 0; i < sizeof(payloadSizes) / sizeof(payloadSizes[0]); ++i) {
            SCOPED_TRACE(testing::Message() << "key " << keySize << " payload " << payloadSizes[i]);
            const Bytes payload = Pattern(payloadSizes[i], 0x11);
            Bytes cipher;
            EXPECT_EQ(expectedSizes[i], Helpers::Encrypt(key.data(), static_cast<unsigned int>(keySize), payload.data(),
                                                         static_cast<unsigned int>(payload.size()), cipher));
            // ASSERT, so that a wrongly sized ciphertext is never passed on to Decrypt.
            ASSERT_EQ(expectedSizes[i], cipher.size());

            Bytes plain;
            EXPECT_EQ(payload.size(), Helpers::Decrypt(key.data(), static_cast<unsigned int>(keySize), cipher.data(),
                                                       static_cast<unsigned int>(cipher.size()), plain));
            EXPECT_EQ(payload, plain);
        }
    }
}

// Pins the exact container bytes. A 13-byte payload gives 4 + 13 = 17, rounded up to 24 bytes or
// three blocks, and the container form must equal the block form applied to that hand-built
// container.
TEST(ContainerCipher, IsTheZeroPaddedContainerEncipheredBlockByBlock) {
    const Bytes payload = Pattern(13, 0x42);
    Bytes cipher;
    Helpers::Encrypt(kKey16.data(), 16, payload.data(), 13, cipher);
    EXPECT_EQ(BlockEncrypt(kKey16, Container(payload, 13)), cipher);
}

// The vector starts with 100 bytes and must end with exactly 8, so the container form replaces the
// previous contents instead of appending to them or writing over their start.
TEST(ContainerCipher, EncryptReplacesPreviousOutput) {
    Bytes cipher(100, kSentinel);
    const Bytes payload = Pattern(4, 0);
    EXPECT_EQ(8u, Helpers::Encrypt(kKey16.data(), 16, payload.data(), 4, cipher));
    EXPECT_EQ(8u, cipher.size());
}

// An empty payload still gives one 8-byte block (the prefix n = 0 and its pad). Decrypting it must
// return 0 and also empty the 5-byte vector: a valid empty result counts as an answer.
TEST(ContainerCipher, DecryptReplacesPreviousOutputEvenWithAnEmptyPayload) {
    Bytes cipher;
    Helpers::Encrypt(kKey16.data(), 16, nullptr, 0, cipher);
    Bytes plain(5, kSentinel);
    EXPECT_EQ(0u, Helpers::Decrypt(kKey16.data(), 16, cipher.data(), 8, plain));
    EXPECT_TRUE(plain.empty());
}

// Inputs of 0 to kContainerPrefixSize - 1 bytes cannot hold the prefix. Decrypt returns 0 and must
// leave the vector exactly as it was, unlike the valid empty payload above, which clears it.
TEST(ContainerCipher, InputShorterThanAPrefixLeavesOutputUntouched) {
    const Bytes previous(3, kSentinel);
    const Bytes data = Pattern(3, 0);
    for (unsigned int length = 0; length < QP::kContainerPrefixSize; ++length) {
        Bytes plain = previous;
        EXPECT_EQ(0u, Helpers::Decrypt(kKey16.data(), 16, data.data(), length, plain)) << length;
        EXPECT_EQ(previous, plain);
    }
}

// The 12-byte payload fills a 16-byte container (4 prefix bytes + 12), so 12 payload bytes are
// deciphered. Any declared n up to 12 is accepted and yields that many bytes; n = 11 drops the
// last byte. n = 13 and above exceed what was deciphered and are refused. The 0x80000000 and
// 0xFFFFFFFF rows check that huge prefixes are refused too, and the trailing rows show that bytes
// past the whole blocks are ignored.
TEST(ContainerCipher, LengthPrefixIsCheckedAgainstTheDecipheredBlocks) {
    const Bytes payload = Pattern(12, 0x20);
    const struct {
        std::uint32_t declared;
        std::size_t trailing;  // bytes after the two whole blocks, never deciphered
        bool accepted;
    } cases[] = {
        {12, 0, true},  {11, 0, true},  {0, 0, true},   {13, 0, false},  {0xFFFFFFFF, 0, false},
        {12, 3, true},  {13, 3, false}, {15, 7, false}, {0x80000000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.declared << " trailing " << c.trailing);
        Bytes cipher = BlockEncrypt(kKey16, Container(payload, c.declared));
        // Appends bytes that never complete a block, e.g. 3 or 7, so they are never deciphered.
        cipher.resize(cipher.size() + c.trailing, 0xEE);
        const Bytes previous(2, kSentinel);
        Bytes plain = previous;
        const unsigned int result = Helpers::Decrypt(kKey16.data(), 16, cipher.data(),
                                                     static_cast<unsigned int>(cipher.size()), plain);
        // On refusal the output must keep its 2 sentinel bytes, and the result checked is the size
        // of that untouched vector.
        if (c.accepted) {
            EXPECT_EQ(Bytes(payload.begin(), payload.begin() + c.declared), plain);
            EXPECT_EQ(c.declared, result);
        } else {
            EXPECT_EQ(previous, plain);
            EXPECT_EQ(previous.size(), result);
        }
    }
}

// Every truncation of a ciphertext, each in a buffer of exactly its length
// so that a read past the end is caught by the address sanitizer.
TEST(ContainerCipher, EveryTruncatedLengthIsSafe) {
    // 40 + 4 = 44 bytes round up to a 48-byte ciphertext of six blocks, so lengths 0 to 48 are
    // tried.
    const Bytes payload = Pattern(40, 0x77);
    Bytes cipher;
    Helpers::Encrypt(kKey16.data(), 16, payload.data(), 40, cipher);
    for (std::size_t length = 0; length <= cipher.size(); ++length) {
        SCOPED_TRACE(length);
        // A separate copy sized to the cut, so the buffer really ends at length.
        const Bytes cut(cipher.begin(), cipher.begin() + length);
        Bytes plain;
        const unsigned int result =
            Helpers::Decrypt(kKey16.data(), 16, cut.data(), static_cast<unsigned int>(length), plain);
        EXPECT_EQ(plain.size(), result);
        // Only the full length can succeed. For example, at 47 bytes five whole blocks (40 bytes)
        // are deciphered, and 40 - 4 = 36 payload bytes are fewer than the declared 40, so the
        // result is empty.
        if (length == cipher.size()) {
            EXPECT_EQ(payload, plain);
        } else {
            EXPECT_TRUE(plain.empty());  // n = 40 never fits fewer deciphered bytes
        }
    }
}

// The weakest key check: the same payload under two different 16-byte keys must not give the same
// ciphertext.
TEST(ContainerCipher, OtherKeyGivesOtherCiphertext) {
    const Bytes payload = Pattern(16, 3);
    const Bytes otherKey = Pattern(16, 0x32);
    Bytes a, b;
    Helpers::Encrypt(kKey16.data(), 16, payload.data(), 16, a);
    Helpers::Encrypt(otherKey.data(), 16, payload.data(), 16, b);
    EXPECT_NE(a, b);
}

// ---------------------------------------------------------------- block form

TEST(BlockCipher, RoundTripsWholeBlocksInPlace) {
    // Input and output are the same pointer: the block form works in place on 24 bytes, three
    // blocks.
    const Bytes original = Pattern(24, 0x61);
    Bytes buffer = original;
    EXPECT_EQ(24u, Helpers::Encrypt(kKey16.data(), 16, buffer.data(), 24, buffer.data()));
    EXPECT_NE(original, buffer);
    EXPECT_EQ(24u, Helpers::Decrypt(kKey16.data(), 16, buffer.data(), 24, buffer.data()));
    EXPECT_EQ(original, buffer);
}

// Two identical 8-byte halves give two identical ciphertext halves: each block is enciphered
// alone, with no chaining between blocks.
TEST(BlockCipher, IdenticalBlocksEncipherAlikeInEcb) {
    Bytes plain = Pattern(8, 9);
    plain.insert(plain.end(), plain.begin(), plain.end());
    const Bytes cipher = BlockEncrypt(kKey16, plain);
    EXPECT_TRUE(std::equal(cipher.begin(), cipher.begin() + 8, cipher.begin() + 8));
}

// For lengths that are not a multiple of 8, both directions must return 0 and leave all 16
// sentinel bytes in place; even the whole blocks inside, e.g. the first 8 of 9 or 12, are not
// written.
TEST(BlockCipher, LengthNotAMultipleOfEightWritesNothing) {
    const Bytes data = Pattern(16, 1);
    for (unsigned int length : {1u, 7u, 9u, 12u, 15u}) {
        SCOPED_TRACE(length);
        Bytes out(16, kSentinel);
        EXPECT_EQ(0u, Helpers::Encrypt(kKey16.data(), 16, data.data(), length, out.data()));
        EXPECT_EQ(Bytes(16, kSentinel), out);
        EXPECT_EQ(0u, Helpers::Decrypt(kKey16.data(), 16, data.data(), length, out.data()));
        EXPECT_EQ(Bytes(16, kSentinel), out);
    }
}

// ---------------------------------------------------------------- bad keys

TEST(CipherKeys, KeyOutsideOneToFiftySixBytesFailsWithoutThrowing) {
    // Covers a key one byte too long (57), an empty key, a null key, and the largest unsigned
    // length. Each must fail in both the vector form and the pointer form, return 0 and write
    // nothing, and must not throw.
    const Bytes longKey = Pattern(57, 4);
    const Bytes data = Pattern(16, 5);
    const struct {
        const unsigned char* key;
        unsigned int length;
    } cases[] = {{longKey.data(), 57}, {longKey.data(), 0}, {nullptr, 16}, {longKey.data(), 0xFFFFFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes vec(3, kSentinel);
        EXPECT_EQ(0u, Helpers::Encrypt(c.key, c.length, data.data(), 16, vec));
        EXPECT_EQ(Bytes(3, kSentinel), vec);
        EXPECT_EQ(0u, Helpers::Decrypt(c.key, c.length, data.data(), 16, vec));
        EXPECT_EQ(Bytes(3, kSentinel), vec);

        Bytes out(16, kSentinel);
        EXPECT_EQ(0u, Helpers::Encrypt(c.key, c.length, data.data(), 16, out.data()));
        EXPECT_EQ(0u, Helpers::Decrypt(c.key, c.length, data.data(), 16, out.data()));
        EXPECT_EQ(Bytes(16, kSentinel), out);
    }
}

// A key of 1 to 3 bytes must encrypt like that key repeated: one byte eight times, two bytes
// twice, three bytes three times.
TEST(CipherKeys, ShortKeysEqualTheirRepetition) {
    const Bytes payload = Pattern(20, 8);
    const struct {
        Bytes shortKey;
        Bytes repeated;
    } cases[] = {
        {{0xA1}, {0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1}},
        {{0xA1, 0xB2}, {0xA1, 0xB2, 0xA1, 0xB2}},
        {{0xA1, 0xB2, 0xC3}, {0xA1, 0xB2, 0xC3, 0xA1, 0xB2, 0xC3, 0xA1, 0xB2, 0xC3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shortKey.size());
        Bytes a, b;
        Helpers::Encrypt(c.shortKey.data(), static_cast<unsigned int>(c.shortKey.size()), payload.data(), 20, a);
        Helpers::Encrypt(c.repeated.data(), static_cast<unsigned int>(c.repeated.size()), payload.data(), 20, b);
        EXPECT_EQ(b, a);
    }
}

// ---------------------------------------------------------------- a cipher keyed once

TEST(PayloadCipher, KeyedOnceGivesTheBytesOfTheCallByCallForms) {
    // A cipher keyed once must give byte-identical results to the call-by-call Helpers forms for
    // every key size from 1 to 56 and for payloads from empty to 4096 bytes, in both the container
    // form and the block form.
    for (std::size_t keySize : {1u, 3u, 4u, 16u, 56u}) {
        const Bytes key = Pattern(keySize, 0x31);
        const PayloadCipher cipher(key.data(), static_cast<unsigned int>(keySize));
        ASSERT_TRUE(cipher.Valid()) << keySize;
        for (std::size_t size : {0u, 3u, 4u, 56u, 618u, 4096u}) {
            SCOPED_TRACE(std::to_string(keySize) + " byte key, " + std::to_string(size) + " bytes");
            const Bytes plain = Pattern(size, 0x42);
            Bytes once, perCall;
            EXPECT_EQ(cipher.EncryptContainer(plain.data(), static_cast<unsigned int>(size), once),
                      Helpers::Encrypt(key.data(), static_cast<unsigned int>(keySize), plain.data(),
                                       static_cast<unsigned int>(size), perCall));
            EXPECT_EQ(perCall, once);
            // Starts with 7 sentinel bytes, so the check also shows that DecryptContainer replaces
            // what was there.
            Bytes back(7, kSentinel);
            EXPECT_EQ(size, cipher.DecryptContainer(once.data(), static_cast<unsigned int>(once.size()), back));
            EXPECT_EQ(plain, back);

            // The payload size rounded down to whole blocks, e.g. 618 gives 616 and 3 gives 0,
            // because the block form accepts only multiples of 8.
            const std::size_t whole = size / QP::kCipherBlockSize * QP::kCipherBlockSize;
            Bytes blocks(whole), blocksPerCall(whole);
            EXPECT_EQ(whole, cipher.EncryptBlocks(plain.data(), static_cast<unsigned int>(whole), blocks.data()));
            Helpers::Encrypt(key.data(), static_cast<unsigned int>(keySize), plain.data(),
                             static_cast<unsigned int>(whole), blocksPerCall.data());
            EXPECT_EQ(blocksPerCall, blocks);
            EXPECT_EQ(whole, cipher.DecryptBlocks(blocks.data(), static_cast<unsigned int>(whole), blocks.data()));
            EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(whole)), blocks);
        }
    }
}

// Keys of length 0 and 57, and a null key, make Valid() false. Every operation then returns 0 and
// leaves its output as it was.
TEST(PayloadCipher, UnusableKeyRefusesEveryOperation) {
    const Bytes longKey = Pattern(57, 4);
    const Bytes data = Pattern(16, 5);
    for (unsigned int length : {0u, 57u}) {
        const PayloadCipher cipher(longKey.data(), length);
        EXPECT_FALSE(cipher.Valid()) << length;
        Bytes vec(3, kSentinel);
        EXPECT_EQ(0u, cipher.EncryptContainer(data.data(), 16, vec));
        EXPECT_EQ(0u, cipher.DecryptContainer(data.data(), 16, vec));
        EXPECT_EQ(Bytes(3, kSentinel), vec);
        Bytes out(16, kSentinel);
        EXPECT_EQ(0u, cipher.EncryptBlocks(data.data(), 16, out.data()));
        EXPECT_EQ(Bytes(16, kSentinel), out);
    }
    EXPECT_FALSE(PayloadCipher(nullptr, 16).Valid());
}

// Writers on several threads and the receiving thread share one cipher.
TEST(PayloadCipher, SharedByThreadsEachGetTheirOwnBytes) {
    // Four threads run the same const cipher 300 times each, with payloads of 40, 48, 56 and 64
    // bytes. Each thread compares against a ciphertext made once by Helpers and counts failures in
    // its own slot, so the threads never write to shared memory.
    const Bytes key = Pattern(16, 0x77);
    const PayloadCipher cipher(key.data(), 16);
    const int kThreads = 4, kRounds = 300;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const Bytes plain = Pattern(40 + 8 * static_cast<std::size_t>(t), static_cast<unsigned char>(t));
            Bytes expected;
            Helpers::Encrypt(key.data(), 16, plain.data(), static_cast<unsigned int>(plain.size()), expected);
            for (int round = 0; round < kRounds; ++round) {
                Bytes cipherText, back;
                cipher.EncryptContainer(plain.data(), static_cast<unsigned int>(plain.size()), cipherText);
                cipher.DecryptContainer(cipherText.data(), static_cast<unsigned int>(cipherText.size()), back);
                failures[static_cast<std::size_t>(t)] += cipherText != expected || back != plain;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::vector<int>(kThreads, 0), failures);
}

// The cipher follows the session key. There is none before a key is set. Setting the same key
// again keeps the same shared object, a pending key changes nothing until it is switched in, and a
// key the cipher cannot use leaves no cipher at all.
TEST(SessionCipher, FollowsTheSessionKeyAndIsKeptWhileTheKeyStays) {
    Session session(30000, 20, 20);
    EXPECT_EQ(nullptr, session.GetSessionCipher()) << "no key yet";

    session.ResetSessionKeyToInitialKey();
    const std::shared_ptr<const PayloadCipher> initial = session.GetSessionCipher();
    ASSERT_NE(nullptr, initial);
    EXPECT_EQ(session.GetSessionKey(), initial->Key());
    session.ResetSessionKeyToInitialKey();
    EXPECT_EQ(initial, session.GetSessionCipher()) << "the same key keeps its cipher";

    const Bytes pending(QP::kSessionKeySize, 0x5A);
    session.BeginLoginKeyExchange(pending, 1);
    EXPECT_EQ(initial, session.GetSessionCipher());
    session.SwitchToPendingSessionKey(1);
    const std::shared_ptr<const PayloadCipher> switched = session.GetSessionCipher();
    ASSERT_NE(nullptr, switched);
    EXPECT_EQ(pending, switched->Key());
    // The old cipher still holds the assembled initial key after the switch: a shared_ptr taken
    // earlier keeps its own key.
    Bytes initialKey(QP::kSessionKeySize);
    QP::AssembleInitialSessionKey(initialKey.data());
    EXPECT_EQ(initialKey, initial->Key());

    // What was taken before a change still works under its own key.
    Bytes cipherText, back;
    // Uses the first 4 bytes of pending only as plaintext: 4 + 4 bytes fit one block. The result
    // is deciphered with the old cipher's key through Helpers.
    ASSERT_EQ(8u, initial->EncryptContainer(pending.data(), 4, cipherText));
    Helpers::Decrypt(initial->Key().data(), 16, cipherText.data(), 8, back);
    EXPECT_EQ(Bytes(pending.begin(), pending.begin() + 4), back);

    // A 57-byte key and an empty key both leave GetSessionCipher null.
    session.SetSessionKey(Pattern(57, 1));
    EXPECT_EQ(nullptr, session.GetSessionCipher()) << "an unusable key has no cipher";
    session.SetSessionKey(Bytes());
    EXPECT_EQ(nullptr, session.GetSessionCipher());
}

}  // namespace
