// The byte-range lock map of a table's three files and the engine's lock
// retry rule, in one place.  Every lock lies far beyond any real content
// (31-bit offsets, taken as unsigned by the file handler).
//
// Data file (.dat):
//
//   offset                 length      lock
//   2147483647             1           engine write lock (also a transaction's)
//   2147483646 - n         1           user lock of physical record n, n >= 1
//   2047483645             100000001   user lock of the whole table: the bytes
//                                      of records 1..100000000 and one below
//   2047483644 - n         1           user semaphore n, 1 <= n <= 1024
//
// Index file (.idx) and BLOB file (.blb), each its own region:
//
//   2147418112             65535       the writer's region
//   2147483647 - r         1           a reader's slot r, drawn at random in
//                                      1..65534 (DrawReadLockSlot): inside
//                                      the writer's region, so readers
//                                      exclude the writer and not each other
//
// Engine locks (the three files' read and write locks) are tried once and
// then EngineLockRetryCount more times, EngineLockRetryWait ms apart; a
// reader draws a fresh slot for every attempt, so two readers that collide
// once do not keep colliding.  User locks follow the data-access layer's own
// retry settings.
#pragma once

#include <cstdint>

namespace Dbbase {

class TFileHandler;

inline constexpr std::int32_t EngineLockRetryCount = 8192;
inline constexpr std::uint32_t EngineLockRetryWait = 3;

inline constexpr std::int32_t DataWriteLockOffset = 2147483647;
inline constexpr std::int32_t RecordLockTop = 2147483646;
inline constexpr std::int32_t TableLockOffset = 2047483645;
inline constexpr std::int32_t TableLockLength = 100000001;
inline constexpr std::int32_t SemaphoreLockTop = 2047483644;
inline constexpr std::int32_t MaxSemaphore = 1024;

inline constexpr std::int32_t WriterRegionOffset = 2147418112;
inline constexpr std::int32_t WriterRegionLength = 65535;
inline constexpr std::int32_t ReaderSlotTop = 2147483647;

// The engine lock of an index or BLOB file over its writer's region (see
// above).  Read and write locks are each taken at most once (a second call
// succeeds without a system call); false when every attempt was refused.
// Forget drops the flags without unlocking: the file's descriptor, and with
// it every lock, is being opened or closed.
class TWriterRegionLock {
 public:
  explicit TWriterRegionLock(TFileHandler& file) : file_(file) {}
  TWriterRegionLock(const TWriterRegionLock&) = delete;
  TWriterRegionLock& operator=(const TWriterRegionLock&) = delete;

  bool ReadLock();
  bool ReadUnLock();
  bool WriteLock();
  bool WriteUnLock();
  bool ReadLocked() const { return readLocked_; }
  bool WriteLocked() const { return writeLocked_; }
  std::uint16_t ReadLockSlot() const { return readLockSlot_; }
  void SetRetry(std::int32_t count, std::uint32_t waitMilliseconds);
  void Forget();

 private:
  TFileHandler& file_;
  bool readLocked_ = false;
  bool writeLocked_ = false;
  std::uint16_t readLockSlot_ = 0;
  std::int32_t retryCount_ = EngineLockRetryCount;
  std::uint32_t retryWait_ = EngineLockRetryWait;
};

}  // namespace Dbbase
