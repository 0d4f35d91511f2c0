// Current index, moves, find, ranges and bookmarks of an open table, checked
// against a plain model of its records; adding and dropping indexes.
//
// Records are written the raw way (record layer plus the index file's
// AddIndexKey and RemoveIndexKey), as the record update layer will do it,
// including the internal index over every slot and deleted records.
#include <algorithm>
#include <cstring>
#include <optional>
#include <random>

#include "engine/base/endian.h"
#include "engine/base/keyenc.h"
#include "engine/base/language.h"
#include "engine/index/indexfile.h"
#include "tests/datafile/datafile_fixture.h"

namespace dftest {
namespace {

// Field numbers of the model table.
enum : std::uint16_t { fID = 1, fName = 2, fScore = 3, fAmount = 4, fCode = 5, fDay = 6, fFlag = 7 };

// Model of one record. slot and recordID are filled in by Append. An empty optional stands for a
// null field. code is always set. live turns false once DeleteRaw removes the record.
struct TRow {
  std::int32_t slot = 0;
  std::int32_t recordID = 0;
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::int16_t> score;
  std::optional<double> amount;
  std::string code;
  std::optional<std::int32_t> day;
  bool flag = false;
  bool live = true;
};

// One index of the model: fields with their descending flags.
struct TModelIndex {
  // Each pair is a field number and that field's descending flag. descending inverts the whole
  // index order. caseInsensitive applies to text fields.
  std::string name;  // "" primary
  std::vector<std::pair<std::uint16_t, bool>> fields;
  bool unique = false;
  bool descending = false;
  bool caseInsensitive = false;
};

// Upper-cases only the ASCII letters a to z. For example, "Ca" becomes "CA", and other bytes stay
// as they are.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Returns -1, 0 or 1. For example, Cmp(3, 5) is 0 - 1 = -1.
template <typename T>
int Cmp(const T& a, const T& b) {
  return (a > b) - (a < b);
}

template <typename T>
int CmpOpt(const std::optional<T>& a, const std::optional<T>& b) {
  // A null sorts before any value. If a is null and b is not, this is Cmp(false, true) = -1. Two
  // nulls compare equal.
  if (!a || !b) return Cmp(a.has_value(), b.has_value());  // null first
  return Cmp(*a, *b);
}

// Fixture that writes records through the raw record and index-file calls, while keeping a vector
// of TRow as a model. Expected orders are computed from the model and compared with what the
// table's navigation returns.
class NavigationTest : public DataFileTest {
 protected:
  // ---- table building ------------------------------------------------------------------

  static std::vector<TModelIndex> ModelIndexes() {
    // The position in this list is the table's key index. 0 is the primary index on ID, then
    // ByName is 1 and so on up to ByDayFlag at 6. The tests pick model entries by the same number
    // they pass to SetKeyIndex.
    return {
        {"", {{fID, false}}, true, false, false},
        {"ByName", {{fName, false}}, false, false, false},
        {"ByNameCI", {{fName, false}}, false, false, true},
        {"ByScoreDesc", {{fScore, false}}, false, true, false},
        {"ByMulti", {{fName, false}, {fAmount, true}}, false, false, false},
        {"ByCode", {{fCode, false}}, true, false, false},
        {"ByDayFlag", {{fDay, true}, {fFlag, false}}, false, false, false},
    };
  }

  TTableShape ModelShape(bool withPrimary) {
    TTableShape shape;
    // Fields are numbered 1 to 7 in this order, matching the enum fID..fFlag.
    shape.fields = {Field("ID", dtInteger),      Field("Name", dtString, 12), Field("Score", dtSmallInt),
                    Field("Amount", dtFloat),    Field("Code", dtString, 8),  Field("Day", dtDate),
                    Field("Flag", dtBoolean)};
    for (const TModelIndex& m : ModelIndexes()) {
      // Without a primary index, an empty definition still fills slot 0, so the secondary indexes
      // keep the numbers 1 to 6.
      if (m.name.empty() && !withPrimary) {
        shape.keys.push_back(TKeyDefinition{});
        continue;
      }
      std::vector<std::uint16_t> numbers;
      for (auto& f : m.fields) numbers.push_back(f.first);
      TKeyDefinition k = Key(m.name, numbers, m.unique);
      k.KeyDescending = m.descending;
      k.KeyCaseInsensitive = m.caseInsensitive;
      for (std::size_t i = 0; i < m.fields.size(); ++i) k.KeyFieldDescending[i] = m.fields[i].second;
      shape.keys.push_back(k);
    }
    return shape;
  }

  void PutRow(TDataFile& t, std::uint8_t* b, const TRow& row) {
    // v is scratch space reused for each field. A null optional is passed as nullptr, so the field
    // is stored as null. The flag is always stored, as a 16-bit 0 or 1.
    std::uint8_t v[16] = {};
    PutI32(v, row.id);
    t.PutField(false, fID, b, v);
    t.PutField(false, fName, b, row.name ? row.name->c_str() : nullptr);
    if (row.score) PutI16(v, *row.score);
    t.PutField(false, fScore, b, row.score ? v : nullptr);
    if (row.amount) PutF64(v, *row.amount);
    t.PutField(false, fAmount, b, row.amount ? v : nullptr);
    t.PutField(false, fCode, b, row.code.c_str());
    if (row.day) PutI32(v, *row.day);
    t.PutField(false, fDay, b, row.day ? v : nullptr);
    PutU16(v, row.flag ? 1 : 0);
    t.PutField(false, fFlag, b, v);
  }

  // The indexes a record's keys go into: the primary index (when there is
  // one), every secondary index and the internal index (primary only).
  static std::vector<std::uint8_t> KeyedIndexes(TDataFile& t) {
    // The list holds key index 0 only when a primary index exists, then 1 to GetKeyCount(). For
    // the model table that gives 0 to 6. Callers add the internal index separately.
    std::vector<std::uint8_t> list;
    if (!t.IndexFile().GetNoPrimaryKey()) list.push_back(0);
    for (std::uint8_t k = 1; k <= t.IndexFile().GetKeyCount(); ++k) list.push_back(k);
    return list;
  }

  // Appends a record and its keys; returns its slot.
  std::int32_t AppendRaw(TDataFile& t, const std::function<void(std::uint8_t*)>& fill) {
    // Takes the next free record, which may be a deleted slot being reused. It fills the buffer,
    // adds one key per listed index and an internal-index key, raises the header count, and hands
    // the record back with PutRecord. The caller's current key index is saved and restored around
    // the key work.
    Dbindx::TIndexFile& idx = t.IndexFile();
    TRecord* r = nullptr;
    EXPECT_TRUE(t.GetNextFreeRecord(r));
    const std::int32_t n = r->GetRecordNumber();
    std::uint8_t key[Dbindx::MaxKeySize];
    // A deleted slot's internal key must be computed from the old buffer before Initialize clears
    // it. After that, the entry could not be found to remove.
    if (r->GetIsDeleted() && !idx.GetNoPrimaryKey()) {
      // A reused slot leaves the internal index's deleted entry behind.
      const std::uint8_t saved = idx.GetKeyIndex();
      idx.SetKeyIndex(Dbindx::InternalKeyIndex);
      t.GetDeletedKeyValues(r->GetRecordBufferPtr(), key, r->GetRecordBufferPtr());
      idx.RemoveIndexKey(key);
      idx.SetKeyIndex(saved);
    }
    r->Initialize(true);
    std::uint8_t* b = r->GetRecordBufferPtr();
    fill(b);
    r->MarkModified();
    const std::uint8_t saved = idx.GetKeyIndex();
    // Keys are taken from the filled buffer, so every index gets the values the record is stored
    // with.
    for (std::uint8_t k : KeyedIndexes(t)) {
      idx.SetKeyIndex(k);
      t.GetKeyValues(b, key, b);
      idx.AddIndexKey(key, n);
    }
    if (!idx.GetNoPrimaryKey()) {
      idx.SetKeyIndex(Dbindx::InternalKeyIndex);
      t.GetDeletedKeyValues(b, key, b);
      idx.AddIndexKey(key, n);
    }
    idx.SetKeyIndex(saved);
    idx.IncHeaderRecordCount();
    // Lets an active range and any filters take in the new record. The range test relies on this
    // when it appends inside a range.
    t.RefreshRangeAndFilterUpdate(n, b);
    t.PutRecord(r);
    return n;
  }

  std::int32_t Append(TDataFile& t, TRow& row) {
    // The record ID is read inside the fill, from the buffer about to be stored. Ties in a
    // non-unique index are ordered by that ID in the model.
    row.slot = AppendRaw(t, [&](std::uint8_t* b) {
      PutRow(t, b, row);
      row.recordID = TDataFile::GetRecordID(b);
    });
    return row.slot;
  }

  void DeleteRaw(TDataFile& t, std::int32_t n) {
    // Fetches the record, removes its key from every listed index and its live entry from the
    // internal index, and puts the slot on the free chain. It then adds an internal entry computed
    // again from the buffer as it now stands. Last, it lowers the header count and tells any range
    // and filters the record is gone.
    Dbindx::TIndexFile& idx = t.IndexFile();
    TRecord* r = nullptr;
    ASSERT_TRUE(t.GetRecord(n, false, false, 1, r));
    std::uint8_t* b = r->GetRecordBufferPtr();
    const std::uint8_t saved = idx.GetKeyIndex();
    std::uint8_t key[Dbindx::MaxKeySize];
    for (std::uint8_t k : KeyedIndexes(t)) {
      idx.SetKeyIndex(k);
      t.GetKeyValues(b, key, b);
      idx.RemoveIndexKey(key);
    }
    const bool primary = !idx.GetNoPrimaryKey();
    if (primary) {
      idx.SetKeyIndex(Dbindx::InternalKeyIndex);
      t.GetDeletedKeyValues(b, key, b);
      idx.RemoveIndexKey(key);
    }
    t.SetNextFreeRecord(r);
    if (primary) {
      // This second GetDeletedKeyValues runs after SetNextFreeRecord. The key is taken from the
      // changed buffer, not reused from the one removed above.
      t.GetDeletedKeyValues(b, key, b);
      idx.AddIndexKey(key, n);
    }
    idx.SetKeyIndex(saved);
    idx.DecHeaderRecordCount();
    t.PutRecord(r);
    t.RefreshRangeAndFilterDelete(n);
  }

  // ---- the model -----------------------------------------------------------------------

  static int FieldCmp(const TRow& a, const TRow& b, std::uint16_t field, bool ci) {
    // Compares one field the way the model expects. Null names sort first. When ci is set, text is
    // compared after ASCII upper-casing. An unknown field number compares equal.
    switch (field) {
      case fID: return Cmp(a.id, b.id);
      case fName: {
        if (!a.name || !b.name) return Cmp(a.name.has_value(), b.name.has_value());
        return ci ? Cmp(Upper(*a.name), Upper(*b.name)) : Cmp(*a.name, *b.name);
      }
      case fScore: return CmpOpt(a.score, b.score);
      case fAmount: return CmpOpt(a.amount, b.amount);
      case fCode: return Cmp(ci ? Upper(a.code) : a.code, ci ? Upper(b.code) : b.code);
      case fDay: return CmpOpt(a.day, b.day);
      case fFlag: return Cmp(a.flag, b.flag);
    }
    return 0;
  }

  static int IndexCmp(const TModelIndex& m, const TRow& a, const TRow& b) {
    // Fields are compared in index order, and a descending field flips its sign. The first
    // non-zero result decides.
    int c = 0;
    for (auto& [field, desc] : m.fields) {
      c = FieldCmp(a, b, field, m.caseInsensitive);
      if (desc) c = -c;
      if (c) break;
    }
    // Ties on a non-unique secondary index are broken by record ID. The whole-index flip below
    // applies to this tie-break too. For example, in ByScoreDesc two rows with score 5 and record
    // IDs 10 and 12 give -1, flipped to 1, so ID 12 comes first.
    if (c == 0 && !m.unique && !m.name.empty()) c = Cmp(a.recordID, b.recordID);
    return m.descending ? -c : c;
  }

  static std::vector<std::int32_t> ExpectedOrder(const std::vector<TRow>& rows, const TModelIndex* m,
                                                 const std::function<bool(const TRow&)>& keep = {}) {
    // Only live rows that pass keep are kept. Without an index the order is by slot, that is
    // physical order. stable_sort keeps input order for rows that compare equal.
    std::vector<const TRow*> live;
    for (const TRow& r : rows)
      if (r.live && (!keep || keep(r))) live.push_back(&r);
    if (m)
      std::stable_sort(live.begin(), live.end(), [&](const TRow* a, const TRow* b) { return IndexCmp(*m, *a, *b) < 0; });
    else
      std::sort(live.begin(), live.end(), [](const TRow* a, const TRow* b) { return a->slot < b->slot; });
    std::vector<std::int32_t> ids;
    for (const TRow* r : live) ids.push_back(r->id);
    return ids;
  }

  static std::int32_t IdOf(TDataFile& t, const std::uint8_t* buffer) {
    std::uint8_t v[8] = {};
    bool isNull = false;
    t.GetField(false, fID, buffer, v, isNull);
    return GetI32(v);
  }

  std::vector<std::int32_t> Forward(TDataFile& t) {
    // Reads the ID of each record from the beginning until the first non-zero result.
    std::vector<std::uint8_t> buffer(t.GetLogicalRecordSize());
    std::vector<std::int32_t> ids;
    t.SetToBegin();
    while (t.GetNextRecord(buffer.data()) == 0) {
      ids.push_back(IdOf(t, buffer.data()));
      // Under filters in index order the number still counts every key of
      // the range; otherwise it is the rank.
      if (!t.GetFiltersInEffect() || t.GetPhysicalOrder()) {
        EXPECT_EQ(t.GetRecordNumber(), static_cast<std::int32_t>(ids.size()));
      }
      // Stops after 100000 IDs, so navigation that never ends fails a comparison instead of
      // hanging.
      if (ids.size() > 100000) break;
    }
    return ids;
  }

  std::vector<std::int32_t> Backward(TDataFile& t) {
    std::vector<std::uint8_t> buffer(t.GetLogicalRecordSize());
    std::vector<std::int32_t> ids;
    t.SetToEnd();
    while (t.GetPriorRecord(buffer.data()) == 0) {
      ids.push_back(IdOf(t, buffer.data()));
      if (ids.size() > 100000) break;
    }
    // Reversed so the result can be compared with Forward and ExpectedOrder directly.
    std::reverse(ids.begin(), ids.end());
    return ids;
  }

  std::int32_t CurrentId(TDataFile& t) {
    std::vector<std::uint8_t> buffer(t.GetLogicalRecordSize());
    // Fails the test when there is no current record, for example at BOF or EOF.
    EXPECT_EQ(t.GetCurrentRecord(buffer.data()), 0);
    return IdOf(t, buffer.data());
  }

  // Random rows with many duplicates and nulls; ids and codes are unique.
  TRow RandomRow(std::mt19937& rng, std::int32_t id) {
    // Each rng() test consumes a draw, so a seed always gives the same rows. A name is null once
    // in 8 draws, score and amount once in 6, day once in 5. Scores range from -20 to 20, amounts
    // from -2.5 to 2.5 in steps of 0.25, days from 730000 to 730029. For example, id 1 gets code
    // "C7919".
    static const char* names[] = {"A", "AB", "abc", "ABD", "B", "BA", "b", "C", "CA", "Ca", "D", "zz"};
    TRow row;
    row.id = id;
    if (rng() % 8) row.name = names[rng() % 12];
    if (rng() % 6) row.score = static_cast<std::int16_t>(static_cast<int>(rng() % 41) - 20);
    if (rng() % 6) row.amount = (static_cast<int>(rng() % 21) - 10) / 4.0;
    row.code = "C" + std::to_string(id * 7919 % 100003);
    if (rng() % 5) row.day = 730000 + static_cast<std::int32_t>(rng() % 30);
    row.flag = rng() % 2;
    return row;
  }

  // A table with count rows in random id order, then every fifth-ish one
  // deleted; the rows are the model.
  std::unique_ptr<TDataFile> Build(const std::string& name, std::uint32_t seed, int count, bool withPrimary,
                                   std::vector<TRow>& rows) {
    // The two-step fill, all appends and then the deletes, leaves deleted slots scattered among
    // live ones. That exercises the internal index and reuse of free slots.
    TTableShape shape = ModelShape(withPrimary);
    Create(name, shape);
    auto t = Table(name);
    t->Open();
    std::mt19937 rng(seed);
    std::vector<std::int32_t> ids(count);
    // IDs are 1, 4, 7 and so on with gaps of 3, so a find for an ID in between misses. With 700
    // rows the largest ID is 2098.
    for (int i = 0; i < count; ++i) ids[i] = i * 3 + 1;
    // Shuffling makes slot order differ from ID order, so physical order and primary order can be
    // told apart.
    std::shuffle(ids.begin(), ids.end(), rng);
    for (int i = 0; i < count; ++i) {
      rows.push_back(RandomRow(rng, ids[i]));
      Append(*t, rows.back());
    }
    for (TRow& r : rows)
      if (rng() % 5 == 0) {
        DeleteRaw(*t, r.slot);
        r.live = false;
      }
    return t;
  }
};

// ---- orders ---------------------------------------------------------------------------------

TEST_F(NavigationTest, EveryIndexOrderAndPhysicalOrderFollowTheModel) {
  for (std::uint32_t seed : {11u, 12u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<TRow> rows;
    auto t = Build("orders" + std::to_string(seed), seed, 700, true, rows);
    // The second pass repeats every check after Close and Open, so the orders must come from the
    // files and not only from the caches.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass ? "after reopen" : "as built");
      for (const TModelIndex& m : ModelIndexes()) {
        SCOPED_TRACE("index '" + m.name + "'");
        t->SetKeyName(m.name);
        EXPECT_EQ(t->GetKeyName(), m.name);
        auto expected = ExpectedOrder(rows, &m);
        EXPECT_EQ(t->GetRecordCount(), static_cast<std::int32_t>(expected.size()));
        EXPECT_EQ(Forward(*t), expected);
        EXPECT_EQ(Backward(*t), expected);
        // By number: the n-th record of the index.
        for (std::size_t i : {std::size_t{0}, expected.size() / 2, expected.size() - 1}) {
          // Record numbers are 1-based ranks in the index. Positions 1, the middle and the last
          // are checked.
          t->SetToRecordNumber(static_cast<std::int32_t>(i + 1));
          EXPECT_EQ(CurrentId(*t), expected[i]);
        }
      }
      t->SetKeyIndex(Dbindx::NoKeyIndex);
      EXPECT_TRUE(t->GetPhysicalOrder());
      auto physical = ExpectedOrder(rows, nullptr);
      EXPECT_EQ(t->GetRecordCount(), static_cast<std::int32_t>(physical.size()));
      EXPECT_EQ(Forward(*t), physical);
      EXPECT_EQ(Backward(*t), physical);
      // GetActualRecordCount agrees with the number of live rows in physical order.
      EXPECT_EQ(t->GetActualRecordCount(), static_cast<std::int32_t>(physical.size()));
      // By physical record number: a deleted slot yields the next live one.
      for (const TRow& r : rows) {
        // Only every 37th slot is checked, deleted slots among them.
        if (r.slot % 37) continue;
        t->SetToRecordNumber(r.slot);
        const TRow* want = nullptr;
        for (const TRow& s : rows)
          if (s.live && s.slot >= r.slot && (!want || s.slot < want->slot)) want = &s;
        if (want) {
          EXPECT_EQ(CurrentId(*t), want->id) << "slot " << r.slot;
        }
      }
      // Reopens for the second pass. The final Close and Open leave the table open when the handle
      // goes away.
      t->Close();
      t->Open();
    }
  }
}

TEST_F(NavigationTest, TableWithoutPrimaryIndexNavigatesInSlotOrder) {
  std::vector<TRow> rows;
  auto t = Build("noprimary", 5, 300, false, rows);
  t->Close();
  t->Open();
  // Without a primary index, key index 0 means physical order.
  EXPECT_EQ(t->GetKeyIndex(), 0);
  EXPECT_TRUE(t->GetPhysicalOrder());
  EXPECT_EQ(t->GetBookmarkSize(), 4);
  auto physical = ExpectedOrder(rows, nullptr);
  EXPECT_EQ(t->GetRecordCount(), static_cast<std::int32_t>(physical.size()));
  EXPECT_EQ(Forward(*t), physical);
  EXPECT_EQ(Backward(*t), physical);
  // A secondary index of such a table still works, and back.
  t->SetKeyName("ByName");
  EXPECT_EQ(Forward(*t), ExpectedOrder(rows, &ModelIndexes()[1]));
  t->SetKeyIndex(0);
  EXPECT_EQ(Forward(*t), physical);
}

TEST_F(NavigationTest, EmptyTableEndsAtOnceWithDefaults) {
  TTableShape shape = ModelShape(true);
  // Name (field 2) gets the default "none". The buffer is pre-filled with 0xAA, so the checks show
  // GetNextRecord reinitialised it at EOF with the defaults.
  shape.fields[1].DefaultValue = "none";
  Create("empty", shape);
  auto t = Table("empty");
  t->Open();
  // The primary index, a secondary index and physical order must all behave the same on an empty
  // table.
  for (std::uint8_t index : {std::uint8_t{0}, std::uint8_t{3}, Dbindx::NoKeyIndex}) {
    t->SetKeyIndex(index);
    std::vector<std::uint8_t> buffer(t->GetLogicalRecordSize(), 0xAA);
    t->SetToBegin();
    EXPECT_EQ(t->GetNextRecord(buffer.data()), VE_EOF);
    char name[16] = {};
    bool isNull = true;
    t->GetField(false, fName, buffer.data(), name, isNull);
    EXPECT_FALSE(isNull);
    EXPECT_STREQ(name, "none");
    t->SetToEnd();
    EXPECT_EQ(t->GetPriorRecord(buffer.data()), VE_BOF);
    // After SetToEnd and a failed GetPriorRecord, the position counts as BOF.
    EXPECT_EQ(t->GetCurrentRecord(buffer.data()), VE_BOF);
    EXPECT_EQ(t->GetRecordCount(), 0);
  }
}

TEST_F(NavigationTest, EndsAreReportedAndTheBufferInitialised) {
  std::vector<TRow> rows;
  auto t = Build("ends", 3, 20, true, rows);
  auto expected = ExpectedOrder(rows, &ModelIndexes()[0]);
  std::vector<std::uint8_t> buffer(t->GetLogicalRecordSize());
  t->SetToBegin();
  // Right after SetToBegin there is no current record, and GetPriorRecord cannot move further.
  EXPECT_TRUE(t->GetBOF());
  EXPECT_EQ(t->GetCurrentRecord(buffer.data()), VE_BOF);
  EXPECT_EQ(t->GetPriorRecord(buffer.data()), VE_BOF);
  EXPECT_EQ(t->GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*t, buffer.data()), expected.front());
  t->SetToEnd();
  EXPECT_TRUE(t->GetEOF());
  EXPECT_EQ(t->GetNextRecord(buffer.data()), VE_EOF);
  // At EOF the buffer is initialised, so the ID reads as 0.
  EXPECT_EQ(IdOf(*t, buffer.data()), 0);
  EXPECT_EQ(t->GetPriorRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*t, buffer.data()), expected.back());
  // The physical record number equals the slot of the record GetPriorRecord just read.
  EXPECT_EQ(t->GetPhysicalRecordNumber(), t->CurrentRecord()->GetRecordNumber());
}

TEST_F(NavigationTest, BookmarkWithFlagKeepsTheEnds) {
  std::vector<TRow> rows;
  auto t = Build("flag", 6, 40, true, rows);
  for (std::uint8_t index : {std::uint8_t{1}, Dbindx::NoKeyIndex}) {
    t->SetKeyIndex(index);
    t->SetToBegin();
    // The bookmark is taken while positioned at BOF.
    std::vector<std::uint8_t> mark(t->GetBookmarkSize());
    t->GetBookmark(mark.data());
    // With true, going to a bookmark taken at BOF keeps the BOF state. With false, the table lands
    // on the first record instead.
    t->SetToBookmark(mark.data(), true);
    EXPECT_TRUE(t->GetBOF());
    std::vector<std::uint8_t> buffer(t->GetLogicalRecordSize());
    ASSERT_EQ(t->GetNextRecord(buffer.data()), 0);
    const std::int32_t first = IdOf(*t, buffer.data());
    t->SetToEnd();
    t->SetToBookmark(mark.data(), false);
    EXPECT_FALSE(t->GetBOF());
    EXPECT_EQ(CurrentId(*t), first);
  }
}

// Index names compare without regard to case for the cp1252 letters too:
// when a table is made, and when an index is selected or dropped.
TEST_F(NavigationTest, IndexNamesIgnoreTheCaseOfCp1252Letters) {
  TTableShape shape = SimpleShape();
  shape.keys.push_back(Key("\xC4rger", {2}));  // "Ärger"
  TTableShape twice = shape;
  twice.keys.push_back(Key("\xE4RGER", {1}));  // "äRGER"
  // A second index whose name differs only in the case of its letters is refused when the table is
  // created.
  EXPECT_EQ(ErrorOf([&] { Create("twice", twice); }), VE_INDEXEXISTS);
  Create("t", shape);
  auto t = Table("t");
  t->Open();
  t->SetKeyName("\xE4rger");
  // The name given in another case still selects index 1.
  EXPECT_EQ(t->GetKeyIndex(), 1);
  t->DeletePrimarySecondaryKey("\xC4RGER", false);
  // After the index is dropped, the key count is 0.
  EXPECT_EQ(t->GetKeyCount(), 0);
}

TEST_F(NavigationTest, BadIndexNumbersAndNamesAreRefused) {
  std::vector<TRow> rows;
  auto t = Build("bad", 4, 10, true, rows);
  // Index number 20 does not exist in this table.
  EXPECT_EQ(ErrorOf([&] { t->SetKeyIndex(20); }), VE_INVALIDINDEXNAME);
  t->SetKeyName("ByCode");
  EXPECT_EQ(ErrorOf([&] { t->SetKeyName("NoSuchIndex"); }), VE_INVALIDINDEXNAME);
  // A refused SetKeyName leaves the earlier index selected, and navigation still follows it.
  EXPECT_EQ(t->GetKeyName(), "ByCode");  // the table stays on its index
  EXPECT_EQ(Forward(*t), ExpectedOrder(rows, &ModelIndexes()[5]));
  t->SetKeyName("bymulti");  // without regard to case
  EXPECT_EQ(t->GetKeyIndex(), 4);
  EXPECT_EQ(t->GetKeyFieldCount(), 2);
  // ByMulti has two fields and is not unique.
  EXPECT_FALSE(t->GetKeyUnique());
}

// ---- keys ------------------------------------------------------------------------------------

TEST_F(NavigationTest, KeysOfEveryDataType) {
  TTableShape shape;
  shape.fields = {Field("S", dtString, 5), Field("D", dtDate), Field("B", dtBoolean), Field("I16", dtSmallInt),
                  Field("I32", dtInteger), Field("F", dtFloat), Field("BCD", dtBCD), Field("Bytes", dtBytes, 3),
                  Field("T", dtTime), Field("DT", dtDateTime), Field("W", dtWord)};
  std::vector<std::uint16_t> all;
  for (std::uint16_t i = 1; i <= 11; ++i) all.push_back(i);
  // The primary key spans all eleven fields and is unique, so it has no record-ID suffix.
  shape.keys = {Key("", all, true)};
  // Desc covers fields S and I32, with S descending and the key case-insensitive. The index is not
  // unique, so its key ends with the record ID.
  TKeyDefinition desc = Key("Desc", {1, 5}, false);
  desc.KeyFieldDescending[0] = true;
  desc.KeyCaseInsensitive = true;
  shape.keys.push_back(desc);
  Create("types", shape);
  auto t = Table("types");
  t->Open();
  std::vector<std::uint8_t> rec(t->GetLogicalRecordSize());
  t->InitRecord(rec.data());
  // The record ID written straight into the buffer becomes the key suffix checked below.
  PutI32(rec.data() + RecordIDOffset, 0x01020304);
  std::uint8_t v[16] = {};
  t->PutField(false, 1, rec.data(), "ab");
  PutI32(v, 5);
  t->PutField(false, 2, rec.data(), v);
  PutU16(v, 1);
  t->PutField(false, 3, rec.data(), v);
  PutI16(v, -2);
  t->PutField(false, 4, rec.data(), v);
  PutI32(v, -3);
  t->PutField(false, 5, rec.data(), v);
  PutF64(v, 1.5);
  t->PutField(false, 6, rec.data(), v);
  PutI64(v, 1232);
  t->PutField(false, 7, rec.data(), v);
  t->PutField(false, 8, rec.data(), "\x01\x02\x03");
  // T stays null.
  PutF64(v, 86400000.0);
  t->PutField(false, 10, rec.data(), v);
  PutU16(v, 0x1234);
  t->PutField(false, 11, rec.data(), v);

  std::vector<std::uint8_t> key(t->GetKeySize());
  // Each segment is a presence byte plus its value: 7+5+3+3+5+9+9+4+5+9+3 = 62 bytes, the lengths
  // of the eleven segments listed below.
  ASSERT_EQ(key.size(), 7u + 5 + 3 + 3 + 5 + 9 + 9 + 4 + 5 + 9 + 3);
  t->GetKeyValues(rec.data(), key.data(), rec.data());
  std::vector<std::uint8_t> want;
  auto seg = [&](std::initializer_list<std::uint8_t> bytes) { want.insert(want.end(), bytes); };
  seg({1, 'a', 'b', 0, 0, 0, 0});                       // string: characters, zero padding
  seg({1, 0x80, 0, 0, 5});                              // date: FlipLongintBits
  seg({1, 0, 1});                                       // boolean: FlipWordBits
  seg({1, 0x7F, 0xFE});                                 // smallint: FlipIntegerBits
  seg({1, 0x7F, 0xFF, 0xFF, 0xFD});                     // integer
  seg({1, 0xBF, 0xF8, 0, 0, 0, 0, 0, 0});               // float: FlipFloatBits
  seg({1, 0x80, 0, 0, 0, 0, 0, 0x04, 0xD0});            // BCD: FlipCompBits
  seg({1, 1, 2, 3});                                    // bytes unchanged
  // Field T was never set, so its segment is all zeros, presence byte included.
  seg({0, 0, 0, 0, 0});                                 // null time
  seg({1, 0xC1, 0x94, 0x99, 0x70, 0, 0, 0, 0});         // date and time
  seg({1, 0x12, 0x34});                                 // word
  EXPECT_EQ(key, want);

  // Descending, case-insensitive string field: presence byte and value
  // inverted except the terminating byte; the record-ID suffix follows.
  t->SetKeyName("Desc");
  key.assign(t->GetKeySize(), 0);
  t->GetKeyValues(rec.data(), key.data(), rec.data());
  // The first seven bytes are the S segment, then five for I32. The last four come from the record
  // ID 0x01020304 written above.
  std::vector<std::uint8_t> d = {254, 255 - 'A', 255 - 'B', 255, 255, 255, 0, 1, 0x7F, 0xFF, 0xFF, 0xFD,
                                 0x81, 0x02, 0x03, 0x04};
  EXPECT_EQ(key, d);

  std::uint8_t deleted[5];
  // After the record's first byte is set to 1, the deleted key is five bytes long: 1 followed by
  // the same four record-ID bytes as the Desc suffix.
  rec[0] = 1;
  t->GetDeletedKeyValues(rec.data(), deleted, rec.data());
  EXPECT_EQ(std::vector<std::uint8_t>(deleted, deleted + 5), (std::vector<std::uint8_t>{1, 0x81, 2, 3, 4}));
}

TEST_F(NavigationTest, TableWithLanguageOrdersTextByCollation) {
  const std::uint16_t english = 0x0409;
  ASSERT_TRUE(IsValidLocale(MakeLocaleID(english, 0)));
  TTableShape shape;
  // A table language makes text keys follow that locale's collation instead of byte order.
  shape.language = english;
  shape.fields = {Field("ID", dtInteger), Field("Name", dtString, 12), Field("N", dtInteger)};
  shape.keys = {Key("", {1}, true), Key("Name", {2}), Key("NameCI", {2})};
  shape.keys[2].KeyCaseInsensitive = true;
  TKeyDefinition desc = Key("NameDesc", {2, 3});
  desc.KeyDescending = true;
  shape.keys.push_back(desc);
  Create("lang", shape);
  auto t = Table("lang");
  t->Open();
  static const char* names[] = {"apple", "Apple", "\xE1pple", "Banana", "banana", "\xC4pfel", "zeta", "Zeta",
                                "\xE9" "clair", "eclair", "Eclair", "b"};
  std::mt19937 rng(21);
  struct TLangRow {
    std::int32_t id, recordID, n;
    std::string name;
  };
  std::vector<TLangRow> rows;
  // IDs run from 1 to 300 in insertion order, so rows[id - 1] is the row with that ID.
  for (int i = 0; i < 300; ++i) {
    TLangRow row{i + 1, 0, static_cast<std::int32_t>(rng() % 5), names[rng() % 12]};
    AppendRaw(*t, [&](std::uint8_t* b) {
      std::uint8_t v[4];
      PutI32(v, row.id);
      t->PutField(false, 1, b, v);
      t->PutField(false, 2, b, row.name.c_str());
      PutI32(v, row.n);
      t->PutField(false, 3, b, v);
      row.recordID = TDataFile::GetRecordID(b);
    });
    rows.push_back(row);
  }
  // Builds the expected order with the same collation call. For the case-insensitive index the
  // names are upper-cased first. The NameDesc index has N as its second field, so only the
  // descending order compares N before the record-ID tie-break. The whole result is then reversed.
  auto order = [&](bool ci, bool descending) {
    auto sorted = rows;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const TLangRow& a, const TLangRow& b) {
      std::string x = ci ? BuildUpperString(english, 0, a.name) : a.name;
      std::string y = ci ? BuildUpperString(english, 0, b.name) : b.name;
      int c = CompareText(english, 0, x, y, false);
      if (descending && c == 0) c = Cmp(a.n, b.n);
      if (c == 0) c = Cmp(a.recordID, b.recordID);
      return descending ? c > 0 : c < 0;
    });
    std::vector<std::int32_t> ids;
    for (auto& r : sorted) ids.push_back(r.id);
    return ids;
  };
  t->SetKeyName("Name");
  EXPECT_EQ(Forward(*t), order(false, false));
  t->SetKeyName("NameCI");
  EXPECT_EQ(Forward(*t), order(true, false));
  t->SetKeyName("NameDesc");
  EXPECT_EQ(Forward(*t), order(false, true));
  EXPECT_EQ(Backward(*t), order(false, true));

  // Find by name in the collation: the first "Banana" in index order.
  t->SetKeyName("Name");
  std::vector<std::uint8_t> probe(t->GetLogicalRecordSize());
  t->InitRecord(probe.data());
  t->PutField(false, 2, probe.data(), "Banana");
  // Field count 1 matches on Name alone. Find moves to the first match in index order, which the
  // loop below looks for in the model.
  EXPECT_TRUE(t->Find(false, probe.data(), 1, false, 0, nullptr));
  auto expected = order(false, false);
  auto first = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.name == "Banana"; });
  ASSERT_NE(first, rows.end());
  std::int32_t firstBanana = 0;
  // The first ID in index order whose name is exactly "Banana".
  for (std::int32_t id : expected)
    if (rows[id - 1].name == "Banana") {
      firstBanana = id;
      break;
    }
  EXPECT_EQ(CurrentId(*t), firstBanana);
  // A range over the case-insensitive index: every spelling of "banana".
  t->SetKeyName("NameCI");
  // Both ends of the range are the probe. On the case-insensitive index the range holds every row
  // whose name upper-cases to "BANANA".
  t->SetRange(false, probe.data(), 1, probe.data(), 1);
  std::size_t bananas = std::count_if(rows.begin(), rows.end(), [](auto& r) { return Upper(r.name) == "BANANA"; });
  EXPECT_EQ(t->GetRecordCount(), static_cast<std::int32_t>(bananas));
  EXPECT_EQ(Forward(*t).size(), bananas);
}

// ---- find --------------------------------------------------------------------------------------

TEST_F(NavigationTest, FindExactNearestAndPartial) {
  std::vector<TRow> rows;
  auto t = Build("find", 31, 500, true, rows);
  std::mt19937 rng(32);
  std::vector<std::uint8_t> probe(t->GetLogicalRecordSize()), out(t->GetLogicalRecordSize());
  auto modelIndexes = ModelIndexes();

  // Primary index, whole keys: exact, nearest, and a miss that stays put.
  auto primaryOrder = ExpectedOrder(rows, &modelIndexes[0]);
  // With 500 rows the IDs reach 1498, and probes run from 0 to 1599. So probes hit, fall in a gap,
  // or lie past the end. Even i asks for the nearest record, odd i for an exact match only.
  for (int i = 0; i < 200; ++i) {
    const std::int32_t id = static_cast<std::int32_t>(rng() % 1600);
    SCOPED_TRACE("id " + std::to_string(id));
    t->InitRecord(probe.data());
    std::uint8_t v[4];
    PutI32(v, id);
    t->PutField(false, fID, probe.data(), v);
    const bool present = std::find(primaryOrder.begin(), primaryOrder.end(), id) != primaryOrder.end();
    // primaryOrder is ascending by ID, so lower_bound gives the next higher live ID for a miss.
    auto next = std::lower_bound(primaryOrder.begin(), primaryOrder.end(), id);
    // Positions on record 1 first. An exact-only miss must leave the table there, which the last
    // branch checks.
    t->SetToRecordNumber(1);
    const bool found = t->Find(false, probe.data(), 0, i % 2 == 0, 0, out.data());
    EXPECT_EQ(found, present);
    if (present) {
      EXPECT_EQ(IdOf(*t, out.data()), id);
    } else if (i % 2 == 0) {
      // A nearest find past the last ID stays on the last record.
      EXPECT_EQ(CurrentId(*t), next == primaryOrder.end() ? primaryOrder.back() : *next);
    } else {
      EXPECT_EQ(CurrentId(*t), primaryOrder.front());
    }
  }

  // Two-field index, first field only: the first record with that name.
  t->SetKeyName("ByMulti");
  auto multi = modelIndexes[4];
  for (const char* name : {"A", "AB", "abc", "B", "Ca", "D", "zz", "nothing", "Z"}) {
    SCOPED_TRACE(name);
    t->InitRecord(probe.data());
    t->PutField(false, fName, probe.data(), name);
    std::uint8_t amount[8];
    // With field count 1 the amount is ignored, so any value works. The model filter tests the
    // name only. "nothing" and "Z" match no row.
    PutF64(amount, 99.0);  // any value: only the first field counts
    t->PutField(false, fAmount, probe.data(), amount);
    auto order = ExpectedOrder(rows, &multi, [&](const TRow& r) { return r.name && *r.name == name; });
    EXPECT_EQ(t->Find(false, probe.data(), 1, false, 0, nullptr), !order.empty());
    if (!order.empty()) {
      EXPECT_EQ(CurrentId(*t), order.front());
    }
  }

  // Partial string: the first record whose name starts with the characters.
  t->SetKeyName("ByName");
  // partial is how many leading characters must match. For example, "ABx" with 2 looks for names
  // starting "AB": "AB" and "ABD", but not "abc", since the index is case-sensitive. "qq" matches
  // nothing.
  for (auto [text, partial] : std::vector<std::pair<const char*, int>>{
           {"ABx", 2}, {"Cxx", 1}, {"abz", 2}, {"CAT", 2}, {"zzz", 3}, {"qq", 1}, {"B", 1}}) {
    SCOPED_TRACE(text);
    t->InitRecord(probe.data());
    t->PutField(false, fName, probe.data(), text);
    std::string prefix(text, static_cast<std::size_t>(partial));
    auto order = ExpectedOrder(rows, &modelIndexes[1],
                               [&](const TRow& r) { return r.name && r.name->compare(0, prefix.size(), prefix) == 0; });
    EXPECT_EQ(t->Find(false, probe.data(), 0, false, static_cast<std::uint16_t>(partial), nullptr), !order.empty());
    if (!order.empty()) {
      EXPECT_EQ(CurrentId(*t), order.front());
    }
  }

  // A descending index fills behind the prefix with 0xFF: the first record
  // of a score in index order is the one with the highest record ID.
  t->SetKeyName("ByScoreDesc");
  // Model scores lie between -20 and 20, so 33 is never found.
  for (int score : {-20, -3, 0, 7, 20, 33}) {
    SCOPED_TRACE("score " + std::to_string(score));
    t->InitRecord(probe.data());
    std::uint8_t v[2];
    PutI16(v, static_cast<std::int16_t>(score));
    t->PutField(false, fScore, probe.data(), v);
    auto order = ExpectedOrder(rows, &modelIndexes[3], [&](const TRow& r) { return r.score && *r.score == score; });
    EXPECT_EQ(t->Find(false, probe.data(), 1, false, 0, nullptr), !order.empty());
    if (!order.empty()) {
      EXPECT_EQ(CurrentId(*t), order.front());
    }
  }
  // A case-insensitive index finds any spelling of a partial text.
  t->SetKeyName("ByNameCI");
  // On the case-insensitive index, the two characters "ab" match "AB", "abc" and "ABD" alike.
  t->InitRecord(probe.data());
  t->PutField(false, fName, probe.data(), "ab");
  {
    auto order = ExpectedOrder(rows, &modelIndexes[2],
                               [](const TRow& r) { return r.name && Upper(r.name->substr(0, 2)) == "AB"; });
    EXPECT_EQ(t->Find(false, probe.data(), 0, false, 2, nullptr), !order.empty());
    if (!order.empty()) {
      EXPECT_EQ(CurrentId(*t), order.front());
    }
  }

  // Find with a key, and ExactFind on a non-unique index ignores the record ID.
  for (const TRow& r : rows) {
    // Takes every live row whose ID is a multiple of 11. The record is copied and handed back with
    // PutRecord before the copy is used.
    if (!r.live || r.id % 11) continue;
    TRecord* rec = nullptr;
    ASSERT_TRUE(t->GetRecord(r.slot, false, false, 1, rec));
    std::vector<std::uint8_t> copy(rec->GetRecordBufferPtr(), rec->GetRecordBufferPtr() + t->GetLogicalRecordSize());
    t->PutRecord(rec);
    // The copy gets a different record ID. On the non-unique ByName index, ExactFind must still
    // find a record with the same name, so only the name is compared.
    PutI32(copy.data() + RecordIDOffset, 0x7FFFFFF0);
    t->SetKeyName("ByName");
    EXPECT_TRUE(t->ExactFind(copy.data(), out.data()));
    bool isNull = false;
    char name[16] = {};
    t->GetField(false, fName, out.data(), name, isNull);
    EXPECT_EQ(isNull ? std::string("<null>") : std::string(name), r.name ? *r.name : "<null>");
    t->SetKeyName("ByCode");
    std::vector<std::uint8_t> key(t->GetKeySize());
    t->GetKeyValues(copy.data(), key.data(), copy.data());
    // The first argument true says the probe is a ready-made key. On the unique ByCode index that
    // key leads back to this very row.
    EXPECT_TRUE(t->Find(true, key.data(), 0, false, 0, nullptr));
    EXPECT_EQ(CurrentId(*t), r.id);
  }
  // Nothing to find with.
  EXPECT_FALSE(t->Find(false, nullptr, 0, true, 0, nullptr));
}

// ---- ranges ------------------------------------------------------------------------------------

// A look-up reads only the record it lands on (its neighbours in the index
// are seldom read next); a move from there reads ahead again.
TEST_F(NavigationTest, FindReadsOnlyItsRecordAndMovesReadAhead) {
  TTableShape shape = ModelShape(true);
  Create("jump", shape);
  auto t = Table("jump");
  t->Open();
  std::mt19937 rng(5);
  std::vector<TRow> rows;
  // IDs are appended in order, so slots follow primary-key order, and a walk forward reads
  // consecutive slots.
  for (int id = 1; id <= 300; ++id) {  // slots in primary-key order
    rows.push_back(RandomRow(rng, id));
    Append(*t, rows.back());
  }
  std::vector<std::uint8_t> probe(t->GetLogicalRecordSize()), out(probe.size());
  struct TCase {
    bool exact;  // ExactFind instead of Find
    std::int32_t id;
  };
  for (const TCase c : {TCase{false, 120}, TCase{true, 40}}) {
    SCOPED_TRACE(c.exact ? "ExactFind" : "Find");
    // Close and Open empty the caches, so the read counts start from records that are only on
    // disk.
    t->Close();  // every record on disk, none cached
    t->Open();
    t->InitRecord(probe.data());
    std::uint8_t v[4];
    PutI32(v, c.id);
    t->PutField(false, fID, probe.data(), v);
    const auto reads = t->GetRecordBlockReads();
    ASSERT_TRUE(c.exact ? t->ExactFind(probe.data(), out.data()) : t->Find(false, probe.data(), 0, false, 0, out.data()));
    EXPECT_EQ(IdOf(*t, out.data()), c.id);
    // Exactly one block read, and only one record buffer cached after the find.
    EXPECT_EQ(t->GetRecordBlockReads(), reads + 1);
    EXPECT_EQ(t->GetRecordBufferCount(), 1);
    // The walk on from there: one read brings the following records.
    for (std::int32_t id = c.id + 1; id <= c.id + 20; ++id) {
      ASSERT_EQ(t->GetNextRecord(out.data()), 0);
      EXPECT_EQ(IdOf(*t, out.data()), id);
    }
    // The 20 records that follow come from a single further block read.
    EXPECT_EQ(t->GetRecordBlockReads(), reads + 2);
  }
}

TEST_F(NavigationTest, RangesWithPrefixesOpenEndsAndDescendingIndexes) {
  std::vector<TRow> rows;
  auto t = Build("ranges", 41, 600, true, rows);
  auto modelIndexes = ModelIndexes();
  std::vector<std::uint8_t> start(t->GetLogicalRecordSize()), end(t->GetLogicalRecordSize());
  // Only the name counts when a range uses one field. The amount of -1000 is set only so that the
  // second key field has a value.
  auto nameRecord = [&](std::vector<std::uint8_t>& rec, const char* name) {
    t->InitRecord(rec.data());
    t->PutField(false, fName, rec.data(), name);
    std::uint8_t amount[8];
    PutF64(amount, -1000.0);
    t->PutField(false, fAmount, rec.data(), amount);
  };
  auto check = [&](const TModelIndex& m, const std::function<bool(const TRow&)>& keep) {
    auto expected = ExpectedOrder(rows, &m, keep);
    EXPECT_EQ(t->GetRecordCount(), static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(Forward(*t), expected);
    EXPECT_EQ(Backward(*t), expected);
  };
  // Inclusive bounds, compared as bytes. A null name is never between, and a missing bound means
  // no limit on that side.
  auto between = [](const char* lo, const char* hi) {
    return [=](const TRow& r) { return r.name && (!lo || *r.name >= lo) && (!hi || *r.name <= hi); };
  };

  // First field of a two-field index, whatever the second holds.
  t->SetKeyName("ByMulti");
  nameRecord(start, "B");
  nameRecord(end, "C");
  t->SetRange(false, start.data(), 1, end.data(), 1);
  EXPECT_TRUE(t->GetRangeInEffect());
  check(modelIndexes[4], between("B", "C"));
  // Open ends: a missing end is the last possible key, a missing start the
  // first (nulls included).
  t->SetRange(false, start.data(), 1, nullptr, 0);
  check(modelIndexes[4], between("B", nullptr));
  // The open start takes in null names, as the model lambda below includes them.
  t->SetRange(false, nullptr, 0, end.data(), 1);
  check(modelIndexes[4], [](const TRow& r) { return !r.name || *r.name <= "C"; });
  // A non-unique index with field count 0 covers every record ID.
  t->SetKeyName("ByName");
  EXPECT_FALSE(t->GetRangeInEffect());  // selecting an index cancels the range
  nameRecord(start, "AB");
  // Field count 0 on a non-unique index makes the range span every record ID of the "AB" keys.
  t->SetRange(false, start.data(), 0, start.data(), 0);
  check(modelIndexes[1], between("AB", "AB"));
  // An empty range: start above end.
  nameRecord(start, "D");
  // start holds "D" and end still holds "C" from above, so the start lies above the end and the
  // range is empty.
  t->SetRange(false, start.data(), 0, end.data(), 0);
  EXPECT_EQ(t->GetRecordCount(), 0);
  std::vector<std::uint8_t> buffer(t->GetLogicalRecordSize());
  t->SetToBegin();
  EXPECT_EQ(t->GetNextRecord(buffer.data()), VE_EOF);
  t->ResetRange();
  EXPECT_FALSE(t->GetRangeInEffect());
  check(modelIndexes[1], {});

  // A wholly descending index: the range runs from the higher value down,
  // and the fills are exchanged.
  t->SetKeyName("ByScoreDesc");
  auto scoreRecord = [&](std::vector<std::uint8_t>& rec, std::optional<std::int16_t> score) {
    t->InitRecord(rec.data());
    std::uint8_t v[2];
    if (score) PutI16(v, *score);
    t->PutField(false, fScore, rec.data(), score ? v : nullptr);
  };
  scoreRecord(start, 10);
  scoreRecord(end, -3);
  // On the wholly descending index the start is the higher score: 10 down to -3.
  t->SetRange(false, start.data(), 0, end.data(), 0);
  check(modelIndexes[3], [](const TRow& r) { return r.score && *r.score <= 10 && *r.score >= -3; });
  // With no start, nulls stay out, because they sort last in this descending index. With no end
  // below, they are included.
  t->SetRange(false, nullptr, 0, end.data(), 0);
  check(modelIndexes[3], [](const TRow& r) { return r.score && *r.score >= -3; });
  t->SetRange(false, start.data(), 0, nullptr, 0);
  check(modelIndexes[3], [](const TRow& r) { return !r.score || *r.score <= 10; });

  // A descending field inside an ascending index, ranged on two fields.
  t->SetKeyName("ByDayFlag");
  t->InitRecord(start.data());
  t->InitRecord(end.data());
  std::uint8_t v[4];
  PutI32(v, 730020);
  t->PutField(false, fDay, start.data(), v);
  PutI32(v, 730010);
  t->PutField(false, fDay, end.data(), v);
  // Day is a descending field, so the start is the later day. The flag is unset in both ends, but
  // field count 1 limits the range to the day.
  t->SetRange(false, start.data(), 1, end.data(), 1);
  check(modelIndexes[6], [](const TRow& r) { return r.day && *r.day <= 730020 && *r.day >= 730010; });

  // Find inside a range stays inside it.
  t->SetKeyName("ByName");
  nameRecord(start, "B");
  nameRecord(end, "C");
  t->SetRange(false, start.data(), 0, end.data(), 0);
  nameRecord(start, "A");
  // "A" lies before the range. The nearest find fails but lands on the range's first record.
  EXPECT_FALSE(t->Find(false, start.data(), 1, true, 0, nullptr));
  auto inRange = ExpectedOrder(rows, &modelIndexes[1], between("B", "C"));
  EXPECT_EQ(CurrentId(*t), inRange.front());

  // The range follows appends and deletes.
  std::mt19937 rng(42);
  for (int c = 0; c < 60; ++c) {
    if (rng() % 2) {
      rows.push_back(RandomRow(rng, 10000 + c));
      Append(*t, rows.back());
    } else if (TRow& victim = rows[rng() % rows.size()]; victim.live) {
      DeleteRaw(*t, victim.slot);
      victim.live = false;
    }
  }
  // After these changes the current position is restored before the range is walked again.
  t->RepositionCurrentRecord();
  check(modelIndexes[1], between("B", "C"));
}

// ---- bookmarks and changes ---------------------------------------------------------------------

TEST_F(NavigationTest, BookmarksAndPositionSurviveChanges) {
  for (std::uint32_t seed : {51u, 52u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<TRow> rows;
    auto t = Build("marks" + std::to_string(seed), seed, 400, true, rows);
    std::mt19937 rng(seed * 7);
    auto modelIndexes = ModelIndexes();
    std::int32_t nextId = 5000;
    // Two single-field indexes, the two-field ByMulti and physical order. Each gets six rounds of
    // bookmark, change and check.
    for (std::uint8_t index : {std::uint8_t{1}, std::uint8_t{3}, std::uint8_t{4}, Dbindx::NoKeyIndex}) {
      SCOPED_TRACE("index " + std::to_string(index));
      t->SetKeyIndex(index);
      const TModelIndex* m = index == Dbindx::NoKeyIndex ? nullptr : &modelIndexes[index];
      for (int round = 0; round < 6; ++round) {
        auto order = ExpectedOrder(rows, m);
        const std::size_t at = rng() % order.size();
        // In physical order the record number is a slot. So the table is set to the first record,
        // and the loop then steps at times to reach order[at].
        t->SetToRecordNumber(index == Dbindx::NoKeyIndex ? 0 : static_cast<std::int32_t>(at + 1));
        if (index == Dbindx::NoKeyIndex) {
          for (std::size_t k = 0; k < at; ++k) ASSERT_EQ(t->GetNextRecord(nullptr), 0);
        }
        const std::int32_t markedId = CurrentId(*t);
        ASSERT_EQ(markedId, order[at]);
        std::vector<std::uint8_t> mark(t->GetBookmarkSize());
        t->GetBookmark(mark.data());
        // Other users' kind of changes: appends and deletes elsewhere.
        for (int c = 0; c < 30; ++c) {
          if (rng() % 2) {
            rows.push_back(RandomRow(rng, nextId++));
            Append(*t, rows.back());
          } else {
            TRow& victim = rows[rng() % rows.size()];
            // The bookmarked record is never deleted during the changes. Dead rows are skipped.
            if (!victim.live || victim.id == markedId) continue;
            DeleteRaw(*t, victim.slot);
            victim.live = false;
          }
        }
        // After appends and deletes by the same handle, the position must be back on the
        // bookmarked record.
        t->RepositionCurrentRecord();
        EXPECT_EQ(CurrentId(*t), markedId);
        EXPECT_EQ(t->GetRecordCount(), static_cast<std::int32_t>(ExpectedOrder(rows, m).size()));
        EXPECT_EQ(Forward(*t), ExpectedOrder(rows, m));
        t->SetToBegin();
        t->SetToBookmark(mark.data(), false);
        EXPECT_EQ(CurrentId(*t), markedId);
        // Neighbours follow the new model.
        order = ExpectedOrder(rows, m);
        auto pos = std::find(order.begin(), order.end(), markedId) - order.begin();
        std::vector<std::uint8_t> buffer(t->GetLogicalRecordSize());
        if (pos + 1 < static_cast<std::ptrdiff_t>(order.size())) {
          EXPECT_EQ(t->GetNextRecord(buffer.data()), 0);
          EXPECT_EQ(IdOf(*t, buffer.data()), order[pos + 1]);
          std::vector<std::uint8_t> later(t->GetBookmarkSize());
          t->GetBookmark(later.data());
          int result = 0;
          // The next record in the current order compares after the mark: -1 one way, 1 the other
          // way, and 0 against itself.
          t->CompareBookmarks(mark.data(), later.data(), result);
          EXPECT_EQ(result, -1);
          t->CompareBookmarks(later.data(), mark.data(), result);
          EXPECT_EQ(result, 1);
          t->CompareBookmarks(mark.data(), mark.data(), result);
          EXPECT_EQ(result, 0);
        }
        // The bookmarked record deleted: the bookmark leads to its successor.
        TRow& marked = *std::find_if(rows.begin(), rows.end(), [&](const TRow& r) { return r.id == markedId; });
        // Once the marked record is gone, its bookmark leads to the record that followed it in the
        // model.
        DeleteRaw(*t, marked.slot);
        marked.live = false;
        t->SetToBookmark(mark.data(), false);
        if (pos + 1 < static_cast<std::ptrdiff_t>(order.size())) {
          EXPECT_EQ(CurrentId(*t), order[pos + 1]);
        }
      }
    }
  }
}

TEST_F(NavigationTest, CloneAndRecordBufferShareThePosition) {
  std::vector<TRow> rows;
  {
    auto t = Build("clone", 61, 200, true, rows);
    // The building handle is closed in its own scope, so the two shared handles below can open the
    // table.
    t->Close();
  }
  auto a = Table("clone", false);
  a->Open();
  a->SetKeyName("ByMulti");
  std::vector<std::uint8_t> start(a->GetLogicalRecordSize()), end(a->GetLogicalRecordSize());
  a->InitRecord(start.data());
  a->PutField(false, fName, start.data(), "AB");
  a->InitRecord(end.data());
  a->PutField(false, fName, end.data(), "C");
  // Range "AB" to "C" on ByMulti, by name only.
  a->SetRange(false, start.data(), 1, end.data(), 1);
  // A callback filter keeps the even ids.
  Dbindx::TFilter* even = nullptr;
  ASSERT_EQ(a->IndexFile().AddFilter(
                nullptr, {}, nullptr, false,
                [&](void*, const std::uint8_t* record, std::int32_t) -> std::uint16_t {
                  // The callback returns 1 for even IDs and 0 otherwise. Together with the range,
                  // that gives the filtered order below.
                  return IdOf(*a, record) % 2 == 0;
                },
                false, even),
            0);
  ASSERT_EQ(a->IndexFile().ActivateFilter(even), 0);
  // Applies the newly activated filter together with the range before the counts are read.
  a->RefreshRangeAndFilters();
  EXPECT_TRUE(a->GetFiltersInEffect());
  auto filtered = ExpectedOrder(rows, &ModelIndexes()[4], [](const TRow& r) {
    return r.name && *r.name >= "AB" && *r.name <= "C" && r.id % 2 == 0;
  });
  EXPECT_EQ(a->GetRecordCount(), static_cast<std::int32_t>(filtered.size()));
  EXPECT_EQ(Forward(*a), filtered);
  a->SetToRecordNumber(3);
  const std::int32_t id = CurrentId(*a);
  // The clone must carry the index, range, filter, record count and current record of a.
  auto b = a->CloneDataFile();
  EXPECT_EQ(b->GetKeyName(), "ByMulti");
  EXPECT_TRUE(b->GetRangeInEffect());
  EXPECT_TRUE(b->GetFiltersInEffect());
  EXPECT_EQ(b->GetRecordCount(), a->GetRecordCount());
  EXPECT_EQ(CurrentId(*b), id);
  EXPECT_EQ(Forward(*b), Forward(*a));
  // Reading with a lock takes the current record's user lock, which the
  // other handle then cannot get.
  std::vector<std::uint8_t> locked(a->GetLogicalRecordSize());
  a->SetToRecordNumber(2);
  // b is placed on a's current record, record 2, whose user lock a takes next.
  b->SetToRecordBuffer(*a);
  EXPECT_EQ(a->GetCurrentRecord(locked.data(), true), 0);
  EXPECT_TRUE(a->CheckForRecordWriteLock(a->GetPhysicalRecordNumber()));
  // No retries, so b fails at once on a's lock instead of waiting.
  b->LockRetryCount = 0;
  EXPECT_EQ(ErrorOf([&] { b->GetCurrentRecord(nullptr, true); }), VE_RECLOCKFAILED);
  a->UserWriteUnlockRecord(0);
  // Another index on the clone: SetToRecordBuffer finds a's record there.
  b->SetKeyName("ByCode");
  a->SetToRecordNumber(5);
  b->SetToRecordBuffer(*a);
  EXPECT_EQ(CurrentId(*b), CurrentId(*a));
  b->SetKeyIndex(Dbindx::NoKeyIndex);
  b->SetToRecordBuffer(*a);
  EXPECT_EQ(CurrentId(*b), CurrentId(*a));
  // An exclusive table cannot be cloned.
  b.reset();
  a->Close();
  auto x = Table("clone");
  x->Open();
  // x has exclusive use, and cloning it is refused.
  EXPECT_EQ(ErrorOf([&] { x->CloneDataFile(); }), VE_OSEACCES);
}

TEST_F(NavigationTest, AnotherUsersChangesKeepThePosition) {
  std::vector<TRow> rows;
  {
    auto t = Build("shared", 81, 150, true, rows);
    t->Close();
  }
  auto a = Table("shared", false);
  // Only a uses strict change detection. It must notice b's changes at its next read.
  a->SetStrictChangeDetection(true);
  a->Open();
  auto b = Table("shared", false);
  b->Open();
  std::mt19937 rng(82);
  std::int32_t nextId = 9000;
  const auto modelIndexes = ModelIndexes();
  for (std::uint8_t index : {std::uint8_t{1}, std::uint8_t{3}, Dbindx::NoKeyIndex}) {
    SCOPED_TRACE("index " + std::to_string(index));
    a->SetKeyIndex(index);
    const TModelIndex* m = index == Dbindx::NoKeyIndex ? nullptr : &modelIndexes[index];
    auto order = ExpectedOrder(rows, m);
    a->SetToBegin();
    // a is placed a third of the way into the current order.
    for (std::size_t k = 0; k < order.size() / 3; ++k) ASSERT_EQ(a->GetNextRecord(nullptr), 0);
    const std::int32_t at = CurrentId(*a);
    // The other user appends and deletes under its write lock.
    b->WriteLockDataFile();
    for (int c = 0; c < 40; ++c) {
      if (rng() % 3) {
        rows.push_back(RandomRow(rng, nextId++));
        // Two appends in three changes, through b's handle. The record a is on is never deleted.
        Append(*b, rows.back());
      } else {
        TRow& victim = rows[rng() % rows.size()];
        if (!victim.live || victim.id == at) continue;
        DeleteRaw(*b, victim.slot);
        victim.live = false;
      }
    }
    // b's changes are written out before the write lock is released, so a can see them.
    b->FlushBuffers(false, true, true);
    b->WriteUnlockDataFile();
    order = ExpectedOrder(rows, m);
    auto pos = std::find(order.begin(), order.end(), at) - order.begin();
    // The first read after the change detects it and stays on the record.
    EXPECT_EQ(CurrentId(*a), at);
    std::vector<std::uint8_t> buffer(a->GetLogicalRecordSize());
    std::vector<std::int32_t> rest;
    while (a->GetNextRecord(buffer.data()) == 0) rest.push_back(IdOf(*a, buffer.data()));
    // The walk on from the kept record must match the model after the change.
    EXPECT_EQ(rest, std::vector<std::int32_t>(order.begin() + pos + 1, order.end()));
    EXPECT_EQ(a->GetRecordCount(), static_cast<std::int32_t>(order.size()));
  }
}

// ---- adding and dropping indexes ---------------------------------------------------------------

TEST_F(NavigationTest, AddingAndDroppingIndexesOfAnOpenTable) {
  std::vector<TRow> rows;
  auto t = Build("addidx", 71, 300, true, rows);
  // Two live records share a name-and-score pair the unique index refuses.
  std::vector<std::pair<std::int32_t, std::uint16_t>> progress;
  // The callback records each report as a pair of record count and percentage. The last report
  // must cover every used physical slot at 100 percent.
  t->SetIndexProgressCallback([&](std::int32_t n, std::uint16_t percent) { progress.emplace_back(n, percent); });
  TKeyDefinition score = Key("ScoreUnique", {fScore}, true);
  t->AddSecondaryKey(score);
  // One presence byte plus a 2-byte small integer gives 3 bytes. A unique key has no record-ID
  // suffix.
  EXPECT_EQ(score.KeySize, 3);
  EXPECT_EQ(t->GetKeyName(), "ScoreUnique");
  // The new index becomes current, with the position at BOF.
  EXPECT_TRUE(t->GetBOF());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, t->GetPhysicalRecordsUsed());
  EXPECT_EQ(progress.back().second, 100);
  // One record per distinct score (nulls included) made it in, the first
  // live one in slot order.
  std::vector<std::int32_t> expected;
  {
    std::vector<const TRow*> firsts;
    std::vector<const TRow*> live;
    for (const TRow& r : rows)
      if (r.live) live.push_back(&r);
    // The model keeps, for each distinct score (null counts as one value), the first live row in
    // slot order. Later duplicates stay out of the unique index.
    std::sort(live.begin(), live.end(), [](auto* a, auto* b) { return a->slot < b->slot; });
    for (const TRow* r : live)
      if (std::none_of(firsts.begin(), firsts.end(), [&](auto* f) { return f->score == r->score; }))
        firsts.push_back(r);
    // Then sorted by score, nulls first, as the index orders them.
    std::sort(firsts.begin(), firsts.end(), [](auto* a, auto* b) { return CmpOpt(a->score, b->score) < 0; });
    for (auto* r : firsts) expected.push_back(r->id);
  }
  EXPECT_EQ(Forward(*t), expected);
  // VerifyIndex reports as many entries as the model expects.
  EXPECT_EQ(t->IndexFile().VerifyIndex(), static_cast<std::int32_t>(expected.size()));

  // Too long a key, a bad name and a shared table are refused.
  TKeyDefinition wide = Key("Wide", {fName, fName, fName, fName, fName, fName, fName, fName, fName, fName, fName,
                                     fName, fName, fName, fName, fName});
  // fill sets every key field slot to Name, so the index has 16 Name fields.
  wide.KeyFields.fill(fName);
  EXPECT_EQ(ErrorOf([&] { t->AddSecondaryKey(wide); }), 0);  // 16 x 14 bytes fit
  TKeyDefinition unknown = Key("Unknown", {99});
  // Field 99 does not exist, and some error is expected.
  EXPECT_NE(ErrorOf([&] { t->AddSecondaryKey(unknown); }), 0);

  EXPECT_EQ(ErrorOf([&] { t->DeletePrimarySecondaryKey("NoSuch", false); }), VE_INVALIDINDEXNAME);
  const std::uint8_t before = t->GetKeyCount();
  // The drop ignores case, so the lower-case name removes ScoreUnique. The table then goes back to
  // index 0.
  t->DeletePrimarySecondaryKey("scoreunique", false);
  EXPECT_EQ(t->GetKeyCount(), before - 1);
  EXPECT_EQ(t->GetKeyIndex(), 0);
  EXPECT_EQ(ErrorOf([&] { t->SetKeyName("ScoreUnique"); }), VE_INVALIDINDEXNAME);
  t->SetKeyName("ByCode");
  EXPECT_EQ(Forward(*t), ExpectedOrder(rows, &ModelIndexes()[5]));

  // Dropping the primary index turns index 0 into physical order.
  t->DeletePrimarySecondaryKey("", false);
  EXPECT_TRUE(t->GetPhysicalOrder());
  EXPECT_EQ(Forward(*t), ExpectedOrder(rows, nullptr));
  // And a new primary index is filled from the live records.
  TKeyDefinition primary = Key("", {fCode}, true);
  // A new unique primary index on Code is filled from the live records. NoKeyIndex still gives
  // slot order afterwards.
  t->AddPrimaryKey(primary);
  EXPECT_FALSE(t->GetPhysicalOrder());
  TModelIndex byCode{"", {{fCode, false}}, true, false, false};
  EXPECT_EQ(Forward(*t), ExpectedOrder(rows, &byCode));
  t->SetKeyIndex(Dbindx::NoKeyIndex);
  EXPECT_EQ(Forward(*t), ExpectedOrder(rows, nullptr));

  t->Close();
  auto shared = Table("addidx", false);
  shared->Open();
  TKeyDefinition more = Key("More", {fDay});
  // A shared handle may neither add nor drop an index.
  EXPECT_EQ(ErrorOf([&] { shared->AddSecondaryKey(more); }), VE_NEEDEXCLACCESS);
  EXPECT_EQ(ErrorOf([&] { shared->DeletePrimarySecondaryKey("ByName", false); }), VE_NEEDEXCLACCESS);
}

TEST_F(NavigationTest, KeyTooLongIsRefused) {
  TTableShape shape;
  shape.fields = {Field("ID", dtInteger), Field("Long", dtString, 250)};
  shape.keys = {Key("", {1}, true)};
  Create("long", shape);
  auto t = Table("long");
  t->Open();
  // Each 250-character string takes 252 bytes in a key. Five of them come to 1260 bytes, which is
  // refused, and no index is added.
  TKeyDefinition k = Key("TooLong", {2, 2, 2, 2, 2});  // 5 x 252 bytes
  EXPECT_EQ(ErrorOf([&] { t->AddSecondaryKey(k); }), VE_INVALIDKEYSIZE);
  EXPECT_EQ(t->GetKeyCount(), 0);
  TKeyDefinition fits = Key("Fits", {2, 2, 2, 2});
  t->AddSecondaryKey(fits);
  // Four segments plus the 4-byte record-ID suffix of a non-unique index: 4 × 252 + 4 = 1012
  // bytes, which is accepted.
  EXPECT_EQ(fits.KeySize, 4 * 252 + 4);
}

}  // namespace
}  // namespace dftest
