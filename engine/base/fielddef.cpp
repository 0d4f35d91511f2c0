/*
 * Converts field definitions between the in-memory struct and their fixed 768-byte on-disk record,
 * and derives the bytes a field's value takes in a record. Reading and writing share the offset
 * table below. A definition written and read back therefore compares equal, except that
 * CompiledExpression comes back null and texts longer than their fields come back cut.
 */
#include "engine/base/fielddef.h"

#include <cstring>

#include "engine/base/endian.h"

namespace Dbbase {

namespace {

// Offsets within the 768-byte record (see the layout in fielddef.h).
enum : std::size_t {
  // Each text offset is the previous one plus a length byte and the text width. Example: FieldName
  // at 2 takes 31 bytes, so Description starts at 33.
  kFieldNumber = 0,
  kFieldName = 2,
  kDescription = 33,
  kDataType = 84,
  kSubType = 85,
  kSize = 86,
  kDecimals = 87,
  kPhysicalSize = 88,
  kPhysicalDecimals = 89,
  kOffset = 90,
  kRequired = 92,
  kReserved1 = 93,
  kMinValue = 94,
  kMaxValue = 145,
  kDefaultValue = 196,
  kCalculated = 247,
  kExpression = 248,
  kCompiledExpression = 504,
  kReserved = 508,
};

// Guards the table: the last region must end exactly at the record size, so a shifted offset fails
// to compile.
static_assert(kReserved + 260 == FieldDefinitionSize);

}  // namespace

TFieldDefinition ReadFieldDefinition(const std::uint8_t* src) {
  TFieldDefinition d;
  d.FieldNumber = GetU16(src + kFieldNumber);
  d.FieldName = GetShortStringField(src + kFieldName, 30);
  d.Description = GetShortStringField(src + kDescription, 50);
  d.DataType = GetU8(src + kDataType);
  d.SubType = GetU8(src + kSubType);
  d.Size = GetU8(src + kSize);
  d.Decimals = GetU8(src + kDecimals);
  d.PhysicalSize = GetU8(src + kPhysicalSize);
  d.PhysicalDecimals = GetU8(src + kPhysicalDecimals);
  d.Offset = GetU16(src + kOffset);
  d.Required = GetU8(src + kRequired) != 0;
  d.Reserved1 = GetU8(src + kReserved1);
  d.MinValue = GetShortStringField(src + kMinValue, 50);
  d.MaxValue = GetShortStringField(src + kMaxValue, 50);
  d.DefaultValue = GetShortStringField(src + kDefaultValue, 50);
  d.Calculated = GetU8(src + kCalculated) != 0;
  d.Expression = GetShortStringField(src + kExpression, 255);
  d.CompiledExpression = nullptr;
  return d;
}

void WriteFieldDefinition(const TFieldDefinition& d, std::uint8_t* dest) {
  // Zeroing the whole record first leaves the 260 reserved bytes and every unused text byte zero,
  // so the output never depends on what the buffer held before.
  std::memset(dest, 0, FieldDefinitionSize);
  PutU16(dest + kFieldNumber, d.FieldNumber);
  PutShortStringField(dest + kFieldName, 30, d.FieldName);
  PutShortStringField(dest + kDescription, 50, d.Description);
  PutU8(dest + kDataType, d.DataType);
  PutU8(dest + kSubType, d.SubType);
  PutU8(dest + kSize, d.Size);
  PutU8(dest + kDecimals, d.Decimals);
  PutU8(dest + kPhysicalSize, d.PhysicalSize);
  PutU8(dest + kPhysicalDecimals, d.PhysicalDecimals);
  PutU16(dest + kOffset, d.Offset);
  PutU8(dest + kRequired, d.Required ? 1 : 0);
  PutU8(dest + kReserved1, d.Reserved1);
  PutShortStringField(dest + kMinValue, 50, d.MinValue);
  PutShortStringField(dest + kMaxValue, 50, d.MaxValue);
  PutShortStringField(dest + kDefaultValue, 50, d.DefaultValue);
  PutU8(dest + kCalculated, d.Calculated ? 1 : 0);
  PutShortStringField(dest + kExpression, 255, d.Expression);
  PutU32(dest + kCompiledExpression, 0);
}

bool HasDeclaredSize(std::uint8_t dataType) {
  return dataType == dtString || dataType == dtBytes || dataType == dtVarBytes;
}

unsigned PhysicalSizeOf(std::uint8_t dataType, std::uint8_t size) {
  switch (dataType) {
    // A string takes one byte beyond its declared Size for its terminating zero: Size 250 gives
    // 251, which is MaxPhysicalFieldSize.
    case dtString: return size + 1u;
    case dtBytes:
    case dtVarBytes: return size;
    case dtDate:
    case dtBlob:
    case dtInteger:
    case dtTime:
    case dtLongWord: return 4;
    case dtBoolean:
    case dtSmallInt:
    case dtWord: return 2;
    case dtFloat:
    case dtBCD:
    case dtDateTime: return 8;
    case dtExtended: return 10;
    // dtNone and codes above 15 take no bytes.
    default: return 0;
  }
}

void UpdateFieldSize(TFieldDefinition& def) {
  def.PhysicalSize = static_cast<std::uint8_t>(PhysicalSizeOf(def.DataType, def.Size));
}

void UpdateFieldDecimals(TFieldDefinition& def) { def.PhysicalDecimals = def.Decimals; }

}  // namespace Dbbase
