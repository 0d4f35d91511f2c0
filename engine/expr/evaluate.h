// Evaluation of expression trees against a record.
//
// EvaluateExpressionToken walks a tree (filtertoken.h) and leaves the value
// of its root in a result token: a copy of the evaluated token's data whose
// value slot holds the computed value, whose DataType describes it and whose
// Blank flag tells whether it is null.  Every result has node class fnCONST
// and no children.  Truth values are 16-bit: true is 0xFFFF, false 0; any
// non-zero value reads as true (TokenIsTrue).
//
// Evaluation order: a binary node evaluates its right operand first; foAND
// stops there when it is false, foOR when it is true, and the result is that
// right result.  A compare node evaluates left, then right.
//
// Comparisons (foEQ .. foLE, in binary and compare nodes).  foEQ: exactly one
// side blank is false, both blank true.  foNE: exactly one side blank is
// true, both blank false.  Otherwise, and always for foGT/foLT/foGE/foLE
// (whose blank sides compare as the zeros in their value slots), the values
// are compared by type:
//   string   - string: CompareStrings under the table's language and sort,
//                       whole strings, case-sensitive (compare nodes use
//                       their partial length and case flag)
//   date     - date: day numbers; date and time: day × 86400000 vs the double
//   boolean  - boolean: as truth values (1 and 0xFFFF are equal)
//   smallint, integer, float, word, longword (unsigned 32-bit) - any of
//              these: numerically;
//              BCD: the number × 10000 against the BCD value as a 4-decimal
//              fixed-point amount
//   BCD      - those numbers and BCD: as 4-decimal fixed-point amounts
//   time     - time: milliseconds
//   datetime - date (× 86400000) and date and time: as doubles
//   any      - a right side of data type 0 (a null constant): equal when the
//              left side is blank
// A pair not listed is not comparable: every comparison of it is false,
// foNE included (when neither side is blank).
//
// Operators of the SQL engine (arithmetic, functions, LIKE, IN, BETWEEN,
// aggregates) are not evaluated: their nodes give false.
//
// Evaluation raises nothing of its own; errors of the field reader pass
// through.  String comparison works on copies, so neither the tree nor the
// record changes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/language.h"
#include "engine/expr/filtertoken.h"

namespace Dbexpr {

// The record side of evaluation: the data file (and the index file's
// filters through it) implements it over a record buffer.
class TRecordFieldReader {
 public:
  virtual ~TRecordFieldReader() = default;
  // Puts the stored value of the field token.FieldNumber names (physical
  // numbering, PhysicalSize bytes, as in the record) into token.Value and
  // sets token.Blank when the field has no value.  On entry the value slot
  // is zero and Blank is false, so a null field only needs Blank set.
  virtual void ReadFieldValue(const std::uint8_t* record, std::size_t recordSize, TFilterToken& token) = 0;
};

// Evaluates the tree under token into result.  fields may be null: field
// tokens then keep the value they hold.  A missing operand evaluates as a
// blank value of data type 0.
void EvaluateExpressionToken(const TFilterToken& token, const std::uint8_t* record, std::size_t recordSize,
                             TRecordFieldReader* fields, TFilterToken& result, Dbbase::TLanguageID language,
                             Dbbase::TSortID sort);

// Whether a record passes the filter tree: the truth of its root's result.
bool EvaluateFilterRecord(const TFilterToken& root, const std::uint8_t* record, std::size_t recordSize,
                          TRecordFieldReader* fields, Dbbase::TLanguageID language, Dbbase::TSortID sort);

// The operator evaluators.  Each writes a boolean into result (DataType 4,
// Size 2, not blank); result may be the same object as an operand.
void EvaluateUnary(TFilterOperator op, const TFilterToken& operand, TFilterToken& result);
void EvaluateBinary(TFilterOperator op, const TFilterToken& left, const TFilterToken& right, TFilterToken& result,
                    Dbbase::TLanguageID language, Dbbase::TSortID sort);
void EvaluateCompare(TFilterOperator op, std::uint8_t partialLength, bool caseInsensitive, TFilterToken& result,
                     const TFilterToken& left, const TFilterToken& right, Dbbase::TLanguageID language,
                     Dbbase::TSortID sort);

// Writes a truth value into a token: 0xFFFF or 0 as a boolean.
void SetTruthValue(TFilterToken& token, bool value);

}  // namespace Dbexpr
