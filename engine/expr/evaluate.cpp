/*
 * Evaluates a compiled filter tree against one record and reduces it to a single result token.
 * EvaluateExpressionToken recurses over the tree: field tokens pull their stored value through the
 * TRecordFieldReader, constants keep their own value, and operator nodes evaluate their children
 * into local tokens before one of the Evaluate* functions writes a boolean. CompareValues holds
 * the type rules that decide which pairs are ordered, and BlankRule overrides them for foEQ/foNE
 * when a side is null. EvaluateFilterRecord is the entry point used per record; nothing here keeps
 * state between calls.
 */
#include "engine/expr/evaluate.h"

#include <cstring>
#include <optional>

#include "engine/base/endian.h"
#include "engine/base/fielddef.h"
#include "engine/base/valueconv.h"

namespace Dbexpr {

namespace {

using namespace Dbbase;

// Brings a day number onto the scale of a date-and-time double, e.g. day 3 becomes 259200000 ms.
constexpr double MillisecondsPerDay = 86400000.0;

const std::uint8_t* V(const TFilterToken& t) { return t.Value.data(); }

template <typename T>
int Order(T a, T b) {
  // Uses only operator<, so the same template orders ints, doubles, long doubles and bools, giving
  // -1, 0 or 1.
  return a < b ? -1 : (b < a ? 1 : 0);
}

bool IsPlainNumber(std::uint8_t type) {
  // The types whose values PlainNumber can read; BCD is excluded because it needs the fixed-point
  // path.
  return type == dtSmallInt || type == dtInteger || type == dtFloat || type == dtWord || type == dtLongWord;
}

// Reads the value at the width its type stores; only called after IsPlainNumber, so the default
// branch is the 8-byte double of dtFloat.
double PlainNumber(const TFilterToken& t) {
  switch (t.DataType) {
    case dtSmallInt: return GetI16(V(t));
    case dtInteger: return GetI32(V(t));
    case dtWord: return GetU16(V(t));
    case dtLongWord: return GetU32(V(t));
    default: return GetF64(V(t));
  }
}

// A BCD value as a count of ten-thousandths (the 4-decimal fixed-point
// amount); a value too large for that range is compared through its double,
// scaled alike, rather than given up.
long double BcdAmount(const TFilterToken& t) {
  // The stored BCD is a 64-bit scaled decimal in the token's value slot.
  const std::int64_t scaled = GetI64(V(t));
  TCurrency amount = 0;
  if (TryCompToCurr(scaled, amount)) return static_cast<long double>(amount);
  // The fallback multiplies by 10000 so both paths stay on the same ten-thousandths scale as the
  // plain numbers it is compared against.
  return static_cast<long double>(CompToFloat(scaled)) * 10000.0L;
}

// A string value: the bytes of the value slot up to its first zero, in a
// zero-padded buffer one byte longer than the slot, so that every read of
// the comparison stays inside it whatever the slot held.
struct TStringBuffer {
  explicit TStringBuffer(const TFilterToken& t) {
    // Copies the whole slot rather than a string length, so a slot with no zero byte still stops
    // at the terminator written next.
    std::memcpy(bytes, V(t), FilterValueSize);
    bytes[FilterValueSize] = 0;
  }
  char bytes[FilterValueSize + 1];
};

int CompareStringValues(const TFilterToken& l, const TFilterToken& r, std::uint8_t partialLength,
                        bool caseInsensitive, TLanguageID language, TSortID sort) {
  // Both sides are copied, so the tokens' own value slots are never touched by CompareStrings.
  TStringBuffer a(l), b(r);
  // partialLength 0 and case-sensitive are passed by binary nodes; compare nodes pass their own
  // settings.
  return CompareStrings(language, sort, a.bytes, b.bytes, partialLength, caseInsensitive);
}

// The order of two values by the type rules, or nothing when the pair is
// not comparable.
std::optional<int> CompareValues(const TFilterToken& l, const TFilterToken& r, TLanguageID language,
                                 TSortID sort) {
  // A right side of dtNone is a null constant; it equals only a blank left side, otherwise the
  // pair is not comparable.
  if (r.DataType == dtNone) {
    if (l.Blank) return 0;
    return std::nullopt;
  }
  switch (l.DataType) {
    case dtString:
      if (r.DataType == dtString) return CompareStringValues(l, r, 0, false, language, sort);
      break;
    case dtDate:
      if (r.DataType == dtDate) return Order(GetI32(V(l)), GetI32(V(r)));
      if (r.DataType == dtDateTime) return Order(GetI32(V(l)) * MillisecondsPerDay, GetF64(V(r)));
      break;
    case dtBoolean:
      // Each side is reduced to a bool first, so a stored 1 and a truth value 0xFFFF compare as
      // equal.
      if (r.DataType == dtBoolean) return Order(GetU16(V(l)) != 0, GetU16(V(r)) != 0);
      break;
    case dtSmallInt:
    case dtInteger:
    case dtFloat:
    case dtWord:
    case dtLongWord:
      if (IsPlainNumber(r.DataType)) return Order(PlainNumber(l), PlainNumber(r));
      // Widened to long double before the × 10000 so that, e.g., integer 2 becomes 20000 and
      // equals a BCD amount of 2.0000.
      if (r.DataType == dtBCD) return Order(static_cast<long double>(PlainNumber(l)) * 10000.0L, BcdAmount(r));
      break;
    case dtBCD:
      if (r.DataType == dtBCD) return Order(BcdAmount(l), BcdAmount(r));
      if (IsPlainNumber(r.DataType)) return Order(BcdAmount(l), static_cast<long double>(PlainNumber(r)) * 10000.0L);
      break;
    case dtTime:
      if (r.DataType == dtTime) return Order(GetI32(V(l)), GetI32(V(r)));
      break;
    case dtDateTime:
      if (r.DataType == dtDateTime) return Order(GetF64(V(l)), GetF64(V(r)));
      if (r.DataType == dtDate) return Order(GetF64(V(l)), GetI32(V(r)) * MillisecondsPerDay);
      break;
    default:
      break;
  }
  // Every pair not returned above, such as string against date, lands here as not comparable.
  return std::nullopt;
}

// The truth of a comparison operator for an order.  A pair the type rules
// do not compare satisfies no operator, foNE included.
bool OrderSatisfies(TFilterOperator op, std::optional<int> order) {
  // A not-comparable pair makes every operator false, so foNE does not turn true just because the
  // types differ.
  if (!order) return false;
  switch (op) {
    case foEQ: return *order == 0;
    case foNE: return *order != 0;
    case foGT: return *order > 0;
    case foLT: return *order < 0;
    case foGE: return *order >= 0;
    case foLE: return *order <= 0;
    default: return false;
  }
}

// The blank rules of foEQ and foNE; nothing when they do not decide.
std::optional<bool> BlankRule(TFilterOperator op, const TFilterToken& l, const TFilterToken& r) {
  // Only equality and inequality have blank rules; ordering operators compare the zeros held in
  // blank slots.
  if (op != foEQ && op != foNE) return std::nullopt;
  if (!l.Blank && !r.Blank) return std::nullopt;
  const bool equal = l.Blank && r.Blank;
  // For example foNE with only the left side blank gives true; both blank gives false.
  return op == foEQ ? equal : !equal;
}

// The result token of a node with no children: blank, data type 0.
void SetMissing(TFilterToken& result) {
  // Zero-filled and blank, so a missing operand reads as false and as null to the blank rules.
  result.Value.fill(0);
  result.Blank = true;
  result.DataType = dtNone;
  result.Size = 0;
  result.NodeClass = fnCONST;
}

void FinishResult(TFilterToken& result) {
  result.NodeClass = fnCONST;
  // Drops any children copied from the source token so the result is always a leaf constant.
  result.Left.reset();
  result.Right.reset();
}

void EvaluateOperand(const TFilterToken* operand, const std::uint8_t* record, std::size_t recordSize,
                     TRecordFieldReader* fields, TFilterToken& result, TLanguageID language, TSortID sort) {
  // A null child pointer, such as the missing right operand of a unary node, becomes the blank
  // dtNone token.
  if (operand)
    EvaluateExpressionToken(*operand, record, recordSize, fields, result, language, sort);
  else
    SetMissing(result);
}

}  // namespace

void SetTruthValue(TFilterToken& token, bool value) {
  // Clears the whole slot first so no bytes of an earlier value survive past the two written.
  token.Value.fill(0);
  PutU16(token.Value.data(), value ? 0xFFFF : 0);
  token.Blank = false;
  token.DataType = dtBoolean;
  token.Size = 2;
}

void EvaluateUnary(TFilterOperator op, const TFilterToken& operand, TFilterToken& result) {
  bool value = false;
  switch (op) {
    // An operator this function does not know leaves value false.
    case foNOT: value = !TokenIsTrue(operand); break;
    case foISBLANK: value = operand.Blank; break;
    case foNOTBLANK: value = !operand.Blank; break;
    default: break;
  }
  SetTruthValue(result, value);
}

void EvaluateBinary(TFilterOperator op, const TFilterToken& left, const TFilterToken& right, TFilterToken& result,
                    TLanguageID language, TSortID sort) {
  bool value = false;
  // Both operands are already evaluated by the caller; the short-circuit of foAND/foOR happens in
  // EvaluateExpressionToken.
  if (op == foAND) {
    value = TokenIsTrue(left) && TokenIsTrue(right);
  } else if (op == foOR) {
    value = TokenIsTrue(left) || TokenIsTrue(right);
  } else if (IsComparisonOperator(op)) {
    // Blank rules are tried first; only when they do not decide are the values ordered by type.
    if (std::optional<bool> b = BlankRule(op, left, right))
      value = *b;
    else
      value = OrderSatisfies(op, CompareValues(left, right, language, sort));
  }
  SetTruthValue(result, value);
}

void EvaluateCompare(TFilterOperator op, std::uint8_t partialLength, bool caseInsensitive, TFilterToken& result,
                     const TFilterToken& left, const TFilterToken& right, TLanguageID language, TSortID sort) {
  bool value = false;
  if (IsComparisonOperator(op)) {
    if (std::optional<bool> b = BlankRule(op, left, right)) {
      value = *b;
    } else {
      std::optional<int> order;
      // Compare nodes order only string pairs; any other pair stays nullopt and so is false unless
      // the blank rule decided.
      if (left.DataType == dtString && right.DataType == dtString)
        order = CompareStringValues(left, right, partialLength, caseInsensitive, language, sort);
      value = OrderSatisfies(op, order);
    }
  }
  SetTruthValue(result, value);
}

void EvaluateExpressionToken(const TFilterToken& token, const std::uint8_t* record, std::size_t recordSize,
                             TRecordFieldReader* fields, TFilterToken& result, TLanguageID language,
                             TSortID sort) {
  // Copies the token's data part into result, so field and constant results start from the token's
  // type, size and value.
  static_cast<TFilterTokenData&>(result) = static_cast<const TFilterTokenData&>(token);
  switch (token.NodeClass) {
    case fnFIELD:
      // Without a reader the copied field value stands; with one the slot is zeroed and Blank
      // cleared, as ReadFieldValue expects.
      if (fields) {
        result.Value.fill(0);
        result.Blank = false;
        fields->ReadFieldValue(record, recordSize, result);
      }
      break;
    case fnCONST:
      break;
    case fnUNARY: {
      TFilterToken operand;
      EvaluateOperand(token.Left.get(), record, recordSize, fields, operand, language, sort);
      EvaluateUnary(token.Operator, operand, result);
      break;
    }
    case fnBINARY: {
      TFilterToken right;
      // Right first: for A AND B with B false the left side is never evaluated.
      EvaluateOperand(token.Right.get(), record, recordSize, fields, right, language, sort);
      if ((token.Operator == foAND && !TokenIsTrue(right)) || (token.Operator == foOR && TokenIsTrue(right))) {
        // The short-circuited result is the right operand's result as it stands, not a freshly
        // written boolean.
        static_cast<TFilterTokenData&>(result) = static_cast<const TFilterTokenData&>(right);
        break;
      }
      TFilterToken left;
      EvaluateOperand(token.Left.get(), record, recordSize, fields, left, language, sort);
      EvaluateBinary(token.Operator, left, right, result, language, sort);
      break;
    }
    case fnCOMPARE: {
      TFilterToken left, right;
      // Compare nodes evaluate left before right and never short-circuit.
      EvaluateOperand(token.Left.get(), record, recordSize, fields, left, language, sort);
      EvaluateOperand(token.Right.get(), record, recordSize, fields, right, language, sort);
      EvaluateCompare(token.Operator, token.PartialLength, token.CaseInsensitive, result, left, right, language,
                      sort);
      break;
    }
    default:
      // Functions, lists and the other classes belong to the SQL engine.
      SetTruthValue(result, false);
      break;
  }
  // Every branch ends here, so the result is a childless fnCONST whatever node class was
  // evaluated.
  FinishResult(result);
}

bool EvaluateFilterRecord(const TFilterToken& root, const std::uint8_t* record, std::size_t recordSize,
                          TRecordFieldReader* fields, TLanguageID language, TSortID sort) {
  TFilterToken result;
  EvaluateExpressionToken(root, record, recordSize, fields, result, language, sort);
  // A blank or false root rejects the record; any non-zero truth value accepts it.
  return TokenIsTrue(result);
}

}  // namespace Dbexpr
