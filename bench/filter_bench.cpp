// Filter bitmaps.
//
// A table of N records (an integer Id as primary index, an integer Num of
// 100 distinct values under a secondary index, an unindexed integer Other
// holding the same values) with its internal index of live records.  Each
// benchmark activates one filter and rebuilds the bitmaps
// (UpdateAllFilters + RebuildFilterBitmap):
//   BM_IndexedEqual     Num = 7: two counting descents and a walk over the
//                       1% of leaf entries that match; no record is read
//   BM_IndexedNotEqual  Num <> 7: the same descents, then the 1% that do not
//                       match are marked and the bitmap inverted
//   BM_RecordByRecord   Other = 7: every live record read and evaluated
// BM_RecordChange keeps an active indexed filter current through one record
// change (UpdateRecordInBitmap + RebuildFilterBitmap): one evaluation of the
// record and word-wise passes over the bitmaps (N / 64 words), no index
// descent and no allocation.
// The indexed rebuilds should cost a small fraction of the record-by-record
// one and grow with N only through the live-record and bitmap word passes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/fielddef.h"
#include "engine/base/keyenc.h"
#include "engine/base/session.h"
#include "engine/expr/filtertoken.h"
#include "engine/index/indexfile.h"

namespace {

using namespace Dbindx;
using namespace Dbbase;
using namespace Dbexpr;

constexpr std::uint16_t kRecordSize = 9 + 5 + 5 + 5;

struct TBenchTable : TIndexOwner {
  TBenchTable() {
    const char* names[] = {"Id", "Num", "Other"};
    for (std::uint16_t i = 0; i < 3; ++i) {
      fields[i].FieldNumber = static_cast<std::uint16_t>(i + 1);
      fields[i].FieldName = names[i];
      fields[i].DataType = dtInteger;
      fields[i].PhysicalSize = 4;
      fields[i].Offset = static_cast<std::uint16_t>(9 + 5 * i);
    }
  }
  std::string DataFileName() const override { return "bench.dat"; }
  const TFieldDefinition* FieldDefinition(std::uint16_t n) const override {
    return n >= 1 && n <= 3 ? &fields[n - 1] : nullptr;
  }
  std::int32_t PhysicalRecordsUsed() const override { return static_cast<std::int32_t>(records.size()); }
  TFilterRecordState ReadFilterRecord(std::int32_t n, const std::uint8_t*& buffer, std::size_t& size) override {
    buffer = records[static_cast<std::size_t>(n - 1)].data();
    size = kRecordSize;
    return frLive;
  }
  TFieldDefinition fields[3];
  std::vector<std::array<std::uint8_t, kRecordSize>> records;
};

class TBenchFile {
 public:
  explicit TBenchFile(std::int64_t n) {
    InitializeVellum();
    char tmpl[] = "/tmp/filterbenchXXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    file = std::make_unique<TIndexFile>(&table);
    file->SetFileName(dir_ + "/t");
    file->SetExclusive(true);
    file->CreateFile();
    TKeyDefinition p;
    p.KeySize = 5;
    p.KeyUnique = true;
    p.KeyFieldCount = 1;
    p.KeyFields[0] = 1;
    file->AddPrimaryKey(p);
    TKeyDefinition s = p;
    s.KeyName = "ByNum";
    s.KeyUnique = false;
    s.KeySize = 9;
    s.KeyFields[0] = 2;
    file->AddSecondaryKey(s);
    for (std::int32_t r = 1; r <= n; ++r) {
      std::array<std::uint8_t, kRecordSize> rec{};
      PutI32(rec.data() + 5, r);
      for (int f = 0; f < 3; ++f) {
        rec[9 + 5 * f] = 1;
        PutI32(rec.data() + 10 + 5 * f, f == 0 ? r : static_cast<std::int32_t>((r * 37) % 100));
      }
      table.records.push_back(rec);
      AddKeys(r);
      file->IncHeaderRecordCount();
    }
    file->FlushPageBuffers();
  }
  ~TBenchFile() {
    file->CloseFile();
    file.reset();
    ExitVellum();
    std::filesystem::remove_all(dir_);
  }
  void AddKeys(std::int32_t r) {
    const auto& rec = table.records[static_cast<std::size_t>(r - 1)];
    std::uint8_t key[16] = {};
    TKeyDefinition d;
    for (std::uint8_t k : {0, 1}) {
      file->SetKeyIndex(k);
      d = file->GetKeyDefinition(k);
      table.PrepareKeySegment(d, 0, rec.data() + (k == 0 ? 10 : 15), key);
      if (k == 1) FlipLongintBits(r, key + 5);
      file->AddIndexKey(key, r);
    }
    file->SetKeyIndex(InternalKeyIndex);
    key[0] = 0;
    FlipLongintBits(r, key + 1);
    file->AddIndexKey(key, r);
    file->SetKeyIndex(0);
  }
  TFilter* Filter(TFilterOperator op, std::uint16_t field) {
    auto f = NewFilterToken();
    f->NodeClass = fnFIELD;
    f->FieldNumber = field;
    f->DataType = dtInteger;
    auto c = NewFilterToken();
    c->NodeClass = fnCONST;
    c->DataType = dtInteger;
    c->Size = 4;
    PutI32(c->Value.data(), 7);
    auto root = NewFilterToken();
    root->NodeClass = fnBINARY;
    root->Operator = op;
    root->Left = std::move(f);
    root->Right = std::move(c);
    TFilter* h = nullptr;
    file->AddFilter(nullptr, {}, root.release(), true, nullptr, false, h);
    file->ActivateFilter(h);
    return h;
  }

  TBenchTable table;
  std::unique_ptr<TIndexFile> file;

 private:
  std::string dir_;
};

void Rebuild(benchmark::State& state, TFilterOperator op, std::uint16_t field) {
  TBenchFile t(state.range(0));
  t.Filter(op, field);
  for (auto _ : state) {
    t.file->UpdateAllFilters();
    t.file->RebuildFilterBitmap();
    benchmark::DoNotOptimize(t.file->FilterRecordCount());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["visible"] = t.file->FilterRecordCount();
}

void BM_IndexedEqual(benchmark::State& state) { Rebuild(state, foEQ, 2); }
void BM_IndexedNotEqual(benchmark::State& state) { Rebuild(state, foNE, 2); }
void BM_RecordByRecord(benchmark::State& state) { Rebuild(state, foEQ, 3); }

void BM_RecordChange(benchmark::State& state) {
  TBenchFile t(state.range(0));
  t.Filter(foNE, 2);
  t.file->UpdateAllFilters();
  t.file->RebuildFilterBitmap();
  std::int32_t n = 1;
  for (auto _ : state) {
    const auto& rec = t.table.records[static_cast<std::size_t>(n - 1)];
    t.file->UpdateRecordInBitmap(n, rec.data(), rec.size());
    t.file->RebuildFilterBitmap();
    n = n % static_cast<std::int32_t>(state.range(0)) + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_IndexedEqual)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexedNotEqual)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordByRecord)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordChange)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
