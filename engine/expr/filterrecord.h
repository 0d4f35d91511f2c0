// The filter expression record and its conversion into a token tree.
//
// A compiled filter travels from the component layer to the engine as one
// contiguous, position-independent byte buffer.  Little-endian throughout;
// every offset is unsigned 16-bit, so a record is at most 65535 bytes.
//
//   offset size  field
//        0    2  version, written as 0 (not read)
//        2    2  total size of the record in bytes
//        4    2  written as 0xFFFF (not read)
//        6    2  offset of the node area from the start of the record (10)
//        8    2  offset of the literal area from the start of the record
//       10    …  node area, then literal area, up to the total size
//
// A node lies at a node offset counted from the start of the node area; the
// root is at node offset 0.  Nodes are written before their operands, so an
// operand offset of 0 means "absent".
//
//   offset in node  size   field
//                0     4   node class (TFilterNodeClass)
//                4     4   operator (TFilterOperator)
//                8   2×n   n unsigned 16-bit operands:
//
//   class      n  operands                                   operator
//   fnUNARY    1  operand node                               foNOT, foISBLANK, foNOTBLANK
//   fnBINARY   2  left node, right node                      foAND, foOR, foEQ..foLE
//   fnCOMPARE  4  case-insensitive flag (0/1), partial       foEQ, foNE
//                 length, field node, constant node
//   fnFIELD    2  field number (informational), literal      foFIELD (not read)
//                 offset of the zero-terminated field name
//   fnCONST    3  data type code, size in bytes, literal     foCONST (not read)
//                 offset of the value in stored form
//   other      0  (only the class is kept)
//
// The literal area holds the field names and constant values at literal
// offsets counted from its start.  Nodes and literals are packed without
// gaps in the order written.
//
// Conversion trusts nothing in the record: a record whose header, node or
// literal references leave the buffer or their area, a node of an unknown
// class, an operator its class does not carry, a missing operand, an
// operand that names a node already used (a cycle or a shared subtree) or a
// tree nested deeper than MaxFilterDepth is refused with engine error VE_INVALIDFILTER
// in the data file's name.  A field name the table does not have raises
// VE_INVALIDFIELDNAME from the field lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/fielddef.h"
#include "engine/expr/filtertoken.h"

namespace Dbexpr {

inline constexpr std::size_t FilterRecordHeaderSize = 10;
inline constexpr std::size_t FilterNodeHeaderSize = 8;
// Deepest nesting of nodes accepted from a record (the root is depth 1).
// Filter texts nest far less; the bound keeps every walk over a converted
// tree well inside the stack.
inline constexpr unsigned MaxFilterDepth = 1024;

// The table side of the conversion: the data file implements it over its
// physical field definitions.
class TFilterFieldLookup {
 public:
  virtual ~TFilterFieldLookup() = default;
  // The physical definition of the field called name, compared without
  // regard to case; raises VE_INVALIDFIELDNAME when the table has no such field.
  virtual Dbbase::TFieldDefinition GetFieldDefinitionByName(std::string_view name) = 0;
  // The data file's name, the file context of 10051.
  virtual std::string GetFilterFileName() const = 0;
};

// Builds the token tree of a filter expression record, starting at node
// offset 0.  record is the caller's whole buffer; the record's own total
// size must fit in it.  Field tokens receive the field number, data type,
// physical size and physical decimals of the table's field of that name (the
// number written in the record is not used); a string constant of size 1
// (the empty string) becomes a blank token without value bytes.
PFilterToken ConvertFilterToTokens(std::span<const std::uint8_t> record, TFilterFieldLookup& fields);

}  // namespace Dbexpr
