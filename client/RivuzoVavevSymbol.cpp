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
    std::memset(&m_symbol, 0, sizeof m_symbol);
    Helpers::ConvertSymbol(symbol, m_symbol);
    MakeKey();
}

void Symbol::MakeKey() {
    unsigned char* key = reinterpret_cast<unsigned char*>(m_szKey);
    std::memcpy(key, &m_symbol, kKeySize);
    key[kKeySize] = 0;
    if (IsOption(key)) {
        for (std::size_t pos = kFirstMarkedPosition; pos <= kLastMarkedPosition; ++pos) {
            if (key[pos] != 0) continue;
            key[pos] = kBlank;
            key[kMarkerByte] = static_cast<unsigned char>(key[kMarkerByte] | OptionMarker(pos));
        }
    } else {
        for (std::size_t i = 0; i < kKeySize; ++i)
            if (key[i] == 0) key[i] = kBlank;
    }
    m_nKeyLength = std::strlen(m_szKey);
}

Symbol::PackedKey Symbol::Packed() const {
    static_assert(sizeof(PackedKey) == 16 && kKeySize + 1 <= sizeof(PackedKey), "the key and its terminator fit");
    unsigned char bytes[sizeof(PackedKey)] = {};
    std::memcpy(bytes, m_szKey, kKeySize + 1);
    // An option key may end early; what follows its terminator is not key.
    if (m_nKeyLength < kKeySize) std::memset(bytes + m_nKeyLength, 0, kKeySize - m_nKeyLength);
    PackedKey packed;
    std::memcpy(&packed, bytes, sizeof packed);
    return packed;
}

_SYMBOL Symbol::WireFromKey(const std::string& key) {
    unsigned char bytes[kKeySize] = {};
    std::memcpy(bytes, key.data(), key.size() < kKeySize ? key.size() : kKeySize);
    if (IsOption(bytes)) {
        for (std::size_t pos = kFirstMarkedPosition; pos <= kLastMarkedPosition; ++pos)
            if (bytes[kMarkerByte] & OptionMarker(pos)) bytes[pos] = 0;
        bytes[kMarkerByte] = static_cast<unsigned char>(bytes[kMarkerByte] & OptionCode::kCallPutMask);
    } else {
        for (std::size_t i = 0; i < sizeof(_SYMBOL::symbol); ++i)
            if (bytes[i] == kBlank) bytes[i] = 0;
    }
    _SYMBOL wire;
    std::memcpy(&wire, bytes, sizeof wire);
    return wire;
}

}  // namespace RivuzoVavev
