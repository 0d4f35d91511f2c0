// The disk calls under the file handler and the journal: positional reads
// and writes that retry until done, a data sync and a cut.  Each change is
// reported to the file change observer (filechanges.h); each failure sets
// the thread's last operating-system error (GetLastOSError).
#pragma once

#include <cstdint>
#include <string>

namespace Dbbase {

// From offset on, the descriptor's own offset untouched.  done receives
// the bytes moved, also when a later part fails; a read stops early only at
// the end of the file.  False on an I/O error.
bool PReadFull(int fd, void* buffer, std::int64_t count, std::int64_t offset, std::int64_t& done);
bool PWriteFull(int fd, const void* buffer, std::int64_t count, std::int64_t offset, std::int64_t& done);
// fdatasync; false on an error.
bool SyncFileData(int fd);
// ftruncate to size; false on an error.
bool TruncateFile(int fd, std::int64_t size);
// A second descriptor of fd's file, for reading and writing, without the
// O_DSYNC fd may have been opened with (through /proc/self/fd); -1 when the
// system cannot give one.  The caller closes it.
int ReopenWithoutSync(int fd);
// Zeros offset..offset+count-1 in place, the blocks kept allocated, and
// drops those pages from the OS cache (fallocate FALLOC_FL_ZERO_RANGE); false
// when the file system cannot (nothing changed then) or on an error.
bool ZeroFileRange(int fd, std::int64_t offset, std::int64_t count);
// Asks the system to start writing offset..offset+count-1 to the disk now,
// without waiting (sync_file_range SYNC_FILE_RANGE_WRITE).  A hint only: it
// promises nothing about durability, and a system that cannot is ignored.
// A long transaction calls it as it goes, so that the syncs of its commit
// find most of the bytes already on their way.
void StartWriteBack(int fd, std::int64_t offset, std::int64_t count);
// Gives the file of fd (which this process created) the access rights of
// like's file: its permission bits, and when running as root its owner and
// group, so that every user who may write the table may write what the
// engine creates beside it whatever the creator's umask.  Not running as
// root, the group is moved to like's where the system allows (a member of
// that group).  False when the permission bits could not be set.
bool TakeAccessRights(int fd, int like);
// fsync of the directory that holds path, so that a file's creation,
// renaming or removal there survives a power cut; false on an error.
bool SyncDirectoryOf(const std::string& path);

}  // namespace Dbbase
