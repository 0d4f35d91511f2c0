/*
 * Decides how far an index can answer each condition of an expression tree and records that level
 * in every token visited. GetOptimizeLevel wraps each visit: it saves the index's current index,
 * lets Examine dispatch on the node class, and restores the index afterwards, so sibling operands
 * start from the same current index. Examine recurses through GetOptimizeLevel for NOT, AND and
 * OR. It hands field-versus-constant conditions to FieldConditionLevel, which selects a matching
 * index and lets CountTest apply the estimate.
 */
#include "engine/expr/optimize.h"

#include <utility>

#include "engine/base/cleanup.h"

namespace Dbexpr {

namespace {

bool IsFieldToken(const TFilterToken* t) { return t && t->NodeClass == fnFIELD; }
bool IsConstToken(const TFilterToken* t) { return t && t->NodeClass == fnCONST; }

// The field of a field or UPPER(field) operand.
const TFilterToken* IndexableField(const TFilterToken* t) {
  if (IsFieldToken(t)) return t;
  if (IsUpperField(t)) return t->Left.get();
  return nullptr;
}

// The level of an indexed condition once an index on its field is current.
TOptimizeLevel CountTest(TOptimizationIndex& index, TFilterOperator parentOperator, bool estimate,
                         TFilterOperator op, const TFilterToken& field, const TFilterToken* constant,
                         std::uint8_t partialLength) {
  // Without the estimate flag, or at the root, any condition for which an index was found counts
  // as full.
  if (!estimate || parentOperator == foNOTDEFINED) return olFull;
  const std::uint64_t count = index.GetOptimizationCount(op, field, constant, partialLength);
  // The product is taken in 64 bits. With 1000 records the limit is 900: 900 matching keys stay
  // olFull, and 901 give olNone.
  const std::uint64_t limit = static_cast<std::uint64_t>(index.GetRecordCount()) * 9 / 10;
  return count > limit ? olNone : olFull;
}

TOptimizeLevel FieldConditionLevel(TOptimizationIndex& index, TFilterOperator parentOperator, bool estimate,
                                   const TFilterToken& token, bool caseInsensitive, std::uint8_t partialLength) {
  const TFilterToken* field = IndexableField(token.Left.get());
  const TFilterToken* constant = token.Right.get();
  // Only the form field-or-UPPER(field) op constant qualifies; a constant on the left gives
  // olNone.
  if (!field || !IsConstToken(constant)) return olNone;
  const bool upper = IsUpperField(token.Left.get());
  if (!index.ChangeToIndexForField(field->FieldNumber, false, upper || caseInsensitive)) return olNone;
  return CountTest(index, parentOperator, estimate, token.Operator, *field, constant, partialLength);
}

TOptimizeLevel Examine(TOptimizationIndex& index, TFilterOperator parentOperator, TFilterToken& token,
                       bool estimate) {
  const TFilterOperator op = token.Operator;
  switch (token.NodeClass) {
    case fnUNARY:
      if (op == foISBLANK || op == foNOTBLANK) {
        const TFilterToken* field = token.Left.get();
        if (!IsFieldToken(field)) return olNone;
        // Any index on the field is accepted, whatever its case rule.
        if (!index.ChangeToIndexForField(field->FieldNumber, true, false)) return olNone;
        return CountTest(index, parentOperator, estimate, op, *field, nullptr, 0);
      }
      // NOT takes its operand's level unchanged and becomes the operand's parent operator for the
      // count test.
      if (op == foNOT && token.Left) return GetOptimizeLevel(index, op, *token.Left, estimate);
      return olNone;

    case fnCOMPARE:
      if (!IsComparisonOperator(op)) return olNone;
      return FieldConditionLevel(index, parentOperator, estimate, token, token.CaseInsensitive,
                                 token.PartialLength);

    case fnBINARY:
    case fnEXTBINARY:
      if (op == foAND) {
        if (!token.Left || !token.Right) return olNone;
        const TOptimizeLevel l = GetOptimizeLevel(index, foAND, *token.Left, estimate);
        const TOptimizeLevel r = GetOptimizeLevel(index, foAND, *token.Right, estimate);
        if (l == olFull && r == olFull) return olFull;
        // This is reached with l full or partial and r partial or none.
        if (l != olNone && r != olFull) return olPartial;
        // Here l is none, or l is partial and r is full; for example, l none and r full swaps the
        // operands and gives partial.
        if (r != olNone) {
          // The right side is the better one: it becomes the first.
          std::swap(token.Left, token.Right);
          return olPartial;
        }
        return olNone;
      }
      if (op == foOR) {
        if (!token.Left || !token.Right) return olNone;
        const TOptimizeLevel l = GetOptimizeLevel(index, foOR, *token.Left, estimate);
        const TOptimizeLevel r = GetOptimizeLevel(index, foOR, *token.Right, estimate);
        // A partial side makes the whole OR none.
        return l == olFull && r == olFull ? olFull : olNone;
      }
      if (IsComparisonOperator(op) || op == foIN || op == foNOTIN || op == foBETWEEN || op == foNOTBETWEEN)
        return FieldConditionLevel(index, parentOperator, estimate, token, false, 0);
      return olNone;

    default:
      return olNone;
  }
}

}  // namespace

bool IsUpperField(const TFilterToken* token) {
  return token && token->NodeClass == fnFUNC && token->Operator == foUPPER && IsFieldToken(token->Left.get());
}

TOptimizeLevel GetOptimizeLevel(TOptimizationIndex& index, TFilterOperator parentOperator, TFilterToken& token,
                                bool estimate) {
  // The level is preset so that a token whose examination raises keeps olNone.
  token.OptimizeLevel = olNone;
  const std::int32_t saved = index.SaveCurrentIndex();
  TOptimizeLevel level;
  try {
    level = Examine(index, parentOperator, token, estimate);
  } catch (...) {
    // The current index is restored before the exception is rethrown.
    Dbbase::KeepingError([&] { index.RestoreCurrentIndex(saved); });
    throw;
  }
  index.RestoreCurrentIndex(saved);
  token.OptimizeLevel = level;
  return level;
}

}  // namespace Dbexpr
