/*
 * Turns a field's stored value into its segment of an index key: a presence byte (0 for null, 1
 * otherwise) followed by a slot of PhysicalSize bytes. Strings are cut to the slot and
 * zero-padded, and upper-cased when case-insensitive. Fixed-width types go through the Flip
 * helpers, and other types are copied raw. Descending segments without a language are then flipped
 * whole. IncLastByte and DecLastByte step a key buffer to its neighbour by carrying through the
 * trailing bytes.
 */
#include "engine/base/keyenc.h"

#include <algorithm>

#include "engine/base/endian.h"
#include "engine/base/fielddef.h"

namespace Dbbase {

// Carries like an increment: {0x12, 0xFF} stops at index 1, becomes {0x13, 0x00}.
void IncLastByte(std::uint8_t* buffer, std::uint16_t length) {
  std::uint16_t i = length;
  while (i > 0 && buffer[i - 1] == 0xFF) --i;
  if (i == 0) return;  // all 0xFF: the highest key already
  ++buffer[i - 1];
  std::memset(buffer + i, 0x00, length - i);
}

// The mirror of IncLastByte: {0x13, 0x00} becomes {0x12, 0xFF}.
void DecLastByte(std::uint8_t* buffer, std::uint16_t length) {
  std::uint16_t i = length;
  while (i > 0 && buffer[i - 1] == 0x00) --i;
  if (i == 0) return;  // all 0x00: the lowest key already
  --buffer[i - 1];
  std::memset(buffer + i, 0xFF, length - i);
}

namespace {

// The natural width of the fixed-size types; 0 for types copied raw.
unsigned NaturalSize(std::uint8_t type) {
  switch (type) {
    case dtDate: case dtInteger: case dtTime: case dtLongWord: return 4;
    case dtBoolean: case dtWord: case dtSmallInt: return 2;
    case dtFloat: case dtDateTime: case dtBCD: return 8;
    default: return 0;
  }
}

void EncodeString(const TKeyField& f, const std::uint8_t* stored, std::uint8_t* dest) {
  const std::size_t size = f.PhysicalSize;
  if (size == 0) return;
  const char* text = reinterpret_cast<const char*>(stored);
  // Limiting to size-1 keeps at least one zero byte in the slot: with size 4, "abcdef" gives len 3
  // and "abc\0".
  std::size_t len = strnlen(text, size - 1);
  if (f.Language != 0 && f.CaseInsensitive) {
    // The locale's upper case, cut to the slot; compared by collation.
    std::string upper = BuildUpperString(f.Language, f.Sort, std::string_view(text, len));
    len = std::min(upper.size(), size - 1);
    std::memcpy(dest, upper.data(), len);
  } else {
    std::memcpy(dest, text, len);
    if (f.Language == 0 && f.CaseInsensitive) AsciiUpperCase(reinterpret_cast<char*>(dest), len);
  }
  std::memset(dest + len, 0, size - len);
}

}  // namespace

void EncodeKeyValue(const TKeyField& f, const std::uint8_t* stored, std::uint8_t* dest) {
  const unsigned natural = NaturalSize(f.DataType);
  if (f.DataType == dtString) {
    EncodeString(f, stored, dest);
    return;
  }
  // A slot narrower than the type's natural width cannot hold the flipped form, so its bytes go in
  // unchanged.
  if (natural == 0 || f.PhysicalSize < natural) {
    std::memcpy(dest, stored, f.PhysicalSize);
    return;
  }
  switch (f.DataType) {
    case dtDate:
    case dtInteger:
    case dtTime: FlipLongintBits(GetI32(stored), dest); break;
    case dtBoolean:
    case dtWord: FlipWordBits(GetU16(stored), dest); break;
    case dtLongWord: FlipLongWordBits(GetU32(stored), dest); break;
    case dtSmallInt: FlipIntegerBits(GetI16(stored), dest); break;
    case dtFloat:
    case dtDateTime: FlipFloatBits(GetF64(stored), dest); break;
    case dtBCD: FlipCompBits(GetI64(stored), dest); break;
    default: break;
  }
  if (f.PhysicalSize > natural) std::memset(dest + natural, 0, f.PhysicalSize - natural);
}

void EncodeKeySegment(const TKeyField& f, const std::uint8_t* stored, std::uint8_t* dest) {
  if (stored == nullptr) {
    // A null segment is all zeros, presence byte and slot alike, so every null encodes the same.
    std::memset(dest, 0, 1u + f.PhysicalSize);
  } else {
    dest[0] = 1;
    EncodeKeyValue(f, stored, dest + 1);
  }
  // Segments with a language are not flipped here.
  if (f.Descending && f.Language == 0) {
    std::size_t n = 1u + f.PhysicalSize;
    if (f.DataType == dtString && f.PhysicalSize > 0) --n;  // the terminator stays 0
    FlipBuffer(dest, n);
  }
}

}  // namespace Dbbase
