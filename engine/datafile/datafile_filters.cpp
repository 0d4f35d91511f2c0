// Filters of an open table and the calculated fields of a logical field
// mapping.
//
// The index file holds the filters and their bitmaps (engine/index/filter.h);
// this file limits their number, brackets every change with the read lock
// and puts the position back on a record that passes.  A change to one
// filter re-evaluates only that filter when the other bitmaps are built;
// otherwise the whole set (live, range, every active filter) is rebuilt.
#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/base/errors.h"
#include "engine/datafile/datafile.h"
#include "engine/datafile/datafile_internal.h"
#include "engine/expr/evaluate.h"
#include "engine/index/indexfile.h"

namespace Dbdata {

using Dbbase::TErrorCode;

namespace {

}  // namespace

TErrorCode TDataFile::AddFilter(void* clientValue, std::span<const std::uint8_t> expressionRecord,
                                Dbexpr::TFilterToken* expressionTree, bool ownsTree,
                                Dbindx::TFilterCallback recordFunction, bool combineWithPrevious,
                                Dbindx::TFilter*& handle) {
  handle = nullptr;
  if (indexFile_->GetFilterCount() >= MaxFilters) Dbbase::RaiseError(Dbbase::VE_TOOMANYFILTERS, FileName());
  return indexFile_->AddFilter(clientValue, expressionRecord, expressionTree, ownsTree, std::move(recordFunction),
                               combineWithPrevious, handle);
}

int TDataFile::GetFilterCount() const { return indexFile_->GetFilterCount(); }

Dbexpr::TOptimizeLevel TDataFile::GetFilterOptimizeLevel() const { return indexFile_->GetFilterOptimizeLevel(); }

namespace {

// What a filter change leaves to do.
enum class TFilterChange { Removed, Evaluate };

}  // namespace

// The common tail of the four filter operations: after a successful change
// of handle (or of every filter), bring the bitmaps up to date and put the
// position on a record that passes.
static void AfterFilterChange(TDataFile& file, Dbindx::TIndexFile& index, Dbindx::TFilter* handle,
                              TFilterChange change, bool bitmapsBuilt) {
  if (!index.IsOpen()) return;
  if (change == TFilterChange::Evaluate && handle && bitmapsBuilt) {
    const TErrorCode result = index.UpdateFilter(handle);
    if (result != 0) Dbbase::RaiseError(result, file.FileName());
    index.RebuildFilterBitmap();
  } else if (change == TFilterChange::Removed && bitmapsBuilt && index.FilterMode()) {
    index.RebuildFilterBitmap();
  } else {
    file.RefreshRangeAndFilters();
  }
  file.RepositionCurrentRecord();
}

TErrorCode TDataFile::DropFilter(Dbindx::TFilter* handle) {
  // Taken first, so that other users' changes are found before any bitmap
  // is sized or built (also without strict change detection: a bitmap
  // built from stale headers would hide records another user added).
  TDataReadLock lock(*this);
  const bool built = FilterBitmapsBuilt();
  const TErrorCode result = indexFile_->DropFilter(handle);
  if (result == 0) AfterFilterChange(*this, *indexFile_, nullptr, TFilterChange::Removed, built);
  lock.Release();
  return result;
}

TErrorCode TDataFile::ActivateFilter(Dbindx::TFilter* handle) {
  // Taken first, so that other users' changes are found before any bitmap
  // is sized or built (also without strict change detection: a bitmap
  // built from stale headers would hide records another user added).
  TDataReadLock lock(*this);
  const bool built = FilterBitmapsBuilt() && indexFile_->FilterMode();
  const TErrorCode result = indexFile_->ActivateFilter(handle);
  if (result == 0) AfterFilterChange(*this, *indexFile_, handle, TFilterChange::Evaluate, built);
  lock.Release();
  return result;
}

TErrorCode TDataFile::DeactivateFilter(Dbindx::TFilter* handle) {
  // Taken first, so that other users' changes are found before any bitmap
  // is sized or built (also without strict change detection: a bitmap
  // built from stale headers would hide records another user added).
  TDataReadLock lock(*this);
  const bool built = FilterBitmapsBuilt();
  const TErrorCode result = indexFile_->DeactivateFilter(handle);
  if (result == 0) AfterFilterChange(*this, *indexFile_, nullptr, TFilterChange::Removed, built);
  lock.Release();
  return result;
}

TErrorCode TDataFile::ResetFilter(std::span<const std::uint8_t> expressionRecord, Dbexpr::TFilterToken* expressionTree,
                                  Dbindx::TFilter* handle) {
  // Taken first, so that other users' changes are found before any bitmap
  // is sized or built (also without strict change detection: a bitmap
  // built from stale headers would hide records another user added).
  TDataReadLock lock(*this);
  const bool built = FilterBitmapsBuilt() && indexFile_->FilterMode();
  const TErrorCode result = indexFile_->ResetFilter(expressionRecord, expressionTree, handle);
  if (result == 0) AfterFilterChange(*this, *indexFile_, handle, TFilterChange::Evaluate, built);
  lock.Release();
  return result;
}

// ---- logical field mapping and calculated fields -------------------------------------------------

void TDataFile::SetLogicalFieldMapping(std::uint16_t count, const TFieldDefinition* definitions) {
  if (count > MaxFieldCount) Dbbase::RaiseError(Dbbase::VE_INVALIDFIELDNAME, FileName());
  std::vector<TFieldDefinition> copies(definitions, definitions + count);
  VerifyFieldInformation(header_.LanguageID, header_.SortID, false, count, copies.data());
  DropRecordCacheForMapping();
  logicalFields_.clear();
  logicalFields_.reserve(count);
  hasCalculatedFields_ = false;
  std::uint32_t area = 0;
  for (TFieldDefinition& d : copies) {
    if (d.Calculated) {
      hasCalculatedFields_ = true;
      d.Offset = static_cast<std::uint16_t>(area);
      area += d.PhysicalSize + 1u;
    }
    logicalFields_.push_back(std::make_unique<TFieldDefinition>(d));
  }
  if (area > 0xFFFFu - header_.PhysicalRecordSize) Dbbase::RaiseError(Dbbase::VE_HEADERCORRUPT, FileName());
  calculatedLength_ = static_cast<std::uint16_t>(area);
  AdjustRecordBuffers();
  if (IsOpen()) SetToBegin();
}

void TDataFile::DropRecordCacheForMapping() {
  if (cache_.Count() == 0) return;
  bool changed = false;
  for (TRecord* r = cache_.Front(); r; r = TRecordCache::Next(r)) changed = changed || r->Modified;
  // A transaction keeps its changes in the cache until it ends; dropping
  // them would lose them and writing them would defeat a rollback.
  if (changed && transactionActive_) Dbbase::RaiseError(Dbbase::VE_TABLEOPEN, FileName());
  ReleaseRecordBuffers();  // pinned records must be written back too
  if (changed && !ReadOnly()) FlushRecordBuffers();
  FreeRecordBuffers();
}

void TDataFile::AddCountExpression() {
  auto d = std::make_unique<TFieldDefinition>();
  d->FieldNumber = static_cast<std::uint16_t>(logicalFields_.size() + 1);
  d->Calculated = true;
  logicalFields_.push_back(std::move(d));
  hasCalculatedFields_ = true;
}

void TDataFile::RemoveCountExpression() {
  if (!logicalFields_.empty()) logicalFields_.pop_back();
  hasCalculatedFields_ = std::any_of(logicalFields_.begin(), logicalFields_.end(),
                                     [](const auto& d) { return d->Calculated; });
}

namespace {

class TCalculatedFieldReader : public Dbexpr::TRecordFieldReader {
 public:
  explicit TCalculatedFieldReader(TDataFile& file) : file_(file) {}
  void ReadFieldValue(const std::uint8_t* record, std::size_t, Dbexpr::TFilterToken& token) override {
    file_.EvaluateCalculatedFieldData(record, token);
  }

 private:
  TDataFile& file_;
};

}  // namespace

bool TDataFile::EvaluateCalculatedFieldData(const std::uint8_t* buffer, Dbexpr::TFilterToken& token) {
  bool isNull = false;
  GetField(false, token.FieldNumber, buffer, token.Value.data(), isNull);
  token.Blank = isNull;
  return true;
}

// Each calculated field with a compiled expression receives the value of
// its expression over the stored fields.  The result is stored as the
// field's own type holds it: its first PhysicalSize bytes.
void TDataFile::CalculateExpressionFields(std::uint8_t* buffer) {
  if (!hasCalculatedFields_ || !buffer) return;
  TCalculatedFieldReader reader(*this);
  Dbexpr::TFilterToken result;
  for (std::uint16_t i = 1; i <= logicalFields_.size(); ++i) {
    const TFieldDefinition& d = *logicalFields_[i - 1];
    if (!d.Calculated || !d.CompiledExpression) continue;
    const auto* expression = static_cast<const Dbexpr::TFilterToken*>(d.CompiledExpression);
    result.Value.fill(0);
    result.Blank = false;
    Dbexpr::EvaluateExpressionToken(*expression, buffer, GetLogicalRecordSize(), &reader, result,
                                    header_.LanguageID, header_.SortID);
    PutField(true, i, buffer, result.Blank ? nullptr : result.Value.data(), true);
  }
}

}  // namespace Dbdata
