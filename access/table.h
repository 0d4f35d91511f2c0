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
// whose field list equals them or begins with them, names compared without
// regard to case, not descending (TIndexDefs::FindIndexForFields; "No index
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
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

 protected:
  bool GetCanModify() const override;
  std::unique_ptr<Dbdata::TDataFile> CreateHandle() override;
  void DestroyHandle() override;
  void PrepareCursor() override;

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
};

}  // namespace Dbcomps
