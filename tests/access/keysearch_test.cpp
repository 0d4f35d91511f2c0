// Key searches, ranges, Locate and Lookup of the table component, checked
// against a plain model of the records over indexes of every kind (case-
// insensitive, descending, composite, non-unique, with nulls); the key
// buffers' set-key state and its errors; the master link between an FAQ
// name table and a subjects table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "access/session.h"
#include "access/table.h"
#include "engine/base/endian.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "framework/dbconsts.h"
#include "framework/exceptions.h"
#include "framework/fields.h"
#include "tests/datafile/datafile_fixture.h"
#include "tests/support/access_fixture.h"
#include "tests/support/faq_table.h"

using namespace Dbcomps;

namespace {

using testsupport::MessageOf;


// Field numbers of the table that CreateTable makes, in the order its fields are listed there. The
// model, the key definitions and PutField all name fields by these numbers.
enum : std::uint16_t { fAuto = 1, fName = 2, fGrp = 3, fCode = 4 };

// One record as the model keeps it. An empty name or grp stands for a null field. Code always
// holds text, and id is filled in only after the record has been posted, from the Auto value that
// Append reads back.
struct TRec {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::int32_t> grp;
  std::string code;
};

// One index of the model: its fields and how it orders them.
struct TIndexModel {
  const char* name;
  // Field numbers in key order. The first entry is the most significant.
  std::vector<std::uint16_t> fields;
  bool caseInsensitive = false;
  bool descending = false;
  // In Indexes() only the primary index on Auto is unique, so every other index may hold equal
  // keys.
  bool unique = false;
};

// Built once and shared by CreateTable and the model test. Entry 0 must stay the primary index:
// CreateTable blanks it when withPrimary is false, and the test starts with ix pointing at it
// because a table opened with no index name runs in that order.
const std::vector<TIndexModel>& Indexes() {
  static const std::vector<TIndexModel> indexes = {
      {"", {fAuto}, false, false, true},
      {"ByName", {fName}},
      {"ByNameCI", {fName}, true},
      {"ByGrpName", {fGrp, fName}},
      {"ByGrpDesc", {fGrp}, false, true},
  };
  return indexes;
}

// A search value for one field: null, text or integer.
struct TVal {
  // A default TVal is null. RandomValue relies on this for its null case.
  bool null = true;
  std::string text;
  std::int32_t number = 0;
};

// Chooses the key value's kind by field: text for Name and Code, integer for Auto and Grp. A null
// value gives a null key whatever the field.
TKeyValue ToKeyValue(const TVal& v, std::uint16_t field) {
  if (v.null) return TKeyValue::Null();
  if (field == fName || field == fCode) return TKeyValue::FromText(v.text);
  return TKeyValue::FromInteger(v.number);
}

// Folds ASCII a-z only. That covers every letter RandomName can produce.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Compares one field of a record with a value as an index orders them
// (ascending, nulls first).
int CompareField(const TRec& r, std::uint16_t field, const TVal& v, bool caseInsensitive) {
  // Returns -1, 0 or 1, with the record on the left. Nulls sort first, so a present field against
  // a null value gives 1, and a null field against a present value gives -1. Example: r.grp = 2
  // against a null value gives 1.
  bool present = false;
  int c = 0;
  // Auto is never null in a record, so only the value side can be null.
  if (field == fAuto) {
    present = true;
    c = v.null ? 1 : (r.id < v.number ? -1 : r.id > v.number ? 1 : 0);
    return c;
  }
  if (field == fGrp) {
    present = r.grp.has_value();
    if (present != !v.null) return present ? 1 : -1;
    if (!present) return 0;
    return *r.grp < v.number ? -1 : *r.grp > v.number ? 1 : 0;
  }
  // Code is wrapped so that it shares the string path with Name. It always has a value.
  const std::optional<std::string>& s = field == fName ? r.name : std::optional<std::string>(r.code);
  present = s.has_value();
  if (present != !v.null) return present ? 1 : -1;
  if (!present) return 0;
  const std::string a = caseInsensitive ? Upper(*s) : *s;
  const std::string b = caseInsensitive ? Upper(v.text) : v.text;
  // std::string::compare may return any negative or positive number. The next line brings it down
  // to -1 or 1.
  c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Turns one field of a record into a search value. InIndexOrder uses it to compare two records,
// and RandomValue uses it to reuse values the table holds.
TVal ValueOf(const TRec& r, std::uint16_t field) {
  TVal v;
  switch (field) {
    case fAuto:
      v.null = false, v.number = r.id;
      break;
    case fGrp:
      if (r.grp) v.null = false, v.number = *r.grp;
      break;
    case fName:
      if (r.name) v.null = false, v.text = *r.name;
      break;
    default:
      v.null = false, v.text = r.code;
  }
  return v;
}

// The order of the first count fields of an index against values, in index
// order (reversed for a descending index).
int ComparePrefix(const TRec& r, const TIndexModel& ix, const std::vector<TVal>& values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const int c = CompareField(r, ix.fields[i], values[i], ix.caseInsensitive);
    if (c != 0) return ix.descending ? -c : c;
  }
  return 0;
}

// Returns a sorted copy. Example for ByGrpDesc with records (id 5, grp 3), (id 2, grp 3) and (id
// 1, grp null): the order is 5, 2, 1. Equal grp values follow the ID downward, and the null grp,
// which sorts first in ascending order, comes last.
std::vector<TRec> InIndexOrder(std::vector<TRec> records, const TIndexModel& ix) {
  std::stable_sort(records.begin(), records.end(), [&](const TRec& a, const TRec& b) {
    for (std::uint16_t f : ix.fields) {
      const int c = CompareField(a, f, ValueOf(b, f), ix.caseInsensitive);
      if (c != 0) return ix.descending ? c > 0 : c < 0;
    }
    // Equal keys of a non-unique index follow the record ID.
    return ix.descending ? a.id > b.id : a.id < b.id;
  });
  return records;
}

class KeySearchTest : public testsupport::TAccessTest {
 protected:
  // The string is handed to the fixture, which gives each test its own place for the table files.
  KeySearchTest() : TAccessTest("vellum-keys") {}
  void SetUp() override {
    TAccessTest::SetUp();
    // Initialises the engine once per process. Later tests find it already done.
    if (!Dbbase::VellumInitialized()) Dbbase::InitializeVellum();
  }

  // Auto (auto-increment), Name string 12, Grp integer, Code string 8,
  // with the indexes of Indexes() (withPrimary false: none on Auto).
  void CreateTable(const std::string& name, bool withPrimary = true) {
    using dftest::Field;
    std::vector<Dbbase::TFieldDefinition> fields = {Field("Auto", Dbbase::dtInteger), Field("Name", Dbbase::dtString, 12),
                                                    Field("Grp", Dbbase::dtInteger), Field("Code", Dbbase::dtString, 8)};
    // Auto is given the auto-increment subtype, so every posted record receives its ID from the
    // engine.
    fields[0].SubType = Dbbase::stAutoInc;
    dftest::Number(fields);
    std::vector<Dbindx::TKeyDefinition> keys;
    // One key definition for each model index, carrying the model's case and direction flags, so
    // the engine's indexes and the model order records alike.
    for (const TIndexModel& ix : Indexes()) {
      Dbindx::TKeyDefinition k = dftest::Key(ix.name, ix.fields, ix.unique);
      k.KeyCaseInsensitive = ix.caseInsensitive;
      k.KeyDescending = ix.descending;
      keys.push_back(k);
    }
    // Without a primary index, the first entry becomes an empty definition and the final argument
    // of CreateDataFile is set. The count passed covers only the entries after keys[0].
    if (!withPrimary) keys[0] = Dbindx::TKeyDefinition{};
    Dbdata::TDataFile t;
    t.SetFileName(Path(name));
    t.SetExclusive(true);
    t.CreateDataFile(0, 0, 0, 0, false, "", "", 512, static_cast<std::uint16_t>(fields.size()), fields.data(),
                     static_cast<std::uint8_t>(keys.size() - 1), keys.data(), !withPrimary);
  }

  // No index name is set, so the table opens in its primary order.
  std::unique_ptr<TVellumTable> OpenTable(const std::string& name) {
    auto t = std::make_unique<TVellumTable>();
    t->SetTableName(Path(name));
    t->Open();
    return t;
  }

  // Appends through the table component; the record's ID.
  static std::int32_t Append(TVellumTable& t, const TRec& r) {
    t.Append();
    if (r.name)
      t.FieldByName("Name")->SetAsString(*r.name);
    else
      t.FieldByName("Name")->Clear();
    if (r.grp)
      t.FieldByName("Grp")->SetAsInteger(*r.grp);
    else
      t.FieldByName("Grp")->Clear();
    t.FieldByName("Code")->SetAsString(r.code);
    t.Post();
    // Read after Post from whatever record is now current. When a range hides the new record, this
    // may not be the new record's ID, which is why the model test checks it only inside the range.
    return t.FieldByName("Auto")->AsInteger();
  }

  // Returns -1 when Auto reads as null. The tests use -1 to mean no current record, which matches
  // the model's -1 for an empty visible list.
  static std::int32_t ActiveId(TVellumTable& t) {
    Dbfw::TField* f = t.FieldByName("Auto");
    return f->IsNull() ? -1 : f->AsInteger();
  }

  // Leaves the cursor at Eof.
  static std::vector<std::int32_t> AllIds(TVellumTable& t) {
    std::vector<std::int32_t> ids;
    for (t.First(); !t.Eof(); t.Next()) ids.push_back(ActiveId(t));
    return ids;
  }

};

// ---- the model-based test -----------------------------------------------------------------

class TKeyModel {
 public:
  // A fixed seed makes every run draw the same records and steps. A failure then repeats under the
  // same "seed" and "step" trace.
  explicit TKeyModel(unsigned seed) : rng_(seed) {}

  // Name and Grp are each null about 15% of the time. Grp falls in -2..3 and Code in c0..c9, so
  // duplicate keys are common.
  TRec RandomRecord() {
    TRec r;
    if (Chance(85)) r.name = RandomName();
    if (Chance(85)) r.grp = static_cast<std::int32_t>(Uniform(-2, 3));
    r.code = "c" + std::to_string(Uniform(0, 9));
    return r;
  }
  // One to three letters from a, A, b and B. Names that differ only in case, and names that are
  // prefixes of each other, turn up often, which tests the case-insensitive index and partial
  // keys.
  std::string RandomName() {
    static const char letters[] = {'a', 'A', 'b', 'B'};
    std::string s;
    const int n = Uniform(1, 3);
    for (int i = 0; i < n; ++i) s += letters[Uniform(0, 3)];
    return s;
  }
  // A value for field: most often one a record holds.
  TVal RandomValue(std::uint16_t field, const std::vector<TRec>& records) {
    if (!records.empty() && Chance(75)) return ValueOf(records[static_cast<std::size_t>(Uniform(0, records.size() - 1))], field);
    TVal v;
    if (Chance(10)) return v;
    v.null = false;
    switch (field) {
      case fAuto:
        v.number = static_cast<std::int32_t>(Uniform(0, 200));
        break;
      case fGrp:
        v.number = static_cast<std::int32_t>(Uniform(-3, 4));
        break;
      case fName:
        v.text = RandomName();
        break;
      default:
        v.text = "c" + std::to_string(Uniform(0, 11));
    }
    return v;
  }
  bool Chance(int percent) { return Uniform(0, 99) < percent; }
  // Both ends are inclusive.
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // An overload for sizes. Callers must not pass hi below lo, which is why RandomValue checks that
  // records is non-empty first.
  int Uniform(int lo, std::size_t hi) { return Uniform(lo, static_cast<int>(hi)); }

 private:
  std::mt19937 rng_;
};

// A Locate / Lookup case: fields and how each matches.
struct TLocateFields {
  // Semicolon-separated names as Locate and Lookup take them. The entries of fields name the same
  // fields in the same order.
  const char* names;
  std::vector<std::uint16_t> fields;
};

// The model of Locate. Each field must equal its value, and a null matches only a null.
// loCaseInsensitive folds the case of text. loPartialKey applies only to the last field, which
// must then start with the value: with partial key, a value of "a" matches "ab", but a value of
// "ab" does not match "a". Grp ignores both options.
bool Matches(const TRec& r, const std::vector<std::uint16_t>& fields, const std::vector<TVal>& values,
             TLocateOptions options) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TVal& v = values[i];
    const std::uint16_t f = fields[i];
    const bool last = i + 1 == fields.size();
    if (f == fGrp) {
      if (v.null != !r.grp.has_value()) return false;
      if (!v.null && *r.grp != v.number) return false;
      continue;
    }
    const std::optional<std::string> s = f == fName ? r.name : std::optional<std::string>(r.code);
    if (v.null != !s.has_value()) return false;
    if (v.null) continue;
    std::string a = *s, b = v.text;
    if (options & loCaseInsensitive) a = Upper(a), b = Upper(b);
    if (last && (options & loPartialKey)) {
      if (a.compare(0, b.size(), b) != 0) return false;
    } else if (a != b) {
      return false;
    }
  }
  return true;
}

// Five seeds of 50 appended records, then 400 random operations each. After every operation the
// table component must agree with the model on the cursor, the records a range shows, and search
// results.
TEST_F(KeySearchTest, SearchesRangesAndLocatesFollowTheModel) {
  const std::vector<TLocateFields> locateFields = {
      {"Name", {fName}}, {"Grp", {fGrp}}, {"Grp;Name", {fGrp, fName}}, {"Code", {fCode}}, {"Name;Code", {fName, fCode}}};
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string name = "model" + std::to_string(seed);
    CreateTable(name);
    TKeyModel rnd(seed);
    std::vector<TRec> records;
    auto t = OpenTable(name);
    for (int i = 0; i < 50; ++i) {
      TRec r = rnd.RandomRecord();
      r.id = Append(*t, r);
      records.push_back(r);
    }
    // The table was opened with no index name, so it starts in the primary order.
    const TIndexModel* ix = &Indexes()[0];
    // The range in force on the current index, as the model sees it.
    struct TRange {
      // An empty list leaves that end of the range open.
      std::vector<TVal> start, end;
    };
    // Empty while no range is applied.
    std::optional<TRange> range;
    // A record must not sort before start or after end, and each end is compared over only as many
    // fields as it holds. Example: on ByGrpName, an end of {Grp 1} admits every Grp 1 record,
    // whatever its name.
    auto inRange = [&](const TRec& r) {
      if (!range) return true;
      if (!range->start.empty() && ComparePrefix(r, *ix, range->start, range->start.size()) < 0) return false;
      if (!range->end.empty() && ComparePrefix(r, *ix, range->end, range->end.size()) > 0) return false;
      return true;
    };
    // The records that the cursor should walk: all records in the current index order, less those
    // outside the range.
    auto visible = [&] {
      std::vector<TRec> out;
      for (const TRec& r : InIndexOrder(records, *ix))
        if (inRange(r)) out.push_back(r);
      return out;
    };
    auto randomValues = [&](const std::vector<std::uint16_t>& fields, std::size_t count) {
      std::vector<TVal> out;
      for (std::size_t i = 0; i < count; ++i) out.push_back(rnd.RandomValue(fields[i], records));
      return out;
    };
    // Pairs values with fields by position, so values must not be longer than fields.
    auto keyValues = [&](const std::vector<TVal>& values, const std::vector<std::uint16_t>& fields) {
      TKeyValues out;
      for (std::size_t i = 0; i < values.size(); ++i) out.push_back(ToKeyValue(values[i], fields[i]));
      return out;
    };
    // Puts the cursor on a random visible record; its ID (-1: none).
    auto wander = [&] {
      t->First();
      const std::vector<TRec> v = visible();
      if (v.empty()) return -1;
      t->MoveBy(static_cast<int>(rnd.Uniform(0, static_cast<int>(v.size()) - 1)));
      return ActiveId(*t);
    };

    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // Weighted choice: 8% change the index, 6% append, 16% FindKey, 12% FindNearest, 12%
      // SetRange, 6% CancelRange, and 40% Locate or Lookup.
      const int op = rnd.Uniform(0, 99);
      if (op < 8) {
        // Another index (the range goes with the old one).
        const TIndexModel* next = &Indexes()[rnd.Uniform(0, static_cast<int>(Indexes().size()) - 1)];
        t->SetIndexName(next->name);
        // Picking the same index again keeps the range in the model, so the table component must
        // keep it as well.
        if (next != ix) range.reset();
        ix = next;
      } else if (op < 14) {
        // Outside the range the new record is not shown: its ID is the next.
        TRec r = rnd.RandomRecord();
        const std::int32_t shown = Append(*t, r);
        // Auto values are expected to run on from the last ID, whether or not the range shows the
        // record.
        r.id = records.back().id + 1;
        if (inRange(r)) {
          EXPECT_EQ(shown, r.id);
        }
        records.push_back(r);
      } else if (op < 30) {
        // FindKey on a leading part of the key.
        const std::size_t count = rnd.Uniform(1, static_cast<int>(ix->fields.size()));
        const std::vector<TVal> values = randomValues(ix->fields, count);
        const std::int32_t before = wander();
        const bool found = t->FindKey(keyValues(values, ix->fields));
        std::optional<std::int32_t> expected;
        // FindKey is expected on the first record in index order, within the range, whose leading
        // count fields equal the values. On a miss the cursor stays on before.
        for (const TRec& r : visible())
          if (ComparePrefix(r, *ix, values, count) == 0) {
            expected = r.id;
            break;
          }
        ASSERT_EQ(found, expected.has_value()) << "FindKey on " << ix->name;
        EXPECT_EQ(ActiveId(*t), expected.value_or(before));
      } else if (op < 42) {
        // FindNearest: the first key not below the values, else the last.
        const std::size_t count = rnd.Uniform(1, static_cast<int>(ix->fields.size()));
        const std::vector<TVal> values = randomValues(ix->fields, count);
        wander();
        t->FindNearest(keyValues(values, ix->fields));
        const std::vector<TRec> v = visible();
        // When no visible record is at or above the values, the cursor is expected on the last
        // visible record, or -1 when none is visible.
        std::int32_t expected = v.empty() ? -1 : v.back().id;
        for (const TRec& r : v)
          if (ComparePrefix(r, *ix, values, count) >= 0) {
            expected = r.id;
            break;
          }
        EXPECT_EQ(ActiveId(*t), expected) << "FindNearest on " << ix->name << " " << values[0].null << values[0].number << " range " << range.has_value() << " n " << v.size();
      } else if (op < 54) {
        // A range with open or partial ends.
        const std::size_t startCount = rnd.Uniform(0, static_cast<int>(ix->fields.size()));
        const std::size_t endCount = rnd.Uniform(0, static_cast<int>(ix->fields.size()));
        TRange r{randomValues(ix->fields, startCount), randomValues(ix->fields, endCount)};
        t->SetRange(keyValues(r.start, ix->fields), keyValues(r.end, ix->fields));
        range = r;
        std::vector<std::int32_t> expected;
        for (const TRec& rec : visible()) expected.push_back(rec.id);
        ASSERT_EQ(AllIds(*t), expected) << "range on " << ix->name;
        EXPECT_EQ(t->RecordCount(), static_cast<int>(expected.size()));
        if (expected.size() > 1) {
          // The same range again changes nothing: the cursor stays.
          t->First();
          t->Next();
          t->SetRange(keyValues(r.start, ix->fields), keyValues(r.end, ix->fields));
          EXPECT_EQ(ActiveId(*t), expected[1]);
        }
      } else if (op < 60) {
        // CancelRange keeps the record.
        const std::int32_t before = wander();
        t->CancelRange();
        range.reset();
        if (before >= 0) {
          EXPECT_EQ(ActiveId(*t), before);
        }
        EXPECT_EQ(t->RecordCount(), static_cast<int>(records.size()));
      } else {
        // Locate or Lookup with options.
        const TLocateFields& lf = locateFields[rnd.Uniform(0, static_cast<int>(locateFields.size()) - 1)];
        // A random value from 0 to 3, used as a set of the two flags that Matches tests.
        const TLocateOptions options = static_cast<TLocateOptions>(rnd.Uniform(0, 3));
        std::vector<TVal> values = randomValues(lf.fields, lf.fields.size());
        TVal& last = values.back();
        // With a partial key, the text of the last field is cut to a random length between 1 and
        // its full size. Integers and nulls are left whole.
        if ((options & loPartialKey) && !last.null && lf.fields.back() != fGrp && last.text.size() > 1)
          last.text.resize(rnd.Uniform(1, static_cast<int>(last.text.size())));
        std::vector<TRec> matching;
        for (const TRec& r : visible())
          if (Matches(r, lf.fields, values, options)) matching.push_back(r);
        const std::int32_t before = wander();
        auto isMatch = [&](std::int32_t id) {
          return std::any_of(matching.begin(), matching.end(), [&](const TRec& r) { return r.id == id; });
        };
        const std::string what = std::string(lf.names) + " options " + std::to_string(options) + " on " + ix->name;
        if (rnd.Chance(50)) {
          const bool found = t->Locate(lf.names, keyValues(values, lf.fields), options);
          ASSERT_EQ(found, !matching.empty()) << "Locate " << what;
          if (found) {
            EXPECT_TRUE(isMatch(ActiveId(*t))) << "Locate " << what << " landed on " << ActiveId(*t);
            // Searched in the current index: the first match in its order.
            const bool mapsToIndex = lf.fields.size() <= ix->fields.size() &&
                                     std::equal(lf.fields.begin(), lf.fields.end(), ix->fields.begin()) &&
                                     ((options & loCaseInsensitive) != 0) == ix->caseInsensitive;
            if (mapsToIndex) {
              EXPECT_EQ(ActiveId(*t), matching.front().id) << "Locate " << what;
            }
          } else {
            EXPECT_EQ(ActiveId(*t), before);
          }
        } else {
          // Lookup has no options: it matches whole values, case and all.
          matching.clear();
          for (const TRec& r : visible())
            if (Matches(r, lf.fields, values, 0)) matching.push_back(r);
          const std::optional<TKeyValues> got =
              t->Lookup(lf.names, keyValues(values, lf.fields), "Auto;Name;Grp");
          ASSERT_EQ(got.has_value(), !matching.empty()) << "Lookup " << what << " '" << values.back().text << "' " << values.back().null;
          EXPECT_EQ(ActiveId(*t), before) << "Lookup moved the cursor";
          if (got) {
            ASSERT_EQ(got->size(), 3u);
            const std::int32_t id = static_cast<std::int32_t>((*got)[0].Integer);
            ASSERT_TRUE(isMatch(id)) << "Lookup " << what;
            const TRec& r = *std::find_if(records.begin(), records.end(), [&](const TRec& x) { return x.id == id; });
            EXPECT_EQ((*got)[1].Kind == TKeyValue::evNull, !r.name.has_value());
            if (r.name) {
              EXPECT_EQ((*got)[1].Text, *r.name);
            }
            EXPECT_EQ((*got)[2].Kind == TKeyValue::evNull, !r.grp.has_value());
            if (r.grp) {
              EXPECT_EQ((*got)[2].Integer, *r.grp);
            }
          }
          // The cursor moves on from where it was.
          if (before >= 0) {
            const std::vector<TRec> v = visible();
            auto at = std::find_if(v.begin(), v.end(), [&](const TRec& x) { return x.id == before; });
            t->Next();
            if (at + 1 != v.end()) {
              EXPECT_EQ(ActiveId(*t), (at + 1)->id);
            }
          }
        }
      }
    }
    t->Close();
  }
}

// ---- the set-key state and its errors -------------------------------------------------------

TEST_F(KeySearchTest, KeyBuffersAreEditedInTheSetKeyState) {
  CreateTable("keys");
  auto t = OpenTable("keys");
  for (const char* n : {"a", "b", "c", "d"}) Append(*t, TRec{0, std::string(n), 1, "x"});
  t->SetIndexName("ByGrpName");

  // Outside the set-key state there is no key buffer, so the call raises the edit-mode error.
  EXPECT_EQ(MessageOf([&] { t->KeyFieldCount(); }), "Dataset not in edit or insert mode");
  // ByGrpName has two fields, so only indexes 0 and 1 are valid.
  EXPECT_EQ(MessageOf([&] { t->GetIndexField(2); }), "Field index out of range");
  EXPECT_EQ(MessageOf([&] { t->GetIndexField(-1); }), "Field index out of range");
  EXPECT_EQ(t->GetIndexField(1)->FieldName(), "Name");

  t->SetKey();
  EXPECT_EQ(t->State(), Dbfw::dsSetKey);
  // What reads the active buffer stays inside the key buffer.
  EXPECT_EQ(t->RecNo(), 0);
  EXPECT_TRUE(t->GetBookmark().empty());
  // Only Grp and Name belong to ByGrpName, so only they can be set in the key buffer.
  EXPECT_EQ(MessageOf([&] { t->FieldByName("Code")->SetAsString("x"); }),
            "Field 'Code' is not indexed and cannot be modified");
  t->FieldByName("Grp")->SetAsInteger(1);
  t->FieldByName("Name")->SetAsString("c");
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "c");
  // Post stores the key and returns to browsing. GotoKey then searches for (1, "c").
  t->Post();
  EXPECT_EQ(t->State(), Dbfw::dsBrowse);
  EXPECT_TRUE(t->GotoKey());
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "c");

  // Cancel puts the buffer back as it was.
  t->EditKey();
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "c");
  t->FieldByName("Name")->SetAsString("zz");
  t->Cancel();
  t->First();
  EXPECT_TRUE(t->GotoKey());
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "c");

  // A key of one field out of two: every Name of Grp 1 matches.
  t->SetKey();
  t->FieldByName("Grp")->SetAsInteger(1);
  // Only Grp is compared. Every record has Grp 1, so GotoKey goes to the first of them, "a", even
  // from the last record.
  t->SetKeyFieldCount(1);
  EXPECT_EQ(t->KeyFieldCount(), 1);
  t->Post();
  t->Last();
  EXPECT_TRUE(t->GotoKey());
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "a");

  // GotoNearest past the last key stays on the last record.
  t->SetKey();
  t->FieldByName("Grp")->SetAsInteger(1);
  t->FieldByName("Name")->SetAsString("bb");
  // (1, "bb") falls between "b" and "c", so the nearest key not below it is "c".
  t->GotoNearest();
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "c");
  t->SetKey();
  t->FieldByName("Grp")->SetAsInteger(7);
  t->GotoNearest();
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "d");

  // A range entered field by field; an end with nothing entered is open.
  t->SetRangeStart();
  t->FieldByName("Grp")->SetAsInteger(1);
  t->FieldByName("Name")->SetAsString("b");
  // Nothing is entered after SetRangeEnd, so the range runs from (1, "b") to the end.
  t->SetRangeEnd();
  t->ApplyRange();
  std::vector<std::string> names;
  for (t->First(); !t->Eof(); t->Next()) names.push_back(t->FieldByName("Name")->AsString());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "d"}));
  // Only the end is changed. The start (1, "b") stays, so the range now holds "b" and "c".
  t->EditRangeEnd();
  t->FieldByName("Grp")->SetAsInteger(1);
  t->FieldByName("Name")->SetAsString("c");
  t->ApplyRange();
  EXPECT_EQ(t->RecordCount(), 2);
  // Switching the index lifts the range.
  t->SetIndexName("");
  EXPECT_EQ(t->RecordCount(), 4);
}

TEST_F(KeySearchTest, SearchesWithoutAnIndexRaise) {
  // withPrimary false, and no index name is set, so no index is active while the table is open.
  CreateTable("plain", false);
  auto t = OpenTable("plain");
  Append(*t, TRec{0, std::string("a"), 1, "x"});
  EXPECT_EQ(MessageOf([&] { t->FindKey({TKeyValue::FromInteger(1)}); }), "No index currently active");
  EXPECT_EQ(MessageOf([&] { t->FindNearest({TKeyValue::FromInteger(1)}); }), "No index currently active");
  EXPECT_EQ(MessageOf([&] { t->SetRange({TKeyValue::FromInteger(1)}, {}); }), "No index currently active");
  // Locate walks a filter.
  EXPECT_TRUE(t->Locate("Name", {TKeyValue::FromText("a")}, 0));
  EXPECT_FALSE(t->Locate("Name", {TKeyValue::FromText("b")}, 0));
}

TEST_F(KeySearchTest, FindKeyMissLeavesTheCursorAndLongValuesMatchNothing) {
  CreateTable("miss");
  auto t = OpenTable("miss");
  for (const char* n : {"abc", "abd", "b"}) Append(*t, TRec{0, std::string(n), 1, "c1"});
  t->SetIndexName("ByName");
  // The cursor is on "b" before the search, so a miss that left it in place still reads "b".
  t->Last();
  EXPECT_FALSE(t->FindKey({TKeyValue::FromText("abz")}));
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "b");
  // "b" is the first key not below "abz".
  t->FindNearest({TKeyValue::FromText("abz")});
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "b");
  // Longer than the field (12): cut, it would match the stored prefix.
  Append(*t, TRec{0, std::string("abcdefghijkl"), 1, "c1"});
  // The value has 13 characters against a field of 12. Neither a whole nor a partial match may
  // find "abcdefghijkl".
  EXPECT_FALSE(t->Locate("Name", {TKeyValue::FromText("abcdefghijklm")}, 0));
  EXPECT_FALSE(t->Locate("Name", {TKeyValue::FromText("abcdefghijklm")}, loPartialKey));
  EXPECT_TRUE(t->Locate("Name", {TKeyValue::FromText("abcdefghijkl")}, 0));
  // Code holds 8 characters, and this value has 12.
  EXPECT_FALSE(t->Locate("Code", {TKeyValue::FromText("c1-long-code")}, 0));
  // Two field names with one value.
  EXPECT_EQ(MessageOf([&] { t->Locate("Name;Grp", {TKeyValue::FromText("b")}, 0); }), "Field index out of range");
  EXPECT_EQ(MessageOf([&] { t->Locate("Nope", {TKeyValue::FromText("b")}, 0); }), "Field 'Nope' not found");
}

// Persistent fields without a key field: the key field cannot be reached.
TEST_F(KeySearchTest, KeyFieldWithoutFieldObjectRaises) {
  CreateTable("partial");
  TVellumTable t;
  t.SetTableName(Path("partial"));
  // The only persistent field is Auto, so the table has no field object for Name, the field of
  // ByName.
  Dbfw::TAutoIncField autoField;
  autoField.SetFieldName("Auto");
  autoField.SetDataSet(&t);
  t.SetIndexName("ByName");
  t.Open();
  EXPECT_EQ(MessageOf([&] { t.GetIndexField(0); }), "Cannot access index field 'Name'");
  EXPECT_EQ(MessageOf([&] { t.FindKey({TKeyValue::FromText("a")}); }), "Cannot access index field 'Name'");
  // The failed FindKey must not leave the table in the set-key state.
  EXPECT_EQ(t.State(), Dbfw::dsBrowse);
  t.Close();
  autoField.SetDataSet(nullptr);
}

// The lookup cursor is a second data file: it must see what this table and
// another program appended after it was made.
TEST_F(KeySearchTest, LookupCursorSeesLaterAppends) {
  CreateTable("later");
  auto t = OpenTable("later");
  Append(*t, TRec{0, std::string("first"), 1, "c1"});
  ASSERT_TRUE(t->Locate("Name", {TKeyValue::FromText("first")}, 0));  // makes the cursor
  const std::int32_t id = Append(*t, TRec{0, std::string("second"), 2, "c2"});
  t->First();
  ASSERT_TRUE(t->Locate("Name", {TKeyValue::FromText("second")}, 0));
  EXPECT_EQ(ActiveId(*t), id);
  {
    // A separate data file handle appends outside the table component, as another program would.
    Dbdata::TDataFile other;
    other.SetFileName(Path("later"));
    other.Open();
    std::vector<std::uint8_t> b(other.GetLogicalRecordSize());
    other.InitRecord(b.data());
    // Sized for the 12-character Name plus a terminating zero. The rest of the array is
    // zero-filled.
    char text[13] = "third";
    other.PutField(false, fName, b.data(), text);
    other.AppendRecord(b.data());
    other.Close();
  }
  const std::optional<TKeyValues> got = t->Lookup("Name", {TKeyValue::FromText("third")}, "Name");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].Text, "third");
  // The filters change: the cursor is made again and honours them.
  t->SetFilter("Grp = 2");
  t->SetFiltered(true);
  EXPECT_FALSE(t->Locate("Name", {TKeyValue::FromText("first")}, 0));
  EXPECT_TRUE(t->Locate("Name", {TKeyValue::FromText("second")}, 0));
}

TEST_F(KeySearchTest, GotoCurrentAndCircularLinks) {
  CreateTable("cur");
  CreateTable("other");
  auto a = OpenTable("cur");
  for (const char* n : {"a", "b", "c"}) Append(*a, TRec{0, std::string(n), 1, "c1"});
  auto b = OpenTable("cur");
  b->SetIndexName("ByName");
  a->First();
  a->Next();
  // b is opened on the same file under another index, yet it must land on the same record as a.
  b->GotoCurrent(*a);
  EXPECT_EQ(b->FieldByName("Name")->AsString(), "b");
  auto c = OpenTable("other");
  // c is opened on a different file, so GotoCurrent refuses it.
  EXPECT_EQ(MessageOf([&] { c->GotoCurrent(*a); }), "Source and destination tables are incompatible.");

  Dbfw::TDataSource sa, sb;
  sa.SetDataSet(a.get());
  sb.SetDataSet(b.get());
  b->SetMasterSource(&sa);
  // b already takes a as its master, so making b the master of a would close a loop.
  EXPECT_EQ(MessageOf([&] { a->SetMasterSource(&sb); }), "Circular datalinks are not allowed");
  Dbfw::TDataSource self;
  self.SetDataSet(c.get());
  EXPECT_EQ(MessageOf([&] { c->SetMasterSource(&self); }), "Circular datalinks are not allowed");
  b->SetMasterSource(nullptr);
}

// ---- master and detail -------------------------------------------------------------------------

class MasterDetailTest : public KeySearchTest {
 protected:
  void SetUp() override {
    KeySearchTest::SetUp();
    // The FAQ names: one field, its primary index.
    {
      // The master table: FAQName alone, under a unique primary index.
      std::vector<Dbbase::TFieldDefinition> fields = {dftest::Field("FAQName", Dbbase::dtString, 50)};
      dftest::Number(fields);
      std::vector<Dbindx::TKeyDefinition> keys = {dftest::Key("", {1}, true)};
      Dbdata::TDataFile t;
      t.SetFileName(Path("names"));
      t.SetExclusive(true);
      t.CreateDataFile(0, 0, 0, 0, false, "", "", 512, 1, fields.data(), 0, keys.data(), false);
    }
    Faqtable::CreateFAQShapedTable(Path("subjects"));
    master_ = OpenTable("names");
    for (const char* n : {"Alpha", "Beta", "Gamma"}) {
      master_->Append();
      master_->FieldByName("FAQName")->SetAsString(n);
      master_->Post();
    }
    detail_ = OpenTable("subjects");
    for (const auto& [faq, subject] : std::vector<std::pair<const char*, const char*>>{
             {"Alpha", "a1"}, {"Gamma", "g1"}, {"Alpha", "a2"}, {"Alpha", "a3"}, {"Gamma", "g2"}}) {
      detail_->Append();
      detail_->FieldByName("FAQName")->SetAsString(faq);
      detail_->FieldByName("Subject")->SetAsString(subject);
      detail_->Post();
    }
    // The detail is closed before the link is set up, so each test opens it on the master's
    // current record.
    detail_->Close();
    detail_->SetIndexFieldNames("FAQName");
    source_.SetDataSet(master_.get());
    detail_->SetMasterSource(&source_);
    detail_->SetMasterFields("FAQName");
    master_->First();
  }
  // The detail is reset first, since it is linked to the master through source_.
  void TearDown() override {
    detail_.reset();
    master_.reset();
    KeySearchTest::TearDown();
  }
  // Leaves the detail cursor at Eof.
  std::vector<std::string> Subjects() {
    std::vector<std::string> out;
    for (detail_->First(); !detail_->Eof(); detail_->Next()) out.push_back(detail_->FieldByName("Subject")->AsString());
    return out;
  }
  using S = std::vector<std::string>;

  Dbfw::TDataSource source_;
  std::unique_ptr<TVellumTable> master_, detail_;
};

TEST_F(MasterDetailTest, TheDetailFollowsTheMaster) {
  detail_->Open();  // opened on the master's current record
  EXPECT_EQ(Subjects(), (S{"a1", "a2", "a3"}));
  // Beta has no subjects, so the detail's range is empty.
  master_->Next();  // Beta: no subjects
  EXPECT_TRUE(detail_->IsEmpty());
  EXPECT_TRUE(detail_->Eof() && detail_->Bof());
  EXPECT_EQ(detail_->RecordCount(), 0);
  master_->Next();
  EXPECT_EQ(Subjects(), (S{"g1", "g2"}));
  master_->First();
  EXPECT_EQ(Subjects(), (S{"a1", "a2", "a3"}));

  // Locate and Lookup stay inside the detail's range.
  EXPECT_FALSE(detail_->Locate("Subject", {TKeyValue::FromText("g1")}, 0));
  EXPECT_TRUE(detail_->Locate("Subject", {TKeyValue::FromText("a2")}, 0));
  EXPECT_FALSE(detail_->Lookup("Subject", {TKeyValue::FromText("g2")}, "Auto").has_value());

  // A new detail record takes the master's value.
  master_->Last();
  // The master is on Gamma, the last name, so the new record takes Gamma.
  detail_->Append();
  EXPECT_EQ(detail_->FieldByName("FAQName")->AsString(), "Gamma");
  detail_->FieldByName("Subject")->SetAsString("g3");
  detail_->Post();
  EXPECT_EQ(Subjects(), (S{"g1", "g2", "g3"}));

  // A change of the master's key field moves the detail's range with it.
  master_->First();
  master_->Edit();
  // This is an unposted edit of the master's key field, yet the detail follows each change at
  // once. Delta has no subjects.
  master_->FieldByName("FAQName")->SetAsString("Delta");
  EXPECT_TRUE(detail_->IsEmpty());
  master_->FieldByName("FAQName")->SetAsString("Gamma");
  EXPECT_EQ(Subjects(), (S{"g1", "g2", "g3"}));
  // Cancel brings the master back to Alpha, and the detail with it.
  master_->Cancel();
  EXPECT_EQ(Subjects(), (S{"a1", "a2", "a3"}));

  // The master closes: every subject shows.
  master_->Close();
  // The five subjects from SetUp plus g3.
  EXPECT_EQ(detail_->RecordCount(), 6);
  // The master reopens on its first record, Alpha.
  master_->Open();
  EXPECT_EQ(Subjects(), (S{"a1", "a2", "a3"}));
  // Unlinked: every subject shows.
  detail_->SetMasterSource(nullptr);
  EXPECT_EQ(detail_->RecordCount(), 6);
}

}  // namespace
