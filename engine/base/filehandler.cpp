#include "engine/base/filehandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/base/diskio.h"
#include "engine/base/filechanges.h"
#include "engine/base/journal.h"
#include "engine/base/session.h"
#include "engine/base/shortstr.h"

namespace Dbbase {

namespace {

// The operating system's "last error" of the original platform: one value per
// thread, set by every failing disk call below.
thread_local int tLastOSError = 0;

void SetFromErrno(int err) { tLastOSError = OSErrorFromErrno(err); }

constexpr std::int32_t kCopyBlock = 65535;

bool IsDiskFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool SameAsciiNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lx = static_cast<unsigned char>(x), ly = static_cast<unsigned char>(y);
           if (lx >= 'A' && lx <= 'Z') lx = static_cast<unsigned char>(lx + 32);
           if (ly >= 'A' && ly <= 'Z') ly = static_cast<unsigned char>(ly + 32);
           return lx == ly;
         });
}

// The existing file for name: the name itself, or else a file in the same
// directory whose name differs only in the case of its extension (the
// smallest such name, so the choice is stable).  Empty when there is none.
std::string FindDiskFile(const std::string& name) {
  if (name.empty()) return {};
  if (IsDiskFile(name)) return name;
  auto slash = name.rfind('/');
  std::string prefix = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot + 1 == base.size()) return {};
  std::string_view stem = std::string_view(base).substr(0, dot + 1);
  std::string_view ext = std::string_view(base).substr(dot + 1);

  DIR* dir = ::opendir(prefix.empty() ? "." : prefix.c_str());
  if (!dir) return {};
  std::string best;
  while (dirent* e = ::readdir(dir)) {
    std::string_view entry = e->d_name;
    if (entry.size() != base.size() || entry.substr(0, stem.size()) != stem) continue;
    if (!SameAsciiNoCase(entry.substr(stem.size()), ext)) continue;
    if (!IsDiskFile(prefix + std::string(entry))) continue;
    if (best.empty() || entry < best) best = entry;
  }
  ::closedir(dir);
  return best.empty() ? std::string() : prefix + best;
}

// One non-blocking open-file-description lock call.
bool OfdLock(int fd, short type, off_t start, off_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool IsLockConflict(int err) { return err == EAGAIN || err == EACCES; }

// Handle 0 means "closed" to the engine, so a descriptor must never be 0 (it
// can be when standard input is closed).
int AvoidZero(int fd) {
  if (fd != 0) return fd;
  int moved = ::fcntl(0, F_DUPFD_CLOEXEC, 1);
  int err = errno;
  ::close(0);
  errno = err;
  return moved;
}

// Reports to the file change observer, when one is set.
void ReportWrite(int fd, std::int64_t offset, const void* bytes, std::int64_t count) {
  if (TFileChangeObserver* o = FileChangeObserver()) o->OnWrite(fd, offset, bytes, count);
}
void ReportResize(int fd, std::int64_t size) {
  if (TFileChangeObserver* o = FileChangeObserver()) o->OnResize(fd, size);
}
void ReportSync(int fd) {
  if (TFileChangeObserver* o = FileChangeObserver()) o->OnSync(fd);
}

// Opens (or with create, creates and empties) a disk file in an open mode of
// Win32Open.  Returns the descriptor or -1 with the last OS error set.
//
//   access (mode & 3): 0 read; 1 write and 2 read-write both open read-write
//   share (mode >> 4): 0, 1 exclusive and 3 deny read -> write lock on the
//                      share byte; 2 deny write and 4 deny none -> read lock
int DiskOpen(const std::string& name, int mode, bool writeThrough, bool create) {
  int access = mode & 3;
  int share = (mode >> 4) & 0xF;
  short shareLock = (share == 2 || share == 4) ? F_RDLCK : F_WRLCK;
  int flags = O_CLOEXEC | (writeThrough ? O_DSYNC : 0) | (create ? O_CREAT : 0);

  int fd;
  if (access != 0) {
    fd = ::open(name.c_str(), flags | O_RDWR, 0666);
  } else if (shareLock == F_WRLCK) {
    // A write lock needs a descriptor open for writing.  Reading without
    // sharing therefore opens read-write where the file allows it (the
    // handler refuses writes itself); a file nobody may write can only be
    // held with a read lock.
    fd = ::open(name.c_str(), flags | O_RDWR, 0666);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY)) {
      fd = ::open(name.c_str(), flags | O_RDONLY, 0666);
      shareLock = F_RDLCK;
    }
  } else {
    fd = ::open(name.c_str(), flags | O_RDONLY, 0666);
  }
  if (fd >= 0) fd = AvoidZero(fd);
  if (fd < 0) {
    SetFromErrno(errno);
    return -1;
  }
  // The share byte is locked before a create empties the file, so a create
  // over a file another handle has open fails without harming it.
  if (!OfdLock(fd, shareLock, ShareLockOffset, 1)) {
    int err = errno;
    ::close(fd);
    if (IsLockConflict(err))
      tLastOSError = OSE_SHARING_VIOLATION;
    else
      SetFromErrno(err);
    return -1;
  }
  if (create && ::ftruncate(fd, 0) != 0) {
    SetFromErrno(errno);
    ::close(fd);
    return -1;
  }
  if (create) ReportResize(fd, 0);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  return fd;
}

// Whether another open handle holds the share byte of the file (the
// original platform refuses to delete or move a file that is open).
bool InUseByOthers(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = ShareLockOffset;
  fl.l_len = 1;
  bool inUse = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return inUse;
}

// Moves a file without ever replacing an existing target.
bool MoveNoReplace(const std::string& from, const std::string& to) {
  if (from == to) return true;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // The file system cannot refuse replacement atomically.
  if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0;
  if (errno == EEXIST) return false;
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// read()/write() until count bytes, end of file or an error.  The bytes
// moved, or -1 on an error.
std::int64_t ReadFull(int fd, void* buffer, std::int64_t count) {
  auto* p = static_cast<char*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, p + done, static_cast<std::size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetFromErrno(errno);
      return -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace

// Positional forms: from offset on, the descriptor's offset untouched.
// done receives the bytes moved also when a later part fails.
bool PReadFull(int fd, void* buffer, std::int64_t count, std::int64_t offset, std::int64_t& done) {
  auto* p = static_cast<char*>(buffer);
  done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, p + done, static_cast<std::size_t>(count - done), static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetFromErrno(errno);
      return false;
    }
    if (n == 0) break;
    done += n;
  }
  return true;
}

bool PWriteFull(int fd, const void* buffer, std::int64_t count, std::int64_t offset, std::int64_t& done) {
  const auto* p = static_cast<const char*>(buffer);
  done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd, p + done, static_cast<std::size_t>(count - done), static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetFromErrno(errno);
      return false;
    }
    if (n == 0) break;
    ReportWrite(fd, offset + done, p + done, n);
    done += n;
  }
  return true;
}

bool SyncFileData(int fd) {
  for (;;) {
    if (::fdatasync(fd) == 0) {
      ReportSync(fd);
      return true;
    }
    if (errno != EINTR) break;
  }
  SetFromErrno(errno);
  return false;
}

bool TruncateFile(int fd, std::int64_t size) {
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) {
      ReportResize(fd, size);
      return true;
    }
    if (errno != EINTR) break;
  }
  SetFromErrno(errno);
  return false;
}

int ReopenWithoutSync(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (;;) {
    const int plain = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (plain >= 0 || errno != EINTR) return plain;
  }
}

bool ZeroFileRange(int fd, std::int64_t offset, std::int64_t count) {
  for (;;) {
    if (::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(count)) == 0)
      break;
    if (errno != EINTR) {
      SetFromErrno(errno);
      return false;
    }
  }
  if (FileChangeObserver()) {
    const std::vector<char> zeros(static_cast<std::size_t>(count), 0);
    ReportWrite(fd, offset, zeros.data(), count);
  }
  return true;
}

bool TakeAccessRights(int fd, int like) {
  struct stat model, own;
  if (::fstat(like, &model) != 0 || ::fstat(fd, &own) != 0) {
    SetFromErrno(errno);
    return false;
  }
  if (::geteuid() == 0) {
    if ((own.st_uid != model.st_uid || own.st_gid != model.st_gid) && ::fchown(fd, model.st_uid, model.st_gid) != 0) {
      SetFromErrno(errno);
      return false;
    }
  } else if (own.st_gid != model.st_gid) {
    // Allowed only to a member of the group; the bits below still apply.
    [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), model.st_gid);
  }
  // After the owner: a change of owner clears the set-ID bits, and the
  // permission bits alone are taken (never set-ID bits on a file).
  if (::fchmod(fd, model.st_mode & 0777) != 0) {
    SetFromErrno(errno);
    return false;
  }
  return true;
}

bool SyncDirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SetFromErrno(errno);
    return false;
  }
  bool ok = true;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // A file system that cannot sync a directory keeps its entries as it can.
    if (errno != EINVAL && errno != EROFS) {
      SetFromErrno(errno);
      ok = false;
    }
    break;
  }
  ::close(fd);
  return ok;
}

void StartWriteBack(int fd, std::int64_t offset, std::int64_t count) {
  if (count <= 0) return;
  while (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(count), SYNC_FILE_RANGE_WRITE) != 0 &&
         errno == EINTR) {
  }
}

namespace {

std::int64_t WriteFull(int fd, const void* buffer, std::int64_t count) {
  const auto* p = static_cast<const char*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, p + done, static_cast<std::size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetFromErrno(errno);
      return -1;
    }
    if (n == 0) break;
    if (FileChangeObserver()) ReportWrite(fd, ::lseek(fd, 0, SEEK_CUR) - n, p + done, n);
    done += n;
  }
  return done;
}

// Allocates first..end-1 of the file without changing its size; 0 or the
// errno value.
int AllocateKeepingSize(int fd, std::int64_t first, std::int64_t end) {
  for (;;) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first), static_cast<off_t>(end - first)) == 0)
      return 0;
    if (errno != EINTR) return errno;
  }
}

// Copies everything from src (from its offset 0) to dst (from its offset 0)
// in blocks of 65535 bytes; the bytes copied or -1.
std::int64_t CopyContent(int src, int dst, TZeroBuffer& block) {
  if (::lseek(src, 0, SEEK_SET) < 0 || ::lseek(dst, 0, SEEK_SET) < 0) {
    SetFromErrno(errno);
    return -1;
  }
  std::int64_t total = 0;
  for (;;) {
    std::int64_t n = ReadFull(src, block.data(), kCopyBlock);
    if (n < 0) return -1;
    if (n > 0) {
      std::int64_t written = WriteFull(dst, block.data(), n);
      if (written != n) {
        if (written >= 0) tLastOSError = OSE_UNKNOWN;  // the device took no more
        return -1;
      }
    }
    total += n;
    if (n < kCopyBlock) return total;
  }
}

}  // namespace

int GetLastOSError() { return tLastOSError; }
void SetLastOSError(int osError) { tLastOSError = osError; }

TFileHandler::TFileHandler(TEngineObject* owner) : owner_(owner) {}

TFileHandler::~TFileHandler() {
  if (isOpen_) TFileHandler::CloseFile();
}

void TFileHandler::Raise(TErrorCode number) const {
  std::string file = fileName_;
  RaiseError(number, file);
}

void TFileHandler::CheckClosed() const {
  if (isOpen_) Raise(VE_TABLEOPEN);
}

TMemoryFileList& TFileHandler::SessionMemoryFiles() { return GetCurrentFileSession().MemoryFiles(); }

void TFileHandler::SetInMemory(bool value) {
  if (value == inMemory_) return;
  CheckClosed();
  inMemory_ = value;
}

void TFileHandler::SetExclusive(bool value) {
  if (value == exclusive_) return;
  CheckClosed();
  exclusive_ = value;
}

void TFileHandler::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  CheckClosed();
  readOnly_ = value;
}

void TFileHandler::SetFileName(std::string_view value) {
  if (value == fileName_) return;
  CheckClosed();
  fileName_ = ShortString(ProperFileName(value));
}

void TFileHandler::SetIsOpen(bool value) {
  if (value == isOpen_) return;
  if (value)
    OpenFile();
  else
    CloseFile();
}

void TFileHandler::SetOSWriteThrough(bool value) {
  if (isOpen_) return;
  osWriteThrough_ = value;
}

std::string TFileHandler::ProperFileName(std::string_view name) { return std::string(name); }

void TFileHandler::OpenFile() {
  if (isOpen_) return;
  if (!inMemory_) {
    std::string path = FindDiskFile(fileName_);
    if (path.empty()) {
      tLastOSError = OSE_FILE_NOT_FOUND;
      Raise(VE_OSEINVALIDPATH);
    }
    // FindDiskFile saw the file; one that vanished since fails to open below.
    osReadOnly_ = false;
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      readOnly_ = true;
      osReadOnly_ = true;
    }
    int mode = (readOnly_ ? fmOpenRead : fmOpenReadWrite) | (exclusive_ ? fmShareExclusive : fmShareDenyNone);
    std::int32_t h = Win32Open(path, mode);
    if (h < 0) Raise(ConvertToDataError(0));
    handle_ = h;
    diskPosition_ = -1;
    writable_ = !readOnly_;
  } else {
    osReadOnly_ = false;
    TErrorCode failure = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
      TMemoryFile* file = nullptr;
      std::int32_t h = SessionMemoryFiles().OpenMemoryFile(fileName_, file, exclusive_);
      if (h < 0) {
        failure = static_cast<TErrorCode>(-h);
      } else {
        memoryFile_ = file;
        handle_ = h;
      }
    }
    if (failure) Raise(failure);
  }
  heldLocks_.clear();
  isOpen_ = true;
  ResetReservation();
}

void TFileHandler::CloseFile() {
  if (!inMemory_) {
    if (handle_ > 0 && reserved_ && writable_) {
      // Cutting a file at its own size frees the blocks allocated beyond its
      // end; a failure only leaves them allocated.
      struct stat st;
      if (::fstat(handle_, &st) == 0 && ::ftruncate(handle_, st.st_size) == 0) ReportResize(handle_, st.st_size);
    }
    if (handle_ > 0) ::close(handle_);
  } else {
    std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
    if (memoryFile_) {
      // Like a disk handle, a closed handle holds no locks any more.
      for (const auto& [offset, length] : heldLocks_)
        memoryFile_->Unlock(static_cast<std::int32_t>(offset), static_cast<std::int32_t>(length));
      if (handle_ > 0) memoryFile_->Close(handle_);
    }
    memoryFile_ = nullptr;
  }
  handle_ = 0;
  diskPosition_ = -1;
  isOpen_ = false;
  writable_ = false;
  heldLocks_.clear();
  reservedEnd_ = INT64_MAX;
  reserved_ = false;
}

void TFileHandler::CreateFile() {
  CheckClosed();
  if (!exclusive_) Raise(VE_NEEDEXCLACCESS);
  osReadOnly_ = false;
  if (!inMemory_) {
    std::int32_t h = Win32Create(fileName_);
    if (h < 0) Raise(ConvertToDataError(0));
    handle_ = h;
    diskPosition_ = -1;
    writable_ = true;
  } else {
    TErrorCode failure = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
      TMemoryFile* file = nullptr;
      std::int32_t h = SessionMemoryFiles().CreateMemoryFile(fileName_, file);
      if (h < 0) {
        failure = static_cast<TErrorCode>(-h);
      } else {
        memoryFile_ = file;
        handle_ = h;
      }
    }
    if (failure) Raise(failure);
  }
  heldLocks_.clear();
  isOpen_ = true;
  ResetReservation();
}

void TFileHandler::DeleteFile() {
  CheckClosed();
  if (!inMemory_) {
    std::string path = FindDiskFile(fileName_);
    if (path.empty()) {
      tLastOSError = OSE_FILE_NOT_FOUND;
      Raise(VE_FILEDELETEFAIL);
    }
    if (InUseByOthers(path)) {
      tLastOSError = OSE_SHARING_VIOLATION;
      Raise(VE_FILEDELETEFAIL);
    }
    if (::unlink(path.c_str()) != 0) {
      SetFromErrno(errno);
      Raise(VE_FILEDELETEFAIL);
    }
  } else {
    bool deleted;
    {
      std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
      deleted = SessionMemoryFiles().DeleteMemoryFile(fileName_);
    }
    if (!deleted) Raise(VE_FILEDELETEFAIL);
  }
}

void TFileHandler::RenameFile(std::string_view newName) {
  CheckClosed();
  std::string target = ShortString(ProperFileName(newName));
  if (!inMemory_) {
    std::string path = FindDiskFile(fileName_);
    if (path.empty()) {
      tLastOSError = OSE_FILE_NOT_FOUND;
      Raise(VE_OSUNKNOWN);
    }
    if (InUseByOthers(path)) {
      tLastOSError = OSE_SHARING_VIOLATION;
      Raise(VE_OSUNKNOWN);
    }
    if (!MoveNoReplace(path, target)) {
      SetFromErrno(errno);
      Raise(VE_OSUNKNOWN);
    }
  } else {
    bool renamed;
    {
      std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
      TMemoryFileList& list = SessionMemoryFiles();
      // Like a disk move, a rename never replaces another file.
      renamed = (SameMemoryFileName(fileName_, target) || !list.MemoryFileExists(target)) &&
                list.RenameMemoryFile(fileName_, target);
    }
    if (!renamed) Raise(VE_OSUNKNOWN);
  }
  fileName_ = target;
}

void TFileHandler::CopyFile(std::string_view destination) {
  if (!isOpen_) return;
  if (!inMemory_) {
    std::int32_t r = CopyDiskFile(handle_, std::string(destination));
    diskPosition_ = -1;  // the copy moved the descriptor's offset
    if (r < 0) Raise(ConvertToDataError(r));
  } else {
    std::int32_t r;
    {
      std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
      r = memoryFile_ ? SessionMemoryFiles().CopyMemoryFile(*memoryFile_, handle_, destination) : -VE_OSEBADF;
    }
    if (r < 0) Raise(static_cast<TErrorCode>(-r));
  }
}

void TFileHandler::CopyFromFile(std::string_view source) {
  if (!isOpen_) return;
  if (!inMemory_) {
    if (!writable_) {
      tLastOSError = OSE_ACCESS_DENIED;
      Raise(ConvertToDataError(0));
    }
    std::int32_t r = CopyFromDiskFile(handle_, std::string(source));
    // The file was cut to the source's length, and its reservation with it.
    if (reservedEnd_ != INT64_MAX) reservedEnd_ = 0;
    reserved_ = false;
      diskPosition_ = -1;
    if (r < 0) Raise(ConvertToDataError(r));
  } else {
    std::int32_t r;
    {
      std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
      r = memoryFile_ ? SessionMemoryFiles().CopyFromMemoryFile(*memoryFile_, handle_, source) : -VE_OSEBADF;
    }
    if (r < 0) Raise(static_cast<TErrorCode>(-r));
  }
}

bool TFileHandler::Captured() const { return journal_ && journal_->Capturing() && !inMemory_; }

std::int32_t TFileHandler::Read(void* buffer, std::int32_t count, bool acceptShort) {
  if (count < 0) Raise(VE_READERR);
  std::int32_t done;
  if (inMemory_) {
    std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
    if (!memoryFile_) Raise(VE_READERR);
    done = memoryFile_->Read(handle_, buffer, count);
  } else {
    if (handle_ <= 0) {
      tLastOSError = OSE_INVALID_HANDLE;
      Raise(VE_READERR);
    }
    if (!KnownDiskPosition()) Raise(VE_READERR);
    std::int64_t n = 0;
    if (Captured()) {
      n = journal_->Read(journalSlot_, diskPosition_, buffer, count);
      diskPosition_ += n;
      if (n != count && !acceptShort) Raise(VE_READERR);
      return static_cast<std::int32_t>(n);
    }
    const bool ok = PReadFull(handle_, buffer, count, diskPosition_, n);
    diskPosition_ += n;
    if (!ok) Raise(VE_READERR);
    done = static_cast<std::int32_t>(n);
  }
  if (done != count && !acceptShort) Raise(VE_READERR);
  return done;
}

void TFileHandler::Write(const void* buffer, std::int32_t count) {
  if (count < 0) Raise(VE_WRITEERR);
  if (inMemory_) {
    std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
    if (!memoryFile_) Raise(VE_WRITEERR);
    if (memoryFile_->Write(handle_, buffer, count) != count) Raise(VE_WRITEERR);
    return;
  }
  if (handle_ <= 0 || !writable_) {
    tLastOSError = handle_ <= 0 ? OSE_INVALID_HANDLE : OSE_ACCESS_DENIED;
    Raise(VE_WRITEERR);
  }
  if (!KnownDiskPosition()) Raise(VE_WRITEERR);
  if (Captured()) {
    if (count == 0)
      journal_->Cut(journalSlot_, diskPosition_);
    else
      journal_->Write(journalSlot_, diskPosition_, buffer, count);
    diskPosition_ += count;
    return;
  }
  // A change the journal did not see: what it last applied is no longer
  // sure to be the file's content, and an old journal must not outlive a
  // power cut that this change survives.
  if (journal_) journal_->BeforeUncapturedChange();
  if (count == 0) {
    const std::int64_t pos = diskPosition_;
    if (::ftruncate(handle_, static_cast<off_t>(pos)) != 0) {
      SetFromErrno(errno);
      Raise(VE_WRITEERR);
    }
    ReportResize(handle_, pos);
    // The cut freed every block beyond pos, reserved ones included.
    if (reservedEnd_ != INT64_MAX && reservedEnd_ > pos) reservedEnd_ = pos;
    return;
  }
  std::int64_t written = 0;
  const bool ok = PWriteFull(handle_, buffer, count, diskPosition_, written);
  diskPosition_ += written;
  if (!ok || written != count) {
    if (ok) tLastOSError = OSE_UNKNOWN;
    Raise(VE_WRITEERR);
  }
}

void TFileHandler::ResetReservation() {
  reservedEnd_ = (!inMemory_ && writable_) ? 0 : INT64_MAX;
  reserved_ = false;
}

void TFileHandler::ReserveSpaceAhead(std::int64_t offset, std::int64_t length) {
  if (Captured()) {
    journal_->NoteReservation(journalSlot_, offset, length);
    return;
  }
  ReserveNow(offset, length);
}

void TFileHandler::ReserveNow(std::int64_t offset, std::int64_t length) {
  if (reservedEnd_ == INT64_MAX || handle_ <= 0 || length <= 0 || offset < 0) return;
  constexpr std::int64_t kMaxAhead = 4 * 1024 * 1024;
  const std::int64_t end = offset + length;
  // Everything below reservedEnd_ is allocated.  Exclusive use keeps that
  // true by allocating a gap between it and offset with the range, and
  // takes room ahead.  Shared use allocates exactly the range, which the
  // update's own write-through fills: other programs grow the file too (a
  // gap is their content), and a file cut after a failed update never loses
  // content that an update of this handler wrote.
  std::int64_t first = offset, target = end;
  if (exclusive_) {
    if (reserved_) first = std::min(offset, reservedEnd_);
    target = end + std::min(end / 8, kMaxAhead);
  } else if (RangeAllocated(end)) {
    // Shared use mostly appends a record or a block inside the file's last
    // block, which is the file's already: nothing to allocate.
    reservedEnd_ = end;
    return;
  }
  // Allocating is not checked against the file size limit (only a write
  // is): a range beyond it fails here, as its write would later.
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto most = static_cast<std::int64_t>(limit.rlim_cur);
    if (end > most) {
      tLastOSError = OSE_UNKNOWN;
      Raise(VE_WRITEERR);
    }
    target = std::min(target, most);
  }
  int err = AllocateKeepingSize(handle_, first, target);
  if ((err == ENOSPC || err == EDQUOT) && target > end) {
    target = end;
    err = AllocateKeepingSize(handle_, first, target);
  }
  if (err == EOPNOTSUPP || err == ENOSYS) {
    // No way to allocate without changing the size other programs see (or
    // a crash would leave behind): this handler goes without.
    reservedEnd_ = INT64_MAX;
    return;
  }
  if (err != 0) {
    SetFromErrno(err);
    Raise(VE_WRITEERR);
  }
  reservedEnd_ = target;
  if (exclusive_) reserved_ = true;
}

// Whether every block up to end is the file's: end lies within the block
// that holds the file's last byte, and the file has no hole (as many blocks
// as its size fills), so writing up to end cannot run out of space.  A
// range ending beyond the process's file size limit never counts.
bool TFileHandler::RangeAllocated(std::int64_t end) const {
  struct stat st;
  if (::fstat(handle_, &st) != 0 || st.st_blksize <= 0 || st.st_size <= 0) return false;
  const std::int64_t block = st.st_blksize;
  const std::int64_t filled = (static_cast<std::int64_t>(st.st_size) + block - 1) / block * block;
  if (end > filled || static_cast<std::int64_t>(st.st_blocks) * 512 < filled) return false;
  if (end <= st.st_size) return true;
  rlimit limit{};
  return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
         (limit.rlim_cur == RLIM_INFINITY || end <= static_cast<std::int64_t>(limit.rlim_cur));
}

void TFileHandler::ReleaseReservation() {
  if (!reserved_ || inMemory_ || handle_ <= 0 || !writable_) return;
  struct stat st;
  if (::fstat(handle_, &st) != 0) {
    SetFromErrno(errno);
    Raise(VE_WRITEERR);
  }
  // Cutting at the size frees just the blocks allocated ahead.
  const std::int64_t cut = st.st_size;
  for (;;) {
    if (::ftruncate(handle_, static_cast<off_t>(cut)) == 0) break;
    if (errno == EINTR) continue;
    SetFromErrno(errno);
    Raise(VE_WRITEERR);
  }
  ReportResize(handle_, cut);
  reserved_ = false;
  reservedEnd_ = 0;
}

bool TFileHandler::Flush() {
  if (inMemory_) return true;
  if (handle_ <= 0) return false;
  if (Captured()) return true;  // the journal's commit syncs
  if (::fdatasync(handle_) == 0) {
    ReportSync(handle_);
    return true;
  }
  SetFromErrno(errno);
  return false;
}

std::int32_t TFileHandler::Seek(std::int32_t offset, int origin) {
  if (inMemory_) {
    std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
    return memoryFile_ ? memoryFile_->Seek(handle_, offset, origin) : 0;
  }
  if (handle_ <= 0) {
    tLastOSError = OSE_INVALID_HANDLE;
    return -1;
  }
  std::int64_t pos;
  switch (origin) {
    case soFromBeginning:
    case soFromCurrent: {
      // Computed here, with lseek's rule: a position before the start is
      // EINVAL and leaves the position as it was.
      std::int64_t base = 0;
      if (origin == soFromCurrent) {
        if (!KnownDiskPosition()) return -1;
        base = diskPosition_;
      }
      pos = base + offset;
      if (pos < 0) {
        SetFromErrno(EINVAL);
        return -1;
      }
      break;
    }
    case soFromEnd: {
      if (Captured()) {
        pos = journal_->Size(journalSlot_) + offset;
        if (pos < 0) {
          SetFromErrno(EINVAL);
          return -1;
        }
        break;
      }
      const off_t end = ::lseek(handle_, offset, SEEK_END);
      if (end < 0) {
        SetFromErrno(errno);
        return -1;
      }
      pos = end;
      break;
    }
    default: tLastOSError = OSE_UNKNOWN; return -1;
  }
  diskPosition_ = pos;
  if (pos > INT32_MAX) {
    tLastOSError = OSE_UNKNOWN;
    return -1;
  }
  return static_cast<std::int32_t>(pos);
}

bool TFileHandler::KnownDiskPosition() {
  if (diskPosition_ >= 0) return true;
  const off_t pos = ::lseek(handle_, 0, SEEK_CUR);
  if (pos < 0) {
    SetFromErrno(errno);
    return false;
  }
  diskPosition_ = pos;
  return true;
}

std::int32_t TFileHandler::GetPos() { return Seek(0, soFromCurrent); }

std::int32_t TFileHandler::GetSize() { return Seek(0, soFromEnd); }

bool TFileHandler::LockRegion(std::int32_t offset, std::int32_t length, bool lock) {
  if (exclusive_) return true;
  const auto start = static_cast<std::uint32_t>(offset);
  const auto len = static_cast<std::uint32_t>(length);
  auto held = [&] {
    auto it = heldLocks_.find(start);
    return it != heldLocks_.end() && it->second == len ? it : heldLocks_.end();
  };
  if (inMemory_) {
    // The memory file keeps the locks (they belong to the file, so they
    // exclude every handle); this handler remembers its own so that it
    // releases only what it took and drops them when it closes.
    std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
    if (!memoryFile_) return true;
    if (lock) {
      if (heldLocks_.count(start)) return false;
      if (!memoryFile_->Lock(offset, length)) return false;
      heldLocks_.emplace(start, len);
      return true;
    }
    auto it = held();
    if (it == heldLocks_.end() || !memoryFile_->Unlock(offset, length)) return false;
    heldLocks_.erase(it);
    return true;
  }
  if (handle_ <= 0) return false;
  if (len == 0) return false;
  if (lock) {
    const std::uint64_t last = std::uint64_t{start} + len - 1;
    auto next = heldLocks_.upper_bound(static_cast<std::uint32_t>(std::min<std::uint64_t>(last, UINT32_MAX)));
    if (next != heldLocks_.begin()) {
      const auto& [heldOffset, heldLength] = *std::prev(next);
      if (std::uint64_t{heldOffset} + heldLength - 1 >= start) return false;
    }
    // A read-only descriptor can hold read locks only; they still keep every
    // writer out of the range.
    if (!OfdLock(handle_, writable_ ? F_WRLCK : F_RDLCK, start, len)) return false;
    heldLocks_.emplace(start, len);
    return true;
  }
  auto it = held();
  if (it == heldLocks_.end()) return false;
  if (!OfdLock(handle_, F_UNLCK, start, len)) return false;
  heldLocks_.erase(it);
  return true;
}

bool TFileHandler::LockRegionAbsorbing(std::int32_t offset, std::int32_t length) {
  if (exclusive_) return true;
  const auto start = static_cast<std::uint32_t>(offset);
  const auto len = static_cast<std::uint32_t>(length);
  if (len == 0) return false;
  const std::uint64_t last = std::uint64_t{start} + len - 1;
  // The held ranges inside; one that sticks out of the range refuses.
  const auto first = heldLocks_.lower_bound(start);
  if (first != heldLocks_.begin()) {
    const auto& [heldOffset, heldLength] = *std::prev(first);
    if (std::uint64_t{heldOffset} + heldLength - 1 >= start) return false;
  }
  auto end = first;
  for (; end != heldLocks_.end() && end->first <= last; ++end)
    if (std::uint64_t{end->first} + end->second - 1 > last) return false;
  if (inMemory_) {
    // Under the memory files' mutex no other handle acts between taking
    // the inner ranges out and putting the whole one in.
    std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
    if (!memoryFile_) return true;
    auto inner = [&](bool lock) {
      for (auto it = first; it != end; ++it) {
        const auto at = static_cast<std::int32_t>(it->first), size = static_cast<std::int32_t>(it->second);
        if (lock) {
          memoryFile_->Lock(at, size);
        } else {
          memoryFile_->Unlock(at, size);
        }
      }
    };
    inner(false);
    if (!memoryFile_->Lock(offset, length)) {
      inner(true);  // free again: nobody else ran in between
      return false;
    }
  } else {
    if (handle_ <= 0) return false;
    // The system merges a handle's overlapping locks of one type into one:
    // the inner ranges stay locked throughout and the new lock conflicts
    // only with other handles'.
    if (!OfdLock(handle_, writable_ ? F_WRLCK : F_RDLCK, start, len)) return false;
  }
  heldLocks_.erase(first, end);
  heldLocks_.emplace(start, len);
  return true;
}

bool TFileHandler::Exists() {
  if (inMemory_) {
    TFileSession* session = CurrentFileSessionOrNull();
    if (!session) return false;
    std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
    return session->MemoryFiles().MemoryFileExists(fileName_);
  }
  return !FindDiskFile(fileName_).empty();
}

TErrorCode TFileHandler::ConvertToDataError(int osError) {
  return DataErrorFromOSError(inMemory_ ? osError : tLastOSError);
}

std::int32_t TFileHandler::Win32Open(const std::string& name, int mode) {
  return DiskOpen(name, mode, osWriteThrough_, false);
}

std::int32_t TFileHandler::Win32Create(const std::string& name) {
  return DiskOpen(name, fmOpenReadWrite | fmShareExclusive, osWriteThrough_, true);
}

std::int32_t CopyDiskFile(std::int32_t sourceHandle, const std::string& destination) {
  TZeroBuffer block(kCopyBlock);  // taken before anything is touched
  int dst = DiskOpen(destination, fmOpenReadWrite | fmShareExclusive, false, true);
  if (dst < 0) return -1;
  std::int64_t copied = CopyContent(sourceHandle, dst, block);
  int err = tLastOSError;
  ::close(dst);
  tLastOSError = err;
  return copied < 0 ? -1 : 0;
}

std::int32_t CopyFromDiskFile(std::int32_t destinationHandle, const std::string& source) {
  TZeroBuffer block(kCopyBlock);
  std::string path = FindDiskFile(source);
  int src = DiskOpen(path.empty() ? source : path, fmOpenRead | fmShareExclusive, false, false);
  if (src < 0) return -1;
  std::int64_t copied = CopyContent(src, destinationHandle, block);
  // The result is exactly the source: whatever the destination held beyond
  // it is cut off.
  if (copied >= 0 && ::ftruncate(destinationHandle, static_cast<off_t>(copied)) != 0) {
    SetFromErrno(errno);
    copied = -1;
  }
  if (copied >= 0) ReportResize(destinationHandle, copied);
  int err = tLastOSError;
  ::close(src);
  tLastOSError = err;
  return copied < 0 ? -1 : 0;
}

void Sleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool TFileHandler::LockRegionWithRetry(std::int32_t offset, std::int32_t length, std::int32_t retries,
                                       std::uint32_t waitMs) {
  for (std::int32_t attempt = 0;; ++attempt) {
    if (LockRegion(offset, length, true)) return true;
    if (attempt >= retries) return false;
    Sleep(waitMs);
  }
}

std::uint16_t DrawReadLockSlot() {
  static std::mutex mutex;
  static std::mt19937 generator(static_cast<std::mt19937::result_type>(
      static_cast<std::uint64_t>(::getpid()) ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
  std::lock_guard<std::mutex> guard(mutex);
  std::uniform_int_distribution<int> draw(0, 65534);
  const int r = draw(generator);
  return static_cast<std::uint16_t>(r == 0 ? 1 : r);
}

}  // namespace Dbbase
