/*
 * Tests the string and path helpers: trimming, padding, repetition, 1-based substrings and
 * positions, stripping characters, trailing-slash handling, file roots, character classes, and
 * listing files that match a wildcard mask. Counts and lengths out of range give empty or
 * unchanged text instead of errors.
 */
#include "engine/base/textutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace Dbbase;

TEST(TextRoutines, TrimPadAndRepeat) {
  EXPECT_EQ(AllTrim("  a b  "), "a b");
  EXPECT_EQ(LeftTrim("  a b  "), "a b  ");
  EXPECT_EQ(RightTrim("  a b  "), "  a b");
  EXPECT_EQ(AllTrim("xxaxx", 'x'), "a");
  EXPECT_EQ(AllTrim("    "), "");
  EXPECT_EQ(RightTrim("", 'x'), "");

  EXPECT_EQ(PadLeft("42", 5, '0'), "00042");
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadLeft("abcdef", 3), "abcdef");  // longer: unchanged
  // A negative width returns the text unchanged, and Replicate with a zero or negative count
  // returns an empty string.
  EXPECT_EQ(PadRight("ab", -1), "ab");

  EXPECT_EQ(Replicate("ab", 3), "ababab");
  EXPECT_EQ(Replicate("ab", 0), "");
  EXPECT_EQ(Replicate("ab", -2), "");
}

TEST(TextRoutines, PartsAndPositions) {
  struct Case {
    std::string got, want;
  };
  // Positions are 1-based. A start of 0 is read as 1, and a start past the end gives empty text.
  const Case cases[] = {
      {GetLeft("abcdef", 2), "ab"},     {GetLeft("ab", 9), "ab"},        {GetLeft("ab", -1), ""},
      {GetRight("abcdef", 2), "ef"},    {GetRight("ab", 9), "ab"},       {GetRight("ab", 0), ""},
      {Substr("abcdef", 2, 3), "bcd"},  {Substr("abcdef", 5, 10), "ef"}, {Substr("abcdef", 0, 2), "ab"},
      {Substr("abcdef", 7, 1), ""},     {Substr("abcdef", 1, -1), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // At and Rat return the 1-based position of the first and last match, or 0 when there is none,
  // including for an empty needle.
  EXPECT_EQ(At("b", "abcabc"), 2);
  EXPECT_EQ(Rat("b", "abcabc"), 5);
  EXPECT_EQ(At("ca", "abcabc"), 3);
  EXPECT_EQ(At("x", "abc"), 0);
  EXPECT_EQ(Rat("x", "abc"), 0);
  EXPECT_EQ(At("", "abc"), 0);
  EXPECT_EQ(Rat("abcd", "abc"), 0);
  EXPECT_EQ(Occurs('a', "banana"), 3);
  EXPECT_EQ(Occurs('z', ""), 0);
}

TEST(TextRoutines, TrimSpacesAndStrip) {
  char text[] = "name   ";
  // The char* overload trims trailing spaces only, in place. The string_view overload also stops
  // at the first NUL, so the text before it trims to "x".
  EXPECT_STREQ(TrimSpaces(text), "name");
  char blanks[] = "    ";
  EXPECT_STREQ(TrimSpaces(blanks), "");
  char none[] = " a b";
  EXPECT_STREQ(TrimSpaces(none), " a b");
  EXPECT_EQ(TrimSpaces(std::string_view("x  \0tail  ", 11)), "x");

  EXPECT_EQ(StripSlash("a/b//c"), "abc");
  EXPECT_EQ(StripCRLFs("line1\r\nline2\n"), "line1line2");
  // StripQuotes removes both double and single quote characters.
  EXPECT_EQ(StripQuotes("\"it's\""), "its");
}

TEST(PathRoutines, SeparatorsRootsAndDirectories) {
  struct Case {
    std::string got, want;
  };
  // AddBS and RemoveBS trim blanks first, and a blank path gets no slash. RemoveBS drops one
  // trailing slash but leaves a lone root. ExtractFileRoot cuts only the last extension of the
  // final path part.
  const Case cases[] = {
      {AddBS(" /data "), "/data/"},
      {AddBS("/data/"), "/data/"},
      {AddBS("   "), ""},
      {AddFS("dir"), "dir/"},
      {RemoveBS(" /data/ "), "/data"},
      {RemoveBS("/data"), "/data"},
      {RemoveBS("/data//"), "/data/"},  // one slash only
      {RemoveBS("/"), "/"},             // the root stays the root
      {RemoveFS("a/"), "a"},
      {RemoveBS(""), ""},
      {ExtractFileRoot("faq.dat"), "faq"},
      {ExtractFileRoot("/d.ir/faq"), "/d.ir/faq"},
      {ExtractFileRoot("/d.ir/faq.x.dat"), "/d.ir/faq.x"},
      {ExtractFileRoot("faq"), "faq"},
      {ExtractFileRoot("/d/faq."), "/d/faq"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // An empty path counts as containing a directory; a drive prefix such as c: does not.
  EXPECT_TRUE(ContainsDirectory(""));
  EXPECT_TRUE(ContainsDirectory("/tmp/faq"));
  EXPECT_TRUE(ContainsDirectory("dir/faq"));
  EXPECT_FALSE(ContainsDirectory("faq.dat"));
  EXPECT_FALSE(ContainsDirectory("c:faq"));
}

TEST(TextRoutines, CharacterClasses) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    // Besides A-Z and a-z, bytes 129 to 254 count as letters.
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 129 && c <= 254);
    const bool digit = c >= '0' && c <= '9';
    EXPECT_EQ(IsAlpha(ch), letter) << c;
    EXPECT_EQ(IsDigit(ch), digit) << c;
    EXPECT_EQ(IsAlphaNumeric(ch), letter || digit) << c;
  }
}

TEST(PathRoutines, ListFilesMatchesTheMask) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/vellum-listfiles-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  for (const char* name : {"faq.dat", "FAQ2.DAT", "faq.idx", "notes.dat.bak", "dat", "a.b"})
    std::ofstream(dir / name) << "x";
  fs::create_directory(dir / "sub.dat");  // a directory is not a file

  std::vector<std::string> list = {"stale"};
  // ListFiles replaces the list's contents and returns only regular files, sorted by byte value,
  // so uppercase comes first. Names match the mask ignoring case, and "*.*" also matches a name
  // without a dot. A missing directory gives an empty list.
  ListFiles(list, dir.string() + "/*.dat");
  EXPECT_EQ(list, (std::vector<std::string>{"FAQ2.DAT", "faq.dat"}));
  ListFiles(list, dir.string() + "/faq.???");
  EXPECT_EQ(list, (std::vector<std::string>{"faq.dat", "faq.idx"}));
  ListFiles(list, dir.string() + "/*.*");
  EXPECT_EQ(list.size(), 6u);
  ListFiles(list, dir.string() + "/*a*t*");
  EXPECT_EQ(list, (std::vector<std::string>{"FAQ2.DAT", "dat", "faq.dat", "notes.dat.bak"}));
  ListFiles(list, dir.string() + "/none/*.dat");
  EXPECT_TRUE(list.empty());

  fs::remove_all(dir);
}
