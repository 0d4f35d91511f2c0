// What a grid costs: a TVellumTable with a window of 30 rows over the
// FAQ-shaped table (tests/support/faq_table.h) of 10^4 and 10^6 records,
// with and without a filter that 1% of the records pass.
//
// Per table size and filter, each operation is timed many times and the
// median reported, in microseconds:
//   open+30   Open: the files, the index, the filter, and the first 30 rows
//             (the close after it is not timed)
//   Last      the last 30 rows (after a First, not timed)
//   page+     MoveBy(30) from the top of the table downwards
//   page-     MoveBy(-30) from the bottom upwards
// once with the engine's caches as they come (warm) and once emptied before
// each step (cold, see Measure).  Each should cost the same at 10^6 as at 10^4 (within 3x): a grid never
// reads more than the rows it shows.
//
// Records: FAQName "FAQ k" with k = i mod 100 (the filter FAQName = 'FAQ 7'
// passes 1%), a subject of about 40 characters, a date, an empty memo.
// The table has the secondary index FAQName.
//
// Usage: bench_table [--dir DIR] [--keep] [--n N] [--reps R]
// --keep leaves the tables in DIR and uses them again on the next run
// (building 10^6 records takes a while); --n one table size.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "access/session.h"
#include "access/table.h"
#include "engine/base/endian.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "tests/support/faq_table.h"

namespace {

using Clock = std::chrono::steady_clock;

enum : std::uint16_t { fSubject = 1, fDate = 2, fNote = 3, fFAQName = 4, fAuto = 5 };

void Build(const std::string& name, int n) {
  Faqtable::CreateFAQShapedTable(name, true);
  Dbdata::TDataFile t;
  t.SetFileName(name);
  t.SetExclusive(true);
  t.Open();
  std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
  for (int i = 1; i <= n; ++i) {
    t.InitRecord(b.data());
    char subject[101] = {};
    std::snprintf(subject, sizeof subject, "How do I do thing number %d properly?", i);
    t.PutField(false, fSubject, b.data(), subject);
    std::uint8_t day[4];
    Dbbase::PutI32(day, 738000 + i % 1000);
    t.PutField(false, fDate, b.data(), day);
    char faq[51] = {};
    std::snprintf(faq, sizeof faq, "FAQ %d", i % 100);
    t.PutField(false, fFAQName, b.data(), faq);
    t.AppendRecord(b.data());
  }
  t.Close();
}

// A grid's link: 30 rows.
class TGridLink : public Dbfw::TDataLink {
 public:
  TGridLink() { SetBufferCount(30); }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Microseconds one call of fn takes; setup runs before each call, untimed.
double Time(int reps, const std::function<void()>& setup, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    if (setup) setup();
    const auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return Median(times);
}

struct TFigures {
  int n;
  bool filtered;
  bool cold;
  double open, last, pageDown, pageUp;
  int records;
};

TFigures Measure(const std::string& name, int n, bool filtered, bool cold, int reps) {
  Dbcomps::TVellumTable table;
  table.SetTableName(name);
  table.SetIndexFieldNames("Auto");
  if (filtered) {
    table.SetFilter("FAQName = 'FAQ 7'");
    table.SetFiltered(true);
  }
  Dbfw::TDataSource source;
  source.SetDataSet(&table);
  TGridLink grid;
  grid.SetDataSource(&source);

  TFigures f{n, filtered, cold, 0, 0, 0, 0, 0};
  // Cold: the data file's record and index page caches are emptied before
  // each timed step (the position stays; the system's file cache stays
  // warm), so every size pays for the records and pages it reads.  Warm: a
  // small table's rows are all in the caches after the first visit, a large
  // table's cannot be.
  auto dropCaches = [&] {
    if (cold) table.Handle()->ClearBuffers(false);
  };
  // Warm the system's file cache once.
  table.Open();
  table.Close();
  f.open = Time(
      reps, [&] { table.Close(); }, [&] { table.Open(); });
  f.records = table.RecordCount();
  if (grid.RecordCount() != 30) std::fprintf(stderr, "window of %d rows\n", grid.RecordCount());
  f.last = Time(
      reps,
      [&] {
        table.First();
        dropCaches();
      },
      [&] { table.Last(); });
  table.First();
  f.pageDown = Time(
      reps,
      [&] {
        if (table.MoveBy(30) != 30) table.First();
        dropCaches();
      },
      [&] { table.MoveBy(30); });
  table.Last();
  f.pageUp = Time(
      reps,
      [&] {
        if (table.MoveBy(-30) != -30) table.Last();
        dropCaches();
      },
      [&] { table.MoveBy(-30); });
  table.Close();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool keep = false;
  int reps = 200;
  std::vector<int> sizes = {10000, 1000000};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--keep")
      keep = true;
    else if (a == "--n" && i + 1 < argc)
      sizes = {std::atoi(argv[++i])};
    else if (a == "--reps" && i + 1 < argc)
      reps = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_table [--dir DIR] [--keep] [--n N] [--reps R]\n");
      return 2;
    }
  }
  bool madeDir = false;
  if (dir.empty()) {
    char pattern[] = "/tmp/vellum-table-bench-XXXXXX";
    dir = mkdtemp(pattern);
    madeDir = true;
  }
  std::filesystem::create_directories(dir);
  Dbcomps::Session().Open();

  std::vector<TFigures> all;
  for (int n : sizes) {
    const std::string name = dir + "/grid" + std::to_string(n);
    if (!(keep && std::filesystem::exists(name + ".dat"))) {
      std::fprintf(stderr, "building %d records...\n", n);
      const auto start = Clock::now();
      Build(name, n);
      std::fprintf(stderr, "  %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
    }
    for (bool cold : {false, true})
      for (bool filtered : {false, true}) all.push_back(Measure(name, n, filtered, cold, reps));
    if (!keep) {
      for (const char* ext : {".dat", ".idx", ".blb"}) std::filesystem::remove(name + ext);
    }
  }
  std::printf("%-9s %-7s %-6s %9s %10s %10s %10s %10s\n", "records", "filter", "caches", "visible", "open+30", "Last",
              "page+", "page-");
  for (const TFigures& f : all)
    std::printf("%-9d %-7s %-6s %9d %8.1fus %8.1fus %8.1fus %8.1fus\n", f.n, f.filtered ? "1%" : "none",
                f.cold ? "cold" : "warm", f.records, f.open, f.last, f.pageDown, f.pageUp);
  // The ratios the grid depends on: the largest table against the smallest.
  if (sizes.size() >= 2) {
    std::printf("\nratio %d / %d:\n", sizes.back(), sizes.front());
    const std::size_t per = all.size() / sizes.size();
    for (std::size_t k = 0; k < per; ++k) {
      const TFigures& a = all[k];
      const TFigures& b = all[all.size() - per + k];
      std::printf("  %-5s %-5s open+30 %5.2f  Last %5.2f  page+ %5.2f  page- %5.2f\n", a.filtered ? "1%" : "none",
                  a.cold ? "cold" : "warm", b.open / a.open, b.last / a.last, b.pageDown / a.pageDown,
                  b.pageUp / a.pageUp);
    }
  }
  Dbcomps::Session().Close();
  if (madeDir && !keep) std::filesystem::remove_all(dir);
  return 0;
}
