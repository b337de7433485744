// 16-bit text units inside packed records sit at odd addresses whenever the
// record does (every second element of a _QXSYMBOL array, for one), so they
// are read and written through memcpy, never through a dereferenced pointer.
#ifndef QUORVEX_TEXT_UNITS_H
#define QUORVEX_TEXT_UNITS_H

#include <cstddef>
#include <cstring>

inline unsigned short LoadUnit(const unsigned short* text, std::size_t index) {
    unsigned short unit;
    std::memcpy(&unit, reinterpret_cast<const unsigned char*>(text) + index * sizeof(unit), sizeof(unit));
    return unit;
}

inline void StoreUnit(unsigned short* text, std::size_t index, unsigned short unit) {
    std::memcpy(reinterpret_cast<unsigned char*>(text) + index * sizeof(unit), &unit, sizeof(unit));
}

#endif
