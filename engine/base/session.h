// File sessions and engine start-up.
//
// The engine keeps per-user state in a TFileSession: the private directory
// for temporary files, the error state (number and four contexts), the
// session's in-memory files and the passwords given for encrypted tables.
// Exactly one session is current; every engine operation works against it.
//
// InitializeVellum creates the first session and makes it current;
// ExitVellum frees the current session.  Before InitializeVellum (and after
// ExitVellum) every call that needs the current session raises 10758.
//
// Two process-wide critical sections exist while the engine runs: one for
// in-memory files and temporary-file naming, one for language settings.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/alloc.h"
#include "engine/base/errors.h"
#include "engine/base/memfile.h"

namespace Dbbase {

// Zeros a secret's bytes where they lie (the volatile stores are not
// dropped as dead by the optimiser); every copy of a password is wiped so
// before it is freed.
void WipeSecret(std::string& s);

// Passwords given in a session (each cut to 255 bytes).  Comparison is
// case-sensitive and exact.  A password the list forgets (deleted, or the
// list destroyed) is overwritten with zeros first: it does not linger in
// freed memory.
class TPasswordList : public TEngineObject {
 public:
  TPasswordList() = default;
  ~TPasswordList() override;
  TPasswordList(const TPasswordList&) = delete;
  TPasswordList& operator=(const TPasswordList&) = delete;
  void AddPassword(std::string_view password);  // empty is ignored
  void DeletePassword(std::string_view password);  // first equal entry
  void DeleteAllPasswords();
  bool CheckForPassword(std::string_view password) const;
  int Count() const { return static_cast<int>(passwords_.size()); }

 private:
  std::vector<std::string> passwords_;
};

class TFileSession : public TEngineObject {
 public:
  TFileSession();
  ~TFileSession() override;

  const std::string& PrivateDirectory() const { return privateDirectory_; }
  void SetPrivateDirectory(std::string_view dir);

  // Error state.
  TErrorCode lastError = 0;
  std::string fieldContext, fileContext, messageContext, indexContext;

  TMemoryFileList& MemoryFiles() { return *memoryFiles_; }
  TPasswordList& Passwords() { return *passwords_; }

  void AddPassword(std::string_view p) { passwords_->AddPassword(p); }
  void DeletePassword(std::string_view p) { passwords_->DeletePassword(p); }
  void DeleteAllPasswords() { passwords_->DeleteAllPasswords(); }
  bool CheckForPassword(std::string_view p) const { return passwords_->CheckForPassword(p); }

  // The name of a temporary table that does not exist yet:
  //   directory + first five digits of the thread id + n + ".dat"
  // The directory is the private directory (when set, or for an in-memory
  // file), else the current directory; "/" is appended unless it is empty or
  // already ends with one.
  std::string TempFile(bool inMemory);

 private:
  std::string privateDirectory_;
  std::unique_ptr<TMemoryFileList> memoryFiles_;
  std::unique_ptr<TPasswordList> passwords_;
};

void InitializeVellum();
void ExitVellum();
bool VellumInitialized();

// Raises VE_ENGINENOTINIT when the engine is not initialized.
TFileSession& GetCurrentFileSession();
// The current session, or nullptr (no check, no raise).
TFileSession* CurrentFileSessionOrNull();
void SetCurrentFileSession(TFileSession* session);

// A new session, not made current.  CloseFileSession frees it (nullptr: nothing).
void StartFileSession(TFileSession*& session);
void CloseFileSession(TFileSession*& session);

void SetPrivateDirectory(std::string_view path);
std::string GetPrivateDirectory();

// Process-wide critical sections.
std::recursive_mutex& MemoryFileMutex();
std::recursive_mutex& LanguageMutex();

// The calling thread's identifier (gettid()).
std::int64_t CurrentThreadId();
// The first five decimal digits of |thread id|.
std::string ThreadNamePart(std::int64_t threadId);

}  // namespace Dbbase
