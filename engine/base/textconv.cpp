/*
 * Converts between text and integers, floats, scaled currency values, day numbers and times, using
 * the separators, names and formats in TLanguageSettings. Day numbers count from 1 for 0001-01-01
 * and map to calendar dates through a day count that is zero at 1970-01-01. Times are milliseconds
 * since midnight, and a combined date-time double is day * MSecsPerDay + ms. Dates and times are
 * parsed by walking a TScanner cursor, while float, currency and fixed-point text share
 * ScanDecimal's split into sign, digits and decimal exponent. Formatting expands a format token by
 * token and recurses into the named formats of the settings.
 */
#include "engine/base/textconv.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace Dbbase {

namespace {

// ---------------------------------------------------------------------------
// Calendar: days_from_civil counts days from 1970-01-01; day numbers count
// from 0001-01-01 = 1.

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls at the end of the year. Tracing 1970-01-01: y =
  // 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: an era is a 400-year block of 146097 days, and the division floors for
// days before the shift point too.
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so mp 10 and 11 are January and February, which belong to the
  // following year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// The offset that turns the 1970-based count into day numbers with 0001-01-01 = 1.
const std::int64_t kDay1 = DaysFromCivil(1, 1, 1);
constexpr std::int32_t kMaxDay = 3652059;  // 9999-12-31

// ---------------------------------------------------------------------------
// A cursor over the text being parsed.

struct TScanner {
  std::string_view s;
  std::size_t p = 0;

  bool AtEnd() const { return p >= s.size(); }
  char Peek() const { return AtEnd() ? '\0' : s[p]; }
  void SkipBlanks() {
    while (!AtEnd() && (s[p] == ' ' || s[p] == '\t')) ++p;
  }
  bool Char(char c) {
    SkipBlanks();
    if (!AtEnd() && s[p] == c) {
      ++p;
      return true;
    }
    return false;
  }
  // Case-insensitive (ASCII) match of a word.
  bool Word(std::string_view w) {
    // Does not skip blanks and fails on an empty word, so an empty AM/PM setting never matches.
    if (w.empty() || s.size() - p < w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      auto a = static_cast<unsigned char>(s[p + i]), b = static_cast<unsigned char>(w[i]);
      if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
      if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
      if (a != b) return false;
    }
    p += w.size();
    return true;
  }
  // Decimal digits (at most maxDigits); false when none.
  bool Number(int& value, int& digits, int maxDigits = 9) {
    SkipBlanks();
    value = 0;
    digits = 0;
    // Stops at maxDigits, and a digit right after that makes the whole number fail: "12345" with a
    // limit of 4 fails, with the cursor left past the digits already read.
    while (!AtEnd() && s[p] >= '0' && s[p] <= '9' && digits < maxDigits) {
      value = value * 10 + (s[p] - '0');
      ++digits;
      ++p;
    }
    if (!AtEnd() && s[p] >= '0' && s[p] <= '9') return false;  // too many digits
    return digits > 0;
  }
};

std::string_view Trim(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

enum TDateOrder { doMDY, doDMY, doYMD };

// The first unquoted D, M or Y decides the field order; other letters are passed over, and a
// format with none of these letters reads as month-day-year.
TDateOrder DateOrder(std::string_view format) {
  char quote = 0;
  for (char c : format) {
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    switch (Upper(c)) {
      case 'D': return doDMY;
      case 'M': return doMDY;
      case 'Y': return doYMD;
      default: break;
    }
  }
  return doMDY;
}

int CurrentYear() {
  int y, m, d;
  DecodeDate(CurrentDayNumber(), y, m, d);
  return y;
}

bool ScanDate(TScanner& sc, std::int32_t& day, const TLanguageSettings& s) {
  int n[3] = {}, digits[3] = {};
  int count = 0;
  // Reads up to three numbers of at most four digits each, joined by DateSeparator.
  if (!sc.Number(n[0], digits[0], 4)) return false;
  count = 1;
  while (count < 3) {
    std::size_t save = sc.p;
    if (!sc.Char(s.DateSeparator)) break;
    if (!sc.Number(n[count], digits[count], 4)) {
      // Rewinding to before the separator lets the closing-separator check below consume it.
      sc.p = save;
      break;
    }
    ++count;
  }
  if (count < 2) return false;
  // A separator may close the date ("1.5.2020." in German).
  {
    std::size_t save = sc.p;
    if (!sc.Char(s.DateSeparator)) sc.p = save;
  }
  int y, m, d, yearDigits;
  TDateOrder order = DateOrder(s.ShortDateFormat);
  // With only two numbers the year is the current one, and year-first formats read the numbers as
  // month then day.
  if (count == 2) {
    y = CurrentYear();
    yearDigits = 4;
    if (order == doDMY) {
      d = n[0];
      m = n[1];
    } else {
      m = n[0];
      d = n[1];
    }
  } else {
    switch (order) {
      case doMDY: m = n[0]; d = n[1]; y = n[2]; yearDigits = digits[2]; break;
      case doDMY: d = n[0]; m = n[1]; y = n[2]; yearDigits = digits[2]; break;
      default: y = n[0]; m = n[1]; d = n[2]; yearDigits = digits[0]; break;
    }
  }
  // One- or two-digit years are placed in a window from 50 years before to 49 years after the
  // current year. With a current year of 2030, 80 gives 2080, which is past 2079 and so becomes
  // 1980, while 79 stays 2079.
  if (yearDigits <= 2) {
    int now = CurrentYear();
    y += now / 100 * 100;
    if (y > now + 49) y -= 100;
    if (y < now - 50) y += 100;
  }
  // Range and day-of-month checks are left to TryEncodeDate.
  return TryEncodeDate(y, m, d, day);
}

// 0 none, 1 AM, 2 PM.
int ScanAmPm(TScanner& sc, const TLanguageSettings& s) {
  // Word does not skip blanks, so blanks are skipped here. The settings' own strings are tried
  // before the plain AM and PM, and AM is tried before PM.
  sc.SkipBlanks();
  if (sc.Word(s.TimeAMString) || sc.Word("AM")) return 1;
  if (sc.Word(s.TimePMString) || sc.Word("PM")) return 2;
  return 0;
}

bool ScanTime(TScanner& sc, std::int32_t& msecs, const TLanguageSettings& s) {
  // An AM/PM marker may come before the hour or after the time; the second position is checked
  // again below.
  int ampm = ScanAmPm(sc, s);
  int h, mi = 0, se = 0, ms = 0, digits;
  if (!sc.Number(h, digits, 2)) return false;
  if (sc.Char(s.TimeSeparator)) {
    if (!sc.Number(mi, digits, 2)) return false;
    if (sc.Char(s.TimeSeparator)) {
      if (!sc.Number(se, digits, 2)) return false;
      // The fraction uses Peek rather than Char, so no blank may come before the decimal
      // separator.
      if (!sc.AtEnd() && sc.Peek() == s.DecimalSeparator) {
        ++sc.p;
        int frac, fd;
        if (!sc.Number(frac, fd, 3)) return false;
        // Scales one to three fraction digits to milliseconds: "5" gives 500, "05" gives 50 and
        // "005" gives 5.
        ms = frac * (fd == 1 ? 100 : fd == 2 ? 10 : 1);
      }
    }
  }
  if (ampm == 0) ampm = ScanAmPm(sc, s);
  if (ampm != 0) {
    // On a 12-hour clock, 12 AM becomes hour 0, 12 PM stays 12 and 1 PM becomes 13; hours above 12
    // are rejected.
    if (h > 12) return false;
    if (h == 12) h = 0;
    if (ampm == 2) h += 12;
  }
  if (h > 23 || mi > 59 || se > 59) return false;
  msecs = ((h * 60 + mi) * 60 + se) * 1000 + ms;
  return true;
}

// Splits a float or currency text into its sign, significant digits and the
// decimal exponent (value = digits * 10^exponent).
struct TDecimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
};

// Accepts an optional sign, digits with at most one DecimalSeparator, and an optional e/E
// exponent, with nothing else but surrounding blanks. At least one mantissa digit is needed, so
// "5." and ".5" parse but "." does not.
bool ScanDecimal(std::string_view text, char decimalSeparator, TDecimal& out) {
  text = Trim(text);
  std::size_t p = 0;
  out = TDecimal{};
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) out.negative = text[p++] == '-';
  bool any = false;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
    out.digits.push_back(text[p++]);
    any = true;
  }
  if (p < text.size() && text[p] == decimalSeparator) {
    ++p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
      out.digits.push_back(text[p++]);
      // Each fraction digit lowers the exponent by one: "-12.50e1" gives digits "1250" and
      // exponent -2 + 1 = -1.
      --out.exponent;
      any = true;
    }
  }
  if (!any) return false;
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    ++p;
    bool neg = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) neg = text[p++] == '-';
    std::int64_t e = 0;
    bool expDigits = false;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
      // Once the exponent reaches 100000, further digits are consumed but ignored, which keeps e
      // bounded for huge exponents.
      if (e < 100000) e = e * 10 + (text[p] - '0');
      ++p;
      expDigits = true;
    }
    if (!expDigits) return false;
    out.exponent += neg ? -e : e;
  }
  if (p != text.size()) return false;
  std::size_t lead = out.digits.find_first_not_of('0');
  // Stripping leading zeros leaves digits empty for any zero value, and callers treat empty digits
  // as zero.
  out.digits.erase(0, lead == std::string::npos ? out.digits.size() : lead);
  return true;
}

std::string Pad(long long v, int width) {
  char b[32];
  // Zero-pads to at least width characters; wider values keep all their digits.
  std::snprintf(b, sizeof b, "%0*lld", width, v);
  return b;
}

// 12-hour clock when an am/pm token comes before the next hour letter.
bool Use12Hour(std::string_view fmt, std::size_t from) {
  // Scans forward from just after an hour run. The first unquoted a/A decides, and only an AM/PM,
  // A/P or AMPM token there gives the 12-hour clock; reaching another h first, or the end, keeps
  // the 24-hour clock.
  char quote = 0;
  for (std::size_t i = from; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == 'a' || c == 'A') {
      auto rest = fmt.substr(i);
      auto starts = [&](std::string_view w) {
        if (rest.size() < w.size()) return false;
        for (std::size_t k = 0; k < w.size(); ++k)
          if (Upper(rest[k]) != w[k]) return false;
        return true;
      };
      return starts("AM/PM") || starts("A/P") || starts("AMPM");
    } else if (c == 'h' || c == 'H') {
      return false;
    }
  }
  return false;
}

void AppendFormat(std::string& out, std::string_view fmt, std::int32_t day, std::int32_t msecs,
                  const TLanguageSettings& s, int depth) {
  if (depth > 2) return;  // a format that names itself
  int y, mo, d;
  DecodeDate(day, y, mo, d);
  // FormatDateTime has already limited msecs to one day, so h is 0 to 23.
  int h = msecs / 3600000, mi = msecs / 60000 % 60, se = msecs / 1000 % 60, ms = msecs % 1000;
  char last = ' ';
  std::size_t i = 0;
  // Consumes a run of up to cap copies of one letter, in either case, and returns its length. A
  // longer run is split, so seven d's read as 6 then 1.
  auto run = [&](char upper, std::size_t cap) {
    std::size_t n = 0;
    while (i + n < fmt.size() && Upper(fmt[i + n]) == upper && n < cap) ++n;
    i += n;
    return n;
  };
  while (i < fmt.size()) {
    char c = fmt[i];
    char token = Upper(c);
    if (token >= 'A' && token <= 'Z') {
      // An M right after an hour letter, with only non-letters between, means minutes: in "hh:mm"
      // the mm becomes token N.
      if (token == 'M' && last == 'H') token = 'N';
      last = token;
    }
    switch (token) {
      case '"':
      case '\'': {
        // Quoted text is copied literally. An unclosed quote copies the rest of the format, and i
        // then passes the end, which stops the loop.
        std::size_t end = fmt.find(c, i + 1);
        if (end == std::string_view::npos) end = fmt.size();
        out.append(fmt.substr(i + 1, end - i - 1));
        i = end + 1;
        break;
      }
      case 'C':
        ++i;
        AppendFormat(out, s.ShortDateFormat, day, msecs, s, depth + 1);
        // The time is added only when it is not midnight.
        if (msecs != 0) {
          out.push_back(' ');
          AppendFormat(out, s.LongTimeFormat, day, msecs, s, depth + 1);
        }
        break;
      case 'D':
        // One or two d's give the day number, three and four give the short and long day name,
        // five gives the short date format and six the long date format.
        switch (run('D', 6)) {
          case 1: out += std::to_string(d); break;
          case 2: out += Pad(d, 2); break;
          case 3: out += s.ShortDayNames[DayOfWeek(day)]; break;
          case 4: out += s.LongDayNames[DayOfWeek(day)]; break;
          case 5: AppendFormat(out, s.ShortDateFormat, day, msecs, s, depth + 1); break;
          default: AppendFormat(out, s.LongDateFormat, day, msecs, s, depth + 1); break;
        }
        break;
      case 'M':
        switch (run('M', 4)) {
          case 1: out += std::to_string(mo); break;
          case 2: out += Pad(mo, 2); break;
          // DecodeDate gives a month from 1 to 12, so the name index stays 0 to 11.
          case 3: out += s.ShortMonthNames[mo - 1]; break;
          default: out += s.LongMonthNames[mo - 1]; break;
        }
        break;
      case 'N': {
        // A minutes token can come from an m that follows an hour or from an n.
        std::size_t n = (Upper(c) == 'M') ? run('M', 2) : run('N', 2);
        out += n == 1 ? std::to_string(mi) : Pad(mi, 2);
        break;
      }
      case 'Y':
        // Up to two y's give the year modulo 100 padded to two digits; three or four y's give four
        // digits.
        out += run('Y', 4) <= 2 ? Pad(y % 100, 2) : Pad(y, 4);
        break;
      case 'H': {
        std::size_t n = run('H', 2);
        bool twelve = Use12Hour(fmt, i);
        int hh = h;
        if (twelve) {
          hh = h % 12;
          if (hh == 0) hh = 12;
        }
        out += n == 1 ? std::to_string(hh) : Pad(hh, 2);
        break;
      }
      case 'S':
        out += run('S', 2) == 1 ? std::to_string(se) : Pad(se, 2);
        break;
      case 'Z':
        // A single z gives the milliseconds unpadded; two or three z's pad them to three digits.
        out += run('Z', 3) == 1 ? std::to_string(ms) : Pad(ms, 3);
        break;
      case 'T':
        AppendFormat(out, run('T', 2) == 1 ? s.ShortTimeFormat : s.LongTimeFormat, day, msecs, s, depth + 1);
        break;
      case 'A': {
        auto rest = fmt.substr(i);
        auto starts = [&](std::string_view w) {
          if (rest.size() < w.size()) return false;
          for (std::size_t k = 0; k < w.size(); ++k)
            if (Upper(rest[k]) != w[k]) return false;
          return true;
        };
        bool pm = h >= 12;
        // AMPM uses the settings' strings, while AM/PM and A/P copy letters from the format
        // itself; any other a is copied as it is.
        if (starts("AMPM")) {
          out += pm ? s.TimePMString : s.TimeAMString;
          i += 4;
        } else if (starts("AM/PM")) {
          // The case of the letters in the format decides the case of the text.
          std::string_view src = rest.substr(pm ? 3 : 0, 2);
          out.append(src);
          i += 5;
        } else if (starts("A/P")) {
          // A/P keeps the format's letter case too, so "a/p" gives "p" in the afternoon.
          out.push_back(rest[pm ? 2 : 0]);
          i += 3;
        } else {
          out.push_back(c);
          ++i;
        }
        break;
      }
      case '/':
        // '/' and ':' in a format stand for the settings' date and time separators.
        out.push_back(s.DateSeparator);
        ++i;
        break;
      case ':':
        out.push_back(s.TimeSeparator);
        ++i;
        break;
      default:
        out.push_back(c);
        ++i;
        break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // An invalid month has 0 days, so TryEncodeDate rejects every day in it.
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

bool TryEncodeDate(int year, int month, int day, std::int32_t& dayNumber) {
  // Only real proleptic Gregorian dates from 0001-01-01 to 9999-12-31 encode.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  dayNumber = static_cast<std::int32_t>(DaysFromCivil(year, static_cast<unsigned>(month),
                                                      static_cast<unsigned>(day)) - kDay1 + 1);
  return true;
}

void DecodeDate(std::int32_t dayNumber, int& year, int& month, int& day) {
  // Day numbers out of range are clamped to the first and last encodable day instead of failing.
  if (dayNumber < 1) dayNumber = 1;
  if (dayNumber > kMaxDay) dayNumber = kMaxDay;
  CivilFromDays(dayNumber - 1 + kDay1, year, month, day);
}

int DayOfWeek(std::int32_t dayNumber) {
  // Day 1 (1 January 0001) was a Monday.
  int r = dayNumber % 7;
  // 0 is Sunday and 6 is Saturday, matching the 0-based name arrays; the adjustment covers
  // negative day numbers.
  return r < 0 ? r + 7 : r;
}

std::int32_t CurrentDayNumber() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::int32_t day = 1;
  // Uses POSIX localtime_r to get the local calendar date; if encoding fails, the day stays 1.
  TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, day);
  return day;
}

bool TryStrToInt64(std::string_view text, std::int64_t& value) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A hex number is marked by $ or 0x after any sign. from_chars itself accepts no sign or prefix,
  // so "+-5" fails.
  if (!text.empty() && text[0] == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  // An unsigned hex number spells the 64 bits directly, so "$FFFFFFFFFFFFFFFF" gives -1.
  if (base == 16 && !negative) {
    value = static_cast<std::int64_t>(magnitude);  // hex spells the bits
    return true;
  }
  // A negative magnitude may reach 2^63, the size of the most negative int64.
  const std::uint64_t limit = negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
  if (magnitude > limit) return false;
  // The subtraction from 0 wraps in unsigned arithmetic, so a magnitude of 2^63 maps to the most
  // negative int64.
  value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

bool TryStrToInt(std::string_view text, std::int32_t& value) {
  std::int64_t v;
  if (!TryStrToInt64(text, v)) return false;
  std::string_view t = Trim(text);
  // Any $, x or X in the text counts as hex here, and only a hex value that parsed as 0 to
  // 0xFFFFFFFF wraps into the 32-bit range.
  bool hex = t.find('$') != std::string_view::npos || t.find('x') != std::string_view::npos ||
             t.find('X') != std::string_view::npos;
  if (hex && v >= 0 && v <= 0xFFFFFFFFll) {
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));  // $FFFFFFFF is -1
    return true;
  }
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

bool TryStrToFloat(std::string_view text, double& value, const TLanguageSettings& s) {
  TDecimal dec;
  if (!ScanDecimal(text, s.DecimalSeparator, dec)) return false;
  // No significant digits means zero with the sign kept, so "-0.0" gives -0.0.
  if (dec.digits.empty()) {
    value = dec.negative ? -0.0 : 0.0;
    return true;
  }
  // Rebuilds a plain text such as "1250e-1" so that from_chars does the correctly rounded
  // conversion.
  std::string canonical = dec.digits + "e" + std::to_string(dec.exponent);
  double v = 0;
  auto [ptr, ec] = std::from_chars(canonical.data(), canonical.data() + canonical.size(), v);
  if (ec == std::errc::result_out_of_range) {
    if (dec.exponent > 0) return false;  // overflow
    v = 0;                               // underflow
  } else if (ec != std::errc()) {
    return false;
  }
  if (!std::isfinite(v)) return false;
  value = dec.negative ? -v : v;
  return true;
}

bool TryStrToCurr(std::string_view text, TCurrency& value, const TLanguageSettings& s) {
  TDecimal dec;
  if (!ScanDecimal(text, s.DecimalSeparator, dec)) return false;
  // scaled = digits * 10^(exponent + 4), rounded half away from zero.
  std::int64_t shift = dec.exponent + 4;
  std::string digits = dec.digits;
  bool roundUp = false;
  // The value is held scaled by 10000. "1.23456" has digits "123456" and exponent -5, so shift is
  // -1; the dropped 6 rounds 12345 up to 12346, which is 1.2346.
  if (shift < 0) {
    std::int64_t drop = -shift;
    if (drop > static_cast<std::int64_t>(digits.size())) {
      digits.clear();
    } else {
      std::size_t keep = digits.size() - static_cast<std::size_t>(drop);
      roundUp = digits[keep] >= '5';
      digits.resize(keep);
    }
  } else {
    // More than 19 appended zeros cannot fit in 64 bits, so a nonzero value fails early; zero
    // needs no zeros appended.
    if (!digits.empty() && shift > 19) return false;
    if (!digits.empty()) digits.append(static_cast<std::size_t>(shift), '0');
  }
  unsigned __int128 magnitude = 0;
  for (char c : digits) {
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    // Checking each step against 2^63 keeps the 128-bit accumulator from overflowing on long digit
    // strings.
    if (magnitude > 0x8000000000000000ull) return false;
  }
  if (roundUp) ++magnitude;
  // The positive limit is 2^63 - 1, and a negative value may reach one more.
  if (magnitude > (dec.negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull)) return false;
  value = dec.negative ? static_cast<TCurrency>(0 - static_cast<std::uint64_t>(magnitude))
                       : static_cast<TCurrency>(magnitude);
  return true;
}

bool TryStrToDate(std::string_view text, std::int32_t& dayNumber, const TLanguageSettings& s) {
  // The whole trimmed text must be a date, with nothing left after it.
  TScanner sc{Trim(text)};
  std::int32_t day;
  if (!ScanDate(sc, day, s)) return false;
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  dayNumber = day;
  return true;
}

bool TryStrToTime(std::string_view text, std::int32_t& msecs, const TLanguageSettings& s) {
  TScanner sc{Trim(text)};
  std::int32_t ms;
  if (!ScanTime(sc, ms, s)) return false;
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  msecs = ms;
  return true;
}

bool TryStrToDateTime(std::string_view text, double& value, const TLanguageSettings& s) {
  TScanner sc{Trim(text)};
  std::int32_t day, ms = 0;
  // A date may be followed by a time, and the whole text must be used. Otherwise the text is read
  // again from the start as a time alone, placed on day DateDelta.
  if (ScanDate(sc, day, s)) {
    sc.SkipBlanks();
    if (sc.AtEnd() || (ScanTime(sc, ms, s) && (sc.SkipBlanks(), sc.AtEnd()))) {
      // The combined value counts milliseconds: day * MSecsPerDay + ms.
      value = static_cast<double>(day) * MSecsPerDay + ms;
      return true;
    }
  }
  if (!TryStrToTime(text, ms, s)) return false;
  value = static_cast<double>(DateDelta) * MSecsPerDay + ms;
  return true;
}

std::string IntToStr(std::int64_t value) { return std::to_string(value); }

std::string FloatToStr(double value, const TLanguageSettings& s) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";
  char buf[64];
  // 15 significant digits in exponent form give a fixed layout from which the digits and the
  // exponent are cut out.
  std::snprintf(buf, sizeof buf, "%.14e", value);  // -d.dddddddddddddde+XX
  std::string_view b(buf);
  bool negative = b[0] == '-';
  if (negative) b.remove_prefix(1);
  std::size_t e = b.find('e');
  std::string digits;
  for (char c : b.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(b.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // Exponent form is used from 10^15 up and below 10^-4: 1e20 gives "1E20", and 1234.5 gives
  // digits "12345" with exp10 3, written "1234.5". 0.00012 gives "0", the separator, three zeros
  // and "12".
  if (exp10 >= 15 || exp10 < -4) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back(s.DecimalSeparator);
      out.append(digits, 1);
    }
    out += 'E';
    out += std::to_string(exp10);
  } else if (exp10 < 0) {
    out += "0";
    out.push_back(s.DecimalSeparator);
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else {
    std::size_t intDigits = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() <= intDigits) {
      out += digits;
      // An integer longer than the kept digits is padded with zeros: digits "12" with exp10 3 give
      // "1200".
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out.push_back(s.DecimalSeparator);
      out.append(digits, intDigits);
    }
  }
  return out;
}

std::string CurrToStr(TCurrency value, const TLanguageSettings& s) {
  bool negative = value < 0;
  // Negating in unsigned arithmetic also covers the most negative value.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string out = negative ? "-" : "";
  // The value is scaled by 10000: 12500 gives "1" and a fraction of 2500, written "25" once
  // trailing zeros are dropped, so "1.25".
  out += std::to_string(u / 10000);
  std::uint64_t frac = u % 10000;
  if (frac != 0) {
    std::string f = Pad(static_cast<long long>(frac), 4);
    while (f.back() == '0') f.pop_back();
    out.push_back(s.DecimalSeparator);
    out += f;
  }
  return out;
}

std::string FloatToFixed(double value, int decimals, const TLanguageSettings& s) {
  if (decimals < 0) decimals = 0;
  if (decimals > 20) decimals = 20;
  if (!std::isfinite(value)) return FloatToStr(value, s);
  // Round half away from zero on the shortest decimal form of the value,
  // so 2.675 with 2 decimals is 2.68 (as written), not 2.67 (as stored).
  char buf[64];
  for (int prec = 1; prec <= 17; ++prec) {  // the shortest text that reads back
    std::snprintf(buf, sizeof buf, "%.*g", prec, value);
    if (std::strtod(buf, nullptr) == value) break;
  }
  TDecimal dec;
  // buf holds a finite %g text, possibly with an e exponent, which ScanDecimal reads with '.' as
  // the separator.
  ScanDecimal(buf, '.', dec);
  // digits * 10^exponent -> integer and fraction with `decimals` places.
  std::string digits = dec.digits;
  std::int64_t shift = dec.exponent + decimals;  // scaled = digits * 10^shift
  bool roundUp = false;
  if (shift < 0) {
    std::int64_t drop = -shift;
    if (drop > static_cast<std::int64_t>(digits.size())) {
      digits.clear();
    } else {
      std::size_t keep = digits.size() - static_cast<std::size_t>(drop);
      // Rounds half away from zero on the first dropped digit, since the sign is kept apart.
      roundUp = digits[keep] >= '5';
      digits.resize(keep);
    }
  } else if (!digits.empty()) {
    digits.append(static_cast<std::size_t>(shift), '0');
  }
  if (digits.empty()) digits.assign(1, '0');
  // The carry runs through nines, so "999" rounded up becomes "1000".
  if (roundUp) {
    int k = static_cast<int>(digits.size()) - 1;
    while (k >= 0 && digits[static_cast<std::size_t>(k)] == '9') digits[static_cast<std::size_t>(k--)] = '0';
    if (k < 0)
      digits.insert(digits.begin(), '1');
    else
      ++digits[static_cast<std::size_t>(k)];
  }
  // Left-pads so at least one integer digit comes before the decimals: 0.05 with 3 decimals gives
  // digits "50", padded to "0050" and written "0.050".
  if (digits.size() < static_cast<std::size_t>(decimals) + 1)
    digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
  bool allZero = digits.find_first_not_of('0') == std::string::npos;
  // A value that rounds to zero loses its minus sign, so -0.001 with 2 decimals gives "0.00".
  std::string out = (dec.negative && !allZero) ? "-" : "";
  out.append(digits, 0, digits.size() - static_cast<std::size_t>(decimals));
  if (decimals > 0) {
    out.push_back(s.DecimalSeparator);
    out.append(digits, digits.size() - static_cast<std::size_t>(decimals));
  }
  return out;
}

std::string FormatDateTime(std::string_view format, std::int32_t dayNumber, std::int32_t msecs,
                           const TLanguageSettings& s) {
  // A time outside one day is formatted as midnight.
  if (msecs < 0 || msecs >= MSecsPerDay) msecs = 0;
  std::string out;
  AppendFormat(out, format, dayNumber, msecs, s, 0);
  return out;
}

std::string DateToStr(std::int32_t dayNumber, const TLanguageSettings& s) {
  return FormatDateTime(s.ShortDateFormat, dayNumber, 0, s);
}

std::string TimeToStr(std::int32_t msecs, const TLanguageSettings& s) {
  return FormatDateTime(s.LongTimeFormat, DateDelta, msecs, s);
}

std::string DateTimeToStr(double value, const TLanguageSettings& s) {
  std::int32_t day, ms;
  SplitDateTime(value, day, ms);
  // "c" gives the short date plus, when the time is not midnight, the long time.
  return FormatDateTime("c", day, ms, s);
}

void SplitDateTime(double value, std::int32_t& dayNumber, std::int32_t& msecs) {
  // Rounds to whole milliseconds and clamps into the encodable span; NaN and negative values fail
  // the >= 0 test and become 0.
  double total = std::round(value);
  constexpr double kMax = static_cast<double>(kMaxDay + 1) * MSecsPerDay;
  if (!(total >= 0)) total = 0;
  if (total >= kMax) total = kMax - 1;
  auto t = static_cast<std::int64_t>(total);
  // Splits the total into a day number and the milliseconds within that day.
  dayNumber = static_cast<std::int32_t>(t / MSecsPerDay);
  msecs = static_cast<std::int32_t>(t % MSecsPerDay);
}

}  // namespace Dbbase
