#include "engine/index/indexheader.h"

#include <cstring>

#include "engine/base/endian.h"

namespace Dbindx {

using namespace Dbbase;

// Key definition slot (KeyDefinitionSize = 120 bytes, little-endian):
//
//   offset width  field
//        0    31  KeyName              short string[30]; empty for the primary
//       31     2  KeySize              u16, bytes of every key of the index
//       33     1  KeyDescending        bool, whole index in descending order
//       34     1  KeyCaseInsensitive   bool
//       35     1  KeyUnique            bool
//       36     1  KeyCompression       TIndexCompression (leaf pages)
//       37     1  KeyFieldCount        u8, 1..16; 0 in an empty slot
//       38    16  KeyFieldDescending   bool per field
//       54    32  KeyFields            u16 per field (1-based field numbers)
//       86     4  RootPtr              i32, offset of the root page; 0 = empty
//       90     4  NextFreePagePtr      i32, head of the index's free pages
//       94    26  reserved             zero when written from a definition
static_assert(94 + 26 == KeyDefinitionSize);

void TKeySlot::Decode(const std::uint8_t* p) {
  std::memcpy(KeyName.data(), p + 0, KeyName.size());
  KeySize = GetU16(p + 31);
  KeyDescending = GetU8(p + 33);
  KeyCaseInsensitive = GetU8(p + 34);
  KeyUnique = GetU8(p + 35);
  KeyCompression = GetU8(p + 36);
  KeyFieldCount = GetU8(p + 37);
  std::memcpy(KeyFieldDescending.data(), p + 38, KeyFieldDescending.size());
  for (int i = 0; i < MaxKeyFields; ++i) KeyFields[i] = GetU16(p + 54 + 2 * i);
  RootPtr = GetI32(p + 86);
  NextFreePagePtr = GetI32(p + 90);
  std::memcpy(Reserved.data(), p + 94, Reserved.size());
}

void TKeySlot::Encode(std::uint8_t* p) const {
  std::memcpy(p + 0, KeyName.data(), KeyName.size());
  PutU16(p + 31, KeySize);
  PutU8(p + 33, KeyDescending);
  PutU8(p + 34, KeyCaseInsensitive);
  PutU8(p + 35, KeyUnique);
  PutU8(p + 36, KeyCompression);
  PutU8(p + 37, KeyFieldCount);
  std::memcpy(p + 38, KeyFieldDescending.data(), KeyFieldDescending.size());
  for (int i = 0; i < MaxKeyFields; ++i) PutU16(p + 54 + 2 * i, KeyFields[i]);
  PutI32(p + 86, RootPtr);
  PutI32(p + 90, NextFreePagePtr);
  std::memcpy(p + 94, Reserved.data(), Reserved.size());
}

std::string TKeySlot::Name() const { return GetShortStringField(KeyName.data(), KeyNameLength); }

void TKeySlot::SetName(std::string_view name) { PutShortStringField(KeyName.data(), KeyNameLength, name); }

TKeyDefinition TKeySlot::Definition() const {
  TKeyDefinition d;
  FillDefinition(d);
  return d;
}

void TKeySlot::FillDefinition(TKeyDefinition& d) const {
  d.KeyName = Name();
  d.KeySize = KeySize;
  d.KeyDescending = KeyDescending != 0;
  d.KeyCaseInsensitive = KeyCaseInsensitive != 0;
  d.KeyUnique = KeyUnique != 0;
  d.KeyCompression = KeyCompression <= icFull ? static_cast<TIndexCompression>(KeyCompression) : icNone;
  d.KeyFieldCount = KeyFieldCount;
  for (int i = 0; i < MaxKeyFields; ++i) d.KeyFieldDescending[i] = KeyFieldDescending[i] != 0;
  d.KeyFields = KeyFields;
  d.RootPtr = RootPtr;
  d.NextFreePagePtr = NextFreePagePtr;
}

void TKeySlot::Assign(const TKeyDefinition& d) {
  *this = TKeySlot();
  SetName(d.KeyName);
  KeySize = d.KeySize;
  KeyDescending = d.KeyDescending;
  KeyCaseInsensitive = d.KeyCaseInsensitive;
  KeyUnique = d.KeyUnique;
  KeyCompression = d.KeyCompression;
  KeyFieldCount = d.KeyFieldCount;
  for (int i = 0; i < MaxKeyFields; ++i) KeyFieldDescending[i] = d.KeyFieldDescending[i];
  KeyFields = d.KeyFields;
  RootPtr = d.RootPtr;
  NextFreePagePtr = d.NextFreePagePtr;
}

// Index file header (IndexHeaderSize = 4096 bytes at offset 0,
// little-endian, enciphered on disk when the table is encrypted):
//
//   offset width  field
//        0     4  ChangeCount          i32, +1 on every header write
//        4     4  reserved
//        8     1  FormatVersion        always 3
//        9     4  FileSize             i32, offset of the next appended page
//       13     1  KeyCount             u8, number of secondary indexes 0..30
//       14  3960  33 key slots         0 primary, 1..KeyCount secondaries,
//                                      31 "Sys Deleted" (offset 3734), 32 zero
//     3974     4  RecordCount          i32
//     3978     1  NoPrimaryKey         bool
//     3979     1  HeaderModified       stored as it stood; ignored on reading
//     3980   116  reserved
constexpr int SlotsOffset = 14;
static_assert(SlotsOffset + KeySlotCount * KeyDefinitionSize == 3974);
static_assert(3980 + 116 == IndexHeaderSize);

void TIndexHeader::Decode(const std::uint8_t* p) {
  ChangeCount = GetI32(p + 0);
  std::memcpy(Reserved1.data(), p + 4, Reserved1.size());
  FormatVersion = GetU8(p + 8);
  FileSize = GetI32(p + 9);
  KeyCount = GetU8(p + 13);
  for (int i = 0; i < KeySlotCount; ++i) Slots[i].Decode(p + SlotsOffset + i * KeyDefinitionSize);
  RecordCount = GetI32(p + 3974);
  NoPrimaryKey = GetU8(p + 3978);
  HeaderModified = GetU8(p + 3979);
  std::memcpy(Reserved2.data(), p + 3980, Reserved2.size());
}

void TIndexHeader::Encode(std::uint8_t* p) const {
  PutI32(p + 0, ChangeCount);
  std::memcpy(p + 4, Reserved1.data(), Reserved1.size());
  PutU8(p + 8, FormatVersion);
  PutI32(p + 9, FileSize);
  PutU8(p + 13, KeyCount);
  for (int i = 0; i < KeySlotCount; ++i) Slots[i].Encode(p + SlotsOffset + i * KeyDefinitionSize);
  PutI32(p + 3974, RecordCount);
  PutU8(p + 3978, NoPrimaryKey);
  PutU8(p + 3979, HeaderModified);
  std::memcpy(p + 3980, Reserved2.data(), Reserved2.size());
}

}  // namespace Dbindx
