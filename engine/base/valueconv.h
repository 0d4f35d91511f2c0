// Stored value forms, BCD, rounding and conversions between types.
//
// Stored forms in a record (all little-endian):
//   1 string    characters, zero byte          2 date   i32 day number (0001-01-01 = 1)
//   4 boolean   u16 0 / 1                      5 small  i16
//   6 integer   i32                            7 float  f64
//   8 BCD       i64 scaled decimal (below)    10 time   i32 ms since midnight
//  11 date+time f64 day * 86400000 + ms       12 word   u16
//
// Scaled decimal: a value v with d decimals (0..9) is stored as the integer
// whose digits are |v| rounded to d places without the point, followed by
// the digit d, with the sign of v: 12.34 (d = 2) is 12342, -12.34 is
// -12342, 0 is 2, 5 with d = 0 is 50.
//
// Rounding: RoundFloat / RoundCurr round halves away from zero; FloorFloat /
// FloorCurr truncate toward zero.
//
// Text conversions take the language settings to use explicitly (a table's
// settings from TableLanguageSettings, see language.h).  The IsA routines,
// VerifyExpr, ConvertStringToDateTime and ConvertExpr never raise; StrToBool
// and the BCD routines raise EConvertError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/base/language.h"
#include "engine/base/textconv.h"

namespace Dbbase {

// The conversion error of text and number conversions.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Rounding.
double RoundFloat(double value, std::uint8_t decimals);
TCurrency RoundCurr(TCurrency value, std::uint8_t decimals);  // decimals above 4 act as 4
double FloorFloat(double value);
TCurrency FloorCurr(TCurrency value);
// n = 0 gives 1; base 0 or n = 1 gives base; otherwise base to the power n
// (currency products rounded back to 4 decimals after each step; raises
// EConvertError on overflow).
double PowerFloat(double base, std::uint8_t n);
TCurrency PowerCurr(TCurrency base, std::uint8_t n);

// "##############0" and, for decimals above 0, "." and that many "0".
std::string MakeBCDDisplayFormat(std::uint8_t decimals);

// Scaled decimals.  The To-Comp forms raise EConvertError when decimals is
// above 9 (one scale digit) or the result does not fit 64 bits; a value that
// cannot be formatted (NaN, infinity) gives 0.  CompToCurr raises when the
// value is outside the currency range.
std::int64_t FloatToComp(double value, std::uint8_t decimals);
std::int64_t CurrToComp(TCurrency value, std::uint8_t decimals);
double CompToFloat(std::int64_t scaled);
TCurrency CompToCurr(std::int64_t scaled);
bool TryFloatToComp(double value, std::uint8_t decimals, std::int64_t& scaled);
bool TryCurrToComp(TCurrency value, std::uint8_t decimals, std::int64_t& scaled);
bool TryCompToCurr(std::int64_t scaled, TCurrency& value);
// A scaled decimal as text, from its digits: exactly its own decimals with
// the decimal separator of s (12342 is "12.34", 50 is "5", -12 is "-0.01").
// Exact for every value, where CompToFloat keeps about 15 digits.
std::string CompToStr(std::int64_t scaled, const TLanguageSettings& s);
// The decimals digit of a scaled decimal.
inline int CompDecimals(std::int64_t scaled) {
  std::uint64_t u = scaled < 0 ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  return static_cast<int>(u % 10);
}

// The larger / smaller of two values.
inline std::int32_t MaximumLong(std::int32_t a, std::int32_t b) { return a > b ? a : b; }
inline std::int32_t MinimumLong(std::int32_t a, std::int32_t b) { return a < b ? a : b; }
inline std::uint16_t MaximumWord(std::uint16_t a, std::uint16_t b) { return a > b ? a : b; }
inline std::uint16_t MinimumWord(std::uint16_t a, std::uint16_t b) { return a < b ? a : b; }
inline std::int16_t MaximumInteger(std::int16_t a, std::int16_t b) { return a > b ? a : b; }
inline std::int16_t MinimumInteger(std::int16_t a, std::int16_t b) { return a < b ? a : b; }
inline std::uint8_t MaximumByte(std::uint8_t a, std::uint8_t b) { return a > b ? a : b; }
inline std::uint8_t MinimumByte(std::uint8_t a, std::uint8_t b) { return a < b ? a : b; }
inline double MaximumFloat(double a, double b) { return a > b ? a : b; }
inline double MinimumFloat(double a, double b) { return a < b ? a : b; }
inline TCurrency MaximumBCD(TCurrency a, TCurrency b) { return a > b ? a : b; }
inline TCurrency MinimumBCD(TCurrency a, TCurrency b) { return a < b ? a : b; }
inline std::int64_t MaximumComp(std::int64_t a, std::int64_t b) { return a > b ? a : b; }
inline std::int64_t MinimumComp(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

// Literal checks.
bool IsAWord(std::string_view text);      // 0 .. 65535
bool IsAnInteger(std::string_view text);  // -32768 .. 32767
bool IsALongint(std::string_view text);   // any signed 32-bit value
bool IsAByte(std::string_view text);      // 0 .. 255
bool IsAChar(std::string_view text);      // at most one character
bool IsABoolean(std::string_view text);
bool IsAFloat(std::string_view text, const TLanguageSettings& s);
bool IsABCD(std::string_view text, const TLanguageSettings& s);
bool IsADate(std::string_view text, const TLanguageSettings& s);
bool IsATime(std::string_view text, const TLanguageSettings& s);
bool IsADateTime(std::string_view text, const TLanguageSettings& s);

// "TRUE" / "FALSE" in any case; anything else raises EConvertError
// "'<text>' is not a valid boolean value".
bool StrToBool(std::string_view text);
std::string BoolToStr(bool value);  // "True" / "False"

// Whether a default, minimum or maximum text suits the data type.  Empty
// text, strings, bytes and types without a literal form are always valid;
// date accepts "DATE", time "TIME", date and time "NOW", "DATE" or "TIME"
// (any case).
bool VerifyExpr(std::string_view text, std::uint8_t dataType, const TLanguageSettings& s);

// Converts the zero-terminated text in buffer (size bytes) in place into
// the stored form of a date (2), time (10) or date and time (11).  False,
// with 0 stored, when the text does not parse (or the buffer cannot hold
// the value); other types are left alone and give true.
bool ConvertStringToDateTime(std::uint8_t* buffer, std::size_t size, std::uint8_t dataType,
                             const TLanguageSettings& s);

// Converts a field value between data types (restructuring).  buffer holds
// at least 251 bytes: the source value in stored form on entry, the
// destination value on return (the first 251 bytes are zeroed first when
// the types differ).  Sizes above 251 are taken as 251.  False when the pair
// has no conversion or the value does not convert; see valueconv.cpp for the
// table of pairs.
bool ConvertExpr(std::uint8_t sourceType, std::uint8_t sourceSize, std::uint8_t sourceDecimals,
                 std::uint8_t destType, std::uint8_t destSize, std::uint8_t destDecimals,
                 std::uint8_t* buffer, const TLanguageSettings& s);

}  // namespace Dbbase
