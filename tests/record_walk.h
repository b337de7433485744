// Byte sizes of the variable response records, found by walking them as a
// client would. Shared by the reader tests and the reader fuzz target, which
// copy or touch every byte of a record inside its callback.
#ifndef QUORVEX_TESTS_RECORD_WALK_H
#define QUORVEX_TESTS_RECORD_WALK_H

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "QuorvexServerAPI.h"
#include "WireFormat.h"

namespace recordwalk {

inline std::size_t TickHistoryBytes(const _QXTICKHISTORY_RESPONSE* response) {
    const unsigned char* base = reinterpret_cast<const unsigned char*>(response);
    std::size_t size = sizeof(_QXTICKHISTORY_RESPONSE);
    for (unsigned int i = 0; i < response->recordCount; ++i) {
        unsigned int type;
        std::memcpy(&type, base + size, sizeof type);
        size += type == 1 ? sizeof(_QXTICKHISTORY_TRADE_RECORD) : sizeof(_QXTICKHISTORY_QUOTE_RECORD);
    }
    return size;
}

// Size of the data bytes of a quote-db item whose data start at `data`.
inline std::size_t QuoteItemDataBytes(const _QXQUOTEDB_DATA_ITEM& item, const unsigned char* data) {
    namespace qp = QuorvexProtocol;
    if (!qp::QuoteItemHasData(item.fieldStatus, item.dataType)) return 0;
    const qp::QuoteDataLayout& layout = qp::QuoteDataLayoutOf(item.dataType);
    switch (layout.sizing) {
        case qp::QuoteDataSizing::Fixed: return layout.recordSize;
        case qp::QuoteDataSizing::LengthByte: return 1 + static_cast<std::size_t>(data[0]);
        case qp::QuoteDataSizing::ZeroEnded: {
            std::size_t size = 0;
            while (std::any_of(data + size, data + size + layout.unitSize, [](unsigned char b) { return b != 0; }))
                size += layout.unitSize;
            return size + layout.unitSize;
        }
        case qp::QuoteDataSizing::None: break;
    }
    return 0;
}

inline std::size_t QuoteDbBytes(const _QXQUOTEDB_RESPONSE* first, unsigned int count) {
    const unsigned char* base = reinterpret_cast<const unsigned char*>(first);
    std::size_t size = 0;
    for (unsigned int e = 0; e < count; ++e) {
        _QXQUOTEDB_RESPONSE entry;
        std::memcpy(&entry, base + size, sizeof entry);
        size += sizeof entry;
        for (unsigned int k = 0; k < entry.dataItemCount; ++k) {
            _QXQUOTEDB_DATA_ITEM item;
            std::memcpy(&item, base + size, sizeof item);
            size += sizeof item;
            size += QuoteItemDataBytes(item, base + size);
        }
    }
    return size;
}

}  // namespace recordwalk

#endif
