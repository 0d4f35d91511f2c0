/*
 * Checks the storage layer's value conversions. It covers rounding of floats and of currency,
 * which carries four implied decimals, and the scaled-decimal form, which keeps a number's digits
 * with its scale in the last decimal digit. It also covers the checks that a literal suits a field
 * type, and ConvertExpr, which rewrites one stored value in place as another type. Stored values
 * are read and written through the endian helpers, and dates, times and date-times are compared
 * with numbers built by Day. Several failed conversions are expected to return false and leave a
 * fixed default in the buffer rather than the old bytes.
 */
#include "engine/base/valueconv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/fielddef.h"

using namespace Dbbase;

namespace {

// Default settings; the cases below expect them to read dates as month/day/year, times with AM/PM,
// and '.' as the decimal separator.
const TLanguageSettings kUs;

// Settings looked up by language ID; the cases below expect them to take ',' as the decimal
// separator and day.month.year dates. The result is returned by value, so each call has its own
// copy.
TLanguageSettings German() { return *TableLanguageSettings(MakeLanguageID(0x07, 0x01), 0); }

// Date number for a calendar day; an invalid date fails the current test through EXPECT_TRUE.
std::int32_t Day(int y, int m, int d) {
  std::int32_t n = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, n));
  return n;
}

// A 251-byte conversion buffer holding one stored value.
struct TBuf {
  std::uint8_t b[MaxPhysicalFieldSize];
  // Filled with 0xAB so that any byte a conversion leaves unwritten stands out against the zeros
  // it is expected to write.
  TBuf() { std::memset(b, 0xAB, sizeof b); }
  // Zero-filled first, so the copied text ends with a NUL and the unused tail is zero, as a stored
  // string is.
  static TBuf Text(const char* s) {
    TBuf t;
    std::memset(t.b, 0, sizeof t.b);
    std::memcpy(t.b, s, std::strlen(s));
    return t;
  }
  // Text up to the first NUL, never reading past the buffer, so an unterminated buffer yields all
  // of its bytes.
  std::string Str() const { return std::string(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), sizeof b)); }
};

}  // namespace

// RoundFloat rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. A value as large as
// 1e300 comes back unchanged at two decimals.
TEST(Rounding, HalvesAwayFromZeroAndTruncation) {
  struct Case {
    double value;
    std::uint8_t decimals;
    double expected;
  } cases[] = {
      {2.5, 0, 3}, {-2.5, 0, -3}, {2.4, 0, 2}, {0, 3, 0}, {1.005, 2, 1.0}, {12.345, 1, 12.3},
      {-0.4, 0, 0}, {123.456, 2, 123.46}, {1e300, 2, 1e300}, {0.125, 2, 0.13},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundFloat(c.value, c.decimals), c.expected) << c.value << " to " << int(c.decimals);
  // -0.4 rounds to zero, and the result must be +0, not -0.
  EXPECT_FALSE(std::signbit(RoundFloat(-0.4, 0)));
  // FloorFloat drops the fraction toward zero, so -2.5 gives -2, not -3.
  EXPECT_EQ(FloorFloat(-2.5), -2);
  EXPECT_EQ(FloorFloat(2.9), 2);

  // Currency arguments carry four implied decimals, and the second argument is the number of
  // decimals kept.
  EXPECT_EQ(RoundCurr(25000, 0), 30000);    // 2.5 -> 3
  EXPECT_EQ(RoundCurr(-25000, 0), -30000);
  EXPECT_EQ(RoundCurr(12345, 2), 12300);    // 1.2345 -> 1.23
  // 1.2355 to three decimals is 1.236, which is stored as 12360.
  EXPECT_EQ(RoundCurr(12355, 3), 12360);
  EXPECT_EQ(RoundCurr(12345, 7), 12345);    // more than 4 decimals act as 4
  // Rounding INT64_MAX up to a whole unit would leave the 64-bit range, so it throws.
  EXPECT_THROW(RoundCurr(INT64_MAX, 0), EConvertError);
  // FloorCurr also cuts toward zero: -2.5 gives -2 and 2.9999 gives 2.
  EXPECT_EQ(FloorCurr(-25000), -20000);
  EXPECT_EQ(FloorCurr(29999), 20000);

  // PowerFloat with exponent 0 is 1, and with base 0 it is 0.
  EXPECT_EQ(PowerFloat(2, 0), 1);
  EXPECT_EQ(PowerFloat(0, 5), 0);
  EXPECT_EQ(PowerFloat(3, 1), 3);
  EXPECT_EQ(PowerFloat(2, 10), 1024);
  EXPECT_EQ(PowerCurr(15000, 2), 22500);    // 1.5^2 = 2.25
  EXPECT_EQ(PowerCurr(15000, 0), 10000);
  EXPECT_EQ(PowerCurr(11, 2), 0);           // 0.0011^2 rounds to 0
  // 1000000000000000 is 1e11 in currency units; its cube cannot be held, so it throws.
  EXPECT_THROW(PowerCurr(1000000000000000, 3), EConvertError);

  // Display format for a scaled decimal: fourteen '#' then a '0', followed by '.' and one '0' per
  // decimal when there are any.
  EXPECT_EQ(MakeBCDDisplayFormat(0), "##############0");
  EXPECT_EQ(MakeBCDDisplayFormat(2), "##############0.00");
}

// Storage form is the value times 10^decimals, times ten, plus the decimals in the last digit,
// with the value's sign on the whole number. For example 12.34 at 2 decimals is 1234 * 10 + 2 =
// 12342. A value that rounds to zero, such as -0.001, is stored as +2.
TEST(ScaledDecimal, StorageForm) {
  // The float path rounds the binary value first (1.005 is 1.00499...),
  // the currency path rounds the exact decimal.
  struct Case {
    double value;
    std::uint8_t decimals;
    std::int64_t fromFloat;
    std::int64_t fromCurrency;
  } cases[] = {
      {12.34, 2, 12342, 12342}, {-12.34, 2, -12342, -12342}, {0, 2, 2, 2},
      {5, 0, 50, 50},           {-0.001, 2, 2, 2},           {1.005, 2, 1002, 1012},
      {0.5, 0, 10, 10},         {2.675, 2, 2682, 2682},      {123.456, 9, 1234560000009, 1234560000009},
      {-7, 3, -70003, -70003},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatToComp(c.value, c.decimals), c.fromFloat) << c.value;
    // The same value given as currency with four implied decimals; llround makes 1.005 exactly
    // 10050, which is why that case differs from the float path.
    EXPECT_EQ(CurrToComp(static_cast<TCurrency>(std::llround(c.value * 10000)), c.decimals), c.fromCurrency)
        << c.value;
  }
  // CompToFloat reads the scale from the last digit: 10000000009 is 1000000000 at 9 decimals,
  // which is 1.0.
  EXPECT_EQ(CompToFloat(12342), 12.34);
  EXPECT_EQ(CompToFloat(50), 5);
  EXPECT_EQ(CompToFloat(-12342), -12.34);
  EXPECT_EQ(CompToFloat(2), 0);
  EXPECT_EQ(CompToFloat(10000000009), 1.0);
  // 12342 is 12.34, which as currency is 123400.
  EXPECT_EQ(CompToCurr(12342), 123400);
  EXPECT_EQ(CompToCurr(-50), -50000);
  EXPECT_EQ(CompToCurr(1234567), 123);      // 0.0123456 -> 0.0123
  // The scale digit is taken from the magnitude, so a negative value reports 2 as well.
  EXPECT_EQ(CompDecimals(-12342), 2);
  // Text from the digits, every digit kept.
  TLanguageSettings comma;
  comma.DecimalSeparator = ',';
  EXPECT_EQ(CompToStr(12342, TLanguageSettings()), "12.34");
  EXPECT_EQ(CompToStr(-12342, comma), "-12,34");
  EXPECT_EQ(CompToStr(50, TLanguageSettings()), "5");
  // Zero at scale 2 keeps both decimals, while 50 at scale 0 has none.
  EXPECT_EQ(CompToStr(2, TLanguageSettings()), "0.00");
  EXPECT_EQ(CompToStr(-12, TLanguageSettings()), "-0.01");
  EXPECT_EQ(CompToStr(123456789012345674, TLanguageSettings()), "1234567890123.4567");
  // INT64_MIN ends in 8, so its scale is 8: the digits 922337203685477580 get eight decimals.
  EXPECT_EQ(CompToStr(INT64_MIN, TLanguageSettings()), "-9223372036.85477580");
  EXPECT_EQ(CompToStr(INT64_MAX, TLanguageSettings()), "92233720368.5477580");

  // Limits: one scale digit, 64 bits.
  EXPECT_THROW(FloatToComp(1, 10), EConvertError);
  // Scale must be a single digit, so 12 is refused as 10 is. The next two overflow 64 bits once
  // scaled; for example 1e17 * 10^4 * 10 is 1e22.
  EXPECT_THROW(CurrToComp(10000, 12), EConvertError);
  EXPECT_THROW(FloatToComp(1e17, 4), EConvertError);
  EXPECT_THROW(CurrToComp(INT64_MAX / 5, 4), EConvertError);
  // NaN yields zero at the requested scale, 0 * 10 + 2 = 2, instead of an error.
  EXPECT_EQ(FloatToComp(std::numeric_limits<double>::quiet_NaN(), 2), 2);
  EXPECT_THROW(CompToCurr(INT64_MAX - 7), EConvertError);  // scale 0, far beyond currency

  // Round trips through both directions for every scale.
  std::mt19937 rng(5);
  // The fixed seed makes any failing case repeatable, and the message names it. Currencies span
  // ±100000.0000 and scales span 0 to 9.
  for (int i = 0; i < 5000; ++i) {
    auto d = static_cast<std::uint8_t>(rng() % 10);
    auto c = static_cast<TCurrency>(static_cast<std::int64_t>(rng() % 2000000001) - 1000000000);
    std::int64_t scaled = CurrToComp(c, d);
    ASSERT_EQ(CompDecimals(scaled), d);
    // The trip back equals rounding the currency to d decimals, and scales above four round as
    // four.
    ASSERT_EQ(CompToCurr(scaled), RoundCurr(c, d)) << "seed 5: " << c << " with " << int(d);
  }
}

// The IsA checks accept only decimal text inside each type's range; each bound is also tested one
// step past its limit.
TEST(LiteralChecks, IntegersBooleansAndTypes) {
  EXPECT_TRUE(IsAWord("65535"));
  EXPECT_FALSE(IsAWord("65536"));
  EXPECT_FALSE(IsAWord("-1"));
  EXPECT_TRUE(IsAnInteger("-32768"));
  EXPECT_FALSE(IsAnInteger("32768"));
  EXPECT_TRUE(IsALongint("-2147483648"));
  EXPECT_FALSE(IsALongint("12x"));
  EXPECT_TRUE(IsAByte("255"));
  EXPECT_FALSE(IsAByte("256"));
  // The empty string counts as a char.
  EXPECT_TRUE(IsAChar(""));
  EXPECT_TRUE(IsAChar("x"));
  EXPECT_FALSE(IsAChar("xy"));
  // Boolean literals are True or False in any letter case, and nothing else is accepted.
  EXPECT_TRUE(IsABoolean("tRuE"));
  EXPECT_FALSE(IsABoolean("yes"));

  EXPECT_TRUE(StrToBool("True"));
  EXPECT_FALSE(StrToBool("FALSE"));
  // The error text quotes the rejected literal.
  try {
    StrToBool("yes");
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'yes' is not a valid boolean value");
  }
  EXPECT_EQ(BoolToStr(true), "True");
  EXPECT_EQ(BoolToStr(false), "False");

  TLanguageSettings de = German();
  // VerifyExpr checks a literal against a field type. Date-times take now, date and time as
  // keywords in any case, but dates take date and not now. Times reject 25:00, and decimal text
  // follows the settings' separator. Empty text passes for every type, and string, bytes and BLOB
  // accept any text.
  struct Case {
    const char* text;
    std::uint8_t type;
    const TLanguageSettings* s;
    bool valid;
  } cases[] = {
      {"now", dtDateTime, &kUs, true},     {"Date", dtDateTime, &kUs, true},   {"TIME", dtDateTime, &kUs, true},
      {"12/24/2026", dtDateTime, &kUs, true}, {"12/24/2026 1:00", dtDateTime, &kUs, true},
      {"1:00", dtDateTime, &kUs, true},    {"later", dtDateTime, &kUs, false}, {"date", dtDate, &kUs, true},
      {"now", dtDate, &kUs, false},        {"24.12.2026", dtDate, &de, true},  {"24.12.2026", dtDate, &kUs, false},
      {"time", dtTime, &kUs, true},        {"25:00", dtTime, &kUs, false},     {"12x", dtInteger, &kUs, false},
      {"-5", dtInteger, &kUs, true},       {"40000", dtSmallInt, &kUs, false}, {"40000", dtWord, &kUs, true},
      {"1,5", dtFloat, &de, true},         {"1,5", dtFloat, &kUs, false},      {"1.25", dtBCD, &kUs, true},
      {"x", dtBCD, &kUs, false},           {"true", dtBoolean, &kUs, true},    {"1", dtBoolean, &kUs, false},
      {"anything", dtString, &kUs, true},  {"anything", dtBytes, &kUs, true},  {"anything", dtBlob, &kUs, true},
      {"", dtInteger, &kUs, true},         {"", dtDate, &kUs, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VerifyExpr(c.text, c.type, *c.s), c.valid) << "'" << c.text << "' as type " << int(c.type);
}

// ConvertStringToDateTime replaces the text in the buffer with the stored form: a 32-bit day
// number for dates, 32-bit milliseconds since midnight for times, and a double of milliseconds for
// date-times.
TEST(LiteralChecks, ConvertStringToDateTimeInPlace) {
  std::uint8_t buf[20] = {};
  std::strcpy(reinterpret_cast<char*>(buf), "12/24/2026");
  EXPECT_TRUE(ConvertStringToDateTime(buf, sizeof buf, dtDate, kUs));
  EXPECT_EQ(GetI32(buf), Day(2026, 12, 24));

  std::strcpy(reinterpret_cast<char*>(buf), "6:30 PM");
  EXPECT_TRUE(ConvertStringToDateTime(buf, sizeof buf, dtTime, kUs));
  // 6:30 PM is 18 h 30 min, 64800000 + 1800000 = 66600000 ms.
  EXPECT_EQ(GetI32(buf), 18 * 3600000 + 30 * 60000);

  std::strcpy(reinterpret_cast<char*>(buf), "12/24/2026 1:00");
  EXPECT_TRUE(ConvertStringToDateTime(buf, sizeof buf, dtDateTime, kUs));
  // The day number times 86400000 ms per day, plus one hour.
  EXPECT_EQ(GetF64(buf), Day(2026, 12, 24) * 86400000.0 + 3600000);

  std::strcpy(reinterpret_cast<char*>(buf), "garbage");
  EXPECT_FALSE(ConvertStringToDateTime(buf, sizeof buf, dtDateTime, kUs));
  // A failed parse leaves zero in place of the text.
  EXPECT_EQ(GetF64(buf), 0.0);

  std::strcpy(reinterpret_cast<char*>(buf), "abc");
  // Non-date types leave the text as it was and still succeed.
  EXPECT_TRUE(ConvertStringToDateTime(buf, sizeof buf, dtString, kUs));
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "abc");

  // Four bytes cannot take the eight-byte date-time, so the call fails.
  std::uint8_t small[4] = {'1', '/', '1', 0};  // cannot hold a date and time
  EXPECT_FALSE(ConvertStringToDateTime(small, sizeof small, dtDateTime, kUs));
}

// ConvertExpr takes the source type, size and decimals, then the destination's, then the buffer
// and settings, and overwrites the buffer with the result. Each case reloads the buffer because
// the conversion replaces the source.
TEST(ConvertExpr, BetweenTypes) {
  // String sources.
  TBuf t = TBuf::Text("12x");
  // Unparsable text leaves each type's empty value: 0 for integers and times, DateDelta for dates,
  // and DateDelta days in milliseconds for date-times.
  EXPECT_FALSE(ConvertExpr(dtString, 10, 0, dtInteger, 4, 0, t.b, kUs));
  EXPECT_EQ(GetI32(t.b), 0);
  t = TBuf::Text("junk");
  EXPECT_FALSE(ConvertExpr(dtString, 10, 0, dtDate, 4, 0, t.b, kUs));
  EXPECT_EQ(GetI32(t.b), DateDelta);
  t = TBuf::Text("junk");
  EXPECT_FALSE(ConvertExpr(dtString, 10, 0, dtDateTime, 8, 0, t.b, kUs));
  EXPECT_EQ(GetF64(t.b), DateDelta * 86400000.0);
  t = TBuf::Text("junk");
  EXPECT_FALSE(ConvertExpr(dtString, 10, 0, dtTime, 4, 0, t.b, kUs));
  EXPECT_EQ(GetI32(t.b), 0);
  t = TBuf::Text("-70000");
  EXPECT_TRUE(ConvertExpr(dtString, 10, 0, dtSmallInt, 2, 0, t.b, kUs));
  EXPECT_EQ(GetU16(t.b), static_cast<std::uint16_t>(-70000));  // the low 16 bits
  t = TBuf::Text("true");
  EXPECT_TRUE(ConvertExpr(dtString, 10, 0, dtBoolean, 2, 0, t.b, kUs));
  // True is stored with all sixteen bits set.
  EXPECT_EQ(GetU16(t.b), 0xFFFF);
  t = TBuf::Text("1,5");
  EXPECT_TRUE(ConvertExpr(dtString, 10, 0, dtFloat, 8, 0, t.b, German()));
  EXPECT_EQ(GetF64(t.b), 1.5);
  t = TBuf::Text("12.345");
  EXPECT_TRUE(ConvertExpr(dtString, 10, 0, dtBCD, 8, 2, t.b, kUs));
  // 12.345 rounds half away from zero to 12.35, stored as 1235 * 10 + 2.
  EXPECT_EQ(GetI64(t.b), 12352);
  t = TBuf::Text("abcdef");
  // Text is cut to the destination size, and the rest of the buffer is zeroed.
  EXPECT_TRUE(ConvertExpr(dtString, 7, 0, dtString, 4, 0, t.b, kUs));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.b), 4), "abcd");
  for (std::size_t i = 4; i < MaxPhysicalFieldSize; ++i) ASSERT_EQ(t.b[i], 0);
  t = TBuf::Text("abcdef");
  EXPECT_TRUE(ConvertExpr(dtString, 7, 0, dtBytes, 3, 0, t.b, kUs));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.b)), "abc");

  // Numbers.
  TBuf n;
  PutU16(n.b, 1);
  // Boolean true counts as 1, so at scale 2 it is 100 * 10 + 2.
  EXPECT_TRUE(ConvertExpr(dtBoolean, 2, 0, dtBCD, 8, 2, n.b, kUs));
  EXPECT_EQ(GetI64(n.b), 1002);
  PutU16(n.b, 7);
  // Any nonzero boolean word reads as True.
  EXPECT_TRUE(ConvertExpr(dtBoolean, 2, 0, dtString, 20, 0, n.b, kUs));
  EXPECT_EQ(n.Str(), "True");
  PutF64(n.b, 1.0);
  // Neither floats nor integers convert to booleans, so both cases fail.
  EXPECT_FALSE(ConvertExpr(dtFloat, 8, 0, dtBoolean, 2, 0, n.b, kUs));
  PutI16(n.b, -2);
  EXPECT_TRUE(ConvertExpr(dtSmallInt, 2, 0, dtInteger, 4, 0, n.b, kUs));
  EXPECT_EQ(GetI32(n.b), -2);  // sign-extended
  PutU16(n.b, 0xFFFE);
  EXPECT_TRUE(ConvertExpr(dtWord, 2, 0, dtInteger, 4, 0, n.b, kUs));
  EXPECT_EQ(GetI32(n.b), 0xFFFE);  // zero-extended
  PutI32(n.b, 5);
  EXPECT_FALSE(ConvertExpr(dtInteger, 4, 0, dtBoolean, 2, 0, n.b, kUs));
  PutI32(n.b, 70000);
  // Narrowing keeps the low 16 bits: 70000 becomes 4464.
  EXPECT_TRUE(ConvertExpr(dtInteger, 4, 0, dtWord, 2, 0, n.b, kUs));
  EXPECT_EQ(GetU16(n.b), 70000 & 0xFFFF);
  PutI32(n.b, -12);
  EXPECT_TRUE(ConvertExpr(dtInteger, 4, 0, dtString, 20, 0, n.b, kUs));
  EXPECT_EQ(n.Str(), "-12");
  PutF64(n.b, -2.75);
  EXPECT_TRUE(ConvertExpr(dtFloat, 8, 0, dtInteger, 4, 0, n.b, kUs));
  EXPECT_EQ(GetI32(n.b), -2);  // truncated toward zero
  PutF64(n.b, 1e30);
  // 1e30 is outside the 32-bit range, so the conversion fails.
  EXPECT_FALSE(ConvertExpr(dtFloat, 8, 0, dtInteger, 4, 0, n.b, kUs));
  PutF64(n.b, 2.5);
  EXPECT_TRUE(ConvertExpr(dtFloat, 8, 0, dtString, 20, 0, n.b, German()));
  EXPECT_EQ(n.Str(), "2,5");
  PutF64(n.b, 12.3456);
  EXPECT_TRUE(ConvertExpr(dtFloat, 8, 0, dtBCD, 8, 2, n.b, kUs));
  // 12.3456 at 2 decimals is 12.35, the same storage as the string case.
  EXPECT_EQ(GetI64(n.b), 12352);
  PutI64(n.b, -12342);
  EXPECT_TRUE(ConvertExpr(dtBCD, 8, 2, dtString, 20, 0, n.b, kUs));
  EXPECT_EQ(n.Str(), "-12.34");
  PutI64(n.b, -12342);
  EXPECT_TRUE(ConvertExpr(dtBCD, 8, 2, dtSmallInt, 2, 0, n.b, kUs));
  // -12.34 becomes -12 as a small integer.
  EXPECT_EQ(GetI16(n.b), -12);
  PutI64(n.b, 12342);
  EXPECT_TRUE(ConvertExpr(dtBCD, 8, 2, dtFloat, 8, 0, n.b, kUs));
  EXPECT_EQ(GetF64(n.b), 12.34);
  PutI64(n.b, 12342);
  EXPECT_TRUE(ConvertExpr(dtBCD, 8, 2, dtBCD, 8, 4, n.b, kUs));
  EXPECT_EQ(GetI64(n.b), 12342);  // same type: keeps its own scale digit

  // Dates and times.
  const double stamp = Day(2026, 12, 24) * 86400000.0 + 45296789;  // 12:34:56.789
  PutF64(n.b, stamp);
  // Converting to a date keeps the day number and drops the time of day; converting to a time
  // keeps only the milliseconds after midnight.
  EXPECT_TRUE(ConvertExpr(dtDateTime, 8, 0, dtDate, 4, 0, n.b, kUs));
  EXPECT_EQ(GetI32(n.b), Day(2026, 12, 24));
  PutF64(n.b, stamp);
  EXPECT_TRUE(ConvertExpr(dtDateTime, 8, 0, dtTime, 4, 0, n.b, kUs));
  EXPECT_EQ(GetI32(n.b), 45296789);
  PutI32(n.b, Day(2026, 12, 24));
  EXPECT_TRUE(ConvertExpr(dtDate, 4, 0, dtDateTime, 8, 0, n.b, kUs));
  EXPECT_EQ(GetF64(n.b), Day(2026, 12, 24) * 86400000.0);
  PutI32(n.b, 3600000);
  // A time alone becomes that time on day DateDelta.
  EXPECT_TRUE(ConvertExpr(dtTime, 4, 0, dtDateTime, 8, 0, n.b, kUs));
  EXPECT_EQ(GetF64(n.b), DateDelta * 86400000.0 + 3600000);
  PutI32(n.b, Day(2026, 12, 24));
  EXPECT_TRUE(ConvertExpr(dtDate, 4, 0, dtString, 30, 0, n.b, kUs));
  EXPECT_EQ(n.Str(), "12/24/2026");
  PutI32(n.b, 3600000);
  EXPECT_TRUE(ConvertExpr(dtTime, 4, 0, dtString, 30, 0, n.b, kUs));
  EXPECT_EQ(n.Str(), "1:00:00 AM");
  PutF64(n.b, stamp);
  EXPECT_TRUE(ConvertExpr(dtDateTime, 8, 0, dtString, 30, 0, n.b, kUs));
  // Date-time text drops the milliseconds and uses a 12-hour clock.
  EXPECT_EQ(n.Str(), "12/24/2026 12:34:56 PM");
  PutI32(n.b, 5);
  // There is no conversion from dates to times, nor from integers to dates.
  EXPECT_FALSE(ConvertExpr(dtDate, 4, 0, dtTime, 4, 0, n.b, kUs));
  PutI32(n.b, 5);
  EXPECT_FALSE(ConvertExpr(dtInteger, 4, 0, dtDate, 4, 0, n.b, kUs));

  // Raw types copy their bytes.
  TBuf r;
  std::memcpy(r.b, "\x01\x02\x03\x04\x05", 5);
  EXPECT_TRUE(ConvertExpr(dtBytes, 5, 0, dtInteger, 4, 0, r.b, kUs));
  // GetU32 reads the first four bytes low byte first, and the fifth byte is cleared.
  EXPECT_EQ(GetU32(r.b), 0x04030201u);
  EXPECT_EQ(r.b[4], 0);
  // A string written for a string destination is whole, not cut.
  PutI32(n.b, -1234567890);
  EXPECT_TRUE(ConvertExpr(dtInteger, 4, 0, dtString, 3, 0, n.b, kUs));
  EXPECT_EQ(n.Str(), "-1234567890");
  // Sizes beyond the buffer are taken as 251.
  TBuf big = TBuf::Text("x");
  EXPECT_TRUE(ConvertExpr(dtString, 255, 0, dtBytes, 255, 0, big.b, kUs));
}
