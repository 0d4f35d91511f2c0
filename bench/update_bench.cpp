// Appending, modifying and deleting N records of a table shaped like the
// FAQ table (Subject string 100, DateAdded date, Note memo of a few hundred
// bytes, FAQName string 50, Auto auto-increment; primary index on Auto,
// secondary index on FAQName), opened exclusively, shared (every change
// written through), and shared inside one transaction.
//
// Arguments: N, then the mode (0 exclusive, 1 shared, 2 shared in one
// transaction); BM_LockedModify's second argument says whether each record
// is locked.  Each iteration builds its table afresh outside the timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "engine/index/keydef.h"
#include "tests/support/faq_table.h"

namespace {

using namespace Dbbase;
using namespace Dbdata;

enum : std::uint16_t { fSubject = 1, fDate = 2, fNote = 3, fFAQName = 4, fAuto = 5 };
enum TMode : int { mExclusive = 0, mShared = 1, mTransaction = 2 };

struct TScratch {
  std::string dir;
  TScratch() {
    InitializeVellum();
    char pattern[] = "/tmp/vellum-update-bench-XXXXXX";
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

std::string TableName() { return Scratch().dir + "/faq"; }

void CreateFAQTable() { Faqtable::CreateFAQShapedTable(TableName()); }

const std::string& NoteText() {
  static const std::string note = [] {
    std::string s;
    while (s.size() < 400) s += "An answer of a few hundred bytes, as the FAQ notes are. ";
    return s;
  }();
  return note;
}

void AppendOne(TDataFile& t, std::vector<std::uint8_t>& b, int i) {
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
  t.OpenBlob(false, fNote, b.data(), 2);
  t.PutBlob(false, fNote, b.data(), 0, NoteText().data(), static_cast<std::int32_t>(NoteText().size()));
  t.AppendRecord(b.data());
  t.FreeBlobs();
}

// A fresh table holding n records (built exclusively), then opened in mode.
std::unique_ptr<TDataFile> Prepare(int n, int mode) {
  CreateFAQTable();
  auto t = std::make_unique<TDataFile>();
  t->SetFileName(TableName());
  t->SetExclusive(true);
  t->Open();
  std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
  for (int i = 1; i <= n; ++i) AppendOne(*t, b, i);
  t->Close();
  t->SetExclusive(mode == mExclusive);
  t->Open();
  return t;
}

void Finish(std::unique_ptr<TDataFile>& t) {
  t->Close();
  t->DeleteDataFile();
  t.reset();
}

void BM_Append(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto t = Prepare(0, mode);
    std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
    state.ResumeTiming();
    if (mode == mTransaction) t->StartTransaction();
    for (int i = 1; i <= n; ++i) AppendOne(*t, b, i);
    if (mode == mTransaction) t->CommitTransaction();
    t->Close();  // exclusive use writes its caches here
    state.PauseTiming();
    Finish(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Modify(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto t = Prepare(n, mode);
    std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
    state.ResumeTiming();
    if (mode == mTransaction) t->StartTransaction();
    // Every record in primary order: a new subject and a new FAQ name (a key
    // change in the secondary index).
    t->SetToBegin();
    int i = 0;
    while (t->GetNextRecord(b.data()) == 0) {
      char subject[101] = {};
      std::snprintf(subject, sizeof subject, "Changed question %d", ++i);
      t->PutField(false, fSubject, b.data(), subject);
      char faq[51] = {};
      std::snprintf(faq, sizeof faq, "FAQ %d", (i * 7) % 20);
      t->PutField(false, fFAQName, b.data(), faq);
      t->ModifyRecord(b.data(), false, false);
    }
    if (mode == mTransaction) t->CommitTransaction();
    t->Close();
    state.PauseTiming();
    Finish(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Delete(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto t = Prepare(n, mode);
    std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
    state.ResumeTiming();
    if (mode == mTransaction) t->StartTransaction();
    t->SetToBegin();
    if (t->GetNextRecord(b.data()) == 0) {
      // A deletion leaves the table on the next record.
      for (int i = 0; i < n; ++i) t->DeleteRecord(false);
    }
    if (mode == mTransaction) t->CommitTransaction();
    t->Close();
    state.PauseTiming();
    Finish(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// N modifications of a shared table in one transaction, taken in FAQName
// order: the slots come 20 apart, so no two record locks touch and none
// merges into a neighbour's range.  With the second argument 1 each record
// is read for editing with its lock first (as the table component's edit
// does); with 0 it is modified without one: the same work without the
// locks.
void BM_LockedModify(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool locked = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = Prepare(n, mTransaction);
    std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
    state.ResumeTiming();
    t->StartTransaction();
    t->SetKeyIndex(1);
    t->SetToBegin();
    int i = 0;
    while (t->GetNextRecord(b.data()) == 0) {
      if (locked && t->GetCurrentRecord(b.data(), true) != 0) {
        state.SkipWithError("the record lock was refused");
        break;
      }
      char subject[101] = {};
      std::snprintf(subject, sizeof subject, "Changed question %d", ++i);
      t->PutField(false, fSubject, b.data(), subject);
      t->ModifyRecord(b.data(), false, false);
    }
    t->CommitTransaction();
    t->Close();
    state.PauseTiming();
    Finish(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Shared use writes every change through: 10^6 of them would take minutes,
// so it runs up to 10^5.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int mode : {mExclusive, mShared, mTransaction})
    for (int n : {10000, 100000, 1000000}) {
      if (mode == mShared && n > 100000) continue;
      b->Args({n, mode});
    }
  b->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_Append)->Apply(Sizes);
BENCHMARK(BM_Modify)->Apply(Sizes);
BENCHMARK(BM_Delete)->Apply(Sizes);
BENCHMARK(BM_LockedModify)
    ->ArgsProduct({{10000, 50000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
