// Writing response payloads for the simulated market: writes grow the
// response vector and fill fields at the offsets of WireFormat.h. Requests
// are read through PayloadCursor, as the library reads responses.
#ifndef QUORVEX_SIM_PAYLOAD_H
#define QUORVEX_SIM_PAYLOAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MarketModel.h"
#include "PayloadCursor.h"
#include "RivuzoVavev.h"

namespace sim {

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
