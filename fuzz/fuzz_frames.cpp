// Arbitrary bytes from the service: cut into chunks at fuzzer-chosen points,
// fed through the frame splitter, and every flagged payload through the
// container Decrypt with a fixed key (then re-encrypted and read back).
//
// Input: [k][k chunk-size bytes][stream]. k = first byte % 16; with k = 0
// the stream arrives in one read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FrameSplitter.h"
#include "Helpers.h"
#include "WireFormat.h"

namespace {

namespace qp = QuorvexProtocol;
typedef std::vector<unsigned char> Bytes;

const std::size_t kMaxChunkSizes = 16;

void CheckFrame(const Bytes& key, unsigned char flags, const unsigned char* payload, std::uint32_t length) {
    if ((payload == nullptr) != (length == 0)) std::abort();
    // An exact-size copy, so that any read past the payload is caught.
    const Bytes exact(payload, payload + length);
    unsigned int sum = 0;
    for (unsigned char b : exact) sum += b;
    (void)sum;
    if ((flags & qp::kFrameFlagEncrypted) == 0 || exact.empty()) return;

    Bytes plain;
    const unsigned int n = Helpers::Decrypt(key.data(), static_cast<unsigned int>(key.size()), exact.data(),
                                            static_cast<unsigned int>(exact.size()), plain);
    if (n != plain.size()) std::abort();
    if (plain.empty()) return;
    if (plain.size() + qp::kContainerPrefixSize > exact.size()) std::abort();
    Bytes cipher, again;
    Helpers::Encrypt(key.data(), static_cast<unsigned int>(key.size()), plain.data(),
                     static_cast<unsigned int>(plain.size()), cipher);
    Helpers::Decrypt(key.data(), static_cast<unsigned int>(key.size()), cipher.data(),
                     static_cast<unsigned int>(cipher.size()), again);
    if (again != plain) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t chunkCount = data[0] % kMaxChunkSizes;
    if (chunkCount > size - 1) chunkCount = size - 1;
    const std::uint8_t* chunkSizes = data + 1;
    const std::uint8_t* stream = data + 1 + chunkCount;
    const std::size_t streamSize = size - 1 - chunkCount;

    static const Bytes key = qp::InitialSessionKey();

    FrameSplitter splitter(qp::kMaxPayloadLength, 16);
    const FrameSplitter::FrameHandler handler = [](std::uint16_t, unsigned char flags, const unsigned char* payload,
                                                   std::uint32_t length) { CheckFrame(key, flags, payload, length); };
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < streamSize; ++i) {
        std::size_t chunk = chunkCount == 0 ? streamSize : std::size_t(chunkSizes[i % chunkCount]) + 1;
        if (chunk > streamSize - offset) chunk = streamSize - offset;
        // A rejected announcement drops the connection; the next bytes
        // start a new stream, as after a reconnection.
        if (!splitter.Append(stream + offset, chunk, handler)) splitter.Reset();
        offset += chunk;
    }
    if (splitter.Buffered() > streamSize) std::abort();
    return 0;
}
