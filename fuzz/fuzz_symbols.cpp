// Wire symbol <-> _QXSYMBOL on arbitrary bytes. The first 14 bytes are read
// as a wire symbol, the first 63 as a _QXSYMBOL; each goes round twice.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Helpers.h"
#include "RivuzoVavev.h"

namespace {

const std::size_t kTextUnits = sizeof(_QXSYMBOL::symbol) / sizeof(_QXSYMBOL::symbol[0]);
const std::size_t kWireText = sizeof(RivuzoVavev::_SYMBOL::symbol);

void Require(bool condition) {
    if (!condition) std::abort();
}

// The library always leaves a terminator inside the 30 units.
void RequireTerminated(const _QXSYMBOL& s) {
    Require(Helpers::StringLength(s.symbol) < kTextUnits);
}

bool IsOption(const RivuzoVavev::_SYMBOL& w) {
    return w.symbolType == RivuzoVavev::kOptionSymbolType;
}

// Non-NUL bytes, then only NULs: the form the conversion itself writes.
bool IsCanonicalText(const RivuzoVavev::_SYMBOL& w) {
    std::size_t i = 0;
    while (i < kWireText && w.symbol[i] != 0) ++i;
    for (; i < kWireText; ++i)
        if (w.symbol[i] != 0) return false;
    return true;
}

void FromWireBytes(const std::uint8_t* data) {
    RivuzoVavev::_SYMBOL wire;
    std::memcpy(&wire, data, sizeof(wire));
    _QXSYMBOL first;
    Helpers::ConvertSymbol(wire, first);
    RequireTerminated(first);

    RivuzoVavev::_SYMBOL again;
    Helpers::ConvertSymbol(first, again);
    _QXSYMBOL second;
    Helpers::ConvertSymbol(again, second);
    RequireTerminated(second);

    if (!IsOption(wire)) {
        if (IsCanonicalText(wire)) Require(std::memcmp(&wire, &again, sizeof(wire)) == 0);
        Require(std::memcmp(&first, &second, sizeof(first)) == 0);
    } else if (Helpers::StringLength(first.symbol) == 21) {
        // Every field at its usual width: once the strike has lost the
        // digits it cannot keep, the text is stable.
        RivuzoVavev::_SYMBOL third;
        Helpers::ConvertSymbol(second, third);
        _QXSYMBOL fourth;
        Helpers::ConvertSymbol(third, fourth);
        Require(std::memcmp(&second, &fourth, sizeof(second)) == 0);
    }
}

void FromQXBytes(const std::uint8_t* data) {
    _QXSYMBOL source;
    std::memcpy(&source, data, sizeof(source));
    RivuzoVavev::_SYMBOL wire;
    Helpers::ConvertSymbol(source, wire);
    Require(wire.symbolType == source.symbolType && wire.exchangeType == source.exchangeType &&
            wire.countryType == source.countryType);
    _QXSYMBOL back;
    Helpers::ConvertSymbol(wire, back);
    RequireTerminated(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= sizeof(RivuzoVavev::_SYMBOL)) FromWireBytes(data);
    if (size >= sizeof(_QXSYMBOL)) FromQXBytes(data);
    return 0;
}
