// Index key definitions and the layout of keys.
//
// TKeyDefinition describes one index of a table.  In memory it is a plain
// struct; in the index file header it is stored in a 120-byte slot
// (TKeySlot, indexheader.h, whose source draws the slot's layout).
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

}  // namespace Dbindx
