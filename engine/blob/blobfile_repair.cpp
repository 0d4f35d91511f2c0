// TBlobFile: the BLOB file's part of a table repair.
//
// The data file repairs the BLOB file in three steps:
//
//   RepairHeader        the file cut back to whole blocks, the header's
//                       append point set to the file's length and the free
//                       list dropped (it is rebuilt at the end);
//   RepairBlobBlocks    once for every BLOB value of every live record: the
//                       chain walked from its first block and cut at the
//                       first link that cannot be followed;
//   ReclaimLostBlocks   every block that no value kept and the repair did
//                       not free goes onto the free list, so that no block
//                       of the file is left unaccounted for.
//
// Between BeginRepairAccounting and ReclaimLostBlocks one mark per block
// of the file records what the repair made of it (RepairMarks): nothing yet,
// part of a kept chain, or freed.  A chain that runs into a block another
// chain kept, or into a freed one, is cut there: a block is never owned
// twice and never both free and in use.
//
// Every finding is one line of the repair log, "... physical record # " n
// ", error fixed"; none raises.  Read and write errors of the file still end
// the repair.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "engine/base/errors.h"
#include "engine/blob/blobfile.h"

namespace Dbblob {

using namespace Dbbase;

namespace {

constexpr std::string_view kAlignmentText = "BLOB blocks not aligned on even block size boundaries, error fixed";
constexpr std::string_view kBlockSizeText = "Invalid block size in BLOB file for physical record # ";
constexpr std::string_view kSizeMismatchText = "BLOB size mismatch in BLOB file for physical record # ";

}  // namespace

void TBlobFile::RepairHeader(bool fix) {
  (void)fix;  // repairs are always made
  std::int64_t length = GetSize();
  if (length > BlobHeaderSize) {
    const std::int64_t rest = (length - BlobHeaderSize) % blockSize_;
    if (rest != 0) {
      dataFile_.DoRepairLog(kAlignmentText);
      length -= rest;
      SeekTo(static_cast<std::int32_t>(length), VE_WRITEERR);
      Write(nullptr, 0);
    }
  }
  header_.FormatVersion = BlobFormatVersion;
  header_.NextFreeBlockPtr = 0;
  // A file cut short inside its header still has its header once written.
  header_.FileSize = static_cast<std::int32_t>(std::max<std::int64_t>(length, BlobHeaderSize));
  header_.HeaderModified = true;
}

std::int32_t TBlobFile::BlockNumber(std::int32_t offset) const { return (offset - BlobHeaderSize) / blockSize_; }

void TBlobFile::BeginRepairAccounting() {
  repairMarks_.assign(static_cast<std::size_t>(std::max(0, BlockNumber(header_.FileSize))), rmNone);
}

TBlobFile::TRepairMark TBlobFile::RepairMark(std::int32_t offset) const {
  if (repairMarks_.empty() || !IsBlockOffset(offset)) return rmNone;
  const auto k = static_cast<std::size_t>(BlockNumber(offset));
  return k < repairMarks_.size() ? static_cast<TRepairMark>(repairMarks_[k]) : rmNone;
}

void TBlobFile::SetRepairMark(std::int32_t offset, TRepairMark mark) {
  if (repairMarks_.empty() || !IsBlockOffset(offset)) return;
  const auto k = static_cast<std::size_t>(BlockNumber(offset));
  if (k < repairMarks_.size()) repairMarks_[k] = mark;
}

void TBlobFile::RepairBlobBlocks(bool fix, std::int32_t& firstBlockOffset, std::int32_t recordNumber) {
  (void)fix;  // the chain is always mended
  if (firstBlockOffset == 0) return;
  // The data file has checked the offset against the file; a block that
  // another value kept, or that the repair freed, is not this value's.
  if (!IsBlockOffset(firstBlockOffset) || RepairMark(firstBlockOffset) != rmNone) {
    RepairLog(kInvalidOffsetText, recordNumber);
    firstBlockOffset = 0;
    return;
  }
  // The repair asks for the values in slot order, and their chains were
  // mostly written in that order too: reading ahead from a first block
  // brings in the blocks of the next records' values with one disk read.
  TBlock* b = nullptr;
  if (!GetBlock(firstBlockOffset, true, maxReadAheadBlocks_, b)) RaiseCorrupt();
  TPinnedBlock head(b);
  if (head->RecordNumber() != recordNumber) {
    RepairLog(kInvalidOffsetText, recordNumber);
    firstBlockOffset = 0;
    return;
  }
  const std::int32_t length = head->BlobLength();
  head->SetPrevBlockOffset(0);
  if (length < 1) {
    FreeChain(head.Release(), recordNumber, 1, nullptr);
    firstBlockOffset = 0;
    return;
  }

  const std::int32_t room = GetBlockBufferSize();
  std::unordered_set<std::int32_t> inChain{firstBlockOffset};
  SetRepairMark(firstBlockOffset, rmKept);
  std::int64_t sum = 0;
  TBlock* current = head.get();
  TPinnedBlock currentPin;  // held while current is not the first block
  auto cut = [&](std::string_view text) {
    RepairLog(text, recordNumber);
    current->SetNextBlockOffset(0);
  };
  for (;;) {
    const std::int32_t next = current->NextBlockOffset();
    if (next == 0) break;
    const std::int64_t expected = std::min<std::int64_t>(room, length - sum);
    if (current->BlockLength() != expected) {
      cut(kBlockSizeText);
      break;
    }
    // A link out of the file (negative, past the append point, between
    // blocks) cannot be followed.
    if (!IsBlockOffset(next)) {
      cut(kIntraBlockText);
      break;
    }
    if (inChain.count(next)) {
      cut(kRecursiveText);
      break;
    }
    if (RepairMark(next) != rmNone) {
      cut(kIntraBlockText);
      break;
    }
    TBlock* nb = nullptr;
    const auto ahead = static_cast<std::int32_t>((length - sum + room - 1) / room);
    if (!GetBlock(next, true, ahead, nb)) RaiseCorrupt();
    TPinnedBlock successor(nb);
    if (nb->UseCount() > 1) {
      cut(kRecursiveText);
      break;
    }
    if (nb->RecordNumber() != recordNumber) {
      cut(kIntraBlockText);
      break;
    }
    sum += current->BlockLength();
    nb->SetPrevBlockOffset(current->Offset());
    inChain.insert(next);
    SetRepairMark(next, rmKept);
    currentPin = std::move(successor);
    current = currentPin.get();
  }
  // The last block holds what is left of the value, never more than its
  // data area.
  if (current->BlockLength() > room) {
    RepairLog(kBlockSizeText, recordNumber);
    current->SetBlockLength(static_cast<std::uint16_t>(std::clamp<std::int64_t>(length - sum, 0, room)));
  }
  sum += current->BlockLength();
  if (sum != length) {
    head->SetBlobLength(static_cast<std::int32_t>(sum));
    RepairLog(kSizeMismatchText, recordNumber);
  }
  currentPin.Reset();
  if (sum == 0) {
    // Nothing of the value is left: an empty value has no chain.
    for (std::int32_t offset : inChain) SetRepairMark(offset, rmNone);
    FreeChain(head.Release(), recordNumber, 1, nullptr);
    firstBlockOffset = 0;
  }
}

std::int32_t TBlobFile::ReclaimLostBlocks() {
  if (repairMarks_.empty()) return 0;
  // The free list holds only what the repair freed; walk it once more so
  // that a block freed twice is not pushed a third time.
  std::int32_t offset = header_.NextFreeBlockPtr;
  std::size_t steps = 0;
  while (offset != 0 && IsBlockOffset(offset) && steps++ < repairMarks_.size()) {
    SetRepairMark(offset, rmFreed);
    TBlock* b = nullptr;
    if (!GetBlock(offset, false, 1, b)) RaiseCorrupt();
    offset = b->NextBlockOffset();
    PutBlock(b);
  }
  std::int32_t reclaimed = 0;
  const auto count = static_cast<std::int32_t>(repairMarks_.size());
  auto lost = [&](std::int32_t k) { return repairMarks_[static_cast<std::size_t>(k)] == rmNone; };
  std::int32_t runEnd = 0;  // a run of lost blocks is read in one go
  for (std::int32_t k = 0; k < count; ++k) {
    if (!lost(k)) continue;
    if (k >= runEnd) {
      runEnd = k + 1;
      while (runEnd < count && lost(runEnd)) ++runEnd;
    }
    TBlock* b = nullptr;
    if (!GetBlock(BlobHeaderSize + k * blockSize_, true, runEnd - k, b)) RaiseCorrupt();
    TPinnedBlock pin(b);
    // Cleared and written: what a lost block held is nobody's.
    b->Initialize();
    b->SetModified(true);
    SetNextFreeBlock(b);
    ++reclaimed;
  }
  repairMarks_.clear();
  return reclaimed;
}

void TBlobFile::EndRepairAccounting() { repairMarks_.clear(); }

}  // namespace Dbblob
