// Field values beyond the plain read and write: old and new values,
// calculated and lookup fields in the calculated-field area, whole records
// added at once, BCD conversion through the data set, the type maps, and
// the code-page and locale text helpers of the layer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "access/errors.h"
#include "access/nativetext.h"
#include "access/session.h"
#include "access/table.h"
#include "access/typemaps.h"
#include "engine/base/endian.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "framework/dbconsts.h"
#include "framework/fields.h"
#include "tests/datafile/datafile_fixture.h"
#include "tests/support/access_fixture.h"
#include "tests/support/faq_table.h"

using namespace Dbcomps;
using namespace Dbfw;

namespace {

using testsupport::MessageOf;


TVariant Text(const char* s) { return std::string(s); }

class FieldValuesTest : public testsupport::TAccessTest {
 protected:
  FieldValuesTest() : TAccessTest("vellum-values") {}
  void SetUp() override {
    TAccessTest::SetUp();
    Dbbase::InitializeVellum();
    Faqtable::CreateFAQShapedTable(FaqPath());
  }
  std::string FaqPath() const { return Path("faq"); }

  std::unique_ptr<TVellumTable> OpenFaq() {
    auto t = std::make_unique<TVellumTable>();
    t->SetTableName(FaqPath());
    t->SetLockRetryCount(0);
    t->Open();
    return t;
  }
  // Subjects appended whole; Auto (read-only) is left to the engine.
  static void AddSubjects(TVellumTable& t, const std::vector<std::vector<TVariant>>& rows) {
    for (const auto& r : rows) t.AppendRecord(r);
  }
};

TEST_F(FieldValuesTest, WholeRecordsGoInAtOnceAndARefusalKeepsTheInsert) {
  auto t = OpenFaq();
  t->AppendRecord({Text("First"), {}, Text("one"), Text("Bob"), {}});
  t->InsertRecord({Text("Second"), {}, Text("two"), Text("Bob")});
  EXPECT_EQ(t->State(), dsBrowse);
  EXPECT_EQ(t->RecordCount(), 2);
  // The primary index (Auto) orders them as they came, whatever the call.
  t->First();
  EXPECT_EQ(t->FieldByName("Subject")->AsString(), "First");
  EXPECT_EQ(t->FieldByName("Note")->AsString(), "one");
  EXPECT_EQ(t->FieldByName("Auto")->AsInteger(), 1);
  t->Next();
  EXPECT_EQ(t->FieldByName("Subject")->AsString(), "Second");
  EXPECT_EQ(t->FieldByName("Auto")->AsInteger(), 2);

  // More values than fields, or a value for the read-only number, is
  // refused with the insert still open; cancelling leaves the table as it was.
  EXPECT_EQ(MessageOf([&] { t->AppendRecord({Text("a"), {}, {}, {}, {}, Text("extra")}); }),
            "Field index out of range");
  EXPECT_EQ(t->State(), dsInsert);
  t->Cancel();
  EXPECT_EQ(MessageOf([&] { t->AppendRecord({Text("a"), {}, {}, Text("Bob"), std::int64_t{7}}); }),
            "Field 'Auto' cannot be modified");
  t->Cancel();
  EXPECT_EQ(t->RecordCount(), 2);
}

TEST_F(FieldValuesTest, OldValuesAreTheStoredRecordAndCannotBeWritten) {
  auto t = OpenFaq();
  AddSubjects(*t, {{Text("Q1"), {}, Text("A1"), Text("Bob")}, {Text("Q2"), {}, Text("A2"), Text("Bob")}});
  t->First();
  TField* subject = t->FieldByName("Subject");
  t->Edit();
  subject->SetAsString("Q1 changed");
  EXPECT_TRUE(VarEquals(subject->OldValue(), Text("Q1")));
  EXPECT_TRUE(VarEquals(subject->NewValue(), Text("Q1 changed")));
  EXPECT_EQ(subject->AsString(), "Q1 changed");  // reading the old value left the edit alone
  EXPECT_EQ(MessageOf([&] { subject->SetOldValue(Text("x")); }), "Field 'Subject' cannot be modified");
  subject->SetNewValue(Text("Q1 newer"));
  EXPECT_TRUE(t->Modified());
  t->Post();
  EXPECT_EQ(subject->AsString(), "Q1 newer");
  EXPECT_TRUE(VarEquals(subject->OldValue(), Text("Q1 newer")));

  // A new record has no stored values.
  t->Append();
  EXPECT_TRUE(VarIsNull(subject->OldValue()));
  t->Cancel();

  // The old value is read afresh: another program's change shows in it
  // while this program's buffers still hold what they read; a record the
  // other program deleted has none.
  t->First();
  auto other = OpenFaq();
  other->First();
  other->Edit();
  other->FieldByName("Subject")->SetAsString("changed elsewhere");
  other->Post();
  EXPECT_EQ(subject->AsString(), "Q1 newer");
  EXPECT_TRUE(VarEquals(subject->OldValue(), Text("changed elsewhere")));
  other->First();
  other->Delete();
  EXPECT_TRUE(VarIsNull(subject->OldValue()));
  // Reading old values takes no lock: the other program can still edit.
  other->First();
  other->Edit();
  other->Cancel();
}

// The subjects with two calculated fields (the subject's length, and a
// text made from two fields) and a lookup of the FAQ's owner in a second
// table.
class CalcFieldsTest : public FieldValuesTest {
 protected:
  void SetUp() override {
    FieldValuesTest::SetUp();
    using dftest::Field;
    std::vector<Dbbase::TFieldDefinition> f = {Field("Name", Dbbase::dtString, 50),
                                               Field("Owner", Dbbase::dtString, 30)};
    dftest::Number(f);
    std::vector<Dbindx::TKeyDefinition> keys = {dftest::Key("", {1}, true)};
    Dbdata::TDataFile o;
    o.SetFileName(dir_ + "/owners");
    o.SetExclusive(true);
    o.CreateDataFile(0, 0, 0, 0, false, "", "", 512, 2, f.data(), 0, keys.data(), false);
    o.Close();
    owners_.SetTableName(dir_ + "/owners");
    owners_.Open();
    owners_.AppendRecord({Text("Bob"), Text("Robert")});
    owners_.AppendRecord({Text("Tips"), Text("Tina")});
    owners_.First();

    auto seed = OpenFaq();
    AddSubjects(*seed, {{Text("Why?"), {}, Text("a"), Text("Bob")},
                        {Text("Longer question"), {}, Text("b"), Text("Tips")},
                        {Text("Orphan"), {}, Text("c"), Text("Nobody")}});
  }

  // Persistent fields: the five data fields, then the computed ones.
  void MakeFields(TVellumTable& t) {
    auto add = [&](TField* f, const char* name) {
      f->SetFieldName(name);
      f->SetDataSet(&t);
      fields_.emplace_back(f);
    };
    add(new TStringField(nullptr, 100), "Subject");
    add(new TDateField(), "DateAdded");
    add(new TMemoField(), "Note");
    add(new TStringField(nullptr, 50), "FAQName");
    add(new TAutoIncField(), "Auto");
    length_ = new TIntegerField();
    length_->SetFieldKind(fkCalculated);
    add(length_, "Length");
    label_ = new TStringField(nullptr, 160);
    label_->SetFieldKind(fkCalculated);
    add(label_, "Label");
    owner_ = new TStringField(nullptr, 30);
    owner_->SetFieldKind(fkLookup);
    owner_->LookupDataSet = &owners_;
    owner_->KeyFields = "FAQName";
    owner_->LookupKeyFields = "Name";
    owner_->LookupResultField = "Owner";
    add(owner_, "OwnerName");
  }

  void TearDown() override {
    faq_.reset();
    fields_.clear();
    owners_.Close();
    FieldValuesTest::TearDown();
  }

  TVellumTable owners_;
  std::unique_ptr<TVellumTable> faq_;
  std::vector<std::unique_ptr<TField>> fields_;
  TField* length_ = nullptr;
  TField* label_ = nullptr;
  TField* owner_ = nullptr;
};

TEST_F(CalcFieldsTest, CalculatedAndLookupFieldsFollowEveryRecordAndAreNeverStored) {
  faq_ = std::make_unique<TVellumTable>();
  faq_->SetTableName(FaqPath());
  MakeFields(*faq_);
  int calls = 0;
  faq_->OnCalcFields = [&](TDataSet& d) {
    ++calls;
    EXPECT_EQ(d.State(), dsCalcFields);
    const std::string s = d.FieldByName("Subject")->AsString();
    length_->SetAsInteger(static_cast<std::int32_t>(s.size()));
    label_->SetAsString(d.FieldByName("FAQName")->AsString() + ": " + s);
    // Data fields are not written while calculating.
    EXPECT_EQ(MessageOf([&] { d.FieldByName("Subject")->SetAsString("x"); }), "Dataset not in edit or insert mode");
  };
  faq_->Open();
  // A flag byte and the value of each: 4 + 161 + 31, then 3 flags.
  EXPECT_EQ(faq_->CalcFieldsSize(), 5 + 162 + 32);
  EXPECT_GT(calls, 0);

  struct Row {
    const char* subject;
    int length;
    const char* label;
    const char* owner;  // nullptr: no owner
  };
  const Row rows[] = {{"Why?", 4, "Bob: Why?", "Robert"},
                      {"Longer question", 15, "Tips: Longer question", "Tina"},
                      {"Orphan", 6, "Nobody: Orphan", nullptr}};
  faq_->First();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.subject);
    EXPECT_EQ(faq_->FieldByName("Subject")->AsString(), r.subject);
    EXPECT_EQ(length_->AsInteger(), r.length);
    EXPECT_EQ(label_->AsString(), r.label);
    if (r.owner)
      EXPECT_EQ(owner_->AsString(), r.owner);
    else
      EXPECT_TRUE(owner_->IsNull());
    faq_->Next();
  }
  // The lookups left the owners table where it stood.
  EXPECT_EQ(owners_.FieldByName("Name")->AsString(), "Bob");

  // Outside OnCalcFields a computed field is not written in browse state.
  EXPECT_EQ(MessageOf([&] { length_->SetAsInteger(1); }), "Dataset not in edit or insert mode");

  // Editing a data field recomputes them at once; posting stores only the
  // data fields, and a reopen computes the same values again.
  faq_->First();
  faq_->Edit();
  faq_->FieldByName("Subject")->SetAsString("Why not?");
  faq_->FieldByName("FAQName")->SetAsString("Tips");
  EXPECT_EQ(length_->AsInteger(), 8);
  EXPECT_EQ(owner_->AsString(), "Tina");
  faq_->Post();
  EXPECT_EQ(label_->AsString(), "Tips: Why not?");
  faq_->Close();
  faq_->Open();
  faq_->First();
  EXPECT_EQ(faq_->FieldByName("Subject")->AsString(), "Why not?");
  EXPECT_EQ(length_->AsInteger(), 8);
  EXPECT_EQ(owner_->AsString(), "Tina");
}

TEST_F(CalcFieldsTest, ALookupFieldWithoutItsLinksIsRefusedAtOpen) {
  faq_ = std::make_unique<TVellumTable>();
  faq_->SetTableName(FaqPath());
  MakeFields(*faq_);
  owner_->LookupResultField.clear();
  EXPECT_EQ(MessageOf([&] { faq_->Open(); }), "Lookup information for field 'OwnerName' is incomplete");
  EXPECT_FALSE(faq_->Active());
  owner_->LookupResultField = "Owner";
  owner_->KeyFields = "FAQName;Subject";  // two keys against one
  EXPECT_EQ(MessageOf([&] { faq_->Open(); }), "Lookup information for field 'OwnerName' is incomplete");
}

TEST_F(FieldValuesTest, BCDValuesConvertThroughTheDataSet) {
  auto t = OpenFaq();
  struct Case {
    std::int64_t currency;  // ten-thousandths
    int decimals;
    bool fits;
    std::int64_t currencyBack;
  };
  const Case cases[] = {
      {123400, 2, true, 123400},     // 12.34 at scale 2
      {-5, 4, true, -5},             // -0.0005 at scale 4
      {123456, 2, true, 123500},     // 12.3456 rounds to 12.35 at scale 2
      {INT64_MAX, 9, false, 0},      // does not fit 64 bits at scale 9
      {1, 10, false, 0},             // scale beyond one digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.currency);
    std::uint8_t bcd[8] = {};
    ASSERT_EQ(t->CurrToBCD(c.currency, bcd, 20, c.decimals), c.fits);
    if (!c.fits) continue;
    std::int64_t back = 0;
    EXPECT_TRUE(t->BCDToCurr(bcd, back));
    EXPECT_EQ(back, c.currencyBack);
  }
}

// Every field type the engine can store makes a table through FldTypeMap /
// FldSubTypeMap and comes back as the same type through DataTypeMap /
// BlobTypeMap.
TEST_F(FieldValuesTest, TheTypeMapsRoundTripEveryStorableType) {
  const TFieldType types[] = {ftString, ftSmallint, ftInteger,  ftWord,    ftBoolean, ftFloat,   ftCurrency,
                              ftBCD,    ftDate,     ftTime,     ftDateTime, ftBytes,   ftVarBytes, ftAutoInc,
                              ftBlob,   ftMemo,     ftGraphic,  ftFmtMemo, ftTypedBinary};
  std::vector<Dbbase::TFieldDefinition> f;
  for (TFieldType type : types) {
    Dbbase::TFieldDefinition d = dftest::Field("F" + std::to_string(f.size()), FldTypeMap[type]);
    d.SubType = FldSubTypeMap[type];
    if (type == ftString || type == ftBytes || type == ftVarBytes) d.Size = 8;
    if (type == ftBCD) d.Decimals = 2;
    f.push_back(d);
  }
  dftest::Number(f);
  std::vector<Dbindx::TKeyDefinition> keys = {dftest::Key("", {1}, false)};
  {
    Dbdata::TDataFile d;
    d.SetFileName(dir_ + "/types");
    d.SetExclusive(true);
    d.CreateDataFile(0, 0, 0, 0, false, "", "", 512, static_cast<std::uint16_t>(f.size()), f.data(), 0, keys.data(),
                     false);
  }
  TVellumTable t;
  t.SetTableName(dir_ + "/types");
  t.Open();
  ASSERT_EQ(t.FieldDefs().Count(), static_cast<int>(std::size(types)));
  for (int i = 0; i < t.FieldDefs().Count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.FieldDefs().Items(i).DataType, types[i]);
  }
  // The types with no engine form, and the engine types with no field type.
  EXPECT_EQ(FieldTypeOfDataType(14), ftUnknown);
  EXPECT_EQ(FieldTypeOfDataType(24), ftUnknown);
  EXPECT_EQ(BlobTypeMap[33 - FirstBlobSubType], ftMemo);
}

TEST(NativeTextTest, ConversionKeepsWhatBothCodePagesHoldAndReportsTheRest) {
  struct Case {
    const char* ansi;
    const char* native;
    bool complete;
  };
  // é is 0xE9 in cp1252 and 0x82 in cp850; ü 0xFC / 0x81; the euro sign
  // (0x80) has no cp850 form.
  const Case cases[] = {
      {"Caf\xE9", "Caf\x82", true},
      {"\xFC" "ber", "\x81" "ber", true},
      {"10 \x80", "10 ?", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ansi);
    char native[32];
    EXPECT_EQ(AnsiToNative(c.ansi, native, sizeof native - 1), c.complete);
    EXPECT_STREQ(native, c.native);
    if (!c.complete) continue;
    std::string back;
    EXPECT_TRUE(NativeToAnsi(native, back));
    EXPECT_EQ(back, c.ansi);
    char inPlace[32];
    std::strcpy(inPlace, c.ansi);
    EXPECT_TRUE(AnsiToNativeBuf(inPlace, inPlace, std::strlen(inPlace)));
    EXPECT_TRUE(NativeToAnsiBuf(inPlace, inPlace, std::strlen(inPlace)));
    EXPECT_STREQ(inPlace, c.ansi);
  }
  // The length limit cuts and terminates.
  char cut[4];
  EXPECT_TRUE(AnsiToNative("Caf\xE9s", cut, 3));
  EXPECT_STREQ(cut, "Caf");
}

TEST(NativeTextTest, ComparisonFollowsTheUsersLocale) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t length;
    int str;   // sign of NativeCompareStr
    int text;  // sign of NativeCompareText
  };
  const Case cases[] = {
      {"abc", "ABC", 0, -1, 0},         // lower before upper; equal without case
      {"abcd", "abcx", 3, 0, 0},        // only the first three
      {"r\xE9sum\xE9", "rf", 0, -1, -1},  // é sorts with e, before f (its byte is above)
      {"abc", "ab", 0, 1, 1},
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(sign(NativeCompareStr(c.a, c.b, c.length)), c.str);
    EXPECT_EQ(sign(NativeCompareText(c.a, c.b, c.length)), c.text);
    EXPECT_EQ(sign(NativeCompareStrBuf(c.a, c.b, c.length)), c.str);
    EXPECT_EQ(sign(NativeCompareTextBuf(c.a, c.b, c.length)), c.text);
  }
}

}  // namespace
