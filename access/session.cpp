/*
 * Manages the layer's engine sessions. A process-wide list, made on first use together with a
 * default session named "Default", holds every TVellumSession. Starting the default session
 * initialises the engine; each other session opens its own file session, and stopping the default
 * stops the engine with it. A session finds its databases by scanning the list's databases, opens
 * temporary ones on demand with a reference count, and sends password requests to OnPassword or to
 * the installed prompt. Engine calls that act on the current file session run under the list's
 * recursive mutex through LockSession, which first makes the session current.
 */
#include "access/session.h"

#include <algorithm>

#include "access/database.h"
#include "access/errors.h"
#include "engine/base/session.h"
#include "engine/base/textutil.h"
#include "engine/datafile/datafile.h"

namespace Dbcomps {

namespace {

// Set by SetPasswordPrompt; while it is null, PasswordDialog answers false.
TPasswordPrompt* gPasswordPrompt = nullptr;

std::string Upper(std::string s) {
  // Only ASCII a–z are raised, so bytes above 127 compare as they are: "é" and "É" stay different.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Session and database names compare without regard to case.
bool SameName(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

// Engine passwords and names are short strings.
std::string Cut255(const std::string& s) { return s.size() > 255 ? s.substr(0, 255) : s; }

}  // namespace

void SetPasswordPrompt(TPasswordPrompt* prompt) { gPasswordPrompt = prompt; }
TPasswordPrompt* GetPasswordPrompt() { return gPasswordPrompt; }

bool PasswordDialog(TVellumSession& session) {
  return gPasswordPrompt != nullptr && gPasswordPrompt->AskPasswords(session);
}

// ---- the session list --------------------------------------------------------------------

namespace {

// Created by the first call to Sessions and deleted by the static finaliser at exit.
TVellumSessionList* gSessions = nullptr;

// Destroys the list at exit, which stops the engine if the default session
// is still active.
struct TSessionsFinaliser {
  ~TSessionsFinaliser() {
    delete gSessions;
    gSessions = nullptr;
  }
};

}  // namespace

TVellumSessionList& Sessions() {
  if (!gSessions) {
    static TSessionsFinaliser finaliser;
    // gSessions is assigned before the session is built, so the constructor's call to Sessions
    // returns this list instead of making another; as the first entry, that session becomes the
    // default.
    gSessions = new TVellumSessionList();
    // The first session added is the default session.
    auto* session = new TVellumSession();
    session->SetSessionName("Default");
  }
  return *gSessions;
}

TVellumSession& Session() { return *Sessions().DefaultSession(); }

TVellumSessionList::TVellumSessionList() = default;

TVellumSessionList::~TVellumSessionList() {
  try {
    CloseAll();
  } catch (...) {
    // Nothing can report it at exit.
  }
}

void TVellumSessionList::AddSession(TVellumSession* session) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Only an add to an empty list sets the default. Once the default is removed, no session is
  // default until the list empties and a session is added again.
  if (sessions_.empty()) {
    default_ = session;
    session->isDefault_ = true;
  }
  sessions_.push_back(session);
}

void TVellumSessionList::RemoveSession(TVellumSession* session) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
  if (default_ == session) default_ = nullptr;
}

void TVellumSessionList::CloseAll() {
  while (!sessions_.empty()) delete sessions_.back();
}

TVellumSession* TVellumSessionList::FindSession(const std::string& name) const {
  // An empty name means the default session, which may be null.
  if (name.empty()) return default_;
  for (TVellumSession* s : sessions_)
    if (SameName(s->SessionName(), name)) return s;
  return nullptr;
}

TVellumSession* TVellumSessionList::GetSessionByName(const std::string& name) const {
  TVellumSession* s = FindSession(name);
  if (!s) DatabaseErrorFmt(SInvalidSessionName, name);
  return s;
}

// Reuses the session of that name, or the default for an empty name, or else makes one. A new
// session that refuses the name is deleted before the error propagates. The session found or made
// is then activated.
TVellumSession* TVellumSessionList::OpenSession(const std::string& name) {
  TVellumSession* s = FindSession(name);
  if (!s) {
    s = new TVellumSession();
    try {
      s->SetSessionName(name);
    } catch (...) {
      delete s;
      throw;
    }
  }
  s->SetActive(true);
  return s;
}

void TVellumSessionList::GetSessionNames(std::vector<std::string>& list) const {
  list.clear();
  for (TVellumSession* s : sessions_) list.push_back(s->SessionName());
}

TVellumSession* TVellumSessionList::CurrentSession() const {
  // Matches by engine handle and skips sessions whose handle is null, so a null current file
  // session matches nothing.
  Dbbase::TFileSession* current = Dbbase::CurrentFileSessionOrNull();
  for (TVellumSession* s : sessions_)
    if (s->Handle() && s->Handle() == current) return s;
  return nullptr;
}

void TVellumSessionList::SetCurrentSession(TVellumSession* session) {
  if (session) session->MakeCurrent();
}

int TVellumSessionList::TakeAutoNumber() {
  // Reuses the lowest freed number before growing. Example: with 0, 1 and 2 taken and 1 freed, the
  // next call returns 1 and the one after returns 3.
  for (std::size_t i = 0; i < autoNumbers_.size(); ++i)
    if (!autoNumbers_[i]) {
      autoNumbers_[i] = true;
      return static_cast<int>(i);
    }
  autoNumbers_.push_back(true);
  return static_cast<int>(autoNumbers_.size() - 1);
}

void TVellumSessionList::FreeAutoNumber(int number) {
  // Out-of-range numbers are ignored, including the -1 of a session without a number.
  if (number >= 0 && static_cast<std::size_t>(number) < autoNumbers_.size()) autoNumbers_[number] = false;
}

// ---- sessions --------------------------------------------------------------------------------

TVellumSession::TVellumSession(Dbfw::TComponent* owner) : Dbfw::TComponent(owner) {
  if (owner) {
    for (int i = 0; i < owner->ComponentCount(); ++i) {
      auto* other = dynamic_cast<TVellumSession*>(owner->Components(i));
      // A second session cannot join an owner that already has an auto-named session.
      if (other && other != this && other->autoSessionName_) DatabaseError(SAutoSessionExists);
    }
  }
  // The list is made first: its own default session comes before this one.
  TVellumSessionList& list = Sessions();
  list.AddSession(this);
}

TVellumSession::~TVellumSession() {
  try {
    SetActive(false);
  } catch (...) {
    // A destructor cannot report; the engine's state is freed regardless.
  }
  // Databases it made for data sets go with it.
  for (TVellumDatabase* d : Databases())
    if (d->Temporary()) delete d;
  // The auto number is freed for reuse before the session leaves the list.
  if (autoNumber_ >= 0) Sessions().FreeAutoNumber(autoNumber_);
  Sessions().RemoveSession(this);
}

void TVellumSession::SetActive(bool on) {
  if (Loading()) {
    // While loading, the wanted state is stored and Loaded applies it.
    wantActive_ = on;
    return;
  }
  if (on == Active()) return;
  if (on)
    Start();
  else
    Stop();
}

void TVellumSession::Start() {
  // OnStartup runs before the name check, so it can still give the session a name.
  if (OnStartup) OnStartup(*this);
  if (sessionName_.empty()) DatabaseError(SSessionNameMissing);
  TVellumSessionList& list = Sessions();
  // A non-default session needs the engine running, so the default session is started first.
  if (!isDefault_ && list.DefaultSession()) list.DefaultSession()->SetActive(true);
  std::lock_guard<std::recursive_mutex> guard(list.CriticalSection());
  if (isDefault_) {
    Dbbase::InitializeVellum();
    InstallComponentErrors();
    // The default session adopts the file session made by InitializeVellum instead of starting one
    // of its own.
    handle_ = Dbbase::CurrentFileSessionOrNull();
  } else {
    Dbbase::StartFileSession(handle_);
  }
  if (!privateDir_.empty()) {
    Dbbase::TFileSession* previous = Dbbase::CurrentFileSessionOrNull();
    Dbbase::SetCurrentFileSession(handle_);
    Dbbase::SetPrivateDirectory(privateDir_);
    // The directory is set on this session's file session, and whichever file session was current
    // before is then restored.
    Dbbase::SetCurrentFileSession(previous);
  }
}

void TVellumSession::Stop() {
  TVellumSessionList& list = Sessions();
  std::lock_guard<std::recursive_mutex> guard(list.CriticalSection());
  // The engine goes with the default session: the other sessions' file
  // sessions must not outlive it.
  if (isDefault_) {
    // The other active sessions are stopped in reverse list order before the engine exits.
    for (int i = list.Count() - 1; i >= 0; --i) {
      TVellumSession* s = list.Sessions(i);
      if (s != this && s->Active()) s->SetActive(false);
    }
  }
  // Made current so that closing its databases acts on its own file session.
  Dbbase::SetCurrentFileSession(handle_);
  std::vector<TVellumDatabase*> databases = Databases();
  for (auto it = databases.rbegin(); it != databases.rend(); ++it) {
    if ((*it)->Temporary())
      delete *it;
    else
      (*it)->Close();
  }
  if (isDefault_) {
    Dbbase::ExitVellum();
  } else {
    Dbbase::CloseFileSession(handle_);
    TVellumSession* d = list.DefaultSession();
    // The default session's handle becomes current again, or none if there is no default.
    Dbbase::SetCurrentFileSession(d ? d->Handle() : nullptr);
  }
  handle_ = nullptr;
}

void TVellumSession::SetAutoSessionName(bool on) {
  if (on == autoSessionName_) return;
  if (on) {
    // Auto naming needs an inactive session that is its owner's only session. The number is taken
    // at once, while the name and the bindings wait for Loaded during loading.
    if (Active()) DatabaseError(SSessionActive);
    if (OwnerHasOtherSession()) DatabaseError(SAutoSessionExclusive);
    autoSessionName_ = true;
    autoNumber_ = Sessions().TakeAutoNumber();
    if (!Loading()) {
      ApplyAutoName();
      BindOwnerComponents();
    }
  } else {
    autoSessionName_ = false;
    // The session keeps its last generated name once the flag is cleared.
    Sessions().FreeAutoNumber(autoNumber_);
    autoNumber_ = -1;
  }
}

// Active or not: the automatic session binds every data set and database
// of the owner, which another session of the owner would then lose.
bool TVellumSession::OwnerHasOtherSession() const {
  if (!Owner()) return false;
  for (int i = 0; i < Owner()->ComponentCount(); ++i) {
    auto* other = dynamic_cast<TVellumSession*>(Owner()->Components(i));
    if (other && other != this) return true;
  }
  return false;
}

void TVellumSession::ApplyAutoName() {
  if (!autoSessionName_ || autoNumber_ < 0) return;
  // The flag lets SetSessionName accept the generated name, which it otherwise refuses for an
  // auto-named session, and it is cleared on both paths. Example: a component named Session1
  // holding number 0 becomes Session1_1.
  applyingAutoName_ = true;
  try {
    SetSessionName(Name() + "_" + std::to_string(autoNumber_ + 1));
  } catch (...) {
    applyingAutoName_ = false;
    throw;
  }
  applyingAutoName_ = false;
}

void TVellumSession::BindOwnerComponents() {
  if (!autoSessionName_ || !Owner()) return;
  for (int i = 0; i < Owner()->ComponentCount(); ++i) BindComponent(Owner()->Components(i));
}

void TVellumSession::BindComponent(Dbfw::TComponent* component) {
  if (auto* bound = dynamic_cast<TSessionBound*>(component)) bound->BindToSession(sessionName_);
}

void TVellumSession::SetSessionName(const std::string& name) {
  if (autoSessionName_ && !applyingAutoName_) DatabaseError(SAutoSessionActive);
  if (Active()) DatabaseError(SSessionActive);
  TVellumSessionList& list = Sessions();
  for (int i = 0; i < list.Count(); ++i) {
    TVellumSession* s = list.Sessions(i);
    // Empty names never count as duplicates; other names are compared ignoring ASCII case.
    if (s != this && !name.empty() && SameName(s->SessionName(), name)) DatabaseErrorFmt(SDuplicateSessionName, name);
  }
  sessionName_ = name;
}

// Paths keep their case: on this platform another case names another
// directory.
std::string TVellumSession::PrivateDir() const {
  if (!Active()) return privateDir_;
  // While active, this returns the engine's directory rather than the stored one.
  return handle_->PrivateDirectory();
}

void TVellumSession::SetPrivateDir(const std::string& dir) {
  privateDir_ = dir;
  if (!Active()) return;
  // The lock makes this session current, so the directory lands on its file session.
  TSessionLock lock(*this);
  Dbbase::SetPrivateDirectory(dir);
}

void TVellumSession::Loaded() {
  Dbfw::TComponent::Loaded();
  // The name and bindings are applied before activation, because Start refuses an empty name.
  ApplyAutoName();
  BindOwnerComponents();
  if (wantActive_) {
    wantActive_ = false;
    SetActive(true);
  }
}

void BindToAutoSession(Dbfw::TComponent* owner, TSessionBound& bound) {
  if (!owner) return;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    auto* session = dynamic_cast<TVellumSession*>(owner->Components(i));
    // Binds only to auto-named sessions that have finished loading; a session still loading binds
    // its owner's components itself in Loaded.
    if (session && session->AutoSessionName() && !session->Loading()) bound.BindToSession(session->SessionName());
  }
}

void TVellumSession::NameChanged(const std::string& oldName) {
  Dbfw::TComponent::NameChanged(oldName);
  if (autoSessionName_ && !Loading()) {
    ApplyAutoName();
    BindOwnerComponents();
  }
}

// ---- databases of the session ------------------------------------------------------------------

std::vector<TVellumDatabase*> TVellumSession::Databases() const {
  std::vector<TVellumDatabase*> mine;
  // Found by scanning every database the list holds, in the list's order.
  for (TVellumDatabase* d : Sessions().AllDatabases())
    if (d->FindSession() == this) mine.push_back(d);
  return mine;
}

TVellumDatabase* TVellumSession::FindDatabase(const std::string& name) const {
  for (TVellumDatabase* d : Databases())
    if (SameName(d->DatabaseName(), name)) return d;
  return nullptr;
}

TVellumDatabase* TVellumSession::FindDatabaseFor(const std::string& name, const Dbfw::TComponent* requester) const {
  TVellumDatabase* first = nullptr;
  for (TVellumDatabase* d : Databases()) {
    if (!SameName(d->DatabaseName(), name)) continue;
    // Databases of one name exist side by side only when shared by handle:
    // the one the asking data set's owner holds serves it.
    if (requester && d->HandleShared() && d->Owner() == requester) return d;
    if (!first) first = d;
  }
  return first;
}

// Making the session current activates it if needed. A database made here is temporary, takes the
// session's name and KeepConnections setting, and is deleted if naming or opening fails; an
// existing database is kept when its Open fails. Each successful call adds one reference, which
// CloseDatabase takes back.
TVellumDatabase* TVellumSession::OpenDatabase(const std::string& name, const Dbfw::TComponent* requester) {
  MakeCurrent();
  TVellumDatabase* database = FindDatabaseFor(name, requester);
  bool made = false;
  if (!database) {
    database = new TVellumDatabase(this);
    made = true;
    database->temporary_ = true;
    database->sessionName_ = sessionName_;
    database->keepConnection_ = keepConnections_;
    try {
      database->SetDatabaseName(name);
    } catch (...) {
      delete database;
      throw;
    }
  }
  try {
    database->Open();
  } catch (...) {
    if (made) delete database;
    throw;
  }
  ++database->refCount_;
  return database;
}

void TVellumSession::CloseDatabase(TVellumDatabase* database) {
  if (!database) return;
  // The count never drops below zero. At zero, a KeepConnections database stays open, a temporary
  // one is deleted, and any other is closed. Example: opened twice and closed once leaves refCount
  // 1 and the database open.
  if (database->refCount_ > 0) --database->refCount_;
  if (database->refCount_ > 0 || database->keepConnection_) return;
  if (database->temporary_)
    delete database;
  else
    database->Close();
}

void TVellumSession::DropConnections() {
  // Deletes the temporary databases with no references, which includes those kept open only by
  // KeepConnections.
  for (TVellumDatabase* d : Databases())
    if (d->temporary_ && d->refCount_ == 0) delete d;
}

void TVellumSession::GetDatabaseNames(std::vector<std::string>& list) const {
  list.clear();
  for (TVellumDatabase* d : Databases()) list.push_back(d->DatabaseName());
}

void TVellumSession::GetTableNames(const std::string& databaseName, std::vector<std::string>& list) {
  list.clear();
  TVellumDatabase* found = FindDatabase(databaseName);
  // Recorded before OpenDatabase, because opening connects the database.
  const bool wasOpen = found && found->Connected();
  TVellumDatabase* database = OpenDatabase(databaseName);
  const std::string dir = database->GetDirectory();
  const bool temporary = database->Temporary();
  CloseDatabase(database);
  // Closed again as it was; a temporary one went with CloseDatabase unless
  // KeepConnections holds it.
  if (!wasOpen && !temporary) database->Close();
  std::vector<std::string> files;
  Dbbase::ListFiles(files, Dbbase::AddFS(dir.empty() ? "." : dir) + "*.dat");
  // Lists the *.dat files of the database's directory, or of the current directory when it has
  // none, and cuts the last four characters from each name: "Orders.dat" gives "Orders".
  for (const std::string& file : files) list.push_back(file.substr(0, file.size() - 4));
  std::sort(list.begin(), list.end());
}

// ---- passwords and the engine's current session ------------------------------------------------

void TVellumSession::AddPassword(const std::string& password) {
  TSessionLock lock(*this);
  // Goes to this session's file session, made current under the lock; a password longer than 255
  // characters is cut to 255.
  Dbbase::GetCurrentFileSession().AddPassword(Cut255(password));
}

void TVellumSession::RemovePassword(const std::string& password) {
  TSessionLock lock(*this);
  Dbbase::GetCurrentFileSession().DeletePassword(Cut255(password));
}

void TVellumSession::RemoveAllPasswords() {
  TSessionLock lock(*this);
  Dbbase::GetCurrentFileSession().DeleteAllPasswords();
}

bool TVellumSession::GetPassword() {
  // When OnPassword is set it decides alone; continueOpen starts false, so the open goes on only
  // if the handler sets it.
  if (OnPassword) {
    bool continueOpen = false;
    OnPassword(*this, continueOpen);
    return continueOpen;
  }
  return PasswordDialog(*this);
}

void TVellumSession::LockSession() {
  // Nested calls only count. The mutex is taken on the first lock and released when UnlockSession
  // brings the count back to zero. If MakeCurrent fails, the count and the mutex are undone before
  // rethrowing.
  if (lockCount_ > 0) {
    ++lockCount_;
    return;
  }
  std::recursive_mutex& cs = Sessions().CriticalSection();
  cs.lock();
  ++lockCount_;
  try {
    MakeCurrent();
  } catch (...) {
    --lockCount_;
    cs.unlock();
    throw;
  }
}

void TVellumSession::UnlockSession() {
  // An unlock with no matching lock is ignored.
  if (lockCount_ <= 0) return;
  if (--lockCount_ == 0) Sessions().CriticalSection().unlock();
}

void TVellumSession::MakeCurrent() {
  // Any engine call made through an inactive session starts that session first.
  if (!Active()) SetActive(true);
  Dbbase::SetCurrentFileSession(handle_);
}

void TVellumSession::OpenDataFile(Dbdata::TDataFile& file) {
  TSessionLock lock(*this);
  // The callback is attached only while Open runs and is cleared on both success and failure.
  file.SetPasswordCallback([this] { return GetPassword(); });
  try {
    file.Open();
  } catch (...) {
    file.SetPasswordCallback(nullptr);
    throw;
  }
  file.SetPasswordCallback(nullptr);
}

}  // namespace Dbcomps
