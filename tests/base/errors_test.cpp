/*
 * Checks engine errors raised through RaiseError. It covers how messages are composed from a table
 * plus the file, field and index contexts, and how those contexts and the last error number
 * persist. It also covers the 127-character message limit, an installed raise handler, the mapping
 * of operating-system errors to engine codes, and the refusal of session calls before the engine
 * starts. Fixture tests initialize the engine first and exit it afterwards.
 */
#include "engine/base/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "engine/base/session.h"

using namespace Dbbase;

namespace {

class EngineErrors : public ::testing::Test {
 protected:
  void SetUp() override { InitializeVellum(); }
  void TearDown() override { ExitVellum(); }
};

// Returns the code carried by the thrown EEngineError, or 0 if RaiseError returned without
// throwing, which makes the callers' equality checks fail.
TErrorCode RaiseAndCatch(TErrorCode n, std::string_view file = {}, std::string_view field = {},
                         std::string_view index = {}, std::string_view msg = {}) {
  try {
    RaiseError(n, file, field, index, msg);
  } catch (const EEngineError& e) {
    return e.ErrorCode();
  }
  return 0;
}

}  // namespace

TEST_F(EngineErrors, ComposesMessagesFromTableAndContexts) {
  struct Case {
    TErrorCode number;
    const char* file;
    const char* field;
    const char* index;
    const char* msg;
    const char* expected;
  };
  // Each raise stores its contexts, and GetErrorString then composes the message for that number.
  // An empty file name still leaves the trailing space, and the SQL code uses only the message
  // text.
  const Case cases[] = {
      {9729, "/data/x.idx", "", "Primary", "", "Duplicate key found in index Primary of data file /data/x.idx"},
      {1, "/data/a.dat", "", "", "", "Unknown error occurred with data file /data/a.dat"},
      {1, "", "", "", "", "Unknown error occurred with data file "},
      {9730, "f.dat", "Price", "", "",
       "The value for the field Price in data file f.dat is below the minimum allowable value"},
      {10023, "f.dat", "7", "ByName", "", "Invalid field number 7 specified in index ByName for data file f.dat"},
      {11949, "ignored", "", "", "bad token", "SQL - bad token"},
      {11016, "f.dat", "", "", "",
       "There is insufficient operating system memory available for the current operation"},
      {8706, "/d/quillmere.dat", "", "", "", "End of file encountered in data file /d/quillmere.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(RaiseAndCatch(c.number, c.file, c.field, c.index, c.msg), c.number);
    EXPECT_EQ(GetErrorString(c.number), c.expected);
  }
}

// A 200-character file name pushes the message over the limit, so the string is cut to 127
// characters. The buffer form needs 128 bytes to hold the terminating zero at index 127.
TEST_F(EngineErrors, LongMessagesAreCutAt127) {
  std::string file(200, 'f');
  RaiseAndCatch(8961, file);
  std::string s = GetErrorString(8961);
  ASSERT_EQ(s.size(), 127u);
  EXPECT_EQ(s, ("Header information corrupt in data file " + file).substr(0, 127));
  char buf[128];
  std::memset(buf, 'x', sizeof buf);
  GetErrorString(8961, buf);
  EXPECT_EQ(buf[127], '\0');
  EXPECT_EQ(std::string(buf), s);
}

TEST_F(EngineErrors, ContextsAndLastNumberSurviveUntilNextError) {
  RaiseAndCatch(9729, "/data/x.idx", "Name", "Primary");
  EXPECT_EQ(GetLastErrorNumber(), 9729);
  // Slot 0 holds the field, 1 the file and 2 the index; any other slot, negative included, reads
  // as empty.
  EXPECT_EQ(GetErrorContext(0), "Name");
  EXPECT_EQ(GetErrorContext(1), "/data/x.idx");
  EXPECT_EQ(GetErrorContext(2), "Primary");
  EXPECT_EQ(GetErrorContext(3), "");
  EXPECT_EQ(GetErrorContext(-1), "");
  // A raise clears the contexts it does not set.
  RaiseAndCatch(8710, "/data/y.dat");
  EXPECT_EQ(GetErrorContext(0), "");
  EXPECT_EQ(GetErrorContext(2), "");
  // Clearing the contexts also resets the last error number to 0.
  ClearErrorContexts();
  EXPECT_EQ(GetLastErrorNumber(), 0);
}

TEST_F(EngineErrors, ContextsAreCutToShortStrings) {
  RaiseAndCatch(8710, std::string(300, 'a'));
  // The 300-character name is kept as its first 255 characters.
  EXPECT_EQ(GetErrorContext(1).size(), 255u);
}

TEST_F(EngineErrors, NotInitializedTouchesNoSessionState) {
  RaiseAndCatch(8710, "/keep.dat");
  // Raising the not-initialized code must leave the previous error's number and contexts in place.
  EXPECT_EQ(RaiseAndCatch(VE_ENGINENOTINIT, "other"), VE_ENGINENOTINIT);
  EXPECT_EQ(GetLastErrorNumber(), 8710);
  EXPECT_EQ(GetErrorContext(1), "/keep.dat");
  EXPECT_EQ(GetErrorString(VE_ENGINENOTINIT), "Vellum engine not initialized");
}

namespace {
struct TestRaise {
  TErrorCode n;
};
// Throws its own type, so catching TestRaise proves the installed handler ran instead of an
// EEngineError being thrown.
void ThrowingHandler(TErrorCode n) { throw TestRaise{n}; }
}  // namespace

TEST_F(EngineErrors, RaiseEndsInTheInstalledHandler) {
  SetRaiseHandler(&ThrowingHandler);
  try {
    RaiseError(8708, "t.dat", "", "ByName");
    FAIL();
  } catch (const TestRaise& r) {
    EXPECT_EQ(r.n, 8708);
    // The message is composed before the handler is called.
    EXPECT_EQ(GetErrorString(8708), "Key not found in index ByName of data file t.dat");
  }
  SetRaiseHandler(nullptr);
}

TEST(EngineErrorMapping, OperatingSystemErrors) {
  struct Case {
    int err;
    TErrorCode expected;
  };
  const Case cases[] = {
      {ENOENT, 11010}, {ENOTDIR, 11010}, {ENAMETOOLONG, 11010}, {EMFILE, 11012}, {ENFILE, 11012},
      {EACCES, 11013}, {EPERM, 11013},   {EROFS, 11013},        {EBADF, 11014},  {ENOMEM, 11016},
      {EXDEV, 11025},  {EIO, 11047},     {ENOSPC, 11047},
  };
  // errno values first become OS error codes, then engine codes; several share one engine code,
  // e.g. ENOENT, ENOTDIR and ENAMETOOLONG all give 11010.
  for (const auto& c : cases) EXPECT_EQ(DataErrorFromOSError(OSErrorFromErrno(c.err)), c.expected) << c.err;
  EXPECT_EQ(DataErrorFromOSError(OSE_SHARING_VIOLATION), 11013);
  EXPECT_EQ(DataErrorFromOSError(OSE_NETWORK_ACCESS_DENIED), 11013);
  EXPECT_EQ(DataErrorFromOSError(OSE_INVALID_DRIVE), 11023);
}

TEST(EngineNotStarted, CallsNeedingTheSessionRaise10758) {
  // A plain TEST has no fixture, so the engine must not be running; this also fails if an earlier
  // test left it initialized.
  ASSERT_FALSE(VellumInitialized());
  try {
    GetCurrentFileSession();
    FAIL();
  } catch (const EEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), VE_ENGINENOTINIT);
    EXPECT_STREQ(e.what(), "Vellum engine not initialized");
  }
  EXPECT_THROW(GetPrivateDirectory(), EEngineError);
  EXPECT_THROW(SetPrivateDirectory("/tmp"), EEngineError);
  EXPECT_FALSE(VellumInitialized());
  EXPECT_EQ(CurrentFileSessionOrNull(), nullptr);
}
