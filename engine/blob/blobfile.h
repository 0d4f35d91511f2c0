// The BLOB file of a table.
//
// A table with BLOB fields (memos, graphics, binary values) keeps their
// contents in a companion file beside the data file, named like it with the
// extension ".blb".  TBlobFile owns that file: a 512-byte header, then
// fixed-size blocks (BlockSize, 64 to 65535 bytes, fixed by the data file);
// each value is a chain of blocks, released blocks form a free list used
// last-in first-out, and the record itself keeps only the offset of the
// value's first block.  A block is named by its file offset; offset 0 names
// no block.
//
// Contract:
//  - The data file (TBlobFileOwner) owns one TBlobFile, opens, creates and
//    closes it together with its own file, and brackets every operation with
//    the engine locks (ReadLock/WriteLock here are the BLOB file's part).
//  - Blocks are cached (a Dbbase::TWriteCache keyed by offset), most
//    recently used first.  A user pins a block (GetBlock) and unpins it
//    (PutBlock, or a TPinnedBlock guard); only a clean, unpinned block is
//    recycled.  Changed blocks reach the disk only through FlushBlockBuffers,
//    sorted by offset, one write per run of neighbouring blocks; the header
//    only through WriteHeader.  Appending a block costs no disk access until
//    then.
//  - Reading a block that is not cached reads ahead up to 64 KB of the
//    blocks that follow it in one disk read; a value's first block brings
//    FirstBlockReadAheadBytes.
//  - GetBlock returns false (no block) for offset 0, and when the data
//    file's read lock found that another process changed the table; the
//    caller then releases its pins and starts its whole operation again.
//    An offset that names no block of the file raises 8963.
//  - Up to 64 BLOB buffers (TBlobBuffer) hold whole values in memory while a
//    record is read or edited.  Their operations return engine error codes
//    instead of raising (0 = success).
//  - Every walk along a chain is bounded: a chain that leaves the file, runs
//    into a block already visited or into another record's block is an
//    engine error (VE_MEMOCORRUPT while reading or writing, VE_INVALIDBLOBOFFSET while freeing, or a
//    repair-log line while the data file repairs the table), never a loop.
//  - Header and blocks are enciphered on disk when the table is encrypted;
//    the in-memory copies are always plain.
//
// Not thread-safe: within a process all calls for a table come from the
// thread that owns its session, under the data file's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/filehandler.h"
#include "engine/base/lockmap.h"
#include "engine/blob/blobblock.h"
#include "engine/blob/blobbuffer.h"

namespace Dbblob {

// Header image (the first 512 bytes of the file, little-endian):
//
//   offset  width  field
//   0       4      ChangeCount       +1 at every header write; others compare it
//   4       4      reserved          written as zero, never read
//   8       1      FormatVersion     always 3
//   9       4      NextFreeBlockPtr  first block of the free list, 0 = empty
//   13      4      FileSize          append point = logical end of the file
//   17      1      HeaderModified    the in-memory flag as it stood when written
//   18      494    reserved          zero
inline constexpr std::int32_t BlobHeaderSize = 512;
inline constexpr std::uint8_t BlobFormatVersion = 3;
inline constexpr int MaxBlobBuffers = 64;
// Reading a value whose first block is not cached reads this many bytes of
// blocks from it at once (at least the block itself): the value's length is
// known only from its first block, and short values (most memos) then take
// one disk read; the blocks after the chain are usually the next record's.
inline constexpr std::int32_t FirstBlockReadAheadBytes = 4096;
// The file may grow while its append point is at most this many bytes.
inline constexpr std::int32_t MaxBlobFileSize = 2000000000;

// Repair-log texts for broken chains (each followed by the record number and
// ", error fixed").
inline constexpr std::string_view kInvalidOffsetText = "Invalid BLOB offset into BLOB file for physical record # ";
inline constexpr std::string_view kIntraBlockText = "Invalid intra-block pointer in BLOB file for physical record # ";
inline constexpr std::string_view kRecursiveText = "Recursive intra-block pointer in BLOB file for physical record # ";

struct TBlobHeaderData {
  std::int32_t ChangeCount = 0;
  std::uint8_t FormatVersion = 0;
  std::int32_t NextFreeBlockPtr = 0;
  std::int32_t FileSize = 0;
  bool HeaderModified = false;

  void Decode(const std::uint8_t* image);  // BlobHeaderSize bytes
  void Encode(std::uint8_t* image) const;  // BlobHeaderSize bytes
};

// What the BLOB file needs of the data file that owns it.
class TBlobFileOwner {
 public:
  virtual ~TBlobFileOwner() = default;
  // Block size of the BLOB file (64..65535), taken when it is opened or
  // created.
  virtual std::uint16_t GetBlobBlockSize() = 0;
  // Whether the table is encrypted, taken when the file is opened or created.
  virtual bool GetIsEncrypted() = 0;
  // The data file's name, for messages about the whole table (VE_TABLEFULL, VE_BLOBLIMIT).
  virtual std::string GetDataFileName() = 0;
  // With strict change detection on, GetBlock takes no read lock itself.
  virtual bool GetStrictChangeDetection() = 0;
  // A transaction holds the table: the cache grows instead of writing back,
  // and blocks appended in memory need not be on disk yet.
  virtual bool GetTransactionLocked() = 0;
  // A transaction keeps its changes in memory (no journal takes them): the
  // block cache grows instead of writing changed blocks back.
  virtual bool ChangesStayInMemory() = 0;
  // The table is being repaired: broken chains are logged and cut instead
  // of being errors.
  virtual bool GetRepairing() = 0;
  virtual void DoRepairLog(std::string_view line) = 0;
  // The data file's engine read lock with change detection; true when
  // another process had changed the table (its caches, this file's block
  // cache included, have been dropped).
  virtual bool ReadLockDataFile() = 0;
  // Stores a BLOB field's first-block offset into a record buffer (the data
  // file's field writer); flag is passed on from UpdateBlobOffsets.
  virtual void PutBlobOffset(bool flag, std::uint16_t fieldNumber, std::uint8_t* recordBuffer,
                             std::int32_t offset) = 0;
};

class TBlobFile : public Dbbase::TFileHandler {
 public:
  explicit TBlobFile(TBlobFileOwner& dataFile);
  ~TBlobFile() override;

  TBlobFileOwner& DataFile() const { return dataFile_; }

  // File operations.  ProperFileName: the trimmed name with its extension
  // replaced by ".blb".
  std::string ProperFileName(std::string_view name) override;
  void OpenFile() override;
  void CloseFile() override;
  void CreateFile() override;

  // Header.
  const TBlobHeaderData& Header() const { return header_; }
  void ReadHeader();
  void WriteHeader(bool force);
  // Cuts the file back to its header (no blocks, no free list) and drops
  // every cached block.
  void ClearHeader();
  // Re-reads the header when another process wrote it; true then.
  bool CheckForChanges();
  // Whether the change counter on disk differs from the cached header's
  // (one read; nothing is reloaded).
  bool ChangeCounterMoved();
  std::int32_t GetNextFreeBlockPtr() const;
  void SetNextFreeBlockPtr(std::int32_t value);
  void SetFileSize(std::int32_t value);
  std::int32_t GetFileSize() const { return header_.FileSize; }
  std::int32_t GetBlockSize() const { return blockSize_; }
  std::int32_t GetBlockBufferSize() const { return blockSize_ - BlockHeaderSize; }
  bool Encrypted() const { return encrypted_; }

  // Block access.
  bool GetBlock(std::int32_t offset, bool readAhead, std::int32_t numBlocks, TBlock*& block);
  void PutBlock(TBlock* block);
  // Takes the head of the free list, or appends a block when it is empty,
  // and clears it.  False as for GetBlock.
  bool GetNextFreeBlock(TBlock*& block);
  void SetNextFreeBlock(TBlock* block);
  std::int32_t CalculateReadAheadBlocks(std::int32_t bytes) const;
  // True when offset names an existing block (not the append point).
  bool IsBlockOffset(std::int32_t offset) const;

  // BLOB buffers.  On entry to OpenBlobBuffer, handle holds the field number.
  // With viewChanged given, a change by another process found while the
  // value is read ends the open instead of starting the read again:
  // *viewChanged becomes true, no buffer is left and handle is unchanged
  // (the caller's offset may name a chain that no longer is its value).
  Dbbase::TErrorCode OpenBlobBuffer(std::int32_t firstBlockOffset, std::int32_t& handle,
                                    std::uint8_t openMode, std::int32_t recordNumber,
                                    bool* viewChanged = nullptr);
  Dbbase::TErrorCode FreeBlobBuffer(std::int32_t& handle);
  Dbbase::TErrorCode GetBlobBuffer(std::int32_t handle, std::int32_t offset, std::int32_t count,
                                   std::int32_t& bytesRead, void* dest);
  Dbbase::TErrorCode PutBlobBuffer(std::int32_t handle, std::int32_t offset, std::int32_t count,
                                   const void* source);
  Dbbase::TErrorCode TruncateBlobBuffer(std::int32_t handle, std::int32_t newSize);
  Dbbase::TErrorCode GetBlobBufferSize(std::int32_t handle, std::int32_t& size);
  bool ValidBlobBufferHandle(std::int32_t handle) const;
  TBlobBuffer* FindBlobBuffer(std::int32_t handle) const;
  int BlobBufferCount() const { return static_cast<int>(blobBuffers_.size()); }
  void FlushBlobBuffers();
  void UpdateBlobOffsets(bool flag, std::uint8_t* recordBuffer);
  void UpdateBlobRecordNumbers(std::int32_t recordNumber);
  void FreeBlobBuffers();
  void FreeBlobBlocks(std::int32_t& firstBlockOffset, std::int32_t recordNumber);

  // Frees the chain from block (pinned by the caller; this call releases
  // it).  Every link is checked before anything is freed.
  void FreeNextBlocks(TBlock* block, std::int32_t recordNumber, std::int32_t readAhead);

  // Repair (blobfile_repair.cpp), while the data file repairs the table.
  // RepairHeader cuts the file to whole blocks (logging it), sets the
  // append point to the file's length and drops the free list.
  // RepairBlobBlocks checks one value's chain from firstBlockOffset, cuts it
  // at the first link that cannot be followed and corrects the recorded
  // length; it sets firstBlockOffset to 0 when nothing of the value is left.
  // fix changes nothing: every repair is made.  Between
  // BeginRepairAccounting and ReclaimLostBlocks (or EndRepairAccounting)
  // the blocks kept and freed are noted, so that no block ends in two
  // chains; ReclaimLostBlocks then puts every other block on the free list
  // and returns their number.
  void RepairHeader(bool fix);
  void RepairBlobBlocks(bool fix, std::int32_t& firstBlockOffset, std::int32_t recordNumber);
  void BeginRepairAccounting();
  std::int32_t ReclaimLostBlocks();
  void EndRepairAccounting();

  // Block cache.
  bool FlushBlockBuffers();
  void ClearBlockBuffers();
  void FreeBlockBuffers();
  void ReleaseBlockBuffers();
  void AdjustBlockBuffers();
  int BlockBufferCount() const { return blocks_.Count(); }
  int BlockBufferCapacity() const { return capacity_; }
  std::int32_t CacheHits() const { return cacheHits_; }
  std::int32_t CacheMisses() const { return cacheMisses_; }
  std::int32_t CacheReads() const { return cacheReads_; }
  std::int32_t MaxReadAheadBlocks() const { return maxReadAheadBlocks_; }

  // Engine locks of the BLOB file.
  // The engine lock over the file's writer region (engine/base/lockmap.h).
  bool ReadLock() { return engineLock_.ReadLock(); }
  bool ReadUnLock() { return engineLock_.ReadUnLock(); }
  bool WriteLock() { return engineLock_.WriteLock(); }
  bool WriteUnLock() { return engineLock_.WriteUnLock(); }
  bool ReadLocked() const { return engineLock_.ReadLocked(); }
  bool WriteLocked() const { return engineLock_.WriteLocked(); }
  std::uint16_t ReadLockSlot() const { return engineLock_.ReadLockSlot(); }
  // Retry rule of ReadLock and WriteLock (EngineLockRetryCount further
  // attempts EngineLockRetryWait ms apart unless changed).
  void SetEngineLockRetry(std::int32_t count, std::uint32_t waitMilliseconds);

 private:
  friend class TBlobBuffer;

  void LoadSettings();
  std::int32_t DefaultCapacity() const;
  [[noreturn]] void RaiseCorrupt() const { Raise(Dbbase::VE_MEMOCORRUPT); }
  void SeekTo(std::int32_t offset, Dbbase::TErrorCode error);
  TBlock* ReadBlockBuffers(std::int32_t offset, std::int32_t count);
  // A block object at the front of the cache holding no block.
  TBlock* TakeBlockObject();
  TBlock* NewBlockAtFront();
  TBlock* ClearLastBlock();
  // Write-back of the dirty blocks of `dirty` (see Dbbase::WriteBackRuns).
  bool WriteBlocks(std::vector<TBlock*>& dirty);
  void DropAllBlocks();
  // The chain walk behind FreeNextBlocks; keep holds offsets that must not
  // be freed (the blocks of a value just written).
  void FreeChain(TBlock* block, std::int32_t recordNumber, std::int32_t readAhead,
                 const std::unordered_set<std::int32_t>* keep);
  void RepairLog(std::string_view text, std::int32_t recordNumber);
  // What the repair made of a block (RepairMark: rmNone also outside a
  // repair and for offsets that name no block).
  enum TRepairMark : std::uint8_t { rmNone, rmKept, rmFreed };
  std::int32_t BlockNumber(std::int32_t offset) const;
  TRepairMark RepairMark(std::int32_t offset) const;
  void SetRepairMark(std::int32_t offset, TRepairMark mark);
  std::int32_t NewBlobHandle();

  TBlobFileOwner& dataFile_;
  TBlobHeaderData header_;
  std::int32_t blockSize_ = 0;
  bool encrypted_ = false;

  Dbbase::TWriterRegionLock engineLock_{*this};

  std::vector<std::unique_ptr<TBlobBuffer>> blobBuffers_;  // in opening order
  std::int32_t lastBlobHandle_ = 0;

  Dbbase::TWriteCache<TBlock> blocks_;  // keyed by offset, most recently used first
  std::vector<TBlock*> dirty_;           // scratch of FlushBlockBuffers
  int capacity_ = 0;
  std::int32_t cacheHits_ = 0;
  std::int32_t cacheMisses_ = 0;
  std::int32_t cacheReads_ = 0;
  std::int32_t maxReadAheadBlocks_ = 0;
  Dbbase::TZeroBuffer readArea_;  // one disk read of a run of blocks (at most 64 KB)
  // The images of a write-back (at most the cache's blocks); kept between
  // write-backs, released when the cache shrinks back.
  Dbbase::TZeroBuffer writeArea_;
  std::vector<std::uint8_t> repairMarks_;  // one TRepairMark per block while a repair counts
};

// Holds one pin of a block and releases it when it goes out of scope, so a
// failure never leaves a block pinned.
using TPinnedBlock = Dbbase::TPinned<TBlock>;

}  // namespace Dbblob
