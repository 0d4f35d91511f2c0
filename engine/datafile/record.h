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
// The record cache (TRecordCache) is a Dbbase::TWriteCache of records keyed
// by record number (engine/base/writecache.h: MRU list, lookup, pins,
// parking, recycling, write-back in runs).  A record's number changes only
// through TRecord::SetRecordNumber, which keeps the cache's lookup in step;
// 0 means the object holds no slot.  The data file decides when to recycle,
// write back or free records, and pins them through GetRecord/PutRecord or
// a TPinnedRecord guard.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/alloc.h"
#include "engine/base/writecache.h"

namespace Dbdata {

class TDataFile;

// Bytes of a slot before the first field: state, link, record ID.
inline constexpr std::uint16_t RecordStateOffset = 0;
inline constexpr std::uint16_t RecordLinkOffset = 1;
inline constexpr std::uint16_t RecordIDOffset = 5;
inline constexpr std::uint16_t RecordHeaderSize = 9;
// A record held by more users than this is a fault of the caller.
inline constexpr std::uint16_t MaxRecordUseCount = Dbbase::MaxEntryPins;

class TRecord : public Dbbase::TEngineObject, public Dbbase::TCacheEntry<TRecord> {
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
  // Puts the slot image into dest (enciphered there when encrypted) and
  // clears Modified; Encode leaves Modified alone (the write-back clears it
  // once the image is on disk).
  void Write(std::uint8_t* dest);
  void Encode(std::uint8_t* dest) const;

  void IncUseCount() { Dbbase::TWriteCache<TRecord>::Pin(this); }  // VE_FILECORRUPT above MaxRecordUseCount
  void DecUseCount() { Dbbase::TWriteCache<TRecord>::Unpin(this); }
  void ClearUseCount() { UseCount = 0; }
  // Sets Modified and lists the record for the next write-back.
  void MarkModified() {
    Modified = true;
    NoteDirty();
  }

  bool GetIsDeleted() const { return buffer_.data()[RecordStateOffset] != 0; }
  void SetIsDeleted(bool flag);
  std::int32_t GetNextFreeRecord() const;
  void SetNextFreeRecord(std::int32_t n);
  std::int32_t GetRecordID() const;
  void SetRecordID(std::int32_t id);
  std::int32_t GetRecordNumber() const { return CacheKey(); }
  void SetRecordNumber(std::int32_t n);
  // Copies the field area (byte 9 to the logical record size) of source.
  void AssignRecordBuffer(const std::uint8_t* source);
  std::uint8_t* GetRecordBufferPtr() { return buffer_.data(); }
  const std::uint8_t* GetRecordBufferPtr() const { return buffer_.data(); }
  std::size_t BufferSize() const { return buffer_.size(); }

  // The record cache's view (see engine/base/writecache.h).
  bool& DirtyFlag() { return Modified; }
  std::uint16_t& PinCount() { return UseCount; }
  [[noreturn]] void RaisePinLimit() const;

  // Read freely; set only through MarkModified (cleared by Read, Write,
  // Initialize and the write-back).
  bool Modified = false;
  std::uint16_t UseCount = 0;
  bool FieldsCalculated = false;

 private:
  TDataFile* dataFile_;
  Dbbase::TZeroBuffer buffer_;
};

// Ascending / descending order of record numbers (-1, 0, 1).
int CompareRecordBuffersForward(const TRecord* a, const TRecord* b);
int CompareRecordBuffersBackward(const TRecord* a, const TRecord* b);

using TRecordCache = Dbbase::TWriteCache<TRecord>;

// Holds one pin of a record (taken by GetRecord) and releases it when it
// goes out of scope.
using TPinnedRecord = Dbbase::TPinned<TRecord>;

}  // namespace Dbdata
