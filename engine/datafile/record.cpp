/*
 * Holds one record in a buffer of the logical record size and moves its first physical-size bytes
 * to and from the file's form. Read decrypts incoming bytes when the table is encrypted, and
 * Encode encrypts the outgoing copy, so the buffer always holds plain content. The header keeps a
 * state byte, a record ID and a link that names the slot itself while the slot is live and the
 * next free slot while it is deleted. Setters mark the record modified, while Read, Write and
 * Initialize clear that mark.
 */
#include "engine/datafile/record.h"

#include <cstring>

#include "engine/base/cipher.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/datafile/datafile.h"

namespace Dbdata {

using namespace Dbbase;

TRecord::TRecord(TDataFile* dataFile)
    : dataFile_(dataFile), buffer_(dataFile->GetLogicalRecordSize()) {}

TRecord::~TRecord() = default;

void TRecord::Initialize(bool newID) {
  std::memset(buffer_.data(), 0, buffer_.size());
  if (newID) PutI32(buffer_.data() + RecordIDOffset, dataFile_->GetNextRecordID());
  PutI32(buffer_.data() + RecordLinkOffset, GetRecordNumber());
  Modified = false;
  FieldsCalculated = false;
  SetReadAheadMark(false);
}

void TRecord::Read(std::uint8_t* source) {
  const std::uint16_t size = dataFile_->GetPhysicalRecordSize();
  // Decryption comes before the copy so that buffer_ receives plain bytes.
  if (dataFile_->GetIsEncrypted()) DecryptContent(source, size);
  std::memcpy(buffer_.data(), source, size);
  // A live slot always names itself; the stored link is not trusted.
  if (buffer_.data()[RecordStateOffset] == 0) PutI32(buffer_.data() + RecordLinkOffset, GetRecordNumber());
  Modified = false;
  FieldsCalculated = false;
}

void TRecord::Write(std::uint8_t* dest) {
  Encode(dest);
  Modified = false;
}

void TRecord::Encode(std::uint8_t* dest) const {
  const std::uint16_t size = dataFile_->GetPhysicalRecordSize();
  // The copy is encrypted in dest, leaving buffer_ plain for further use.
  std::memcpy(dest, buffer_.data(), size);
  if (dataFile_->GetIsEncrypted()) EncryptContent(dest, size);
}

void TRecord::RaisePinLimit() const { RaiseError(VE_FILECORRUPT, dataFile_->FileName()); }

void TRecord::SetIsDeleted(bool flag) {
  buffer_.data()[RecordStateOffset] = flag ? 1 : 0;
  MarkModified();
}

std::int32_t TRecord::GetNextFreeRecord() const {
  // A live slot's link holds its own number, not a chain, so it reports no next free slot.
  if (buffer_.data()[RecordStateOffset] == 0) return 0;
  return GetI32(buffer_.data() + RecordLinkOffset);
}

void TRecord::SetNextFreeRecord(std::int32_t n) {
  PutI32(buffer_.data() + RecordLinkOffset, n);
  MarkModified();
}

std::int32_t TRecord::GetRecordID() const { return GetI32(buffer_.data() + RecordIDOffset); }

void TRecord::SetRecordID(std::int32_t id) {
  PutI32(buffer_.data() + RecordIDOffset, id);
  MarkModified();
}

void TRecord::SetRecordNumber(std::int32_t n) {
  if (n == GetRecordNumber()) return;
  SetCacheKey(n);
  // Only a live slot's link follows its number; a deleted slot's link stays its place in the free
  // chain.
  if (buffer_.data()[RecordStateOffset] == 0) PutI32(buffer_.data() + RecordLinkOffset, n);
}

void TRecord::AssignRecordBuffer(const std::uint8_t* source) {
  // The header (state, link, ID) is kept; only the field bytes after it are taken from source.
  if (buffer_.size() > RecordHeaderSize)
    std::memcpy(buffer_.data() + RecordHeaderSize, source + RecordHeaderSize, buffer_.size() - RecordHeaderSize);
  MarkModified();
  FieldsCalculated = false;
}

// Orders records by record number alone, never by buffer content.
int CompareRecordBuffersForward(const TRecord* a, const TRecord* b) {
  if (a->GetRecordNumber() < b->GetRecordNumber()) return -1;
  if (a->GetRecordNumber() > b->GetRecordNumber()) return 1;
  return 0;
}

int CompareRecordBuffersBackward(const TRecord* a, const TRecord* b) { return -CompareRecordBuffersForward(a, b); }

}  // namespace Dbdata
