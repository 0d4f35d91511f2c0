// Record cache of the data file: hits, sequential walks with read-ahead and
// random reads that miss.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "engine/index/keydef.h"

namespace {

using namespace Dbbase;
using namespace Dbdata;

// The number of records TBenchTable writes, and the top of the range the benchmarks read.
constexpr int RecordCount = 50000;

// A table of RecordCount records (an integer and a 40-character string) in
// a scratch directory, created once for the whole run.
struct TBenchTable {
  std::string dir;
  std::string name;
  // Creates the table with a unique key on field 1 and fills it. This runs on the first call to
  // Table(), before any benchmark opens the file.
  TBenchTable() {
    InitializeVellum();
    char pattern[] = "/tmp/vellum-datafile-bench-XXXXXX";
    dir = mkdtemp(pattern);
    name = dir + "/bench";
    std::vector<TFieldDefinition> fields(2);
    fields[0].FieldNumber = 1;
    fields[0].FieldName = "ID";
    fields[0].DataType = dtInteger;
    fields[1].FieldNumber = 2;
    fields[1].FieldName = "Name";
    fields[1].DataType = dtString;
    fields[1].Size = 40;
    Dbindx::TKeyDefinition key;
    key.KeyFields[0] = 1;
    key.KeyFieldCount = 1;
    key.KeyUnique = true;
    TDataFile t;
    t.SetFileName(name);
    t.SetExclusive(true);
    t.CreateDataFile(0, 0, 0, 0, false, "", "", 512, 2, fields.data(), 0, &key, false);
    t.Open();
    for (int i = 1; i <= RecordCount; ++i) {
      TRecord* r = nullptr;
      // Each new record is requested at the header's NextPhysicalRecord, filled through its
      // buffer, then handed back with PutRecord.
      t.GetRecord(t.Header().NextPhysicalRecord, false, false, 1, r);
      std::uint8_t v[4];
      PutI32(v, i);
      t.PutField(false, 1, r->GetRecordBufferPtr(), v);
      // Every record carries the same 21-character name, shorter than the 40-character field.
      t.PutField(false, 2, r->GetRecordBufferPtr(), "a name of some length");
      t.PutRecord(r);
    }
    // Closed here so that each benchmark opens its own TDataFile on the finished file.
    t.Close();
  }
  ~TBenchTable() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

TBenchTable& Table() {
  // A function-local static, built once per run; its destructor removes the scratch directory when
  // the program exits.
  static TBenchTable table;
  return table;
}

void OpenTable(TDataFile& t) {
  t.SetFileName(Table().name);
  t.SetExclusive(true);
  t.Open();
}

void BM_CachedRecordHit(benchmark::State& state) {
  TDataFile t;
  OpenTable(t);
  TRecord* r = nullptr;
  // Reads records 1 to 1000 once before timing, so the timed loop only revisits records already
  // read.
  for (int n = 1; n <= 1000; ++n) {
    t.GetRecord(n, true, false, 1, r);
    t.PutRecord(r);
  }
  int n = 0;
  for (auto _ : state) {
    // Cycles through 1..1000: after n = 1000 comes 1000 % 1000 + 1 = 1.
    n = n % 1000 + 1;
    t.GetRecord(n, false, false, 1, r);
    benchmark::DoNotOptimize(r->GetRecordBufferPtr());
    t.PutRecord(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedRecordHit);

void BM_SequentialWalkWithReadAhead(benchmark::State& state) {
  TDataFile t;
  OpenTable(t);
  for (auto _ : state) {
    // Emptied before each pass, so every walk starts with an empty record cache.
    t.ClearRecordBuffers();
    for (int n = 1; n <= RecordCount; ++n) {
      TRecord* r = nullptr;
      t.GetRecord(n, true, false, 1, r);
      benchmark::DoNotOptimize(r->GetRecordBufferPtr());
      t.PutRecord(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * RecordCount);
  // Read from the file once, after all timed passes have run.
  state.counters["block_reads"] = t.GetRecordBlockReads();
}
BENCHMARK(BM_SequentialWalkWithReadAhead)->Unit(benchmark::kMillisecond);

void BM_RandomReadsMissing(benchmark::State& state) {
  TDataFile t;
  OpenTable(t);
  // Fixed seed 1, so every run reads the same sequence of record numbers.
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pick(1, RecordCount);
  for (auto _ : state) {
    TRecord* r = nullptr;
    t.GetRecord(pick(rng), false, false, 1, r);
    benchmark::DoNotOptimize(r->GetRecordBufferPtr());
    t.PutRecord(r);
  }
  state.SetItemsProcessed(state.iterations());
  // Hits over hits plus misses, as the file counted them across the whole timed loop.
  state.counters["hit_ratio"] = static_cast<double>(t.GetRecordCacheHits()) /
                                static_cast<double>(t.GetRecordCacheHits() + t.GetRecordCacheMisses());
}
BENCHMARK(BM_RandomReadsMissing);

}  // namespace

BENCHMARK_MAIN();
