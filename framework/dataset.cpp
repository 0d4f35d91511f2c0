/*
 * Implements a record cursor over a ring of record buffers: bufferCount_ rows plus one spare at
 * index bufferCount_, filled through virtual engine hooks such as GetRecord, InternalFirst and
 * InternalSetToRecord. activeRecord_ is the current row, currentRecord_ the row the engine cursor
 * sits on (-1 when unknown), and shift_ counts how far rows slid toward index 0 since the last
 * notice. Every state or row change leaves through DataEvent to each TDataSource, which filters on
 * enabled and passes it to its TDataLinks. Each link keeps a window (firstRecord_) into the ring,
 * moved by the shift carried with the event, and asks for a row count; the ring is sized to the
 * largest request.
 */
#include "framework/dataset.h"

#include <algorithm>
#include <exception>

#include "engine/base/endian.h"
#include "engine/base/valueconv.h"
#include "framework/dbconsts.h"
#include "framework/exceptions.h"
#include "framework/fields.h"

namespace Dbfw {

// ======== TDataSet ========================================================================

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet() {
  // The derived class closed the data set (its hooks are gone by now).
  const std::vector<TDataSource*> sources = dataSources_;
  // Iterates a copy because SetDataSet(nullptr) calls RemoveDataSource, which erases from
  // dataSources_.
  for (TDataSource* s : sources) s->SetDataSet(nullptr);
  ownedFields_.clear();
  // Persistent fields outlive the data set only detached.
  const std::vector<TField*> fields = fields_;
  for (TField* f : fields) f->dataSet_ = nullptr;
}

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError(SDataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError(SDataSetOpen);
}

void TDataSet::SetActive(bool on) {
  // While loading only the wish is stored; Loaded opens the data set once loading ends.
  if (Loading()) {
    wantActive_ = on;
    return;
  }
  if (on == Active()) return;
  if (on)
    DoOpen();
  else
    DoClose();
}

void TDataSet::Loaded() {
  TComponent::Loaded();
  if (!wantActive_) return;
  // Cleared before opening, so a failed open is not retried; the failure is reported rather than
  // thrown.
  wantActive_ = false;
  try {
    SetActive(true);
  } catch (...) {
    InternalHandleException();
  }
}

void TDataSet::DoOpen() {
  if (BeforeOpen) BeforeOpen(*this);
  // Set without SetState, so no state notice goes out; links treat dsOpening as inactive in any
  // case.
  state_ = dsOpening;
  try {
    OpenCursor(false);
    // The ring holds as many rows as the largest link asks for, at least one; AllocateBuffers adds
    // the spare.
    int count = 1;
    for (TDataSource* s : dataSources_)
      for (TDataLink* l : s->links_) count = std::max(count, l->bufferCount_);
    AllocateBuffers(count);
    ReadFromFirst();
  } catch (...) {
    FreeBuffers();
    state_ = dsInactive;
    // The cursor's close error is swallowed so that the open's error is the one rethrown.
    try {
      CloseCursor();
    } catch (...) {
      // The open's own failure is the one to report.
    }
    throw;
  }
  // Drops any shift left from reading, so the first notice to the links carries none.
  shift_ = 0;
  SetState(dsBrowse);
  if (AfterOpen) AfterOpen(*this);
}

void TDataSet::DoClose() {
  if (BeforeClose) BeforeClose(*this);
  std::exception_ptr first;
  // A pending edit or insert is dropped, not posted; its error is kept and rethrown only after the
  // close has finished.
  if (state_ == dsEdit || state_ == dsInsert) {
    try {
      InternalCancel();
    } catch (...) {
      first = std::current_exception();
    }
  }
  // The state goes inactive before the buffers are freed, so links deactivate while the ring still
  // exists.
  SetState(dsInactive);
  FreeBuffers();
  try {
    CloseCursor();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  bof_ = eof_ = true;
  found_ = false;
  shift_ = 0;
  changedWhileDisabled_ = false;
  // AfterClose runs even when the cancel or the cursor close failed.
  if (AfterClose) AfterClose(*this);
  if (first) std::rethrow_exception(first);
}

void TDataSet::OpenCursor(bool) { InternalOpen(); }

void TDataSet::CloseCursor() { InternalClose(); }

void TDataSet::InternalHandleException() { ReportException(); }

// ---- states ---------------------------------------------------------------------------------

void TDataSet::SetState(TDataSetState state) {
  if (state == state_) return;
  state_ = state;
  // Every real state change clears modified_ and tells the sources with deUpdateState.
  modified_ = false;
  DataEvent(deUpdateState, 0);
}

TDataSetState TDataSet::SetTempState(TDataSetState state) {
  // Switches state with no notice and no reset of modified_, so that ActiveBuffer picks another
  // buffer; each call must be paired with RestoreState.
  const TDataSetState old = state_;
  state_ = state;
  return old;
}

void TDataSet::RestoreState(TDataSetState state) { state_ = state; }

TRecordBuffer TDataSet::ActiveBuffer() const {
  switch (state_) {
    case dsBrowse:
      // In browse an empty ring has no active record, while edit and insert return a row whenever
      // buffers exist.
      return recordCount_ == 0 ? nullptr : buffers_[static_cast<std::size_t>(activeRecord_)];
    case dsEdit:
    case dsInsert:
    case dsNewValue:
      return buffers_.empty() ? nullptr : buffers_[static_cast<std::size_t>(activeRecord_)];
    case dsFilter:
      return filterBuffer_;
    case dsCalcFields:
      return calcBuffer_;
    case dsOldValue:
      return OldValueBuffer();
    default:
      return nullptr;
  }
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  // Links get deCheckBrowseMode first; for edit and insert, deUpdateRecord then lets controls
  // write their values into the fields before the post-or-cancel choice.
  DataEvent(deCheckBrowseMode, 0);
  switch (state_) {
    case dsEdit:
    case dsInsert:
      DataEvent(deUpdateRecord, 0);
      // An edit that changed nothing is cancelled rather than posted.
      if (modified_)
        Post();
      else
        Cancel();
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

void TDataSet::Post() {
  // In any state other than edit, insert or set-key nothing happens.
  if (state_ == dsEdit || state_ == dsInsert) {
    DataEvent(deUpdateRecord, 0);
    if (BeforePost) BeforePost(*this);
    // A refusal leaves the state and the values for the user to correct.
    InternalPost();
    // Skipped when InternalPost throws, so the state stays edit or insert.
    FinishPost();
  } else if (state_ == dsSetKey) {
    SetState(dsBrowse);
  }
}

void TDataSet::FinishPost() {
  for (TField* f : fields_) f->modified_ = false;
  SetState(dsBrowse);
  // Rereads the ring around the cursor so the posted record shows at its stored position.
  Resync(0);
  if (AfterPost) AfterPost(*this);
}

void TDataSet::InternalAddRecord(TRecordBuffer, bool) { InternalPost(); }

void TDataSet::SetFields(const std::vector<TVariant>& values) {
  // Values pair with fields by position; too many values fail before any field is set, and too few
  // leave the remaining fields unchanged.
  if (values.size() > fields_.size()) DatabaseError(SFieldIndexError);
  for (std::size_t i = 0; i < values.size(); ++i) {
    TField* f = fields_[i];
    // A null value is skipped for a read-only field.
    if (VarIsNull(values[i]) && f->ReadOnly()) continue;
    f->SetAsVariant(values[i]);
  }
}

void TDataSet::AddRecord(const std::vector<TVariant>& values, bool append) {
  // Assigns and posts in one step; unlike Post there is no modified check, since FinishPost
  // follows InternalAddRecord directly.
  if (append)
    Append();
  else
    Insert();
  SetFields(values);
  DataEvent(deUpdateRecord, 0);
  if (BeforePost) BeforePost(*this);
  InternalAddRecord(ActiveBuffer(), append);
  FinishPost();
}

// ---- old and new values -------------------------------------------------------------------------

TVariant TDataSet::GetStateFieldValue(TDataSetState state, const TField& field) {
  CheckActive();
  // Under the temporary state the field reads from the buffer ActiveBuffer gives for it, for
  // example OldValueBuffer for dsOldValue; the state is restored on both the success and the
  // failure path.
  const TDataSetState saved = SetTempState(state);
  TVariant value;
  try {
    value = field.AsVariant();
  } catch (...) {
    RestoreState(saved);
    throw;
  }
  RestoreState(saved);
  return value;
}

void TDataSet::SetStateFieldValue(TDataSetState state, TField& field, const TVariant& value) {
  CheckActive();
  const TDataSetState saved = SetTempState(state);
  try {
    field.SetAsVariant(value);
  } catch (...) {
    RestoreState(saved);
    throw;
  }
  RestoreState(saved);
  // The field-change notice the temporary state held back.
  if (saved == dsEdit || saved == dsInsert) FieldChanged(&field);
}

// ---- calculated and lookup fields ---------------------------------------------------------------

void TDataSet::CalculateFields(TRecordBuffer buffer) {
  // Does nothing when no calculated or lookup fields are bound or no buffer is given.
  if (calcFieldsSize_ == 0 || !buffer) return;
  const TDataSetState saved = SetTempState(dsCalcFields);
  // The previous calcBuffer_ is saved and restored, so the given buffer is only borrowed for this
  // pass.
  TRecordBuffer savedBuffer = calcBuffer_;
  calcBuffer_ = buffer;
  try {
    ClearCalcFields(buffer);
    // Lookups are filled in before OnCalcFields runs, so the handler can read them.
    for (TField* f : fields_)
      if (f->Lookup()) CalculateLookup(*f);
    if (OnCalcFields) OnCalcFields(*this);
  } catch (...) {
    calcBuffer_ = savedBuffer;
    RestoreState(saved);
    throw;
  }
  calcBuffer_ = savedBuffer;
  RestoreState(saved);
}

void TDataSet::CalculateLookup(TField& field) {
  std::vector<TVariant> keys;
  // Key names pair by position with LookupKeyFields; BindFields checked that both lists have the
  // same length.
  for (const std::string& name : SplitFieldNames(field.KeyFields)) {
    keys.push_back(FieldByName(name)->AsVariant());
    // A record without a key value looks nothing up.
    if (VarIsNull(keys.back())) return;
  }
  TDataSet* source = field.LookupDataSet;
  // With the source closed the field keeps the cleared value ClearCalcFields gave it.
  if (!source->Active()) return;
  field.SetAsVariant(source->Lookup(field.LookupKeyFields, keys, field.LookupResultField));
}

TVariant TDataSet::Lookup(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                          const std::string& resultField) {
  CheckActive();
  // Posts or cancels a pending edit first, since the scan below moves the cursor.
  CheckBrowseMode();
  std::vector<TField*> keys;
  for (const std::string& name : SplitFieldNames(keyFields)) keys.push_back(FieldByName(name));
  if (keys.size() != keyValues.size()) DatabaseError(SFieldIndexError);
  TField* result = FieldByName(resultField);
  // An empty data set returns a null variant.
  if (IsEmpty()) return {};
  // Walk from the first record and come back to the active one, with the
  // controls and the scroll events held: to the links nothing moved.
  const TBookmark mark = GetBookmark();
  // The scroll handlers are moved out so the scan fires none; DisableControls makes NotifyRows
  // hold every notice until EnableControls sends one deDataSetChange.
  TNotifyEvent before = std::move(BeforeScroll), after = std::move(AfterScroll);
  BeforeScroll = nullptr;
  AfterScroll = nullptr;
  DisableControls();
  TVariant found;
  std::exception_ptr failed;
  try {
    for (First(); !Eof(); Next()) {
      bool match = true;
      // Stops at the first key that differs; the result comes from the first record, in data-set
      // order, whose keys all match.
      for (std::size_t i = 0; i < keys.size() && match; ++i) match = VarEquals(keys[i]->AsVariant(), keyValues[i]);
      if (match) {
        found = result->AsVariant();
        break;
      }
    }
  } catch (...) {
    failed = std::current_exception();
  }
  // The return to the bookmark runs even after a failed scan; the scan's error wins over a failed
  // return.
  try {
    GotoBookmark(mark);
  } catch (...) {
    if (!failed) failed = std::current_exception();
  }
  BeforeScroll = std::move(before);
  AfterScroll = std::move(after);
  EnableControls();
  if (failed) std::rethrow_exception(failed);
  return found;
}

void TDataSet::Cancel() {
  // InternalCancel's error is kept until the state is back to browse and the ring is reread;
  // AfterCancel runs only when the cancel succeeded.
  if (state_ == dsEdit || state_ == dsInsert) {
    if (BeforeCancel) BeforeCancel(*this);
    std::exception_ptr failed;
    try {
      InternalCancel();
    } catch (...) {
      failed = std::current_exception();
    }
    // The edit ends whatever the release reports: its values are gone.
    for (TField* f : fields_) f->modified_ = false;
    SetState(dsBrowse);
    Resync(0);
    if (failed) std::rethrow_exception(failed);
    if (AfterCancel) AfterCancel(*this);
  } else if (state_ == dsSetKey) {
    SetState(dsBrowse);
  }
}

void TDataSet::CheckCanModify() const {
  if (!CanModifyData()) DatabaseError(SDataSetReadOnly);
}

void TDataSet::Edit() {
  // Already editing: no-op.
  if (state_ == dsEdit || state_ == dsInsert) return;
  CheckActive();
  // An empty data set is edited by inserting its first record.
  if (recordCount_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  if (BeforeEdit) BeforeEdit(*this);
  // Places the engine cursor on the active record so InternalEdit works on the row the user sees.
  UpdateCursorPos();
  InternalEdit();
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  if (AfterEdit) AfterEdit(*this);
}

void TDataSet::InsertNewRow(int row) {
  // Example: bufferCount_ 3, buffers A B C and spare S, row 1: the rotate gives A S B C, so C
  // lands in the spare slot and recordCount_ stays 3; with only A B and a free slot x, A B x S
  // becomes A S B x and recordCount_ rises to 3.
  TRecordBuffer spare = buffers_[static_cast<std::size_t>(bufferCount_)];
  InternalInitRecord(spare);
  // The spare moves to `row`; the rows below move down, a full ring
  // dropping its last row into the spare's place.
  std::rotate(buffers_.begin() + row, buffers_.begin() + bufferCount_, buffers_.begin() + bufferCount_ + 1);
  if (recordCount_ < bufferCount_) ++recordCount_;
  activeRecord_ = row;
  // Rows moved under the engine cursor, so its row is unknown.
  currentRecord_ = -1;
}

void TDataSet::Insert() {
  CheckActive();
  CheckBrowseMode();
  CheckCanModify();
  if (BeforeInsert) BeforeInsert(*this);
  DoBeforeScroll();
  // The engine cursor stays on the record the new one goes before, so a
  // cancel finds the rows as they were.
  UpdateCursorPos();
  // The new record goes before the active one, or at row 0 when the ring is empty.
  InsertNewRow(recordCount_ == 0 ? 0 : activeRecord_);
  SetState(dsInsert);
  NotifyRows(false);
  DoOnNewRecord();
  // Values set by OnNewRecord go through FieldChanged, which sets modified_; clearing it makes an
  // untouched new record cancel instead of post in CheckBrowseMode.
  modified_ = false;
  DoAfterScroll();
  if (AfterInsert) AfterInsert(*this);
}

void TDataSet::Append() {
  CheckActive();
  CheckBrowseMode();
  CheckCanModify();
  if (BeforeInsert) BeforeInsert(*this);
  DoBeforeScroll();
  // The last rows of the table, then the new record after them.
  ClearBuffers();
  InternalLast();
  // Reads one row fewer than the ring holds, leaving room for the new record; with bufferCount_ 3,
  // the table's last two records fill rows 0 and 1 and the new record becomes row 2.
  while (recordCount_ < bufferCount_ - 1 && GetPriorRecord()) {
  }
  // A cancel comes back to the last record.
  if (recordCount_ > 0) InternalSetToRecord(buffers_[static_cast<std::size_t>(recordCount_ - 1)]);
  InsertNewRow(recordCount_);
  bof_ = false;
  eof_ = true;
  SetState(dsInsert);
  NotifyRows(false);
  DoOnNewRecord();
  modified_ = false;
  DoAfterScroll();
  if (AfterInsert) AfterInsert(*this);
}

void TDataSet::DoOnNewRecord() {
  if (OnNewRecord) OnNewRecord(*this);
}

bool TDataSet::IsLinkedTo(const TDataSource* source) const {
  // A chain longer than the data sets in it would be a circle that does not
  // pass through this one; the walk stops there.
  std::vector<const TDataSet*> seen;
  while (source) {
    const TDataSet* ds = source->DataSet();
    if (!ds) break;
    if (ds == this) return true;
    if (std::find(seen.begin(), seen.end(), ds) != seen.end()) break;
    seen.push_back(ds);
    source = ds->GetDataSource();
  }
  return false;
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting a record not yet posted is the same as cancelling it.
  if (state_ == dsInsert) {
    Cancel();
    return;
  }
  if (recordCount_ == 0) DatabaseError(SDataSetEmpty);
  // Only the notice is sent; a pending edit is not posted, and an edited record is deleted from
  // the edit state.
  DataEvent(deCheckBrowseMode, 0);
  CheckCanModify();
  if (BeforeDelete) BeforeDelete(*this);
  DoBeforeScroll();
  UpdateCursorPos();
  InternalDelete();
  if (state_ != dsBrowse) SetState(dsBrowse);
  Resync(0);
  if (AfterDelete) AfterDelete(*this);
  DoAfterScroll();
}

// ---- fields ---------------------------------------------------------------------------------------

TField* TDataSet::FindField(std::string_view name) const {
  // Returns the first field whose name matches under SameText, or null.
  for (TField* f : fields_)
    if (SameText(f->FieldName(), name)) return f;
  return nullptr;
}

TField* TDataSet::FieldByName(std::string_view name) const {
  TField* f = FindField(name);
  if (!f) DatabaseErrorFmt(SFieldNotFound, name);
  return f;
}

void TDataSet::AddField(TField* field) {
  // A field already in the list is not added again.
  if (std::find(fields_.begin(), fields_.end(), field) == fields_.end()) fields_.push_back(field);
}

void TDataSet::RemoveField(TField* field) {
  // Erases every occurrence of the pointer.
  fields_.erase(std::remove(fields_.begin(), fields_.end(), field), fields_.end());
}

bool TDataSet::GetFieldData(const TField*, void*) const { return false; }

bool TDataSet::BCDToCurr(const std::uint8_t* bcd, std::int64_t& value) const {
  // Reads an 8-byte integer at bcd and converts it with Dbbase::CompToCurr; this default always
  // reports success.
  value = Dbbase::CompToCurr(Dbbase::GetI64(bcd));
  return true;
}

bool TDataSet::CurrToBCD(std::int64_t value, std::uint8_t* bcd, int, int decimals) const {
  std::int64_t scaled = 0;
  // Fails on negative decimals or when TryCurrToComp refuses the value; bcd is written only on
  // success.
  if (decimals < 0 || !Dbbase::TryCurrToComp(value, static_cast<std::uint8_t>(decimals), scaled)) return false;
  Dbbase::PutI64(bcd, scaled);
  return true;
}

void TDataSet::SetFieldData(TField*, const void*) { DatabaseError(SNotEditing); }

std::unique_ptr<TBlobStream> TDataSet::CreateBlobStream(TField* field, TBlobStreamMode) {
  // Raises for every field; a null field gives an empty name in the message.
  DatabaseErrorFmt(SNotBlobField, field ? field->FieldName() : std::string());
}

void TDataSet::FieldChanged(TField* field) {
  // Set in every state, not only while editing.
  modified_ = true;
  // Calculated values follow the data fields they come from.
  if (field && field->FieldKind() == fkData && (state_ == dsEdit || state_ == dsInsert))
    CalculateFields(ActiveBuffer());
  if (field && field->OnChange) field->OnChange(*field);
  // The field pointer travels as the integer info; links and sources cast it back.
  DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(field));
}

void TDataSet::CreateFields() {
  // Any existing field, created or persistent, means nothing is created.
  if (!fields_.empty()) return;
  for (int i = 0; i < fieldDefs_.Count(); ++i) {
    const TFieldDef& def = fieldDefs_.Items(i);
    std::unique_ptr<TField> f = CreateField(def);
    // A definition CreateField returns null for gets no field.
    if (!f) continue;
    f->SetFieldName(def.Name);
    f->SetRequired(def.Required);
    f->dataSet_ = this;
    fields_.push_back(f.get());
    // ownedFields_ owns the created fields; fields_ holds the same pointers unowned, beside any
    // persistent ones.
    ownedFields_.push_back(std::move(f));
  }
}

void TDataSet::DestroyFields() {
  // Only created fields leave fields_; persistent fields stay.
  for (const auto& f : ownedFields_) RemoveField(f.get());
  ownedFields_.clear();
}

namespace {

// Each %s or %d takes the next argument as text, in order: Fmt("%s is %d", {"A", "B"}) gives "A is
// B". A placeholder beyond the arguments disappears, and a % not followed by s or d is kept.
std::string Fmt(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'd')) {
      if (next < args.size()) out += args[next++];
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace

void TDataSet::BindFields(bool binding) {
  // Calculated and lookup fields: a flag byte and their value bytes each,
  // in field order, in the calculated-field area.
  calcFieldsSize_ = 0;
  if (binding) {
    for (TField* f : fields_) {
      if (f->fieldKind_ != fkCalculated && f->fieldKind_ != fkLookup) continue;
      if (f->IsBlob()) DatabaseErrorFmt(SCalcFieldBlob, f->DisplayName());
      if (f->fieldKind_ == fkLookup &&
          (!f->LookupDataSet || f->LookupDataSet == this || f->KeyFields.empty() ||
           f->LookupKeyFields.empty() || f->LookupResultField.empty() ||
           SplitFieldNames(f->KeyFields).size() != SplitFieldNames(f->LookupKeyFields).size()))
        DatabaseErrorFmt(SLookupInfoError, f->DisplayName());
      // Example: calculated fields of DataSize 4 and 8 get offsets 0 and 5, and calcFieldsSize_
      // ends at 14.
      f->offset_ = calcFieldsSize_;
      calcFieldsSize_ += f->DataSize() + 1;
    }
  }
  for (TField* f : fields_) {
    // Unbinding, and any non-data field, resets fieldNo_ to 0.
    if (!binding || f->fieldKind_ != fkData) {
      f->fieldNo_ = 0;
      continue;
    }
    const TFieldDef& def = fieldDefs_.Find(f->FieldName());
    // A memo's definition fits a BLOB field object and the other way round
    // only when the types agree exactly; strings must agree in size.
    if (def.DataType != f->DataType())
      throw EDatabaseError(Fmt(SFieldTypeMismatch, {f->FieldName(), FieldTypeName(f->DataType()),
                                                   FieldTypeName(def.DataType)}));
    // Sizes are compared only for these four types.
    if ((def.DataType == ftString || def.DataType == ftBytes || def.DataType == ftVarBytes ||
         def.DataType == ftBCD) &&
        def.Size != f->Size())
      throw EDatabaseError(
          Fmt(SFieldSizeMismatch, {f->FieldName(), std::to_string(f->Size()), std::to_string(def.Size)}));
    f->fieldNo_ = def.FieldNo;
  }
}

// ---- the record buffers ------------------------------------------------------------------------

void TDataSet::AllocateBuffers(int count) {
  FreeBuffers();
  // One buffer more than count: the last is the spare. count 3 gives four buffers.
  buffers_.reserve(static_cast<std::size_t>(count) + 1);
  try {
    for (int i = 0; i <= count; ++i) buffers_.push_back(AllocRecordBuffer());
  } catch (...) {
    // A partial allocation is freed before the error goes on.
    FreeBuffers();
    throw;
  }
  bufferCount_ = count;
  ClearBuffers();
}

void TDataSet::FreeBuffers() {
  for (TRecordBuffer& b : buffers_) FreeRecordBuffer(b);
  buffers_.clear();
  bufferCount_ = 0;
  ClearBuffers();
}

void TDataSet::ClearBuffers() {
  // Keeps the buffers and empties the ring.
  recordCount_ = 0;
  activeRecord_ = 0;
  currentRecord_ = -1;
  bof_ = eof_ = true;
}

void TDataSet::UpdateBufferCount() {
  int count = 1;
  for (TDataSource* s : dataSources_)
    for (TDataLink* l : s->links_) count = std::max(count, l->bufferCount_);
  SetBufferCount(count);
}

void TDataSet::SetBufferCount(int count) {
  // When closed nothing changes; DoOpen takes the count again when opening.
  if (!Active() || count == bufferCount_) return;
  if (count > bufferCount_) {
    // New buffers go in before the spare; rows are read to fill them.
    const int more = count - bufferCount_;
    std::vector<TRecordBuffer> added;
    try {
      for (int i = 0; i < more; ++i) added.push_back(AllocRecordBuffer());
    } catch (...) {
      for (TRecordBuffer& b : added) FreeRecordBuffer(b);
      throw;
    }
    // Inserted at index bufferCount_ so the spare stays last.
    buffers_.insert(buffers_.begin() + bufferCount_, added.begin(), added.end());
    bufferCount_ = count;
    // Fills below the rows first, then above them if the table ends.
    if (state_ == dsBrowse && recordCount_ > 0) {
      while (recordCount_ < bufferCount_ && GetNextRecord()) {
      }
      while (recordCount_ < bufferCount_ && GetPriorRecord()) {
      }
    }
  } else {
    // Rows after the active record go first, then rows before it.
    const int drop = std::max(0, recordCount_ - count);
    // Example: 5 rows, active 4, count 2: drop 3, none can go below the active row, so dropTop 3
    // rotates rows 3 and 4 to the top, activeRecord_ becomes 1 and shift_ grows by 3.
    const int dropBottom = std::min(drop, std::max(0, recordCount_ - 1 - activeRecord_));
    const int dropTop = drop - dropBottom;
    if (dropTop > 0) {
      std::rotate(buffers_.begin(), buffers_.begin() + dropTop, buffers_.begin() + recordCount_);
      activeRecord_ -= dropTop;
      shift_ += dropTop;
    }
    recordCount_ -= drop;
    // After the rotate the dropped buffers sit at indices count and up; the spare at bufferCount_
    // is kept and ends at index count.
    for (int i = count; i < bufferCount_; ++i) FreeRecordBuffer(buffers_[static_cast<std::size_t>(i)]);
    buffers_.erase(buffers_.begin() + count, buffers_.begin() + bufferCount_);
    bufferCount_ = count;
    // Rows moved, so the engine cursor's row is unknown.
    currentRecord_ = -1;
  }
  NotifyRows(false);
}

void TDataSet::SetCursorTo(int row) {
  InternalSetToRecord(buffers_[static_cast<std::size_t>(row)]);
  currentRecord_ = row;
}

void TDataSet::UpdateCursorPos() {
  // Nothing to do when the ring is empty or the cursor is already on the active row.
  if (recordCount_ == 0 || currentRecord_ == activeRecord_) return;
  const TBookmarkFlag flag = GetBookmarkFlag(buffers_[static_cast<std::size_t>(activeRecord_)]);
  // Rows flagged other than bfCurrent or bfInserted leave the cursor where it is.
  if (flag == bfCurrent || flag == bfInserted) SetCursorTo(activeRecord_);
}

bool TDataSet::GetNextRecord() {
  // The cursor is put on the last row so gmNext reads the record after it.
  if (recordCount_ > 0 && currentRecord_ != recordCount_ - 1) SetCursorTo(recordCount_ - 1);
  TRecordBuffer spare = buffers_[static_cast<std::size_t>(bufferCount_)];
  if (GetRecord(spare, gmNext, true) != grOK) {
    // After a failed read the cursor's row is unknown; the rows stay as they were.
    currentRecord_ = -1;
    return false;
  }
  if (recordCount_ < bufferCount_) {
    // The read record takes the free slot and the unused buffer becomes the spare.
    std::swap(buffers_[static_cast<std::size_t>(recordCount_)], buffers_[static_cast<std::size_t>(bufferCount_)]);
    ++recordCount_;
  } else {
    // The ring is full: row 0 leaves, the new record becomes the last row.
    std::rotate(buffers_.begin(), buffers_.begin() + 1, buffers_.end());
    ++shift_;
    // Keeps activeRecord_ on the same record unless that record was row 0 and just left.
    if (activeRecord_ > 0) --activeRecord_;
  }
  currentRecord_ = recordCount_ - 1;
  return true;
}

bool TDataSet::GetPriorRecord() {
  if (recordCount_ > 0 && currentRecord_ != 0) SetCursorTo(0);
  TRecordBuffer spare = buffers_[static_cast<std::size_t>(bufferCount_)];
  if (GetRecord(spare, gmPrior, true) != grOK) {
    currentRecord_ = -1;
    return false;
  }
  // The new record becomes row 0; a full ring loses its last row.
  std::rotate(buffers_.begin(), buffers_.end() - 1, buffers_.end());
  if (recordCount_ < bufferCount_) ++recordCount_;
  // Follows the active record down one row, capped at the last row.
  activeRecord_ = std::min(activeRecord_ + 1, recordCount_ - 1);
  --shift_;
  currentRecord_ = 0;
  return true;
}

void TDataSet::FillAround(int wantActive) {
  // First reads back until wantActive rows lie above the active record, then fills below it, then
  // above again if the table ran out below.
  while (activeRecord_ < wantActive && GetPriorRecord()) {
  }
  while (recordCount_ < bufferCount_ && GetNextRecord()) {
  }
  while (recordCount_ < bufferCount_ && GetPriorRecord()) {
  }
}

void TDataSet::ReadFromFirst() {
  ClearBuffers();
  try {
    InternalFirst();
    while (recordCount_ < bufferCount_ && GetNextRecord()) {
    }
  } catch (...) {
    bof_ = true;
    // The flags match the rows read even when reading failed.
    eof_ = recordCount_ == 0;
    throw;
  }
  bof_ = true;
  eof_ = recordCount_ == 0;
}

void TDataSet::ReadFromLast() {
  ClearBuffers();
  try {
    InternalLast();
    while (recordCount_ < bufferCount_ && GetPriorRecord()) {
    }
  } catch (...) {
    // The active record is the table's last, the bottom row.
    activeRecord_ = std::max(0, recordCount_ - 1);
    eof_ = true;
    bof_ = recordCount_ == 0;
    throw;
  }
  activeRecord_ = std::max(0, recordCount_ - 1);
  eof_ = true;
  bof_ = recordCount_ == 0;
}

void TDataSet::NotifyRows(bool scroll) {
  // While controls are disabled the shift is kept, not reset, so EnableControls delivers the whole
  // accumulated shift.
  if (disableCount_ > 0) {
    changedWhileDisabled_ = true;
    return;
  }
  const int shift = shift_;
  shift_ = 0;
  DataEvent(scroll ? deDataSetScroll : deDataSetChange, shift);
}

// ---- navigation ---------------------------------------------------------------------------------

void TDataSet::DoBeforeScroll() {
  if (BeforeScroll) BeforeScroll(*this);
}

void TDataSet::DoAfterScroll() {
  if (AfterScroll) AfterScroll(*this);
}

void TDataSet::First() { ScrollToEnd(&TDataSet::ReadFromFirst); }

void TDataSet::Last() { ScrollToEnd(&TDataSet::ReadFromLast); }

void TDataSet::ScrollToEnd(void (TDataSet::*read)()) {
  CheckBrowseMode();
  DoBeforeScroll();
  try {
    (this->*read)();
  } catch (...) {
    // Links hear of the partly reread ring even when reading failed; AfterScroll runs only on
    // success.
    NotifyRows(false);
    throw;
  }
  NotifyRows(false);
  DoAfterScroll();
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  // Already at the end in that direction, or a zero distance, moves nothing and fires no scroll
  // events.
  if (distance == 0 || (distance > 0 && eof_) || (distance < 0 && bof_)) return 0;
  DoBeforeScroll();
  bof_ = eof_ = false;
  int moved = 0;
  try {
    if (distance > 0) {
      while (moved < distance) {
        // Moves within the ring while it can and reads a record from the engine only at its edge.
        if (activeRecord_ < recordCount_ - 1) {
          ++activeRecord_;
        } else if (GetNextRecord()) {
          activeRecord_ = recordCount_ - 1;
        } else {
          eof_ = true;
          break;
        }
        ++moved;
      }
    } else {
      while (moved < -distance) {
        if (activeRecord_ > 0) {
          --activeRecord_;
        } else if (GetPriorRecord()) {
          activeRecord_ = 0;
        } else {
          bof_ = true;
          break;
        }
        ++moved;
      }
    }
  } catch (...) {
    NotifyRows(true);
    throw;
  }
  NotifyRows(true);
  DoAfterScroll();
  return distance > 0 ? moved : -moved;
}

void TDataSet::Resync(TResyncMode mode) {
  if (!Active() || buffers_.empty()) return;
  TRecordBuffer spare = buffers_[static_cast<std::size_t>(bufferCount_)];
  currentRecord_ = -1;
  // rmExact demands the cursor's own record; otherwise the current, next and prior records are
  // tried in turn, and if none exists the ring is emptied.
  if (mode & rmExact) {
    if (GetRecord(spare, gmCurrent, true) != grOK) DatabaseError(SRecordNotFound);
  } else if (GetRecord(spare, gmCurrent, false) != grOK && GetRecord(spare, gmNext, false) != grOK &&
             GetRecord(spare, gmPrior, false) != grOK) {
    ClearBuffers();
    NotifyRows(false);
    return;
  }
  // Centring with bufferCount_ 5 wants row 2; otherwise the active record keeps its row, capped at
  // the last.
  const int wantActive = (mode & rmCenter) ? (bufferCount_ - 1) / 2 : std::min(activeRecord_, bufferCount_ - 1);
  // The record read into the spare becomes row 0 and the ring is rebuilt around it.
  std::swap(buffers_[0], buffers_[static_cast<std::size_t>(bufferCount_)]);
  recordCount_ = 1;
  activeRecord_ = 0;
  currentRecord_ = 0;
  try {
    FillAround(wantActive);
  } catch (...) {
    // Resync leaves both ends open; only navigation sets bof_ and eof_.
    bof_ = eof_ = false;
    NotifyRows(false);
    throw;
  }
  bof_ = eof_ = false;
  NotifyRows(false);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  if (BeforeRefresh) BeforeRefresh(*this);
  // The cursor goes to the active record before InternalRefresh so Resync rereads around it.
  UpdateCursorPos();
  InternalRefresh();
  Resync(0);
  if (AfterRefresh) AfterRefresh(*this);
}

void TDataSet::DisableControls() { ++disableCount_; }

void TDataSet::EnableControls() {
  // An EnableControls without a matching DisableControls is ignored.
  if (disableCount_ == 0) return;
  // The last enable sends a single deDataSetChange, only if a notice was held meanwhile.
  if (--disableCount_ == 0 && changedWhileDisabled_) {
    changedWhileDisabled_ = false;
    NotifyRows(false);
  }
}

// ---- bookmarks ------------------------------------------------------------------------------------

TBookmark TDataSet::GetBookmark() const {
  if (state_ != dsBrowse || recordCount_ == 0) return {};
  const TRecordBuffer buffer = buffers_[static_cast<std::size_t>(activeRecord_)];
  // No bookmark for an empty ring, outside browse, or for a row not flagged bfCurrent, such as an
  // inserted one.
  if (GetBookmarkFlag(buffer) != bfCurrent) return {};
  TBookmark bookmark(BookmarkSize());
  GetBookmarkData(buffer, bookmark.data());
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  // A bookmark of another order cannot name a record of this one.
  if (bookmark.size() != BookmarkSize()) DatabaseError(SRecordNotFound);
  DoBeforeScroll();
  InternalGotoBookmark(bookmark.data());
  // The found record is placed in the middle of the ring.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark&) { return false; }

int TDataSet::CompareBookmarks(const TBookmark&, const TBookmark&) { return 0; }

// ---- filters ----------------------------------------------------------------------------------------

void TDataSet::SetFilterText(const std::string& text) {
  filterText_ = text;
  if (Active() && filtered_) First();
}

void TDataSet::SetFiltered(bool on) {
  // Reloads from the first record whenever the data set is open, whether filtering is turned on or
  // off.
  filtered_ = on;
  if (Active()) First();
}

void TDataSet::SetFilterOptions(TFilterOptions options) {
  filterOptions_ = options;
  // Changes here reload only while filtering is on.
  if (Active() && filtered_) First();
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent event) {
  onFilterRecord_ = std::move(event);
  if (Active() && filtered_) First();
}

bool TDataSet::FindRecord(bool, bool) { return false; }

// ---- events to the links ----------------------------------------------------------------------------

void TDataSet::DataEvent(TDataEvent event, std::intptr_t info) {
  // A copy, since a handler may attach or detach sources.
  const std::vector<TDataSource*> sources = dataSources_;
  for (TDataSource* s : sources) s->DataEvent(event, info);
}

void TDataSet::AddDataSource(TDataSource* source) {
  if (std::find(dataSources_.begin(), dataSources_.end(), source) == dataSources_.end())
    dataSources_.push_back(source);
}

void TDataSet::RemoveDataSource(TDataSource* source) {
  dataSources_.erase(std::remove(dataSources_.begin(), dataSources_.end(), source), dataSources_.end());
}

// ======== TDataSource =====================================================================

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
  // A copy, since SetDataSource removes each link from links_.
  const std::vector<TDataLink*> links = links_;
  for (TDataLink* l : links) l->SetDataSource(nullptr);
  SetDataSet(nullptr);
}

TDataSetState TDataSource::State() const {
  // A disabled source reports dsInactive, which its links take as closed.
  return dataSet_ && enabled_ ? dataSet_->State() : dsInactive;
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  TDataSet* old = dataSet_;
  // Order: leave the old set, join the new, tell the links, then let both sets resize their rings
  // for the links that moved.
  if (old) old->RemoveDataSource(this);
  dataSet_ = dataSet;
  if (dataSet_) dataSet_->AddDataSource(this);
  DataEvent(deUpdateState, 0);
  if (old) old->UpdateBufferCount();
  if (dataSet_) dataSet_->UpdateBufferCount();
}

void TDataSource::SetEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  // Disabling makes State report dsInactive, and this notice deactivates the links.
  DataEvent(deUpdateState, 0);
}

void TDataSource::DataEvent(TDataEvent event, std::intptr_t info) {
  if (event == deUpdateState) {
    const TDataSetState state = State();
    // Passes only an actual change of the reported state, and even while disabled, so that links
    // can go inactive.
    if (state == lastState_) return;
    lastState_ = state;
    NotifyLinks(event, info);
    if (OnStateChange) OnStateChange(*this);
    return;
  }
  // Every other event is dropped while the source is disabled.
  if (!enabled_) return;
  NotifyLinks(event, info);
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      // Field and record changes pass their field to OnDataChange; data-set-wide changes pass
      // null.
      if (OnDataChange) OnDataChange(*this, reinterpret_cast<TField*>(info));
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      if (OnDataChange) OnDataChange(*this, nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(*this);
      break;
    default:
      break;
  }
}

void TDataSource::NotifyLinks(TDataEvent event, std::intptr_t info) {
  const std::vector<TDataLink*> links = links_;
  for (TDataLink* l : links)
    if (std::find(links_.begin(), links_.end(), l) != links_.end()) l->DataEvent(event, info);
}

void TDataSource::AddLink(TDataLink* link) {
  if (std::find(links_.begin(), links_.end(), link) == links_.end()) links_.push_back(link);
}

void TDataSource::RemoveLink(TDataLink* link) {
  links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
}

// ======== TDataLink =======================================================================

TDataLink::~TDataLink() {
  if (dataSource_) {
    TDataSet* ds = dataSource_->DataSet();
    dataSource_->RemoveLink(this);
    dataSource_ = nullptr;
    if (ds) {
      try {
        // The link has left, so the ring may shrink to the other links' largest count.
        ds->UpdateBufferCount();
      } catch (...) {
        // A destructor cannot report; the data set keeps its larger ring.
      }
    }
  }
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == dataSource_) return;
  TDataSet* oldSet = DataSet();
  if (dataSource_) dataSource_->RemoveLink(this);
  dataSource_ = source;
  if (dataSource_) dataSource_->AddLink(this);
  // The old data set resizes only when the set actually changed.
  if (oldSet && oldSet != DataSet()) oldSet->UpdateBufferCount();
  if (TDataSet* ds = DataSet()) ds->UpdateBufferCount();
  // Comes last, so the link sees the new source's state after the rings are sized.
  UpdateState();
}

void TDataLink::SetBufferCount(int count) {
  // A count below 1 raises an error.
  if (count < 1) DatabaseError(SBufferCountRange);
  if (count == bufferCount_) return;
  bufferCount_ = count;
  if (TDataSet* ds = DataSet()) {
    ds->UpdateBufferCount();
    // An active link re-places its window for the new count and redraws.
    if (active_) {
      UpdateWindow(0);
      DataSetChanged();
    }
  }
}

int TDataLink::RecordCount() const {
  TDataSet* ds = DataSet();
  if (!active_ || !ds) return 0;
  // Rows visible in the window. Example: 3 wanted, 4 rows in the ring, firstRecord_ 2 gives 2.
  return std::max(0, std::min(bufferCount_, ds->recordCount_ - firstRecord_));
}

int TDataLink::ActiveRecord() const {
  TDataSet* ds = DataSet();
  if (!active_ || !ds) return 0;
  // The active record's row counted from the start of the link's window.
  return ds->activeRecord_ - firstRecord_;
}

void TDataLink::SetActiveRecord(int row) {
  TDataSet* ds = DataSet();
  if (!active_ || !ds) return;
  // Sets the data set's active row directly, with no event sent.
  ds->activeRecord_ = firstRecord_ + row;
}

int TDataLink::MoveBy(int distance) {
  TDataSet* ds = DataSet();
  return active_ && ds ? ds->MoveBy(distance) : 0;
}

void TDataLink::DataSetScrolled(int) { DataSetChanged(); }

void TDataLink::UpdateState() {
  const TDataSetState state = dataSource_ ? dataSource_->State() : dsInactive;
  // dsOpening counts as inactive, so links wait for the browse state set at the end of DoOpen.
  const bool active = state != dsInactive && state != dsOpening;
  if (active != active_) {
    active_ = active;
    // The window starts again at the top whenever the link turns on or off.
    firstRecord_ = 0;
    if (active_) UpdateWindow(0);
    ActiveChanged();
  }
  const bool editing = state == dsEdit || state == dsInsert;
  if (editing != editing_) {
    editing_ = editing;
    EditingChanged();
  }
}

int TDataLink::UpdateWindow(int shift) {
  TDataSet* ds = DataSet();
  if (!ds) return 0;
  // Old is where the window's first record now lies after the ring slid by shift. Example:
  // firstRecord_ 0, 3 rows wanted, 5 in the ring, active row 4, shift 0: first becomes 2, which
  // fits, and 2 is returned.
  const int old = firstRecord_ - shift;
  int first = old;
  const int active = ds->activeRecord_;
  const int rows = ds->recordCount_;
  if (active < first) first = active;
  if (active >= first + bufferCount_) first = active - bufferCount_ + 1;
  // The window is pulled back so it stays full when the ring has enough rows, then clamped at 0.
  if (first + bufferCount_ > rows) first = rows - bufferCount_;
  if (first < 0) first = 0;
  firstRecord_ = first;
  return first - old;
}

void TDataLink::DataEvent(TDataEvent event, std::intptr_t info) {
  switch (event) {
    case deUpdateState:
      UpdateState();
      break;
    case deDataSetChange:
      if (active_) {
        UpdateWindow(static_cast<int>(info));
        DataSetChanged();
      }
      break;
    case deDataSetScroll:
      // The scroll is passed on as how far the window moved, not the raw ring shift.
      if (active_) DataSetScrolled(UpdateWindow(static_cast<int>(info)));
      break;
    case deFieldChange:
    case deRecordChange:
      if (active_) RecordChanged(reinterpret_cast<TField*>(info));
      break;
    case deLayoutChange:
      if (active_) LayoutChanged();
      break;
    case deUpdateRecord:
      // Delivered even while the link is inactive.
      UpdateData();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case deFocusControl:
      FocusControl(reinterpret_cast<TField*>(info));
      break;
    default:
      break;
  }
}

}  // namespace Dbfw
