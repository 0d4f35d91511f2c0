// Field definitions and the engine's data types.
//
// TFieldDefinition describes one field of a table.  In memory it is a plain
// struct; in the data file (and in every buffer that mirrors it) it is a
// 768-byte record read and written only by ReadFieldDefinition and
// WriteFieldDefinition, through the little-endian helpers:
//
//   offset width  field
//        0     2  FieldNumber        u16, 1-based, equals the field's position
//        2    31  FieldName          short string[30]
//       33    51  Description        short string[50]
//       84     1  DataType           1..15 (table below); 0 is invalid
//       85     1  SubType            0 = none (see the st* constants)
//       86     1  Size               declared size for types 1, 9, 15; else 0
//       87     1  Decimals           kept for BCD (8) only
//       88     1  PhysicalSize       bytes of the value in the record
//       89     1  PhysicalDecimals   copy of Decimals
//       90     2  Offset             u16, byte offset of the slot in the record
//       92     1  Required           boolean
//       93     1  Reserved1          not interpreted
//       94    51  MinValue           short string[50], literal of the type
//      145    51  MaxValue           short string[50]
//      196    51  DefaultValue       short string[50]
//      247     1  Calculated         boolean
//      248   256  Expression         short string[255]
//      504     4  CompiledExpression run-time reference; stored as 0
//      508   260  reserved           zero
//
// Data types and the bytes their values take in a record (PhysicalSize):
//   1 string Size+1, 2 date 4, 3 BLOB 4, 4 boolean 2, 5 small integer 2,
//   6 integer 4, 7 float 8, 8 BCD 8, 9 bytes Size, 10 time 4,
//   11 date and time 8, 12 word 2, 13 unsigned 32-bit 4, 14 extended 10,
//   15 variable bytes Size.  Any other code has PhysicalSize 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Dbbase {

inline constexpr std::size_t FieldDefinitionSize = 768;

// Data type codes.
enum : std::uint8_t {
  dtNone = 0,
  dtString = 1,
  dtDate = 2,
  dtBlob = 3,
  dtBoolean = 4,
  dtSmallInt = 5,
  dtInteger = 6,
  dtFloat = 7,
  dtBCD = 8,
  dtBytes = 9,
  dtTime = 10,
  dtDateTime = 11,
  dtWord = 12,
  dtLongWord = 13,
  dtExtended = 14,
  dtVarBytes = 15,
};

// Subtype codes (the data-access layer's field kinds).
enum : std::uint8_t {
  stNone = 0,
  stMoney = 21,        // float: currency
  stMemo = 22,         // BLOB
  stBinary = 23,       // BLOB
  stFormattedMemo = 24,
  stGraphic = 26,
  stTypedBinary = 28,
  stAutoInc = 29,      // integer: auto-increment (the record ID)
  stFixedChar = 31,    // string
  stWideString = 32,   // string
};

// Largest declared Size of a string or bytes field, and the largest
// PhysicalSize any field can have (a string of 250 characters plus its zero).
inline constexpr std::uint8_t MaxFieldSize = 250;
inline constexpr std::size_t MaxPhysicalFieldSize = 251;

struct TFieldDefinition {
  std::uint16_t FieldNumber = 0;
  std::string FieldName;      // at most 30 bytes on disk
  std::string Description;    // at most 50
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  std::uint8_t Size = 0;
  std::uint8_t Decimals = 0;
  std::uint8_t PhysicalSize = 0;
  std::uint8_t PhysicalDecimals = 0;
  std::uint16_t Offset = 0;
  bool Required = false;
  std::uint8_t Reserved1 = 0;
  std::string MinValue;       // at most 50
  std::string MaxValue;       // at most 50
  std::string DefaultValue;   // at most 50
  bool Calculated = false;
  std::string Expression;     // at most 255
  // The parsed expression of a calculated field, owned by the data file.
  // A pointer has no meaning on disk: it is written as 0 and read as null.
  void* CompiledExpression = nullptr;

  bool operator==(const TFieldDefinition&) const = default;
};

// Decodes 768 bytes.  Booleans are true for any non-zero byte;
// CompiledExpression becomes null whatever was stored.
TFieldDefinition ReadFieldDefinition(const std::uint8_t* src);
// Encodes into 768 bytes; texts longer than their field are cut, the
// reserved bytes and the compiled-expression slot are written as zero.
void WriteFieldDefinition(const TFieldDefinition& def, std::uint8_t* dest);

// True for the types whose Size is declared by the user (1, 9, 15).
bool HasDeclaredSize(std::uint8_t dataType);
// Bytes a value of the type takes in a record (0 for unknown codes).  A
// string of Size s takes s + 1; the result is at most 256.
unsigned PhysicalSizeOf(std::uint8_t dataType, std::uint8_t size);
// PhysicalSize := PhysicalSizeOf(DataType, Size) (cut to a byte).
void UpdateFieldSize(TFieldDefinition& def);
// PhysicalDecimals := Decimals.
void UpdateFieldDecimals(TFieldDefinition& def);

}  // namespace Dbbase
