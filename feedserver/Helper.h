// Text conventions of the feed server: conversions between the 8-bit text of
// the command line and of HTTP requests/answers and the library's records.
// All static and stateless: safe to call from any thread at once.
#ifndef QUORVEX_FEED_HELPER_H
#define QUORVEX_FEED_HELPER_H

#include <map>
#include <string>
#include <vector>

#include "QuorvexServerAPI.h"

class Helper {
public:
    // One unit per character, widened by sign extension, then a 0 unit.
    static std::vector<unsigned short> ConvertString(const std::string& text);
    // Exactly `count` units narrowed to their low byte; the text ends at the
    // first 0 byte. The caller passes a count that lies within its array.
    static std::string ConvertString(const unsigned short* units, unsigned int count);
    // Copies up to and including the source's 0 unit; the caller guarantees room.
    static void CopyString(unsigned short* destination, const unsigned short* source);
    // Units before the first 0 unit.
    static unsigned int StringLength(const unsigned short* units);

    // 32 hexadecimal characters in GUID byte order; any other length gives
    // 16 zero bytes.
    static _QXGUID StringToQXGuid(const std::string& text);

    // Symbol text of the HTTP interface ("IBM", "OPTION:...", "INDEX:SPX",
    // "$SPX", "CURRENCY:EUR/USD", "#EUR/USD", "@...", "^...", with optional
    // ".exchange" and ".country" suffixes) to and from the library record.
    static _QXSYMBOL StringToSymbol(const std::string& text);
    static std::string SymbolToString(const _QXSYMBOL& symbol);

    // The symbol that the library's stream updates for `symbol` carry: the
    // record after its way through the service's 14-byte form and back (a
    // text cut after 11 characters; an option text rebuilt from its packed
    // code, its root padded with blanks).
    static _QXSYMBOL StreamedSymbol(const _QXSYMBOL& symbol);
    // The text by which a stream update is matched to its clients: that of
    // the update's symbol. A client's stream is filed under the key of the
    // StreamedSymbol of what it asked for.
    static std::string StreamKey(const _QXSYMBOL& streamed);

    // YYYYMMDDhhmmss; any other length gives an all-zero time.
    static _QXTIME StringToQXTime(const std::string& text);
    // The same; false when a field is a number that the time the library
    // sends cannot hold (a negative number, a year above 4095, a month, day,
    // hour, minute or second above 63).
    static bool StringToQXTime(const std::string& text, _QXTIME& time);

    // A query number as atol reads it: leading blanks, a sign, the digits up
    // to the first other character; text without digits reads 0. False when
    // the number lies outside [least, most] (or beyond what a long holds).
    static bool ReadNumber(const std::string& text, long least, long most, long& value);

    // key=value pieces separated by "&", not URL-decoded; the first
    // occurrence of a key wins and the map is not cleared first. True when
    // the map holds at least one entry afterwards.
    static bool SplitHttpQuery(const std::string& query, std::map<std::string, std::string>& pairs);
};

#endif
