// The stress checker must notice what it is there to notice.  A single
// worker runs in this process on a fresh table; the table and its log then
// pass the check, and each case below damages the log or the files in one
// way and expects the check to name it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/session.h"
#include "engine/blob/blobfile.h"
#include "engine/datafile/datafile.h"
#include "tests/stress/stress_checker.h"
#include "tests/stress/stress_table.h"
#include "tests/stress/stress_worker.h"
#include "tests/support/scratch.h"

namespace stress {
namespace {

using Dbdata::TDataFile;

// A missing file gives an empty vector, because getline fails at once. Line ends are dropped;
// WriteLines puts one "\n" after each line, so a read and write keeps the log in the same line
// form.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::trunc);
  for (const std::string& line : lines) out << line << "\n";
}

// Opening with in and out does not truncate, so only the four bytes at offset change. The bytes
// use PutI32's order, which ReadI32 decodes with the matching GetI32.
void PatchI32(const std::string& path, std::int64_t offset, std::int32_t value) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::uint8_t bytes[4];
  Dbbase::PutI32(bytes, value);
  f.seekp(offset);
  f.write(reinterpret_cast<const char*>(bytes), 4);
}

std::int32_t ReadI32(const std::string& path, std::int64_t offset) {
  std::ifstream f(path, std::ios::binary);
  // Bytes past the end of the file stay zero.
  std::uint8_t bytes[4] = {};
  f.seekg(offset);
  f.read(reinterpret_cast<char*>(bytes), 4);
  return Dbbase::GetI32(bytes);
}

// A substring match, so each case's expected text need only be a fragment of the checker's
// message.
bool Mentions(const TCheckResult& r, const std::string& text) {
  for (const std::string& p : r.problems)
    if (p.find(text) != std::string::npos) return true;
  return false;
}

// Lists every problem, one per indented line, for a failing expectation's message.
std::string Problems(const TCheckResult& r) {
  std::string all;
  for (const std::string& p : r.problems) all += "  " + p + "\n";
  return all;
}

// The table is built once in master_, and SetUp copies it into a new dir_ for each test, so damage
// done by one test never reaches another.
class CheckerTest : public ::testing::Test {
 protected:
  // One worker's table and log, with two deletions done here so that the
  // free-record chain is not empty; built once and copied for each case.
  static void SetUpTestSuite() {
    // The engine is initialised once per process.
    if (!Dbbase::VellumInitialized()) Dbbase::InitializeVellum();
    master_ = testsupport::MakeScratchDir("vellum-stress-checker");
    CreateFAQTable(master_);
    TWorkerOptions o;
    o.dir = master_;
    o.seed = 7;
    o.rounds = 300;
    // A fatal failure here returns from SetUpTestSuite, so the deletions below are skipped.
    ASSERT_EQ(RunWorker(o), 0);

    TDataFile t;
    t.SetFileName(TablePath(master_));
    t.SetExclusive(true);
    t.Open();
    std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
    std::ofstream log(LogPath(master_, 0), std::ios::app);
    // Each pass reads from the beginning again; after the first deletion, the first live record is
    // a different one, so two distinct slots are deleted.
    for (int i = 0; i < 2; ++i) {
      t.SetToBegin();
      ASSERT_EQ(t.GetNextRecord(b.data()), 0);
      TIdentity id;
      int version = 0;
      ASSERT_TRUE(ParseSubject(GetString(t, fSubject, b.data()), id, version));
      // Slot numbers are kept for FreeChainDamageIsFound, which patches these deleted slots.
      deletedSlots_.push_back(t.GetPhysicalRecordNumber());
      t.DeleteRecord(false);
      TLogEntry e;
      e.op = 'D';
      e.id = id;
      // The deleted version is one past the Subject's version, the same rule the component worker
      // uses for its 'D' entries.
      e.version = version + 1;
      // The log is opened for append, so these deletions follow the worker's own entries.
      log << FormatLogEntry(e) << "\n";
    }
    t.Close();
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing.
    std::filesystem::remove_all(master_, ec);
  }

  void SetUp() override {
    dir_ = testsupport::MakeScratchDir("vellum-stress-check-case");
    Fresh();
  }
  // The undamaged table and log again in dir_.
  void Fresh() {
    // Every file of the master copy overwrites its counterpart, so calling Fresh inside a test's
    // loop undoes the previous case's damage.
    for (const auto& f : std::filesystem::directory_iterator(master_))
      std::filesystem::copy_file(f.path(), dir_ + "/" + f.path().filename().string(),
                                 std::filesystem::copy_options::overwrite_existing);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Committed entries of the log by identity, in log order.
  std::map<TIdentity, std::vector<std::size_t>> Committed(const std::vector<std::string>& lines) const {
    std::map<TIdentity, std::vector<std::size_t>> m;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      TLogEntry e;
      // Lines that do not parse, and uncommitted entries, are skipped; indices are stored in
      // ascending order.
      if (ParseLogEntry(lines[i], e) && e.committed) m[e.id].push_back(i);
    }
    return m;
  }

  // The line index of the last committed entry of the first identity for
  // which want(its entries) holds.
  std::size_t FindLast(const std::vector<std::string>& lines,
                       const std::function<bool(const std::vector<TLogEntry>&)>& want) const {
    // The map is ordered by TIdentity, so the first identity that matches is the lowest in that
    // order.
    for (auto& [id, at] : Committed(lines)) {
      std::vector<TLogEntry> entries;
      for (std::size_t i : at) {
        TLogEntry e;
        ParseLogEntry(lines[i], e);
        entries.push_back(e);
      }
      // at.back() is the line of the identity's last committed entry.
      if (want(entries)) return at.back();
    }
    ADD_FAILURE() << "no identity of the kind the case needs";
    return 0;
  }

  // The table path with an extension such as ".dat" or ".blb" appended.
  std::string TableFile(const char* extension) const { return TablePath(dir_) + extension; }

  static std::string master_;
  static std::vector<std::int32_t> deletedSlots_;
  std::string dir_;
};

std::string CheckerTest::master_;
std::vector<std::int32_t> CheckerTest::deletedSlots_;

TEST_F(CheckerTest, AnUndamagedRunPasses) {
  const TCheckResult r = CheckTable(dir_, 1);
  EXPECT_TRUE(r.ok()) << Problems(r);
  // Setup deleted two records, so the checker must report at least two deleted slots.
  EXPECT_GT(r.liveRecords, 10);
  EXPECT_GE(r.deletedSlots, 2);
}

// Log damage: each case edits the lines of worker 0's log.
struct TLogCase {
  const char* name;
  // Chooses which identity FindLast selects; damage gets the log lines and that identity's last
  // committed line.
  std::function<bool(const std::vector<TLogEntry>&)> identity;  // which identity to damage
  std::function<void(std::vector<std::string>&, std::size_t)> damage;
  const char* expected;  // part of the problem the check reports
};

// AliveModified: at least two committed entries, the last a modification, so the record is still
// in the table. AliveAppended: a single committed append, so the record was never changed.
bool AliveModified(const std::vector<TLogEntry>& e) { return e.size() >= 2 && e.back().op == 'M'; }
bool AliveAppended(const std::vector<TLogEntry>& e) { return e.size() == 1 && e.back().op == 'A'; }

// In order: the last modification is removed, so the log lags the table; the only append is
// removed, so the record looks unlogged; the last modification is repeated; a version two ahead is
// added; a version one ahead that the table never got is added; one bit of a hash is flipped; a
// deletion as version 2 is added; a copy under an unused sequence number is added; an unparsable
// line is added.
TEST_F(CheckerTest, LogDamageIsFound) {
  const TLogCase cases[] = {
      {"a committed modification missing from the log", AliveModified,
       [](std::vector<std::string>& l, std::size_t i) { l.erase(l.begin() + static_cast<std::ptrdiff_t>(i)); },
       "its last committed change is"},
      {"a record no log created", AliveAppended,
       [](std::vector<std::string>& l, std::size_t i) { l.erase(l.begin() + static_cast<std::ptrdiff_t>(i)); },
       "a phantom"},
      {"one version committed twice", AliveModified,
       [](std::vector<std::string>& l, std::size_t i) { l.push_back(l[i]); }, "a lost update"},
      {"a version skipped", AliveModified,
       [](std::vector<std::string>& l, std::size_t i) {
         TLogEntry e;
         ParseLogEntry(l[i], e);
         e.version += 2;
         l.push_back(FormatLogEntry(e));
       },
       "follows"},
      {"a committed change the table lacks", AliveModified,
       [](std::vector<std::string>& l, std::size_t i) {
         TLogEntry e;
         ParseLogEntry(l[i], e);
         e.version += 1;
         l.push_back(FormatLogEntry(e));
       },
       "its last committed change is"},
      {"a different content hash", AliveModified,
       [](std::vector<std::string>& l, std::size_t i) {
         TLogEntry e;
         ParseLogEntry(l[i], e);
         e.hash ^= 1;
         l[i] = FormatLogEntry(e);
       },
       "has content hash"},
      {"a deletion the table did not see", AliveAppended,
       [](std::vector<std::string>& l, std::size_t i) {
         TLogEntry e;
         ParseLogEntry(l[i], e);
         e.op = 'D';
         e.version = 2;
         e.hash = 0;
         l.push_back(FormatLogEntry(e));
       },
       "was deleted"},
      {"an append of an identity never written", AliveAppended,
       [](std::vector<std::string>& l, std::size_t i) {
         TLogEntry e;
         ParseLogEntry(l[i], e);
         e.id.sequence += 100000;
         l.push_back(FormatLogEntry(e));
       },
       "but not in the table"},
      {"a line that is no log entry", AliveAppended,
       [](std::vector<std::string>& l, std::size_t) { l.push_back("C X garbage"); }, "unreadable log"},
  };
  for (const TLogCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::vector<std::string> lines = ReadLines(LogPath(dir_, 0));
    // FindLast looks at the undamaged lines, and the damage is applied at the index it returns.
    c.damage(lines, FindLast(lines, c.identity));
    WriteLines(LogPath(dir_, 0), lines);
    const TCheckResult r = CheckTable(dir_, 1);
    EXPECT_TRUE(Mentions(r, c.expected)) << Problems(r);
    // Every case except the unreadable line must count worker 0 as an offender exactly once; the
    // unreadable line must not.
    EXPECT_EQ(r.offenders.count(0), c.expected == std::string("unreadable log") ? 0u : 1u);
  }
}

// File damage: a few bytes of the data or BLOB file.
TEST_F(CheckerTest, FreeChainDamageIsFound) {
  const std::string dat = TableFile(".dat");
  // Only the low 16 bits of each header value are used.
  const std::int32_t recordSize = ReadI32(dat, Dbdata::dh::PhysicalRecordSize) & 0xFFFF;
  const std::int32_t fieldCount = ReadI32(dat, Dbdata::dh::FieldCount) & 0xFFFF;
  // Byte offset of physical slot n, counted from 1: the data header, then fieldCount field
  // definitions, then slots. For example, slot 3 lies two record sizes past the end of the
  // definitions. The sum is 64-bit.
  auto slot = [&](std::int32_t n) {
    return Dbdata::DataHeaderSize + std::int64_t{fieldCount} * Dbbase::FieldDefinitionSize +
           std::int64_t{n - 1} * recordSize;
  };
  struct TCase {
    const char* name;
    std::function<void()> damage;
    const char* expected;
  } cases[] = {
      {"a deleted slot naming itself",
       [&] { PatchI32(dat, slot(deletedSlots_[1]) + Dbdata::RecordLinkOffset, deletedSlots_[1]); },
       "in a circle"},
      {"the chain's head skipping a deleted slot",
       [&] {
         const std::int32_t head = ReadI32(dat, Dbdata::dh::NextFreeRecord);
         // The chain head is set to whichever of the two deleted slots it does not already name,
         // so one deleted slot is expected to drop off the chain.
         PatchI32(dat, Dbdata::dh::NextFreeRecord, head == deletedSlots_[0] ? deletedSlots_[1] : deletedSlots_[0]);
       },
       "not on the free-record chain"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.damage();
    const TCheckResult r = CheckTable(dir_, 1);
    EXPECT_TRUE(Mentions(r, c.expected)) << Problems(r);
  }
}

TEST_F(CheckerTest, BlobDamageIsFound) {
  const std::string blb = TableFile(".blb");
  // The first block of the Note of the first record in primary order.
  std::int32_t first = 0;
  {
    TDataFile t;
    t.SetFileName(TablePath(dir_));
    t.SetExclusive(true);
    t.Open();
    std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
    t.SetToBegin();
    ASSERT_EQ(t.GetNextRecord(b.data()), 0);
    std::uint8_t stored[8] = {};
    bool isNull = false;
    // The Note's stored bytes are read raw; their first four bytes are decoded below as the
    // position of the value's first block.
    t.GetField(false, fNote, b.data(), stored, isNull);
    first = Dbbase::GetI32(stored);
    t.Close();
  }
  // The first record must have a Note held in blocks; otherwise the patches below would land at
  // the start of the file.
  ASSERT_GT(first, 0);
  const std::int32_t fileSize = ReadI32(blb, 13);
  struct TCase {
    const char* name;
    std::function<void()> damage;
    const char* expected;
  } cases[] = {
      {"a block owned by another slot", [&] { PatchI32(blb, first + 10, 999999); }, "belongs to slot"},
      {"a first block's length", [&] { PatchI32(blb, first + 14, 5); }, "the blocks hold"},
      {"a block neither in a chain nor free",
       [&] {
         // The file grows by 512 bytes, and the size stored at offset 13 is raised to match, so
         // the new bytes are in no chain and not on the free list.
         std::filesystem::resize_file(blb, static_cast<std::uintmax_t>(fileSize) + 512);
         PatchI32(blb, 13, fileSize + 512);
       },
       "free"},
      {"the free list naming a used block", [&] { PatchI32(blb, 9, first); }, "which a BLOB value uses"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.damage();
    const TCheckResult r = CheckTable(dir_, 1);
    EXPECT_TRUE(Mentions(r, c.expected)) << Problems(r);
  }
}

// The round trip must give the same text. The rejected lines cover an empty line, a missing field,
// an extra field, an unknown first token, an unknown operation and a hash with a non-hex
// character.
TEST(StressLog, EntriesReadBackAsWritten) {
  TLogEntry e;
  e.committed = false;
  e.op = 'M';
  e.id = {3, 1234567};
  e.version = 42;
  e.hash = 0x0123456789abcdefull;
  TLogEntry back;
  ASSERT_TRUE(ParseLogEntry(FormatLogEntry(e), back));
  EXPECT_EQ(FormatLogEntry(back), FormatLogEntry(e));
  for (const char* bad : {"", "C A W1-2 v1", "C A W1-2 v1 0123456789abcdef extra", "X A W1-2 v1 0123456789abcdef",
                          "C Q W1-2 v1 0123456789abcdef", "C A W1-2 v1 0123456789abcdeg"})
    EXPECT_FALSE(ParseLogEntry(bad, back)) << bad;
}

TEST(StressRecord, SubjectsAndNotesCarryTheirIdentity) {
  TIdentity id;
  int version = 0;
  // Text after the version is allowed; a missing version, version 0 and characters after the
  // version's digits are rejected.
  EXPECT_TRUE(ParseSubject("W2-17 v3 how do I", id, version));
  EXPECT_EQ(id, (TIdentity{2, 17}));
  EXPECT_EQ(version, 3);
  EXPECT_TRUE(ParseSubject("W0-1 v1", id, version));
  for (const char* bad : {"", "W2-17", "W2-17 v0", "W2-17 v3x", "Question number 5"})
    EXPECT_FALSE(ParseSubject(bad, id, version)) << bad;

  std::string note = MakeNote({1, 5}, "some text of the answer");
  EXPECT_TRUE(NoteIntact(note));
  // Flipping one bit of the note, or giving a five-byte string, must both fail the integrity
  // check.
  note[30] ^= 1;
  EXPECT_FALSE(NoteIntact(note));
  EXPECT_FALSE(NoteIntact("short"));
}

}  // namespace
}  // namespace stress
