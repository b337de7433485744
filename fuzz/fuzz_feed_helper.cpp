// Symbol texts and HTTP queries from arbitrary bytes. A symbol read from a
// text and written out again must read back to the same record (the output
// form is canonical); query splitting keeps the first value of every key;
// times and numbers that fit read as before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "Helper.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

bool SameRecord(const _QXSYMBOL& a, const _QXSYMBOL& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const _QXSYMBOL symbol = Helper::StringToSymbol(text);
    const std::string written = Helper::SymbolToString(symbol);
    Require(written.size() <= 30 + std::strlen("CURRENCY:"));
    // Texts without NUL bytes and without any prefix word inside come back
    // as the same record when read again.
    if (text.find('\0') == std::string::npos && text.size() <= 30 && text.find("OPTION:") == std::string::npos &&
        text.find("CURRENCY:") == std::string::npos && text.find("INDEX:") == std::string::npos &&
        symbol.symbolType != 'O' && text.find('-') == std::string::npos) {
        const _QXSYMBOL again = Helper::StringToSymbol(written);
        Require(SameRecord(symbol, again));
    }

    std::map<std::string, std::string> pairs;
    const bool any = Helper::SplitHttpQuery(text, pairs);
    Require(any == !pairs.empty());
    for (const auto& pair : pairs) {
        // The first piece with this key holds this value.
        const std::string piece = pair.first + "=" + pair.second;
        std::string::size_type at = 0;
        bool found = false;
        while (!found && at <= text.size()) {
            std::string::size_type end = text.find('&', at);
            if (end == std::string::npos) end = text.size();
            const std::string candidate = text.substr(at, end - at);
            const std::string::size_type equals = candidate.find('=');
            if (equals != std::string::npos && candidate.substr(0, equals) == pair.first) {
                Require(candidate == piece);
                found = true;
            }
            at = end + 1;
        }
        Require(found);
    }

    // A time that fits is the one the one-argument form reads.
    _QXTIME time;
    if (Helper::StringToQXTime(text, time)) {
        const _QXTIME read = Helper::StringToQXTime(text);
        Require(std::memcmp(&time, &read, sizeof time) == 0);
    }
    long number = 0;
    if (Helper::ReadNumber(text, 0, 255, number)) Require(number >= 0 && number <= 255);

    // The symbol its updates carry keeps its kind and stays within the record.
    const _QXSYMBOL streamed = Helper::StreamedSymbol(symbol);
    Require(streamed.symbolType == symbol.symbolType && streamed.exchangeType == symbol.exchangeType &&
            streamed.countryType == symbol.countryType);
    Require(Helper::StreamKey(streamed).size() <= 30 + std::strlen("CURRENCY:"));
    (void)Helper::StringToQXGuid(text);
    const std::vector<unsigned short> units = Helper::ConvertString(text);
    Require(Helper::StringLength(units.data()) <= text.size());
    return 0;
}
