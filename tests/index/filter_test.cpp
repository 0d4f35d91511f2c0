// Filters and the record bitmaps of filter mode: index answers against
// record-by-record evaluation, navigation against a plain model, bitmaps
// kept current through record changes, restarts, and random and corrupted
// filter records.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "../expr/exprtest_util.h"
#include "engine/base/endian.h"
#include "engine/base/keyenc.h"
#include "engine/expr/evaluate.h"
#include "engine/expr/filterrecord.h"
#include "index_fixture.h"

using namespace Dbindx;
using namespace Dbbase;
using namespace Dbexpr;
using exprtest::Bytes;
using indextest::ErrorOf;

namespace {

// Byte offset of the 32-bit record ID in every record buffer. RandomRecord stores 1000 + n there,
// and KeyOf turns it into the internal index key and into the tail of each non-unique secondary
// key.
constexpr std::size_t kRecordIDOffset = 5;

// A table held in memory: field definitions (TTestTable's slot layout),
// records by physical number, and the record access of TIndexOwner.
class TTableOwner : public indextest::TFakeOwner {
 public:
  // lookup is bound to table in the initializer. This works because table is declared before
  // lookup, so it is constructed first; reordering the two members would bind lookup to an
  // unconstructed table.
  TTableOwner() : lookup(table) {}

  // Adds the field to the table and copies its definition into owner.fields under the returned
  // number. Def and KeyOf look up PhysicalSize and Offset there, so every field a key uses must be
  // added through this method.
  std::uint16_t Field(const std::string& name, std::uint8_t type, std::uint8_t size = 0) {
    std::uint16_t n = table.Add(name, type, size);
    fields[n] = table.defs.back();
    return n;
  }
  // Each call counts one read. While changes is positive, each call uses up one of them and
  // reports frChanged without a buffer, which is how the restart test forces updates to start
  // over. After that, numbers outside 1..records.size() and slots whose first byte is nonzero
  // report frDeleted. A live record gets a pointer into records, valid until that vector grows.
  TFilterRecordState ReadFilterRecord(std::int32_t n, const std::uint8_t*& buffer, std::size_t& size) override {
    ++reads;
    if (changes > 0) {
      --changes;
      return frChanged;
    }
    // Byte 0 of a record is its deletion flag: 0 means live, and Fill and the delete step set it
    // to 1.
    if (n < 1 || n > static_cast<std::int32_t>(records.size()) || records[n - 1][0] != 0) return frDeleted;
    buffer = records[n - 1].data();
    size = records[n - 1].size();
    return frLive;
  }
  // Filter records name fields by text; this lookup resolves those names against the test table.
  Dbexpr::TFilterFieldLookup* FilterFieldLookup() override { return &lookup; }

  exprtest::TTestTable table;
  exprtest::TTableLookup lookup;
  std::vector<Bytes> records;
  // Counts ReadFilterRecord calls; tests reset it just before Refresh to measure how many records
  // a filter read.
  int reads = 0;
  // How many of the coming reads should report frChanged.
  int changes = 0;
};

// Field numbers of the test table.
enum : std::uint16_t { fId = 1, fNum, fName, fFlag, fAmount, fSmall, fCode };

// One index layout for a parameterized run: the descending flags, the compression used by every
// key, and the owner's language.
struct TLayout {
  const char* name;
  bool primaryDescending;
  bool secondaryDescending;  // whole secondary indexes descending
  bool fieldDescending;      // first field of some secondaries descending
  TIndexCompression compression;
  std::uint16_t language;
};

// Gives each parameterized instance the layout's name, so a failure names its layout.
std::string LayoutName(const ::testing::TestParamInfo<TLayout>& info) { return info.param.name; }
void PrintTo(const TLayout& layout, std::ostream* os) { *os << layout.name; }

class FilterTest : public indextest::IndexTest {
 protected:
  // The seven fields are added in the same order as the fId..fCode enum, whose values assume the
  // table numbers them 1 to 7. The secondary indexes become numbers 1 to 6 in the order added:
  // ByNum is 1, ByName 2, ByNameCI 3, ByFlag 4, ByAmount 5 and ByCode 6. Only ByCode is unique.
  void MakeTable(const TLayout& layout, bool primary = true) {
    layout_ = layout;
    owner.language = layout.language;
    owner.Field("Id", dtInteger);
    owner.Field("Num", dtInteger);
    owner.Field("Name", dtString, 6);
    owner.Field("Flag", dtBoolean);
    owner.Field("Amount", dtFloat);
    owner.Field("Small", dtSmallInt);
    owner.Field("Code", dtWord);
    file = std::make_unique<TIndexFile>(&owner);
    file->SetFileName(Path("t"));
    file->SetExclusive(true);
    file->CreateFile();
    TKeyDefinition p;
    // With primary false, a default-constructed definition is passed, and the table then works in
    // physical order.
    if (primary) p = Def({fId}, true, layout.primaryDescending, false, false);
    file->AddPrimaryKey(p);
    AddIndex("ByNum", {fNum, fName}, false, layout.secondaryDescending, layout.fieldDescending, false);
    AddIndex("ByName", {fName}, false, layout.secondaryDescending, false, false);
    AddIndex("ByNameCI", {fName}, false, false, layout.fieldDescending, true);
    AddIndex("ByFlag", {fFlag}, false, false, layout.fieldDescending, false);
    AddIndex("ByAmount", {fAmount}, false, layout.secondaryDescending, false, false);
    AddIndex("ByCode", {fCode}, true, false, layout.fieldDescending, false);
  }
  // Each field takes PhysicalSize + 1 key bytes, matching the per-segment stride KeyOf uses when
  // it places segments. Non-unique keys get 4 extra bytes for the record ID that KeyOf appends.
  // For example, ByNum's Num segment is 1 + 4 bytes and is followed by Name's segment and the
  // 4-byte ID. Only the first field can be marked descending.
  TKeyDefinition Def(std::vector<std::uint16_t> fieldNumbers, bool unique, bool descending, bool firstDescending,
                     bool caseInsensitive) {
    TKeyDefinition d;
    d.KeyUnique = unique;
    d.KeyDescending = descending;
    d.KeyCaseInsensitive = caseInsensitive;
    d.KeyCompression = layout_.compression;
    d.KeyFieldCount = static_cast<std::uint8_t>(fieldNumbers.size());
    std::uint16_t size = 0;
    for (std::size_t i = 0; i < fieldNumbers.size(); ++i) {
      d.KeyFields[i] = fieldNumbers[i];
      size = static_cast<std::uint16_t>(size + owner.fields[fieldNumbers[i]].PhysicalSize + 1);
    }
    d.KeyFieldDescending[0] = firstDescending;
    d.KeySize = static_cast<std::uint16_t>(size + (unique ? 0 : 4));
    return d;
  }
  void AddIndex(const char* name, std::vector<std::uint16_t> f, bool unique, bool descending, bool firstDescending,
                bool ci) {
    // Def reads layout_.compression, so MakeTable must set layout_ before any index is added.
    TKeyDefinition d = Def(std::move(f), unique, descending, firstDescending, ci);
    d.KeyName = name;
    file->AddSecondaryKey(d);
  }

  // The key of record buffer rec in index k, built the way the table does.
  std::vector<std::uint8_t> KeyOf(int k, const Bytes& rec) {
    // The buffer is zeroed and sized to MaxKeySize, so bytes past the built segments are zero in
    // every key this returns.
    std::vector<std::uint8_t> key(MaxKeySize, 0);
    // The internal index key is the deletion byte followed by the flipped record ID. Deleting a
    // record therefore changes its internal key, which is why a delete removes the old key and
    // then adds the new one.
    if (k == InternalKeyIndex) {
      key[0] = rec[0];
      FlipLongintBits(GetI32(rec.data() + kRecordIDOffset), key.data() + 1);
      return key;
    }
    TKeyDefinition d = file->GetKeyDefinition(k);
    int pos = 0;
    for (int i = 0; i < d.KeyFieldCount; ++i) {
      const TFieldDefinition& f = owner.fields[d.KeyFields[i]];
      // A nonzero byte at the field's offset means a value is stored right after it. Otherwise the
      // segment is prepared from nullptr, which gives the key form of a blank field.
      const std::uint8_t* stored = rec[f.Offset] ? rec.data() + f.Offset + 1 : nullptr;
      owner.PrepareKeySegment(d, i, stored, key.data() + pos);
      pos += f.PhysicalSize + 1;
    }
    // Only non-unique secondaries carry the record ID. Index 0, the primary, and the unique ByCode
    // do not.
    if (k >= 1 && !d.KeyUnique) FlipLongintBits(GetI32(rec.data() + kRecordIDOffset), key.data() + pos);
    return key;
  }
  int IndexCount() const { return file->GetKeyCount(); }
  bool Primary() const { return !file->GetNoPrimaryKey(); }

  // Keys of record n into (add) or out of (!add) every index it belongs to.
  void IndexRecord(std::int32_t n, bool add) {
    const Bytes& rec = owner.records[n - 1];
    // AddIndexKey and RemoveIndexKey act on the current index, so the loop switches indexes and
    // the original index is restored at the end.
    const std::uint8_t saved = file->GetKeyIndex();
    const bool live = rec[0] == 0;
    // The live condition makes the loop run zero times for a deleted record. Such a record is
    // entered only in the internal index below. Index 0 is skipped when there is no primary key.
    for (int k = Primary() ? 0 : 1; k <= IndexCount() && live; ++k) {
      file->SetKeyIndex(static_cast<std::uint8_t>(k));
      auto key = KeyOf(k, rec);
      if (add)
        file->AddIndexKey(key.data(), n);
      else
        file->RemoveIndexKey(key.data());
    }
    // The internal index gets a key for every slot, live or deleted, whenever there is a primary
    // key.
    if (Primary()) {
      file->SetKeyIndex(InternalKeyIndex);
      auto key = KeyOf(InternalKeyIndex, rec);
      if (add)
        file->AddIndexKey(key.data(), n);
      else
        file->RemoveIndexKey(key.data());
    }
    file->SetKeyIndex(saved);
    // The header record count moves only for live records, so deleting a record (remove while
    // live, then add while deleted) lowers it exactly once.
    if (live) add ? file->IncHeaderRecordCount() : file->DecHeaderRecordCount();
  }

  // Id equals n, so primary-key order equals record-number order, which the navigation model
  // relies on. Code is n * 7 % 65521; because 65521 is prime, this is distinct for n up to 65520,
  // which the unique ByCode index needs. For example, n = 3 gives 21. Every other field except Id
  // is left blank 10% of the time, or 20% for Flag.
  Bytes RandomRecord(std::int32_t n) {
    const auto& t = owner.table;
    Bytes rec = t.NewRecord();
    PutI32(rec.data() + kRecordIDOffset, 1000 + n);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    t.Set(rec, "Id", exprtest::I32(n));
    // Num is drawn from -5..5, so equal Num values repeat often and ByNum falls back on Name and
    // the record ID to tell keys apart.
    if (!chance(10)) t.Set(rec, "Num", exprtest::I32(static_cast<std::int32_t>(rng() % 11) - 5));
    if (!chance(10)) t.Set(rec, "Name", exprtest::Str(RandomName()));
    if (!chance(20)) t.Set(rec, "Flag", exprtest::U16(std::array<std::uint16_t, 3>{0, 1, 0xFFFF}[rng() % 3]));
    if (!chance(10)) t.Set(rec, "Amount", exprtest::F64(kAmounts[rng() % kAmounts.size()]));
    if (!chance(10)) t.Set(rec, "Small", exprtest::I16(static_cast<std::int16_t>(rng() % 7) - 3));
    t.Set(rec, "Code", exprtest::U16(static_cast<std::uint16_t>(n * 7 % 65521)));
    return rec;
  }
  // Lengths are 0 to 4, so an empty name is possible. Upper and lower case letters are mixed so
  // the case-sensitive ByName and the case-insensitive ByNameCI order keys differently.
  std::string RandomName() {
    static const char letters[] = "aAbBc";
    std::string s(rng() % 5, 'a');
    for (char& c : s) c = letters[rng() % 5];
    return s;
  }

  // A table of count record slots, about one in seven deleted.
  void Fill(int count, int deletedPercent = 15) {
    for (int n = 1; n <= count; ++n) {
      Bytes rec = RandomRecord(n);
      // Deleted slots stay in records and in the internal index, so record numbers remain dense
      // from 1 to count.
      if (static_cast<int>(rng() % 100) < deletedPercent) rec[0] = 1;
      owner.records.push_back(rec);
      // physicalRecords is updated before IndexRecord, so the file sees the new slot count when
      // the keys go in.
      owner.physicalRecords = n;
      IndexRecord(n, true);
    }
  }

  // The records that pass tree, read one by one.
  std::set<std::int32_t> Expected(const TFilterToken& tree) {
    // The reference answer: every live record is evaluated directly, with no index involved, so
    // index answers can be compared against it.
    exprtest::TBufferFieldReader reader(owner.table);
    std::set<std::int32_t> r;
    for (std::int32_t n = 1; n <= static_cast<std::int32_t>(owner.records.size()); ++n) {
      const Bytes& rec = owner.records[n - 1];
      if (rec[0] == 0 && EvaluateFilterRecord(tree, rec.data(), rec.size(), &reader, owner.language, 0))
        r.insert(n);
    }
    return r;
  }
  // Reads the file's combined filter bitmap over all physical slots, deleted ones included.
  std::set<std::int32_t> Visible() {
    std::set<std::int32_t> r;
    for (std::int32_t n = 1; n <= owner.physicalRecords; ++n)
      if (file->FilterBitmap().IsOn(n)) r.insert(n);
    return r;
  }
  // Every filter is updated first, then the combined bitmap is rebuilt from them. Tests call this
  // after changing filters or the range and before reading Visible.
  void Refresh() {
    file->UpdateAllFilters();
    file->RebuildFilterBitmap();
  }

  // ---- random expression trees over the test table ----
  PFilterToken FieldToken(std::uint16_t n) {
    // A field node carries the name, number, type and physical size from the definition, the same
    // way a converted filter record would.
    auto t = NewFilterToken();
    const TFieldDefinition& f = owner.fields[n];
    t->NodeClass = fnFIELD;
    t->FieldName = f.FieldName;
    t->FieldNumber = n;
    t->DataType = f.DataType;
    t->Size = f.PhysicalSize;
    return t;
  }
  PFilterToken ConstantFor(std::uint16_t n) {
    switch (owner.fields[n].DataType) {
      case dtString: {
        // One time in ten, the constant is seven letters long, longer than any RandomName result
        // (four letters at most) and longer than the 6-character Name field. An empty constant is
        // sometimes flagged blank as well.
        std::string s = rng() % 10 == 0 ? "aAbBcab" : RandomName();
        return exprtest::TConst(dtString, exprtest::Str(s), s.empty() && rng() % 2);
      }
      case dtBoolean:
        return exprtest::TConst(dtBoolean, exprtest::U16(std::array<std::uint16_t, 3>{0, 1, 0xFFFF}[rng() % 3]));
      case dtFloat:
        // Adding 0.25 gives a value no record holds, so range boundaries fall between stored keys.
        return exprtest::TConst(dtFloat, exprtest::F64(kAmounts[rng() % kAmounts.size()] + (rng() % 4 == 0 ? 0.25 : 0)));
      case dtSmallInt:
        return exprtest::TConst(dtSmallInt, exprtest::I16(static_cast<std::int16_t>(rng() % 9) - 4));
      case dtWord:
        return exprtest::TConst(dtWord, exprtest::U16(static_cast<std::uint16_t>(rng() % 3000)));
      default:
        // Id constants run from 0 to 499 against Ids from 1 upward. Num constants run from -6 to
        // 6, one step past the data's -5..5 on each side, so some comparisons match nothing or
        // everything.
        if (n == fId) return exprtest::TConst(dtInteger, exprtest::I32(static_cast<std::int32_t>(rng() % 500)));
        return exprtest::TConst(dtInteger, exprtest::I32(static_cast<std::int32_t>(rng() % 13) - 6));
    }
  }
  PFilterToken Condition() {
    static const std::uint16_t kFields[] = {fId, fNum, fName, fFlag, fAmount, fSmall, fCode};
    // Every field is equally likely, including Small, which has no index; conditions on it can
    // only be answered by reading records.
    std::uint16_t field = kFields[rng() % 7];
    switch (rng() % 8) {
      case 0:
        return exprtest::TUnary(rng() % 2 ? foISBLANK : foNOTBLANK, FieldToken(field));
      case 1: {
        // A string comparison on Name with a random case flag and option byte, so case rules pass
        // through the indexes.
        auto c = exprtest::TCompare(rng() % 2 ? foEQ : foNE, rng() % 2, static_cast<std::uint8_t>(rng() % 4),
                                    FieldToken(fName), ConstantFor(fName));
        return c;
      }
      default: {
        // Six consecutive relational operators starting at foEQ, the same range the operator test
        // loops over up to foLE.
        auto op = static_cast<TFilterOperator>(foEQ + rng() % 6);
        auto constant = ConstantFor(field);
        // About one constant in twenty becomes blank, with its value bytes zeroed.
        if (rng() % 20 == 0) {
          constant->Blank = true;
          constant->Value.fill(0);
        }
        return exprtest::TBinary(op, FieldToken(field), std::move(constant));
      }
    }
  }
  PFilterToken Tree(int depth) {
    // A leaf at depth 0, or one time in three at any depth. Otherwise NOT has a one-in-five chance
    // and OR and AND two in five each.
    if (depth == 0 || rng() % 3 == 0) return Condition();
    switch (rng() % 5) {
      case 0:
        return exprtest::TUnary(foNOT, Tree(depth - 1));
      case 1:
      case 2:
        return exprtest::TBinary(foOR, Tree(depth - 1), Tree(depth - 1));
      default:
        return exprtest::TBinary(foAND, Tree(depth - 1), Tree(depth - 1));
    }
  }

  // Installs tree as the only active filter and checks its bitmap and count
  // against evaluation; returns the achieved level.
  TOptimizeLevel CheckFilter(const TFilterToken& tree) {
    // The expected set is computed before the filter exists, so it cannot depend on the file's
    // state.
    std::set<std::int32_t> expected = Expected(tree);
    TFilter* h = nullptr;
    // A fresh copy of the tree is released into AddFilter with the flag set to true. Later direct
    // calls pass borrowed trees with false.
    EXPECT_EQ(file->AddFilter(nullptr, {}, CopyExpressionTokens(&tree).release(), true, nullptr, false, h), 0);
    EXPECT_EQ(file->ActivateFilter(h), 0);
    // Reads are counted from zero here, so only Refresh's reads decide the olFull check below.
    owner.reads = 0;
    Refresh();
    EXPECT_EQ(Visible(), expected);
    EXPECT_EQ(file->GetRecordCount(), static_cast<std::int32_t>(expected.size()));
    TOptimizeLevel level = h->OptimizeLevel();
    // olFull means the index answered the whole filter, so reading even one record is a failure.
    if (level == olFull) {
      EXPECT_EQ(owner.reads, 0) << "an index answer read records";
    }
    // Dropping the filter leaves the file with none, so successive calls do not combine.
    EXPECT_EQ(file->DropFilter(h), 0);
    return level;
  }

  // Both -0.0 and 0 are included, so the two zeros meet in both keys and comparisons.
  static inline const std::vector<double> kAmounts{-2.5, -1, -0.0, 0, 0.5, 1, 3};
  // A fixed seed makes every random table, tree and step repeat from run to run.
  std::mt19937 rng{20261212};
  TTableOwner owner;
  TLayout layout_{};
  std::unique_ptr<TIndexFile> file;
};

class FilterLayoutTest : public FilterTest, public ::testing::WithParamInterface<TLayout> {};

// ---- index answers equal record-by-record answers -----------------------------------------

TEST_P(FilterLayoutTest, IndexAnswersEqualRecordByRecordEvaluation) {
  // 1500 slots with about 15% deleted leave roughly 1275 live records, well above the 1000
  // asserted next.
  MakeTable(GetParam());
  Fill(1500);
  ASSERT_GT(file->GetHeaderRecordCount(), 1000);
  int full = 0, other = 0;
  for (int i = 0; i < 160; ++i) {
    // The first 60 trees are single conditions; the rest are nested up to three levels deep.
    PFilterToken tree = Tree(i < 60 ? 0 : 3);
    SCOPED_TRACE("tree " + std::to_string(i));
    (CheckFilter(*tree) == olFull ? full : other)++;
    // The test stops at the first failing tree, so one fault does not bury the report under a
    // hundred repeats.
    if (HasFailure()) break;
  }
  // Most single conditions find an index; the mixed trees exercise the rest.
  EXPECT_GT(full, 40);
  EXPECT_GT(other, 20);
}

// The six layouts cover ascending and descending primaries and secondaries, a descending first
// field, every compression mode, and a nonzero language.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FilterLayoutTest,
    ::testing::Values(TLayout{"Ascending", false, false, false, icNone, 0},
                      TLayout{"Descending", true, true, false, icNone, 0},
                      TLayout{"DescendingFields", false, false, true, icFull, 0},
                      TLayout{"AllDescending", true, true, true, icDuplicateByte, 0},
                      TLayout{"Language", false, false, false, icTrailingByte, 0x0409},
                      TLayout{"LanguageDescending", true, true, true, icNone, 0x0409}),
    LayoutName);

// Each operator on its own, on indexes that are unique, non-unique,
// ascending and descending, against every constant the data holds.
class FilterOperatorTest : public FilterTest, public ::testing::WithParamInterface<TLayout> {};

TEST_P(FilterOperatorTest, EveryOperatorAgainstEveryConstant) {
  {
    const TLayout layout = GetParam();
    MakeTable(layout);
    // 400 slots with 10% deleted, small enough for five fields, six operators and eight values
    // each.
    Fill(400, 10);
    for (std::uint16_t field : {fId, fNum, fFlag, fAmount, fCode}) {
      for (int op = foEQ; op <= static_cast<int>(foLE); ++op) {
        for (int value = -3; value <= 4; ++value) {
          PFilterToken constant;
          switch (owner.fields[field].DataType) {
            // Each value from -3 to 4 is mapped onto the field's type. Flag gets 0xFFFF for
            // negatives and value % 2 otherwise. Amount gets -1.5..2 in halves. Code gets 0..49,
            // where -3 gives 0, a code no record has (n >= 1 gives at least 7), and 4 gives 49,
            // the code of record 7. Id gets -150..200.
            case dtBoolean: constant = exprtest::TConst(dtBoolean, exprtest::U16(value < 0 ? 0xFFFF : value % 2)); break;
            case dtFloat: constant = exprtest::TConst(dtFloat, exprtest::F64(value / 2.0)); break;
            case dtWord: constant = exprtest::TConst(dtWord, exprtest::U16(static_cast<std::uint16_t>(value * 7 + 21))); break;
            default: constant = exprtest::TConst(dtInteger, exprtest::I32(field == fId ? value * 50 : value));
          }
          auto tree = exprtest::TBinary(static_cast<TFilterOperator>(op), FieldToken(field), std::move(constant));
          SCOPED_TRACE(std::string(layout.name) + " field " + std::to_string(field) + " op " + std::to_string(op) +
                       " value " + std::to_string(value));
          // Every single comparison on an indexed field must be answered wholly by the index, on
          // every layout.
          EXPECT_EQ(CheckFilter(*tree), olFull);
          // The count the query side asks for is the same set, counted.
          ASSERT_TRUE(file->ChangeToIndexForField(field, true, false));
          EXPECT_EQ(file->GetOptimizationCount(tree->Operator, *tree->Left, tree->Right.get(), 0),
                    static_cast<std::int32_t>(Expected(*tree).size()));
          // Restores the primary index before the next CheckFilter.
          file->SetKeyIndex(0);
          if (HasFailure()) return;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FilterOperatorTest,
                         ::testing::Values(TLayout{"Ascending", false, false, false, icNone, 0},
                                           TLayout{"Descending", true, true, true, icNone, 0}),
                         LayoutName);

TEST_F(FilterTest, OptimisationLevels) {
  // Num has the ByNum index and Small has none, which fixes which of the two conditions can be
  // indexed.
  MakeTable({"a", false, false, false, icNone, 0});
  Fill(300);
  auto indexed = exprtest::TBinary(foEQ, FieldToken(fNum), exprtest::TConst(dtInteger, exprtest::I32(2)));
  auto plain = exprtest::TBinary(foEQ, FieldToken(fSmall), exprtest::TConst(dtSmallInt, exprtest::I16(1)));
  EXPECT_EQ(file->GetFilterOptimizeLevel(), olNone);  // no filter at all
  EXPECT_EQ(CheckFilter(*indexed), olFull);
  EXPECT_EQ(CheckFilter(*plain), olNone);
  // Unary minus and plus over a condition are read record by record.
  EXPECT_EQ(CheckFilter(*exprtest::TUnary(foMINUS, CopyExpressionTokens(indexed.get()))), olNone);
  EXPECT_EQ(CheckFilter(*exprtest::TUnary(foPLUS, CopyExpressionTokens(indexed.get()))), olNone);

  TFilter *a = nullptr, *b = nullptr;
  // Filters added with the flag false borrow the tree, so indexed and plain must outlive them.
  file->AddFilter(nullptr, {}, indexed.get(), false, nullptr, false, a);
  EXPECT_EQ(file->GetFilterOptimizeLevel(), olFull);
  file->AddFilter(nullptr, {}, plain.get(), false, nullptr, false, b);
  // One indexed filter and one unindexed filter give olPartial, even though neither is active.
  EXPECT_EQ(file->GetFilterOptimizeLevel(), olPartial);  // counted whether active or not
  file->ActivateAllFilters();
  owner.reads = 0;
  Refresh();
  // Both filters: the indexed one reads nothing, the other reads every live record.
  EXPECT_EQ(owner.reads, file->GetHeaderRecordCount());
  std::set<std::int32_t> both;
  auto ea = Expected(*indexed), eb = Expected(*plain);
  // Active filters combine by intersection, so only records passing both stay visible.
  std::set_intersection(ea.begin(), ea.end(), eb.begin(), eb.end(), std::inserter(both, both.end()));
  EXPECT_EQ(Visible(), both);

  // Under AND the record-by-record side reads only what the index kept.
  auto conjunction = exprtest::TBinary(foAND, CopyExpressionTokens(plain.get()), CopyExpressionTokens(indexed.get()));
  file->DropAllFilters();
  // AND of an unindexed and an indexed side is partial, not none.
  EXPECT_EQ(CheckFilter(*conjunction), olPartial);
  file->DropAllFilters();
  TFilter* c = nullptr;
  file->AddFilter(nullptr, {}, conjunction.get(), false, nullptr, false, c);
  file->ActivateFilter(c);
  owner.reads = 0;
  Refresh();
  // The plain side is read only for records the indexed side kept, so reads equal the indexed
  // side's expected count.
  EXPECT_EQ(owner.reads, static_cast<int>(ea.size()));
  file->DropAllFilters();
  EXPECT_FALSE(file->FilterMode());
  // Dropping every filter turns filter mode off and clears the bitmap.
  EXPECT_TRUE(file->FilterBitmap().Empty());
}

// With the estimate flag the query side's count test applies: a condition
// selecting more than 0.9 of the records is not worth an index.
TEST_F(FilterTest, EstimatedLevelsUseTheKeyCounts) {
  MakeTable({"a", false, false, false, icNone, 0});
  // Nothing is deleted, so Ids are exactly 1..300 and the fractions below are exact.
  Fill(300, 0);
  // Each condition is ANDed with an unindexed NOTBLANK on Small, and its level is read from the
  // left node after the estimating pass. The pass must leave the current index at 0.
  auto level = [&](PFilterToken condition) {
    auto tree = exprtest::TBinary(foAND, std::move(condition),
                                  exprtest::TUnary(foNOTBLANK, FieldToken(fSmall)));
    GetOptimizeLevel(file->OptimizationIndex(), foNOTDEFINED, *tree, true);
    EXPECT_EQ(file->GetKeyIndex(), 0);  // restored
    return tree->Left->OptimizeLevel;
  };
  EXPECT_EQ(level(exprtest::TBinary(foEQ, FieldToken(fNum), exprtest::TConst(dtInteger, exprtest::I32(2)))), olFull);
  // Id >= 0 selects all 300 records, a fraction of 1, so the index is not used.
  EXPECT_EQ(level(exprtest::TBinary(foGE, FieldToken(fId), exprtest::TConst(dtInteger, exprtest::I32(0)))), olNone);
  // Id <= 270 selects 270 of 300, exactly 0.9, which is not more than 0.9, so the index is used.
  // 271 of 300 is about 0.903 and tips over on the next line.
  EXPECT_EQ(level(exprtest::TBinary(foLE, FieldToken(fId), exprtest::TConst(dtInteger, exprtest::I32(270)))), olFull);
  EXPECT_EQ(level(exprtest::TBinary(foLE, FieldToken(fId), exprtest::TConst(dtInteger, exprtest::I32(271)))), olNone);
}

// Key ranges of the current index: counted by two descents and marked by a
// leaf walk, against a sorted model of the keys.
TEST_F(FilterTest, KeyRangesCountAndMarkTheirRecords) {
  // Secondaries are descending with a descending first field and full compression, so ranges are
  // counted over compressed, reversed keys.
  MakeTable({"d", false, true, true, icFull, 0});
  Fill(900);
  // Index 0 is the primary, 1 ByNum, 2 ByName and 5 ByAmount, giving integer, composite, string
  // and float keys.
  for (std::uint8_t k : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{5}}) {
    file->SetKeyIndex(k);
    const std::uint16_t size = file->GetKeySize();
    std::vector<std::pair<std::vector<std::uint8_t>, std::int32_t>> keys;
    // The model holds only live records, built with the same KeyOf the indexes were filled from.
    for (std::int32_t n = 1; n <= owner.physicalRecords; ++n)
      if (owner.records[n - 1][0] == 0) keys.emplace_back(KeyOf(k, owner.records[n - 1]), n);
    // Sorting uses the file's own comparison and the index's descending flag, so the model follows
    // the index's order.
    auto less = [&](const auto& a, const auto& b) {
      return file->CompareKeys(a.first.data(), b.first.data(), size, file->GetKeyDescending(k)) < 0;
    };
    std::sort(keys.begin(), keys.end(), less);
    for (int round = 0; round < 40; ++round) {
      // Both bounds are real keys drawn at random. When begin sorts after end, the inclusive model
      // is empty and the count must be zero.
      auto begin = keys[rng() % keys.size()].first, end = keys[rng() % keys.size()].first;
      std::set<std::int32_t> model;
      for (const auto& [key, n] : keys)
        if (file->CompareKeys(key.data(), begin.data(), size, file->GetKeyDescending(k)) >= 0 &&
            file->CompareKeys(key.data(), end.data(), size, file->GetKeyDescending(k)) <= 0)
          model.insert(n);
      EXPECT_EQ(file->CountIndexedRecords(begin.data(), end.data()), static_cast<std::int32_t>(model.size()));
      // The bitmap is sized for every physical slot, so any record number the walk marks fits.
      TRecordBitmap marks(TRecordBitmap::SizeForRecords(owner.physicalRecords));
      file->NavigateIndexedRecords(begin.data(), end.data(), marks);
      std::set<std::int32_t> marked;
      for (std::int32_t n = 1; n <= owner.physicalRecords; ++n)
        if (marks.IsOn(n)) marked.insert(n);
      EXPECT_EQ(marked, model);
    }
  }
}

TEST_F(FilterTest, TableWithoutPrimaryIndexUsesNoIndexAndSeesEverySlotLive) {
  // With no primary key the table works in physical order. ByNum still exists, but the filter must
  // not use it.
  MakeTable({"a", false, false, false, icNone, 0}, false);
  Fill(200, 20);
  ASSERT_TRUE(file->PhysicalOrder());
  auto tree = exprtest::TBinary(foEQ, FieldToken(fNum), exprtest::TConst(dtInteger, exprtest::I32(1)));
  EXPECT_EQ(CheckFilter(*tree), olNone);
  Refresh();
  // With no filter left, the live bitmap counts every slot, including the 20% flagged deleted, and
  // the record count equals the slot count.
  EXPECT_EQ(file->LiveBitmap().Count(owner.physicalRecords), owner.physicalRecords);
  EXPECT_EQ(file->GetRecordCount(), owner.physicalRecords);
}

TEST_F(FilterTest, FiltersGivenAsRecordsAndCallbacks) {
  MakeTable({"a", false, false, false, icNone, 0});
  Fill(300);
  using namespace exprtest;
  // The field is named "NAME" here and "Num" below; the record must resolve both through the
  // owner's lookup to be accepted.
  Bytes record = BuildRecord(RBinary(foAND, RCompare(foEQ, true, 1, RField("NAME"), RConst(dtString, Str("b"))),
                                     RBinary(foGE, RField("Num"), RConst(dtInteger, I32(0)))));
  TFilter* h = nullptr;
  ASSERT_EQ(file->AddFilter(nullptr, record, nullptr, false, nullptr, false, h), 0);
  // A filter given as a record owns its converted expression, and a new filter starts inactive.
  EXPECT_TRUE(h->OwnsExpression());
  EXPECT_FALSE(h->Active());
  EXPECT_FALSE(file->GetFiltersInEffect());
  EXPECT_EQ(file->ActivateFilter(h), 0);
  EXPECT_TRUE(file->GetFiltersInEffect());
  Refresh();
  // The reference is converted with the same lookup, so both sides evaluate the same tree.
  PFilterToken converted = ConvertFilterToTokens(record, owner.lookup);
  EXPECT_EQ(Visible(), Expected(*converted));
  EXPECT_EQ(h->OptimizeLevel(), olFull);

  // A record function: keeps records whose number is a multiple of three.
  int calls = 0;
  TFilter* cb = nullptr;
  // The callback gets back the data pointer passed to AddFilter and the buffer ReadFilterRecord
  // returned, and it keeps a record when the result is nonzero.
  auto keep = [&](void* data, const std::uint8_t* buffer, std::int32_t n) -> std::uint16_t {
    ++calls;
    EXPECT_EQ(data, &calls);
    EXPECT_EQ(buffer, owner.records[n - 1].data());
    return n % 3 == 0;
  };
  ASSERT_EQ(file->AddFilter(&calls, {}, nullptr, false, keep, false, cb), 0);
  EXPECT_EQ(cb->OptimizeLevel(), olNone);
  file->ActivateFilter(cb);
  // Only this filter is updated before the rebuild; h's bitmap from the earlier Refresh stays, and
  // both filters intersect.
  EXPECT_EQ(file->UpdateFilter(cb), 0);
  file->RebuildFilterBitmap();
  std::set<std::int32_t> expected;
  for (std::int32_t n : Expected(*converted))
    if (n % 3 == 0) expected.insert(n);
  EXPECT_EQ(Visible(), expected);
  EXPECT_GT(calls, 0);

  // Resetting replaces the expression; deactivating shows the rest again.
  auto all = exprtest::TUnary(foNOTBLANK, FieldToken(fId));
  EXPECT_EQ(file->ResetFilter({}, all.get(), h), 0);
  EXPECT_EQ(file->UpdateFilter(h), 0);
  file->RebuildFilterBitmap();
  expected.clear();
  for (std::int32_t n = 1; n <= owner.physicalRecords; ++n)
    if (owner.records[n - 1][0] == 0 && n % 3 == 0) expected.insert(n);
  EXPECT_EQ(Visible(), expected);
  // A null handle deactivates every filter, after which filter mode is off.
  EXPECT_EQ(file->DeactivateFilter(nullptr), 0);
  EXPECT_FALSE(file->FilterMode());

  // Refusals.
  TFilter* none = nullptr;
  // A filter with no tree, no record and no callback is refused, and the handle is left null.
  EXPECT_EQ(file->AddFilter(nullptr, {}, nullptr, false, nullptr, false, none), VE_INVALIDFILTER);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(file->ResetFilter({}, nullptr, h), VE_INVALIDFILTER);
  // An address AddFilter never returned is refused by every call below with
  // VE_INVALIDFILTERHANDLE.
  TFilter* stranger = reinterpret_cast<TFilter*>(&calls);
  EXPECT_EQ(file->ActivateFilter(stranger), VE_INVALIDFILTERHANDLE);
  // Unlike DeactivateFilter and DropFilter, ActivateFilter takes no null handle.
  EXPECT_EQ(file->ActivateFilter(nullptr), VE_INVALIDFILTERHANDLE);
  EXPECT_EQ(file->DeactivateFilter(stranger), VE_INVALIDFILTERHANDLE);
  EXPECT_EQ(file->DropFilter(stranger), VE_INVALIDFILTERHANDLE);
  EXPECT_EQ(file->UpdateFilter(stranger), VE_INVALIDFILTERHANDLE);
  EXPECT_EQ(file->ResetFilter({}, all.get(), stranger), VE_INVALIDFILTERHANDLE);
  // The expression is checked before the handle, and only an active
  // filter's condition can be replaced.
  EXPECT_EQ(file->ResetFilter({}, nullptr, stranger), VE_INVALIDFILTER);
  ASSERT_FALSE(h->Active());
  EXPECT_EQ(file->ResetFilter({}, all.get(), h), VE_INVALIDFILTERHANDLE);
  EXPECT_EQ(file->GetFilterCount(), 2);
  // Dropping h shifts cb down to position 0, and position 1 then reads as null.
  EXPECT_EQ(file->DropFilter(h), 0);
  EXPECT_EQ(file->GetFilter(0), cb);
  EXPECT_EQ(file->GetFilter(1), nullptr);
  // A null handle drops every filter.
  EXPECT_EQ(file->DropFilter(nullptr), 0);
  EXPECT_EQ(file->GetFilterCount(), 0);
}

TEST_F(FilterTest, CombineWithPreviousBuildsOnlyOverThePreviousFilters) {
  MakeTable({"a", false, false, false, icNone, 0});
  Fill(300);
  auto first = exprtest::TBinary(foGT, FieldToken(fNum), exprtest::TConst(dtInteger, exprtest::I32(0)));
  std::set<std::int32_t> seen;
  // The callback records each number it is asked about and keeps all of them, so seen shows which
  // records reached it.
  auto record = [&](void*, const std::uint8_t*, std::int32_t n) -> std::uint16_t {
    seen.insert(n);
    return 1;
  };
  TFilter *a = nullptr, *b = nullptr;
  file->AddFilter(nullptr, {}, first.get(), false, nullptr, false, a);
  // The combine flag set to true on the second filter means it is consulted only for records the
  // earlier filter passed, which needs first to have been added before it.
  file->AddFilter(nullptr, {}, nullptr, false, record, true, b);
  file->ActivateAllFilters();
  Refresh();
  EXPECT_EQ(seen, Expected(*first));
  EXPECT_EQ(Visible(), Expected(*first));
}

// ---- navigation in filter mode against a model -----------------------------------------------

class FilterNavigationTest : public FilterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FilterNavigationTest, NavigationOverRandomBitmapsFollowsTheModel) {
  {
    const bool descending = GetParam();
    // The primary, on Id = record number, is ascending or descending; the secondaries stay
    // ascending.
    MakeTable({"n", descending, false, false, icNone, 0});
    Fill(700, 10);
    for (int round = 0; round < 12; ++round) {
      // Densities of 0, 1, 5, 30, 70 and 100 percent each get two rounds, covering empty, sparse
      // and full bitmaps.
      const int percent = std::array<int, 6>{0, 1, 5, 30, 70, 100}[round % 6];
      std::set<std::int32_t> chosen;
      for (std::int32_t n = 1; n <= owner.physicalRecords; ++n)
        if (static_cast<int>(rng() % 100) < percent) chosen.insert(n);
      // count returns 0 or 1, which becomes the callback's keep result.
      auto keep = [&](void*, const std::uint8_t*, std::int32_t n) -> std::uint16_t { return chosen.count(n); };
      TFilter* h = nullptr;
      file->AddFilter(nullptr, {}, nullptr, false, keep, false, h);
      file->ActivateFilter(h);
      for (bool physical : {false, true}) {
        // NoKeyIndex walks physical order; index 0 walks the primary key.
        file->SetKeyIndex(physical ? NoKeyIndex : 0);
        Refresh();
        // The model: live chosen records in index (Id = record number) or
        // physical order.
        std::vector<std::int32_t> model;
        for (std::int32_t n = 1; n <= owner.physicalRecords; ++n)
          if (owner.records[n - 1][0] == 0 && chosen.count(n)) model.push_back(n);
        // Id equals the record number, so index order is record order, reversed only for a
        // descending primary.
        if (descending && !physical) std::reverse(model.begin(), model.end());
        SCOPED_TRACE("round " + std::to_string(round) + (physical ? " physical" : " index"));
        EXPECT_EQ(file->GetRecordCount(), static_cast<std::int32_t>(model.size()));
        std::vector<std::int32_t> forward, backward;
        // Moving to the first record and skipping must touch only visible records.
        file->GotoFirstRecord();
        if (!model.empty()) {
          EXPECT_EQ(file->GetRecordNumber(), model.front());
          for (;;) {
            forward.push_back(file->GetRecordNumber());
            file->SkipIndexKeys(1);
            if (file->GetEOF()) break;
          }
          file->GotoLastRecord();
          EXPECT_EQ(file->GetRecordNumber(), model.back());
          for (;;) {
            backward.push_back(file->GetRecordNumber());
            file->SkipIndexKeys(-1);
            if (file->GetBOF()) break;
          }
          std::reverse(backward.begin(), backward.end());
        } else {
          EXPECT_TRUE(file->GetEOF());
          EXPECT_EQ(file->GetRecordNumber(), 0);
        }
        EXPECT_EQ(forward, model);
        EXPECT_EQ(backward, model);
        // Skips count visible records only: three forward from the first lands on model[3], and
        // two back lands on model[1].
        if (model.size() > 3) {
          file->GotoFirstRecord();
          file->SkipIndexKeys(3);
          EXPECT_EQ(file->GetRecordNumber(), model[3]);
          file->SkipIndexKeys(-2);
          EXPECT_EQ(file->GetRecordNumber(), model[1]);
        }
        if (HasFailure()) return;
      }
      // The primary index is restored and the round's filter dropped, so the next round starts
      // with no filter.
      file->SetKeyIndex(0);
      file->DropFilter(h);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, FilterNavigationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Descending" : "Ascending"; });

// ---- bitmaps kept current ------------------------------------------------------------------------

TEST_F(FilterTest, BitmapsFollowAddedChangedAndDeletedRecords) {
  // Secondaries are descending with a descending first field, so the ByNum range below is walked
  // in reverse key order.
  MakeTable({"a", false, true, true, icNone, 0});
  Fill(400);
  // (Num <= 1 AND Small != 0) OR Name blank: mixes an indexed side, an unindexed side and a blank
  // test.
  auto tree = exprtest::TBinary(
      foOR, exprtest::TBinary(foAND, exprtest::TBinary(foLE, FieldToken(fNum), exprtest::TConst(dtInteger, exprtest::I32(1))),
                              exprtest::TBinary(foNE, FieldToken(fSmall), exprtest::TConst(dtSmallInt, exprtest::I16(0)))),
      exprtest::TUnary(foISBLANK, FieldToken(fName)));
  TFilter* h = nullptr;
  file->AddFilter(nullptr, {}, tree.get(), false, nullptr, false, h);
  file->ActivateFilter(h);
  // A range on ByNum: Num from -2 to 3, whatever the name.
  file->SetKeyIndex(1);
  {
    // Template records with only Num set, used to build the range's bound keys.
    Bytes low = owner.table.NewRecord(), high = owner.table.NewRecord();
    owner.table.Set(low, "Num", exprtest::I32(-2));
    owner.table.Set(high, "Num", exprtest::I32(3));
    // The index is descending: Num 3 comes first, -2 last, and within one
    // Num the byte-wise largest key first.
    auto begin = KeyOf(1, high), end = KeyOf(1, low);
    // The offset 1 + 4 skips Num's segment, its flag byte and four value bytes. The rest of each
    // key, Name's segment and the record ID, is filled so both bounds take in every name and
    // record at their Num value.
    std::fill(begin.begin() + 1 + 4, begin.end(), 0xFF);
    std::fill(end.begin() + 1 + 4, end.end(), 0x00);
    file->SetBeginRange(begin.data());
    file->SetEndRange(end.data());
    file->ActivateRange();
    // The range is set up before Refresh, so the rebuilt filter bitmap is already limited to it.
    file->UpdateRange();
  }
  Refresh();
  // A record is visible when it passes the filter and its Num is non-blank and within -2..3; blank
  // Nums fall outside the range.
  auto expectedNow = [&] {
    std::set<std::int32_t> r;
    for (std::int32_t n : Expected(*tree)) {
      const Bytes& rec = owner.records[n - 1];
      const auto& f = owner.fields[fNum];
      if (rec[f.Offset] == 0) continue;
      std::int32_t v = GetI32(rec.data() + f.Offset + 1);
      if (v >= -2 && v <= 3) r.insert(n);
    }
    return r;
  };
  ASSERT_EQ(Visible(), expectedNow());

  for (int step = 0; step < 300; ++step) {
    const int action = static_cast<int>(rng() % 3);
    // The count before the step, used by the delete check below.
    std::int32_t count = file->GetRecordCount();
    if (action == 0) {  // append a record
      // An appended record is stored, indexed, entered in the bitmaps, and then the combined
      // bitmap is rebuilt.
      std::int32_t n = owner.physicalRecords + 1;
      owner.records.push_back(RandomRecord(n));
      owner.physicalRecords = n;
      IndexRecord(n, true);
      file->UpdateRecordInBitmap(n, owner.records[n - 1].data(), owner.records[n - 1].size());
      file->RebuildFilterBitmap();
    } else {
      std::int32_t n = 1 + static_cast<std::int32_t>(rng() % owner.physicalRecords);
      // Deleted slots are skipped, so that step changes nothing.
      if (owner.records[n - 1][0] != 0) continue;
      // Visibility is taken before the keys go, for the count check on delete.
      const bool wasVisible = file->FilterBitmap().IsOn(n);
      // The old keys are removed while the buffer still holds the old values, since KeyOf rebuilds
      // them from it.
      IndexRecord(n, false);
      if (action == 1) {  // change it
        Bytes changed = RandomRecord(n);
        // The record ID is kept, so its internal key and non-unique key tails stay consistent with
        // the slot.
        PutI32(changed.data() + kRecordIDOffset, GetI32(owner.records[n - 1].data() + kRecordIDOffset));
        owner.records[n - 1] = changed;
        IndexRecord(n, true);
        file->UpdateRecordInBitmap(n, changed.data(), changed.size());
        file->RebuildFilterBitmap();
      } else {  // delete it
        owner.records[n - 1][0] = 1;
        IndexRecord(n, true);  // its deleted key in the internal index
        // Deleting needs no rebuild: the count falls by one only when the record had been visible.
        file->DeleteRecordInBitmap(n);
        EXPECT_EQ(file->GetRecordCount(), count - (wasVisible ? 1 : 0));
      }
    }
    const std::set<std::int32_t> expected = expectedNow();
    // ASSERT stops at the first wrong step, because later steps build on the broken state.
    ASSERT_EQ(Visible(), expected) << "step " << step;
    ASSERT_EQ(file->GetRecordCount(), static_cast<std::int32_t>(expected.size()));
  }
  // A full rebuild agrees with the kept bitmaps.
  auto kept = Visible();
  // A full rebuild must agree with the bitmaps kept step by step.
  Refresh();
  EXPECT_EQ(Visible(), kept);
}

TEST_F(FilterTest, RecordReadsReportingAChangeRestartTheUpdate) {
  MakeTable({"a", false, false, false, icNone, 0});
  Fill(200);
  auto tree = exprtest::TBinary(foGT, FieldToken(fSmall), exprtest::TConst(dtSmallInt, exprtest::I16(0)));
  TFilter* h = nullptr;
  file->AddFilter(nullptr, {}, tree.get(), false, nullptr, false, h);
  file->ActivateFilter(h);
  // The first three record reads report frChanged. Refresh must use them all up and still end with
  // the right set.
  owner.changes = 3;
  Refresh();
  EXPECT_EQ(owner.changes, 0);
  EXPECT_EQ(Visible(), Expected(*tree));
}

// ---- random and corrupted filter records ----------------------------------------------------------

TEST_F(FilterTest, RandomAndCorruptedFilterRecordsAreRefusedOrFiltered) {
  MakeTable({"a", false, true, false, icNone, 0});
  Fill(250);
  using namespace exprtest;
  // "Nope" matches no field, so some records name a field that cannot be found.
  static const char* kNames[] = {"Id", "Num", "Name", "Flag", "Amount", "Small", "Code", "Nope"};
  // Leaves pick a random name, a type from 1 to 12 and 0 to 9 random value bytes, so types and
  // sizes often do not fit the field.
  std::function<Emit(int)> gen = [&](int depth) -> Emit {
    if (depth == 0 || rng() % 3 == 0) {
      const char* name = kNames[rng() % 8];
      std::uint8_t type = static_cast<std::uint8_t>(1 + rng() % 12);
      Bytes value(rng() % 10);
      for (auto& b : value) b = static_cast<std::uint8_t>(rng());
      switch (rng() % 3) {
        case 0: return RUnary(rng() % 2 ? foISBLANK : foNOTBLANK, RField(name));
        case 1: return RCompare(rng() % 2 ? foEQ : foNE, rng() % 2, static_cast<std::uint8_t>(rng() % 9), RField(name),
                                RConst(dtString, Str(RandomName())));
        default: return RBinary(static_cast<TFilterOperator>(foEQ + rng() % 6), RField(name), RConst(type, value));
      }
    }
    switch (rng() % 3) {
      case 0: return RUnary(foNOT, gen(depth - 1));
      case 1: return RBinary(foOR, gen(depth - 1), gen(depth - 1));
      default: return RBinary(foAND, gen(depth - 1), gen(depth - 1));
    }
  };
  int accepted = 0, refused = 0;
  for (int i = 0; i < 600; ++i) {
    Bytes record = BuildRecord(gen(3));
    // Odd iterations overwrite 1 to 4 random bytes, and one time in five also cut the record to a
    // random shorter length, possibly zero.
    if (i % 2) {  // corrupt a few bytes, or cut the record short
      int flips = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < flips; ++k) record[rng() % record.size()] = static_cast<std::uint8_t>(rng());
      if (rng() % 5 == 0) record.resize(rng() % record.size());
    }
    TFilter* h = nullptr;
    // A nonzero return from AddFilter is thrown as EEngineError, so ErrorOf gives one error code
    // for the attempt.
    TErrorCode error = ErrorOf([&] {
      TErrorCode code = file->AddFilter(nullptr, record, nullptr, false, nullptr, false, h);
      if (code) throw EEngineError(code, "refused");
    });
    if (error) {
      ++refused;
      // Refusal may use only these two codes, and a refused attempt leaves the handle null.
      EXPECT_TRUE(error == VE_INVALIDFILTER || error == VE_INVALIDFIELDNAME) << error;
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ++accepted;
    file->ActivateFilter(h);
    Refresh();
    // An accepted record is converted with the same lookup and must filter exactly as its
    // evaluated tree does.
    PFilterToken tree = ConvertFilterToTokens(record, owner.lookup);
    EXPECT_EQ(Visible(), Expected(*tree)) << "record " << i;
    file->DropFilter(h);
  }
  // Both thresholds check that the generator produces plenty of accepted and refused records.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
