/*
 * Adapts a record-oriented data file engine to the framework's TDataSet. TVellumDataSet owns the
 * data file handle and lays out the record buffers. It maps field definitions, engine results and
 * bookmarks to the framework and runs navigation, filtering and the edit, post, cancel and delete
 * cycle through that handle. TVellumBlobStream reads and writes one BLOB field of the active
 * buffer through the same handle and reports writes back to its data set. TVellumDBDataSet adds
 * session and database binding: setting the first flag opens and attaches a database, and clearing
 * the last one detaches and closes it. OpenCursor creates the handle before the base class opens,
 * and most other methods dereference handle_ without checking it.
 */
#include "access/vellumdataset.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "access/errors.h"
#include "access/typemaps.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/fielddef.h"
#include "engine/datafile/datafile.h"
#include "engine/index/keydef.h"
#include "framework/dbconsts.h"

namespace Dbcomps {

using Dbfw::TBookmark;
using Dbfw::TBookmarkFlag;
using Dbfw::TGetMode;
using Dbfw::TGetResult;
using Dbfw::TRecordBuffer;

// The filter options of the framework are the expression parser's.
static_assert(Dbfw::foCaseInsensitive == Dbexpr::foCaseInsensitive);
// Together these checks let FilterOptions values pass straight into TExprParser in
// CreateExprFilter without any conversion.
static_assert(Dbfw::foNoPartialCompare == Dbexpr::foNoPartialCompare);


// ======== TVellumDataSet ===================================================================

TVellumDataSet::TVellumDataSet(Dbfw::TComponent* owner) : Dbfw::TDataSet(owner) {}

TVellumDataSet::~TVellumDataSet() {
  try {
    // Any exception from the close path is swallowed here, so destruction always goes on to the
    // base class and the members.
    Close();
  } catch (...) {
    // A destructor cannot report; the handle is freed regardless.
  }
}

// ---- opening and closing ---------------------------------------------------------------------

void TVellumDataSet::OpenCursor(bool infoQuery) {
  // The handle must exist before the base OpenCursor runs, because InternalOpen reads sizes and
  // field definitions from it.
  handle_ = CreateHandle();
  if (!handle_) DatabaseError(SHandleError);
  try {
    Dbfw::TDataSet::OpenCursor(infoQuery);
  } catch (...) {
    // Undoes a failed open in reverse order: first fields, filters and buffers, then the handle.
    // Each step swallows its own error so that the original exception is the one rethrown.
    try {
      InternalClose();
    } catch (...) {
    }
    try {
      DestroyHandle();
    } catch (...) {
    }
    // Leaves handle_ empty whatever DestroyHandle did, so the next open starts from nothing.
    handle_.reset();
    throw;
  }
}

void TVellumDataSet::CloseCursor() {
  // Keeps only the first failure. The handle is still destroyed when the base close throws, and an
  // error from the base close wins over one from the handle.
  std::exception_ptr first;
  try {
    Dbfw::TDataSet::CloseCursor();
  } catch (...) {
    first = std::current_exception();
  }
  try {
    if (handle_) DestroyHandle();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  handle_.reset();
  if (first) std::rethrow_exception(first);
}

void TVellumDataSet::DestroyHandle() {
  if (!handle_) return;
  // The data file goes whatever its close reports.
  std::unique_ptr<Dbdata::TDataFile> file = std::move(handle_);
  file->Close();
}

void TVellumDataSet::InternalOpen() {
  // The sizes come first: CalcFieldsSize below is only known once CreateFields has built the
  // fields, so the buffer layout is computed after the fields are bound.
  recordSize_ = handle_->GetLogicalRecordSize();
  bookmarkSize_ = handle_->GetBookmarkSize();
  canModify_ = !handle_->ReadOnly();
  InternalInitFieldDefs();
  CreateFields();
  BindFields(true);
  GetIndexInfo();
  // Buffer layout: logical record, then calculated fields, then record info, then the bookmark.
  // For example, a 100-byte record with 16 bytes of calculated fields puts the calculated fields
  // at 100, the record info at 116 and the bookmark at 116 + RecordInfoSize, followed by
  // MaxKeySize bytes.
  calcFieldsOffset_ = recordSize_;
  recInfoOffset_ = calcFieldsOffset_ + static_cast<std::size_t>(CalcFieldsSize());
  bookmarkOffset_ = recInfoOffset_ + RecordInfoSize;
  recBufSize_ = bookmarkOffset_ + Dbindx::MaxKeySize;
  // Sized as a whole record buffer so that GetStateFieldValue can read a stored record into it.
  oldRecord_.assign(recBufSize_, 0);
  for (auto& key : keyBuffers_) {
    // Each key buffer is a header followed by a full record buffer, and only the record part gets
    // the engine's defaults.
    key.assign(KeyBufferHeaderSize + recBufSize_, 0);
    handle_->InitRecord(key.data() + KeyBufferHeaderSize);
  }
  handle_->SetToBegin();
  PrepareCursor();
  // Filters are built from the stored text and event but are activated only when Filtered is set,
  // so turning Filtered on later needs no rebuild.
  if (!Filter().empty()) exprFilter_ = CreateExprFilter(Filter(), FilterOptions());
  if (OnFilterRecord()) funcFilter_ = CreateFuncFilter();
  if (Filtered()) ActivateFilters();
}

void TVellumDataSet::InternalClose() {
  // An edit's lock goes before the data file does (DoClose cancels first;
  // this catches a failure between).
  if (lockedRecord_ != 0 && handle_) {
    // Cleared before the unlock call, so an unlock that throws does not leave a stale lock number
    // for a later close.
    const std::int32_t n = lockedRecord_;
    lockedRecord_ = 0;
    try {
      handle_->UserWriteUnlockRecord(n);
    } catch (...) {
    }
  }
  BindFields(false);
  DestroyFields();
  // The filters live in the data file and go with it.
  exprFilter_ = nullptr;
  funcFilter_ = nullptr;
  // Swapping with an empty vector releases the capacity as well as the contents.
  for (auto& key : keyBuffers_) std::vector<std::uint8_t>().swap(key);
  currentKey_ = kiLookup;
  std::vector<std::uint8_t>().swap(oldRecord_);
  exprFields_.clear();
  ClearIndexInfo();
}

// ---- field and index descriptions ------------------------------------------------------------

void TVellumDataSet::InternalInitFieldDefs() { FieldDefsFromFile(*handle_); }

void TVellumDataSet::FieldDefsFromFile(Dbdata::TDataFile& file) {
  Dbfw::TFieldDefs& defs = FieldDefs();
  defs.Clear();
  exprFields_.clear();
  // Field numbers run from 1 through count inclusive; a count of zero leaves the definitions
  // empty.
  const std::uint16_t count = file.GetLogicalFieldCount();
  for (std::uint16_t n = 1; n <= count; ++n) {
    Dbbase::TFieldDefinition d;
    file.GetFieldDefinition(true, n, d);
    std::string name = d.FieldName;
    // Duplicate names get a numbered suffix on the original name. A second "Amount" becomes
    // "Amount_1", and if that is taken too, "Amount_2".
    for (int i = 1; defs.IndexOf(name) >= 0; ++i) name = d.FieldName + "_" + std::to_string(i);
    // The base type from the type map is refined by the data type's subtype in the switch below.
    Dbfw::TFieldType type = FieldTypeOfDataType(d.DataType);
    int size = 0;
    int precision = 0;
    switch (d.DataType) {
      case Dbbase::dtString:
      case Dbbase::dtBytes:
      case Dbbase::dtVarBytes:
        size = d.Size;
        break;
      case Dbbase::dtInteger:
        if (d.SubType == Dbbase::stAutoInc) type = Dbfw::ftAutoInc;
        break;
      case Dbbase::dtFloat:
        if (d.SubType == Dbbase::stMoney) type = Dbfw::ftCurrency;
        break;
      case Dbbase::dtBCD:
        // For BCD the size carries the decimal count and the precision is fixed at 20.
        size = d.Decimals;
        precision = 20;
        break;
      case Dbbase::dtBlob:
        // Subtypes in the mapped range index BlobTypeMap from FirstBlobSubType; any other subtype
        // keeps the base BLOB type.
        if (d.SubType >= FirstBlobSubType && d.SubType <= 28) type = BlobTypeMap[d.SubType - FirstBlobSubType];
        break;
      default:
        break;
    }
    Dbfw::TFieldDef& def = defs.Add(name, type, size, d.Required);
    def.FieldNo = n;
    def.Precision = precision;
    // exprFields_ grows in step with the field definitions, so entry i describes definition i;
    // FindExprField depends on this.
    Dbexpr::TExprField& f = exprFields_.emplace_back();
    f.FieldName = name;
    f.FieldNo = n;
    // Framework types up to ftGraphic are cast by value to the parser's enumeration, and any later
    // type becomes ftUnknown.
    f.DataType = type <= Dbfw::ftGraphic ? static_cast<Dbexpr::TExprFieldType>(type) : Dbexpr::ftUnknown;
    f.FieldKind = Dbexpr::fkData;
    f.Decimals = d.Decimals;
  }
  defs.Updated = true;
}

const Dbexpr::TExprField* TVellumDataSet::FindExprField(std::string_view name) {
  // The definition index doubles as the index into exprFields_. An unknown name, or a list shorter
  // than the definitions, yields null.
  const int i = FieldDefs().IndexOf(name);
  if (i < 0 || static_cast<std::size_t>(i) >= exprFields_.size()) return nullptr;
  return &exprFields_[static_cast<std::size_t>(i)];
}

void TVellumDataSet::ClearIndexInfo() {
  indexCaseInsensitive_ = false;
  indexFieldCount_ = 0;
  indexFields_.fill(0);
}

void TVellumDataSet::GetIndexInfo() {
  ClearIndexInfo();
  if (!handle_) return;
  // Read again with the key, since bookmarks follow the current index; CompareBookmarks treats
  // bookmarks of another size as foreign.
  bookmarkSize_ = handle_->GetBookmarkSize();
  // In physical order no index fields are recorded, so IndexFieldCount is 0 and SetFieldData
  // accepts any data field in dsSetKey.
  if (handle_->GetPhysicalOrder()) return;
  Dbindx::TKeyDefinition key;
  handle_->GetKeyDefinition(handle_->GetKeyIndex(), key);
  indexCaseInsensitive_ = key.KeyCaseInsensitive;
  // Clamped so that indexFields_ is never written past MaxKeyFields entries.
  indexFieldCount_ = std::min<int>(key.KeyFieldCount, Dbindx::MaxKeyFields);
  for (int i = 0; i < indexFieldCount_; ++i) indexFields_[static_cast<std::size_t>(i)] = key.KeyFields[static_cast<std::size_t>(i)];
}

bool TVellumDataSet::GetIsIndexField(int fieldNo) const {
  for (int i = 0; i < indexFieldCount_; ++i)
    if (indexFields_[static_cast<std::size_t>(i)] == fieldNo) return true;
  return false;
}

// ---- record buffers ----------------------------------------------------------------------------

TRecordBuffer TVellumDataSet::AllocRecordBuffer() {
  // Uses the size fixed by InternalOpen; the whole buffer starts zeroed.
  auto* buffer = new std::uint8_t[recBufSize_];
  std::memset(buffer, 0, recBufSize_);
  return buffer;
}

void TVellumDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  delete[] buffer;
  buffer = nullptr;
}

std::int32_t TVellumDataSet::RecordNumberOf(const std::uint8_t* buffer) const {
  // The record number is a 32-bit value at the start of the record info, written and read by the
  // endian helpers.
  return Dbbase::GetI32(buffer + recInfoOffset_);
}

void TVellumDataSet::SetRecordNumber(std::uint8_t* buffer, std::int32_t number) const {
  Dbbase::PutI32(buffer + recInfoOffset_, number);
}

TBookmarkFlag TVellumDataSet::GetBookmarkFlag(const std::uint8_t* buffer) const {
  // The bookmark flag is the one byte just after the 4-byte record number.
  return static_cast<TBookmarkFlag>(buffer[recInfoOffset_ + 4]);
}

void TVellumDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
  buffer[recInfoOffset_ + 4] = flag;
}

void TVellumDataSet::GetBookmarkData(const std::uint8_t* buffer, std::uint8_t* data) const {
  // Copies bookmarkSize_ bytes, the current index's bookmark length, not the MaxKeySize reserved
  // for it.
  std::memcpy(data, buffer + bookmarkOffset_, bookmarkSize_);
}

void TVellumDataSet::SetBookmarkData(TRecordBuffer buffer, const std::uint8_t* data) {
  std::memcpy(buffer + bookmarkOffset_, data, bookmarkSize_);
}

void TVellumDataSet::InternalInitRecord(TRecordBuffer buffer) {
  handle_->InitRecord(buffer);
  ClearCalcFields(buffer);
  // A new record has no engine position: its record number is -1, and the bfInserted flag stops
  // GetCurrentRecord from reading it back.
  SetRecordNumber(buffer, -1);
  SetBookmarkFlag(buffer, Dbfw::bfInserted);
}

TGetResult TVellumDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
  Dbbase::TErrorCode result = 0;
  switch (mode) {
    case Dbfw::gmCurrent:
      result = handle_->GetCurrentRecord(buffer, false);
      break;
    case Dbfw::gmNext:
      result = handle_->GetNextRecord(buffer);
      break;
    case Dbfw::gmPrior:
      result = handle_->GetPriorRecord(buffer);
      break;
  }
  switch (result) {
    case 0:
      SetRecordNumber(buffer, handle_->GetRecordNumber());
      SetBookmarkFlag(buffer, Dbfw::bfCurrent);
      // The whole reserved area is zeroed before the engine writes its shorter bookmark, so the
      // tail bytes are always zero.
      std::memset(buffer + bookmarkOffset_, 0, Dbindx::MaxKeySize);
      handle_->GetBookmark(buffer + bookmarkOffset_);
      CalculateFields(buffer);
      return Dbfw::grOK;
    case Dbbase::VE_BOF:
      return Dbfw::grBOF;
    case Dbbase::VE_EOF:
      return Dbfw::grEOF;
    default:
      // An engine error raises only when doCheck is set; otherwise the caller just sees grError.
      if (doCheck) CheckResult(result);
      return Dbfw::grError;
  }
}

bool TVellumDataSet::GetCurrentRecord(std::uint8_t* buffer) {
  if (!Active() || IsEmpty()) return false;
  const TRecordBuffer active = ActiveBuffer();
  // Only a record read from the file, flagged bfCurrent, has a stored copy to fetch.
  if (!active || GetBookmarkFlag(active) != Dbfw::bfCurrent) return false;
  UpdateCursorPos();
  // The record ID taken from the active buffer tells the engine which record to read; true comes
  // back only for a zero result.
  return handle_->GetCurrentRecord(buffer, false, Dbdata::TDataFile::GetRecordID(active)) == 0;
}

void TVellumDataSet::ClearCalcFields(TRecordBuffer buffer) {
  std::memset(buffer + calcFieldsOffset_, 0, static_cast<std::size_t>(CalcFieldsSize()));
}

bool TVellumDataSet::GetFieldData(std::uint16_t fieldNo, void* value) const {
  const TRecordBuffer buffer = ActiveBuffer();
  if (!buffer || !handle_) return false;
  bool isNull = true;
  // isNull starts true, so a field the engine does not fill reports null.
  handle_->GetField(true, fieldNo, buffer, value, isNull);
  return !isNull;
}

// ---- positions ------------------------------------------------------------------------------------

void TVellumDataSet::InternalFirst() { handle_->SetToBegin(); }

void TVellumDataSet::InternalLast() { handle_->SetToEnd(); }

// A record buffer carries its own bookmark at bookmarkOffset_, so positioning on a buffer is
// positioning on that bookmark.
void TVellumDataSet::InternalSetToRecord(TRecordBuffer buffer) { InternalGotoBookmark(buffer + bookmarkOffset_); }

void TVellumDataSet::InternalGotoBookmark(const std::uint8_t* bookmark) { handle_->SetToBookmark(bookmark, false); }

void TVellumDataSet::InternalRefresh() { handle_->Refresh(); }

int TVellumDataSet::GetRecNo() const {
  const TRecordBuffer buffer = ActiveBuffer();
  // Gives 0 without an active buffer and -1 for a record being inserted, as set by
  // InternalInitRecord.
  return buffer ? RecordNumberOf(buffer) : 0;
}

void TVellumDataSet::SetRecNoValue(int value) {
  CheckBrowseMode();
  // Asking for the current number moves nothing and fires no scroll events.
  if (value == GetRecNo()) return;
  DoBeforeScroll();
  // The framework is told the position changed before the engine moves, and Resync rereads the
  // buffers around the new record.
  CursorPosChanged();
  handle_->SetToRecordNumber(value);
  Resync(Dbfw::rmCenter);
  DoAfterScroll();
}

int TVellumDataSet::GetRecordCount() const {
  CheckActive();
  return handle_->GetRecordCount();
}

// Record numbers count as a sequence only while no filter can hide records.
bool TVellumDataSet::IsSequenced() const { return !Filtered(); }

// ---- bookmarks ------------------------------------------------------------------------------------

bool TVellumDataSet::BookmarkValid(const TBookmark& bookmark) {
  // A size other than the current bookmark size marks a bookmark from another index, which is
  // rejected without moving.
  if (bookmark.empty() || !handle_ || bookmark.size() != bookmarkSize_) return false;
  // Validation moves the engine, so the framework is told to reposition before it next relies on
  // the cursor.
  CursorPosChanged();
  handle_->SetToBookmark(bookmark.data(), false);
  // No record at or after the bookmark means it cannot be valid.
  if (handle_->GetCurrentRecord(nullptr, false) != 0) return false;
  // The engine lands on the nearest record: valid only when it is the one
  // the bookmark names.
  std::vector<std::uint8_t> here(Dbindx::MaxKeySize, 0);
  handle_->GetBookmark(here.data());
  int result = 0;
  handle_->CompareBookmarks(bookmark.data(), here.data(), result);
  return result == 0;
}

int TVellumDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // Empty bookmarks sort after any non-empty one: an empty a against a non-empty b gives 1.
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  if (!handle_) return 0;
  if (a.size() != bookmarkSize_ || b.size() != bookmarkSize_) {
    // Not bookmarks of the current index: ordered by their bytes.
    const int c = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())   ? -1
                  : std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end()) ? 1
                                                                                          : 0;
    // Byte order: {1,2} against {1,2,0} gives -1, since a proper prefix sorts first.
    return c;
  }
  int result = 0;
  handle_->CompareBookmarks(a.data(), b.data(), result);
  // The engine's result is reduced to -1, 0 or 1.
  return result < 0 ? -1 : result > 0 ? 1 : 0;
}

// ---- filters ------------------------------------------------------------------------------------------

Dbindx::TFilter* TVellumDataSet::CreateExprFilter(const std::string& text, Dbfw::TFilterOptions options) {
  // Empty text yields no filter, so exprFilter_ stays null and ActivateFilter and
  // DeactivateFilters skip it.
  if (text.empty()) return nullptr;
  Dbindx::TFilter* handle = nullptr;
  try {
    Dbexpr::TExprParser parser(*this, text, options);
    CheckResult(handle_->AddFilter(nullptr, parser.Record(), nullptr, false, {}, false, handle));
  } catch (const Dbexpr::EExprError& e) {
    // Parse errors come back as EDatabaseError with the same message; engine errors raised by
    // CheckResult pass through unchanged.
    throw Dbfw::EDatabaseError(e.what());
  }
  return handle;
}

Dbindx::TFilter* TVellumDataSet::CreateFuncFilter() {
  if (!OnFilterRecord()) return nullptr;
  Dbindx::TFilter* handle = nullptr;
  // This data set is registered as the callback's context pointer, which FilterRecordCallback
  // casts back.
  CheckResult(handle_->AddFilter(this, {}, nullptr, false, &TVellumDataSet::FilterRecordCallback, false, handle));
  return handle;
}

void TVellumDataSet::DropFilter(Dbindx::TFilter*& handle) {
  if (!handle) return;
  Dbindx::TFilter* old = handle;
  // The member is cleared before the drop, so a failing drop never leaves it pointing at a filter
  // that may be gone.
  handle = nullptr;
  CheckResult(handle_->DropFilter(old));
}

void TVellumDataSet::ActivateFilter(Dbindx::TFilter*& handle, bool expression) {
  if (!handle) return;
  // A zero result means the filter is active and nothing more is needed.
  if (handle_->ActivateFilter(handle) == 0) return;
  // Refused: made again from the stored text or event and activated.
  handle_->DropFilter(handle);
  handle = nullptr;
  // Rebuilds from the stored Filter() and FilterOptions(), so callers store a new text or options
  // before activating. A second refusal raises through CheckResult.
  handle = expression ? CreateExprFilter(Filter(), FilterOptions()) : CreateFuncFilter();
  if (handle) CheckResult(handle_->ActivateFilter(handle));
}

void TVellumDataSet::ActivateFilters() {
  ActivateFilter(exprFilter_, true);
  ActivateFilter(funcFilter_, false);
}

void TVellumDataSet::DeactivateFilters() {
  if (exprFilter_) CheckResult(handle_->DeactivateFilter(exprFilter_));
  if (funcFilter_) CheckResult(handle_->DeactivateFilter(funcFilter_));
}

std::uint16_t TVellumDataSet::FilterRecordCallback(void* dataSet, const std::uint8_t* record, std::int32_t) {
  // dataSet is the pointer registered in CreateFuncFilter.
  auto* self = static_cast<TVellumDataSet*>(dataSet);
  bool accept = true;
  const TFilterRecordEvent& event = self->OnFilterRecord();
  // Without an event every record passes.
  if (!event) return 1;
  // The state and the filtered record go back however the event ends.
  struct TRestore {
    TVellumDataSet* self;
    Dbfw::TDataSetState state;
    ~TRestore() {
      self->RestoreState(state);
      self->SetFilterBuffer(nullptr);
    }
  } restore{self, self->SetTempState(Dbfw::dsFilter)};
  // While the event runs, field reads see the engine's candidate record through the filter buffer.
  self->SetFilterBuffer(const_cast<std::uint8_t*>(record));
  try {
    event(*self, accept);
  } catch (...) {
    // An exception from the event is handled here and never reaches the engine; accept keeps
    // whatever value the event set before throwing, true by default.
    self->InternalHandleException();
  }
  return accept ? 1 : 0;
}

void TVellumDataSet::SetFilterText(const std::string& text) {
  // While inactive the text is only stored; InternalOpen builds the filter from it.
  if (!Active()) return StoreFilterText(text);
  CheckBrowseMode();
  if (text != Filter()) {
    ReplaceExprFilter(text, FilterOptions());
    StoreFilterText(text);
    if (Filtered()) ActivateFilter(exprFilter_, true);
  }
  // Moves to the first record whenever filtering is on, even when the text did not change.
  if (Filtered()) First();
}

void TVellumDataSet::ReplaceExprFilter(const std::string& text, Dbfw::TFilterOptions options) {
  DestroyLookupCursor();
  // The new filter is built first, so a parse error leaves the old filter and exprFilter_
  // untouched.
  Dbindx::TFilter* made = CreateExprFilter(text, options);
  // The old filter leaves the data file in either state: left there it
  // would count against the data file's limit of filters.
  try {
    DropFilter(exprFilter_);
  } catch (...) {
    // DropFilter has already cleared exprFilter_, so after this the data set has no expression
    // filter and the new one is discarded too.
    if (made) handle_->DropFilter(made);
    throw;
  }
  exprFilter_ = made;
}

void TVellumDataSet::SetFiltered(bool on) {
  if (!Active()) return StoreFiltered(on);
  CheckBrowseMode();
  if (on != Filtered()) {
    DestroyLookupCursor();
    // The filter objects stay in the data file either way; only their activation changes.
    if (on)
      ActivateFilters();
    else
      DeactivateFilters();
    StoreFiltered(on);
  }
  // An active data set always returns to the first record, even when the setting did not change.
  First();
}

void TVellumDataSet::SetFilterOptions(Dbfw::TFilterOptions options) {
  if (!Active()) return StoreFilterOptions(options);
  CheckBrowseMode();
  if (options != FilterOptions()) {
    // The new options go in as an argument because they are stored only afterwards, and
    // ActivateFilter's rebuild reads the stored ones.
    ReplaceExprFilter(Filter(), options);
    StoreFilterOptions(options);
    if (Filtered()) ActivateFilter(exprFilter_, true);
  }
  if (Filtered()) First();
}

void TVellumDataSet::SetOnFilterRecord(TFilterRecordEvent event) {
  if (!Active()) return StoreOnFilterRecord(std::move(event));
  CheckBrowseMode();
  DestroyLookupCursor();
  // The old callback filter is always replaced. CreateFuncFilter returns null for an empty event,
  // which leaves no callback filter.
  DropFilter(funcFilter_);
  StoreOnFilterRecord(std::move(event));
  funcFilter_ = CreateFuncFilter();
  if (Filtered()) {
    ActivateFilter(funcFilter_, false);
    First();
  }
}

bool TVellumDataSet::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  SetFound(false);
  // The search starts from the active record, which need not pass the
  // filters: activating them moves the data file onto the nearest record
  // that does, so the record is found again by its bookmark afterwards.
  const TBookmark mark = restart ? TBookmark() : GetBookmark();
  CursorPosChanged();
  // Filters are switched on only for the search when they are off, so the engine's moves skip
  // records that do not pass.
  const bool switchOn = !Filtered();
  if (switchOn) ActivateFilters();
  Dbbase::TErrorCode result = 0;
  try {
    if (restart) {
      if (goForward)
        handle_->SetToBegin();
      else
        handle_->SetToEnd();
      // From the beginning, GetNextRecord lands on the first record that passes; from the end,
      // GetPriorRecord lands on the last.
      result = goForward ? handle_->GetNextRecord(nullptr) : handle_->GetPriorRecord(nullptr);
    } else if (!mark.empty()) {
      handle_->SetToBookmark(mark.data(), false);
      if (!goForward) {
        // On the record or past it (at the end: on the last that passes).
        result = handle_->GetPriorRecord(nullptr);
      } else if (handle_->GetCurrentRecord(nullptr, false) != 0) {
        // Nothing passes at or after the starting record, so a forward search finds nothing.
        result = Dbbase::VE_EOF;
      } else {
        std::vector<std::uint8_t> here(Dbindx::MaxKeySize, 0);
        handle_->GetBookmark(here.data());
        int c = 0;
        handle_->CompareBookmarks(mark.data(), here.data(), c);
        // On the active record itself: the next one; else on the first
        // that passes after it.
        if (c == 0) result = handle_->GetNextRecord(nullptr);
      }
    } else {
      // Without a bookmark the search steps from wherever the engine stands.
      result = goForward ? handle_->GetNextRecord(nullptr) : handle_->GetPriorRecord(nullptr);
    }
  } catch (...) {
    if (switchOn) {
      try {
        // Switching the filters back off after a failure is best effort; the search's own error is
        // the one rethrown.
        DeactivateFilters();
      } catch (...) {
      }
    }
    throw;
  }
  if (switchOn) DeactivateFilters();
  if (result == 0) {
    // Only a found record is synced exactly and fires AfterScroll; a failed search just returns
    // false.
    Resync(Dbfw::rmExact | Dbfw::rmCenter);
    SetFound(true);
    DoAfterScroll();
  }
  return Found();
}

// ---- field access ------------------------------------------------------------------------------

bool TVellumDataSet::GetFieldData(const Dbfw::TField* field, void* buffer) const {
  if (!field) return false;
  // Data fields are read from the engine by number; calculated and lookup fields come from their
  // slot in the calculated-field area.
  if (field->FieldNo() > 0) return GetFieldData(static_cast<std::uint16_t>(field->FieldNo()), buffer);
  if (!field->Calculated() && !field->Lookup()) return false;
  switch (State()) {
    case Dbfw::dsBrowse:
    case Dbfw::dsEdit:
    case Dbfw::dsInsert:
    case Dbfw::dsCalcFields:
      break;
    default:
      return false;
  }
  const TRecordBuffer active = ActiveBuffer();
  if (!active) return false;
  const std::uint8_t* slot = active + calcFieldsOffset_ + field->Offset();
  // The slot's first byte is its not-null flag, and the value follows it. A null buffer asks only
  // whether the value is present.
  if (slot[0] == 0) return false;
  if (buffer) std::memcpy(buffer, slot + 1, static_cast<std::size_t>(field->DataSize()));
  return true;
}

void TVellumDataSet::SetFieldData(Dbfw::TField* field, const void* buffer) {
  const Dbfw::TDataSetState state = State();
  switch (state) {
    case Dbfw::dsEdit:
    case Dbfw::dsInsert:
    case Dbfw::dsSetKey:
    case Dbfw::dsCalcFields:
    case Dbfw::dsFilter:
    case Dbfw::dsNewValue:
      break;
    default:
      Dbfw::DatabaseError(Dbfw::SNotEditing);
  }
  // In dsSetKey only data fields can be set. When an index is known they must belong to it; in
  // physical order any data field is accepted.
  if (state == Dbfw::dsSetKey &&
      (field->FieldNo() <= 0 || (IndexFieldCount() > 0 && !GetIsIndexField(field->FieldNo()))))
    Dbfw::DatabaseErrorFmt(Dbfw::SNotIndexField, field->DisplayName());
  const TRecordBuffer active = ActiveBuffer();
  if (!active) Dbfw::DatabaseError(Dbfw::SNotEditing);
  if (field->FieldNo() > 0) {
    // Calculation may set only calculated and lookup fields, never stored data.
    if (state == Dbfw::dsCalcFields) Dbfw::DatabaseError(Dbfw::SNotEditing);
    // Key and filter states write into their own buffers, so the read-only check is skipped for
    // them.
    if (field->ReadOnly() && state != Dbfw::dsSetKey && state != Dbfw::dsFilter)
      Dbfw::DatabaseErrorFmt(Dbfw::SFieldReadOnly, field->DisplayName());
    // The validator runs before PutField, so one that throws leaves the record unchanged.
    if (field->OnValidate) field->OnValidate(*field);
    handle_->PutField(true, static_cast<std::uint16_t>(field->FieldNo()), active, buffer);
  } else if (field->Calculated() || field->Lookup()) {
    std::uint8_t* slot = active + calcFieldsOffset_ + field->Offset();
    const std::size_t size = static_cast<std::size_t>(field->DataSize());
    // A null buffer marks the slot null and zero-fills its value bytes.
    slot[0] = buffer ? 1 : 0;
    if (buffer)
      std::memcpy(slot + 1, buffer, size);
    else
      std::memset(slot + 1, 0, size);
  } else {
    // A field with no field number that is neither calculated nor lookup has no storage to write
    // to.
    Dbfw::DatabaseErrorFmt(Dbfw::SFieldReadOnly, field->DisplayName());
  }
  // Change notification is skipped in states that fill scratch buffers rather than the record
  // being edited.
  if (state != Dbfw::dsCalcFields && state != Dbfw::dsFilter && state != Dbfw::dsNewValue) FieldChanged(field);
}

std::unique_ptr<Dbfw::TBlobStream> TVellumDataSet::CreateBlobStream(Dbfw::TField* field, Dbfw::TBlobStreamMode mode) {
  // When field is null the error names an empty field.
  if (!field || !field->IsBlob()) Dbfw::DatabaseErrorFmt(Dbfw::SNotBlobField, field ? field->FieldName() : "");
  return std::make_unique<TVellumBlobStream>(*this, *field, mode);
}

// ---- old values ------------------------------------------------------------------------------------

Dbfw::TVariant TVellumDataSet::GetStateFieldValue(Dbfw::TDataSetState state, const Dbfw::TField& field) {
  if (state != Dbfw::dsOldValue) return TDataSet::GetStateFieldValue(state, field);
  CheckActive();
  // The record as stored now, read afresh into the old-record buffer.  A
  // record being inserted has no stored values.
  oldValid_ = false;
  // Inserted records, a missing buffer and non-data fields skip the read, so oldValid_ stays false
  // and OldValueBuffer returns null.
  if (State() != Dbfw::dsInsert && ActiveBuffer() && field.FieldNo() > 0) {
    // Another program may have changed or deleted the record since this
    // one read it: the caches are brought up to date first.
    handle_->Refresh();
    UpdateCursorPos();
    // Change detection leaves the position on a neighbour when the record
    // is gone: the record ID tells whether it is still the same record.
    oldValid_ = handle_->GetCurrentRecord(oldRecord_.data(), false) == 0 &&
                Dbdata::TDataFile::GetRecordID(oldRecord_.data()) == Dbdata::TDataFile::GetRecordID(ActiveBuffer());
  }
  return TDataSet::GetStateFieldValue(state, field);
}

void TVellumDataSet::SetStateFieldValue(Dbfw::TDataSetState state, Dbfw::TField& field, const Dbfw::TVariant& value) {
  // Old values are read-only; every other state goes to the base class.
  if (state == Dbfw::dsOldValue) Dbfw::DatabaseErrorFmt(Dbfw::SFieldReadOnly, field.DisplayName());
  TDataSet::SetStateFieldValue(state, field, value);
}

TRecordBuffer TVellumDataSet::OldValueBuffer() const {
  return oldValid_ ? const_cast<std::uint8_t*>(oldRecord_.data()) : nullptr;
}

// ---- the editing cycle ----------------------------------------------------------------------------

void TVellumDataSet::InternalAddRecord(TRecordBuffer buffer, bool) {
  // Inserting and appending are the same to the data file: the current
  // index decides where the record goes.
  handle_->AppendRecord(buffer);
  // Releases the BLOB buffers the engine held for the appended record.
  handle_->FreeBlobs();
  CursorPosChanged();
}

void TVellumDataSet::CheckResult(Dbbase::TErrorCode result, std::string_view field) const {
  // VE_NONE raises nothing. The error carries the data file's name when a handle exists, plus any
  // field name given.
  if (result != Dbbase::VE_NONE) Dbbase::RaiseError(result, handle_ ? handle_->FileName() : std::string(), field);
}

template <typename TOp>
void TVellumDataSet::OnActiveRecord(TOp&& op) {
  const TRecordBuffer active = ActiveBuffer();
  // The engine is moved onto the active record only when it stands elsewhere: on another ID, at
  // BOF or EOF, or on a physical number that differs from its current record's.
  const std::int32_t id = Dbdata::TDataFile::GetRecordID(active);
  try {
    const Dbdata::TRecord* here = handle_->CurrentRecord();
    if (!here || here->GetRecordID() != id || handle_->GetBOF() || handle_->GetEOF() ||
        handle_->GetPhysicalRecordNumber() != here->GetRecordNumber())
      InternalSetToRecord(active);
    op(id);
  } catch (const EVellumEngineError& e) {
    // Any other error, or one with an empty error list, is rethrown untouched.
    if (e.ErrorCount() == 0 || e.Errors(0).ErrorCode() != Dbbase::VE_RECNOTFOUND) throw;
    // A vanished record leaves the framework's position stale; in browse mode the buffers are
    // reread before the error goes up.
    CursorPosChanged();
    if (State() == Dbfw::dsBrowse) {
      try {
        Resync(0);
      } catch (...) {
        // The 8710 is the error to report; the rows are read again on the
        // next move.
      }
    }
    throw;
  }
}

void TVellumDataSet::InternalEdit() {
  // Read afresh under the record lock: the edit starts from what is stored
  // now, and a record another program deleted (8710) or holds is refused.
  std::vector<std::uint8_t> fresh(recordSize_, 0);
  OnActiveRecord([&](std::int32_t id) {
    const Dbbase::TErrorCode result = handle_->GetCurrentRecord(fresh.data(), true, id);
    // Put on the record by its bookmark, the data file found none at or
    // after it: the record is gone all the same.
    const bool atEnd = result == Dbbase::VE_EOF || result == Dbbase::VE_BOF;
    // Running off either end is turned into record-not-found so that OnActiveRecord's recovery
    // path handles it.
    CheckResult(atEnd ? static_cast<Dbbase::TErrorCode>(Dbbase::VE_RECNOTFOUND) : result);
  });
  // Set only after the locked read succeeded; the physical number is what the later unlock needs.
  lockedRecord_ = handle_->GetPhysicalRecordNumber();
  std::memcpy(ActiveBuffer(), fresh.data(), recordSize_);
  // Clearing Modified makes each BLOB stream in this edit open its BLOB afresh, and it keeps
  // FreeEditBlobs from freeing anything left over from an earlier edit.
  for (int i = 0; i < FieldCount(); ++i) Fields(i)->SetModified(false);
}

void TVellumDataSet::InternalPost() {
  const TRecordBuffer active = ActiveBuffer();
  // In dsInsert the record is appended; only an edit rewrites a stored record.
  if (State() != Dbfw::dsEdit) return InternalAddRecord(active, true);
  // The edited record, which this data set holds locked.
  OnActiveRecord([&](std::int32_t id) { handle_->ModifyRecord(active, true, true, id); });
  // Cleared only after ModifyRecord succeeded; if it throws, the lock number stays for Cancel or
  // InternalClose to release.
  lockedRecord_ = 0;
  // The record stored the BLOB values written in this edit; their buffers
  // stay in the data file until freed, and it holds only so many.
  handle_->FreeBlobs();
  CursorPosChanged();
}

void TVellumDataSet::FreeEditBlobs() {
  const TRecordBuffer active = ActiveBuffer();
  for (int i = 0; i < FieldCount(); ++i) {
    Dbfw::TField* f = Fields(i);
    // Only BLOB data fields have engine buffers to free.
    if (!f->IsBlob() || f->FieldNo() <= 0) continue;
    // Frees only the BLOBs written in this edit, but Modified is cleared on every BLOB field.
    if (active && f->Modified()) handle_->FreeBlob(true, static_cast<std::uint16_t>(f->FieldNo()), active);
    f->SetModified(false);
  }
}

void TVellumDataSet::InternalCancel() {
  std::exception_ptr failed;
  try {
    // Both steps always run, and the first failure is rethrown after the cursor is marked as
    // moved.
    FreeEditBlobs();
  } catch (...) {
    failed = std::current_exception();
  }
  // Only an edit holds a record lock; an insert has nothing to unlock.
  if (State() == Dbfw::dsEdit && lockedRecord_ != 0) {
    const std::int32_t n = lockedRecord_;
    lockedRecord_ = 0;
    try {
      handle_->UserWriteUnlockRecord(n);
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  }
  CursorPosChanged();
  if (failed) std::rethrow_exception(failed);
}

void TVellumDataSet::InternalDelete() {
  // Deleting the record being edited: its written BLOBs and its lock go
  // with it, whatever the deletion reports.
  struct TEndEdit {
    TVellumDataSet& self;
    ~TEndEdit() {
      // Outside dsEdit there are no edit BLOBs or lock to release.
      if (self.State() != Dbfw::dsEdit) return;
      try {
        self.FreeEditBlobs();
      } catch (...) {
      }
      if (self.lockedRecord_ != 0) {
        const std::int32_t n = self.lockedRecord_;
        self.lockedRecord_ = 0;
        try {
          self.handle_->UserWriteUnlockRecord(n);
        } catch (...) {
        }
      }
    }
  } endEdit{*this};
  // The guard's destructor runs after this call, whether the deletion returns or throws.
  OnActiveRecord([&](std::int32_t id) { handle_->DeleteRecord(true, id); });
  CursorPosChanged();
}

// ======== TVellumBlobStream ==================================================================

TVellumBlobStream::TVellumBlobStream(TVellumDataSet& dataSet, Dbfw::TField& field, Dbfw::TBlobStreamMode mode)
    : dataSet_(dataSet), field_(field), fieldNo_(static_cast<std::uint16_t>(std::max(0, field.FieldNo()))) {
  buffer_ = dataSet.ActiveBuffer();
  // Without a buffer, data field or handle the stream stays unopened: reads, writes and sizes
  // return 0 and Truncate does nothing.
  if (!buffer_ || fieldNo_ == 0 || !dataSet.Handle()) return;
  // A field already Modified in this edit still has its BLOB open from an earlier stream, so it is
  // used again without the checks or a new open.
  if (!field.Modified()) {
    if (mode != Dbfw::bmRead) {
      if (field.ReadOnly()) Dbfw::DatabaseErrorFmt(Dbfw::SFieldReadOnly, field.DisplayName());
      if (dataSet.State() != Dbfw::dsEdit && dataSet.State() != Dbfw::dsInsert) Dbfw::DatabaseError(Dbfw::SNotEditing);
    }
    // The open mode is 1 for reading and 2 for any mode that writes.
    dataSet.CheckResult(dataSet.Handle()->OpenBlob(true, fieldNo_, buffer_, mode == Dbfw::bmRead ? 1 : 2),
                        field.FieldName());
  }
  opened_ = true;
  // At position 0, truncating empties the BLOB and marks the stream modified.
  if (mode == Dbfw::bmWrite) Truncate();
}

TVellumBlobStream::~TVellumBlobStream() {
  if (!opened_) return;
  try {
    // A written BLOB stays open for the post or FreeEditBlobs and is reported as a field change.
    // An unwritten one is freed, unless an earlier stream in this edit still needs it.
    if (modified_) {
      field_.SetModified(true);
      dataSet_.FieldChanged(&field_);
    } else if (!field_.Modified() && dataSet_.Handle()) {
      dataSet_.Handle()->FreeBlob(true, fieldNo_, buffer_);
    }
  } catch (...) {
    // A destructor cannot report; the buffer goes with the edit or the file.
  }
}

std::int32_t TVellumBlobStream::Read(void* buffer, std::int32_t count) {
  if (!opened_ || count <= 0) return 0;
  std::int32_t got = 0;
  // position_ advances by the bytes actually read, not by the count requested.
  const Dbbase::TErrorCode r = dataSet_.Handle()->GetBlob(true, fieldNo_, buffer_, position_, buffer, count, got);
  switch (r) {
    case 0:
    // Reaching the end of the BLOB counts as a short read.
    case Dbbase::VE_ENDOFBLOB:
      position_ += got;
      return got;
    // A position past the end reads nothing instead of raising.
    case Dbbase::VE_INVALIDBLOBOFFSET:
      return 0;
    default:
      dataSet_.CheckResult(r, field_.FieldName());
      return 0;
  }
}

std::int32_t TVellumBlobStream::Write(const void* buffer, std::int32_t count) {
  if (!opened_ || count <= 0) return 0;
  dataSet_.CheckResult(dataSet_.Handle()->PutBlob(true, fieldNo_, buffer_, position_, buffer, count),
                       field_.FieldName());
  // Advances by the full count, since PutBlob either succeeds or raises.
  position_ += count;
  modified_ = true;
  return count;
}

std::int32_t TVellumBlobStream::Seek(std::int32_t offset, Dbfw::TSeekOrigin origin) {
  switch (origin) {
    case Dbfw::soBeginning:
      position_ = offset;
      break;
    case Dbfw::soCurrent:
      position_ += offset;
      break;
    case Dbfw::soEnd:
      // Relative to the engine's current size: with a 100-byte BLOB, Seek(-10, soEnd) gives 90.
      position_ = Size() + offset;
      break;
  }
  return position_;
}

void TVellumBlobStream::Truncate() {
  if (!opened_) return;
  // Cuts the BLOB at the current position and counts as a write.
  dataSet_.CheckResult(dataSet_.Handle()->TruncateBlob(true, fieldNo_, buffer_, position_), field_.FieldName());
  modified_ = true;
}

std::int32_t TVellumBlobStream::Size() {
  if (!opened_) return 0;
  std::int32_t size = 0;
  dataSet_.CheckResult(dataSet_.Handle()->GetBlobSize(true, fieldNo_, buffer_, size), field_.FieldName());
  return size;
}

// ======== TVellumDBDataSet ===================================================================

TVellumDBDataSet::TVellumDBDataSet(Dbfw::TComponent* owner) : TVellumDataSet(owner) {
  // Binds the data set to a session through its owner as soon as it is constructed.
  BindToAutoSession(owner, *this);
}

TVellumDBDataSet::~TVellumDBDataSet() {
  try {
    // Any error from Close is swallowed so the database release below always runs.
    Close();
  } catch (...) {
  }
  // A flag left set (a failure between setting and clearing it) still
  // gives the database back.
  if (database_) {
    database_->DetachDataSet(this);
    if (TVellumSession* s = database_->FindSession()) s->CloseDatabase(database_);
    database_ = nullptr;
  }
}

// Looks up the session by the stored name each time and dereferences the result.
TVellumSession& TVellumDBDataSet::DBSession() const { return *Sessions().GetSessionByName(sessionName_); }

void TVellumDBDataSet::SetDatabaseName(const std::string& name) {
  // The name cannot change while a database is held.
  if (database_) DatabaseError(SDatabaseOpen);
  databaseName_ = name;
}

void TVellumDBDataSet::SetSessionName(const std::string& name) {
  CheckInactive();
  sessionName_ = name;
}

void TVellumDBDataSet::SetDBFlag(TDBFlag flag, bool value) {
  // Each flag is one bit: flag 0 is bit 1 and flag 3 is bit 8. The database is held while any bit
  // is set.
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << flag);
  if (value) {
    // Setting a flag that is already set changes nothing.
    if (dbFlags_ & bit) return;
    if (dbFlags_ == 0) {
      TVellumSession& session = DBSession();
      // The database opens before the bit is set, so a failed open leaves the flags unchanged.
      database_ = session.OpenDatabase(databaseName_, Owner());
      database_->AttachDataSet(this);
    }
    dbFlags_ |= bit;
  } else {
    if (!(dbFlags_ & bit)) return;
    dbFlags_ &= static_cast<std::uint16_t>(~bit);
    if (dbFlags_ == 0 && database_) {
      TVellumDatabase* database = database_;
      // The member is cleared before DetachDataSet, so any reentry finds no database.
      database_ = nullptr;
      database->DetachDataSet(this);
      // A database that is closing this data set forgets it itself.
      if (!closedByDatabase_)
        if (TVellumSession* s = database->FindSession()) s->CloseDatabase(database);
    }
  }
}

void TVellumDBDataSet::OpenCursor(bool infoQuery) {
  // The flag is set first so the database is open and attached before the cursor opens, and it is
  // cleared again if opening fails.
  SetDBFlag(dbfOpened, true);
  try {
    TVellumDataSet::OpenCursor(infoQuery);
  } catch (...) {
    SetDBFlag(dbfOpened, false);
    throw;
  }
}

void TVellumDBDataSet::CloseCursor() {
  std::exception_ptr first;
  try {
    TVellumDataSet::CloseCursor();
  } catch (...) {
    first = std::current_exception();
  }
  // The flag is cleared even when closing fails, so the database is still released.
  SetDBFlag(dbfOpened, false);
  if (first) std::rethrow_exception(first);
}

void TVellumDBDataSet::CloseDataSet() {
  // Set for the whole close, so SetDBFlag does not ask the session to close the database that is
  // closing this data set; reset on both paths.
  closedByDatabase_ = true;
  try {
    Close();
  } catch (...) {
    closedByDatabase_ = false;
    throw;
  }
  closedByDatabase_ = false;
}

void TVellumDBDataSet::PostPendingEdit() {
  // Only a pending edit or insert is posted; any other state is left alone.
  if (State() == Dbfw::dsEdit || State() == Dbfw::dsInsert) Post();
}

void TVellumDBDataSet::CancelPendingEdit() {
  if (State() == Dbfw::dsEdit || State() == Dbfw::dsInsert) Cancel();
}

void TVellumDBDataSet::RefreshBuffers() {
  if (!Active()) return;
  // Marks the framework's position stale, moves the engine back onto the active record, then
  // rereads every buffer.
  CursorPosChanged();
  UpdateCursorPos();
  Resync(0);
}

}  // namespace Dbcomps
