/*
 * Implements the engine read and write locks of an index or BLOB file over its writer's region. A
 * reader locks one byte, at ReaderSlotTop minus a drawn slot, and the writer locks the whole
 * region. The readLocked_ and writeLocked_ flags make a repeated lock or unlock call succeed
 * without touching the file.
 */
#include "engine/base/lockmap.h"

#include <algorithm>

#include "engine/base/filehandler.h"

namespace Dbbase {

bool TWriterRegionLock::ReadLock() {
  if (readLocked_) return true;
  // attempt runs from 0 to retryCount_ inclusive, so the default 8192 gives up to 8193 tries, and
  // only the first has no sleep before it.
  for (std::int32_t attempt = 0; attempt <= retryCount_; ++attempt) {
    if (attempt > 0) Sleep(retryWait_);
    const std::uint16_t slot = DrawReadLockSlot();
    // A new slot is drawn on each pass, so a retry asks for a different byte rather than waiting
    // on the same one.
    if (file_.LockRegion(ReaderSlotTop - slot, 1, true)) {
      readLockSlot_ = slot;
      readLocked_ = true;
      return true;
    }
  }
  return false;
}

bool TWriterRegionLock::ReadUnLock() {
  if (!readLocked_) return true;
  // The flag is cleared before the unlock call, so a failed unlock still leaves this object
  // counting itself unlocked.
  readLocked_ = false;
  return file_.LockRegion(ReaderSlotTop - readLockSlot_, 1, false);
}

bool TWriterRegionLock::WriteLock() {
  if (writeLocked_) return true;
  writeLocked_ = file_.LockRegionWithRetry(WriterRegionOffset, WriterRegionLength, retryCount_, retryWait_);
  return writeLocked_;
}

bool TWriterRegionLock::WriteUnLock() {
  if (!writeLocked_) return true;
  writeLocked_ = false;
  return file_.LockRegion(WriterRegionOffset, WriterRegionLength, false);
}

void TWriterRegionLock::SetRetry(std::int32_t count, std::uint32_t waitMilliseconds) {
  // A negative count becomes 0, which still gives one attempt.
  retryCount_ = std::max(count, 0);
  retryWait_ = waitMilliseconds;
}

void TWriterRegionLock::Forget() {
  readLocked_ = false;
  writeLocked_ = false;
  readLockSlot_ = 0;
}

}  // namespace Dbbase
