// The redo journal over plain files: what a capture reads, what a commit
// leaves, and which journals a recovery replays, refuses or leaves alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/filechanges.h"
#include "engine/base/filehandler.h"
#include "engine/base/journal.h"
#include "tests/support/engine_support.h"
#include "tests/support/scratch.h"

namespace {

using Dbbase::TFileHandler;
using Dbbase::TJournal;
using Dbbase::TJournalState;
using Bytes = std::vector<std::uint8_t>;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeScratchDir("vellum-journal");
    for (int i = 0; i < 2; ++i) {
      Bytes content(3000 + 1000 * i);
      for (std::size_t k = 0; k < content.size(); ++k) content[k] = static_cast<std::uint8_t>(k * 7 + i);
      Dbbase::PutU32(content.data(), 100 + i);  // the change counter
      WriteFile(Name(i), content);
    }
  }
  void TearDown() override { testsupport::RemoveScratchDir(dir_); }

  std::string Name(int i) const { return dir_ + "/m" + std::to_string(i); }
  std::string JournalName() const { return dir_ + "/t.jnl"; }
  static Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void WriteFile(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                                 static_cast<std::streamsize>(b.size()));
  }

  // Opens the two member files and joins them to a journal.
  void Open(TJournal& j, TFileHandler (&files)[2]) {
    j.SetPath(JournalName());
    j.SetIdentity(42);
    for (int i = 0; i < 2; ++i) {
      files[i].SetFileName(Name(i));
      files[i].OpenFile();
      files[i].SetJournal(&j, i);
      j.SetMember(i, &files[i]);
    }
  }
  static void WriteAt(TFileHandler& f, std::int64_t at, const Bytes& b) {
    f.Seek(static_cast<std::int32_t>(at), Dbbase::soFromBeginning);
    f.Write(b.data(), static_cast<std::int32_t>(b.size()));
  }
  static Bytes ReadAll(TFileHandler& f) {
    Bytes b(static_cast<std::size_t>(f.GetSize()));
    f.Seek(0, Dbbase::soFromBeginning);
    if (!b.empty()) f.Read(b.data(), static_cast<std::int32_t>(b.size()));
    return b;
  }

  // A commit of changes to both files whose writer dies right after its
  // k-th write to a member file (0: before the first): the journal is
  // committed, the files applied up to that write.  Returns the files as
  // the commit leaves them.
  std::vector<Bytes> DieWhileApplying(int k) {
    // Dies after the k-th change to a member file, or (k = 0) after the
    // journal's write that names the commit, before any member changed.
    struct TDie : Dbbase::TFileChangeObserver {
      std::vector<int> members;
      int k = 0, count = 0;
      void OnWrite(int fd, std::int64_t offset, const void*, std::int64_t) override {
        const bool member = std::find(members.begin(), members.end(), fd) != members.end();
        // The journal's write at its start is the one that names the commit.
        if (member ? ++count == k : k == 0 && offset == 0) ::_exit(99);
      }
      void OnResize(int fd, std::int64_t) override { OnWrite(fd, 0, nullptr, 0); }
      void OnSync(int) override {}
    };
    std::vector<Bytes> expected = {ReadFile(Name(0)), ReadFile(Name(1))};
    const auto change = [&](TFileHandler (&files)[2]) {
      WriteAt(files[0], 0, {9, 0, 0, 0});  // a new counter
      WriteAt(files[0], 2500, Bytes(1000, 0xAB));
      WriteAt(files[1], 4, Bytes(10, 0xCD));
      files[1].Seek(3500, Dbbase::soFromBeginning);
      files[1].Write(nullptr, 0);  // a cut
    };
    {
      // The same changes on copies give the expected result.
      for (int i = 0; i < 2; ++i) std::filesystem::copy_file(Name(i), Name(i) + ".x");
      TFileHandler files[2];
      for (int i = 0; i < 2; ++i) {
        files[i].SetFileName(Name(i) + ".x");
        files[i].OpenFile();
      }
      change(files);
      for (int i = 0; i < 2; ++i) {
        files[i].CloseFile();
        expected[i] = ReadFile(Name(i) + ".x");
        std::filesystem::remove(Name(i) + ".x");
      }
    }
    const int rc = testsupport::RunInChild([&] {
      TJournal j;
      TFileHandler files[2];
      Open(j, files);
      TDie die;
      die.members = {files[0].Handle(), files[1].Handle()};
      die.k = k;
      j.Begin();
      change(files);
      Dbbase::SetFileChangeObserver(&die);
      j.Commit(false);
      return 0;
    });
    EXPECT_EQ(rc, 99) << "the writer ran through";
    return expected;
  }

  std::string dir_;
};

// The frames' checksum is the standard CRC-32 (zlib's), also when taken in
// pieces: a journal written by one build must check in any other.
TEST(JournalCrc, IsTheStandardCrc32InOneCallOrInPieces) {
  const std::string check = "123456789";
  EXPECT_EQ(Dbbase::Crc32(check.data(), 9), 0xCBF43926u);
  EXPECT_EQ(Dbbase::Crc32(check.data() + 4, 5, Dbbase::Crc32(check.data(), 4)), 0xCBF43926u);
  EXPECT_EQ(Dbbase::Crc32(check.data(), 0), 0u);
}

// Reads during a capture see the changes (writes over each other, a cut
// and growth past it, spills beyond a small budget); the files stay as they
// were until the commit, which leaves exactly what was read.
TEST_F(JournalTest, ACaptureReadsAsTheChangesLeaveTheFilesAndTheCommitAppliesExactly) {
  const std::vector<Bytes> before = {ReadFile(Name(0)), ReadFile(Name(1))};
  for (const std::int64_t budget : {std::int64_t{0}, std::int64_t{700}, std::int64_t{1} << 20}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    for (int i = 0; i < 2; ++i) WriteFile(Name(i), before[i]);
    TJournal j;
    TFileHandler files[2];
    Open(j, files);
    j.SetMemoryBudget(budget);
    std::vector<Bytes> model = before;
    std::mt19937 rng(7);
    j.Begin();
    for (int step = 0; step < 400; ++step) {
      const int m = static_cast<int>(rng() % 2);
      Bytes& mod = model[static_cast<std::size_t>(m)];
      const int what = static_cast<int>(rng() % 10);
      if (what == 0) {
        const std::size_t size = rng() % 6000;
        mod.resize(size, 0);
        files[m].Seek(static_cast<std::int32_t>(size), Dbbase::soFromBeginning);
        files[m].Write(nullptr, 0);
      } else {
        // Pages rewritten whole (in place once spilled) and odd pieces.
        const bool page = what < 5;
        const std::size_t at = page ? 512 * (rng() % 12) : rng() % 6000;
        Bytes b(page ? 512 : 1 + rng() % 900);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        if (mod.size() < at + b.size()) mod.resize(at + b.size(), 0);
        std::copy(b.begin(), b.end(), mod.begin() + static_cast<std::ptrdiff_t>(at));
        WriteAt(files[m], static_cast<std::int64_t>(at), b);
      }
      if (step % 50 == 49) {
        ASSERT_EQ(ReadAll(files[0]), model[0]) << "step " << step;
        ASSERT_EQ(ReadAll(files[1]), model[1]) << "step " << step;
        ASSERT_EQ(ReadFile(Name(0)), before[0]) << "the file changed before the commit";
        EXPECT_LE(j.MemoryInUse(), budget + 6000);
      }
    }
    if (budget == 0) {
      EXPECT_GT(j.FramesWritten(), 0);
    }
    j.Commit(true);
    EXPECT_FALSE(j.Capturing());
    EXPECT_EQ(ReadFile(Name(0)), model[0]);
    EXPECT_EQ(ReadFile(Name(1)), model[1]);
    EXPECT_FALSE(j.MayBeHot()) << "a commit invalidates its journal";
  }
}

TEST_F(JournalTest, ADiscardedCaptureLeavesTheFilesAsTheyWere) {
  const Bytes before = ReadFile(Name(0));
  TJournal j;
  TFileHandler files[2];
  Open(j, files);
  j.SetMemoryBudget(0);  // everything goes to the journal file at once
  j.Begin();
  WriteAt(files[0], 100, Bytes(2000, 1));
  j.Discard();
  EXPECT_EQ(ReadFile(Name(0)), before);
  EXPECT_EQ(ReadAll(files[0]), before);
  EXPECT_FALSE(j.MayBeHot());
}

// A writer killed after its commit frame, at each of its writes to the
// files: the recovery finishes the commit exactly, and a second recovery
// finds nothing to do.
TEST_F(JournalTest, ACommitCutWhileApplyingIsFinishedByTheRecovery) {
  const std::vector<Bytes> before = {ReadFile(Name(0)), ReadFile(Name(1))};
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE("killed after member write " + std::to_string(k));
    for (int i = 0; i < 2; ++i) WriteFile(Name(i), before[i]);
    std::filesystem::remove(JournalName());
    const std::vector<Bytes> expected = DieWhileApplying(k);
    TJournal j;
    TFileHandler files[2];
    Open(j, files);
    EXPECT_TRUE(j.MayBeHot());
    EXPECT_EQ(j.Recover(), k == 0 ? TJournalState::jsUnapplied : TJournalState::jsApplying);
    EXPECT_EQ(ReadFile(Name(0)), expected[0]);
    EXPECT_EQ(ReadFile(Name(1)), expected[1]);
    EXPECT_FALSE(j.MayBeHot());
    EXPECT_EQ(j.Recover(), TJournalState::jsNone);
  }
}

// Journals that must never reach the files: damaged anywhere, cut short,
// of another table, or older than the files.
TEST_F(JournalTest, DamagedForeignAndStaleJournalsAreNeverReplayed) {
  const std::vector<Bytes> before = {ReadFile(Name(0)), ReadFile(Name(1))};
  DieWhileApplying(0);  // committed, nothing applied
  const Bytes journal = ReadFile(JournalName());
  ASSERT_GT(journal.size(), 200u);
  struct TCase {
    const char* what;
    std::function<void(Bytes&)> spoil;
    TJournalState expected;
    bool invalidated;
  };
  const TCase cases[] = {
      // The frames: the cut (a header alone), then the writes.
      {"a byte of a frame's content", [](Bytes& b) { b[64 + 32 + 32 + 5] ^= 1; }, TJournalState::jsUncommitted, true},
      {"a byte of the header", [](Bytes& b) { b[20] ^= 1; }, TJournalState::jsNone, false},
      {"cut inside the last frame", [](Bytes& b) { b.resize(b.size() - 40); }, TJournalState::jsUncommitted, true},
      {"cut to the header", [](Bytes& b) { b.resize(64); }, TJournalState::jsNone, false},
      {"another table's", [](Bytes&) {}, TJournalState::jsForeign, false},
      {"older than the files", [](Bytes&) {}, TJournalState::jsStale, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes spoilt = journal;
    c.spoil(spoilt);
    WriteFile(JournalName(), spoilt);
    Bytes dat = before[0];
    if (c.expected == TJournalState::jsStale) Dbbase::PutU32(dat.data(), 555);  // a later writer's counter
    WriteFile(Name(0), dat);
    WriteFile(Name(1), before[1]);
    TJournal j;
    TFileHandler files[2];
    Open(j, files);
    if (c.expected == TJournalState::jsForeign) j.SetIdentity(43);
    EXPECT_EQ(j.Recover(), c.expected);
    EXPECT_EQ(ReadFile(Name(0)), dat);
    EXPECT_EQ(ReadFile(Name(1)), before[1]);
    EXPECT_EQ(ReadFile(JournalName()) != spoilt, c.invalidated);
  }
}


// Commits after the first diff against what the one before applied (or
// what a capture read): the journal holds only the changed bytes.  A death
// while applying such a commit is still replayed exactly, also after a
// write the journal did not capture, and after a capture that read a block
// it had written past the file's end and then rewrote it there.
TEST_F(JournalTest, ACommitThatDiffsAgainstTheLastOneIsReplayedExactly) {
  const std::vector<Bytes> before = {ReadFile(Name(0)), ReadFile(Name(1))};
  enum TBetween { bNothing, bUncapturedWrite, bTailRewritten };
  for (const TBetween between : {bNothing, bUncapturedWrite, bTailRewritten}) {
    for (int k = 1; k <= 2; ++k) {  // the second commit writes the counter, then the page
      SCOPED_TRACE("case " + std::to_string(between) + ", killed after " + std::to_string(k));
      for (int i = 0; i < 2; ++i) WriteFile(Name(i), before[i]);
      std::filesystem::remove(JournalName());
      const std::int64_t tail = static_cast<std::int64_t>(before[0].size());
      // The three steps on plain copies give the expected files.
      const auto steps = [&](TFileHandler (&files)[2], TJournal* j, int die) {
        struct TDie : Dbbase::TFileChangeObserver {
          int fd = -1, k = 0, count = 0;
          void OnWrite(int f, std::int64_t, const void*, std::int64_t) override {
            if (f == fd && ++count == k) ::_exit(99);
          }
          void OnResize(int, std::int64_t) override {}
          void OnSync(int) override {}
        } dieAt;
        if (j) j->SetDirectTail(0, between == bTailRewritten);
        if (j) j->Begin();
        WriteAt(files[0], 0, {1, 1, 0, 0});
        WriteAt(files[0], 512, Bytes(512, 0x11));
        if (between == bTailRewritten) {
          WriteAt(files[0], tail, Bytes(512, 0x11));
          Bytes back(512);
          files[0].Seek(static_cast<std::int32_t>(tail), Dbbase::soFromBeginning);
          files[0].Read(back.data(), 512);
          WriteAt(files[0], tail, Bytes(512, 0x55));
        }
        if (j) j->Commit(false);
        if (between == bUncapturedWrite) WriteAt(files[0], 700, Bytes(20, 0x22));  // not captured
        if (j) j->Begin();
        Bytes page(512, 0x11);
        page[3] = 0x33;
        page[300] = 0x44;
        WriteAt(files[0], 0, {2, 2, 0, 0});
        WriteAt(files[0], 512, page);
        // Like what the read saw, unlike what the file holds.
        if (between == bTailRewritten) WriteAt(files[0], tail, page);
        if (j && die > 0) {
          dieAt.fd = files[0].Handle();
          dieAt.k = die;
          Dbbase::SetFileChangeObserver(&dieAt);
        }
        if (j) j->Commit(false);
        Dbbase::SetFileChangeObserver(nullptr);
      };
      Bytes expected;
      {
        std::filesystem::copy_file(Name(0), Name(0) + ".x");
        TFileHandler files[2];
        files[0].SetFileName(Name(0) + ".x");
        files[0].OpenFile();
        steps(files, nullptr, 0);
        files[0].CloseFile();
        expected = ReadFile(Name(0) + ".x");
        std::filesystem::remove(Name(0) + ".x");
      }
      const int rc = testsupport::RunInChild([&] {
        TJournal j;
        TFileHandler files[2];
        Open(j, files);
        steps(files, &j, k);
        return 0;
      });
      ASSERT_EQ(rc, 99);
      const Bytes journal = ReadFile(JournalName());
      if (between != bTailRewritten) {
        EXPECT_LT(journal.size(), 64u + 4 * 32 + 512u) << "the second commit's journal holds more than its changes";
      }
      TJournal j;
      TFileHandler files[2];
      Open(j, files);
      EXPECT_EQ(j.Recover(), TJournalState::jsApplying);
      EXPECT_EQ(ReadFile(Name(0)), expected);
      EXPECT_EQ(ReadFile(Name(1)), before[1]);
    }
  }
}

}  // namespace
