/*
 * Turns an API key written as 32 hexadecimal digits into the 16 bytes of a _QXGUID. It checks the
 * length first, then reads each digit pair, and a table chooses which byte of the id the pair
 * fills.
 */
#include "ApiKeyText.h"

#include <cstring>

namespace sim {

namespace {

const std::size_t kDigits = 2 * sizeof(_QXGUID::bytes);
// Byte of the id that each digit pair of the text fills.
const unsigned char kByteOfPair[sizeof(_QXGUID::bytes)] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ParseApiKey(const char* text, _QXGUID& id) {
    // strlen runs before any digit is read, so reading text[2 * pair + 1] stays inside the text
    // for all 16 pairs.
    if (text == nullptr || std::strlen(text) != kDigits) return false;
    for (std::size_t pair = 0; pair < sizeof(kByteOfPair); ++pair) {
        const int high = HexValue(text[2 * pair]);
        const int low = HexValue(text[2 * pair + 1]);
        if (high < 0 || low < 0) return false;
        id.bytes[kByteOfPair[pair]] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

}  // namespace sim
