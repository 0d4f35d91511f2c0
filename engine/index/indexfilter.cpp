// TIndexFile: filters and the record bitmaps of filter mode; TFilter.
//
// How a condition "field op constant" on the leading field of an index
// becomes a bitmap without reading records:
//
//  1. The constant is put into key form with the same encoding the table
//     uses for its keys (TIndexOwner::PrepareKeySegment): presence byte 1,
//     then PhysicalSize bytes.  Only the first P bytes of a key take part in
//     the comparison: the whole segment, or the presence byte and the first
//     PartialLength characters of a compare node.
//  2. Two counting descents give, for that prefix, the number of keys that
//     come before it in index order and the number that come before or
//     compare equal.  Non-leaf entries carry their subtree's key count, so
//     each descent costs one page per level and never walks leaves.  Key
//     counts are sequence-number boundaries: the keys satisfying the
//     condition form one or two runs of sequence numbers.
//  3. Blank fields have presence byte 0 (the segment inverted for a
//     descending field of a table without language): they form one run of
//     their own at one end of the index, found the same way.  The run is
//     taken out of the answer and put back exactly when the evaluator says a
//     blank field satisfies the condition (for foGT/foLT/foGE/foLE a blank
//     compares as the zero value of its type; foNE is true for it).  So an
//     index answer is always the record-by-record answer.
//  4. The records of the matching runs are marked by walking the leaf
//     level, or, when more than half of the keys match, the records of the
//     complementary runs are marked and the bitmap inverted.
//
// Which direction "greater" goes in an index: descending when the index is
// descending as a whole or its first field is (with or without a table
// language, key comparison orders a descending field's values downwards).
#include <algorithm>
#include <cstring>

#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/fielddef.h"
#include "engine/base/keyenc.h"
#include "engine/expr/evaluate.h"
#include "engine/expr/filterrecord.h"
#include "engine/expr/optimize.h"
#include "engine/index/indexfile.h"
#include "engine/index/indexfile_internal.h"

namespace Dbindx {

using namespace Dbbase;
using namespace Dbexpr;

namespace {

constexpr int kMaxRestarts = 1000;
// Byte 5 of a record holds its record ID (the suffix of non-unique keys).
constexpr std::size_t kRecordIDOffset = 5;

// Field types whose key order is the evaluator's value order for a
// constant of the same type.  BCD is left out: the evaluator compares it
// rounded to four decimals, the key by all digits.
bool IndexableType(std::uint8_t type) {
  switch (type) {
    case dtString:
    case dtDate:
    case dtBoolean:
    case dtSmallInt:
    case dtInteger:
    case dtFloat:
    case dtTime:
    case dtDateTime:
    case dtWord:
      return true;
    default:
      return false;
  }
}

TOptimizeLevel Combine(TOptimizeLevel a, TOptimizeLevel b) {
  if (a == olFull && b == olFull) return olFull;
  if (a == olNone && b == olNone) return olNone;
  return olPartial;
}

// destination := source without reallocating when the sizes agree (the
// combined bitmap is rebuilt after every record change).
void CopyBitmap(const TRecordBitmap& source, TRecordBitmap& destination) {
  if (destination.Size() != source.Size()) destination.Resize(source.Size());
  if (source.Size() > 0) std::memcpy(destination.Data(), source.Data(), static_cast<std::size_t>(source.Size()));
}

// bitmap := bitmap AND NOT other (other is destroyed).
void AndNot(TRecordBitmap& other, TRecordBitmap& bitmap) {
  other.Invert();
  bitmap.AndWith(other);
}

}  // namespace

// ---- owner defaults -------------------------------------------------------------------

void TIndexOwner::PrepareKeySegment(const TKeyDefinition& definition, int field, const std::uint8_t* stored,
                                    std::uint8_t* dest) const {
  const TFieldDefinition* f = FieldDefinition(definition.KeyFields[field]);
  TKeyField k;
  if (f) {
    k.DataType = f->DataType;
    k.PhysicalSize = f->PhysicalSize;
  }
  k.CaseInsensitive = definition.KeyCaseInsensitive;
  k.Descending = definition.KeyFieldDescending[field] && !definition.KeyDescending;
  k.Language = LanguageID();
  k.Sort = SortID();
  EncodeKeySegment(k, stored, dest);
}

void TIndexFile::PrepareSegment(const TKeyDefinition& definition, int field, const std::uint8_t* stored,
                                std::uint8_t* dest) const {
  // Without an owner there are no field definitions, and no condition or
  // range key reaches this point.
  if (owner_) owner_->PrepareKeySegment(definition, field, stored, dest);
}

void TIndexFile::TSlotFieldReader::ReadFieldValue(const std::uint8_t* record, std::size_t recordSize,
                                                  TFilterToken& token) {
  const TFieldDefinition* f = file_.owner_ ? file_.owner_->FieldDefinition(token.FieldNumber) : nullptr;
  if (!f || !record) {
    token.Blank = true;
    return;
  }
  const std::size_t end = static_cast<std::size_t>(f->Offset) + 1 + f->PhysicalSize;
  if (recordSize && end > recordSize) {
    token.Blank = true;
    return;
  }
  token.Blank = record[f->Offset] == 0;
  std::memcpy(token.Value.data(), record + f->Offset + 1, std::min<std::size_t>(f->PhysicalSize, FilterValueSize));
}

std::uint32_t TIndexFile::TOptimizer::GetOptimizationCount(TFilterOperator op, const TFilterToken& field,
                                                           const TFilterToken* constant,
                                                           std::uint8_t partialLength) {
  std::int32_t n = file_.GetOptimizationCount(op, field, constant, partialLength);
  return n > 0 ? static_cast<std::uint32_t>(n) : 0u;
}

TOptimizationIndex& TIndexFile::OptimizationIndex() {
  if (!optimizer_) optimizer_ = std::make_unique<TOptimizer>(*this);
  return *optimizer_;
}

TRecordFieldReader& TIndexFile::FieldReader() {
  if (owner_)
    if (TRecordFieldReader* r = owner_->FilterFieldReader()) return *r;
  if (!slotReader_) slotReader_ = std::make_unique<TSlotFieldReader>(*this);
  return *slotReader_;
}

// ---- TFilter ----------------------------------------------------------------------------

TFilter::~TFilter() { FreeExpression(); }

void TFilter::FreeExpression() {
  owned_.reset();
  expression_ = nullptr;
  ownsExpression_ = false;
}

void TFilter::ResetFilterExpression(TFilterToken* expression, bool owns) {
  if (expression == expression_) {
    // Same tree: only the ownership may change.
    if (owns && !ownsExpression_) {
      owned_.reset(expression);
      ownsExpression_ = true;
    }
  } else {
    FreeExpression();
    expression_ = expression;
    if (owns) owned_.reset(expression);
    ownsExpression_ = owns;
  }
  isCallback_ = false;
  callback_ = nullptr;
  callbackData_ = nullptr;
  optimizeLevel_ = olNone;
  if (expression_) optimizeLevel_ = GetOptimizeLevel(owner_.OptimizationIndex(), foNOTDEFINED, *expression_, false);
}

void TFilter::SetCallback(TFilterCallback callback, void* callbackData) {
  FreeExpression();
  callback_ = std::move(callback);
  callbackData_ = callbackData;
  isCallback_ = true;
  optimizeLevel_ = olNone;
}

void TFilter::Update(const TRecordBitmap& base) {
  CopyBitmap(base, bitmap_);
  if (isCallback_ || !expression_) {
    optimizeLevel_ = olNone;
    owner_.NavigateNonIndexedRecords(*this, nullptr, bitmap_);
    return;
  }
  optimizeLevel_ = owner_.EvaluateFilterNode(*this, *expression_, bitmap_);
}

bool TFilter::EvaluateRecord(std::int32_t n, const std::uint8_t* buffer, std::size_t size) {
  return owner_.EvaluateFilterForRecord(*this, isCallback_ ? nullptr : expression_, n, buffer, size);
}

void TFilter::UpdateRecord(std::int32_t n, const std::uint8_t* buffer, std::size_t size) {
  bitmap_.TurnOn(n);
  if (!EvaluateRecord(n, buffer, size)) bitmap_.TurnOff(n);
}

// ---- filter list ------------------------------------------------------------------------

std::vector<std::unique_ptr<TFilter>>::iterator TIndexFile::FindFilter(const TFilter* handle) {
  return std::find_if(filters_.begin(), filters_.end(), [&](const auto& f) { return f.get() == handle; });
}

TFilter* TIndexFile::GetFilter(int i) const {
  return i >= 0 && i < GetFilterCount() ? filters_[static_cast<std::size_t>(i)].get() : nullptr;
}

namespace {
// The token tree of an expression argument: a record converted (owned), or
// the tree handed in.  Null when neither is given.
TFilterToken* ExpressionOf(TIndexOwner* owner, const std::string& fileName, std::span<const std::uint8_t> record,
                           TFilterToken* token, bool& owns) {
  if (!record.empty()) {
    TFilterFieldLookup* lookup = owner ? owner->FilterFieldLookup() : nullptr;
    if (!lookup) RaiseError(VE_INVALIDFILTER, owner ? owner->DataFileName() : fileName);
    owns = true;
    return ConvertFilterToTokens(record, *lookup).release();
  }
  return token;
}
}  // namespace

TErrorCode TIndexFile::AddFilter(void* callbackData, std::span<const std::uint8_t> expressionRecord,
                                 TFilterToken* token, bool ownsToken, TFilterCallback callback,
                                 bool combineWithPrevious, TFilter*& handle) {
  handle = nullptr;
  if (expressionRecord.empty() && !token && !callback) return VE_INVALIDFILTER;
  auto filter = std::make_unique<TFilter>(*this);
  filter->SetCombineWithPrevious(combineWithPrevious);
  bool owns = ownsToken;
  TFilterToken* tree = ExpressionOf(owner_, FileName(), expressionRecord, token, owns);
  if (tree) {
    // The tree belongs to the filter from here on (when owned), also if
    // its optimisation raises.
    filter->ResetFilterExpression(tree, owns);
  } else {
    filter->SetCallback(std::move(callback), callbackData);
  }
  handle = filter.get();
  filters_.push_back(std::move(filter));
  return 0;
}

TErrorCode TIndexFile::ResetFilter(std::span<const std::uint8_t> expressionRecord, TFilterToken* token,
                                   TFilter* handle, bool ownsToken) {
  // The expression first, then the handle: only an active filter's
  // condition can be replaced.
  if (expressionRecord.empty() && !token) return VE_INVALIDFILTER;
  auto it = FindFilter(handle);
  if (it == filters_.end() || !(*it)->Active()) return VE_INVALIDFILTERHANDLE;
  bool owns = ownsToken;
  TFilterToken* tree = ExpressionOf(owner_, FileName(), expressionRecord, token, owns);
  (*it)->ResetFilterExpression(tree, owns);
  return 0;
}

TErrorCode TIndexFile::DropFilter(TFilter* handle) {
  if (!handle) {
    DropAllFilters();
    return 0;
  }
  auto it = FindFilter(handle);
  if (it == filters_.end()) return VE_INVALIDFILTERHANDLE;
  filters_.erase(it);
  CheckForActiveFilters();
  return 0;
}

TErrorCode TIndexFile::ActivateFilter(TFilter* handle) {
  auto it = FindFilter(handle);
  if (it == filters_.end()) return VE_INVALIDFILTERHANDLE;
  (*it)->Activate();
  CheckForActiveFilters();
  return 0;
}

TErrorCode TIndexFile::DeactivateFilter(TFilter* handle) {
  if (!handle) {
    DeactivateAllFilters();
    return 0;
  }
  auto it = FindFilter(handle);
  if (it == filters_.end()) return VE_INVALIDFILTERHANDLE;
  (*it)->Deactivate();
  (*it)->Bitmap().Resize(0);
  CheckForActiveFilters();
  return 0;
}

void TIndexFile::ActivateAllFilters() {
  for (auto& f : filters_) f->Activate();
  CheckForActiveFilters();
}

void TIndexFile::DeactivateAllFilters() {
  for (auto& f : filters_) {
    f->Deactivate();
    f->Bitmap().Resize(0);
  }
  CheckForActiveFilters();
}

void TIndexFile::DropAllFilters() {
  filters_.clear();
  CheckForActiveFilters();
}

bool TIndexFile::GetFiltersInEffect() const {
  return std::any_of(filters_.begin(), filters_.end(), [](const auto& f) { return f->Active(); });
}

TOptimizeLevel TIndexFile::GetFilterOptimizeLevel() const {
  if (filters_.empty()) return olNone;
  bool allFull = true, allNone = true;
  for (const auto& f : filters_) {
    allFull = allFull && f->OptimizeLevel() == olFull;
    allNone = allNone && f->OptimizeLevel() == olNone;
  }
  return allFull ? olFull : allNone ? olNone : olPartial;
}

void TIndexFile::ReleaseFilterBitmaps() {
  filterBitmap_.Resize(0);
  liveBitmap_.Resize(0);
  rangeBitmap_.Resize(0);
  filterRecordCount_ = 0;
}

void TIndexFile::CheckForActiveFilters() {
  bool any = PhysicalOrder();
  for (const auto& f : filters_) any = any || f->Active();
  filterMode_ = any;
  if (!filterMode_) ReleaseFilterBitmaps();
}

// ---- index selection ---------------------------------------------------------------------

void TIndexFile::SelectIndexRaw(std::uint8_t index) {
  if (index == keyIndex_) return;
  keyIndex_ = index;
  UpdateInternalKeyInformation();
}

// Selects another index for the length of a scope without the side effects
// of SetKeyIndex (the position and filter mode are left alone).
class TIndexFile::TIndexSwitch {
 public:
  explicit TIndexSwitch(TIndexFile& file) : file_(file), saved_(file.keyIndex_) {}
  ~TIndexSwitch() { file_.SelectIndexRaw(saved_); }
  TIndexSwitch(const TIndexSwitch&) = delete;
  TIndexSwitch& operator=(const TIndexSwitch&) = delete;

 private:
  TIndexFile& file_;
  std::uint8_t saved_;
};

bool TIndexFile::ChangeToIndexForField(std::uint16_t fieldNumber, bool anyCase, bool caseInsensitive) {
  if (GetNoPrimaryKey() || fieldNumber == 0) return false;
  const TFieldDefinition* f = owner_ ? owner_->FieldDefinition(fieldNumber) : nullptr;
  const bool text = f && f->DataType == dtString;
  for (int k = 0; k <= GetKeyCount() && k <= MaxSecondaryKeys; ++k) {
    TKeyDefinition d = GetKeyDefinition(k);
    if (d.KeyFieldCount == 0 || d.KeySize == 0 || d.KeyFields[0] != fieldNumber) continue;
    if (!(anyCase || !text || d.KeyCaseInsensitive == caseInsensitive)) continue;
    SelectIndexRaw(static_cast<std::uint8_t>(k));
    return true;
  }
  return false;
}

// ---- sequence sets -------------------------------------------------------------------------

void TIndexFile::TSeqSet::Add(std::int32_t lo, std::int32_t hi) {
  if (lo > hi || count >= static_cast<int>(items.size())) return;
  int i = count;
  while (i > 0 && items[i - 1].lo > lo) {
    items[i] = items[i - 1];
    --i;
  }
  items[i] = {lo, hi};
  ++count;
}

void TIndexFile::TSeqSet::Subtract(std::int32_t lo, std::int32_t hi) {
  if (lo > hi) return;
  TSeqSet r;
  for (int i = 0; i < count; ++i) {
    const TInterval& v = items[i];
    if (v.hi < lo || v.lo > hi) {
      r.Add(v.lo, v.hi);
      continue;
    }
    r.Add(v.lo, lo - 1);
    r.Add(hi + 1, v.hi);
  }
  *this = r;
}

TIndexFile::TSeqSet TIndexFile::TSeqSet::Complement(std::int32_t total) const {
  TSeqSet r;
  std::int32_t next = 1;
  for (int i = 0; i < count; ++i) {
    r.Add(next, items[i].lo - 1);
    next = std::max(next, items[i].hi + 1);
  }
  r.Add(next, total);
  return r;
}

std::int64_t TIndexFile::TSeqSet::Size() const {
  std::int64_t n = 0;
  for (int i = 0; i < count; ++i) n += static_cast<std::int64_t>(items[i].hi) - items[i].lo + 1;
  return n;
}

// ---- descents and leaf walks ------------------------------------------------------------------

std::int32_t TIndexFile::TreeKeyCount() {
  std::int32_t root = GetRootPtr();
  if (!root) return 0;
  TPin page(FetchForNav(root));
  if (page->NumberOfKeyEntries() == 0) RaiseIndex(VE_INDEXCORRUPT);
  return page->GetTotalLowerKeyEntryCount();
}

std::int32_t TIndexFile::KeysBefore(const std::uint8_t* key, int length, bool orEqual) {
  std::int32_t count = 0;
  std::int32_t offset = GetRootPtr();
  for (std::size_t depth = 0; offset; ++depth) {
    TPin page(FetchForNav(offset));
    const int n = page->NumberOfKeyEntries();
    if (n == 0 || depth > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    // The last entry that lies before the key (or equals it): every key of
    // the subtrees left of it does too, none of those right of it.
    int lo = 1, hi = n, last = 0;
    while (lo <= hi) {
      int mid = (lo + hi) >> 1;
      int c = Compare(page->Key(mid), key, length);
      if (c < 0 || (orEqual && c == 0)) {
        last = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    if (page->IsLeaf()) return count + last;
    if (last == 0) return count;
    count += page->GetPageKeyCount(last);
    if (count > MaxIndexEntryCount) RaiseIndex(VE_INDEXCORRUPT);
    offset = page->Value(last);
  }
  return count;
}

void TIndexFile::MarkSequences(std::int32_t lo, std::int32_t hi, TRecordBitmap& bitmap) {
  if (lo > hi) return;
  TPos p;
  if (!LocateSequence(lo, p)) RaiseIndex(VE_INDEXCORRUPT);
  std::int64_t remaining = static_cast<std::int64_t>(hi) - lo + 1;
  std::int32_t offset = p.page;
  int entry = p.entry;
  std::size_t pages = 0;
  while (remaining > 0) {
    if (!offset) RaiseIndex(VE_INDEXCORRUPT);
    TPin page(FetchForNav(offset));
    const int n = page->NumberOfKeyEntries();
    if (n == 0) RaiseIndex(VE_INDEXCORRUPT);
    for (int i = entry; i <= n && remaining > 0; ++i, --remaining) bitmap.TurnOn(page->Value(i));
    offset = page->RightPageOffset();
    entry = 1;
    // A leaf chain longer than the key count allows is a cycle.
    if (++pages > static_cast<std::size_t>(hi) + 1) RaiseIndex(VE_INDEXCORRUPT);
  }
}

void TIndexFile::MarkSeqSet(const TSeqSet& set, std::int32_t total, TRecordBitmap& bitmap) {
  bitmap.ClearAll();
  const std::int64_t matching = set.Size();
  if (total - matching < matching) {
    // Most keys match: mark the others and invert.
    TSeqSet rest = set.Complement(total);
    for (int i = 0; i < rest.count; ++i) MarkSequences(rest.items[i].lo, rest.items[i].hi, bitmap);
    bitmap.Invert();
    return;
  }
  for (int i = 0; i < set.count; ++i) MarkSequences(set.items[i].lo, set.items[i].hi, bitmap);
}

std::int32_t TIndexFile::CountIndexedRecords(const std::uint8_t* beginKey, const std::uint8_t* endKey) {
  if (PhysicalOrder() || !beginKey || !endKey) return 0;
  if (Compare(beginKey, endKey, info_.KeySize) > 0) return 0;
  std::int32_t result = 0;
  Navigate([&] {
    result = KeysBefore(endKey, info_.KeySize, true) - KeysBefore(beginKey, info_.KeySize, false);
  });
  return std::max<std::int32_t>(result, 0);
}

void TIndexFile::NavigateIndexedRecords(const std::uint8_t* beginKey, const std::uint8_t* endKey,
                                        TRecordBitmap& bitmap) {
  bitmap.ClearAll();
  if (PhysicalOrder() || !beginKey || !endKey) return;
  if (Compare(beginKey, endKey, info_.KeySize) > 0) return;
  Navigate([&] {
    bitmap.ClearAll();
    std::int32_t lo = KeysBefore(beginKey, info_.KeySize, false) + 1;
    std::int32_t hi = KeysBefore(endKey, info_.KeySize, true);
    MarkSequences(lo, hi, bitmap);
  });
}

// ---- conditions answered by an index -----------------------------------------------------------

bool TIndexFile::ConditionSequences(TFilterOperator op, bool compareNode, const TFilterToken& field,
                                    const TFilterToken* constant, std::uint8_t partialLength,
                                    bool caseInsensitive, TSeqSet& out) {
  out = TSeqSet();
  if (PhysicalOrder() || keyIndex_ == InternalKeyIndex || !owner_) return false;
  const TKeyDefinition& def = currentDef_;
  if (def.KeyFieldCount == 0 || def.KeyFields[0] != field.FieldNumber) return false;
  const TFieldDefinition* f = owner_->FieldDefinition(field.FieldNumber);
  if (!f || !IndexableType(f->DataType)) return false;
  const int segment = f->PhysicalSize + 1;
  if (segment > info_.KeySize) return false;

  const std::int32_t total = TreeKeyCount();
  std::array<std::uint8_t, MaxKeySize> low{}, high{};

  // The run of blank keys.
  PrepareSegment(def, 0, nullptr, low.data());
  const std::int32_t blankLo = KeysBefore(low.data(), 1, false) + 1;
  const std::int32_t blankHi = KeysBefore(low.data(), 1, true);

  if (constant && constant->Blank && (op == foEQ || op == foNE)) op = op == foEQ ? foISBLANK : foNOTBLANK;
  if (op == foISBLANK) {
    out.Add(blankLo, blankHi);
    return true;
  }
  if (op == foNOTBLANK) {
    out.Add(1, total);
    out.Subtract(blankLo, blankHi);
    return true;
  }
  if (!constant || !IsComparisonOperator(op) || constant->DataType != f->DataType) return false;
  if (compareNode && op != foEQ && op != foNE) return false;

  // The constant's value (and, for booleans, the range of stored values
  // with its truth value) in stored form.
  std::array<std::uint8_t, 256> lowValue{}, highValue{};
  const std::size_t size = f->PhysicalSize;
  if (f->DataType == dtString) {
    std::size_t len = strnlen(reinterpret_cast<const char*>(constant->Value.data()),
                              std::min<std::size_t>(constant->Size ? constant->Size : FilterValueSize, FilterValueSize));
    // A constant longer than the field holds matches no stored value the
    // way a key prefix would: leave it to record-by-record evaluation.
    if (size == 0 || len > size - 1) return false;
    std::memcpy(lowValue.data(), constant->Value.data(), len);
  } else {
    std::memcpy(lowValue.data(), constant->Value.data(), std::min(size, FilterValueSize));
  }
  highValue = lowValue;
  if (f->DataType == dtBoolean) {
    const bool truth = GetU16(constant->Value.data()) != 0;
    PutU16(lowValue.data(), truth ? 1 : 0);
    PutU16(highValue.data(), truth ? 0xFFFF : 0);
  }
  PrepareSegment(def, 0, lowValue.data(), low.data());
  PrepareSegment(def, 0, highValue.data(), high.data());

  int prefix = segment;
  if (f->DataType == dtString && partialLength > 0 && partialLength < f->PhysicalSize) {
    // Under a collation the keys sharing a prefix need not be neighbours
    // ("aba" < "aBa" < "abz"), so only byte-ordered keys answer prefixes.
    if (owner_->LanguageID() != 0) return false;
    prefix = partialLength + 1;
  }
  const bool descending = def.KeyDescending || def.KeyFieldDescending[0];
  // In index order the value range [low, high] starts at `first` and ends
  // at `last`.
  const std::uint8_t* first = descending ? high.data() : low.data();
  const std::uint8_t* last = descending ? low.data() : high.data();
  const std::int32_t beforeFirst = KeysBefore(first, prefix, false);
  const std::int32_t throughLast = KeysBefore(last, prefix, true);

  switch (op) {
    case foEQ:
    case foNE:
      out.Add(beforeFirst + 1, throughLast);
      if (op == foNE) out = out.Complement(total);
      break;
    case foGT:  // after the range in value order
    case foLT:  // before it
      if ((op == foGT) != descending)
        out.Add(throughLast + 1, total);
      else
        out.Add(1, beforeFirst);
      break;
    case foGE:
    case foLE:
      if ((op == foGE) != descending)
        out.Add(beforeFirst + 1, total);
      else
        out.Add(1, throughLast);
      break;
    default:
      return false;
  }

  // Blank fields: exactly as the evaluator decides for them.
  out.Subtract(blankLo, blankHi);
  TFilterToken blank;
  static_cast<TFilterTokenData&>(blank) = field;
  blank.NodeClass = fnFIELD;
  blank.DataType = f->DataType;
  blank.Value.fill(0);
  blank.Blank = true;
  TFilterToken result;
  const TLanguageID language = owner_->LanguageID();
  const TSortID sort = owner_->SortID();
  if (compareNode)
    EvaluateCompare(op, partialLength, caseInsensitive, result, blank, *constant, language, sort);
  else
    EvaluateBinary(op, blank, *constant, result, language, sort);
  if (TokenIsTrue(result)) out.Add(blankLo, blankHi);
  return true;
}

std::int32_t TIndexFile::GetOptimizationCount(TFilterOperator op, const TFilterToken& field,
                                              const TFilterToken* constant, std::uint8_t partialLength) {
  std::int32_t result = 0;
  Navigate([&] {
    TSeqSet set;
    if (ConditionSequences(op, partialLength > 0, field, constant, partialLength, caseInsensitive_, set))
      result = static_cast<std::int32_t>(set.Size());
    else
      result = TreeKeyCount();
  });
  return result;
}

// The operand shapes an index can answer: a field (or UPPER of a field)
// against a constant, or a blank test of a field.
bool TIndexFile::BuildIndexedBitmap(const TFilterToken& node, TRecordBitmap& bitmap) {
  const TFilterToken* left = node.Left.get();
  const TFilterToken* right = node.Right.get();
  if (!left) return false;
  TFilterOperator op = node.Operator;
  bool upper = false;
  const TFilterToken* field = nullptr;
  const TFilterToken* constant = nullptr;
  bool compareNode = false;
  std::uint8_t partial = 0;
  bool anyCase = false, caseInsensitive = false;
  if (node.NodeClass == fnUNARY && (op == foISBLANK || op == foNOTBLANK)) {
    if (left->NodeClass != fnFIELD) return false;
    field = left;
    anyCase = true;
  } else if ((node.NodeClass == fnBINARY || node.NodeClass == fnCOMPARE) && IsComparisonOperator(op)) {
    if (!right || right->NodeClass != fnCONST) return false;
    upper = IsUpperField(left);
    if (upper)
      field = left->Left.get();
    else if (left->NodeClass == fnFIELD)
      field = left;
    else
      return false;
    constant = right;
    compareNode = node.NodeClass == fnCOMPARE;
    if (compareNode) {
      partial = node.PartialLength;
      caseInsensitive = upper || node.CaseInsensitive;
    } else {
      caseInsensitive = upper;
    }
    if (constant->Blank && (op == foEQ || op == foNE)) anyCase = true;
  } else {
    return false;
  }

  TIndexSwitch restore(*this);
  if (!ChangeToIndexForField(field->FieldNumber, anyCase, caseInsensitive)) return false;
  TSeqSet set;
  if (!ConditionSequences(op, compareNode, *field, constant, partial, caseInsensitive, set)) return false;
  TRecordBitmap matches(bitmap.Size());
  MarkSeqSet(set, TreeKeyCount(), matches);
  bitmap.AndWith(matches);
  return true;
}

TOptimizeLevel TIndexFile::EvaluateFilterNode(TFilter& filter, const TFilterToken& node, TRecordBitmap& bitmap) {
  if (node.OptimizeLevel == olNone) {
    NavigateNonIndexedRecords(filter, &node, bitmap);
    return olNone;
  }
  const TFilterToken* left = node.Left.get();
  const TFilterToken* right = node.Right.get();
  if (node.NodeClass == fnUNARY && node.Operator == foNOT && left) {
    TRecordBitmap operand = bitmap;
    TOptimizeLevel level = EvaluateFilterNode(filter, *left, operand);
    AndNot(operand, bitmap);
    return level;
  }
  if (node.NodeClass == fnBINARY && node.Operator == foAND && left && right) {
    // The better-optimised operand first: the other then reads only the
    // records that survived it.
    const TFilterToken* a = left;
    const TFilterToken* b = right;
    if ((a->OptimizeLevel == olNone && b->OptimizeLevel != olNone) ||
        (a->OptimizeLevel == olPartial && b->OptimizeLevel == olFull))
      std::swap(a, b);
    TOptimizeLevel la = EvaluateFilterNode(filter, *a, bitmap);
    TOptimizeLevel lb = EvaluateFilterNode(filter, *b, bitmap);
    return Combine(la, lb);
  }
  if (node.NodeClass == fnBINARY && node.Operator == foOR && left && right && node.OptimizeLevel == olFull) {
    TRecordBitmap first = bitmap;
    TOptimizeLevel la = EvaluateFilterNode(filter, *left, first);
    TOptimizeLevel lb = EvaluateFilterNode(filter, *right, bitmap);
    bitmap.OrWith(first);
    return Combine(la, lb);
  }
  if (BuildIndexedBitmap(node, bitmap)) return olFull;
  NavigateNonIndexedRecords(filter, &node, bitmap);
  return olNone;
}

// ---- record by record -------------------------------------------------------------------------

bool TIndexFile::EvaluateFilterForRecord(TFilter& filter, const TFilterToken* node, std::int32_t n,
                                         const std::uint8_t* buffer, std::size_t size) {
  if (!buffer) return false;
  if (!node) {
    const TFilterCallback& callback = filter.Callback();
    return callback && callback(filter.CallbackData(), buffer, n) != 0;
  }
  const TLanguageID language = owner_ ? owner_->LanguageID() : 0;
  const TSortID sort = owner_ ? owner_->SortID() : 0;
  return EvaluateFilterRecord(*node, buffer, size, &FieldReader(), language, sort);
}

void TIndexFile::NavigateNonIndexedRecords(TFilter& filter, const TFilterToken* node, TRecordBitmap& bitmap) {
  if (bitmap.Empty()) return;
  if (!owner_) {
    bitmap.ClearAll();
    return;
  }
  struct TEnd {
    TIndexOwner* owner;
    ~TEnd() { owner->EndFilterRecords(); }
  } end{owner_};
  const std::int32_t highest = PhysicalHighest();
  std::int32_t n = 0;
  while (bitmap.Next(highest, n)) {
    const std::uint8_t* buffer = nullptr;
    std::size_t size = 0;
    TIndexOwner::TFilterRecordState state = owner_->ReadFilterRecord(n, buffer, size);
    if (state == TIndexOwner::frChanged) throw TFilterRestart{};
    if (state != TIndexOwner::frLive || !EvaluateFilterForRecord(filter, node, n, buffer, size)) bitmap.TurnOff(n);
  }
}

// ---- the table's bitmaps ----------------------------------------------------------------------

void TIndexFile::ResizeFilterBitmaps(std::int32_t size) {
  filterBitmap_.Resize(size);
  liveBitmap_.Resize(size);
  rangeBitmap_.Resize(size);
}

void TIndexFile::UpdateRangeBitmap() {
  if (!range_.active || PhysicalOrder()) return;
  rangeBitmap_.ClearAll();
  if (range_.begin.size() == 0 || Compare(range_.begin.data(), range_.end.data(), info_.KeySize) > 0) return;
  TSeqSet set;
  set.Add(KeysBefore(range_.begin.data(), info_.KeySize, false) + 1, KeysBefore(range_.end.data(), info_.KeySize, true));
  MarkSeqSet(set, TreeKeyCount(), rangeBitmap_);
}

// Live records: in a table with a primary index the internal index holds
// one key per record slot whose first byte is the slot's state (0 live,
// 1 deleted); the live keys come first.  Without a primary index the
// internal index is not kept and every slot counts as live.
void TIndexFile::UpdateDeletedBitmap() {
  if (GetNoPrimaryKey()) {
    liveBitmap_.SetAll();
    return;
  }
  TIndexSwitch restore(*this);
  SelectIndexRaw(InternalKeyIndex);
  const std::uint8_t liveState = 0;
  TSeqSet live;
  live.Add(1, KeysBefore(&liveState, 1, true));
  MarkSeqSet(live, TreeKeyCount(), liveBitmap_);
}

TRecordBitmap TIndexFile::FilterBase(const TFilter& filter) const {
  TRecordBitmap base = liveBitmap_;
  if (range_.active && !PhysicalOrder()) base.AndWith(rangeBitmap_);
  if (filter.CombineWithPrevious()) {
    for (const auto& f : filters_) {
      if (f.get() == &filter) break;
      if (f->Active()) base.AndWith(f->Bitmap());
    }
  }
  return base;
}

void TIndexFile::UpdateOneFilter(TFilter& filter) {
  TRecordBitmap base = FilterBase(filter);
  filter.Update(base);
}

namespace {
struct TFlagGuard {
  bool& flag;
  explicit TFlagGuard(bool& f) : flag(f) { flag = true; }
  ~TFlagGuard() { flag = false; }
};
}  // namespace

void TIndexFile::UpdateAllFilters() {
  if (!filterMode_ || updatingFilters_ || range_.updating) return;
  TFlagGuard guard(updatingFilters_);
  for (int attempt = 0;; ++attempt) {
    try {
      ResizeFilterBitmaps(TRecordBitmap::SizeForRecords(std::max<std::int32_t>(PhysicalHighest(), 0)));
      UpdateRangeBitmap();
      UpdateDeletedBitmap();
      for (auto& f : filters_)
        if (f->Active()) UpdateOneFilter(*f);
      return;
    } catch (const TNavRestart&) {
    } catch (const TFilterRestart&) {
    }
    if (attempt >= kMaxRestarts) RaiseIndex(VE_INDEXCORRUPT);
  }
}

TErrorCode TIndexFile::UpdateFilter(TFilter* handle) {
  auto it = FindFilter(handle);
  if (it == filters_.end()) return VE_INVALIDFILTERHANDLE;
  if (!(*it)->Active() || !filterMode_ || updatingFilters_ || range_.updating) return 0;
  if (liveBitmap_.Empty() ||
      liveBitmap_.Size() != TRecordBitmap::SizeForRecords(std::max<std::int32_t>(PhysicalHighest(), 0))) {
    UpdateAllFilters();
    return 0;
  }
  TFlagGuard guard(updatingFilters_);
  for (int attempt = 0;; ++attempt) {
    try {
      UpdateOneFilter(**it);
      return 0;
    } catch (const TNavRestart&) {
    } catch (const TFilterRestart&) {
    }
    if (attempt >= kMaxRestarts) RaiseIndex(VE_INDEXCORRUPT);
  }
}

void TIndexFile::RebuildFilterBitmap() {
  if (!filterMode_ || updatingFilters_ || range_.updating) return;
  if (liveBitmap_.Empty()) {
    filterRecordCount_ = 0;
    return;
  }
  CopyBitmap(liveBitmap_, filterBitmap_);
  if (range_.active && !PhysicalOrder()) filterBitmap_.AndWith(rangeBitmap_);
  for (const auto& f : filters_)
    if (f->Active()) filterBitmap_.AndWith(f->Bitmap());
  filterRecordCount_ = filterBitmap_.Count(PhysicalHighest());
}

bool TIndexFile::BuildRecordKey(const std::uint8_t* buffer, std::size_t size, std::uint8_t* key) {
  const TKeyDefinition& def = currentDef_;
  if (!owner_ || def.KeyFieldCount == 0) return false;
  std::memset(key, 0, info_.KeySize);
  TRecordFieldReader& reader = FieldReader();
  TFilterToken value;
  int pos = 0;
  for (int i = 0; i < def.KeyFieldCount && i < MaxKeyFields; ++i) {
    const TFieldDefinition* f = owner_->FieldDefinition(def.KeyFields[i]);
    if (!f || pos + 1 + f->PhysicalSize > info_.KeySize) return false;
    value.FieldNumber = f->FieldNumber ? f->FieldNumber : def.KeyFields[i];
    value.DataType = f->DataType;
    value.Value.fill(0);
    value.Blank = false;
    reader.ReadFieldValue(buffer, size, value);
    PrepareSegment(def, i, value.Blank ? nullptr : value.Value.data(), key + pos);
    pos += 1 + f->PhysicalSize;
  }
  if (info_.HasSuffix() && pos + 4 <= info_.KeySize && (size == 0 || size >= kRecordIDOffset + 4))
    FlipLongintBits(GetI32(buffer + kRecordIDOffset), key + pos);
  return true;
}

void TIndexFile::UpdateRecordInBitmap(std::int32_t n, const std::uint8_t* buffer, std::size_t size) {
  if (!filterMode_ || n < 1 || !buffer) return;
  const std::int32_t bytes = TRecordBitmap::SizeForRecords(std::max(PhysicalHighest(), n));
  if (liveBitmap_.Size() < bytes) ResizeFilterBitmaps(bytes);
  for (auto& f : filters_)
    if (f->Active() && f->Bitmap().Size() < bytes) f->Bitmap().Resize(bytes);
  if (range_.active && !PhysicalOrder()) {
    std::array<std::uint8_t, MaxKeySize> key{};
    int side = 0;
    if (BuildRecordKey(buffer, size, key.data()) && InRange(key.data(), side))
      rangeBitmap_.TurnOn(n);
    else
      rangeBitmap_.TurnOff(n);
  }
  liveBitmap_.TurnOn(n);
  for (auto& f : filters_)
    if (f->Active()) f->UpdateRecord(n, buffer, size);
}

void TIndexFile::DeleteRecordInBitmap(std::int32_t n) {
  if (!filterMode_ || liveBitmap_.Empty()) return;
  rangeBitmap_.TurnOff(n);
  liveBitmap_.TurnOff(n);
  for (auto& f : filters_)
    if (f->Active()) f->DeleteRecord(n);
  // Only a record that was visible leaves the count.
  if (filterBitmap_.IsOn(n)) {
    filterBitmap_.TurnOff(n);
    if (filterRecordCount_ > 0) --filterRecordCount_;
  }
}

}  // namespace Dbindx
