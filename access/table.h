// TVellumTable: a table by name as a data set.
//
// Opening (Active := true, Open): the data set takes a database of its
// session (SessionName, DatabaseName: see access/vellumdataset.h) and opens
// the table's files at the database's directory joined with TableName by
// one "/" (so a full path in TableName works with an empty DatabaseName),
// cut to 255 characters.  The data file gets the table's settings before it
// opens: Exclusive, ReadOnly, InMemory, StrictChangeDetection,
// ForceBufferFlush, LockRetryCount (user-lock retries, 15) and LockWaitTime
// (ms between them, 100); the session answers the password question of an
// encrypted table.  A data file that could only be opened for reading makes
// ReadOnly true.  A table in a database in a transaction joins it.  Any
// failure leaves the table closed with nothing held: the data file, its
// locks and the database are given back.
//
// The index: IndexName names an index of the table ("" the primary index);
// IndexFieldNames names its fields ("FAQName" or "Last;First"): the index
// whose field list equals them, or else the first that begins with them,
// names compared without regard to case, not descending (TIndexDefs::FindIndexForFields; "No index
// for fields '%s'" when there is none).  Setting either replaces the other;
// while open the data set switches at once and keeps its current record.
// IndexDefs lists the table's indexes (read from the open data file, or
// from a short shared open of the files while closed).
//
// TableName, Exclusive, ReadOnly, InMemory, StrictChangeDetection and
// ForceBufferFlush change only while closed ("Cannot perform this operation
// on an open dataset"); LockRetryCount and LockWaitTime go to the open data
// file at once.
//
// Closing frees the data file (its filters, caches and locks) and gives
// back the database; reopening holds no more memory than the first open.
//
// Key searches on the current index: SetKey / EditKey enter dsSetKey on the
// lookup key buffer (cleared / as it was), where the key fields are written
// through the field objects and KeyFieldCount says how many leading ones
// count (0: all); GotoKey finds that key exactly (false, nothing moved,
// when there is none), GotoNearest moves to the first key not below it (or
// the last record).  FindKey / FindNearest do both in one call with values
// for the leading key fields ("No index currently active" without an
// index).
//
// Ranges: SetRangeStart / SetRangeEnd (cleared) and EditRangeStart /
// EditRangeEnd (as they were) enter dsSetKey on a range buffer; ApplyRange
// restricts the table to the keys between them (an end with no values
// entered is open; with fewer fields than the index has, every key with
// that prefix is inside) and goes to the first record, unless the range is
// the one in force already.  CancelRange lifts it and stays on the same
// record.  SetRange(start, end) is the whole in one call.  Switching the
// index lifts the range.
//
// Master link: with MasterSource (a data source; one that leads back to
// this table through a chain of masters raises "Circular datalinks are not
// allowed") and MasterFields ("FAQName" or "A;B"), the table shows only
// the records whose leading key fields equal the master fields' values in
// the master's current record, follows the master as it moves or as those
// values change, and a new record takes them into its key fields.  An
// inactive master lifts the range.
//
// Locate and Lookup (access/vellumdataset.h) on fields that are not the
// current index's use a lookup cursor: a second data file on the same
// table whose current index is one on exactly those fields (not
// descending, same case sensitivity).  It is kept for later calls with the
// same fields, and dropped when the filters or the range change, the index
// is switched or the table closes.  None is used while a range is in force
// (a master link among them: a second cursor would not see it), inside a
// transaction (nor would it see the transaction's changes) or while the
// table is open exclusively; the search then walks a filter.
//
// GotoCurrent(other): this table onto the record current in another table
// component on the same table ("Source and destination tables are
// incompatible." when DatabaseName or TableName differ).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/masterlink.h"
#include "access/vellumdataset.h"

namespace Dbcomps {

class TVellumTable : public TVellumDBDataSet {
 public:
  explicit TVellumTable(Dbfw::TComponent* owner = nullptr);
  ~TVellumTable() override;

  std::string EngineVersion() const { return VellumEngineVersion; }
  void SetEngineVersion(const std::string&) {}

  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& name);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool on);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool on);
  bool InMemory() const { return inMemory_; }
  void SetInMemory(bool on);
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool on);
  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool on);
  std::uint8_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(std::uint8_t count);
  std::uint16_t LockWaitTime() const { return lockWaitTime_; }
  void SetLockWaitTime(std::uint16_t ms);
  bool StoreDefs() const { return storeDefs_; }
  void SetStoreDefs(bool on) { storeDefs_ = on; }

  std::string IndexName() const { return fieldsIndex_ ? std::string() : indexString_; }
  void SetIndexName(const std::string& name);
  std::string IndexFieldNames() const { return fieldsIndex_ ? indexString_ : std::string(); }
  void SetIndexFieldNames(const std::string& names);

  // Brought up to date on demand (UpdateIndexDefs).
  Dbfw::TIndexDefs& IndexDefs() { return indexDefs_; }
  void UpdateIndexDefs();
  // Field definitions, also while closed.
  void InitFieldDefs();
  void GetIndexNames(std::vector<std::string>& list);
  // Live records of the table, whatever the filters.
  std::int32_t GetPhysicalRecordCount();
  // Writes the data file's buffers (shared use, outside a transaction) and
  // asks the system to write its own.
  void FlushBuffers();

  // ---- key searches and ranges ----
  void SetKey() { SetKeyBuffer(kiLookup, true); }
  void EditKey() { SetKeyBuffer(kiLookup, false); }
  bool GotoKey();
  void GotoNearest();
  bool FindKey(const TKeyValues& values);
  void FindNearest(const TKeyValues& values);
  void SetRangeStart() { SetKeyBuffer(kiRangeStart, true); }
  void SetRangeEnd() { SetKeyBuffer(kiRangeEnd, true); }
  void EditRangeStart() { SetKeyBuffer(kiRangeStart, false); }
  void EditRangeEnd() { SetKeyBuffer(kiRangeEnd, false); }
  void ApplyRange();
  void CancelRange();
  void SetRange(const TKeyValues& startValues, const TKeyValues& endValues);
  void GotoCurrent(TVellumTable& other);

  // ---- master link ----
  Dbfw::TDataSource* MasterSource() const { return masterLink_.DataSource(); }
  void SetMasterSource(Dbfw::TDataSource* source);
  const std::string& MasterFields() const { return masterLink_.FieldNames(); }
  void SetMasterFields(const std::string& names) { masterLink_.SetFieldNames(names); }
  Dbfw::TDataSource* GetDataSource() const override { return MasterSource(); }

 protected:
  bool GetCanModify() const override;
  std::unique_ptr<Dbdata::TDataFile> CreateHandle() override;
  void DestroyHandle() override;
  void PrepareCursor() override;
  void DoOnNewRecord() override;
  Dbdata::TDataFile* GetLookupCursor(const std::string& keyFields, bool caseInsensitive) override;
  void DestroyLookupCursor() override;
  // The master's current record changed / the link went inactive.
  void MasterChanged();
  void MasterDisabled();
  // The range buffers from the master fields.
  void UpdateRange() { SetLinkRanges(masterLink_.Fields()); }
  // Applies the master's range at once when linked.
  void CheckMasterRange();

 private:
  void SetIndex(const std::string& value, bool fieldsIndex);
  // The index name handed to the data file for a stored index string.
  std::string ResolveIndexTag(const std::string& value, bool fieldsIndex);
  void SwitchToIndex(const std::string& tag);
  // A new, closed data file for the table's path with its settings.
  std::unique_ptr<Dbdata::TDataFile> NewDataFile(bool exclusive);
  // Runs fn on the open data file, or on a short shared open of the table.
  template <typename F>
  void WithDataFile(F&& fn);
  void PropertyChanged() { indexDefs_.Updated = false; }

  std::string tableName_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool inMemory_ = false;
  bool strictChangeDetection_ = false;
  bool forceBufferFlush_ = false;
  bool storeDefs_ = false;
  std::uint8_t lockRetryCount_ = 15;
  std::uint16_t lockWaitTime_ = 100;
  std::string indexString_;
  bool fieldsIndex_ = false;
  Dbfw::TIndexDefs indexDefs_;
  TVellumMasterDataLink masterLink_{*this};
  std::unique_ptr<Dbdata::TDataFile> lookupCursor_;
  std::string lookupFields_;
  bool lookupCaseInsensitive_ = false;
};

}  // namespace Dbcomps
