// Record bitmaps and byte runs.
//
// A record bitmap holds one bit per physical record slot.  Record n (counted
// from 1) is bit (n - 1) mod 8 of byte (n - 1) div 8, bit k having the value
// 1 << k (least significant bit first):
//
//   byte 0: records 1..8    (record 1 = 0x01, record 8 = 0x80)
//   byte 1: records 9..16
//   ...
//
// A set bit means the record belongs to the set.  Sizes are in bytes, signed
// 32-bit; a size of 0 or less is an empty bitmap.
//
// The free routines work on caller-owned bytes, in the engine's historical
// form (pointer plus size); TRecordBitmap below is the owning form the index
// engine keeps.  Searches and counts never look past size bytes, and they
// only consider records 1 to the "highest record" the caller passes (bits
// above it may be set, for instance after an inversion, and are ignored).
//
// The scans and counts work on whole 64-bit words; the results are exactly
// those of a byte-by-byte, bit-by-bit walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/alloc.h"

namespace Dbbase {

// ---- whole bitmaps --------------------------------------------------------

// destination := destination AND source, byte by byte, for size bytes.
void AndBitmap(const std::uint8_t* source, std::uint8_t* destination, std::int32_t size);
// destination := destination OR source.
void OrBitmap(const std::uint8_t* source, std::uint8_t* destination, std::int32_t size);
// destination := NOT source (source and destination may be the same bytes).
void NotBitmap(const std::uint8_t* source, std::uint8_t* destination, std::int32_t size);
// Every byte 0xFF / 0x00.
void SetBitmap(std::uint8_t* bitmap, std::int32_t size);
void ClearBitmap(std::uint8_t* bitmap, std::int32_t size);

// ---- single bits ----------------------------------------------------------

// Record n (n >= 1, within the bitmap: the caller's duty).
inline void TurnRecordBitOn(std::int32_t n, std::uint8_t* bitmap) {
  bitmap[(n - 1) >> 3] |= static_cast<std::uint8_t>(1u << ((n - 1) & 7));
}
inline void TurnRecordBitOff(std::int32_t n, std::uint8_t* bitmap) {
  bitmap[(n - 1) >> 3] &= static_cast<std::uint8_t>(~(1u << ((n - 1) & 7)));
}
inline bool IsRecordBitOn(std::int32_t n, const std::uint8_t* bitmap) {
  return (bitmap[(n - 1) >> 3] >> ((n - 1) & 7)) & 1u;
}

// One bit (0 to 7) of one byte.
inline void SetBit(std::uint8_t* byte, int bit) { *byte |= static_cast<std::uint8_t>(1u << (bit & 7)); }
inline void ClearBit(std::uint8_t* byte, int bit) {
  *byte &= static_cast<std::uint8_t>(~(1u << (bit & 7)));
}
inline bool IsBitSet(const std::uint8_t* byte, int bit) { return (*byte >> (bit & 7)) & 1u; }

// ---- searches and counts --------------------------------------------------

// The smallest set record number greater than n and not above highestRecord.
// Found: n becomes it and the result is true; otherwise false, n unchanged.
// n below 0 searches from record 1.
bool GetNextRecordBitTurnedOn(const std::uint8_t* bitmap, std::int32_t size,
                              std::int32_t highestRecord, std::int32_t& n);

// The largest set record number smaller than n (and at least 1).  Found: n
// becomes it and the result is true; otherwise false, n unchanged (n <= 1
// fails at once).  Records above highestRecord are not considered, so a
// start beyond the table searches from highestRecord down.
bool GetPreviousRecordBitTurnedOn(const std::uint8_t* bitmap, std::int32_t size,
                                  std::int32_t highestRecord, std::int32_t& n);

// The number of set records from 1 to highestRecord.
std::int32_t GetRecordBitsTurnedOn(const std::uint8_t* bitmap, std::int32_t size,
                                   std::int32_t highestRecord);

// The number of set records from 1 to n inclusive (n is its rank among the
// set records when its own bit is set); records above highestRecord do not
// count.
std::int32_t GetPreviousRecordBitsTurnedOn(std::int32_t n, const std::uint8_t* bitmap,
                                           std::int32_t size, std::int32_t highestRecord);

// Index of the first non-zero byte at or after start; size - 1 when there is
// none (-1 for an empty bitmap).  A negative start scans from byte 0.
std::int32_t ScanForNextByte(const std::uint8_t* bitmap, std::int32_t size, std::int32_t start);
// Index of the first non-zero byte at or before start, scanning toward byte
// 0; 0 when there is none.  A start past the end scans from the last byte.
std::int32_t ScanForPreviousByte(const std::uint8_t* bitmap, std::int32_t size, std::int32_t start);

// ---- byte runs (index key compression) ------------------------------------

// The number of leading bytes in which a and b agree (length if all agree).
std::uint16_t GetDuplicateCount(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t length);
// Scanning backward from lastByte over at most length bytes, the number of
// zero bytes before the first non-zero one (length if all are zero).
std::uint8_t GetTrailingCount(const std::uint8_t* lastByte, std::uint8_t length);
// Writes count zero bytes.
void FillTrail(std::uint8_t* buffer, std::uint8_t count);

// ---- the owning form ------------------------------------------------------

// An owned record bitmap of Size() bytes, allocated zero-filled from the
// engine allocator (VE_OSENOMEM when memory runs out).  Resize keeps the leading
// bytes and zeroes the bytes it adds; Resize(0) releases the block.
//
// Record operations out of range are harmless: turning on or off a record
// below 1 or beyond the bitmap does nothing, testing it answers false.
// Searches and counts take the highest record to consider, as above.
class TRecordBitmap {
 public:
  TRecordBitmap() = default;
  explicit TRecordBitmap(std::int32_t size) { Resize(size); }
  TRecordBitmap(const TRecordBitmap& other);
  TRecordBitmap& operator=(const TRecordBitmap& other);
  TRecordBitmap(TRecordBitmap&&) noexcept = default;
  TRecordBitmap& operator=(TRecordBitmap&&) noexcept = default;

  // The size a table's bitmaps have: one bit per record slot plus a spare
  // byte, so that even a table without slots has a 1-byte bitmap.
  static std::int32_t SizeForRecords(std::int32_t records) { return records / 8 + 1; }

  std::int32_t Size() const { return static_cast<std::int32_t>(buffer_.size()); }
  bool Empty() const { return buffer_.size() == 0; }
  std::uint8_t* Data() { return buffer_.data(); }
  const std::uint8_t* Data() const { return buffer_.data(); }
  void Resize(std::int32_t size);  // size <= 0 releases

  void SetAll() { SetBitmap(Data(), Size()); }
  void ClearAll() { ClearBitmap(Data(), Size()); }
  void Invert() { NotBitmap(Data(), Data(), Size()); }
  // this := this AND other; bytes beyond other's size become 0 (records
  // other does not hold are not in it).
  void AndWith(const TRecordBitmap& other);
  // this := this OR other over the common bytes.
  void OrWith(const TRecordBitmap& other);

  void TurnOn(std::int32_t n) {
    if (Holds(n)) TurnRecordBitOn(n, Data());
  }
  void TurnOff(std::int32_t n) {
    if (Holds(n)) TurnRecordBitOff(n, Data());
  }
  bool IsOn(std::int32_t n) const { return Holds(n) && IsRecordBitOn(n, Data()); }

  bool Next(std::int32_t highestRecord, std::int32_t& n) const {
    return GetNextRecordBitTurnedOn(Data(), Size(), highestRecord, n);
  }
  bool Previous(std::int32_t highestRecord, std::int32_t& n) const {
    return GetPreviousRecordBitTurnedOn(Data(), Size(), highestRecord, n);
  }
  std::int32_t Count(std::int32_t highestRecord) const {
    return GetRecordBitsTurnedOn(Data(), Size(), highestRecord);
  }
  std::int32_t CountUpTo(std::int32_t n, std::int32_t highestRecord) const {
    return GetPreviousRecordBitsTurnedOn(n, Data(), Size(), highestRecord);
  }

 private:
  bool Holds(std::int32_t n) const { return n >= 1 && (static_cast<std::int64_t>(n) - 1) / 8 < Size(); }

  TZeroBuffer buffer_;
};

}  // namespace Dbbase
