/*
 * Checks the fixed-size binary field definition record. Every member is written at a set offset,
 * with length-prefixed texts. Reading gives back what was written, except the run-time compiled
 * expression. Overlong or damaged texts are cut to their field width, and each data type has a
 * physical size.
 */
#include "engine/base/fielddef.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/base/endian.h"

using namespace Dbbase;

namespace {

// Gives each member a distinct non-zero value so one written at the wrong offset shows up; the
// 255-character expression fills its field completely.
TFieldDefinition SampleDefinition() {
  TFieldDefinition d;
  d.FieldNumber = 3;
  d.FieldName = "Subject";
  d.Description = "The question";
  d.DataType = dtBCD;
  d.SubType = stNone;
  d.Size = 0;
  d.Decimals = 2;
  d.PhysicalSize = 8;
  d.PhysicalDecimals = 2;
  d.Offset = 0x1234;
  d.Required = true;
  d.Reserved1 = 7;
  d.MinValue = "0";
  d.MaxValue = "99,5";
  d.DefaultValue = "1";
  d.Calculated = true;
  d.Expression = std::string(255, 'x');
  return d;
}

}  // namespace

TEST(FieldDefinition, WritesEveryFieldAtItsOffset) {
  // Prefilled with 0xEE so any byte the writer skips stands out from the zero padding it must
  // produce.
  std::vector<std::uint8_t> b(FieldDefinitionSize, 0xEE);
  TFieldDefinition d = SampleDefinition();
  int marker = 0;
  d.CompiledExpression = &marker;  // a run-time pointer never reaches the bytes
  WriteFieldDefinition(d, b.data());

  EXPECT_EQ(b[0], 0x03);
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(b[2], 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[3]), 7), "Subject");
  EXPECT_EQ(b[10], 0);  // rest of the name field is zero
  // Offset 33 starts the description, since the name field is a length byte at 2 plus 30
  // characters at 3..32.
  EXPECT_EQ(b[33], 12);
  EXPECT_EQ(b[34], 'T');
  EXPECT_EQ(b[84], dtBCD);
  EXPECT_EQ(b[85], 0);
  EXPECT_EQ(b[86], 0);
  EXPECT_EQ(b[87], 2);
  EXPECT_EQ(b[88], 8);
  EXPECT_EQ(b[89], 2);
  EXPECT_EQ(b[90], 0x34);
  EXPECT_EQ(b[91], 0x12);
  EXPECT_EQ(b[92], 1);
  EXPECT_EQ(b[93], 7);
  EXPECT_EQ(b[94], 1);
  EXPECT_EQ(b[95], '0');
  EXPECT_EQ(b[145], 4);
  EXPECT_EQ(b[146], '9');
  EXPECT_EQ(b[196], 1);
  EXPECT_EQ(b[197], '1');
  EXPECT_EQ(b[247], 1);
  EXPECT_EQ(b[248], 255);
  EXPECT_EQ(b[249], 'x');
  EXPECT_EQ(b[503], 'x');
  // The four bytes after the expression are written as zero even though CompiledExpression is set,
  // and bytes 508 onward are reserved zeros.
  EXPECT_EQ(GetU32(&b[504]), 0u);
  for (std::size_t i = 508; i < FieldDefinitionSize; ++i) ASSERT_EQ(b[i], 0) << "reserved byte " << i;
}

TEST(FieldDefinition, ReadsBackWhatWasWrittenAndDropsTheCompiledExpression) {
  std::vector<std::uint8_t> b(FieldDefinitionSize);
  TFieldDefinition d = SampleDefinition();
  WriteFieldDefinition(d, b.data());
  EXPECT_EQ(ReadFieldDefinition(b.data()), d);

  // Reading takes no pointer from these four bytes: CompiledExpression comes back null.
  PutU32(&b[504], 0xDEADBEEF);  // whatever a file holds there
  EXPECT_EQ(ReadFieldDefinition(b.data()).CompiledExpression, nullptr);
}

TEST(FieldDefinition, CutsOverlongTextsAndNeverReadsPastAField) {
  std::vector<std::uint8_t> b(FieldDefinitionSize);
  TFieldDefinition d;
  d.FieldName = std::string(40, 'N');
  d.MinValue = std::string(60, '1');
  WriteFieldDefinition(d, b.data());
  // The 40-character name is stored as 30 and the 60-character minimum as 50, each its field's
  // width.
  EXPECT_EQ(b[2], 30);
  EXPECT_EQ(b[33], 0);  // the description starts where the name field ends
  TFieldDefinition r = ReadFieldDefinition(b.data());
  EXPECT_EQ(r.FieldName, std::string(30, 'N'));
  EXPECT_EQ(r.MinValue, std::string(50, '1'));

  // A length byte of 200 is read as 30 characters, so the read stays inside the name field.
  b[2] = 200;  // damaged length byte
  b[92] = 0x80;  // any non-zero boolean byte is true
  r = ReadFieldDefinition(b.data());
  EXPECT_EQ(r.FieldName.size(), 30u);
  EXPECT_TRUE(r.Required);
}

// Strings take one byte more than their declared size, and the bytes types take the declared size.
// Other known types have a fixed size that ignores it (a date given 30 is 4), and codes 0, 16 and
// 200 give 0.
TEST(FieldDefinition, PhysicalSizesOfEveryType) {
  struct Case {
    std::uint8_t type;
    std::uint8_t size;
    unsigned physical;
  } cases[] = {
      {dtString, 100, 101}, {dtString, 250, 251}, {dtDate, 30, 4},   {dtBlob, 0, 4},
      {dtBoolean, 0, 2},    {dtSmallInt, 0, 2},   {dtInteger, 0, 4}, {dtFloat, 0, 8},
      {dtBCD, 0, 8},        {dtBytes, 16, 16},    {dtTime, 0, 4},    {dtDateTime, 0, 8},
      {dtWord, 0, 2},       {dtLongWord, 0, 4},   {dtExtended, 0, 10}, {dtVarBytes, 9, 9},
      {0, 5, 0},            {16, 5, 0},           {200, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PhysicalSizeOf(c.type, c.size), c.physical) << "type " << int(c.type);
    // Only codes 1, 9 and 15 carry a declared size.
    EXPECT_EQ(HasDeclaredSize(c.type), c.type == 1 || c.type == 9 || c.type == 15);
  }
  TFieldDefinition d;
  d.DataType = dtString;
  d.Size = 100;
  d.Decimals = 3;
  // UpdateFieldSize derives PhysicalSize from type and Size (string 100 gives 101);
  // UpdateFieldDecimals gives PhysicalDecimals 3 for Decimals 3.
  UpdateFieldSize(d);
  UpdateFieldDecimals(d);
  EXPECT_EQ(d.PhysicalSize, 101);
  EXPECT_EQ(d.PhysicalDecimals, 3);
}
