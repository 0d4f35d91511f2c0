// The table component as a data set: opening by name, index selection,
// navigation, filters and bookmarks over a real table, checked against a
// plain model of its records; the edge cases of browsing; two programs on
// one table.
#include "access/table.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "access/errors.h"
#include "access/session.h"
#include "engine/base/endian.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "framework/dbconsts.h"
#include "tests/datafile/datafile_fixture.h"
#include "tests/support/access_fixture.h"

using namespace Dbcomps;
using Dbfw::TBookmark;

namespace {

using testsupport::MessageOf;

// Field numbers used with GetField, PutField and GetFieldData throughout; CreateTable declares the
// fields in this same order: Auto, Name, Grp.
enum : std::uint16_t { fAuto = 1, fName = 2, fGrp = 3 };

// One record as the model sees it: id is the Auto value that the engine assigns on append, name is
// the Name field (at most 20 characters), and grp is the Grp integer.
struct TRec {
  std::int32_t id;
  std::string name;
  std::int32_t grp;
};


// Writes records through a data file of its own (another user of the table).
class TWriter {
 public:
  // Opens a data file of its own, apart from any TVellumTable. With exclusive set, no one else may
  // hold the file: CreateTable fills a new table this way, and a successful exclusive open shows
  // that no other handle is still held.
  TWriter(const std::string& path, bool exclusive) {
    file_.SetFileName(path);
    file_.SetExclusive(exclusive);
    file_.Open();
  }
  // Builds a blank record, fills Name and Grp, appends it, and reads Auto back from the same
  // buffer, so the ID returned is the one AppendRecord wrote there. The name goes through a zeroed
  // 21-byte buffer with at most 20 characters copied, so it always ends in a terminator. Example:
  // on a table created with three rows, the first append returns 4.
  std::int32_t Append(const std::string& name, std::int32_t grp) {
    std::vector<std::uint8_t> b(file_.GetLogicalRecordSize());
    file_.InitRecord(b.data());
    char text[21] = {};
    std::strncpy(text, name.c_str(), 20);
    file_.PutField(false, fName, b.data(), text);
    std::uint8_t g[4];
    Dbbase::PutI32(g, grp);
    file_.PutField(false, fGrp, b.data(), g);
    file_.AppendRecord(b.data());
    std::uint8_t id[4];
    bool isNull = false;
    file_.GetField(false, fAuto, b.data(), id, isNull);
    return Dbbase::GetI32(id);
  }
  // Scans the file in primary order (empty key name) from the start and deletes the first record
  // whose Auto equals id. If no record matches, FAIL records a fatal failure and returns from this
  // method only; the test itself goes on.
  void Delete(std::int32_t id) {
    std::vector<std::uint8_t> b(file_.GetLogicalRecordSize());
    file_.SetKeyName("");
    file_.SetToBegin();
    while (file_.GetNextRecord(b.data()) == 0) {
      std::uint8_t v[4];
      bool isNull = false;
      file_.GetField(false, fAuto, b.data(), v, isNull);
      if (Dbbase::GetI32(v) == id) return file_.DeleteRecord(true);
    }
    FAIL() << "no record " << id;
  }
  // Finds the record by its record ID rather than by the Auto field. It reads the current record
  // again with GetCurrentRecord(…, true), and goes on only if that returns 0. It then rewrites Grp
  // and modifies the record in place.
  void SetGrp(std::int32_t id, std::int32_t grp) {
    std::vector<std::uint8_t> b(file_.GetLogicalRecordSize());
    file_.SetKeyName("");
    file_.SetToBegin();
    while (file_.GetNextRecord(b.data()) == 0) {
      if (Dbdata::TDataFile::GetRecordID(b.data()) != id) continue;
      ASSERT_EQ(file_.GetCurrentRecord(b.data(), true), 0);
      std::uint8_t g[4];
      Dbbase::PutI32(g, grp);
      file_.PutField(false, fGrp, b.data(), g);
      return file_.ModifyRecord(b.data(), true, true);
    }
    FAIL() << "no record " << id;
  }
  // Every record: ID -> (Name, Grp).
  std::map<std::int32_t, std::pair<std::string, std::int32_t>> Contents() {
    // Refresh comes first so that records other users appended or deleted since the last read are
    // seen. The map is keyed by record ID, so iterating it visits records in ascending ID order;
    // the "next" check of the gone-record test relies on this ordering through upper_bound.
    std::map<std::int32_t, std::pair<std::string, std::int32_t>> out;
    std::vector<std::uint8_t> b(file_.GetLogicalRecordSize());
    file_.Refresh();
    file_.SetKeyName("");
    file_.SetToBegin();
    while (file_.GetNextRecord(b.data()) == 0) {
      char text[21] = {};
      std::uint8_t g[4] = {};
      bool isNull = false;
      file_.GetField(false, fName, b.data(), text, isNull);
      file_.GetField(false, fGrp, b.data(), g, isNull);
      out[Dbdata::TDataFile::GetRecordID(b.data())] = {text, Dbbase::GetI32(g)};
    }
    return out;
  }

 private:
  Dbdata::TDataFile file_;
};

// Fixture for the table tests. The base class supplies Path, which turns a table name into a file
// path, and dir_, the directory the tables live in.
class TableTest : public testsupport::TAccessTest {
 protected:
  TableTest() : TAccessTest("vellum-table") {}


  // Auto (auto-increment, primary index), Name string 20, Grp integer;
  // indexes ByName (Name) and ByGrpName (Grp;Name).
  void CreateTable(const std::string& name, const std::vector<std::pair<std::string, int>>& rows) {
    // The engine is initialized once for the whole run, before the first data file is created.
    if (!Dbbase::VellumInitialized()) Dbbase::InitializeVellum();
    using dftest::Field;
    using dftest::Key;
    std::vector<Dbbase::TFieldDefinition> fields = {Field("Auto", Dbbase::dtInteger), Field("Name", Dbbase::dtString, 20),
                                                    Field("Grp", Dbbase::dtInteger)};
    // With the auto-increment subtype, Auto takes 1, 2, 3, … in the order records are appended.
    // The tests rely on this throughout: row i of rows gets ID i + 1.
    fields[0].SubType = Dbbase::stAutoInc;
    dftest::Number(fields);
    std::vector<Dbindx::TKeyDefinition> keys = {Key("", {fAuto}, true), Key("ByName", {fName}),
                                                Key("ByGrpName", {fGrp, fName})};
    {
      Dbdata::TDataFile t;
      t.SetFileName(Path(name));
      t.SetExclusive(true);
      t.CreateDataFile(0, 0, 0, 0, false, "", "", 512, static_cast<std::uint16_t>(fields.size()), fields.data(),
                       static_cast<std::uint8_t>(keys.size() - 1), keys.data(), false);
    }
    // Rows are appended in order by a single exclusive writer, so their Auto values follow their
    // position in rows.
    TWriter w(Path(name), true);
    for (const auto& [n, g] : rows) w.Append(n, g);
  }

  // Names the table by full path with no database name; the first opening test checks that this
  // gives a temporary database.
  std::unique_ptr<TVellumTable> OpenTable(const std::string& name) {
    auto t = std::make_unique<TVellumTable>();
    t->SetTableName(Path(name));
    t->Open();
    return t;
  }

  // Reads Auto of the active record. It returns -1 when GetFieldData yields nothing (no active
  // record), which matches TModel::ActiveId on an empty list.
  static std::int32_t ActiveId(TVellumDataSet& t) {
    std::uint8_t v[4];
    if (!t.GetFieldData(fAuto, v)) return -1;
    return Dbbase::GetI32(v);
  }

};

// ---- the model-based test -----------------------------------------------------------------

// A grid window: the rows it shows must be consecutive records.
class TWindowLink : public Dbfw::TDataLink {
 public:
  // Makes each buffered row of the window active in turn and collects its Auto, top row first. The
  // saved active row is restored afterwards, so reading the window leaves the data set's current
  // record as it was.
  std::vector<std::int32_t> Rows() {
    std::vector<std::int32_t> out;
    auto* t = static_cast<TVellumDataSet*>(DataSet());
    const int saved = ActiveRecord();
    for (int r = 0; r < RecordCount(); ++r) {
      SetActiveRecord(r);
      out.push_back(TableTest_ActiveId(*t));
    }
    SetActiveRecord(saved);
    return out;
  }
  // The same reading as TableTest::ActiveId, but static here, so that the OnFilterRecord lambda
  // can use it without a fixture.
  static std::int32_t TableTest_ActiveId(TVellumDataSet& t) {
    std::uint8_t v[4];
    return t.GetFieldData(fAuto, v) ? Dbbase::GetI32(v) : -1;
  }
};

// The values index the byFields and byName arrays of the model test, so the three orders must stay
// in this order.
enum TOrder { oPrimary, oName, oGrpName };

// A filter expression for the table, paired with the predicate the model applies for it.
struct TFilterCase {
  const char* text;
  std::function<bool(const TRec&)> passes;
};

// The model checks 'a*' as a prefix test on "a". RandomName yields only lower-case names, and Grp
// is always between 0 and 4, so "Grp = 9" passes nothing.
const std::vector<TFilterCase>& FilterCases() {
  static const std::vector<TFilterCase> cases = {
      {"", [](const TRec&) { return true; }},
      {"Grp = 2", [](const TRec& r) { return r.grp == 2; }},
      {"Name = 'a*'", [](const TRec& r) { return r.name.rfind("a", 0) == 0; }},
      {"Grp >= 1 AND Grp <= 3", [](const TRec& r) { return r.grp >= 1 && r.grp <= 3; }},
      {"Name = 'b' OR Grp = 4", [](const TRec& r) { return r.name == "b" || r.grp == 4; }},
      {"NOT (Grp = 0)", [](const TRec& r) { return r.grp != 0; }},
      {"Grp = 9", [](const TRec&) { return false; }},
  };
  return cases;
}

// The function filter rejects IDs divisible by 3, for example 3, 6 and 9.
bool FunctionFilter(std::int32_t id) { return id % 3 != 0; }

// The state the data set is expected to show. all holds every record in the file, list the visible
// ones in the current order, pos an index into list, and bof and eof the end flags. Every change
// to all, order or the filter settings must be followed by Rebuild and then First or Reposition,
// as the model test does.
class TModel {
 public:
  std::vector<TRec> all;
  TOrder order = oPrimary;
  int filterCase = 0;
  bool funcFilter = false;
  bool filtered = false;
  std::vector<TRec> list;  // visible records in order
  int pos = 0;
  bool bof = true, eof = true;

  // Sort key for an order. The ID comes last to break ties between equal names and groups. Example
  // under oName: ("a", ID 2) gives (0, "a", 2), which sorts before ("a", ID 7), and both sort
  // before ("ab", ID 1).
  static auto KeyOf(const TRec& r, TOrder o) {
    switch (o) {
      case oPrimary:
        return std::make_tuple(0, std::string(), r.id);
      case oName:
        return std::make_tuple(0, r.name, r.id);
      default:
        return std::make_tuple(r.grp, r.name, r.id);
    }
  }
  // A record passes when the current text filter accepts it and, when the function filter is on,
  // FunctionFilter accepts it too.
  bool Passes(const TRec& r) const {
    return FilterCases()[static_cast<std::size_t>(filterCase)].passes(r) && (!funcFilter || FunctionFilter(r.id));
  }
  // With applyFilters false, gives every record in the current order; RecNo uses this to count
  // positions while a filter is active.
  std::vector<TRec> Ordered(bool applyFilters) const {
    std::vector<TRec> out;
    for (const TRec& r : all)
      if (!applyFilters || Passes(r)) out.push_back(r);
    std::sort(out.begin(), out.end(), [&](const TRec& a, const TRec& b) { return KeyOf(a, order) < KeyOf(b, order); });
    return out;
  }
  // Leaves pos, bof and eof untouched; callers must reposition afterwards.
  void Rebuild() { list = Ordered(filtered); }
  int Size() const { return static_cast<int>(list.size()); }
  std::int32_t ActiveId() const { return list.empty() ? -1 : list[static_cast<std::size_t>(pos)].id; }
  int IndexOf(std::int32_t id) const {
    for (int i = 0; i < Size(); ++i)
      if (list[static_cast<std::size_t>(i)].id == id) return i;
    return -1;
  }
  // bof is set even on a non-empty list; eof is set only when the list is empty.
  void First() {
    pos = 0;
    bof = true;
    eof = list.empty();
  }
  // std::max keeps pos at 0 on an empty list, where both flags end up set.
  void Last() {
    pos = std::max(0, Size() - 1);
    eof = true;
    bof = list.empty();
  }
  // Moving toward an end whose flag is already set does nothing, and so does d == 0. Otherwise
  // both flags are cleared and the target is clamped. Example: with 5 records, pos 3 and d +4, the
  // target is 7, so pos becomes 4 and eof is set. On an empty list both flags are set, so every
  // move is ignored.
  void MoveBy(int d) {
    if (d == 0 || (d > 0 && eof) || (d < 0 && bof)) return;
    bof = eof = false;
    const int target = pos + d;
    if (target > Size() - 1) {
      pos = Size() - 1;
      eof = true;
    } else if (target < 0) {
      pos = 0;
      bof = true;
    } else {
      pos = target;
    }
  }
  // The list changed around the active record: it stays on it, or on the
  // next record in order when it is gone (the last when none follows).
  void Reposition(const std::optional<TRec>& active) {
    if (list.empty()) {
      pos = 0;
      bof = eof = true;
      return;
    }
    bof = eof = false;
    if (!active) return First();
    // The search takes the first record whose key is not below the old active record's key.
    // Because keys end in the ID, this is the record itself when it is still there, and its
    // successor otherwise. Example, primary order: active ID 7 was deleted and the list holds 5,
    // 8, so pos goes to the entry for 8. If nothing follows, pos stays on the last record.
    pos = Size() - 1;
    for (int i = 0; i < Size(); ++i)
      if (KeyOf(list[static_cast<std::size_t>(i)], order) >= KeyOf(*active, order)) {
        pos = i;
        break;
      }
  }
  std::optional<TRec> Active() const {
    if (list.empty()) return std::nullopt;
    return list[static_cast<std::size_t>(pos)];
  }
  // While filtered, the number is the active record's position among all records in the same
  // order, not its place in the visible list. Example: in primary order, with IDs 1 and 2 filtered
  // out, active ID 4 has RecNo 4, not 2.
  int RecNo() const {
    if (!filtered) return pos + 1;
    const std::vector<TRec> everything = Ordered(false);
    for (int i = 0; i < static_cast<int>(everything.size()); ++i)
      if (everything[static_cast<std::size_t>(i)].id == ActiveId()) return i + 1;
    return -1;
  }
};

// Nine lower-case names, several sharing the prefixes "a" and "b", so that both the prefix filter
// and the name orders meet equal and close values.
std::string RandomName(std::mt19937& rng) {
  static const char* names[] = {"a", "ab", "abc", "b", "ba", "bb", "c", "ca", "d"};
  return names[rng() % 9];
}

// For each seed, builds a table of random records and opens it behind a window of random size. It
// then takes 1500 random steps, applying each to the table and to the model, and compares count,
// flags, active record, RecNo and the rows the window shows after every step.
TEST_F(TableTest, RandomBrowsingFollowsAModelOfTheRecords) {
  for (unsigned seed : {11u, 22u, 33u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const std::string name = "model" + std::to_string(seed);
    TModel m;
    std::vector<std::pair<std::string, int>> rows;
    // Between 40 and 119 records.
    const int n = 40 + static_cast<int>(rng() % 80);
    for (int i = 0; i < n; ++i) rows.emplace_back(RandomName(rng), static_cast<int>(rng() % 5));
    CreateTable(name, rows);
    // Model IDs are 1..n because Auto follows append order.
    for (int i = 0; i < n; ++i) m.all.push_back({i + 1, rows[static_cast<std::size_t>(i)].first, rows[static_cast<std::size_t>(i)].second});

    TVellumTable table;
    table.SetTableName(Path(name));
    Dbfw::TDataSource source;
    source.SetDataSet(&table);
    TWindowLink link;
    // The window holds 1 to 15 rows, smaller or larger than many of the filtered lists.
    link.SetBufferCount(1 + static_cast<int>(rng() % 15));
    link.SetDataSource(&source);
    table.Open();
    // Opened without exclusive, so it shares the file with the table while the table is open.
    TWriter other(Path(name), false);  // another user of the table
    m.Rebuild();
    m.First();

    // A bookmark, with the record it was taken on and the order in force at the time. A bookmark
    // is valid only under its own order, as the bookmark test shows.
    struct TSaved {
      TBookmark bookmark;
      std::int32_t id;
      TOrder order;
    };
    std::vector<TSaved> saved;

    for (int step = 0; step < 1500; ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      // op selects the step: under 8 First, under 14 Last, under 40 MoveBy, under 48 an index
      // change, and so on down to Refresh for 96–99.
      const int op = static_cast<int>(rng() % 100);
      std::string what;
      if (op < 8) {
        what = "First";
        table.First();
        m.First();
      } else if (op < 14) {
        what = "Last";
        table.Last();
        m.Last();
      } else if (op < 40) {
        // d is between -20 and 20, often farther than the window's height.
        const int d = static_cast<int>(rng() % 41) - 20;
        what = "MoveBy " + std::to_string(d);
        table.MoveBy(d);
        m.MoveBy(d);
      } else if (op < 48) {
        const TOrder o = static_cast<TOrder>(rng() % 3);
        const std::optional<TRec> active = m.Active();
        // The field names differ in case from the definitions ("auto" for Auto, "name" for Name),
        // which checks that the match ignores case.
        static const char* byFields[] = {"auto", "name", "Grp"};
        if (rng() % 2) {
          what = std::string("IndexFieldNames ") + byFields[o];
          table.SetIndexFieldNames(byFields[o]);
        } else {
          static const char* byName[] = {"", "ByName", "ByGrpName"};
          what = std::string("IndexName ") + byName[o];
          table.SetIndexName(byName[o]);
        }
        // Choosing the order already in force must leave the table exactly where it stands, flags
        // included, so the model changes only when the order differs.
        if (o != m.order) {
          m.order = o;
          m.Rebuild();
          m.Reposition(active);
        }
      } else if (op < 58) {
        const int c = static_cast<int>(rng() % FilterCases().size());
        what = std::string("Filter ") + FilterCases()[static_cast<std::size_t>(c)].text;
        table.SetFilter(FilterCases()[static_cast<std::size_t>(c)].text);
        // A new text takes effect at once only while filtered. The table then goes back to its
        // first record, as ANewFilterTextWhileFilteredReplacesTheFilterAtOnce also shows.
        m.filterCase = c;
        if (m.filtered) {
          m.Rebuild();
          m.First();
        }
      } else if (op < 63) {
        // Filtering is switched on two times in three.
        const bool on = rng() % 3 != 0;
        what = on ? "Filtered on" : "Filtered off";
        table.SetFiltered(on);
        m.filtered = on;
        // Setting Filtered, even to the value it already has, puts the model on its first record.
        m.Rebuild();
        m.First();
      } else if (op < 66) {
        const bool on = rng() % 2 != 0;
        what = on ? "OnFilterRecord set" : "OnFilterRecord cleared";
        if (on)
          table.SetOnFilterRecord([](Dbfw::TDataSet& ds, bool& accept) {
            accept = FunctionFilter(TWindowLink::TableTest_ActiveId(static_cast<TVellumDataSet&>(ds)));
          });
        else
          table.SetOnFilterRecord(nullptr);
        m.funcFilter = on;
        if (m.filtered) {
          m.Rebuild();
          m.First();
        }
      } else if (op < 68) {
        what = "FilterOptions";
        // Lower-case names: the same records either way.
        table.SetFilterOptions(rng() % 2 ? Dbfw::foCaseInsensitive : 0);
        // A changed option re-filters the table, which returns to its first record while filtered;
        // the list itself is unchanged.
        if (m.filtered) m.First();
      } else if (op < 74) {
        what = "GetBookmark";
        // A bookmark is empty exactly when there is no record. At most eight are kept, and the
        // oldest is dropped first.
        TBookmark b = table.GetBookmark();
        ASSERT_EQ(b.empty(), m.list.empty());
        if (!b.empty()) saved.push_back({b, m.ActiveId(), m.order});
        if (saved.size() > 8) saved.erase(saved.begin());
      } else if (op < 80) {
        // A continue here also skips the checks at the end of the step.
        if (saved.empty()) continue;
        const TSaved& s = saved[rng() % saved.size()];
        // Only a bookmark taken under the current order, whose record is still visible, is used;
        // any other is skipped.
        if (s.order != m.order || m.IndexOf(s.id) < 0) continue;
        what = "GotoBookmark " + std::to_string(s.id);
        ASSERT_TRUE(table.BookmarkValid(s.bookmark));
        table.GotoBookmark(s.bookmark);
        m.pos = m.IndexOf(s.id);
        m.bof = m.eof = false;
        // Bookmarks of one order compare as their records do.
        const TSaved& t = saved[rng() % saved.size()];
        // A second saved bookmark of the same order is compared with the first. (a > b) - (a < b)
        // turns the model keys into -1, 0 or 1; for example (0, "ab", 4) against (0, "b", 2) gives
        // -1. It is skipped when the second record has since been deleted.
        if (t.order == m.order) {
          const auto a = TModel::KeyOf(m.list[static_cast<std::size_t>(m.pos)], m.order);
          const auto it = std::find_if(m.all.begin(), m.all.end(), [&](const TRec& r) { return r.id == t.id; });
          if (it != m.all.end()) {
            const auto b = TModel::KeyOf(*it, m.order);
            ASSERT_EQ(table.CompareBookmarks(s.bookmark, t.bookmark), (a > b) - (a < b));
          }
        }
      } else if (op < 84) {
        // RecNo is set only unfiltered and on a non-empty list, with r between 1 and the record
        // count. Setting the number already shown keeps the flags, so the model clears them only
        // on an actual move.
        if (m.filtered || m.list.empty()) continue;
        const int r = 1 + static_cast<int>(rng() % m.list.size());
        what = "RecNo " + std::to_string(r);
        table.SetRecNo(r);
        if (r != m.pos + 1) {
          m.pos = r - 1;
          m.bof = m.eof = false;
        }
      } else if (op < 88) {
        if (m.filtered) continue;
        // A search with the filters, which are not applied to browsing.
        const bool restart = rng() % 2 != 0;
        const bool forward = rng() % 2 != 0;
        what = std::string("Find") + (restart ? (forward ? "First" : "Last") : (forward ? "Next" : "Prior"));
        const bool found = restart ? (forward ? table.FindFirst() : table.FindLast())
                                   : (forward ? table.FindNext() : table.FindPrior());
        TModel probe = m;
        probe.filtered = true;
        int hit = -1;
        const int from = restart ? (forward ? 0 : m.Size() - 1) : (forward ? m.pos + 1 : m.pos - 1);
        for (int i = from; i >= 0 && i < m.Size() && hit < 0; i += forward ? 1 : -1)
          if (probe.Passes(m.list[static_cast<std::size_t>(i)])) hit = i;
        ASSERT_EQ(found, hit >= 0) << what;
        ASSERT_EQ(table.Found(), found);
        if (hit >= 0) {
          m.pos = hit;
          m.bof = m.eof = false;
        }
      } else if (op < 96) {
        // Another user appends or deletes; the data set follows on refresh.
        const std::optional<TRec> active = m.Active();
        // Always appends once fewer than 10 records remain, so the table never empties for good.
        if (rng() % 2 || m.all.size() < 10) {
          TRec r{0, RandomName(rng), static_cast<int>(rng() % 5)};
          r.id = other.Append(r.name, r.grp);
          m.all.push_back(r);
          what = "other appends " + std::to_string(r.id);
        } else {
          // Often the active record itself.
          const std::int32_t id = rng() % 3 == 0 && active ? active->id : m.all[rng() % m.all.size()].id;
          other.Delete(id);
          m.all.erase(std::find_if(m.all.begin(), m.all.end(), [&](const TRec& r) { return r.id == id; }));
          what = "other deletes " + std::to_string(id);
        }
        // After the other user's change, Refresh must keep the table on the same record, or on its
        // successor when that record went away, just as Reposition does for the model.
        table.Refresh();
        m.Rebuild();
        m.Reposition(active);
      } else {
        what = "Refresh";
        table.Refresh();
        // A plain Refresh keeps the position but clears both flags whenever there is a record.
        if (!m.list.empty()) m.bof = m.eof = false;
      }

      SCOPED_TRACE(what);
      ASSERT_EQ(table.RecordCount(), m.Size());
      ASSERT_EQ(table.Bof(), m.bof);
      ASSERT_EQ(table.Eof(), m.eof);
      ASSERT_EQ(table.IsEmpty(), m.list.empty());
      ASSERT_EQ(ActiveId(table), m.ActiveId());
      if (!m.list.empty()) {
        // RecNo is checked only with a record; the empty case (0) is covered by
        // FirstOnAnEmptyOrFullyFilteredTableHasBothEnds.
        ASSERT_EQ(table.RecNo(), m.RecNo());
      }
      // The data set counts itself as sequenced only while no filter is in force.
      ASSERT_EQ(table.IsSequenced(), !m.filtered);
      const std::vector<std::int32_t> rowsShown = link.Rows();
      // The window shows as many rows as it can hold, but no more than there are records.
      ASSERT_EQ(static_cast<int>(rowsShown.size()), std::min(link.BufferCount(), m.Size()));
      // The window's top row stands this many places above the active record in the model. Each
      // shown row must be the model record at that place, so the rows are consecutive with no gaps
      // or repeats. Example: pos 12 with active row 3 means the window shows list entries 12 − 3 =
      // 9 onward.
      const int top = m.pos - link.ActiveRecord();
      for (int r = 0; r < static_cast<int>(rowsShown.size()); ++r)
        ASSERT_EQ(rowsShown[static_cast<std::size_t>(r)], m.list[static_cast<std::size_t>(top + r)].id) << "row " << r;
    }
  }
}

// ---- opening and closing -------------------------------------------------------------------------

TEST_F(TableTest, AFullPathOpensWithAnEmptyDatabaseNameAndADirectoryAsDatabaseToo) {
  // Opening by full path with no database name creates a temporary database, which Close releases.
  // A directory given as the database name, with a bare table name, opens the same file. Field
  // lookup by name ignores case ("auto").
  CreateTable("faq", {{"a", 1}, {"b", 2}});
  auto t = OpenTable("faq");
  EXPECT_EQ(t->RecordCount(), 2);
  EXPECT_EQ(t->FieldDefs().Count(), 3);
  EXPECT_EQ(t->FieldDefs().Find("auto").DataType, Dbfw::ftAutoInc);
  EXPECT_EQ(t->FieldDefs().Find("Name").Size, 20);
  EXPECT_EQ(t->EngineVersion(), "1.19");
  ASSERT_NE(t->Database(), nullptr);
  EXPECT_TRUE(t->Database()->Temporary());
  t->Close();
  EXPECT_EQ(t->Database(), nullptr);

  TVellumTable byDir;
  byDir.SetDatabaseName(dir_);
  byDir.SetTableName("faq");
  byDir.Open();
  EXPECT_EQ(byDir.RecordCount(), 2);
  // Database name, table name and Exclusive can't be changed on an open table: each raises the
  // given message.
  EXPECT_EQ(MessageOf([&] { byDir.SetDatabaseName("other"); }), SDatabaseOpen.Text);
  EXPECT_EQ(MessageOf([&] { byDir.SetTableName("x"); }), Dbfw::SDataSetOpen);
  EXPECT_EQ(MessageOf([&] { byDir.SetExclusive(true); }), Dbfw::SDataSetOpen);
}

// A failed open leaves no handle and no database. A missing name raises a framework error rather
// than an engine error, a missing file raises an engine error, and field names no index covers
// make the whole open fail.
TEST_F(TableTest, AFailedOpenLeavesTheTableClosedAndHoldsNothing) {
  CreateTable("faq", {{"a", 1}});
  TVellumTable t;
  try {
    t.Open();
    FAIL();
  } catch (const EVellumEngineError&) {
    FAIL() << "an engine error for a missing table name";
  } catch (const Dbfw::EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Missing table name.");
  }
  EXPECT_FALSE(t.Active());

  t.SetTableName(Path("missing"));
  EXPECT_THROW(t.Open(), EVellumEngineError);
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(t.Handle(), nullptr);
  EXPECT_EQ(t.Database(), nullptr);

  t.SetTableName(Path("faq"));
  t.SetIndexFieldNames("Nothing");
  EXPECT_EQ(MessageOf([&] { t.Open(); }), "No index for fields 'Nothing'");
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(t.Database(), nullptr);
  // Nothing of the failed opens is left: an exclusive open succeeds.
  TWriter alone(Path("faq"), true);
}

// Rows are b (ID 1, Grp 2), a (ID 2, Grp 1) and c (ID 3, Grp 0). Ordered by "NAME" they give a, b,
// c, that is 2, 1, 3; ordered by "grp" they give Grp 0, 1, 2, that is 3, 2, 1. Setting field names
// clears IndexName, and the empty list returns to primary order.
TEST_F(TableTest, IndexFieldNamesFindTheIndexWithoutRegardToCase) {
  CreateTable("faq", {{"b", 2}, {"a", 1}, {"c", 0}});
  TVellumTable t;
  t.SetTableName(Path("faq"));
  struct Case {
    const char* fields;
    std::vector<std::int32_t> ids;  // the order it gives
  };
  const Case cases[] = {
      {"Auto", {1, 2, 3}}, {"NAME", {2, 1, 3}}, {"grp", {3, 2, 1}}, {"Grp;Name", {3, 2, 1}}, {"", {1, 2, 3}},
  };
  t.Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    t.SetIndexFieldNames(c.fields);
    EXPECT_EQ(t.IndexFieldNames(), c.fields);
    EXPECT_EQ(t.IndexName(), "");
    std::vector<std::int32_t> ids;
    for (t.First(); !t.Eof(); t.Next()) ids.push_back(ActiveId(t));
    EXPECT_EQ(ids, c.ids);
  }
  t.SetIndexName("ByName");
  // Choosing an index by name clears the field names in turn.
  EXPECT_EQ(t.IndexFieldNames(), "");
  EXPECT_EQ(t.IndexFieldCount(), 1);
  EXPECT_TRUE(t.GetIsIndexField(fName));
  // A field list no index covers changes nothing.
  t.Last();
  EXPECT_EQ(MessageOf([&] { t.SetIndexFieldNames("Name;Grp"); }), "No index for fields 'Name;Grp'");
  EXPECT_EQ(t.IndexName(), "ByName");
  // Last under ByName stood on c (ID 3); after the refused change the table is still on it.
  EXPECT_EQ(ActiveId(t), 3);
  std::vector<std::string> names;
  t.GetIndexNames(names);
  // Index names come in definition order, with the primary index as the empty name.
  EXPECT_EQ(names, (std::vector<std::string>{"", "ByName", "ByGrpName"}));
  EXPECT_EQ(t.IndexDefs().Items(2).Fields, "Grp;Name");
  // While closed, the definitions come from a short open of the files.
  t.Close();
  // Clearing Updated makes UpdateIndexDefs read the definitions again, this time from a closed
  // table; no database is left behind afterwards.
  t.IndexDefs().Updated = false;
  t.UpdateIndexDefs();
  EXPECT_EQ(t.IndexDefs().Count(), 3);
  EXPECT_TRUE(t.IndexDefs().Items(0).Options & Dbfw::ixPrimary);
  t.InitFieldDefs();
  EXPECT_EQ(t.FieldDefs().Count(), 3);
  EXPECT_EQ(t.Database(), nullptr);
}

// ---- browsing at the edges ------------------------------------------------------------------------------

TEST_F(TableTest, FirstOnAnEmptyOrFullyFilteredTableHasBothEnds) {
  // An empty table and a table whose filter passes nothing must behave alike: both flags set,
  // count 0, an empty bookmark and RecNo 0, and moves change none of this. The physical count
  // ignores the filter.
  CreateTable("empty", {});
  CreateTable("full", {{"a", 1}, {"b", 2}});
  auto empty = OpenTable("empty");
  auto full = OpenTable("full");
  full->SetFilter("Grp = 9");
  full->SetFiltered(true);
  for (TVellumTable* t : {empty.get(), full.get()}) {
    t->First();
    EXPECT_TRUE(t->Bof());
    EXPECT_TRUE(t->Eof());
    EXPECT_EQ(t->RecordCount(), 0);
    EXPECT_TRUE(t->IsEmpty());
    EXPECT_TRUE(t->GetBookmark().empty());
    t->Last();
    t->Next();
    t->Prior();
    EXPECT_TRUE(t->Bof() && t->Eof());
    EXPECT_EQ(t->RecNo(), 0);
  }
  EXPECT_EQ(full->GetPhysicalRecordCount(), 2);
}

// Prior on the first record keeps it and sets Bof. Next on the last keeps the last and sets Eof
// while Bof stays false.
TEST_F(TableTest, PriorOnTheFirstAndNextOnTheLastStayWithTheirFlag) {
  CreateTable("faq", {{"a", 1}, {"b", 2}, {"c", 3}});
  auto t = OpenTable("faq");
  t->Prior();
  EXPECT_TRUE(t->Bof());
  EXPECT_EQ(ActiveId(*t), 1);
  EXPECT_EQ(t->RecNo(), 1);
  t->Last();
  t->Next();
  EXPECT_TRUE(t->Eof());
  EXPECT_FALSE(t->Bof());
  EXPECT_EQ(ActiveId(*t), 3);
  EXPECT_EQ(t->RecNo(), 3);
}

TEST_F(TableTest, ANewFilterTextWhileFilteredReplacesTheFilterAtOnce) {
  // Grp = 2 passes IDs 2 and 3, so Next stands on 3. Grp >= 2 passes 2, 3 and 4, and the table
  // goes back to 2 with Bof set.
  CreateTable("faq", {{"a", 1}, {"b", 2}, {"c", 2}, {"d", 3}});
  auto t = OpenTable("faq");
  t->SetFilter("Grp = 2");
  t->SetFiltered(true);
  EXPECT_EQ(t->RecordCount(), 2);
  t->Next();
  EXPECT_EQ(ActiveId(*t), 3);
  t->SetFilter("Grp >= 2");
  EXPECT_EQ(t->RecordCount(), 3);
  EXPECT_EQ(ActiveId(*t), 2);
  EXPECT_TRUE(t->Bof());
  t->Last();
  t->SetFilter("Grp >= 2");  // the same text: still to the first record
  EXPECT_EQ(ActiveId(*t), 2);
  // A text that does not parse raises and keeps the filter in force.
  EXPECT_FALSE(MessageOf([&] { t->SetFilter("Grp = "); }).empty());
  EXPECT_FALSE(MessageOf([&] { t->SetFilter("Nope = 1"); }).empty());
  EXPECT_EQ(t->Filter(), "Grp >= 2");
  EXPECT_EQ(t->RecordCount(), 3);
  // Many new texts while not filtered: the data file's limit of filters
  // is never reached, since each replaces the last.
  t->SetFiltered(false);
  // The last text set is for i = 299, and 299 % 4 is 3, so "Grp = 3" is in force and passes only
  // ID 4.
  for (int i = 0; i < 300; ++i) t->SetFilter("Grp = " + std::to_string(i % 4));
  t->SetFiltered(true);
  EXPECT_EQ(t->RecordCount(), 1);
  EXPECT_EQ(ActiveId(*t), 4);
}

// The filter event runs in the filter state and may read the record being judged. An exception it
// raises goes to the installed exception report instead of out of SetFiltered.
TEST_F(TableTest, OnFilterRecordReadsTheRecordBeingFilteredAndItsErrorsAreReported) {
  CreateTable("faq", {{"a", 1}, {"b", 2}, {"c", 3}});
  auto t = OpenTable("faq");
  std::vector<std::string> reported;
  Dbfw::SetExceptionReport([&](const std::exception& e) { reported.push_back(e.what()); });
  t->SetOnFilterRecord([](Dbfw::TDataSet& ds, bool& accept) {
    EXPECT_EQ(ds.State(), Dbfw::dsFilter);
    std::uint8_t v[4];
    static_cast<TVellumDataSet&>(ds).GetFieldData(fGrp, v);
    // Grp 1 (ID 1) is rejected and Grp 2 (ID 2) accepted. Grp 3 (ID 3) throws before accept is
    // set, so it keeps accept's initial true and passes, giving a count of 2.
    if (Dbbase::GetI32(v) == 3) throw Dbfw::EDatabaseError("bad record");
    accept = Dbbase::GetI32(v) == 2;
  });
  t->SetFiltered(true);
  EXPECT_EQ(t->State(), Dbfw::dsBrowse);
  // The record whose event failed keeps the flag it had (true).
  EXPECT_EQ(t->RecordCount(), 2);
  EXPECT_EQ(ActiveId(*t), 2);
  EXPECT_EQ(reported, std::vector<std::string>{"bad record"});
}

// In primary order, first is on ID 1 and second on ID 2. Empty bookmarks compare equal to each
// other; compared with a real one, ({}, first) gives 1 and (first, {}) gives -1.
TEST_F(TableTest, BookmarksCompareAsTheirRecordsAndMissingOnesFirst) {
  CreateTable("faq", {{"b", 1}, {"a", 2}});
  auto t = OpenTable("faq");
  const TBookmark first = t->GetBookmark();
  t->Next();
  const TBookmark second = t->GetBookmark();
  EXPECT_EQ(t->CompareBookmarks({}, {}), 0);
  EXPECT_EQ(t->CompareBookmarks({}, first), 1);
  EXPECT_EQ(t->CompareBookmarks(first, {}), -1);
  EXPECT_EQ(t->CompareBookmarks(first, second), -1);
  EXPECT_EQ(t->CompareBookmarks(second, first), 1);
  EXPECT_EQ(t->CompareBookmarks(second, second), 0);
  t->GotoBookmark(first);
  EXPECT_EQ(ActiveId(*t), 1);
  EXPECT_FALSE(t->BookmarkValid({}));
  // Under another index a bookmark names no record.
  t->SetIndexName("ByName");
  // After the switch to ByName, the bookmark taken under the primary index is not valid, and
  // GotoBookmark with it raises record-not-found.
  EXPECT_FALSE(t->BookmarkValid(first));
  EXPECT_EQ(MessageOf([&] { t->GotoBookmark(first); }), Dbfw::SRecordNotFound);
  // A deleted record's bookmark is no longer valid.
  const TBookmark b = t->GetBookmark();
  EXPECT_TRUE(t->BookmarkValid(b));
  {
    TWriter other(Path("faq"), false);
    other.Delete(ActiveId(*t));
  }
  t->Refresh();
  EXPECT_FALSE(t->BookmarkValid(b));
  t->Close();
  EXPECT_EQ(t->CompareBookmarks(first, second), 0);  // no data file: 0
}

// ---- sessions and databases -----------------------------------------------------------------------------

TEST_F(TableTest, ANamedDatabaseAndSessionServeTheTableAndClosingTheDatabaseClosesIt) {
  // An unknown session name refuses the open. A named session and database then serve the table,
  // and the database's transaction shows on the table's handle. A rollback with no changes keeps
  // the position (ID 2). Closing the database closes the table; deleting the session closes it
  // again after a reopen.
  CreateTable("faq", {{"a", 1}, {"b", 2}});
  TVellumTable t;
  t.SetSessionName("Nope");
  t.SetTableName("faq");
  EXPECT_EQ(MessageOf([&] { t.Open(); }), "Session name Nope is not valid.");
  EXPECT_FALSE(t.Active());

  auto* session = new TVellumSession();
  session->SetSessionName("Second");
  auto* db = new TVellumDatabase(session);
  db->SetSessionName("Second");
  db->SetDatabaseName("DB");
  db->SetDirectory(dir_);
  db->Open();
  db->StartTransaction();
  t.SetSessionName("Second");
  t.SetDatabaseName("DB");
  t.Open();
  EXPECT_EQ(t.Database(), db);
  EXPECT_EQ(db->DataSetCount(), 1);
  EXPECT_TRUE(t.Handle()->GetTransactionStarted());
  t.Last();
  db->Rollback();
  EXPECT_EQ(ActiveId(t), 2);
  db->Close();  // closes the data sets it serves
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(t.Database(), nullptr);
  EXPECT_EQ(db->DataSetCount(), 0);
  t.Open();
  EXPECT_EQ(db->RefCount(), 1);
  delete session;  // its databases and their data sets go with it
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(t.Database(), nullptr);
}

// ---- settings ----------------------------------------------------------------------------------------------

TEST_F(TableTest, ExclusiveKeepsOthersOutUntilClosedAndLockSettingsReachTheDataFile) {
  // Lock settings made before Open reach the handle when it opens, and a change while open reaches
  // it at once. While the table is open exclusively, a second table's open fails with an engine
  // error; after Close that open succeeds and the table can be modified.
  CreateTable("faq", {{"a", 1}});
  TVellumTable t;
  t.SetTableName(Path("faq"));
  t.SetExclusive(true);
  t.SetLockRetryCount(3);
  t.SetLockWaitTime(7);
  t.Open();
  EXPECT_EQ(t.Handle()->LockRetryCount, 3);
  EXPECT_EQ(t.Handle()->LockWaitTime, 7);
  t.SetLockWaitTime(9);  // while open: at once
  EXPECT_EQ(t.Handle()->LockWaitTime, 9);
  EXPECT_TRUE(t.Handle()->Exclusive());
  TVellumTable second;
  second.SetTableName(Path("faq"));
  EXPECT_THROW(second.Open(), EVellumEngineError);
  EXPECT_FALSE(second.Active());
  t.Close();
  second.Open();
  EXPECT_TRUE(second.CanModify());
  EXPECT_FALSE(second.ReadOnly());
  second.FlushBuffers();
}

TEST_F(TableTest, AFileThatCanOnlyBeReadMakesTheTableReadOnly) {
  CreateTable("faq", {{"a", 1}});
  // The directory stays open to every user so that the child can reach the files, while the data
  // and index files become read-only for all.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  for (const char* ext : {".dat", ".idx"}) ASSERT_EQ(::chmod(Path(std::string("faq") + ext).c_str(), 0444), 0);
  const std::string path = Path("faq");
  // Root may write any file: the check runs as an unprivileged user.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 0;
    // As root, the child drops to group and user 65534 first; exit code 77 tells the parent this
    // could not be done, and the test is skipped. Exit codes 1 to 6 tell which check failed.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
    try {
      TVellumTable t;
      t.SetTableName(path);
      // ReadOnly is false before Open, true while the read-only files are open, and false again
      // after Close, so it comes from the files at each open.
      if (t.ReadOnly()) rc = 1;
      t.Open();
      if (!t.ReadOnly()) rc = 2;
      if (t.CanModify()) rc = 3;
      if (t.RecordCount() != 1) rc = 4;
      t.Close();
      if (!t.ReadOnly()) rc = 5;
    } catch (...) {
      rc = 6;
    }
    ::_exit(rc);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "running as root and unable to drop privileges";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each cycle opens a filtered, name-ordered table behind a 30-row window, moves it and closes it.
// Twenty cycles run first so that one-time allocations are made before the measurement; the next
// 300 may raise glibc's in-use byte count by less than 16384.
TEST_F(TableTest, ReopeningManyTimesHoldsNoMoreMemory) {
  std::vector<std::pair<std::string, int>> rows;
  for (int i = 0; i < 200; ++i) rows.emplace_back("n" + std::to_string(i % 17), i % 5);
  CreateTable("faq", rows);
  TVellumTable t;
  t.SetTableName(Path("faq"));
  t.SetIndexFieldNames("Name");
  t.SetFilter("Grp = 2");
  t.SetFiltered(true);
  Dbfw::TDataSource source;
  source.SetDataSet(&t);
  TWindowLink link;
  link.SetBufferCount(30);
  link.SetDataSource(&source);
  auto cycle = [&] {
    t.Open();
    t.Last();
    t.MoveBy(-15);
    t.Close();
  };
  for (int i = 0; i < 20; ++i) cycle();
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 300; ++i) cycle();
  const std::size_t after = mallinfo2().uordblks;
  // (Allocators that report nothing here are checked by the leak checker.)
  EXPECT_LT(after, before + 16384) << "held " << before << " bytes, then " << after;
}

// ---- two programs on one table ----------------------------------------------------------------------------

// A child process that appends and deletes records when told, answering
// each command with the record ID it appended or 0.
class TOtherProgram {
 public:
  // Two pipes: down_ carries commands from the parent (an op and an argument, two 32-bit
  // integers), and up_ carries one 32-bit reply back. Each side closes the ends it doesn't use. Op
  // 1 appends a record named "z" plus the group and answers with its ID; op 2 deletes and answers
  // 0; op 0, a short read or any exception ends the child.
  explicit TOtherProgram(const std::string& path) {
    if (::pipe(down_) != 0 || ::pipe(up_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down_[1]);
      ::close(up_[0]);
      std::int32_t cmd[2];
      try {
        TWriter w(path, false);
        while (::read(down_[0], cmd, sizeof cmd) == sizeof cmd && cmd[0] != 0) {
          std::int32_t result = 0;
          if (cmd[0] == 1) result = w.Append("z" + std::to_string(cmd[1]), cmd[1]);
          if (cmd[0] == 2) w.Delete(cmd[1]);
          if (::write(up_[1], &result, sizeof result) != sizeof result) break;
        }
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(down_[0]);
    ::close(up_[1]);
  }
  // Sends op 0 so the child leaves its loop, and waits for it to exit before closing the pipes.
  ~TOtherProgram() {
    std::int32_t cmd[2] = {0, 0};
    if (::write(down_[1], cmd, sizeof cmd) < 0) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(down_[1]);
    ::close(up_[0]);
  }
  // Blocks until the child answers, so its change is already in the file when the call returns.
  // Returns -1 when the pipe fails.
  std::int32_t Run(std::int32_t op, std::int32_t arg) {
    std::int32_t cmd[2] = {op, arg};
    std::int32_t result = -1;
    if (::write(down_[1], cmd, sizeof cmd) != sizeof cmd || ::read(up_[0], &result, sizeof result) != sizeof result)
      return -1;
    return result;
  }
  std::int32_t Append(std::int32_t grp) { return Run(1, grp); }
  void Delete(std::int32_t id) { Run(2, id); }

 private:
  int down_[2], up_[2];
  pid_t pid_ = -1;
};

TEST_F(TableTest, AnotherProgramsAppendsAndDeletesAreFollowedOnRefreshKeepingThePlace) {
  std::vector<std::pair<std::string, int>> rows;
  // Record k has Grp (k − 1) % 3, so Grp = 1 passes IDs 2, 5, …, 59: twenty records. MoveBy(7)
  // from ID 2 lands on 2 + 3 × 7 = 23.
  for (int i = 0; i < 60; ++i) rows.emplace_back("r", i % 3);
  CreateTable("faq", rows);
  TVellumTable t;
  t.SetTableName(Path("faq"));
  t.SetFilter("Grp = 1");  // records 2, 5, 8, ...
  t.SetFiltered(true);
  Dbfw::TDataSource source;
  source.SetDataSet(&t);
  TWindowLink link;
  link.SetBufferCount(5);
  link.SetDataSource(&source);
  t.Open();
  t.MoveBy(7);
  const std::int32_t place = ActiveId(t);
  ASSERT_EQ(place, 23);
  const int row = link.ActiveRecord();

  TOtherProgram other(Path("faq"));
  const std::int32_t a = other.Append(1);
  const std::int32_t b = other.Append(2);  // filtered out here
  ASSERT_EQ(a, 61);
  ASSERT_EQ(b, 62);
  // Deleting ID 26 (the next passing record) removes one visible record. Deleting ID 3 (Grp 2)
  // removes only a hidden one, and appending ID 61 (Grp 1) adds one visible, so the count is 20 −
  // 1 + 1 = 20.
  other.Delete(26);  // the next passing record
  other.Delete(3);
  t.Refresh();
  EXPECT_EQ(ActiveId(t), place);
  // The window keeps 23 in the same row; here that is its last row, with the four passing records
  // before it above.
  EXPECT_EQ(link.ActiveRecord(), row);
  EXPECT_EQ(t.RecordCount(), 20);  // 20 passing, one deleted, one appended
  EXPECT_EQ(link.Rows(), (std::vector<std::int32_t>{11, 14, 17, 20, 23}));
  t.Next();
  // Next skips the deleted 26 and stands on 29; the last passing record is now the appended 61.
  EXPECT_EQ(ActiveId(t), 29);
  t.Last();
  EXPECT_EQ(ActiveId(t), a);

  // The record in view goes: its successor takes its place.
  t.First();
  t.MoveBy(7);
  other.Delete(place);
  t.Refresh();
  EXPECT_EQ(ActiveId(t), 29);
  EXPECT_EQ(t.RecordCount(), 19);
  EXPECT_EQ(t.Handle()->GetReadLocked(), false);
}

// ---- the record in view went away under this program ------------------------------------------

bool IsRecordGone(const EVellumEngineError& e) { return e.ErrorCount() > 0 && e.Errors(0).ErrorCode() == 8710; }

// Another user deletes the record this program stands on (Auto 5 of 1..10),
// or moves it out of this program's filter.  The first step that acts on it
// is refused with 8710 and the window no longer shows it; every step after
// that acts on the record the window then shows, never on a neighbour the
// data file stands on behind the window's back.
TEST_F(TableTest, AfterTheRecordInViewWentAwayEveryStepActsOnTheRecordShown) {
  // Each case has its own table of ten records, all with Grp 0, so the filter passes every record
  // at first. The table stands on standOn, optionally after a Lookup, before the other user
  // deletes the record or sets its Grp to 1.
  enum TOther { deletes, movesOut };
  struct Case {
    const char* name;
    TOther other;
    std::vector<std::string> steps;  // the first one meets the gone record
    std::int32_t standOn = 5;
    bool lookupFirst = false;  // a Lookup moves the data file away first
    bool strict = false;       // strict change detection
  };
  const Case cases[] = {
      {"delete, delete", deletes, {"delete", "delete"}},
      {"delete, edit+post", deletes, {"delete", "edit"}},
      {"edit, delete", deletes, {"edit", "delete"}},
      {"edit, edit+post", deletes, {"edit", "edit"}},
      {"edit, cancel, delete", deletes, {"edit", "cancel", "delete"}},
      {"edit, edit held open, post", deletes, {"edit", "open", "post"}},
      {"moved out: delete, delete", movesOut, {"delete", "delete"}},
      {"moved out: edit, edit+post", movesOut, {"edit", "edit"}},
      {"delete, next", deletes, {"delete", "next", "delete"}},
      {"delete, refresh, delete", deletes, {"delete", "refresh", "delete"}},
      {"the last: edit, edit+post", deletes, {"edit", "edit"}, 10},
      {"the last: delete, delete", deletes, {"delete", "delete"}, 10},
      {"the first: edit, delete", deletes, {"edit", "delete"}, 1},
      {"after a lookup, the last: edit, edit+post", deletes, {"edit", "edit"}, 10, true},
      {"after a lookup: delete, delete", deletes, {"delete", "delete"}, 5, true},
      {"strict, after a lookup, the last: edit, edit+post", deletes, {"edit", "edit"}, 10, true, true},
      {"strict: delete, next", deletes, {"delete", "next", "delete"}, 5, false, true},
  };
  int tableNo = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "gone" + std::to_string(++tableNo);
    CreateTable(name, std::vector<std::pair<std::string, int>>(10, {"r", 0}));
    {
      TVellumTable t;
      t.SetTableName(Path(name));
      t.SetStrictChangeDetection(c.strict);
      t.SetFilter("Grp = 0");
      t.SetFiltered(true);
      t.Open();
      t.MoveBy(c.standOn - 1);
      ASSERT_EQ(ActiveId(t), c.standOn);
      if (c.lookupFirst) t.Lookup("Auto", TKeyValues{TKeyValue::FromInteger(1)}, "Name");
      TWriter other(Path(name), false);
      auto model = other.Contents();
      if (c.other == deletes) {
        other.Delete(c.standOn);
        model.erase(c.standOn);
      } else {
        other.SetGrp(c.standOn, 1);
        model[c.standOn].second = 1;
      }
      // The first step must be refused with 8710, leave the table browsing, and show another
      // record. Each later step must act on the record then shown, and the model follows it. At
      // the end the file must match the model. Example, "delete, next": after the refused delete
      // the table shows some record X, and Next must land on the first record after X in ID order
      // whose Grp is still 0.
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const std::string& step = c.steps[i];
        SCOPED_TRACE(std::to_string(i) + ": " + step);
        const std::int32_t shown = ActiveId(t);
        const std::string note = "note" + std::to_string(i);
        bool refused = false;
        try {
          if (step == "delete") {
            t.Delete();
          } else if (step == "edit" || step == "open") {
            t.Edit();
            EXPECT_EQ(ActiveId(t), shown) << "the edit opened on another record";
            t.FieldByName("Name")->SetAsString(note);
            if (step == "edit") t.Post();
          } else if (step == "post") {
            t.Post();
          } else if (step == "cancel") {
            t.Cancel();
          } else if (step == "next") {
            t.Next();
          } else if (step == "refresh") {
            t.Refresh();
          }
        } catch (const EVellumEngineError& e) {
          ASSERT_TRUE(IsRecordGone(e)) << e.what();
          refused = true;
        }
        EXPECT_EQ(refused, i == 0);
        if (i == 0) {
          EXPECT_EQ(t.State(), Dbfw::dsBrowse);
          EXPECT_NE(ActiveId(t), c.standOn) << "the gone record is still shown";
          continue;
        }
        if (step == "delete") {
          model.erase(shown);
        } else if (step == "edit" || step == "post") {
          // "post" completes the edit opened by the "open" step before it, so the name it writes
          // is that step's note (i − 1).
          model[shown].first = step == "post" ? "note" + std::to_string(i - 1) : note;
        } else if (step == "next") {
          auto next = model.upper_bound(shown);
          while (next != model.end() && next->second.second != 0) ++next;
          ASSERT_NE(next, model.end());
          EXPECT_EQ(ActiveId(t), next->first) << "a record was skipped";
        }
      }
      EXPECT_EQ(other.Contents(), model);
    }
  }
}

// The message of an 8710 names the data file whichever operation meets it.
TEST_F(TableTest, ARecordGoneIsReportedWithTheDataFileByEditAndByDelete) {
  // Each operation meets a freshly deleted first record. Both messages must name the data file's
  // path and be identical, so the message depends neither on the operation nor on which record was
  // deleted.
  CreateTable("named", std::vector<std::pair<std::string, int>>(4, {"r", 0}));
  TVellumTable t;
  t.SetTableName(Path("named"));
  t.Open();
  TWriter other(Path("named"), false);
  std::vector<std::string> messages;
  for (const auto& step : std::vector<std::function<void()>>{[&] { t.Edit(); }, [&] { t.Delete(); }}) {
    t.First();
    other.Delete(ActiveId(t));
    try {
      step();
      ADD_FAILURE() << "no 8710";
    } catch (const EVellumEngineError& e) {
      EXPECT_TRUE(IsRecordGone(e)) << e.what();
      messages.push_back(e.what());
    }
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find(Path("named")), std::string::npos) << messages[0];
  EXPECT_EQ(messages[0], messages[1]);
}

// Inside a transaction the table's own changes are not in the files yet: a
// search must see them all the same, and never stand on another record
// than the one it found.
TEST_F(TableTest, LocateAndLookupInsideATransactionSeeItsChanges) {
  // Each case gets a fresh table of apple (1), banana (2) and cherry (3) under a named database. A
  // Locate before the transaction sets up the lookup cursor, and one change is made inside the
  // transaction. After First, both forms of Lookup must agree with Locate on the expected record
  // (0: none), and Lookup must not move the table. The appended record gets the next Auto value,
  // 4.
  struct Case {
    const char* name;
    std::function<void(TVellumTable&)> change;  // made inside the transaction
    const char* sought;
    std::int32_t expected;  // the record found, 0: none
  };
  auto locate = [](TVellumTable& t, const std::string& name) {
    return t.Locate("Name", TKeyValues{TKeyValue::FromText(name)}, 0);
  };
  auto rename = [&](const std::string& from, const std::string& to) {
    return [=](TVellumTable& t) {
      ASSERT_TRUE(locate(t, from));
      t.Edit();
      t.FieldByName("Name")->SetAsString(to);
      t.Post();
    };
  };
  const Case cases[] = {
      {"deleted", [&](TVellumTable& t) { ASSERT_TRUE(locate(t, "banana")); t.Delete(); }, "banana", 0},
      {"appended", [](TVellumTable& t) { t.AppendRecord({Dbfw::TVariant{}, std::string("date"), std::int64_t{0}}); }, "date", 4},
      {"renamed, new name", rename("cherry", "citron"), "citron", 3},
      {"renamed, old name", rename("cherry", "citron"), "cherry", 0},
  };
  // The parent of any path Path builds is the directory the tables are created in.
  const std::string dir = std::filesystem::path(Path("x")).parent_path().string();
  int tableNo = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "fruit" + std::to_string(++tableNo);
    CreateTable(name, {{"apple", 0}, {"banana", 0}, {"cherry", 0}});
    TVellumDatabase db;
    db.SetDatabaseName("Fruit");
    db.SetDirectory(dir);
    TVellumTable t;
    t.SetDatabaseName("Fruit");
    t.SetTableName(name);
    t.Open();
    // The lookup cursor exists before the transaction starts.
    EXPECT_TRUE(locate(t, "apple"));
    db.StartTransaction();
    c.change(t);
    t.First();
    const std::optional<TKeyValues> looked = t.Lookup("Name", TKeyValues{TKeyValue::FromText(c.sought)}, "Auto");
    const Dbfw::TVariant lookedUp = t.Lookup("Name", std::vector<Dbfw::TVariant>{std::string(c.sought)}, "Auto");
    EXPECT_EQ(ActiveId(t), 1) << "Lookup moved the table";
    const bool found = locate(t, c.sought);
    if (c.expected == 0) {
      EXPECT_FALSE(looked.has_value());
      EXPECT_TRUE(Dbfw::VarIsNull(lookedUp));
      EXPECT_FALSE(found) << "found on " << ActiveId(t);
    } else {
      ASSERT_TRUE(looked.has_value());
      EXPECT_EQ(looked->front().Integer, c.expected);
      EXPECT_TRUE(Dbfw::VarEquals(lookedUp, Dbfw::TVariant{std::int64_t{c.expected}}));
      EXPECT_TRUE(found);
      EXPECT_EQ(ActiveId(t), c.expected);
    }
    db.Commit();
  }
}

// The lookup cursor (a second data file, brought up to date before each
// search) may know a record this table's caches do not yet hold: Locate
// stands on that record, not on whatever lies nearest to it here.
TEST_F(TableTest, LocateStandsOnARecordAnotherProgramJustAppended) {
  // The first Locate creates the lookup cursor. Another user then appends "aardvark", which sorts
  // before "apple" by name; the second Locate must stand on that new record and show its name.
  CreateTable("fresh", {{"apple", 0}, {"banana", 0}, {"cherry", 0}});
  TVellumTable t;
  t.SetTableName(Path("fresh"));
  t.Open();
  ASSERT_TRUE(t.Locate("Name", TKeyValues{TKeyValue::FromText("apple")}, 0));  // makes the lookup cursor
  TWriter other(Path("fresh"), false);
  const std::int32_t id = other.Append("aardvark", 0);
  ASSERT_TRUE(t.Locate("Name", TKeyValues{TKeyValue::FromText("aardvark")}, 0));
  EXPECT_EQ(ActiveId(t), id);
  EXPECT_EQ(t.FieldByName("Name")->AsString(), "aardvark");
}

// The sequence: a Delete after a Locate that found nothing of the
// deleted record removes nothing else.
TEST_F(TableTest, ADeleteAfterALocateInsideATransactionRemovesOnlyWhatWasFound) {
  // Inside the transaction banana is deleted, so the second Locate must find nothing. If it did,
  // the Delete after it would remove another record; after the commit exactly IDs 1 and 3 must
  // remain.
  CreateTable("fruit", {{"apple", 0}, {"banana", 0}, {"cherry", 0}});
  TVellumDatabase db;
  db.SetDatabaseName("Fruit");
  db.SetDirectory(std::filesystem::path(Path("x")).parent_path().string());
  TVellumTable t;
  t.SetDatabaseName("Fruit");
  t.SetTableName("fruit");
  t.Open();
  db.StartTransaction();
  ASSERT_TRUE(t.Locate("Name", TKeyValues{TKeyValue::FromText("banana")}, 0));
  t.Delete();
  if (t.Locate("Name", TKeyValues{TKeyValue::FromText("banana")}, 0)) t.Delete();
  db.Commit();
  TWriter check(Path("fruit"), false);
  auto rows = check.Contents();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.count(1), 1u);
  EXPECT_EQ(rows.count(3), 1u);
}

}  // namespace
