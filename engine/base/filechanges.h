// Every change the disk file handlers make to a file, reported to one
// observer in the order made: a write (its offset and bytes), a new size
// (a cut, or a create emptying the file) and a sync (fdatasync).  The
// power-cut tests record a commit with it and rebuild the files as a power
// cut at any point would leave them.
//
// Contract:
//  - No observer is set unless a test sets one; then the only cost of a
//    write is one atomic load.
//  - The observer is called on the writing thread, after the change
//    succeeded and before the call that made it returns.  Memory files are
//    not reported.
//  - A write to a descriptor opened write-through (O_DSYNC) is durable when
//    it returns; the observer learns that from the descriptor's flags.
#pragma once

#include <cstdint>

namespace Dbbase {

class TFileChangeObserver {
 public:
  virtual ~TFileChangeObserver() = default;
  virtual void OnWrite(int fd, std::int64_t offset, const void* bytes, std::int64_t count) = 0;
  virtual void OnResize(int fd, std::int64_t size) = 0;
  virtual void OnSync(int fd) = 0;
};

// nullptr: none (the default).  The observer must outlive its setting.
void SetFileChangeObserver(TFileChangeObserver* observer);
TFileChangeObserver* FileChangeObserver();

}  // namespace Dbbase
