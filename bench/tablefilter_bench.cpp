// Table filters from filter text on a table shaped like the FAQ table
// (Subject string 100, DateAdded date, Note memo, FAQName string 50, Auto
// auto-increment; primary index on Auto), with and without a secondary
// index on FAQName.  The filter is FAQName = 'FAQ 7', which one record in
// twenty passes.
//
// BM_FilteredCount: compile the text, add and activate the filter (building
// its bitmap from the index or by reading every record), count, drop.
// BM_FilteredWalk: with the filter active, walk every passing record.
// Arguments: N records (10^4 to 10^6), then 1 with the FAQName index, 0
// without.  Each table is built once (the Note values stay empty so that
// building 10^6 records stays quick) and reused by every iteration.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "engine/expr/exprparser.h"
#include "engine/index/keydef.h"
#include "tests/support/faq_table.h"

namespace {

using namespace Dbbase;
using namespace Dbdata;

enum : std::uint16_t { fSubject = 1, fDate = 2, fNote = 3, fFAQName = 4, fAuto = 5 };

struct TScratch {
  std::string dir;
  TScratch() {
    InitializeVellum();
    char pattern[] = "/tmp/vellum-tablefilter-bench-XXXXXX";
    dir = mkdtemp(pattern);
  }
  ~TScratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

TScratch& Scratch() {
  static TScratch scratch;
  return scratch;
}

std::string Build(int n, bool indexed) {
  const std::string name = Scratch().dir + "/faq" + std::to_string(n) + (indexed ? "i" : "p");
  Faqtable::CreateFAQShapedTable(name, indexed);
  TDataFile t;
  t.SetFileName(name);
  t.SetExclusive(true);
  t.Open();
  std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
  for (int i = 1; i <= n; ++i) {
    t.InitRecord(b.data());
    char subject[101] = {};
    std::snprintf(subject, sizeof subject, "Question number %d about something", i);
    t.PutField(false, fSubject, b.data(), subject);
    std::uint8_t day[4];
    PutI32(day, 738000 + i % 1000);
    t.PutField(false, fDate, b.data(), day);
    char faq[51] = {};
    std::snprintf(faq, sizeof faq, "FAQ %d", i % 20);
    t.PutField(false, fFAQName, b.data(), faq);
    t.AppendRecord(b.data());
  }
  t.Close();
  return name;
}

// One open table per (N, indexed), built on first use.
TDataFile& Table(int n, bool indexed) {
  static std::map<std::pair<int, bool>, std::unique_ptr<TDataFile>> tables;
  auto& slot = tables[{n, indexed}];
  if (!slot) {
    const std::string name = Build(n, indexed);
    slot = std::make_unique<TDataFile>();
    slot->SetFileName(name);
    slot->SetExclusive(true);
    slot->Open();
  }
  return *slot;
}

Dbindx::TFilter* AddFAQFilter(TDataFile& t) {
  Faqtable::TFAQNameDataSet ds;
  Dbexpr::TExprParser parser(ds, "FAQName = 'FAQ 7'", 0);
  Dbindx::TFilter* h = nullptr;
  if (t.AddFilter(nullptr, parser.Record(), nullptr, false, {}, false, h) != 0 || t.ActivateFilter(h) != 0)
    std::abort();
  return h;
}

void BM_FilteredCount(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TDataFile& t = Table(n, state.range(1) != 0);
  std::int32_t count = 0;
  for (auto _ : state) {
    Dbindx::TFilter* h = AddFAQFilter(t);
    count = t.GetRecordCount();
    t.DropFilter(h);
  }
  if (count != n / 20 + (n % 20 >= 7 ? 1 : 0)) state.SkipWithError("wrong count");
  state.counters["passing"] = count;
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_FilteredWalk(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TDataFile& t = Table(n, state.range(1) != 0);
  Dbindx::TFilter* h = AddFAQFilter(t);
  std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
  std::int64_t walked = 0;
  for (auto _ : state) {
    t.SetToBegin();
    while (t.GetNextRecord(b.data()) == 0) ++walked;
  }
  t.DropFilter(h);
  state.SetItemsProcessed(walked);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {10000, 100000, 1000000})
    for (int indexed : {1, 0}) b->Args({n, indexed});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FilteredCount)->Apply(Sizes);
BENCHMARK(BM_FilteredWalk)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
