// The API key as people write it: 32 hexadecimal digits in GUID order.
#ifndef QUORVEX_SIM_API_KEY_TEXT_H
#define QUORVEX_SIM_API_KEY_TEXT_H

#include "QuorvexServerAPI.h"

namespace sim {

// Reads the 16 digit pairs into `id`: the first group of four bytes and the
// two groups of two that follow are written most significant byte first,
// the last eight bytes in order. False (and `id` unspecified) unless the
// text is exactly 32 hexadecimal digits.
bool ParseApiKey(const char* text, _QXGUID& id);

}  // namespace sim

#endif
