// Language settings and text comparison.
//
// A table carries a language identifier and a sort identifier (Windows
// numbering).  Language 0 means "no language": fixed US-style formats, ASCII
// case rules and plain byte comparison.  Any other language names a locale
// through MakeLocaleID; ICU provides its collation, case mapping and locale
// data (the locale identifier maps to an ICU locale with
// uloc_getLocaleForLCID; a locale is installed when ICU maps it).
//
// TLanguageSettings holds the number, date and time formats used when text
// is converted to values and back.  Conversions take a settings record
// explicitly (see textconv.h): a table's conversions use
// TableLanguageSettings(language, sort) and never touch the process's
// current record, which belongs to the user interface
// (GetLanguageSettings / SetLanguageSettings, guarded by LanguageMutex()).
//
// Format strings use the engine's pattern letters (case-insensitive):
// d dd ddd dddd (day, number or short/long name), M MM MMM MMMM (month; m
// right after an hour means minutes), yy yyyy, h hh, n nn / mm (minutes),
// s ss, z zzz, AMPM am/pm a/p, "/" the date separator, ":" the time
// separator, text in quotes literal.
//
// Text is cp1252 throughout.  Locale data a cp1252 string cannot hold falls
// back to the US default of that item (a narrow or no-break space used as a
// separator becomes the no-break space 0xA0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Dbbase {

using TLanguageID = std::uint16_t;
using TSortID = std::uint16_t;
using TLocaleID = std::uint32_t;

constexpr TLanguageID MakeLanguageID(std::uint16_t primary, std::uint16_t sub) {
  return static_cast<TLanguageID>((sub << 10) | primary);
}
constexpr TLocaleID MakeLocaleID(TLanguageID language, TSortID sort) {
  return (static_cast<TLocaleID>(sort) << 16) | language;
}

struct TLanguageSettings {
  std::string CurrencyString = "$";
  std::int32_t CurrencyFormat = 0;          // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  std::int32_t NegCurrFormat = 0;           // Windows negative-currency pattern 0..15
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  std::int32_t CurrencyDecimals = 2;
  char DateSeparator = '/';
  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongDateFormat = "dddd, MMMM dd, yyyy";
  char TimeSeparator = ':';
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ShortTimeFormat = "h:mm AMPM";
  std::string LongTimeFormat = "h:mm:ss AMPM";
  std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",
                                             "May",     "June",     "July",      "August",
                                             "September", "October", "November", "December"};
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};  // Sunday first
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

  bool operator==(const TLanguageSettings&) const = default;
};

// The settings of a locale.  With useThreadLocale the locale is the user's:
// the first of LC_ALL, LC_TIME, LANG that is set ("C", "POSIX" or none mean
// en_US); otherwise language 0 gives the
// fixed US values (the defaults above) without asking ICU, and any other
// language the locale MakeLocaleID(language, sort).  Items the locale does
// not provide keep the defaults.
void GetDefaultLanguageSettings(bool useThreadLocale, TLanguageID language, TSortID sort,
                                TLanguageSettings& settings);

// The settings of a table's language, built once per locale and cached.
std::shared_ptr<const TLanguageSettings> TableLanguageSettings(TLanguageID language, TSortID sort);

// The process's current settings, used by the user interface.  They start as
// the user's locale settings.  Copies are taken and installed whole under
// LanguageMutex(), so a copy is never torn.
void GetLanguageSettings(TLanguageSettings& settings);
void SetLanguageSettings(const TLanguageSettings& settings);
TLanguageSettings CurrentLanguageSettings();

// The locale identifier of the user's locale (the environment's, as the
// user's settings take it); 0 when ICU knows no identifier for it.
TLocaleID UserLocaleID();

// Whether ICU maps the locale identifier to a locale ("installed").
bool IsValidLocale(TLocaleID locale);
// The ICU name of a locale identifier ("de_DE"); empty when not valid.
std::string IcuLocaleName(TLocaleID locale);

// ASCII case rules of language 0, in place, up to n bytes or the first zero.
void AsciiUpperCase(char* s, std::size_t n);
void AsciiLowerCase(char* s, std::size_t n);

// Upper case of cp1252 text without a locale, for names that compare
// without regard to case whatever the table's language and whoever reads
// the table (index names): every letter whose capital is one cp1252
// character takes it (a-z, the accented letters 0xE0-0xFE except the
// division sign, and the letters of 0x9A, 0x9C, 0x9E, 0xFF); the sharp s,
// the micro sign and the florin sign, whose capitals cp1252 lacks, stay, as
// does every other byte.  The length never changes.
std::string Cp1252UpperCase(std::string_view source);

// Upper / lower case under a table's language.  Language 0: the ASCII rule
// over the whole text.  Otherwise ICU's case mapping for the locale; the
// result is cut at 251 bytes, and a character whose mapping cp1252 cannot
// hold (for example the micro sign, whose capital is Greek) stays as it was.
std::string BuildUpperString(TLanguageID language, TSortID sort, std::string_view source);
std::string BuildLowerString(TLanguageID language, TSortID sort, std::string_view source);

// Buffer form: maps the zero-terminated source into dest (capacity bytes,
// at least 1), zero-terminated and cut to fit.  Returns the length written.
std::size_t BuildUpperString(TLanguageID language, TSortID sort, const char* source, char* dest,
                             std::size_t capacity);
std::size_t BuildLowerString(TLanguageID language, TSortID sort, const char* source, char* dest,
                             std::size_t capacity);

// Compares two zero-terminated strings; -1, 0 or 1.  length 0 compares the
// whole strings, otherwise the first length characters.
// Language 0: with caseInsensitive both buffers are upper-cased in place
// (ASCII only; the caller's buffers change); then the bytes are compared
// unsigned, over length bytes, or without a length over the longer string
// length so the terminating zero takes part and a prefix sorts first.
// Other languages: the locale's ICU collator, tertiary strength, secondary
// when caseInsensitive; the buffers are left alone.
int CompareStrings(TLanguageID language, TSortID sort, char* a, char* b, std::uint8_t length,
                   bool caseInsensitive);

// The same comparison of two whole texts without touching them (language 0
// upper-cases copies).  Texts hold no zero bytes.
int CompareText(TLanguageID language, TSortID sort, std::string_view a, std::string_view b,
                bool caseInsensitive);

// SQL LIKE match: "%" any run of characters, "_" one character, everything
// else equal bytes (case-sensitive); no escape character.  Once the text is
// used up only a remaining pattern of exactly "%" (or nothing) matches, so
// the empty text matches "%" but not "%%".  Runs in O(text x pattern) time.
bool LikeMatch(std::string_view text, std::string_view pattern);

}  // namespace Dbbase
