// VerifyDataFile: a sound table has no findings and the counts it saw; a
// table whose index or free-record chain was damaged behind the engine's
// back is reported, and the check leaves the table as it was.  (Damaged
// BLOB chains are among the cases of the stress checker's tests, which
// verify through the same operation.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/blob/blobbuffer.h"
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

// Progress goes to the repair progress callback: rising, the pass over the
// slots below 50%, the end at 100%.
TEST_F(VerifyTest, ProgressRisesToTheEnd) {
  auto t = MakeTable();
  std::vector<int> percents;
  t->SetRepairProgressCallback([&](std::int32_t, std::uint16_t percent) { percents.push_back(percent); });
  EXPECT_TRUE(t->VerifyDataFile().Sound());
  ASSERT_GT(percents.size(), 5u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.front(), 0);
  EXPECT_LT(percents[percents.size() / 2], 100);
  EXPECT_EQ(percents.back(), 100);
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

// Slot n's field set in the record alone, as a write that never reached
// the index leaves it.
void ChangeBehindTheIndex(TDataFile& t, std::int32_t n, std::uint16_t field, const void* value) {
  TRecord* r = nullptr;
  ASSERT_TRUE(t.GetRecord(n, false, false, 1, r));
  t.PutField(false, field, r->GetRecordBufferPtr(), value);
  r->MarkModified();
  t.PutRecord(r);
  t.FlushBuffers(false, true, false);
}

// The key slot n's record makes for index k.
std::vector<std::uint8_t> KeyOf(TDataFile& t, std::uint8_t k, std::int32_t n) {
  std::vector<std::uint8_t> key(Dbindx::MaxKeySize);
  TRecord* r = nullptr;
  EXPECT_TRUE(t.GetRecord(n, false, false, 1, r));
  t.IndexFile().SetKeyIndex(k);
  t.GetKeyValues(r->GetRecordBufferPtr(), key.data(), r->GetRecordBufferPtr());
  t.PutRecord(r);
  return key;
}

// Each index must hold exactly the keys its live records make (the
// internal index: one for every slot, live or deleted).  Slot n
// holds ID n (slots 1..3 are deleted) and Name "name n%7"; index 1 (Name,
// not unique) ends its keys in the record ID.  The first and the sixth
// case change a record so that its keys still sort where the old ones did
// (slot 17 is the last "name 3", slot 20 the last ID): a walk in key order
// alone sees nothing wrong there.
TEST_F(VerifyTest, IndexKeysAreComparedWithTheRecords) {
  struct Case {
    const char* what;
    void (*damage)(TDataFile& t);
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a name changed in the record behind its index",
       [](TDataFile& t) { ChangeBehindTheIndex(t, 17, 2, "name 35"); },
       {"index 1 lacks the key of slot 17", "index 1 holds a key for slot 17 that its record does not make"}},
      {"a key missing",
       [](TDataFile& t) {
         t.IndexFile().SetKeyIndex(1);
         t.IndexFile().RemoveIndexKey(KeyOf(t, 1, 10).data());
       },
       {"index 1 lacks the key of slot 10"}},
      {"an extra key for a live slot",
       [](TDataFile& t) {
         std::vector<std::uint8_t> key = KeyOf(t, 1, 12);
         key[6] = '9';  // "name 5" -> "name 9"
         t.IndexFile().AddIndexKey(key.data(), 12);
       },
       {"index 1 holds a key for slot 12 that its record does not make"}},
      {"an extra key for a deleted slot",
       [](TDataFile& t) {
         std::vector<std::uint8_t> key = KeyOf(t, 1, 2);
         t.IndexFile().AddIndexKey(key.data(), 2);
       },
       {"index 1 holds a key for slot 2, which is not live"}},
      {"the key of another record",
       [](TDataFile& t) {
         const std::vector<std::uint8_t> key = KeyOf(t, 1, 10);
         t.IndexFile().RemoveIndexKey(key.data());
         t.IndexFile().AddIndexKey(key.data(), 11);
       },
       {"index 1 lacks the key of slot 10", "index 1 holds a key for slot 11 that its record does not make"}},
      {"the internal index's key of a deleted slot missing",
       [](TDataFile& t) {
         TRecord* r = nullptr;
         ASSERT_TRUE(t.GetRecord(2, false, false, 1, r));
         std::uint8_t key[Dbindx::InternalKeySize];
         t.GetDeletedKeyValues(r->GetRecordBufferPtr(), key, r->GetRecordBufferPtr());
         t.PutRecord(r);
         t.IndexFile().SetKeyIndex(Dbindx::InternalKeyIndex);
         t.IndexFile().RemoveIndexKey(key);
       },
       {"the internal index lacks the key of slot 2"}},
      {"a unique key changed in the record behind its index",
       [](TDataFile& t) {
         std::uint8_t id[4];
         PutI32(id, 25);
         ChangeBehindTheIndex(t, 20, 1, id);
       },
       {"the primary index lacks the key of slot 20",
        "the primary index holds a key for slot 20 that its record does not make"}},
      {"a unique key taken over from the next record",
       [](TDataFile& t) {
         std::uint8_t id[4];
         PutI32(id, 11);
         ChangeBehindTheIndex(t, 10, 1, id);
       },
       {"the primary index lacks the key of slot 10",
        "the primary index holds a key for slot 10 that its record does not make"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = MakeTable({}, "k" + std::to_string(++n));
    c.damage(*t);
    const TVerifyReport r = t->VerifyDataFile();
    for (const std::string& finding : c.expected) EXPECT_TRUE(Mentions(r, finding)) << finding << "\n" << All(r);
  }
}

// Many records over many index pages, with memos, four indexes (one
// descending without case, one of two fields), deletions and changes
// through the engine: nothing to report.
TEST_F(VerifyTest, ALargeSoundTableWithMemosAndSeveralIndexesHasNoFindings) {
  TTableShape shape;
  shape.fields = {Field("ID", dtInteger), Field("Name", dtString, 30), Field("Amount", dtInteger),
                  Field("Memo", dtBlob)};
  TKeyDefinition nameDown = Key("ByNameDown", {2});
  nameDown.KeyDescending = true;
  nameDown.KeyCaseInsensitive = true;
  shape.keys = {Key("", {1}, true), Key("ByName", {2}), nameDown, Key("ByAmountName", {3, 2})};
  Create("big", shape);
  auto t = Table("big");
  t->Open();
  constexpr int kCount = 3000;
  std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
  auto put = [&](int i, const std::string& name) {
    std::uint8_t v[4];
    PutI32(v, i);
    t->PutField(false, 1, b.data(), v);
    t->PutField(false, 2, b.data(), name.c_str());
    PutI32(v, i % 97);
    t->PutField(false, 3, b.data(), v);
  };
  for (int i = 1; i <= kCount; ++i) {
    t->InitRecord(b.data());
    put(i, (i % 2 ? "Subject " : "subject ") + std::to_string(i * 7919 % kCount));
    const std::string memo(static_cast<std::size_t>(50 + i % 700), static_cast<char>('a' + i % 26));
    ASSERT_EQ(t->OpenBlob(false, 4, b.data(), Dbblob::bmWrite), 0);
    ASSERT_EQ(t->PutBlob(false, 4, b.data(), 0, memo.data(), static_cast<std::int32_t>(memo.size())), 0);
    t->AppendRecord(b.data());
    t->FreeBlob(false, 4, b.data());
  }
  t->SetKeyIndex(0);
  int i = 0, deleted = 0;
  t->SetToBegin();
  while (t->GetNextRecord(b.data()) == 0) {
    if (++i % 7 == 0) {
      t->DeleteRecord(false);  // on the next record now, which the walk steps over
      ++deleted;
      continue;
    }
    if (i % 5 == 0) {
      t->PutField(false, 2, b.data(), ("changed " + std::to_string(i)).c_str());
      t->ModifyRecord(b.data(), false, false);
    }
  }
  const TVerifyReport r = t->VerifyDataFile();
  EXPECT_TRUE(r.Sound()) << All(r);
  EXPECT_GT(deleted, 300);
  EXPECT_EQ(r.LiveRecords, kCount - deleted);
}

}  // namespace
}  // namespace dftest
