// Index key definitions and the index file header layout.
//
// TKeyDefinition describes one index of a table.  In memory it is a plain
// struct; in the index file header it is a 120-byte slot read and written
// only by ReadKeyDefinition and WriteKeyDefinition:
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
//       94    26  reserved             zero
//
// Index file header (4096 bytes at offset 0):
//
//   offset width  field
//        0     4  ChangeCount          i32, +1 on every header write
//        4     4  reserved
//        8     1  FormatVersion        always 3
//        9     4  FileSize             i32, offset of the next appended page
//       13     1  KeyCount             u8, number of secondary indexes 0..30
//       14  3960  33 key slots         0 primary, 1..KeyCount secondaries,
//                                      31 "Sys Deleted" (offset 3734), 32 zero
//     3974     4  record count         i32
//     3978     1  NoPrimaryKey         bool
//     3979     1  HeaderModified       stored as it stood; ignored on reading
//     3980   116  reserved
//
// Keys.  A key of an index over fields F1..Fn is, per field, one indicator
// byte (1 = value present, 0 = null) and PhysicalSize bytes of the value in
// key form; a non-unique secondary index appends the record ID as 4 bytes
// (big-endian, sign bit inverted).  The internal index's 5-byte key is the
// record's state byte followed by the record ID in that form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Dbindx {

enum TIndexCompression : std::uint8_t {
  icNone = 0,
  icDuplicateByte = 1,
  icTrailingByte = 2,
  icFull = 3,
};

inline constexpr int MaxKeyFields = 16;
inline constexpr int MaxSecondaryKeys = 30;
inline constexpr std::uint8_t PrimaryKeyIndex = 0;
inline constexpr std::uint8_t InternalKeyIndex = 31;  // "Sys Deleted"
inline constexpr std::uint8_t NoKeyIndex = 255;       // physical order
inline constexpr int KeySlotCount = 33;
inline constexpr int KeyNameLength = 30;
// Largest sum of (PhysicalSize + 1) over a key's fields, and the largest key.
inline constexpr int MaxKeyFieldBytes = 1036;
inline constexpr int MaxKeySize = MaxKeyFieldBytes + 4;
inline constexpr char InternalKeyName[] = "Sys Deleted";
// The primary index has no name; error messages call it this.
inline constexpr char PrimaryKeyErrorName[] = "Primary";
inline constexpr std::uint16_t InternalKeySize = 5;

// Header and slot geometry.
inline constexpr int IndexHeaderSize = 4096;
inline constexpr int KeyDefinitionSize = 120;
inline constexpr std::uint8_t IndexFormatVersion = 3;
namespace hdr {
inline constexpr int ChangeCount = 0;
inline constexpr int FormatVersion = 8;
inline constexpr int FileSize = 9;
inline constexpr int KeyCount = 13;
inline constexpr int Slots = 14;
inline constexpr int RecordCount = 3974;
inline constexpr int NoPrimaryKey = 3978;
inline constexpr int HeaderModified = 3979;
}  // namespace hdr
namespace kd {
inline constexpr int KeyName = 0;
inline constexpr int KeySize = 31;
inline constexpr int KeyDescending = 33;
inline constexpr int KeyCaseInsensitive = 34;
inline constexpr int KeyUnique = 35;
inline constexpr int KeyCompression = 36;
inline constexpr int KeyFieldCount = 37;
inline constexpr int KeyFieldDescending = 38;
inline constexpr int KeyFields = 54;
inline constexpr int RootPtr = 86;
inline constexpr int NextFreePagePtr = 90;
}  // namespace kd
constexpr int KeySlotOffset(int slot) { return hdr::Slots + slot * KeyDefinitionSize; }

struct TKeyDefinition {
  std::string KeyName;  // at most 30 bytes on disk
  std::uint16_t KeySize = 0;
  bool KeyDescending = false;
  bool KeyCaseInsensitive = false;
  bool KeyUnique = false;
  TIndexCompression KeyCompression = icNone;
  std::uint8_t KeyFieldCount = 0;
  std::array<bool, MaxKeyFields> KeyFieldDescending{};
  std::array<std::uint16_t, MaxKeyFields> KeyFields{};
  std::int32_t RootPtr = 0;
  std::int32_t NextFreePagePtr = 0;

  bool operator==(const TKeyDefinition&) const = default;
};

// Decode / encode one 120-byte slot.  Writing zeroes the reserved bytes and
// cuts the name at 30 bytes.  A compression code above 3 reads as icNone.
TKeyDefinition ReadKeyDefinition(const std::uint8_t* slot);
void WriteKeyDefinition(std::uint8_t* slot, const TKeyDefinition& definition);

}  // namespace Dbindx
