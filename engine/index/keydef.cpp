/*
 * Converts one KeyDefinitionSize-byte key definition slot to and from the in-memory
 * TKeyDefinition, reading and writing each field at its kd:: offset through the little-endian
 * helpers.
 */
#include "engine/index/keydef.h"

#include <cstring>

#include "engine/base/endian.h"

namespace Dbindx {

using namespace Dbbase;

TKeyDefinition ReadKeyDefinition(const std::uint8_t* p) {
  TKeyDefinition d;
  d.KeyName = GetShortStringField(p + kd::KeyName, KeyNameLength);
  d.KeySize = GetU16(p + kd::KeySize);
  // Any nonzero flag byte reads as true; written back by WriteKeyDefinition it becomes 1.
  d.KeyDescending = p[kd::KeyDescending] != 0;
  d.KeyCaseInsensitive = p[kd::KeyCaseInsensitive] != 0;
  d.KeyUnique = p[kd::KeyUnique] != 0;
  std::uint8_t c = p[kd::KeyCompression];
  // A stored code above icFull, say 7, becomes icNone rather than being cast to a
  // TIndexCompression outside the four named codes.
  d.KeyCompression = c <= icFull ? static_cast<TIndexCompression>(c) : icNone;
  d.KeyFieldCount = p[kd::KeyFieldCount];
  for (int i = 0; i < MaxKeyFields; ++i) {
    d.KeyFieldDescending[i] = p[kd::KeyFieldDescending + i] != 0;
    d.KeyFields[i] = GetU16(p + kd::KeyFields + 2 * i);
  }
  d.RootPtr = GetI32(p + kd::RootPtr);
  d.NextFreePagePtr = GetI32(p + kd::NextFreePagePtr);
  return d;
}

void WriteKeyDefinition(std::uint8_t* p, const TKeyDefinition& d) {
  // Zeroing first leaves every byte that no field below writes, such as the reserved area, zero,
  // so the slot comes out the same whatever the buffer held before.
  std::memset(p, 0, KeyDefinitionSize);
  PutShortStringField(p + kd::KeyName, KeyNameLength, d.KeyName);
  PutU16(p + kd::KeySize, d.KeySize);
  p[kd::KeyDescending] = d.KeyDescending;
  p[kd::KeyCaseInsensitive] = d.KeyCaseInsensitive;
  p[kd::KeyUnique] = d.KeyUnique;
  p[kd::KeyCompression] = d.KeyCompression;
  p[kd::KeyFieldCount] = d.KeyFieldCount;
  for (int i = 0; i < MaxKeyFields; ++i) {
    p[kd::KeyFieldDescending + i] = d.KeyFieldDescending[i];
    PutU16(p + kd::KeyFields + 2 * i, d.KeyFields[i]);
  }
  PutI32(p + kd::RootPtr, d.RootPtr);
  PutI32(p + kd::NextFreePagePtr, d.NextFreePagePtr);
}

}  // namespace Dbindx
