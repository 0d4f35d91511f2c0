#include "engine/blob/blobbuffer.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "engine/base/cleanup.h"
#include "engine/base/errors.h"
#include "engine/blob/blobfile.h"

namespace Dbblob {

using namespace Dbbase;

TBlobBuffer::TBlobBuffer(TBlobFile& owner, std::int32_t handle, std::uint16_t fieldNumber,
                         std::int32_t firstBlockOffset, std::uint8_t openMode, std::int32_t recordNumber)
    : owner_(owner),
      handle_(handle),
      recordNumber_(recordNumber),
      fieldNumber_(fieldNumber),
      firstBlockOffset_(firstBlockOffset),
      openMode_(openMode) {}

void TBlobBuffer::SetSize(std::int32_t newSize) {
  if (newSize < 0) newSize = 0;
  if (newSize == size_) return;
  modified_ = true;
  buffer_.Resize(static_cast<std::size_t>(newSize));
  size_ = newSize;
}

bool TBlobBuffer::Read(bool restart) {
  if (firstBlockOffset_ == 0) return true;
  while (!TryRead()) {
    if (restart) continue;
    SetSize(0);
    modified_ = false;
    return false;
  }
  return true;
}

// One pass along the chain.  The pins live in TPinnedBlock guards, so an
// error or a restart never leaves a block pinned.
bool TBlobBuffer::TryRead() {
  TBlobFile& file = owner_;
  if (!file.IsBlockOffset(firstBlockOffset_)) file.RaiseCorrupt();
  TBlock* b = nullptr;
  const std::int32_t ahead = std::max(1, FirstBlockReadAheadBytes / file.GetBlockSize());
  if (!file.GetBlock(firstBlockOffset_, true, ahead, b)) return false;
  TPinnedBlock current(b);
  if (b->RecordNumber() != recordNumber_) {
    // The record's reference is stale (its chain was reused by another
    // record): a reader sees an empty value, a writer must not go on.
    if (openMode_ != bmRead) file.RaiseCorrupt();
    SetSize(0);
    modified_ = false;
    return true;
  }
  // A length the file cannot hold is a damaged first block; refuse it
  // before allocating anything.
  const std::int64_t blocksInFile =
      (std::int64_t{file.GetFileSize()} - BlobHeaderSize) / file.GetBlockSize();
  if (std::int64_t{b->BlobLength()} > blocksInFile * file.GetBlockBufferSize())
    file.Raise(VE_ENDOFBLOB);
  SetSize(b->BlobLength());

  const std::int32_t bbs = file.GetBlockBufferSize();
  std::unordered_set<std::int32_t> visited{firstBlockOffset_};
  std::int32_t copied = 0;
  while (copied < size_) {
    if (current->UseCount() > 1) file.RaiseCorrupt();
    const std::int32_t n = std::min(bbs, size_ - copied);
    const std::int32_t got = current->GetBlockData(0, n, buffer_.data() + copied);
    copied += got;
    if (got < n || copied == size_ || current->NextBlockOffset() == 0) break;
    const std::int32_t next = current->NextBlockOffset();
    // A chain that comes back to a block it already passed would never end.
    if (!visited.insert(next).second || !file.IsBlockOffset(next)) file.RaiseCorrupt();
    TBlock* nb = nullptr;
    if (!file.GetBlock(next, true, file.CalculateReadAheadBlocks(size_ - copied), nb)) return false;
    TPinnedBlock successor(nb);
    if (nb->RecordNumber() != recordNumber_) file.RaiseCorrupt();
    current = std::move(successor);
  }
  current.Reset();
  modified_ = false;
  if (copied != size_) file.Raise(VE_ENDOFBLOB);
  return true;
}

void TBlobBuffer::Write() {
  while (!TryWrite()) {
  }
}

// Overwrites the old chain in place, then takes free blocks, then appends;
// whatever the old chain had beyond the new value is freed.  The first
// block's offset is committed only once the whole value is stored, so a
// restart begins from the same state.
bool TBlobBuffer::TryWrite() {
  // Blocks taken from the free list or appended for this value; a failure
  // gives them back, so that none is lost.
  std::vector<std::int32_t> taken;
  std::unordered_set<std::int32_t> chain;
  auto attempt = [&]() -> bool {
    TBlobFile& file = owner_;
    // A new value with no free block to take appends every block of its
    // chain: their space is reserved before any block changes, so that a
    // full disk refuses the write whole (see TFileHandler::ReserveSpace).
    // Otherwise blocks are reserved one by one as the file grows, and a
    // refusal part way gives the blocks back below.
    if (firstBlockOffset_ == 0 && file.GetNextFreeBlockPtr() == file.GetFileSize()) {
      const std::int64_t perBlock = file.GetBlockBufferSize();
      const std::int64_t blocks = std::max<std::int64_t>(1, (std::int64_t{size_} + perBlock - 1) / perBlock);
      file.ReserveSpace(file.GetFileSize(), blocks * file.GetBlockSize());
    }
    TBlock* b = nullptr;
    TPinnedBlock current;
    std::int32_t oldLength = 0;
    if (firstBlockOffset_ == 0) {
      if (!file.GetNextFreeBlock(b)) return false;
      taken.push_back(b->Offset());
      current.Reset(b);
      b->SetRecordNumber(recordNumber_);
    } else {
      if (!file.IsBlockOffset(firstBlockOffset_)) file.RaiseCorrupt();
      if (!file.GetBlock(firstBlockOffset_, false, 1, b)) return false;
      current.Reset(b);
      if (b->RecordNumber() != recordNumber_) file.RaiseCorrupt();
      oldLength = b->BlobLength();
    }
    const std::int32_t first = b->Offset();
    b->SetPrevBlockOffset(0);
    b->SetBlobLength(size_);

    const std::int32_t bbs = file.GetBlockBufferSize();
    std::unordered_set<std::int32_t>& written = chain;
    written.insert(first);
    std::int32_t done = 0;
    for (;;) {
      const std::int32_t n = std::min(bbs, size_ - done);
      current->PutBlockData(0, n, buffer_.data() + done);
      done += n;
      if (done >= size_) break;
      TBlock* nb = nullptr;
      TPinnedBlock next;
      const std::int32_t successor = current->NextBlockOffset();
      if (successor != 0) {
        // Reuse the old chain only while it is sound: a link that leaves the
        // file, loops back or enters another record's chain is damage.
        if (!written.insert(successor).second || !file.IsBlockOffset(successor)) file.RaiseCorrupt();
        if (!file.GetBlock(successor, true, file.CalculateReadAheadBlocks(oldLength - done), nb))
          return false;
        next.Reset(nb);
        if (nb->RecordNumber() != recordNumber_ || nb->UseCount() > 1) file.RaiseCorrupt();
      } else {
        if (!file.GetNextFreeBlock(nb)) return false;
        taken.push_back(nb->Offset());
        next.Reset(nb);
        // A free list that hands out a block of this very value is damaged.
        if (!written.insert(nb->Offset()).second) file.RaiseCorrupt();
      }
      current->SetNextBlockOffset(nb->Offset());
      nb->SetPrevBlockOffset(current->Offset());
      nb->SetRecordNumber(recordNumber_);
      nb->SetBlobLength(0);
      current = std::move(next);
    }
    if (done != size_) file.Raise(VE_ENDOFBLOB);

    // The old value was longer: free the rest of its chain.
    const std::int32_t rest = current->NextBlockOffset();
    if (rest != 0) {
      if (written.count(rest) == 0) {
        if (!file.IsBlockOffset(rest)) {
          if (!file.DataFile().GetRepairing()) file.Raise(VE_INVALIDBLOBOFFSET);
        } else {
          TBlock* tail = nullptr;
          if (!file.GetBlock(rest, true, file.CalculateReadAheadBlocks(oldLength - done), tail))
            return false;
          file.FreeChain(tail, recordNumber_, file.CalculateReadAheadBlocks(oldLength - done), &written);
        }
      }
      current->SetNextBlockOffset(0);
    }
    firstBlockOffset_ = first;
    modified_ = false;
    return true;
  };
  try {
    return attempt();
  } catch (...) {
    GiveBack(taken, chain);
    throw;
  }
}

// Returns the blocks a failed write took to the free list, and ends the
// old chain where it had been linked to one of them.  Best effort: the
// blocks are cached, and a failure here must not hide the first one.
void TBlobBuffer::GiveBack(const std::vector<std::int32_t>& taken, const std::unordered_set<std::int32_t>& chain) {
  if (taken.empty()) return;
  TBlobFile& file = owner_;
  const std::unordered_set<std::int32_t> given(taken.begin(), taken.end());
  KeepingError([&] {
    for (const std::int32_t offset : chain) {
      if (given.count(offset)) continue;
      TBlock* b = nullptr;
      if (!file.GetBlock(offset, false, 1, b) || !b) continue;
      TPinnedBlock pin(b);
      if (given.count(b->NextBlockOffset())) b->SetNextBlockOffset(0);
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      TBlock* b = nullptr;
      if (!file.GetBlock(*it, false, 1, b) || !b) continue;
      TPinnedBlock pin(b);
      b->Initialize();
      b->SetModified(true);  // the free block's image must reach the disk
      file.SetNextFreeBlock(b);
    }
  });
}

void TBlobBuffer::Remove() {
  if (firstBlockOffset_ != 0) owner_.FreeBlobBlocks(firstBlockOffset_, recordNumber_);
  modified_ = false;
}

}  // namespace Dbblob
