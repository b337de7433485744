// Strings, times, precisions and random GUIDs. Symbols are in
// HelpersSymbol.cpp, the payload cipher in HelpersCipher.cpp.
#include "Helpers.h"
#include "TextUnits.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <random>

namespace {

const unsigned short kEmptyText16[1] = {0};

// Sign extension, one unit per byte: 0x80-0xFF become 0xFF80-0xFFFF.
unsigned short WidenByte(char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    return b < 0x80 ? b : static_cast<unsigned short>(0xFF00u | b);
}

char NarrowUnit(unsigned short unit) {
    return static_cast<char>(static_cast<unsigned char>(unit & 0xFFu));
}

// Shared by both directions: convert until the terminator or `capacity`
// units; true only when the terminator fitted too.
char LoadAt(const char* text, std::size_t i) { return text[i]; }
unsigned short LoadAt(const unsigned short* text, std::size_t i) { return LoadUnit(text, i); }
void StoreAt(char* text, std::size_t i, char c) { text[i] = c; }
void StoreAt(unsigned short* text, std::size_t i, unsigned short unit) { StoreUnit(text, i, unit); }

template <class From, class To, class Convert>
bool ConvertText(const From* source, To* destination, unsigned int capacity, Convert convert) {
    if (destination == nullptr) return false;
    for (unsigned int i = 0; i < capacity; ++i) {
        const From c = LoadAt(source, i);
        if (c == 0) {
            StoreAt(destination, i, To(0));
            return true;
        }
        StoreAt(destination, i, convert(c));
    }
    return false;
}

// ---------------------------------------------------------------- randomness

bool FillFromKernel(unsigned char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(buffer + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

// Only for kernels without getrandom(2). If no random source exists at all
// the pool stays zero: a weak id is better than an exception out of a login.
void FillFromRandomDevice(unsigned char* buffer, std::size_t size) {
    try {
        std::random_device device;
        for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<unsigned char>(device());
    } catch (const std::exception&) {
        for (std::size_t i = 0; i < size; ++i) buffer[i] = 0;
    }
}

void FillRandom(unsigned char* buffer, std::size_t size) {
    if (!FillFromKernel(buffer, size)) FillFromRandomDevice(buffer, size);
}

// ---------------------------------------------------------------- packed time

unsigned long long PackField(unsigned int value, unsigned int shift, unsigned int bits) {
    return (static_cast<unsigned long long>(value) & ((1ULL << bits) - 1)) << shift;
}

unsigned short UnpackField(unsigned long long packed, unsigned int shift, unsigned int bits) {
    return static_cast<unsigned short>((packed >> shift) & ((1ULL << bits) - 1));
}

}  // namespace

bool Helpers::ConvertString(const char* source, unsigned short* destination, unsigned int capacity) {
    return ConvertText(source != nullptr ? source : "", destination, capacity, WidenByte);
}

bool Helpers::ConvertString(const unsigned short* source, char* destination, unsigned int capacity) {
    return ConvertText(source != nullptr ? source : kEmptyText16, destination, capacity, NarrowUnit);
}

void Helpers::CopyString(unsigned short* destination, const unsigned short* source, unsigned int maxUnits) {
    if (destination == nullptr || source == nullptr) return;
    for (unsigned int i = 0; i < maxUnits && LoadUnit(source, i) != 0; ++i) StoreUnit(destination, i, LoadUnit(source, i));
}

unsigned int Helpers::StringLength(const unsigned short* text) {
    if (text == nullptr) return 0;
    unsigned int length = 0;
    while (LoadUnit(text, length) != 0) ++length;
    return length;
}

// Bytes come from the operating system's cryptographic source and 255 is
// rejected, so every value 0-254 is equally likely. The process's rand()
// state is never touched.
_QXGUID Helpers::GenerateRandomGuid() {
    const unsigned char kExcluded = 255;
    _QXGUID guid = {};
    unsigned char pool[32];
    std::size_t poolPos = sizeof(pool);
    for (std::size_t i = 0; i < sizeof(guid.bytes);) {
        if (poolPos == sizeof(pool)) {
            FillRandom(pool, sizeof(pool));
            poolPos = 0;
        }
        const unsigned char b = pool[poolPos++];
        if (b != kExcluded) guid.bytes[i++] = b;
    }
    return guid;
}

_QXTIME Helpers::RivuzoVavevTimetoQXTime(const RivuzoVavev::_TPTIME& time) {
    _QXTIME result;
    result.year = time.year;
    result.month = time.month;
    result.dayOfWeek = time.dayOfWeek;
    result.day = time.day;
    result.hour = time.hour;
    result.minute = time.minute;
    result.second = time.second;
    result.milliseconds = time.milliseconds;
    return result;
}

// Each field is masked to its width so an out-of-range value cannot spill
// into its neighbour or the tag; in-range values pack unchanged.
unsigned long long Helpers::QXTimeToInt64(const _QXTIME& time) {
    namespace P = RivuzoVavev::PackedTime;
    return (static_cast<unsigned long long>(P::kTag) << P::kTagShift) |
           PackField(time.year, P::kYearShift, P::kYearBits) | PackField(time.month, P::kMonthShift, P::kMonthBits) |
           PackField(time.day, P::kDayShift, P::kDayBits) | PackField(time.hour, P::kHourShift, P::kHourBits) |
           PackField(time.minute, P::kMinuteShift, P::kMinuteBits) |
           PackField(time.second, P::kSecondShift, P::kSecondBits) |
           PackField(time.milliseconds, P::kMillisecondShift, P::kMillisecondBits);
}

_QXTIME Helpers::Int64ToQXTime(unsigned long long packed) {
    namespace P = RivuzoVavev::PackedTime;
    _QXTIME result = {};
    if (((packed >> P::kTagShift) & P::kTagMask) != P::kTag) return result;
    result.year = UnpackField(packed, P::kYearShift, P::kYearBits);
    result.month = UnpackField(packed, P::kMonthShift, P::kMonthBits);
    result.day = UnpackField(packed, P::kDayShift, P::kDayBits);
    result.hour = UnpackField(packed, P::kHourShift, P::kHourBits);
    result.minute = UnpackField(packed, P::kMinuteShift, P::kMinuteBits);
    result.second = UnpackField(packed, P::kSecondShift, P::kSecondBits);
    result.milliseconds = UnpackField(packed, P::kMillisecondShift, P::kMillisecondBits);
    return result;
}

// Codes 10-19 keep their value (with the price 0.0); 20 and above drop the
// negative marker, modulo 256.
unsigned char Helpers::RivuzoVavevPrecisionToQXPrecision(unsigned char precisionCode) {
    if (precisionCode < RivuzoVavev::PriceCode::kFirstNegative) return precisionCode;
    return static_cast<unsigned char>(precisionCode - RivuzoVavev::PriceCode::kFirstNegative);
}
