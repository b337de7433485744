// Cutting a received byte stream into frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "FrameSplitter.h"
#include "Helpers.h"
#include "WireFormat.h"
#include "core_test_support.h"

namespace {

namespace qp = QuorvexProtocol;
using coretest::Bytes;
using coretest::Concat;
using coretest::Frame;

// One handler call as the tests see it. nullPayload records whether the pointer itself was null,
// which a copied empty vector alone could not show. operator== compares all four fields, so whole
// vectors of calls can be checked with one ASSERT_EQ.
struct Seen {
    std::uint16_t packetId;
    unsigned char flags;
    bool nullPayload;
    Bytes payload;
    bool operator==(const Seen& o) const {
        return packetId == o.packetId && flags == o.flags && nullPayload == o.nullPayload && payload == o.payload;
    }
};

class Collector {
public:
    // The returned lambda captures this, so the Collector must outlive every Append that uses the
    // handler. The payload bytes are copied into the record, so later checks need nothing from the
    // pointer once the call returns.
    FrameSplitter::FrameHandler Handler() {
        return [this](std::uint16_t id, unsigned char flags, const unsigned char* payload, std::uint32_t length) {
            seen.push_back(Seen{id, flags, payload == nullptr,
                                payload ? Bytes(payload, payload + length) : Bytes()});
        };
    }
    std::vector<Seen> seen;
};

// nullPayload is taken from payload.empty(): an expected empty payload must arrive as a null
// pointer. For example, Expect(21, {}) gives {21, 0, true, {}}, and Expect(13, {1,2,3}) gives {13,
// 0, false, {1,2,3}}.
Seen Expect(std::uint16_t id, const Bytes& payload, unsigned char flags = 0) {
    return Seen{id, flags, payload.empty(), payload};
}

// Three small frames back to back: one with a payload, one empty, one
// flagged as encrypted (the splitter does not look inside it).
Bytes ThreeFrames() {
    return Concat(Concat(Frame(13, Bytes{1, 2, 3, 4, 5}), Frame(21, Bytes{})),
                  Frame(2, Bytes(16, 0xAB), qp::kFrameFlagEncrypted));
}

// Must list the same frames, in the same order and with the same flags, as ThreeFrames.
std::vector<Seen> ThreeFramesSeen() {
    return {Expect(13, Bytes{1, 2, 3, 4, 5}), Expect(21, Bytes{}),
            Expect(2, Bytes(16, 0xAB), qp::kFrameFlagEncrypted)};
}

// A 9-byte payload is fed one byte per Append. Every Append must return true and deliver nothing
// until the final byte. Then exactly one frame comes out and nothing stays buffered.
TEST(FrameSplitter, OneByteReadsDeliverNothingUntilTheLastByte) {
    const Bytes frame = Frame(4, Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1});
    FrameSplitter splitter;
    Collector collector;
    // The i + 1 < size bound stops one byte short, so the loop covers every byte except the last.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        ASSERT_TRUE(splitter.Append(&frame[i], 1, collector.Handler()));
        ASSERT_TRUE(collector.seen.empty()) << "delivered after byte " << i;
    }
    ASSERT_TRUE(splitter.Append(&frame.back(), 1, collector.Handler()));
    ASSERT_EQ(collector.seen.size(), 1u);
    EXPECT_EQ(collector.seen[0], Expect(4, Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(splitter.Buffered(), 0u);
}

TEST(FrameSplitter, ZeroLengthPayloadGivesNullPointerAndLengthZero) {
    const Bytes header = Frame(22, Bytes{});
    // A frame with an empty payload is exactly one header long, so this single Append holds a
    // complete frame and nothing more.
    ASSERT_EQ(header.size(), qp::kFrameHeaderSize);
    FrameSplitter splitter;
    // These start values are impossible results (pointer 1, length 99). If the handler never wrote
    // them, or wrote something else, the checks below fail rather than pass by accident.
    const unsigned char* payload = reinterpret_cast<const unsigned char*>(1);
    std::uint32_t length = 99;
    int calls = 0;
    ASSERT_TRUE(splitter.Append(header.data(), header.size(),
                                [&](std::uint16_t, unsigned char, const unsigned char* p, std::uint32_t n) {
                                    payload = p;
                                    length = n;
                                    ++calls;
                                }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(payload, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(FrameSplitter, TwoFramesAndAHalfInOneReadKeepTheHalfForLater) {
    const Bytes third = Frame(6, Bytes(40, 0x5A));
    // The third frame is cut at half its size, so the read ends in the middle of a frame.
    const std::size_t half = third.size() / 2;
    Bytes read = Concat(Frame(13, Bytes{1, 2, 3}), Frame(15, Bytes{4, 5}));
    read.insert(read.end(), third.begin(), third.begin() + half);

    FrameSplitter splitter;
    Collector collector;
    ASSERT_TRUE(splitter.Append(read.data(), read.size(), collector.Handler()));
    ASSERT_EQ(collector.seen.size(), 2u);
    EXPECT_EQ(collector.seen[0], Expect(13, Bytes{1, 2, 3}));
    EXPECT_EQ(collector.seen[1], Expect(15, Bytes{4, 5}));
    // Buffered equals half, which shows the trailing partial frame is kept rather than dropped.
    // The second Append then completes it with the remaining third.size() - half bytes.
    EXPECT_EQ(splitter.Buffered(), half);

    ASSERT_TRUE(splitter.Append(third.data() + half, third.size() - half, collector.Handler()));
    ASSERT_EQ(collector.seen.size(), 3u);
    EXPECT_EQ(collector.seen[2], Expect(6, Bytes(40, 0x5A)));
    EXPECT_EQ(splitter.Buffered(), 0u);
}

TEST(FrameSplitter, EncryptedFrameOf56BytesAnnounces64) {
    const Bytes key = coretest::InitialKey();
    const Bytes plain(56, 0x33);
    const Bytes frame = coretest::EncryptedFrame(13, plain, key);
    // The header announces 64 payload bytes, which is the size on the wire and not the 56 plain
    // bytes.
    EXPECT_EQ(qp::GetU32(&frame[qp::kFrameLengthOffset]), 64u);

    FrameSplitter splitter;
    Collector collector;
    ASSERT_TRUE(splitter.Append(frame.data(), frame.size(), collector.Handler()));
    ASSERT_EQ(collector.seen.size(), 1u);
    // The flag is tested through a mask, so other bits in flags do not affect the check.
    EXPECT_EQ(collector.seen[0].flags & qp::kFrameFlagEncrypted, qp::kFrameFlagEncrypted);
    Bytes deciphered;
    // Decrypting the 64 delivered bytes with the 16-byte key gives back exactly 56 bytes. This
    // shows the splitter passed the ciphertext through untouched.
    EXPECT_EQ(Helpers::Decrypt(key.data(), 16, collector.seen[0].payload.data(), 64, deciphered), 56u);
    EXPECT_EQ(deciphered, plain);
}

TEST(FrameSplitter, EverySplitOfTheStreamGivesTheSameFrames) {
    const Bytes stream = ThreeFrames();
    // Every pair of cut points with first <= second is tried, including cuts at 0 and at the end.
    // That gives empty first and last reads, and for a stream of L bytes it makes (L+1)(L+2)/2
    // runs. An empty Append must also return true.
    for (std::size_t first = 0; first <= stream.size(); ++first) {
        for (std::size_t second = first; second <= stream.size(); ++second) {
            FrameSplitter splitter(qp::kMaxPayloadLength, 8);  // small start: growth is exercised too
            Collector collector;
            ASSERT_TRUE(splitter.Append(stream.data(), first, collector.Handler()));
            ASSERT_TRUE(splitter.Append(stream.data() + first, second - first, collector.Handler()));
            ASSERT_TRUE(splitter.Append(stream.data() + second, stream.size() - second, collector.Handler()));
            ASSERT_EQ(collector.seen, ThreeFramesSeen()) << "split at " << first << " and " << second;
            ASSERT_EQ(splitter.Buffered(), 0u);
        }
    }
}

TEST(FrameSplitter, OversizedAnnouncementIsRejectedBeforeItsPayloadArrives) {
    struct Case {
        const char* name;
        std::uint32_t announced;
        bool accepted;
    };
    // The three cases are: exactly the limit (accepted), one over (rejected), and the largest u32
    // (rejected).
    const Case cases[] = {
        {"at the maximum", qp::kMaxPayloadLength, true},
        {"one above", qp::kMaxPayloadLength + 1, false},
        {"all ones", 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        // The header is zero-initialised, so its flags byte is 0. Only the id and the announced
        // length are set.
        Bytes header(qp::kFrameHeaderSize);
        qp::PutU16(&header[qp::kFrameIdOffset], 13);
        qp::PutU32(&header[qp::kFrameLengthOffset], c.announced);
        // A whole frame in front: delivered before the bad header is seen.
        const Bytes read = Concat(Frame(21, Bytes{1}), header);
        FrameSplitter splitter;
        Collector collector;
        // Append's result must match accepted. In every case frame 21, which comes before the
        // header in the same read, is delivered first.
        EXPECT_EQ(splitter.Append(read.data(), read.size(), collector.Handler()), c.accepted) << c.name;
        EXPECT_EQ(collector.seen.size(), 1u) << c.name;
        // An accepted header stays buffered while it waits for its payload. A rejected one leaves
        // nothing buffered, so the refusal happens on the header alone.
        EXPECT_EQ(splitter.Buffered(), c.accepted ? header.size() : 0u) << c.name;
    }
}

TEST(FrameSplitter, SmallerLimitIsHonoured) {
    // A limit of 8: an 8-byte payload passes, and a 9-byte payload makes Append return false
    // without being delivered.
    FrameSplitter splitter(8);
    Collector collector;
    const Bytes ok = Frame(1, Bytes(8, 1));
    const Bytes tooLong = Frame(1, Bytes(9, 1));
    EXPECT_TRUE(splitter.Append(ok.data(), ok.size(), collector.Handler()));
    EXPECT_FALSE(splitter.Append(tooLong.data(), tooLong.size(), collector.Handler()));
    EXPECT_EQ(collector.seen.size(), 1u);
}

TEST(FrameSplitter, ResetDropsAHalfFrame) {
    const Bytes frame = Frame(13, Bytes{1, 2, 3});
    FrameSplitter splitter;
    Collector collector;
    // Only the first 5 bytes are fed. If Reset kept them, they would sit in front of the full
    // frame fed next, and that frame would be misread.
    ASSERT_TRUE(splitter.Append(frame.data(), 5, collector.Handler()));
    splitter.Reset();
    EXPECT_EQ(splitter.Buffered(), 0u);
    ASSERT_TRUE(splitter.Append(frame.data(), frame.size(), collector.Handler()));
    ASSERT_EQ(collector.seen.size(), 1u);
    EXPECT_EQ(collector.seen[0], Expect(13, Bytes{1, 2, 3}));
}

TEST(FrameSplitter, HandlerThatThrowsDoesNotGetTheSameFrameAgain) {
    const Bytes stream = ThreeFrames();
    FrameSplitter splitter;
    std::vector<std::uint16_t> ids;
    const FrameSplitter::FrameHandler throwOnFirst = [&](std::uint16_t id, unsigned char, const unsigned char*,
                                                         std::uint32_t) {
        ids.push_back(id);
        // The handler throws on the first frame only, which is id 13.
        if (ids.size() == 1) throw std::runtime_error("callback failed");
    };
    // The exception must come out of Append itself.
    EXPECT_THROW(splitter.Append(stream.data(), stream.size(), throwOnFirst), std::runtime_error);
    // An empty Append with a null pointer has to deliver the two frames still held back. ids then
    // shows 13 exactly once, followed by 21 and 2. So the thrown-on frame was consumed before its
    // handler ran, and the frames after it were kept.
    EXPECT_TRUE(splitter.Append(nullptr, 0, throwOnFirst));
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{13, 21, 2}));
}

// Feeds a stream in reads of `chunk` bytes and notes the largest capacity
// the splitter ever held, also while handing frames over.
struct CapacityRun {
    // Largest Capacity seen, both after each Append and from inside the handler during delivery.
    std::size_t largest = 0;
    // Capacity once all chunks have been fed.
    std::size_t after = 0;
    // Number of handler calls.
    std::size_t frames = 0;
};

// The handler reads the splitter's Capacity through the captured reference. This catches a buffer
// that is large only while frames are being handed over.
CapacityRun FeedInChunks(FrameSplitter& splitter, const Bytes& stream, std::size_t chunk) {
    CapacityRun run;
    const FrameSplitter::FrameHandler handler = [&](std::uint16_t, unsigned char, const unsigned char*,
                                                    std::uint32_t) {
        ++run.frames;
        run.largest = std::max(run.largest, splitter.Capacity());
    };
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        // The last chunk is shorter whenever the stream size is not a multiple of chunk.
        const std::size_t n = std::min(chunk, stream.size() - at);
        EXPECT_TRUE(splitter.Append(stream.data() + at, n, handler));
        run.largest = std::max(run.largest, splitter.Capacity());
    }
    run.after = splitter.Capacity();
    return run;
}

TEST(FrameSplitter, StartsWithoutABufferAndGrowsWithWhatArrives) {
    FrameSplitter splitter;
    // A new splitter starts with capacity 0.
    EXPECT_EQ(splitter.Capacity(), 0u) << "an idle connection holds no receive buffer";
    const Bytes small = Frame(21, Bytes(8, 1));
    const CapacityRun run = FeedInChunks(splitter, small, small.size());
    EXPECT_EQ(run.frames, 1u);
    // One small frame in a single read must never need more than 4096 bytes of capacity.
    EXPECT_LE(run.largest, 4096u);
}

TEST(FrameSplitter, BigFrameNeedsNoMoreThanItsOwnSizeAndIsReleasedAfterwards) {
    const std::size_t kMiB = 1024 * 1024;
    struct Case {
        const char* name;
        std::size_t payload;
        bool released;  // the buffer is let go once the frame was handed over
    };
    // The cases show the rule: a buffer for a payload of kMiB - 64 bytes is kept, while payloads
    // of kMiB + 1 and 3 MiB leave at most 64 KiB behind.
    const Case cases[] = {
        {"just under the keep limit", kMiB - 64, false},
        {"just above the keep limit", kMiB + 1, true},
        {"3 MiB", 3 * kMiB, true},
    };
    for (const Case& c : cases) {
        // A small frame behind the big one, split across the same read, must
        // still come out whole.
        const Bytes stream = Concat(Frame(13, Bytes(c.payload, 0x11)), Frame(21, Bytes(20, 2)));
        FrameSplitter splitter;
        // Chunks of 16 KiB + 3 bytes make the chunk boundaries fall at uneven offsets inside both
        // frames.
        const CapacityRun run = FeedInChunks(splitter, stream, 16 * 1024 + 3);
        EXPECT_EQ(run.frames, 2u) << c.name;
        EXPECT_EQ(splitter.Buffered(), 0u) << c.name;
        // Growth is bounded by the whole frame plus one chunk. For the 3 MiB case that is
        // kFrameHeaderSize + 3145728 + 16387.
        EXPECT_LE(run.largest, qp::kFrameHeaderSize + c.payload + 16 * 1024 + 3) << c.name << ": grown past the frame";
        if (c.released)
            EXPECT_LE(run.after, 64 * 1024u) << c.name;
        else
            EXPECT_GE(run.after, c.payload) << c.name << ": a buffer of this size is kept for the next frame";
    }
}

TEST(FrameSplitter, ResetLetsTheBufferGo) {
    // A 200000-byte payload, fed without its last byte, leaves the frame incomplete and large.
    const Bytes frame = Frame(13, Bytes(200000, 3));
    FrameSplitter splitter;
    Collector collector;
    ASSERT_TRUE(splitter.Append(frame.data(), frame.size() - 1, collector.Handler()));
    // The buffer holds at least the size - 1 bytes already fed.
    EXPECT_GE(splitter.Capacity(), frame.size() - 1);
    splitter.Reset();
    EXPECT_EQ(splitter.Buffered(), 0u);
    // Reset must free the buffer, not just empty it.
    EXPECT_EQ(splitter.Capacity(), 0u);
    // After the release the whole frame is fed again and must arrive complete, so the buffer grows
    // back.
    ASSERT_TRUE(splitter.Append(frame.data(), frame.size(), collector.Handler()));
    ASSERT_EQ(collector.seen.size(), 1u);
    EXPECT_EQ(collector.seen[0].payload.size(), 200000u);
}

}  // namespace
