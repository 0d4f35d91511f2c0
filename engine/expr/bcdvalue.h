// BCD values (scaled decimals) as the comparisons of the evaluator read them.
//
// A scaled decimal is a signed 64-bit integer: the digits of the value
// followed by one digit giving the number of decimals.  The evaluator
// compares BCD values as 4-decimal fixed-point amounts (currency: a count of
// ten-thousandths).
#pragma once

#include <cstdint>

namespace Dbexpr {

// The amount in ten-thousandths; false when it lies outside the currency
// range.
bool ScaledDecimalToCurrency(std::int64_t scaled, std::int64_t& amount);
// The value as a double.
double ScaledDecimalToDouble(std::int64_t scaled);

}  // namespace Dbexpr
