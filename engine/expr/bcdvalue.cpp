#include "engine/expr/bcdvalue.h"

#include <cmath>

namespace Dbexpr {

// Interim arithmetic until the engine's scaled-decimal conversions are
// available to this library.
bool ScaledDecimalToCurrency(std::int64_t scaled, std::int64_t& amount) {
  long double v = std::round(static_cast<long double>(ScaledDecimalToDouble(scaled)) * 10000.0L);
  if (!(std::fabs(v) < 9.2e18L)) return false;
  amount = static_cast<std::int64_t>(v);
  return true;
}

double ScaledDecimalToDouble(std::int64_t scaled) {
  long double n = static_cast<long double>(scaled);
  long double digits = std::trunc(n / 10.0L);
  int d = static_cast<int>(std::fabs(n - digits * 10.0L));
  return static_cast<double>(digits / std::pow(10.0L, d));
}

}  // namespace Dbexpr
