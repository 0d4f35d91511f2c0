// The redo journal over plain files: what a capture reads, what a commit
// leaves, and which journals a recovery replays, refuses or leaves alone.
#include <grp.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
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
#include "engine/base/errors.h"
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
  using TChange = std::function<void(TFileHandler (&)[2])>;
  static void SomeChanges(TFileHandler (&files)[2]) {
    WriteAt(files[0], 0, {9, 0, 0, 0});  // a new counter
    WriteAt(files[0], 2500, Bytes(1000, 0xAB));
    WriteAt(files[1], 4, Bytes(10, 0xCD));
    files[1].Seek(3500, Dbbase::soFromBeginning);
    files[1].Write(nullptr, 0);  // a cut
  }
  std::vector<Bytes> DieWhileApplying(int k, const TChange& change = SomeChanges,
                                      std::int64_t budget = Dbbase::DefaultJournalMemoryBudget) {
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
      j.SetMemoryBudget(budget);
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

// Larger than the most a frame may hold (and than the recovery accepts):
// written as several frames, spilled or in the commit, and replayed whole.
TEST_F(JournalTest, AWriteLargerThanAFrameIsCommittedAndReplayedWhole) {
  const std::vector<Bytes> before = {ReadFile(Name(0)), ReadFile(Name(1))};
  Bytes big((5 << 19) + 3);  // 2.5 MiB and a little
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
  const auto change = [&](TFileHandler (&files)[2]) {
    WriteAt(files[0], 0, {7, 0, 0, 0});  // the counter, applied first
    WriteAt(files[0], 1000, big);
  };
  for (const std::int64_t budget : {std::int64_t{0}, Dbbase::DefaultJournalMemoryBudget}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    for (int i = 0; i < 2; ++i) WriteFile(Name(i), before[i]);
    std::filesystem::remove(JournalName());
    const std::vector<Bytes> expected = DieWhileApplying(1, change, budget);
    ASSERT_EQ(expected[0].size(), 1000 + big.size());
    TJournal j;
    TFileHandler files[2];
    Open(j, files);
    EXPECT_EQ(j.Recover(), TJournalState::jsApplying);
    EXPECT_TRUE(ReadFile(Name(0)) == expected[0]) << "the large write was not replayed whole";
    EXPECT_EQ(ReadFile(Name(1)), before[1]);
  }
}

// Small writes inside extents already in the journal change their frames
// where they stand (the content's CRC updated from the bytes changed
// alone); a replay of the journal they leave gives exactly the files the
// changes make, and their frames all check.
TEST_F(JournalTest, WritesInsideSpilledFramesAreReplayedExactly) {
  const std::vector<Bytes> before = {ReadFile(Name(0)), ReadFile(Name(1))};
  const auto change = [](TFileHandler (&files)[2]) {
    std::mt19937 rng(11);
    WriteAt(files[0], 0, {5, 0, 0, 0});
    for (int page = 0; page < 4; ++page) WriteAt(files[0], 512 + 700 * page, Bytes(600, static_cast<std::uint8_t>(page)));
    for (int step = 0; step < 300; ++step) {
      const std::size_t at = 512 + rng() % 2800;
      Bytes b(1 + rng() % 40);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      WriteAt(files[0], static_cast<std::int64_t>(at), b);
    }
  };
  const std::vector<Bytes> expected = DieWhileApplying(1, change, 0);
  TJournal j;
  TFileHandler files[2];
  Open(j, files);
  EXPECT_EQ(j.Recover(), TJournalState::jsApplying);
  EXPECT_EQ(ReadFile(Name(0)), expected[0]);
  EXPECT_EQ(ReadFile(Name(1)), before[1]);
}

// A committed journal cut short after its commit frame was written (its
// header names the frame, the scan no longer reaches one that checks).
// While the files show that applying had begun, nothing can finish the
// commit: the journal is neither replayed nor dropped, and the recovery
// says so; a repair may drop it.  Had nothing been applied yet, the files
// are as before the commit and the journal goes as an uncommitted one.
TEST_F(JournalTest, ACommittedJournalCutShortIsKeptAndRefusedOnceApplyingHadBegun) {
  const std::vector<Bytes> before = {ReadFile(Name(0)), ReadFile(Name(1))};
  struct TCase {
    const char* what;
    int k;         // the member writes the writer made before it died
    bool frames;   // the cut keeps the frames (before the commit frame), else only the header
    TJournalState expected;
  };
  const TCase cases[] = {
      {"commit frame cut, applying begun", 2, true, TJournalState::jsCutShort},
      {"every frame cut, applying begun", 2, false, TJournalState::jsCutShort},
      {"commit frame cut, nothing applied", 0, true, TJournalState::jsUncommitted},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 2; ++i) WriteFile(Name(i), before[i]);
    std::filesystem::remove(JournalName());
    DieWhileApplying(c.k);
    Bytes journal = ReadFile(JournalName());
    const auto commitAt = static_cast<std::size_t>(Dbbase::GetU64(journal.data() + 36));
    ASSERT_GT(commitAt, 64u);
    journal.resize(c.frames ? commitAt : 64);
    WriteFile(JournalName(), journal);
    const std::vector<Bytes> left = {ReadFile(Name(0)), ReadFile(Name(1))};
    TJournal j;
    TFileHandler files[2];
    Open(j, files);
    EXPECT_TRUE(j.MayBeHot());
    EXPECT_EQ(j.Inspect(), c.expected);
    if (c.expected == TJournalState::jsCutShort) {
      try {
        j.Recover();
        ADD_FAILURE() << "a journal cut short was recovered";
      } catch (const Dbbase::EEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), Dbbase::VE_JOURNALCUT);
      }
      EXPECT_EQ(ReadFile(JournalName()), journal) << "the journal was touched";
      EXPECT_EQ(ReadFile(Name(0)), left[0]);
      EXPECT_EQ(ReadFile(Name(1)), left[1]);
      // A repair sets it aside, and it blocks nothing after.
      EXPECT_EQ(j.Recover(true), TJournalState::jsCutShort);
      EXPECT_FALSE(j.MayBeHot());
      EXPECT_EQ(ReadFile(Name(0)), left[0]);
    } else {
      EXPECT_EQ(j.Recover(), c.expected);
      EXPECT_FALSE(j.MayBeHot());
      EXPECT_EQ(ReadFile(Name(0)), before[0]);
      EXPECT_EQ(ReadFile(Name(1)), before[1]);
    }
  }
}

// 10^5 scattered changes under a 1 MiB budget: the memory the capture
// holds stays near the budget (each extent's bookkeeping counts against it,
// and spilled extents are merged when it grows), and the commit applies
// every change.
TEST_F(JournalTest, ScatteredChangesStayNearTheMemoryBudget) {
  constexpr int kChanges = 100000;
  constexpr std::int64_t kBudget = 1 << 20;
  const Bytes before = ReadFile(Name(0));
  TJournal j;
  TFileHandler files[2];
  Open(j, files);
  j.SetMemoryBudget(kBudget);
  const auto heap = [] { return static_cast<std::int64_t>(mallinfo2().uordblks); };
  const auto at = [](int i) { return 5000 + 200 * static_cast<std::int64_t>((i * 7919) % kChanges); };
  const auto change = [](int i) { return Bytes(100, static_cast<std::uint8_t>(1 + i % 251)); };
  const std::int64_t heapBefore = heap();
  j.Begin();
  for (int i = 0; i < kChanges; ++i) WriteAt(files[0], at(i), change(i));
  const std::int64_t grown = heap() - heapBefore;
  EXPECT_LE(j.MemoryInUse() + j.Bookkeeping(), kBudget);
#if !defined(__SANITIZE_ADDRESS__)
  // The budget, the journal's read window (1 MiB) and a CRC per frame.
  EXPECT_LT(grown, 4 << 20) << "the capture's memory grew with the number of changes";
#endif
  std::error_code ec;
  std::printf("[          ] %d scattered changes, budget %lld: the heap grew by %lld bytes, %lld frames, "
              "a journal of %lld bytes\n", kChanges, static_cast<long long>(kBudget), static_cast<long long>(grown),
              static_cast<long long>(j.FramesWritten()),
              static_cast<long long>(std::filesystem::file_size(JournalName(), ec)));
  for (const int i : {0, 1, 4242, kChanges - 1}) {
    Bytes back(100);
    files[0].Seek(static_cast<std::int32_t>(at(i)), Dbbase::soFromBeginning);
    files[0].Read(back.data(), 100);
    EXPECT_EQ(back, change(i)) << "change " << i << " read back";
  }
  j.Commit(false);
  const Bytes after = ReadFile(Name(0));
  ASSERT_EQ(after.size(), static_cast<std::size_t>(5000 + 200 * (kChanges - 1) + 100));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "bytes outside the changes moved";
  for (int i = 0; i < kChanges; ++i) {
    const auto o = static_cast<std::size_t>(at(i));
    if (!std::equal(after.begin() + static_cast<std::ptrdiff_t>(o), after.begin() + static_cast<std::ptrdiff_t>(o + 100),
                    change(i).begin())) {
      ADD_FAILURE() << "change " << i << " not applied";
      break;
    }
  }
}

// After a commit, a change the journal does not capture (whole-table
// maintenance, which may set the change counters back) first puts the
// journal's invalidation on the disk, once: an old journal must not come
// back after a power cut to files whose counters repeat what it recorded.
TEST_F(JournalTest, AChangeOutsideTheCaptureSyncsTheInvalidationFirst) {
  TJournal j;
  TFileHandler files[2];
  Open(j, files);
  j.SetMemoryBudget(0);
  j.Begin();
  WriteAt(files[0], 100, Bytes(300, 1));
  j.Commit(false);
  struct TRecord : Dbbase::TFileChangeObserver {
    std::vector<std::string> events;
    int member = -1;
    void OnWrite(int fd, std::int64_t, const void*, std::int64_t) override {
      events.push_back(fd == member ? "member write" : "other write");
    }
    void OnResize(int, std::int64_t) override {}
    void OnSync(int fd) override { events.push_back(fd == member ? "member sync" : "journal sync"); }
  } record;
  record.member = files[0].Handle();
  Dbbase::SetFileChangeObserver(&record);
  WriteAt(files[0], 0, {1, 0, 0, 0});  // not captured
  WriteAt(files[0], 8, {2});
  Dbbase::SetFileChangeObserver(nullptr);
  EXPECT_EQ(record.events, (std::vector<std::string>{"journal sync", "member write", "member write"}));
}

// The journal takes the data file's access rights, whatever the umask of
// the program that creates it: a table shared by a group stays writable by
// every member of it.  Running as root, the owner and group follow too.
TEST_F(JournalTest, TheJournalTakesTheDataFilesAccessRights) {
  const mode_t umaskWas = ::umask(077);
  struct TRestore {
    mode_t was;
    ~TRestore() { ::umask(was); }
  } restore{umaskWas};
  const bool root = ::geteuid() == 0;
  for (const mode_t mode : {mode_t{0664}, mode_t{0640}}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    std::filesystem::remove(JournalName());
    ASSERT_EQ(::chmod(Name(0).c_str(), mode), 0);
    if (root) {
      ASSERT_EQ(::chown(Name(0).c_str(), 2001, 2002), 0);
    }
    TJournal j;
    TFileHandler files[2];
    Open(j, files);
    j.SetMemoryBudget(0);
    j.Begin();
    WriteAt(files[1], 10, Bytes(50, 3));
    j.Commit(false);
    struct stat st;
    ASSERT_EQ(::stat(JournalName().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    if (root) {
      EXPECT_EQ(st.st_uid, 2001u);
      EXPECT_EQ(st.st_gid, 2002u);
    }
  }
}

// Two users of one group share a table in a group directory: the journal
// the first one's update made (under a umask that keeps the group from
// writing) lets the second one update too.
TEST_F(JournalTest, ASecondUserOfTheGroupUpdatesAfterTheFirstMadeTheJournal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  ASSERT_EQ(::chown(dir_.c_str(), 0, 2001), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 02775), 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::chown(Name(i).c_str(), 2001, 2001), 0);
    ASSERT_EQ(::chmod(Name(i).c_str(), 0664), 0);
  }
  const auto updateAs = [&](uid_t uid, gid_t gid, std::uint8_t fill) {
    return testsupport::RunInChild([&] {
      const gid_t groups[] = {2001};
      if (::setgroups(1, groups) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 90;
      ::umask(022);
      TJournal j;
      TFileHandler files[2];
      Open(j, files);
      j.SetMemoryBudget(0);
      j.Begin();
      WriteAt(files[0], 200, Bytes(100, fill));
      j.Commit(false);
      return 0;
    });
  };
  ASSERT_EQ(updateAs(2001, 2001, 0x41), 0);
  EXPECT_EQ(updateAs(2002, 2002, 0x42), 0) << "the second user could not update";
  const Bytes after = ReadFile(Name(0));
  EXPECT_EQ(after[250], 0x42);
}

// A committed journal whose writer died while applying, and a user who may
// write the files but not the journal (one an older version made with its
// creator's umask): the replay could never end by invalidating it, so it
// is refused before any file changes.
TEST_F(JournalTest, AReplayThatCouldNotInvalidateTheJournalChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  DieWhileApplying(1);
  const std::vector<Bytes> left = {ReadFile(Name(0)), ReadFile(Name(1))};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(::chown(Name(i).c_str(), 2001, 2001), 0);
  ASSERT_EQ(::chmod(JournalName().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const int rc = testsupport::RunInChild([&] {
    if (::setgid(2001) != 0 || ::setuid(2001) != 0) return 90;
    TJournal j;
    TFileHandler files[2];
    Open(j, files);
    try {
      j.Recover();
    } catch (const Dbbase::EEngineError& e) {
      return e.ErrorCode() == Dbbase::VE_OSEACCES ? 1 : 2;
    }
    return 0;
  });
  EXPECT_EQ(rc, 1) << "not refused as access denied";
  EXPECT_EQ(ReadFile(Name(0)), left[0]) << "the files changed";
  EXPECT_EQ(ReadFile(Name(1)), left[1]);
}

// Files the program may write in a directory it may not: the journal cannot
// be made there, and the refusal says that the directory must be writable.
TEST_F(JournalTest, AReadOnlyDirectoryRefusesTheUpdateSayingWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (int i = 0; i < 2; ++i) ASSERT_EQ(::chown(Name(i).c_str(), 2001, 2001), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  const int rc = testsupport::RunInChild([&] {
    if (::setgid(2001) != 0 || ::setuid(2001) != 0) return 90;
    TJournal j;
    TFileHandler files[2];
    Open(j, files);
    j.SetMemoryBudget(0);
    j.Begin();
    try {
      WriteAt(files[0], 200, Bytes(100, 1));
      j.Commit(false);
    } catch (const Dbbase::EEngineError& e) {
      return e.ErrorCode() == Dbbase::VE_JOURNALDIR ? 1 : 2;
    }
    return 0;
  });
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(rc, 1) << "not refused with the journal's directory error";
  EXPECT_EQ(Dbbase::GetErrorString(Dbbase::VE_JOURNALDIR).find("directory must be writable") != std::string::npos,
            true);
}

}  // namespace
