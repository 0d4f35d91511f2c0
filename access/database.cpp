/*
 * Implements a database component that sits in a named session, enters itself into the shared list
 * of databases while it lives, and keeps the data sets attached to it. Opening checks the name and
 * briefly takes the session lock. Closing first closes every attached data set, then clears the
 * open, reference-count and transaction state. The name, directory, sharing and session setters
 * refuse while the database is open, except during loading. There SetConnected only records the
 * wish, which Loaded acts on. Transactions start, commit or roll back on the data file of each
 * attached data set.
 */
#include "access/database.h"

#include <algorithm>
#include <exception>

#include "access/errors.h"
#include "engine/base/textutil.h"
#include "engine/datafile/datafile.h"

namespace Dbcomps {

namespace {

// A name that is itself a directory (or a drive, on systems that have them).
bool NamesADirectory(const std::string& name) {
  // Either character makes the whole name a path: "C:" and "a/b" both return true.
  return name.find('/') != std::string::npos || name.find(':') != std::string::npos;
}

}  // namespace

TVellumDatabase::TVellumDatabase(Dbfw::TComponent* owner) : Dbfw::TComponent(owner) {
  // Owned by a session, the database takes that session's name; otherwise sessionName_ keeps its
  // value.
  if (auto* session = dynamic_cast<TVellumSession*>(owner)) sessionName_ = session->SessionName();
  BindToAutoSession(owner, *this);
  Sessions().databases_.push_back(this);
}

TVellumDatabase::~TVellumDatabase() {
  try {
    // A data set's close can throw; it is swallowed so that the removal from the shared list below
    // still runs.
    Close();
  } catch (...) {
    // A destructor cannot report.
  }
  auto& all = Sessions().databases_;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

TVellumSession* TVellumDatabase::FindSession() const { return Sessions().FindSession(sessionName_); }

TVellumSession& TVellumDatabase::GetSession() const { return *Sessions().GetSessionByName(sessionName_); }

void TVellumDatabase::CheckClosed() const {
  if (open_) DatabaseError(SDatabaseOpen);
}

void TVellumDatabase::CheckOpen() const {
  if (!open_) DatabaseError(SDatabaseClosed);
}

void TVellumDatabase::SetConnected(bool on) {
  if (Loading()) {
    // Recorded only; Loaded opens once every property has been read.
    wantConnected_ = on;
    return;
  }
  if (on)
    Open();
  else
    Close();
}

void TVellumDatabase::Open() {
  if (open_) return;
  if (BeforeConnect) BeforeConnect(*this);
  // A temporary database may keep an empty name, since GetDirectory then returns that name itself.
  if (databaseName_.empty() && !temporary_) DatabaseError(SDatabaseNameMissing);
  TVellumSession& session = GetSession();
  // The lock is held for the rest of this scope and released on return.
  TSessionLock lock(session);
  // Shared by handle: another open database of the name lends its
  // directory; a database holds no engine resource, so there is nothing
  // else to take over.
  open_ = true;
}

void TVellumDatabase::Close() {
  if (!open_) return;
  CloseDataSets();
  open_ = false;
  refCount_ = 0;
  inTransaction_ = false;
}

void TVellumDatabase::CloseDataSets() {
  // Each data set detaches itself as it closes; one that fails to close is
  // detached here, and the first failure is raised once all were tried.
  std::exception_ptr first;
  // Iterates over a copy because each CloseDataSet detaches itself from dataSets_ during the loop;
  // the reverse order closes the latest attached first.
  const std::vector<TDatabaseClient*> attached = dataSets_;
  for (auto it = attached.rbegin(); it != attached.rend(); ++it) {
    try {
      (*it)->CloseDataSet();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    // Removes by value, so it does nothing when the data set already detached itself.
    DetachDataSet(*it);
  }
  if (first) std::rethrow_exception(first);
}

void TVellumDatabase::SetDatabaseName(const std::string& name) {
  if (Loading()) {
    databaseName_ = name;
    return;
  }
  if (name == databaseName_) return;
  CheckClosed();
  if (!temporary_ && NamesADirectory(name)) DatabaseErrorFmt(SInvalidDatabaseName, name);
  if (TVellumSession* session = FindSession()) {
    if (TVellumDatabase* other = session->FindDatabase(name); other && other != this) {
      // Example: when both databases share handles, the other is deleted even if open and this one
      // takes the name; when either does not share and the other is open or has references, the
      // name is refused.
      if ((!handleShared_ || !other->handleShared_) && (other->open_ || other->refCount_ > 0))
        DatabaseErrorFmt(SDuplicateDatabaseName, name);
      delete other;
    }
  }
  databaseName_ = name;
}

void TVellumDatabase::SetDirectory(const std::string& dir) {
  if (!Loading()) CheckClosed();
  directory_ = dir;
}

void TVellumDatabase::SetHandleShared(bool on) {
  if (!Loading()) CheckClosed();
  handleShared_ = on;
}

void TVellumDatabase::SetSessionName(const std::string& name) {
  if (!Loading()) CheckClosed();
  sessionName_ = name;
}

std::string TVellumDatabase::GetDirectory() const {
  // Example: a temporary database named "/data/faq" uses "/data/faq" as its directory, while one
  // named "Main" uses directory_.
  if (temporary_ && (databaseName_.empty() || NamesADirectory(databaseName_))) return databaseName_;
  return directory_;
}

std::string TVellumDatabase::TableFileName(const std::string& tableName) const {
  return Dbbase::AddBS(GetDirectory()) + tableName;
}

void TVellumDatabase::Loaded() {
  Dbfw::TComponent::Loaded();
  if (!wantConnected_) return;
  // Cleared before Open so a failure is not retried; the error is reported rather than thrown, so
  // loading carries on.
  wantConnected_ = false;
  try {
    Open();
  } catch (...) {
    Dbfw::ReportException();
  }
}

// ---- transactions over the attached data sets ------------------------------------------------

void TVellumDatabase::StartTransaction() {
  CheckOpen();
  if (inTransaction_) DatabaseErrorFmt(SBeginTransError, databaseName_);
  std::vector<Dbdata::TDataFile*> started;
  try {
    // Data sets without an open file take no part.
    for (TDatabaseClient* d : dataSets_)
      if (Dbdata::TDataFile* file = d->DataFile()) {
        file->StartTransaction();
        started.push_back(file);
      }
  } catch (...) {
    // Rolls back the files already started, ignoring their errors, then rethrows the original
    // failure.
    for (Dbdata::TDataFile* file : started) {
      try {
        file->RollbackTransaction();
      } catch (...) {
      }
    }
    throw;
  }
  inTransaction_ = true;
}

void TVellumDatabase::Commit() {
  CheckOpen();
  if (!inTransaction_) DatabaseErrorFmt(SEndTransError, databaseName_);
  for (TDatabaseClient* d : dataSets_)
    if (Dbdata::TDataFile* file = d->DataFile(); file && file->GetTransactionStarted()) d->PostPendingEdit();
  for (TDatabaseClient* d : dataSets_)
    if (Dbdata::TDataFile* file = d->DataFile(); file && file->GetTransactionStarted()) file->CommitTransaction();
  inTransaction_ = false;
}

void TVellumDatabase::Rollback() {
  CheckOpen();
  if (!inTransaction_) DatabaseErrorFmt(SEndTransError, databaseName_);
  // Every data set is rolled back even when one fails; the first failure
  // is raised at the end.
  std::exception_ptr first;
  for (TDatabaseClient* d : dataSets_) {
    try {
      Dbdata::TDataFile* file = d->DataFile();
      // Read before the rollback, so buffers are re-read only for data sets whose file was in the
      // transaction.
      const bool inTransaction = file && file->GetTransactionStarted();
      d->CancelPendingEdit();
      if (file) file->RollbackTransaction();
      if (inTransaction) d->RefreshBuffers();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  // Cleared even when a rollback failed.
  inTransaction_ = false;
  if (first) std::rethrow_exception(first);
}

// ---- data sets -------------------------------------------------------------------------------------

void TVellumDatabase::AttachDataSet(TDatabaseClient* dataSet) {
  // Attaching twice keeps a single entry.
  if (std::find(dataSets_.begin(), dataSets_.end(), dataSet) == dataSets_.end()) dataSets_.push_back(dataSet);
}

void TVellumDatabase::DetachDataSet(TDatabaseClient* dataSet) {
  dataSets_.erase(std::remove(dataSets_.begin(), dataSets_.end(), dataSet), dataSets_.end());
}

}  // namespace Dbcomps
