// Component filter expressions: filter text -> filter expression record.
//
// The table component accepts a filter as text, such as
//   FAQName = 'Printing' AND NOT Active
// together with two filter options.  TExprParser reads the text into a small
// tree of TExprNode objects; TFilterExpr writes that tree into the filter
// expression record of filterrecord.h, converting every constant to the
// stored form of the field it is compared with.  The data file installs the
// record as a filter.
//
// Grammar (lowest precedence first; keywords in any case):
//   expr   := and { OR and }                       left-associative
//   and    := not { AND not }
//   not    := NOT cmp | cmp
//   cmp    := term [ (= | <> | >= | <= | > | <) term ]   no chaining
//   term   := NULL | True | False | symbol | [name] | 'text' | number
//           | ( expr )
//
// Written record, by node:
//   a field standing alone      binary foEQ (field, boolean 0xFFFF); the
//                               field must be boolean
//   foAND / foOR                binary node over both operands
//   foNOT                       unary node
//   comparison                  a constant on the left with a field on the
//                               right swaps sides (>, < and >=, <= mirror);
//                               field = NULL / field <> NULL become unary
//                               foISBLANK / foNOTBLANK; = and <> between a
//                               string field and a non-empty text become a
//                               compare node when case-insensitive or
//                               partial ('Pri*', unless foNoPartialCompare);
//                               otherwise a binary node over the field and
//                               the constant in the field's stored form.
//
// Filter texts come from users.  Every malformed text raises EExprError with
// one of the messages below; a constant that does not parse for its field's
// type raises Dbbase::EConvertError.  Nesting is bounded (MaxExprParens
// brackets, MaxExprDepth tree levels), so no text recurses without limit; a
// text beyond either bound, or one whose record would pass 65535 bytes, is
// refused as "Incorrectly formed filter expression".  String literals keep
// at most 256 characters and string constants at most 255; the rest is cut.
//
// The data set that owns the fields is reached only through TExprDataSet.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/language.h"
#include "engine/expr/filtertoken.h"

namespace Dbexpr {

// The database error of filter texts; the component layer shows its message.
class EExprError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Filter options, one byte.
using TFilterOptions = std::uint8_t;
inline constexpr TFilterOptions foCaseInsensitive = 1;    // bit 0
inline constexpr TFilterOptions foNoPartialCompare = 2;   // bit 1

// The platform field types that filters meet.
enum TExprFieldType : std::uint8_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftLongWord,  // unsigned 32-bit
};

enum TExprFieldKind : std::uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

// What the writer needs of one field of the data set.
struct TExprField {
  std::string FieldName;
  std::uint16_t FieldNo = 0;        // the field's number in the data set
  TExprFieldType DataType = ftUnknown;
  TExprFieldKind FieldKind = fkData;
  std::uint8_t Decimals = 0;        // BCD fields: decimals of the stored value
};

// The data set's side: its fields, its character-set translation and the
// settings under which literal texts are parsed.
class TExprDataSet {
 public:
  virtual ~TExprDataSet() = default;
  // The field called name (the data set's own rules of case), or null.
  virtual const TExprField* FindExprField(std::string_view name) = 0;
  // Text in the table's character set; tables in the ANSI set copy unchanged.
  virtual std::string TranslateToTable(std::string_view text) { return std::string(text); }
  // Number, date and time formats for parsing literals; the process's
  // current settings unless the data set says otherwise.
  virtual void GetParseSettings(Dbbase::TLanguageSettings& settings) { Dbbase::GetLanguageSettings(settings); }
  // The text of a constant compared with a date-and-time field, brought
  // into the form the parse settings read; a data set that accepts a
  // further notation (such as a "T" between date and time) rewrites it here.
  virtual std::string DateTimeConstantText(std::string_view text) { return std::string(text); }
};

enum TExprToken : std::uint8_t {
  etEnd,
  etSymbol,
  etName,
  etLiteral,
  etLParen,
  etRParen,
  etEQ,
  etNE,
  etGE,
  etLE,
  etGT,
  etLT,
};

enum TExprNodeKind : std::uint8_t { enField, enConst, enOperator };

// A constant or a field name.  Literals of filter texts are always text;
// locate values may be numbers or booleans.
struct TExprValue {
  enum TKind : std::uint8_t { evNull, evText, evInteger, evFloat, evBoolean };
  TKind Kind = evNull;
  std::string Text;
  std::int64_t Integer = 0;
  double Float = 0;
  bool Boolean = false;

  static TExprValue Null() { return {}; }
  static TExprValue FromText(std::string s) { TExprValue v; v.Kind = evText; v.Text = std::move(s); return v; }
  static TExprValue FromInteger(std::int64_t i) { TExprValue v; v.Kind = evInteger; v.Integer = i; return v; }
  static TExprValue FromFloat(double f) { TExprValue v; v.Kind = evFloat; v.Float = f; return v; }
  static TExprValue FromBoolean(bool b) { TExprValue v; v.Kind = evBoolean; v.Boolean = b; return v; }
};

struct TExprNode {
  TExprNode* Next = nullptr;  // the node created before this one
  TExprNodeKind Kind = enConst;
  bool Partial = false;
  TFilterOperator Operator = foNOTDEFINED;
  TExprValue Data;            // enField: the name in Text; enConst: the constant
  TExprNode* Left = nullptr;
  TExprNode* Right = nullptr;
  unsigned Depth = 1;         // levels of the subtree, this node included
};

// Deepest tree of nodes a filter may build, and most brackets inside each
// other; both well inside the record converter's depth bound.
inline constexpr unsigned MaxExprDepth = 1000;
inline constexpr unsigned MaxExprParens = 200;
// Characters a string literal keeps, and a string constant.
inline constexpr std::size_t MaxLiteralLength = 256;
inline constexpr std::size_t MaxStringConstant = 255;

// Owns the nodes of one filter and writes its record.
class TFilterExpr {
 public:
  TFilterExpr(TExprDataSet& dataSet, TFilterOptions options);
  ~TFilterExpr();
  TFilterExpr(const TFilterExpr&) = delete;
  TFilterExpr& operator=(const TFilterExpr&) = delete;

  TExprNode* NewNode(TExprNodeKind kind, TFilterOperator op, TExprValue data, TExprNode* left, TExprNode* right);
  // An operator node op over a field node and a constant node.
  TExprNode* NewCompareNode(std::string_view fieldName, TFilterOperator op, TExprValue value);
  // Writes the record for the tree under root and returns it; the record
  // stays valid until the next call or the destruction of this object.
  std::span<const std::uint8_t> GetFilterData(TExprNode* root);

  TFilterOptions Options() const { return options_; }

 private:
  std::uint16_t WriteNode(TExprNode* node);
  std::uint16_t WriteComparison(TExprNode* node);
  std::uint16_t WriteFieldNode(const TExprField& field);
  std::uint16_t WriteConstant(const TExprField& field, const TExprValue& value);
  std::uint16_t WriteStringConstant(const std::string& tableText);
  std::uint16_t PutNode(TFilterNodeClass cls, TFilterOperator op, unsigned operands);
  void SetOperand(std::uint16_t node, unsigned i, std::uint16_t value);
  std::uint16_t PutLiteral(const std::uint8_t* bytes, std::size_t n);
  void CheckSize(std::size_t more) const;
  const TExprField& LookupField(const TExprNode* node);

  TExprDataSet& dataSet_;
  TFilterOptions options_;
  TExprNode* head_ = nullptr;
  std::vector<std::uint8_t> record_;
  std::vector<std::uint8_t> nodes_;
  std::vector<std::uint8_t> literals_;
};

// Parses a filter text and builds its record; the record lives as long as
// the parser.
class TExprParser {
 public:
  TExprParser(TExprDataSet& dataSet, std::string_view text, TFilterOptions options);
  ~TExprParser();
  TExprParser(const TExprParser&) = delete;
  TExprParser& operator=(const TExprParser&) = delete;

  std::span<const std::uint8_t> Record() const { return record_; }
  std::size_t RecordSize() const { return record_.size(); }

 private:
  void NextToken();
  bool IsKeyword(std::string_view word) const;
  std::string TokenForMessage() const;
  TExprNode* ParseExpr();
  TExprNode* ParseExpr2();
  TExprNode* ParseExpr3();
  TExprNode* ParseExpr4();
  TExprNode* ParseExpr5();

  std::unique_ptr<TFilterExpr> filter_;
  std::string text_;
  std::size_t sourcePos_ = 0;
  std::size_t tokenPos_ = 0;
  std::string tokenString_;
  std::string trueWord_ = "True";
  std::string falseWord_ = "False";
  TExprToken token_ = etEnd;
  unsigned parens_ = 0;
  std::span<const std::uint8_t> record_;
};

// The filter behind locate and lookup: field = value for each pair, joined
// by foAND left to right; the last comparison is partial when partialKey.
// Builds into filter (created by the caller with the options of the
// search) and returns the record.
std::span<const std::uint8_t> BuildLookupFilter(TFilterExpr& filter, const std::vector<std::string>& fieldNames,
                                                const std::vector<TExprValue>& values, bool partialKey);

}  // namespace Dbexpr
