// TVellumDatabase: a named directory inside a session.
//
// Data sets ask their session for a database by name (OpenDatabase); when
// the session has none of that name it creates a temporary one, which it
// destroys again when no data set uses it (unless KeepConnection keeps it).
// A database holds no engine resource: opening it only makes its directory
// available.  GetDirectory: a temporary database whose name is empty or
// holds a "/" or ":" uses the name itself as its directory (so a table
// named by a full path opens with an empty database name); otherwise
// Directory.  TableFileName joins the directory and a table name with one
// "/".
//
// Data sets attach themselves while they use the database (the
// TDatabaseClient interface); closing the database closes them, and its
// transactions span their data files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "access/session.h"
#include "framework/component.h"

namespace Dbdata {
class TDataFile;
}

namespace Dbcomps {

// What a database needs of a data set attached to it.
class TDatabaseClient {
 public:
  virtual ~TDatabaseClient() = default;
  // Closes the data set; it detaches itself.
  virtual void CloseDataSet() = 0;
  // The open data file, nullptr when closed.
  virtual Dbdata::TDataFile* DataFile() = 0;
  // Post or cancel an edit or insert in progress; re-read the buffers.
  virtual void PostPendingEdit() = 0;
  virtual void CancelPendingEdit() = 0;
  virtual void RefreshBuffers() = 0;
};

class TVellumDatabase : public Dbfw::TComponent, public TSessionBound {
 public:
  using TNotifyEvent = std::function<void(TVellumDatabase& sender)>;

  explicit TVellumDatabase(Dbfw::TComponent* owner = nullptr);
  ~TVellumDatabase() override;

  std::string EngineVersion() const { return VellumEngineVersion; }
  void SetEngineVersion(const std::string&) {}

  bool Connected() const { return open_; }
  void SetConnected(bool on);
  void Open();
  void Close();
  void CloseDataSets();
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& name);
  const std::string& Directory() const { return directory_; }
  void SetDirectory(const std::string& dir);
  bool HandleShared() const { return handleShared_; }
  void SetHandleShared(bool on);
  bool KeepConnection() const { return keepConnection_; }
  void SetKeepConnection(bool on) { keepConnection_ = on; }
  // Empty: the session of the owner, or the default session.
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);
  bool Temporary() const { return temporary_; }
  int RefCount() const { return refCount_; }

  TNotifyEvent BeforeConnect;

  // The session it belongs to; "Session name %s is not valid." when none.
  TVellumSession& GetSession() const;
  // Nullptr instead of the error.
  TVellumSession* FindSession() const;
  std::string GetDirectory() const;
  std::string TableFileName(const std::string& tableName) const;

  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const { return inTransaction_; }

  void AttachDataSet(TDatabaseClient* dataSet);
  void DetachDataSet(TDatabaseClient* dataSet);
  TDatabaseClient* DataSets(int index) const { return dataSets_.at(static_cast<std::size_t>(index)); }
  int DataSetCount() const { return static_cast<int>(dataSets_.size()); }

  void BindToSession(const std::string& sessionName) override { sessionName_ = sessionName; }

 protected:
  void Loaded() override;

 private:
  friend class TVellumSession;
  void CheckClosed() const;
  void CheckOpen() const;

  std::vector<TDatabaseClient*> dataSets_;
  std::string databaseName_;
  std::string directory_;
  std::string sessionName_;
  bool temporary_ = false;
  bool handleShared_ = false;
  bool keepConnection_ = true;
  bool wantConnected_ = false;
  bool inTransaction_ = false;
  bool open_ = false;
  int refCount_ = 0;
};

}  // namespace Dbcomps
