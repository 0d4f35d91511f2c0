// TDataFile::VerifyDataFile: the whole table checked against itself, read
// only.  What it checks, in order:
//
//  - every slot 1..PhysicalRecordsUsed reads; each is live or deleted;
//  - the free-record chain from the header's NextFreeRecord stays inside
//    the file, reaches only deleted slots, never returns to one, and
//    reaches every deleted slot (a table without a primary index never
//    reuses a slot: its chain is the last slot deleted alone);
//  - the index header's record count equals the live slots;
//  - each user index (the primary one where the table has it, then the
//    secondary ones) counts the live slots, and a walk of it reaches every
//    live slot exactly once with keys strictly rising (a non-unique key
//    ends in the record ID, so equal values still rise);
//  - every index tree, the internal one included, passes the index file's
//    VerifyIndex, with as many keys as live slots (the internal index, kept
//    only beside a primary index: one per slot);
//  - each user index holds exactly the entries (key, slot) that the live
//    records make, the internal index those of every slot (its state and
//    record ID): the pass over the slots adds up a digest of every entry
//    each index should hold, a walk of the index's leaves the digest of
//    those it holds (see TEntryDigest); only when the two differ is the
//    difference looked for entry by entry, naming the slots;
//  - every BLOB value of a live record is a chain inside the BLOB file whose
//    blocks name that slot, link back to the block before, hold together
//    the length the first block records, and serve no other value; the
//    BLOB free list stays inside the file, holds no used block and no
//    circle; every block of the file is either used or free.
//
// Each broken rule is one finding (a sentence naming slots, blocks and
// indexes); an engine error that stops a step is a finding too, and the
// next step goes on.
#include <bit>
#include <cstring>
#include <string>
#include <utility>
#include <unordered_set>
#include <vector>

#include "engine/base/check.h"
#include "engine/base/cleanup.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/blob/blobblock.h"
#include "engine/blob/blobfile.h"
#include "engine/datafile/datafile.h"
#include "engine/datafile/datafile_internal.h"
#include "engine/index/indexfile.h"
#include "engine/index/keydef.h"

namespace Dbdata {

using namespace Dbbase;

namespace {

std::string N(std::int64_t n) { return std::to_string(n); }

std::string IndexName(std::uint8_t index) {
  if (index == 0) return "the primary index";
  if (index == Dbindx::InternalKeyIndex) return "the internal index";
  return "index " + N(index);
}

// An order-free digest of a set of index entries (key bytes, record
// number): the count and two sums of 64-bit hashes of each entry, computed
// along two unrelated lanes.  Adding the same entries in any order gives
// the same digest, so the records' entries (added in physical order) and
// the index's (added in key order) are compared without sorting or keeping
// either side: memory stays constant whatever the table's size.  Two
// different sets give equal digests with a chance near 2^-128.
class TEntryDigest {
 public:
  void Add(const std::uint8_t* key, std::size_t size, std::int32_t record) {
    std::uint64_t a = 0xcbf29ce484222325ULL, b = 0x9e3779b97f4a7c15ULL;
    auto mixByte = [&](std::uint8_t byte) {
      a = (a ^ byte) * 0x100000001b3ULL;  // FNV-1a
      b = std::rotl((b ^ byte) * 0xff51afd7ed558ccdULL, 29);
    };
    for (std::size_t i = 0; i < size; ++i) mixByte(key[i]);
    const auto r = static_cast<std::uint32_t>(record);
    for (int shift = 0; shift < 32; shift += 8) mixByte(static_cast<std::uint8_t>(r >> shift));
    sumA_ += Finish(a);
    sumB_ += Finish(b ^ 0xc4ceb9fe1a85ec53ULL);
    ++count_;
  }
  std::int64_t Count() const { return count_; }
  bool operator==(const TEntryDigest&) const = default;

 private:
  // The 64-bit finaliser of splitmix64: every input bit reaches every
  // output bit, so sums of finished hashes do not cancel by accident.
  static std::uint64_t Finish(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  std::uint64_t sumA_ = 0, sumB_ = 0;
  std::int64_t count_ = 0;
};

// Findings of one kind past this many per index are counted, not listed.
constexpr int kListedPerIndex = 10;

}  // namespace

TVerifyReport TDataFile::VerifyDataFile() {
  TVerifyReport report;
  if (!IsOpen()) {
    report.Findings.push_back("the table is not open");
    return report;
  }
  VELLUM_ASSERT(!GetRangeInEffect());
  auto problem = [&](std::string text) { report.Findings.push_back(std::move(text)); };
  auto step = [&](const char* what, auto&& body) {
    try {
      body();
    } catch (...) {
      problem(std::string(what) + " stopped: engine error " + N(GetLastErrorNumber()));
    }
  };
  const std::uint8_t remembered = GetKeyIndex();
  const std::int32_t used = GetPhysicalRecordsUsed();
  std::unordered_set<std::int32_t> live, deleted;
  // The BLOB values of the live records, noted while the slots are read.
  struct TBlobValue {
    std::int32_t slot;
    const TFieldDefinition* field;
    std::int32_t firstBlock;
  };
  std::vector<TBlobValue> blobValues;
  const bool withBlobs = BlobFileUsed() && blobFile_->IsOpen();

  // The user indexes: the primary one where the table has it, then the
  // secondary ones.
  std::vector<std::uint8_t> indexes;
  if (IndexHasPrimaryKey()) indexes.push_back(0);
  for (std::uint8_t k = 1; k <= GetKeyCount(); ++k) indexes.push_back(k);
  // The indexes compared with the records: the user indexes, which hold a
  // key for each live slot, and the internal one (kept only beside a
  // primary index), which holds one for every slot, its state and ID.  For
  // each, the digest of the entries the records make; an index whose keys
  // cannot be built is left out of the comparison (its definition is
  // damaged, which the index checks report).
  std::vector<std::uint8_t> compared = indexes;
  if (IndexHasPrimaryKey()) compared.push_back(Dbindx::InternalKeyIndex);
  auto everySlot = [&](std::size_t i) { return compared[i] == Dbindx::InternalKeyIndex; };
  std::vector<TEntryDigest> expected(compared.size());
  std::vector<bool> comparable(compared.size(), indexFile_->IsOpen());
  std::vector<std::uint8_t> key(Dbindx::MaxKeySize);
  // The key of record r for compared index i, into key; false when it
  // cannot be built.
  auto buildKey = [&](std::size_t i, const std::uint8_t* r) {
    indexFile_->SetKeyIndex(compared[i]);
    try {
      if (everySlot(i)) {
        GetDeletedKeyValues(r, key.data(), r);
      } else {
        GetKeyValues(r, key.data(), r);
      }
      return true;
    } catch (...) {
      return false;
    }
  };
  // Adds slot n's entry for each compared index that holds one.
  auto addEntries = [&](std::int32_t n, const std::uint8_t* buffer, bool isLive) {
    for (std::size_t i = 0; i < compared.size(); ++i) {
      if (!comparable[i] || !(isLive || everySlot(i))) continue;
      if (buildKey(i, buffer)) {
        expected[i].Add(key.data(), indexFile_->GetKeySize(), n);
      } else {
        comparable[i] = false;
        problem("the keys of " + IndexName(compared[i]) + " cannot be built: engine error " +
                N(GetLastErrorNumber()));
      }
    }
  };

  // Progress: each call only when the percentage moves.
  int shown = -1;
  auto progress = [&](std::int32_t current, std::int64_t percent) {
    if (percent == shown) return;
    shown = static_cast<int>(percent);
    DoRepairProgress(current, static_cast<std::uint16_t>(percent));
  };
  progress(0, 0);
  step("reading the slots", [&] {
    for (std::int32_t n = 1; n <= used; ++n) {
      progress(n, std::int64_t{n} * 50 / used);
      TRecord* r = nullptr;
      if (!GetRecord(n, true, false, 1, r) || !r) {
        problem("slot " + N(n) + " cannot be read");
        continue;
      }
      TPinnedRecord pin(r);
      addEntries(n, r->GetRecordBufferPtr(), !r->GetIsDeleted());
      if (r->GetIsDeleted()) {
        deleted.insert(n);
      } else {
        live.insert(n);
        if (withBlobs) {
          ForEachBlobField([&](std::uint16_t, const TFieldDefinition& d) {
            const std::uint8_t* at = FieldSlot(d, r->GetRecordBufferPtr());
            if (at[0] != 0) blobValues.push_back({n, &d, GetI32(at + 1)});
          });
        }
      }
    }
  });
  report.LiveRecords = static_cast<std::int64_t>(live.size());
  report.DeletedSlots = static_cast<std::int64_t>(deleted.size());

  step("following the free-record chain", [&] {
    std::unordered_set<std::int32_t> reached;
    std::int32_t n = header_.NextFreeRecord;
    while (n != 0) {
      if (n < 0 || n > used) {
        problem("the free-record chain leaves the file at " + N(n));
        break;
      }
      if (!deleted.count(n)) {
        problem("the free-record chain reaches " + std::string(live.count(n) ? "live " : "") + "slot " + N(n));
        break;
      }
      if (!reached.insert(n).second) {
        problem("the free-record chain runs in a circle at slot " + N(n));
        break;
      }
      TRecord* r = nullptr;
      if (!GetRecord(n, false, false, 1, r) || !r) break;
      TPinnedRecord pin(r);
      n = r->GetNextFreeRecord();
    }
    // A table without a primary index never reuses a slot: its header
    // names only the last slot deleted, which names no other.
    if (IndexHasPrimaryKey() && reached.size() < deleted.size())
      problem(N(static_cast<std::int64_t>(deleted.size() - reached.size())) +
              " deleted slots are not on the free-record chain");
  });

  step("counting the records", [&] {
    const std::int32_t counted = indexFile_->GetHeaderRecordCount();
    if (counted != static_cast<std::int32_t>(live.size()))
      problem("the index header counts " + N(counted) + " records, " + N(static_cast<std::int64_t>(live.size())) +
              " slots are live");
  });

  // The user indexes, walked in key order; then each compared index.
  const std::int64_t indexSteps = static_cast<std::int64_t>(indexes.size() + compared.size());
  std::int64_t indexStepsDone = 0;
  auto indexDone = [&] {
    ++indexStepsDone;
    progress(used, 50 + 50 * indexStepsDone / indexSteps);
  };
  std::vector<std::uint8_t> record(GetLogicalRecordSize()), previous(Dbindx::MaxKeySize);
  for (const std::uint8_t index : indexes) {
    TFinally done(indexDone);
    const std::string name = IndexName(index);
    step(("walking " + name).c_str(), [&] {
      SetKeyIndex(index);
      const std::int32_t count = GetRecordCount();
      if (count != static_cast<std::int32_t>(live.size()))
        problem(name + " counts " + N(count) + " records, " + N(static_cast<std::int64_t>(live.size())) +
                " slots are live");
      const std::uint16_t size = GetKeySize();
      // A descending index walks its keys from the largest down.
      const bool descending = indexFile_->GetKeyDescending(index);
      bool havePrevious = false;
      std::unordered_set<std::int32_t> seen;
      std::int64_t steps = 0;
      SetToBegin();
      while (GetNextRecord(record.data()) == VE_NONE) {
        if (++steps > 2 * static_cast<std::int64_t>(live.size()) + 10) {
          problem(name + ": the walk does not end");
          break;
        }
        const std::int32_t slot = GetPhysicalRecordNumber();
        if (!live.count(slot)) problem(name + " reaches slot " + N(slot) + ", which is not live");
        if (!seen.insert(slot).second) problem(name + " reaches slot " + N(slot) + " twice");
        GetKeyValues(record.data(), key.data(), record.data());
        if (havePrevious && indexFile_->CompareKeys(previous.data(), key.data(), size, descending) >= 0)
          problem(name + ": the key of slot " + N(slot) + " does not follow the one before");
        std::swap(previous, key);
        havePrevious = true;
      }
      if (seen.size() != live.size())
        problem(name + " reaches " + N(static_cast<std::int64_t>(seen.size())) + " of " +
                N(static_cast<std::int64_t>(live.size())) + " live slots");
    });
  }
  // Each compared index's entries against the records'.  Where the digests
  // differ, the records are read again to name the slots: each record's
  // entry looked up in the index, then each entry of the index checked
  // against its slot's record.
  for (std::size_t i = 0; i < compared.size(); ++i) {
    TFinally done(indexDone);
    if (!comparable[i]) continue;
    const std::uint8_t index = compared[i];
    // Whether the index holds an entry for slot n.
    auto holdsSlot = [&](std::int32_t n) {
      return live.count(n) != 0 || (everySlot(i) && deleted.count(n) != 0);
    };
    const std::string name = IndexName(index);
    step(("comparing " + name + " with the records").c_str(), [&] {
      indexFile_->SetKeyIndex(index);
      TEntryDigest held;
      indexFile_->ForEachLeafEntry([&](const std::uint8_t* entry, std::int32_t slot) {
        held.Add(entry, indexFile_->GetKeySize(), slot);
        return true;
      });
      if (held == expected[i]) return;
      const std::uint16_t size = indexFile_->GetKeySize();
      std::int64_t lacking = 0, foreign = 0;
      for (std::int32_t n = 1; n <= used; ++n) {
        if (!holdsSlot(n)) continue;
        TRecord* r = nullptr;
        if (!GetRecord(n, true, false, 1, r) || !r) continue;
        TPinnedRecord pin(r);
        if (!buildKey(i, r->GetRecordBufferPtr()) || indexFile_->HoldsEntry(key.data(), n)) continue;
        if (++lacking <= kListedPerIndex) problem(name + " lacks the key of slot " + N(n));
      }
      // Reading a record touches no index page: the walk goes on undisturbed.
      indexFile_->ForEachLeafEntry([&](const std::uint8_t* entry, std::int32_t slot) {
        std::string wrong;
        if (!holdsSlot(slot)) {
          wrong = everySlot(i) ? ", which is no slot of the table" : ", which is not live";
        } else {
          TRecord* r = nullptr;
          if (!GetRecord(slot, true, false, 1, r) || !r) return true;
          TPinnedRecord pin(r);
          if (buildKey(i, r->GetRecordBufferPtr()) && std::memcmp(key.data(), entry, size) != 0)
            wrong = " that its record does not make";
        }
        if (!wrong.empty() && ++foreign <= kListedPerIndex)
          problem(name + " holds a key for slot " + N(slot) + wrong);
        return true;
      });
      if (lacking > kListedPerIndex)
        problem(name + " lacks the keys of " + N(lacking - kListedPerIndex) + " more slots");
      if (foreign > kListedPerIndex)
        problem(name + " holds " + N(foreign - kListedPerIndex) + " more keys that no record makes");
      if (lacking == 0 && foreign == 0)
        problem(name + " holds " + N(held.Count()) + " entries that differ from the " + N(expected[i].Count()) +
                " its records make");
    });
  }

  // The internal index is kept only beside a primary index.
  if (IndexHasPrimaryKey()) indexes.push_back(Dbindx::InternalKeyIndex);
  for (const std::uint8_t index : indexes) {
    step(("verifying " + IndexName(index)).c_str(), [&] {
      indexFile_->SetKeyIndex(index);
      const std::int64_t keys = indexFile_->VerifyIndex();
      const std::int64_t expected =
          index == Dbindx::InternalKeyIndex ? used : static_cast<std::int64_t>(live.size());
      if (keys != expected) problem(IndexName(index) + " holds " + N(keys) + " keys, not " + N(expected));
    });
  }

  if (withBlobs) {
    Dbblob::TBlobFile& b = *blobFile_;
    std::unordered_set<std::int32_t> inUse;
    step("following the BLOB chains", [&] {
      for (const TBlobValue& v : blobValues) {
        const std::int32_t slot = v.slot;
        std::int32_t offset = v.firstBlock, before = 0, total = 0, length = 0;
        const std::string who = "slot " + N(slot) + " field " + v.field->FieldName;
        while (offset != 0) {
          if (!b.IsBlockOffset(offset)) {
            problem(who + ": the chain leaves the BLOB file at " + N(offset));
            break;
          }
          if (!inUse.insert(offset).second) {
            problem(who + ": the chain reaches block " + N(offset) + ", which another value or this one uses");
            break;
          }
          Dbblob::TBlock* block = nullptr;
          if (!b.GetBlock(offset, false, 1, block) || !block) break;
          if (block->RecordNumber() != slot)
            problem(who + ": block " + N(offset) + " belongs to slot " + N(block->RecordNumber()));
          if (block->PrevBlockOffset() != before)
            problem(who + ": block " + N(offset) + " links back to " + N(block->PrevBlockOffset()) + ", not " +
                    N(before));
          if (before == 0) length = block->BlobLength();
          total += block->BlockLength();
          before = offset;
          offset = block->NextBlockOffset();
          b.PutBlock(block);
        }
        if (offset == 0 && total != length)
          problem(who + ": the blocks hold " + N(total) + " bytes, the first block records " + N(length));
      }
    });
    std::unordered_set<std::int32_t> free;
    step("following the BLOB free list", [&] {
      std::int32_t offset = b.Header().NextFreeBlockPtr;
      while (offset != 0) {
        if (!b.IsBlockOffset(offset)) {
          problem("the BLOB free list leaves the file at " + N(offset));
          break;
        }
        if (inUse.count(offset)) {
          problem("the BLOB free list reaches block " + N(offset) + ", which a BLOB value uses");
          break;
        }
        if (!free.insert(offset).second) {
          problem("the BLOB free list runs in a circle at block " + N(offset));
          break;
        }
        Dbblob::TBlock* block = nullptr;
        if (!b.GetBlock(offset, false, 1, block) || !block) break;
        offset = block->NextBlockOffset();
        b.PutBlock(block);
      }
    });
    const std::int64_t all = (static_cast<std::int64_t>(b.GetFileSize()) - Dbblob::BlobHeaderSize) / b.GetBlockSize();
    report.BlobBlocks = all;
    if (static_cast<std::int64_t>(inUse.size() + free.size()) != all)
      problem("the BLOB file has " + N(all) + " blocks; " + N(static_cast<std::int64_t>(inUse.size())) +
              " hold values and " + N(static_cast<std::int64_t>(free.size())) + " are free");
  }

  progress(used, 100);
  step("going back to the table's index", [&] {
    SetKeyIndex(remembered);
    SetToBegin();
  });
  return report;
}

}  // namespace Dbdata
