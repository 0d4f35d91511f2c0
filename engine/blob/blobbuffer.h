// One open BLOB value.
//
// While a record's BLOB field is read or edited, its whole value lives in a
// TBlobBuffer owned by the BLOB file: Read loads the chain into memory,
// edits change only the memory copy, and Write stores it back as a chain
// (overwriting the old chain in place, then taking free blocks, then
// appending), freeing whatever the old chain had beyond the new length.
//
// Contract:
//  - The buffer names its value by FirstBlockOffset (0 = no blocks, an
//    empty value) and the physical record number that every block of the
//    chain must carry.
//  - Read of a chain whose first block belongs to another record gives an
//    empty value when opened for reading (mode 1) and fails with VE_MEMOCORRUPT
//    otherwise.  A chain that breaks (leaves the file, loops, runs into
//    another record's block) fails with VE_MEMOCORRUPT; a chain shorter than its
//    recorded length with 8711.  Neither is ever followed forever.
//  - Write needs Size > 0; Remove frees the chain and clears
//    FirstBlockOffset.  Both leave the buffer unmodified on success.
//  - SetSize keeps the old bytes and zero-fills what the value gains; a size
//    of 0 or less releases the memory.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "engine/base/alloc.h"

namespace Dbblob {

class TBlobFile;

// Open modes of a BLOB buffer.
enum : std::uint8_t { bmRead = 1, bmWrite = 2 };

class TBlobBuffer : public Dbbase::TEngineObject {
 public:
  TBlobBuffer(TBlobFile& owner, std::int32_t handle, std::uint16_t fieldNumber,
              std::int32_t firstBlockOffset, std::uint8_t openMode, std::int32_t recordNumber);
  TBlobBuffer(const TBlobBuffer&) = delete;
  TBlobBuffer& operator=(const TBlobBuffer&) = delete;

  TBlobFile& Owner() const { return owner_; }
  // The handle the data file knows this buffer by: a positive 31-bit value.
  std::int32_t Handle() const { return handle_; }
  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }
  std::int32_t RecordNumber() const { return recordNumber_; }
  void SetRecordNumber(std::int32_t value) { recordNumber_ = value; }
  std::uint16_t FieldNumber() const { return fieldNumber_; }
  std::int32_t FirstBlockOffset() const { return firstBlockOffset_; }
  std::uint8_t OpenMode() const { return openMode_; }
  std::int32_t Size() const { return size_; }

  // No effect when unchanged; otherwise marks the buffer modified.
  void SetSize(std::int32_t newSize);
  std::uint8_t* GetBuffer() { return buffer_.data(); }
  const std::uint8_t* GetBuffer() const { return buffer_.data(); }

  // Reads the value's chain into the buffer.  When the data file finds on
  // the way that another process changed the table (and drops the caches),
  // the read starts again from the first block if restart is set; otherwise
  // it stops, leaves the buffer empty and returns false, so that the caller
  // can check its first-block offset against the changed table first.
  bool Read(bool restart = true);
  void Write();
  void Remove();

 private:
  // One attempt at Read/Write; false when the data file found that another
  // process changed the table and the attempt must start again.
  bool TryRead();
  bool TryWrite();
  void GiveBack(const std::vector<std::int32_t>& taken, const std::unordered_set<std::int32_t>& chain);

  TBlobFile& owner_;
  std::int32_t handle_;
  bool modified_ = false;
  std::int32_t recordNumber_;
  std::uint16_t fieldNumber_;
  std::int32_t firstBlockOffset_;
  Dbbase::TZeroBuffer buffer_;
  std::int32_t size_ = 0;
  std::uint8_t openMode_;
};

}  // namespace Dbblob
