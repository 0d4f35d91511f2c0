// TDataFile: transactions on one table.
//
// From its first change a transaction holds the data file's engine write
// byte (2147483647), so no other user can change the table, and the
// table's journal captures every change (datafile_journal.cpp): the caches
// write back as usual, into the journal's memory and beyond its budget into
// the journal file, never into the table's files.  Commit writes the caches
// out, commits the journal (synced) and applies it; rollback discards the
// journal, drops the caches and re-reads the three headers, which still
// describe the table as it was.  A process that ends inside a transaction
// therefore leaves the files as they were before it, and one that ends
// inside the commit leaves a journal that the next user replays.
//
// A table without a journal (in memory) keeps the changes in the three
// caches instead, which grow while the transaction lock is held.
//
//   not started --Start--> started --first change--> locked
//        ^                                              |
//        +------------- Commit / Rollback --------------+
#include <vector>

#include "engine/base/errors.h"
#include "engine/datafile/datafile.h"
#include "engine/datafile/datafile_internal.h"
#include "engine/index/indexfile.h"

namespace Dbdata {

using namespace Dbbase;

void TDataFile::StartTransaction() {
  TLockStateCheck check(*this);
  if (ReadOnly() || !IsOpen() || transactionActive_) return;
  transactionActive_ = true;
  transactionModified_ = false;
  transactionLocked_ = false;
}

void TDataFile::LockTransaction() {
  TLockStateCheck check(*this);
  if (ReadOnly()) return;
  ReleaseBuffers();
  // In exclusive use earlier changes may still be cached: the disk must hold
  // them before the transaction begins, or a rollback would lose them.
  if (Exclusive()) {
    FlushBuffers(false, true, true);
    FlushOSBuffers();
  }
  UseCurrentRecord();
  TransactionWriteLockDataFile();
  if (!transactionLocked_) return;
  try {
    BeginJournal();
  } catch (...) {
    KeepingError([&] { TransactionWriteUnlockDataFile(); });
    throw;
  }
}

void TDataFile::CommitTransaction() {
  TLockStateCheck check(*this);
  if (ReadOnly() || !transactionActive_) return;
  transactionActive_ = false;
  // The lock goes also when writing fails: the table must not stay locked
  // for every other user.  What could not be written stays cached.
  struct TUnlock {
    TDataFile& t;
    ~TUnlock() noexcept(false) {
      t.transactionModified_ = false;
      if (std::uncaught_exceptions() == 0) {
        t.UnlockTransaction();
        return;
      }
      KeepingError([&] { t.UnlockTransaction(); });
    }
  } unlock{*this};
  if (!transactionModified_) return;
  // Readers of other users hold the index and BLOB files' read bytes while
  // they read; the pages and blocks are written under those files' write
  // regions so that nobody reads half a commit.
  TDataWriteLock writeLock(*this);
  try {
    ReleaseBuffers();
    FlushBuffers(true, true, true);
    if (journal_ && journal_->Capturing())
      CommitJournal(true);
    else
      FlushOSBuffers();
  } catch (...) {
    // Nothing of the transaction reached the files (or its journal is
    // replayed later, whole): the caches must not keep it.
    KeepingError([&] {
      DiscardJournal();
      ClearBuffers(true);
    });
    throw;
  }
  UseCurrentRecord();
  writeLock.Release();
}

void TDataFile::RollbackTransaction() {
  TLockStateCheck check(*this);
  if (ReadOnly() || !transactionActive_) return;
  transactionActive_ = false;
  Quietly([&] { DiscardJournal(); });
  if (transactionModified_) {
    std::vector<std::uint8_t> bookmark(GetBookmarkSize());
    GetBookmark(bookmark.data());
    try {
      ClearBuffers(true);
      RefreshRangeAndFilters();
      SetToBookmark(bookmark.data(), false);
    } catch (...) {
      transactionModified_ = false;
      KeepingError([&] { UnlockTransaction(); });
      throw;
    }
  }
  transactionModified_ = false;
  UnlockTransaction();
}

}  // namespace Dbdata
