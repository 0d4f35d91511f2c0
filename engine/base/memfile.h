// In-memory files.
//
// A TMemoryFile is a growable byte block with any number of open handles,
// each with its own position, and a list of byte-range locks that belong to
// the file (so two handles of one file exclude each other).  A
// TMemoryFileList holds the in-memory files of one file session; names are
// compared trimmed of blanks and without regard to ASCII case.
//
// Failures are results, not exceptions: negated engine error numbers or
// false.  The file handler raises them.  Callers hold the process-wide
// memory-file lock (MemoryFileMutex()) around every operation.
//
// Capacity: a size of 0 releases the block; otherwise the block is the size
// rounded up to a multiple of 65535 bytes, reallocated only when that
// changes; bytes the file gains always read as zero.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/alloc.h"

namespace Dbbase {

class TMemoryFile : public TEngineObject {
 public:
  explicit TMemoryFile(std::string_view name);

  const std::string& Name() const { return name_; }
  void SetName(std::string_view name);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool exclusive) { exclusive_ = exclusive; }
  std::int32_t Size() const { return size_; }
  std::int32_t Capacity() const { return static_cast<std::int32_t>(buffer_.size()); }
  int OpenHandleCount() const { return static_cast<int>(handles_.size()); }

  // Adds a handle at position 0; handle numbers are the smallest positive
  // number no open handle of this file uses.
  std::int32_t Open();
  void Close(std::int32_t handle);
  bool IsOpen(std::int32_t handle) const;

  std::int32_t Read(std::int32_t handle, void* buffer, std::int32_t count);
  // count 0 sets the size to the handle's position (truncate or extend).
  std::int32_t Write(std::int32_t handle, const void* buffer, std::int32_t count);
  // origin 0 from the start, 1 from the position, 2 from the end.
  std::int32_t Seek(std::int32_t handle, std::int32_t offset, int origin);

  bool Lock(std::int32_t offset, std::int32_t length);
  bool Unlock(std::int32_t offset, std::int32_t length);

  // Empties the file (used when it is created again).
  void Truncate() { SetSize(0); }

 private:
  struct THandle {
    std::int32_t number;
    std::int32_t position;
  };
  struct TLock {
    std::int64_t offset;
    std::int64_t last;
    std::int32_t length;
  };
  THandle* Find(std::int32_t handle);
  void SetSize(std::int32_t size);

  bool exclusive_ = false;
  std::string name_;
  std::int32_t size_ = 0;
  TZeroBuffer buffer_;
  std::vector<TLock> locks_;
  std::vector<THandle> handles_;
};

class TMemoryFileList : public TEngineObject {
 public:
  // Results: a handle number (> 0) or a negated engine error number.
  std::int32_t CreateMemoryFile(std::string_view name, TMemoryFile*& file);
  std::int32_t OpenMemoryFile(std::string_view name, TMemoryFile*& file, bool exclusive);
  bool RenameMemoryFile(std::string_view oldName, std::string_view newName);
  bool DeleteMemoryFile(std::string_view name);
  bool MemoryFileExists(std::string_view name) const;
  TMemoryFile* FindMemoryFile(std::string_view name) const;
  // 0 or a negated engine error number.
  std::int32_t CopyMemoryFile(TMemoryFile& file, std::int32_t handle, std::string_view destination);
  std::int32_t CopyFromMemoryFile(TMemoryFile& file, std::int32_t handle, std::string_view source);
  int Count() const { return static_cast<int>(files_.size()); }

 private:
  std::vector<std::unique_ptr<TMemoryFile>> files_;
};

// Memory file names match when equal after trimming blanks, ignoring case.
bool SameMemoryFileName(std::string_view a, std::string_view b);

}  // namespace Dbbase
