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
  PutI32(buffer_.data() + RecordLinkOffset, recordNumber_);
  Modified = false;
  FieldsCalculated = false;
  ReadAheadMark = false;
}

void TRecord::Read(std::uint8_t* source) {
  const std::uint16_t size = dataFile_->GetPhysicalRecordSize();
  if (dataFile_->GetIsEncrypted()) DecryptContent(source, size);
  std::memcpy(buffer_.data(), source, size);
  // A live slot always names itself; the stored link is not trusted.
  if (buffer_.data()[RecordStateOffset] == 0) PutI32(buffer_.data() + RecordLinkOffset, recordNumber_);
  Modified = false;
  FieldsCalculated = false;
}

void TRecord::Write(std::uint8_t* dest) {
  const std::uint16_t size = dataFile_->GetPhysicalRecordSize();
  std::memcpy(dest, buffer_.data(), size);
  if (dataFile_->GetIsEncrypted()) EncryptContent(dest, size);
  Modified = false;
}

void TRecord::IncUseCount() {
  if (UseCount >= MaxRecordUseCount) RaiseError(VE_FILECORRUPT, dataFile_->FileName());
  ++UseCount;
}

void TRecord::SetIsDeleted(bool flag) {
  buffer_.data()[RecordStateOffset] = flag ? 1 : 0;
  Modified = true;
}

std::int32_t TRecord::GetNextFreeRecord() const {
  if (buffer_.data()[RecordStateOffset] == 0) return 0;
  return GetI32(buffer_.data() + RecordLinkOffset);
}

void TRecord::SetNextFreeRecord(std::int32_t n) {
  PutI32(buffer_.data() + RecordLinkOffset, n);
  Modified = true;
}

std::int32_t TRecord::GetRecordID() const { return GetI32(buffer_.data() + RecordIDOffset); }

void TRecord::SetRecordID(std::int32_t id) {
  PutI32(buffer_.data() + RecordIDOffset, id);
  Modified = true;
}

void TRecord::SetRecordNumber(std::int32_t n) {
  if (n == recordNumber_) return;
  TRecordCache* cache = cache_;
  if (cache && recordNumber_ != 0) cache->IndexErase(recordNumber_);
  recordNumber_ = n;
  if (cache && n != 0) cache->IndexInsert(this);
  if (buffer_.data()[RecordStateOffset] == 0) PutI32(buffer_.data() + RecordLinkOffset, n);
}

void TRecord::AssignRecordBuffer(const std::uint8_t* source) {
  if (buffer_.size() > RecordHeaderSize)
    std::memcpy(buffer_.data() + RecordHeaderSize, source + RecordHeaderSize, buffer_.size() - RecordHeaderSize);
  Modified = true;
  FieldsCalculated = false;
}

int CompareRecordBuffersForward(const TRecord* a, const TRecord* b) {
  if (a->GetRecordNumber() < b->GetRecordNumber()) return -1;
  if (a->GetRecordNumber() > b->GetRecordNumber()) return 1;
  return 0;
}

int CompareRecordBuffersBackward(const TRecord* a, const TRecord* b) { return -CompareRecordBuffersForward(a, b); }

// ---- TRecordCache ------------------------------------------------------------

TRecordCache::~TRecordCache() { DestroyAll(); }

void TRecordCache::PushFront(TRecord* r) {
  r->cache_ = this;
  r->prev_ = nullptr;
  r->next_ = head_;
  if (head_) head_->prev_ = r;
  head_ = r;
  if (!tail_) tail_ = r;
  ++count_;
  if (r->recordNumber_ != 0) IndexInsert(r);
}

void TRecordCache::Unlink(TRecord* r) {
  if (parked_ == r) parked_ = r->next_;
  if (r->prev_) r->prev_->next_ = r->next_; else head_ = r->next_;
  if (r->next_) r->next_->prev_ = r->prev_; else tail_ = r->prev_;
  r->prev_ = r->next_ = nullptr;
}

void TRecordCache::MoveToFront(TRecord* r) {
  if (head_ == r) return;
  Unlink(r);
  r->next_ = head_;
  if (head_) head_->prev_ = r;
  head_ = r;
  if (!tail_) tail_ = r;
}

void TRecordCache::Park(TRecord* r) {
  Unlink(r);
  if (parked_) {
    r->next_ = parked_;
    r->prev_ = parked_->prev_;
    if (parked_->prev_) parked_->prev_->next_ = r; else head_ = r;
    parked_->prev_ = r;
  } else {
    r->prev_ = tail_;
    r->next_ = nullptr;
    if (tail_) tail_->next_ = r; else head_ = r;
    tail_ = r;
  }
  parked_ = r;
}

void TRecordCache::Destroy(TRecord* r) {
  if (r->recordNumber_ != 0) IndexErase(r->recordNumber_);
  Unlink(r);
  r->cache_ = nullptr;
  --count_;
  delete r;
}

void TRecordCache::DestroyAll() {
  TRecord* r = head_;
  while (r) {
    TRecord* next = r->next_;
    r->cache_ = nullptr;
    delete r;
    r = next;
  }
  head_ = tail_ = parked_ = nullptr;
  count_ = 0;
  slots_.clear();
  indexed_ = 0;
}

std::size_t TRecordCache::Home(std::int32_t n) const {
  // Fibonacci hashing spreads consecutive record numbers over the table.
  std::uint32_t h = static_cast<std::uint32_t>(n) * 2654435769u;
  return static_cast<std::size_t>(h) & (slots_.size() - 1);
}

TRecord* TRecordCache::Find(std::int32_t n) const {
  if (n == 0 || slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = Home(n);; i = (i + 1) & mask) {
    TRecord* r = slots_[i];
    if (!r) return nullptr;
    if (r->recordNumber_ == n) return r;
  }
}

void TRecordCache::Rehash(std::size_t slots) {
  std::vector<TRecord*> old;
  old.swap(slots_);
  slots_.assign(slots, nullptr);
  const std::size_t mask = slots - 1;
  for (TRecord* r : old) {
    if (!r) continue;
    std::size_t i = Home(r->recordNumber_);
    while (slots_[i]) i = (i + 1) & mask;
    slots_[i] = r;
  }
}

void TRecordCache::IndexInsert(TRecord* r) {
  if (slots_.empty() || static_cast<std::size_t>(indexed_ + 1) * 2 > slots_.size())
    Rehash(slots_.empty() ? 64 : slots_.size() * 2);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = Home(r->recordNumber_);
  while (slots_[i]) {
    if (slots_[i] == r) return;
    i = (i + 1) & mask;
  }
  slots_[i] = r;
  ++indexed_;
}

void TRecordCache::IndexErase(std::int32_t n) {
  if (slots_.empty()) return;
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = Home(n);
  while (slots_[i] && slots_[i]->recordNumber_ != n) i = (i + 1) & mask;
  if (!slots_[i]) return;
  slots_[i] = nullptr;
  --indexed_;
  // Backward-shift deletion: move later members of the probe run into the
  // hole when their home position does not lie cyclically between the hole
  // and their current slot.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
    std::size_t home = Home(slots_[j]->recordNumber_);
    bool between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!between) {
      slots_[hole] = slots_[j];
      slots_[j] = nullptr;
      hole = j;
    }
  }
}

}  // namespace Dbdata
