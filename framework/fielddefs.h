// Field and index definitions of a data set.
//
// TFieldDefs describes the fields a data set offers: one TFieldDef per field
// with its name, platform type, size and number (1-based, the position of
// the field in the table).  A data set fills them when it opens (or when
// asked while closed); the field objects are made from them.  Names are
// looked up without regard to case.
//
// TIndexDefs describes the indexes a table offers: one TIndexDef per index
// with its name, its fields as names joined by ";" and its options.  The
// lookup by field list is what IndexFieldNames and key look-ups use:
//   an index matches a field list when it is neither descending nor an
//   expression index and its Fields equals the list or begins with the list
//   followed by ";" (names compared without regard to case); the first
//   index whose Fields equals the list is taken, failing that the first
//   that begins with it.
// FindIndexForFields raises "No index for fields '%s'" when none matches;
// GetIndexForFields also requires the case-insensitive option to agree and
// answers nullptr instead of raising.
//
// Both lists carry an Updated flag: the owner clears it when the table's
// structure may have changed and sets it after filling the list again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Dbfw {

// The platform's field types.  The first eighteen are in the order the
// expression engine's field types use (Dbexpr::TExprFieldType).
enum TFieldType : std::uint8_t {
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
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
};

// Case-insensitive (ASCII) comparison of names, as every lookup here uses.
bool SameText(std::string_view a, std::string_view b);
// The names of a field list ("Name; Owner"): split at ";", blanks around
// each name dropped, empty names skipped.
std::vector<std::string> SplitFieldNames(std::string_view names);

struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;        // characters of a string, bytes of bytes, scale of BCD
  int Precision = 0;   // BCD only
  bool Required = false;
  int FieldNo = 0;     // 1-based number of the field in the table
  bool InternalCalcField = false;
};

class TFieldDefs {
 public:
  TFieldDef& Add(const std::string& name, TFieldType dataType, int size = 0, bool required = false);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  const TFieldDef& Items(int index) const { return items_.at(static_cast<std::size_t>(index)); }
  TFieldDef& Items(int index) { return items_.at(static_cast<std::size_t>(index)); }
  int IndexOf(std::string_view name) const;  // -1 when none
  const TFieldDef* FindOrNull(std::string_view name) const;
  const TFieldDef& Find(std::string_view name) const;  // "Field '%s' not found"

  bool Updated = false;

 private:
  std::vector<TFieldDef> items_;
};

using TIndexOptions = std::uint8_t;
inline constexpr TIndexOptions ixPrimary = 1;
inline constexpr TIndexOptions ixUnique = 2;
inline constexpr TIndexOptions ixDescending = 4;
inline constexpr TIndexOptions ixCaseInsensitive = 8;
inline constexpr TIndexOptions ixExpression = 16;

struct TIndexDef {
  std::string Name;    // "" for a primary index without a name
  std::string Fields;  // field names joined by ";"
  TIndexOptions Options = 0;
};

class TIndexDefs {
 public:
  TIndexDef& Add(const std::string& name, const std::string& fields, TIndexOptions options);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  const TIndexDef& Items(int index) const { return items_.at(static_cast<std::size_t>(index)); }
  int IndexOf(std::string_view name) const;  // -1 when none
  const TIndexDef& Find(std::string_view name) const;  // "Index '%s' not found"
  // The first index whose field list matches fields (see above).
  const TIndexDef& FindIndexForFields(std::string_view fields) const;
  const TIndexDef* GetIndexForFields(std::string_view fields, bool caseInsensitive) const;

  bool Updated = false;

 private:
  const TIndexDef* Match(std::string_view fields, const bool* caseInsensitive) const;
  std::vector<TIndexDef> items_;
};

}  // namespace Dbfw
