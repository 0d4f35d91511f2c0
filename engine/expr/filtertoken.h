// Expression tokens: the nodes of a filter's expression tree.
//
// A TFilterToken is one node.  Operator nodes (unary, binary, compare,
// function) carry their operator and own their operands through Left and
// Right; field tokens name a field of the table; constant tokens hold a value
// in the engine's stored form.  During evaluation every token's value slot
// also carries results (see evaluate.h), and optimisation stores each token's
// TOptimizeLevel in it (see optimize.h).
//
// Ownership: a token owns its two children, so releasing the root (the
// PFilterToken holding it) frees the whole tree, children first.  Freeing
// does not recurse, so it is safe for trees of any depth.  Tokens come
// zero-filled from the engine allocator; running out of memory raises 11016.
//
// The numeric values of the enumerations below are part of the filter
// expression record (filterrecord.h) and must not change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/alloc.h"

namespace Dbexpr {

// Node class; 32-bit in filter records.
enum TFilterNodeClass : std::uint32_t {
  fnNULL = 0,
  fnUNARY = 1,
  fnBINARY = 2,
  fnCOMPARE = 3,
  fnFIELD = 4,
  fnCONST = 5,
  fnTUPLE = 6,
  fnCONTINUE = 7,
  fnUDF = 8,
  fnLIST = 9,
  fnFUNC = 10,
  fnLISTELEM = 11,
  fnEXTBINARY = 12,
};
inline constexpr std::uint32_t FilterNodeClassCount = 13;

// Operator; 32-bit in filter records.
enum TFilterOperator : std::uint32_t {
  foNOTDEFINED = 0,
  foISBLANK,
  foNOTBLANK,
  foEQ,
  foNE,
  foGT,
  foLT,
  foGE,
  foLE,
  foNOT,
  foAND,
  foOR,
  foTUPLE,
  foFIELD,
  foCONST,
  foMINUS,
  foPLUS,
  foADD,
  foSUB,
  foMUL,
  foDIV,
  foMOD,
  foREM,
  foSUM,
  foCOUNT,
  foMIN,
  foMAX,
  foAVG,
  foCONT,
  foUDF,
  foCONTINUE,
  foLIKE,
  foIN,
  foLIST,
  foUPPER,
  foLOWER,
  foFUNC,
  foLISTELEM,
  foASSIGN,
  foBETWEEN,
  foNOTBETWEEN,
  foNOTLIKE,
  foNOTIN,
  foSUBSTRING,
  foTRIMLEADING,
  foTRIMTRAILING,
  foTRIMBOTH,
  foCAST,
  foEXTRACTYEAR,
  foEXTRACTMONTH,
  foEXTRACTDAY,
};
inline constexpr std::uint32_t FilterOperatorCount = 51;

// How far a condition can be answered from an index.
enum TOptimizeLevel : std::uint8_t {
  olFull = 0,
  olPartial = 1,
  olNone = 2,
};

// Bytes of a token's value slot.
inline constexpr std::size_t FilterValueSize = 255;

// True for the six comparison operators foEQ to foLE.
constexpr bool IsComparisonOperator(TFilterOperator op) { return op >= foEQ && op <= foLE; }

// The data of a token without its children.  Kept apart from TFilterToken
// so that evaluation can copy a token's data into a result in one
// assignment without touching either tree.
struct TFilterTokenData : Dbbase::TEngineObject {
  TFilterTokenData() = default;
  TFilterTokenData(const TFilterTokenData&) = default;
  TFilterTokenData& operator=(const TFilterTokenData&) = default;

  std::string Text;                       // display text (SQL parser only); short string
  TFilterNodeClass NodeClass = fnNULL;
  TFilterOperator Operator = foNOTDEFINED;
  TOptimizeLevel OptimizeLevel = olFull;  // set by GetOptimizeLevel
  std::string FieldName;                  // fnFIELD: the field's name; short string
  std::uint16_t FieldNumber = 0;          // fnFIELD: physical field number (1-based)
  std::string TableName;                  // SQL only: table qualifier; short string
  std::array<std::uint8_t, FilterValueSize> Value{};  // constant / evaluated value, stored form
  bool Blank = false;                     // the value is null
  bool Literal = false;                   // SQL only: written as a quoted literal
  std::uint8_t PartialLength = 0;         // fnCOMPARE: leading characters compared; 0 = all
  bool CaseInsensitive = false;           // fnCOMPARE: compare without regard to case
  std::uint8_t DataType = 0;              // data type code of the value
  std::uint8_t SubType = 0;
  std::uint8_t Size = 0;                  // bytes of the value
  std::uint8_t Decimals = 0;              // BCD decimals
  bool Converted = false;                 // SQL only: a constant turned into a field reference
  std::uint8_t FormerDataType = 0;
  std::uint8_t FormerSubType = 0;
  std::uint8_t FormerSize = 0;
  std::uint8_t FormerDecimals = 0;
};

struct TFilterToken;
using PFilterToken = std::unique_ptr<TFilterToken>;

struct TFilterToken : TFilterTokenData {
  TFilterToken() = default;
  TFilterToken(const TFilterToken&) = delete;
  TFilterToken& operator=(const TFilterToken&) = delete;
  ~TFilterToken() override;  // frees the subtree without recursion

  PFilterToken Left;   // first operand; the only one of unary nodes and functions
  PFilterToken Right;  // second operand
};

// A new zero-filled token (VE_OSENOMEM when memory runs out).
PFilterToken NewFilterToken();

// A deep copy of the tree under root; null for null.
PFilterToken CopyExpressionTokens(const TFilterToken* root);

// Frees the tree under root, children first, and leaves root null.
void FreeExpressionTokens(PFilterToken& root);

// The first field token of the tree: a field token is its own answer; unary
// and function nodes search their operand; binary and compare nodes search
// the left operand, then the right one; every other class gives null.
TFilterToken* GetFieldToken(TFilterToken* root);
const TFilterToken* GetFieldToken(const TFilterToken* root);

// The truth value of a token's value: its first 16 bits are not zero.
bool TokenIsTrue(const TFilterToken& token);

}  // namespace Dbexpr
