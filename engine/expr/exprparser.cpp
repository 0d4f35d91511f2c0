/*
 * Turns filter text into a compiled filter record. TExprParser's constructor does everything:
 * NextToken primes the scanner, a recursive descent (OR, then AND, then NOT, then one comparison,
 * then a primary) builds TExprNode trees through TFilterExpr::NewNode, and GetFilterData
 * serialises the tree. TFilterExpr owns every node through a singly linked list rather than
 * through the tree, and writes two growing areas, nodes_ and literals_, whose operands refer to
 * each other by 16-bit offsets; CheckSize keeps the whole record within those offsets. Constants
 * are converted to the stored form of the field they are compared with, using the data set's parse
 * settings and table text translation. BuildLookupFilter drives the same writer from field/value
 * lists without any text.
 */
#include "engine/expr/exprparser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/base/endian.h"
#include "engine/base/fielddef.h"
#include "engine/base/textconv.h"
#include "engine/base/textutil.h"
#include "engine/base/valueconv.h"
#include "engine/expr/filterrecord.h"

namespace Dbexpr {

namespace {

// Used for every structural fault, from missing operands to an oversized record.
constexpr const char* kIncorrectlyFormed = "Incorrectly formed filter expression";
// The record's total size is stored in a 16-bit header field, so header, nodes and literals
// together may not pass this.
constexpr std::size_t kMaxRecordSize = 0xFFFF;

[[noreturn]] void Fail(const std::string& message) { throw EExprError(message); }

std::string WithName(const char* before, std::string_view name, const char* after) {
  return std::string(before) + std::string(name) + after;
}

// Folds only ASCII a to z, so keyword matching is case-insensitive while other bytes must match
// exactly; "or" matches "OR".
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

using Dbbase::IsAlpha;
using Dbbase::IsAlphaNumeric;
using Dbbase::IsDigit;

// Applied when the operands are swapped to put the field on the left: "10 < Qty" becomes "Qty >
// 10"; equality operators are unchanged.
TFilterOperator Mirror(TFilterOperator op) {
  switch (op) {
    case foGT: return foLT;
    case foLT: return foGT;
    case foGE: return foLE;
    case foLE: return foGE;
    default: return op;
  }
}

// The text form of a constant, for string fields and for parsing.
std::string ValueText(const TExprValue& v) {
  // A null constant gives an empty string; floats use GetLanguageSettings rather than the data
  // set's parse settings.
  switch (v.Kind) {
    case TExprValue::evText: return v.Text;
    case TExprValue::evInteger: return Dbbase::IntToStr(v.Integer);
    case TExprValue::evFloat: {
      Dbbase::TLanguageSettings s;
      Dbbase::GetLanguageSettings(s);
      return Dbbase::FloatToStr(v.Float, s);
    }
    case TExprValue::evBoolean: return Dbbase::BoolToStr(v.Boolean);
    case TExprValue::evNull: break;
  }
  return {};
}

[[noreturn]] void NotValid(std::string_view text, const char* what) {
  // Raises a conversion error, e.g. "'abc' is not a valid integer value", not an expression error.
  throw Dbbase::EConvertError("'" + std::string(text) + "' is not a valid " + what);
}

// An integer constant: text through the integer parser, numbers by value
// (floats rounded as the platform's variants do, half to even).
std::int64_t IntegerOf(const TExprValue& v) {
  // Booleans map true to -1; text goes through the 32-bit parser, so text outside the int32 range
  // is refused even for wider targets.
  switch (v.Kind) {
    case TExprValue::evInteger: return v.Integer;
    case TExprValue::evBoolean: return v.Boolean ? -1 : 0;
    case TExprValue::evFloat: {
      // Refused before the cast, because converting a double beyond the int64 range to an integer
      // is undefined.
      if (!(std::fabs(v.Float) < 9.2e18)) NotValid(ValueText(v), "integer value");
      return static_cast<std::int64_t>(std::nearbyint(v.Float));
    }
    default: {
      std::int32_t i = 0;
      if (!Dbbase::TryStrToInt(v.Text, i)) NotValid(v.Text, "integer value");
      return i;
    }
  }
}

bool BooleanOf(const TExprValue& v) {
  switch (v.Kind) {
    case TExprValue::evBoolean: return v.Boolean;
    case TExprValue::evInteger: return v.Integer != 0;
    case TExprValue::evFloat: return v.Float != 0;
    default: {
      std::int32_t i = 0;
      // Text is tried as an integer first, so "0" is false and "2" true before any boolean word is
      // parsed.
      if (Dbbase::TryStrToInt(v.Text, i)) return i != 0;
      return Dbbase::StrToBool(v.Text);  // raises EConvertError for other texts
    }
  }
}

double FloatOf(const TExprValue& v, const Dbbase::TLanguageSettings& s) {
  switch (v.Kind) {
    case TExprValue::evFloat: return v.Float;
    case TExprValue::evInteger: return static_cast<double>(v.Integer);
    // Booleans become -1 or 0, the same mapping IntegerOf uses.
    case TExprValue::evBoolean: return v.Boolean ? -1 : 0;
    default: {
      double d = 0;
      if (!Dbbase::TryStrToFloat(v.Text, d, s)) NotValid(v.Text, "floating point value");
      return d;
    }
  }
}

Dbbase::TCurrency CurrencyOf(const TExprValue& v, const Dbbase::TLanguageSettings& s) {
  // Text is parsed straight to currency; other kinds pass through FloatOf, are scaled and rounded,
  // and are range-checked before the cast.
  if (v.Kind == TExprValue::evText) {
    Dbbase::TCurrency c = 0;
    if (!Dbbase::TryStrToCurr(v.Text, c, s)) NotValid(v.Text, "floating point value");
    return c;
  }
  const double d = FloatOf(v, s) * Dbbase::CurrencyScale;
  if (!(std::fabs(d) < 9.2e18)) NotValid(ValueText(v), "floating point value");
  return static_cast<Dbbase::TCurrency>(std::nearbyint(d));
}

}  // namespace

// ---------------------------------------------------------------- TFilterExpr

TFilterExpr::TFilterExpr(TExprDataSet& dataSet, TFilterOptions options) : dataSet_(dataSet), options_(options) {}

// Frees through the creation list, so every node allocated by NewNode is released once, including
// nodes never linked into a tree after a failed parse.
TFilterExpr::~TFilterExpr() {
  while (head_) {
    TExprNode* next = head_->Next;
    delete head_;
    head_ = next;
  }
}

TExprNode* TFilterExpr::NewNode(TExprNodeKind kind, TFilterOperator op, TExprValue data, TExprNode* left,
                                TExprNode* right) {
  // A leaf has depth 1 and a field-to-constant comparison 2; the limit is checked before
  // allocating, so a failing call leaks nothing.
  unsigned depth = 1 + std::max(left ? left->Depth : 0u, right ? right->Depth : 0u);
  if (depth > MaxExprDepth) Fail(kIncorrectlyFormed);
  auto* node = new TExprNode;
  // Prepending to head_ hands ownership to the list before the node is filled in.
  node->Next = head_;
  head_ = node;
  node->Kind = kind;
  node->Operator = op;
  node->Data = std::move(data);
  node->Left = left;
  node->Right = right;
  node->Depth = depth;
  return node;
}

TExprNode* TFilterExpr::NewCompareNode(std::string_view fieldName, TFilterOperator op, TExprValue value) {
  // Builds field, constant and operator nodes in that order, the same shape ParseExpr4 produces
  // for "Field = value".
  TExprNode* field = NewNode(enField, foNOTDEFINED, TExprValue::FromText(std::string(fieldName)), nullptr, nullptr);
  TExprNode* constant = NewNode(enConst, foNOTDEFINED, std::move(value), nullptr, nullptr);
  return NewNode(enOperator, op, {}, field, constant);
}

void TFilterExpr::CheckSize(std::size_t more) const {
  // Checked before growing either area, so a failure leaves nodes_ and literals_ at their previous
  // size.
  if (FilterRecordHeaderSize + nodes_.size() + literals_.size() + more > kMaxRecordSize) Fail(kIncorrectlyFormed);
}

std::uint16_t TFilterExpr::PutNode(TFilterNodeClass cls, TFilterOperator op, unsigned operands) {
  // Each operand is a 16-bit slot after the node header, zeroed until SetOperand fills it.
  const std::size_t size = FilterNodeHeaderSize + 2 * operands;
  CheckSize(size);
  // The returned offset is relative to the node area, not to the whole record.
  const auto at = static_cast<std::uint16_t>(nodes_.size());
  nodes_.resize(nodes_.size() + size, 0);
  // Class and operator are written as 32-bit values at the node's start.
  Dbbase::PutU32(nodes_.data() + at, cls);
  Dbbase::PutU32(nodes_.data() + at + 4, op);
  return at;
}

void TFilterExpr::SetOperand(std::uint16_t node, unsigned i, std::uint16_t value) {
  // Writes operand i of an already placed node; the node must come from PutNode with more than i
  // operands.
  Dbbase::PutU16(nodes_.data() + node + FilterNodeHeaderSize + 2 * i, value);
}

std::uint16_t TFilterExpr::PutLiteral(const std::uint8_t* bytes, std::size_t n) {
  CheckSize(n);
  // Returns an offset relative to the literal area; the bytes are appended unchanged.
  const auto at = static_cast<std::uint16_t>(literals_.size());
  literals_.insert(literals_.end(), bytes, bytes + n);
  return at;
}

const TExprField& TFilterExpr::LookupField(const TExprNode* node) {
  const std::string& name = node->Data.Text;
  const TExprField* field = dataSet_.FindExprField(name);
  if (!field) Fail(WithName("Field '", name, "' not found"));
  // Only data and internal calculated fields can be read from a record during evaluation; others
  // are refused by name.
  if (field->FieldKind != fkData && field->FieldKind != fkInternalCalc)
    Fail(WithName("Field '", field->FieldName, "' cannot be used in a filter expression"));
  return *field;
}

std::uint16_t TFilterExpr::WriteFieldNode(const TExprField& field) {
  const std::uint16_t node = PutNode(fnFIELD, foFIELD, 2);
  // Operand 0 is the field number and operand 1 the literal offset of its zero-terminated
  // table-side name.
  SetOperand(node, 0, field.FieldNo);
  std::string name = dataSet_.TranslateToTable(field.FieldName);
  name.push_back('\0');
  SetOperand(node, 1, PutLiteral(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  return node;
}

std::uint16_t TFilterExpr::WriteStringConstant(const std::string& tableText) {
  // Truncated to MaxStringConstant characters before the terminator, so the stored size is at most
  // MaxStringConstant + 1.
  std::string s = tableText.substr(0, MaxStringConstant);
  s.push_back('\0');
  const std::uint16_t node = PutNode(fnCONST, foCONST, 3);
  // Operands are type, size (terminator included) and literal offset, the same layout
  // WriteConstant uses.
  SetOperand(node, 0, Dbbase::dtString);
  SetOperand(node, 1, static_cast<std::uint16_t>(s.size()));
  SetOperand(node, 2, PutLiteral(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  return node;
}

// Stored forms (little-endian):
//   smallint 2  integer/autoinc 4  word 2  boolean 2 (0/1)  float/currency 8
//   (double)  BCD 8 (scaled decimal)  date 4 (day number)  time 4 (ms)
//   date and time 8 (double, day * 86400000 + ms)  longword 4 (unsigned)
std::uint16_t TFilterExpr::WriteConstant(const TExprField& field, const TExprValue& value) {
  // Any kind of value against a string field becomes text, so "Name = 12" compares with the string
  // "12".
  if (field.DataType == ftString) return WriteStringConstant(dataSet_.TranslateToTable(ValueText(value)));

  Dbbase::TLanguageSettings settings;
  dataSet_.GetParseSettings(settings);
  // Eight bytes hold the widest stored form; only the first size bytes become the literal.
  std::uint8_t bytes[8] = {};
  std::uint8_t type = 0, size = 0;
  switch (field.DataType) {
    case ftSmallint: {
      const std::int64_t i = IntegerOf(value);
      // For example 40000 against a smallint field fails here rather than wrapping.
      if (i < -32768 || i > 32767) Fail("Constant out of range");
      type = Dbbase::dtSmallInt, size = 2;
      Dbbase::PutI16(bytes, static_cast<std::int16_t>(i));
      break;
    }
    case ftInteger:
    case ftAutoInc: {
      const std::int64_t i = IntegerOf(value);
      if (i < INT32_MIN || i > INT32_MAX) Fail("Constant out of range");
      type = Dbbase::dtInteger, size = 4;
      Dbbase::PutI32(bytes, static_cast<std::int32_t>(i));
      break;
    }
    case ftWord: {
      const std::int64_t i = IntegerOf(value);
      if (i < 0 || i > 65535) Fail("Constant out of range");
      type = Dbbase::dtWord, size = 2;
      Dbbase::PutU16(bytes, static_cast<std::uint16_t>(i));
      break;
    }
    case ftLongWord: {
      // Text is read as a 64-bit integer: the 32-bit reader of IntegerOf
      // would refuse 2147483648 .. 4294967295.
      std::int64_t i = 0;
      if (value.Kind != TExprValue::evText) i = IntegerOf(value);
      else if (!Dbbase::TryStrToInt64(value.Text, i)) NotValid(value.Text, "integer value");
      if (i < 0 || i > UINT32_MAX) Fail("Constant out of range");
      type = Dbbase::dtLongWord, size = 4;
      Dbbase::PutU32(bytes, static_cast<std::uint32_t>(i));
      break;
    }
    case ftBoolean:
      type = Dbbase::dtBoolean, size = 2;
      // Stored as 1, which the evaluator's boolean comparison treats as equal to any non-zero
      // stored value.
      Dbbase::PutU16(bytes, BooleanOf(value) ? 1 : 0);
      break;
    case ftFloat:
      type = Dbbase::dtFloat, size = 8;
      Dbbase::PutF64(bytes, FloatOf(value, settings));
      break;
    case ftCurrency:
      type = Dbbase::dtFloat, size = 8;
      // Currency is compared as a double: the rounded currency amount divided back by
      // CurrencyScale.
      Dbbase::PutF64(bytes, static_cast<double>(CurrencyOf(value, settings)) / Dbbase::CurrencyScale);
      break;
    case ftBCD:
      type = Dbbase::dtBCD, size = 8;
      // Converted through currency first, then to a scaled decimal with the field's own number of
      // decimals.
      Dbbase::PutI64(bytes, Dbbase::CurrToComp(CurrencyOf(value, settings), field.Decimals));
      break;
    case ftDate: {
      std::int32_t day = 0;
      // Dates, times and date-and-times accept only text constants; a number or boolean fails with
      // the value's text.
      if (value.Kind != TExprValue::evText || !Dbbase::TryStrToDate(value.Text, day, settings))
        NotValid(ValueText(value), "date");
      type = Dbbase::dtDate, size = 4;
      Dbbase::PutI32(bytes, day);
      break;
    }
    case ftTime: {
      std::int32_t ms = 0;
      if (value.Kind != TExprValue::evText || !Dbbase::TryStrToTime(value.Text, ms, settings))
        NotValid(ValueText(value), "time");
      type = Dbbase::dtTime, size = 4;
      Dbbase::PutI32(bytes, ms);
      break;
    }
    case ftDateTime: {
      double dt = 0;
      if (value.Kind != TExprValue::evText ||
          !Dbbase::TryStrToDateTime(dataSet_.DateTimeConstantText(value.Text), dt, settings))
        NotValid(ValueText(value), "date and time");
      type = Dbbase::dtDateTime, size = 8;
      Dbbase::PutF64(bytes, dt);
      break;
    }
    default:
      // Field types without a stored form here, such as blobs, cannot take a constant.
      Fail(WithName("Field '", field.FieldName, "' cannot be used in a filter expression"));
  }
  // The constant node is placed only after the value converted, after the field node its caller
  // has already written.
  const std::uint16_t node = PutNode(fnCONST, foCONST, 3);
  SetOperand(node, 0, type);
  SetOperand(node, 1, size);
  SetOperand(node, 2, PutLiteral(bytes, size));
  return node;
}

std::uint16_t TFilterExpr::WriteComparison(TExprNode* node) {
  TExprNode* left = node->Left;
  TExprNode* right = node->Right;
  TFilterOperator op = node->Operator;
  // A comparison built from incomplete text can lack an operand.
  if (!left || !right) Fail(kIncorrectlyFormed);
  // Only swapped when the field is on the right and the left is not a field, so two fields keep
  // their order.
  if (left->Kind != enField && right->Kind == enField) {
    std::swap(left, right);
    op = Mirror(op);
  }
  // After the swap the left must be a field and the right a field or constant; "A = (B = 1)" fails
  // here.
  if (left->Kind != enField || right->Kind == enOperator) Fail(kIncorrectlyFormed);
  const TExprField& field = LookupField(left);

  if (right->Kind == enField) {
    const TExprField& other = LookupField(right);
    // Field against field is always a binary node, with no partial or case-insensitive form.
    const std::uint16_t at = PutNode(fnBINARY, op, 2);
    SetOperand(at, 0, WriteFieldNode(field));
    SetOperand(at, 1, WriteFieldNode(other));
    return at;
  }

  const TExprValue& value = right->Data;
  if (value.Kind == TExprValue::evNull) {
    if (op != foEQ && op != foNE) Fail("NULL only allowed with '=' and '<>'");
    // "A = NULL" becomes an ISBLANK test and "A <> NULL" a NOTBLANK test on the field alone.
    const std::uint16_t at = PutNode(fnUNARY, op == foEQ ? foISBLANK : foNOTBLANK, 1);
    SetOperand(at, 0, WriteFieldNode(field));
    return at;
  }

  if ((op == foEQ || op == foNE) && field.DataType == ftString) {
    std::string text = ValueText(value);
    // An empty string falls through to an ordinary binary comparison.
    if (!text.empty()) {
      const bool caseInsensitive = (options_ & foCaseInsensitive) != 0;
      std::size_t partial = 0;
      // The Partial flags are set only by BuildLookupFilter; otherwise a trailing '*' asks for a
      // prefix match, e.g. 'Sm*' becomes "Sm" with length 2, while a lone "*" is kept as text.
      if (right->Partial || node->Partial) {
        partial = text.size();
      } else if (!(options_ & foNoPartialCompare) && text.size() > 1 && text.back() == '*') {
        text.pop_back();
        partial = text.size();
      }
      // A case-sensitive whole-string compare needs no compare node and is written as a binary
      // node below.
      if (caseInsensitive || partial != 0) {
        const std::string tableText = dataSet_.TranslateToTable(text);
        // Recomputed on the translated text and capped like the stored constant, so the prefix
        // never runs past the constant.
        if (partial != 0) partial = std::min(tableText.size(), MaxStringConstant);
        const std::uint16_t at = PutNode(fnCOMPARE, op, 4);
        // Operands: case flag, prefix length (0 for whole strings), field node offset, constant
        // node offset.
        SetOperand(at, 0, caseInsensitive ? 1 : 0);
        SetOperand(at, 1, static_cast<std::uint16_t>(partial));
        SetOperand(at, 2, WriteFieldNode(field));
        SetOperand(at, 3, WriteStringConstant(tableText));
        return at;
      }
    }
  }

  const std::uint16_t at = PutNode(fnBINARY, op, 2);
  SetOperand(at, 0, WriteFieldNode(field));
  SetOperand(at, 1, WriteConstant(field, value));
  return at;
}

// Walks the tree depth-first; each parent is placed before its children, so operand offsets point
// forward in the node area.
std::uint16_t TFilterExpr::WriteNode(TExprNode* node) {
  switch (node->Kind) {
    case enField: {
      const TExprField& field = LookupField(node);
      // A bare field is allowed only as a boolean and is written as "field = true" with an
      // all-bits-set constant.
      if (field.DataType != ftBoolean) Fail(WithName("Field '", field.FieldName, "' is not of type Boolean"));
      const std::uint16_t at = PutNode(fnBINARY, foEQ, 2);
      SetOperand(at, 0, WriteFieldNode(field));
      const std::uint8_t allBits[2] = {0xFF, 0xFF};
      const std::uint16_t c = PutNode(fnCONST, foCONST, 3);
      SetOperand(c, 0, Dbbase::dtBoolean);
      SetOperand(c, 1, 2);
      SetOperand(c, 2, PutLiteral(allBits, 2));
      SetOperand(at, 1, c);
      return at;
    }
    case enConst:
      // A constant on its own, such as "WHERE 1", is not a valid filter.
      Fail(kIncorrectlyFormed);
    case enOperator:
      break;
  }
  if (IsComparisonOperator(node->Operator)) return WriteComparison(node);
  if (node->Operator == foAND || node->Operator == foOR) {
    if (!node->Left || !node->Right) Fail(kIncorrectlyFormed);
    const std::uint16_t at = PutNode(fnBINARY, node->Operator, 2);
    SetOperand(at, 0, WriteNode(node->Left));
    SetOperand(at, 1, WriteNode(node->Right));
    return at;
  }
  // Any operator other than comparisons, AND and OR is written as NOT of its left operand.
  if (!node->Left) Fail(kIncorrectlyFormed);
  const std::uint16_t at = PutNode(fnUNARY, foNOT, 1);
  SetOperand(at, 0, WriteNode(node->Left));
  return at;
}

std::span<const std::uint8_t> TFilterExpr::GetFilterData(TExprNode* root) {
  // Clears all three buffers, so one TFilterExpr can serialise several trees in turn.
  nodes_.clear();
  literals_.clear();
  record_.clear();
  if (!root) Fail(kIncorrectlyFormed);
  WriteNode(root);
  const std::size_t total = FilterRecordHeaderSize + nodes_.size() + literals_.size();
  record_.assign(FilterRecordHeaderSize, 0);
  // Header: offset 2 holds the total size, 6 the start of the node area and 8 the start of the
  // literal area; e.g. with 20 node bytes and 10 literal bytes the literals start 20 bytes after
  // the node area.
  Dbbase::PutU16(record_.data() + 0, 0);
  Dbbase::PutU16(record_.data() + 2, static_cast<std::uint16_t>(total));
  Dbbase::PutU16(record_.data() + 4, 0xFFFF);
  Dbbase::PutU16(record_.data() + 6, static_cast<std::uint16_t>(FilterRecordHeaderSize));
  Dbbase::PutU16(record_.data() + 8, static_cast<std::uint16_t>(FilterRecordHeaderSize + nodes_.size()));
  record_.insert(record_.end(), nodes_.begin(), nodes_.end());
  record_.insert(record_.end(), literals_.begin(), literals_.end());
  nodes_.clear();
  literals_.clear();
  // The span points into record_ and stays valid until the next call on this object.
  return record_;
}

std::span<const std::uint8_t> BuildLookupFilter(TFilterExpr& filter, const std::vector<std::string>& fieldNames,
                                                const std::vector<TExprValue>& values, bool partialKey) {
  // Each field needs exactly one value, and at least one pair is required.
  if (fieldNames.empty() || fieldNames.size() != values.size()) Fail(kIncorrectlyFormed);
  TExprNode* root = nullptr;
  TExprNode* last = nullptr;
  for (std::size_t i = 0; i < fieldNames.size(); ++i) {
    last = filter.NewCompareNode(fieldNames[i], foEQ, values[i]);
    // Builds a left-deep chain: fields A, B, C give ((A = a AND B = b) AND C = c), so the depth
    // limit also caps the number of fields.
    root = root ? filter.NewNode(enOperator, foAND, {}, root, last) : last;
  }
  // Only the last comparison becomes a prefix match, as for a partial key.
  if (partialKey) last->Partial = true;
  return filter.GetFilterData(root);
}

// ---------------------------------------------------------------- TExprParser

TExprParser::TExprParser(TExprDataSet& dataSet, std::string_view text, TFilterOptions options)
    : filter_(std::make_unique<TFilterExpr>(dataSet, options)), text_(text) {
  // Primes the first token; the descent always looks at token_ before consuming it.
  NextToken();
  TExprNode* root = ParseExpr();
  // Anything left after a complete expression, such as a second comparison operator, is refused
  // here.
  if (token_ != etEnd) Fail("Filter expression incorrectly terminated");
  record_ = filter_->GetFilterData(root);
}

TExprParser::~TExprParser() = default;

bool TExprParser::IsKeyword(std::string_view word) const {
  // Only bare symbols are keywords, so a bracketed [AND] is always a field name.
  return token_ == etSymbol && SameText(tokenString_, word);
}

std::string TExprParser::TokenForMessage() const {
  // Quotes the current token's source text, taken from its start to the scan position.
  if (token_ == etEnd) return "nothing";
  return "'" + text_.substr(tokenPos_, sourcePos_ - tokenPos_) + "'";
}

// The text ends at its end or at a zero character.
void TExprParser::NextToken() {
  // Positions past the end read as 0, the same as an embedded zero, so every scan stops at either.
  auto at = [&](std::size_t i) -> unsigned char { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0; };
  while (at(sourcePos_) != 0 && at(sourcePos_) <= ' ') ++sourcePos_;
  tokenPos_ = sourcePos_;
  tokenString_.clear();
  const unsigned char c = at(sourcePos_);
  if (c == 0) {
    token_ = etEnd;
    return;
  }
  // A name starts with a letter (the cp1252 letters 129 to 254 included, as
  // in field names) or "_" and goes on over letters, digits and "_".
  if (IsAlpha(static_cast<char>(c)) || c == '_') {
    ++sourcePos_;
    while (IsAlphaNumeric(static_cast<char>(at(sourcePos_))) || at(sourcePos_) == '_') ++sourcePos_;
    tokenString_ = text_.substr(tokenPos_, sourcePos_ - tokenPos_);
    token_ = etSymbol;
    return;
  }
  switch (c) {
    case '[': {
      // Bracketed names have no escape: the first ']' ends the name, and a zero before it counts
      // as unterminated.
      const std::size_t close = text_.find(']', sourcePos_ + 1);
      const std::size_t nul = text_.find('\0', sourcePos_ + 1);
      if (close == std::string::npos || (nul != std::string::npos && nul < close)) Fail("Unterminated field name");
      tokenString_ = text_.substr(sourcePos_ + 1, close - sourcePos_ - 1);
      // The brackets are dropped from tokenString_; "[]" gives an empty name.
      sourcePos_ = close + 1;
      token_ = etName;
      return;
    }
    case '\'': {
      ++sourcePos_;
      for (;;) {
        const unsigned char ch = at(sourcePos_);
        if (ch == 0) Fail("Unterminated string constant");
        ++sourcePos_;
        if (ch == '\'') {
          // 'O''Brien' yields O'Brien: a doubled quote adds one quote and scanning goes on.
          if (at(sourcePos_) != '\'') break;
          ++sourcePos_;  // a doubled quote stands for one
        }
        // Characters past MaxLiteralLength are dropped while scanning still runs to the closing
        // quote.
        if (tokenString_.size() < MaxLiteralLength) tokenString_.push_back(static_cast<char>(ch));
      }
      token_ = etLiteral;
      return;
    }
    case '(': ++sourcePos_; token_ = etLParen; return;
    case ')': ++sourcePos_; token_ = etRParen; return;
    case '=': ++sourcePos_; token_ = etEQ; return;
    case '<':
      ++sourcePos_;
      // Two-character operators are matched before the single '<'.
      if (at(sourcePos_) == '=') ++sourcePos_, token_ = etLE;
      else if (at(sourcePos_) == '>') ++sourcePos_, token_ = etNE;
      else token_ = etLT;
      return;
    case '>':
      ++sourcePos_;
      if (at(sourcePos_) == '=') ++sourcePos_, token_ = etGE;
      else token_ = etGT;
      return;
    default:
      break;
  }
  // Signs, digits, '.', 'E' and 'e' are taken as one literal without checking, so "1-2" is one
  // token; the text is checked only when WriteConstant converts it for its field.
  if (c == '-' || IsDigit(c)) {
    ++sourcePos_;
    for (;;) {
      const unsigned char ch = at(sourcePos_);
      if (!(IsDigit(ch) || ch == '+' || ch == '-' || ch == '.' || ch == 'E' || ch == 'e')) break;
      ++sourcePos_;
    }
    tokenString_ = text_.substr(tokenPos_, sourcePos_ - tokenPos_);
    token_ = etLiteral;
    return;
  }
  // Any other character, such as '*' or ',', outside a string or bracketed name ends the parse.
  Fail("Invalid filter expression character: '" + std::string(1, static_cast<char>(c)) + "'");
}

TExprNode* TExprParser::ParseExpr() {
  // OR binds loosest and groups to the left: A OR B OR C becomes (A OR B) OR C.
  TExprNode* result = ParseExpr2();
  while (IsKeyword("OR")) {
    NextToken();
    TExprNode* right = ParseExpr2();
    result = filter_->NewNode(enOperator, foOR, {}, result, right);
  }
  return result;
}

TExprNode* TExprParser::ParseExpr2() {
  TExprNode* result = ParseExpr3();
  // AND binds tighter than OR, so A OR B AND C is A OR (B AND C).
  while (IsKeyword("AND")) {
    NextToken();
    TExprNode* right = ParseExpr3();
    result = filter_->NewNode(enOperator, foAND, {}, result, right);
  }
  return result;
}

TExprNode* TExprParser::ParseExpr3() {
  // NOT covers one comparison: NOT A = 1 is NOT (A = 1).
  if (IsKeyword("NOT")) {
    NextToken();
    TExprNode* operand = ParseExpr4();
    return filter_->NewNode(enOperator, foNOT, {}, operand, nullptr);
  }
  return ParseExpr4();
}

TExprNode* TExprParser::ParseExpr4() {
  TExprNode* result = ParseExpr5();
  TFilterOperator op = foNOTDEFINED;
  // At most one comparison operator is taken; a second one stops the descent and fails at the
  // caller's end or ')' check.
  switch (token_) {
    case etEQ: op = foEQ; break;
    case etNE: op = foNE; break;
    case etGE: op = foGE; break;
    case etLE: op = foLE; break;
    case etGT: op = foGT; break;
    case etLT: op = foLT; break;
    default: return result;
  }
  NextToken();
  TExprNode* right = ParseExpr5();
  return filter_->NewNode(enOperator, op, {}, result, right);
}

TExprNode* TExprParser::ParseExpr5() {
  TExprNode* result = nullptr;
  switch (token_) {
    case etSymbol:
      // NULL and the words in trueWord_ and falseWord_ become constants (true and false as
      // integers 1 and 0); any other bare word is a field name.
      if (IsKeyword("NULL"))
        result = filter_->NewNode(enConst, foNOTDEFINED, TExprValue::Null(), nullptr, nullptr);
      else if (IsKeyword(trueWord_))
        result = filter_->NewNode(enConst, foNOTDEFINED, TExprValue::FromInteger(1), nullptr, nullptr);
      else if (IsKeyword(falseWord_))
        result = filter_->NewNode(enConst, foNOTDEFINED, TExprValue::FromInteger(0), nullptr, nullptr);
      else
        result = filter_->NewNode(enField, foNOTDEFINED, TExprValue::FromText(tokenString_), nullptr, nullptr);
      break;
    case etName:
      result = filter_->NewNode(enField, foNOTDEFINED, TExprValue::FromText(tokenString_), nullptr, nullptr);
      break;
    case etLiteral:
      // Quoted and numeric literals both become text constants, converted later to the type of the
      // field they meet.
      result = filter_->NewNode(enConst, foNOTDEFINED, TExprValue::FromText(tokenString_), nullptr, nullptr);
      break;
    case etLParen:
      // parens_ counts the nesting currently open and is lowered after the matching ')'.
      if (++parens_ > MaxExprParens) Fail(kIncorrectlyFormed);
      NextToken();
      result = ParseExpr();
      if (token_ != etRParen) Fail("')' expected but " + TokenForMessage() + " found");
      --parens_;
      break;
    default:
      Fail("Expression expected but " + TokenForMessage() + " found");
  }
  // Consumes the primary's last token, which for parentheses is the ')' checked above.
  NextToken();
  return result;
}

}  // namespace Dbexpr
