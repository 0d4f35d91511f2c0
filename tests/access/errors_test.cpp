#include "access/errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <set>

#include "engine/base/errors.h"
#include "engine/base/filehandler.h"
#include "engine/base/session.h"

using namespace Dbcomps;

namespace {

class ComponentErrors : public ::testing::Test {
 protected:
  void SetUp() override { Dbbase::InitializeVellum(); }
  void TearDown() override { Dbbase::ExitVellum(); }
};

}  // namespace

// No test calls InstallComponentErrors before this one: linking the layer is
// enough for engine failures to become EVellumEngineError.
TEST_F(ComponentErrors, EngineRaiseSurfacesAsVellumEngineError) {
  try {
    Dbbase::RaiseError(9729, "/data/x.idx", "", "Primary");
    FAIL();
  } catch (const EVellumEngineError& e) {
    EXPECT_EQ(e.Message(), "Vellum Engine Error # 9729 Duplicate key found in index Primary of data file /data/x.idx");
    ASSERT_EQ(e.ErrorCount(), 1);
    EXPECT_EQ(e.Errors(0).ErrorCode(), 9729);
    EXPECT_EQ(e.Errors(0).Message(), "Duplicate key found in index Primary of data file /data/x.idx");
    // It is a database error of the framework.
    EXPECT_NE(dynamic_cast<const Dbfw::EDatabaseError*>(&e), nullptr);
  }
}

TEST_F(ComponentErrors, CheckRaisesForEveryNonZeroResult) {
  Check(0);
  Dbbase::AssignErrorContexts(8706, "/data/quillmere.dat", "", "", "");
  try {
    Check(8706);
    FAIL();
  } catch (const EVellumEngineError& e) {
    EXPECT_EQ(e.Message(), "Vellum Engine Error # 8706 End of file encountered in data file /data/quillmere.dat");
    ASSERT_EQ(e.ErrorCount(), 1);
    EXPECT_EQ(e.Errors(0).ErrorCode(), 8706);
    EXPECT_EQ(e.Errors(0).Category(), 34);
    EXPECT_EQ(e.Errors(0).SubCode(), 2);
    EXPECT_THROW(e.Errors(1), std::out_of_range);
  }
}

TEST_F(ComponentErrors, LongEngineTextIsCutBeforeThePrefix) {
  std::string file(200, 'f');
  try {
    Dbbase::RaiseError(8961, file);
    FAIL();
  } catch (const EVellumEngineError& e) {
    std::string text = ("Header information corrupt in data file " + file).substr(0, 127);
    EXPECT_EQ(e.Errors(0).Message(), text);
    EXPECT_EQ(e.Message(), "Vellum Engine Error # 8961 " + text);
  }
}

TEST_F(ComponentErrors, FailureDeepInTheEngineReachesTheComponentLayer) {
  char tmpl[] = "/tmp/vellum-ce-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/absent.dat";
  Dbbase::TFileHandler h;
  h.SetFileName(path);
  try {
    h.OpenFile();
    FAIL();
  } catch (const EVellumEngineError& e) {
    EXPECT_EQ(e.Errors(0).ErrorCode(), 11010);
    EXPECT_EQ(e.Message(), "Vellum Engine Error # 11010 Invalid path or file name for data file " + path);
  }
  // Engine code catches its own failures generically and reads the number.
  bool caught = false;
  try {
    h.OpenFile();
  } catch (...) {
    caught = true;
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(Dbbase::GetLastErrorNumber(), 11010);
  EXPECT_EQ(Dbbase::GetErrorContext(1), path);
  ::rmdir(tmpl);
}

TEST_F(ComponentErrors, CopiesCarryTheirOwnEntries) {
  std::exception_ptr held;
  try {
    DbiError(10031);
  } catch (...) {
    held = std::current_exception();
  }
  try {
    std::rethrow_exception(held);
  } catch (const EVellumEngineError& e) {
    EVellumEngineError copy(e);
    EVellumEngineError assigned(8705);
    assigned = e;
    for (const EVellumEngineError* x : {&copy, &assigned}) {
      ASSERT_EQ(x->ErrorCount(), 1);
      EXPECT_NE(&x->Errors(0), &e.Errors(0));
      EXPECT_EQ(x->Errors(0).ErrorCode(), 10031);
      EXPECT_EQ(x->Message(), e.Message());
    }
  }
}

TEST_F(ComponentErrors, InstallingAgainAfterAResetRestoresTheHandler) {
  Dbbase::SetRaiseHandler(nullptr);
  EXPECT_THROW(Dbbase::RaiseError(8710, "t.dat"), Dbbase::EEngineError);
  InstallComponentErrors();
  InstallComponentErrors();
  EXPECT_THROW(Dbbase::RaiseError(8710, "t.dat"), EVellumEngineError);
}

TEST(ComponentLayerChecks, RaisePlainDatabaseErrors) {
  struct Case {
    const TResString& res;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {SNoTableName, "", "Missing table name."},
      {SDuplicateDatabaseName, "DB1", "Database name DB1 already exists."},
      {SBeginTransError, "Main", "Database Main already has an active transaction."},
      {SInvalidSessionName, "odd%s", "Session name odd%s is not valid."},
  };
  for (const auto& c : cases) {
    try {
      if (*c.name)
        DatabaseErrorFmt(c.res, c.name);
      else
        DatabaseError(c.res);
      FAIL();
    } catch (const Dbfw::EDatabaseError& e) {
      EXPECT_EQ(e.Message(), c.expected);
      EXPECT_EQ(dynamic_cast<const EVellumEngineError*>(&e), nullptr);
    }
  }
}

TEST(ComponentLayerChecks, ResourceStringsByNumber) {
  EXPECT_EQ(LoadStr(65489), "Missing table name.");
  EXPECT_EQ(LoadStr(65532), "Error creating table handle.");
  EXPECT_EQ(LoadStr(65518), "");
  EXPECT_EQ(LoadStr(1), "");
  std::set<int> numbers;
  int previous = 0;
  for (const auto& s : ResourceStrings()) {
    EXPECT_GT(s.Number, previous) << s.Name;
    previous = s.Number;
    numbers.insert(s.Number);
  }
  EXPECT_EQ(numbers.size(), 36u);
}
