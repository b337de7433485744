// The payload container against Crypto++ Blowfish ECB keyed once, over the
// same bytes. "container" is the session's cipher, keyed once per key as the
// frame reader and writer use it; "per_call" keys a cipher on every call, as
// the key-taking helper functions do.
#include <benchmark/benchmark.h>

#include <cryptopp/blowfish.h>
#include <cryptopp/modes.h>

#include <chrono>
#include <vector>

#include "Helpers.h"
#include "PayloadCipher.h"
#include "WireFormat.h"

namespace {

namespace qp = QuorvexProtocol;
typedef std::vector<unsigned char> Bytes;
typedef std::chrono::steady_clock Clock;

Bytes Key() {
    Bytes key(qp::kSessionKeySize);
    qp::AssembleInitialSessionKey(key.data());
    return key;
}

// Spreads the summed time of one segment over the run: 2,000,000 ns summed over 1,000 iterations
// gives 2,000 ns per iteration.
double NsPerIteration(Clock::duration total, benchmark::State& state) {
    return std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(state.iterations());
}

// Publishes each side's per-iteration time and each side's cost as a multiple of raw ECB; for
// example, 300 ns against 100 ns raw gives 3. A raw time of zero yields 0 rather than a division
// by zero.
void Report(benchmark::State& state, Clock::duration container, Clock::duration perCall, Clock::duration raw) {
    const double containerNs = NsPerIteration(container, state);
    const double perCallNs = NsPerIteration(perCall, state);
    const double rawNs = NsPerIteration(raw, state);
    state.counters["container_ns"] = containerNs;
    state.counters["per_call_ns"] = perCallNs;
    state.counters["raw_ecb_ns"] = rawNs;
    state.counters["container_over_raw"] = rawNs > 0 ? containerNs / rawNs : 0;
    state.counters["per_call_over_raw"] = rawNs > 0 ? perCallNs / rawNs : 0;
}

void BM_EncryptContainerVsRawEcb(benchmark::State& state) {
    const Bytes key = Key();
    // The plaintext length comes from the benchmark argument: 56, 618 or 16 KiB bytes, all 0x5C.
    const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5C);
    const unsigned int size = static_cast<unsigned int>(plain.size());
    // Both keyed ciphers are built once, outside the loop, so only the per-call side pays for key
    // setup inside the timed region.
    const PayloadCipher cipher(key.data(), static_cast<unsigned int>(key.size()));
    CryptoPP::ECB_Mode<CryptoPP::Blowfish>::Encryption ecb(key.data(), key.size());
    // The raw side enciphers a ready container: no prefix, no copy, no pad.
    Bytes rawIn(qp::ContainerSize(plain.size()), 0x5C), rawOut(rawIn.size());
    Clock::duration containerTime{}, perCallTime{}, rawTime{};
    // Each iteration times the three sides back to back between t0, t1, t2 and t3 and adds each
    // segment to its own total, so one run yields all three figures over the same iterations.
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        // The output vector is made inside the timed segment, so its allocation counts against the
        // container and per-call sides but not the raw one, which writes into a buffer made once.
        Bytes out;
        cipher.EncryptContainer(plain.data(), size, out);
        benchmark::DoNotOptimize(out.data());
        const Clock::time_point t1 = Clock::now();
        Bytes perCall;
        Helpers::Encrypt(key.data(), static_cast<unsigned int>(key.size()), plain.data(), size, perCall);
        benchmark::DoNotOptimize(perCall.data());
        const Clock::time_point t2 = Clock::now();
        ecb.ProcessData(rawOut.data(), rawIn.data(), rawIn.size());
        benchmark::DoNotOptimize(rawOut.data());
        const Clock::time_point t3 = Clock::now();
        containerTime += t1 - t0;
        perCallTime += t2 - t1;
        rawTime += t3 - t2;
    }
    Report(state, containerTime, perCallTime, rawTime);
    // Counts the container size once for each of the three sides.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rawIn.size() * 3));
}
BENCHMARK(BM_EncryptContainerVsRawEcb)->Arg(56)->Arg(618)->Arg(16 * 1024);

void BM_DecryptContainerVsRawEcb(benchmark::State& state) {
    const Bytes key = Key();
    const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5C);
    // The ciphertext is produced once, before timing, by the per-call helper, so all three sides
    // decipher the same bytes.
    Bytes cipherText;
    Helpers::Encrypt(key.data(), static_cast<unsigned int>(key.size()), plain.data(),
                     static_cast<unsigned int>(plain.size()), cipherText);
    const unsigned int size = static_cast<unsigned int>(cipherText.size());
    const PayloadCipher cipher(key.data(), static_cast<unsigned int>(key.size()));
    CryptoPP::ECB_Mode<CryptoPP::Blowfish>::Decryption ecb(key.data(), key.size());
    Bytes raw(cipherText.size());
    Clock::duration containerTime{}, perCallTime{}, rawTime{};
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        Bytes out;
        cipher.DecryptContainer(cipherText.data(), size, out);
        benchmark::DoNotOptimize(out.data());
        const Clock::time_point t1 = Clock::now();
        Bytes perCall;
        Helpers::Decrypt(key.data(), static_cast<unsigned int>(key.size()), cipherText.data(), size, perCall);
        benchmark::DoNotOptimize(perCall.data());
        const Clock::time_point t2 = Clock::now();
        // The raw side deciphers the whole of cipherText in place into a buffer made once, with no
        // check of its output.
        ecb.ProcessData(raw.data(), cipherText.data(), cipherText.size());
        benchmark::DoNotOptimize(raw.data());
        const Clock::time_point t3 = Clock::now();
        containerTime += t1 - t0;
        perCallTime += t2 - t1;
        rawTime += t3 - t2;
    }
    Report(state, containerTime, perCallTime, rawTime);
    // As for encryption, the ciphertext length is counted three times, once per side.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cipherText.size() * 3));
}
BENCHMARK(BM_DecryptContainerVsRawEcb)->Arg(56)->Arg(618)->Arg(16 * 1024);

}  // namespace
