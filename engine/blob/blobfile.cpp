#include "engine/blob/blobfile.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "engine/base/alloc.h"
#include "engine/base/cipher.h"
#include "engine/base/cleanup.h"
#include "engine/base/endian.h"
#include "engine/base/shortstr.h"
#include "engine/base/textutil.h"

namespace Dbblob {

using namespace Dbbase;


// ---------------------------------------------------------------------------
// Header

// The image layout is drawn in blobfile.h beside BlobHeaderSize.
void TBlobHeaderData::Decode(const std::uint8_t* image) {
  ChangeCount = GetI32(image + 0);
  FormatVersion = GetU8(image + 8);
  NextFreeBlockPtr = GetI32(image + 9);
  FileSize = GetI32(image + 13);
  HeaderModified = false;  // the stored flag byte is never taken back
}

void TBlobHeaderData::Encode(std::uint8_t* image) const {
  std::memset(image, 0, BlobHeaderSize);
  PutI32(image + 0, ChangeCount);
  PutU8(image + 8, FormatVersion);
  PutI32(image + 9, NextFreeBlockPtr);
  PutI32(image + 13, FileSize);
  PutU8(image + 17, HeaderModified ? 1 : 0);
}

TBlobFile::TBlobFile(TBlobFileOwner& dataFile)
    : TFileHandler(dynamic_cast<TEngineObject*>(&dataFile)), dataFile_(dataFile) {}

TBlobFile::~TBlobFile() {
  if (IsOpen()) CloseFile();
}

std::string TBlobFile::ProperFileName(std::string_view name) {
  return ExtractFileRoot(AllTrim(name)) + ".blb";
}

void TBlobFile::LoadSettings() {
  const std::int32_t size = dataFile_.GetBlobBlockSize();
  if (size < MinBlockSize || size > MaxBlockSize) RaiseError(VE_BLOBLIMIT, dataFile_.GetDataFileName());
  blockSize_ = size;
  encrypted_ = dataFile_.GetIsEncrypted();
}

std::int32_t TBlobFile::DefaultCapacity() const { return std::min(262140 / blockSize_, 4096); }

void TBlobFile::OpenFile() {
  if (IsOpen()) return;
  maxReadAheadBlocks_ = 0;
  LoadSettings();
  TFileHandler::OpenFile();
  try {
    ReadHeader();
    capacity_ = DefaultCapacity();
    cacheHits_ = cacheMisses_ = cacheReads_ = 0;
    maxReadAheadBlocks_ = 65535 / blockSize_;
    // A repair opens a damaged file in order to mend its header.
    if (header_.FormatVersion != BlobFormatVersion && !dataFile_.GetRepairing()) Raise(VE_BADVERSION);
  } catch (...) {
    CloseFile();
    throw;
  }
}

void TBlobFile::CloseFile() {
  blobBuffers_.clear();
  DropAllBlocks();
  readArea_.Resize(0);
  cacheHits_ = cacheMisses_ = cacheReads_ = 0;
  engineLock_.Forget();
  TFileHandler::CloseFile();
}

void TBlobFile::CreateFile() {
  LoadSettings();
  TFileHandler::CreateFile();
  blobBuffers_.clear();
  DropAllBlocks();
  header_ = TBlobHeaderData{};
  header_.FormatVersion = BlobFormatVersion;
  header_.NextFreeBlockPtr = 0;
  header_.FileSize = BlobHeaderSize;
  header_.HeaderModified = true;
  capacity_ = DefaultCapacity();
  cacheHits_ = cacheMisses_ = cacheReads_ = 0;
  maxReadAheadBlocks_ = 65535 / blockSize_;
}

void TBlobFile::SeekTo(std::int32_t offset, TErrorCode error) {
  if (Seek(offset, soFromBeginning) != offset) Raise(error);
}

void TBlobFile::ReadHeader() {
  std::uint8_t image[BlobHeaderSize];
  SeekTo(0, VE_READERR);
  Read(image, BlobHeaderSize);
  if (encrypted_) DecryptContent(image, BlobHeaderSize);
  header_.Decode(image);
}

void TBlobFile::WriteHeader(bool force) {
  if (!header_.HeaderModified && !force) return;
  ++header_.ChangeCount;
  std::uint8_t image[BlobHeaderSize];
  header_.Encode(image);
  if (encrypted_) EncryptContent(image, BlobHeaderSize);
  SeekTo(0, VE_WRITEERR);
  Write(image, BlobHeaderSize);
  header_.HeaderModified = false;
}

void TBlobFile::ClearHeader() {
  SeekTo(BlobHeaderSize, VE_WRITEERR);
  Write(nullptr, 0);
  header_.FormatVersion = BlobFormatVersion;
  header_.NextFreeBlockPtr = 0;
  header_.FileSize = BlobHeaderSize;
  header_.HeaderModified = true;
  // Every cached block now lies beyond the end of the file; a changed one
  // kept would be written over the emptied file at the next flush.
  ClearBlockBuffers();
}

bool TBlobFile::ChangeCounterMoved() {
  std::uint8_t count[4] = {0, 0, 0, 0};
  SeekTo(0, VE_READERR);
  // A file whose header was never written has no counter yet: it reads as 0.
  const std::int32_t got = Read(count, 4, true);
  if (got == 4 && encrypted_) DecryptContent(count, 4);
  if (got < 4) std::memset(count, 0, sizeof count);
  return GetI32(count) != header_.ChangeCount;
}

bool TBlobFile::CheckForChanges() {
  if (!ChangeCounterMoved()) return false;
  ReadHeader();
  return true;
}

std::int32_t TBlobFile::GetNextFreeBlockPtr() const {
  return header_.NextFreeBlockPtr != 0 ? header_.NextFreeBlockPtr : header_.FileSize;
}

void TBlobFile::SetNextFreeBlockPtr(std::int32_t value) {
  if (header_.NextFreeBlockPtr == value) return;
  header_.NextFreeBlockPtr = value;
  header_.HeaderModified = true;
}

void TBlobFile::SetFileSize(std::int32_t value) {
  if (header_.FileSize == value) return;
  header_.FileSize = value;
  header_.HeaderModified = true;
}

// ---------------------------------------------------------------------------
// Blocks

bool TBlobFile::IsBlockOffset(std::int32_t offset) const {
  return blockSize_ > 0 && offset >= BlobHeaderSize && offset < header_.FileSize &&
         (offset - BlobHeaderSize) % blockSize_ == 0;
}

std::int32_t TBlobFile::CalculateReadAheadBlocks(std::int32_t bytes) const {
  if (bytes <= 0) return 0;
  const std::int32_t bbs = GetBlockBufferSize();
  return static_cast<std::int32_t>((std::int64_t{bytes} + bbs - 1) / bbs);
}

void TBlobFile::DropAllBlocks() { blocks_.DestroyAll(); }

TBlock* TBlobFile::NewBlockAtFront() {
  auto* b = new TBlock(*this);
  blocks_.PushFront(b);
  return b;
}

TBlock* TBlobFile::TakeBlockObject() {
  // An emptied object (ClearBlockBuffers) at the unused end serves before a
  // new one is made.
  if (TBlock* last = blocks_.Back(); last && last->Offset() == 0 && TWriteCache<TBlock>::Recyclable(last)) {
    blocks_.MoveToFront(last);
    return last;
  }
  if (blocks_.Count() < capacity_) return NewBlockAtFront();
  return ClearLastBlock();
}

TBlock* TBlobFile::ClearLastBlock() {
  // A transaction without a journal keeps its changed blocks until the
  // commit: nothing may be written back before it commits.
  const bool transaction = dataFile_.ChangesStayInMemory();
  if (TBlock* b = blocks_.Recycle(transaction, [this] { return FlushBlockBuffers(); })) {
    b->useCount_ = 0;
    b->Initialize();
    blocks_.SetKey(b, 0);
    blocks_.MoveToFront(b);
    return b;
  }
  if (!transaction) RaiseCorrupt();
  // Every block is a change of the transaction.  Growing by half at least
  // keeps the searches for a clean block few in a large transaction.
  capacity_ += std::max(256, capacity_ / 2);
  return NewBlockAtFront();
}

bool TBlobFile::GetBlock(std::int32_t offset, bool readAhead, std::int32_t numBlocks, TBlock*& block) {
  block = nullptr;
  if (offset == 0) return false;
  if (offset == header_.FileSize) {
    // The append point: a new block, nothing read from disk.
    if (header_.FileSize > MaxBlobFileSize) RaiseError(VE_TABLEFULL, dataFile_.GetDataFileName());
    if (offset < BlobHeaderSize || (offset - BlobHeaderSize) % blockSize_ != 0) RaiseCorrupt();
    ReserveSpace(offset, blockSize_);
    TBlock* b = TakeBlockObject();
    b->IncUseCount();
    blocks_.SetKey(b, offset);
    ++cacheHits_;
    SetFileSize(header_.FileSize + blockSize_);
    block = b;
    return true;
  }
  if (!IsBlockOffset(offset)) RaiseCorrupt();
  if (TBlock* b = blocks_.Find(offset)) {
    b->IncUseCount();
    blocks_.MoveToFront(b);
    ++cacheHits_;
    block = b;
    return true;
  }
  if (!dataFile_.GetStrictChangeDetection() && dataFile_.ReadLockDataFile()) return false;
  // The change check may have re-read the header.
  if (!IsBlockOffset(offset)) RaiseCorrupt();
  std::int32_t n = 1;
  if (readAhead) {
    n = std::min({numBlocks, maxReadAheadBlocks_, (header_.FileSize - offset) / blockSize_});
    n = std::max(n, 1);
  }
  TBlock* b = ReadBlockBuffers(offset, n);
  if (!b) RaiseCorrupt();
  b->IncUseCount();
  block = b;
  return true;
}

void TBlobFile::PutBlock(TBlock* block) {
  if (block) block->DecUseCount();
}

TBlock* TBlobFile::ReadBlockBuffers(std::int32_t offset, std::int32_t count) {
  ++cacheMisses_;
  // Cached blocks inside the run keep their objects and are marked so that
  // making room for the others cannot recycle them.
  blocks_.MarkRun(offset, count, blockSize_, true);
  TFinally clearMarks([&] { blocks_.MarkRun(offset, count, blockSize_, false); });

  const std::int32_t bytes = blockSize_ * count;
  if (readArea_.size() < static_cast<std::size_t>(bytes)) readArea_.Resize(static_cast<std::size_t>(bytes));
  TZeroBuffer& area = readArea_;
  SeekTo(offset, VE_READERR);
  const std::int32_t got = Read(area.data(), bytes, true);
  // Blocks appended in memory need not be on disk yet in exclusive use or
  // in a transaction.  Otherwise the block asked for must be there; the
  // blocks read ahead after it may end with the file.
  if (got < blockSize_ && !Exclusive() && !dataFile_.GetTransactionLocked()) Raise(VE_READERR);
  ++cacheReads_;

  const std::int32_t blocksRead = got / blockSize_;
  TBlock* result = nullptr;
  for (std::int32_t k = blocksRead - 1; k >= 0; --k) {
    const std::uint8_t* image = area.data() + static_cast<std::size_t>(k) * blockSize_;
    const std::int32_t at = offset + k * blockSize_;
    TBlock* b = blocks_.Find(at);
    if (b) {
      if (b->UseCount() == 0 && !b->Modified()) b->Read(image);
      blocks_.MoveToFront(b);
    } else {
      b = TakeBlockObject();
      blocks_.SetKey(b, at);
      b->Read(image);
      b->SetReadAheadMark(true);
    }
    if (k == 0) result = b;
  }
  return result;
}

bool TBlobFile::GetNextFreeBlock(TBlock*& block) {
  const std::int32_t offset = GetNextFreeBlockPtr();
  const bool fromFreeList = offset != header_.FileSize;
  if (!GetBlock(offset, false, 1, block)) return false;
  if (fromFreeList) {
    // A free block in use, or one naming itself as the next free block,
    // would be handed out twice.
    if (block->UseCount() > 1 || block->NextBlockOffset() == offset) {
      PutBlock(block);
      block = nullptr;
      RaiseCorrupt();
    }
  }
  SetNextFreeBlockPtr(block->NextBlockOffset());
  block->Initialize();
  return true;
}

void TBlobFile::SetNextFreeBlock(TBlock* block) {
  const std::int32_t head = GetNextFreeBlockPtr();
  block->SetNextBlockOffset(head == header_.FileSize ? 0 : head);
  SetNextFreeBlockPtr(block->Offset());
  SetRepairMark(block->Offset(), rmFreed);
}

// ---------------------------------------------------------------------------
// Cache management

bool TBlobFile::FlushBlockBuffers() {
  blocks_.UnparkAll();
  dirty_.clear();
  blocks_.CollectDirty(dirty_);
  return WriteBlocks(dirty_);
}

// One seek and one write per run of neighbouring blocks; a block counts as
// clean only once its run is on disk.
bool TBlobFile::WriteBlocks(std::vector<TBlock*>& dirty) {
  return WriteBackRuns(
      dirty, blockSize_, static_cast<std::size_t>(blockSize_), writeArea_,
      [](TBlock* b, std::uint8_t* image) { b->Encode(image); },
      [this](std::int32_t offset, const std::uint8_t* image, std::size_t bytes) {
        SeekTo(offset, VE_WRITEERR);
        Write(image, static_cast<std::int32_t>(bytes));
      });
}

void TBlobFile::ClearBlockBuffers() {
  blocks_.UnparkAll();
  for (TBlock* b = blocks_.Front(); b; b = TWriteCache<TBlock>::Next(b)) {
    b->useCount_ = 0;
    // An object that holds no block and was not changed is already clear.
    if (b->Offset() != 0 || b->Modified()) b->Initialize();
    blocks_.SetKey(b, 0);
    b->SetReadAheadMark(false);
  }
}

void TBlobFile::FreeBlockBuffers() {
  DropAllBlocks();
  AdjustBlockBuffers();
}

void TBlobFile::ReleaseBlockBuffers() { blocks_.UnpinAll(); }

void TBlobFile::AdjustBlockBuffers() {
  if (blockSize_ > 0) capacity_ = DefaultCapacity();
  writeArea_.Resize(0);
  // Only clean, unpinned blocks go: a changed block would lose its change,
  // a pinned one would leave its user with a dangling block.
  for (TBlock* b = blocks_.Back(); b && blocks_.Count() > capacity_;) {
    TBlock* prev = TWriteCache<TBlock>::Prev(b);
    if (!b->Modified() && b->UseCount() == 0) blocks_.Destroy(b);
    b = prev;
  }
}

// ---------------------------------------------------------------------------
// Freeing chains

void TBlobFile::RepairLog(std::string_view text, std::int32_t recordNumber) {
  std::string line(text);
  line += std::to_string(recordNumber);
  line += ", error fixed";
  dataFile_.DoRepairLog(ShortString(line));
}

void TBlobFile::FreeNextBlocks(TBlock* block, std::int32_t recordNumber, std::int32_t readAhead) {
  FreeChain(block, recordNumber, readAhead, nullptr);
}

// Two passes.  The first walks the chain without changing anything and
// checks every link: inside the file, not seen before in this walk (nor one
// of the blocks to keep), not pinned by anybody else, owned by the same
// record.  Only then does the second pass push the blocks on the free list,
// head first, so that they end up there in reverse order.  A broken chain is
// refused with nothing freed; while the table is repaired it is cut after
// its last sound block instead, and what comes before the cut is freed.
void TBlobFile::FreeChain(TBlock* block, std::int32_t recordNumber, std::int32_t readAhead,
                          const std::unordered_set<std::int32_t>* keep) {
  if (!block) return;
  TPinnedBlock head(block);
  std::vector<std::int32_t> chain{block->Offset()};
  std::unordered_set<std::int32_t> seen{block->Offset()};
  std::string_view broken;
  {
    TPinnedBlock current;
    TBlock* at = block;
    std::int32_t ahead = readAhead;
    for (;;) {
      const std::int32_t next = at->NextBlockOffset();
      if (next == 0) break;
      ahead = std::max(ahead - 1, 1);
      if (!IsBlockOffset(next)) {
        broken = kIntraBlockText;
        break;
      }
      if (seen.count(next) || (keep && keep->count(next))) {
        broken = kRecursiveText;
        break;
      }
      // While a repair counts blocks, one that a kept chain holds or that
      // was freed already is not this chain's to free.
      if (RepairMark(next) != rmNone) {
        broken = kIntraBlockText;
        break;
      }
      TBlock* nb = nullptr;
      if (!GetBlock(next, true, ahead, nb)) RaiseCorrupt();
      TPinnedBlock successor(nb);
      if (nb->UseCount() > 1) {
        broken = kRecursiveText;
        break;
      }
      if (nb->RecordNumber() != recordNumber) {
        broken = kIntraBlockText;
        break;
      }
      chain.push_back(next);
      seen.insert(next);
      current = std::move(successor);
      at = current.get();
    }
  }
  if (!broken.empty()) {
    if (!dataFile_.GetRepairing()) Raise(VE_INVALIDBLOBOFFSET);
    RepairLog(broken, recordNumber);
  }

  const auto total = static_cast<std::int32_t>(chain.size());
  SetNextFreeBlock(head.get());
  head.Reset();
  for (std::int32_t i = 1; i < total; ++i) {
    TBlock* b = nullptr;
    if (!GetBlock(chain[i], true, total - i, b)) RaiseCorrupt();
    TPinnedBlock pin(b);
    SetNextFreeBlock(b);
  }
}

void TBlobFile::FreeBlobBlocks(std::int32_t& firstBlockOffset, std::int32_t recordNumber) {
  if (firstBlockOffset == 0) return;
  const bool repairing = dataFile_.GetRepairing();
  if (!IsBlockOffset(firstBlockOffset) || RepairMark(firstBlockOffset) != rmNone) {
    if (!repairing) Raise(VE_INVALIDBLOBOFFSET);
    RepairLog(kInvalidOffsetText, recordNumber);
    firstBlockOffset = 0;
    return;
  }
  TBlock* b = nullptr;
  if (!GetBlock(firstBlockOffset, false, 1, b)) RaiseCorrupt();
  TPinnedBlock first(b);
  // A reference to another record's chain must not free that record's value.
  if (b->RecordNumber() != recordNumber) {
    if (!repairing) Raise(VE_INVALIDBLOBOFFSET);
    RepairLog(kInvalidOffsetText, recordNumber);
    firstBlockOffset = 0;
    return;
  }
  FreeChain(first.Release(), recordNumber, CalculateReadAheadBlocks(b->BlobLength()), nullptr);
  firstBlockOffset = 0;
}

// ---------------------------------------------------------------------------
// BLOB buffers

std::int32_t TBlobFile::NewBlobHandle() {
  // Positive 31-bit values, so that the data file's inverted form is
  // negative; never one that an open buffer still uses.
  for (;;) {
    lastBlobHandle_ = lastBlobHandle_ >= 0x7FFFFFFF ? 1 : lastBlobHandle_ + 1;
    if (!FindBlobBuffer(lastBlobHandle_)) return lastBlobHandle_;
  }
}

TBlobBuffer* TBlobFile::FindBlobBuffer(std::int32_t handle) const {
  if (handle <= 0) return nullptr;
  for (const auto& b : blobBuffers_)
    if (b->Handle() == handle) return b.get();
  return nullptr;
}

bool TBlobFile::ValidBlobBufferHandle(std::int32_t handle) const { return FindBlobBuffer(handle) != nullptr; }

TErrorCode TBlobFile::OpenBlobBuffer(std::int32_t firstBlockOffset, std::int32_t& handle, std::uint8_t openMode,
                                     std::int32_t recordNumber, bool* viewChanged) {
  if (viewChanged) *viewChanged = false;
  if (static_cast<int>(blobBuffers_.size()) >= MaxBlobBuffers) return VE_OPENBLOBLIMIT;
  const auto fieldNumber = static_cast<std::uint16_t>(handle);
  blobBuffers_.push_back(std::unique_ptr<TBlobBuffer>(
      new TBlobBuffer(*this, NewBlobHandle(), fieldNumber, firstBlockOffset, openMode, recordNumber)));
  TBlobBuffer* buffer = blobBuffers_.back().get();
  try {
    if (!buffer->Read(viewChanged == nullptr)) {
      blobBuffers_.pop_back();
      *viewChanged = true;
      return VE_NONE;
    }
  } catch (...) {
    // A value that cannot be read leaves no buffer behind.
    blobBuffers_.pop_back();
    throw;
  }
  handle = buffer->Handle();
  return VE_NONE;
}

TErrorCode TBlobFile::FreeBlobBuffer(std::int32_t& handle) {
  auto it = std::find_if(blobBuffers_.begin(), blobBuffers_.end(),
                         [&](const auto& b) { return handle > 0 && b->Handle() == handle; });
  if (it == blobBuffers_.end()) return VE_INVALIDBLOBHANDLE;
  handle = (*it)->FirstBlockOffset();
  blobBuffers_.erase(it);
  return VE_NONE;
}

TErrorCode TBlobFile::GetBlobBuffer(std::int32_t handle, std::int32_t offset, std::int32_t count,
                                    std::int32_t& bytesRead, void* dest) {
  bytesRead = 0;
  TBlobBuffer* b = FindBlobBuffer(handle);
  if (!b) return VE_INVALIDBLOBHANDLE;
  if (offset < 0 || count < 0) return VE_INVALIDBLOBLEN;
  const std::int32_t size = b->Size();
  if (std::int64_t{offset} + count <= size) {
    if (count > 0) std::memcpy(dest, b->GetBuffer() + offset, static_cast<std::size_t>(count));
    bytesRead = count;
    return VE_NONE;
  }
  // Past the end: whatever lies from offset up to the end, the last byte
  // included when the read starts on it.
  if (offset < size) {
    bytesRead = size - offset;
    std::memcpy(dest, b->GetBuffer() + offset, static_cast<std::size_t>(bytesRead));
  }
  return VE_ENDOFBLOB;
}

TErrorCode TBlobFile::PutBlobBuffer(std::int32_t handle, std::int32_t offset, std::int32_t count,
                                    const void* source) {
  TBlobBuffer* b = FindBlobBuffer(handle);
  if (!b) return VE_INVALIDBLOBHANDLE;
  const std::int64_t end = std::int64_t{offset} + count;
  if (offset < 0 || count < 0 || end > MaxBlobFileSize) return VE_INVALIDBLOBLEN;
  if (end > b->Size()) b->SetSize(static_cast<std::int32_t>(end));
  if (count > 0) {
    std::memcpy(b->GetBuffer() + offset, source, static_cast<std::size_t>(count));
    b->SetModified(true);
  }
  return VE_NONE;
}

TErrorCode TBlobFile::TruncateBlobBuffer(std::int32_t handle, std::int32_t newSize) {
  TBlobBuffer* b = FindBlobBuffer(handle);
  if (!b) return VE_INVALIDBLOBHANDLE;
  if (newSize > MaxBlobFileSize) return VE_INVALIDBLOBLEN;
  b->SetSize(newSize);
  return VE_NONE;
}

TErrorCode TBlobFile::GetBlobBufferSize(std::int32_t handle, std::int32_t& size) {
  TBlobBuffer* b = FindBlobBuffer(handle);
  if (!b) {
    size = 0;
    return VE_INVALIDBLOBHANDLE;
  }
  size = b->Size();
  return VE_NONE;
}

void TBlobFile::FlushBlobBuffers() {
  // All changed values belong to the record being posted; check that before
  // anything is written.
  const TBlobBuffer* owner = nullptr;
  for (const auto& b : blobBuffers_) {
    if (!b->Modified()) continue;
    if (owner && owner->RecordNumber() != b->RecordNumber()) RaiseCorrupt();
    owner = b.get();
  }
  for (const auto& b : blobBuffers_) {
    if (!b->Modified()) continue;
    if (b->Size() < 1)
      b->Remove();
    else
      b->Write();
  }
}

void TBlobFile::UpdateBlobOffsets(bool flag, std::uint8_t* recordBuffer) {
  for (const auto& b : blobBuffers_) dataFile_.PutBlobOffset(flag, b->FieldNumber(), recordBuffer, b->FirstBlockOffset());
}

void TBlobFile::UpdateBlobRecordNumbers(std::int32_t recordNumber) {
  for (const auto& b : blobBuffers_) b->SetRecordNumber(recordNumber);
}

void TBlobFile::FreeBlobBuffers() { blobBuffers_.clear(); }

// ---------------------------------------------------------------------------
// Locks

void TBlobFile::SetEngineLockRetry(std::int32_t count, std::uint32_t waitMilliseconds) {
  engineLock_.SetRetry(count, waitMilliseconds);
}

}  // namespace Dbblob
