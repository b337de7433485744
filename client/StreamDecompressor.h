// Decoding of the compact trade (packet 17) and quote (packet 16) updates
// against the per-symbol stream caches. The layout is in StreamWireFormat.h.
//
// Everything here is a pure function over (data, size): each reading step
// goes through one bounds check, nothing is read past data + size, and
// nothing is written past the 14-byte wire symbol. A malformed update (a
// symbol length above 14, or a payload shorter than its header and mask
// announce) is dropped: the functions report it by a result of 0 / false and
// leave every record as it was.
//
// The cache lookup is a thin outer step passed in by the caller:
//
//   auto lookup = [&](const RivuzoVavev::_SYMBOL& s) { return subscriptions.GetStreamCache(s); };
//   _QXQUOTESTREAM_TRADE_UPDATE out = {};
//   if (StreamDecompressor::DecompressUpdate(lookup, payload, length, out)) deliver(out);
//
// Decoding runs on one thread per session (the receiving thread), so the
// cached records have a single writer and are written without a lock.
#ifndef QUORVEX_STREAM_DECOMPRESSOR_H
#define QUORVEX_STREAM_DECOMPRESSOR_H

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "QuorvexServerAPI.h"
#include "RivuzoVavev.h"
#include "StreamCache.h"

class Session;

class StreamDecompressor {
public:
    // Width tag of a variable-width number: 1, 2, 4 or 8 bytes holding 6, 14,
    // 30 or 62 value bits.
    enum NumericType {
        NumericType6Bit = 0,
        NumericType14Bit = 1,
        NumericType30Bit = 2,
        NumericType62Bit = 3,
    };

    // What the header of one update says.
    struct UpdateHeader {
        RivuzoVavev::_SYMBOL symbol;  // decoded from an all-zero start; finds the cache
        unsigned long long timeValue;  // packed time (tag 3) or milliseconds to add
        NumericType timeType;
        unsigned char fieldMask;
        unsigned int length;  // bytes taken: 3 + L + the time's width; the fields follow
    };

    // ---- building blocks. Each returns the bytes consumed, or 0 when the
    // `size` bytes at `data` do not hold the whole item (outputs untouched).
    static unsigned int BytesToNumber(const unsigned char* data, std::size_t size, unsigned long long& value,
                                      NumericType* type);
    // Wire precision code, then the mantissa; the price is made from the
    // mantissa's low 32 bits by the wire price rule.
    static unsigned int BytesToPrice(const unsigned char* data, std::size_t size, _QXPRICE& price);
    // `symbol` is expected all zero on entry: bytes the header leaves
    // "unchanged" keep what it holds. 0 also when the symbol length exceeds 14.
    static unsigned int BytesToHeader(const unsigned char* payload, std::size_t size, RivuzoVavev::_SYMBOL& symbol,
                                      unsigned long long& timeValue, NumericType& timeType,
                                      unsigned char& fieldMask);
    // The same into one record, starting from an all-zero symbol.
    static bool ReadHeader(const unsigned char* payload, std::size_t size, UpdateHeader& header);

    // Adds milliseconds to the time of day in unsigned 32-bit arithmetic.
    // Nothing rolls into the date: past midnight the hour reads 24 or more.
    static _QXTIME& AddMillisToSystemTime(unsigned int milliseconds, _QXTIME& time);

    // Brings the fields and the time of one update (whose header was read by
    // ReadHeader from the same payload) into `record`. False, with `record`
    // unchanged, when the payload ends before the fields its mask announces.
    static bool ApplyUpdate(const UpdateHeader& header, const unsigned char* payload, std::size_t size,
                            _QXQUOTESTREAM_TRADE_UPDATE& record);
    static bool ApplyUpdate(const UpdateHeader& header, const unsigned char* payload, std::size_t size,
                            _QXQUOTESTREAM_QUOTE_UPDATE& record);

    // A cache look-up: a callable taking a wire symbol and handing back a
    // handle that tests false when there is no cache and keeps the cache
    // alive while it exists (std::shared_ptr<StreamCache>, or the lease of
    // the session's subscriptions).
    template <typename Lookup, typename = void>
    struct IsCacheLookup : std::false_type {};
    template <typename Lookup>
    struct IsCacheLookup<Lookup, std::enable_if_t<std::is_same_v<
                                     decltype(*std::declval<const Lookup&>()(std::declval<const RivuzoVavev::_SYMBOL&>())),
                                     StreamCache&>>> : std::true_type {};

    // Decodes one update: reads its header, looks its symbol up with
    // `lookup` (above), brings the update into the cached record and copies
    // the whole record into `out`. False, with `out` and the cache untouched,
    // when the update is malformed or its symbol has no cache. The handle
    // taken from `lookup` keeps the cache alive until decoding ends, even if
    // its subscription is withdrawn meanwhile.
    template <typename Lookup, typename = std::enable_if_t<IsCacheLookup<Lookup>::value>>
    static bool DecompressUpdate(const Lookup& lookup, const unsigned char* payload, unsigned int length,
                                 _QXQUOTESTREAM_TRADE_UPDATE& out) {
        UpdateHeader header;
        if (!ReadHeader(payload, length, header)) return false;
        const auto cache = lookup(header.symbol);
        return cache && Complete(header, payload, length, *cache, out);
    }
    template <typename Lookup, typename = std::enable_if_t<IsCacheLookup<Lookup>::value>>
    static bool DecompressUpdate(const Lookup& lookup, const unsigned char* payload, unsigned int length,
                                 _QXQUOTESTREAM_QUOTE_UPDATE& out) {
        UpdateHeader header;
        if (!ReadHeader(payload, length, header)) return false;
        const auto cache = lookup(header.symbol);
        return cache && Complete(header, payload, length, *cache, out);
    }

    // The session's form: the lookup is the session's stream subscriptions
    // (GetStreamCache). Defined beside the subscriptions.
    static bool DecompressUpdate(Session* session, const unsigned char* payload, unsigned int length,
                                 _QXQUOTESTREAM_TRADE_UPDATE& out);
    static bool DecompressUpdate(Session* session, const unsigned char* payload, unsigned int length,
                                 _QXQUOTESTREAM_QUOTE_UPDATE& out);

private:
    static bool Complete(const UpdateHeader& header, const unsigned char* payload, std::size_t size,
                         StreamCache& cache, _QXQUOTESTREAM_TRADE_UPDATE& out);
    static bool Complete(const UpdateHeader& header, const unsigned char* payload, std::size_t size,
                         StreamCache& cache, _QXQUOTESTREAM_QUOTE_UPDATE& out);
};

#endif
