// Index tree throughput.
//
// BM_InsertSequential / BM_InsertRandom build a primary index of N 9-byte
// keys (an indicator byte and a big-endian 64-bit value) in ascending or
// random order, flushing the page cache and header at the end as a table
// in shared use would.  BM_FindRandom looks up N random present keys in an
// index built beforehand; BM_WalkForward steps through all N keys from the
// first.  Time per operation is reported as items processed; a find must
// stay O(log N), so its time per item grows only with the tree's height
// (and with cache misses once the 31-page cache no longer holds the
// leaves).  The *Full variants use full leaf compression on 30-byte keys
// that end in zero bytes, as text keys do.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/base/session.h"
#include "engine/index/indexfile.h"

namespace {

using namespace Dbindx;

struct TBenchOwner : TIndexOwner {
  std::string DataFileName() const override { return "bench.dat"; }
  const Dbbase::TFieldDefinition* FieldDefinition(std::uint16_t) const override { return nullptr; }
};

class TScratch {
 public:
  TScratch() {
    Dbbase::InitializeVellum();
    char tmpl[] = "/tmp/indexbenchXXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~TScratch() {
    Dbbase::ExitVellum();
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

struct TKeys {
  int size;
  std::vector<std::uint8_t> bytes;
  const std::uint8_t* operator[](std::size_t i) const { return bytes.data() + i * size; }
};

// Keys 0..n-1 in ascending order.
TKeys MakeKeys(std::int64_t n, bool text) {
  TKeys k{text ? 30 : 9, {}};
  k.bytes.assign(static_cast<std::size_t>(n) * k.size, 0);
  for (std::int64_t i = 0; i < n; ++i) {
    std::uint8_t* p = k.bytes.data() + i * k.size;
    p[0] = 1;
    if (text) {
      // A word-like prefix, zeros after it.
      std::int64_t v = i;
      for (int j = 8; j >= 1; --j, v /= 26) p[j] = static_cast<std::uint8_t>('a' + v % 26);
    } else {
      for (int j = 0; j < 8; ++j) p[1 + j] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(i) >> (56 - 8 * j));
    }
  }
  return k;
}

std::unique_ptr<TIndexFile> NewIndex(TBenchOwner& owner, const TScratch& scratch, const TKeys& keys, bool full) {
  auto f = std::make_unique<TIndexFile>(&owner);
  f->SetFileName(scratch.Path("bench"));
  f->SetExclusive(true);
  f->CreateFile();
  TKeyDefinition d;
  d.KeySize = static_cast<std::uint16_t>(keys.size);
  d.KeyUnique = true;
  d.KeyFieldCount = 1;
  d.KeyFields[0] = 1;
  d.KeyCompression = full ? icFull : icNone;
  f->AddPrimaryKey(d);
  return f;
}

std::vector<std::size_t> Order(std::int64_t n, bool random) {
  std::vector<std::size_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  if (random) std::shuffle(order.begin(), order.end(), std::mt19937(42));
  return order;
}

void Insert(benchmark::State& state, bool random, bool full) {
  const std::int64_t n = state.range(0);
  TKeys keys = MakeKeys(n, full);
  auto order = Order(n, random);
  TBenchOwner owner;
  for (auto _ : state) {
    state.PauseTiming();
    TScratch scratch;
    auto f = NewIndex(owner, scratch, keys, full);
    state.ResumeTiming();
    for (std::size_t i : order) f->AddIndexKey(keys[i], static_cast<std::int32_t>(i + 1));
    f->FlushPageBuffers();
    f->WriteHeader();
    state.PauseTiming();
    f->CloseFile();
    f.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_InsertSequential(benchmark::State& s) { Insert(s, false, false); }
void BM_InsertRandom(benchmark::State& s) { Insert(s, true, false); }
void BM_InsertRandomFull(benchmark::State& s) { Insert(s, true, true); }

void Built(benchmark::State& state, bool full, bool walk) {
  const std::int64_t n = state.range(0);
  TKeys keys = MakeKeys(n, full);
  TBenchOwner owner;
  TScratch scratch;
  auto f = NewIndex(owner, scratch, keys, full);
  for (std::int64_t i = 0; i < n; ++i) f->AddIndexKey(keys[i], static_cast<std::int32_t>(i + 1));
  f->SetHeaderRecordCount(static_cast<std::int32_t>(n));
  f->FlushPageBuffers();
  f->UpdateRange();
  auto order = Order(n, true);
  for (auto _ : state) {
    if (walk) {
      f->GotoFirstRecord();
      for (std::int64_t i = 1; i < n; ++i) f->SkipIndexKeys(1);
      benchmark::DoNotOptimize(f->GetRecordNumber());
    } else {
      for (std::size_t i : order) benchmark::DoNotOptimize(f->Find(keys[i], false));
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  f->CloseFile();
}

void BM_FindRandom(benchmark::State& s) { Built(s, false, false); }
void BM_FindRandomFull(benchmark::State& s) { Built(s, true, false); }
void BM_WalkForward(benchmark::State& s) { Built(s, false, true); }

#define SIZES Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)
BENCHMARK(BM_InsertSequential)->SIZES;
BENCHMARK(BM_InsertRandom)->SIZES;
BENCHMARK(BM_InsertRandomFull)->SIZES;
BENCHMARK(BM_FindRandom)->SIZES;
BENCHMARK(BM_FindRandomFull)->SIZES;
BENCHMARK(BM_WalkForward)->SIZES;

}  // namespace

BENCHMARK_MAIN();
