#include "tests/stress/stress_checker.h"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/blob/blobfile.h"
#include "engine/datafile/datafile.h"
#include "engine/index/indexfile.h"
#include "engine/index/keydef.h"
#include "tests/stress/stress_table.h"

namespace stress {

using namespace Dbbase;
using Dbdata::TDataFile;
using Dbdata::TRecord;

namespace {

struct TFound {
  std::int32_t slot = 0;
  int version = 0;
  std::uint64_t hash = 0;
  std::string subject;
  std::int32_t firstBlock = 0;
  std::int32_t noteSize = 0;
};

class TChecker {
 public:
  TChecker(const std::string& dir, int workers) : dir_(dir), workers_(workers) {}

  TCheckResult Run() {
    CheckLogs();
    try {
      t_.SetFileName(TablePath(dir_));
      t_.SetExclusive(true);
      t_.Open();
      buf_.resize(t_.GetLogicalRecordSize());
      CheckSlots();
      WalkIndex(PrimaryIndex);
      WalkIndex(FAQNameIndex);
      CheckBlobs();
      CheckIndexTrees();
      CompareWithLogs();
      t_.Close();
    } catch (const EEngineError& e) {
      Problem("engine error " + std::to_string(e.ErrorCode()) + " (" + e.what() + ") while checking");
    }
    return std::move(result_);
  }

 private:
  void Problem(std::string text, int offender = -1) {
    result_.problems.push_back(std::move(text));
    if (offender >= 0) result_.offenders.insert(offender);
  }

  // ---- the logs ------------------------------------------------------------------------------
  void CheckLogs() {
    std::vector<std::string> bad;
    const std::vector<TLogEntry> entries = ReadLogs(dir_, workers_, bad);
    for (std::string& b : bad) Problem("unreadable log: " + b);
    std::map<TIdentity, std::vector<const TLogEntry*>> byIdentity;
    for (const TLogEntry& e : entries)
      if (e.committed) byIdentity[e.id].push_back(&e);
    for (auto& [id, list] : byIdentity) {
      std::map<int, const TLogEntry*> byVersion;
      for (const TLogEntry* e : list) {
        auto [it, fresh] = byVersion.emplace(e->version, e);
        if (!fresh)
          Problem(id.Text() + ": version " + std::to_string(e->version) + " committed twice (worker " +
                      std::to_string(it->second->worker) + " line " + std::to_string(it->second->line) +
                      ", worker " + std::to_string(e->worker) + " line " + std::to_string(e->line) +
                      "): a lost update",
                  e->worker);
      }
      int expected = 1;
      for (auto& [version, e] : byVersion) {
        if (version != expected)
          Problem(id.Text() + ": committed version " + std::to_string(version) + " follows " +
                      std::to_string(expected - 1) + " (worker " + std::to_string(e->worker) + " line " +
                      std::to_string(e->line) + ")",
                  e->worker);
        expected = version + 1;
        if ((e->op == 'A') != (version == 1))
          Problem(id.Text() + ": op " + e->op + " at version " + std::to_string(version), e->worker);
        if (e->op == 'D' && version != byVersion.rbegin()->first)
          Problem(id.Text() + ": changed after its deletion at version " + std::to_string(version), e->worker);
      }
      last_[id] = *byVersion.rbegin()->second;
    }
  }

  // ---- slots and the free-record chain ---------------------------------------------------------
  void CheckSlots() {
    const std::int32_t used = t_.GetPhysicalRecordsUsed();
    std::unordered_set<std::int32_t> deleted;
    for (std::int32_t n = 1; n <= used; ++n) {
      TRecord* r = nullptr;
      if (!t_.GetRecord(n, true, false, 1, r) || !r) {
        Problem("slot " + std::to_string(n) + " cannot be read");
        continue;
      }
      if (r->GetIsDeleted()) {
        deleted.insert(n);
      } else {
        live_.insert(n);
      }
      t_.PutRecord(r);
    }
    result_.liveRecords = static_cast<std::int64_t>(live_.size());
    result_.deletedSlots = static_cast<std::int64_t>(deleted.size());

    std::unordered_set<std::int32_t> reached;
    std::int32_t n = t_.Header().NextFreeRecord;
    while (n != 0) {
      if (n < 0 || n > used) {
        Problem("free-record chain leaves the file at " + std::to_string(n));
        break;
      }
      if (!deleted.count(n)) {
        Problem("free-record chain reaches " + std::string(live_.count(n) ? "live " : "") + "slot " +
                std::to_string(n));
        break;
      }
      if (!reached.insert(n).second) {
        Problem("free-record chain runs in a circle at slot " + std::to_string(n));
        break;
      }
      TRecord* r = nullptr;
      if (!t_.GetRecord(n, false, false, 1, r) || !r) break;
      const std::int32_t next = r->GetNextFreeRecord();
      t_.PutRecord(r);
      n = next;
    }
    if (reached.size() != deleted.size())
      Problem(std::to_string(deleted.size() - reached.size()) + " deleted slots are not on the free-record chain");

    const std::int32_t headerCount = t_.IndexFile().GetHeaderRecordCount();
    if (headerCount != static_cast<std::int32_t>(live_.size()))
      Problem("the index header counts " + std::to_string(headerCount) + " records, " +
              std::to_string(live_.size()) + " slots are live");
  }

  // ---- index walks -----------------------------------------------------------------------------
  void WalkIndex(std::uint8_t index) {
    t_.SetKeyIndex(index);
    const std::string name = index == PrimaryIndex ? "primary index" : "index ByFAQName";
    const std::int32_t count = t_.GetRecordCount();
    if (count != static_cast<std::int32_t>(live_.size()))
      Problem(name + " counts " + std::to_string(count) + " records, " + std::to_string(live_.size()) +
              " slots are live");
    const std::uint16_t size = t_.GetKeySize();
    std::vector<std::uint8_t> previous(Dbindx::MaxKeySize), key(Dbindx::MaxKeySize);
    bool havePrevious = false;
    std::unordered_set<std::int32_t> seen;
    t_.SetToBegin();
    std::int64_t steps = 0;
    while (t_.GetNextRecord(buf_.data()) == VE_NONE) {
      if (++steps > 2 * static_cast<std::int64_t>(live_.size()) + 10) {
        Problem(name + ": the walk does not end");
        break;
      }
      const std::int32_t slot = t_.GetPhysicalRecordNumber();
      if (!live_.count(slot)) Problem(name + " reaches slot " + std::to_string(slot) + ", which is not live");
      if (!seen.insert(slot).second) Problem(name + " reaches slot " + std::to_string(slot) + " twice");
      t_.GetKeyValues(buf_.data(), key.data(), buf_.data());
      if (havePrevious && t_.IndexFile().CompareKeys(previous.data(), key.data(), size, false) >= 0)
        Problem(name + ": the key of slot " + std::to_string(slot) + " does not follow the one before");
      previous = key;
      havePrevious = true;
      if (index == PrimaryIndex) ReadRecord(slot);
    }
    if (seen.size() != live_.size())
      Problem(name + " reaches " + std::to_string(seen.size()) + " of " + std::to_string(live_.size()) +
              " live slots");
  }

  void ReadRecord(std::int32_t slot) {
    TFound f;
    f.slot = slot;
    TIdentity id;
    f.subject = GetString(t_, fSubject, buf_.data());
    if (!ParseSubject(f.subject, id, f.version)) {
      Problem("slot " + std::to_string(slot) + " holds Subject \"" + f.subject + "\"");
      return;
    }
    std::uint8_t stored[8] = {};
    bool isNull = false;
    t_.GetField(false, fNote, buf_.data(), stored, isNull);
    f.firstBlock = isNull ? 0 : GetI32(stored);
    try {
      const TContent c = ReadContent(t_, buf_.data());
      f.hash = c.Hash();
      f.noteSize = static_cast<std::int32_t>(c.note.size());
      if (!NoteIntact(c.note))
        Problem(id.Text() + " (slot " + std::to_string(slot) + "): the Note does not match its hash", id.worker);
    } catch (const EEngineError& e) {
      Problem(id.Text() + " (slot " + std::to_string(slot) + "): the Note cannot be read: engine error " +
                  std::to_string(e.ErrorCode()),
              id.worker);
    }
    if (!found_.emplace(id, f).second)
      Problem(id.Text() + " is in slots " + std::to_string(found_[id].slot) + " and " + std::to_string(slot),
              id.worker);
  }

  // ---- BLOB chains -------------------------------------------------------------------------------
  void CheckBlobs() {
    Dbblob::TBlobFile& b = t_.BlobFile();
    std::unordered_set<std::int32_t> inUse;
    for (auto& [id, f] : found_) {
      std::int32_t offset = f.firstBlock, previous = 0, total = 0, blocks = 0;
      const std::string who = id.Text() + " (slot " + std::to_string(f.slot) + ")";
      while (offset != 0) {
        if (!b.IsBlockOffset(offset)) {
          Problem(who + ": the Note's chain leaves the BLOB file at " + std::to_string(offset), id.worker);
          break;
        }
        if (!inUse.insert(offset).second) {
          Problem(who + ": the Note's chain reaches block " + std::to_string(offset) + " a second time",
                  id.worker);
          break;
        }
        Dbblob::TBlock* block = nullptr;
        if (!b.GetBlock(offset, false, 1, block) || !block) break;
        if (block->RecordNumber() != f.slot)
          Problem(who + ": block " + std::to_string(offset) + " belongs to slot " +
                      std::to_string(block->RecordNumber()),
                  id.worker);
        if (block->PrevBlockOffset() != previous)
          Problem(who + ": block " + std::to_string(offset) + " links back to " +
                      std::to_string(block->PrevBlockOffset()) + ", not " + std::to_string(previous),
                  id.worker);
        if (previous == 0 && block->BlobLength() != f.noteSize)
          Problem(who + ": the first block gives " + std::to_string(block->BlobLength()) + " bytes, " +
                      std::to_string(f.noteSize) + " were read",
                  id.worker);
        total += block->BlockLength();
        ++blocks;
        previous = offset;
        offset = block->NextBlockOffset();
        b.PutBlock(block);
      }
      if (offset == 0 && total != f.noteSize)
        Problem(who + ": the blocks hold " + std::to_string(total) + " bytes, the Note " +
                    std::to_string(f.noteSize),
                id.worker);
    }

    std::unordered_set<std::int32_t> free;
    // The header's own field: GetNextFreeBlockPtr names the append point
  // when the list is empty.
  std::int32_t offset = b.Header().NextFreeBlockPtr;
    while (offset != 0) {
      if (!b.IsBlockOffset(offset)) {
        Problem("the BLOB free list leaves the file at " + std::to_string(offset));
        break;
      }
      if (inUse.count(offset)) {
        Problem("the BLOB free list reaches block " + std::to_string(offset) + ", which a Note uses");
        break;
      }
      if (!free.insert(offset).second) {
        Problem("the BLOB free list runs in a circle at block " + std::to_string(offset));
        break;
      }
      Dbblob::TBlock* block = nullptr;
      if (!b.GetBlock(offset, false, 1, block) || !block) break;
      offset = block->NextBlockOffset();
      b.PutBlock(block);
    }
    const std::int64_t all = (static_cast<std::int64_t>(b.GetFileSize()) - Dbblob::BlobHeaderSize) / b.GetBlockSize();
    result_.blobBlocks = all;
    const std::int64_t accounted = static_cast<std::int64_t>(inUse.size() + free.size());
    if (accounted != all)
      Problem("the BLOB file has " + std::to_string(all) + " blocks; " + std::to_string(inUse.size()) +
              " are in Notes and " + std::to_string(free.size()) + " free");
  }

  void CheckIndexTrees() {
    Dbindx::TIndexFile& x = t_.IndexFile();
    for (std::uint8_t index : {PrimaryIndex, FAQNameIndex, Dbindx::InternalKeyIndex}) {
      try {
        x.SetKeyIndex(index);
        const std::int32_t keys = x.VerifyIndex();
        const std::int64_t expected =
            index == Dbindx::InternalKeyIndex ? t_.GetPhysicalRecordsUsed() : static_cast<std::int64_t>(live_.size());
        if (keys != expected)
          Problem("index " + std::to_string(index) + " holds " + std::to_string(keys) + " keys, not " +
                  std::to_string(expected));
      } catch (const EEngineError& e) {
        Problem("index " + std::to_string(index) + " fails its verification: engine error " +
                std::to_string(e.ErrorCode()));
      }
    }
    t_.SetKeyIndex(PrimaryIndex);
  }

  // ---- the table against the logs ----------------------------------------------------------------
  void CompareWithLogs() {
    for (auto& [id, f] : found_) {
      auto it = last_.find(id);
      if (it == last_.end()) {
        Problem(id.Text() + " (slot " + std::to_string(f.slot) + ", \"" + f.subject +
                    "\") is in the table, but no log committed it: a phantom",
                id.worker);
        continue;
      }
      const TLogEntry& e = it->second;
      const std::string where = " (worker " + std::to_string(e.worker) + " line " + std::to_string(e.line) + ")";
      if (e.op == 'D') {
        Problem(id.Text() + " was deleted at version " + std::to_string(e.version) + where +
                    " but is in slot " + std::to_string(f.slot) + " at version " + std::to_string(f.version),
                e.worker);
      } else if (f.version != e.version) {
        Problem(id.Text() + " is at version " + std::to_string(f.version) + ", its last committed change is " +
                    std::to_string(e.version) + where,
                e.worker);
      } else if (f.hash != e.hash) {
        Problem(id.Text() + " v" + std::to_string(f.version) + " has content hash " + Hex16(f.hash) +
                    ", the log " + Hex16(e.hash) + where,
                e.worker);
      }
    }
    for (auto& [id, e] : last_) {
      if (e.op == 'D' || found_.count(id)) continue;
      Problem(id.Text() + " v" + std::to_string(e.version) + " is committed (worker " + std::to_string(e.worker) +
                  " line " + std::to_string(e.line) + ") but not in the table",
              e.worker);
    }
  }

  std::string dir_;
  int workers_;
  TDataFile t_;
  std::vector<std::uint8_t> buf_;
  TCheckResult result_;
  std::map<TIdentity, TLogEntry> last_;
  std::unordered_set<std::int32_t> live_;
  std::map<TIdentity, TFound> found_;
};

}  // namespace

TCheckResult CheckTable(const std::string& dir, int workers) {
  TChecker checker(dir, workers);
  return checker.Run();
}

}  // namespace stress
