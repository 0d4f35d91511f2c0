// Field objects over the table component: definitions from the data file,
// values of every type written and read back through a post and a reopen,
// nulls, BLOB streams, the editing cycle and its errors, and the record
// lock an edit holds against a second handle on the table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "access/errors.h"
#include "access/session.h"
#include "access/table.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "framework/dbconsts.h"
#include "framework/fields.h"
#include "tests/datafile/datafile_fixture.h"
#include "tests/support/access_fixture.h"

using namespace Dbcomps;
using namespace Dbfw;

namespace {

using testsupport::MessageOf;


class FieldsTest : public testsupport::TAccessTest {
 protected:
  FieldsTest() : TAccessTest("vellum-fields") {}
  void SetUp() override {
    TAccessTest::SetUp();
    CreateAllTypes();
  }

  // One field of every type the engine keeps, and a second field named S.
  void CreateAllTypes() {
    if (!Dbbase::VellumInitialized()) Dbbase::InitializeVellum();
    using dftest::Field;
    using namespace Dbbase;
    std::vector<TFieldDefinition> f = {
        Field("Auto", dtInteger),  Field("S", dtString, 10), Field("Sm", dtSmallInt), Field("I", dtInteger),
        Field("W", dtWord),        Field("F", dtFloat),      Field("M", dtFloat),     Field("B", dtBCD),
        Field("Bo", dtBoolean),    Field("D", dtDate),       Field("T", dtTime),      Field("DT", dtDateTime),
        Field("By", dtBytes, 4),   Field("VB", dtVarBytes, 6), Field("Memo", dtBlob), Field("Bin", dtBlob),
        Field("Z", dtString, 5),
    };
    f[0].SubType = stAutoInc;
    f[6].SubType = stMoney;
    f[7].Decimals = 2;
    f[14].SubType = stMemo;
    f[15].SubType = stBinary;
    dftest::Number(f);
    std::vector<Dbindx::TKeyDefinition> keys = {dftest::Key("", {1}, true)};
    Dbdata::TDataFile t;
    t.SetFileName(Path());
    t.SetExclusive(true);
    t.CreateDataFile(0, 0, 0, 0, false, "", "", 512, static_cast<std::uint16_t>(f.size()), f.data(), 0, keys.data(),
                     false);
    t.Close();
    // The engine refuses two fields of one name when it creates a table;
    // a file written elsewhere may still hold them: the last field's name
    // (a short string at offset 2 of its definition) becomes "S".
    std::fstream file(Path() + ".dat", std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t at = bytes.rfind(std::string("\x01Z\0", 3));
    ASSERT_NE(at, std::string::npos);
    file.seekp(static_cast<std::streamoff>(at + 1));
    file.put('S');
  }

  std::string Path() const { return dir_ + "/all"; }

  std::unique_ptr<TVellumTable> Open(std::uint8_t retries = 0) {
    auto t = std::make_unique<TVellumTable>();
    t->SetTableName(Path());
    t->SetLockRetryCount(retries);
    t->SetLockWaitTime(1);
    t->Open();
    return t;
  }

};

TEST_F(FieldsTest, DefinitionsAndDefaultFieldsFollowTheDataFile) {
  auto t = Open();
  const TFieldDefs& defs = t->FieldDefs();
  ASSERT_EQ(defs.Count(), 17);
  struct Case {
    const char* name;
    TFieldType type;
    int size;
  };
  const Case cases[] = {
      {"Auto", ftAutoInc, 0}, {"S", ftString, 10}, {"Sm", ftSmallint, 0}, {"I", ftInteger, 0},
      {"W", ftWord, 0},       {"F", ftFloat, 0},   {"M", ftCurrency, 0},  {"B", ftBCD, 2},
      {"Bo", ftBoolean, 0},   {"D", ftDate, 0},    {"T", ftTime, 0},      {"DT", ftDateTime, 0},
      {"By", ftBytes, 4},     {"VB", ftVarBytes, 6}, {"Memo", ftMemo, 0}, {"Bin", ftBlob, 0},
      {"S_1", ftString, 5},
  };
  for (int i = 0; i < 17; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(defs.Items(i).Name, cases[i].name);
    EXPECT_EQ(defs.Items(i).DataType, cases[i].type);
    EXPECT_EQ(defs.Items(i).Size, cases[i].size);
    EXPECT_EQ(defs.Items(i).FieldNo, i + 1);
    TField* f = t->FieldByName(cases[i].name);
    EXPECT_EQ(f->DataType(), cases[i].type);
    EXPECT_EQ(f->FieldNo(), i + 1);
  }
  EXPECT_EQ(defs.Items(7).Precision, 20);
  EXPECT_TRUE(t->DefaultFields());
  EXPECT_EQ(t->FieldByName("memo"), t->FieldByName("Memo"));
  EXPECT_EQ(MessageOf([&] { t->FieldByName("Nope"); }), "Field 'Nope' not found");
  t->Close();
  EXPECT_EQ(t->FieldCount(), 0);
}

// Each value is written as text, posted, and read back after a reopen in
// its own form and as text in the user's formats (en_US).
TEST_F(FieldsTest, EveryTypeKeepsItsValueThroughPostAndReopen) {
  struct Case {
    const char* field;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"S", "hello", "hello"},        {"S", "a longer text than ten", "a longer t"},
      {"Sm", "-32768", "-32768"},     {"I", "2147483647", "2147483647"},
      {"W", "65535", "65535"},        {"F", "1.5", "1.5"},
      {"M", "12.25", "12.25"},        {"B", "12.34", "12.34"},
      {"Bo", "true", "True"},         {"D", "3/4/2021", "3/4/2021"},
      {"T", "13:45:10", "1:45:10 PM"}, {"DT", "3/4/2021 13:45:10", "3/4/2021 1:45:10 PM"},
      {"By", "ab", ""},               {"VB", "xyz", "xyz"},
      {"S_1", "five5", "five5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    {
      auto t = Open();
      t->Append();
      t->FieldByName(c.field)->SetAsString(c.in);
      t->Post();
    }
    auto t = Open();
    t->Last();
    TField* f = t->FieldByName(c.field);
    EXPECT_FALSE(f->IsNull());
    const std::string name = c.field;
    EXPECT_EQ(f->AsString(), name == "By" ? std::string("ab\0\0", 4) : std::string(c.out));
    if (name == "B") {
      EXPECT_EQ(dynamic_cast<TBCDField*>(f)->AsCurrency(), 123400);
    }
    if (name == "M") {
      EXPECT_EQ(f->DisplayText(), "12.25");
    }
    if (name == "By") {
      EXPECT_EQ(f->DisplayText(), "61620000");
    }
  }
  auto t = Open();
  t->Last();
  t->Edit();
  t->FieldByName("I")->SetAsInteger(-7);
  t->FieldByName("F")->SetAsFloat(0.25);
  t->FieldByName("Bo")->SetAsBoolean(false);
  t->FieldByName("D")->SetAsDateTime(2.75);  // 1 January 1900, time dropped
  t->FieldByName("DT")->SetAsDateTime(2.75);
  t->Post();
  EXPECT_EQ(t->FieldByName("I")->AsInteger(), -7);
  EXPECT_EQ(t->FieldByName("I")->AsFloat(), -7.0);
  EXPECT_EQ(t->FieldByName("F")->AsFloat(), 0.25);
  EXPECT_FALSE(t->FieldByName("Bo")->AsBoolean());
  EXPECT_EQ(t->FieldByName("D")->AsDateTime(), 2.0);
  EXPECT_EQ(t->FieldByName("DT")->AsDateTime(), 2.75);
  EXPECT_EQ(t->FieldByName("D")->AsString(), "1/1/1900");
  EXPECT_GT(t->FieldByName("Auto")->AsInteger(), 0);
}

TEST_F(FieldsTest, NewRecordsAreNullAndClearMakesAFieldNullAgain) {
  auto t = Open();
  t->Append();
  for (int i = 1; i < t->FieldCount(); ++i) {
    SCOPED_TRACE(t->Fields(i)->FieldName());
    EXPECT_TRUE(t->Fields(i)->IsNull());
    EXPECT_EQ(t->Fields(i)->AsString(), "");
  }
  EXPECT_EQ(t->FieldByName("I")->AsInteger(), 0);
  t->FieldByName("I")->SetAsInteger(5);
  t->FieldByName("S")->SetAsString("x");
  t->Post();
  t->Edit();
  t->FieldByName("I")->Clear();
  t->FieldByName("S")->SetAsString("");
  t->Post();
  EXPECT_TRUE(t->FieldByName("I")->IsNull());
  EXPECT_TRUE(t->FieldByName("S")->IsNull());
}

TEST_F(FieldsTest, WritesOutsideAnEditAndBadValuesAreRefused) {
  auto t = Open();
  t->Append();
  t->FieldByName("I")->SetAsInteger(1);
  t->Post();
  struct Case {
    std::function<void()> act;
    std::string message;
  };
  const Case browse[] = {
      {[&] { t->FieldByName("I")->SetAsInteger(2); }, "Dataset not in edit or insert mode"},
      {[&] { t->FieldByName("Memo")->SetAsString("x"); }, "Dataset not in edit or insert mode"},
      {[&] { t->Post(); }, ""},
  };
  for (const Case& c : browse) EXPECT_EQ(MessageOf(c.act), c.message);
  t->Edit();
  const Case editing[] = {
      {[&] { t->FieldByName("Auto")->SetAsInteger(9); }, "Field 'Auto' cannot be modified"},
      {[&] { t->FieldByName("Sm")->SetAsInteger(40000); }, "40000 is not a valid value for field 'Sm'"},
      {[&] { t->FieldByName("W")->SetAsString("-1"); }, "-1 is not a valid value for field 'W'"},
      {[&] { t->FieldByName("I")->SetAsString("12x"); }, "'12x' is not a valid integer value"},
      {[&] { t->FieldByName("D")->SetAsString("31/31/2020"); }, "'31/31/2020' is not a valid date"},
      {[&] { t->FieldByName("Bo")->SetAsString("maybe"); }, "'maybe' is not a valid boolean value"},
      {[&] { t->FieldByName("S")->AsFloat(); }, ""},
      {[&] { t->FieldByName("Bo")->AsDateTime(); }, "Cannot access field 'Bo' as type DateTime"},
  };
  for (const Case& c : editing) EXPECT_EQ(MessageOf(c.act), c.message);
  EXPECT_EQ(t->FieldByName("I")->AsInteger(), 1);
  t->Cancel();
}

TEST_F(FieldsTest, PersistentFieldsAreCheckedAgainstTheDefinitionsWhenTheTableOpens) {
  struct Case {
    std::function<std::unique_ptr<TField>()> make;
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {[] { return std::make_unique<TStringField>(nullptr, 10); }, "S", ""},
      {[] { return std::make_unique<TStringField>(nullptr, 11); }, "S",
       "Size mismatch for field 'S', expecting: 11 actual: 10"},
      {[] { return std::make_unique<TIntegerField>(); }, "D", "Type mismatch for field 'D', expecting: Integer actual: Date"},
      {[] { return std::make_unique<TBlobField>(); }, "Memo", "Type mismatch for field 'Memo', expecting: Blob actual: Memo"},
      {[] { return std::make_unique<TMemoField>(); }, "Missing", "Field 'Missing' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVellumTable t;
    t.SetTableName(Path());
    std::unique_ptr<TField> f = c.make();
    f->SetFieldName(c.name);
    f->SetDataSet(&t);
    EXPECT_EQ(MessageOf([&] { t.Open(); }), c.message);
    EXPECT_EQ(t.Active(), c.message.empty());
    if (c.message.empty()) {
      EXPECT_EQ(t.FieldCount(), 1);
      EXPECT_FALSE(t.DefaultFields());
      EXPECT_EQ(MessageOf([&] { f->SetFieldName("x"); }), "Cannot perform this operation on an open dataset");
    }
    t.Close();
    EXPECT_EQ(f->FieldNo(), 0);
  }
  // A field destroyed before its table leaves the table's list.
  TVellumTable t;
  t.SetTableName(Path());
  { TStringField f(nullptr, 10); f.SetFieldName("S"); f.SetDataSet(&t); }
  EXPECT_EQ(t.FieldCount(), 0);
}

TEST_F(FieldsTest, BlobStreamsReadWriteTruncateAndACancelKeepsTheStoredValue) {
  auto t = Open();
  t->Append();
  t->Post();
  TField* memo = t->FieldByName("Memo");
  EXPECT_EQ(memo->AsString(), "");
  EXPECT_EQ(memo->DisplayText(), "(memo)");
  {
    auto s = t->CreateBlobStream(memo, bmRead);
    char c;
    EXPECT_EQ(s->Read(&c, 1), 0);
  }
  t->Edit();
  {
    auto s = t->CreateBlobStream(memo, bmWrite);
    EXPECT_EQ(s->Write("first line\r\nsecond", 18), 18);
    EXPECT_EQ(s->Size(), 18);
  }
  EXPECT_EQ(memo->AsString(), "first line\r\nsecond");
  t->Post();
  EXPECT_EQ(memo->AsString(), "first line\r\nsecond");
  EXPECT_EQ(memo->DisplayText(), "(MEMO)");
  {
    auto s = t->CreateBlobStream(memo, bmRead);
    char buf[8] = {};
    EXPECT_EQ(s->Seek(6, soBeginning), 6);
    EXPECT_EQ(s->Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "line");
    EXPECT_EQ(s->Seek(0, soEnd), 18);
    EXPECT_EQ(s->Read(buf, 4), 0);
    EXPECT_EQ(s->Seek(100, soBeginning), 100);
    EXPECT_EQ(s->Read(buf, 4), 0);
  }
  // Written and truncated, then cancelled: the stored value stays.
  t->Edit();
  memo->SetAsString("replaced");
  {
    auto s = t->CreateBlobStream(memo, bmReadWrite);
    s->Seek(3, soBeginning);
    s->Truncate();
  }
  EXPECT_EQ(memo->AsString(), "rep");
  t->Cancel();
  EXPECT_EQ(memo->AsString(), "first line\r\nsecond");
  t->Close();
  t = Open();
  EXPECT_EQ(t->FieldByName("Memo")->AsString(), "first line\r\nsecond");
  // Posting frees the data file's BLOB buffers: many posts in a row never
  // run out of them.
  memo = t->FieldByName("Memo");  // default fields are made afresh on open
  for (int i = 0; i < 300; ++i) {
    t->Edit();
    memo->SetAsString("note " + std::to_string(i));
    t->Post();
  }
  EXPECT_EQ(memo->AsString(), "note 299");
  // Binary values keep every byte.
  t->Edit();
  const std::string bytes("\0\1\2\xff", 4);
  t->FieldByName("Bin")->SetAsString(bytes);
  t->Post();
  EXPECT_EQ(t->FieldByName("Bin")->AsString(), bytes);
  EXPECT_EQ(t->FieldByName("Bin")->DisplayText(), "(BLOB)");
}

TEST_F(FieldsTest, TheEditingCycleMovesThroughItsStatesAndPositions) {
  auto t = Open();
  EXPECT_TRUE(t->IsEmpty());
  // Edit on an empty table inserts.
  t->Edit();
  EXPECT_EQ(t->State(), dsInsert);
  t->FieldByName("S")->SetAsString("one");
  t->Post();
  EXPECT_EQ(t->State(), dsBrowse);
  t->Append();
  t->FieldByName("S")->SetAsString("three");
  t->Post();
  EXPECT_EQ(t->FieldByName("S")->AsString(), "three");
  // Insert, then cancel: nothing added, the record stays where it was.
  t->First();
  t->Insert();
  EXPECT_EQ(t->State(), dsInsert);
  EXPECT_TRUE(t->FieldByName("S")->IsNull());
  t->Cancel();
  EXPECT_EQ(t->FieldByName("S")->AsString(), "one");
  EXPECT_EQ(t->GetPhysicalRecordCount(), 2);
  // Inserting goes by the index: Auto places the new record last.
  t->Insert();
  t->FieldByName("S")->SetAsString("two");
  t->Post();
  EXPECT_EQ(t->FieldByName("S")->AsString(), "two");
  std::vector<std::string> seen;
  for (t->First(); !t->Eof(); t->Next()) seen.push_back(t->FieldByName("S")->AsString());
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "three", "two"}));
  // An edit moved away from posts itself when modified.
  t->First();
  t->Edit();
  t->FieldByName("S")->SetAsString("ONE");
  t->Next();
  t->First();
  EXPECT_EQ(t->FieldByName("S")->AsString(), "ONE");
  // A cancelled append comes back to the last record.
  t->First();
  t->Append();
  t->Cancel();
  EXPECT_EQ(t->FieldByName("S")->AsString(), "two");
  // Delete: the next record becomes current; the last one deleted, the
  // one before it.
  t->First();
  t->Delete();
  EXPECT_EQ(t->FieldByName("S")->AsString(), "three");
  t->Last();
  t->Delete();
  EXPECT_EQ(t->FieldByName("S")->AsString(), "three");
  t->Edit();  // deleting the record being edited ends the edit
  t->FieldByName("Memo")->SetAsString("dropped");
  t->Delete();
  EXPECT_EQ(t->State(), dsBrowse);
  EXPECT_TRUE(t->IsEmpty());
  EXPECT_EQ(MessageOf([&] { t->Delete(); }), "Cannot perform this operation on an empty dataset");
  t->Close();
  EXPECT_EQ(MessageOf([&] { t->Edit(); }), "Cannot perform this operation on a closed dataset");
  t->SetReadOnly(true);
  t->Open();
  EXPECT_EQ(MessageOf([&] { t->Append(); }), "Cannot modify a read-only dataset");
}

// Two handles on one table compete like two programs.
TEST_F(FieldsTest, AnEditHoldsTheRecordLockUntilPostOrCancelAndADeletedRecordIsReported) {
  {
    auto t = Open();
    for (const char* s : {"a", "b"}) {
      t->Append();
      t->FieldByName("S")->SetAsString(s);
      t->Post();
    }
  }
  auto one = Open();
  auto two = Open();
  one->First();
  two->First();
  one->Edit();
  one->FieldByName("S")->SetAsString("a1");
  const std::string refused = MessageOf([&] { two->Edit(); });
  EXPECT_NE(refused.find("is in use by another user"), std::string::npos) << refused;
  EXPECT_EQ(two->State(), dsBrowse);
  one->Post();
  two->Edit();
  EXPECT_EQ(two->FieldByName("S")->AsString(), "a1");  // read afresh under the lock
  two->FieldByName("S")->SetAsString("a2");
  two->Post();
  // Cancel releases too; so does closing in the middle of an edit.
  one->Refresh();
  one->Edit();
  one->Cancel();
  two->Edit();
  two->Cancel();
  one->Edit();
  one->Close();
  two->Edit();
  two->Cancel();
  // The other program deleted the record: the edit is refused with 8710.
  one->Open();
  one->First();
  two->First();
  two->Delete();
  try {
    one->Edit();
    FAIL() << "edit of a deleted record";
  } catch (const EVellumEngineError& e) {
    EXPECT_EQ(e.Errors(0).ErrorCode(), 8710);
  }
  EXPECT_EQ(one->State(), dsBrowse);
  one->Refresh();
  EXPECT_EQ(one->FieldByName("S")->AsString(), "b");
  one->Edit();
  one->Post();
}

// A second program on the table: a child process with a table component of
// its own, carrying out one command at a time and answering with a number.
class TProgram {
 public:
  enum TCommand : std::int32_t { cEdit = 1, cPost, cCancel, cAppend, cCount, cTryEdit };

  explicit TProgram(const std::string& path) {
    if (::pipe(down_) != 0 || ::pipe(up_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down_[1]);
      ::close(up_[0]);
      ::_exit(Serve(path));
    }
    ::close(down_[0]);
    ::close(up_[1]);
  }
  ~TProgram() {
    ::close(down_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(up_[0]);
  }
  std::int32_t Run(TCommand command) {
    std::int32_t result = -1;
    const std::int32_t c = command;
    if (::write(down_[1], &c, sizeof c) != sizeof c || ::read(up_[0], &result, sizeof result) != sizeof result)
      return -1;
    return result;
  }

 private:
  int Serve(const std::string& path) {
    try {
      TVellumTable t;
      t.SetTableName(path);
      t.SetLockRetryCount(2);
      t.SetLockWaitTime(10);
      t.Open();
      std::int32_t c = 0;
      while (::read(down_[0], &c, sizeof c) == sizeof c) {
        std::int32_t result = 0;
        switch (c) {
          case cEdit:
            t.First();
            t.Edit();
            t.FieldByName("S")->SetAsString("by child");
            break;
          case cPost:
            t.Post();
            break;
          case cCancel:
            t.Cancel();
            break;
          case cAppend:
            t.Append();
            t.FieldByName("S")->SetAsString("child's");
            t.Post();
            break;
          case cCount:
            t.Refresh();
            for (t.First(); !t.Eof(); t.Next()) ++result;
            break;
          case cTryEdit:
            t.First();
            result = MessageOf([&] { t.Edit(); }).find("is in use by another user") != std::string::npos ? 1 : 0;
            if (t.State() == dsEdit) t.Cancel();
            break;
          default:
            return 2;
        }
        if (::write(up_[1], &result, sizeof result) != sizeof result) return 3;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      return 1;
    }
    return 0;
  }

  int down_[2], up_[2];
  pid_t pid_ = -1;
};

TEST_F(FieldsTest, TwoProgramsOnOneTableWaitForEachOthersEditsAndSeeEachOthersSubjects) {
  {
    auto t = Open();
    t->Append();
    t->FieldByName("S")->SetAsString("first");
    t->Post();
  }
  TProgram other(Path());
  auto t = Open(2);
  // The other program edits: this one's edit is refused after its retries.
  ASSERT_EQ(other.Run(TProgram::cEdit), 0);
  t->First();
  const std::string refused = MessageOf([&] { t->Edit(); });
  EXPECT_NE(refused.find("is in use by another user"), std::string::npos) << refused;
  EXPECT_EQ(t->State(), dsBrowse);
  // Once it posts, the edit goes through and starts from its value.
  ASSERT_EQ(other.Run(TProgram::cPost), 0);
  t->Edit();
  EXPECT_EQ(t->FieldByName("S")->AsString(), "by child");
  // And the other way round: this edit holds the lock until cancelled.
  EXPECT_EQ(other.Run(TProgram::cTryEdit), 1);
  t->Cancel();
  EXPECT_EQ(other.Run(TProgram::cTryEdit), 0);
  // Each sees the other's new subjects after a refresh.
  ASSERT_EQ(other.Run(TProgram::cAppend), 0);
  t->Append();
  t->FieldByName("S")->SetAsString("parent's");
  t->Post();
  EXPECT_EQ(other.Run(TProgram::cCount), 3);
  t->Refresh();
  std::vector<std::string> seen;
  for (t->First(); !t->Eof(); t->Next()) seen.push_back(t->FieldByName("S")->AsString());
  EXPECT_EQ(seen, (std::vector<std::string>{"by child", "child's", "parent's"}));
}

}  // namespace
