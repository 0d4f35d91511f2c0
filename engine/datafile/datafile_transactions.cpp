// TDataFile: transactions on one table.
//
// There is no log.  From its first change a transaction holds the data
// file's engine write byte (2147483647), so no other user can change the
// table, and every change stays in the three caches (records, index pages,
// BLOB blocks), which grow instead of writing back while the transaction
// lock is held.  Commit writes the caches out; rollback drops them and
// re-reads the three headers, which still describe the table as it was.
// A process that ends inside a transaction therefore leaves the files as
// they were before it.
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
  ReleaseBuffers();
  FlushBuffers(true, true, true);
  FlushOSBuffers();
  UseCurrentRecord();
  writeLock.Release();
}

void TDataFile::RollbackTransaction() {
  TLockStateCheck check(*this);
  if (ReadOnly() || !transactionActive_) return;
  transactionActive_ = false;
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
