// The header of an index file decoded into named fields.
//
// Contract:
//  - TIndexHeader is the first IndexHeaderSize bytes of the file; TKeySlot
//    is one of its 33 key definition slots.  Decode and Encode are the only
//    code that knows their byte offsets (drawn beside them in
//    indexheader.cpp) and go through the little-endian helpers.
//  - Every byte is kept as stored: flags and codes in their stored width,
//    names as their stored short strings, the reserved areas verbatim.  So
//    Encode(Decode(image)) gives back image byte for byte, and a header
//    written back by this program keeps whatever another writer left in
//    bytes this program does not interpret.
//  - TKeySlot::Definition and TKeySlot::Assign convert to and from the
//    in-memory TKeyDefinition; Assign writes a canonical slot (reserved
//    bytes zero, the name cut at KeyNameLength bytes).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/index/keydef.h"

namespace Dbindx {

inline constexpr int IndexHeaderSize = 4096;
inline constexpr int KeyDefinitionSize = 120;
inline constexpr std::uint8_t IndexFormatVersion = 3;

struct TKeySlot {
  std::array<std::uint8_t, KeyNameLength + 1> KeyName{};  // short string as stored
  std::uint16_t KeySize = 0;
  std::uint8_t KeyDescending = 0;
  std::uint8_t KeyCaseInsensitive = 0;
  std::uint8_t KeyUnique = 0;
  std::uint8_t KeyCompression = 0;
  std::uint8_t KeyFieldCount = 0;
  std::array<std::uint8_t, MaxKeyFields> KeyFieldDescending{};
  std::array<std::uint16_t, MaxKeyFields> KeyFields{};
  std::int32_t RootPtr = 0;
  std::int32_t NextFreePagePtr = 0;
  std::array<std::uint8_t, 26> Reserved{};

  void Decode(const std::uint8_t* slot);  // KeyDefinitionSize bytes
  void Encode(std::uint8_t* slot) const;  // KeyDefinitionSize bytes

  std::string Name() const;
  void SetName(std::string_view name);  // cut at KeyNameLength bytes
  // A compression code above icFull reads as icNone.
  TKeyDefinition Definition() const;
  // The same, into an existing definition.
  void FillDefinition(TKeyDefinition& d) const;
  void Assign(const TKeyDefinition& definition);

  bool operator==(const TKeySlot&) const = default;
};

struct TIndexHeader {
  std::int32_t ChangeCount = 0;
  std::array<std::uint8_t, 4> Reserved1{};
  std::uint8_t FormatVersion = 0;
  std::int32_t FileSize = 0;
  std::uint8_t KeyCount = 0;
  // 0 the primary index, 1..KeyCount the secondary ones, InternalKeyIndex
  // "Sys Deleted"; the last slot is unused.
  std::array<TKeySlot, KeySlotCount> Slots{};
  std::int32_t RecordCount = 0;
  std::uint8_t NoPrimaryKey = 0;
  std::uint8_t HeaderModified = 0;
  std::array<std::uint8_t, 116> Reserved2{};

  void Decode(const std::uint8_t* image);  // IndexHeaderSize bytes
  void Encode(std::uint8_t* image) const;  // IndexHeaderSize bytes

  bool operator==(const TIndexHeader&) const = default;
};

}  // namespace Dbindx
