// The data set's buffer ring and its links, over a data set of plain
// numbers in memory: navigation against a model of the list, and a grid-like
// link that re-reads only the rows it is told are new.
#include "framework/dataset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "framework/dbconsts.h"
#include "framework/exceptions.h"

using namespace Dbfw;

namespace {

// Records are distinct ascending numbers.  Buffer: value (i32), flag (u8).
// The cursor is an index into the list: -1 before the first, size() after
// the last.  Bookmarks are the values; a missing value leads to the next.
class TListDataSet : public TDataSet {
 public:
  using TDataSet::TDataSet;
  // Must stay ascending and distinct, because bookmarks are found by binary search.
  std::vector<int> records;
  int reads = 0;  // records read through GetRecord

  // Closing here runs the close path through this class's overrides before they are destroyed.
  ~TListDataSet() override { Close(); }

  static int Value(const std::uint8_t* b) {
    int v;
    std::memcpy(&v, b, 4);
    return v;
  }
  // Gives -1 when there is no active buffer, as in an empty data set.
  int ActiveValue() const { return ActiveBuffer() ? Value(ActiveBuffer()) : -1; }

 protected:
  // Eight zeroed bytes: the value in 0..3 and the bookmark flag in 4.
  TRecordBuffer AllocRecordBuffer() override { return new std::uint8_t[8](); }
  void FreeRecordBuffer(TRecordBuffer& b) override {
    delete[] b;
    b = nullptr;
  }
  // gmNext and gmPrior step the cursor, clamped to -1..n, and other modes read where it stands.
  // Only successful reads are counted in reads.
  TGetResult GetRecord(TRecordBuffer b, TGetMode mode, bool) override {
    const int n = static_cast<int>(records.size());
    if (mode == gmNext) cursor_ = std::min(cursor_ + 1, n);
    if (mode == gmPrior) cursor_ = std::max(cursor_ - 1, -1);
    if (cursor_ < 0) return grBOF;
    if (cursor_ >= n) return grEOF;
    ++reads;
    std::memcpy(b, &records[static_cast<std::size_t>(cursor_)], 4);
    b[4] = bfCurrent;
    return grOK;
  }
  void InternalOpen() override {
    open_ = true;
    cursor_ = -1;
  }
  void InternalClose() override { open_ = false; }
  bool IsCursorOpen() const override { return open_; }
  // Parks the cursor before the first record, so the following gmNext read lands on record 0.
  // InternalLast parks it after the last record for gmPrior.
  void InternalFirst() override { cursor_ = -1; }
  void InternalLast() override { cursor_ = static_cast<int>(records.size()); }
  void InternalSetToRecord(TRecordBuffer b) override { InternalGotoBookmark(b); }
  // lower_bound: with 10, 13, 16, a bookmark of 11 puts the cursor at index 1, on 13.
  void InternalGotoBookmark(const std::uint8_t* bookmark) override {
    const int v = Value(bookmark);
    cursor_ = static_cast<int>(std::lower_bound(records.begin(), records.end(), v) - records.begin());
  }
  std::size_t BookmarkSize() const override { return 4; }
  void GetBookmarkData(const std::uint8_t* b, std::uint8_t* data) const override { std::memcpy(data, b, 4); }
  void SetBookmarkData(TRecordBuffer b, const std::uint8_t* data) override { std::memcpy(b, data, 4); }
  TBookmarkFlag GetBookmarkFlag(const std::uint8_t* b) const override { return static_cast<TBookmarkFlag>(b[4]); }
  void SetBookmarkFlag(TRecordBuffer b, TBookmarkFlag f) override { b[4] = f; }
  int GetRecordCount() const override { return static_cast<int>(records.size()); }

 private:
  bool open_ = false;
  int cursor_ = -1;
};

// A grid's view: it keeps a copy of its rows and follows the notices,
// reading only the rows a notice says are new.
class TGridLink : public TDataLink {
 public:
  // The link's own copy of its window. rowsRead counts every row fetched from the data set, and
  // scrolls counts scroll notices.
  std::vector<int> rows;
  int rowsRead = 0;
  int scrolls = 0;

  // What the data set really holds in this window.
  std::vector<int> Actual() {
    // Walks each row of the link's window through SetActiveRecord, then puts back the active row.
    std::vector<int> out;
    if (!Active()) return out;
    const int saved = ActiveRecord();
    for (int r = 0; r < RecordCount(); ++r) {
      SetActiveRecord(r);
      out.push_back(static_cast<TListDataSet*>(DataSet())->ActiveValue());
    }
    SetActiveRecord(saved);
    return out;
  }

 protected:
  void ActiveChanged() override { ReadAll(); }
  void DataSetChanged() override { ReadAll(); }
  // Row r now shows what was at r + distance. With distance 1, old row 1 becomes row 0 and only
  // the last row is unknown. Only unknown rows are fetched and counted.
  void DataSetScrolled(int distance) override {
    ++scrolls;
    std::vector<int> moved(static_cast<std::size_t>(RecordCount()), -1);
    std::vector<bool> known(moved.size(), false);
    for (int r = 0; r < RecordCount(); ++r) {
      const int from = r + distance;
      if (from >= 0 && from < static_cast<int>(rows.size())) {
        moved[static_cast<std::size_t>(r)] = rows[static_cast<std::size_t>(from)];
        known[static_cast<std::size_t>(r)] = true;
      }
    }
    const std::vector<int> actual = Actual();
    for (std::size_t r = 0; r < moved.size(); ++r)
      if (!known[r]) {
        moved[r] = actual[r];
        ++rowsRead;
      }
    rows = moved;
  }

 private:
  // Re-reads the whole window and charges every row.
  void ReadAll() {
    rows = Actual();
    rowsRead += static_cast<int>(rows.size());
  }
};

// The expected state: the active position in the list, Bof, Eof.
struct TModel {
  int n = 0;
  int pos = 0;
  bool bof = true, eof = true;
  // First is at the first record. Eof is also set when the list is empty.
  void First() {
    pos = 0;
    bof = true;
    eof = n == 0;
  }
  void Last() {
    pos = std::max(0, n - 1);
    eof = true;
    bof = n == 0;
  }
  // Does nothing for zero or when already at the end it moves toward. Otherwise it clears both
  // flags and clamps an overshoot. With n = 10, pos 8 and d = 5, it ends at pos 9 with eof set.
  void MoveBy(int d) {
    if (d == 0 || (d > 0 && eof) || (d < 0 && bof)) return;
    bof = eof = false;
    const int target = pos + d;
    if (target > n - 1) {
      pos = n - 1;
      eof = true;
    } else if (target < 0) {
      pos = 0;
      bof = true;
    } else {
      pos = target;
    }
  }
};

// Position p holds 10 + 3p, for example 10, 13, 16.
std::vector<int> Numbers(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(10 + 3 * i);
  return v;
}

TEST(DataSetRing, NavigationFollowsAModelAndLinksSeeConsecutiveRows) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    // Random size 0..59 with two links of random window sizes. Operations: 0 First, 1 Last, 2 to 6
    // MoveBy of -15..15, 7 a bookmark round trip, 8 Refresh, 9 resizing a link.
    const int n = static_cast<int>(rng() % 60);
    TListDataSet ds;
    ds.records = Numbers(n);
    TDataSource source;
    source.SetDataSet(&ds);
    TGridLink big, small;
    big.SetBufferCount(1 + static_cast<int>(rng() % 12));
    small.SetBufferCount(1 + static_cast<int>(rng() % 5));
    big.SetDataSource(&source);
    small.SetDataSource(&source);
    ds.Open();
    TModel m;
    m.n = n;
    m.First();
    for (int step = 0; step < 2000; ++step) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << " n " << n);
      const int op = static_cast<int>(rng() % 10);
      if (op == 0) {
        ds.First();
        m.First();
      } else if (op == 1) {
        ds.Last();
        m.Last();
      } else if (op <= 6) {
        const int d = static_cast<int>(rng() % 31) - 15;
        ds.MoveBy(d);
        m.MoveBy(d);
      } else if (op == 7) {
        const TBookmark b = ds.GetBookmark();
        const int saved = m.pos;
        const int d = static_cast<int>(rng() % 20) - 10;
        ds.MoveBy(d);
        m.MoveBy(d);
        // A bookmark is empty exactly when there are no records.
        ASSERT_EQ(b.empty(), n == 0);
        if (!b.empty()) {
          ds.GotoBookmark(b);
          // Going back to a bookmark restores the position and clears both flags.
          m.pos = saved;
          m.bof = m.eof = false;
        }
      } else if (op == 8) {
        ds.Refresh();
        if (n > 0) m.bof = m.eof = false;
      } else {
        // A control asks for another number of rows.
        (rng() % 2 ? big : small).SetBufferCount(1 + static_cast<int>(rng() % 12));
      }
      ASSERT_EQ(ds.Bof(), m.bof);
      ASSERT_EQ(ds.Eof(), m.eof);
      ASSERT_EQ(ds.IsEmpty(), n == 0);
      if (n > 0) {
        ASSERT_EQ(ds.ActiveValue(), 10 + 3 * m.pos);
      }
      for (TGridLink* link : {&big, &small}) {
        const std::vector<int> actual = link->Actual();
        ASSERT_EQ(link->rows, actual) << "the link was told wrongly which rows changed";
        // A window holds the smaller of its buffer count and the record count.
        ASSERT_EQ(static_cast<int>(actual.size()), std::min(link->BufferCount(), n));
        if (n == 0) continue;
        // Row 0 of the window sits link->ActiveRecord() rows above the active position, and the
        // rows that follow are consecutive.
        const int top = m.pos - link->ActiveRecord();
        for (int r = 0; r < static_cast<int>(actual.size()); ++r)
          ASSERT_EQ(actual[static_cast<std::size_t>(r)], 10 + 3 * (top + r)) << "row " << r;
      }
    }
  }
}

TEST(DataSetRing, AMoveCostsTheRecordsMovedAndAScrollReadsOnlyNewRows) {
  TListDataSet ds;
  ds.records = Numbers(100000);
  TDataSource source;
  source.SetDataSet(&ds);
  TGridLink grid;
  grid.SetBufferCount(30);
  grid.SetDataSource(&source);
  ds.Open();
  // Opening fills the 30-row window, so 30 reads.
  EXPECT_EQ(ds.reads, 30);
  ds.reads = 0;
  grid.rowsRead = 0;
  ds.MoveBy(29);  // to the last row of the window: nothing read
  EXPECT_EQ(ds.reads, 0);
  // A move of one page past the window reads exactly the 30 new records, and the grid fetches only
  // those 30 rows.
  ds.MoveBy(30);  // a page further: 30 records, 30 new rows
  EXPECT_EQ(ds.reads, 30);
  EXPECT_EQ(grid.rowsRead, 30);
  ds.reads = 0;
  grid.rowsRead = 0;
  ds.Next();  // one row scrolls in
  EXPECT_EQ(ds.reads, 1);
  EXPECT_EQ(grid.rowsRead, 1);
  EXPECT_EQ(grid.ActiveRecord(), 29);
  ds.reads = 0;
  // Last costs one window of 30 reads, not all 100000 records, and leaves the active row at the
  // bottom.
  ds.Last();
  EXPECT_EQ(ds.reads, 30);
  EXPECT_EQ(ds.ActiveValue(), 10 + 3 * 99999);
  EXPECT_EQ(grid.ActiveRecord(), 29);
}

TEST(DataSetRing, EmptyDataSetHasBothEndsAndNoBookmark) {
  TListDataSet ds;
  ds.Open();
  EXPECT_TRUE(ds.Bof());
  EXPECT_TRUE(ds.Eof());
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_EQ(ds.ActiveBuffer(), nullptr);
  // Navigating an empty set must not throw, and both flags stay set.
  ds.First();
  ds.Next();
  ds.Last();
  ds.Prior();
  EXPECT_TRUE(ds.Bof() && ds.Eof());
  EXPECT_TRUE(ds.GetBookmark().empty());
  EXPECT_EQ(ds.MoveBy(5), 0);
}

TEST(DataSetRing, MoveByReportsTheRecordsMovedAndStopsAtTheEnds) {
  TListDataSet ds;
  ds.records = Numbers(10);
  ds.Open();
  // From value 10 to 22. Then -10 moves only 4 back to Bof, and 20 moves only 9, to 37 at Eof.
  EXPECT_EQ(ds.MoveBy(4), 4);
  EXPECT_EQ(ds.MoveBy(-10), -4);
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(ds.MoveBy(-1), 0);  // at Bof nothing more
  EXPECT_EQ(ds.MoveBy(20), 9);
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.ActiveValue(), 37);
}

TEST(DataSetEvents, ScrollEventsSurroundEveryMoveAndOpenCloseEventsTheirWork) {
  TListDataSet ds;
  ds.records = Numbers(5);
  std::string log;
  ds.BeforeOpen = [&](TDataSet&) { log += "bo "; };
  ds.AfterOpen = [&](TDataSet& d) { log += d.Active() ? "ao " : "ao? "; };
  ds.BeforeScroll = [&](TDataSet&) { log += "bs "; };
  ds.AfterScroll = [&](TDataSet&) { log += "as "; };
  ds.BeforeClose = [&](TDataSet& d) { log += d.Active() ? "bc " : "bc? "; };
  ds.AfterClose = [&](TDataSet& d) { log += d.Active() ? "ac? " : "ac "; };
  ds.Open();
  ds.Next();
  ds.Last();
  ds.Close();
  // Each Next and Last is wrapped in a scroll pair. Active is true in AfterOpen and BeforeClose
  // and false in AfterClose.
  EXPECT_EQ(log, "bo ao bs as bs as bc ac ");
}

TEST(DataSetState, ClosedDataSetRefusesNavigationAndOpenOneRefusesClosedOnlyChanges) {
  TListDataSet ds;
  try {
    // Navigation on a closed set raises SDataSetClosed, and CheckInactive on an open set raises
    // SDataSetOpen.
    ds.First();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), SDataSetClosed);
  }
  ds.Open();
  try {
    ds.CheckInactive();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), SDataSetOpen);
  }
}

TEST(DataSetState, OpeningWhileLoadingWaitsForLoaded) {
  TComponent form;
  auto* ds = new TListDataSet(&form);  // the form destroys it
  form.BeginLoading();
  // Activation asked for while the owner is loading waits until EndLoading.
  ds->SetActive(true);
  EXPECT_FALSE(ds->Active());
  form.EndLoading();
  EXPECT_TRUE(ds->Active());
}

TEST(DataSetLinks, ALinkFollowsOpenCloseAndItsSourceBeingEnabled) {
  struct TStateLink : TDataLink {
    int changes = 0;
    void ActiveChanged() override { ++changes; }
  } link;
  TListDataSet ds;
  ds.records = Numbers(3);
  TDataSource source;
  link.SetDataSource(&source);
  source.SetDataSet(&ds);
  EXPECT_FALSE(link.Active());
  ds.Open();
  EXPECT_TRUE(link.Active());
  source.SetEnabled(false);
  EXPECT_FALSE(link.Active());
  source.SetEnabled(true);
  ds.Close();
  EXPECT_FALSE(link.Active());
  // Four changes: open, disable, enable while still open, and close.
  EXPECT_EQ(link.changes, 4);
  // A window of zero rows is refused.
  EXPECT_THROW(link.SetBufferCount(0), EDatabaseError);
}

TEST(DataSetLinks, DisabledControlsHearOneChangeWhenEnabledAgain) {
  TListDataSet ds;
  ds.records = Numbers(50);
  TDataSource source;
  source.SetDataSet(&ds);
  TGridLink grid;
  grid.SetBufferCount(10);
  grid.SetDataSource(&source);
  ds.Open();
  grid.rowsRead = 0;
  ds.DisableControls();
  for (int i = 0; i < 25; ++i) ds.Next();
  EXPECT_EQ(grid.rowsRead, 0);
  // The 25 moves made while disabled reach the grid as one change on enabling, so it reads its 10
  // rows once.
  ds.EnableControls();
  EXPECT_EQ(grid.rowsRead, 10);
  EXPECT_EQ(grid.rows, grid.Actual());
}

TEST(IndexDefinitions, TheIndexForAFieldListEqualsItElseIsTheFirstThatBeginsWithIt) {
  TIndexDefs defs;
  defs.Add("", "Auto", ixPrimary | ixUnique);
  // Listed before the index on FAQName alone, which still wins for "FAQName".
  defs.Add("ByFAQSubject", "FAQName;Subject", 0);
  defs.Add("ByFAQ", "FAQName", 0);
  defs.Add("ByNameDesc", "Name", ixDescending);
  defs.Add("ByName", "Name;Auto", ixCaseInsensitive);
  defs.Add("ByExpr", "Grp", ixExpression);
  defs.Add("ByGrp", "Grp;Name", 0);
  struct Case {
    const char* fields;
    const char* index;  // nullptr: none
  };
  // Lookup ignores case and prefers an index whose field list equals the request, even when it is
  // listed later. The primary index has the empty name. Descending and expression indexes are
  // passed over, so "NAME" gets ByName and "Grp" gets ByGrp. Partial names, a trailing ';' and
  // lists longer than any index find nothing.
  const Case cases[] = {
      {"Auto", ""},          {"auto", ""},       {"NAME", "ByName"}, {"name;auto", "ByName"},
      {"Grp", "ByGrp"},      {"Gr", nullptr},    {"Name;", nullptr}, {"Grp;Name;Auto", nullptr},
      {"Nothing", nullptr},  {"faqname", "ByFAQ"}, {"FAQName;Subject", "ByFAQSubject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    if (c.index) {
      EXPECT_EQ(defs.FindIndexForFields(c.fields).Name, c.index);
      // Tries an exact-only lookup first, then one that also accepts an index whose fields begin
      // with the list.
      EXPECT_EQ(defs.GetIndexForFields(c.fields, false) ? defs.GetIndexForFields(c.fields, false)->Name
                                                          : defs.GetIndexForFields(c.fields, true)->Name,
                c.index);
    } else {
      try {
        defs.FindIndexForFields(c.fields);
        FAIL();
      } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), std::string("No index for fields '") + c.fields + "'");
      }
    }
  }
  EXPECT_EQ(defs.GetIndexForFields("name", true)->Name, "ByName");
  // Exact-only: no usable index is on "Name" alone, so this finds nothing.
  EXPECT_EQ(defs.GetIndexForFields("name", false), nullptr);
  EXPECT_EQ(defs.Find("byname").Fields, "Name;Auto");
  EXPECT_THROW(defs.Find("missing"), EDatabaseError);
}

TEST(FieldDefinitions, NamesAreFoundWithoutRegardToCase) {
  TFieldDefs defs;
  defs.Add("Subject", ftString, 100, true);
  defs.Add("Auto", ftAutoInc);
  EXPECT_EQ(defs.Find("SUBJECT").Size, 100);
  // Field numbers follow Add order from 1, and Find ignores case.
  EXPECT_EQ(defs.Find("auto").FieldNo, 2);
  EXPECT_EQ(defs.IndexOf("Note"), -1);
  try {
    defs.Find("Note");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Field 'Note' not found");
  }
}

}  // namespace
