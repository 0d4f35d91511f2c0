// TDataFile: locks and change detection between users of one table.
//
// Several programs (or several TDataFile objects of one program) may have
// a table open in shared mode; each keeps its own caches.  They stay
// consistent through byte-range locks of the three files and the change
// counters at offset 0 of the three headers:
//
//  - A reader holds one byte of the index file and of the BLOB file, drawn
//    at random from a slot range that lies inside those files' write
//    regions, so readers never exclude each other but a writer excludes
//    every reader.  The data file has no read byte.
//  - A writer holds the data file's write byte (2147483647) and the write
//    regions of the index and BLOB files, so two writers never overlap.
//  - Record locks, the whole-table lock and the semaphores are single bytes
//    (or one region) of the data file further down (engine/base/lockmap.h
//    draws the map of all three files).  The
//    whole-table region covers every record byte, so it and any record lock
//    of another user exclude each other.
//  - A transaction that holds the write byte and has locked
//    RecordLockEscalation records takes the whole-table region over them
//    (the system merges them into it, no byte free in between) and locks
//    no further byte: the system's lock list, walked by every lock call,
//    stays short however many records the transaction edits.  Other users
//    could not write meanwhile anyway; they now cannot lock any record
//    either, not only the edited ones.  When the region cannot be had
//    (another user holds a record lock) the record locks go on one by one
//    and the region is tried again at each further multiple.  The region
//    goes when the record locks are all released (the transaction's end).
//  - Whenever a lock is gained, the change counters on disk are compared
//    with the cached headers; a difference means another user wrote, and
//    the caches of the files concerned are dropped.
//
// The engine locks retry EngineLockRetryCount times EngineLockRetryWait ms
// apart (the index file keeps that fixed rule; the data and BLOB files'
// may be set); the user locks LockRetryCount times LockWaitTime ms apart.
#include <algorithm>
#include <exception>

#include "engine/base/check.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/blob/blobfile.h"
#include "engine/datafile/datafile.h"
#include "engine/datafile/datafile_internal.h"
#include "engine/index/indexfile.h"

namespace Dbdata {

using namespace Dbbase;

// ---- helpers --------------------------------------------------------------------

void TDataFile::SetEngineLockRetry(std::int32_t count, std::uint32_t waitMilliseconds) {
  engineLockRetryCount_ = std::max<std::int32_t>(count, 0);
  engineLockRetryWait_ = waitMilliseconds;
  blobFile_->SetEngineLockRetry(engineLockRetryCount_, waitMilliseconds);
}

// One attempt, then LockRetryCount further attempts LockWaitTime ms apart.
bool TDataFile::UserLock(std::int32_t offset, std::int32_t length) {
  const std::int32_t retries = std::max<std::int32_t>(LockRetryCount, 0);
  const std::uint32_t wait = static_cast<std::uint32_t>(std::max<std::int32_t>(LockWaitTime, 0));
  for (std::int32_t attempt = 0; attempt <= retries; ++attempt) {
    if (attempt > 0) Sleep(wait);
    if (LockRegion(offset, length, true)) return true;
  }
  return false;
}

// The physical number of the record the table stands on, 0 when none (also
// before the first and after the last record).  The position in the index
// file decides; the loaded current record stands in when there is none.
std::int32_t TDataFile::CurrentPhysicalRecordNumber() const {
  if (indexFile_->IsOpen() && indexFile_->GetRecordNumber() != 0)
    return indexFile_->GetBOF() || indexFile_->GetEOF() ? 0 : indexFile_->GetRecordNumber();
  return currentRecord_ ? currentRecord_->GetRecordNumber() : 0;
}

TDataFile::TRecordIdentity TDataFile::CurrentRecordIdentity(std::int32_t recordID) const {
  TRecordIdentity id;
  id.Number = CurrentPhysicalRecordNumber();
  if (id.Number != 0 && currentRecord_ && currentRecord_->GetRecordNumber() == id.Number)
    id.ID = currentRecord_->GetRecordID();
  if (recordID != 0) {
    // The position already stands on another record: nothing matches.
    if (id.ID != 0 && id.ID != recordID) id.Number = 0;
    id.ID = recordID;
  }
  return id;
}

bool TDataFile::IsCurrentRecord(const TRecordIdentity& wanted) const {
  if (wanted.Number == 0 || !currentRecord_ || currentRecord_->GetIsDeleted()) return false;
  if (CurrentPhysicalRecordNumber() != wanted.Number || currentRecord_->GetRecordNumber() != wanted.Number)
    return false;
  return wanted.ID == 0 || currentRecord_->GetRecordID() == wanted.ID;
}

bool TDataFile::OthersMayWrite() const {
  return !NoLocking() && !writeLocked_ && !transactionLocked_ && !userWriteLocked_;
}

namespace {

// A record number whose lock byte lies in the record area of the lock
// range (record 100000000 is the lowest byte above the table lock's spare
// byte); anything else names no record.
bool ValidLockRecord(std::int32_t n) { return n >= 1 && n <= MaxRecordCount; }

}  // namespace

// ---- the legal lock states ------------------------------------------------------------

void TDataFile::CheckLockState() const {
  [[maybe_unused]] const bool anyLock = readLocked_ || writeLocked_ || dataWriteLocked_ || userReadLocked_ || userWriteLocked_;
  VELLUM_ASSERT(IsOpen() || (!anyLock && !transactionActive_ && !transactionLocked_));
  VELLUM_ASSERT(!Exclusive() || !anyLock);
  // A handle the system keeps from writing takes the engine read lock only.
  VELLUM_ASSERT(!OSReadOnly() || !(writeLocked_ || dataWriteLocked_ || userReadLocked_ || userWriteLocked_));
  VELLUM_ASSERT(!(readLocked_ && userReadLocked_));
  VELLUM_ASSERT(!(readLocked_ && (writeLocked_ || transactionLocked_)));
  VELLUM_ASSERT(!writeLocked_ || dataWriteLocked_);
  VELLUM_ASSERT(!transactionLocked_ || Exclusive() || dataWriteLocked_);
}

// ---- the engine's read lock ---------------------------------------------------------

// A handle the system keeps from writing takes it too (its descriptors hold
// read locks, which keep writers out all the same): it must never read a
// writer's commit while it is applied, and it finds a dead writer's
// half-applied commit through the counters.
bool TDataFile::ReadLockDataFile() {
  TLockStateCheck check(*this);
  if (userReadLocked_ || transactionLocked_ || writeLocked_ || readLocked_ || Exclusive()) return false;
  if (!IsOpen()) return false;
  const bool withIndex = indexFile_->IsOpen();
  const bool withBlob = BlobFileUsed() && blobFile_->IsOpen();
  if (withIndex && !indexFile_->ReadLock()) RaiseError(VE_LOCKFAILURE, FileName());
  if (withBlob && !blobFile_->ReadLock()) {
    if (withIndex) indexFile_->ReadUnLock();
    RaiseError(VE_LOCKFAILURE, FileName());
  }
  readLocked_ = true;
  try {
    return PerformChangeDetection();
  } catch (...) {
    // A lock taken here never outlives a failure of this call.
    KeepingError([&] { ReadUnlockDataFile(); });
    throw;
  }
}

void TDataFile::ReadUnlockDataFile() {
  TLockStateCheck check(*this);
  if (!readLocked_) return;
  readLocked_ = false;
  bool ok = true;
  if (blobFile_->ReadLocked()) ok = blobFile_->ReadUnLock() && ok;
  if (indexFile_->ReadLocked()) ok = indexFile_->ReadUnLock() && ok;
  if (!ok) RaiseError(VE_LOCKFAILURE, FileName());
}

// ---- the engine's write lock --------------------------------------------------------

bool TDataFile::WriteLock() {
  if (dataWriteLocked_) return true;
  dataWriteLocked_ = LockRegionWithRetry(DataWriteLockOffset, 1, engineLockRetryCount_, engineLockRetryWait_);
  return dataWriteLocked_;
}

bool TDataFile::WriteUnlock() {
  if (!dataWriteLocked_) return true;
  dataWriteLocked_ = false;
  return LockRegion(DataWriteLockOffset, 1, false);
}

void TDataFile::WriteLockDataFile() {
  TLockStateCheck check(*this);
  if (writeLocked_ || NoLocking() || !IsOpen()) return;
  // A handle cannot lock a region overlapping one it holds: the read slots
  // lie inside the write regions.  The write lock supersedes this
  // operation's read lock, and change detection below covers the moment
  // between the two.
  if (readLocked_) ReadUnlockDataFile();
  const bool withIndex = indexFile_->IsOpen();
  const bool withBlob = BlobFileUsed() && blobFile_->IsOpen();
  bool tookData = false;
  auto undo = [&](bool index) {
    if (index) indexFile_->WriteUnLock();
    if (tookData) WriteUnlock();
  };
  if (!transactionLocked_ && !dataWriteLocked_) {
    if (!WriteLock()) RaiseError(VE_LOCKFAILURE, FileName());
    tookData = true;
  }
  if (transactionActive_ && transactionLocked_ && journal_ && journal_->Capturing()) {
    // An update inside the transaction writes to its journal, not to the
    // files, so readers need not be kept out: the write byte is enough.
    // (The commit, which applies, takes the regions: by then the
    // transaction is no longer active.)
    writeLocked_ = true;
    return;
  }
  if (withIndex && !indexFile_->WriteLock()) {
    undo(false);
    RaiseError(VE_LOCKFAILURE, FileName());
  }
  if (withBlob && !blobFile_->WriteLock()) {
    undo(withIndex);
    RaiseError(VE_LOCKFAILURE, FileName());
  }
  writeLocked_ = true;
  if (transactionLocked_) return;  // the transaction checked when it began
  try {
    PerformChangeDetection();
  } catch (...) {
    KeepingError([&] { WriteUnlockDataFile(); });
    throw;
  }
}

void TDataFile::WriteUnlockDataFile() {
  TLockStateCheck check(*this);
  if (!writeLocked_) return;
  writeLocked_ = false;
  bool ok = true;
  if (blobFile_->WriteLocked()) ok = blobFile_->WriteUnLock() && ok;
  if (indexFile_->WriteLocked()) ok = indexFile_->WriteUnLock() && ok;
  // A transaction keeps the data file's write byte until it ends.
  if (!transactionLocked_) ok = WriteUnlock() && ok;
  if (!ok) RaiseError(VE_LOCKFAILURE, FileName());
}

// ---- the transaction's lock ------------------------------------------------------

void TDataFile::TransactionWriteLockDataFile() {
  TLockStateCheck check(*this);
  if (transactionLocked_ || OSReadOnly() || !IsOpen()) return;
  if (Exclusive()) {
    transactionLocked_ = true;
    return;
  }
  // As for the engine write lock: a read slot held while waiting for the
  // write byte would keep out the writer that holds the byte and waits for
  // the readers to leave the index and BLOB files.  Change detection below
  // covers the moment between the two.
  if (readLocked_) ReadUnlockDataFile();
  if (!WriteLock()) RaiseError(VE_LOCKFAILURE, FileName());
  transactionLocked_ = true;
  try {
    PerformChangeDetection();
  } catch (...) {
    TSavedError saved;
    transactionLocked_ = false;
    WriteUnlock();
    saved.Restore();
    throw;
  }
}

void TDataFile::TransactionWriteUnlockDataFile() {
  TLockStateCheck check(*this);
  if (!transactionLocked_ || OSReadOnly()) return;
  // A capture the commit did not end (the transaction changed nothing in
  // the end) ends with the lock: nothing of it may reach the files.
  Quietly([&] { DiscardJournal(); });
  if (Exclusive()) {
    transactionLocked_ = false;
    return;
  }
  // Each step runs; the first failure is raised at the end.
  TCleanupSteps steps;
  steps.Run([&] {
    const bool ok = WriteUnlock();
    transactionLocked_ = false;
    if (!ok) RaiseError(VE_LOCKFAILURE, FileName());
  });
  transactionLocked_ = false;
  if (userWriteLocked_)
    steps.Run([&] { UserWriteUnlockDataFile(); });
  else
    steps.Run([&] { UserWriteUnlockAllRecords(); });
  steps.RaiseFirst();
}

// ---- user locks ---------------------------------------------------------------------

void TDataFile::UserReadLockDataFile() {
  TLockStateCheck check(*this);
  if (userReadLocked_ || NoLocking() || !IsOpen()) return;
  if (readLocked_) {
    // The read slots of this operation become the user's: they are the
    // same lock, and the operation's unlock must not take them away.
    readLocked_ = false;
  } else {
    const bool withIndex = indexFile_->IsOpen();
    const bool withBlob = BlobFileUsed() && blobFile_->IsOpen();
    if (withIndex && !indexFile_->ReadLock()) RaiseError(VE_LOCKFAILURE, FileName());
    if (withBlob && !blobFile_->ReadLock()) {
      if (withIndex) indexFile_->ReadUnLock();
      RaiseError(VE_LOCKFAILURE, FileName());
    }
  }
  userReadLocked_ = true;
  try {
    PerformChangeDetection();
  } catch (...) {
    KeepingError([&] { UserReadUnlockDataFile(); });
    throw;
  }
}

void TDataFile::UserReadUnlockDataFile() {
  TLockStateCheck check(*this);
  if (!userReadLocked_ || NoLocking()) return;
  userReadLocked_ = false;
  bool ok = true;
  if (blobFile_->ReadLocked()) ok = blobFile_->ReadUnLock() && ok;
  if (indexFile_->ReadLocked()) ok = indexFile_->ReadUnLock() && ok;
  if (!ok) RaiseError(VE_LOCKFAILURE, FileName());
}

void TDataFile::UserWriteLockDataFile() {
  TLockStateCheck check(*this);
  if (userWriteLocked_ || NoLocking() || !IsOpen()) return;
  if (!UserLock(TableLockOffset, TableLockLength)) RaiseError(VE_LOCKED, FileName());
  userWriteLocked_ = true;
  try {
    // The table lock keeps no writer from the files: a header read now
    // might be one another program's commit is copying (its new counter,
    // an old record count), which no later detection would read again.
    // Detection runs under an engine lock, waiting for such a writer.
    if (readLocked_ || userReadLocked_ || writeLocked_ || transactionLocked_) {
      PerformChangeDetection();
    } else {
      TDataReadLock lock(*this);
      lock.Release();
    }
  } catch (...) {
    TSavedError saved;
    userWriteLocked_ = false;
    LockRegion(TableLockOffset, TableLockLength, false);
    saved.Restore();
    throw;
  }
}

void TDataFile::UserWriteUnlockDataFile() {
  TLockStateCheck check(*this);
  // A transaction releases the table lock itself when it ends.
  if (!userWriteLocked_ || transactionLocked_ || NoLocking()) return;
  if (!LockRegion(TableLockOffset, TableLockLength, false)) RaiseError(VE_UNLOCKFAILED, FileName());
  userWriteLocked_ = false;
}

void TDataFile::UserWriteLockRecord(std::int32_t n) {
  TLockStateCheck check(*this);
  if (userWriteLocked_ || NoLocking() || !IsOpen()) return;
  // The record is about to be edited: bring the caches up to date first.
  // The read lock stays for the caller's operation, unless this call fails.
  const bool hadReadLock = readLocked_;
  if (!strictChangeDetection_) ReadLockDataFile();
  const bool tookReadLock = readLocked_ && !hadReadLock;
  try {
    if (n == 0) n = CurrentPhysicalRecordNumber();
    if (!ValidLockRecord(n)) RaiseError(VE_RECLOCKFAILED, FileName());
    if (CheckForRecordWriteLock(n)) return;
    if (recordLocksAsTable_) {
      AddRecordWriteLock(n);  // its byte lies in the region held
      return;
    }
    if (!UserLock(RecordLockTop - n, 1)) RaiseError(VE_RECLOCKFAILED, FileName());
    AddRecordWriteLock(n);
    if (transactionLocked_ && recordWriteLocks_.size() % RecordLockEscalation == 0 &&
        LockRegionAbsorbing(TableLockOffset, TableLockLength))
      recordLocksAsTable_ = true;
  } catch (...) {
    if (tookReadLock) {
      KeepingError([&] { ReadUnlockDataFile(); });
    }
    throw;
  }
}

void TDataFile::UserWriteUnlockRecord(std::int32_t n) {
  TLockStateCheck check(*this);
  // Inside a transaction a record lock stays until the transaction ends.
  if (userWriteLocked_ || transactionLocked_ || NoLocking()) return;
  if (n == 0) {
    n = CurrentPhysicalRecordNumber();
    if (n == 0) RaiseError(VE_UNLOCKFAILED, FileName());
  }
  if (!CheckForRecordWriteLock(n)) return;
  if (!LockRegion(RecordLockTop - n, 1, false)) RaiseError(VE_UNLOCKFAILED, FileName());
  RemoveRecordWriteLock(n);
}

void TDataFile::ReleaseRecordLock(std::int32_t n) {
  if (NoLocking() || !CheckForRecordWriteLock(n)) return;
  // Inside the table region the byte stays held until all are released.
  if (recordLocksAsTable_) return RemoveRecordWriteLock(n);
  if (!LockRegion(RecordLockTop - n, 1, false)) RaiseError(VE_UNLOCKFAILED, FileName());
  RemoveRecordWriteLock(n);
}

void TDataFile::UserWriteUnlockAllRecords() {
  TLockStateCheck check(*this);
  if (NoLocking()) {
    UserClearAllRecordWriteLocks();
    return;
  }
  if (recordLocksAsTable_) {
    // One unlock of the region frees every listed record's byte; a failed
    // one keeps them all listed for a later call.
    if (!LockRegion(TableLockOffset, TableLockLength, false)) RaiseError(VE_UNLOCKFAILED, FileName());
    UserClearAllRecordWriteLocks();
    return;
  }
  // Last taken first; a failed unlock stays listed and is reported after
  // the others were released.
  bool ok = true;
  for (std::size_t i = recordWriteLocks_.size(); i-- > 0;) {
    const std::int32_t n = recordWriteLocks_[i];
    if (LockRegion(RecordLockTop - n, 1, false)) {
      recordWriteLocks_.erase(recordWriteLocks_.begin() + static_cast<std::ptrdiff_t>(i));
      recordWriteLockSet_.erase(n);
    } else {
      ok = false;
    }
  }
  if (!ok) RaiseError(VE_UNLOCKFAILED, FileName());
}

void TDataFile::AddRecordWriteLock(std::int32_t n) {
  if (recordWriteLockSet_.insert(n).second) recordWriteLocks_.push_back(n);
}

void TDataFile::RemoveRecordWriteLock(std::int32_t n) {
  if (recordWriteLockSet_.erase(n) == 0) return;
  auto it = std::find(recordWriteLocks_.begin(), recordWriteLocks_.end(), n);
  if (it != recordWriteLocks_.end()) recordWriteLocks_.erase(it);
}

bool TDataFile::CheckForRecordWriteLock(std::int32_t n) const {
  return recordWriteLockSet_.count(n) != 0;
}

bool TDataFile::UserLockSemaphore(std::int32_t n) {
  if (n < 1 || n > MaxSemaphore) return false;
  if (NoLocking()) return true;
  if (!IsOpen()) return false;
  return UserLock(SemaphoreLockTop - n, 1);
}

bool TDataFile::UserUnlockSemaphore(std::int32_t n) {
  if (n < 1 || n > MaxSemaphore) return false;
  if (NoLocking()) return true;
  if (!IsOpen()) return false;
  return LockRegion(SemaphoreLockTop - n, 1, false);
}

// A probe takes the byte once: if that fails another user holds it.
bool TDataFile::DataFileIsLocked() {
  if (userWriteLocked_) return true;
  if (NoLocking() || !IsOpen()) return false;
  if (!LockRegion(TableLockOffset, 1, true)) return true;
  LockRegion(TableLockOffset, 1, false);
  return false;
}

bool TDataFile::RecordIsLocked() {
  if (userWriteLocked_) return true;
  const std::int32_t n = CurrentPhysicalRecordNumber();
  if (!ValidLockRecord(n)) return false;
  if (CheckForRecordWriteLock(n)) return true;
  if (NoLocking() || !IsOpen()) return false;
  if (!LockRegion(RecordLockTop - n, 1, true)) return true;
  LockRegion(RecordLockTop - n, 1, false);
  return false;
}

// ---- closing --------------------------------------------------------------------------

// Closing the handle would drop its locks anyway; releasing them one by one
// keeps the flags and the companions' lock state right whatever follows.
void TDataFile::ReleaseLocksOnClose() {
  TLockStateCheck check(*this);
  TCleanupSteps steps;
  if (!NoLocking()) {
    if (userReadLocked_) steps.Run([&] { UserReadUnlockDataFile(); });
    if (userWriteLocked_) {
      steps.Run([&] {
        userWriteLocked_ = false;
        if (!LockRegion(TableLockOffset, TableLockLength, false)) RaiseError(VE_UNLOCKFAILED, FileName());
      });
    }
    steps.Run([&] { UserWriteUnlockAllRecords(); });
    steps.Run([&] { ReadUnlockDataFile(); });
    steps.Run([&] {
      const bool wasTransaction = transactionLocked_;
      transactionLocked_ = false;  // the data byte goes too
      if (writeLocked_) {
        WriteUnlockDataFile();
      } else if (wasTransaction && !WriteUnlock()) {
        RaiseError(VE_LOCKFAILURE, FileName());
      }
    });
  } else if (!Exclusive()) {
    steps.Run([&] { ReadUnlockDataFile(); });
  }
  UserClearAllRecordWriteLocks();
  dataWriteLocked_ = readLocked_ = writeLocked_ = userReadLocked_ = userWriteLocked_ = false;
  steps.RaiseFirst();
}

// ---- change detection ---------------------------------------------------------------

bool TDataFile::ChangeCounterMoved() {
  std::uint8_t counter[4];
  SeekTo(0);
  if (Read(counter, 4, true) != 4) Raise(VE_HEADERCORRUPT);
  return GetI32(counter) != header_.ChangeCount;
}

bool TDataFile::CheckForChanges() {
  if (!ChangeCounterMoved()) return false;
  ReadHeader();
  return true;
}

bool TDataFile::AnyChangeCounterMoved() {
  return (indexFile_->IsOpen() && indexFile_->ChangeCounterMoved()) || ChangeCounterMoved() ||
         (blobFile_->IsOpen() && blobFile_->ChangeCounterMoved());
}

void TDataFile::DropRecordsKeepingPosition() {
  // The position survives the drop: its bookmark is noted before the record
  // cache goes, range and filters are recomputed over the changed table,
  // and the bookmark is found again (keeping BOF/EOF).
  const bool positioned = indexFile_->IsOpen() && indexFile_->GetRecordNumber() != 0;
  std::vector<std::uint8_t> bookmark;
  if (positioned) {
    bookmark.resize(GetBookmarkSize());
    GetBookmark(bookmark.data());
  }
  ClearRecordBuffers();
  if (!indexFile_->IsOpen()) return;
  RefreshRangeAndFilters();
  if (positioned) {
    SetToBookmark(bookmark.data(), true);
    ++positionsRestored_;
  }
}

// Order matters.  Applying a commit writes each file's change counter
// first, so a writer that died while applying left moved counters in front
// of half-applied pages, records and headers.  Only the counters are read
// before the journal has been looked at (and replayed, datafile_journal.cpp):
// nothing of a half-applied commit may reach a cache, because a cache that
// took it would then match the counters the replay leaves and never be
// dropped.  After a replay every cache goes, whatever the counters say.
bool TDataFile::PerformChangeDetection() {
  if (!IsOpen()) return false;
  if (!journalNeedsRecovery_ && !AnyChangeCounterMoved()) return false;
  const bool replayed = RecoverOthersJournal();
  const bool changed = DetectOthersChanges(replayed) || replayed;
  // Another user wrote: this journal's idea of the files' content is stale.
  if (changed && journal_) journal_->ForgetBase();
  return changed;
}

bool TDataFile::DetectOthersChanges(bool all) {
  if (!IsOpen()) return false;
  if (all) {
    if (indexFile_->IsOpen()) {
      indexFile_->ReadHeader();
      indexFile_->ClearPageBuffers();
    }
    ReadHeader();
    DropRecordsKeepingPosition();
    if (blobFile_->IsOpen()) {
      blobFile_->ReadHeader();
      blobFile_->ClearBlockBuffers();
    }
    return true;
  }
  const bool withBlob = BlobFileUsed() && blobFile_->IsOpen();
  auto dropStaleBlocks = [&] {
    if (withBlob && blobFile_->CheckForChanges()) blobFile_->ClearBlockBuffers();
  };
  // The index header changes with every insertion or deletion, so it is
  // the first and cheapest witness of another writer.
  if (indexFile_->IsOpen() && indexFile_->CheckForChanges()) {
    indexFile_->ClearPageBuffers();
    ReadHeader();
    DropRecordsKeepingPosition();
    dropStaleBlocks();
    return true;
  }
  if (CheckForChanges()) {
    DropRecordsKeepingPosition();
    dropStaleBlocks();
    return true;
  }
  if (blobFile_->IsOpen() && blobFile_->CheckForChanges()) {
    blobFile_->ClearBlockBuffers();
    return true;
  }
  return false;
}

void TDataFile::Refresh() {
  TDataReadLock lock(*this);
  lock.Release();
}

// ---- guards ---------------------------------------------------------------------------

TDataReadLock::TDataReadLock(TDataFile& file, TReadLockMode mode) : file_(file), had_(file.GetReadLocked()) {
  if (mode == rlNow || (mode == rlIfStrict && file.GetStrictChangeDetection())) changed_ = file.ReadLockDataFile();
}

TDataReadLock::~TDataReadLock() {
  if (had_ || !file_.GetReadLocked()) return;
  KeepingError([&] { file_.ReadUnlockDataFile(); });
}

void TDataReadLock::Release() {
  if (had_ || !file_.GetReadLocked()) return;
  file_.ReadUnlockDataFile();
}

TDataWriteLock::TDataWriteLock(TDataFile& file) : file_(file) {
  const bool had = file.GetWriteLocked();
  file.WriteLockDataFile();
  took_ = !had && file.GetWriteLocked();
}

TDataWriteLock::~TDataWriteLock() {
  if (!took_) return;
  KeepingError([&] { file_.WriteUnlockDataFile(); });
}

void TDataWriteLock::Release() {
  if (!took_) return;
  took_ = false;
  file_.WriteUnlockDataFile();
}

}  // namespace Dbdata
