// Sessions: the top of the data-access layer.
//
// Sessions() is the process's one session list; Session() its default
// session, named "Default", created with the list when this library is
// first used.  A TVellumSession stands for one engine file session
// (private directory, password list, temporary files).  The default session
// starts the engine (InitializeVellum) when it first becomes active and
// shuts it down (ExitVellum) when it becomes inactive; every other session
// starts an engine file session of its own and needs the default session
// active.  At the latest the engine stops when the list is destroyed at
// exit.
//
// Threads: the list holds one process-wide critical section.  Starting and
// stopping sessions and every LockSession..UnlockSession bracket run inside
// it, and LockSession makes the session's file session the engine's current
// one; every engine call that depends on the current file session
// (passwords, private directory, opening a table) runs in such a bracket.
// The bracket is re-entrant for one session.
//
// Passwords: when a table is encrypted and none of the session's passwords
// opens it, the engine asks GetPassword: OnPassword when assigned, else the
// installed password prompt (PasswordDialog), which edits the session's
// list; true makes the engine try again, false ends the open with the
// engine's error for a missing password.  The layer knows no windows: the
// program installs its dialog, the command-line tool its terminal prompt,
// through SetPasswordPrompt.  Passwords are never logged or written to a
// file; the engine's list drops them when the session forgets them.
//
// Errors of the layer's own checks are plain database errors with the texts
// of access/resstrings.h; engine failures arrive as EVellumEngineError.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/component.h"

namespace Dbbase {
class TFileSession;
}
namespace Dbdata {
class TDataFile;
}

namespace Dbcomps {

class TVellumDatabase;
class TVellumSession;

// The version every session, database and table reports.
inline constexpr const char* VellumEngineVersion = "1.19";

// Asks the user for the passwords of an encrypted table by editing the
// session's password list.  True: try again with the list as it is now.
class TPasswordPrompt {
 public:
  virtual ~TPasswordPrompt() = default;
  virtual bool AskPasswords(TVellumSession& session) = 0;
};

// The prompt PasswordDialog shows (nullptr: none; the default).  Not owned.
void SetPasswordPrompt(TPasswordPrompt* prompt);
TPasswordPrompt* GetPasswordPrompt();
// Shows the installed prompt for the session; false when there is none or
// the user cancelled.
bool PasswordDialog(TVellumSession& session);

class TVellumSessionList {
 public:
  TVellumSessionList();
  ~TVellumSessionList();  // destroys every session, the last first
  TVellumSessionList(const TVellumSessionList&) = delete;
  TVellumSessionList& operator=(const TVellumSessionList&) = delete;

  void AddSession(TVellumSession* session);  // the first added is the default
  void RemoveSession(TVellumSession* session);
  void CloseAll();
  int Count() const { return static_cast<int>(sessions_.size()); }
  TVellumSession* Sessions(int index) const { return sessions_.at(static_cast<std::size_t>(index)); }
  // Names compare without regard to case; "" is the default session.
  TVellumSession* FindSession(const std::string& name) const;
  TVellumSession* GetSessionByName(const std::string& name) const;  // "Session name %s is not valid."
  TVellumSession* OpenSession(const std::string& name);               // found or created, then active
  void GetSessionNames(std::vector<std::string>& list) const;
  TVellumSession* CurrentSession() const;
  void SetCurrentSession(TVellumSession* session);
  TVellumSession* DefaultSession() const { return default_; }

  // Every database object of the process (each finds its session by name).
  const std::vector<TVellumDatabase*>& AllDatabases() const { return databases_; }

  std::recursive_mutex& CriticalSection() { return lock_; }

 private:
  friend class TVellumSession;
  friend class TVellumDatabase;
  int TakeAutoNumber();
  void FreeAutoNumber(int number);

  std::vector<TVellumSession*> sessions_;
  std::vector<TVellumDatabase*> databases_;
  std::vector<bool> autoNumbers_;
  TVellumSession* default_ = nullptr;
  std::recursive_mutex lock_;
};

// The process's session list and default session (created on first use).
TVellumSessionList& Sessions();
TVellumSession& Session();

class TVellumSession : public Dbfw::TComponent {
 public:
  using TPasswordEvent = std::function<void(TVellumSession& sender, bool& continueOpen)>;
  using TNotifyEvent = std::function<void(TVellumSession& sender)>;

  explicit TVellumSession(Dbfw::TComponent* owner = nullptr);
  ~TVellumSession() override;

  std::string EngineVersion() const { return VellumEngineVersion; }
  void SetEngineVersion(const std::string&) {}

  bool Active() const { return handle_ != nullptr; }
  void SetActive(bool on);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool AutoSessionName() const { return autoSessionName_; }
  void SetAutoSessionName(bool on);
  bool KeepConnections() const { return keepConnections_; }
  void SetKeepConnections(bool on) { keepConnections_ = on; }
  // Inactive: the stored value as given; active: the engine's.
  std::string PrivateDir() const;
  void SetPrivateDir(const std::string& dir);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);
  bool IsDefault() const { return isDefault_; }

  TPasswordEvent OnPassword;
  TNotifyEvent OnStartup;

  // Databases of this session.
  // requester: the owner of the asking data set, whose database shared by
  // handle of that name is preferred.
  TVellumDatabase* OpenDatabase(const std::string& name, const Dbfw::TComponent* requester = nullptr);
  void CloseDatabase(TVellumDatabase* database);
  TVellumDatabase* FindDatabase(const std::string& name) const;
  std::vector<TVellumDatabase*> Databases() const;
  void DropConnections();
  void GetDatabaseNames(std::vector<std::string>& list) const;
  // The table names (files "*.dat", without the extension) of the
  // database's directory, sorted.
  void GetTableNames(const std::string& databaseName, std::vector<std::string>& list);

  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();
  bool GetPassword();

  void LockSession();
  void UnlockSession();
  void MakeCurrent();

  // What a data set does to open its table's file in this session: the
  // file opens with this session current and asks GetPassword while its
  // password is unknown.
  void OpenDataFile(Dbdata::TDataFile& file);

  Dbbase::TFileSession* Handle() const { return handle_; }

 protected:
  void Loaded() override;
  void NameChanged(const std::string& oldName) override;

 private:
  friend class TVellumSessionList;
  void Start();
  void Stop();
  void ApplyAutoName();
  void BindOwnerComponents();
  void BindComponent(Dbfw::TComponent* component);
  bool OwnerHasOtherSession() const;
  TVellumDatabase* FindDatabaseFor(const std::string& name, const Dbfw::TComponent* requester) const;

  Dbbase::TFileSession* handle_ = nullptr;
  bool isDefault_ = false;
  bool autoSessionName_ = false;
  bool applyingAutoName_ = false;
  bool keepConnections_ = true;
  bool wantActive_ = false;
  int autoNumber_ = -1;
  int lockCount_ = 0;
  std::string privateDir_;
  std::string sessionName_;
};

// A component that names its session by SessionName: a session that names
// itself binds those of its owner to its name.
class TSessionBound {
 public:
  virtual ~TSessionBound() = default;
  virtual void BindToSession(const std::string& sessionName) = 0;
};

// Called by a session-bound component when it is made: an automatically
// named session of the same owner binds it at once.  (The owner's insert
// notification comes while the component is still being constructed.)
void BindToAutoSession(Dbfw::TComponent* owner, TSessionBound& bound);

// RAII form of LockSession..UnlockSession.
class TSessionLock {
 public:
  explicit TSessionLock(TVellumSession& session) : session_(session) { session_.LockSession(); }
  ~TSessionLock() { session_.UnlockSession(); }
  TSessionLock(const TSessionLock&) = delete;
  TSessionLock& operator=(const TSessionLock&) = delete;

 private:
  TVellumSession& session_;
};

}  // namespace Dbcomps
