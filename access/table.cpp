#include "access/table.h"

#include "access/errors.h"
#include "engine/base/fielddef.h"
#include "engine/datafile/datafile.h"
#include "engine/index/keydef.h"
#include "framework/dbconsts.h"

namespace Dbcomps {

TVellumTable::TVellumTable(Dbfw::TComponent* owner) : TVellumDBDataSet(owner) {}

TVellumTable::~TVellumTable() {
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
  indexDefs_.Updated = false;
  const std::string tag = ResolveIndexTag(indexString_, fieldsIndex_);
  std::unique_ptr<Dbdata::TDataFile> file = NewDataFile(exclusive_);
  DBSession().OpenDataFile(*file);
  try {
    if (Database()->InTransaction()) file->StartTransaction();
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

void TVellumTable::DestroyHandle() {
  DestroyLookupCursor();
  TVellumDBDataSet::DestroyHandle();
}

void TVellumTable::PrepareCursor() {
  const std::string tag = ResolveIndexTag(indexString_, fieldsIndex_);
  if (!Dbfw::SameText(Handle()->GetKeyName(), tag)) {
    Handle()->SetKeyName(tag);
    GetIndexInfo();
  }
}

template <typename F>
void TVellumTable::WithDataFile(F&& fn) {
  if (Handle()) return fn(*Handle());
  if (tableName_.empty()) DatabaseError(SNoTableName);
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
    for (int k = 0; k <= keys; ++k) {
      Dbindx::TKeyDefinition key;
      file.GetKeyDefinition(static_cast<std::uint8_t>(k), key);
      // A table without a primary index has nothing in slot 0.
      if (k == 0 && key.KeyFieldCount == 0) continue;
      std::string fields;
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
  if (value.empty()) return {};
  UpdateIndexDefs();
  if (!fieldsIndex) return value;
  return indexDefs_.FindIndexForFields(value).Name;
}

void TVellumTable::SetIndexName(const std::string& name) { SetIndex(name, false); }

void TVellumTable::SetIndexFieldNames(const std::string& names) { SetIndex(names, true); }

void TVellumTable::SetIndex(const std::string& value, bool fieldsIndex) {
  if (!Active()) {
    indexString_ = value;
    fieldsIndex_ = fieldsIndex;
    return;
  }
  CheckBrowseMode();
  if (value == indexString_ && (fieldsIndex == fieldsIndex_ || value.empty())) return;
  const std::string tag = ResolveIndexTag(value, fieldsIndex);
  indexString_ = value;
  fieldsIndex_ = fieldsIndex;
  // Another way of naming the index in use changes nothing.
  if (!Dbfw::SameText(Handle()->GetKeyName(), tag)) SwitchToIndex(tag);
}

void TVellumTable::SwitchToIndex(const std::string& tag) {
  UpdateCursorPos();
  CursorPosChanged();
  Handle()->SetKeyName(tag);
  // The new order's description first: the rows read next carry its
  // bookmarks.
  GetIndexInfo();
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
  file.FlushOSBuffers();
}

}  // namespace Dbcomps
