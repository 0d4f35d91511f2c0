/*
 * Tests how engine failures reach the component layer as EVellumEngineError: real table failures
 * (duplicate keys, refused index definitions), Check and RaiseError on given codes, a failure
 * inside file handling, copies of the exception, reinstalling the raise handler, and plain
 * database errors and resource strings. TableErrors builds its table in a scratch directory, while
 * ComponentErrors starts the engine before each test and ends it after. Each expected message is
 * "Vellum Engine Error # " and the code, then the engine's text naming the file.
 */
#include "access/errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <set>

#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/filehandler.h"
#include "engine/base/session.h"
#include "engine/index/indexfile.h"
#include "tests/datafile/datafile_fixture.h"

using namespace Dbcomps;

namespace {

class ComponentErrors : public ::testing::Test {
 protected:
  void SetUp() override { Dbbase::InitializeVellum(); }
  void TearDown() override { Dbbase::ExitVellum(); }
};

// Failures of a real table in a scratch directory.
class TableErrors : public dftest::DataFileTest {
 protected:
  // ID (integer, primary index) and Name (string 20, unique index ByName).
  dftest::TTableShape NamedShape() {
    dftest::TTableShape shape = SimpleShape();
    // A unique index over field 2 (Name), so a second record with the same name fails in ByName
    // rather than in the primary index.
    shape.keys.push_back(dftest::Key("ByName", {2}, true));
    return shape;
  }
  std::unique_ptr<Dbdata::TDataFile> OpenNamed() {
    dftest::TTableShape shape = NamedShape();
    Create("t", shape);
    auto t = Table("t");
    t->Open();
    return t;
  }
  // Builds a blank record of the table's logical size, puts the ID as little-endian i32 into field
  // 1 and the name into field 2, then appends it. Field numbers start at 1.
  static void Append(Dbdata::TDataFile& t, std::int32_t id, const char* name) {
    std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
    t.InitRecord(b.data());
    std::uint8_t v[4];
    Dbbase::PutI32(v, id);
    t.PutField(false, 1, b.data(), v);
    t.PutField(false, 2, b.data(), name);
    t.AppendRecord(b.data());
  }
};

}  // namespace

// No test calls InstallComponentErrors before this one: linking the layer is
// enough for engine failures to become EVellumEngineError.
TEST_F(TableErrors, EngineRaiseSurfacesAsVellumEngineError) {
  auto t = OpenNamed();
  Append(*t, 1, "a");
  // Built before the failing call, because the text names the index file by its full scratch path.
  const std::string text = "Duplicate key found in index Primary of data file " + Path("t.idx");
  try {
    Append(*t, 1, "b");
    // Reached only if the duplicate ID raised nothing.
    FAIL();
  } catch (const EVellumEngineError& e) {
    EXPECT_EQ(e.Message(), "Vellum Engine Error # 9729 " + text);
    ASSERT_EQ(e.ErrorCount(), 1);
    EXPECT_EQ(e.Errors(0).ErrorCode(), 9729);
    EXPECT_EQ(e.Errors(0).Message(), text);
    // It is a database error of the framework.
    EXPECT_NE(dynamic_cast<const Dbfw::EDatabaseError*>(&e), nullptr);
  }
}

// Errors about indexes and their keys name the index file, whether the
// index file or the data file's own checks find them; the primary index is
// called "Primary".
TEST_F(TableErrors, IndexErrorsNameTheIndexFile) {
  // Gives "no error" when f raises nothing, so a missing failure shows as a text mismatch. Other
  // exception types pass through.
  auto messageOf = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const EVellumEngineError& e) {
      return e.Message();
    }
    return "no error";
  };
  auto t = OpenNamed();
  Append(*t, 1, "a");
  const std::string idx = Path("t.idx");
  EXPECT_EQ(messageOf([&] { Append(*t, 2, "a"); }),
            "Vellum Engine Error # 9729 Duplicate key found in index ByName of data file " + idx);
  EXPECT_EQ(messageOf([&] {
              // Selecting ByName first makes the removal, and so the error, name that index rather
              // than Primary.
              t->IndexFile().SetKeyName("ByName");
              const std::vector<std::uint8_t> absent(t->IndexFile().GetKeySize(), 0);
              t->IndexFile().RemoveIndexKey(absent.data());
            }),
            "Vellum Engine Error # 8708 Key not found in index ByName of data file " + idx);
  // Closed before the cases, which create a separate file "bad" and expect the creation itself to
  // fail.
  t->Close();

  // Refused when the table is created.
  struct TCase {
    const char* what;
    std::function<void(dftest::TTableShape&)> change;
    std::string expected;
  };
  const std::string bad = Path("bad.idx");
  const TCase cases[] = {
      {"name with a digit first", [](dftest::TTableShape& s) { s.keys.push_back(dftest::Key("9x", {2})); },
       "Vellum Engine Error # 10022 Invalid secondary index name 9x specified for data file " + bad},
      {"name of another index in other case",
       [](dftest::TTableShape& s) { s.keys.push_back(dftest::Key("BYNAME", {1})); },
       "Vellum Engine Error # 10027 The secondary index BYNAME already exists for data file " + bad},
      {"BLOB field in the primary index",
       [](dftest::TTableShape& s) {
         s.fields.push_back(dftest::Field("Memo", Dbbase::dtBlob));
         // Field 3 is the Memo just appended (after ID and Name); it replaces the primary key's
         // field list.
         s.keys[0] = dftest::Key("", {3}, true);
       },
       "Vellum Engine Error # 12292 Invalid field type specified for index Primary in data file " + bad},
      {"BLOB field in a secondary index",
       [](dftest::TTableShape& s) {
         s.fields.push_back(dftest::Field("Memo", Dbbase::dtBlob));
         s.keys.push_back(dftest::Key("ByMemo", {3}));
       },
       "Vellum Engine Error # 12292 Invalid field type specified for index ByMemo in data file " + bad},
  };
  for (const TCase& c : cases) {
    // A fresh shape for each case, so one case's change never carries into the next.
    dftest::TTableShape shape = NamedShape();
    c.change(shape);
    EXPECT_EQ(messageOf([&] { Create("bad", shape); }), c.expected) << c.what;
  }
}

TEST_F(ComponentErrors, CheckRaisesForEveryNonZeroResult) {
  // A zero result returns without raising.
  Check(0);
  // Sets the context that the message text names as the data file.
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
    // An index past ErrorCount raises rather than giving an entry.
    EXPECT_THROW(e.Errors(1), std::out_of_range);
  }
}

TEST_F(ComponentErrors, LongEngineTextIsCutBeforeThePrefix) {
  std::string file(200, 'f');
  try {
    Dbbase::RaiseError(8961, file);
    FAIL();
  } catch (const EVellumEngineError& e) {
    // The engine text is cut to 127 characters before the prefix is added. Here 40 characters of
    // text plus a 200-character name make 240, so 87 of the f's remain, while the full message is
    // longer than 127.
    std::string text = ("Header information corrupt in data file " + file).substr(0, 127);
    EXPECT_EQ(e.Errors(0).Message(), text);
    EXPECT_EQ(e.Message(), "Vellum Engine Error # 8961 " + text);
  }
}

TEST_F(ComponentErrors, FailureDeepInTheEngineReachesTheComponentLayer) {
  // mkdtemp makes a new empty directory, so absent.dat cannot exist there.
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
  // A generic catch still leaves the number and context readable afterwards: the second failed
  // open sets them again.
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
  // exception_ptr keeps the exception alive past its catch block so it can be rethrown and copied.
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
    // Starts from another code so the assignment must replace its entries, not add to them.
    EVellumEngineError assigned(8705);
    assigned = e;
    for (const EVellumEngineError* x : {&copy, &assigned}) {
      ASSERT_EQ(x->ErrorCount(), 1);
      // Each copy owns separate entry objects with the same content.
      EXPECT_NE(&x->Errors(0), &e.Errors(0));
      EXPECT_EQ(x->Errors(0).ErrorCode(), 10031);
      EXPECT_EQ(x->Message(), e.Message());
    }
  }
}

TEST_F(ComponentErrors, InstallingAgainAfterAResetRestoresTheHandler) {
  // With no handler, RaiseError throws the engine's plain EEngineError.
  Dbbase::SetRaiseHandler(nullptr);
  EXPECT_THROW(Dbbase::RaiseError(8710, "t.dat"), Dbbase::EEngineError);
  InstallComponentErrors();
  // A second install is harmless.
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
      // An empty name selects the unformatted DatabaseError. "odd%s" shows the name is inserted as
      // text, not taken as a format.
      if (*c.name)
        DatabaseErrorFmt(c.res, c.name);
      else
        DatabaseError(c.res);
      FAIL();
    } catch (const Dbfw::EDatabaseError& e) {
      EXPECT_EQ(e.Message(), c.expected);
      // Layer checks raise plain EDatabaseError, not the engine subclass.
      EXPECT_EQ(dynamic_cast<const EVellumEngineError*>(&e), nullptr);
    }
  }
}

TEST(ComponentLayerChecks, ResourceStringsByNumber) {
  EXPECT_EQ(LoadStr(65489), "Missing table name.");
  EXPECT_EQ(LoadStr(65532), "Error creating table handle.");
  // Numbers without a string give "".
  EXPECT_EQ(LoadStr(65518), "");
  EXPECT_EQ(LoadStr(1), "");
  std::set<int> numbers;
  int previous = 0;
  // The list must be in strictly rising order of number, and starting previous at 0 also requires
  // each number to be positive.
  for (const auto& s : ResourceStrings()) {
    EXPECT_GT(s.Number, previous) << s.Name;
    previous = s.Number;
    numbers.insert(s.Number);
  }
  EXPECT_EQ(numbers.size(), 36u);
}
