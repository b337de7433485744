// A bounds-checked view of one received payload: the one way the library's
// packet readers and the simulated service's request readers read bytes.
//
// Every read goes through Window(), the single check against the view's
// length. A read that does not lie whole inside the view gives zero (an
// all-zero symbol, an empty view) and marks the view short, so a reader may
// read a record's fields and ask Short() once; Has() asks without reading.
// Offsets are counted from the view's start. Take() hands out the next bytes
// as a view of their own and moves the start past them, for reading entries
// front to back.
#ifndef QUORVEX_PAYLOAD_CURSOR_H
#define QUORVEX_PAYLOAD_CURSOR_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "RivuzoVavev.h"
#include "WireFormat.h"

class PayloadCursor {
public:
    PayloadCursor() : PayloadCursor(nullptr, 0) {}
    PayloadCursor(const unsigned char* data, std::size_t length)
        : m_pData(data ? data : NoBytes()), m_nLength(data ? length : 0) {}

    std::size_t Length() const { return m_nLength; }
    bool Has(std::size_t offset, std::size_t size) const { return offset <= m_nLength && size <= m_nLength - offset; }
    // True once a read, view or take did not lie whole inside the view; a
    // view handed out by a short View() or Take() is short itself.
    bool Short() const { return m_bShort; }

    // Entries of `size` bytes that lie whole in the view from `offset`, at
    // most `claimed` of them.
    std::size_t WholeEntries(std::size_t offset, std::size_t size,
                             std::size_t claimed = std::numeric_limits<std::size_t>::max()) const {
        if (size == 0 || !Has(offset, 0)) return 0;
        const std::size_t fitting = (m_nLength - offset) / size;
        return fitting < claimed ? fitting : claimed;
    }

    std::uint8_t U8(std::size_t offset) const {
        const unsigned char* p = Window(offset, 1);
        return p ? *p : 0;
    }
    std::uint16_t U16(std::size_t offset) const {
        const unsigned char* p = Window(offset, 2);
        return p ? QuorvexProtocol::GetU16(p) : 0;
    }
    std::uint32_t U32(std::size_t offset) const {
        const unsigned char* p = Window(offset, 4);
        return p ? QuorvexProtocol::GetU32(p) : 0;
    }
    std::uint64_t U64(std::size_t offset) const {
        const unsigned char* p = Window(offset, 8);
        return p ? QuorvexProtocol::GetU64(p) : 0;
    }
    RivuzoVavev::_SYMBOL Symbol(std::size_t offset) const {
        RivuzoVavev::_SYMBOL symbol;
        CopyTo(offset, &symbol, sizeof symbol);
        return symbol;
    }
    // Where `size` bytes at `offset` start; null when they are not whole.
    const unsigned char* Bytes(std::size_t offset, std::size_t size) const { return Window(offset, size); }
    // Copies `size` bytes to `out`, or zero-fills `out` when they are not whole.
    bool CopyTo(std::size_t offset, void* out, std::size_t size) const {
        const unsigned char* p = Window(offset, size);
        if (p == nullptr) {
            std::memset(out, 0, size);
            return false;
        }
        std::memcpy(out, p, size);
        return true;
    }
    // The text of a NUL-padded field of `fieldSize` bytes (unterminated when
    // full): the bytes before the first NUL. Empty when the field is not whole.
    std::string Text(std::size_t offset, std::size_t fieldSize) const {
        const unsigned char* p = Window(offset, fieldSize);
        if (p == nullptr || fieldSize == 0) return std::string();
        const void* end = std::memchr(p, 0, fieldSize);
        const std::size_t n = end ? static_cast<std::size_t>(static_cast<const unsigned char*>(end) - p) : fieldSize;
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    // Bytes of a run of `unitSize`-byte units from `offset` up to and with
    // the first all-zero unit; 0 (and the view short) when no such unit lies
    // whole in the view.
    std::size_t ZeroEndedSize(std::size_t offset, std::size_t unitSize) const {
        for (std::size_t at = offset;; at += unitSize) {
            const unsigned char* unit = Window(at, unitSize);
            if (unit == nullptr) return 0;
            if (IsZero(unit, unitSize)) return at + unitSize - offset;
        }
    }

    // A view of `size` bytes at `offset`; an empty short view when they are
    // not whole.
    PayloadCursor View(std::size_t offset, std::size_t size) const {
        const unsigned char* p = Window(offset, size);
        return p ? PayloadCursor(p, size) : ShortView();
    }
    // The next `size` bytes as a view; the start moves past them. When they
    // are not whole the start stays and the view is empty and short.
    PayloadCursor Take(std::size_t size) {
        const unsigned char* p = Window(0, size);
        if (p == nullptr) return ShortView();
        m_pData += size;
        m_nLength -= size;
        return PayloadCursor(p, size);
    }

private:
    static const unsigned char* NoBytes() {
        static const unsigned char none = 0;
        return &none;
    }
    static PayloadCursor ShortView() {
        PayloadCursor view;
        view.m_bShort = true;
        return view;
    }
    static bool IsZero(const unsigned char* p, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            if (p[i] != 0) return false;
        return true;
    }
    // The one bounds check: where `size` bytes from `offset` start, or null.
    const unsigned char* Window(std::size_t offset, std::size_t size) const {
        if (Has(offset, size)) return m_pData + offset;
        m_bShort = true;
        return nullptr;
    }

    const unsigned char* m_pData;
    std::size_t m_nLength;
    mutable bool m_bShort = false;
};

#endif
