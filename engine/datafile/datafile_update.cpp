// TDataFile: appending, modifying and deleting records.
//
// Each operation changes the data file, every index and the BLOB file in a
// fixed order under the engine write lock:
//
//   checks    read-only table, validity (required, minimum, maximum), and a
//             key-violation check of every index, all before any change
//   indexes   primary (absent without a primary index), secondaries
//             1..KeyCount, then the internal index 31 ("Sys Deleted", kept
//             only with a primary index): key = state byte + record ID in
//             key byte order, so live slots sort before deleted ones
//   slot      append: the head of the free chain (with a primary index) or
//             a new slot at the end; delete: the slot becomes the chain head
//   BLOBs     the open BLOB buffers of the record are written (or their
//             chains freed) and the record gets their first-block offsets
//   flush     shared use outside a transaction: records, headers, pages and
//             blocks reach the disk before the operation returns
//
// A refused operation leaves the table as it was.  The checks refuse before
// anything changes; a failure after the first change (an I/O error, a full
// table, a damaged chain, a failed write-through) is undone from a journal of
// the steps taken so far, newest first: index keys are taken out or put back,
// the slot and the header get their former contents, BLOB chains written for
// the record are freed and values freed or overwritten are written back.  In
// shared use the undone state is written through again, so the files hold
// the table as it was before the operation even when part of the failed
// write-through had reached them.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/keyenc.h"
#include "engine/blob/blobfile.h"
#include "engine/datafile/datafile.h"
#include "engine/datafile/datafile_internal.h"
#include "engine/index/indexfile.h"
#include "engine/index/keydef.h"

namespace Dbdata {

using namespace Dbbase;

namespace {

using TKey = std::array<std::uint8_t, Dbindx::MaxKeySize>;

}  // namespace

// ---- the journal of one update -------------------------------------------------------

// What an update changed so far, in the order it changed it, so that a
// failure can put every change back.
class TDataFile::TUpdateJournal {
 public:
  explicit TUpdateJournal(TDataFile& table) : t_(table), header_(table.header_) {}

  void KeyAdded(std::uint8_t index, const std::uint8_t* key, std::uint16_t size, std::int32_t record) {
    steps_.push_back({TStep::kAdded, index, Copy(key, size), {}, record});
  }
  void KeyUpdated(std::uint8_t index, const std::uint8_t* oldKey, const std::uint8_t* newKey, std::uint16_t size,
                  std::int32_t record) {
    steps_.push_back({TStep::kUpdated, index, Copy(oldKey, size), Copy(newKey, size), record});
  }
  void KeyRemoved(std::uint8_t index, const std::uint8_t* key, std::uint16_t size, std::int32_t record) {
    steps_.push_back({TStep::kRemoved, index, Copy(key, size), {}, record});
  }
  void RecordCountChanged(int delta) { recordCountDelta_ += delta; }

  // A slot created at the end of the file: it goes again on undo.
  void NewSlot(TRecord* record) { newSlot_ = record; }
  // A slot about to change: its image comes back on undo.
  void SlotBefore(TRecord* record) {
    if (slot_) return;
    slot_ = record;
    slotNumber_ = record->GetRecordNumber();
    const std::uint8_t* p = record->GetRecordBufferPtr();
    slotImage_.assign(p, p + record->BufferSize());
  }

  // BLOB values: before the open buffers of record n are written, each
  // changed buffer's former value is kept (empty when it had none).
  void BlobsBefore(const std::uint8_t* buffer) {
    Dbblob::TBlobFile& blobs = *t_.blobFile_;
    t_.ForEachBlobField([&](std::uint16_t, const TFieldDefinition& field) {
      const std::int32_t stored = GetI32(t_.FieldSlot(field, buffer) + 1);
      if (stored >= 0) return;
      const std::int32_t handle = FlipLongintSign(stored);
      Dbblob::TBlobBuffer* b = blobs.FindBlobBuffer(handle);
      if (!b || !b->Modified()) return;
      TBlobStep step;
      step.handle = handle;
      step.field = b->FieldNumber();
      step.oldFirst = b->FirstBlockOffset();
      step.oldRecord = b->RecordNumber();
      if (step.oldFirst != 0) step.oldValue = t_.ReadBlobValue(step.oldFirst, b->RecordNumber());
      blobSteps_.push_back(std::move(step));
    });
    blobsWritten_ = true;
  }
  // A stored value about to be freed by a deletion (field, old bytes).
  void BlobFreed(std::uint16_t field, std::vector<std::uint8_t> value) {
    freed_.push_back({field, std::move(value)});
  }

  bool Empty() const {
    return done_ || (steps_.empty() && !newSlot_ && !slot_ && recordCountDelta_ == 0 && !blobsWritten_ &&
                     freed_.empty() && !headerTouched_);
  }
  void HeaderTouched() { headerTouched_ = true; }

  // Puts everything back, newest first.  Raises when a step cannot be
  // undone (the caller keeps its first error).
  void Undo() {
    if (done_) return;
    done_ = true;
    Dbindx::TIndexFile& index = *t_.indexFile_;
    t_.ReleaseBuffers();
    // BLOB values first: they name the slot's record number.
    std::vector<std::pair<std::uint16_t, std::int32_t>> moved;  // field, first block after undo
    if (blobsWritten_) UndoBlobs(moved);
    for (auto& [field, value] : freed_) {
      if (value.empty()) continue;
      moved.emplace_back(field, t_.WriteBlobValue(field, slotNumber_, value));
    }
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      index.SetKeyIndex(it->index);
      switch (it->kind) {
        case TStep::kAdded:
          index.RemoveIndexKey(it->key.data());
          break;
        case TStep::kUpdated:
          index.UpdateIndexKey(it->other.data(), it->key.data(), it->record);
          break;
        case TStep::kRemoved:
          index.AddIndexKey(it->key.data(), it->record);
          break;
      }
    }
    steps_.clear();
    if (recordCountDelta_ != 0) {
      index.SetHeaderRecordCount(index.GetHeaderRecordCount() - recordCountDelta_);
      recordCountDelta_ = 0;
    }
    if (newSlot_) {
      // The slot never existed: its record object is recycled, so that a
      // later append creates the slot afresh.
      if (t_.currentRecord_ == newSlot_) t_.currentRecord_ = nullptr;
      newSlot_->UseCount = 0;
      newSlot_->SetRecordNumber(0);
      newSlot_->Initialize(false);
      newSlot_ = nullptr;
    }
    if (slot_) {
      std::memcpy(slot_->GetRecordBufferPtr(), slotImage_.data(), slotImage_.size());
      for (const auto& [field, first] : moved) {
        std::uint8_t value[4];
        PutI32(value, first);
        t_.PutField(false, field, slot_->GetRecordBufferPtr(), value);
      }
      // Whatever of the failed change reached the disk is overwritten.
      slot_->MarkModified();
      slot_->FieldsCalculated = false;
      slot_ = nullptr;
    }
    // The change counter moves on: a header that was written counted.
    const std::int32_t changeCount = t_.header_.ChangeCount;
    t_.header_ = header_;
    t_.header_.ChangeCount = changeCount;
    t_.header_.HeaderModified = 1;
  }

 private:
  struct TStep {
    enum TKind { kAdded, kUpdated, kRemoved } kind;
    std::uint8_t index;
    std::vector<std::uint8_t> key;    // the key added / removed, the old key of an update
    std::vector<std::uint8_t> other;  // the new key of an update
    std::int32_t record;
  };
  struct TBlobStep {
    std::int32_t handle = 0;
    std::uint16_t field = 0;
    std::int32_t oldFirst = 0;
    std::int32_t oldRecord = 0;
    std::vector<std::uint8_t> oldValue;
  };

  static std::vector<std::uint8_t> Copy(const std::uint8_t* key, std::uint16_t size) {
    return std::vector<std::uint8_t>(key, key + size);
  }

  // Each changed buffer gets its former value back on disk and its new
  // value back in memory (still changed), so that the caller may post
  // again.
  void UndoBlobs(std::vector<std::pair<std::uint16_t, std::int32_t>>& moved) {
    Dbblob::TBlobFile& blobs = *t_.blobFile_;
    for (auto it = blobSteps_.rbegin(); it != blobSteps_.rend(); ++it) {
      Dbblob::TBlobBuffer* b = blobs.FindBlobBuffer(it->handle);
      if (!b) continue;
      const std::vector<std::uint8_t> newValue(b->GetBuffer(), b->GetBuffer() + std::max(b->Size(), 0));
      if (it->oldValue.empty()) {
        if (b->FirstBlockOffset() != 0) b->Remove();
      } else {
        b->SetSize(static_cast<std::int32_t>(it->oldValue.size()));
        std::memcpy(b->GetBuffer(), it->oldValue.data(), it->oldValue.size());
        b->Write();
      }
      if (b->FirstBlockOffset() != it->oldFirst) moved.emplace_back(it->field, b->FirstBlockOffset());
      b->SetSize(static_cast<std::int32_t>(newValue.size()));
      if (!newValue.empty()) std::memcpy(b->GetBuffer(), newValue.data(), newValue.size());
      b->SetRecordNumber(it->oldRecord);
      b->SetModified(true);
    }
    blobSteps_.clear();
    blobsWritten_ = false;
  }

  TDataFile& t_;
  TDataHeaderData header_;
  std::vector<TStep> steps_;
  int recordCountDelta_ = 0;
  TRecord* newSlot_ = nullptr;
  TRecord* slot_ = nullptr;
  std::int32_t slotNumber_ = 0;
  std::vector<std::uint8_t> slotImage_;
  bool blobsWritten_ = false;
  bool headerTouched_ = false;
  bool done_ = false;
  std::vector<TBlobStep> blobSteps_;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> freed_;
};

// ---- helpers ---------------------------------------------------------------------------

std::vector<std::uint8_t> TDataFile::ReadBlobValue(std::int32_t firstBlock, std::int32_t recordNumber) {
  std::vector<std::uint8_t> value;
  if (firstBlock == 0) return value;
  std::int32_t handle = 0;
  TErrorCode code = blobFile_->OpenBlobBuffer(firstBlock, handle, Dbblob::bmRead, recordNumber);
  if (code != VE_NONE) RaiseError(code, FileName());
  std::int32_t size = 0;
  code = blobFile_->GetBlobBufferSize(handle, size);
  if (code == VE_NONE && size > 0) {
    value.resize(static_cast<std::size_t>(size));
    std::int32_t got = 0;
    code = blobFile_->GetBlobBuffer(handle, 0, size, got, value.data());
  }
  std::int32_t h = handle;
  blobFile_->FreeBlobBuffer(h);
  if (code != VE_NONE) RaiseError(code, FileName());
  return value;
}

std::int32_t TDataFile::WriteBlobValue(std::uint16_t field, std::int32_t recordNumber,
                                       const std::vector<std::uint8_t>& value) {
  if (value.empty()) return 0;
  std::int32_t handle = field;
  TErrorCode code = blobFile_->OpenBlobBuffer(0, handle, Dbblob::bmWrite, recordNumber);
  if (code != VE_NONE) RaiseError(code, FileName());
  Dbblob::TBlobBuffer* b = blobFile_->FindBlobBuffer(handle);
  try {
    code = blobFile_->PutBlobBuffer(handle, 0, static_cast<std::int32_t>(value.size()), value.data());
    if (code != VE_NONE) RaiseError(code, FileName());
    b->Write();
  } catch (...) {
    TSavedError saved;
    std::int32_t h = handle;
    blobFile_->FreeBlobBuffer(h);
    saved.Restore();
    throw;
  }
  const std::int32_t first = b->FirstBlockOffset();
  std::int32_t h = handle;
  blobFile_->FreeBlobBuffer(h);
  return first;
}

void TDataFile::CheckUpdateAllowed() {
  if (!IsOpen()) RaiseError(VE_OSEBADF, FileName());
  if (ReadOnly()) RaiseError(VE_OSEACCES, FileName());
}

// The keys a record would have in every user index are checked before any
// index changes, so a violation in the last index leaves the first ones
// untouched.
void TDataFile::ForEachUserIndex(const std::function<void(std::uint8_t)>& step) {
  const std::uint8_t count = indexFile_->GetKeyCount();
  for (std::uint8_t k = IndexHasPrimaryKey() ? 0 : 1; k <= count; ++k) {
    indexFile_->SetKeyIndex(k);
    step(k);
  }
}

void TDataFile::FinishUpdate(bool forceIndexHeader) {
  transactionModified_ = true;
  // With a journal an exclusive table writes each update through as well:
  // the journal's commit is what makes it survive the program's death.
  if ((NoLocking() && !journal_) || transactionLocked_) {
    // Nothing is written now.  Inside a transaction the caches hold every
    // change of the transaction: releasing every pin of them at each update
    // would cost time in proportion to the transaction's size.  The update
    // itself leaves no pin behind but the current record's.
    if (transactionLocked_) return;
    ReleaseBuffers();
    UseCurrentRecord();
    return;
  }
  ReleaseBuffers();
  FlushBuffers(false, true, forceIndexHeader);
  UseCurrentRecord();
}

// Undoes what the journal holds.  In shared use the restored state is
// written through at once: the writes that succeeded the first time succeed
// again and put the old contents back, while the ones that failed had
// written nothing.  Should that write fail as well, the caches are dropped,
// so that nothing half-done is written later, and re-read from the files.
void TDataFile::FailUpdate(TUpdateJournal& journal) {
  if (journal.Empty()) return;
  bool clean = true;
  try {
    journal.Undo();
  } catch (...) {
    clean = false;
  }
  // Under a journal's capture the caller discards what would be written.
  if (NoLocking() || transactionLocked_ || (journal_ && journal_->Capturing())) return;
  try {
    FlushBuffers(false, true, true);
  } catch (...) {
    clean = false;
  }
  Quietly([&] { TrimDataFile(); });
  if (clean) return;
  Quietly([&] { ClearBuffers(false); });
}

// A write-through that failed may have added a slot that the restored
// header no longer counts; the file ends again after the last counted slot.
void TDataFile::TrimDataFile() {
  const std::int64_t end = SlotOffset(header_.NextPhysicalRecord);
  if (GetSize() <= end) return;
  SeekTo(end);
  Write(nullptr, 0);
}

// ---- the skeleton of an update -----------------------------------------------------------

template <typename TBody, typename TRefresh>
void TDataFile::RunUpdate(std::int32_t restoreTo, TBody&& body, TRefresh&& refresh) {
  const std::uint8_t savedIndex = indexFile_->GetKeyIndex();
  TUpdateJournal journal(*this);
  bool failed = false;
  // Outside a transaction the update is one commit of the table's journal.
  const bool ownCapture = BeginJournal();
  TFinally reposition([&] {
    indexFile_->SetKeyIndex(savedIndex);
    if (failed) RestoreCurrentRecord(restoreTo);
    refresh(failed);
    RepositionCurrentRecord();
  });
  try {
    body(journal);
    if (ownCapture) CommitJournal(forceBufferFlush_);
  } catch (...) {
    failed = true;
    TSavedError saved;
    if (ownCapture && journalNeedsRecovery_) {
      // The update is committed in the journal and half applied: the next
      // lock replays it; nothing may be undone in the files meanwhile.
      Quietly([&] { ClearBuffers(false); });
      saved.Restore();
      throw;
    }
    FailUpdate(journal);
    // Nothing of the update reached the files.  The caches are read again
    // from them: whatever the undo could not put back in memory (a commit
    // refused for want of space comes after every change) goes with them.
    if (ownCapture) Quietly([&] {
      DiscardJournal();
      ClearBuffers(false);
    });
    saved.Restore();
    throw;
  }
}

// ---- append ------------------------------------------------------------------------------

void TDataFile::AppendRecord(std::uint8_t* buffer) {
  CheckUpdateAllowed();
  if (transactionActive_ && !transactionLocked_) LockTransaction();
  TDataWriteLock writeLock(*this);

  const std::int32_t n = GetNextFreeRecordNumber();
  // A new slot of a transaction that the journal captures is nobody else's
  // to lock: no other user sees it before the commit.  (A transaction of a
  // million appends would otherwise hold a million locks.)
  const bool lockSlot = !(transactionLocked_ && journal_ && journal_->Capturing() && n == header_.NextPhysicalRecord);
  if (lockSlot) UserWriteLockRecord(n);
  {
    TFinally unlockRecord([&] {
      if (lockSlot) UserWriteUnlockRecord(n);
    });

    RunUpdate(CurrentPhysicalRecordNumber(), [&](TUpdateJournal& journal) {
      if (!restructuring_)
        PutRecordID(header_.LastRecordID == 2147483647 ? 1 : header_.LastRecordID + 1, buffer);
      // After the ID: an auto-increment field's value is the record ID.
      CheckRecordValidity(buffer);

      const bool primary = IndexHasPrimaryKey();
      // Each user index's key, built once for the check and the insert
      // (each GetKeyValues fills its index's KeySize bytes).
      std::array<TKey, Dbindx::KeySlotCount> keys;
      ForEachUserIndex([&](std::uint8_t k) {
        GetKeyValues(buffer, keys[k].data(), buffer);
        indexFile_->CheckForKeyViolation(keys[k].data());
      });
      // A new slot's space, before anything changes; the index pages and
      // BLOB blocks are reserved by their files before each tree or chain
      // changes.  A full disk refuses the append here, whole.
      if (n == header_.NextPhysicalRecord) ReserveSpace(SlotOffset(n), header_.PhysicalRecordSize);
      ForEachUserIndex([&](std::uint8_t k) {
        indexFile_->AddIndexKey(keys[k].data(), n);
        journal.KeyAdded(k, keys[k].data(), indexFile_->GetKeySize(), n);
      });

      indexFile_->SetKeyIndex(Dbindx::InternalKeyIndex);
      TKey newKey{};
      if (primary) {
        GetDeletedKeyValues(buffer, newKey.data(), buffer);
        newKey[0] = 0;  // the slot is live from now on
      }
      const bool reused = n == header_.NextFreeRecord && n != header_.NextPhysicalRecord;
      journal.HeaderTouched();
      TRecord* record = nullptr;
      if (!GetNextFreeRecord(record) || !record) RaiseError(VE_FILECORRUPT, FileName());
      // Until the record becomes the current one below.
      TPinnedRecord pin(record);
      if (record->GetRecordNumber() != n) RaiseError(VE_FILECORRUPT, FileName());
      if (reused) {
        journal.SlotBefore(record);
        if (primary) {
          TKey oldKey{};
          const std::uint8_t* old = record->GetRecordBufferPtr();
          GetDeletedKeyValues(old, oldKey.data(), old);
          indexFile_->UpdateIndexKey(oldKey.data(), newKey.data(), n);
          journal.KeyUpdated(Dbindx::InternalKeyIndex, oldKey.data(), newKey.data(), Dbindx::InternalKeySize, n);
        }
      } else {
        journal.NewSlot(record);
        SetNextFreeRecordNumber(0);
        if (primary) {
          indexFile_->AddIndexKey(newKey.data(), n);
          journal.KeyAdded(Dbindx::InternalKeyIndex, newKey.data(), Dbindx::InternalKeySize, n);
        }
      }

      record->Initialize(true);
      record->AssignRecordBuffer(buffer);
      record->SetRecordID(GetRecordID(buffer));

      indexFile_->IncHeaderRecordCount();
      journal.RecordCountChanged(1);

      if (BlobFileUsed() && blobFile_->IsOpen()) {
        journal.BlobsBefore(buffer);
        blobFile_->UpdateBlobRecordNumbers(n);
        blobFile_->FlushBlobBuffers();
        UpdateBlobOffsets(true, record->GetRecordBufferPtr());
      }

      PutRecord(currentRecord_);
      currentRecord_ = pin.Release();
      FinishUpdate(true);
    }, [&](bool) {
      // The bits of the record whose buffer is passed: selecting the saved
      // index moved the index file's position away from it.
      RefreshRangeAndFilterUpdate(currentRecord_ ? currentRecord_->GetRecordNumber() : 0, GetCurrentRecordBuffer());
    });
  }
  writeLock.Release();
}

// ---- modify ------------------------------------------------------------------------------

void TDataFile::ModifyRecord(std::uint8_t* buffer, bool unlockAfter, bool refreshRangeAndFilters,
                             std::int32_t recordID) {
  CheckUpdateAllowed();
  // Noted before any lock: the locks' change detection may move the
  // position off a record that another user deleted.
  const TRecordIdentity wanted = CurrentRecordIdentity(recordID);
  if (transactionActive_ && !transactionLocked_) LockTransaction();
  TDataWriteLock writeLock(*this);
  RequireCurrentRecord(wanted);

  // The ID first: an auto-increment field's limits apply to the record's
  // own ID, not to whatever the caller's buffer held.
  PutRecordID(currentRecord_->GetRecordID(), buffer);
  CheckRecordValidity(buffer);

  TRecord* record = currentRecord_;
  const std::int32_t n = record->GetRecordNumber();
  RunUpdate(n, [&](TUpdateJournal& journal) {
    const std::uint8_t* current = record->GetRecordBufferPtr();
    TKey newKey{}, oldKey{};
    auto differ = [&](std::uint8_t k) {
      GetKeyValues(buffer, newKey.data(), current);
      GetKeyValues(current, oldKey.data(), current);
      return indexFile_->CompareKeys(newKey.data(), oldKey.data(), indexFile_->GetKeySize(),
                                     indexFile_->GetKeyDescending(k)) != 0;
    };
    ForEachUserIndex([&](std::uint8_t k) {
      if (differ(k)) indexFile_->CheckForKeyViolation(newKey.data());
    });
    bool keysChanged = false;
    ForEachUserIndex([&](std::uint8_t k) {
      if (!differ(k)) return;
      indexFile_->UpdateIndexKey(oldKey.data(), newKey.data(), n);
      journal.KeyUpdated(k, oldKey.data(), newKey.data(), indexFile_->GetKeySize(), n);
      keysChanged = true;
    });

    journal.SlotBefore(record);
    record->AssignRecordBuffer(buffer);

    if (BlobFileUsed() && blobFile_->IsOpen()) {
      journal.BlobsBefore(buffer);
      blobFile_->UpdateBlobRecordNumbers(n);
      blobFile_->FlushBlobBuffers();
      UpdateBlobOffsets(true, record->GetRecordBufferPtr());
    }
    FinishUpdate(keysChanged);
  }, [&](bool) {
    if (refreshRangeAndFilters)
      RefreshRangeAndFilterUpdate(currentRecord_ ? currentRecord_->GetRecordNumber() : 0,
                                  GetCurrentRecordBuffer());
  });
  // The edited record's lock: the position may have moved on (the record
  // left the range or filter), and the record there is not ours to unlock.
  if (unlockAfter) UserWriteUnlockRecord(n);
  writeLock.Release();
}

// ---- delete ------------------------------------------------------------------------------

void TDataFile::DeleteRecord(bool refreshRangeAndFilters, std::int32_t recordID) {
  CheckUpdateAllowed();
  const TRecordIdentity wanted = CurrentRecordIdentity(recordID);
  if (transactionActive_ && !transactionLocked_) LockTransaction();
  TDataWriteLock writeLock(*this);
  RequireCurrentRecord(wanted);

  TRecord* record = currentRecord_;
  const std::int32_t n = record->GetRecordNumber();
  UserWriteLockRecord(n);
  {
    TFinally unlockRecord([&] { UserWriteUnlockRecord(n); });
    TZeroBuffer scratch(GetLogicalRecordSize());
    std::memcpy(scratch.data(), record->GetRecordBufferPtr(), GetLogicalRecordSize());

    RunUpdate(n, [&](TUpdateJournal& journal) {
      const std::uint8_t* current = record->GetRecordBufferPtr();
      TKey key{};
      ForEachUserIndex([&](std::uint8_t k) {
        GetKeyValues(current, key.data(), current);
        indexFile_->RemoveIndexKey(key.data());
        journal.KeyRemoved(k, key.data(), indexFile_->GetKeySize(), n);
      });

      journal.SlotBefore(record);
      if (IndexHasPrimaryKey()) {
        indexFile_->SetKeyIndex(Dbindx::InternalKeyIndex);
        TKey oldKey{}, newKey{};
        std::uint8_t* live = record->GetRecordBufferPtr();
        GetDeletedKeyValues(live, oldKey.data(), live);
        oldKey[0] = 0;
        newKey = oldKey;
        newKey[0] = 1;
        indexFile_->UpdateIndexKey(oldKey.data(), newKey.data(), n);
        journal.KeyUpdated(Dbindx::InternalKeyIndex, oldKey.data(), newKey.data(), Dbindx::InternalKeySize, n);
      }

      indexFile_->DecHeaderRecordCount();
      journal.RecordCountChanged(-1);

      if (BlobFileUsed() && blobFile_->IsOpen()) {
        DeleteBlobs(scratch.data(), n, journal);
      }

      journal.HeaderTouched();
      SetNextFreeRecord(record);
      FinishUpdate(true);
    }, [&](bool failed) {
      if (refreshRangeAndFilters && !failed) RefreshRangeAndFilterDelete(n);
    });
  }
  writeLock.Release();
}

// Frees every stored BLOB value of the record being deleted.  Each value is
// read first: the journal writes it back should the deletion fail later.
void TDataFile::DeleteBlobs(std::uint8_t* scratch, std::int32_t n, TUpdateJournal& journal) {
  struct TOpened {
    std::uint16_t field;
    std::int32_t handle;
    std::vector<std::uint8_t> value;
  };
  std::vector<TOpened> opened;
  TFinally closeScratch([&] {
    for (const TOpened& o : opened) {
      const TErrorCode code = FreeBlob(false, o.field, scratch);
      if (code != VE_NONE) RaiseError(code, FileName(), physicalFields_[o.field - 1]->FieldName);
    }
  });
  ForEachBlobField([&](std::uint16_t i, const TFieldDefinition& d) {
    TErrorCode code = OpenBlob(false, i, scratch, Dbblob::bmRead);
    if (code == VE_NONE) {
      TOpened o{i, FlipLongintSign(GetI32(FieldSlot(d, scratch) + 1)), {}};
      std::int32_t size = 0;
      code = GetBlobSize(false, i, scratch, size);
      if (code == VE_NONE && size > 0) {
        o.value.resize(static_cast<std::size_t>(size));
        std::int32_t got = 0;
        code = GetBlob(false, i, scratch, 0, o.value.data(), size, got);
      }
      opened.push_back(std::move(o));
      if (code == VE_NONE) code = TruncateBlob(false, i, scratch, 0);
    }
    if (code != VE_NONE) RaiseError(code, FileName(), d.FieldName);
  });
  blobFile_->UpdateBlobRecordNumbers(n);
  try {
    blobFile_->FlushBlobBuffers();
  } catch (...) {
    // The values already freed are the ones to write back.
    for (TOpened& o : opened) {
      const Dbblob::TBlobBuffer* b = blobFile_->FindBlobBuffer(o.handle);
      if (b && b->FirstBlockOffset() == 0 && !o.value.empty()) journal.BlobFreed(o.field, std::move(o.value));
    }
    throw;
  }
  for (TOpened& o : opened)
    if (!o.value.empty()) journal.BlobFreed(o.field, std::move(o.value));
  UpdateBlobOffsets(false, GetCurrentRecordBuffer());
}

// ---- position helpers -------------------------------------------------------------------

// The record the caller stood on, loaded again when change detection of the
// write lock dropped the record cache.  8710 when there is none, or when it
// is no longer that record: another user deleted it (change detection then
// moved the position onto a neighbour, which must not be changed in its
// place) or gave its slot to a new record.
void TDataFile::RequireCurrentRecord(const TRecordIdentity& wanted) {
  const std::int32_t n = wanted.Number;
  if (!currentRecord_ && n > 0 && n < header_.NextPhysicalRecord) {
    TRecord* r = nullptr;
    if (GetRecord(n, false, false, 1, r) && r) currentRecord_ = r;
  }
  if (!IsCurrentRecord(wanted)) RaiseError(VE_RECNOTFOUND, FileName());
}

// After a refused update: the current record is the one that was current
// before, when it still exists.
void TDataFile::RestoreCurrentRecord(std::int32_t n) {
  if (currentRecord_ && currentRecord_->GetRecordNumber() == n && n != 0) return;
  PutRecord(currentRecord_);
  currentRecord_ = nullptr;
  if (n <= 0 || n >= header_.NextPhysicalRecord) return;
  TRecord* r = nullptr;
  if (GetRecord(n, false, false, 1, r) && r) currentRecord_ = r;
}

}  // namespace Dbdata
