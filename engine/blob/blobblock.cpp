/*
 * Holds one block of a BLOB file in memory: the links to the previous and next block, the length
 * in use, the record number, the BLOB's total length, and a data area sized by the owner's block
 * buffer size. Setters mark the block modified only when the value changes, while PutBlockData
 * always marks it. Read fills the block from a disk image and Encode builds one. Both run the
 * owner's cipher over the header and the data as separate pieces when the file is encrypted. Read,
 * Initialize and Write clear the modified flag directly.
 */
#include "engine/blob/blobblock.h"

#include <algorithm>
#include <cstring>

#include "engine/base/cipher.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/blob/blobfile.h"

namespace Dbblob {

using namespace Dbbase;

TBlock::TBlock(TBlobFile& owner)
    : owner_(owner), data_(static_cast<std::size_t>(owner.GetBlockBufferSize())) {}

// Storing an equal value leaves the flag alone, so reassigning unchanged fields never makes a
// clean block dirty.
void TBlock::SetBlockLength(std::uint16_t value) {
  if (blockLength_ == value) return;
  blockLength_ = value;
  SetModified(true);
}

void TBlock::SetRecordNumber(std::int32_t value) {
  if (recordNumber_ == value) return;
  recordNumber_ = value;
  SetModified(true);
}

void TBlock::SetBlobLength(std::int32_t value) {
  if (blobLength_ == value) return;
  blobLength_ = value;
  SetModified(true);
}

void TBlock::SetPrevBlockOffset(std::int32_t value) {
  if (prevBlockOffset_ == value) return;
  prevBlockOffset_ = value;
  SetModified(true);
}

void TBlock::SetNextBlockOffset(std::int32_t value) {
  if (nextBlockOffset_ == value) return;
  nextBlockOffset_ = value;
  SetModified(true);
}

// Reached on a 65th pin of one block; it is reported as a corrupt memo error naming the file.
void TBlock::RaisePinLimit() const { RaiseError(VE_MEMOCORRUPT, owner_.FileName()); }

void TBlock::Initialize() {
  blockLength_ = 0;
  recordNumber_ = 0;
  blobLength_ = 0;
  prevBlockOffset_ = 0;
  nextBlockOffset_ = 0;
  if (data_.size()) std::memset(data_.data(), 0, data_.size());
  modified_ = false;
}

std::int32_t TBlock::GetBlockData(std::int32_t offset, std::int32_t count, void* dest) const {
  const std::int64_t area = static_cast<std::int64_t>(data_.size());
  if (offset < 0 || count < 0 || std::int64_t{offset} + count > area)
    RaiseError(VE_INVALIDBLOBLEN, owner_.FileName());
  // The range is checked against the whole data area, but only bytes below blockLength_ are
  // copied. With length 100, offset 90 and count 20 copy 10 bytes; an offset at or past the length
  // copies 0.
  const std::int32_t n = std::max(0, std::min<std::int32_t>(count, blockLength_ - offset));
  if (n > 0) std::memcpy(dest, data_.data() + offset, static_cast<std::size_t>(n));
  return n;
}

void TBlock::PutBlockData(std::int32_t offset, std::int32_t count, const void* source) {
  const std::int64_t area = static_cast<std::int64_t>(data_.size());
  if (offset < 0 || count < 0 || std::int64_t{offset} + count > area)
    RaiseError(VE_INVALIDBLOBLEN, owner_.FileName());
  if (count > 0) std::memcpy(data_.data() + offset, source, static_cast<std::size_t>(count));
  // The block now ends where this write ends: writing 10 bytes at offset 0 into a block of length
  // 100 leaves length 10.
  blockLength_ = static_cast<std::uint16_t>(offset + count);
  SetModified(true);
}

// The image layout is drawn in blobblock.h beside BlockHeaderSize.
void TBlock::Read(const std::uint8_t* image) {
  std::uint8_t head[BlockHeaderSize];
  // The header is decrypted in a local copy, so the caller's image stays as read.
  std::memcpy(head, image, BlockHeaderSize);
  const auto dataSize = static_cast<std::uint16_t>(data_.size());
  std::memcpy(data_.data(), image + BlockHeaderSize, dataSize);
  if (owner_.Encrypted()) {
    DecryptContent(head, BlockHeaderSize);
    DecryptContent(data_.data(), dataSize);
  }
  prevBlockOffset_ = GetI32(head + 0);
  nextBlockOffset_ = GetI32(head + 4);
  blockLength_ = GetU16(head + 8);
  recordNumber_ = GetI32(head + 10);
  blobLength_ = GetI32(head + 14);
  modified_ = false;
}

// Leaves modified_ alone, as WriteBackRuns requires of its encode step.
void TBlock::Encode(std::uint8_t* image) const {
  PutI32(image + 0, prevBlockOffset_);
  PutI32(image + 4, nextBlockOffset_);
  PutU16(image + 8, blockLength_);
  PutI32(image + 10, recordNumber_);
  PutI32(image + 14, blobLength_);
  const auto dataSize = static_cast<std::uint16_t>(data_.size());
  std::memcpy(image + BlockHeaderSize, data_.data(), dataSize);
  if (owner_.Encrypted()) {
    EncryptContent(image, BlockHeaderSize);
    EncryptContent(image + BlockHeaderSize, dataSize);
  }
}

void TBlock::Write(std::uint8_t* image) {
  Encode(image);
  modified_ = false;
}

}  // namespace Dbblob
