/*
 * Turns a price sent as an unsigned mantissa and a precision code into a double, by one table
 * lookup and one multiplication.
 */
#include "RivuzoVavev.h"

namespace RivuzoVavev {

// Entry i is +/-10^-i: prices are mantissa times the entry, never a division.
const double Price::positivePowers[10] = {1.0, 0.1, 0.01, 0.001, 0.0001, 0.00001, 0.000001, 0.0000001,
                                          0.00000001, 0.000000001};
const double Price::negativePowers[10] = {-1.0, -0.1, -0.01, -0.001, -0.0001, -0.00001, -0.000001, -0.0000001,
                                          -0.00000001, -0.000000001};

double Price::ToDouble(unsigned int mantissa, unsigned char precisionCode) {
    // Example: mantissa 12345 with code kFirstPositive + 2 gives 12345 * 0.01 = 123.45, and the
    // matching negative code gives -123.45.
    if (precisionCode <= PriceCode::kLastPositive)
        return static_cast<double>(mantissa) * positivePowers[precisionCode - PriceCode::kFirstPositive];
    if (precisionCode >= PriceCode::kFirstNegative && precisionCode <= PriceCode::kLastNegative)
        return static_cast<double>(mantissa) * negativePowers[precisionCode - PriceCode::kFirstNegative];
    // A code in neither range gives 0.0, which looks the same as a zero mantissa.
    return 0.0;
}

}  // namespace RivuzoVavev
