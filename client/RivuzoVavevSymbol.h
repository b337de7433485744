// The subscription key of a wire symbol: the one text that indexes the
// stream subscriptions, the per-symbol caches and every listener's filter.
// Made here only, so that all three always agree.
#ifndef QUORVEX_RIVUZOVAVEV_SYMBOL_H
#define QUORVEX_RIVUZOVAVEV_SYMBOL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "QuorvexServerAPI.h"
#include "RivuzoVavev.h"

namespace RivuzoVavev {

// Key bytes of a wire symbol (14, then a terminator):
// - not an option: every 0 byte becomes a blank, so the key has 14 characters;
// - an option: a 0 in bytes 5-8 (strike and expiry bits) becomes a blank and
//   sets that position's marker bit in byte 10; the key ends at the first
//   other 0 byte.
class Symbol {
public:
    // The key text in a fixed 16-byte value: the key's bytes, then zeros.
    // Equal keys give equal values; made without allocating, for the one
    // look-up per stream update.
    struct PackedKey {
        std::uint64_t low, high;
        bool operator==(const PackedKey& other) const { return low == other.low && high == other.high; }
        bool operator!=(const PackedKey& other) const { return !(*this == other); }
    };

    explicit Symbol(const _SYMBOL& wire);
    // The wire form that Helpers::ConvertSymbol makes from the record.
    explicit Symbol(const _QXSYMBOL& symbol);
    virtual ~Symbol() {}

    const _SYMBOL& Wire() const { return m_symbol; }
    const char* Key() const { return m_szKey; }
    std::size_t KeyLength() const { return m_nKeyLength; }
    std::string KeyString() const { return std::string(m_szKey, m_nKeyLength); }
    PackedKey Packed() const;
    // The same straight from a wire symbol, without the object.
    static PackedKey PackedKeyOf(const _SYMBOL& wire);

    static const std::size_t kKeySize = sizeof(_SYMBOL);
    // Marker bit in byte 10 for each option position 5-8 whose byte was 0.
    static unsigned char OptionMarker(std::size_t position) {
        return static_cast<unsigned char>(0x04u << (position - kFirstMarkedPosition));
    }
    static const std::size_t kFirstMarkedPosition = 5, kLastMarkedPosition = 8;

private:
    void MakeKey();
    static std::size_t KeyBytes(const _SYMBOL& wire, unsigned char* key);

    _SYMBOL m_symbol;
    char m_szKey[kKeySize + 1];
    std::size_t m_nKeyLength;
};

}  // namespace RivuzoVavev

#endif
