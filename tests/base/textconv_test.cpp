/*
 * Tests conversion between text and numbers, currency, dates and times under language settings.
 * Dates are day numbers counted from 1 January of year 1 and times are milliseconds since
 * midnight. A date-time is a double holding days times 86400000 plus the time. Parsers return
 * false on bad input, and the integer parser also leaves its output untouched. The formatters'
 * output is fed back to the parsers to check that both agree.
 */
#include "engine/base/textconv.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/base/language.h"

using namespace Dbbase;

namespace {

// Default-constructed settings. The expectations below rely on a period decimal separator,
// month/day/year order and 12-hour times with AM/PM.
const TLanguageSettings kUs;  // language 0

// Settings from the language table for this ID. The tests rely on their comma decimal separator
// and day.month.year order.
TLanguageSettings German() { return *TableLanguageSettings(MakeLanguageID(0x07, 0x01), 0); }

// Encodes a date and fails the current test if the date is invalid.
std::int32_t Day(int y, int m, int d) {
  std::int32_t n = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, n));
  return n;
}

// Milliseconds since midnight: Ms(1, 2, 3, 500) = (62 * 60 + 3) * 1000 + 500 = 3723500.
std::int32_t Ms(int h, int m, int s, int ms = 0) { return ((h * 60 + m) * 60 + s) * 1000 + ms; }

}  // namespace

TEST(Calendar, DayNumbers) {
  EXPECT_EQ(Day(1, 1, 1), 1);
  EXPECT_EQ(Day(1899, 12, 30), DateDelta);
  EXPECT_EQ(Day(2000, 3, 1) - Day(2000, 2, 28), 2);  // 2000 is a leap year
  EXPECT_EQ(Day(1900, 3, 1) - Day(1900, 2, 28), 1);  // 1900 is not
  EXPECT_EQ(Day(9999, 12, 31), 3652059);
  // Day 1 is a Monday and DayOfWeek returns 1 for it, so a Saturday is 6.
  EXPECT_EQ(DayOfWeek(1), 1);                 // a Monday
  EXPECT_EQ(DayOfWeek(DateDelta), 6);         // a Saturday
  EXPECT_EQ(DayOfWeek(Day(2026, 12, 12)), 6);
  std::int32_t n;
  EXPECT_FALSE(TryEncodeDate(2025, 2, 29, n));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, n));
  EXPECT_FALSE(TryEncodeDate(10000, 1, 1, n));
  EXPECT_FALSE(TryEncodeDate(2025, 13, 1, n));

  std::mt19937 rng(42);
  for (int i = 0; i < 5000; ++i) {
    // Every day from 1 to 3652059 must decode and re-encode to itself (seed 42).
    auto day = static_cast<std::int32_t>(1 + rng() % 3652059);
    int y, m, d;
    DecodeDate(day, y, m, d);
    ASSERT_EQ(Day(y, m, d), day) << "seed 42, day " << day;
  }
}

TEST(TextToValue, Integers) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t value;
  } cases[] = {
      {"0", true, 0},         {"-12", true, -12},          {" 42 ", true, 42},
      {"+7", true, 7},        {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0}, {"12x", false, 0},         {"", false, 0},
      {"1.0", false, 0},      {"$1F", true, 31},           {"0x10", true, 16},
      {"$FFFFFFFF", true, -1}, {"1 2", false, 0},          {"-", false, 0},
  };
  // Leading and trailing blanks are allowed but inner ones are not. $ or 0x marks hex, and
  // $FFFFFFFF wraps to -1 in 32 bits, while decimal 2147483648 is rejected as out of range. A
  // failed parse leaves v at 12345.
  for (const Case& c : cases) {
    std::int32_t v = 12345;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text;
  }
}

TEST(TextToValue, FloatsAndCurrencyFollowTheDecimalSeparator) {
  struct Case {
    const char* text;
    bool german;
    bool ok;
    double value;
  } cases[] = {
      {"1.5", false, true, 1.5},     {"1,5", true, true, 1.5},     {"1,5", false, false, 0},
      {"1.5", true, false, 0},       {"-0.25", false, true, -0.25}, {".5", false, true, 0.5},
      {"5.", false, true, 5},        {"1e3", false, true, 1000},   {"2,5E-2", true, true, 0.025},
      {"1e400", false, false, 0},    {"1,000", false, false, 0},   {"abc", false, false, 0},
      {"", false, false, 0},         {"1e", false, false, 0},      {" 3.25 ", false, true, 3.25},
      {".", false, false, 0},        {"--1", false, false, 0},     {"0.1", false, true, 0.1},
  };
  // Only the settings' decimal separator is accepted: "1,5" parses under German settings and fails
  // under kUs. Thousands separators such as "1,000" are refused, and so is an out-of-range
  // exponent like 1e400.
  TLanguageSettings de = German();
  for (const Case& c : cases) {
    double v = -99;
    EXPECT_EQ(TryStrToFloat(c.text, v, c.german ? de : kUs), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }

  struct CurrCase {
    const char* text;
    bool ok;
    TCurrency value;
  } curr[] = {
      {"12.34", true, 123400},
      {"-12.34", true, -123400},
      {"0.00005", true, 1},    // rounded half away from zero at 4 decimals
      {"-0.00005", true, -1},
      {"0.00004", true, 0},
      {"922337203685477.5807", true, INT64_MAX},
      {"922337203685477.5808", false, 0},
      {"-922337203685477.5808", true, INT64_MIN},
      {"1e3", true, 10000000},
      {"12,5", false, 0},
  };
  // Currency holds four implied decimals, so 12.34 becomes 123400. A fifth decimal rounds half
  // away from zero: 0.00005 gives 1 and -0.00005 gives -1. The limits are the int64 range, so
  // ...5808 overflows only when positive.
  for (const CurrCase& c : curr) {
    TCurrency v = 0;
    EXPECT_EQ(TryStrToCurr(c.text, v, kUs), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(TextToValue, DatesInTheOrderOfTheShortFormat) {
  TLanguageSettings de = German();
  TLanguageSettings iso = kUs;
  iso.ShortDateFormat = "yyyy-MM-dd";
  iso.DateSeparator = '-';
  std::int32_t thisYear;
  {
    int y, m, d;
    DecodeDate(CurrentDayNumber(), y, m, d);
    thisYear = y;
  }
  struct Case {
    const char* text;
    const TLanguageSettings* s;
    bool ok;
    std::int32_t day;
  } cases[] = {
      {"12/24/2026", &kUs, true, Day(2026, 12, 24)},
      {" 1/2/2003 ", &kUs, true, Day(2003, 1, 2)},
      {"24.12.2026", &de, true, Day(2026, 12, 24)},
      {"24.12.2026.", &de, true, Day(2026, 12, 24)},
      {"2026-12-24", &iso, true, Day(2026, 12, 24)},
      {"12/24", &kUs, true, Day(thisYear, 12, 24)},
      {"24.12", &de, true, Day(thisYear, 12, 24)},
      {"2/29/2025", &kUs, false, 0},
      {"13/1/2025", &kUs, false, 0},
      {"24.12.2026", &kUs, false, 0},
      {"12/24/2026 x", &kUs, false, 0},
      {"12", &kUs, false, 0},
      {"", &kUs, false, 0},
      {"1/1/0", &kUs, true, Day(thisYear / 100 * 100 + (thisYear % 100 > 50 ? 100 : 0), 1, 1)},
  };
  for (const Case& c : cases) {
    std::int32_t v = -1;
    // The order of day, month and year comes from ShortDateFormat. A trailing separator is
    // accepted and a missing year means the current year. A year of 0 resolves to a century
    // boundary: the current century's, or the next one's when the current year ends above 50.
    EXPECT_EQ(TryStrToDate(c.text, v, *c.s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.day) << c.text;
    }
  }
  // Two-digit years fall within 50 years of today.
  std::int32_t v;
  // Two-digit years land within 50 years of the current year. Ten years ahead stays ahead, while
  // sixty years back is outside the window and becomes forty years ahead.
  ASSERT_TRUE(TryStrToDate("1/1/" + std::to_string((thisYear + 10) % 100), v, kUs));
  EXPECT_EQ(v, Day(thisYear + 10, 1, 1));
  ASSERT_TRUE(TryStrToDate("1/1/" + std::to_string((thisYear - 60 + 100) % 100), v, kUs));
  EXPECT_EQ(v, Day(thisYear + 40, 1, 1));
}

TEST(TextToValue, TimesAndDateTimes) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t ms;
  } cases[] = {
      {"13:45", true, Ms(13, 45, 0)},      {"1:02:03", true, Ms(1, 2, 3)},
      {"1:02:03.5", true, Ms(1, 2, 3, 500)}, {"1:02:03.25", true, Ms(1, 2, 3, 250)},
      {"12:30 PM", true, Ms(12, 30, 0)},   {"12:30 am", true, Ms(0, 30, 0)},
      {"1:15pm", true, Ms(13, 15, 0)},     {"PM 1:15", true, Ms(13, 15, 0)},
      {"7", true, Ms(7, 0, 0)},            {"13:00 PM", false, 0},
      {"24:00", false, 0},                 {"12:60", false, 0},
      {"12:", false, 0},                   {"x", false, 0},
  };
  for (const Case& c : cases) {
    std::int32_t v = -1;
    // AM/PM may stand before or after the time, in any case. 12 AM is midnight and a bare number
    // is an hour. An hour above 12 with PM, hour 24 and minute 60 are rejected. Fractional seconds
    // become milliseconds, so .5 is 500.
    EXPECT_EQ(TryStrToTime(c.text, v, kUs), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.ms) << c.text;
    }
  }
  double dt = 0;
  ASSERT_TRUE(TryStrToDateTime("12/24/2026 6:30 PM", dt, kUs));
  // A date followed by a time adds the time's milliseconds to the day number times 86400000.
  EXPECT_EQ(dt, Day(2026, 12, 24) * 86400000.0 + Ms(18, 30, 0));
  ASSERT_TRUE(TryStrToDateTime("12/24/2026", dt, kUs));
  EXPECT_EQ(dt, Day(2026, 12, 24) * 86400000.0);
  ASSERT_TRUE(TryStrToDateTime("6:30", dt, kUs));  // a time alone lies on 30 December 1899
  EXPECT_EQ(dt, DateDelta * 86400000.0 + Ms(6, 30, 0));
  ASSERT_TRUE(TryStrToDateTime("24.12.2026 18:30:15", dt, German()));
  EXPECT_EQ(dt, Day(2026, 12, 24) * 86400000.0 + Ms(18, 30, 15));
  EXPECT_FALSE(TryStrToDateTime("12/24/2026 25:00", dt, kUs));
  EXPECT_FALSE(TryStrToDateTime("soon", dt, kUs));
}

TEST(ValueToText, Numbers) {
  TLanguageSettings de = German();
  struct Case {
    double value;
    const char* us;
  } cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {100, "100"},
      {1.0 / 3, "0.333333333333333"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {1.5e20, "1.5E20"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {-1.25e-7, "-1.25E-7"},
      {0.1 + 0.2, "0.3"},
  };
  // FloatToStr keeps 15 significant digits, so 1/3 stops after 15 threes and 0.1 + 0.2 prints as
  // 0.3. Values from 1e15 up or below 0.0001 switch to E notation, with no plus sign and no
  // leading zeros in the exponent.
  for (const Case& c : cases) EXPECT_EQ(FloatToStr(c.value, kUs), c.us) << c.value;
  EXPECT_EQ(FloatToStr(1.5, de), "1,5");

  EXPECT_EQ(CurrToStr(123400, kUs), "12.34");
  // Currency prints up to four decimals with no trailing zeros: -5 is -0.0005 and 10000 is 1.
  EXPECT_EQ(CurrToStr(-5, kUs), "-0.0005");
  EXPECT_EQ(CurrToStr(10000, kUs), "1");
  EXPECT_EQ(CurrToStr(INT64_MIN, kUs), "-922337203685477.5808");
  EXPECT_EQ(CurrToStr(15000, de), "1,5");

  EXPECT_EQ(FloatToFixed(12.34, 2, kUs), "12.34");
  EXPECT_EQ(FloatToFixed(2.675, 2, kUs), "2.68");  // as written, not as stored
  EXPECT_EQ(FloatToFixed(-0.001, 2, kUs), "0.00");  // no negative zero
  // Halves round away from zero on the decimal text, so -1.005 gives -1.01 and 9.999 carries to
  // 10.00.
  EXPECT_EQ(FloatToFixed(-1.005, 2, kUs), "-1.01");
  EXPECT_EQ(FloatToFixed(9.999, 2, kUs), "10.00");
  EXPECT_EQ(FloatToFixed(5, 0, kUs), "5");
  EXPECT_EQ(FloatToFixed(1e-7, 3, kUs), "0.000");
  EXPECT_EQ(FloatToFixed(0.5, 0, kUs), "1");
  EXPECT_EQ(FloatToFixed(1.25, 1, de), "1,3");
}

TEST(ValueToText, DateFormats) {
  std::int32_t day = Day(2026, 3, 5);  // a Thursday
  std::int32_t ms = Ms(14, 7, 9, 45);
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"d/m/yy", "5/3/26"},
      {"dd/mm/yyyy", "05/03/2026"},
      {"ddd dddd", "Thu Thursday"},
      {"mmm mmmm", "Mar March"},
      {"MMM d, YYYY", "Mar 5, 2026"},
      {"h:mm", "14:07"},               // m after h is minutes
      {"hh:nn:ss.zzz", "14:07:09.045"},
      {"h:mm AMPM", "2:07 PM"},
      {"h am/pm", "2 pm"},
      {"h A/P", "2 P"},
      {"ddddd", "3/5/2026"},
      {"dddddd", "Thursday, March 05, 2026"},
      {"t", "2:07 PM"},
      {"tt", "2:07:09 PM"},
      {"c", "3/5/2026 2:07:09 PM"},
      {"'d' \"m\" d", "d m 5"},
      {"yyyy\\mm", "2026\\03"},
  };
  // m directly after an h means minutes, n also means minutes, and z is milliseconds. AMPM, am/pm
  // and A/P switch to a 12-hour clock and print in their own case. ddddd and dddddd expand to the
  // short and long date formats, t and tt to the short and long time formats, and c to both.
  // Quoted text is copied as written.
  for (const Case& c : cases) EXPECT_EQ(FormatDateTime(c.format, day, ms, kUs), c.expected) << c.format;
  // c drops the time part when the time is exactly midnight.
  EXPECT_EQ(FormatDateTime("c", day, 0, kUs), "3/5/2026");  // midnight: no time
  // On a 12-hour clock, midnight shows as 12 AM and noon as 12 PM.
  EXPECT_EQ(FormatDateTime("h:mm AMPM", day, 0, kUs), "12:00 AM");
  EXPECT_EQ(FormatDateTime("h:mm AMPM", day, Ms(12, 0, 0), kUs), "12:00 PM");

  TLanguageSettings de = German();
  EXPECT_EQ(DateToStr(day, de), "05.03.2026");
  EXPECT_EQ(TimeToStr(ms, de), "14:07:09");
  EXPECT_EQ(FormatDateTime(de.LongDateFormat, day, 0, de), "Donnerstag, 5. M\xE4rz 2026");
  EXPECT_EQ(DateTimeToStr(day * 86400000.0 + ms, kUs), "3/5/2026 2:07:09 PM");

  // A format that refers to itself ends.
  TLanguageSettings loop = kUs;
  loop.ShortDateFormat = "ddddd";
  EXPECT_EQ(DateToStr(day, loop), "");
}

TEST(ValueToText, RoundTripsThroughTheParsers) {
  std::mt19937 rng(99);
  TLanguageSettings de = German();
  for (const TLanguageSettings* s : {static_cast<const TLanguageSettings*>(&kUs), static_cast<const TLanguageSettings*>(&de)}) {
    for (int i = 0; i < 2000; ++i) {
      std::int32_t day = static_cast<std::int32_t>(1 + rng() % 3652059), back = 0;
      // Dates and whole-second times formatted for each language must parse back exactly, and
      // floats must come back within a relative error of 1e-14 (seed 99).
      ASSERT_TRUE(TryStrToDate(DateToStr(day, *s), back, *s)) << DateToStr(day, *s);
      ASSERT_EQ(back, day) << "seed 99: " << DateToStr(day, *s);
      std::int32_t ms = static_cast<std::int32_t>(rng() % 86400) * 1000, msBack = -1;
      ASSERT_TRUE(TryStrToTime(TimeToStr(ms, *s), msBack, *s)) << TimeToStr(ms, *s);
      ASSERT_EQ(msBack, ms) << "seed 99: " << TimeToStr(ms, *s);
      double d = std::uniform_real_distribution<double>(-1e9, 1e9)(rng), dBack = 0;
      ASSERT_TRUE(TryStrToFloat(FloatToStr(d, *s), dBack, *s));
      ASSERT_NEAR(dBack, d, std::fabs(d) * 1e-14) << "seed 99: " << FloatToStr(d, *s);
    }
  }
}
