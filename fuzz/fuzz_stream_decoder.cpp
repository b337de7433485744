// Compact trade and quote updates on arbitrary payloads. The first input byte
// picks trade or quote (bit 0) and whether the symbol the header decodes to
// gets a cache of its own (bit 1), so that field decoding is reached often;
// XYZ and a 14-byte symbol are always cached. The rest is the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "StreamCache.h"
#include "StreamDecompressor.h"
#include "WireFormat.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

RivuzoVavev::_SYMBOL Symbol(const char* text, unsigned char type, unsigned char exchange, unsigned char country) {
    RivuzoVavev::_SYMBOL s;
    std::memset(&s, 0, sizeof(s));
    std::memcpy(s.symbol, text, std::strlen(text));
    s.symbolType = type;
    s.exchangeType = exchange;
    s.countryType = country;
    return s;
}

struct Caches {
    std::vector<std::pair<RivuzoVavev::_SYMBOL, std::shared_ptr<StreamCache>>> entries;
    std::shared_ptr<StreamCache> operator()(const RivuzoVavev::_SYMBOL& s) const {
        for (const auto& e : entries) {
            if (std::memcmp(&e.first, &s, sizeof(s)) == 0) return e.second;
        }
        return nullptr;
    }
};

template <typename Record>
void DecodeAndCheck(const Caches& caches, const unsigned char* payload, unsigned int size, Record& out) {
    std::vector<unsigned char> before;
    for (const auto& e : caches.entries) {
        const unsigned char* c = reinterpret_cast<const unsigned char*>(&e.second->m_tradeUpdate);
        before.insert(before.end(), c, c + sizeof(e.second->m_tradeUpdate));
        c = reinterpret_cast<const unsigned char*>(&e.second->m_quoteUpdate);
        before.insert(before.end(), c, c + sizeof(e.second->m_quoteUpdate));
    }
    Record untouched;
    std::memset(&untouched, 0x5C, sizeof(untouched));
    out = untouched;
    if (StreamDecompressor::DecompressUpdate(caches, payload, size, out)) return;
    // Dropped: neither the output nor any cache changed.
    Require(std::memcmp(&out, &untouched, sizeof(out)) == 0);
    std::size_t at = 0;
    for (const auto& e : caches.entries) {
        Require(std::memcmp(before.data() + at, &e.second->m_tradeUpdate, sizeof(e.second->m_tradeUpdate)) == 0);
        at += sizeof(e.second->m_tradeUpdate);
        Require(std::memcmp(before.data() + at, &e.second->m_quoteUpdate, sizeof(e.second->m_quoteUpdate)) == 0);
        at += sizeof(e.second->m_quoteUpdate);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned char mode = data[0];
    // The payload in a block of its own exact size, so an over-read is caught.
    const std::size_t length = size - 1;
    std::unique_ptr<unsigned char[]> payload(new unsigned char[length ? length : 1]);
    if (length) std::memcpy(payload.get(), data + 1, length);

    Caches caches;
    for (const RivuzoVavev::_SYMBOL& s : {Symbol("XYZ", 'S', 'N', 'U'), Symbol("LONGSYMBOLS", 'B', 'K', 'G')})
        caches.entries.emplace_back(s, std::make_shared<StreamCache>(s));

    // The header alone, with guards around the symbol it writes.
    struct Guarded {
        unsigned char before[8];
        RivuzoVavev::_SYMBOL symbol;
        unsigned char after[8];
    } guarded;
    std::memset(&guarded, 0, sizeof(guarded));
    unsigned long long time = 0;
    StreamDecompressor::NumericType type = StreamDecompressor::NumericType6Bit;
    unsigned char mask = 0;
    const unsigned int taken =
        StreamDecompressor::BytesToHeader(payload.get(), length, guarded.symbol, time, type, mask);
    Require(taken <= length);
    for (unsigned char b : guarded.before) Require(b == 0);
    for (unsigned char b : guarded.after) Require(b == 0);
    if (taken != 0 && (mode & 2)) caches.entries.emplace_back(guarded.symbol, std::make_shared<StreamCache>(guarded.symbol));

    if (mode & 1) {
        _QXQUOTESTREAM_QUOTE_UPDATE out;
        DecodeAndCheck(caches, payload.get(), static_cast<unsigned int>(length), out);
    } else {
        _QXQUOTESTREAM_TRADE_UPDATE out;
        DecodeAndCheck(caches, payload.get(), static_cast<unsigned int>(length), out);
    }
    return 0;
}
