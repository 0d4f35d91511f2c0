#include "engine/base/filehandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "engine/base/errors.h"
#include "engine/base/session.h"
#include "tests/support/engine_support.h"
#include "tests/support/scratch.h"

using namespace Dbbase;

namespace {

enum class Where { Disk, Memory };

std::string WhereName(const ::testing::TestParamInfo<Where>& info) {
  return info.param == Where::Disk ? "Disk" : "Memory";
}

using testsupport::ErrorOf;

// A descendant that completes names with its own extension, as the data,
// index and BLOB files do.
class TTestFile : public TFileHandler {
 public:
  std::string ProperFileName(std::string_view name) override {
    std::string n(name);
    if (n.find('.') == std::string::npos) n += ".tst";
    return n;
  }
};

using testsupport::RunInChild;

// A child process that runs a set-up step (taking a lock, opening a file),
// reports its result through a pipe and keeps everything it holds until
// Release().  No sleeps: each side waits on the other's pipe.
class THoldingChild {
 public:
  explicit THoldingChild(const std::function<bool()>& setUp) {
    if (::pipe(up_) != 0 || ::pipe(down_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      char ok = 0;
      try {
        ok = setUp() ? 1 : 0;
      } catch (...) {
        ok = 0;
      }
      if (::write(up_[1], &ok, 1) != 1) ::_exit(2);
      char go;
      ssize_t r = ::read(down_[0], &go, 1);
      ::_exit(r == 1 ? 0 : 3);
    }
    char ok = 0;
    setUpOk_ = ::read(up_[0], &ok, 1) == 1 && ok == 1;
  }
  ~THoldingChild() { Release(); }
  bool SetUpOk() const { return setUpOk_; }
  // Lets the child exit and waits for it; its handles and locks are gone.
  void Release() {
    if (pid_ <= 0) return;
    char go = 1;
    if (::write(down_[1], &go, 1) != 1) std::abort();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    for (int fd : {up_[0], up_[1], down_[0], down_[1]}) ::close(fd);
  }

 private:
  pid_t pid_ = 0;
  int up_[2] = {-1, -1};
  int down_[2] = {-1, -1};
  bool setUpOk_ = false;
};

class FileHandlerTest : public ::testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
    InitializeVellum();
    dir_ = testsupport::MakeScratchDir("vellum-fh");
  }
  void TearDown() override {
    ExitVellum();
    std::filesystem::remove_all(dir_);
  }

  bool InMemory() const { return GetParam() == Where::Memory; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::unique_ptr<TFileHandler> Handler(const std::string& name, bool exclusive, bool readOnly = false) {
    auto h = std::make_unique<TFileHandler>();
    h->SetInMemory(InMemory());
    h->SetFileName(Path(name));
    h->SetExclusive(exclusive);
    h->SetReadOnly(readOnly);
    return h;
  }

  // Creates name holding content and closes it again.
  void MakeFile(const std::string& name, const std::string& content) {
    auto h = Handler(name, true);
    h->CreateFile();
    if (!content.empty()) h->Write(content.data(), static_cast<std::int32_t>(content.size()));
    h->CloseFile();
  }

  std::string Content(const std::string& name) {
    auto h = Handler(name, false);
    h->OpenFile();
    std::int32_t size = h->GetSize();
    std::string s(static_cast<std::size_t>(size), '\0');
    h->Seek(0, soFromBeginning);
    h->Read(s.data(), size);
    return s;
  }

  std::string dir_;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Both, FileHandlerTest, ::testing::Values(Where::Disk, Where::Memory), WhereName);

TEST_P(FileHandlerTest, PropertiesChangeOnlyWhileClosed) {
  TTestFile f;
  EXPECT_EQ(f.FileName(), "");
  EXPECT_EQ(f.Handle(), 0);
  EXPECT_FALSE(f.IsOpen() || f.InMemory() || f.Exclusive() || f.ReadOnly() || f.OSReadOnly() ||
               f.OSWriteThrough());
  EXPECT_EQ(f.MemoryFile(), nullptr);

  f.SetInMemory(InMemory());
  f.SetExclusive(true);
  f.SetFileName(Path("props"));
  EXPECT_EQ(f.FileName(), Path("props.tst"));  // completed by ProperFileName
  f.CreateFile();
  ASSERT_TRUE(f.IsOpen());
  EXPECT_GT(f.Handle(), 0);
  EXPECT_EQ(f.MemoryFile() != nullptr, InMemory());

  // The stored name again: nothing happens.  Anything else is refused.
  f.SetFileName(Path("props.tst"));
  EXPECT_EQ(ErrorOf([&] { f.SetFileName(Path("other")); }), VE_TABLEOPEN);
  EXPECT_EQ(GetErrorContext(1), Path("props.tst"));
  EXPECT_EQ(f.FileName(), Path("props.tst"));
  EXPECT_EQ(ErrorOf([&] { f.SetInMemory(!InMemory()); }), VE_TABLEOPEN);
  EXPECT_EQ(ErrorOf([&] { f.SetExclusive(false); }), VE_TABLEOPEN);
  EXPECT_EQ(ErrorOf([&] { f.SetReadOnly(true); }), VE_TABLEOPEN);
  f.SetExclusive(true);  // no change
  f.SetOSWriteThrough(true);  // ignored while open
  EXPECT_FALSE(f.OSWriteThrough());

  f.SetIsOpen(false);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.Handle(), 0);
  EXPECT_EQ(f.MemoryFile(), nullptr);
  f.SetOSWriteThrough(true);
  EXPECT_TRUE(f.OSWriteThrough());
  f.SetIsOpen(true);
  EXPECT_TRUE(f.IsOpen());
  f.OpenFile();  // already open: nothing
  EXPECT_TRUE(f.IsOpen());
}

TEST_P(FileHandlerTest, CreateNeedsExclusiveAndAClosedHandler) {
  MakeFile("c.dat", "old content");
  auto h = Handler("c.dat", false);
  EXPECT_EQ(ErrorOf([&] { h->CreateFile(); }), VE_NEEDEXCLACCESS);
  EXPECT_EQ(GetErrorContext(1), Path("c.dat"));
  EXPECT_FALSE(h->IsOpen());
  EXPECT_EQ(Content("c.dat"), "old content");

  h->SetExclusive(true);
  h->CreateFile();  // replaces the file
  EXPECT_EQ(h->GetSize(), 0);
  EXPECT_EQ(ErrorOf([&] { h->CreateFile(); }), VE_TABLEOPEN);
  EXPECT_TRUE(h->IsOpen());
}

TEST_P(FileHandlerTest, OpeningAMissingFileRaises11010) {
  auto h = Handler("missing.dat", false);
  EXPECT_FALSE(h->Exists());
  EXPECT_EQ(ErrorOf([&] { h->OpenFile(); }), VE_OSEINVALIDPATH);
  EXPECT_EQ(GetErrorContext(1), Path("missing.dat"));
  EXPECT_FALSE(h->IsOpen());
  MakeFile("missing.dat", "");
  EXPECT_TRUE(h->Exists());
}

TEST_P(FileHandlerTest, WriteOfZeroBytesSetsTheEndOfFile) {
  struct Case {
    int initialSize;
    int position;
  };
  const Case cases[] = {{300, 100}, {100, 100}, {50, 100}, {100, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.initialSize << " at " << c.position);
    std::string initial(static_cast<std::size_t>(c.initialSize), 'x');
    for (int i = 0; i < c.initialSize; ++i) initial[static_cast<std::size_t>(i)] = static_cast<char>('a' + i % 26);
    MakeFile("t.dat", initial);
    auto h = Handler("t.dat", false);
    h->OpenFile();
    EXPECT_EQ(h->Seek(c.position, soFromBeginning), c.position);
    h->Write(nullptr, 0);
    EXPECT_EQ(h->GetSize(), c.position);
    h->CloseFile();
    std::string expected = initial.substr(0, static_cast<std::size_t>(std::min(c.initialSize, c.position)));
    expected.resize(static_cast<std::size_t>(c.position), '\0');  // an extension reads as zeros
    EXPECT_EQ(Content("t.dat"), expected);
  }
}

TEST_P(FileHandlerTest, ReadsWritesAndPositions) {
  auto h = Handler("rw.dat", true);
  h->CreateFile();
  h->Write("0123456789", 10);
  EXPECT_EQ(h->GetPos(), 10);
  EXPECT_EQ(h->Seek(-4, soFromEnd), 6);
  EXPECT_EQ(h->Seek(-2, soFromCurrent), 4);
  char buf[16] = {};
  EXPECT_EQ(h->Read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "456");

  // GetSize leaves the position at the end: nothing more to read.
  h->Seek(0, soFromBeginning);
  EXPECT_EQ(h->GetSize(), 10);
  EXPECT_EQ(h->Read(buf, 4, true), 0);
  EXPECT_EQ(ErrorOf([&] { h->Read(buf, 4); }), VE_READERR);

  // A short read is an error unless accepted.
  h->Seek(8, soFromBeginning);
  EXPECT_EQ(h->Read(buf, 5, true), 2);
  h->Seek(8, soFromBeginning);
  EXPECT_EQ(ErrorOf([&] { h->Read(buf, 5); }), VE_READERR);
  EXPECT_EQ(GetErrorContext(1), Path("rw.dat"));

  // Writing past the end fills the gap with zeros.
  h->Seek(20, soFromBeginning);
  h->Write("Z", 1);
  EXPECT_EQ(h->GetSize(), 21);
  h->Seek(10, soFromBeginning);
  EXPECT_EQ(h->Read(buf, 11), 11);
  EXPECT_EQ(std::string(buf, 11), std::string(10, '\0') + "Z");
  EXPECT_TRUE(h->Flush());
}

TEST_P(FileHandlerTest, ClosedHandlerTouchesNothing) {
  auto h = Handler("closed.dat", false);
  char buf[4];
  EXPECT_EQ(ErrorOf([&] { h->Read(buf, 4); }), VE_READERR);
  EXPECT_EQ(ErrorOf([&] { h->Write("abcd", 4); }), VE_WRITEERR);
  EXPECT_EQ(h->Seek(0, soFromBeginning), InMemory() ? 0 : -1);
  // Without a memory file an in-memory lock has nothing to guard.
  EXPECT_EQ(h->LockRegion(0, 1, true), InMemory());
  h->CopyFile(Path("never.dat"));  // closed: nothing
  EXPECT_FALSE(Handler("never.dat", false)->Exists());
}

TEST_P(FileHandlerTest, ExclusiveHandlerLocksWithoutTheSystem) {
  auto h = Handler("x.dat", true);
  // Even closed and with no file an exclusive handler "locks".
  EXPECT_TRUE(h->LockRegion(10, 5, true));
  h->CreateFile();
  // A real lock would refuse the overlap and the unmatched unlock.
  EXPECT_TRUE(h->LockRegion(10, 5, true));
  EXPECT_TRUE(h->LockRegion(12, 1, true));
  EXPECT_TRUE(h->LockRegion(500, 1, false));
}

TEST_P(FileHandlerTest, LocksBetweenTwoHandles) {
  struct Case {
    std::int32_t heldOffset, heldLength, tryOffset, tryLength;
    bool granted;
  };
  const Case cases[] = {
      {2147483647, 1, 2147483647, 1, false},           // the data file's write byte
      {2147418112, 65535, 2147483647 - 17, 1, false},  // a reader slot inside a writer's region
      {2147418112, 65535, 2147483647, 1, true},        // the byte just above that region
      {2047483645, 100000001, 2147483646 - 7, 1, false},  // whole table vs record 7
      {2047483645, 100000001, 2047483644 - 3, 1, true},   // whole table vs semaphore 3
      {100, 10, 110, 10, true},                        // adjacent
      {100, 10, 109, 1, false},                        // last byte
      {100, 10, 90, 11, false},                        // first byte
  };
  MakeFile("l.dat", "tiny");  // every region lies beyond the end of the file
  auto a = Handler("l.dat", false);
  auto b = Handler("l.dat", false);
  a->OpenFile();
  b->OpenFile();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.heldOffset << "+" << c.heldLength << " vs " << c.tryOffset << "+"
                                    << c.tryLength);
    ASSERT_TRUE(a->LockRegion(c.heldOffset, c.heldLength, true));
    EXPECT_EQ(b->LockRegion(c.tryOffset, c.tryLength, true), c.granted);
    if (c.granted) {
      EXPECT_TRUE(b->LockRegion(c.tryOffset, c.tryLength, false));
    }
    EXPECT_FALSE(b->LockRegion(c.heldOffset, c.heldLength, false));  // b does not hold it
    EXPECT_TRUE(a->LockRegion(c.heldOffset, c.heldLength, false));
    EXPECT_FALSE(a->LockRegion(c.heldOffset, c.heldLength, false));  // no longer held
    EXPECT_TRUE(b->LockRegion(c.tryOffset, c.tryLength, true));
    EXPECT_TRUE(b->LockRegion(c.tryOffset, c.tryLength, false));
  }
  // One handle may not lock over a range it already holds.
  ASSERT_TRUE(a->LockRegion(1000, 10, true));
  EXPECT_FALSE(a->LockRegion(1005, 10, true));
  // Closing a handle releases its locks.
  a->CloseFile();
  EXPECT_TRUE(b->LockRegion(1000, 10, true));
}

// A lock over ranges the handle holds takes them in: the other handle
// finds every byte of the whole range taken (the inner ones throughout),
// the inner ranges are no longer unlocked on their own, and one unlock of
// the whole frees them all.  A held range that sticks out refuses it, as
// does another handle's lock inside.
TEST_P(FileHandlerTest, ALockAbsorbsTheRangesItCovers) {
  MakeFile("l.dat", "tiny");
  auto a = Handler("l.dat", false);
  auto b = Handler("l.dat", false);
  a->OpenFile();
  b->OpenFile();
  ASSERT_TRUE(a->LockRegion(110, 1, true));
  ASSERT_TRUE(a->LockRegion(120, 2, true));
  ASSERT_TRUE(a->LockRegion(300, 1, true));
  ASSERT_TRUE(b->LockRegion(150, 1, true));
  EXPECT_FALSE(a->LockRegionAbsorbing(100, 100));  // b's byte 150 inside
  EXPECT_FALSE(b->LockRegion(110, 1, true));        // the refusal left a's ranges held
  ASSERT_TRUE(b->LockRegion(150, 1, false));
  EXPECT_FALSE(a->LockRegionAbsorbing(121, 50));  // 120..121 sticks out below
  EXPECT_FALSE(a->LockRegionAbsorbing(50, 71));   // and above
  ASSERT_TRUE(a->LockRegionAbsorbing(100, 100));
  for (std::int32_t at : {100, 110, 115, 121, 199}) EXPECT_FALSE(b->LockRegion(at, 1, true)) << at;
  EXPECT_TRUE(b->LockRegion(200, 1, true));  // just past it
  EXPECT_FALSE(a->LockRegion(110, 1, false));  // part of the whole now
  EXPECT_FALSE(a->LockRegion(150, 1, true));   // inside a range a holds
  ASSERT_TRUE(a->LockRegion(100, 100, false));
  for (std::int32_t at : {100, 110, 121, 199}) {
    EXPECT_TRUE(b->LockRegion(at, 1, true)) << at;
  }
  EXPECT_FALSE(b->LockRegion(300, 1, true));  // outside: still a's
}

TEST_P(FileHandlerTest, ShareModesBetweenHandles) {
  struct Case {
    bool firstExclusive, firstReadOnly, secondExclusive;
    bool secondOpens;
  };
  const Case cases[] = {
      {false, false, false, true}, {false, false, true, false}, {true, false, false, false},
      {true, false, true, false},  {false, true, true, false},  {false, true, false, true},
      {true, true, false, false},
  };
  MakeFile("s.dat", "shared");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.firstExclusive << c.firstReadOnly << c.secondExclusive);
    auto first = Handler("s.dat", c.firstExclusive, c.firstReadOnly);
    first->OpenFile();
    auto second = Handler("s.dat", c.secondExclusive);
    EXPECT_EQ(ErrorOf([&] { second->OpenFile(); }), c.secondOpens ? 0 : VE_OSEACCES);
    EXPECT_EQ(second->IsOpen(), c.secondOpens);
    second->CloseFile();
    first->CloseFile();
    second->OpenFile();  // nothing is left behind
  }
  // Creating over a file that is open elsewhere fails and harms nothing.
  auto reader = Handler("s.dat", false);
  reader->OpenFile();
  auto creator = Handler("s.dat", true);
  EXPECT_EQ(ErrorOf([&] { creator->CreateFile(); }), VE_OSEACCES);
  reader->CloseFile();
  EXPECT_EQ(Content("s.dat"), "shared");
}

TEST_P(FileHandlerTest, DestroyingAHandlerClosesIt) {
  MakeFile("d.dat", "abc");
  {
    auto h = Handler("d.dat", true);
    h->OpenFile();
  }
  auto again = Handler("d.dat", true);
  again->OpenFile();  // an exclusive open succeeds: nothing holds the file
  if (InMemory()) {
    EXPECT_EQ(again->MemoryFile()->OpenHandleCount(), 1);
  }
}

TEST_P(FileHandlerTest, DeleteAndRename) {
  MakeFile("a.tst", "AAA");
  MakeFile("b.tst", "BBB");
  TTestFile f;
  f.SetInMemory(InMemory());
  f.SetFileName(Path("a"));
  f.OpenFile();
  EXPECT_EQ(ErrorOf([&] { f.DeleteFile(); }), VE_TABLEOPEN);
  EXPECT_EQ(ErrorOf([&] { f.RenameFile(Path("c")); }), VE_TABLEOPEN);
  f.CloseFile();

  // A rename never replaces another file.
  EXPECT_EQ(ErrorOf([&] { f.RenameFile(Path("b")); }), VE_OSUNKNOWN);
  EXPECT_EQ(GetErrorContext(1), Path("a.tst"));
  EXPECT_EQ(f.FileName(), Path("a.tst"));
  EXPECT_EQ(Content("b.tst"), "BBB");

  f.RenameFile(Path("c"));
  EXPECT_EQ(f.FileName(), Path("c.tst"));  // the new name is completed
  EXPECT_TRUE(f.Exists());
  EXPECT_FALSE(Handler("a.tst", false)->Exists());
  EXPECT_EQ(Content("c.tst"), "AAA");

  // A file another handle has open is neither deleted nor moved.
  auto other = Handler("c.tst", false);
  other->OpenFile();
  EXPECT_EQ(ErrorOf([&] { f.DeleteFile(); }), VE_FILEDELETEFAIL);
  EXPECT_EQ(ErrorOf([&] { f.RenameFile(Path("d")); }), VE_OSUNKNOWN);
  other->CloseFile();

  f.DeleteFile();
  EXPECT_FALSE(f.Exists());
  EXPECT_EQ(ErrorOf([&] { f.DeleteFile(); }), VE_FILEDELETEFAIL);
  EXPECT_EQ(ErrorOf([&] { f.RenameFile(Path("e")); }), VE_OSUNKNOWN);
}

TEST_P(FileHandlerTest, CopyToAndFromFiles) {
  std::string big(150000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 65535);
  MakeFile("src.dat", big);
  MakeFile("dst.dat", std::string(200000, 'o'));  // replaced, not merged

  auto src = Handler("src.dat", false);
  src->OpenFile();
  src->CopyFile(Path("dst.dat"));
  EXPECT_EQ(Content("dst.dat"), big);

  // Copying from a shorter file leaves exactly that file's content.
  MakeFile("short.dat", "short");
  auto dst = Handler("dst.dat", false);
  dst->OpenFile();
  dst->CopyFromFile(Path("short.dat"));
  EXPECT_EQ(dst->GetSize(), 5);
  dst->CloseFile();
  EXPECT_EQ(Content("dst.dat"), "short");

  dst->OpenFile();
  EXPECT_EQ(ErrorOf([&] { dst->CopyFromFile(Path("none.dat")); }), VE_OSEINVALIDPATH);
  EXPECT_EQ(GetErrorContext(1), Path("dst.dat"));
  // A copy onto a file that is open elsewhere is refused.
  EXPECT_EQ(ErrorOf([&] { src->CopyFile(Path("dst.dat")); }), VE_OSEACCES);
  EXPECT_EQ(Content("dst.dat"), "short");
}

TEST_P(FileHandlerTest, ConvertToDataError) {
  TFileHandler h;
  h.SetInMemory(InMemory());
  if (InMemory()) {
    struct Case {
      int os;
      TErrorCode engine;
    };
    const Case cases[] = {{2, 11010},  {3, 11010},  {4, 11012},  {5, 11013},  {32, 11013}, {65, 11013},
                          {6, 11014},  {8, 11016},  {15, 11023}, {17, 11025}, {99, 11047}, {-1, 11047}};
    for (const auto& c : cases) EXPECT_EQ(h.ConvertToDataError(c.os), c.engine) << c.os;
  } else {
    // On disk the argument is ignored: the thread's last OS error counts.
    EXPECT_LT(h.Win32Open(Path("nowhere/x.dat"), fmOpenRead | fmShareDenyNone), 0);
    EXPECT_EQ(GetLastOSError(), OSE_FILE_NOT_FOUND);
    EXPECT_EQ(h.ConvertToDataError(32), 11010);
    SetLastOSError(OSE_SHARING_VIOLATION);
    EXPECT_EQ(h.ConvertToDataError(2), 11013);
  }
}

// ---- Disk only -------------------------------------------------------------

using DiskFileHandlerTest = FileHandlerTest;
INSTANTIATE_TEST_SUITE_P(Disk, DiskFileHandlerTest, ::testing::Values(Where::Disk), WhereName);

TEST_P(DiskFileHandlerTest, ExtensionCaseFallbackWhenOpening) {
  // A table FAQ named FAQ.dat by the engine, copied from a system that wrote
  // FAQ.DAT.
  MakeFile("FAQ.DAT", "upper");
  auto h = Handler("FAQ.dat", false);
  EXPECT_TRUE(h->Exists());
  h->OpenFile();
  char buf[5];
  EXPECT_EQ(h->Read(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "upper");
  h->CloseFile();

  // Only the extension may differ in case.
  EXPECT_EQ(ErrorOf([&] { Handler("faq.dat", false)->OpenFile(); }), VE_OSEINVALIDPATH);

  // The exact name wins.
  MakeFile("FAQ.dat", "lower");
  EXPECT_EQ(Content("FAQ.dat"), "lower");
  std::filesystem::remove(Path("FAQ.dat"));
  h->DeleteFile();  // finds FAQ.DAT
  EXPECT_FALSE(std::filesystem::exists(Path("FAQ.DAT")));
}

// The handler keeps the disk position itself (reads and writes are
// positional): a seek before the start fails and leaves the position where
// it was, reads and writes move it by what they moved, and a copy (which
// moves the descriptor) leaves it at the end of the file as before.
TEST_P(DiskFileHandlerTest, PositionAcrossFailedSeeksWritesAndCopies) {
  auto h = Handler("pos.dat", true);
  h->CreateFile();
  h->Write("0123456789", 10);
  EXPECT_EQ(h->Seek(-20, soFromCurrent), -1);
  EXPECT_EQ(h->GetPos(), 10);
  EXPECT_EQ(h->Seek(-1, soFromBeginning), -1);
  EXPECT_EQ(h->GetPos(), 10);
  EXPECT_EQ(h->Seek(-11, soFromEnd), -1);
  EXPECT_EQ(h->GetPos(), 10);

  h->Seek(3, soFromBeginning);
  char buf[16] = {};
  EXPECT_EQ(h->Read(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "34");
  EXPECT_EQ(h->GetPos(), 5);
  h->Write("ab", 2);
  EXPECT_EQ(h->Seek(1, soFromCurrent), 8);
  EXPECT_EQ(h->Read(buf, 5, true), 2);
  EXPECT_EQ(h->GetPos(), 10);
  h->Seek(0, soFromBeginning);
  EXPECT_EQ(h->Read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), "01234ab789");

  // Another descriptor's writes do not move this one.
  auto other = Handler("pos.dat", false);
  h->CloseFile();
  h->SetExclusive(false);
  h->OpenFile();
  other->OpenFile();
  h->Seek(2, soFromBeginning);
  other->Seek(0, soFromEnd);
  other->Write("XY", 2);
  EXPECT_EQ(h->GetPos(), 2);
  EXPECT_EQ(h->Read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "234");

  h->Seek(1, soFromBeginning);
  h->CopyFile(Path("copy.dat"));
  EXPECT_EQ(Content("copy.dat"), "01234ab789XY");
  EXPECT_EQ(h->GetPos(), 12);
  EXPECT_EQ(h->Read(buf, 4, true), 0);
}

TEST_P(DiskFileHandlerTest, DescriptorFlags) {
  auto h = Handler("w.dat", true);
  h->SetOSWriteThrough(true);
  h->CreateFile();
  int flags = ::fcntl(h->Handle(), F_GETFL);
  EXPECT_TRUE(flags & O_DSYNC);
  EXPECT_TRUE(::fcntl(h->Handle(), F_GETFD) & FD_CLOEXEC);
  h->CloseFile();
  h->SetOSWriteThrough(false);
  h->OpenFile();
  EXPECT_FALSE(::fcntl(h->Handle(), F_GETFL) & O_DSYNC);
}

// Space reserved on a 64 KB tmpfs: the reserved range stays writable after
// another file took every free block, the file's size does not change, a
// range that no longer fits (in a new block or in a hole) is refused with
// 9218 and leaves the file as it was, and in exclusive use closing or cutting the file gives back what was
// reserved beyond its end.
TEST_P(DiskFileHandlerTest, ReservedSpaceStaysWritableOnAFullDisk) {
  const std::string disk = Path("disk");
  std::filesystem::create_directory(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "mounting a tmpfs is not allowed";
  struct TUnmount {
    std::string path;
    ~TUnmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  auto freeBytes = [&] {
    struct statvfs s {};
    ::statvfs(disk.c_str(), &s);
    return static_cast<std::int64_t>(s.f_bavail) * static_cast<std::int64_t>(s.f_frsize);
  };
  const std::int64_t empty = freeBytes();
  constexpr std::int32_t kReserved = 16 * 1024;

  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    MakeFile("disk/r.dat", "");
    auto h = Handler("disk/r.dat", exclusive);
    h->OpenFile();
    h->ReserveSpace(0, kReserved);
    EXPECT_EQ(h->GetSize(), 0);
    EXPECT_LE(freeBytes(), empty - kReserved);
    if (exclusive) {
      // Cutting the file cuts what was reserved beyond the cut; closing
      // frees the rest.
      h->Seek(0, soFromBeginning);
      h->Write(nullptr, 0);
      EXPECT_EQ(freeBytes(), empty);
      h->ReserveSpace(0, kReserved);
      h->CloseFile();
      EXPECT_EQ(freeBytes(), empty);
      h->OpenFile();
      h->ReserveSpace(0, kReserved);
    }

    // Another file takes every block left.
    const int fill = ::open((disk + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fill, 0);
    const std::string block(4096, 'f');
    while (::write(fill, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
    }
    ::close(fill);
    EXPECT_LT(freeBytes(), 4096);

    const std::string data(kReserved, 'r');
    h->Seek(0, soFromBeginning);
    EXPECT_EQ(ErrorOf([&] { h->Write(data.data(), kReserved); }), 0);
    EXPECT_EQ(ErrorOf([&] { h->ReserveSpace(kReserved, 3 * 4096); }), VE_WRITEERR);
    EXPECT_EQ(h->GetSize(), kReserved);
    {
      // A file whose end is a hole has no block there to write into.
      MakeFile("disk/hole.dat", "");
      ASSERT_EQ(::truncate(Path("disk/hole.dat").c_str(), 10000), 0);
      auto hole = Handler("disk/hole.dat", exclusive);
      hole->OpenFile();
      EXPECT_EQ(ErrorOf([&] { hole->ReserveSpace(9000, 1000); }), VE_WRITEERR);
      hole->CloseFile();
      std::filesystem::remove(Path("disk/hole.dat"));
    }
    h->CloseFile();
    EXPECT_EQ(Content("disk/r.dat"), data);
    std::filesystem::remove(disk + "/fill");
    std::filesystem::remove(Path("disk/r.dat"));
    EXPECT_EQ(freeBytes(), empty);
  }
}

TEST_P(DiskFileHandlerTest, ReadOnlyHandlesRefuseWrites) {
  MakeFile("ro.dat", "data");
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive);
    auto h = Handler("ro.dat", exclusive, true);
    h->OpenFile();
    EXPECT_FALSE(h->OSReadOnly());
    EXPECT_EQ(ErrorOf([&] { h->Write("x", 1); }), VE_WRITEERR);
    EXPECT_EQ(ErrorOf([&] { h->Write(nullptr, 0); }), VE_WRITEERR);
    // A read-only shared handle still keeps writers out of its lock ranges.
    if (!exclusive) {
      ASSERT_TRUE(h->LockRegion(2147483647 - 9, 1, true));
      auto writer = Handler("ro.dat", false);
      writer->OpenFile();
      EXPECT_FALSE(writer->LockRegion(2147418112, 65535, true));
    }
  }
  EXPECT_EQ(Content("ro.dat"), "data");
}

TEST_P(DiskFileHandlerTest, LocksBetweenProcesses) {
  MakeFile("p.dat", "");
  auto a = Handler("p.dat", false);
  a->OpenFile();
  const std::string path = Path("p.dat");
  auto childTries = [&](std::int32_t offset, std::int32_t length) {
    return RunInChild([&] {
      TFileHandler h;
      h.SetFileName(path);
      h.OpenFile();
      return h.LockRegion(offset, length, true) ? 1 : 0;
    });
  };
  ASSERT_TRUE(a->LockRegion(2147483647, 1, true));
  ASSERT_TRUE(a->LockRegion(2147418112, 65535, true));
  EXPECT_EQ(childTries(2147483647, 1), 0);
  EXPECT_EQ(childTries(2147483647 - 300, 1), 0);
  EXPECT_EQ(childTries(2147418111, 1), 1);
  ASSERT_TRUE(a->LockRegion(2147483647, 1, false));
  EXPECT_EQ(childTries(2147483647, 1), 1);
  ASSERT_TRUE(a->LockRegion(2147418112, 65535, false));

  // The other way round: the child holds a record byte until released.
  {
    THoldingChild child([&] {
      TFileHandler* h = new TFileHandler;  // kept until the child exits
      h->SetFileName(path);
      h->OpenFile();
      return h->LockRegion(2147483646 - 7, 1, true);
    });
    ASSERT_TRUE(child.SetUpOk());
    EXPECT_FALSE(a->LockRegion(2147483646 - 7, 1, true));
    EXPECT_TRUE(a->LockRegion(2147483646 - 8, 1, true));
    child.Release();
    EXPECT_TRUE(a->LockRegion(2147483646 - 7, 1, true));  // gone with the process
  }
}

TEST_P(DiskFileHandlerTest, ShareModesBetweenProcesses) {
  MakeFile("sp.dat", "x");
  const std::string path = Path("sp.dat");
  auto childOpens = [&](bool exclusive) {
    return RunInChild([&] {
      TFileHandler h;
      h.SetFileName(path);
      h.SetExclusive(exclusive);
      return static_cast<int>(ErrorOf([&] { h.OpenFile(); }) == VE_OSEACCES ? 1 : 0);
    });
  };
  {
    auto shared = Handler("sp.dat", false);
    shared->OpenFile();
    EXPECT_EQ(childOpens(false), 0);
    EXPECT_EQ(childOpens(true), 1);
  }
  {
    auto exclusive = Handler("sp.dat", true);
    exclusive->OpenFile();
    EXPECT_EQ(childOpens(false), 1);
    EXPECT_EQ(childOpens(true), 1);
  }
  {
    THoldingChild child([&] {
      auto* h = new TFileHandler;
      h->SetFileName(path);
      h->SetExclusive(true);
      h->OpenFile();
      return true;
    });
    ASSERT_TRUE(child.SetUpOk());
    EXPECT_EQ(ErrorOf([&] { Handler("sp.dat", false)->OpenFile(); }), VE_OSEACCES);
    child.Release();
    Handler("sp.dat", true)->OpenFile();
  }
}

TEST_P(DiskFileHandlerTest, FileTheProcessMayNotWriteOpensReadOnly) {
  MakeFile("attr.dat", "locked");
  const std::string path = Path("attr.dat");
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // Root may write any file, so the check runs as an unprivileged user.
  const bool root = ::geteuid() == 0;
  // Exit code: 0 all as expected; 77 could not drop privileges; others: the
  // first failed check.
  int rc = RunInChild([&] {
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
    TFileHandler h;
    h.SetFileName(path);
    h.OpenFile();
    if (!h.ReadOnly() || !h.OSReadOnly()) return 1;
    if (ErrorOf([&] { h.Write("x", 1); }) != VE_WRITEERR) return 2;
    char buf[6];
    if (h.Read(buf, 6) != 6 || std::string(buf, 6) != "locked") return 3;
    h.CloseFile();
    if (!h.ReadOnly()) return 4;  // stays set after closing
    // An exclusive open of such a file still works.
    h.SetExclusive(true);
    h.OpenFile();
    if (!h.OSReadOnly()) return 5;
    h.CloseFile();
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "running as root and unable to drop privileges with setuid(65534)";
  EXPECT_EQ(rc, 0);
}

TEST(EngineSleep, WaitsAtLeastTheTimeAsked) {
  auto start = std::chrono::steady_clock::now();
  Dbbase::Sleep(15);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}
