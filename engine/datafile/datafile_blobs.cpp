// TDataFile: the data file's side of BLOB fields.
//
// While a BLOB value is read or edited it lives in an open BLOB buffer of
// the BLOB file, named by a positive 31-bit handle.  The record's 4-byte
// BLOB value then holds FlipLongintSign(handle), which is negative; a value
// of 0 or more is the offset of the value's first block (0 = no value).
// Closing the buffer (FreeBlob) puts the first block offset back.
#include <optional>

#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/keyenc.h"
#include "engine/blob/blobfile.h"
#include "engine/datafile/datafile.h"
#include "engine/datafile/datafile_internal.h"
#include "engine/datafile/record.h"

namespace Dbdata {

using namespace Dbbase;

namespace {

std::int32_t StoredBlobValue(const std::uint8_t* slot) { return GetI32(slot + 1); }

}  // namespace

std::int32_t TDataFile::OpenBlobSize(std::int32_t stored) {
  if (stored >= 0 || !blobFile_->IsOpen()) return 0;
  std::int32_t size = 0;
  if (blobFile_->GetBlobBufferSize(FlipLongintSign(stored), size) != VE_NONE) return 0;
  return size;
}

TErrorCode TDataFile::OpenBlob(bool logical, std::uint16_t number, std::uint8_t* buffer, std::uint8_t openMode) {
  const TFieldDefinition& d = Definition(logical, number);
  if (d.DataType != dtBlob || !blobFile_->IsOpen()) return VE_INVALIDBLOBFIELD;
  // With strict change detection the caller has not checked yet.
  // With strict change detection the lock is taken (and the table checked)
  // first; otherwise the BLOB file takes it when a block must come from
  // disk.  Either way the open releases at its end the lock it took.
  TDataReadLock lock(*this, rlIfStrict);
  std::int32_t stored = StoredBlobValue(FieldSlot(d, buffer));
  if (stored < 0) {
    if (blobFile_->ValidBlobBufferHandle(FlipLongintSign(stored))) return VE_NONE;
    return VE_INVALIDBLOBOFFSET;
  }
  // Another process may rewrite the value's chain while it is read here:
  // whenever a block read finds such a change, the stored offset is checked
  // again against the changed table before the read starts over.  After the
  // first change the read lock is held, so a second pass is final.
  const bool othersMayWrite = OthersMayWrite();
  for (int attempt = 0;; ++attempt) {
    if (othersMayWrite && stored > 0) {
      const TErrorCode found = CurrentBlobValue(d, buffer, stored);
      if (found != VE_NONE) return found;
    }
    std::int32_t handle = number;
    bool viewChanged = false;
    const TErrorCode code = blobFile_->OpenBlobBuffer(stored, handle, openMode, GetBlobRecord(buffer),
                                                      othersMayWrite ? &viewChanged : nullptr);
    if (viewChanged) {
      if (attempt >= MaxLoadAttempts) RaiseError(VE_FILECORRUPT, FileName());
      continue;
    }
    if (code == VE_NONE) {
      std::uint8_t value[4];
      PutI32(value, FlipLongintSign(handle));
      PutField(logical, number, buffer, value);
    }
    return code;
  }
}

// The caller's record image may be older than this handle's view of the
// table: since it was read, another process may have written the value to
// a new chain (freeing the old one), removed it, or deleted the record and
// given its slot to a new one, and the image's offset would then name
// blocks that are no longer its value.  The record as the view holds it now
// decides: the record cache and the block cache are dropped together by
// change detection, so the offset found here names a chain of the same
// view.  The value is read as it is now; a record that is gone is 8710.
TErrorCode TDataFile::CurrentBlobValue(const TFieldDefinition& d, const std::uint8_t* buffer, std::int32_t& stored) {
  const std::int32_t n = GetBlobRecord(buffer);
  if (n <= 0 || n >= header_.NextPhysicalRecord) return VE_RECNOTFOUND;
  TRecord* r = nullptr;
  for (int attempt = 0; !GetRecord(n, false, false, 1, r); ++attempt)
    if (attempt >= MaxLoadAttempts) RaiseError(VE_FILECORRUPT, FileName());
  if (!r) return VE_RECNOTFOUND;
  TPinnedRecord pin(r);
  const bool same = !r->GetIsDeleted() && r->GetRecordID() == GetRecordID(buffer);
  // A negative value in the cached record is a buffer this handle opened on
  // it; the caller's image then stays the reference.
  const std::int32_t now = StoredBlobValue(FieldSlot(d, r->GetRecordBufferPtr()));
  pin.Reset();
  if (!same) return VE_RECNOTFOUND;
  if (now >= 0) stored = now;
  return VE_NONE;
}

TErrorCode TDataFile::FreeBlob(bool logical, std::uint16_t number, std::uint8_t* buffer) {
  const TFieldDefinition& d = Definition(logical, number);
  if (d.DataType != dtBlob) return VE_INVALIDBLOBFIELD;
  const std::int32_t stored = StoredBlobValue(FieldSlot(d, buffer));
  if (stored >= 0 || !blobFile_->IsOpen()) return VE_INVALIDBLOBHANDLE;
  std::int32_t handle = FlipLongintSign(stored);
  const TErrorCode code = blobFile_->FreeBlobBuffer(handle);
  if (code == VE_NONE) {
    std::uint8_t value[4];
    PutI32(value, handle);
    PutField(logical, number, buffer, value);
  }
  return code;
}

TErrorCode TDataFile::GetBlob(bool logical, std::uint16_t number, std::uint8_t* buffer, std::int32_t offset,
                              void* dest, std::int32_t count, std::int32_t& bytesRead) {
  bytesRead = 0;
  const TFieldDefinition& d = Definition(logical, number);
  if (d.DataType != dtBlob) return VE_INVALIDBLOBFIELD;
  const std::int32_t stored = StoredBlobValue(FieldSlot(d, buffer));
  if (stored >= 0 || !blobFile_->IsOpen()) return VE_INVALIDBLOBHANDLE;
  return blobFile_->GetBlobBuffer(FlipLongintSign(stored), offset, count, bytesRead, dest);
}

TErrorCode TDataFile::PutBlob(bool logical, std::uint16_t number, std::uint8_t* buffer, std::int32_t offset,
                              const void* source, std::int32_t count) {
  const TFieldDefinition& d = Definition(logical, number);
  if (d.DataType != dtBlob) return VE_INVALIDBLOBFIELD;
  std::uint8_t* slot = FieldSlot(d, buffer);
  const std::int32_t stored = StoredBlobValue(slot);
  if (stored >= 0 || !blobFile_->IsOpen()) return VE_INVALIDBLOBHANDLE;
  const TErrorCode code = blobFile_->PutBlobBuffer(FlipLongintSign(stored), offset, count, source);
  // The field has a value exactly when its open buffer holds bytes.
  if (code == VE_NONE) slot[0] = OpenBlobSize(stored) > 0 ? 1 : 0;
  return code;
}

TErrorCode TDataFile::TruncateBlob(bool logical, std::uint16_t number, std::uint8_t* buffer, std::int32_t newSize) {
  const TFieldDefinition& d = Definition(logical, number);
  if (d.DataType != dtBlob) return VE_INVALIDBLOBFIELD;
  std::uint8_t* slot = FieldSlot(d, buffer);
  const std::int32_t stored = StoredBlobValue(slot);
  if (stored >= 0 || !blobFile_->IsOpen()) return VE_INVALIDBLOBHANDLE;
  const TErrorCode code = blobFile_->TruncateBlobBuffer(FlipLongintSign(stored), newSize);
  if (code == VE_NONE) slot[0] = OpenBlobSize(stored) > 0 ? 1 : 0;
  return code;
}

TErrorCode TDataFile::GetBlobSize(bool logical, std::uint16_t number, std::uint8_t* buffer, std::int32_t& size) {
  size = 0;
  const TFieldDefinition& d = Definition(logical, number);
  if (d.DataType != dtBlob) return VE_INVALIDBLOBFIELD;
  const std::int32_t stored = StoredBlobValue(FieldSlot(d, buffer));
  if (stored >= 0 || !blobFile_->IsOpen()) return VE_INVALIDBLOBHANDLE;
  return blobFile_->GetBlobBufferSize(FlipLongintSign(stored), size);
}

bool TDataFile::ValidBlobHandle(bool logical, std::uint16_t number, const std::uint8_t* buffer) {
  const TFieldDefinition* d = FindDefinition(logical, number);
  if (!d || d->DataType != dtBlob || !blobFile_->IsOpen()) return false;
  const std::int32_t stored = StoredBlobValue(FieldSlot(*d, buffer));
  return stored < 0 && blobFile_->ValidBlobBufferHandle(FlipLongintSign(stored));
}

void TDataFile::ClearBlobs() {
  std::uint8_t* buffer = GetCurrentRecordBuffer();
  if (!buffer) return;
  ForEachBlobField([&](std::uint16_t i, const TFieldDefinition& d) {
    TErrorCode code = OpenBlob(false, i, buffer, 2);
    if (code == VE_NONE) code = TruncateBlob(false, i, buffer, 0);
    if (code != VE_NONE) RaiseError(code, FileName(), d.FieldName);
  });
}

void TDataFile::ForEachBlobField(const std::function<void(std::uint16_t, const TFieldDefinition&)>& step) const {
  for (std::uint16_t i = 1; i <= physicalFields_.size(); ++i) {
    const TFieldDefinition& d = *physicalFields_[i - 1];
    if (d.DataType == dtBlob) step(i, d);
  }
}

void TDataFile::FreeBlobs() {
  if (BlobFileUsed() && blobFile_->IsOpen()) blobFile_->FreeBlobBuffers();
}

void TDataFile::UpdateBlobOffsets(bool flag, std::uint8_t* buffer) {
  if (BlobFileUsed() && blobFile_->IsOpen()) blobFile_->UpdateBlobOffsets(flag, buffer);
}

}  // namespace Dbdata
