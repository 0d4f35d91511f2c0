/*
 * Tests the language layer: language and locale IDs, the settings record that drives formatting
 * and parsing, string comparison, case mapping, LIKE matching and cp1252 conversion. Language 0
 * keeps fixed US settings, byte comparison and ASCII case mapping, while other languages take
 * their settings, collation and case rules from ICU. Settings live in two places: a per-table
 * record cached by TableLanguageSettings, and a process-wide current record that
 * SetLanguageSettings replaces whole. The tests that change the current record restore it at the
 * end. Several tests run threads against shared records and collators to check that concurrent use
 * gives consistent results.
 */
#include "engine/base/language.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "engine/base/cp1252.h"
#include "engine/base/textconv.h"

using namespace Dbbase;

namespace {

// LanguageIds shows that an ID is the primary part plus the sub part shifted left by 10.
constexpr TLanguageID kEnglish = MakeLanguageID(0x09, 0x01);  // en-US
constexpr TLanguageID kGerman = MakeLanguageID(0x07, 0x01);   // de-DE
constexpr TLanguageID kFrench = MakeLanguageID(0x0C, 0x01);   // fr-FR
// Sort ID 1 selects German phone-book order in LanguagesCollateWithIcu.
constexpr TSortID kPhonebook = 1;

// cp1252 text from a UTF-8 literal.
std::string W(const char* utf8) {
  std::string out;
  // Fails the current test if the text has a character cp1252 cannot hold, so a bad literal cannot
  // silently change a case.
  EXPECT_TRUE(Utf8ToCp1252(utf8, out)) << utf8;
  return out;
}

// Takes copies, because with language 0 and a case-insensitive compare CompareStrings upper-cases
// the buffers it is given.
int Compare(TLanguageID lang, TSortID sort, std::string a, std::string b, std::uint8_t length, bool ci) {
  return CompareStrings(lang, sort, a.data(), b.data(), length, ci);
}

// Sets an environment variable for a scope.
class TEnvironment {
 public:
  // name is kept as a pointer, so the caller's string must outlive the object.
  TEnvironment(const char* name, const char* value) : name_(name) {
    // Remembers whether the variable existed, so the destructor knows whether to restore it or
    // remove it.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value, 1);
  }
  ~TEnvironment() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// The pattern match exactly as its rules are stated, recursively; the
// engine's version must agree with it everywhere.
bool ReferenceLike(const char* t, const char* p) {
  // A lone % matches every text, even the empty one. Once the text is empty only an empty pattern
  // matches, so "%%" against "" is false.
  if (std::strcmp(p, "%") == 0) return true;
  if (*t == 0) return *p == 0;
  // % either matches nothing (skip it) or takes one more character. This branching is exponential
  // in the number of %.
  if (*p == '%') return ReferenceLike(t, p + 1) || ReferenceLike(t + 1, p);
  // _ takes exactly one character. It is never reached on empty text because of the check above.
  if (*p == '_') return ReferenceLike(t + 1, p + 1);
  return *t == *p && ReferenceLike(t + 1, p + 1);
}

}  // namespace

TEST(LanguageIds, AreBuiltFromTheirParts) {
  // 0x07 with sub 0x01 gives 0x0407, and 0x09 with 0x02 gives 0x0809, so the sub part sits at bit
  // 10. MakeLocaleID puts the sort ID at bit 16.
  EXPECT_EQ(MakeLanguageID(0x07, 0x01), 0x0407);
  EXPECT_EQ(MakeLanguageID(0x09, 0x02), 0x0809);
  EXPECT_EQ(MakeLocaleID(0x0407, 1), 0x10407u);
  EXPECT_TRUE(IsValidLocale(MakeLocaleID(kGerman, 0)));
  EXPECT_TRUE(IsValidLocale(MakeLocaleID(kGerman, kPhonebook)));
  EXPECT_EQ(IcuLocaleName(MakeLocaleID(kFrench, 0)), "fr_FR");
  // An ID with no known locale is invalid and has an empty ICU name.
  EXPECT_FALSE(IsValidLocale(0x1234));
  EXPECT_EQ(IcuLocaleName(0x1234), "");
}

TEST(LanguageSettings, LanguageZeroHasTheFixedUsValues) {
  TLanguageSettings s;
  // Set to a non-default value first, to show that every field is written rather than kept from
  // before.
  s.DecimalSeparator = ',';  // whatever the record held before
  GetDefaultLanguageSettings(false, 0, 0, s);
  EXPECT_EQ(s.CurrencyString, "$");
  EXPECT_EQ(s.CurrencyFormat, 0);
  EXPECT_EQ(s.NegCurrFormat, 0);
  EXPECT_EQ(s.ThousandSeparator, ',');
  EXPECT_EQ(s.DecimalSeparator, '.');
  EXPECT_EQ(s.CurrencyDecimals, 2);
  EXPECT_EQ(s.DateSeparator, '/');
  EXPECT_EQ(s.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(s.LongDateFormat, "dddd, MMMM dd, yyyy");
  EXPECT_EQ(s.TimeSeparator, ':');
  EXPECT_EQ(s.TimeAMString, "AM");
  EXPECT_EQ(s.TimePMString, "PM");
  EXPECT_EQ(s.ShortTimeFormat, "h:mm AMPM");
  EXPECT_EQ(s.LongTimeFormat, "h:mm:ss AMPM");
  EXPECT_EQ(s.ShortMonthNames[0], "Jan");
  EXPECT_EQ(s.LongMonthNames[11], "December");
  EXPECT_EQ(s.ShortDayNames[0], "Sun");
  EXPECT_EQ(s.LongDayNames[6], "Saturday");
  // Sort ID 5 still yields the same fixed values for language 0.
  EXPECT_EQ(*TableLanguageSettings(0, 5), s);
}

TEST(LanguageSettings, LocalesFromIcu) {
  TLanguageSettings en, de, fr, user;
  GetDefaultLanguageSettings(false, kEnglish, 0, en);
  GetDefaultLanguageSettings(false, kGerman, 0, de);
  GetDefaultLanguageSettings(false, kFrench, 0, fr);
  {
    // The user's locale comes from the environment; tests pin en_US.
    TEnvironment env("LC_ALL", "en_US.UTF-8");
    // A first argument of true reads the user's locale from the environment instead of using the
    // IDs passed.
    GetDefaultLanguageSettings(true, 0, 0, user);
    TLanguageSettings german;
    // Nested overrides are undone in reverse order when the scope ends: C goes back to de_DE,
    // de_DE back to en_US, and en_US back to the original value.
    TEnvironment envDe("LC_ALL", "de_DE.UTF-8@euro");
    GetDefaultLanguageSettings(true, 0, 0, german);
    EXPECT_EQ(german.DecimalSeparator, ',');
    TLanguageSettings posix;
    TEnvironment envC("LC_ALL", "C");
    GetDefaultLanguageSettings(true, 0, 0, posix);
    // The C locale gives the US short date format.
    EXPECT_EQ(posix.ShortDateFormat, "M/d/yyyy");
  }

  EXPECT_EQ(en.DecimalSeparator, '.');
  EXPECT_EQ(en.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(en.LongDateFormat, "dddd, MMMM d, yyyy");
  EXPECT_EQ(en.ShortTimeFormat, "h:mm AMPM");
  EXPECT_EQ(en.LongTimeFormat, "h:mm:ss AMPM");
  EXPECT_EQ(en.CurrencyString, "$");
  EXPECT_EQ(en.CurrencyFormat, 0);
  EXPECT_EQ(en.LongMonthNames[0], "January");
  // Under en_US, the user's settings equal those built from the English ID.
  EXPECT_EQ(user, en);

  EXPECT_EQ(de.DecimalSeparator, ',');
  EXPECT_EQ(de.ThousandSeparator, '.');
  EXPECT_EQ(de.DateSeparator, '.');
  EXPECT_EQ(de.ShortDateFormat, "dd.MM.yyyy");
  EXPECT_EQ(de.LongDateFormat, "dddd, d. MMMM yyyy");
  EXPECT_EQ(de.TimeSeparator, ':');
  EXPECT_EQ(de.ShortTimeFormat, "hh:mm");
  EXPECT_EQ(de.LongTimeFormat, "hh:mm:ss");
  EXPECT_EQ(de.CurrencyString, "\x80");  // the euro sign in cp1252
  EXPECT_EQ(de.CurrencyFormat, 3);        // "1 €"
  EXPECT_EQ(de.NegCurrFormat, 8);         // "-1 €"
  EXPECT_EQ(de.CurrencyDecimals, 2);
  // Names are passed through W because the expected text is cp1252.
  EXPECT_EQ(de.LongMonthNames[2], W("März"));
  EXPECT_EQ(de.LongDayNames[0], "Sonntag");
  EXPECT_EQ(de.LongDayNames[1], "Montag");

  EXPECT_EQ(fr.DecimalSeparator, ',');
  EXPECT_EQ(fr.ThousandSeparator, '\xA0');  // ICU's narrow no-break space
  EXPECT_EQ(fr.DateSeparator, '/');
  EXPECT_EQ(fr.ShortDateFormat, "dd/MM/yyyy");
  EXPECT_EQ(fr.LongDateFormat, "dddd d MMMM yyyy");
  EXPECT_EQ(fr.ShortMonthNames[1], W("févr."));
  EXPECT_EQ(fr.LongDayNames[0], "dimanche");

  // Cached per locale, equal to a fresh build.
  EXPECT_EQ(*TableLanguageSettings(kGerman, 0), de);
  // Two calls return the same pointer, so the table record is built once per locale.
  EXPECT_EQ(TableLanguageSettings(kGerman, 0), TableLanguageSettings(kGerman, 0));
  // A locale ICU does not know keeps every default.
  TLanguageSettings unknown;
  GetDefaultLanguageSettings(false, 0x1234, 0, unknown);
  // An unknown ID leaves the record as default-constructed.
  EXPECT_EQ(unknown, TLanguageSettings{});
}

TEST(LanguageSettings, AGermanTableConvertsWithItsOwnSettingsAndLeavesTheUserInterfacesAlone) {
  // The process-wide record is saved first and restored at the end, so later tests see it
  // unchanged.
  TLanguageSettings saved = CurrentLanguageSettings();
  SetLanguageSettings(TLanguageSettings{});  // a user with US settings
  TLanguageSettings before = CurrentLanguageSettings();
  auto german = TableLanguageSettings(kGerman, 0);
  double v = 0;
  // Parsing takes the settings explicitly. With the German record the comma is the decimal
  // separator and the point is rejected.
  EXPECT_TRUE(TryStrToFloat("1,5", v, *german));
  EXPECT_EQ(v, 1.5);
  EXPECT_FALSE(TryStrToFloat("1.5", v, *german));
  std::int32_t day;
  ASSERT_TRUE(TryStrToDate("24.12.2026", day, *german));
  // A date parsed and printed with the same settings comes back as the same text.
  EXPECT_EQ(DateToStr(day, *german), "24.12.2026");
  // The user interface's settings did not move.
  EXPECT_EQ(CurrentLanguageSettings(), before);
  EXPECT_EQ(CurrentLanguageSettings().DecimalSeparator, '.');
  // The current record still rejects the comma, so using the German table did not change it.
  EXPECT_FALSE(TryStrToFloat("1,5", v, CurrentLanguageSettings()));
  SetLanguageSettings(saved);
}

TEST(LanguageSettings, ProcessRecordIsCopiedWhole) {
  TLanguageSettings saved;
  GetLanguageSettings(saved);
  TLanguageSettings custom = saved;
  // Three fields of different kinds change, so a partial copy would show.
  custom.DecimalSeparator = ',';
  custom.ShortDateFormat = "yyyy-MM-dd";
  custom.LongMonthNames[4] = "Mai";
  SetLanguageSettings(custom);
  TLanguageSettings read;
  GetLanguageSettings(read);
  EXPECT_EQ(read, custom);

  // Readers never see a half-installed record.
  TLanguageSettings other = saved;
  std::atomic<bool> torn{false};
  // The reader takes whole copies while the main thread alternates between two records. A copy
  // matching neither would be a mix of both.
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      TLanguageSettings r = CurrentLanguageSettings();
      if (!(r == custom) && !(r == other)) torn = true;
    }
  });
  // Odd iterations install custom, even ones install other.
  for (int i = 0; i < 2000; ++i) SetLanguageSettings(i % 2 ? custom : other);
  reader.join();
  EXPECT_FALSE(torn);
  SetLanguageSettings(saved);
}

TEST(CompareStrings, LanguageZeroComparesBytes) {
  std::string a = "abc", b = "ABD";
  // A case-insensitive compare on language 0 upper-cases both buffers in place before comparing
  // bytes, so ABC against ABD gives -1.
  EXPECT_EQ(CompareStrings(0, 0, a.data(), b.data(), 0, true), -1);
  EXPECT_EQ(a, "ABC");  // the caller's buffers are upper-cased
  EXPECT_EQ(b, "ABD");
  struct Case {
    const char* a;
    const char* b;
    std::uint8_t length;
    bool ci;
    int expected;
  } cases[] = {
      {"abc", "ABD", 0, false, 1},   // lower case letters are greater bytes
      {"AB", "ABC", 0, false, -1},   // the terminating zero takes part
      {"ABC", "AB", 0, false, 1},
      {"", "A", 0, false, -1},
      {"same", "same", 0, false, 0},
      {"abcX", "abcY", 3, false, 0},  // only length bytes
      {"abcX", "ABCY", 4, true, -1},
      {"\xE9", "f", 0, false, 1},     // unsigned: 0xE9 after 'f'
      {"\xE9", "\xC9", 0, true, 1},   // accented letters are not ASCII letters
  };
  // A length of 0 compares up to and including the terminating zero, so a prefix sorts first. A
  // nonzero length compares only that many bytes.
  for (const Case& c : cases)
    EXPECT_EQ(Compare(0, 0, c.a, c.b, c.length, c.ci), c.expected) << c.a << " / " << c.b;
  // CompareText takes whole strings with no length argument and gives the same results as a length
  // of 0.
  EXPECT_EQ(CompareText(0, 0, "abc", "ABD", true), -1);
  EXPECT_EQ(CompareText(0, 0, "AB", "ABC", false), -1);
  EXPECT_EQ(CompareText(0, 0, "abc", "ABC", true), 0);
}

TEST(CompareStrings, LanguagesCollateWithIcu) {
  struct Case {
    TLanguageID lang;
    TSortID sort;
    std::string a, b;
    std::uint8_t length;
    bool ci;
    int expected;
  } cases[] = {
      {kGerman, 0, W("ä"), "b", 0, false, -1},  // bytes would put 0xE4 after b
      {kGerman, 0, "abc", "ABC", 0, true, 0},
      {kGerman, 0, "abc", "ABC", 0, false, -1},
      {kGerman, 0, "abc", "abd", 0, true, -1},
      {kGerman, 0, "abcd", "abce", 3, false, 0},
      {kGerman, 0, "ab", "abc", 0, false, -1},
      {kGerman, 0, W("äz"), "af", 0, false, 1},           // standard: ä is a variant of a
      {kGerman, kPhonebook, W("äz"), "af", 0, false, -1},  // phone book: ä sorts as ae
      {kFrench, 0, W("côte"), W("coté"), 0, false, 1},    // French accents sort from the end
      {kEnglish, 0, W("résumé"), "resume", 0, true, 1},   // accents still count at secondary strength
      {kEnglish, 0, "a", "B", 0, false, -1},
  };
  for (const Case& c : cases) {
    // The copies let the test check afterwards that the buffers were left unchanged.
    std::string a = c.a, b = c.b;
    EXPECT_EQ(CompareStrings(c.lang, c.sort, a.data(), b.data(), c.length, c.ci), c.expected)
        << Cp1252ToUtf8(c.a) << " / " << Cp1252ToUtf8(c.b);
    EXPECT_EQ(a, c.a);  // never changed with a language
    // CompareText has no length argument, so it is checked only for the whole-string cases.
    if (c.length == 0) {
      EXPECT_EQ(CompareText(c.lang, c.sort, c.a, c.b, c.ci), c.expected);
    }
  }
}

TEST(CompareStrings, CollatorsAreSharedSafelyBetweenThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Four threads each run 500 rounds of the same German and French comparisons. Any wrong result
  // is counted.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::string a = "abc", b = "ABC";
        if (CompareStrings(kGerman, 0, a.data(), b.data(), 0, true) != 0) ++wrong;
        if (CompareText(kFrench, 0, "a", "b", false) != -1) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

TEST(CaseMapping, AsciiForLanguageZeroAndIcuOtherwise) {
  // Language 0 upper-cases only ASCII letters and leaves é as it is.
  EXPECT_EQ(BuildUpperString(0, 0, W("abcé-xyz")), W("ABCé-XYZ"));
  EXPECT_EQ(BuildLowerString(0, 0, W("ABCÉ")), W("abcÉ"));
  // ICU's German upper case turns the sharp s into SS, which makes the result longer.
  EXPECT_EQ(BuildUpperString(kGerman, 0, W("straße")), "STRASSE");
  EXPECT_EQ(BuildUpperString(kFrench, 0, W("éàç œ")), W("ÉÀÇ Œ"));
  EXPECT_EQ(BuildLowerString(kGerman, 0, W("ÄÖÜ ABC")), W("äöü abc"));
  EXPECT_EQ(BuildUpperString(kEnglish, 0, W("ÿ")), W("Ÿ"));
  // The micro sign's capital is Greek, which cp1252 cannot hold: it stays.
  EXPECT_EQ(BuildUpperString(kEnglish, 0, W("5µm")), W("5µM"));
  // Results are cut at 251 characters.
  EXPECT_EQ(BuildUpperString(kGerman, 0, std::string(300, 'a')), std::string(251, 'A'));
  // Language 0 results are not cut: all 300 characters come back.
  EXPECT_EQ(BuildUpperString(0, 0, std::string(300, 'a')).size(), 300u);

  char dest[5];
  // The buffer form writes at most size minus 1 characters plus a zero and returns the count
  // written, here 4 for a 5-byte buffer.
  EXPECT_EQ(BuildUpperString(kGerman, 0, "abcdefg", dest, sizeof dest), 4u);
  EXPECT_STREQ(dest, "ABCD");
  EXPECT_EQ(BuildLowerString(0, 0, "XY", dest, sizeof dest), 2u);
  EXPECT_STREQ(dest, "xy");
}

// Without a locale: one capital per letter, where cp1252 has it.
TEST(CaseMapping, Cp1252UpperCaseFoldsEveryLetterWithACp1252Capital) {
  // Maps each byte to one byte.
  EXPECT_EQ(Cp1252UpperCase(W("azAZ09_ -")), W("AZAZ09_ -"));
  EXPECT_EQ(Cp1252UpperCase(W("àáâãäåæçèéêëìíîïðñòóôõöøùúûüýþ")), W("ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖØÙÚÛÜÝÞ"));
  EXPECT_EQ(Cp1252UpperCase(W("šœžÿ")), W("ŠŒŽŸ"));
  // No capital in cp1252 (or none at all): the sharp s, the micro sign, the
  // florin, the signs; the length never changes.
  EXPECT_EQ(Cp1252UpperCase(W("ßµƒ÷×ªº€")), W("ßµƒ÷×ªº€"));
  // Letters that are already capitals stay as they are.
  EXPECT_EQ(Cp1252UpperCase(W("ÄÖÜ")), W("ÄÖÜ"));
}

TEST(LikeMatch, Patterns) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"abc", "a%", true},  {"abc", "%c", true},   {"abc", "_b_", true}, {"abc", "%", true},
      {"abc", "a_", false}, {"", "%", true},       {"", "%%", false},    {"", "_", false},
      {"", "", true},       {"abc", "", false},    {"abc", "abc", true}, {"abc", "ABC", false},
      {"abc", "a%%", true}, {"ab", "ab%%", false}, {"abc", "%b%", true}, {"abc", "%%c", true},
      {"a%c", "a%c", true}, {"axxbxxc", "a%b%c", true}, {"axxbxx", "a%b%c", false},
  };
  // Matching is case-sensitive, and a % in the text is an ordinary character. The empty-text rules
  // follow ReferenceLike, so "" against "%%" fails.
  for (const Case& c : cases) EXPECT_EQ(LikeMatch(c.text, c.pattern), c.match) << c.text << " LIKE " << c.pattern;

  // Many "%" against a long text that never matches: answered in
  // polynomial time (the plain recursion would not finish).
  std::string text(3000, 'a');
  // Twelve %a pairs over 3000 characters with no final b, so ReferenceLike would try every split.
  EXPECT_FALSE(LikeMatch(text, "%a%a%a%a%a%a%a%a%a%a%a%a%b"));
  EXPECT_TRUE(LikeMatch(text + "b", "%a%a%a%a%a%a%a%a%a%a%a%a%b"));
  // 300 _ followed by % matches a 3000-character text, because the _ consume exactly 300
  // characters and % takes the rest.
  EXPECT_TRUE(LikeMatch(text, std::string(300, '_') + "%"));
}

TEST(LikeMatch, AgreesWithTheRecursiveRules) {
  const unsigned seed = 20261212;
  std::mt19937 rng(seed);
  const char textChars[] = "ab";
  const char patternChars[] = "ab%_";
  // Texts of up to 6 characters and patterns of up to 5 keep ReferenceLike's exponential search
  // small. The seed in the failure message reproduces a failing case.
  for (int i = 0; i < 20000; ++i) {
    std::string t, p;
    for (int k = static_cast<int>(rng() % 7); k > 0; --k) t.push_back(textChars[rng() % 2]);
    for (int k = static_cast<int>(rng() % 6); k > 0; --k) p.push_back(patternChars[rng() % 4]);
    ASSERT_EQ(LikeMatch(t, p), ReferenceLike(t.c_str(), p.c_str()))
        << "seed " << seed << " case " << i << ": '" << t << "' LIKE '" << p << "'";
  }
}

TEST(Cp1252, ConvertsThroughUnicodeWithoutReplacing) {
  std::string all;
  // Every byte except 0, in order, so u[b - 1] is the code unit for byte b.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::u16string u = Cp1252ToUtf16(all);
  EXPECT_EQ(u[0x80 - 1], u'\u20AC');  // euro
  EXPECT_EQ(u[0x9F - 1], u'\u0178');  // Y with diaeresis
  // Bytes with no cp1252 character still map to a code unit, which keeps the round trip below
  // complete.
  EXPECT_EQ(u[0x81 - 1], u'\u0081');  // unassigned bytes keep a value
  std::string back;
  EXPECT_TRUE(Utf16ToCp1252(u, back));
  EXPECT_EQ(back, all);
  EXPECT_EQ(Cp1252ToUtf8("\x80"), "\xE2\x82\xAC");

  // Preset to 99 so the check shows the position is actually written: 2, the index of U+0100.
  std::size_t bad = 99;
  EXPECT_FALSE(Utf16ToCp1252(u"ab\u0100c", back, &bad));
  EXPECT_EQ(bad, 2u);
  EXPECT_FALSE(Utf8ToCp1252("\xCE\xA9", back));  // Greek omega
  EXPECT_FALSE(Utf8ToCp1252("\xFF", back));      // not UTF-8
  EXPECT_TRUE(Utf8ToCp1252("caf\xC3\xA9", back));
  EXPECT_EQ(back, "caf\xE9");
}
