// Another program's view of a writer that died while applying its commit.
//
// Program A has the table open (shared, standing on a record in index
// order) when program B, a forked child, commits a transaction that moves
// secondary keys and appends, and is killed after its k-th write to the
// table's files: the journal is synced and names the commit, the files are
// half applied.  Whatever A does next must see the whole commit (it, or
// whoever replays first, finishes it from the journal) and never the half
// applied files: its walk, its counts and its next update must agree with
// a fresh open, and the table must verify sound afterwards.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "engine/base/endian.h"
#include "engine/base/filechanges.h"
#include "engine/blob/blobbuffer.h"
#include "tests/datafile/datafile_fixture.h"

namespace dftest {
namespace {

enum : std::uint16_t { fID = 1, fName = 2, fNote = 3 };

constexpr std::int32_t Records = 600;
constexpr std::int32_t Moved = 200;     // names B changes (their keys move)
constexpr std::int32_t Appended = 100;  // records B appends

// Kills this process after the k-th write or cut of a table file made
// after the journal's sync (the commit frame is on disk by then).
struct TKillWhileApplying : TFileChangeObserver {
  int k = 0, count = 0;
  bool journalSynced = false;
  static bool IsJournal(int fd) {
    char link[512];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    return n > 4 && std::string(link, static_cast<std::size_t>(n)).ends_with(".jnl");
  }
  void OnWrite(int fd, std::int64_t, const void*, std::int64_t) override {
    if (journalSynced && !IsJournal(fd) && ++count == k) ::kill(::getpid(), SIGKILL);
  }
  void OnResize(int fd, std::int64_t) override { OnWrite(fd, 0, nullptr, 0); }
  void OnSync(int fd) override {
    if (IsJournal(fd)) journalSynced = true;
  }
};

std::string NameOf(std::int32_t id) {
  char name[16];
  std::snprintf(name, sizeof name, "n%05d", (id * 7919) % 100000);
  return name;
}

class DeadWriterTest : public DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    TTableShape shape;
    shape.fields = {Field("ID", dtInteger), Field("Name", dtString, 20), Field("Note", dtBlob)};
    shape.fields[2].SubType = stMemo;
    shape.keys = {Key("", {fID}, true), Key("ByName", {fName})};
    Create("t", shape);
    auto t = Shared();
    t->StartTransaction();
    for (std::int32_t id = 1; id <= Records; ++id) Append(*t, id, NameOf(id));
    t->CommitTransaction();
  }

  std::unique_ptr<TDataFile> Shared(bool readOnly = false, bool strict = true) {
    auto t = Table("t", false);
    t->SetReadOnly(readOnly);
    t->SetStrictChangeDetection(strict);
    t->Open();
    return t;
  }

  void Append(TDataFile& t, std::int32_t id, const std::string& name) {
    std::vector<std::uint8_t> buffer(t.GetLogicalRecordSize());
    t.InitRecord(buffer.data());
    std::uint8_t v[4];
    PutI32(v, id);
    t.PutField(false, fID, buffer.data(), v);
    SetName(t, buffer, name);
    const std::string note(300 + id % 700, static_cast<char>('a' + id % 26));
    ASSERT_EQ(t.OpenBlob(false, fNote, buffer.data(), Dbblob::bmWrite), VE_NONE);
    ASSERT_EQ(t.PutBlob(false, fNote, buffer.data(), 0, note.data(), static_cast<std::int32_t>(note.size())),
              VE_NONE);
    t.AppendRecord(buffer.data());
    t.FreeBlobs();
  }

  static void SetName(TDataFile& t, std::vector<std::uint8_t>& buffer, const std::string& name) {
    std::vector<char> v(name.begin(), name.end());
    v.push_back(0);
    t.PutField(false, fName, buffer.data(), v.data());
  }

  static std::int32_t ID(TDataFile& t, const std::uint8_t* buffer) {
    std::uint8_t v[4] = {};
    bool isNull = false;
    t.GetField(false, fID, buffer, v, isNull);
    return GetI32(v);
  }

  static std::string Name(TDataFile& t, const std::uint8_t* buffer) {
    char v[32] = {};
    bool isNull = false;
    t.GetField(false, fName, buffer, v, isNull);
    return v;
  }

  // B: one transaction that renames every third record (moving its key in
  // ByName) and appends, killed after its k-th applying write.  Returns
  // the child's exit code (-1: killed).
  int RunDyingWriter(int k) {
    return testsupport::RunInChild([&] {
      auto b = Shared();
      b->SetKeyIndex(0);
      std::vector<std::uint8_t> buffer(b->GetLogicalRecordSize());
      b->StartTransaction();
      b->SetToBegin();
      for (std::int32_t n = 0; n < Moved && b->GetNextRecord(buffer.data()) == VE_NONE;) {
        const std::int32_t id = ID(*b, buffer.data());
        if (id % 3 != 0) continue;
        SetName(*b, buffer, "m" + NameOf(id));
        b->ModifyRecord(buffer.data(), false, false);
        ++n;
      }
      for (std::int32_t id = Records + 1; id <= Records + Appended; ++id) Append(*b, id, NameOf(id));
      TKillWhileApplying kill;
      kill.k = k;
      SetFileChangeObserver(&kill);
      b->CommitTransaction();
      SetFileChangeObserver(nullptr);
      return 0;
    });
  }

  // Walks t in ByName order: the number of records, after checking that
  // the names rise and no record comes twice.
  static std::int32_t WalkByName(TDataFile& t) {
    t.SetKeyName("ByName");
    std::vector<std::uint8_t> buffer(t.GetLogicalRecordSize());
    std::set<std::int32_t> seen;
    std::string last;
    t.SetToBegin();
    while (t.GetNextRecord(buffer.data()) == VE_NONE) {
      const std::string name = Name(t, buffer.data());
      EXPECT_LE(last, name) << "ByName out of order";
      EXPECT_TRUE(seen.insert(ID(t, buffer.data())).second) << "record " << ID(t, buffer.data()) << " twice";
      last = name;
    }
    return static_cast<std::int32_t>(seen.size());
  }

  // A's view after B died: the whole commit, and an append that keeps the
  // table sound.
  void ExpectWholeCommitAndSoundAppend(TDataFile& a) {
    const std::int32_t want = Records + Appended;
    EXPECT_EQ(WalkByName(a), want);
    EXPECT_EQ(a.GetRecordCount(), want);
    Append(a, 99999, "zzz");
    a.Close();
    auto fresh = Table("t");
    fresh->Open();
    EXPECT_EQ(WalkByName(*fresh), want + 1);
    const TVerifyReport report = fresh->VerifyDataFile();
    for (const std::string& f : report.Findings) ADD_FAILURE() << f;
  }

  // A stands on a record in ByName order, as the program does.
  static void StandInTheMiddle(TDataFile& a) {
    a.SetKeyName("ByName");
    std::vector<std::uint8_t> buffer(a.GetLogicalRecordSize());
    a.SetToBegin();
    for (int i = 0; i < Records / 2; ++i) ASSERT_EQ(a.GetNextRecord(buffer.data()), VE_NONE);
  }

  // A fresh table; A opens it and stands in the middle; B dies after its
  // k-th applying write.  A, or null when B ran through.
  std::unique_ptr<TDataFile> OpenWhileAWriterDies(int k, bool readOnly, bool strict = true) {
    TearDown();
    SetUp();
    auto a = Shared(readOnly, strict);
    StandInTheMiddle(*a);
    if (RunDyingWriter(k) != -1) {
      ADD_FAILURE() << "the writer ran through its commit";
      return nullptr;
    }
    return a;
  }
};

TEST_F(DeadWriterTest, AProgramThatHasTheTableOpenSeesTheWholeCommitOfAWriterKilledWhileApplying) {
  for (const bool strict : {true, false}) {
    for (const int k : {1, 3, 20, 80}) {
      SCOPED_TRACE("k = " + std::to_string(k) + (strict ? ", strict" : ", lazy"));
      auto a = OpenWhileAWriterDies(k, false, strict);
      ASSERT_TRUE(a);
      // Without strict detection a move reads the cache until it misses;
      // the program refreshes before it reads the table again.
      if (!strict) a->Refresh();
      ExpectWholeCommitAndSoundAppend(*a);
    }
  }
}

// A read-only handle has no journal of its own; it still must not read the
// half-applied files, neither when it is the first to look nor after
// another program has finished the commit.
TEST_F(DeadWriterTest, AReadOnlyHandleNeverReadsAHalfAppliedCommit) {
  for (const bool otherReplaysFirst : {false, true}) {
    SCOPED_TRACE(otherReplaysFirst ? "another program replays first" : "the read-only handle looks first");
    auto reader = OpenWhileAWriterDies(20, true);
    ASSERT_TRUE(reader);
    if (otherReplaysFirst) {
      auto other = Shared();
      other->Refresh();
    }
    const std::int32_t want = Records + Appended;
    EXPECT_EQ(WalkByName(*reader), want);
    EXPECT_EQ(reader->GetRecordCount(), want);
    reader->SetKeyIndex(0);
    std::vector<std::uint8_t> buffer(reader->GetLogicalRecordSize());
    std::int32_t count = 0;
    reader->SetToBegin();
    while (reader->GetNextRecord(buffer.data()) == VE_NONE) ++count;
    EXPECT_EQ(count, want);
  }
}

// A journal whose commit was cut short after applying began cannot finish
// the half-applied files: a program that has the table open refuses to
// read further (8966), as an open does, and leaves the journal as it is.
TEST_F(DeadWriterTest, AProgramThatHasTheTableOpenRefusesACommitCutShort) {
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only handle" : "handle that may write");
    auto a = OpenWhileAWriterDies(20, readOnly);
    ASSERT_TRUE(a);
    std::vector<std::uint8_t> journal = ReadBytes("t.jnl");
    ASSERT_GE(journal.size(), 64u);
    journal.resize(static_cast<std::size_t>(GetU64(journal.data() + 36)));  // the commit frame's offset
    WriteBytes("t.jnl", journal);
    EXPECT_EQ(ErrorOf([&] { WalkByName(*a); }), VE_JOURNALCUT);
    EXPECT_EQ(ReadBytes("t.jnl"), journal);
  }
}

// A reader the system keeps from writing cannot finish the commit: it
// refuses to read (access denied) until a program that may write has
// opened the table, and then reads the whole commit.
TEST_F(DeadWriterTest, AReaderThatMayNotWriteRefusesAHalfAppliedCommitUntilAWriterFinishesIt) {
  const bool root = ::geteuid() == 0;
  ::chmod(dir_.c_str(), 0755);
  for (const char* ext : {".dat", ".idx", ".blb"}) ::chmod(Path(std::string("t") + ext).c_str(), 0644);
  int toReader[2], fromReader[2];
  ASSERT_EQ(::pipe(toReader), 0);
  ASSERT_EQ(::pipe(fromReader), 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    // Exit code: 0 as expected, 77 could not drop privileges, others the
    // first failed check.
    int rc = 0;
    try {
      if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
      auto t = Shared();
      if (!t->OSReadOnly()) ::_exit(1);
      StandInTheMiddle(*t);
      char go = 0;
      if (::write(fromReader[1], "r", 1) != 1 || ::read(toReader[0], &go, 1) != 1) ::_exit(2);
      // B died while applying.
      const auto err = ErrorOf([&] { WalkByName(*t); });
      if (err != VE_OSEACCES) rc = 3;
      if (rc == 0 && (::write(fromReader[1], "r", 1) != 1 || ::read(toReader[0], &go, 1) != 1)) rc = 4;
      // A writer has opened the table since.
      if (rc == 0 && WalkByName(*t) != Records + Appended) rc = 5;
      if (rc == 0 && t->GetRecordCount() != Records + Appended) rc = 6;
    } catch (...) {
      rc = 97;
    }
    ::_exit(rc);
  }
  ::close(toReader[0]);
  ::close(fromReader[1]);
  char ready = 0;
  // No word from the reader: it failed before its first check.
  if (::read(fromReader[0], &ready, 1) == 1) {
    EXPECT_EQ(RunDyingWriter(20), -1);
    EXPECT_EQ(::write(toReader[1], "g", 1), 1);
    if (::read(fromReader[0], &ready, 1) == 1) {
      Shared()->Close();  // a program that may write finishes the commit
      EXPECT_EQ(::write(toReader[1], "g", 1), 1);
    }
  }
  ::close(toReader[1]);
  ::close(fromReader[0]);
  int status = 0;
  ::waitpid(reader, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "running as root and unable to drop privileges";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace dftest
