/*
 * Tests engine start-up and shutdown, per-session state, the password list, temporary file naming
 * and the zero-filling allocator. InitializeVellum creates a current file session. Other sessions
 * are started separately and become current only when set. Settings such as the private directory
 * belong to whichever session is current. ExitVellum shuts the engine down and tolerates a second
 * call.
 */
#include "engine/base/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "engine/base/alloc.h"
#include "engine/base/memfile.h"

using namespace Dbbase;

TEST(FileSessions, StartAndStopTheEngine) {
  EXPECT_FALSE(VellumInitialized());
  InitializeVellum();
  TFileSession* first = &GetCurrentFileSession();
  InitializeVellum();  // a second start changes nothing
  EXPECT_EQ(&GetCurrentFileSession(), first);

  TFileSession* other = nullptr;
  // The new session comes back through the reference argument and does not replace the current
  // one.
  StartFileSession(other);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(&GetCurrentFileSession(), first);  // not made current
  SetCurrentFileSession(other);
  SetPrivateDirectory("/tmp/private");
  EXPECT_EQ(GetPrivateDirectory(), "/tmp/private");
  SetCurrentFileSession(first);
  EXPECT_EQ(GetPrivateDirectory(), "");
  // Closing sets the caller's pointer to null; closing a null pointer does nothing.
  CloseFileSession(other);
  EXPECT_EQ(other, nullptr);
  TFileSession* none = nullptr;
  CloseFileSession(none);

  ExitVellum();
  EXPECT_FALSE(VellumInitialized());
  ExitVellum();
}

TEST(FileSessions, PasswordList) {
  TPasswordList list;
  // An empty password is ignored, duplicates are kept, lookup is case-sensitive, and each delete
  // removes one occurrence.
  list.AddPassword("");
  EXPECT_EQ(list.Count(), 0);
  list.AddPassword("Secret");
  list.AddPassword("Secret");
  list.AddPassword("other");
  EXPECT_TRUE(list.CheckForPassword("Secret"));
  EXPECT_FALSE(list.CheckForPassword("secret"));  // case matters
  list.DeletePassword("Secret");
  EXPECT_TRUE(list.CheckForPassword("Secret"));  // only the first went
  list.DeletePassword("Secret");
  EXPECT_FALSE(list.CheckForPassword("Secret"));
  list.DeleteAllPasswords();
  EXPECT_EQ(list.Count(), 0);
}

TEST(FileSessions, TempFileNames) {
  InitializeVellum();
  // The thread part keeps at most five digits and drops the sign: 1234567 gives 12345 and -42
  // gives 42.
  EXPECT_EQ(ThreadNamePart(1234567), "12345");
  EXPECT_EQ(ThreadNamePart(-42), "42");

  auto dir = std::filesystem::temp_directory_path() / ("qm_temp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SetPrivateDirectory(dir.string());
  std::string part = ThreadNamePart(CurrentThreadId());
  // A temporary name is the thread part plus the lowest counter whose file does not yet exist,
  // with a .dat extension. Creating ...0.dat makes the next call return ...1.dat.
  std::string first = GetCurrentFileSession().TempFile(false);
  EXPECT_EQ(first, dir.string() + "/" + part + "0.dat");
  std::ofstream(first).put('x');
  EXPECT_EQ(GetCurrentFileSession().TempFile(false), dir.string() + "/" + part + "1.dat");

  // In memory: the session's memory files decide, and an empty private
  // directory gives a bare name.
  SetPrivateDirectory("");
  EXPECT_EQ(GetCurrentFileSession().TempFile(true), part + "0.dat");
  TMemoryFile* f = nullptr;
  std::int32_t h = GetCurrentFileSession().MemoryFiles().CreateMemoryFile(part + "0.dat", f);
  ASSERT_GT(h, 0);
  EXPECT_EQ(GetCurrentFileSession().TempFile(true), part + "1.dat");

  // On disk with no private directory: the current directory.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  // With no private directory, the name is built from the current working directory, so the test
  // switches into dir first.
  EXPECT_EQ(GetCurrentFileSession().TempFile(false), dir.string() + "/" + part + "1.dat");
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
  ExitVellum();
}

TEST(EngineAllocator, ZeroFillsAndGrowsZeroFilled) {
  void* p = SafeGlobalAllocPtr(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(SafeGlobalSize(p), 100u);
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(b[i], 0);
  std::memset(b, 0xAB, 100);
  // Growing keeps the old bytes and zero-fills the new tail, here bytes 100 to 4999.
  p = SafeGlobalReAllocPtr(p, 5000);
  b = static_cast<unsigned char*>(p);
  EXPECT_EQ(b[99], 0xAB);
  for (int i = 100; i < 5000; ++i) ASSERT_EQ(b[i], 0);
  // The pointer is passed by reference and set to null, so a second free is harmless.
  SafeGlobalFreePtr(p);
  EXPECT_EQ(p, nullptr);
  SafeGlobalFreePtr(p);  // freeing null does nothing
  EXPECT_EQ(SafeGlobalAllocPtr(0), nullptr);
}

TEST(EngineAllocator, FailureRaises11016) {
  InitializeVellum();
  try {
    // A request too large to satisfy raises EEngineError with VE_OSENOMEM instead of returning
    // null, and leaves the error context empty.
    SafeGlobalAllocPtr(SIZE_MAX - 8);
    FAIL();
  } catch (const EEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), VE_OSENOMEM);
  }
  EXPECT_EQ(GetErrorContext(1), "");
  ExitVellum();
}
