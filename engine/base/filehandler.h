// The file handler: the one class through which the engine touches a file.
//
// A TFileHandler is either a disk file or an in-memory file of the current
// file session (InMemory).  Both sides offer the same operations, so the data,
// index and BLOB files above it (which derive from it) never care where their
// bytes live.  Every failure is raised as an engine error with FileName as the
// file name context; LockRegion, Seek, GetPos, GetSize, Flush and Exists never
// raise and report through their results.
//
// Contract:
//  - A new handler is closed: empty name, Handle 0, every flag false.
//  - FileName, InMemory, Exclusive and ReadOnly change only while closed
//    (VE_TABLEOPEN otherwise).  FileName stores ProperFileName of the value, which
//    descendants override to add their extension.
//  - OpenFile opens an existing file (VE_OSEINVALIDPATH when missing); a file the process
//    may not write opens read-only and sets OSReadOnly (and ReadOnly, which
//    stays set after closing).  CreateFile needs Exclusive (VE_NEEDEXCLACCESS) and
//    replaces any file of that name.
//  - Read/Write work at the current position; Write with a count of 0 sets
//    the end of the file at the current position.  GetSize leaves the
//    position at the end of the file.
//  - Byte-range locks (LockRegion) belong to the open handle: two handlers in
//    one process exclude each other exactly as two programs do.  An exclusive
//    handler locks nothing and always succeeds.  As with the original
//    platform, a handle may not lock a range overlapping one it already holds,
//    and an unlock must name exactly a range this handle holds.  Closing a
//    handle releases its locks (in memory too).
//  - The destructor closes the file.  Descendants close their own state in
//    their destructor (virtual calls do not reach them from here).
//
// Disk mode on POSIX:
//  - Share modes are emulated with an open-file-description lock on the byte
//    at 0x80000000, just above the engine's 31-bit lock range: a shared open
//    holds a read lock there, an exclusive open (or a create) a write lock.
//    A conflict is a sharing violation (operating-system error 32 -> VE_OSEACCES).
//  - Byte-range locks are open-file-description locks (F_OFD_SETLK, never
//    blocking).  A descriptor opened for reading only cannot hold a write
//    lock, so a read-only handle takes read locks: it still excludes every
//    writer, but two read-only handles do not exclude each other.
//  - A read-only exclusive open needs a write lock on the share byte, so it
//    opens the descriptor for reading and writing when the file permits and
//    refuses writes itself; a file nobody may write falls back to a read
//    descriptor holding a read lock on the share byte.
//  - Write-through opens with O_DSYNC; Flush is fdatasync.
//  - Opening an existing file also finds one whose extension differs only in
//    case (FAQ.DAT for faq.dat); the exact name wins when both exist.
//  - File offsets are 64-bit internally; the positions the engine sees are
//    signed 32-bit.
//
// In-memory mode: every operation on the session's TMemoryFileList and its
// files runs under MemoryFileMutex().
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/alloc.h"
#include "engine/base/errors.h"
#include "engine/base/memfile.h"

namespace Dbbase {

class TJournal;

// Open modes of Win32Open: the access in the low two bits, the sharing in
// bits 4 to 7.
enum : int {
  fmOpenRead = 0x00,
  fmOpenWrite = 0x01,
  fmOpenReadWrite = 0x02,
  fmShareCompat = 0x00,
  fmShareExclusive = 0x10,
  fmShareDenyWrite = 0x20,
  fmShareDenyRead = 0x30,
  fmShareDenyNone = 0x40,
};

// Seek origins.
enum : int { soFromBeginning = 0, soFromCurrent = 1, soFromEnd = 2 };

// The offset of the byte whose lock stands for the share mode of an open
// disk file (one above the highest offset a 31-bit lock can reach).
inline constexpr std::int64_t ShareLockOffset = 0x80000000LL;

class TFileHandler : public TEngineObject {
 public:
  // The owner is kept for descendants; the base class does not use it.
  explicit TFileHandler(TEngineObject* owner = nullptr);
  ~TFileHandler() override;
  TFileHandler(const TFileHandler&) = delete;
  TFileHandler& operator=(const TFileHandler&) = delete;

  TEngineObject* Owner() const { return owner_; }

  // Properties.
  bool InMemory() const { return inMemory_; }
  void SetInMemory(bool value);
  TMemoryFile* MemoryFile() const { return memoryFile_; }
  const std::string& FileName() const { return fileName_; }
  void SetFileName(std::string_view value);
  std::int32_t Handle() const { return handle_; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool OSReadOnly() const { return osReadOnly_; }
  bool IsOpen() const { return isOpen_; }
  void SetIsOpen(bool value);
  bool OSWriteThrough() const { return osWriteThrough_; }
  void SetOSWriteThrough(bool value);

  // The completed name for a file name; the base returns it unchanged.
  virtual std::string ProperFileName(std::string_view name);
  virtual void OpenFile();
  virtual void CloseFile();
  virtual void CreateFile();
  virtual void DeleteFile();
  virtual void RenameFile(std::string_view newName);
  // Copies the open file to destination (taken as given), replacing it.
  virtual void CopyFile(std::string_view destination);
  // Replaces the open file's content by the named file's.
  void CopyFromFile(std::string_view source);
  // Returns the bytes read; unless acceptShort, anything but count raises
  // VE_READERR.  An I/O failure raises VE_READERR in every case.
  virtual std::int32_t Read(void* buffer, std::int32_t count, bool acceptShort = false);
  virtual void Write(const void* buffer, std::int32_t count);
  virtual bool Flush();

  // Disk space for changes before they are made.  In exclusive use the
  // data, index and BLOB files keep appended records, pages and blocks in
  // memory and write them back later (at the latest on closing); in shared
  // use an update writes several files one after the other.  Either way the
  // update that makes a file grow reserves the bytes first, before it
  // changes anything, so that a full disk refuses that update whole and
  // never fails a write-back or half an update.  Once ReserveSpace(offset,
  // length) has returned, writing any of offset..offset+length-1 cannot
  // fail for want of space.
  //  - Only an open, writable disk handler reserves; for a memory file or a
  //    read-only handler the call does nothing.
  //  - The blocks are allocated without changing the file's size (fallocate
  //    with FALLOC_FL_KEEP_SIZE), so other programs see no change.
  //  - Exclusive use takes room ahead as well (an eighth of the range's end,
  //    at most 4 MB), so that a growing file asks seldom, and where that is
  //    not to be had, exactly the range asked for.
  //  - Shared use allocates exactly the range (other programs grow the file
  //    too; nothing is left allocated beyond what the update writes), and
  //    nothing at all when the range ends inside the block holding the
  //    file's last byte of a file without holes (a record or BLOB block
  //    appended to a block already begun).
  //  - A file system that cannot allocate ahead gets no reservation in
  //    either mode (writes may then fail as they always could).  Zeros
  //    written in its place would make the file longer than its header
  //    counts, and a program that ended before cutting them would leave a
  //    table that no longer opens.
  //  - No space (or a range beyond the process's file size limit) raises
  //    VE_WRITEERR, the error of a failed write, and changes no byte of the file.
  //  - Cutting the file (Write with a count of 0) cuts the reservation too.
  //  - While a journal captures the file's changes, the reservation is
  //    noted by the journal, which makes it (ReserveNow) before its commit.
  void ReserveSpace(std::int64_t offset, std::int64_t length) {
    if (offset + length > reservedEnd_) ReserveSpaceAhead(offset, length);
  }
  // ReserveSpace at once, whether or not a journal captures.
  void ReserveNow(std::int64_t offset, std::int64_t length);
  // Whether writing offset..offset+length-1 is already safe from a full
  // disk (always for a handler that does not reserve).
  bool IsSpaceReserved(std::int64_t offset, std::int64_t length) const {
    return offset + length <= reservedEnd_;
  }
  // Frees what ReserveSpace allocated ahead of the file's end.  Nothing
  // happens when nothing was reserved since the file was opened.  VE_WRITEERR when
  // the cut fails.  CloseFile frees the room ahead by itself (best effort).
  void ReleaseReservation();

  // origin: soFromBeginning, soFromCurrent or soFromEnd.  The new position,
  // -1 on a disk failure, 0 in memory mode without a memory file.
  std::int32_t Seek(std::int32_t offset, int origin);
  std::int32_t GetPos();
  std::int32_t GetSize();
  // lock true locks, false unlocks offset..offset+length-1; the values are
  // taken as unsigned 32-bit.  Never retries: callers do.
  bool LockRegion(std::int32_t offset, std::int32_t length, bool lock);
  // Locks the region, trying once more up to `retries` times `waitMs` apart
  // (the engine's lock rule); false when every attempt was refused.
  bool LockRegionWithRetry(std::int32_t offset, std::int32_t length, std::int32_t retries, std::uint32_t waitMs);
  // Locks offset..offset+length-1, which may hold ranges this handle
  // already locked (each wholly inside it, else false): they become part
  // of the one lock, and an unlock of the whole range releases them too.
  // No byte of them is free at any moment, so another handle never slips
  // in between.  Never retries.
  bool LockRegionAbsorbing(std::int32_t offset, std::int32_t length);
  bool Exists();

  // The journal capturing this file's changes (journal.h): while it
  // captures, Write, a cut, Read, the size and Flush of a disk file go
  // through it, and the file itself stays as it was.  Null: none.
  void SetJournal(TJournal* journal, int slot) {
    journal_ = journal;
    journalSlot_ = slot;
  }
  TJournal* Journal() const { return journal_; }

  // Disk: the argument is ignored and the last operating-system error of
  // this thread is mapped; memory: the argument is mapped.
  TErrorCode ConvertToDataError(int osError);

  // The operating-system open and create calls: a handle, or -1 with the
  // thread's last operating-system error set.
  std::int32_t Win32Open(const std::string& name, int mode);
  std::int32_t Win32Create(const std::string& name);

 protected:
  [[noreturn]] void Raise(TErrorCode number) const;

 private:
  void CheckClosed() const;  // VE_TABLEOPEN while open
  void ReserveSpaceAhead(std::int64_t offset, std::int64_t length);
  bool RangeAllocated(std::int64_t end) const;
  // After an open or create: whether this handler reserves at all.
  void ResetReservation();
  TMemoryFileList& SessionMemoryFiles();

  TEngineObject* owner_;
  bool inMemory_ = false;
  TMemoryFile* memoryFile_ = nullptr;
  std::string fileName_;
  std::int32_t handle_ = 0;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool osReadOnly_ = false;
  bool isOpen_ = false;
  bool osWriteThrough_ = false;
  // Disk: whether this handler may write through its descriptor.
  bool writable_ = false;
  // Space reservation (ReserveSpace): every byte below reservedEnd_ may be
  // written without running out of space (INT64_MAX for a handler that does
  // not reserve); reserved_ once exclusive use allocated anything since the
  // open.
  std::int64_t reservedEnd_ = INT64_MAX;
  bool reserved_ = false;
  // Disk: the file position, kept here so that a seek costs no system call;
  // reads and writes use pread / pwrite at it and never move the
  // descriptor's own offset.  -1: not known yet (a fresh descriptor, or one
  // a copy has moved); the next use takes it from the descriptor.
  std::int64_t diskPosition_ = -1;
  bool KnownDiskPosition();
  // The locks this handler holds, in both modes: on disk so that overlapping
  // locks and unmatched unlocks fail as they do on the original platform and
  // in memory files; in memory so that a handle releases only its own locks
  // and drops them when it closes.  Offset -> length; the ranges never
  // overlap, so only the nearest range below a new one can overlap it (a
  // transaction may hold many thousand record locks).
  std::map<std::uint32_t, std::uint32_t> heldLocks_;
  TJournal* journal_ = nullptr;
  int journalSlot_ = 0;
  bool Captured() const;
};

// The last operating-system error value (OSE_*) of the calling thread, set by
// every failing disk call of the file handler and the copy routines.
int GetLastOSError();
void SetLastOSError(int osError);

// Copies the whole file behind sourceHandle (from offset 0) to destination,
// which is created (replacing any file of that name) and closed again.
// 0 on success; a negative value on failure with the last OS error set.
std::int32_t CopyDiskFile(std::int32_t sourceHandle, const std::string& destination);
// Overwrites the file behind destinationHandle from offset 0 with the whole
// content of source and cuts it to that length.  0 or a negative value.
std::int32_t CopyFromDiskFile(std::int32_t destinationHandle, const std::string& source);

// The engine's wait: sleeps for at least the given number of milliseconds.
void Sleep(std::uint32_t milliseconds);

// A reader's lock slot below the top of a file's 31-bit range: a uniform
// draw from 0 to 65534 where 0 becomes 1.  One generator per process, seeded
// once from the process id and the clock, safe from any thread.
std::uint16_t DrawReadLockSlot();

}  // namespace Dbbase
