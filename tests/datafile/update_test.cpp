// Appending, modifying and deleting records, and transactions.
//
// The heart of this file is a model-based randomized test: random appends,
// modifications (key fields too), deletions and moves on a table with a
// primary index, unique and non-unique secondary indexes and a memo, each
// step checked against a plain model (records, the order of every index,
// the record count, memo contents, slot and block accounting), then the
// table is reopened from disk and checked again.  Variants run exclusive and
// shared, inside committed and rolled-back transactions, and with write
// failures injected through the file size limit (RLIMIT_FSIZE), which makes
// any write past the limit fail as a full disk would.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "engine/base/endian.h"
#include "engine/base/filechanges.h"
#include "engine/base/keyenc.h"
#include "engine/blob/blobfile.h"
#include "engine/index/indexfile.h"
#include "tests/datafile/datafile_fixture.h"

namespace dftest {
namespace {

// Field numbers of the model table.
enum : std::uint16_t { fAuto = 1, fName = 2, fCode = 3, fGroup = 4, fNote = 5 };
// Its indexes: primary on Auto, unique ByName, unique ByCode, non-unique ByGroup.
enum : std::uint8_t { kPrimary = 0, kByName = 1, kByCode = 2, kByGroup = 3 };

struct TRow {
  std::string name;
  std::int32_t code = 0;
  std::int16_t group = 0;
  std::string note;
};

using TModel = std::map<std::int32_t, TRow>;  // by record ID (= Auto)

bool LongTests() {
  const char* v = std::getenv("QUILL_LONG_TESTS");
  return v && *v && std::string(v) != "0";
}

// Lowers the size limit of files this process writes; the old limit comes
// back when the object goes.  Writes past the limit fail (EFBIG) instead of
// raising SIGXFSZ, which is ignored meanwhile.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(std::int64_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit l = old_;
    l.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &l);
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

class UpdateTest : public DataFileTest {
 protected:
  TTableShape ModelShape(bool withMemo = true) {
    TTableShape shape;
    shape.fields = {Field("Auto", dtInteger), Field("Name", dtString, 100), Field("Code", dtInteger),
                    Field("Group", dtSmallInt)};
    shape.fields[0].SubType = stAutoInc;
    shape.fields[2].MinValue = "0";
    if (withMemo) {
      shape.fields.push_back(Field("Note", dtBlob));
      shape.fields.back().SubType = stMemo;
    }
    shape.keys = {Key("", {fAuto}, true), Key("ByName", {fName}, true), Key("ByCode", {fCode}, true),
                  Key("ByGroup", {fGroup}, false)};
    return shape;
  }

  std::unique_ptr<TDataFile> OpenModel(const std::string& name, bool exclusive) {
    auto t = Table(name, exclusive);
    t->Open();
    if (!exclusive) t->SetEngineLockRetry(20, 1);
    t->LockRetryCount = 2;
    t->LockWaitTime = 1;
    return t;
  }

  // ---- record buffers ---------------------------------------------------------------

  std::vector<std::uint8_t> NewBuffer(TDataFile& t) {
    std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
    t.InitRecord(b.data());
    return b;
  }

  void Fill(TDataFile& t, std::uint8_t* b, const TRow& row) {
    char name[101] = {};
    std::memcpy(name, row.name.data(), std::min<std::size_t>(row.name.size(), 100));
    t.PutField(false, fName, b, name);
    std::uint8_t v[4];
    PutI32(v, row.code);
    t.PutField(false, fCode, b, v);
    PutI16(v, row.group);
    t.PutField(false, fGroup, b, v);
  }

  // Puts the note through an open BLOB buffer of the record buffer.
  void SetNote(TDataFile& t, std::uint8_t* b, const std::string& note) {
    ASSERT_EQ(t.OpenBlob(false, fNote, b, 2), VE_NONE);
    ASSERT_EQ(t.TruncateBlob(false, fNote, b, 0), VE_NONE);
    if (!note.empty()) {
      ASSERT_EQ(t.PutBlob(false, fNote, b, 0, note.data(), static_cast<std::int32_t>(note.size())), VE_NONE);
    }
  }

  std::string ReadNote(TDataFile& t, const std::uint8_t* record) {
    TDataReadLock lock(t);  // the blocks are read under the engine's read lock
    std::vector<std::uint8_t> b(record, record + t.GetLogicalRecordSize());
    EXPECT_EQ(t.OpenBlob(false, fNote, b.data(), 1), VE_NONE);
    std::int32_t size = 0, got = 0;
    EXPECT_EQ(t.GetBlobSize(false, fNote, b.data(), size), VE_NONE);
    std::string s(static_cast<std::size_t>(size), '\0');
    if (size > 0) {
      EXPECT_EQ(t.GetBlob(false, fNote, b.data(), 0, s.data(), size, got), VE_NONE);
    }
    EXPECT_EQ(t.FreeBlob(false, fNote, b.data()), VE_NONE);
    return s;
  }

  TRow RowOf(TDataFile& t, const std::uint8_t* b, bool withMemo = true) {
    TRow r;
    char name[101] = {};
    bool isNull = false;
    t.GetField(false, fName, b, name, isNull);
    r.name = name;
    std::uint8_t v[8] = {};
    t.GetField(false, fCode, b, v, isNull);
    r.code = GetI32(v);
    t.GetField(false, fGroup, b, v, isNull);
    r.group = GetI16(v);
    if (withMemo) r.note = ReadNote(t, b);
    return r;
  }

  // Appends row; returns the record ID or the engine error.
  TErrorCode Append(TDataFile& t, const TRow& row, std::int32_t* id = nullptr, bool withMemo = true) {
    auto b = NewBuffer(t);
    Fill(t, b.data(), row);
    if (withMemo) SetNote(t, b.data(), row.note);
    const TErrorCode e = ErrorOf([&] { t.AppendRecord(b.data()); });
    if (id) *id = TDataFile::GetRecordID(b.data());
    t.FreeBlobs();
    return e;
  }

  // Moves to the record with record ID id through the primary index.
  bool GoTo(TDataFile& t, std::int32_t id) {
    if (t.GetKeyIndex() != kPrimary) t.SetKeyIndex(kPrimary);
    auto b = NewBuffer(t);
    TDataFile::PutRecordID(id, b.data());
    std::vector<std::uint8_t> out(t.GetLogicalRecordSize());
    return t.Find(false, b.data(), 1, false, 0, out.data());
  }

  // ---- checks against the model ---------------------------------------------------------

  static std::vector<std::int32_t> ExpectedOrder(const TModel& m, std::uint8_t index) {
    std::vector<std::int32_t> ids;
    for (const auto& [id, row] : m) ids.push_back(id);
    auto by = [&](auto key) {
      std::stable_sort(ids.begin(), ids.end(), [&](std::int32_t a, std::int32_t b) { return key(a) < key(b); });
    };
    switch (index) {
      case kByName:
        by([&](std::int32_t id) { return m.at(id).name; });
        break;
      case kByCode:
        by([&](std::int32_t id) { return m.at(id).code; });
        break;
      case kByGroup:
        by([&](std::int32_t id) { return std::make_pair(m.at(id).group, id); });
        break;
      default:
        break;
    }
    return ids;
  }

  // Walks every index in both directions and compares records, order,
  // counts and notes with the model; then the accounting of slots (live +
  // free chain = all slots; one internal-index entry per slot) and of BLOB
  // blocks (used + free = all blocks).
  void Check(TDataFile& t, const TModel& m, const std::string& where, bool withMemo = true) {
    SCOPED_TRACE(where);
    t.Refresh();  // another handle's changes become visible
    EXPECT_FALSE(t.GetReadLocked()) << "refresh";
    const std::uint8_t savedIndex = t.GetKeyIndex();
    EXPECT_EQ(t.GetActualRecordCount(), static_cast<std::int32_t>(m.size()));
    std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
    for (std::uint8_t k = kPrimary; k <= kByGroup; ++k) {
      t.SetKeyIndex(k);
      std::vector<std::int32_t> seen;
      t.SetToBegin();
      while (t.GetNextRecord(b.data()) == 0) {
        const std::int32_t id = TDataFile::GetRecordID(b.data());
        seen.push_back(id);
        // Contents once, through the primary index.
        if (k == kPrimary) {
          auto it = m.find(id);
          if (it == m.end()) {
            ADD_FAILURE() << "record " << id << " is not in the model";
            continue;
          }
          const TRow r = RowOf(t, b.data(), withMemo);
          EXPECT_EQ(r.name, it->second.name) << id;
          EXPECT_EQ(r.code, it->second.code) << id;
          EXPECT_EQ(r.group, it->second.group) << id;
          if (withMemo) {
            EXPECT_EQ(r.note, it->second.note) << id;
          }
        }
        if (seen.size() > m.size() + 5) break;
      }
      EXPECT_EQ(seen, ExpectedOrder(m, k)) << "index " << int(k);
      EXPECT_FALSE(t.GetReadLocked()) << "walk";
      std::vector<std::int32_t> back;
      t.SetToEnd();
      while (t.GetPriorRecord(b.data()) == 0 && back.size() <= m.size() + 5)
        back.push_back(TDataFile::GetRecordID(b.data()));
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, seen) << "index " << int(k) << " backwards";
    }
    CheckAccounting(t, static_cast<std::int32_t>(m.size()), withMemo ? &m : nullptr);
    t.SetKeyIndex(savedIndex);
  }

  void CheckAccounting(TDataFile& t, std::int32_t live, const TModel* m) {
    // The raw reads below run under one read lock, released at the end.
    TDataReadLock lock(t);
    Dbindx::TIndexFile& idx = t.IndexFile();
    const std::uint8_t saved = idx.GetKeyIndex();
    const std::int32_t slots = t.GetPhysicalRecordsUsed();
    for (std::uint8_t k = kPrimary; k <= kByGroup; ++k) {
      idx.SetKeyIndex(k);
      EXPECT_EQ(idx.VerifyIndex(), live) << "index " << int(k);
    }
    idx.SetKeyIndex(Dbindx::InternalKeyIndex);
    EXPECT_EQ(idx.VerifyIndex(), slots) << "internal index";
    idx.SetKeyIndex(saved);

    // Live slots and the free chain cover every slot exactly once.
    std::int32_t liveSlots = 0;
    std::set<std::int32_t> deleted;
    for (std::int32_t n = 1; n <= slots; ++n) {
      TRecord* r = nullptr;
      ASSERT_TRUE(t.GetRecord(n, false, false, 1, r));
      if (r->GetIsDeleted())
        deleted.insert(n);
      else
        ++liveSlots;
      t.PutRecord(r);
    }
    EXPECT_EQ(liveSlots, live);
    std::set<std::int32_t> chain;
    for (std::int32_t n = t.Header().NextFreeRecord; n != 0 && chain.size() <= deleted.size();) {
      chain.insert(n);
      TRecord* r = nullptr;
      ASSERT_TRUE(t.GetRecord(n, false, false, 1, r));
      n = r->GetNextFreeRecord();
      t.PutRecord(r);
    }
    EXPECT_EQ(chain, deleted) << "free-record chain";

    if (!m) return;
    // BLOB blocks: the notes' chains and the free list cover every block.
    Dbblob::TBlobFile& blobs = t.BlobFile();
    const std::int32_t size = blobs.GetBlockSize();
    const std::int32_t total = (blobs.GetFileSize() - Dbblob::BlobHeaderSize) / size;
    std::int32_t used = 0;
    const std::int32_t per = blobs.GetBlockBufferSize();
    for (const auto& [id, row] : *m) used += static_cast<std::int32_t>((row.note.size() + per - 1) / per);
    std::int32_t free = 0;
    for (std::int32_t p = blobs.Header().NextFreeBlockPtr; p != 0 && p != blobs.GetFileSize() && free <= total;) {
      ++free;
      Dbblob::TBlock* block = nullptr;
      ASSERT_TRUE(blobs.GetBlock(p, false, 1, block));
      p = block->NextBlockOffset();
      blobs.PutBlock(block);
    }
    EXPECT_EQ(used + free, total) << "blocks: used " << used << ", free " << free;
  }
};

// ---- the operations one by one -------------------------------------------------------------

TEST_F(UpdateTest, AppendingToAnEmptyTableThenReusingTheDeletedSlot) {
  TTableShape shape = ModelShape();
  Create("t", shape);
  auto t = OpenModel("t", true);
  std::int32_t id = 0;
  ASSERT_EQ(Append(*t, {"one", 1, 7, "first note"}, &id), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(t->Header().NextPhysicalRecord, 2);
  EXPECT_EQ(t->Header().LastRecordID, 1);
  EXPECT_EQ(t->GetActualRecordCount(), 1);
  EXPECT_EQ(t->GetPhysicalRecordNumber(), 1);  // positioned on the new record
  Dbindx::TIndexFile& idx = t->IndexFile();
  // The internal index holds exactly the keys given: (state, record ID).
  auto internalKeys = [&](std::vector<std::pair<std::uint8_t, std::int32_t>> expected) {
    const std::uint8_t saved = idx.GetKeyIndex();
    idx.SetKeyIndex(Dbindx::InternalKeyIndex);
    EXPECT_EQ(idx.VerifyIndex(), static_cast<std::int32_t>(expected.size()));
    for (const auto& [state, id] : expected) {
      std::uint8_t key[5] = {state};
      FlipLongintBits(id, key + 1);
      EXPECT_TRUE(idx.SearchIndexKeys(key)) << int(state) << " " << id;
    }
    idx.SetKeyIndex(saved);
  };
  internalKeys({{0, 1}});
  ASSERT_TRUE(GoTo(*t, 1));
  t->DeleteRecord(true);
  EXPECT_EQ(t->GetActualRecordCount(), 0);
  EXPECT_EQ(t->Header().NextFreeRecord, 1);
  internalKeys({{1, 1}});  // the slot stays, marked deleted
  Check(*t, {}, "after delete");

  ASSERT_EQ(Append(*t, {"two", 2, 7, ""}, &id), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(t->Header().NextPhysicalRecord, 2);  // slot 1 again
  EXPECT_EQ(t->Header().NextFreeRecord, 0);
  EXPECT_EQ(t->GetPhysicalRecordNumber(), 1);
  internalKeys({{0, 2}});
  Check(*t, {{2, {"two", 2, 7, ""}}}, "after reuse");
}

TEST_F(UpdateTest, WithoutPrimaryIndexADeletedSlotIsNotReused) {
  TTableShape shape;
  shape.fields = {Field("Name", dtString, 10)};
  Create("np", shape);
  auto t = OpenModel("np", true);
  auto b = NewBuffer(*t);
  t->PutField(false, 1, b.data(), "a");
  t->AppendRecord(b.data());
  EXPECT_EQ(t->GetPhysicalRecordNumber(), 1);
  t->DeleteRecord(true);
  EXPECT_EQ(t->GetActualRecordCount(), 0);
  t->PutField(false, 1, b.data(), "b");
  t->AppendRecord(b.data());
  EXPECT_EQ(t->Header().NextPhysicalRecord, 3);  // slot 2 created
  EXPECT_EQ(t->Header().NextFreeRecord, 0);
  EXPECT_EQ(t->GetActualRecordCount(), 1);
  TRecord* r = nullptr;
  ASSERT_TRUE(t->GetRecord(1, false, false, 1, r));
  EXPECT_TRUE(r->GetIsDeleted());
  t->PutRecord(r);
}

// Every refusal before a change leaves every index, slot and block as it
// was: a key violation in each unique index (the third of four too), a
// validity failure, a read-only table, no current record.
TEST_F(UpdateTest, RefusalsChangeNothing) {
  TTableShape shape = ModelShape();
  Create("t", shape);
  auto t = OpenModel("t", true);
  TModel m;
  for (int i = 1; i <= 5; ++i) {
    TRow row{"n" + std::to_string(i), i * 10, static_cast<std::int16_t>(i % 2), std::string(i * 300, 'a' + i)};
    std::int32_t id = 0;
    ASSERT_EQ(Append(*t, row, &id), 0);
    m[id] = row;
  }
  const TDataHeaderData before = t->Header();
  struct TCase {
    const char* what;
    TRow row;
    TErrorCode error;
  } cases[] = {
      {"name of another record (second index)", {"n3", 99, 0, "x"}, VE_KEYVIOL},
      {"code of another record (third index)", {"new", 30, 0, std::string(2000, 'y')}, VE_KEYVIOL},
      {"code below its minimum", {"new", -1, 0, "z"}, VE_MINVALERR},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Append(*t, c.row), c.error);
    EXPECT_EQ(t->Header().NextPhysicalRecord, before.NextPhysicalRecord);
    EXPECT_EQ(t->Header().LastRecordID, before.LastRecordID);
    Check(*t, m, c.what);
    // The same for a modification of record 2.
    ASSERT_TRUE(GoTo(*t, 2));
    auto b = NewBuffer(*t);
    ASSERT_EQ(t->GetCurrentRecord(b.data()), 0);
    Fill(*t, b.data(), c.row);
    SetNote(*t, b.data(), c.row.note);
    EXPECT_EQ(ErrorOf([&] { t->ModifyRecord(b.data(), false, true); }), c.error);
    t->FreeBlobs();
    EXPECT_EQ(t->GetPhysicalRecordNumber(), 2);
    Check(*t, m, std::string(c.what) + " (modify)");
  }
  // A modification keeping its own unique values is no violation.
  ASSERT_TRUE(GoTo(*t, 3));
  auto b = NewBuffer(*t);
  ASSERT_EQ(t->GetCurrentRecord(b.data()), 0);
  t->ModifyRecord(b.data(), false, true);
  Check(*t, m, "unchanged modify");

  t->Close();
  t->SetReadOnly(true);
  t->Open();
  EXPECT_EQ(Append(*t, {"ro", 1000, 0, ""}), VE_OSEACCES);
  ASSERT_TRUE(GoTo(*t, 3));
  EXPECT_EQ(ErrorOf([&] { t->DeleteRecord(true); }), VE_OSEACCES);
  Check(*t, m, "read-only");
  t->Close();

  // An empty table has no current record to change.
  TTableShape emptyShape = ModelShape();
  Create("empty", emptyShape);
  auto e = OpenModel("empty", true);
  e->SetToBegin();
  EXPECT_EQ(ErrorOf([&] { e->DeleteRecord(true); }), VE_RECNOTFOUND);
  EXPECT_EQ(ErrorOf([&] { e->ModifyRecord(b.data(), false, true); }), VE_RECNOTFOUND);
  Check(*e, {}, "no current record");
}

// An auto-increment field's limits are checked against the record ID the
// append gives it.
TEST_F(UpdateTest, AutoIncrementLimitsApplyToTheNewRecordID) {
  TTableShape shape = ModelShape(false);
  shape.fields[0].MinValue = "1";
  shape.fields[0].MaxValue = "2";
  Create("t", shape);
  auto t = OpenModel("t", true);
  std::int32_t id = 0;
  ASSERT_EQ(Append(*t, {"one", 1, 0, ""}, &id, false), 0);
  EXPECT_EQ(id, 1);
  ASSERT_EQ(Append(*t, {"two", 2, 0, ""}, &id, false), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(Append(*t, {"three", 3, 0, ""}, nullptr, false), VE_MAXVALERR);
  EXPECT_EQ(t->Header().LastRecordID, 2);
  EXPECT_EQ(t->GetActualRecordCount(), 2);
  // A modification built in a fresh buffer (its ID 0) is checked with the
  // record's own ID.
  ASSERT_TRUE(GoTo(*t, 2));
  auto b = NewBuffer(*t);
  Fill(*t, b.data(), {"TWO", 2, 0, ""});
  EXPECT_EQ(ErrorOf([&] { t->ModifyRecord(b.data(), false, true); }), 0);
  EXPECT_EQ(TDataFile::GetRecordID(b.data()), 2);
}

TEST_F(UpdateTest, DeletingFreesTheMemoChain) {
  TTableShape shape = ModelShape();
  Create("t", shape);
  auto t = OpenModel("t", true);
  std::int32_t id = 0;
  ASSERT_EQ(Append(*t, {"a", 1, 0, std::string(5000, 'm')}, &id), 0);
  const std::int32_t blocks = (t->BlobFile().GetFileSize() - Dbblob::BlobHeaderSize) / t->BlobFile().GetBlockSize();
  EXPECT_GT(blocks, 5);
  ASSERT_TRUE(GoTo(*t, id));
  t->DeleteRecord(true);
  TRecord* r = nullptr;
  ASSERT_TRUE(t->GetRecord(1, false, false, 1, r));
  EXPECT_EQ(GetI32(r->GetRecordBufferPtr() + shape.fields[fNote - 1].Offset + 1), 0);
  t->PutRecord(r);
  CheckAccounting(*t, 0, nullptr);
  // Every block is free again: the next value takes them.
  ASSERT_EQ(Append(*t, {"b", 2, 0, std::string(5000, 'n')}, &id), 0);
  EXPECT_EQ((t->BlobFile().GetFileSize() - Dbblob::BlobHeaderSize) / t->BlobFile().GetBlockSize(), blocks);
  Check(*t, {{id, {"b", 2, 0, std::string(5000, 'n')}}}, "after reuse");
}

// In shared use every change is on disk when the call returns: a second
// handle sees it; a modification without key changes leaves the index file
// alone.
TEST_F(UpdateTest, SharedUseWritesThrough) {
  TTableShape shape = ModelShape();
  Create("t", shape);
  auto a = OpenModel("t", false);
  auto b = OpenModel("t", false);
  TModel m;
  std::int32_t id = 0;
  ASSERT_EQ(Append(*a, {"x", 1, 1, "note x"}, &id), 0);
  m[id] = {"x", 1, 1, "note x"};
  Check(*b, m, "second handle after append");
  const auto idxBefore = ReadBytes("t.idx");
  ASSERT_TRUE(GoTo(*a, id));
  auto buf = NewBuffer(*a);
  ASSERT_EQ(a->GetCurrentRecord(buf.data()), 0);
  SetNote(*a, buf.data(), "a longer note for x");
  a->ModifyRecord(buf.data(), false, true);
  a->FreeBlobs();
  m[id].note = "a longer note for x";
  EXPECT_EQ(ReadBytes("t.idx"), idxBefore);  // no key changed
  Check(*b, m, "second handle after modify");
  ASSERT_TRUE(GoTo(*b, id));
  b->DeleteRecord(true);
  m.clear();
  Check(*a, m, "first handle after the second's delete");
}

// ---- failures after the first change ----------------------------------------------------

// A disk that runs full: every write past a size limit fails, as it would
// when a file cannot grow.  Whatever the operation had changed, in the
// caches and on disk, is put back.  The limits lie a little above the
// largest file, so the write-through fails at different stages (new slot,
// new pages, new blocks).
class UpdateFailureTest : public UpdateTest, public ::testing::WithParamInterface<bool> {};

// Shared: the write-through fails.  Exclusive: nothing is written through;
// writes happen when a full cache writes back to make room, in the middle of
// an operation, and a long run of appends with large notes fills the caches.
TEST_P(UpdateFailureTest, AFailedWriteLeavesTheTableAsItWas) {
  const bool exclusive = GetParam();
  TTableShape shape = ModelShape();
  Create("t", shape);
  auto t = OpenModel("t", exclusive);
  TModel m;
  std::mt19937 rng(7);
  int failures = 0;
  const int steps = exclusive ? 400 : 60;
  for (int i = 1; i <= steps; ++i) {
    const std::int64_t dat = FileSize("t.dat"), idx = FileSize("t.idx"), blb = FileSize("t.blb");
    const std::int64_t low = std::max({dat, idx, blb}), high = low + 6000;
    const std::int64_t limit = low + static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(high - low));
    TRow row{"r" + std::to_string(i), i, static_cast<std::int16_t>(i % 3), std::string(rng() % 3000, 'a' + i % 26)};
    const int op = m.size() < 3 || (exclusive && rng() % 2) ? 0 : static_cast<int>(rng() % 3);
    std::int32_t target = 0;
    if (op != 0) {
      auto it = m.begin();
      std::advance(it, rng() % m.size());
      target = it->first;
      ASSERT_TRUE(GoTo(*t, target));
    }
    TErrorCode e = 0;
    std::int32_t id = 0;
    {
      TFileSizeLimit fsize(limit);
      if (op == 0) {
        e = Append(*t, row, &id);
      } else if (op == 1) {
        auto b = NewBuffer(*t);
        ASSERT_EQ(t->GetCurrentRecord(b.data()), 0);
        Fill(*t, b.data(), row);
        SetNote(*t, b.data(), row.note);
        e = ErrorOf([&] { t->ModifyRecord(b.data(), false, true); });
        t->FreeBlobs();
      } else {
        e = ErrorOf([&] { t->DeleteRecord(true); });
      }
    }
    if (e == 0) {
      if (op == 0) m[id] = row;
      if (op == 1) m[target] = row;
      if (op == 2) m.erase(target);
    } else {
      EXPECT_EQ(e, VE_WRITEERR) << "step " << i;
      ++failures;
    }
    if (!exclusive || e != 0 || i % 20 == 0)
      Check(*t, m, "step " + std::to_string(i) + " op " + std::to_string(op) + (e ? " failed" : ""));
    if (HasFailure()) break;
  }
  EXPECT_GT(failures, exclusive ? 0 : 5);
  t->Close();
  t->Open();
  Check(*t, m, "reopened");
}

INSTANTIATE_TEST_SUITE_P(Modes, UpdateFailureTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Exclusive" : "Shared"); });

// ---- the randomized model test -----------------------------------------------------------

enum class TMode { Exclusive, Shared, SharedCommit, SharedRollback, ExclusiveCommit, ExclusiveRollback };

struct TRandomCase {
  TMode mode;
  const char* name;
};

class UpdateModelTest : public UpdateTest, public ::testing::WithParamInterface<TRandomCase> {};

TEST_P(UpdateModelTest, RandomOperationsAgreeWithTheModel) {
  const TRandomCase c = GetParam();
  const bool exclusive = c.mode == TMode::Exclusive || c.mode == TMode::ExclusiveCommit ||
                         c.mode == TMode::ExclusiveRollback;
  const bool transactions = c.mode != TMode::Exclusive && c.mode != TMode::Shared;
  const bool rollback = c.mode == TMode::SharedRollback || c.mode == TMode::ExclusiveRollback;
  const int steps = LongTests() ? 5000 : 300;
  const std::uint32_t seeds[] = {1, 2};
  for (const std::uint32_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (" + c.name + ")");
    TTableShape shape = ModelShape();
    const std::string name = "m" + std::to_string(seed);
    Create(name, shape);
    auto t = OpenModel(name, exclusive);
    std::mt19937 rng(seed);
    TModel m, committed;
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    auto randomRow = [&] {
      TRow r;
      // Long names make big keys: pages split and merge within a few dozen
      // records.
      r.name = std::string(static_cast<std::size_t>(pick(60)), 'k') + std::to_string(pick(500));
      r.code = pick(600);
      r.group = static_cast<std::int16_t>(pick(4));
      if (pick(3) != 0) r.note = std::string(static_cast<std::size_t>(pick(1500)), static_cast<char>('a' + pick(26)));
      return r;
    };
    auto violates = [&](const TRow& r, std::int32_t self) {
      for (const auto& [id, other] : m)
        if (id != self && (other.name == r.name || other.code == r.code)) return true;
      return false;
    };
    bool inTransaction = false;
    int opsInTransaction = 0;
    for (int step = 1; step <= steps; ++step) {
      const std::string where = "step " + std::to_string(step);
      if (transactions && !inTransaction && pick(4) == 0) {
        t->StartTransaction();
        inTransaction = true;
        opsInTransaction = 0;
        committed = m;
      }
      const int op = m.empty() ? 0 : pick(20);
      if (op < 10) {  // append
        const TRow r = randomRow();
        std::int32_t id = 0;
        const TErrorCode e = Append(*t, r, &id);
        const bool bad = violates(r, 0);
        ASSERT_EQ(e, bad ? VE_KEYVIOL : 0) << where;
        if (!bad) {
          m[id] = r;
          EXPECT_EQ(TDataFile::GetRecordID(t->GetCurrentRecordBuffer()), id) << where;
        }
      } else if (op < 15) {  // modify the record at a random position of a random index
        t->SetKeyIndex(static_cast<std::uint8_t>(pick(4)));
        t->SetToRecordNumber(1 + pick(static_cast<int>(m.size())));
        auto b = NewBuffer(*t);
        ASSERT_EQ(t->GetCurrentRecord(b.data()), 0) << where;
        const std::int32_t id = TDataFile::GetRecordID(b.data());
        ASSERT_TRUE(m.count(id)) << where;
        TRow r = m[id];
        const TRow fresh = randomRow();
        if (pick(2)) r.name = fresh.name;
        if (pick(2)) r.code = fresh.code;
        if (pick(2)) r.group = fresh.group;
        Fill(*t, b.data(), r);
        if (pick(2)) {
          r.note = fresh.note;
          SetNote(*t, b.data(), r.note);
        }
        const bool bad = violates(r, id);
        const TErrorCode e = ErrorOf([&] { t->ModifyRecord(b.data(), false, true); });
        t->FreeBlobs();
        ASSERT_EQ(e, bad ? VE_KEYVIOL : 0) << where;
        if (!bad) m[id] = r;
        EXPECT_EQ(TDataFile::GetRecordID(t->GetCurrentRecordBuffer()), id) << where;
      } else if (op < 18) {  // delete
        t->SetKeyIndex(static_cast<std::uint8_t>(pick(4)));
        t->SetToRecordNumber(1 + pick(static_cast<int>(m.size())));
        const std::int32_t id = TDataFile::GetRecordID(t->GetCurrentRecordBuffer());
        t->DeleteRecord(true);
        m.erase(id);
      } else {  // moves only
        t->SetKeyIndex(static_cast<std::uint8_t>(pick(4)));
        t->SetToBegin();
        std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
        for (int k = pick(5); k > 0 && t->GetNextRecord(b.data()) == 0;) --k;
      }
      if (inTransaction && ++opsInTransaction >= 1 + pick(12)) {
        if (rollback && pick(2) == 0) {
          t->RollbackTransaction();
          m = committed;
        } else {
          t->CommitTransaction();
        }
        inTransaction = false;
      }
      if (step % (LongTests() ? 50 : 10) == 0 || step == steps) Check(*t, m, where);
      if (HasFatalFailure() || HasFailure()) break;
    }
    if (inTransaction) t->CommitTransaction();
    if (std::getenv("QUILL_UPDATE_STATS"))
      std::printf("seed %u: %zu records, %d slots\n", seed, m.size(), t->GetPhysicalRecordsUsed());
    Check(*t, m, "end");
    t->Close();
    t = OpenModel(name, exclusive);
    Check(*t, m, "reopened");
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, UpdateModelTest,
                         ::testing::Values(TRandomCase{TMode::Exclusive, "Exclusive"},
                                           TRandomCase{TMode::Shared, "Shared"},
                                           TRandomCase{TMode::SharedCommit, "SharedCommit"},
                                           TRandomCase{TMode::SharedRollback, "SharedRollback"},
                                           TRandomCase{TMode::ExclusiveCommit, "ExclusiveCommit"},
                                           TRandomCase{TMode::ExclusiveRollback, "ExclusiveRollback"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dftest

namespace dftest {
namespace {

// ---- transactions ----------------------------------------------------------------------

TEST_F(UpdateTest, RollbackRestoresTheTableAndCommitKeepsIt) {
  TTableShape shape = ModelShape();
  Create("t", shape);
  auto t = OpenModel("t", false);
  TModel m;
  for (int i = 1; i <= 3; ++i) {
    std::int32_t id = 0;
    ASSERT_EQ(Append(*t, {"base" + std::to_string(i), i, 0, "b"}, &id), 0);
    m[id] = {"base" + std::to_string(i), i, 0, "b"};
  }
  ASSERT_TRUE(GoTo(*t, 2));
  const TDataHeaderData before = t->Header();
  const auto datBefore = ReadBytes("t.dat"), idxBefore = ReadBytes("t.idx"), blbBefore = ReadBytes("t.blb");

  // Start and commit without a change: nothing written, no lock taken.
  t->StartTransaction();
  EXPECT_TRUE(t->GetTransactionStarted());
  EXPECT_FALSE(t->GetTransactionLocked());
  t->CommitTransaction();
  EXPECT_FALSE(t->GetTransactionStarted());
  EXPECT_FALSE(t->GetDataWriteLocked());
  EXPECT_EQ(ReadBytes("t.dat"), datBefore);
  EXPECT_EQ(ReadBytes("t.idx"), idxBefore);

  // Three appends, a change and a deletion, rolled back: nothing reached
  // the files, and the table is as it was.
  t->StartTransaction();
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(Append(*t, {"tx" + std::to_string(i), 100 + i, 1, std::string(900, 't')}), 0);
  EXPECT_TRUE(t->GetTransactionLocked());
  EXPECT_TRUE(t->GetTransactionModified());
  ASSERT_TRUE(GoTo(*t, 1));
  t->DeleteRecord(true);
  EXPECT_EQ(ReadBytes("t.dat"), datBefore);
  EXPECT_EQ(ReadBytes("t.idx"), idxBefore);
  EXPECT_EQ(ReadBytes("t.blb"), blbBefore);
  ASSERT_TRUE(GoTo(*t, 2));
  t->RollbackTransaction();
  EXPECT_FALSE(t->GetTransactionLocked());
  EXPECT_EQ(t->Header().NextPhysicalRecord, before.NextPhysicalRecord);
  EXPECT_EQ(t->Header().LastRecordID, before.LastRecordID);
  EXPECT_EQ(TDataFile::GetRecordID(t->GetCurrentRecordBuffer()), 2);  // back where it stood
  Check(*t, m, "rolled back");

  // The same committed: everything is there, also for a new handle.
  t->StartTransaction();
  for (int i = 1; i <= 3; ++i) {
    std::int32_t id = 0;
    const TRow row{"tx" + std::to_string(i), 100 + i, 1, std::string(900, 't')};
    ASSERT_EQ(Append(*t, row, &id), 0);
    m[id] = row;
  }
  t->CommitTransaction();
  EXPECT_FALSE(t->GetTransactionLocked());
  auto other = OpenModel("t", false);
  EXPECT_FALSE(other->GetReadLocked()) << "after open";
  Check(*other, m, "committed, second handle");
  EXPECT_FALSE(other->GetReadLocked());
  EXPECT_FALSE(other->IndexFile().ReadLocked());

  // Closing inside a transaction discards its changes.
  t->StartTransaction();
  ASSERT_EQ(Append(*t, {"lost", 999, 0, "lost"}), 0);
  t->Close();
  t->Open();
  Check(*t, m, "closed inside a transaction");
}

// A transaction holds the record locks it takes until it ends, and keeps
// every change away from the table's files: the caches write back into the
// journal (its memory within the budget, the journal file beyond it), so
// the record cache keeps its size, and another user sees nothing of it.
TEST_F(UpdateTest, TransactionKeepsItsChangesInTheJournalAndItsLocksUntilItEnds) {
  TTableShape shape = ModelShape(false);
  Create("t", shape);
  auto t = OpenModel("t", false);
  auto other = OpenModel("t", false);
  const std::int32_t capacity = t->GetRecordBufferCapacity();
  t->SetJournalMemoryBudget(4096);
  t->StartTransaction();
  TModel m;
  for (int i = 1; i <= capacity + 10; ++i) {
    std::int32_t id = 0;
    ASSERT_EQ(Append(*t, {"r" + std::to_string(i), i, 0, ""}, &id, false), 0);
    m[id] = {"r" + std::to_string(i), i, 0, ""};
  }
  EXPECT_EQ(t->GetRecordBufferCapacity(), capacity);
  ASSERT_NE(t->Journal(), nullptr);
  EXPECT_LE(t->Journal()->MemoryInUse(), 4096 + 4096);  // at most one write beyond the budget
  EXPECT_GT(t->Journal()->FramesWritten(), 0);
  // New slots take no record lock (nobody else sees them before the
  // commit); a record the transaction modifies keeps its lock to the end.
  EXPECT_TRUE(t->RecordWriteLocks().empty());
  ASSERT_TRUE(GoTo(*t, 5));
  auto b = NewBuffer(*t);
  ASSERT_EQ(t->GetCurrentRecord(b.data(), true), 0);
  Fill(*t, b.data(), {"five", 5, 1, ""});
  t->ModifyRecord(b.data(), true, false);
  m[5] = {"five", 5, 1, ""};
  EXPECT_EQ(t->RecordWriteLocks(), std::vector<std::int32_t>{5});
  EXPECT_EQ(FileSize("t.dat"), static_cast<std::uintmax_t>(DataHeaderSize + 4 * FieldDefinitionSize));
  // The other handle can neither change the table nor see the changes.
  other->SetEngineLockRetry(2, 1);
  EXPECT_EQ(Append(*other, {"other", -5 + 10000, 0, ""}, nullptr, false), VE_LOCKFAILURE);
  Check(*other, {}, "during the transaction", false);
  t->CommitTransaction();
  EXPECT_TRUE(t->RecordWriteLocks().empty());
  EXPECT_EQ(t->GetRecordBufferCapacity(), capacity);  // trimmed back after writing
  Check(*other, m, "after commit", false);
}

// A transaction that reads a table several times the record cache's size
// and changes every third record on the way: the records it only read are
// recycled (the cache grows for the changed ones alone), every change
// survives the commit, and the same work rolled back leaves the table as it
// was.  Records that hold changes are passed by the recycling search once
// and then skipped; this walks that path with deletions in between too.
TEST_F(UpdateTest, ATransactionRecyclesTheRecordsItOnlyReadBesideManyChanged) {
  TTableShape shape = ModelShape(false);
  Create("t", shape);
  auto t = OpenModel("t", false);
  const std::int32_t capacity = t->GetRecordBufferCapacity();
  const std::int32_t count = capacity * 4;
  TModel m;
  t->StartTransaction();
  for (std::int32_t i = 1; i <= count; ++i) {
    std::int32_t id = 0;
    ASSERT_EQ(Append(*t, {"r" + std::to_string(i), i, 0, ""}, &id, false), 0);
    m[id] = {"r" + std::to_string(i), i, 0, ""};
  }
  t->CommitTransaction();
  ASSERT_EQ(t->GetRecordBufferCapacity(), capacity);

  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    TModel changed = m;
    t->StartTransaction();
    std::int32_t changes = 0;
    for (std::int32_t id = 1; id <= count; ++id) {
      ASSERT_TRUE(GoTo(*t, id));
      if (id % 3 != 0) continue;
      ++changes;
      if (id % 15 == 0) {
        t->DeleteRecord(false);
        changed.erase(id);
        continue;
      }
      const TRow row{"changed " + std::to_string(id), count + id, 7, ""};
      auto b = NewBuffer(*t);
      ASSERT_EQ(t->GetCurrentRecord(b.data()), 0);
      Fill(*t, b.data(), row);
      ASSERT_EQ(ErrorOf([&] { t->ModifyRecord(b.data(), false, false); }), 0);
      changed[id] = row;
    }
    EXPECT_LE(t->GetRecordBufferCapacity(), capacity + 1024 * ((changes + 1023) / 1024));
    EXPECT_LE(t->GetRecordBufferCount(), t->GetRecordBufferCapacity());
    if (commit) {
      t->CommitTransaction();
      m = changed;
      EXPECT_EQ(t->GetRecordBufferCapacity(), capacity);
    } else {
      t->RollbackTransaction();
    }
    Check(*t, m, "same handle", false);
    auto other = OpenModel("t", false);
    Check(*other, m, "second handle", false);
  }
}

// The record lock an edit takes goes with the modification when asked to;
// inside a transaction it stays until the transaction ends.
TEST_F(UpdateTest, AModificationReleasesTheEditLockWhenAsked) {
  TTableShape shape = ModelShape(false);
  Create("t", shape);
  auto a = OpenModel("t", false);
  auto b = OpenModel("t", false);
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(Append(*a, {"r" + std::to_string(i), i, 0, ""}, nullptr, false), 0);
  auto buf = NewBuffer(*a);
  for (const bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "in a transaction" : "alone");
    if (transaction) a->StartTransaction();
    ASSERT_TRUE(GoTo(*a, 1));
    ASSERT_EQ(a->GetCurrentRecord(buf.data(), true), 0);  // the edit begins
    b->Refresh();
    ASSERT_TRUE(GoTo(*b, 1));
    EXPECT_TRUE(b->RecordIsLocked());
    Fill(*a, buf.data(), {transaction ? "t" : "x", 1, 5, ""});
    a->ModifyRecord(buf.data(), true, true);
    EXPECT_EQ(b->RecordIsLocked(), transaction);
    if (transaction) a->CommitTransaction();
    EXPECT_FALSE(b->RecordIsLocked());
    // A modification that keeps the lock leaves it to the caller.
    ASSERT_EQ(a->GetCurrentRecord(buf.data(), true), 0);
    a->ModifyRecord(buf.data(), false, true);
    EXPECT_TRUE(b->RecordIsLocked());
    a->UserWriteUnlockRecord(0);
    EXPECT_FALSE(b->RecordIsLocked());
  }
  Check(*b, {{1, {"t", 1, 5, ""}}, {2, {"r2", 2, 0, ""}}}, "second handle", false);
}

// Two processes: the child starts a transaction and changes the table; the
// parent is refused write access until the child commits, then sees every
// committed change and none of a rolled-back one.
TEST_F(UpdateTest, AnotherProcessWaitsForTheTransaction) {
  TTableShape shape = ModelShape();
  Create("t", shape);
  {
    auto t = OpenModel("t", true);
    ASSERT_EQ(Append(*t, {"seed", 1, 0, "seed note"}), 0);
  }
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  auto send = [](int fd, char c) { return write(fd, &c, 1) == 1; };
  auto receive = [](int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : '\0';
  };
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: no test assertions here; failures are reported through the pipe
    // and the exit status.
    int status = 1;
    try {
      auto t = std::make_unique<TDataFile>();
      t->SetFileName(Path("t"));
      t->Open();
      t->StartTransaction();
      for (int i = 2; i <= 4; ++i)
        if (Append(*t, {"child" + std::to_string(i), i, 0, "child note"}) != 0) throw 1;
      send(toParent[1], 'a');  // appended, not committed
      if (receive(toChild[0]) != 'c') throw 2;
      t->CommitTransaction();
      send(toParent[1], 'c');
      if (receive(toChild[0]) != 'r') throw 3;
      t->StartTransaction();
      if (Append(*t, {"rolled back", 99, 0, "gone"}) != 0) throw 4;
      if (!GoTo(*t, 1)) throw 5;
      t->DeleteRecord(true);
      t->RollbackTransaction();
      send(toParent[1], 'r');
      t->Close();
      status = 0;
    } catch (...) {
      send(toParent[1], 'x');
    }
    _exit(status);
  }
  auto t = OpenModel("t", false);
  t->SetEngineLockRetry(3, 1);
  ASSERT_EQ(receive(toParent[0]), 'a');
  TModel m{{1, {"seed", 1, 0, "seed note"}}};
  Check(*t, m, "during the child's transaction");
  EXPECT_EQ(Append(*t, {"parent", 50, 0, ""}), VE_LOCKFAILURE);
  ASSERT_TRUE(send(toChild[1], 'c'));
  ASSERT_EQ(receive(toParent[0]), 'c');
  for (int i = 2; i <= 4; ++i) m[i] = {"child" + std::to_string(i), i, 0, "child note"};
  Check(*t, m, "after the child's commit");
  ASSERT_TRUE(send(toChild[1], 'r'));
  ASSERT_EQ(receive(toParent[0]), 'r');
  Check(*t, m, "after the child's rollback");
  std::int32_t id = 0;
  ASSERT_EQ(Append(*t, {"parent", 50, 0, "mine"}, &id), 0);
  EXPECT_EQ(id, 5);  // the rolled-back append's ID was never handed out
  m[id] = {"parent", 50, 0, "mine"};
  Check(*t, m, "parent's own append");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}


// A writer dies at each of its file changes in turn while it commits a
// transaction that changes every record (names, codes and notes).  A
// reader that has the table open all along, and a handle opened after the
// death, see either the table before the transaction or after it, never a
// mix: a commit cut before its journal was complete leaves nothing (the
// writer's small memory budget sends frames to the journal file early), and
// one cut after it is replayed by whoever next opens or locks the table.
TEST_F(UpdateTest, AReaderOpenAcrossAWritersDeathSeesTheOldStateOrTheNewNeverAMix) {
  TTableShape shape = ModelShape();
  Create("t", shape);
  TModel current;
  {
    auto w = OpenModel("t", false);
    for (int i = 1; i <= 6; ++i) {
      std::int32_t id = 0;
      const TRow row{"r" + std::to_string(i), i, static_cast<std::int16_t>(i % 2), std::string(300 * i, 'a')};
      ASSERT_EQ(Append(*w, row, &id), 0);
      current[id] = row;
    }
  }
  auto reader = OpenModel("t", false);
  Check(*reader, current, "before");
  // Dies after the k-th change (write or cut) the engine makes to any file.
  struct TDie : Dbbase::TFileChangeObserver {
    int k = 0, count = 0;
    void OnWrite(int, std::int64_t, const void*, std::int64_t) override {
      if (++count == k) ::_exit(99);
    }
    void OnResize(int fd, std::int64_t) override { OnWrite(fd, 0, nullptr, 0); }
    void OnSync(int) override {}
  };
  int kept = 0, dropped = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("writer killed after change " + std::to_string(k));
    ASSERT_LT(k, 200) << "the commit never ran through";
    TModel next = current;
    for (auto& [id, row] : next) {
      row.name += "+";
      row.code += 1000;
      row.note = std::string(row.note.size() % 700 + 100 * (k % 5), static_cast<char>('b' + k % 20));
    }
    const int rc = testsupport::RunInChild([&] {
      auto w = OpenModel("t", false);
      w->SetJournalMemoryBudget(2048);  // frames reach the journal file before the commit
      TDie die;
      die.k = k;
      Dbbase::SetFileChangeObserver(&die);
      w->StartTransaction();
      for (const auto& [id, row] : next) {
        if (!GoTo(*w, id)) return 2;
        auto b = NewBuffer(*w);
        if (w->GetCurrentRecord(b.data(), true) != 0) return 3;
        Fill(*w, b.data(), row);
        SetNote(*w, b.data(), row.note);
        w->ModifyRecord(b.data(), true, false);
        w->FreeBlobs();
      }
      w->CommitTransaction();
      Dbbase::SetFileChangeObserver(nullptr);
      return 0;
    });
    ASSERT_TRUE(rc == 0 || rc == 99) << "the writer failed: " << rc;
    // What a handle sees, checked whole against one state or the other.
    const auto seen = [&](TDataFile& t, const char* who) {
      t.Refresh();
      std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
      t.SetKeyIndex(kPrimary);
      t.SetToBegin();
      EXPECT_EQ(t.GetNextRecord(b.data()), 0);
      const bool isNew = RowOf(t, b.data()).name == next.begin()->second.name;
      Check(t, isNew ? next : current, std::string(who) + (isNew ? ", the new state" : ", the old state"));
      return isNew;
    };
    const bool readerNew = seen(*reader, "the reader");
    // A handle opened now replays a committed journal whose applying had
    // not begun (the reader, seeing no counter move, went on with the old
    // state); after that the reader sees what it sees.
    auto fresh = OpenModel("t", false);
    const bool freshNew = seen(*fresh, "a handle opened after the death");
    EXPECT_TRUE(freshNew || !readerNew) << "the new state went away again";
    EXPECT_EQ(seen(*reader, "the reader again"), freshNew);
    if (rc == 0) {
      EXPECT_TRUE(freshNew) << "a commit that ran through";
      break;
    }
    (freshNew ? kept : dropped)++;
    current = freshNew ? next : current;
  }
  EXPECT_GT(kept, 0) << "no death while applying";
  EXPECT_GT(dropped, 0) << "no death before the commit";
}

}  // namespace
}  // namespace dftest
