// Tree shape, the page cache, navigation corners, filter mode, physical
// order and the restart protocol.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <cstdlib>
#include <vector>

#include "engine/base/cipher.h"
#include "engine/base/endian.h"
#include "index_fixture.h"

using namespace Dbindx;
using namespace Dbbase;
using indextest::ErrorOf;

namespace {

// A 9-byte key: indicator and a big-endian value.
std::array<std::uint8_t, 9> K(std::uint64_t v) {
  std::array<std::uint8_t, 9> k{};
  k[0] = 1;
  for (int j = 0; j < 8; ++j) k[1 + j] = static_cast<std::uint8_t>(v >> (56 - 8 * j));
  return k;
}

class TRestartOwner : public indextest::TFakeOwner {
 public:
  bool ReadLockDetectChanges() override {
    ++checks;
    if (changes > 0) {
      --changes;
      return true;
    }
    return false;
  }
  int changes = 0;
  int checks = 0;
};

class TreeTest : public indextest::IndexTest {
 protected:
  // The file goes before the session that holds its in-memory storage.
  void TearDown() override {
    file.reset();
    IndexTest::TearDown();
  }
  void Make(TIndexCompression compression = icNone, std::uint16_t keySize = 9) {
    file = std::make_unique<TIndexFile>(&owner);
    file->SetFileName(Path("t"));
    file->SetExclusive(true);
    file->CreateFile();
    TKeyDefinition d;
    d.KeySize = keySize;
    d.KeyUnique = true;
    d.KeyFieldCount = 1;
    d.KeyFields[0] = 1;
    d.KeyCompression = compression;
    file->AddPrimaryKey(d);
  }
  void Add(std::uint64_t v, std::int32_t record) {
    auto k = K(v);
    file->AddIndexKey(k.data(), record);
    file->IncHeaderRecordCount();
  }
  TPage* Page(std::int32_t offset) {
    TPage* p = file->GetPage(offset);
    file->PutPage(p);
    return p;
  }
  void Reopen(bool exclusive = true) {
    file->FlushPageBuffers();
    file->WriteHeader();
    file->CloseFile();
    file->SetExclusive(exclusive);
    file->OpenFile();
  }

  TRestartOwner owner;
  std::unique_ptr<TIndexFile> file;
};

TEST_F(TreeTest, RootLeafSplitsIntoTwoLeavesUnderANewRoot) {
  Make();
  Add(10, 1);
  TPage* root = Page(file->GetRootPtr());
  EXPECT_EQ(root->PageType(), ptRootLeaf);
  const int maximum = 4083 / (9 + 6);
  for (int i = 2; i <= maximum; ++i) Add(10 * i, i);
  EXPECT_EQ(Page(file->GetRootPtr())->PageType(), ptRootLeaf);
  Add(10 * (maximum + 1), maximum + 1);
  root = Page(file->GetRootPtr());
  ASSERT_EQ(root->PageType(), ptRoot);
  ASSERT_EQ(root->NumberOfKeyEntries(), 2);
  std::int32_t left = root->Value(1), right = root->Value(2);
  std::int32_t leftCount = root->LowerCount(1), rightCount = root->LowerCount(2);
  EXPECT_EQ(leftCount + rightCount, maximum + 1);
  EXPECT_EQ(rightCount, (maximum + 1) / 2);
  auto first = K(10), rightFirst = K(10 * (leftCount + 1));
  EXPECT_EQ(std::memcmp(root->Key(1), first.data(), 9), 0);
  EXPECT_EQ(std::memcmp(root->Key(2), rightFirst.data(), 9), 0);
  TPage* l = Page(left);
  EXPECT_EQ(l->PageType(), ptLeaf);
  EXPECT_EQ(l->RightPageOffset(), right);
  TPage* r = Page(right);
  EXPECT_EQ(r->PageType(), ptLeaf);
  EXPECT_EQ(r->LeftPageOffset(), left);
  EXPECT_EQ(file->VerifyIndex(), maximum + 1);
}

TEST_F(TreeTest, SmallestKeyLowersTheSeparatorsUpToTheRoot) {
  Make();
  for (int i = 1; i <= 20000; ++i) Add(100 + i, i);
  TPage* root = Page(file->GetRootPtr());
  ASSERT_EQ(root->PageType(), ptRoot);
  Add(5, 30000);
  auto k = K(5);
  // Every first entry from the root down carries the new key.
  for (std::int32_t offset = file->GetRootPtr(); offset;) {
    TPage* p = Page(offset);
    EXPECT_EQ(std::memcmp(p->Key(1), k.data(), 9), 0);
    offset = p->IsLeaf() ? 0 : p->Value(1);
  }
  EXPECT_EQ(file->VerifyIndex(), 20001);
  file->UpdateRange();
  file->GotoFirstRecord();
  EXPECT_EQ(file->GetRecordNumber(), 30000);
  file->GotoSequenceNumber(20001);
  EXPECT_EQ(file->GetRecordNumber(), 20000);
  EXPECT_EQ(file->GetSequenceNumber(), 20001);
}

TEST_F(TreeTest, CompressedLeavesGoOnlyWhenEmpty) {
  Make(icFull, 30);
  std::vector<std::array<std::uint8_t, 30>> keys;
  for (int i = 0; i < 3000; ++i) {
    std::array<std::uint8_t, 30> k{};
    k[0] = 1;
    std::snprintf(reinterpret_cast<char*>(k.data() + 1), 20, "key%06d", i);
    keys.push_back(k);
    file->AddIndexKey(k.data(), i + 1);
  }
  std::vector<std::int32_t> tree;
  ASSERT_EQ(file->VerifyIndex(&tree), 3000);
  const std::size_t pages = tree.size();
  // Deleting all but the first key of every leaf merges nothing.
  std::vector<std::array<std::uint8_t, 30>> kept;
  for (std::int32_t offset : tree) {
    TPage* p = Page(offset);
    if (!p->IsLeaf()) continue;
    std::array<std::uint8_t, 30> k;
    std::memcpy(k.data(), p->Key(1), 30);
    kept.push_back(k);
  }
  ASSERT_GT(kept.size(), 3u);
  for (auto& k : keys)
    if (std::find(kept.begin(), kept.end(), k) == kept.end()) file->RemoveIndexKey(k.data());
  tree.clear();
  ASSERT_EQ(file->VerifyIndex(&tree), static_cast<std::int32_t>(kept.size()));
  EXPECT_EQ(tree.size(), pages);
  for (auto& k : kept) file->RemoveIndexKey(k.data());
  std::vector<std::int32_t> freeList;
  EXPECT_EQ(file->VerifyIndex(nullptr, &freeList), 0);
  EXPECT_EQ(file->GetRootPtr(), 0);
  EXPECT_EQ(freeList.size(), pages);
}

TEST_F(TreeTest, FlushWritesRunsOfAdjacentPagesInOneWrite) {
  Make();
  for (int i = 1; i <= 1000; ++i) Add(i, i);
  std::vector<std::int32_t> tree;
  file->VerifyIndex(&tree);
  ASSERT_GT(tree.size(), 3u);
  ASSERT_LE(tree.size(), 31u);
  const std::int32_t writes = file->GetIndexPageWrites();
  EXPECT_TRUE(file->FlushPageBuffers());
  // Pages were appended one after another: one run, one write.
  EXPECT_EQ(file->GetIndexPageWrites(), writes + 1);
  EXPECT_FALSE(file->FlushPageBuffers());
}

// A write-back that fails (here at the file size limit, as on a full disk)
// leaves the pages it did not store dirty, so the next one stores them; a
// page marked clean before its bytes were on disk would be lost with the
// cache.  The child writes; the parent drops its own cache unwritten and
// reads what reached the file.
TEST_F(TreeTest, FailedWriteBackKeepsPagesDirty) {
  Make();
  for (int i = 1; i <= 1000; ++i) Add(i, i);
  file->WriteHeader();
  const int rc = testsupport::RunInChild([&] {
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    rlimit low = old;
    low.rlim_cur = IndexHeaderSize;
    setrlimit(RLIMIT_FSIZE, &low);
    if (ErrorOf([&] { file->FlushPageBuffers(); }) != VE_WRITEERR) return 1;
    setrlimit(RLIMIT_FSIZE, &old);
    if (!file->FlushPageBuffers()) return 2;  // the pages of the failed write were dropped
    file->WriteHeader();
    return 0;
  });
  ASSERT_EQ(rc, 0) << "1: the write did not fail, 2: nothing left to write";
  file->CloseFile();
  file->OpenFile();
  EXPECT_EQ(file->VerifyIndex(), 1000);
}

TEST_F(TreeTest, FullCacheWritesOneDirtyPageOrGrowsInATransaction) {
  Make(icNone, 1000);  // three keys per leaf: many pages
  std::vector<std::uint8_t> key(1000, 0);
  key[0] = 1;
  const int keys = 4 * PageCacheCapacity;  // leaves well beyond the cache
  for (int i = 0; i < keys; ++i) {
    PutU32(key.data() + 1, static_cast<std::uint32_t>(i));
    file->AddIndexKey(key.data(), i + 1);
  }
  // The keys land all over the tree (the counter's low byte comes first):
  // the list grows while it reads again pages it gave up, no further.
  EXPECT_GE(file->CachedPageCount(), PageCacheCapacity);
  EXPECT_LE(file->CachedPageCount(), PageCacheCapacity + PageCacheGrowth);
  EXPECT_GT(file->GetIndexPageWrites(), 0);  // room was made one dirty page at a time
  EXPECT_EQ(file->VerifyIndex(), keys);

  file->FlushPageBuffers();
  owner.transaction = true;
  const std::int32_t writes = file->GetIndexPageWrites();
  for (int i = keys; i < 2 * keys; ++i) {
    PutU32(key.data() + 1, static_cast<std::uint32_t>(i));
    file->AddIndexKey(key.data(), i + 1);
  }
  EXPECT_EQ(file->GetIndexPageWrites(), writes);  // nothing written inside the transaction
  EXPECT_GT(file->CachedPageCount(), PageCacheCapacity);
  owner.transaction = false;
  file->FlushPageBuffers();
  file->AdjustPageBuffers();
  EXPECT_EQ(file->CachedPageCount(), PageCacheCapacity);
  EXPECT_EQ(file->VerifyIndex(), 2 * keys);
}

// Two busy indexes grow their lists from one allowance: together they
// hold at most PageCacheGrowth pages beyond their capacities, and adjusting
// the caches ends the growth.
TEST_F(TreeTest, ListsGrowTogetherByAtMostTheGrowthAllowance) {
  Make(icNone, 1000);  // three keys per leaf
  TKeyDefinition second = file->GetKeyDefinition(0);
  second.KeyName = "Second";
  second.KeyUnique = false;
  file->AddSecondaryKey(second);
  std::vector<std::uint8_t> key(1000, 0);
  key[0] = 1;
  for (int i = 0; i < 8 * PageCacheCapacity; ++i) {
    PutU32(key.data() + 1, static_cast<std::uint32_t>(i));  // low byte first: all over the tree
    for (std::uint8_t index : {0, 1}) {
      file->SetKeyIndex(index);
      file->AddIndexKey(key.data(), i + 1);
    }
  }
  int total = 0;
  for (std::uint8_t index : {0, 1}) {
    file->SetKeyIndex(index);
    EXPECT_GE(file->CachedPageCount(), PageCacheCapacity);
    total += file->CachedPageCount();
  }
  EXPECT_GT(total, 2 * PageCacheCapacity);
  EXPECT_LE(total, 2 * PageCacheCapacity + PageCacheGrowth);
  for (std::uint8_t index : {0, 1}) {
    file->SetKeyIndex(index);
    EXPECT_EQ(file->VerifyIndex(), 8 * PageCacheCapacity);
  }
  file->FlushPageBuffers();
  file->AdjustPageBuffers();
  for (std::uint8_t index : {0, 1}) {
    file->SetKeyIndex(index);
    EXPECT_EQ(file->CachedPageCount(), PageCacheCapacity);
  }
}

// The cache finds pages by offset in any order: once an index that fits
// in it has been read, finding every key again in random order reads no
// page.  A list that keeps reading pages it gave up shortly before grows,
// by up to PageCacheGrowth pages; one that only meets new pages (a walk in key
// order) does not.  An index larger than the limit keeps working at it.
// (Leaves filled in key order are half full: about 136 keys of 9 bytes.)
TEST_F(TreeTest, PagesAreFoundAgainInAnyOrder) {
  struct TCase {
    int keys;
    bool fits;   // after the first pass, the second reads nothing
    int grown;   // the list's size after the passes: at most this
  };
  for (const TCase c : {TCase{20000, true, PageCacheCapacity},
                        TCase{60 * PageCacheCapacity * 4, true, PageCacheCapacity + PageCacheGrowth},
                        TCase{60 * (PageCacheCapacity + PageCacheGrowth) * 3, false,
                              PageCacheCapacity + PageCacheGrowth}}) {
    SCOPED_TRACE(c.keys);
    Make(icNone, 9);
    for (int i = 1; i <= c.keys; ++i) Add(static_cast<std::uint64_t>(i) * 2, i);
    Reopen();
    // Every page of a walk in key order is new to the list.
    file->GotoFirstRecord();
    for (int i = 1; i < c.keys; ++i) file->SkipIndexKeys(1);
    ASSERT_EQ(file->GetRecordNumber(), c.keys);
    EXPECT_LE(file->CachedPageCount(), PageCacheCapacity);
    std::vector<int> order(static_cast<std::size_t>(c.keys));
    std::iota(order.begin(), order.end(), 1);
    std::shuffle(order.begin(), order.end(), std::mt19937(c.keys));
    std::int32_t reads = 0;
    for (int pass = 0; pass < 2; ++pass) {
      reads = file->GetIndexPageReads();
      for (int v : order) {
        auto k = K(static_cast<std::uint64_t>(v) * 2);
        ASSERT_TRUE(file->Find(k.data(), false)) << v;
        ASSERT_EQ(file->GetRecordNumber(), v);
      }
      EXPECT_LE(file->CachedPageCount(), c.grown);
    }
    if (c.grown > PageCacheCapacity) {
      EXPECT_GT(file->CachedPageCount(), PageCacheCapacity);
    }
    if (c.fits)
      EXPECT_EQ(file->GetIndexPageReads(), reads);
    else
      EXPECT_GT(file->GetIndexPageReads(), reads);
    EXPECT_EQ(file->VerifyIndex(), c.keys);
    file->CloseFile();
  }
}

TEST_F(TreeTest, EveryPagePinnedOutsideATransactionFails) {
  Make(icNone, 1000);
  std::vector<std::uint8_t> key(1000, 0);
  key[0] = 1;
  for (int i = 0; i < 3 * PageCacheCapacity; ++i) {
    PutU32(key.data() + 1, static_cast<std::uint32_t>(i));
    file->AddIndexKey(key.data(), i + 1);
  }
  file->FlushPageBuffers();
  std::vector<std::int32_t> tree;
  file->VerifyIndex(&tree);
  ASSERT_GT(tree.size(), static_cast<std::size_t>(PageCacheCapacity) + 1);
  // An empty list: none of the pages below was recently given up, which
  // would let the list grow instead of failing.
  Reopen();
  std::vector<TPage*> pinned;
  for (int i = 0; i < PageCacheCapacity; ++i) pinned.push_back(file->GetPage(tree[i]));
  EXPECT_EQ(ErrorOf([&] { file->GetPage(tree[PageCacheCapacity]); }), VE_INDEXCORRUPT);
  file->ReleasePageBuffers();
  EXPECT_NE(file->GetPage(tree[PageCacheCapacity]), nullptr);
  file->ReleasePageBuffers();
}

TEST_F(TreeTest, EncryptedPagesOnDisk) {
  owner.encrypted = true;
  Make();
  for (int i = 1; i <= 500; ++i) Add(i, i);
  Reopen();
  std::ifstream in(Path("t.idx"), std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::uint8_t> page(bytes.begin() + file->GetRootPtr(), bytes.begin() + file->GetRootPtr() + 4096);
  EXPECT_NE(page[0], ptRoot);
  DecryptContent(page.data(), 4096);
  EXPECT_EQ(page[0], ptRoot);
  EXPECT_EQ(file->VerifyIndex(), 500);
  file->GotoLastRecord();
  EXPECT_EQ(file->GetRecordNumber(), 500);
}

TEST_F(TreeTest, UpdateAndRemoveOfAMissingKeyFail) {
  Make();
  auto a = K(1), b = K(2);
  EXPECT_EQ(ErrorOf([&] { file->RemoveIndexKey(a.data()); }), VE_KEYNOTFOUND);
  EXPECT_EQ(GetErrorContext(2), "Primary");
  Add(1, 1);
  EXPECT_EQ(ErrorOf([&] { file->UpdateIndexKey(b.data(), a.data(), 2); }), VE_KEYNOTFOUND);
  EXPECT_EQ(ErrorOf([&] { file->CheckForKeyViolation(a.data()); }), VE_KEYVIOL);
  file->UpdateIndexKey(a.data(), b.data(), 1);
  EXPECT_FALSE(file->SearchIndexKeys(a.data()));
  EXPECT_TRUE(file->SearchIndexKeys(b.data()));
}

TEST_F(TreeTest, FindKeepBoundsAndEmptyRanges) {
  Make();
  for (int i = 1; i <= 100; ++i) Add(i * 2, i);
  file->UpdateRange();
  // Find without Nearest of a missing key leaves the position.
  file->GotoSequenceNumber(10);
  auto missing = K(7);
  EXPECT_FALSE(file->Find(missing.data(), false));
  EXPECT_EQ(file->GetSequenceNumber(), 10);
  // Nearest beyond the last key sets EOF.
  auto beyond = K(1000);
  EXPECT_FALSE(file->Find(beyond.data(), true));
  EXPECT_TRUE(file->GetEOF());
  EXPECT_EQ(file->GetRecordNumber(), 100);
  // KeepBounds: BOF stays only when the key reached is the first.
  file->GotoFirstRecord();
  file->SkipIndexKeys(-1);
  ASSERT_TRUE(file->GetBOF());
  auto first = K(2), fifth = K(10);
  EXPECT_TRUE(file->Find(first.data(), false, true));
  EXPECT_TRUE(file->GetBOF());
  EXPECT_EQ(file->GetRecordNumber(), 1);
  EXPECT_TRUE(file->Find(fifth.data(), false, true));
  EXPECT_FALSE(file->GetBOF());
  EXPECT_EQ(file->GetRecordNumber(), 5);
  // A range whose begin lies above its end holds nothing.
  auto lo = K(50), hi = K(40);
  file->SetBeginRange(lo.data());
  file->SetEndRange(hi.data());
  file->ActivateRange();
  file->UpdateRange();
  EXPECT_EQ(file->GetRecordCount(), 0);
  file->GotoFirstRecord();
  EXPECT_EQ(file->GetKeyEntryPtr(), nullptr);
  file->CancelRange();
  file->UpdateRange();
  EXPECT_EQ(file->GetRecordCount(), 100);
  // Out-of-range sequence numbers only set the flags.
  file->GotoSequenceNumber(3);
  file->GotoSequenceNumber(0);
  EXPECT_TRUE(file->GetBOF());
  file->GotoSequenceNumber(101);
  EXPECT_TRUE(file->GetEOF());
  EXPECT_EQ(file->GetRecordNumber(), 3);
}

TEST_F(TreeTest, ReadAheadCountsConsecutiveRecords) {
  Make();
  for (int i = 1; i <= 20; ++i) Add(i, i <= 10 ? i : 100 - i);
  file->UpdateRange();
  file->GotoFirstRecord();
  EXPECT_EQ(file->GetNumReadAheadRecords(50, true), 10);
  EXPECT_EQ(file->GetNumReadAheadRecords(4, true), 4);
  file->GotoSequenceNumber(11);  // records 89, 88, ... going forward
  EXPECT_EQ(file->GetNumReadAheadRecords(50, true), 1);
  file->GotoLastRecord();  // record 80, then 81 going backward
  EXPECT_EQ(file->GetNumReadAheadRecords(50, false), 1);
  file->GotoSequenceNumber(10);  // records 10, 9, ... 1 going backward
  EXPECT_EQ(file->GetNumReadAheadRecords(50, false), 10);
}

TEST_F(TreeTest, FilterModeSkipsHiddenRecords) {
  Make();
  owner.physicalRecords = 64;
  for (int i = 1; i <= 64; ++i) Add(i, i);
  file->UpdateRange();
  file->SetFilterMode(true);
  file->UpdateAllFilters();
  // The visible records stand in the live-record bitmap.
  file->LiveBitmap().ClearAll();
  for (int r : {5, 6, 20, 40}) file->LiveBitmap().TurnOn(r);
  file->RebuildFilterBitmap();
  EXPECT_EQ(file->GetRecordCount(), 4);
  file->GotoFirstRecord();
  EXPECT_EQ(file->GetRecordNumber(), 5);
  file->SkipIndexKeys(2);
  EXPECT_EQ(file->GetRecordNumber(), 20);
  EXPECT_EQ(file->GetSequenceNumber(), 20);  // sequence numbers count every key
  file->SkipIndexKeys(5);
  EXPECT_TRUE(file->GetEOF());
  EXPECT_EQ(file->GetRecordNumber(), 40);
  file->GotoLastRecord();
  EXPECT_EQ(file->GetRecordNumber(), 40);
  file->GotoSequenceNumber(7);  // hidden: forward to the next visible key
  EXPECT_EQ(file->GetRecordNumber(), 20);
  file->GotoSequenceNumber(50);  // nothing visible after it: backward, EOF
  EXPECT_EQ(file->GetRecordNumber(), 40);
  EXPECT_TRUE(file->GetEOF());
  auto hidden = K(7), visible = K(20);
  EXPECT_FALSE(file->Find(hidden.data(), false));
  EXPECT_TRUE(file->Find(visible.data(), false));
  EXPECT_FALSE(file->Find(hidden.data(), true));
  EXPECT_EQ(file->GetRecordNumber(), 20);
}

TEST_F(TreeTest, PhysicalOrderWalksTheFilterBitmap) {
  Make();
  owner.physicalRecords = 30;
  file->SetKeyIndex(NoKeyIndex);
  ASSERT_TRUE(file->PhysicalOrder());
  ASSERT_TRUE(file->FilterMode());
  file->UpdateAllFilters();
  file->LiveBitmap().ClearAll();
  for (int r : {3, 4, 5, 17, 30}) file->LiveBitmap().TurnOn(r);
  file->RebuildFilterBitmap();
  EXPECT_EQ(file->GetRecordCount(), 5);
  file->GotoFirstRecord();
  EXPECT_EQ(file->GetRecordNumber(), 3);
  EXPECT_EQ(file->GetSequenceNumber(), 1);
  EXPECT_EQ(file->GetNumReadAheadRecords(10, true), 3);
  file->SkipIndexKeys(3);
  EXPECT_EQ(file->GetRecordNumber(), 17);
  EXPECT_EQ(file->GetSequenceNumber(), 4);
  file->SkipIndexKeys(2);
  EXPECT_TRUE(file->GetEOF());
  EXPECT_EQ(file->GetRecordNumber(), 30);
  // The last record's sequence number is its rank among the set bits.
  file->GotoLastRecord();
  EXPECT_EQ(file->GetSequenceNumber(), 5);
  file->GotoRecordNumber(10);  // not set: the next set bit
  EXPECT_EQ(file->GetRecordNumber(), 17);
  EXPECT_EQ(file->GetSequenceNumber(), 4);
  file->GotoSequenceNumber(4);  // a physical record number here
  EXPECT_EQ(file->GetRecordNumber(), 4);
  EXPECT_EQ(file->GetSequenceNumber(), 2);
  auto k = K(1);
  EXPECT_FALSE(file->Find(k.data(), true));
  EXPECT_EQ(file->GetRecordNumber(), 4);
}

TEST_F(TreeTest, InMemoryIndexFile) {
  file = std::make_unique<TIndexFile>(&owner);
  file->SetInMemory(true);
  file->SetFileName("memtable");
  file->SetExclusive(true);
  file->CreateFile();
  TKeyDefinition d;
  d.KeySize = 9;
  d.KeyUnique = true;
  d.KeyFieldCount = 1;
  d.KeyFields[0] = 1;
  file->AddPrimaryKey(d);
  for (int i = 1; i <= 5000; ++i) Add(5001 - i, i);
  Reopen();
  EXPECT_EQ(file->VerifyIndex(), 5000);
  file->GotoFirstRecord();
  EXPECT_EQ(file->GetRecordNumber(), 5000);
  file->GotoLastRecord();
  EXPECT_EQ(file->GetRecordNumber(), 1);
  EXPECT_EQ(file->GetSequenceNumber(), 5000);
}

TEST_F(TreeTest, NavigationRestartsWhenAnotherProcessChangedTheTable) {
  Make();
  for (int i = 1; i <= 3000; ++i) Add(i, i);
  Reopen(false);
  file->ClearPageBuffers();
  owner.changes = 2;
  file->GotoLastRecord();
  EXPECT_EQ(file->GetRecordNumber(), 3000);
  EXPECT_EQ(owner.changes, 0);
  EXPECT_GE(owner.checks, 3);
}

}  // namespace

namespace {

int DamageRounds() {
  const char* v = std::getenv("QUILL_LONG_TESTS");
  return v && *v && std::string(v) != "0" ? 1000 : 40;
}

// Damaged pages give engine errors, never a crash or a hang.
TEST_F(TreeTest, DamagedPagesRaiseEngineErrors) {
  std::mt19937 rng(7);
  for (int round = 0; round < DamageRounds(); ++round) {
    Make(round % 2 ? icFull : icNone, 30);
    std::array<std::uint8_t, 30> key{};
    key[0] = 1;
    for (int i = 0; i < 2000; ++i) {
      std::snprintf(reinterpret_cast<char*>(key.data() + 1), 20, "k%07d", static_cast<int>(rng() % 100000));
      if (!file->SearchIndexKeys(key.data())) file->AddIndexKey(key.data(), i + 1);
    }
    file->SetHeaderRecordCount(2000);
    file->FlushPageBuffers();
    file->WriteHeader();
    file->CloseFile();
    {
      std::fstream io(Path("t.idx"), std::ios::in | std::ios::out | std::ios::binary);
      io.seekg(0, std::ios::end);
      std::int64_t size = io.tellg();
      for (int hits = 0; hits < 1 + round % 5; ++hits) {
        std::int64_t at = 4096 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(size - 4096));
        if (rng() % 2) at = at / 4096 * 4096 + rng() % 13;  // the page header
        io.seekp(at);
        io.put(static_cast<char>(rng()));
      }
    }
    try {
      file->OpenFile();
      file->UpdateRange();
      file->GotoFirstRecord();
      file->SkipIndexKeys(3000);
      file->GotoLastRecord();
      file->GotoSequenceNumber(1000);
      for (int i = 0; i < 200; ++i) {
        std::snprintf(reinterpret_cast<char*>(key.data() + 1), 20, "k%07d", static_cast<int>(rng() % 100000));
        file->Find(key.data(), true);
        if (file->SearchIndexKeys(key.data()))
          file->RemoveIndexKey(key.data());
        else
          file->AddIndexKey(key.data(), 5000 + i);
      }
      file->VerifyIndex();
    } catch (const EEngineError&) {
    }
    file->ReleasePageBuffers();
    file->CloseFile();
  }
}

}  // namespace
