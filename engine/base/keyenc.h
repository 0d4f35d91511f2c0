// Key encodings, key bounds and byte comparison.
//
// Index keys are compared as unsigned byte strings, so every value that goes
// into a key is first rewritten into bytes whose order is the value order:
//
//   FlipWordBits     u16  -> 2 bytes, most significant first
//   FlipLongWordBits u32  -> 4 bytes, most significant first
//   FlipIntegerBits  i16  -> 2 bytes, most significant first, top bit flipped
//   FlipLongintBits  i32  -> 4 bytes, most significant first, top bit flipped
//   FlipCompBits     i64  -> 8 bytes, most significant first, top bit flipped
//   FlipFloatBits    f64  -> 8 bytes, most significant first; a value not
//                            below zero gets its top bit set, a negative one
//                            has every bit inverted (-0.0 encodes as +0.0)
//   FlipBuffer       each byte b becomes 255 - b (descending segments)
//
// A key segment is one presence byte (1 = value, 0 = blank; a blank segment
// is all zeros and sorts first) followed by PhysicalSize bytes of encoded
// value.  Strings of a table without language are their bytes (ASCII
// upper-cased for a case-insensitive index) and zeros; a table with a
// language keeps its (locale-upper-cased) text and compares it by collation.
// A descending field of a table without language has its presence byte and
// value inverted (a string's last byte, its terminator, excepted).
//
// Field types and their encodings: date, integer, time FlipLongintBits;
// boolean, word FlipWordBits; small integer FlipIntegerBits; longword
// FlipLongWordBits; float, date and time FlipFloatBits; BCD FlipCompBits of
// the scaled decimal; the other types (bytes, extended, varbytes) their
// stored bytes.  Longwords were once copied as stored (little-endian, so 256
// sorted before 1): an index with a longword field written before that
// change is out of order and has to be rebuilt.
//
// The routines write into caller buffers and never allocate (except the
// locale case mapping of a case-insensitive key with a language).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/base/language.h"

namespace Dbbase {

inline void FlipWordBits(std::uint16_t v, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}
inline void FlipLongWordBits(std::uint32_t v, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void FlipIntegerBits(std::int16_t v, std::uint8_t* out) {
  FlipWordBits(static_cast<std::uint16_t>(static_cast<std::uint16_t>(v) ^ 0x8000u), out);
}
inline void FlipLongintBits(std::int32_t v, std::uint8_t* out) {
  FlipLongWordBits(static_cast<std::uint32_t>(v) ^ 0x80000000u, out);
}
inline void FlipCompBits(std::int64_t v, std::uint8_t* out) {
  std::uint64_t u = static_cast<std::uint64_t>(v) ^ 0x8000000000000000ull;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
}
inline void FlipFloatBits(double v, std::uint8_t* out) {
  std::uint64_t u = std::bit_cast<std::uint64_t>(v);
  if (v < 0)
    u = ~u;
  else
    u = (u & 0x7FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // -0.0 as +0.0
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
}
inline void FlipBuffer(std::uint8_t* buffer, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(255 - buffer[i]);
}
// The negation; the lowest value, which has no negation, stays itself.
inline std::int32_t FlipLongintSign(std::int32_t v) {
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v));
}

// The inverses, for reading values back out of keys.
inline std::uint16_t UnflipWordBits(const std::uint8_t* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}
inline std::uint32_t UnflipLongWordBits(const std::uint8_t* in) {
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u = (u << 8) | in[i];
  return u;
}
inline std::int16_t UnflipIntegerBits(const std::uint8_t* in) {
  return static_cast<std::int16_t>(UnflipWordBits(in) ^ 0x8000u);
}
inline std::int32_t UnflipLongintBits(const std::uint8_t* in) {
  return static_cast<std::int32_t>(UnflipLongWordBits(in) ^ 0x80000000u);
}
inline std::int64_t UnflipCompBits(const std::uint8_t* in) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | in[i];
  return static_cast<std::int64_t>(u ^ 0x8000000000000000ull);
}
inline double UnflipFloatBits(const std::uint8_t* in) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | in[i];
  u = (u & 0x8000000000000000ull) ? (u & 0x7FFFFFFFFFFFFFFFull) : ~u;
  return std::bit_cast<double>(u);
}

// Key bounds.  Positions count from 0; nothing happens unless from < to.
inline void SetLowBytes(std::uint8_t* buffer, std::uint16_t from, std::uint16_t to) {
  if (from < to) std::memset(buffer + from, 0x00, static_cast<std::size_t>(to - from));
}
inline void SetHighBytes(std::uint8_t* buffer, std::uint16_t from, std::uint16_t to) {
  if (from < to) std::memset(buffer + from, 0xFF, static_cast<std::size_t>(to - from));
}
// Adds one to the buffer read as a big-endian number of length bytes; all
// 0xFF stays all 0xFF.
void IncLastByte(std::uint8_t* buffer, std::uint16_t length);
// Subtracts one; all 0x00 stays all 0x00.
void DecLastByte(std::uint8_t* buffer, std::uint16_t length);

// Unsigned comparison of length bytes: -1, 0 or 1, the sign inverted when
// reverse is set.  Length 0 gives 0.
inline int CompareBytes(const void* a, const void* b, std::uint32_t length, bool reverse = false) {
  if (length == 0) return 0;
  int r = std::memcmp(a, b, length);
  r = r < 0 ? -1 : r > 0 ? 1 : 0;
  return reverse ? -r : r;
}

// How one field is encoded into a key.
struct TKeyField {
  std::uint8_t DataType = 0;
  std::uint8_t PhysicalSize = 0;
  bool CaseInsensitive = false;
  // The field is descending inside an index that is not descending as a
  // whole (a wholly descending index reverses its comparison instead).
  bool Descending = false;
  TLanguageID Language = 0;
  TSortID Sort = 0;
};

// Encodes a stored value (PhysicalSize bytes, record form) into
// PhysicalSize bytes of key form at dest.  No presence byte, no inversion.
void EncodeKeyValue(const TKeyField& field, const std::uint8_t* stored, std::uint8_t* dest);

// Writes a whole segment, 1 + PhysicalSize bytes: the presence byte and the
// encoded value, or all zeros for a blank value (stored == nullptr); then
// inverts it for a descending field of a table without language.
void EncodeKeySegment(const TKeyField& field, const std::uint8_t* stored, std::uint8_t* dest);

}  // namespace Dbbase
