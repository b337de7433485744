// Receive-path costs: cutting a stream of small frames, and the payload
// container's Decrypt against bare Blowfish ECB over the same bytes.
#include <benchmark/benchmark.h>

#include <cryptopp/blowfish.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "FrameSplitter.h"
#include "Helpers.h"
#include "WireFormat.h"

namespace {

namespace qp = QuorvexProtocol;
typedef std::vector<unsigned char> Bytes;

const std::size_t kReadSize = 32000;  // what the receiving thread reads at once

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
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < stream.size(); offset += kReadSize)
            splitter.Append(stream.data() + offset, std::min(kReadSize, stream.size() - offset), count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_SplitSmallPlainFrames)->Arg(0)->Arg(24)->Arg(120);

Bytes Key() {
    Bytes key(qp::kSessionKeySize);
    qp::AssembleInitialSessionKey(key.data());
    return key;
}

// Both sides key a fresh cipher per call, as the library does per frame;
// the difference is the container: its copy, prefix check and result.
void BM_DecryptContainerVsRawEcb(benchmark::State& state) {
    const std::size_t plainSize = static_cast<std::size_t>(state.range(0));
    const Bytes key = Key();
    const Bytes plain(plainSize, 0x5C);
    Bytes cipher;
    Helpers::Encrypt(key.data(), static_cast<unsigned int>(key.size()), plain.data(),
                     static_cast<unsigned int>(plain.size()), cipher);
    Bytes raw(cipher.size());
    typedef std::chrono::steady_clock Clock;
    Clock::duration containerTime{}, rawTime{};
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        Bytes out;
        Helpers::Decrypt(key.data(), static_cast<unsigned int>(key.size()), cipher.data(),
                         static_cast<unsigned int>(cipher.size()), out);
        benchmark::DoNotOptimize(out.data());
        Clock::time_point middle = Clock::now();
        CryptoPP::ECB_Mode<CryptoPP::Blowfish>::Decryption ecb(key.data(), key.size());
        ecb.ProcessData(raw.data(), cipher.data(), cipher.size());
        benchmark::DoNotOptimize(raw.data());
        Clock::time_point end = Clock::now();
        containerTime += middle - start;
        rawTime += end - middle;
    }
    const double n = static_cast<double>(state.iterations());
    const double containerNs = std::chrono::duration<double, std::nano>(containerTime).count() / n;
    const double rawNs = std::chrono::duration<double, std::nano>(rawTime).count() / n;
    state.counters["container_ns"] = containerNs;
    state.counters["raw_ecb_ns"] = rawNs;
    state.counters["container_over_raw"] = rawNs > 0 ? containerNs / rawNs : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cipher.size() * 2));
}
BENCHMARK(BM_DecryptContainerVsRawEcb)->Arg(56)->Arg(618)->Arg(16 * 1024);

}  // namespace
