// TRecord: one record of a table held in memory, and the record cache.
//
// A TRecord owns a buffer of the table's logical record size: the stored
// record (the physical record size) followed by the calculated-field area,
// which never reaches the disk.  In memory a record is always plain; Read
// deciphers a slot image and Write enciphers one when the table is
// encrypted.
//
// Record slot (the physical part of the buffer, all integers little-endian):
//
//   offset width  content
//        0     1  state: 0 live, non-zero (1) deleted
//        1     4  i32  live: the slot's own record number;
//                      deleted: next slot of the free-record chain, 0 = end
//        5     4  i32  record ID (an auto-increment field is this value)
//        9   ...  one slot per stored field at the field's Offset:
//                 1 presence byte (1 value, 0 null) + PhysicalSize value bytes
//
// Contract of the cache (TRecordCache):
//  - Records are kept in one intrusive list, most recently used first, and
//    found by record number through an open-addressing hash table, so a
//    lookup, a move to the front and a recycle never allocate.
//  - Only records with a non-zero record number are findable; a record's
//    number changes only through TRecord::SetRecordNumber, which keeps the
//    hash table in step.
//  - The cache owns its records; the data file decides when to recycle,
//    write back or free them.
//  - The back of the list may hold a parked segment: records that held
//    unwritten changes when a search for a record to recycle passed them.
//    Such a search starts in front of the segment (ScanBack), so records
//    that cannot be recycled until the next write-back are passed once, not
//    at every search; without it a transaction that changes M records
//    passes all M at each recycle.  UnparkAll ends the segment; the data
//    file calls it whenever changes are written back or the cache cleared.
//    A parked record stays findable and in the list: iterations from Front
//    or Back see it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/alloc.h"

namespace Dbdata {

class TDataFile;
class TRecordCache;

// Bytes of a slot before the first field: state, link, record ID.
inline constexpr std::uint16_t RecordStateOffset = 0;
inline constexpr std::uint16_t RecordLinkOffset = 1;
inline constexpr std::uint16_t RecordIDOffset = 5;
inline constexpr std::uint16_t RecordHeaderSize = 9;
// A record held by more users than this is a fault of the caller.
inline constexpr std::uint16_t MaxRecordUseCount = 64;

class TRecord : public Dbbase::TEngineObject {
 public:
  explicit TRecord(TDataFile* dataFile);
  ~TRecord() override;
  TRecord(const TRecord&) = delete;
  TRecord& operator=(const TRecord&) = delete;

  TDataFile* DataFile() const { return dataFile_; }

  // Zeroes the buffer; with newID takes the table's next record ID.  The
  // link field gets the record number; the flags are cleared.
  void Initialize(bool newID);
  // Takes a slot image (PhysicalRecordSize bytes, deciphered in place when
  // the table is encrypted).
  void Read(std::uint8_t* source);
  // Puts the slot image into dest (enciphered there when encrypted).
  void Write(std::uint8_t* dest);

  void IncUseCount();  // VE_FILECORRUPT above MaxRecordUseCount
  void DecUseCount() {
    if (UseCount > 0) --UseCount;
  }
  void ClearUseCount() { UseCount = 0; }

  bool GetIsDeleted() const { return buffer_.data()[RecordStateOffset] != 0; }
  void SetIsDeleted(bool flag);
  std::int32_t GetNextFreeRecord() const;
  void SetNextFreeRecord(std::int32_t n);
  std::int32_t GetRecordID() const;
  void SetRecordID(std::int32_t id);
  std::int32_t GetRecordNumber() const { return recordNumber_; }
  void SetRecordNumber(std::int32_t n);
  // Copies the field area (byte 9 to the logical record size) of source.
  void AssignRecordBuffer(const std::uint8_t* source);
  std::uint8_t* GetRecordBufferPtr() { return buffer_.data(); }
  const std::uint8_t* GetRecordBufferPtr() const { return buffer_.data(); }
  std::size_t BufferSize() const { return buffer_.size(); }

  bool Modified = false;
  std::uint16_t UseCount = 0;
  bool FieldsCalculated = false;
  bool ReadAheadMark = false;

 private:
  friend class TRecordCache;

  TDataFile* dataFile_;
  std::int32_t recordNumber_ = 0;
  Dbbase::TZeroBuffer buffer_;
  // Cache links (most recently used first) and membership.
  TRecord* prev_ = nullptr;
  TRecord* next_ = nullptr;
  TRecordCache* cache_ = nullptr;
};

// Ascending / descending order of record numbers (-1, 0, 1).
int CompareRecordBuffersForward(const TRecord* a, const TRecord* b);
int CompareRecordBuffersBackward(const TRecord* a, const TRecord* b);

class TRecordCache {
 public:
  TRecordCache() = default;
  ~TRecordCache();
  TRecordCache(const TRecordCache&) = delete;
  TRecordCache& operator=(const TRecordCache&) = delete;

  std::int32_t Count() const { return count_; }
  TRecord* Front() const { return head_; }
  TRecord* Back() const { return tail_; }
  static TRecord* Next(const TRecord* r) { return r->next_; }
  static TRecord* Prev(const TRecord* r) { return r->prev_; }

  // Takes ownership and puts the record first.
  void PushFront(TRecord* r);
  void MoveToFront(TRecord* r);
  // Destroys the record.
  void Destroy(TRecord* r);
  void DestroyAll();
  // The cached record numbered n (n != 0), or null.
  TRecord* Find(std::int32_t n) const;

  // Where a search for a record to recycle starts: the last record in front
  // of the parked segment (Back when there is none).
  TRecord* ScanBack() const { return parked_ ? parked_->prev_ : tail_; }
  // Moves r (in front of the parked segment) to the front of the segment.
  void Park(TRecord* r);
  void UnparkAll() { parked_ = nullptr; }

 private:
  friend class TRecord;
  void Unlink(TRecord* r);
  void IndexInsert(TRecord* r);
  void IndexErase(std::int32_t n);
  void Rehash(std::size_t slots);
  std::size_t Home(std::int32_t n) const;

  TRecord* head_ = nullptr;
  TRecord* tail_ = nullptr;
  // First (front-most) record of the parked segment, or null.
  TRecord* parked_ = nullptr;
  std::int32_t count_ = 0;
  // Open addressing with linear probing, keyed by record number; null is an
  // empty slot.  Kept at most half full.
  std::vector<TRecord*> slots_;
  std::int32_t indexed_ = 0;
};

}  // namespace Dbdata
