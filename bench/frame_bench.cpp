// Receive-path costs: cutting a stream of small frames. The payload cipher
// has cipher_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "FrameSplitter.h"
#include "WireFormat.h"

namespace {

namespace qp = QuorvexProtocol;
typedef std::vector<unsigned char> Bytes;

const std::size_t kReadSize = 32000;  // what the receiving thread reads at once

// Lays `count` frames back to back, each qp::kFrameHeaderSize header bytes plus `payloadSize`
// payload bytes. Every byte of frame i starts as i truncated to a byte, and then its id, length
// and flags fields are written over. The stream always ends on a frame boundary.
Bytes SmallFrames(std::size_t count, std::size_t payloadSize) {
    Bytes stream;
    stream.reserve(count * (qp::kFrameHeaderSize + payloadSize));
    for (std::size_t i = 0; i < count; ++i) {
        Bytes frame(qp::kFrameHeaderSize + payloadSize, static_cast<unsigned char>(i));
        qp::PutU16(&frame[qp::kFrameIdOffset], qp::PacketStreamTradeUpdate);
        qp::PutU32(&frame[qp::kFrameLengthOffset], static_cast<std::uint32_t>(payloadSize));
        frame[qp::kFrameFlagsOffset] = 0;
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

void BM_SplitSmallPlainFrames(benchmark::State& state) {
    const std::size_t payloadSize = static_cast<std::size_t>(state.range(0));
    const Bytes stream = SmallFrames(10000, payloadSize);
    FrameSplitter splitter;
    std::uint64_t frames = 0;
    const FrameSplitter::FrameHandler count = [&frames](std::uint16_t, unsigned char, const unsigned char* p,
                                                        std::uint32_t) {
        benchmark::DoNotOptimize(p);
        ++frames;
    };
    // The splitter lives across iterations, and since the stream ends on a frame boundary each
    // pass starts at a frame start. Pieces are kReadSize long except the last, so a 70000-byte
    // stream goes as 32000, 32000 and 6000, and frames straddle pieces.
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < stream.size(); offset += kReadSize)
            splitter.Append(stream.data() + offset, std::min(kReadSize, stream.size() - offset), count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    // `frames` counts every frame the handler saw in all iterations, so the items rate is frames
    // split per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_SplitSmallPlainFrames)->Arg(0)->Arg(24)->Arg(120);


}  // namespace
