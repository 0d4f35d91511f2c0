// TDataFile: the table's journal (engine/base/journal.h has its layout and
// protocol).
//
// A table on disk that this handle may write has a journal, "<table>.jnl",
// whose members are the data (0), index (1) and BLOB (2) files.  It
// captures:
//  - every append, modification and deletion outside a transaction, from
//    its start under the write lock to its end, when it commits (synced
//    with ForceBufferFlush), in shared and in exclusive use;
//  - a transaction from the moment it takes the table's write byte to its
//    commit (always synced) or rollback.  The caches then write changed
//    records, pages and blocks back as they need room, into the journal's
//    memory up to its budget and beyond it into the journal file, so a
//    transaction of any size runs in bounded memory and other programs
//    still see nothing of it before the commit.
//
// Recovery.  Opening the table replays a committed journal a dead writer
// left behind.  A program that has the table open learns of such a journal
// by the change counters: applying writes each file's counter first, so a
// writer that died while applying always moved one, and a moved counter is
// when PerformChangeDetection looks at the journal.  The replay runs under
// the table's write lock (the data file's write byte and the index and BLOB
// files' write regions), which the dead writer held from its commit frame
// on, and the journal is checked again under it: two programs never replay
// it both, and no reader sees a half-applied journal.  A committed journal
// whose applying had not begun may as well be dropped: its writer never
// reported the change (it applies before it returns), so the replay then
// waits for nobody and happens only when the write lock is free at once.
#include <algorithm>

#include "engine/base/check.h"
#include "engine/base/cleanup.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/journal.h"
#include "engine/base/lockmap.h"
#include "engine/blob/blobfile.h"
#include "engine/datafile/datafile.h"
#include "engine/datafile/datafile_internal.h"
#include "engine/index/indexfile.h"

namespace Dbdata {

using namespace Dbbase;

std::string TDataFile::JournalFileName() const {
  std::string name = FileName();
  // FileName ends in the data file's extension (".dat", in any case).
  if (name.size() >= 4) name.resize(name.size() - 4);
  return name + ".jnl";
}

// The table's fingerprint in its journal: the field definitions and the
// record layout, which no update changes.  A journal of a table of another
// structure is never applied to this one.
std::uint64_t TDataFile::JournalIdentity(TFileHandler& data) {
  std::uint8_t header[DataHeaderSize];
  data.Seek(0, soFromBeginning);
  if (data.Read(header, DataHeaderSize, true) != DataHeaderSize) return 0;
  const std::uint16_t fields = GetU16(header + dh::FieldCount);
  TZeroBuffer definitions(static_cast<std::size_t>(fields) * FieldDefinitionSize);
  const auto size = static_cast<std::int32_t>(definitions.size());
  if (size > 0 && data.Read(definitions.data(), size, true) != size) return 0;
  std::uint32_t layout = Crc32(header + dh::PhysicalRecordSize, 6);
  layout = Crc32(header + dh::LanguageID, 4, layout);
  return static_cast<std::uint64_t>(Crc32(definitions.data(), size)) << 32 | layout;
}

bool TDataFile::ChangesStayInMemory() const {
  return transactionLocked_ && !(journal_ && journal_->Capturing());
}

void TDataFile::SetJournalMemoryBudget(std::int64_t bytes) {
  journalBudget_ = std::max<std::int64_t>(bytes, 0);
  if (journal_) journal_->SetMemoryBudget(journalBudget_);
}

// ---- open and close ------------------------------------------------------------------

// Runs before the data file itself is opened: the three files are opened
// here as plain files for writing (a table opened read-only by request has
// a dead writer's commit completed all the same; only one the system keeps
// from writing cannot, and refuses to open while that commit is half
// applied).
void TDataFile::RecoverJournalOnOpen() {
  if (InMemory()) return;
  RecoverJournalThroughPlainFiles();
}

TJournalState TDataFile::RecoverJournalThroughPlainFiles() {
  TJournal journal;
  journal.SetPath(JournalFileName());
  if (!journal.MayBeHot()) return TJournalState::jsNone;
  const std::string root = FileName().substr(0, FileName().size() - 4);
  TFileHandler data, index, blob;
  for (auto [file, name] : {std::pair{&data, FileName()}, std::pair{&index, root + ".idx"},
                            std::pair{&blob, root + ".blb"}}) {
    file->SetFileName(name);
    file->SetExclusive(Exclusive());
    if (file == &data || file->Exists()) file->OpenFile();
  }
  journal.SetMember(0, &data);
  journal.SetMember(1, index.IsOpen() ? &index : nullptr);
  journal.SetMember(2, blob.IsOpen() ? &blob : nullptr);
  journal.SetIdentity(JournalIdentity(data));
  const TJournalState found = journal.Inspect();
  if (found == TJournalState::jsNone || found == TJournalState::jsForeign) return TJournalState::jsNone;
  if (found == TJournalState::jsCutShort) {
    // Nothing can finish that commit: the user decides (README), and only a
    // repair sets the journal aside, after its backup copied it.
    if (!repairing_) RaiseError(VE_JOURNALCUT, journal.Path());
    if (ReadOnly()) return TJournalState::jsNone;
  }
  const bool must = found == TJournalState::jsApplying || found == TJournalState::jsCutShort;
  if (data.OSReadOnly() || index.OSReadOnly() || blob.OSReadOnly()) {
    // The files as the journal's writer left them are consistent unless
    // it had begun applying; finishing that needs a writer.
    if (must) RaiseError(VE_OSEACCES, FileName());
    return TJournalState::jsNone;
  }
  if (!Exclusive()) {
    const std::int32_t retries = must ? engineLockRetryCount_ : 0;
    if (!data.LockRegionWithRetry(DataWriteLockOffset, 1, retries, engineLockRetryWait_)) {
      if (must) RaiseError(VE_LOCKFAILURE, FileName());
      return TJournalState::jsNone;
    }
    TWriterRegionLock indexLock(index), blobLock(blob);
    indexLock.SetRetry(retries, engineLockRetryWait_);
    blobLock.SetRetry(retries, engineLockRetryWait_);
    if ((index.IsOpen() && !indexLock.WriteLock()) || (blob.IsOpen() && !blobLock.WriteLock())) {
      if (must) RaiseError(VE_LOCKFAILURE, FileName());
      return TJournalState::jsNone;
    }
    return journal.Recover(repairing_);
  }
  // Closing the plain files releases their locks.
  return journal.Recover(repairing_);
}

void TDataFile::AttachJournal() {
  if (InMemory() || repairing_ || ReadOnly() || OSReadOnly()) return;
  journal_ = std::make_unique<TJournal>();
  journal_->SetPath(JournalFileName());
  journal_->SetMemoryBudget(journalBudget_);
  journal_->SetIdentity(JournalIdentity(*this));
  journal_->SetMember(0, this);
  SetJournal(journal_.get(), 0);
  if (indexFile_->IsOpen()) {
    journal_->SetMember(1, indexFile_.get());
    indexFile_->SetJournal(journal_.get(), 1);
    // The index header's file size is where pages are appended; nothing
    // refers to a page beyond it until the header and the pages that point
    // to it are committed.
    journal_->SetDirectTail(1, true);
  }
  if (BlobFileUsed() && blobFile_->IsOpen()) {
    journal_->SetMember(2, blobFile_.get());
    blobFile_->SetJournal(journal_.get(), 2);
    // Blocks past the BLOB header's file size are nobody's until that
    // header says otherwise: new blocks go straight to the file.
    journal_->SetDirectTail(2, true);
  }
}

void TDataFile::DetachJournal() {
  if (!journal_) return;
  if (journal_->Capturing()) Quietly([&] { journal_->Discard(); });
  SetJournal(nullptr, 0);
  indexFile_->SetJournal(nullptr, 0);
  blobFile_->SetJournal(nullptr, 0);
  journal_.reset();
  journalNeedsRecovery_ = false;
}

// ---- capture -----------------------------------------------------------------------

bool TDataFile::BeginJournal() {
  if (!journal_ || journal_->Capturing()) return false;
  journal_->Begin();
  return true;
}

void TDataFile::CommitJournal(bool durable) {
  if (!journal_ || !journal_->Capturing()) return;
  try {
    journal_->Commit(durable);
  } catch (...) {
    // Refused before its commit frame: nothing reached the files, and the
    // caller discards the capture.
    if (journal_->Capturing()) throw;
    // Applying failed with the commit in the journal: replayed at once
    // (this handle holds the write lock), the change is made after all.
    // Should that fail too, the commit stays for whoever locks the table
    // next, this handle included.
    journalNeedsRecovery_ = true;
    TSavedError saved;
    try {
      journal_->Recover();
      journalNeedsRecovery_ = false;
      return;
    } catch (...) {
    }
    saved.Restore();
    throw;
  }
}

void TDataFile::DiscardJournal() {
  if (journal_ && journal_->Capturing()) journal_->Discard();
}

// ---- recovery of another program's journal -----------------------------------------------

namespace {

// The read slots this handle holds in the index and BLOB files lie inside
// those files' write regions, which a replay takes: they are set aside for
// the replay and taken again when the returned guard ends (a failure to
// take them again is the caller's, whose unlock then finds none held).
auto SetReadSlotsAside(Dbindx::TIndexFile& index, Dbblob::TBlobFile& blob, const std::string& name) {
  const bool hadIndex = index.ReadLocked(), hadBlob = blob.ReadLocked();
  if (hadBlob) blob.ReadUnLock();
  if (hadIndex) index.ReadUnLock();
  return TFinally([&index, &blob, &name, hadIndex, hadBlob] {
    if (hadIndex && !index.ReadLocked() && !index.ReadLock()) RaiseError(VE_LOCKFAILURE, name);
    if (hadBlob && !blob.ReadLocked() && !blob.ReadLock()) RaiseError(VE_LOCKFAILURE, name);
  });
}

bool Replayed(TJournalState state) {
  return state == TJournalState::jsApplying || state == TJournalState::jsUnapplied;
}

}  // namespace

// Called by change detection when a counter moved (or this handle's own
// commit failed while applying), before anything of the files is read.
// True when a journal was replayed.
bool TDataFile::RecoverOthersJournal() {
  if (Exclusive() || (journal_ && journal_->Capturing())) return false;
  if (!journal_) {
    // A read-only handle has no journal: it finishes a dead writer's
    // commit through plain descriptors as the open does, or, where the
    // system keeps it from writing, refuses to read a half-applied commit
    // (VE_OSEACCES) until a program that may write has opened the table.
    TJournal probe;
    probe.SetPath(JournalFileName());
    if (!probe.MayBeHot()) return false;
    const auto slots = SetReadSlotsAside(*indexFile_, *blobFile_, FileName());
    return Replayed(RecoverJournalThroughPlainFiles());
  }
  if (!journal_->MayBeHot()) {
    journalNeedsRecovery_ = false;
    return false;
  }
  const TJournalState found = journal_->Inspect();
  // A commit cut short cannot be finished: nothing more is read (README).
  if (found == TJournalState::jsCutShort) RaiseError(VE_JOURNALCUT, journal_->Path());
  if (!Replayed(found)) return false;
  const bool must = found == TJournalState::jsApplying;
  // The write lock, taken and given back here unless the caller holds it.
  const bool hadData = dataWriteLocked_;
  const bool hadIndex = indexFile_->WriteLocked(), hadBlob = blobFile_->WriteLocked();
  const auto slots = SetReadSlotsAside(*indexFile_, *blobFile_, FileName());
  TFinally restore([&] {
    if (!hadBlob && blobFile_->WriteLocked()) blobFile_->WriteUnLock();
    if (!hadIndex && indexFile_->WriteLocked()) indexFile_->WriteUnLock();
    if (!hadData && dataWriteLocked_) WriteUnlock();
  });
  const std::int32_t retries = must ? engineLockRetryCount_ : 0;
  bool locked = hadData || LockRegionWithRetry(DataWriteLockOffset, 1, retries, engineLockRetryWait_);
  if (locked && !hadData) dataWriteLocked_ = true;
  if (locked && !hadIndex && indexFile_->IsOpen()) locked = indexFile_->WriteLock();
  if (locked && !hadBlob && BlobFileUsed() && blobFile_->IsOpen()) locked = blobFile_->WriteLock();
  if (!locked) {
    if (must) RaiseError(VE_LOCKFAILURE, FileName());
    return false;
  }
  const bool replayed = Replayed(journal_->Recover());
  journalNeedsRecovery_ = false;
  return replayed;
}

}  // namespace Dbdata
