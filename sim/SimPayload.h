// Reading request payloads and writing response payloads for the simulated
// market. Reads go through one length check; writes grow the response vector
// and fill fields at the offsets of WireFormat.h.
#ifndef QUORVEX_SIM_PAYLOAD_H
#define QUORVEX_SIM_PAYLOAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MarketModel.h"
#include "RivuzoVavev.h"

namespace sim {

// A received payload. Every getter returns 0 (or an all-zero symbol) for a
// field that does not lie wholly inside the payload; handlers check Has()
// first and give no answer to a short request.
class RequestPayload {
public:
    RequestPayload(const unsigned char* data, std::size_t length) : m_data(data), m_length(data ? length : 0) {}

    bool Has(std::size_t offset, std::size_t width) const {
        return offset <= m_length && width <= m_length - offset;
    }
    std::size_t Length() const { return m_length; }
    std::uint8_t U8(std::size_t offset) const;
    std::uint16_t U16(std::size_t offset) const;
    std::uint32_t U32(std::size_t offset) const;
    std::uint64_t U64(std::size_t offset) const;
    RivuzoVavev::_SYMBOL Symbol(std::size_t offset) const;
    // Bytes from the offset up to the first NUL, at most maxLength of them.
    std::string Text(std::size_t offset, std::size_t maxLength) const;

private:
    const unsigned char* m_data;
    std::size_t m_length;
};

// Appends n zero bytes and returns the offset of the first. Fill the new
// bytes through &out[offset] before growing the vector again.
std::size_t Grow(std::vector<unsigned char>& out, std::size_t n);

void PutPrice(unsigned char* at, std::uint32_t mantissa, unsigned char precisionCode);
void PutSymbol(unsigned char* at, const RivuzoVavev::_SYMBOL& symbol);
// NUL-padded text field of `capacity` bytes; longer text is cut.
void PutText(unsigned char* at, std::size_t capacity, const std::string& text);
// Appends one wire tick record (trade or quote) of the given day.
void AppendTickRecord(std::vector<unsigned char>& out, const Tick& tick, std::int64_t dayNumber,
                      unsigned char precisionCode);

}  // namespace sim

#endif
