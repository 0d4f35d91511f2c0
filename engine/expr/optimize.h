// Index optimisation of expression trees.
//
// GetOptimizeLevel decides, once per tree, which conditions an index can
// answer, and stores a TOptimizeLevel in every token it visits:
//   olFull     the condition can be answered entirely from an index
//   olPartial  part of it can (foAND with one indexed side)
//   olNone     it must be evaluated record by record
//
// Rules (each token starts at olNone):
//   foISBLANK / foNOTBLANK of a field       index on the field, any case
//   foEQ..foLE (binary), foIN, foNOTIN,     left a field or UPPER(field),
//   foBETWEEN, foNOTBETWEEN                 right a constant: index on the
//                                           field, case-insensitive exactly
//                                           when the left side is UPPER
//   compare node                            as above, case-insensitive when
//                                           UPPER or the node's own flag;
//                                           counted with its partial length
//   foNOT                                   the operand's level (parent foNOT)
//   foAND                                   both full: full; one side full or
//                                           partial: partial, and the operands
//                                           are swapped when the right side is
//                                           the better one; else none
//   foOR                                    both full: full; else none
//   everything else (foMINUS and foPLUS     none
//   included: such filters are evaluated
//   record by record)
// An indexed condition is olFull unless the count test applies: with the
// estimate flag set and a parent operator, a condition that selects more
// than 0.9 × the record count (truncated) keys is olNone.
//
// The index file's current index is saved on entry and restored before
// every return, also when an index call raises.
#pragma once

#include <cstdint>

#include "engine/expr/filtertoken.h"

namespace Dbexpr {

// The index side of optimisation: the index file implements it.
class TOptimizationIndex {
 public:
  virtual ~TOptimizationIndex() = default;
  // The current index, in a form RestoreCurrentIndex takes back.
  virtual std::int32_t SaveCurrentIndex() = 0;
  virtual void RestoreCurrentIndex(std::int32_t saved) = 0;
  // Makes current the first index, in slot order, whose first key field is
  // fieldNumber and that suits the case rule (anyCase, or not a text field,
  // or the index's case-insensitivity equals caseInsensitive); false when no
  // index qualifies.
  virtual bool ChangeToIndexForField(std::uint16_t fieldNumber, bool anyCase, bool caseInsensitive) = 0;
  // The number of keys of the current index that satisfy "field op
  // constant" (constant null for foISBLANK and foNOTBLANK), comparing
  // partialLength leading characters when it is not 0.
  virtual std::uint32_t GetOptimizationCount(TFilterOperator op, const TFilterToken& field,
                                             const TFilterToken* constant, std::uint8_t partialLength) = 0;
  // The table's record count.
  virtual std::uint32_t GetRecordCount() = 0;
};

// The level of token under parentOperator (foNOTDEFINED at the root), also
// stored in token.OptimizeLevel and, recursively, in the tokens examined
// below it.  May swap the operands of foAND nodes.
TOptimizeLevel GetOptimizeLevel(TOptimizationIndex& index, TFilterOperator parentOperator, TFilterToken& token,
                                bool estimate);

// True for a function node foUPPER whose operand is a field token.
bool IsUpperField(const TFilterToken* token);

}  // namespace Dbexpr
