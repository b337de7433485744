// The service's own framing and cipher-container handling, without sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ApiKeyText.h"
#include "LoginVerifier.h"
#include "SimWire.h"
#include "WireFormat.h"
#include "sim_test_client.h"

namespace {

namespace qp = QuorvexProtocol;
namespace lg = QuorvexProtocol::Login;
using simtest::Bytes;

// Concatenates two byte buffers into a single stream.
Bytes Join(const Bytes& a, const Bytes& b) {
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

// Tries every cut from 0 to the full length, including cuts inside either header and exactly at
// the frame boundary; an empty Append must succeed and yield nothing.
TEST(SimFrameReader, EverySplitOfTwoFramesGivesTheSameFrames) {
    const Bytes first = simtest::FrameBytes(qp::PacketSectorListRequest, Bytes{1, 2, 3});
    const Bytes second = simtest::FrameBytes(qp::PacketLoginRequest, Bytes(), qp::kFrameFlagEncrypted);
    const Bytes stream = Join(first, second);
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        sim::FrameReader reader;
        std::vector<sim::Frame> frames;
        ASSERT_TRUE(reader.Append(stream.data(), cut, frames));
        ASSERT_TRUE(reader.Append(stream.data() + cut, stream.size() - cut, frames));
        ASSERT_EQ(2u, frames.size());
        EXPECT_EQ(qp::PacketSectorListRequest, frames[0].packetId);
        EXPECT_FALSE(frames[0].Encrypted());
        EXPECT_EQ((Bytes{1, 2, 3}), frames[0].payload);
        EXPECT_EQ(qp::PacketLoginRequest, frames[1].packetId);
        EXPECT_TRUE(frames[1].Encrypted());
        EXPECT_TRUE(frames[1].payload.empty());
        // Nothing may stay buffered once both frames have been produced.
        EXPECT_EQ(0u, reader.Buffered());
    }
}

// Feeds one byte at a time; no frame may appear until the final byte arrives.
TEST(SimFrameReader, HalfAFrameWaitsForTheRest) {
    const Bytes frame = simtest::FrameBytes(qp::PacketQuoteDbRequest, Bytes(20, 7));
    sim::FrameReader reader;
    std::vector<sim::Frame> frames;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        ASSERT_TRUE(reader.Append(&frame[i], 1, frames));
        EXPECT_TRUE(frames.empty());
    }
    ASSERT_TRUE(reader.Append(&frame.back(), 1, frames));
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(Bytes(20, 7), frames[0].payload);
}

// The limit is passed to the reader, and a frame of exactly that size is accepted, so the limit is
// inclusive.
TEST(SimFrameReader, AnnouncingMoreThanTheMaximumBreaksTheStreamForGood) {
    const std::uint32_t maximum = 16;
    const Bytes atMaximum = simtest::FrameBytes(qp::PacketQuoteDbRequest, Bytes(maximum, 1));
    Bytes overMaximum = simtest::FrameBytes(qp::PacketQuoteDbRequest, Bytes());
    // Only the header's length field is raised to one past the limit; no body is sent.
    qp::PutU32(overMaximum.data() + qp::kFrameLengthOffset, maximum + 1);

    sim::FrameReader reader(maximum);
    std::vector<sim::Frame> frames;
    ASSERT_TRUE(reader.Append(atMaximum.data(), atMaximum.size(), frames));
    EXPECT_EQ(1u, frames.size());
    // Only the header is needed to refuse: the body is never waited for.
    EXPECT_FALSE(reader.Append(overMaximum.data(), overMaximum.size(), frames));
    // After a refusal even a valid frame is rejected, and the frame count stays at one.
    EXPECT_FALSE(reader.Append(atMaximum.data(), atMaximum.size(), frames));
    EXPECT_EQ(1u, frames.size());
}

// Checks that the service's builder matches the test client's FrameBytes byte for byte, and that
// an encrypted frame deciphers back to the same payload.
TEST(SimFrames, BuiltFramesReadBack) {
    const Bytes payload = {9, 8, 7, 6, 5};
    const Bytes key(16, 0x42);
    const Bytes plain = sim::BuildPlainFrame(qp::PacketServerTimeUpdate, payload.data(), payload.size());
    EXPECT_EQ(simtest::FrameBytes(qp::PacketServerTimeUpdate, payload), plain);

    const Bytes cipher = sim::BuildEncryptedFrame(qp::PacketServerTimeUpdate, payload.data(), payload.size(), key);
    sim::FrameReader reader;
    std::vector<sim::Frame> frames;
    ASSERT_TRUE(reader.Append(cipher.data(), cipher.size(), frames));
    ASSERT_EQ(1u, frames.size());
    EXPECT_TRUE(frames[0].Encrypted());
    // The body is the cipher container, whose size comes from ContainerSize rather than from the
    // payload length.
    EXPECT_EQ(qp::ContainerSize(payload.size()), frames[0].payload.size());
    Bytes back;
    ASSERT_TRUE(sim::DecipherPayload(key, frames[0].payload.data(), frames[0].payload.size(), back));
    EXPECT_EQ(payload, back);
}

TEST(SimFrames, DecipherRefusesWhatIsNoContainer) {
    const Bytes key(16, 0x13);
    // One block whose prefix claims 5 bytes where only 4 follow.
    Bytes lying(qp::kCipherBlockSize, 0);
    qp::PutU32(lying.data(), 5);
    Bytes lyingCipher(qp::kCipherBlockSize);
    // Enciphered under the right key, so only the length check inside the container can refuse it.
    Helpers::Encrypt(key.data(), 16, lying.data(), qp::kCipherBlockSize, lyingCipher.data());
    const struct {
        const char* name;
        Bytes cipher;
        bool readable;
    } cases[] = {
        {"empty", Bytes(), false},
        {"under a block", Bytes(7, 1), false},
        {"ragged", Bytes(12, 1), false},
        {"prefix beyond the data", lyingCipher, false},
        {"four bytes", simtest::Encipher(key, Bytes(4, 0)), true},
        {"empty payload", simtest::Encipher(key, Bytes()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded with one byte so the test can show that a refusal clears the output.
        Bytes out = {0xEE};
        EXPECT_EQ(c.readable, sim::DecipherPayload(key, c.cipher.data(), c.cipher.size(), out));
        if (!c.readable) {
            EXPECT_TRUE(out.empty());
        }
    }
}

// The literal is split so that the hex escape \x7F does not absorb the B that follows. Four units
// take A, E4, 7F and B: 0xE4 extends to E4 FF, while 0x7F stays 7F 00.
TEST(SimFrames, TextWidensBySignExtensionAndStopsAtTheUnitCount) {
    const Bytes units = sim::WidenText(std::string("A\xE4\x7F"
                                                   "BCD"),
                                       4);
    EXPECT_EQ((Bytes{0x41, 0x00, 0xE4, 0xFF, 0x7F, 0x00, 0x42, 0x00}), units);
    // Empty text still yields the full unit count as zeros: 3 units give 6 bytes.
    EXPECT_EQ(Bytes(6, 0), sim::WidenText("", 3));
}

// Distinct bytes in each value expose any byte-order mistake; the text is read as a C string, so
// it must be NUL-terminated inside the response.
TEST(SimLoginVerifier, ResponseCarriesIdCodeTimeAndText) {
    const Bytes response =
        sim::BuildLoginResponse(0x0102030405060708ull, LoginResponseLoginDenied, 0x1122334455667788ull);
    ASSERT_EQ(lg::kResponseSize, response.size());
    EXPECT_EQ(0x0102030405060708ull, qp::GetU64(response.data() + lg::kResponseRequestIdOffset));
    EXPECT_EQ(LoginResponseLoginDenied, response[lg::kResponseCodeOffset]);
    EXPECT_EQ(0x1122334455667788ull, qp::GetU64(response.data() + lg::kResponseServerTimeOffset));
    EXPECT_EQ(std::string(sim::kLoginResponseText),
              std::string(reinterpret_cast<const char*>(response.data() + lg::kResponseDataOffset)));
}

TEST(SimLoginVerifier, SuccessHandsBackThePendingKey) {
    sim::LoginAccount account = {"u", "p", {}};
    simtest::LoginParts parts;
    parts.userId = "u";
    parts.password = "p";
    parts.pendingKey = Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const Bytes payload = simtest::BuildLoginPayload(parts);
    const sim::LoginVerdict verdict = sim::VerifyLogin(account, payload.data(), payload.size());
    EXPECT_EQ(LoginResponseSuccess, verdict.code);
    EXPECT_EQ(parts.pendingKey, verdict.pendingKey);
}

// Every length short of the full payload is refused. The request id is reported only once its 8
// bytes are present, otherwise 0, and no pending key is ever returned; a null pointer with length
// 0 is refused as well.
TEST(SimLoginVerifier, EveryTruncationIsAnInvalidRequest) {
    sim::LoginAccount account = {"u", "p", {}};
    simtest::LoginParts parts;
    parts.requestId = 31;
    parts.userId = "u";
    parts.password = "p";
    const Bytes payload = simtest::BuildLoginPayload(parts);
    for (std::size_t length = 0; length < payload.size(); ++length) {
        const sim::LoginVerdict verdict = sim::VerifyLogin(account, payload.data(), length);
        ASSERT_EQ(LoginResponseInvalidRequest, verdict.code) << length;
        ASSERT_EQ(length >= 8 ? 31u : 0u, verdict.requestId) << length;
        ASSERT_TRUE(verdict.pendingKey.empty());
    }
    EXPECT_EQ(LoginResponseInvalidRequest, sim::VerifyLogin(account, nullptr, 0).code);
}

// Mixed-case hex is accepted. The first four bytes are reversed, the next two pairs are each
// reversed and the last eight keep their order.
TEST(SimApiKeyText, PairsFillTheIdInGuidOrder) {
    _QXGUID id = {};
    ASSERT_TRUE(sim::ParseApiKey("00112233445566778899aAbBcCdDeEfF", id));
    const unsigned char expected[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(0, std::memcmp(expected, id.bytes, sizeof(expected)));
}

// Refused inputs: empty text, 31 and 33 digits, a non-hex digit, a dash, a leading space and a
// null pointer.
TEST(SimApiKeyText, AnythingButThirtyTwoHexDigitsIsRefused) {
    const char* const bad[] = {"",
                               "00112233445566778899aabbccddeef",    // 31
                               "00112233445566778899aabbccddeeff0",  // 33
                               "00112233445566778899aabbccddeefg",
                               "0011223344556677-899aabbccddeeff",
                               " 0112233445566778899aabbccddeeff",
                               nullptr};
    for (const char* text : bad) {
        _QXGUID id = {};
        EXPECT_FALSE(sim::ParseApiKey(text, id)) << (text ? text : "null");
    }
}

}  // namespace
