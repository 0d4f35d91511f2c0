/*
 * Checks that FormatName puts the name in place of each %s marker while leaving other percent
 * sequences as they are, and that the database error helpers throw an EDatabaseError carrying the
 * message.
 */
#include "framework/exceptions.h"

#include <gtest/gtest.h>

using namespace Dbfw;

TEST(DatabaseErrors, FormatPutsTheNameInPlaceOfEachMarker) {
  struct Case {
    const char* format;
    const char* name;
    const char* expected;
  };
  // The cases cover a name that itself holds %s, which is not expanded again, and two markers in
  // one format. They also cover a doubled percent becoming one, a trailing lone percent, %d kept
  // verbatim and a format with no marker.
  const Case cases[] = {
      {"Database name %s already exists.", "DB1", "Database name DB1 already exists."},
      {"Database name %s already exists.", "odd%sname", "Database name odd%sname already exists."},
      {"%s and %s", "x", "x and x"},
      {"100%% of %s", "n", "100% of n"},
      {"ends with %", "n", "ends with %"},
      {"%d stays", "n", "%d stays"},
      {"Missing table name.", "ignored", "Missing table name."},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatName(c.format, c.name), c.expected) << c.format;
}

TEST(DatabaseErrors, RaiseADatabaseErrorWithTheMessage) {
  try {
    DatabaseErrorFmt("Session name %s is not valid.", "S1");
    // Reached only if DatabaseErrorFmt returns instead of throwing.
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Session name S1 is not valid.");
    EXPECT_STREQ(e.what(), "Session name S1 is not valid.");
  }
  EXPECT_THROW(DatabaseError("plain"), Exception);
  try {
    DatabaseError("plain");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "plain");
  }
}
