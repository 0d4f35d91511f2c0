// VerifyDataFile: a sound table has no findings and the counts it saw; a
// table whose index or free-record chain was damaged behind the engine's
// back is reported, and the check leaves the table as it was.  (Damaged
// BLOB chains are among the cases of the stress checker's tests, which
// verify through the same operation.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/datafile/datafile.h"
#include "engine/index/indexfile.h"
#include "tests/datafile/datafile_fixture.h"

namespace dftest {
namespace {

class VerifyTest : public DataFileTest {
 protected:
  // ID (primary), Name (secondary index 1): 20 records, 3 deleted.  keys:
  // other indexes in place of those two (primary first; a default slot 0
  // for none).
  std::unique_ptr<TDataFile> MakeTable(std::vector<TKeyDefinition> keys = {}, const std::string& name = "v") {
    TTableShape shape;
    shape.fields = {Field("ID", dtInteger), Field("Name", dtString, 20)};
    shape.keys = keys.empty() ? std::vector<TKeyDefinition>{Key("", {1}, true), Key("ByName", {2})} : keys;
    Create(name, shape);
    auto t = Table(name);
    t->Open();
    std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
    for (int i = 1; i <= 20; ++i) {
      t->InitRecord(b.data());
      std::uint8_t id[4];
      PutI32(id, i);
      t->PutField(false, 1, b.data(), id);
      const std::string name = "name " + std::to_string(i % 7);
      t->PutField(false, 2, b.data(), name.c_str());
      t->AppendRecord(b.data());
    }
    for (int i = 0; i < 3; ++i) {
      t->SetToBegin();
      t->GetNextRecord(b.data());
      t->DeleteRecord(true);
    }
    return t;
  }

  static bool Mentions(const TVerifyReport& r, const std::string& text) {
    for (const std::string& f : r.Findings)
      if (f.find(text) != std::string::npos) return true;
    return false;
  }
  static std::string All(const TVerifyReport& r) {
    std::string s;
    for (const std::string& f : r.Findings) s += "  " + f + "\n";
    return s;
  }
};

TEST_F(VerifyTest, ASoundTableHasNoFindingsAndKeepsItsIndex) {
  auto t = MakeTable();
  t->SetKeyIndex(1);
  const TVerifyReport r = t->VerifyDataFile();
  EXPECT_TRUE(r.Sound()) << All(r);
  EXPECT_EQ(r.LiveRecords, 17);
  EXPECT_EQ(r.DeletedSlots, 3);
  EXPECT_EQ(t->GetKeyIndex(), 1);
}

// Sound tables of other shapes.  Without a primary index the internal index
// is not kept and no slot is reused, with or without an index file; a
// descending index walks its keys from the largest down.
TEST_F(VerifyTest, SoundTablesOfEveryShapeHaveNoFindings) {
  const auto descending = [](TKeyDefinition k, bool nocase) {
    k.KeyDescending = true;
    k.KeyCaseInsensitive = nocase;
    return k;
  };
  const struct {
    const char* what;
    std::vector<TKeyDefinition> keys;
  } shapes[] = {
      {"a secondary index only", {TKeyDefinition{}, Key("ByName", {2})}},
      {"no index at all", {TKeyDefinition{}}},
      {"descending primary index", {descending(Key("", {1}, true), false)}},
      {"descending secondary index without case",
       {Key("", {1}, true), descending(Key("ByName", {2}), true)}},
  };
  int n = 0;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    auto t = MakeTable(shape.keys, "shape" + std::to_string(++n));
    const TVerifyReport r = t->VerifyDataFile();
    EXPECT_TRUE(r.Sound()) << All(r);
    EXPECT_EQ(r.LiveRecords, 17);
  }
}

TEST_F(VerifyTest, DamageBehindTheEnginesBackIsFound) {
  struct Case {
    const char* what;
    void (*damage)(TDataFile& t);
    const char* expected;
  };
  const Case cases[] = {
      {"a secondary key removed",
       [](TDataFile& t) {
         // The key of the first record by ID, taken out of the Name index.
         std::vector<std::uint8_t> b(t.GetLogicalRecordSize()), key(Dbindx::MaxKeySize);
         t.SetKeyIndex(0);
         t.SetToBegin();
         t.GetNextRecord(b.data());
         t.SetKeyIndex(1);
         t.GetKeyValues(b.data(), key.data(), b.data());
         t.IndexFile().RemoveIndexKey(key.data());
       },
       "index 1 reaches 16 of 17 live slots"},
      {"the free-record chain cut",
       [](TDataFile& t) { const_cast<TDataHeaderData&>(t.Header()).NextFreeRecord = 0; },
       "3 deleted slots are not on the free-record chain"},
      {"the chain naming a live slot",
       [](TDataFile& t) { const_cast<TDataHeaderData&>(t.Header()).NextFreeRecord = 20; },
       "the free-record chain reaches live slot 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = MakeTable();
    c.damage(*t);
    const TVerifyReport r = t->VerifyDataFile();
    EXPECT_TRUE(Mentions(r, c.expected)) << All(r);
    t.reset();
    std::filesystem::remove(Path("v.dat"));
    std::filesystem::remove(Path("v.idx"));
    std::filesystem::remove(Path("v.blb"));
  }
}

}  // namespace
}  // namespace dftest
