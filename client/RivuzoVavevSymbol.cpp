/*
 * Builds a wire symbol's key text and packs it into a 16-byte value. Both constructors call
 * MakeKey once m_symbol is set, and Packed and PackedKeyOf both go through KeyBytes, so an object
 * and a bare wire symbol with the same bytes give equal packed keys.
 */
#include "RivuzoVavevSymbol.h"

#include <cstring>

#include "Helpers.h"

namespace RivuzoVavev {

namespace {

const std::size_t kMarkerByte = OptionCode::kCallPutOffset;
const unsigned char kBlank = ' ';

bool IsOption(const unsigned char* bytes) { return bytes[offsetof(_SYMBOL, symbolType)] == kOptionSymbolType; }

}  // namespace

Symbol::Symbol(const _SYMBOL& wire) : m_symbol(wire) { MakeKey(); }

Symbol::Symbol(const _QXSYMBOL& symbol) {
    // Zeroed first: any byte ConvertSymbol does not write is then 0, which KeyBytes turns into a
    // blank.
    std::memset(&m_symbol, 0, sizeof m_symbol);
    Helpers::ConvertSymbol(symbol, m_symbol);
    MakeKey();
}

// Writes the key's 14 bytes and a terminator to `key`; returns its length.
std::size_t Symbol::KeyBytes(const _SYMBOL& wire, unsigned char* key) {
    std::memcpy(key, &wire, kKeySize);
    key[kKeySize] = 0;
    if (!IsOption(key)) {
        for (std::size_t i = 0; i < kKeySize; ++i)
            if (key[i] == 0) key[i] = kBlank;
        return kKeySize;
    }
    for (std::size_t pos = kFirstMarkedPosition; pos <= kLastMarkedPosition; ++pos) {
        if (key[pos] != 0) continue;
        key[pos] = kBlank;
        // Marker bits are 2-5, above the call/put bits 0-1; a 0 at position 6 sets 0x04 << 1 =
        // 0x08.
        key[kMarkerByte] = static_cast<unsigned char>(key[kMarkerByte] | OptionMarker(pos));
    }
    // The key stops at the first 0 left, so a root "AB" (byte 2 is 0) gives length 2.
    std::size_t length = 0;
    while (key[length] != 0) ++length;
    return length;
}

void Symbol::MakeKey() { m_nKeyLength = KeyBytes(m_symbol, reinterpret_cast<unsigned char*>(m_szKey)); }

namespace {

Symbol::PackedKey Pack(unsigned char* bytes, std::size_t length) {
    // An option key may end early; what follows its terminator is not key.
    if (length < Symbol::kKeySize) std::memset(bytes + length, 0, Symbol::kKeySize - length);
    Symbol::PackedKey packed;
    std::memcpy(&packed, bytes, sizeof packed);
    return packed;
}

}  // namespace

Symbol::PackedKey Symbol::Packed() const {
    unsigned char bytes[sizeof(PackedKey)] = {};
    // Key plus terminator; the rest of the 16 bytes stays zero.
    std::memcpy(bytes, m_szKey, kKeySize + 1);
    return Pack(bytes, m_nKeyLength);
}

Symbol::PackedKey Symbol::PackedKeyOf(const _SYMBOL& wire) {
    static_assert(sizeof(PackedKey) == 16 && kKeySize + 1 <= sizeof(PackedKey), "the key and its terminator fit");
    unsigned char bytes[sizeof(PackedKey)] = {};
    return Pack(bytes, KeyBytes(wire, bytes));
}

}  // namespace RivuzoVavev
