// The four maps between the framework's field types and the engine's data
// types and subtypes (engine/base/fielddef.h numbers them).
//
// FldTypeMap / FldSubTypeMap: for each framework field type, the engine
// data type and subtype a table created or restructured from field
// definitions gets (ftCurrency is a float of the money subtype, ftAutoInc
// an integer of the auto-increment subtype, the BLOB kinds a BLOB of their
// subtype).  DataTypeMap: for engine data types 0..23, the field type a
// field definition gets (types from 24 up have none: ftUnknown; the
// subtypes refine it, see TVellumDataSet::FieldDefsFromFile).
// BlobTypeMap: for BLOB subtypes 22..36, the field type; field definitions
// use it for subtypes 22..28 only.
#pragma once

#include <array>
#include <cstdint>

#include "framework/fielddefs.h"

namespace Dbcomps {

inline constexpr std::size_t FieldTypeCount = static_cast<std::size_t>(Dbfw::ftDataSet) + 1;

// Indexed by Dbfw::TFieldType.
inline constexpr std::array<std::uint8_t, FieldTypeCount> FldTypeMap = {
    0,  // ftUnknown
    1,  // ftString
    5,  // ftSmallint
    6,  // ftInteger
    12,  // ftWord
    4,  // ftBoolean
    7,  // ftFloat
    7,  // ftCurrency
    8,  // ftBCD
    2,  // ftDate
    10,  // ftTime
    11,  // ftDateTime
    9,  // ftBytes
    15,  // ftVarBytes
    6,  // ftAutoInc
    3,  // ftBlob
    3,  // ftMemo
    3,  // ftGraphic
    3,  // ftFmtMemo
    3,  // ftParadoxOle
    3,  // ftDBaseOle
    3,  // ftTypedBinary
    17,  // ftCursor
    1,  // ftFixedChar
    1,  // ftWideString
    18,  // ftLargeint
    20,  // ftADT
    21,  // ftArray
    22,  // ftReference
    23,  // ftDataSet
};

inline constexpr std::array<std::uint8_t, FieldTypeCount> FldSubTypeMap = {
    0, 0, 0, 0, 0, 0, 0,
    21,  // ftCurrency: money
    0, 0, 0, 0, 0, 0,
    29,  // ftAutoInc: auto-increment
    23,  // ftBlob: binary
    22,  // ftMemo: memo
    26,  // ftGraphic: graphic
    24,  // ftFmtMemo: formatted memo
    0, 0,
    28,  // ftTypedBinary: typed binary
    0,
    31,  // ftFixedChar: fixed-length string
    32,  // ftWideString: Unicode string
    0, 0, 0, 0, 0,
};

// Indexed by the engine data type, 0..23.
inline constexpr std::array<Dbfw::TFieldType, 24> DataTypeMap = {
    Dbfw::ftUnknown,  Dbfw::ftString,   Dbfw::ftDate,    Dbfw::ftBlob,     Dbfw::ftBoolean, Dbfw::ftSmallint,
    Dbfw::ftInteger,  Dbfw::ftFloat,    Dbfw::ftBCD,     Dbfw::ftBytes,    Dbfw::ftTime,    Dbfw::ftDateTime,
    Dbfw::ftWord,     Dbfw::ftInteger,  Dbfw::ftUnknown, Dbfw::ftVarBytes, Dbfw::ftUnknown, Dbfw::ftUnknown,
    Dbfw::ftLargeint, Dbfw::ftLargeint, Dbfw::ftADT,     Dbfw::ftArray,    Dbfw::ftReference, Dbfw::ftDataSet,
};

// Indexed by the BLOB subtype minus 22 (subtypes 22..36).
inline constexpr std::uint8_t FirstBlobSubType = 22;
inline constexpr std::array<Dbfw::TFieldType, 15> BlobTypeMap = {
    Dbfw::ftMemo, Dbfw::ftBlob, Dbfw::ftFmtMemo, Dbfw::ftBlob, Dbfw::ftGraphic,
    Dbfw::ftBlob, Dbfw::ftTypedBinary, Dbfw::ftBlob, Dbfw::ftBlob, Dbfw::ftBlob,
    Dbfw::ftBlob, Dbfw::ftMemo, Dbfw::ftBlob, Dbfw::ftBlob, Dbfw::ftBlob,
};

// The field type of an engine type (ftUnknown from 24 up).
constexpr Dbfw::TFieldType FieldTypeOfDataType(std::uint8_t dataType) {
  return dataType < DataTypeMap.size() ? DataTypeMap[dataType] : Dbfw::ftUnknown;
}

}  // namespace Dbcomps
