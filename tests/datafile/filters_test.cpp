// Filters of an open table end to end: filter texts compiled into records,
// installed, activated and walked.  The records that pass are the same
// whether an index answers the condition or every record is read, and the
// same as a plain loop over the rows; navigation and counts agree.  Also
// the filter limit, record-function filters and calculated fields.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "engine/base/endian.h"
#include "engine/base/textconv.h"
#include "engine/expr/exprparser.h"
#include "engine/index/indexfile.h"
#include "tests/datafile/datafile_fixture.h"

namespace dftest {
namespace {

using Dbexpr::TExprField;

// The data set side of filter texts over a table's logical fields.
class TTableDataSet : public Dbexpr::TExprDataSet {
 public:
  // Builds one expression field for each logical field, numbered 1 to the field count, and maps
  // the engine data type to the parser's type: auto-increment integers get their own type, blobs
  // read as memo, and any other type is unknown to the parser.
  explicit TTableDataSet(TDataFile& t) {
    for (std::uint16_t i = 1; i <= t.GetLogicalFieldCount(); ++i) {
      TFieldDefinition d;
      t.GetFieldDefinition(true, i, d);
      TExprField f;
      f.FieldName = d.FieldName;
      f.FieldNo = i;
      f.Decimals = d.Decimals;
      switch (d.DataType) {
        case dtString: f.DataType = Dbexpr::ftString; break;
        case dtSmallInt: f.DataType = Dbexpr::ftSmallint; break;
        case dtInteger: f.DataType = d.SubType == stAutoInc ? Dbexpr::ftAutoInc : Dbexpr::ftInteger; break;
        case dtFloat: f.DataType = Dbexpr::ftFloat; break;
        case dtDate: f.DataType = Dbexpr::ftDate; break;
        case dtBoolean: f.DataType = Dbexpr::ftBoolean; break;
        case dtBlob: f.DataType = Dbexpr::ftMemo; break;
        default: f.DataType = Dbexpr::ftUnknown; break;
      }
      fields_.push_back(f);
    }
  }
  // Exact, case-sensitive linear search; the returned pointer points into fields_, so it stays
  // valid only as long as this data set does.
  const TExprField* FindExprField(std::string_view name) override {
    for (const auto& f : fields_)
      if (f.FieldName == name) return &f;
    return nullptr;
  }
  // Filter texts are parsed with default language settings, which is what the date literals in
  // Cases are written for.
  void GetParseSettings(TLanguageSettings& s) override { s = TLanguageSettings(); }

 private:
  std::vector<TExprField> fields_;
};

// The numbers follow the field order in FilterTest::Shape.
enum : std::uint16_t { fID = 1, fName = 2, fScore = 3, fAmount = 4, fDay = 5, fFlag = 6 };

// The reference model of one record: an empty optional is a blank field, and the test's own
// predicates are evaluated over these rows.
struct TRow {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::int16_t> score;
  std::optional<double> amount;
  std::optional<std::int32_t> day;
  bool flag = false;
};

// If TryEncodeDate rejects the date, n stays 0 and 0 is returned.
std::int32_t DayOf(int y, int m, int d) {
  std::int32_t n = 0;
  TryEncodeDate(y, m, d, n);
  return n;
}

// Upper-cases ASCII letters only, which is enough for the names in Rows.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Filter texts with what they mean over one row (blank strings compare as
// the empty string and blank numbers as 0 in ordering comparisons).
struct TFilterCase {
  // Filter text handed to the parser.
  const char* text;
  // Parser options, e.g. foCaseInsensitive or foNoPartialCompare.
  Dbexpr::TFilterOptions options;
  // The same condition written in plain C++ over a TRow.
  std::function<bool(const TRow&)> passes;
};

// A blank name counts as the empty string, which is how ordering comparisons treat it.
std::string NameOf(const TRow& r) { return r.name.value_or(""); }

// By default a trailing star is a prefix match, so 'Pri*' matches Printing, PRINTER (no:
// case-sensitive), Pri and Pri*; foNoPartialCompare makes it literal, matching only Pri*. An empty
// string literal matches only blank names, and 'Tips ' with its trailing space matches no Tips
// row, leaving only ID 17.
std::vector<TFilterCase> Cases() {
  return {
      {"Name = 'Printing'", 0, [](const TRow& r) { return r.name && *r.name == "Printing"; }},
      {"Name <> 'Printing'", 0, [](const TRow& r) { return !(r.name && *r.name == "Printing"); }},
      {"Name > 'M'", 0, [](const TRow& r) { return NameOf(r) > "M"; }},
      {"Name <= 'Fonts'", 0, [](const TRow& r) { return NameOf(r) <= "Fonts"; }},
      {"Name = 'printing'", Dbexpr::foCaseInsensitive,
       [](const TRow& r) { return r.name && Upper(*r.name) == "PRINTING"; }},
      {"Name = 'Pri*'", 0, [](const TRow& r) { return r.name && r.name->compare(0, 3, "Pri") == 0; }},
      {"Name <> 'pri*'", Dbexpr::foCaseInsensitive,
       [](const TRow& r) { return !(r.name && Upper(r.name->substr(0, 3)) == "PRI"); }},
      {"Name = 'Pri*'", Dbexpr::foNoPartialCompare, [](const TRow& r) { return r.name && *r.name == "Pri*"; }},
      {"Name = NULL", 0, [](const TRow& r) { return !r.name; }},
      {"Name <> NULL", 0, [](const TRow& r) { return r.name.has_value(); }},
      {"Name = ''", 0, [](const TRow& r) { return !r.name; }},
      {"Score = 7", 0, [](const TRow& r) { return r.score && *r.score == 7; }},
      {"Score > 50", 0, [](const TRow& r) { return r.score.value_or(0) > 50; }},
      {"-5 >= Score", 0, [](const TRow& r) { return r.score.value_or(0) <= -5; }},
      {"Score < 0 OR Score = NULL", 0, [](const TRow& r) { return !r.score || *r.score < 0; }},
      {"Amount >= 100.5 AND Amount < 200", 0,
       [](const TRow& r) { return r.amount.value_or(0) >= 100.5 && r.amount.value_or(0) < 200; }},
      {"Day >= '3/1/2020' AND Day <= '3/31/2020'", 0,
       [](const TRow& r) { return r.day.value_or(0) >= DayOf(2020, 3, 1) && r.day.value_or(0) <= DayOf(2020, 3, 31); }},
      {"Day = NULL", 0, [](const TRow& r) { return !r.day; }},
      {"Flag", 0, [](const TRow& r) { return r.flag; }},
      {"NOT Flag AND Name = 'Tips'", 0, [](const TRow& r) { return !r.flag && r.name && *r.name == "Tips"; }},
      {"(Name = 'Tips' OR Name = 'Fonts') AND Score > 10", 0,
       [](const TRow& r) {
         // Name must be present and be one of the two values; a blank score counts as 0, which is
         // not above 10.
         return r.name && (*r.name == "Tips" || *r.name == "Fonts") && r.score.value_or(0) > 10;
       }},
      {"NOT (Score > 0)", 0, [](const TRow& r) { return !(r.score.value_or(0) > 0); }},
      {"Name = 'Tips ' OR ID = 17", 0, [](const TRow& r) { return r.id == 17; }},
      {"ID > 2990", 0, [](const TRow& r) { return r.id > 2990; }},
      {"Name = 'nothing at all'", 0, [](const TRow&) { return false; }},
  };
}

// Builds tables from the same rows, with and without secondary indexes, so that index-answered
// filters can be checked against filters that read each record.
class FilterTest : public DataFileTest {
 protected:
  // With the secondary indexes, conditions on Name (case-sensitive and not), Score, Day and Amount
  // can be answered from an index; without them only the primary index on ID exists.
  TTableShape Shape(bool secondaryIndexes) {
    TTableShape shape;
    shape.fields = {Field("ID", dtInteger), Field("Name", dtString, 20), Field("Score", dtSmallInt),
                    Field("Amount", dtFloat), Field("Day", dtDate), Field("Flag", dtBoolean)};
    shape.keys = {Key("", {fID}, true)};
    if (secondaryIndexes) {
      shape.keys.push_back(Key("ByName", {fName}));
      TKeyDefinition ci = Key("ByNameCI", {fName});
      ci.KeyCaseInsensitive = true;
      shape.keys.push_back(ci);
      shape.keys.push_back(Key("ByScore", {fScore}));
      shape.keys.push_back(Key("ByDay", {fDay, fAmount}));
      shape.keys.push_back(Key("ByAmount", {fAmount}));
    }
    return shape;
  }

  // A fixed seed makes the rows the same on every call. Each field is blank with odd chance (about
  // 1 in 10, 8, 9 and 7), scores run from -20 to 100, amounts from 0 to 399.99 and days over 180
  // days from 1 Jan 2020. The names include case variants and the literal Pri* to tell the string
  // options apart.
  static std::vector<TRow> Rows(int count) {
    static const char* names[] = {"Printing", "printing", "PRINTER", "Pri", "Pri*", "Tips", "Tips",
                                  "Fonts",    "Margins",  "Zebra",   "apple", "M",  "Mz"};
    std::mt19937 rng(42);
    std::vector<TRow> rows;
    for (int i = 1; i <= count; ++i) {
      TRow r;
      r.id = i;
      if (rng() % 10) r.name = names[rng() % std::size(names)];
      if (rng() % 8) r.score = static_cast<std::int16_t>(static_cast<int>(rng() % 121) - 20);
      if (rng() % 9) r.amount = static_cast<double>(rng() % 40000) / 100.0;
      if (rng() % 7) r.day = DayOf(2020, 1, 1) + static_cast<std::int32_t>(rng() % 180);
      r.flag = rng() % 3 == 0;
      rows.push_back(r);
    }
    return rows;
  }

  // A null value pointer stores a blank field; v is reused for each numeric field, and the flag is
  // written as a 16-bit 0 or 1.
  void Append(TDataFile& t, const TRow& r) {
    std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
    t.InitRecord(b.data());
    std::uint8_t v[16] = {};
    PutI32(v, r.id);
    t.PutField(false, fID, b.data(), v);
    t.PutField(false, fName, b.data(), r.name ? r.name->c_str() : nullptr);
    if (r.score) PutI16(v, *r.score);
    t.PutField(false, fScore, b.data(), r.score ? v : nullptr);
    if (r.amount) PutF64(v, *r.amount);
    t.PutField(false, fAmount, b.data(), r.amount ? v : nullptr);
    if (r.day) PutI32(v, *r.day);
    t.PutField(false, fDay, b.data(), r.day ? v : nullptr);
    PutU16(v, r.flag ? 1 : 0);
    t.PutField(false, fFlag, b.data(), v);
    t.AppendRecord(b.data());
  }

  // The table comes back open and exclusive, holding rows in ID order through the primary index.
  std::unique_ptr<TDataFile> Build(const std::string& name, bool secondaryIndexes, const std::vector<TRow>& rows) {
    TTableShape shape = Shape(secondaryIndexes);
    Create(name, shape);
    auto t = Table(name);
    t->Open();
    for (const TRow& r : rows) Append(*t, r);
    return t;
  }

  static std::int32_t IdOf(TDataFile& t, const std::uint8_t* b) {
    std::uint8_t v[8] = {};
    bool isNull = false;
    t.GetField(false, fID, b, v, isNull);
    return GetI32(v);
  }

  // The IDs visible walking forwards, and checks the backward walk matches.
  std::vector<std::int32_t> Walk(TDataFile& t) {
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
    t.SetToBegin();
    while (t.GetNextRecord(b.data()) == 0) ids.push_back(IdOf(t, b.data()));
    std::vector<std::int32_t> back;
    t.SetToEnd();
    while (t.GetPriorRecord(b.data()) == 0) back.push_back(IdOf(t, b.data()));
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(ids, back);
    EXPECT_EQ(t.GetRecordCount(), static_cast<std::int32_t>(ids.size()));
    return ids;
  }

  // Compiles the text against the table's fields, adds it as an expression filter and activates it
  // at once; a nonzero result fails the test, and the handle is returned for later calls.
  Dbindx::TFilter* Install(TDataFile& t, const char* text, Dbexpr::TFilterOptions options) {
    TTableDataSet ds(t);
    Dbexpr::TExprParser parser(ds, text, options);
    Dbindx::TFilter* handle = nullptr;
    EXPECT_EQ(t.AddFilter(nullptr, parser.Record(), nullptr, false, {}, false, handle), 0);
    EXPECT_EQ(t.ActivateFilter(handle), 0);
    return handle;
  }
};

TEST_F(FilterTest, IndexedAndReadRecordsAgreeWithTheRows) {
  // Both tables get the same 3000 rows, so both must give the reference predicate's IDs.
  const std::vector<TRow> rows = Rows(3000);
  auto indexed = Build("indexed", true, rows);
  auto plain = Build("plain", false, rows);
  for (const TFilterCase& c : Cases()) {
    SCOPED_TRACE(c.text);
    // Built in ID order, the order of a walk on the primary index.
    std::vector<std::int32_t> expected;
    for (const TRow& r : rows)
      if (c.passes(r)) expected.push_back(r.id);
    for (TDataFile* t : {indexed.get(), plain.get()}) {
      SCOPED_TRACE(t == indexed.get() ? "indexed" : "read record by record");
      Dbindx::TFilter* h = Install(*t, c.text, c.options);
      EXPECT_TRUE(t->GetFiltersInEffect());
      EXPECT_EQ(Walk(*t), expected);
      // The same in another index order, as a set.
      if (t == indexed.get()) {
        // ByScore gives a different order, so the IDs are sorted before comparing them as a set;
        // SetKeyIndex(0) then returns to the primary index.
        t->SetKeyName("ByScore");
        std::vector<std::int32_t> ids = Walk(*t);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, expected);
        t->SetKeyIndex(0);
      }
      // Each case's filter is dropped before the next one, so filters never combine within this
      // loop.
      EXPECT_EQ(t->DropFilter(h), 0);
      EXPECT_FALSE(t->GetFiltersInEffect());
    }
  }
  // Conditions on indexed fields are answered from the index.
  Install(*indexed, "Name = 'Tips' AND Score > 3", 0);
  // Both conditions are on indexed fields, so the whole condition is answered by the index.
  EXPECT_EQ(indexed->GetFilterOptimizeLevel(), Dbexpr::olFull);
  Install(*plain, "Name = 'Tips'", 0);
  // The plain table has no index on Name, so every record must be read.
  EXPECT_EQ(plain->GetFilterOptimizeLevel(), Dbexpr::olNone);
}

// A filtered walk in index order reads ahead only the records that pass:
// the cache ends up holding them and nothing else, so a second walk reads
// nothing.  Runs of passing neighbours still come in one read.
TEST_F(FilterTest, FilteredWalkReadsAheadOnlyRecordsThatPass) {
  std::vector<TRow> rows = Rows(2000);
  // Passing IDs are each multiple of 50 plus 1001..1010: 40 + 10 = 50 records, of which 1000..1010
  // form one run of 11 neighbours.
  for (TRow& r : rows)
    r.score = static_cast<std::int16_t>((r.id % 50 == 0) || (r.id > 1000 && r.id <= 1010) ? 7 : 8);
  auto t = Build("sparse", true, rows);
  // Closing and reopening empties the record cache, so the block-read counter starts from nothing
  // cached.
  t->Close();
  t->Open();
  std::vector<std::int32_t> expected;
  for (const TRow& r : rows)
    if (*r.score == 7) expected.push_back(r.id);
  Install(*t, "Score = 7", 0);  // answered from the index: no record read
  EXPECT_EQ(t->GetFilterOptimizeLevel(), Dbexpr::olFull);
  const auto reads = t->GetRecordBlockReads();
  EXPECT_EQ(Walk(*t), expected);
  // The cache holds exactly the 50 passing records.
  EXPECT_EQ(t->GetRecordBufferCount(), static_cast<std::int32_t>(expected.size()));
  const auto walked = t->GetRecordBlockReads() - reads;
  // 1001..1010 (with 1000 before them) come in one read.
  EXPECT_LE(walked, static_cast<std::int64_t>(expected.size()) - 9);
  EXPECT_EQ(Walk(*t), expected);
  // The second walk is served from the cache and adds no block reads.
  EXPECT_EQ(t->GetRecordBlockReads() - reads, walked);
}

TEST_F(FilterTest, FiltersCombineAndKeepUpWithUpdates) {
  const std::vector<TRow> rows = Rows(600);
  auto t = Build("combined", true, rows);
  Dbindx::TFilter* tips = Install(*t, "Name = 'Tips'", 0);
  // Both filters are active, so a record must pass both; IDs are collected in row order, which is
  // ID order.
  Dbindx::TFilter* high = Install(*t, "Score > 40", 0);
  std::vector<std::int32_t> both, tipsOnly;
  for (const TRow& r : rows) {
    if (r.name && *r.name == "Tips") tipsOnly.push_back(r.id);
    if (r.name && *r.name == "Tips" && r.score.value_or(0) > 40) both.push_back(r.id);
  }
  EXPECT_EQ(Walk(*t), both);
  // A new record that passes appears; one that does not stays hidden.
  TRow extra;
  extra.id = 10001;
  extra.name = "Tips";
  extra.score = 99;
  Append(*t, extra);
  TRow hidden = extra;
  hidden.id = 10002;
  // Same name as extra but score 1, so it passes Name = 'Tips' and fails Score > 40.
  hidden.score = 1;
  Append(*t, hidden);
  both.push_back(10001);
  tipsOnly.push_back(10001);
  tipsOnly.push_back(10002);
  {
    auto w = Walk(*t);
    std::vector<std::int32_t> missing, extraIds;
    // set_difference needs both ranges sorted; both the lists and the walk are in ID order, since
    // the walk follows the primary index.
    std::set_difference(both.begin(), both.end(), w.begin(), w.end(), std::back_inserter(missing));
    std::set_difference(w.begin(), w.end(), both.begin(), both.end(), std::back_inserter(extraIds));
    EXPECT_EQ(missing, std::vector<std::int32_t>{});
    EXPECT_EQ(extraIds, std::vector<std::int32_t>{});
  }
  // Deactivating one filter keeps the other and the current record.
  std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
  t->SetToBegin();
  // Two steps in, so the current record is one in the middle of the filtered view.
  ASSERT_EQ(t->GetNextRecord(b.data()), 0);
  ASSERT_EQ(t->GetNextRecord(b.data()), 0);
  const std::int32_t current = IdOf(*t, b.data());
  EXPECT_EQ(t->DeactivateFilter(high), 0);
  ASSERT_EQ(t->GetCurrentRecord(b.data()), 0);
  EXPECT_EQ(IdOf(*t, b.data()), current);
  EXPECT_EQ(Walk(*t), tipsOnly);
  // Deactivating every filter shows every record again.
  EXPECT_EQ(t->DeactivateFilter(nullptr), 0);
  EXPECT_FALSE(t->GetFiltersInEffect());
  EXPECT_EQ(t->GetRecordCount(), static_cast<std::int32_t>(rows.size() + 2));
  // Activating again and replacing a condition.
  EXPECT_EQ(t->ActivateFilter(tips), 0);
  EXPECT_EQ(Walk(*t), tipsOnly);
  TTableDataSet ds(*t);
  Dbexpr::TExprParser other(ds, "ID = 10002", 0);
  // ResetFilter swaps the tips handle's condition in place; the handle stays valid and active.
  EXPECT_EQ(t->ResetFilter(other.Record(), nullptr, tips), 0);
  EXPECT_EQ(Walk(*t), std::vector<std::int32_t>{10002});
  // Bad handles are reported, not followed.
  auto* bogus = reinterpret_cast<Dbindx::TFilter*>(&b);
  EXPECT_EQ(t->ActivateFilter(bogus), VE_INVALIDFILTERHANDLE);
  EXPECT_EQ(t->DropFilter(bogus), VE_INVALIDFILTERHANDLE);
  EXPECT_EQ(t->ResetFilter(other.Record(), nullptr, bogus), VE_INVALIDFILTERHANDLE);
  // An empty expression record is rejected as an invalid filter.
  EXPECT_EQ(t->ResetFilter({}, nullptr, tips), VE_INVALIDFILTER);
}

TEST_F(FilterTest, NothingPassesAndTheFilterLimit) {
  auto t = Build("limit", true, Rows(50));
  // Scores never exceed 100, so nothing passes: the first move hits EOF and the count is 0.
  Install(*t, "Score > 1000", 0);
  std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
  t->SetToBegin();
  EXPECT_EQ(t->GetNextRecord(b.data()), VE_EOF);
  EXPECT_EQ(t->GetRecordCount(), 0);
  // A null handle drops every filter, so the limit below is counted from zero.
  EXPECT_EQ(t->DropFilter(nullptr), 0);
  TTableDataSet ds(*t);
  Dbexpr::TExprParser parser(ds, "Flag", 0);
  Dbindx::TFilter* h = nullptr;
  // These filters are added but never activated; only the count matters here.
  for (int i = 0; i < MaxFilters; ++i) ASSERT_EQ(t->AddFilter(nullptr, parser.Record(), nullptr, false, {}, false, h), 0);
  EXPECT_EQ(t->GetFilterCount(), MaxFilters);
  // The add past the limit is reported by throwing, and the failed add leaves the count unchanged.
  EXPECT_EQ(ErrorOf([&] { t->AddFilter(nullptr, parser.Record(), nullptr, false, {}, false, h); }), VE_TOOMANYFILTERS);
  EXPECT_EQ(t->GetFilterCount(), MaxFilters);
}

TEST_F(FilterTest, RecordFunctionFilters) {
  const std::vector<TRow> rows = Rows(300);
  auto t = Build("function", false, rows);
  int calls = 0;
  int client = 3;
  Dbindx::TFilter* h = nullptr;
  // Filters by a callback instead of an expression: the first argument comes back as data, and a
  // return of 1 lets the record pass, here each ID divisible by client's 3.
  ASSERT_EQ(t->AddFilter(
                &client, {}, nullptr, false,
                [&](void* data, const std::uint8_t* buffer, std::int32_t recordNumber) -> std::uint16_t {
                  ++calls;
                  EXPECT_EQ(data, &client);
                  EXPECT_GT(recordNumber, 0);
                  return IdOf(*t, buffer) % *static_cast<int*>(data) == 0 ? 1 : 0;
                },
                false, h),
            0);
  // An added filter takes no effect until it is activated.
  EXPECT_EQ(t->GetRecordCount(), 300);  // inactive
  ASSERT_EQ(t->ActivateFilter(h), 0);
  // Activation runs the callback at least once for each of the 300 records.
  EXPECT_GE(calls, 300);
  std::vector<std::int32_t> expected;
  for (const TRow& r : rows)
    if (r.id % 3 == 0) expected.push_back(r.id);
  EXPECT_EQ(Walk(*t), expected);
  // A callback cannot be answered from an index.
  EXPECT_EQ(t->GetFilterOptimizeLevel(), Dbexpr::olNone);
}

TEST_F(FilterTest, PhysicalOrderAndDeletedRecords) {
  // A table without primary index walks in physical order; deleted slots
  // never pass, whatever their old values.
  const std::vector<TRow> rows = Rows(400);
  TTableShape shape = Shape(false);
  // A single default key means no primary index, so walks follow physical order and match the
  // rows' append order.
  shape.keys = {TKeyDefinition{}};
  Create("physical", shape);
  auto t = Table("physical");
  t->Open();
  for (const TRow& r : rows) Append(*t, r);
  ASSERT_TRUE(t->GetPhysicalOrder());
  Install(*t, "Name = 'Tips' OR Score > 90", 0);
  auto passes = [](const TRow& r) { return (r.name && *r.name == "Tips") || r.score.value_or(0) > 90; };
  std::vector<std::int32_t> expected;
  for (const TRow& r : rows)
    if (passes(r)) expected.push_back(r.id);
  EXPECT_EQ(Walk(*t), expected);
  // Delete the first passing record: it leaves the filtered table.
  std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
  t->SetToBegin();
  ASSERT_EQ(t->GetNextRecord(b.data()), 0);
  ASSERT_EQ(IdOf(*t, b.data()), expected.front());
  // Deletes the record just read.
  t->DeleteRecord(true);
  expected.erase(expected.begin());
  EXPECT_EQ(Walk(*t), expected);
  // A record that stops passing when modified leaves it too.
  t->SetToBegin();
  // After the deletion the first passing record is the former second entry of expected.
  ASSERT_EQ(t->GetNextRecord(b.data()), 0);
  TRow changed;
  changed.id = IdOf(*t, b.data());
  changed.name = "Fonts";
  changed.score = 1;
  std::uint8_t v[8] = {};
  t->PutField(false, fName, b.data(), "Fonts");
  PutI16(v, 1);
  t->PutField(false, fScore, b.data(), v);
  // Fonts with score 1 fails both halves of the condition, so the record drops out of the view.
  t->ModifyRecord(b.data(), false, true);
  expected.erase(expected.begin());
  EXPECT_EQ(Walk(*t), expected);
}

TEST_F(FilterTest, SharedTableSeesAnotherUsersChangesAndHoldsNoLock) {
  const std::vector<TRow> rows = Rows(200);
  {
    auto built = Build("shared", true, rows);
    built->Close();
  }
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict change detection" : "plain change detection");
    auto a = Table("shared", false);
    // Two shared handles on one file stand for two users.
    auto other = Table("shared", false);
    a->SetStrictChangeDetection(strict);
    a->Open();
    other->Open();
    // The retry settings make other's writes give up soon if a lock is held, so a read lock left
    // by a filter would show up as a failed append.
    other->SetEngineLockRetry(20, 1);
    Dbindx::TFilter* h = Install(*a, "Name = 'Zebra'", 0);
    EXPECT_FALSE(a->GetReadLocked());
    std::vector<std::int32_t> expected;
    for (const TRow& r : rows)
      if (r.name && *r.name == "Zebra") expected.push_back(r.id);
    TRow added;
    // The record from the first pass stays in the file, so the strict pass expects both 5000 and
    // its own 5001.
    added.id = strict ? 5001 : 5000;
    added.name = "Zebra";
    Append(*other, added);  // would fail while a holds its read lock
    EXPECT_EQ(a->DeactivateFilter(h), 0);
    EXPECT_FALSE(a->GetReadLocked());
    EXPECT_EQ(a->ActivateFilter(h), 0);
    EXPECT_FALSE(a->GetReadLocked());
    // Appended IDs are above every row ID, so they go at the end in primary order.
    expected.push_back(5000);
    if (strict) expected.push_back(5001);
    // After deactivating and reactivating, a must see the other handle's appended records under
    // the filter.
    EXPECT_EQ(Walk(*a), expected);
    EXPECT_EQ(a->DropFilter(nullptr), 0);
    EXPECT_FALSE(a->GetReadLocked());
    a->Close();
    other->Close();
  }
}

TEST_F(FilterTest, CalculatedFieldsThroughTheMapping) {
  // Physical record: 9 header bytes + Name (1 + 26) + Qty (1 + 4) = 41.
  TTableShape shape;
  shape.fields = {Field("Name", dtString, 25), Field("Qty", dtInteger)};
  shape.keys = {TKeyDefinition{}};
  Create("calc", shape);
  auto t = Table("calc", false);  // shared, so that it can be cloned
  t->Open();
  // 9 header bytes, Name as 1 presence byte plus 26 bytes, Qty as 1 plus 4: 9 + 27 + 5 = 41.
  ASSERT_EQ(t->GetPhysicalRecordSize(), 41);
  for (int q : {5, -7, 12}) {
    std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
    t->InitRecord(b.data());
    std::uint8_t v[4];
    PutI32(v, q);
    t->PutField(false, 1, b.data(), "x");
    t->PutField(false, 2, b.data(), v);
    t->AppendRecord(b.data());
  }
  // Copy := Qty; Big := Qty > 6.
  auto copy = Dbexpr::NewFilterToken();
  copy->NodeClass = Dbexpr::fnFIELD;
  copy->FieldName = "Qty";
  copy->FieldNumber = 2;
  copy->DataType = dtInteger;
  copy->Size = 4;
  auto big = Dbexpr::NewFilterToken();
  big->NodeClass = Dbexpr::fnBINARY;
  big->Operator = Dbexpr::foGT;
  // Big gets its own copy of the field node rather than sharing copy's token.
  big->Left = Dbexpr::CopyExpressionTokens(copy.get());
  big->Right = Dbexpr::NewFilterToken();
  big->Right->NodeClass = Dbexpr::fnCONST;
  big->Right->DataType = dtInteger;
  big->Right->Size = 4;
  // The constant 6 makes Big true only for Qty 12 of the values 5, -7 and 12.
  PutI32(big->Right->Value.data(), 6);

  std::vector<TFieldDefinition> mapping(4);
  t->GetFieldDefinition(false, 1, mapping[0]);
  t->GetFieldDefinition(false, 2, mapping[1]);
  mapping[2] = Field("Copy", dtInteger);
  mapping[2].FieldNumber = 3;
  mapping[2].Calculated = true;
  mapping[2].CompiledExpression = copy.get();
  mapping[3] = Field("Big", dtBoolean);
  mapping[3].FieldNumber = 4;
  mapping[3].Calculated = true;
  mapping[3].CompiledExpression = big.get();
  // A mapping of only the two stored fields adds no calculated field and leaves the logical size
  // at the physical 41.
  t->SetLogicalFieldMapping(2, mapping.data());
  EXPECT_FALSE(t->HasCalculatedFields());
  EXPECT_EQ(t->GetLogicalRecordSize(), 41u);
  t->SetLogicalFieldMapping(3, mapping.data());
  EXPECT_TRUE(t->HasCalculatedFields());
  // Copy adds a presence byte and 4 value bytes: 41 + 5 = 46.
  EXPECT_EQ(t->GetLogicalRecordSize(), 46u);
  t->SetLogicalFieldMapping(4, mapping.data());
  // Big adds a presence byte and 2 bytes, the 16-bit boolean read with GetU16 below: 46 + 3 = 49.
  EXPECT_EQ(t->GetLogicalRecordSize(), 49u);
  std::vector<std::pair<std::int32_t, bool>> seen;
  std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
  t->SetToBegin();
  while (t->GetNextRecord(b.data()) == 0) {
    // Calculated fields follow the physical record, so Copy's presence byte is at offset 41.
    EXPECT_EQ(b[41], 1);  // the first calculated field's presence byte
    std::uint8_t v[4] = {};
    bool isNull = true;
    t->GetField(true, 3, b.data(), v, isNull);
    EXPECT_FALSE(isNull);
    const std::int32_t c = GetI32(v);
    t->GetField(true, 4, b.data(), v, isNull);
    seen.emplace_back(c, GetU16(v) != 0);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::int32_t, bool>>{{5, false}, {-7, false}, {12, true}}));
  // A clone reads through the same mapping.
  {
    // The clone must carry the logical mapping with it, so it gets the same 4 fields and 49-byte
    // records.
    auto clone = t->CloneDataFile();
    EXPECT_EQ(clone->GetLogicalFieldCount(), 4);
    EXPECT_EQ(clone->GetLogicalRecordSize(), 49u);
    std::vector<std::uint8_t> c(clone->GetLogicalRecordSize());
    clone->SetToEnd();
    // The last record in physical order is the one with Qty 12.
    ASSERT_EQ(clone->GetPriorRecord(c.data()), 0);
    std::uint8_t v[4] = {};
    bool isNull = true;
    clone->GetField(true, 4, c.data(), v, isNull);
    EXPECT_FALSE(isNull);
    EXPECT_NE(GetU16(v), 0);  // Big of Qty 12
  }
  // Writing a stored field recomputes them.
  std::uint8_t v[4];
  PutI32(v, 40);
  // Writing Qty through the logical mapping recomputes Copy in the same buffer.
  t->PutField(true, 2, b.data(), v);
  bool isNull = true;
  t->GetField(true, 3, b.data(), v, isNull);
  EXPECT_EQ(GetI32(v), 40);
  // Back to the stored fields.
  t->ResyncLogicalFieldMapping();
  EXPECT_EQ(t->GetLogicalFieldCount(), 2);
}

}  // namespace
}  // namespace dftest
