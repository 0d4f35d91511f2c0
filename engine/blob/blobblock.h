// One cached block of a BLOB file.
//
// A BLOB file stores every value as a chain of fixed-size blocks.  A TBlock
// is the in-memory, always plain (never enciphered) copy of one of them:
// the decoded 18-byte block header and the data area of BlockSize - 18
// bytes.  The block cache of TBlobFile (a Dbbase::TWriteCache, keyed by the
// block's offset) owns every TBlock; users pin a block while they work on it
// (UseCount) and unpin it afterwards, and only an unpinned, unmodified block
// may be recycled for another offset.
//
// Contract:
//  - A new block is all zero: offset 0 (no block), every header field 0,
//    the data area zero, not modified, not pinned.
//  - Each header setter marks the block modified only when the value
//    actually changes; PutBlockData always marks it modified.
//  - GetBlockData / PutBlockData refuse (VE_INVALIDBLOBLEN) any range that does not fit
//    in the data area.
//  - Read decodes a disk image and Write encodes one; both leave the block
//    clean.  Encode produces the same image but leaves Modified alone, so a
//    writer can clear it only once the bytes are really on disk.
//  - A block may be pinned at most 64 times at once; the 65th pin is an
//    error (VE_MEMOCORRUPT), which also stops a chain that keeps naming one block.
#pragma once

#include <cstdint>

#include "engine/base/alloc.h"
#include "engine/base/writecache.h"

namespace Dbblob {

class TBlobFile;

// Block image on disk (BlockSize bytes, little-endian):
//
//   offset  width  field
//   0       4      PrevBlockOffset  previous block of the chain, 0 in a first block
//   4       4      NextBlockOffset  next block of the chain or of the free list, 0 = end
//   8       2      BlockLength      data bytes used in this block (unsigned)
//   10      4      RecordNumber     physical record number owning the chain
//   14      4      BlobLength       whole value's length in a first block, else 0
//   18      BlockSize - 18          data
//
// In an encrypted file the 18-byte header and the data area are enciphered
// as two separate buffers, each from its own first byte.
inline constexpr std::int32_t BlockHeaderSize = 18;
inline constexpr std::int32_t MinBlockSize = 64;
inline constexpr std::int32_t MaxBlockSize = 65535;
inline constexpr std::uint16_t MaxBlockUseCount = Dbbase::MaxEntryPins;

class TBlock : public Dbbase::TEngineObject, public Dbbase::TCacheEntry<TBlock> {
 public:
  explicit TBlock(TBlobFile& owner);
  TBlock(const TBlock&) = delete;
  TBlock& operator=(const TBlock&) = delete;

  TBlobFile& Owner() const { return owner_; }
  bool Modified() const { return modified_; }
  // Setting it lists the block for the next write-back.
  void SetModified(bool value) {
    modified_ = value;
    if (value) NoteDirty();
  }
  // File offset of the block; 0 while the block object holds no block.
  std::int32_t Offset() const { return CacheKey(); }

  std::uint16_t BlockLength() const { return blockLength_; }
  std::int32_t RecordNumber() const { return recordNumber_; }
  std::int32_t BlobLength() const { return blobLength_; }
  std::int32_t PrevBlockOffset() const { return prevBlockOffset_; }
  std::int32_t NextBlockOffset() const { return nextBlockOffset_; }
  void SetBlockLength(std::uint16_t value);
  void SetRecordNumber(std::int32_t value);
  void SetBlobLength(std::int32_t value);
  void SetPrevBlockOffset(std::int32_t value);
  void SetNextBlockOffset(std::int32_t value);

  std::uint16_t UseCount() const { return useCount_; }
  // Pins once more; a 65th pin raises 8963.
  void IncUseCount() { Dbbase::TWriteCache<TBlock>::Pin(this); }
  // Unpins once; never below 0.
  void DecUseCount() { Dbbase::TWriteCache<TBlock>::Unpin(this); }

  // Every header field 0, the data area zero, not modified.  The offset,
  // the use count and the read-ahead mark are left alone.
  void Initialize();

  // Copies min(count, BlockLength - offset) bytes from data position offset
  // and returns that number (0 when offset lies at or past BlockLength).
  // VE_INVALIDBLOBLEN when offset + count exceeds the data area.
  std::int32_t GetBlockData(std::int32_t offset, std::int32_t count, void* dest) const;
  // Copies count bytes to data position offset, sets BlockLength to
  // offset + count and marks the block modified.  VE_INVALIDBLOBLEN when the range does
  // not fit in the data area.
  void PutBlockData(std::int32_t offset, std::int32_t count, const void* source);

  // Decode from / encode to a BlockSize-byte disk image (deciphering or
  // enciphering when the file is encrypted).  Both clear Modified.
  void Read(const std::uint8_t* image);
  void Write(std::uint8_t* image);
  // As Write, but leaves Modified as it is.
  void Encode(std::uint8_t* image) const;

  std::uint8_t* Data() { return data_.data(); }
  const std::uint8_t* Data() const { return data_.data(); }

  // The block cache's view (see engine/base/writecache.h).
  bool& DirtyFlag() { return modified_; }
  std::uint16_t& PinCount() { return useCount_; }
  [[noreturn]] void RaisePinLimit() const;

 private:
  friend class TBlobFile;

  TBlobFile& owner_;
  bool modified_ = false;
  Dbbase::TZeroBuffer data_;
  std::uint16_t blockLength_ = 0;
  std::int32_t recordNumber_ = 0;
  std::int32_t blobLength_ = 0;
  std::int32_t prevBlockOffset_ = 0;
  std::int32_t nextBlockOffset_ = 0;
  std::uint16_t useCount_ = 0;
};

}  // namespace Dbblob
