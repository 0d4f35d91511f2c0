/*
 * Implements the case-insensitive name lookups over a data set's field and index definitions. Each
 * lookup scans its vector in order, so the first definition with a matching name wins. The Find
 * methods raise an EDatabaseError naming the missing item; FindOrNull and GetIndexForFields return
 * nullptr instead. Index lookup by field list goes through one private matcher shared by the
 * raising and non-raising forms.
 */
#include "framework/fielddefs.h"

#include "framework/dbconsts.h"
#include "framework/exceptions.h"

namespace Dbfw {

namespace {

// Only ASCII letters are folded; other bytes compare as they are.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

std::vector<std::string> SplitFieldNames(std::string_view names) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test uses <= so that the text after the last ';' is read too. For "Name; Owner;" the
  // pieces are "Name", " Owner" and "", giving ["Name", "Owner"]; an empty input gives an empty
  // list.
  while (start <= names.size()) {
    std::size_t end = names.find(';', start);
    if (end == std::string_view::npos) end = names.size();
    std::string_view name = names.substr(start, end - start);
    const auto first = name.find_first_not_of(' ');
    // A piece that is empty or only blanks is skipped.
    if (first != std::string_view::npos)
      out.emplace_back(name.substr(first, name.find_last_not_of(' ') - first + 1));
    start = end + 1;
  }
  return out;
}

// ---- field definitions ----------------------------------------------------------------------

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType dataType, int size, bool required) {
  TFieldDef& d = items_.emplace_back();
  d.Name = name;
  d.DataType = dataType;
  d.Size = size;
  d.Required = required;
  // The number is the count after appending, so the first definition gets 1, matching the 1-based
  // FieldNo.
  d.FieldNo = static_cast<int>(items_.size());
  return d;
}

int TFieldDefs::IndexOf(std::string_view name) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i].Name, name)) return static_cast<int>(i);
  return -1;
}

const TFieldDef* TFieldDefs::FindOrNull(std::string_view name) const {
  const int i = IndexOf(name);
  return i < 0 ? nullptr : &items_[static_cast<std::size_t>(i)];
}

const TFieldDef& TFieldDefs::Find(std::string_view name) const {
  const TFieldDef* d = FindOrNull(name);
  // DatabaseErrorFmt does not return, so d is never dereferenced when null.
  if (!d) DatabaseErrorFmt(SFieldNotFound, name);
  return *d;
}

// ---- index definitions ----------------------------------------------------------------------

TIndexDef& TIndexDefs::Add(const std::string& name, const std::string& fields, TIndexOptions options) {
  return items_.emplace_back(TIndexDef{name, fields, options});
}

int TIndexDefs::IndexOf(std::string_view name) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i].Name, name)) return static_cast<int>(i);
  return -1;
}

const TIndexDef& TIndexDefs::Find(std::string_view name) const {
  const int i = IndexOf(name);
  if (i < 0) DatabaseErrorFmt(SIndexNotFound, name);
  return items_[static_cast<std::size_t>(i)];
}

// An index whose field list equals fields wins over one that only begins
// with them, wherever it stands in the list.
const TIndexDef* TIndexDefs::Match(std::string_view fields, const bool* caseInsensitive) const {
  const TIndexDef* prefixed = nullptr;
  for (const TIndexDef& d : items_) {
    // Descending and expression indexes never match a field list.
    if (d.Options & (ixDescending | ixExpression)) continue;
    // A null caseInsensitive skips the option check, which is how FindIndexForFields ignores it.
    if (caseInsensitive && ((d.Options & ixCaseInsensitive) != 0) != *caseInsensitive) continue;
    const std::string_view own = d.Fields;
    // Fields "Name" against an index on "Name;Owner" first records it as prefixed, but a later
    // index on "name" alone is returned here.
    if (SameText(own, fields)) return &d;
    // The ';' check keeps "Name" from matching an index on "NameX". Only the first prefixed index
    // is kept.
    if (!prefixed && own.size() > fields.size() && own[fields.size()] == ';' &&
        SameText(own.substr(0, fields.size()), fields))
      prefixed = &d;
  }
  return prefixed;
}

const TIndexDef& TIndexDefs::FindIndexForFields(std::string_view fields) const {
  const TIndexDef* d = Match(fields, nullptr);
  if (!d) DatabaseErrorFmt(SNoIndexForFields, fields);
  return *d;
}

const TIndexDef* TIndexDefs::GetIndexForFields(std::string_view fields, bool caseInsensitive) const {
  return Match(fields, &caseInsensitive);
}

}  // namespace Dbfw
