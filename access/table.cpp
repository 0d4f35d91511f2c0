/*
 * Opens a named table as an engine data file and serves its indexes, key searches, ranges and
 * master link. CreateHandle has NewDataFile build a closed file with the table's settings, opens
 * it through the session, which handles passwords, then joins the database's transaction and
 * selects the index that ResolveIndexTag names. indexDefs_.Updated caches the index list: the
 * property setters and CreateHandle clear it, and UpdateIndexDefs refills it through WithDataFile,
 * either from the open file or from a short shared open. A lookup cursor is a clone of the open
 * file, kept for one field list and case setting until the index switches or the handle goes.
 */
#include "access/table.h"

#include "access/errors.h"
#include "engine/base/fielddef.h"
#include "engine/datafile/datafile.h"
#include "engine/index/keydef.h"
#include "framework/dbconsts.h"

namespace Dbcomps {

TVellumTable::TVellumTable(Dbfw::TComponent* owner) : TVellumDBDataSet(owner) {
  // The lambdas capture this; masterLink_ is a member and is detached in the destructor, so they
  // never run on a destroyed table.
  masterLink_.OnMasterChange = [this] { MasterChanged(); };
  masterLink_.OnMasterDisable = [this] { MasterDisabled(); };
}

TVellumTable::~TVellumTable() {
  // Going away: the master's moves concern this table no more.
  masterLink_.Detach();
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; the handle and the database are given
    // back regardless.
  }
}

// ---- properties ------------------------------------------------------------------------------

void TVellumTable::SetTableName(const std::string& name) {
  CheckInactive();
  tableName_ = name;
  PropertyChanged();
}

void TVellumTable::SetExclusive(bool on) {
  CheckInactive();
  exclusive_ = on;
  PropertyChanged();
}

void TVellumTable::SetReadOnly(bool on) {
  CheckInactive();
  readOnly_ = on;
  PropertyChanged();
}

void TVellumTable::SetInMemory(bool on) {
  CheckInactive();
  inMemory_ = on;
  PropertyChanged();
}

void TVellumTable::SetStrictChangeDetection(bool on) {
  CheckInactive();
  strictChangeDetection_ = on;
  PropertyChanged();
}

void TVellumTable::SetForceBufferFlush(bool on) {
  CheckInactive();
  forceBufferFlush_ = on;
  PropertyChanged();
}

void TVellumTable::SetLockRetryCount(std::uint8_t count) {
  lockRetryCount_ = count;
  if (Handle()) Handle()->LockRetryCount = count;
  PropertyChanged();
}

void TVellumTable::SetLockWaitTime(std::uint16_t ms) {
  lockWaitTime_ = ms;
  if (Handle()) Handle()->LockWaitTime = ms;
  PropertyChanged();
}

bool TVellumTable::GetCanModify() const { return TVellumDBDataSet::GetCanModify() && !readOnly_; }

// ---- the data file ----------------------------------------------------------------------------

std::unique_ptr<Dbdata::TDataFile> TVellumTable::NewDataFile(bool exclusive) {
  std::string path = Database()->TableFileName(tableName_);
  // A 300-character path keeps its first 255 characters.
  if (path.size() > 255) path.resize(255);
  auto file = std::make_unique<Dbdata::TDataFile>();
  file->SetFileName(path);
  file->SetExclusive(exclusive);
  file->SetReadOnly(readOnly_);
  file->SetInMemory(inMemory_);
  file->SetStrictChangeDetection(strictChangeDetection_);
  file->SetForceBufferFlush(forceBufferFlush_);
  file->LockRetryCount = lockRetryCount_;
  file->LockWaitTime = lockWaitTime_;
  return file;
}

std::unique_ptr<Dbdata::TDataFile> TVellumTable::CreateHandle() {
  if (tableName_.empty()) DatabaseError(SNoTableName);
  // With no handle yet, the ResolveIndexTag below rereads the indexes through a short shared open
  // of its own, before this file opens.
  indexDefs_.Updated = false;
  const std::string tag = ResolveIndexTag(indexString_, fieldsIndex_);
  std::unique_ptr<Dbdata::TDataFile> file = NewDataFile(exclusive_);
  DBSession().OpenDataFile(*file);
  try {
    if (Database()->InTransaction()) file->StartTransaction();
    // The file's actual mode wins: a file that could be opened only for reading makes the table
    // read-only, and GetCanModify then returns false.
    readOnly_ = file->ReadOnly();
    file->SetKeyName(tag);
  } catch (...) {
    try {
      file->Close();
    } catch (...) {
    }
    throw;
  }
  return file;
}

void TVellumTable::DestroyLookupCursor() {
  if (!lookupCursor_) return;
  // Moved out first, so lookupCursor_ is empty even when Close throws.
  std::unique_ptr<Dbdata::TDataFile> cursor = std::move(lookupCursor_);
  lookupFields_.clear();
  cursor->Close();
}

Dbdata::TDataFile* TVellumTable::GetLookupCursor(const std::string& keyFields, bool caseInsensitive) {
  // nullptr tells the caller to search another way.
  if (RangeInForce() || Handle()->Exclusive()) return nullptr;
  // The master's range restricts this table's handle; a clone would not carry it.
  if (masterLink_.Active() && !masterLink_.Fields().empty()) return nullptr;
  if (lookupCursor_ && Dbfw::SameText(lookupFields_, keyFields) && lookupCaseInsensitive_ == caseInsensitive) {
    // This table's own updates went through the other data file: the
    // cursor brings its caches up to date before it searches.
    lookupCursor_->Refresh();
    return lookupCursor_.get();
  }
  DestroyLookupCursor();
  // GetIndexForFields returns nullptr when no index fits the fields and case setting, and then no
  // cursor is made.
  UpdateIndexDefs();
  const Dbfw::TIndexDef* index = indexDefs_.GetIndexForFields(keyFields, caseInsensitive);
  if (!index) return nullptr;
  // The key is set before the cursor is stored, so a failure leaves lookupCursor_ empty; the old
  // cursor is already gone.
  std::unique_ptr<Dbdata::TDataFile> cursor = Handle()->CloneDataFile();
  try {
    cursor->SetKeyName(index->Name);
  } catch (...) {
    try {
      cursor->Close();
    } catch (...) {
    }
    throw;
  }
  lookupCursor_ = std::move(cursor);
  lookupFields_ = keyFields;
  lookupCaseInsensitive_ = caseInsensitive;
  return lookupCursor_.get();
}

void TVellumTable::DestroyHandle() {
  // The cursor is a clone of the handle, so it closes before the base class gives the handle back.
  DestroyLookupCursor();
  TVellumDBDataSet::DestroyHandle();
}

void TVellumTable::PrepareCursor() {
  const std::string tag = ResolveIndexTag(indexString_, fieldsIndex_);
  // Names compare without case, so the index info is reread only when the index really differs.
  if (!Dbfw::SameText(Handle()->GetKeyName(), tag)) {
    Handle()->SetKeyName(tag);
    GetIndexInfo();
  }
  // On open, a linked table is restricted to the master's current record at once.
  CheckMasterRange();
}

template <typename F>
void TVellumTable::WithDataFile(F&& fn) {
  // With an open handle fn runs on it alone, and dbfIndexList is left as it is.
  if (Handle()) return fn(*Handle());
  if (tableName_.empty()) DatabaseError(SNoTableName);
  // The flag stays set for the length of the short open and is cleared on both the normal and the
  // exception path.
  SetDBFlag(dbfIndexList, true);
  try {
    // Never exclusive: an open of its own must not keep others out.
    std::unique_ptr<Dbdata::TDataFile> file = NewDataFile(false);
    DBSession().OpenDataFile(*file);
    try {
      fn(*file);
    } catch (...) {
      try {
        file->Close();
      } catch (...) {
      }
      throw;
    }
    file->Close();
  } catch (...) {
    SetDBFlag(dbfIndexList, false);
    throw;
  }
  SetDBFlag(dbfIndexList, false);
}

// ---- definitions ------------------------------------------------------------------------------

void TVellumTable::UpdateIndexDefs() {
  if (indexDefs_.Updated) return;
  WithDataFile([this](Dbdata::TDataFile& file) {
    indexDefs_.Clear();
    const int keys = file.GetKeyCount();
    // Slots 0 through GetKeyCount() inclusive, slot 0 being the primary index: a count of 2 reads
    // three slots.
    for (int k = 0; k <= keys; ++k) {
      Dbindx::TKeyDefinition key;
      file.GetKeyDefinition(static_cast<std::uint8_t>(k), key);
      // A table without a primary index has nothing in slot 0.
      if (k == 0 && key.KeyFieldCount == 0) continue;
      std::string fields;
      // Fields are joined by ';', for example "Last;First", with at most MaxKeyFields of them.
      for (int i = 0; i < key.KeyFieldCount && i < Dbindx::MaxKeyFields; ++i) {
        Dbbase::TFieldDefinition d;
        file.GetFieldDefinition(false, key.KeyFields[static_cast<std::size_t>(i)], d);
        if (i > 0) fields += ';';
        fields += d.FieldName;
      }
      Dbfw::TIndexOptions options = 0;
      if (k == 0) options |= Dbfw::ixPrimary;
      if (key.KeyDescending) options |= Dbfw::ixDescending;
      if (key.KeyCaseInsensitive) options |= Dbfw::ixCaseInsensitive;
      if (key.KeyUnique) options |= Dbfw::ixUnique;
      indexDefs_.Add(key.KeyName, fields, options);
    }
  });
  // Set only after a successful read; an exception leaves it false, so the next call reads again.
  indexDefs_.Updated = true;
}

void TVellumTable::InitFieldDefs() {
  WithDataFile([this](Dbdata::TDataFile& file) { FieldDefsFromFile(file); });
}

void TVellumTable::GetIndexNames(std::vector<std::string>& list) {
  UpdateIndexDefs();
  list.clear();
  for (int i = 0; i < indexDefs_.Count(); ++i) list.push_back(indexDefs_.Items(i).Name);
}

// ---- the index -----------------------------------------------------------------------------------

std::string TVellumTable::ResolveIndexTag(const std::string& value, bool fieldsIndex) {
  // An empty value selects the primary index and needs no lookup.
  if (value.empty()) return {};
  UpdateIndexDefs();
  // An index name passes through as given; only a field list is looked up.
  if (!fieldsIndex) return value;
  return indexDefs_.FindIndexForFields(value).Name;
}

void TVellumTable::SetIndexName(const std::string& name) { SetIndex(name, false); }

void TVellumTable::SetIndexFieldNames(const std::string& names) { SetIndex(names, true); }

void TVellumTable::SetIndex(const std::string& value, bool fieldsIndex) {
  // While closed the value is only stored; CreateHandle resolves it on open.
  if (!Active()) {
    indexString_ = value;
    fieldsIndex_ = fieldsIndex;
    return;
  }
  CheckBrowseMode();
  // An empty value counts as the same whatever its kind: IndexName "" followed by IndexFieldNames
  // "" changes nothing.
  if (value == indexString_ && (fieldsIndex == fieldsIndex_ || value.empty())) return;
  // Resolved before the stored strings change, so a failed lookup keeps the old ones.
  const std::string tag = ResolveIndexTag(value, fieldsIndex);
  indexString_ = value;
  fieldsIndex_ = fieldsIndex;
  // Another way of naming the index in use changes nothing.
  if (!Dbfw::SameText(Handle()->GetKeyName(), tag)) SwitchToIndex(tag);
}

void TVellumTable::SwitchToIndex(const std::string& tag) {
  // The current record is saved first so that Resync(0) comes back to it in the new order.
  UpdateCursorPos();
  CursorPosChanged();
  // A range is a range of keys of the old index.
  ResetCursorRange();
  DestroyLookupCursor();
  Handle()->SetKeyName(tag);
  // The new order's description first: the rows read next carry its
  // bookmarks.
  GetIndexInfo();
  CheckMasterRange();
  Resync(0);
}

// ---- counts and flushing -------------------------------------------------------------------------

std::int32_t TVellumTable::GetPhysicalRecordCount() {
  CheckActive();
  return Handle()->GetActualRecordCount();
}

void TVellumTable::FlushBuffers() {
  CheckActive();
  Dbdata::TDataFile& file = *Handle();
  // The current record stays pinned in the record cache: a flush writes
  // records in place and frees none.
  if (!file.Exclusive() && !file.GetTransactionStarted()) file.FlushBuffers(false, false, false);
  // Runs in every case, also for exclusive use and inside a transaction.
  file.FlushOSBuffers();
}

}  // namespace Dbcomps

namespace Dbcomps {

// ---- key searches and ranges ---------------------------------------------------------------

bool TVellumTable::GotoKey() {
  CheckBrowseMode();
  DoBeforeScroll();
  CursorPosChanged();
  // When nothing is found the position and buffers are resynced to nothing, yet DoBeforeScroll has
  // already fired.
  const bool found = FindKeyBuffer(false);
  if (found) {
    Resync(Dbfw::rmExact | Dbfw::rmCenter);
    DoAfterScroll();
  }
  return found;
}

void TVellumTable::GotoNearest() {
  CheckBrowseMode();
  CursorPosChanged();
  // A nearest search always lands somewhere, so the result is centred without rmExact.
  FindKeyBuffer(true);
  Resync(Dbfw::rmCenter);
}

bool TVellumTable::FindKey(const TKeyValues& values) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, values);
  return GotoKey();
}

void TVellumTable::FindNearest(const TKeyValues& values) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, values);
  GotoNearest();
}

void TVellumTable::ApplyRange() {
  CheckBrowseMode();
  // SetCursorRange returns false for the range already in force, and the cursor then stays put.
  if (SetCursorRange()) First();
}

void TVellumTable::CancelRange() {
  CheckBrowseMode();
  UpdateCursorPos();
  // Resync runs only when a range was actually lifted; UpdateCursorPos keeps the same record.
  if (ResetCursorRange()) Resync(0);
}

void TVellumTable::SetRange(const TKeyValues& startValues, const TKeyValues& endValues) {
  CheckBrowseMode();
  SetKeyFields(kiRangeStart, startValues);
  SetKeyFields(kiRangeEnd, endValues);
  ApplyRange();
}

void TVellumTable::GotoCurrent(TVellumTable& other) {
  CheckBrowseMode();
  other.CheckBrowseMode();
  // Both names must match, compared without case.
  if (!Dbfw::SameText(DatabaseName(), other.DatabaseName()) || !Dbfw::SameText(TableName(), other.TableName()))
    DatabaseError(STableMismatch);
  // The other table's position is brought to its handle first so that SetToRecordBuffer copies its
  // current record.
  other.UpdateCursorPos();
  DoBeforeScroll();
  CursorPosChanged();
  Handle()->SetToRecordBuffer(*other.Handle());
  Resync(Dbfw::rmExact | Dbfw::rmCenter);
  DoAfterScroll();
}

// ---- master link -----------------------------------------------------------------------------

void TVellumTable::SetMasterSource(Dbfw::TDataSource* source) {
  // Checked before anything changes: a circular source leaves the link as it was.
  if (source && IsLinkedTo(source)) Dbfw::DatabaseError(Dbfw::SCircularDataLink);
  if (source == masterLink_.DataSource()) return;
  masterLink_.SetDataSource(source);
  // From one open master to another the link stays active and is not told.
  masterLink_.Refresh();
}

void TVellumTable::MasterChanged() {
  CheckBrowseMode();
  // The range buffers are rebuilt from the master's current values, then ApplyRange moves to the
  // first matching record.
  UpdateRange();
  ApplyRange();
}

void TVellumTable::MasterDisabled() { CancelRange(); }

void TVellumTable::CheckMasterRange() {
  if (!masterLink_.Active() || masterLink_.Fields().empty()) return;
  SetLinkRanges(masterLink_.Fields());
  SetCursorRange();
}

void TVellumTable::DoOnNewRecord() {
  if (masterLink_.Active() && !masterLink_.Fields().empty()) {
    const std::vector<Dbfw::TField*>& master = masterLink_.Fields();
    // The i-th master field fills the i-th field of the current index: MasterFields "A;B" fills
    // the first two, before the base class's DoOnNewRecord runs.
    for (std::size_t i = 0; i < master.size(); ++i) CopyFieldValue(*GetIndexField(static_cast<int>(i)), *master[i]);
  }
  TVellumDBDataSet::DoOnNewRecord();
}

}  // namespace Dbcomps
