#include "engine/base/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/base/endian.h"

namespace Dbbase {

namespace {

// Bytes p[0..count) (count 1 to 8) as a little-endian word, missing high
// bytes zero: bit k of byte j is bit 8j + k of the word, which is exactly
// the bitmap's record order.
inline std::uint64_t LoadWord(const std::uint8_t* p, std::int64_t count) {
  if (count >= 8) return GetU64(p);
  std::uint64_t w = 0;
  for (std::int64_t j = 0; j < count; ++j) w |= static_cast<std::uint64_t>(p[j]) << (8 * j);
  return w;
}

// Bit positions below are 0-based: record n is bit position n - 1.

// The smallest set bit position in [from, limit), or -1.  limit is at most
// 8 * size.
std::int64_t FindNextSetBit(const std::uint8_t* bm, std::int64_t from, std::int64_t limit) {
  if (from < 0) from = 0;
  if (from >= limit) return -1;
  const std::int64_t limitBytes = (limit + 7) >> 3;
  std::int64_t byte = from >> 3;
  std::uint64_t word = LoadWord(bm + byte, std::min<std::int64_t>(8, limitBytes - byte)) &
                       (~std::uint64_t{0} << (from & 7));
  for (;;) {
    if (word) {
      std::int64_t pos = byte * 8 + std::countr_zero(word);
      return pos < limit ? pos : -1;  // the first set bit is the answer or beyond the limit
    }
    byte += 8;
    if (byte >= limitBytes) return -1;
    word = LoadWord(bm + byte, std::min<std::int64_t>(8, limitBytes - byte));
  }
}

// The largest set bit position in [0, from], or -1.  from is below 8 * size.
std::int64_t FindPreviousSetBit(const std::uint8_t* bm, std::int64_t from) {
  if (from < 0) return -1;
  std::int64_t endByte = from >> 3;  // last byte of the chunk, inclusive
  std::int64_t start = std::max<std::int64_t>(0, endByte - 7);
  std::uint64_t word = LoadWord(bm + start, endByte - start + 1);
  const std::int64_t top = from - start * 8;  // 0..63: highest bit position kept
  if (top < 63) word &= (std::uint64_t{1} << (top + 1)) - 1;
  for (;;) {
    if (word) return start * 8 + 63 - std::countl_zero(word);
    if (start == 0) return -1;
    endByte = start - 1;
    start = std::max<std::int64_t>(0, endByte - 7);
    word = LoadWord(bm + start, endByte - start + 1);
  }
}

// The number of set bit positions in [0, limit); limit at most 8 * size.
std::int64_t CountSetBits(const std::uint8_t* bm, std::int64_t limit) {
  if (limit <= 0) return 0;
  std::int64_t count = 0;
  std::int64_t byte = 0;
  const std::int64_t fullWords = limit >> 6;
  for (std::int64_t w = 0; w < fullWords; ++w, byte += 8) count += std::popcount(GetU64(bm + byte));
  const std::int64_t rest = limit & 63;
  if (rest) {
    std::uint64_t word = LoadWord(bm + byte, (rest + 7) >> 3) & ((std::uint64_t{1} << rest) - 1);
    count += std::popcount(word);
  }
  return count;
}

inline std::int64_t BitLimit(std::int32_t size, std::int32_t highestRecord) {
  if (size <= 0 || highestRecord <= 0) return 0;
  return std::min<std::int64_t>(static_cast<std::int64_t>(size) * 8, highestRecord);
}

}  // namespace

void AndBitmap(const std::uint8_t* source, std::uint8_t* destination, std::int32_t size) {
  for (std::int32_t i = 0; i < size; ++i) destination[i] &= source[i];
}

void OrBitmap(const std::uint8_t* source, std::uint8_t* destination, std::int32_t size) {
  for (std::int32_t i = 0; i < size; ++i) destination[i] |= source[i];
}

void NotBitmap(const std::uint8_t* source, std::uint8_t* destination, std::int32_t size) {
  for (std::int32_t i = 0; i < size; ++i) destination[i] = static_cast<std::uint8_t>(~source[i]);
}

void SetBitmap(std::uint8_t* bitmap, std::int32_t size) {
  if (size > 0) std::memset(bitmap, 0xFF, static_cast<std::size_t>(size));
}

void ClearBitmap(std::uint8_t* bitmap, std::int32_t size) {
  if (size > 0) std::memset(bitmap, 0, static_cast<std::size_t>(size));
}

bool GetNextRecordBitTurnedOn(const std::uint8_t* bitmap, std::int32_t size, std::int32_t highestRecord,
                              std::int32_t& n) {
  // Record r is position r - 1, so "greater than n" starts at position n.
  std::int64_t pos = FindNextSetBit(bitmap, std::max<std::int32_t>(n, 0), BitLimit(size, highestRecord));
  if (pos < 0) return false;
  n = static_cast<std::int32_t>(pos + 1);
  return true;
}

bool GetPreviousRecordBitTurnedOn(const std::uint8_t* bitmap, std::int32_t size, std::int32_t highestRecord,
                                  std::int32_t& n) {
  if (n <= 1) return false;
  // Record n - 1 is position n - 2; nothing at or beyond the limit counts.
  std::int64_t from = std::min<std::int64_t>(static_cast<std::int64_t>(n) - 2, BitLimit(size, highestRecord) - 1);
  std::int64_t pos = FindPreviousSetBit(bitmap, from);
  if (pos < 0) return false;
  n = static_cast<std::int32_t>(pos + 1);
  return true;
}

std::int32_t GetRecordBitsTurnedOn(const std::uint8_t* bitmap, std::int32_t size, std::int32_t highestRecord) {
  return static_cast<std::int32_t>(CountSetBits(bitmap, BitLimit(size, highestRecord)));
}

std::int32_t GetPreviousRecordBitsTurnedOn(std::int32_t n, const std::uint8_t* bitmap, std::int32_t size,
                                           std::int32_t highestRecord) {
  return static_cast<std::int32_t>(CountSetBits(bitmap, std::min<std::int64_t>(n, BitLimit(size, highestRecord))));
}

std::int32_t ScanForNextByte(const std::uint8_t* bitmap, std::int32_t size, std::int32_t start) {
  std::int64_t i = std::max<std::int32_t>(start, 0);
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word = GetU64(bitmap + i);
    if (word) return static_cast<std::int32_t>(i + std::countr_zero(word) / 8);
  }
  for (; i < size; ++i)
    if (bitmap[i]) return static_cast<std::int32_t>(i);
  return size - 1;
}

std::int32_t ScanForPreviousByte(const std::uint8_t* bitmap, std::int32_t size, std::int32_t start) {
  std::int64_t i = std::min<std::int64_t>(start, static_cast<std::int64_t>(size) - 1);  // inclusive
  for (; i >= 7; i -= 8) {
    std::uint64_t word = GetU64(bitmap + i - 7);  // bytes i-7..i, byte i in the top bits
    if (word) return static_cast<std::int32_t>(i - std::countl_zero(word) / 8);
  }
  for (; i >= 0; --i)
    if (bitmap[i]) return static_cast<std::int32_t>(i);
  return 0;
}

std::uint16_t GetDuplicateCount(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t length) {
  std::uint32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t diff = GetU64(a + i) ^ GetU64(b + i);
    if (diff) return static_cast<std::uint16_t>(i + std::countr_zero(diff) / 8);
  }
  while (i < length && a[i] == b[i]) ++i;
  return static_cast<std::uint16_t>(i);
}

std::uint8_t GetTrailingCount(const std::uint8_t* lastByte, std::uint8_t length) {
  std::uint32_t count = 0;
  for (; count + 8 <= length; count += 8) {
    std::uint64_t word = GetU64(lastByte - count - 7);  // the byte nearest the end is the top byte
    if (word) return static_cast<std::uint8_t>(count + std::countl_zero(word) / 8);
  }
  while (count < length && *(lastByte - count) == 0) ++count;
  return static_cast<std::uint8_t>(count);
}

void FillTrail(std::uint8_t* buffer, std::uint8_t count) { std::memset(buffer, 0, count); }

// ---- TRecordBitmap --------------------------------------------------------

TRecordBitmap::TRecordBitmap(const TRecordBitmap& other) {
  Resize(other.Size());
  if (other.Size() > 0) std::memcpy(Data(), other.Data(), static_cast<std::size_t>(other.Size()));
}

TRecordBitmap& TRecordBitmap::operator=(const TRecordBitmap& other) {
  if (this != &other) {
    Resize(other.Size());
    if (other.Size() > 0) std::memcpy(Data(), other.Data(), static_cast<std::size_t>(other.Size()));
  }
  return *this;
}

void TRecordBitmap::Resize(std::int32_t size) {
  buffer_.Resize(size > 0 ? static_cast<std::size_t>(size) : 0);
}

void TRecordBitmap::AndWith(const TRecordBitmap& other) {
  const std::int32_t common = std::min(Size(), other.Size());
  AndBitmap(other.Data(), Data(), common);
  if (Size() > common) ClearBitmap(Data() + common, Size() - common);
}

void TRecordBitmap::OrWith(const TRecordBitmap& other) {
  OrBitmap(other.Data(), Data(), std::min(Size(), other.Size()));
}

}  // namespace Dbbase
