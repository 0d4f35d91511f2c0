// Model-based randomized test of the index trees.
//
// Long random sequences of inserts, deletes, finds, skips, sequence jumps
// and ranges run against an index and against a plain sorted vector; every
// step compares the two.  After each sequence the tree's invariants are
// checked (VerifyIndex: order within and across pages, level links, subtree
// counts, page fill), every page of the file is either in the tree or on
// the free list, and the file reopened from disk gives the same keys.
//
// A short fixed-seed run is part of the normal suite.  QUILL_LONG_TESTS=1
// runs many more seeds and longer sequences; QUILL_INDEX_SEED=n replays one
// seed (printed with every failure).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/keyenc.h"
#include "index_fixture.h"

using namespace Dbindx;
using namespace Dbbase;
using indextest::ErrorOf;

namespace {

struct Config {
  TIndexCompression compression;
  int keySize;
  bool unique;  // primary index; otherwise a non-unique secondary with the record-ID suffix
  bool descending;
  int maxKeys;
  bool encrypted = false;
  bool transaction = false;
  bool language = false;  // one text field compared by the locale's collation
};

// Builds the parameterised test's name from the configuration, and RunSequence puts the same name
// into every failure trace. The names table is indexed by the compression value, and the optional
// suffixes appear only for flags that are set.
std::string ConfigName(const ::testing::TestParamInfo<Config>& info) {
  const Config& c = info.param;
  static const char* names[] = {"None", "Dup", "Trail", "Full"};
  return std::string(names[c.compression]) + "_K" + std::to_string(c.keySize) + (c.unique ? "_Unique" : "_Multi") +
         (c.descending ? "_Desc" : "_Asc") + (c.encrypted ? "_Enc" : "") + (c.transaction ? "_Txn" : "") + (c.language ? "_Lang" : "");
}

// Long runs are on when the variable is set, non-empty and not exactly "0".
bool LongTests() {
  const char* v = std::getenv("QUILL_LONG_TESTS");
  return v && *v && std::string(v) != "0";
}

// Keeps a sorted vector of keys beside the index, with a map from each key to its record number,
// so that every operation on the index can be checked against the model.
class TreeModel : public indextest::IndexTest, public ::testing::WithParamInterface<Config> {
 protected:
  using Key = std::string;

  void SetUp() override {
    IndexTest::SetUp();
  }
  // The file goes before the session that holds its in-memory storage.
  void TearDown() override {
    file.reset();
    IndexTest::TearDown();
  }

  // Index order of the model.
  bool Less(const Key& a, const Key& b) const {
    // With a language, the index's own CompareKeys decides the order. Otherwise memcmp runs over
    // the whole key, including the four suffix bytes written for non-unique keys, so equal bodies
    // are ordered by those bytes.
    if (cfg.language) return file->CompareKeys(B(a), B(b), cfg.keySize, cfg.descending) < 0;
    int r = std::memcmp(a.data(), b.data(), a.size());
    return cfg.descending ? r > 0 : r < 0;
  }
  const std::uint8_t* B(const Key& k) const { return reinterpret_cast<const std::uint8_t*>(k.data()); }
  // LowerBound gives the 0-based slot of the first model key not ordered before k. It is where an
  // insert goes and where a nearest Find must land.
  std::size_t LowerBound(const Key& k) const {
    return std::lower_bound(keys.begin(), keys.end(), k, [&](const Key& a, const Key& b) { return Less(a, b); }) -
           keys.begin();
  }
  std::size_t UpperBound(const Key& k) const {
    return std::upper_bound(keys.begin(), keys.end(), k, [&](const Key& a, const Key& b) { return Less(a, b); }) -
           keys.begin();
  }
  bool Contains(const Key& k) const {
    std::size_t i = LowerBound(k);
    return i < keys.size() && keys[i] == k;
  }

  Key RandomKey(std::int32_t recordId) {
    Key k(cfg.keySize, '\0');
    // A non-unique key keeps its last 4 bytes for the record ID, so keySize 9 gives a 5-byte body.
    int body = cfg.unique ? cfg.keySize : cfg.keySize - 4;
    int mode = rng() % 10;
    // A body of 4 bytes or fewer moves text-like modes to mode 7, which fills random bytes. Null
    // keys (mode 9) keep their share.
    if (body <= 4 && mode < 7) mode = 7;  // few distinct text-like values fit
    if (cfg.language) {
      // Letters of both cases: the collation orders them apart from bytes.
      k[0] = mode == 9 ? 0 : 1;
      int len = std::uniform_int_distribution<int>(0, std::min(body - 2, 8))(rng);
      for (int i = 0; i < len && k[0]; ++i) k[1 + i] = "abcABC"[rng() % 6];
    } else if (mode < 7) {
      // Text-like: a short value from a small alphabet, zeros after it.
      k[0] = 1;
      // At most body - 1 letters, so the letters always fit after the indicator byte.
      int len = std::uniform_int_distribution<int>(0, std::min(body - 1, 10))(rng);
      for (int i = 0; i < len; ++i) k[1 + i] = static_cast<char>('a' + rng() % 4);
    } else if (mode < 9) {
      for (int i = 0; i < body; ++i) k[i] = static_cast<char>(rng());
    } else {
      k[0] = 0;  // null
      // A null key may carry 0 to 2 in its second byte, which gives up to three distinct null keys
      // in a unique index.
      if (body > 1) k[1] = static_cast<char>(rng() % 3);
    }
    if (!cfg.unique) FlipLongintBits(recordId, reinterpret_cast<std::uint8_t*>(k.data()) + body);
    return k;
  }

  // For a non-unique configuration, field 2 becomes a 5-byte unique primary key, and the tested
  // index is the secondary "Multi" at key index 1.
  void OpenIndex(bool create) {
    file = std::make_unique<TIndexFile>(&owner);
    file->SetFileName(Path("tree"));
    file->SetExclusive(true);
    if (create) {
      file->CreateFile();
      TKeyDefinition d;
      d.KeyFieldCount = 1;
      d.KeyFields[0] = 1;
      d.KeyCompression = cfg.compression;
      d.KeyDescending = cfg.descending;
      if (cfg.unique) {
        d.KeySize = static_cast<std::uint16_t>(cfg.keySize);
        d.KeyUnique = true;
        file->AddPrimaryKey(d);
      } else {
        TKeyDefinition p;
        p.KeyFieldCount = 1;
        p.KeyFields[0] = 2;
        p.KeySize = 5;
        p.KeyUnique = true;
        file->AddPrimaryKey(p);
        d.KeyName = "Multi";
        d.KeySize = static_cast<std::uint16_t>(cfg.keySize);
        file->AddSecondaryKey(d);
      }
    } else {
      file->OpenFile();
    }
    file->SetKeyIndex(cfg.unique ? 0 : 1);
    file->UpdateRange();
  }

  // Pages and header are written before closing, so the reopened file shows every change made in
  // memory.
  void Reopen() {
    file->FlushPageBuffers();
    file->WriteHeader();
    file->CloseFile();
    OpenIndex(false);
  }

  // The index's current key equals the model's key at index i (0-based).
  void ExpectAt(std::size_t i, const char* what) {
    ASSERT_LT(i, keys.size()) << what;
    const std::uint8_t* k = file->GetKeyEntryPtr();
    ASSERT_NE(k, nullptr) << what;
    ASSERT_EQ(std::memcmp(k, keys[i].data(), cfg.keySize), 0) << what << " at " << i;
    ASSERT_EQ(file->GetRecordNumber(), records.at(keys[i])) << what;
    ASSERT_EQ(file->GetSequenceNumber(), static_cast<std::int32_t>(i + 1)) << what;
  }

  // VerifyIndex returns the key count and lists the tree's pages and the free pages. The set
  // catches any page counted twice across the two lists.
  void CheckInvariants() {
    std::vector<std::int32_t> tree, freeList;
    ASSERT_EQ(file->VerifyIndex(&tree, &freeList), static_cast<std::int32_t>(keys.size()));
    std::set<std::int32_t> all(tree.begin(), tree.end());
    ASSERT_EQ(all.size(), tree.size()) << "a page is in the tree twice";
    for (std::int32_t f : freeList) ASSERT_TRUE(all.insert(f).second) << "free page " << f << " also in use";
    // The first 4096 bytes are not counted; every 4096-byte page after them must be in the tree or
    // on the free list.
    ASSERT_EQ(static_cast<std::int32_t>(all.size()), (file->GetFileSize() - 4096) / 4096) << "a page was lost";
    if (keys.empty()) {
      ASSERT_EQ(file->GetRootPtr(), 0);
    }
  }

  // The last SkipIndexKeys(1) steps past the final key, which must set EOF.
  void WalkAll() {
    file->GotoFirstRecord();
    if (keys.empty()) {
      ASSERT_EQ(file->GetKeyEntryPtr(), nullptr);
      return;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ExpectAt(i, "walk");
      file->SkipIndexKeys(1);
    }
    ASSERT_TRUE(file->GetEOF());
    file->GotoLastRecord();
    ExpectAt(keys.size() - 1, "last");
  }

  // While growing, op 0-59 inserts, 60-67 deletes, 68-69 finds exact keys, and the missing-key
  // case never runs. Otherwise 0-14 inserts, 15-54 deletes and 55-61 probes missing keys. Both
  // keep nearest 6%, first/last 4%, skips 10%, prefix finds 5% and ranges 5%.
  void Step() {
    const std::size_t n = keys.size();
    int op = std::uniform_int_distribution<int>(0, 99)(rng);
    // Growth stops at maxKeys, or eight times that in long runs. An empty index always grows, even
    // in a shrink phase.
    bool grow = n < static_cast<std::size_t>(cfg.maxKeys * (LongTests() ? 8 : 1)) && (phaseGrow || n == 0);
    if (op < (grow ? 60 : 15)) {
      // The record number is used up even when the key turns out to be a duplicate.
      std::int32_t id = nextRecord++;
      Key k = RandomKey(id);
      if (Contains(k)) {
        // Only possible in a unique index.
        ASSERT_EQ(ErrorOf([&] { file->CheckForKeyViolation(B(k)); }), VE_KEYVIOL);
        return;
      }
      ASSERT_EQ(ErrorOf([&] { file->CheckForKeyViolation(B(k)); }), 0);
      file->AddIndexKey(B(k), id);
      file->IncHeaderRecordCount();
      // Inserting at the lower bound keeps the model sorted by Less.
      keys.insert(keys.begin() + LowerBound(k), k);
      records[k] = id;
      // The index changed, so the model no longer knows the cursor position.
      positioned = false;
    } else if (op < (grow ? 68 : 55)) {
      if (n == 0) return;
      std::size_t i = rng() % n;
      Key k = keys[i];
      // One delete in eight becomes an update to a fresh key. If that key already exists, it falls
      // through to a plain remove.
      if (rng() % 8 == 0) {
        std::int32_t id = nextRecord++;
        Key other = RandomKey(id);
        if (!Contains(other)) {
          // Changing a key: delete and insert in one call.
          file->UpdateIndexKey(B(k), B(other), id);
          keys.erase(keys.begin() + i);
          records.erase(k);
          keys.insert(keys.begin() + LowerBound(other), other);
          records[other] = id;
          positioned = false;
          return;
        }
      }
      file->RemoveIndexKey(B(k));
      file->DecHeaderRecordCount();
      keys.erase(keys.begin() + i);
      records.erase(k);
      positioned = false;
    } else if (op < 62) {
      // Offsetting the ID keeps the probe's record suffix apart from those of stored keys.
      Key k = RandomKey(nextRecord + 1000000);
      if (Contains(k)) return;
      ASSERT_EQ(ErrorOf([&] { file->RemoveIndexKey(B(k)); }), VE_KEYNOTFOUND);
      // Only a unique index rejects an existing key.
      if (n && cfg.unique) {
        Key dup = keys[rng() % n];
        ASSERT_EQ(ErrorOf([&] { file->CheckForKeyViolation(B(dup)); }), VE_KEYVIOL);
      }
    } else if (op < 70) {
      // Exact and missing finds.
      if (n == 0) {
        ASSERT_FALSE(file->Find(B(RandomKey(1)), false));
        return;
      }
      std::size_t i = rng() % n;
      ASSERT_TRUE(file->Find(B(keys[i]), false));
      ExpectAt(i, "find");
      positioned = true;
      pos = i;
      // A failed exact Find must leave the cursor where the successful one put it.
      Key k = RandomKey(nextRecord + 2000000);
      if (!Contains(k)) {
        ASSERT_FALSE(file->Find(B(k), false));
        ExpectAt(pos, "failed find leaves the position");
      }
      ASSERT_TRUE(file->SearchIndexKeys(B(keys[i])));
    } else if (op < 76) {
      Key k = RandomKey(nextRecord + 3000000);
      bool exact = Contains(k);
      bool found = file->Find(B(k), true);
      ASSERT_EQ(found, exact);
      std::size_t i = LowerBound(k);
      if (n == 0) return;
      if (i == n) {
        ASSERT_TRUE(file->GetEOF()) << "nearest beyond the last key";
        ExpectAt(n - 1, "nearest past the end");
        pos = n - 1;
      } else {
        ASSERT_FALSE(file->GetEOF());
        ExpectAt(i, "nearest");
        pos = i;
      }
      positioned = true;
    } else if (op < 80) {
      if (rng() % 2) {
        file->GotoFirstRecord();
        if (n == 0) {
          // An empty index reports BOF and EOF together.
          ASSERT_TRUE(file->GetBOF() && file->GetEOF());
          return;
        }
        ExpectAt(0, "first");
        pos = 0;
      } else {
        file->GotoLastRecord();
        if (n == 0) return;
        ExpectAt(n - 1, "last");
        pos = n - 1;
      }
      positioned = true;
    } else if (op < 90) {
      if (n == 0) return;
      // Without a known position, a random sequence number s in 1..n places the cursor on model
      // key s - 1.
      if (!positioned) {
        std::int32_t s = 1 + static_cast<std::int32_t>(rng() % n);
        file->GotoSequenceNumber(s);
        ExpectAt(s - 1, "goto sequence");
        pos = s - 1;
        positioned = true;
      }
      // The count is -6..6, with zero made 1. One skip in ten is multiplied by 40, reaching up to
      // 240 keys across pages. From pos 3, a count of -5 targets -2, which gives BOF on key 0.
      int count = std::uniform_int_distribution<int>(-6, 6)(rng);
      if (count == 0) count = 1;
      if (rng() % 10 == 0) count *= 40;
      file->SkipIndexKeys(count);
      std::int64_t target = static_cast<std::int64_t>(pos) + count;
      if (target < 0) {
        ASSERT_TRUE(file->GetBOF());
        pos = 0;
      } else if (target >= static_cast<std::int64_t>(n)) {
        ASSERT_TRUE(file->GetEOF());
        pos = n - 1;
      } else {
        ASSERT_FALSE(file->GetBOF() || file->GetEOF());
        pos = static_cast<std::size_t>(target);
      }
      ExpectAt(pos, "skip");
    } else if (op < 95) {
      if (n == 0) return;
      // Exact find on a prefix; a non-unique index leaves out the suffix.
      std::size_t i = rng() % n;
      // A non-unique index is searched on its body alone. The hit may be another record with the
      // same body, so only the prefix is compared and the position is dropped.
      std::uint16_t length = static_cast<std::uint16_t>(cfg.unique ? cfg.keySize : cfg.keySize - 4);
      ASSERT_TRUE(file->ExactFind(B(keys[i]), length));
      const std::uint8_t* k = file->GetKeyEntryPtr();
      ASSERT_EQ(std::memcmp(k, keys[i].data(), length), 0);
      positioned = false;
    } else {
      RangeStep();
    }
  }

  void RangeStep() {
    const std::size_t n = keys.size();
    // Each bound is an existing key or a random one, with even odds when keys exist.
    Key a = n && rng() % 2 ? keys[rng() % n] : RandomKey(nextRecord + 4000000);
    Key b = n && rng() % 2 ? keys[rng() % n] : RandomKey(nextRecord + 5000000);
    // Three times in four the bounds are ordered. Otherwise a reversed range is kept, and it must
    // hold nothing.
    if (rng() % 4 && Less(b, a)) std::swap(a, b);
    file->SetBeginRange(B(a));
    file->SetEndRange(B(b));
    file->ActivateRange();
    file->UpdateRange();
    std::size_t lo = LowerBound(a), hi = UpperBound(b);
    // With a at slot 2 and b's upper bound at 5, the range holds 3 records with sequence numbers 1
    // to 3.
    std::int32_t expected = Less(b, a) || hi <= lo ? 0 : static_cast<std::int32_t>(hi - lo);
    ASSERT_EQ(file->GetRecordCount(), expected);
    if (expected > 0) {
      file->GotoFirstRecord();
      ASSERT_EQ(std::memcmp(file->GetKeyEntryPtr(), keys[lo].data(), cfg.keySize), 0);
      ASSERT_EQ(file->GetSequenceNumber(), 1);
      // Skipping the full count from sequence 1 goes one past the last record, setting EOF on it.
      file->SkipIndexKeys(expected);
      ASSERT_TRUE(file->GetEOF());
      ASSERT_EQ(std::memcmp(file->GetKeyEntryPtr(), keys[hi - 1].data(), cfg.keySize), 0);
      ASSERT_EQ(file->GetSequenceNumber(), expected);
      file->SkipIndexKeys(-expected);
      ASSERT_TRUE(file->GetBOF());
      file->GotoSequenceNumber(expected);
      ASSERT_EQ(std::memcmp(file->GetKeyEntryPtr(), keys[hi - 1].data(), cfg.keySize), 0);
      // Find below and above the range goes to its first and last record.
      if (lo > 0) {
        // Keys just outside the range must land on the range's first or last record.
        ASSERT_FALSE(file->Find(B(keys[lo - 1]), true));
        ASSERT_EQ(file->GetSequenceNumber(), 1);
      }
      if (hi < n) {
        ASSERT_FALSE(file->Find(B(keys[hi]), true));
        ASSERT_EQ(file->GetSequenceNumber(), expected);
      }
    } else {
      file->GotoFirstRecord();
      ASSERT_EQ(file->GetKeyEntryPtr(), nullptr);
    }
    // The range is cancelled so the full count can be checked after the step.
    file->CancelRange();
    file->UpdateRange();
    positioned = false;
  }

  // Each sequence starts a new model, a new owner field layout and a newly created index file.
  void RunSequence(unsigned seed, int steps) {
    SCOPED_TRACE("replay with QUILL_INDEX_SEED=" + std::to_string(seed) + " (" +
                 ConfigName(::testing::TestParamInfo<Config>(cfg, 0)) + ")");
    rng.seed(seed);
    keys.clear();
    records.clear();
    nextRecord = 1;
    positioned = false;
    owner.encrypted = cfg.encrypted;
    owner.transaction = cfg.transaction;
    owner.fields.clear();
    owner.language = cfg.language ? 0x0409 : 0;
    // Field 1 is one byte shorter than the body, capped at 251. For example, keySize 40 non-unique
    // gives 35.
    owner.AddField(1, dtString, static_cast<std::uint8_t>(std::min(cfg.keySize - 1 - (cfg.unique ? 0 : 4), 251)));
    owner.AddField(2, dtInteger, 4);
    OpenIndex(true);
    // With 6000 steps the phase is 1500: grow to step 2999, shrink to 4499, then grow again.
    const int phase = std::max(steps / 4, 200);
    std::size_t most = 0;
    for (int s = 0; s < steps; ++s) {
      most = std::max(most, keys.size());
      phaseGrow = (s / phase) % 3 != 2;  // grow, grow, shrink, ...
      Step();
      // Stops at the first failing step and reports the step and the key count.
      if (HasFailure()) {
        ADD_FAILURE() << "failed at step " << s << " with " << keys.size() << " keys";
        return;
      }
      file->UpdateRange();
      ASSERT_EQ(file->GetRecordCount(), static_cast<std::int32_t>(keys.size())) << "step " << s;
      // The full check runs after steps 249, 499 and so on.
      if (s % 250 == 249) {
        CheckInvariants();
        if (HasFailure()) return ADD_FAILURE() << "invariants after step " << s;
      }
    }
    if (std::getenv("QUILL_INDEX_VERBOSE"))
      std::printf("seed %u: %zu keys at most, %zu at the end, file %d bytes, %d reads, %d writes\n", seed, most,
                  keys.size(), file->GetFileSize(), file->GetIndexPageReads(), file->GetIndexPageWrites());
    CheckInvariants();
    Reopen();
    CheckInvariants();
    WalkAll();
    if (HasFailure()) return;
    // Emptying the index leaves no root and every page on the free list.
    std::vector<Key> order = keys;
    std::shuffle(order.begin(), order.end(), rng);
    for (const Key& k : order) {
      file->RemoveIndexKey(B(k));
      file->DecHeaderRecordCount();
    }
    keys.clear();
    records.clear();
    CheckInvariants();
    ASSERT_EQ(file->GetRootPtr(), 0);
    Reopen();
    CheckInvariants();
    // Pages freed before the file was closed are taken again, read from disk.
    std::vector<std::int32_t> freeList;
    // The free list read back from disk is taken before any key is added again.
    file->VerifyIndex(nullptr, &freeList);
    const std::int32_t size = file->GetFileSize();
    // Up to 50 keys come back, with record numbers 1 upward.
    const std::size_t again = std::min<std::size_t>(order.size(), 50);
    for (std::size_t i = 0; i < again; ++i) {
      file->AddIndexKey(B(order[i]), static_cast<std::int32_t>(i + 1));
      file->IncHeaderRecordCount();
      keys.insert(keys.begin() + LowerBound(order[i]), order[i]);
      records[order[i]] = static_cast<std::int32_t>(i + 1);
    }
    // The file may not grow only when the free list holds at least 2 * again + 2 pages, which is
    // 102 for 50 keys.
    if (freeList.size() >= 2 * again + 2) {
      ASSERT_EQ(file->GetFileSize(), size);
    }
    CheckInvariants();
    file->CloseFile();
  }

  Config cfg;
  indextest::TFakeOwner owner;
  std::unique_ptr<TIndexFile> file;
  std::mt19937 rng;
  std::vector<Key> keys;
  // Maps each model key to the record number that was added with it.
  std::map<Key, std::int32_t> records;
  std::int32_t nextRecord = 1;
  // Set when pos holds the index's current place in the model; any change to the index clears it.
  bool positioned = false;
  // Chosen for each step by RunSequence; shrink phases turn inserts from 60% to 15%.
  bool phaseGrow = true;
  std::size_t pos = 0;
};

// A replay seed runs alone for 3000 or 20000 steps. A normal run uses seed 12345 + keySize for
// 6000 steps. Long runs use six seeds of 40000 steps each.
TEST_P(TreeModel, RandomSequencesAgreeWithTheModel) {
  cfg = GetParam();
  const char* replay = std::getenv("QUILL_INDEX_SEED");
  if (replay && *replay) {
    RunSequence(static_cast<unsigned>(std::strtoul(replay, nullptr, 10)), LongTests() ? 20000 : 3000);
    return;
  }
  if (!LongTests()) {
    RunSequence(12345u + cfg.keySize, 6000);
    return;
  }
  for (unsigned seed = 1; seed <= 6 && !HasFailure(); ++seed) RunSequence(seed * 7919u + cfg.keySize, 40000);
}

// Fields are given by position, and the last optional ones are encrypted, transaction and
// language. For example, {icFull, 6, false, false, 2500, true} is encrypted and non-unique with a
// 2-byte body.
INSTANTIATE_TEST_SUITE_P(
    Indexes, TreeModel,
    ::testing::Values(Config{icNone, 3, true, false, 700}, Config{icNone, 12, true, true, 2500},
                      Config{icNone, 9, false, false, 2500}, Config{icNone, 300, true, false, 600},
                      Config{icNone, 1036, true, false, 120}, Config{icNone, 1040, false, true, 120},
                      Config{icDuplicateByte, 16, true, false, 2500}, Config{icDuplicateByte, 40, false, true, 1500},
                      Config{icDuplicateByte, 700, false, false, 300}, Config{icTrailingByte, 24, true, true, 2500},
                      Config{icTrailingByte, 30, false, false, 2000}, Config{icTrailingByte, 1040, false, false, 300},
                      Config{icFull, 22, true, false, 2500}, Config{icFull, 26, false, true, 2500},
                      Config{icFull, 260, false, false, 800}, Config{icFull, 1036, true, true, 200},
                      Config{icNone, 100, true, false, 2500}, Config{icFull, 100, false, true, 2500},
                      Config{icDuplicateByte, 100, true, false, 2500},
                      Config{icFull, 6, false, false, 2500, true}, Config{icNone, 40, false, false, 1500, false, true},
                      Config{icNone, 60, true, false, 3000, false, false, true},
                      Config{icFull, 24, false, true, 3000, false, false, true}),
    ConfigName);

}  // namespace
