/*
 * Converts between the engine's stored field values and text. It rounds and raises floats and
 * four-decimal currency, packs BCD fields into a scaled-decimal form, checks literals per field
 * type and converts a field buffer in place from one type to another. The packed BCD form is a
 * 64-bit integer whose last decimal digit is the number of decimals and whose other digits are the
 * value's digits, so 12.34 with 2 decimals is 12342. Wide intermediates go through __int128 and
 * are narrowed back by Narrow, so an out-of-range value gives false from the Try forms and
 * EConvertError from the throwing forms. ConvertExpr dispatches on source type, then destination
 * type, through the endian Get/Put helpers.
 */
#include "engine/base/valueconv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/base/endian.h"
#include "engine/base/fielddef.h"

namespace Dbbase {

namespace {

const TLanguageSettings& PointSettings() {
  static const TLanguageSettings s;  // "." as decimal separator
  return s;
}

// The product is computed in unsigned 64 bits; n <= 0 gives 1.
std::uint64_t Pow10(int n) {
  std::uint64_t r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// Negates in unsigned arithmetic, so INT64_MIN yields 2^63 without signed overflow.
std::uint64_t Magnitude(std::int64_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Signed 128-bit value back into 64 bits; false when it does not fit.
bool Narrow(__int128 v, std::int64_t& out) {
  if (v > static_cast<__int128>(INT64_MAX) || v < static_cast<__int128>(INT64_MIN)) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

// a / b rounded half away from zero (b > 0).
__int128 DivRound(__int128 a, __int128 b) {
  // Works on the magnitude so that halves round away from zero: DivRound(-15, 10) is -2 and
  // DivRound(14, 10) is 1.
  __int128 q = (a < 0 ? -a : a);
  q = (q + b / 2) / b;
  return a < 0 ? -q : q;
}

// More than 4 decimals clamps to 4, a step of 1 and no change. With 2 decimals the step is 100, so
// 123456 (12.3456) becomes 123500 (12.35). Fails only when the rounded value leaves the int64
// range.
bool TryRoundCurr(TCurrency value, std::uint8_t decimals, TCurrency& out) {
  int d = std::min<int>(decimals, 4);
  auto step = static_cast<__int128>(Pow10(4 - d));
  return Narrow(DivRound(value, step) * step, out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Rounding

double RoundFloat(double value, std::uint8_t decimals) {
  if (value == 0 || !std::isfinite(value)) return value;
  if (decimals > 22) return value;  // beyond the precision of a double
  const double scale = static_cast<double>(Pow10(decimals));
  const double scaled = value * scale;
  // From 2^52 on a double has no fractional bits, so the scaled value is already whole.
  if (std::fabs(scaled) >= 4503599627370496.0) return value;  // 2^52: no fraction left
  // Adds or subtracts one half before truncating, to round half away from zero: 1.25 with 1
  // decimal scales to 12.5, becomes 13 and returns 1.3, and -1.25 returns -1.3.
  double r = value > 0 ? std::trunc(scaled + 0.5) : std::trunc(scaled - 0.5);
  r = r / scale;
  return r == 0 ? 0.0 : r;  // never a negative zero
}

TCurrency RoundCurr(TCurrency value, std::uint8_t decimals) {
  TCurrency out;
  if (!TryRoundCurr(value, decimals, out)) throw EConvertError("Currency value out of range");
  return out;
}

double FloorFloat(double value) { return std::trunc(value); }

// Integer division truncates toward zero: -15000 (-1.5) gives -10000 (-1).
TCurrency FloorCurr(TCurrency value) { return value / CurrencyScale * CurrencyScale; }

// Repeated multiplication, n - 1 products; n = 0 gives 1 even for base 0.
double PowerFloat(double base, std::uint8_t n) {
  if (n == 0) return 1;
  if (base == 0 || n == 1) return base;
  double r = base;
  for (int i = 1; i < n; ++i) r *= base;
  return r;
}

TCurrency PowerCurr(TCurrency base, std::uint8_t n) {
  if (n == 0) return CurrencyScale;
  if (base == 0 || n == 1) return base;
  std::int64_t r = base;
  // Each step multiplies in 128 bits, then divides by the scale with half-away rounding: 15000
  // (1.5) squared is 225000000 / 10000 = 22500 (2.25). Any intermediate result outside int64
  // throws.
  for (int i = 1; i < n; ++i) {
    if (!Narrow(DivRound(static_cast<__int128>(r) * base, CurrencyScale), r))
      throw EConvertError("Currency value out of range");
  }
  return r;
}

std::string MakeBCDDisplayFormat(std::uint8_t decimals) {
  std::string f = "##############0";
  if (decimals > 0) f += "." + std::string(decimals, '0');
  return f;
}

// ---------------------------------------------------------------------------
// Scaled decimals

namespace {

// The digits of a fixed-point text with its separator removed, the scale
// digit appended, read as an integer.
bool DigitsToComp(const std::string& fixed, std::uint8_t decimals, std::int64_t& scaled) {
  // Keeps only the sign and the digits, so the separator character does not matter: "-3.5" with 1
  // decimal becomes "-35" plus the scale digit "1", read as -351.
  std::string text;
  for (char c : fixed)
    if (c == '-' || (c >= '0' && c <= '9')) text.push_back(c);
  text.push_back(static_cast<char>('0' + decimals));
  return TryStrToInt64(text, scaled);
}

}  // namespace

bool TryFloatToComp(double value, std::uint8_t decimals, std::int64_t& scaled) {
  // The scale must fit in the single trailing digit, hence at most 9 decimals.
  if (decimals > 9) return false;
  if (!std::isfinite(value)) {
    scaled = decimals;  // a value that cannot be formatted counts as 0
    return true;
  }
  // Rounds first, then formats with exactly decimals places and ".", so the text holds just the
  // digits to pack; a result beyond int64 fails in TryStrToInt64.
  return DigitsToComp(FloatToFixed(RoundFloat(value, decimals), decimals, PointSettings()), decimals, scaled);
}

bool TryCurrToComp(TCurrency value, std::uint8_t decimals, std::int64_t& scaled) {
  if (decimals > 9) return false;
  TCurrency rounded;
  if (!TryRoundCurr(value, decimals, rounded)) return false;
  // |rounded| / 10^4 with `decimals` places: exact integer arithmetic.
  __int128 digits = static_cast<__int128>(Magnitude(rounded));
  // Rescales from 4 fixed decimals: 123400 (12.34) with 2 decimals is divided by 100 to 1234, then
  // packed as 12342; with 6 decimals it would be multiplied by 100 instead.
  if (decimals >= 4)
    digits *= static_cast<__int128>(Pow10(decimals - 4));
  else
    digits /= static_cast<__int128>(Pow10(4 - decimals));  // exact: already rounded
  // The scale digit takes the units place, and the sign is applied to the whole packed value, so
  // decoders take the sign from the integer and the scale from its magnitude's last digit.
  __int128 n = digits * 10 + decimals;
  if (rounded < 0) n = -n;
  return Narrow(n, scaled);
}

std::int64_t FloatToComp(double value, std::uint8_t decimals) {
  std::int64_t r;
  if (!TryFloatToComp(value, decimals, r)) throw EConvertError("Value cannot be stored as a BCD value");
  return r;
}

std::int64_t CurrToComp(TCurrency value, std::uint8_t decimals) {
  std::int64_t r;
  if (!TryCurrToComp(value, decimals, r)) throw EConvertError("Value cannot be stored as a BCD value");
  return r;
}

double CompToFloat(std::int64_t scaled) {
  // Splits the magnitude into digits and scale digit, then parses "digits e-scale" as decimal text
  // instead of dividing by a power of ten.
  std::uint64_t u = Magnitude(scaled);
  int d = static_cast<int>(u % 10);
  std::string text = std::to_string(u / 10) + "e-" + std::to_string(d);
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return scaled < 0 ? -v : v;
}

bool TryCompToCurr(std::int64_t scaled, TCurrency& value) {
  std::uint64_t u = Magnitude(scaled);
  int d = static_cast<int>(u % 10);
  __int128 m = static_cast<__int128>(u / 10);
  // Brings the value to 4 decimals: a scale of up to 4 multiplies exactly, while a larger scale
  // divides with half-away rounding, so packed 12345676 (1234567 with 6 decimals) gives 12346
  // (1.2346).
  __int128 units = d <= 4 ? m * static_cast<__int128>(Pow10(4 - d)) : DivRound(m, static_cast<__int128>(Pow10(d - 4)));
  if (scaled < 0) units = -units;
  return Narrow(units, value);
}

std::string CompToStr(std::int64_t scaled, const TLanguageSettings& s) {
  const std::uint64_t u = Magnitude(scaled);
  const std::size_t d = static_cast<std::size_t>(u % 10);
  std::string digits = std::to_string(u / 10);
  // Left-pads with zeros so that a digit precedes the separator: packed 52 (5 with 2 decimals)
  // becomes "005" and then "0.05".
  if (digits.size() <= d) digits.insert(0, d + 1 - digits.size(), '0');
  if (d > 0) digits.insert(digits.size() - d, 1, s.DecimalSeparator);
  return scaled < 0 ? "-" + digits : digits;
}

TCurrency CompToCurr(std::int64_t scaled) {
  TCurrency v;
  if (!TryCompToCurr(scaled, v)) throw EConvertError("BCD value out of the currency range");
  return v;
}

// ---------------------------------------------------------------------------
// Literal checks

namespace {

// The text must first parse as a 32-bit integer, hexadecimal forms included, before the range
// check.
bool IntegerIn(std::string_view text, std::int64_t lo, std::int64_t hi) {
  std::int32_t v;
  return TryStrToInt(text, v) && v >= lo && v <= hi;
}

// word must be upper case; only ASCII a to z in text are raised, so the match ignores ASCII case
// only.
bool EqualsUpper(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

bool IsAWord(std::string_view text) { return IntegerIn(text, 0, 65535); }
bool IsAnInteger(std::string_view text) { return IntegerIn(text, -32768, 32767); }
bool IsALongint(std::string_view text) { return IntegerIn(text, INT32_MIN, INT32_MAX); }
bool IsAByte(std::string_view text) { return IntegerIn(text, 0, 255); }
// An empty text also counts as a char.
bool IsAChar(std::string_view text) { return text.size() <= 1; }
bool IsABoolean(std::string_view text) { return EqualsUpper(text, "TRUE") || EqualsUpper(text, "FALSE"); }

bool IsAFloat(std::string_view text, const TLanguageSettings& s) {
  double v;
  return TryStrToFloat(text, v, s);
}
bool IsABCD(std::string_view text, const TLanguageSettings& s) {
  TCurrency v;
  return TryStrToCurr(text, v, s);
}
bool IsADate(std::string_view text, const TLanguageSettings& s) {
  std::int32_t v;
  return TryStrToDate(text, v, s);
}
bool IsATime(std::string_view text, const TLanguageSettings& s) {
  std::int32_t v;
  return TryStrToTime(text, v, s);
}
bool IsADateTime(std::string_view text, const TLanguageSettings& s) {
  double v;
  return TryStrToDateTime(text, v, s);
}

bool StrToBool(std::string_view text) {
  if (EqualsUpper(text, "TRUE")) return true;
  if (EqualsUpper(text, "FALSE")) return false;
  throw EConvertError("'" + std::string(text) + "' is not a valid boolean value");
}

std::string BoolToStr(bool value) { return value ? "True" : "False"; }

bool VerifyExpr(std::string_view text, std::uint8_t dataType, const TLanguageSettings& s) {
  // An empty literal is accepted for every type.
  if (text.empty()) return true;
  switch (dataType) {
    case dtBoolean: return IsABoolean(text);
    case dtWord: return IsAWord(text);
    case dtSmallInt: return IsAnInteger(text);
    case dtInteger: return IsALongint(text);
    case dtFloat: return IsAFloat(text, s);
    case dtBCD: return IsABCD(text, s);
    // The keywords DATE, TIME and NOW are accepted in any ASCII case, as well as literal values.
    case dtDate: return EqualsUpper(text, "DATE") || IsADate(text, s);
    case dtTime: return EqualsUpper(text, "TIME") || IsATime(text, s);
    case dtDateTime:
      return EqualsUpper(text, "NOW") || EqualsUpper(text, "DATE") || EqualsUpper(text, "TIME") ||
             IsADate(text, s) || IsADateTime(text, s) || IsATime(text, s);
    // Types without a check accept any text.
    default: return true;
  }
}

bool ConvertStringToDateTime(std::uint8_t* buffer, std::size_t size, std::uint8_t dataType,
                             const TLanguageSettings& s) {
  std::size_t need = dataType == dtDateTime ? 8 : 4;
  // Types other than date, time and date-time are left untouched and reported as converted.
  if (dataType != dtDate && dataType != dtTime && dataType != dtDateTime) return true;
  // The text is read only up to the first zero byte or size, before the parsed value overwrites
  // the start of the same buffer.
  std::string text(reinterpret_cast<const char*>(buffer), strnlen(reinterpret_cast<const char*>(buffer), size));
  // A buffer too small for the 4- or 8-byte result fails without being written.
  if (size < need) return false;
  bool ok = false;
  if (dataType == dtDate) {
    std::int32_t day = 0;
    ok = TryStrToDate(text, day, s);
    // On failure the slot is zeroed, whereas ConvertExpr writes day 693594 for a bad date.
    PutI32(buffer, ok ? day : 0);
  } else if (dataType == dtTime) {
    std::int32_t ms = 0;
    ok = TryStrToTime(text, ms, s);
    PutI32(buffer, ok ? ms : 0);
  } else {
    double v = 0;
    ok = TryStrToDateTime(text, v, s);
    PutF64(buffer, ok ? v : 0.0);
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Field value conversion
//
//  source        destination and value written
//  string        date: date parser (failure: day 693594); time: time parser
//                (failure 0); date-time: date-time parser (failure 693594 *
//                86400000); boolean: StrToBool, true as 0xFFFF; small
//                integer, word: integer parser, low 16 bits; integer;
//                float; BCD: currency parser then CurrToComp; bytes
//  small integer string; boolean, word: the 16 bits; integer: sign-extended;
//                float; BCD; bytes
//  integer       string; small integer, word: low 16 bits; float; BCD; bytes
//  word          string; boolean, small integer: the 16 bits; integer:
//                zero-extended; float; BCD; bytes
//  boolean       string "True"/"False"; small integer, integer, word: 1/0;
//                BCD; bytes
//  float         string (15 significant digits); small integer, integer,
//                word: truncated, low bytes; BCD: value * 10000 rounded, then
//                CurrToComp; bytes
//  BCD           string: CompToCurr then currency text; float; small
//                integer, integer, word: truncated, low bytes; bytes
//  date          string (short date); date-time: day * 86400000; bytes
//  time          string (long time); date-time: 693594 * 86400000 + ms; bytes
//  date-time     string ("c" format); date: the day; time: the ms; bytes
//  others (0, 3, 9, 13, 14, 15): any different type, the bytes
// "bytes" is destination type 9: the first min(sizes) bytes unchanged.

bool ConvertExpr(std::uint8_t sourceType, std::uint8_t sourceSize, std::uint8_t /*sourceDecimals*/,
                 std::uint8_t destType, std::uint8_t destSize, std::uint8_t destDecimals,
                 std::uint8_t* buffer, const TLanguageSettings& s) {
  // buffer must hold at least MaxPhysicalFieldSize bytes, since it is cleared and rewritten across
  // that whole length.
  constexpr std::size_t kBuf = MaxPhysicalFieldSize;
  const std::size_t ss = std::min<std::size_t>(sourceSize, kBuf);
  const std::size_t ds = std::min<std::size_t>(destSize, kBuf);
  // With equal types, only strings and bytes change: they are cut to the destination size by
  // zeroing everything past the smaller of the two sizes.
  if (sourceType == destType) {
    if (sourceType == dtString || sourceType == dtBytes) {
      std::size_t keep = std::min(ss, ds);
      std::memset(buffer + keep, 0, kBuf - keep);
    }
    return true;
  }
  // A zero-filled copy with 8 spare bytes, so 8-byte reads of a shorter source see zeros and
  // buffer can be overwritten while the source is still read.
  std::uint8_t src[kBuf + 8] = {};
  std::memcpy(src, buffer, ss);
  std::memset(buffer, 0, kBuf);

  auto bytes = [&] {
    std::memcpy(buffer, src, std::min(ss, ds));
    return true;
  };
  auto text = [&](const std::string& t) {
    // Text is cut to kBuf - 1 bytes so the zero terminator always fits.
    std::size_t n = std::min(t.size(), kBuf - 1);
    std::memcpy(buffer, t.data(), n);
    buffer[n] = 0;
    return true;
  };
  auto bcdFromCurr = [&](TCurrency c) {
    std::int64_t scaled;
    if (!TryCurrToComp(c, destDecimals, scaled)) return false;
    PutI64(buffer, scaled);
    return true;
  };
  // An integer value into a small integer, integer or word destination
  // (low bytes), float, BCD, string or bytes destination.
  auto fromInteger = [&](std::int64_t v, bool toBoolean16, std::uint16_t raw16) {
    switch (destType) {
      case dtString: return text(IntToStr(v));
      case dtSmallInt:
      case dtWord: PutU16(buffer, static_cast<std::uint16_t>(v)); return true;
      case dtBoolean:
        if (!toBoolean16) return false;
        PutU16(buffer, raw16);
        return true;
      case dtInteger: PutI32(buffer, static_cast<std::int32_t>(v)); return true;
      case dtFloat: PutF64(buffer, static_cast<double>(v)); return true;
      // Whole units times 10000 for four fixed decimals, so 7 becomes 70000 before packing.
      case dtBCD: return bcdFromCurr(static_cast<TCurrency>(v) * CurrencyScale);
      case dtBytes: return bytes();
      default: return false;
    }
  };
  // A truncated number into an integer destination.
  auto truncatedInto = [&](double v) {
    double t = std::trunc(v);
    // The negated range test also rejects NaN, since every comparison with NaN is false.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return false;
    auto i = static_cast<std::int64_t>(t);
    // Keeps the low 32 or 16 bits of the truncated value: 70000.9 into a word gives 70000 - 65536
    // = 4464.
    if (destType == dtInteger)
      PutU32(buffer, static_cast<std::uint32_t>(i));
    else
      PutU16(buffer, static_cast<std::uint16_t>(i));
    return true;
  };

  switch (sourceType) {
    case dtString: {
      std::string t(reinterpret_cast<const char*>(src), strnlen(reinterpret_cast<const char*>(src), ss));
      switch (destType) {
        case dtDate: {
          std::int32_t day;
          bool ok = TryStrToDate(t, day, s);
          // A failed parse still writes day 693594 (30 December 1899) and reports false.
          PutI32(buffer, ok ? day : DateDelta);
          return ok;
        }
        case dtTime: {
          std::int32_t ms;
          bool ok = TryStrToTime(t, ms, s);
          PutI32(buffer, ok ? ms : 0);
          return ok;
        }
        case dtDateTime: {
          double v;
          bool ok = TryStrToDateTime(t, v, s);
          PutF64(buffer, ok ? v : static_cast<double>(DateDelta) * MSecsPerDay);
          return ok;
        }
        case dtBoolean:
          if (!IsABoolean(t)) return false;
          // True is stored with all 16 bits set.
          PutU16(buffer, StrToBool(t) ? 0xFFFF : 0);
          return true;
        case dtSmallInt:
        case dtWord:
        case dtInteger: {
          std::int32_t v;
          // Small integer and word keep the low 16 bits of the parsed 32-bit value.
          if (!TryStrToInt(t, v)) return false;
          if (destType == dtInteger)
            PutI32(buffer, v);
          else
            PutU16(buffer, static_cast<std::uint16_t>(v));
          return true;
        }
        case dtFloat: {
          double v;
          if (!TryStrToFloat(t, v, s)) return false;
          PutF64(buffer, v);
          return true;
        }
        case dtBCD: {
          TCurrency c;
          return TryStrToCurr(t, c, s) && bcdFromCurr(c);
        }
        case dtBytes: return bytes();
        default: return false;
      }
    }
    case dtSmallInt: {
      std::uint16_t raw = GetU16(src);
      // Sign-extended for integer, float and BCD destinations; word and boolean get the raw bits.
      return fromInteger(static_cast<std::int16_t>(raw), true, raw);
    }
    case dtWord: {
      std::uint16_t raw = GetU16(src);
      return fromInteger(raw, true, raw);
    }
    case dtInteger: return fromInteger(GetI32(src), false, 0);
    case dtBoolean: {
      // Any nonzero 16-bit value reads as true.
      bool v = GetU16(src) != 0;
      switch (destType) {
        case dtString: return text(BoolToStr(v));
        case dtSmallInt:
        case dtWord: PutU16(buffer, v ? 1 : 0); return true;
        case dtInteger: PutI32(buffer, v ? 1 : 0); return true;
        case dtBCD: return bcdFromCurr(v ? CurrencyScale : 0);
        case dtBytes: return bytes();
        default: return false;
      }
    }
    case dtFloat: {
      double v = GetF64(src);
      switch (destType) {
        case dtString: return text(FloatToStr(v, s));
        case dtSmallInt:
        case dtInteger:
        case dtWord: return truncatedInto(v);
        case dtBCD: {
          // Rounded to whole ten-thousandths, half away from zero: 1.23456 becomes 12346.
          double units = std::round(v * CurrencyScale);
          if (!(units >= -9223372036854775808.0 && units < 9223372036854775808.0)) return false;
          return bcdFromCurr(static_cast<TCurrency>(units));
        }
        case dtBytes: return bytes();
        default: return false;
      }
    }
    case dtBCD: {
      std::int64_t scaled = GetI64(src);
      switch (destType) {
        case dtString: {
          TCurrency c;
          if (!TryCompToCurr(scaled, c)) return false;
          return text(CurrToStr(c, s));
        }
        case dtFloat: PutF64(buffer, CompToFloat(scaled)); return true;
        case dtSmallInt:
        case dtInteger:
        case dtWord: {
          // The integer part, exactly: drop the scale digit and the decimals.
          std::uint64_t u = Magnitude(scaled);
          // Drops the scale digit and then the decimals, truncating toward zero: packed 12342
          // (12.34) gives 12.
          std::uint64_t whole = (u / 10) / Pow10(static_cast<int>(u % 10));
          std::int64_t i = scaled < 0 ? -static_cast<std::int64_t>(whole) : static_cast<std::int64_t>(whole);
          if (destType == dtInteger)
            PutU32(buffer, static_cast<std::uint32_t>(i));
          else
            PutU16(buffer, static_cast<std::uint16_t>(i));
          return true;
        }
        case dtBytes: return bytes();
        default: return false;
      }
    }
    case dtDate: {
      std::int32_t day = GetI32(src);
      switch (destType) {
        case dtString: return text(DateToStr(day, s));
        // Midnight of that day in the stored date-and-time form.
        case dtDateTime: PutF64(buffer, static_cast<double>(day) * MSecsPerDay); return true;
        case dtBytes: return bytes();
        default: return false;
      }
    }
    case dtTime: {
      std::int32_t ms = GetI32(src);
      switch (destType) {
        case dtString: return text(TimeToStr(ms, s));
        // A time alone is placed on day 693594.
        case dtDateTime: PutF64(buffer, static_cast<double>(DateDelta) * MSecsPerDay + ms); return true;
        case dtBytes: return bytes();
        default: return false;
      }
    }
    case dtDateTime: {
      double v = GetF64(src);
      std::int32_t day, ms;
      // Split once up front, for the date and time destinations.
      SplitDateTime(v, day, ms);
      switch (destType) {
        case dtString: return text(DateTimeToStr(v, s));
        case dtDate: PutI32(buffer, day); return true;
        case dtTime: PutI32(buffer, ms); return true;
        case dtBytes: return bytes();
        default: return false;
      }
    }
    default:
      // BLOB references, bytes, unsigned 32-bit, extended and variable bytes.
      std::memcpy(buffer, src, std::min(ss, ds));
      return true;
  }
}

}  // namespace Dbbase
