// vellum verify and vellum repair run as a user runs them: a damaged FAQ
// table is found, backed up, mended and found sound; a table another
// program has open is left alone with its own exit code; a command killed
// at any one of its writes leaves a table that repair brings back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "tests/tools/tool_runner.h"

namespace {

using tooltest::ReadFile;
using tooltest::TResult;
using tooltest::WriteFile;

class VellumRepair : public tooltest::TToolTest {
 protected:
  // quillmere.dat with three subjects.
  void CreateFaq() {
    ASSERT_EQ(Run({"create-faq", "."}).code, 0);
    for (const char* s : {"One", "Two", "Three"}) {
      const TResult r = Run({"insert", "quillmere", std::string("Subject=") + s, "FAQName=Tips",
                             std::string("Note=") + std::string(700, s[0])});
      ASSERT_EQ(r.code, 0) << r.err;
    }
  }
  std::string List() { return Run({"export", "quillmere", "--columns", "Subject,Note"}).out; }
  // An update killed (strace's fault injection) after its commit, once
  // applying had begun: the journal names its commit and the data file's
  // change counter moved.  False when strace cannot run here.
  bool KillAnUpdateWhileApplying() {
    if (std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") != 0) return false;
    const std::string names[] = {"quillmere.dat", "quillmere.idx", "quillmere.blb"};
    std::string before[3];
    for (int i = 0; i < 3; ++i) before[i] = ReadFile(Path(names[i]));
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0";
    for (int k = 1; k < 100; ++k) {
      for (int i = 0; i < 3; ++i) WriteFile(Path(names[i]), before[i]);
      std::filesystem::remove(Path("quillmere.jnl"));
      const TResult run = Run({"update", "quillmere", "--filter", "FAQName = 'Tips'", "Note=" + std::string(900, 'u')},
                              {"env", asanOptions, "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64",
                               "-e", "inject=pwrite64:signal=KILL:when=" + std::to_string(k)});
      EXPECT_NE(run.code, 0) << "the update ran through before its applying was caught";
      if (run.code == 0) return false;
      const std::string journal = ReadFile(Path("quillmere.jnl"));
      const bool committed = journal.size() >= 64 && journal.rfind("VellumJ1", 0) == 0 &&
                             journal.substr(36, 8) != std::string(8, '\0');
      if (committed && ReadFile(Path("quillmere.dat")).substr(0, 4) != before[0].substr(0, 4)) return true;
    }
    ADD_FAILURE() << "no kill left a commit half applied";
    return false;
  }
  // The backup directory named on the line that names it.
  static std::string BackupDir(const std::string& out) {
    const std::string label = "Backup of the table's files before the repair: ";
    const auto at = out.find(label);
    if (at == std::string::npos) return "";
    return out.substr(at + label.size(), out.find('\n', at) - at - label.size());
  }
};

TEST_F(VellumRepair, ASoundTableVerifiesAndRepairsClean) {
  CreateFaq();
  TResult r = Run({"verify", "quillmere"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("quillmere.dat: sound (3 records"), std::string::npos) << r.out;
  r = Run({"repair", "quillmere"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("No damage found"), std::string::npos) << r.out;
}

TEST_F(VellumRepair, DamageIsListedBackedUpAndMended) {
  CreateFaq();
  // A killed update: the index file of before the last insert.
  const std::string idx = ReadFile(Path("quillmere.idx"));
  ASSERT_EQ(Run({"insert", "quillmere", "Subject=Four", "FAQName=Tips"}).code, 0);
  const std::string after = List();
  WriteFile(Path("quillmere.idx"), idx);
  // And stray bytes after the last slot: the table no longer opens.
  WriteFile(Path("quillmere.dat"), ReadFile(Path("quillmere.dat")) + "xyz");
  const std::string damaged[] = {ReadFile(Path("quillmere.dat")), ReadFile(Path("quillmere.idx")),
                                 ReadFile(Path("quillmere.blb"))};

  TResult r = Run({"verify", "quillmere"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("does not open"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vellum repair quillmere"), std::string::npos) << r.out;

  r = Run({"repair", "quillmere", "--backup-dir", "saved"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  Physical records not aligned on even record size boundaries, error fixed\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("quillmere.dat: sound (4 records)"), std::string::npos) << r.out;
  EXPECT_EQ(BackupDir(r.out), "saved");
  EXPECT_EQ(ReadFile(Path("saved/quillmere.dat")), damaged[0]);
  EXPECT_EQ(ReadFile(Path("saved/quillmere.idx")), damaged[1]);
  EXPECT_EQ(ReadFile(Path("saved/quillmere.blb")), damaged[2]);
  EXPECT_EQ(List(), after);
  EXPECT_EQ(Run({"verify", "quillmere"}).code, 0);

  // An index that misses a record: verify lists what it found.
  WriteFile(Path("quillmere.idx"), idx);
  r = Run({"verify", "quillmere"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("finding(s):\n  "), std::string::npos) << r.out;
  // Without --backup-dir the backup lies beside the table.
  r = Run({"repair", "quillmere"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string dir = BackupDir(r.out);
  EXPECT_EQ(dir.rfind("quillmere-backup-", 0), 0u) << r.out;
  EXPECT_EQ(ReadFile(Path(dir + "/quillmere.idx")), idx);
  EXPECT_EQ(List(), after);
}

// A FAQ name changed in the data file behind the FAQName index, to one
// that sorts where the old one did ("FAQ-10" -> "FAQ-105"): the index no
// longer finds the subject.  Verify names the slot, the repair mends it.
TEST_F(VellumRepair, AKeyChangedBehindItsIndexIsFoundAndMended) {
  ASSERT_EQ(Run({"create-faq", "."}).code, 0);
  for (const std::string faq : {"FAQ-10", "FAQ-10", "FAQ-11"})
    ASSERT_EQ(Run({"insert", "quillmere", "Subject=About " + faq, "FAQName=" + faq}).code, 0);
  std::string dat = ReadFile(Path("quillmere.dat"));
  const std::string name("FAQ-10\0", 7);
  const auto first = dat.find(name);
  ASSERT_NE(first, std::string::npos);
  const auto second = dat.find(name, first + 1);
  ASSERT_NE(second, std::string::npos);
  dat[second + 6] = '5';
  WriteFile(Path("quillmere.dat"), dat);
  const std::vector<std::string> lookUp = {"list", "quillmere", "--index", "FAQName",
                                           "--range", "FAQ-105", "FAQ-105"};
  EXPECT_EQ(Run(lookUp).out.find("About FAQ-10"), std::string::npos);

  TResult r = Run({"verify", "quillmere"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("lacks the key of slot"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("that its record does not make"), std::string::npos) << r.out;
  r = Run({"repair", "quillmere"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("quillmere.dat: sound (3 records)"), std::string::npos) << r.out;
  r = Run(lookUp);
  EXPECT_NE(r.out.find("About FAQ-10"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(Run({"verify", "quillmere"}).code, 0);
}

TEST_F(VellumRepair, ATableOpenElsewhereIsLeftAlone) {
  CreateFaq();
  if (!Dbbase::VellumInitialized()) Dbbase::InitializeVellum();
  const std::string dat = ReadFile(Path("quillmere.dat"));
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "held exclusively" : "held shared");
    Dbdata::TDataFile other;
    other.SetFileName(Path("quillmere.dat"));
    other.SetExclusive(exclusive);
    other.Open();
    TResult r = Run({"repair", "quillmere"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("quillmere.dat is open in another program"), std::string::npos) << r.err;
    EXPECT_EQ(BackupDir(r.out), "");
    // Verify reads beside other readers; only an exclusive holder stops it.
    r = Run({"verify", "quillmere"});
    EXPECT_EQ(r.code, exclusive ? 3 : 0) << r.out << r.err;
  }
  EXPECT_EQ(ReadFile(Path("quillmere.dat")), dat);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 6u);  // the three files, the journal and the two outputs
}

// Each command is killed at its first write, then at its second, and so on
// until it runs through (strace's fault injection: SIGKILL on the K-th
// pwrite64, the last thing the program does).  Each command is one
// transaction, so whatever the kill leaves verifies sound without a repair
// (the next program replays the journal a commit left) and holds either
// every change of the command or none.  A replay is killed at each of its
// writes too: the program after it finishes it.
TEST_F(VellumRepair, ACommandKilledAtAnyOfItsWritesLeavesAllOrNothingOfIt) {
  if (std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot run here (not installed, or tracing is not allowed)";
  CreateFaq();
  // Thirty more subjects, so that the update and the deletion write many
  // records, index pages and memo chains.
  std::string more = "Subject,FAQName,Note\n";
  for (int i = 10; i < 40; ++i) more += "S" + std::to_string(i) + ",Tips," + std::string(100 + 20 * i, 'm') + "\n";
  WriteFile(Path("more.csv"), more);
  ASSERT_EQ(Run({"import", "quillmere", "more.csv"}).code, 0);
  WriteFile(Path("rows.csv"), "Subject,FAQName,Note\nFive,Tips,5555\nSix,Tips," + std::string(1200, '6') + "\n");
  const std::string grown(1500, 'u');
  struct TCase {
    const char* name;
    std::vector<std::string> args;
  };
  const TCase cases[] = {
      {"insert with a memo", {"insert", "quillmere", "Subject=Four", "FAQName=Tips", "Note=" + std::string(900, '4')}},
      {"update of every memo, each grown", {"update", "quillmere", "--filter", "FAQName = 'Tips'", "Note=" + grown}},
      {"delete of every subject but one", {"delete", "quillmere", "--filter", "Subject <> 'One'"}},
      {"import of two rows", {"import", "quillmere", "rows.csv"}},
  };
  // In a sanitizer build the leak check at exit would trace the program,
  // which strace already does, and fail every run that was not killed.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0";
  const std::string names[] = {"quillmere.dat", "quillmere.idx", "quillmere.blb"};
  std::string before[3];
  for (int i = 0; i < 3; ++i) before[i] = ReadFile(Path(names[i]));
  // Auto, Subject and Note of each record, one line each.
  const auto records = [&] {
    const TResult r = Run({"export", "quillmere", "--columns", "Auto,Subject,Note"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::set<std::string> lines;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);  // the header row
    while (std::getline(in, line)) lines.insert(line);
    return lines;
  };
  const std::set<std::string> was = records();
  ASSERT_EQ(was.size(), 33u);

  const auto restore = [&] {
    for (int i = 0; i < 3; ++i) WriteFile(Path(names[i]), before[i]);
    std::filesystem::remove(Path("quillmere.jnl"));
  };
  for (const TCase& c : cases) {
    restore();
    const std::set<std::string> old = records();
    std::vector<std::pair<int, std::set<std::string>>> killed;
    int replaysKilled = 0;
    int k = 1;
    for (;; ++k) {
      SCOPED_TRACE(std::string(c.name) + ", killed at write " + std::to_string(k));
      ASSERT_LT(k, 200) << "the command never ran through";
      restore();
      const TResult run = Run(c.args, {"env", asanOptions, "strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                       "trace=pwrite64", "-e", "inject=pwrite64:signal=KILL:when=" + std::to_string(k)});
      if (run.code == 0) break;
      if (replaysKilled == 0 && ReadFile(Path("quillmere.jnl")).rfind("VellumJ1", 0) == 0) {
        // The first kill that left a journal: the program that replays it
        // is killed at each of its writes in turn, and the next finishes it.
        std::string left[4];
        for (int i = 0; i < 3; ++i) left[i] = ReadFile(Path(names[i]));
        left[3] = ReadFile(Path("quillmere.jnl"));
        for (int j = 1; j < 60; ++j) {
          for (int i = 0; i < 3; ++i) WriteFile(Path(names[i]), left[i]);
          WriteFile(Path("quillmere.jnl"), left[3]);
          const TResult replay = Run({"verify", "quillmere"}, {"env", asanOptions, "strace", "-f", "-qq", "-o",
                                                               "/dev/null", "-e", "trace=pwrite64", "-e",
                                                               "inject=pwrite64:signal=KILL:when=" + std::to_string(j)});
          if (replay.code == 0) break;
          ++replaysKilled;
          const TResult v = Run({"verify", "quillmere"});
          ASSERT_EQ(v.code, 0) << "replay killed at write " << j << ": " << v.out << v.err;
          killed.emplace_back(k, records());
        }
      }
      const TResult v = Run({"verify", "quillmere"});
      ASSERT_EQ(v.code, 0) << v.out << v.err;
      killed.emplace_back(k, records());
    }
    const std::set<std::string> after = records();
    EXPECT_NE(after, old) << c.name << " changed nothing";
    int all = 0;
    for (const auto& [kill, now] : killed) {
      EXPECT_TRUE(now == old || now == after) << c.name << ", killed at write " << kill << ": part of it kept";
      all += now == after;
    }
    std::printf("[          ] %s: %d writes; killed at each (and %d replays killed), %d kept all of it, %zu none\n",
                c.name, k - 1, replaysKilled, all, killed.size() - all);
  }
}

// A committed journal cut short once applying had begun (here: truncated
// at its commit frame) is no damage repair can see in the files alone:
// verify refuses it and says what to do, the journal stays as it was, and
// repair backs it up with the files, mends the table and sets it aside, so
// that it blocks nothing after.
TEST_F(VellumRepair, ACommitCutShortInTheJournalIsRefusedUntilARepairSetsItAside) {
  CreateFaq();
  if (!KillAnUpdateWhileApplying()) {
    if (!HasFailure()) GTEST_SKIP() << "strace cannot run here (not installed, or tracing is not allowed)";
    return;
  }
  std::string journal = ReadFile(Path("quillmere.jnl"));
  std::uint64_t commitAt = 0;
  for (int i = 7; i >= 0; --i) commitAt = commitAt << 8 | static_cast<unsigned char>(journal[36 + i]);
  ASSERT_GT(commitAt, 64u);
  journal.resize(commitAt);
  WriteFile(Path("quillmere.jnl"), journal);

  TResult r = Run({"verify", "quillmere"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Commit cut short in journal"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vellum repair quillmere"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(Path("quillmere.jnl")), journal) << "the journal was touched";
  EXPECT_NE(Run({"list", "quillmere"}).code, 0) << "the table opened";

  r = Run({"repair", "quillmere", "--backup-dir", "saved"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(Path("saved/quillmere.jnl")), journal) << "the backup lacks the journal";
  r = Run({"verify", "quillmere"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Run({"insert", "quillmere", "Subject=After", "FAQName=Tips"}).code, 0);
  EXPECT_EQ(Run({"verify", "quillmere"}).code, 0);
}

// A commit still to be finished in the journal, and a user who may read
// the table but not write it: the table is not damaged, and verify says
// that a program that may write it has to open it once, not to repair it.
TEST_F(VellumRepair, AJournalThisUserMayNotReplayIsNotCalledDamage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  CreateFaq();
  if (!KillAnUpdateWhileApplying()) {
    if (!HasFailure()) GTEST_SKIP() << "strace cannot run here (not installed, or tracing is not allowed)";
    return;
  }
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  TResult r = Run({"verify", "quillmere"}, {"setpriv", "--reuid=2001", "--regid=2001", "--clear-groups"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("has to open it once"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("vellum repair"), std::string::npos) << r.out;
  // The owner's verify replays it, and the table is sound.
  r = Run({"verify", "quillmere"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
}

}  // namespace
