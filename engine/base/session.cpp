/*
 * Manages engine start-up and the current file session through two globals: gInitialized and
 * gCurrent. InitializeVellum must run before GetCurrentFileSession succeeds. The file also wipes
 * password copies before freeing them, names temporary files per thread under the memory-file
 * mutex, and provides the process-wide mutexes.
 */
#include "engine/base/session.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "engine/base/shortstr.h"

namespace Dbbase {

namespace {

bool gInitialized = false;
// SetCurrentFileSession can replace this pointer, so ExitVellum deletes whichever session is
// current at that moment.
TFileSession* gCurrent = nullptr;

bool DiskFileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void WipeSecret(std::string& s) {
  // Writing through a volatile pointer keeps the zeroing stores from being removed as dead.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

TPasswordList::~TPasswordList() { DeleteAllPasswords(); }

void TPasswordList::DeleteAllPasswords() {
  for (std::string& p : passwords_) WipeSecret(p);
  passwords_.clear();
}

void TPasswordList::AddPassword(std::string_view password) {
  if (password.empty()) return;
  passwords_.push_back(ShortString(password));
}

void TPasswordList::DeletePassword(std::string_view password) {
  // Both sides are cut to 255 bytes, so a longer password matches its stored truncated form.
  std::string p = ShortString(password);
  for (auto it = passwords_.begin(); it != passwords_.end(); ++it) {
    if (*it == p) {
      WipeSecret(*it);
      passwords_.erase(it);
      break;
    }
  }
  // The local copy is also zeroed before it is destroyed.
  WipeSecret(p);
}

bool TPasswordList::CheckForPassword(std::string_view password) const {
  std::string p = ShortString(password);
  for (const auto& s : passwords_)
    if (s == p) return true;
  return false;
}

TFileSession::TFileSession()
    : memoryFiles_(std::make_unique<TMemoryFileList>()), passwords_(std::make_unique<TPasswordList>()) {}

TFileSession::~TFileSession() = default;

void TFileSession::SetPrivateDirectory(std::string_view dir) { privateDirectory_ = ShortString(dir); }

std::string TFileSession::TempFile(bool inMemory) {
  std::string dir;
  // An in-memory name always uses the private directory, even an empty one, giving a name without
  // any directory.
  if (!privateDirectory_.empty() || inMemory) {
    dir = privateDirectory_;
  } else {
    std::error_code ec;
    // If the current directory cannot be read, dir stays empty and the name becomes relative.
    dir = std::filesystem::current_path(ec).string();
  }
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::string stem = dir + ThreadNamePart(CurrentThreadId());
  // The lock serialises this scan against the session's memory-file list.
  std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
  for (unsigned n = 0;; ++n) {
    // With dir "/tmp/" and thread 1234567, the first candidate is "/tmp/123450.dat".
    std::string candidate = stem + std::to_string(n) + ".dat";
    bool exists = inMemory ? memoryFiles_->MemoryFileExists(candidate) : DiskFileExists(candidate);
    if (!exists) return candidate;
  }
}

void InitializeVellum() {
  // A second call does nothing while the engine is initialized.
  if (gInitialized) return;
  gInitialized = true;
  gCurrent = new TFileSession();
}

void ExitVellum() {
  if (!gInitialized) return;
  delete gCurrent;
  gCurrent = nullptr;
  gInitialized = false;
}

bool VellumInitialized() { return gInitialized; }

TFileSession& GetCurrentFileSession() {
  // Both checks matter: the engine may be initialized while SetCurrentFileSession has set the
  // pointer to null.
  if (!gInitialized || !gCurrent) RaiseError(VE_ENGINENOTINIT);
  return *gCurrent;
}

TFileSession* CurrentFileSessionOrNull() { return gInitialized ? gCurrent : nullptr; }

void SetCurrentFileSession(TFileSession* session) { gCurrent = session; }

void StartFileSession(TFileSession*& session) { session = new TFileSession(); }

void CloseFileSession(TFileSession*& session) {
  delete session;
  session = nullptr;
}

void SetPrivateDirectory(std::string_view path) { GetCurrentFileSession().SetPrivateDirectory(path); }

std::string GetPrivateDirectory() { return GetCurrentFileSession().PrivateDirectory(); }

// The critical sections live for the whole process: function-local statics
// are created on first use and are never destroyed while engine objects may
// still lock them.
std::recursive_mutex& MemoryFileMutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

std::recursive_mutex& LanguageMutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

std::int64_t CurrentThreadId() { return static_cast<std::int64_t>(::syscall(SYS_gettid)); }

std::string ThreadNamePart(std::int64_t threadId) {
  // The sign is dropped and only five digits are kept, so threads 1234567 and 1234599 share a
  // stem; the counter in TempFile keeps their names apart.
  std::string digits = std::to_string(threadId < 0 ? -threadId : threadId);
  return digits.substr(0, 5);
}

}  // namespace Dbbase
