// Conversions between the exported records and their wire forms, 8/16-bit
// strings, random values and the payload cipher. All static, no state.
#ifndef QUORVEX_HELPERS_H
#define QUORVEX_HELPERS_H

#include <vector>

#include "QuorvexServerAPI.h"
#include "RivuzoVavev.h"

class Helpers {
public:
    // Widening sign-extends each byte; narrowing keeps the low byte. True when
    // the whole text and its terminator fit into `capacity` units/bytes.
    static bool ConvertString(const char* source, unsigned short* destination, unsigned int capacity);
    static bool ConvertString(const unsigned short* source, char* destination, unsigned int capacity);
    // Copies up to the first 0 unit, at most maxUnits; writes no terminator.
    static void CopyString(unsigned short* destination, const unsigned short* source, unsigned int maxUnits);
    static unsigned int StringLength(const unsigned short* text);

    // 16 bytes from the operating system's random source, each 0 to 254.
    static _QXGUID GenerateRandomGuid();

    static _QXTIME RivuzoVavevTimetoQXTime(const RivuzoVavev::_TPTIME& time);
    static unsigned long long QXTimeToInt64(const _QXTIME& time);
    static _QXTIME Int64ToQXTime(unsigned long long packed);
    static unsigned char RivuzoVavevPrecisionToQXPrecision(unsigned char precisionCode);

    static bool ConvertSymbol(const RivuzoVavev::_SYMBOL& source, _QXSYMBOL& destination);
    static bool ConvertSymbol(const _QXSYMBOL& source, RivuzoVavev::_SYMBOL& destination);

    // Blowfish ECB. The container form wraps the data as [u32 n][n bytes][zero
    // pad to a multiple of 8] before enciphering; the block form enciphers
    // whole 8-byte blocks only. Keys are 1 to 56 bytes.
    static unsigned int Encrypt(const unsigned char* key, unsigned int keyLength, const unsigned char* data,
                                unsigned int length, std::vector<unsigned char>& out);
    static unsigned int Decrypt(const unsigned char* key, unsigned int keyLength, const unsigned char* data,
                                unsigned int length, std::vector<unsigned char>& out);
    static unsigned int Encrypt(const unsigned char* key, unsigned int keyLength, const unsigned char* data,
                                unsigned int length, unsigned char* out);
    static unsigned int Decrypt(const unsigned char* key, unsigned int keyLength, const unsigned char* data,
                                unsigned int length, unsigned char* out);
};

#endif
