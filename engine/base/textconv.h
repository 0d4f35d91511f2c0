// Text <-> value conversions under explicit language settings.
//
// The engine's own parsers and formatters for integers, floats, currency,
// dates and times.  Each takes the TLanguageSettings to use (a table's, from
// TableLanguageSettings, or the user interface's); nothing here reads or
// changes process-wide state except that a two-digit year is placed in the
// century window around the current year.
//
// Calendar: a date is a day number, 1 January 0001 = day 1 (proleptic
// Gregorian, years 1 to 9999); a time is milliseconds since midnight; a
// date and time is day * 86400000 + milliseconds (as a double in records).
//
// Accepted texts (blanks around the text are ignored):
//   integer   [+|-]digits, or hexadecimal $hex / 0xhex
//   float     [+|-]digits[sep digits][E[+|-]digits], sep = DecimalSeparator
//             (at least one digit; no thousand separators)
//   currency  as float, rounded to 4 decimals, within +-922337203685477.5807
//   date      2 or 3 numbers separated by DateSeparator, in the order of
//             ShortDateFormat (d/M/y letters); 2 numbers take the current
//             year; a 1- or 2-digit year falls within 50 years of today
//   time      h[:mm[:ss[sep fraction]]] with TimeSeparator, optionally
//             with AM/PM (TimeAMString/TimePMString or "AM"/"PM", any case)
//             before or after
//   date-time a date, then optionally blanks and a time; or a time alone
//             (on day 693594, 30 December 1899)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/language.h"

namespace Dbbase {

// Currency: a 64-bit count of ten-thousandths (4 fixed decimals).
using TCurrency = std::int64_t;
inline constexpr TCurrency CurrencyScale = 10000;

inline constexpr std::int32_t DateDelta = 693594;  // 30 December 1899
inline constexpr std::int32_t MSecsPerDay = 86400000;

// Calendar.
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
// False when the date is outside 0001-01-01 .. 9999-12-31 or not a real day.
bool TryEncodeDate(int year, int month, int day, std::int32_t& dayNumber);
// Day numbers outside 1 .. 3652059 give the nearest valid date.
void DecodeDate(std::int32_t dayNumber, int& year, int& month, int& day);
// 0 = Sunday .. 6 = Saturday.
int DayOfWeek(std::int32_t dayNumber);
// Today under the local clock.
std::int32_t CurrentDayNumber();

// Parsers: false (value untouched) when the text is not accepted.
bool TryStrToInt(std::string_view text, std::int32_t& value);
bool TryStrToInt64(std::string_view text, std::int64_t& value);
bool TryStrToFloat(std::string_view text, double& value, const TLanguageSettings& s);
bool TryStrToCurr(std::string_view text, TCurrency& value, const TLanguageSettings& s);
bool TryStrToDate(std::string_view text, std::int32_t& dayNumber, const TLanguageSettings& s);
bool TryStrToTime(std::string_view text, std::int32_t& msecs, const TLanguageSettings& s);
// Stored date-and-time form: day * 86400000 + msecs.
bool TryStrToDateTime(std::string_view text, double& value, const TLanguageSettings& s);

// Formatters.
std::string IntToStr(std::int64_t value);
// General format: up to 15 significant digits, fixed notation for decimal
// exponents -4 to 14, otherwise d.dddE[-]x.
std::string FloatToStr(double value, const TLanguageSettings& s);
// Up to 4 decimals, trailing zeros dropped.
std::string CurrToStr(TCurrency value, const TLanguageSettings& s);
// value with exactly `decimals` decimals (0 to 20), no thousand separators,
// rounded half away from zero; the form of "##############0.00".
std::string FloatToFixed(double value, int decimals, const TLanguageSettings& s);

// Formats with the pattern letters of language.h, plus c (short date and,
// when the time is not midnight, the long time), ddddd (short date),
// dddddd (long date), t (short time), tt (long time).
std::string FormatDateTime(std::string_view format, std::int32_t dayNumber, std::int32_t msecs,
                           const TLanguageSettings& s);
std::string DateToStr(std::int32_t dayNumber, const TLanguageSettings& s);  // short date
std::string TimeToStr(std::int32_t msecs, const TLanguageSettings& s);      // long time
std::string DateTimeToStr(double value, const TLanguageSettings& s);        // "c"

// Splits a stored date-and-time (rounded to whole milliseconds) into day
// and milliseconds since midnight (0 .. 86399999).
void SplitDateTime(double value, std::int32_t& dayNumber, std::int32_t& msecs);

}  // namespace Dbbase
