/*
 * Implements language.h on top of ICU. Lookups by locale go through a process-wide cache of
 * TLocaleEntry records keyed by locale identifier. Each entry holds the ICU name, collators opened
 * on first use and a settings record built on first use. All access to that cache and to the
 * process's current settings happens under LanguageMutex(), so every *Locked helper needs that
 * mutex held. FillFromLocale turns ICU's number, currency, date and time data into a
 * TLanguageSettings, rewriting ICU date patterns in the engine's letters. Case mapping and
 * comparison under language 0 skip ICU and use ASCII rules and plain bytes.
 */
#include "engine/base/language.h"

#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/ucol.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/base/cp1252.h"
#include "engine/base/keyenc.h"
#include "engine/base/session.h"

namespace Dbbase {

namespace {

// ---------------------------------------------------------------------------
// Per-locale cache.  Opening a collator or reading locale data is costly, so
// each locale identifier gets one entry for the life of the process.  The map
// and the entries are touched only under LanguageMutex(); entries are never
// removed, so a reference stays valid.

struct TLocaleEntry {
  // Set only when ICU maps the identifier to a locale other than root; TableLanguageSettings fills
  // settings from ICU only for a valid entry.
  bool valid = false;
  std::string icuName;                  // "" (root) when not valid
  UCollator* collators[2] = {nullptr, nullptr};  // [0] tertiary, [1] secondary
  // Marks a slot whose open was already attempted, so a failed open stays nullptr and is not
  // retried on every comparison.
  bool collatorTried[2] = {false, false};
  std::shared_ptr<const TLanguageSettings> settings;
};

std::unordered_map<TLocaleID, std::unique_ptr<TLocaleEntry>>& LocaleEntries() {
  // The map is allocated and never destroyed, so entries stay reachable even while other statics
  // are being torn down.
  static auto* map = new std::unordered_map<TLocaleID, std::unique_ptr<TLocaleEntry>>;
  return *map;
}

// Caller holds LanguageMutex().
TLocaleEntry& LocaleEntryLocked(TLocaleID id) {
  auto& map = LocaleEntries();
  auto it = map.find(id);
  if (it != map.end()) return *it->second;
  auto entry = std::make_unique<TLocaleEntry>();
  char name[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  // Passing one byte less than the buffer keeps its last byte zero, so name is always terminated.
  int32_t len = uloc_getLocaleForLCID(id, name, sizeof name - 1, &status);
  // A result of "root" counts as no locale: the entry stays invalid with an empty icuName.
  if (U_SUCCESS(status) && len > 0 && std::strcmp(name, "root") != 0) {
    entry->valid = true;
    entry->icuName.assign(name, static_cast<std::size_t>(len));
  }
  return *map.emplace(id, std::move(entry)).first->second;
}

// Caller holds LanguageMutex().  nullptr when ICU cannot open one.
UCollator* CollatorLocked(TLocaleEntry& e, bool caseInsensitive) {
  // Slot 1 is the case-insensitive collator. Secondary strength ignores case differences but keeps
  // accents; tertiary also orders by case.
  int k = caseInsensitive ? 1 : 0;
  if (!e.collatorTried[k]) {
    e.collatorTried[k] = true;
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = ucol_open(e.icuName.c_str(), &status);
    if (U_FAILURE(status)) {
      // ICU may hand back an object even on failure; it is closed so the slot holds either a
      // usable collator or nullptr.
      if (c) ucol_close(c);
      c = nullptr;
    } else {
      ucol_setStrength(c, caseInsensitive ? UCOL_SECONDARY : UCOL_TERTIARY);
    }
    e.collators[k] = c;
  }
  return e.collators[k];
}

// ---------------------------------------------------------------------------
// Locale data from ICU.

bool ToCp1252(const icu::UnicodeString& u, std::string& out) {
  return Utf16ToCp1252(std::u16string_view(reinterpret_cast<const char16_t*>(u.getBuffer()),
                                           static_cast<std::size_t>(u.length())),
                       out);
}

void SetString(std::string& field, const icu::UnicodeString& u) {
  std::string s;
  // The field keeps its default when ICU gives nothing, when cp1252 cannot hold the text, or when
  // the conversion comes out empty.
  if (!u.isEmpty() && ToCp1252(u, s) && !s.empty()) field = s;
}

bool IsSpaceUnit(char16_t c) { return c == u' ' || c == 0x00A0 || c == 0x202F || c == 0x2009; }

// One character of locale data as a cp1252 byte; spaces of any width become
// the no-break space, which is what the separator means in text.
void SetChar(char& field, char16_t c) {
  if (c == 0x00A0 || c == 0x202F || c == 0x2009) {
    field = static_cast<char>(0xA0);
    return;
  }
  std::uint8_t b;
  // A zero unit or one with no cp1252 byte leaves the field at its default.
  if (c != 0 && UnitToCp1252(c, b)) field = static_cast<char>(b);
}

bool IsPatternLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// An ICU date pattern in the engine's letters.  Years always get four digits
// (a short date must keep its century); eras and other fields the engine
// does not format are dropped.  False when the result is empty or cp1252
// cannot hold it.
bool ConvertDatePattern(const icu::UnicodeString& p, std::string& result) {
  std::u16string out;
  int32_t n = p.length();
  // Quoted text becomes double-quoted text, a doubled quote is dropped, other non-letters are
  // copied as they are, and each run of one pattern letter is translated by its letter and length.
  // For example "EEEE, MMMM d, y" gives "dddd, MMMM d, yyyy", and "'de'" gives "\"de\"".
  for (int32_t i = 0; i < n;) {
    char16_t c = p.charAt(i);
    if (c == u'\'') {
      int32_t j = i + 1;
      if (j < n && p.charAt(j) == u'\'') {  // '' is a quote character: dropped
        i = j + 1;
        continue;
      }
      std::u16string lit;
      while (j < n && p.charAt(j) != u'\'') lit.push_back(p.charAt(j++));
      // Skips the closing quote. An unterminated quote takes the rest of the pattern as literal
      // text.
      i = j + 1;
      if (!lit.empty()) out += u"\"" + lit + u"\"";
      continue;
    }
    if (!IsPatternLetter(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    int32_t j = i;
    while (j < n && p.charAt(j) == c) ++j;
    int32_t count = j - i;
    i = j;
    switch (c) {
      // Every year form becomes "yyyy", so ICU's short "M/d/yy" turns into "M/d/yyyy".
      case u'y': case u'Y': case u'u': case u'r': out += u"yyyy"; break;
      case u'M': case u'L':
        out += count == 1 ? u"M" : count == 2 ? u"MM" : count == 3 ? u"MMM" : u"MMMM";
        break;
      case u'd': out += count == 1 ? u"d" : u"dd"; break;
      case u'E': out += count <= 3 ? u"ddd" : u"dddd"; break;
      // Stand-alone and local weekdays count only as names (three or more letters); their numeric
      // forms are dropped.
      case u'c': case u'e':
        if (count >= 3) out += count == 3 ? u"ddd" : u"dddd";
        break;
      case u'h': case u'H': case u'k': case u'K': out += count == 1 ? u"h" : u"hh"; break;
      // The engine writes minutes as n, so ICU's "mm" becomes "nn" and cannot be read as a month.
      case u'm': out += count == 1 ? u"n" : u"nn"; break;
      case u's': out += count == 1 ? u"s" : u"ss"; break;
      case u'a': out += u"AMPM"; break;
      // Letters with no engine equivalent, such as the era G, are dropped. "d MMM y G" leaves "d
      // MMM yyyy " and the trimming below removes the trailing space.
      default: break;
    }
  }
  // Separators left at either end by a dropped field.
  while (!out.empty() && (IsSpaceUnit(out.back()) || out.back() == u',')) out.pop_back();
  while (!out.empty() && (IsSpaceUnit(out.front()) || out.front() == u',')) out.erase(out.begin());
  std::string s;
  // On failure result is left untouched, so the caller's default format survives.
  if (out.empty() || !Utf16ToCp1252(out, s)) return false;
  result = s;
  return true;
}

// The first literal character of a pattern (outside quotes), or 0.
char16_t FirstSeparator(const icu::UnicodeString& p, int32_t from = 0) {
  for (int32_t i = from; i < p.length(); ++i) {
    char16_t c = p.charAt(i);
    // A quoted literal ends the search: "d 'de' MMM" gives 0 and the separator keeps its default.
    if (c == u'\'') return 0;
    if (!IsPatternLetter(c) && !IsSpaceUnit(c)) return c;
  }
  return 0;
}

icu::UnicodeString DatePattern(icu::DateFormat::EStyle dateStyle, icu::DateFormat::EStyle timeStyle,
                               const icu::Locale& loc) {
  icu::UnicodeString pattern;
  std::unique_ptr<icu::DateFormat> f(timeStyle == icu::DateFormat::kNone
                                         ? icu::DateFormat::createDateInstance(dateStyle, loc)
                                         : icu::DateFormat::createTimeInstance(timeStyle, loc));
  // Only a SimpleDateFormat exposes a pattern. Any other formatter, or a failed create, yields an
  // empty pattern, which ConvertDatePattern rejects and FirstSeparator answers with 0.
  if (auto* sdf = dynamic_cast<icu::SimpleDateFormat*>(f.get())) sdf->toPattern(pattern);
  return pattern;
}

// Windows currency placement codes from an ICU currency pattern.
void CurrencyFormats(const icu::UnicodeString& pattern, TLanguageSettings& s) {
  int32_t semi = pattern.indexOf(u';');
  // Only the positive subpattern (before ';') fixes symbol placement. 0x00A4 is ICU's currency
  // placeholder.
  icu::UnicodeString pos = semi < 0 ? pattern : icu::UnicodeString(pattern, 0, semi);
  int32_t sym = pos.indexOf(static_cast<char16_t>(0x00A4));
  int32_t num = -1;
  for (int32_t i = 0; i < pos.length(); ++i) {
    char16_t c = pos.charAt(i);
    if (c == u'#' || c == u'0') {
      num = i;
      break;
    }
  }
  if (sym < 0 || num < 0) return;
  bool prefix = sym < num;
  bool spaced = false;
  // For a prefix symbol the gap runs from the symbol to the first digit; for a suffix symbol it
  // runs from after the last '0' to the symbol. "#,##0.00 ¤" puts a space in that gap, giving
  // format 3.
  int32_t lo = prefix ? sym + 1 : pos.lastIndexOf(u'0') + 1;
  int32_t hi = prefix ? num : sym;
  for (int32_t i = lo; i < hi; ++i)
    if (IsSpaceUnit(pos.charAt(i))) spaced = true;
  // Worked case: "¤#,##0.00" has the symbol before the first digit and no space, so CurrencyFormat
  // is 0 and NegCurrFormat starts at kMinusFirst[0] = 1.
  s.CurrencyFormat = prefix ? (spaced ? 2 : 0) : (spaced ? 3 : 1);
  // Negative amounts: a leading minus unless the pattern says otherwise.
  static const int kMinusFirst[4] = {1, 5, 9, 8};       // -$1 -1$ -$ 1 -1 $
  static const int kParentheses[4] = {0, 4, 14, 15};    // ($1) (1$) ($ 1) (1 $)
  s.NegCurrFormat = kMinusFirst[s.CurrencyFormat];
  if (semi >= 0) {
    icu::UnicodeString neg(pattern, semi + 1);
    // A negative subpattern starting with '(' selects the parenthesised code, e.g.
    // "¤#,##0.00;(¤#,##0.00)" gives kParentheses[0] = 0.
    if (neg.startsWith(u"(")) {
      s.NegCurrFormat = kParentheses[s.CurrencyFormat];
    } else if (prefix) {
      int32_t nsym = neg.indexOf(static_cast<char16_t>(0x00A4));
      int32_t minus = neg.indexOf(u'-');
      // The minus is placed after the symbol, as in "¤-#,##0.00".
      if (nsym >= 0 && minus > nsym) s.NegCurrFormat = spaced ? 12 : 2;  // $-1, $ -1
    }
  }
}

void FillFromLocale(const icu::Locale& loc, TLanguageSettings& s) {
  UErrorCode status = U_ZERO_ERROR;
  icu::DecimalFormatSymbols symbols(loc, status);
  if (U_SUCCESS(status)) {
    SetString(s.CurrencyString, symbols.getSymbol(icu::DecimalFormatSymbols::kCurrencySymbol));
    const icu::UnicodeString& dec = symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol);
    const icu::UnicodeString& grp = symbols.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol);
    // Separators are taken only when ICU gives exactly one UTF-16 unit, since the record holds one
    // char.
    if (dec.length() == 1) SetChar(s.DecimalSeparator, dec.charAt(0));
    if (grp.length() == 1) SetChar(s.ThousandSeparator, grp.charAt(0));
  }
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> currency(icu::NumberFormat::createCurrencyInstance(loc, status));
  if (U_SUCCESS(status) && currency) {
    // The currency's fraction digits, e.g. 2 for most currencies and 0 for ones with no minor
    // unit.
    s.CurrencyDecimals = currency->getMaximumFractionDigits();
    if (auto* df = dynamic_cast<icu::DecimalFormat*>(currency.get())) {
      icu::UnicodeString pattern;
      df->toPattern(pattern);
      CurrencyFormats(pattern, s);
    }
  }

  icu::UnicodeString shortDate = DatePattern(icu::DateFormat::kShort, icu::DateFormat::kNone, loc);
  icu::UnicodeString longDate = DatePattern(icu::DateFormat::kFull, icu::DateFormat::kNone, loc);
  icu::UnicodeString shortTime = DatePattern(icu::DateFormat::kNone, icu::DateFormat::kShort, loc);
  // The date separator is the first literal of the short date pattern: "dd.MM.yy" gives '.'.
  if (char16_t sep = FirstSeparator(shortDate)) SetChar(s.DateSeparator, sep);
  ConvertDatePattern(shortDate, s.ShortDateFormat);
  ConvertDatePattern(longDate, s.LongDateFormat);

  // Time formats are built from two facts of the locale: whether hours have
  // a leading zero and whether the clock has 12 hours.
  int32_t hourAt = -1;
  for (int32_t i = 0; i < shortTime.length(); ++i) {
    char16_t c = shortTime.charAt(i);
    if (c == u'h' || c == u'H' || c == u'k' || c == u'K') {
      hourAt = i;
      break;
    }
  }
  if (hourAt >= 0) {
    char16_t hourLetter = shortTime.charAt(hourAt);
    // Worked cases: "HH:mm" gives leadingZero and a 24-hour clock, so "hh:mm" and "hh:mm:ss".
    // "h:mm a" gives "h:mm AMPM" and "h:mm:ss AMPM".
    bool leadingZero = hourAt + 1 < shortTime.length() && shortTime.charAt(hourAt + 1) == hourLetter;
    bool twelveHour = hourLetter == u'h' || hourLetter == u'K';
    // The search starts at the hour so a literal before it does not count as the time separator.
    if (char16_t sep = FirstSeparator(shortTime, hourAt)) SetChar(s.TimeSeparator, sep);
    std::string hour = leadingZero ? "hh" : "h";
    std::string suffix = twelveHour ? " AMPM" : "";
    s.ShortTimeFormat = hour + ":mm" + suffix;
    s.LongTimeFormat = hour + ":mm:ss" + suffix;
  }

  status = U_ZERO_ERROR;
  icu::DateFormatSymbols dfs(loc, status);
  if (U_SUCCESS(status)) {
    int32_t count = 0;
    const icu::UnicodeString* ampm = dfs.getAmPmStrings(count);
    if (count >= 2) {
      SetString(s.TimeAMString, ampm[0]);
      SetString(s.TimePMString, ampm[1]);
    }
    const icu::UnicodeString* m = dfs.getShortMonths(count);
    for (int32_t i = 0; i < 12 && i < count; ++i) SetString(s.ShortMonthNames[i], m[i]);
    m = dfs.getMonths(count);
    for (int32_t i = 0; i < 12 && i < count; ++i) SetString(s.LongMonthNames[i], m[i]);
    // ICU lists week days from index 1 = Sunday, as the record does.
    const icu::UnicodeString* d = dfs.getShortWeekdays(count);
    // d[0] is unused in ICU's weekday arrays, so record slot i reads ICU slot i + 1.
    for (int32_t i = 0; i < 7 && i + 1 < count; ++i) SetString(s.ShortDayNames[i], d[i + 1]);
    d = dfs.getWeekdays(count);
    for (int32_t i = 0; i < 7 && i + 1 < count; ++i) SetString(s.LongDayNames[i], d[i + 1]);
  }
}

// The user's locale: the first of LC_ALL, LC_TIME and LANG that is set, in
// ICU's form ("de_DE.UTF-8@euro" -> "de_DE"); "C", "POSIX" or nothing
// mean US English.
icu::Locale UserLocale() {
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string name(v);
    // Drops the encoding and modifier parts; a name with neither stays whole.
    name = name.substr(0, name.find_first_of(".@"));
    // Only the first variable that is set is consulted. "C" or "POSIX" there, or a name ICU cannot
    // canonicalize, falls through to en_US without trying the later variables.
    if (name == "C" || name == "POSIX") break;
    char canonical[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_canonicalize(name.c_str(), canonical, sizeof canonical - 1, &status);
    if (U_SUCCESS(status) && canonical[0]) return icu::Locale(canonical);
    break;
  }
  return icu::Locale("en_US");
}

TLanguageSettings*& ProcessSettingsPtr() {
  static TLanguageSettings* p = nullptr;
  return p;
}

// Caller holds LanguageMutex().
TLanguageSettings& ProcessSettingsLocked() {
  TLanguageSettings*& p = ProcessSettingsPtr();
  if (!p) {
    // Created on the first get or set from the user's locale and kept for the life of the process.
    p = new TLanguageSettings;
    GetDefaultLanguageSettings(true, 0, 0, *p);
  }
  return *p;
}

// cp1252 text to UTF-16 in a stack buffer when it is small.
class TUnits {
 public:
  explicit TUnits(std::string_view s) : size_(s.size()) {
    // Text up to 256 bytes converts into the inline array; longer text goes to heap_. One UTF-16
    // unit is produced per cp1252 byte, so size_ is the byte count.
    char16_t* d = s.size() <= kInline ? inline_ : (heap_.resize(s.size()), heap_.data());
    Cp1252ToUtf16(s, d);
    data_ = d;
  }
  const UChar* data() const { return reinterpret_cast<const UChar*>(data_); }
  int32_t size() const { return static_cast<int32_t>(size_); }

 private:
  static constexpr std::size_t kInline = 256;
  char16_t inline_[kInline];
  std::vector<char16_t> heap_;
  const char16_t* data_;
  std::size_t size_;
};

inline int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

int CompareBytesOfTexts(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  int r = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (r != 0) return Sign(r);
  // After equal common bytes the shorter text sorts first: "ab" before "abc".
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int CollateLocked(TLocaleEntry& e, std::string_view a, std::string_view b, bool caseInsensitive) {
  UCollator* c = CollatorLocked(e, caseInsensitive);
  // Without a collator texts fall back to byte order, and case-insensitivity is then not applied.
  if (!c) return CompareBytesOfTexts(a, b);
  TUnits ua(a), ub(b);
  switch (ucol_strcoll(c, ua.data(), ua.size(), ub.data(), ub.size())) {
    case UCOL_LESS: return -1;
    case UCOL_GREATER: return 1;
    default: return 0;
  }
}

std::string MapCase(TLanguageID language, TSortID sort, std::string_view source, bool upper) {
  std::string out(source);
  if (language == 0) {
    if (upper)
      AsciiUpperCase(out.data(), out.size());
    else
      AsciiLowerCase(out.data(), out.size());
    return out;
  }
  std::string locale = IcuLocaleName(MakeLocaleID(language, sort));
  auto map = [&](const std::u16string& src, std::u16string& dst) {
    // The room is generous because a case mapping can lengthen text. If the call still fails the
    // whole mapping counts as failed and the per-character path below runs.
    dst.assign(src.size() * 3 + 4, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    auto fn = upper ? u_strToUpper : u_strToLower;
    int32_t n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                   reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()),
                   locale.c_str(), &status);
    if (U_FAILURE(status)) return false;
    dst.resize(static_cast<std::size_t>(n));
    return true;
  };
  std::u16string src = Cp1252ToUtf16(source), dst;
  std::string mapped;
  if (!map(src, dst) || !Utf16ToCp1252(dst, mapped)) {
    // Some mapping cp1252 cannot hold: map character by character and keep
    // each such character unchanged.
    mapped.clear();
    // src has one unit per source byte, so src index i matches source[i].
    for (std::size_t i = 0; i < source.size(); ++i) {
      std::string one;
      if (map(src.substr(i, 1), dst) && Utf16ToCp1252(dst, one))
        mapped += one;
      else
        mapped.push_back(source[i]);
    }
  }
  // Cut to 251 bytes whether the mapping succeeded whole or character by character.
  if (mapped.size() > 251) mapped.resize(251);
  return mapped;
}

std::size_t MapCaseInto(TLanguageID language, TSortID sort, const char* source, char* dest,
                        std::size_t capacity, bool upper) {
  // Nothing is written when there is no room, not even a terminator.
  if (capacity == 0) return 0;
  std::string r = MapCase(language, sort, source, upper);
  // One byte is kept for the terminator: a 6-byte result into capacity 4 writes 3 bytes and a
  // zero, and returns 3.
  std::size_t n = std::min(r.size(), capacity - 1);
  std::memcpy(dest, r.data(), n);
  dest[n] = '\0';
  return n;
}

}  // namespace

// ICU returns 0 for a locale it has no identifier for.
TLocaleID UserLocaleID() { return static_cast<TLocaleID>(uloc_getLCID(UserLocale().getName())); }

// ---------------------------------------------------------------------------

void GetDefaultLanguageSettings(bool useThreadLocale, TLanguageID language, TSortID sort,
                                TLanguageSettings& settings) {
  // The record is reset first, so every item the locale does not supply keeps the US default.
  settings = TLanguageSettings{};
  if (useThreadLocale) {
    FillFromLocale(UserLocale(), settings);
    return;
  }
  if (language == 0) return;
  std::string name = IcuLocaleName(MakeLocaleID(language, sort));
  // IcuLocaleName goes through the same locale cache, so the entry is created here if it did not
  // exist.
  if (name.empty()) return;  // not installed: every item keeps its default
  FillFromLocale(icu::Locale(name.c_str()), settings);
}

std::shared_ptr<const TLanguageSettings> TableLanguageSettings(TLanguageID language, TSortID sort) {
  // All language-0 tables share one record of defaults, returned without taking the lock.
  static const auto fixed = std::make_shared<const TLanguageSettings>();
  if (language == 0) return fixed;
  std::lock_guard lock(LanguageMutex());
  TLocaleEntry& e = LocaleEntryLocked(MakeLocaleID(language, sort));
  if (!e.settings) {
    auto s = std::make_shared<TLanguageSettings>();
    // An invalid locale gets a record of defaults, which is cached like any other so the lookup is
    // done once. The fill runs while the mutex is held.
    if (e.valid) FillFromLocale(icu::Locale(e.icuName.c_str()), *s);
    e.settings = std::move(s);
  }
  return e.settings;
}

void GetLanguageSettings(TLanguageSettings& settings) {
  std::lock_guard lock(LanguageMutex());
  // The whole record is copied under the lock, so a concurrent SetLanguageSettings is seen either
  // entirely or not at all.
  settings = ProcessSettingsLocked();
}

void SetLanguageSettings(const TLanguageSettings& settings) {
  std::lock_guard lock(LanguageMutex());
  ProcessSettingsLocked() = settings;
}

TLanguageSettings CurrentLanguageSettings() {
  TLanguageSettings s;
  GetLanguageSettings(s);
  return s;
}

bool IsValidLocale(TLocaleID locale) {
  std::lock_guard lock(LanguageMutex());
  return LocaleEntryLocked(locale).valid;
}

std::string IcuLocaleName(TLocaleID locale) {
  std::lock_guard lock(LanguageMutex());
  return LocaleEntryLocked(locale).icuName;
}

void AsciiUpperCase(char* s, std::size_t n) {
  // Stops at the first zero byte even when n is larger.
  for (std::size_t i = 0; i < n && s[i]; ++i)
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
}

void AsciiLowerCase(char* s, std::size_t n) {
  for (std::size_t i = 0; i < n && s[i]; ++i)
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
}

std::string Cp1252UpperCase(std::string_view source) {
  // ICU's simple (one-to-one, locale-free) case mapping, kept where the
  // capital is a cp1252 character.
  static const std::array<char, 256> upper = [] {
    std::array<char, 256> table{};
    for (int b = 0; b < 256; ++b) {
      std::uint8_t mapped = static_cast<std::uint8_t>(b);
      const char16_t unit = Cp1252ToUnit(static_cast<std::uint8_t>(b));
      const UChar32 capital = u_toupper(unit);
      // A byte is kept as it is when it has no capital, when its capital lies outside the 16-bit
      // range, or when cp1252 has no byte for the capital. The table is built once on first use.
      if (capital != unit && capital <= 0xFFFF && !UnitToCp1252(static_cast<char16_t>(capital), mapped))
        mapped = static_cast<std::uint8_t>(b);
      table[static_cast<std::size_t>(b)] = static_cast<char>(mapped);
    }
    return table;
  }();
  std::string out(source);
  for (char& c : out) c = upper[static_cast<std::uint8_t>(c)];
  return out;
}

std::string BuildUpperString(TLanguageID language, TSortID sort, std::string_view source) {
  return MapCase(language, sort, source, true);
}

std::string BuildLowerString(TLanguageID language, TSortID sort, std::string_view source) {
  return MapCase(language, sort, source, false);
}

std::size_t BuildUpperString(TLanguageID language, TSortID sort, const char* source, char* dest,
                             std::size_t capacity) {
  return MapCaseInto(language, sort, source, dest, capacity, true);
}

std::size_t BuildLowerString(TLanguageID language, TSortID sort, const char* source, char* dest,
                             std::size_t capacity) {
  return MapCaseInto(language, sort, source, dest, capacity, false);
}

int CompareStrings(TLanguageID language, TSortID sort, char* a, char* b, std::uint8_t length,
                   bool caseInsensitive) {
  if (language == 0) {
    // With a length the case pass covers at most length bytes. Without one it covers each string
    // up to its terminator.
    std::size_t la = length ? length : std::strlen(a);
    std::size_t lb = length ? length : std::strlen(b);
    if (caseInsensitive) {
      AsciiUpperCase(a, la);
      AsciiUpperCase(b, lb);
    }
    if (length) return CompareBytes(a, b, length, false);
    // Over the longer length, so the shorter string's zero takes part; the
    // first min + 1 bytes always decide, and nothing beyond is read.
    return CompareBytes(a, b, static_cast<std::uint32_t>(std::min(la, lb) + 1), false);
  }
  // strnlen stops at a zero inside the length, so only the text proper goes to the collator.
  std::string_view va(a, length ? strnlen(a, length) : std::strlen(a));
  std::string_view vb(b, length ? strnlen(b, length) : std::strlen(b));
  std::lock_guard lock(LanguageMutex());
  return CollateLocked(LocaleEntryLocked(MakeLocaleID(language, sort)), va, vb, caseInsensitive);
}

int CompareText(TLanguageID language, TSortID sort, std::string_view a, std::string_view b,
                bool caseInsensitive) {
  if (language == 0) {
    if (!caseInsensitive) return CompareBytesOfTexts(a, b);
    // Upper-cases byte by byte during the comparison, leaving the caller's text as is: "abc"
    // against "ABD" differs at 'C' against 'D' and gives -1.
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto up = [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 'a' && u <= 'z' ? u - 'a' + 'A' : u;
      };
      int ca = up(a[i]), cb = up(b[i]);
      if (ca != cb) return ca < cb ? -1 : 1;
    }
    // Equal up to the shorter length: the shorter text sorts first.
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
  std::lock_guard lock(LanguageMutex());
  return CollateLocked(LocaleEntryLocked(MakeLocaleID(language, sort)), a, b, caseInsensitive);
}

bool LikeMatch(std::string_view text, std::string_view pattern) {
  // M(i, j): text from i matches pattern from j.  Row i depends on row i + 1
  // and on M(i, j + 1), so rows are filled from the end of the text.
  const std::size_t n = text.size(), m = pattern.size();
  // A trailing '%' is special: once the pattern reaches it, any remaining text matches, including
  // none.
  const bool endsInPercent = m > 0 && pattern[m - 1] == '%';
  auto restIsPercent = [&](std::size_t j) { return endsInPercent && j == m - 1; };

  constexpr std::size_t kInline = 257;
  bool inlineRows[2][kInline];
  std::vector<bool> heapRows[2];
  // Patterns of up to 256 characters use two stack rows; longer ones use two heap rows of m + 1
  // cells.
  const bool small = m + 1 <= kInline;
  if (!small) {
    heapRows[0].assign(m + 1, false);
    heapRows[1].assign(m + 1, false);
  }
  auto cell = [&](int row, std::size_t j) -> bool { return small ? inlineRows[row][j] : heapRows[row][j]; };
  auto set = [&](int row, std::size_t j, bool v) {
    if (small)
      inlineRows[row][j] = v;
    else
      heapRows[row][j] = v;
  };

  int next = 0, cur = 1;
  // Row n is the empty rest of the text: it matches only at the pattern end or at the trailing
  // '%'. This is why the empty text fails "%%": its first '%' is not the trailing one.
  for (std::size_t j = 0; j <= m; ++j) set(next, j, restIsPercent(j) || j == m);  // row i = n
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m + 1; j-- > 0;) {
      bool v;
      if (restIsPercent(j))
        v = true;
      else if (j == m)
        v = false;
      else if (pattern[j] == '%')
        v = cell(cur, j + 1) || cell(next, j);
      else if (pattern[j] == '_')
        v = cell(next, j + 1);
      else
        v = text[i] == pattern[j] && cell(next, j + 1);
      set(cur, j, v);
    }
    // The finished row becomes next for row i - 1. After the last swap, next holds row 0, or row n
    // when the text is empty.
    std::swap(next, cur);
  }
  return cell(next, 0);
}

}  // namespace Dbbase
