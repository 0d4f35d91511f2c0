// vellum_crash: kills a process that is changing a table, at random
// moments, and checks what the table kept.
//
//   vellum_crash [--kills N] [--seed S] [--max-delay-ms N] [--dir DIR] [--keep]
//
// Each run starts a child (this program again, exec'd with --child) that
// opens the FAQ-shaped stress table, shared or exclusively (alternating
// runs), and changes it in a loop: appends, modifications (now and then of
// the memo), deletions, small transactions that commit or roll back.  It
// logs every change once the engine has acknowledged it (crash_check.h has
// the format and what each line promises).  The parent kills it with
// SIGKILL after a random delay, opens the table (exclusively), and when the
// open fails or VerifyDataFile finds damage, repairs it (RepairTable).  Then
// it compares the table with the state it found after the previous run and
// the run's log.  The table carries over from run to run; one that cannot
// be opened even after a repair is made anew.
//
// In shared runs a second program (the companion: --child --companion)
// uses the table beside the child: it appends, modifies and deletes
// records of its own (logged like the child's, in run-N.companion.log) and
// walks the FAQName index under the user read lock, checking that the walk
// meets every record once, each with its memo intact, and as many as the
// table counts.  It is killed a moment after the child, so that it meets
// the child's remains first (a commit half applied, a journal to replay).
// What it found wrong it logs as "# fault: ..." lines; each is a fault.
//
// The table's journal promises more than the log's categories
// (crash_check.h) allow for: a table never needs a repair, a change in
// flight or a cut commit is there whole or not at all, and an exclusive
// user's acknowledged change is never still cached.  Exit code 0 when that
// held at every kill (no repair, nothing lost, nothing half-made, no
// commit partly kept, no exclusive change missing); 1 otherwise; 64 for a
// usage error.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/base/cleanup.h"
#include "engine/base/errors.h"
#include "engine/base/journal.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "engine/index/keydef.h"
#include "tests/crash/crash_check.h"
#include "tests/stress/stress_table.h"
#include "tests/support/engine_support.h"
#include "tests/support/options.h"
#include "tests/support/powercut.h"
#include "tests/support/scratch.h"

namespace {

using namespace crash;
using namespace stress;
using Dbdata::TDataFile;

struct TOptions {
  int kills = 1000;
  std::uint64_t seed = 0;
  bool seedGiven = false;
  int maxDelayMs = 250;
  std::string dir;
  bool keep = false;
  bool powerCut = false;
  // Child.
  bool child = false;
  bool recover = false;  // a child that only opens the table (replaying its journal)
  int run = 0;
  bool exclusive = false;
  bool companion = false;
};

[[noreturn]] void Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "vellum_crash: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: vellum_crash [--kills N] [--seed S] [--max-delay-ms N] [--dir DIR] [--keep]\n"
               "       vellum_crash --power-cut [--seed S] [--dir DIR] [--keep]\n");
  std::exit(problem.empty() ? 0 : 64);
}

std::uint64_t Number(const std::string& option, const char* text) {
  std::uint64_t v = 0;
  const std::string problem = testsupport::ReadWholeNumber(option, text, v);
  if (!problem.empty()) Usage(problem);
  return v;
}

TOptions Parse(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--kills") {
      o.kills = static_cast<int>(std::min<std::uint64_t>(Number(a, next), 1000000));
      ++i;
    } else if (a == "--seed") {
      o.seed = Number(a, next);
      o.seedGiven = true;
      ++i;
    } else if (a == "--max-delay-ms") {
      o.maxDelayMs = static_cast<int>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(Number(a, next), 60000)));
      ++i;
    } else if (a == "--dir") {
      if (!next) Usage("--dir needs a value");
      o.dir = next;
      ++i;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--power-cut") {
      o.powerCut = true;
    } else if (a == "--child") {
      o.child = true;
    } else if (a == "--recover") {
      o.recover = true;
    } else if (a == "--run") {
      o.run = static_cast<int>(Number(a, next));
      ++i;
    } else if (a == "--exclusive") {
      o.exclusive = true;
    } else if (a == "--companion") {
      o.companion = true;
    } else if (a == "--help" || a == "-h") {
      Usage("");
    } else {
      Usage("unknown argument: " + a);
    }
  }
  return o;
}

std::string RunLogPath(const std::string& dir, int run, bool companion = false) {
  return dir + "/run-" + std::to_string(run) + (companion ? ".companion.log" : ".log");
}

// The companion's records, of every run, carry this worker number; the
// child never changes them, the companion changes nothing else.
constexpr int CompanionWorker = 1000000;
// Errors another program's use of the table may cause an update: it goes
// on with the next step (the change counts as in flight).
bool CausedByTheOtherProgram(Dbbase::TErrorCode e) {
  return e == Dbbase::VE_RECNOTFOUND || e == Dbbase::VE_RECLOCKFAILED || e == Dbbase::VE_LOCKED ||
         e == Dbbase::VE_LOCKFAILURE;
}

// ---- the child ----------------------------------------------------------------------------

// ---- the records written ----------------------------------------------------------------

int RandomInt(std::mt19937_64& rng, int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

std::string Subject(const TIdentity& id, int version) {
  std::string s = id.Text() + " v" + std::to_string(version) + " how do I keep what I wrote";
  s.resize(std::min<std::size_t>(s.size(), 100));
  return s;
}
std::string RandomFAQName(std::mt19937_64& rng) {
  return "FAQ-" + std::to_string(RandomInt(rng, 10, 10 + FAQNameCount - 1));
}
// 100 to 2000 bytes: one to four blocks of the 512-byte BLOB file.
std::string RandomNote(std::mt19937_64& rng, const TIdentity& id) {
  std::string text(static_cast<std::size_t>(RandomInt(rng, 100, 2000)), ' ');
  for (char& ch : text) ch = static_cast<char>('a' + RandomInt(rng, 0, 25));
  return MakeNote(id, text);
}
TContent RandomContent(std::mt19937_64& rng, const TIdentity& id, int version) {
  TContent c;
  c.subject = Subject(id, version);
  c.date = 730000 + RandomInt(rng, 0, 5000);
  c.faqName = RandomFAQName(rng);
  c.note = RandomNote(rng, id);
  return c;
}

class TChild {
 public:
  TChild(const TOptions& o)
      : o_(o),
        rng_(o.seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(o.run) * 2 + (o.companion ? 1 : 0)),
        worker_(o.companion ? CompanionWorker : o.run),
        nextSequence_(o.companion ? std::int64_t{o.run} * 1000000 + 1 : 1) {}

  int Run() {
    log_ = std::fopen(RunLogPath(o_.dir, o_.run, o_.companion).c_str(), "w");
    if (!log_) return 3;
    Line(o_.exclusive ? "M X" : "M S", true);
    t_.SetFileName(TablePath(o_.dir));
    t_.SetExclusive(o_.exclusive);
    t_.Open();
    Line("# open", false);
    buf_.resize(t_.GetLogicalRecordSize());
    for (;;) {
      try {
        o_.companion ? CompanionStep() : Step();
      } catch (const Dbbase::EEngineError& e) {
        if (o_.exclusive || !CausedByTheOtherProgram(e.ErrorCode())) throw;
        // Another program deleted or held what this step wanted.
        if (inTransaction_ || t_.GetTransactionStarted()) {
          inTransaction_ = false;
          pending_.clear();
          t_.RollbackTransaction();
        }
        t_.UserWriteUnlockAllRecords();
        Line("# skipped: engine error " + std::to_string(e.ErrorCode()), false);
      }
    }
  }

 private:
  // The companion: a third of its steps walk the table, the rest change
  // its own records (about 20 of them).
  void CompanionStep() {
    const int pick = Uniform(0, 99);
    if (pick < 33) return Walk();
    if (pick < 33 + (companionRecords_ < 20 ? 40 : 15)) return Append();
    if (pick < 80) return Modify();
    Delete();
  }

  // Under the user read lock nobody writes: the FAQName index must give
  // every record once, each with its memo whole, as many as the count.
  void Walk() {
    t_.UserReadLockDataFile();
    Dbbase::TFinally unlock([&] { t_.UserReadUnlockDataFile(); });
    t_.SetKeyIndex(FAQNameIndex);
    const std::int32_t count = t_.GetRecordCount();
    std::map<TIdentity, int> seen;
    int own = 0;
    t_.SetToBegin();
    while (t_.GetNextRecord(buf_.data()) == Dbbase::VE_NONE) {
      const TContent c = ReadContent(t_, buf_.data());
      TIdentity id;
      int version = 0;
      if (!ParseSubject(c.subject, id, version)) {
        Line("# fault: a record with Subject \"" + c.subject + "\"", true);
        continue;
      }
      if (++seen[id] == 2) Line("# fault: the FAQName walk met " + id.Text() + " twice", true);
      if (!NoteIntact(c.note)) Line("# fault: " + id.Text() + " has a damaged memo", true);
      if (id.worker == CompanionWorker) ++own;
    }
    if (static_cast<std::int32_t>(seen.size()) != count)
      Line("# fault: the FAQName walk met " + std::to_string(seen.size()) + " records, the table counts " +
               std::to_string(count),
           true);
    companionRecords_ = own;
  }

  void Step() {
    const std::int32_t count = t_.GetRecordCount();
    // The table stays between about 50 and 400 records.
    const int appendWeight = count < 50 ? 70 : count > 400 ? 10 : 35;
    const int pick = Uniform(0, 99);
    if (pick < appendWeight) {
      Append();
    } else if (pick < appendWeight + (100 - appendWeight) * 45 / 100) {
      Modify();
    } else if (pick < appendWeight + (100 - appendWeight) * 70 / 100) {
      Delete();
    } else if (pick < appendWeight + (100 - appendWeight) * 95 / 100) {
      Transaction();
    } else if (o_.exclusive) {
      Sync();
    }
  }

  void Append() {
    const TIdentity id{worker_, nextSequence_++};
    TContent c = NewContent(id, 1);
    t_.InitRecord(buf_.data());
    Change({'A', id, 1, c.Hash()}, [&] {
      PutContent(t_, buf_.data(), c, true);
      t_.AppendRecord(buf_.data());
      t_.FreeBlobs();
    });
  }

  void Modify() {
    TIdentity id;
    int version = 0;
    TContent c;
    if (!Pick(id, version, c)) return;
    c.subject = Subject(id, version + 1);
    if (Uniform(0, 1)) c.faqName = FAQName();
    const bool newNote = Uniform(0, 1) == 1;
    if (newNote) c.note = NewNote(id);
    Change({'M', id, version + 1, c.Hash()}, [&] {
      PutContent(t_, buf_.data(), c, newNote);
      t_.ModifyRecord(buf_.data(), true, false);
      t_.FreeBlobs();
    });
  }

  void Delete() {
    TIdentity id;
    int version = 0;
    TContent c;
    if (!Pick(id, version, c)) return;
    Change({'D', id, version + 1, 0}, [&] { t_.DeleteRecord(false); });
  }

  void Transaction() {
    // In exclusive use earlier changes are written out as the transaction
    // takes its lock; the sync makes that visible in the log.
    if (o_.exclusive) Sync();
    const int changes = Uniform(2, 5);
    const bool commit = Uniform(0, 9) < 7;
    ++transaction_;
    t_.StartTransaction();
    inTransaction_ = true;
    pending_.clear();
    for (int i = 0; i < changes; ++i) {
      const int pick = Uniform(0, 9);
      if (pick < 4)
        Append();
      else if (pick < 8)
        Modify();
      else
        Delete();
    }
    inTransaction_ = false;
    if (!commit) {
      t_.RollbackTransaction();
      t_.UserWriteUnlockAllRecords();
      Line("# rolled back " + std::to_string(transaction_), false);
      return;
    }
    Line("T " + std::to_string(transaction_), false);
    for (const TChange& c : pending_) Line(FormatChange('P', c), false);
    Sync(log_);
    t_.CommitTransaction();
    t_.UserWriteUnlockAllRecords();
    Line("K " + std::to_string(transaction_), true);
    // A commit writes out every cached change, earlier ones included.
    if (o_.exclusive) Line("S", true);
  }

  // Exclusive use: every cached change goes to the files.
  void Sync() {
    t_.ReleaseBuffers();
    t_.FlushBuffers(false, true, true);
    t_.UseCurrentRecord();
    Line("S", true);
  }

  // Outside a transaction: the intent goes to the log before the call,
  // the acknowledgement (synced) after it.  Inside one the change waits
  // for the commit.
  template <typename F>
  void Change(const TChange& c, F&& make) {
    if (inTransaction_) {
      make();
      pending_.push_back(c);
      return;
    }
    Line(FormatChange('I', c), false);
    make();
    Line(FormatChange('C', c), true);
  }

  // Stands on a random record and holds its lock.
  bool Pick(TIdentity& id, int& version, TContent& c) {
    t_.SetKeyIndex(PrimaryIndex);
    const std::int32_t count = t_.GetRecordCount();
    if (count <= 0) return false;
    t_.SetToRecordNumber(Uniform(1, count));
    if (t_.GetEOF() || t_.GetBOF()) return false;
    if (t_.GetCurrentRecord(buf_.data(), true) != Dbbase::VE_NONE) {
      if (!inTransaction_) t_.UserWriteUnlockAllRecords();
      return false;
    }
    c = ReadContent(t_, buf_.data());
    if (!ParseSubject(c.subject, id, version)) throw std::runtime_error("a record with Subject " + c.subject);
    // Each program changes only its own records (the child those of every
    // earlier child), so that each log tells the whole story of them.
    if ((id.worker == CompanionWorker) != o_.companion) {
      if (!inTransaction_) t_.UserWriteUnlockAllRecords();
      return false;
    }
    return true;
  }

  void Line(const std::string& line, bool sync) {
    std::fprintf(log_, "%s\n", line.c_str());
    std::fflush(log_);
    if (sync) Sync(log_);
  }
  static void Sync(std::FILE* f) {
    std::fflush(f);
    fdatasync(fileno(f));
  }

  int Uniform(int low, int high) { return RandomInt(rng_, low, high); }
  std::string FAQName() { return RandomFAQName(rng_); }
  std::string NewNote(const TIdentity& id) { return RandomNote(rng_, id); }
  TContent NewContent(const TIdentity& id, int version) { return RandomContent(rng_, id, version); }

  TOptions o_;
  std::mt19937_64 rng_;
  int worker_;
  std::int64_t nextSequence_;
  int companionRecords_ = 0;
  std::FILE* log_ = nullptr;
  TDataFile t_;
  std::vector<std::uint8_t> buf_;
  int transaction_ = 0;
  bool inTransaction_ = false;
  std::vector<TChange> pending_;
};

// ---- repair --------------------------------------------------------------------------------

struct TRepairResult {
  bool available = false;
  bool done = false;  // ran to its end without raising
  double seconds = 0;
  std::string message;
};

// The one place the harness reaches the engine's repair (the table closed;
// the repair opens and closes it itself).
TRepairResult RepairTable(const std::string& path) {
  TRepairResult r;
  r.available = true;
  TDataFile t;
  t.SetFileName(path);
  t.SetExclusive(true);
  int findings = 0;
  t.SetRepairLogCallback([&](const std::string&) { ++findings; });
  const auto start = std::chrono::steady_clock::now();
  try {
    t.RepairDataFile(false);
    r.done = true;
    r.message = std::to_string(findings) + " finding(s)";
  } catch (const Dbbase::EEngineError& e) {
    r.message = "the repair raised engine error " + std::to_string(e.ErrorCode()) + " (" + e.what() + ")";
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// ---- the parent ----------------------------------------------------------------------------

// Opens the table exclusively; an empty message when it opened and is sound.
std::string OpenAndVerify(TDataFile& t, const std::string& path) {
  t.SetFileName(path);
  t.SetExclusive(true);
  try {
    t.Open();
  } catch (const Dbbase::EEngineError& e) {
    return "open failed: engine error " + std::to_string(e.ErrorCode());
  }
  try {
    const Dbdata::TVerifyReport report = t.VerifyDataFile();
    if (report.Sound()) return {};
    Dbbase::Quietly([&] { t.Close(); });
    return "verify: " + report.Findings.front();
  } catch (const Dbbase::EEngineError& e) {
    Dbbase::Quietly([&] { t.Close(); });
    return "verify raised engine error " + std::to_string(e.ErrorCode());
  }
}

// Every record of the open table by identity; damaged gets those that
// cannot be read or named, and second records of one identity.
TTableState ReadTable(TDataFile& t, std::vector<std::string>& damaged) {
  TTableState state;
  std::vector<std::uint8_t> buffer(t.GetLogicalRecordSize());
  t.SetKeyIndex(Dbindx::NoKeyIndex);
  t.SetToBegin();
  for (;;) {
    try {
      if (t.GetNextRecord(buffer.data()) != Dbbase::VE_NONE) break;
    } catch (const Dbbase::EEngineError& e) {
      damaged.push_back("the walk stopped with engine error " + std::to_string(e.ErrorCode()));
      break;
    }
    const std::int32_t n = t.GetPhysicalRecordNumber();
    try {
      const TContent c = ReadContent(t, buffer.data());
      TIdentity id;
      int version = 0;
      if (!ParseSubject(c.subject, id, version)) {
        damaged.push_back("slot " + std::to_string(n) + ": Subject \"" + c.subject + "\"");
        continue;
      }
      if (state.count(id)) {
        damaged.push_back("slot " + std::to_string(n) + ": a second record " + id.Text());
        continue;
      }
      // The content as it is: a memo cut by a kill gives a hash no change
      // made (half-made), and a later change that keeps that memo hashes
      // the same bytes.
      state[id] = TState{true, version, c.Hash()};
    } catch (const Dbbase::EEngineError& e) {
      damaged.push_back("slot " + std::to_string(n) + ": engine error " + std::to_string(e.ErrorCode()));
    }
  }
  return state;
}

// The "# fault: ..." lines of a companion's log.
std::vector<std::string> CompanionFaults(const std::string& path) {
  std::vector<std::string> faults;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return faults;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind("# fault: ", 0) == 0) faults.push_back(text.substr(9));
  }
  std::fclose(f);
  return faults;
}

struct TTotals {
  int kills = 0, sharedRuns = 0, exclusiveRuns = 0;
  int openedSound = 0, neededRepair = 0, openFailed = 0, verifyFailed = 0;
  int repairsFailed = 0, repairUnavailable = 0, remade = 0, childFailures = 0, badLogLines = 0;
  int hotJournals = 0, recoveriesKilled = 0, companionFaults = 0;
  std::vector<double> repairSeconds;
  TFindings f;
};

void Add(TFindings& to, const TFindings& f) {
  to.lost += f.lost;
  to.halfMade += f.halfMade;
  to.halfMadeInFlight += f.halfMadeInFlight;
  to.halfMadeCommitCut += f.halfMadeCommitCut;
  to.halfMadeExclusiveCached += f.halfMadeExclusiveCached;
  to.exclusiveCachedMissing += f.exclusiveCachedMissing;
  to.commitCutMissing += f.commitCutMissing;
  to.transactionsCut += f.transactionsCut;
  to.cutAllKept += f.cutAllKept;
  to.cutNoneKept += f.cutNoneKept;
  to.cutPartlyKept += f.cutPartlyKept;
  to.inFlightApplied += f.inFlightApplied;
  to.inFlightNotApplied += f.inFlightNotApplied;
  to.acknowledged += f.acknowledged;
}

void Report(const TTotals& t, double seconds) {
  const TFindings& f = t.f;
  std::printf("\nvellum_crash: %d kills in %.0f s (%d shared runs, %d exclusive runs)\n", t.kills, seconds,
              t.sharedRuns, t.exclusiveRuns);
  std::printf("  tables that opened as they were:     %d\n", t.openedSound);
  std::printf("  tables that needed repair:           %d (open failed %d, verify found damage %d)\n",
              t.neededRepair, t.openFailed, t.verifyFailed);
  std::printf("  repairs that failed:                 %d\n", t.repairsFailed);
  if (t.repairUnavailable) std::printf("  repair not available:                %d\n", t.repairUnavailable);
  if (t.remade) std::printf("  tables made anew (unreadable):       %d\n", t.remade);
  std::printf("  journals left to replay:             %d (programs killed while opening to replay them %d)\n",
              t.hotJournals, t.recoveriesKilled);
  std::printf("  changes acknowledged:                %d\n", f.acknowledged);
  std::printf("  acknowledged changes lost:           %d\n", f.lost);
  std::printf("  changes that appeared half-made:     %d (faults: %d; left by a change in flight %d, by a cut "
              "commit %d, by exclusive caching %d)\n",
              f.halfMade, f.HalfMadeFaults(), f.halfMadeInFlight, f.halfMadeCommitCut, f.halfMadeExclusiveCached);
  std::printf("  legitimately missing:\n");
  std::printf("    exclusive use, still cached:       %d change(s)\n", f.exclusiveCachedMissing);
  std::printf("    commit cut in the middle:          %d transaction(s) (all kept %d, none kept %d, partly kept %d), "
              "%d change(s) missing\n",
              f.transactionsCut, f.cutAllKept, f.cutNoneKept, f.cutPartlyKept, f.commitCutMissing);
  std::printf("  in flight at the kill (unacknowledged): %d applied, %d not applied\n", f.inFlightApplied,
              f.inFlightNotApplied);
  if (t.childFailures) std::printf("  child processes that failed on their own: %d\n", t.childFailures);
  if (t.badLogLines) std::printf("  log lines not understood: %d\n", t.badLogLines);
  std::printf("  faults the companion met in shared runs: %d\n", t.companionFaults);
  if (!t.repairSeconds.empty()) {
    std::vector<double> s = t.repairSeconds;
    std::sort(s.begin(), s.end());
    std::printf("  repair time (ms): min %.1f, median %.1f, max %.1f over %zu repairs\n", s.front() * 1000,
                s[s.size() / 2] * 1000, s.back() * 1000, s.size());
  }
}

int RunParent(TOptions o) {
  Dbbase::InitializeVellum();
  if (!o.seedGiven) o.seed = std::random_device{}() % 1000000000u;
  if (!testsupport::PrepareRunDirectory(o.dir, "vellum_crash")) return 1;
  std::printf("vellum_crash: seed %llu, %d kills, delays up to %d ms, in %s\n",
              static_cast<unsigned long long>(o.seed), o.kills, o.maxDelayMs, o.dir.c_str());
  std::fflush(stdout);
  const std::string path = TablePath(o.dir);
  CreateFAQTable(o.dir);
  std::mt19937_64 rng(o.seed);
  TTotals totals;
  TTableState baseline;
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  const auto start = std::chrono::steady_clock::now();
  int shownDetails = 0;

  for (int run = 1; run <= o.kills; ++run) {
    const bool exclusive = run % 2 == 0;
    (exclusive ? totals.exclusiveRuns : totals.sharedRuns)++;
    std::vector<std::string> args = {"vellum_crash", "--child", "--dir", o.dir, "--run", std::to_string(run),
                                     "--seed", std::to_string(o.seed)};
    if (exclusive) args.push_back("--exclusive");
    const pid_t pid = testsupport::StartSelf(args);
    if (pid < 0) return 1;
    pid_t companion = -1;
    if (!exclusive) {
      args.push_back("--companion");
      companion = testsupport::StartSelf(args);
      if (companion < 0) return 1;
    }
    // The delay counts from the start of the child, so that some kills
    // fall into its open.
    usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, o.maxDelayMs * 1000)(rng)));
    const auto stop = [&](pid_t who, bool isCompanion) {
      kill(who, SIGKILL);
      int status = 0;
      waitpid(who, &status, 0);
      if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
        ++totals.childFailures;
        std::printf("run %d: the %s ended on its own (status %d); see %s\n", run,
                    isCompanion ? "companion" : "child", status, RunLogPath(o.dir, run, isCompanion).c_str());
      }
    };
    stop(pid, false);
    ++totals.kills;
    if (companion > 0) {
      // The companion goes on for a moment with the child's remains.
      usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 30000)(rng)));
      stop(companion, true);
    }

    // A commit the kill cut leaves a journal to replay.  The replay itself
    // is killed as well, at a random moment, up to twice, before the check
    // opens the table (and replays it once more, or finds it done).
    Dbbase::TJournal journal;
    journal.SetPath(path + ".jnl");
    if (journal.MayBeHot()) {
      ++totals.hotJournals;
      for (int i = 0; i < 2; ++i) {
        const pid_t recoverer = testsupport::StartSelf({"vellum_crash", "--recover", "--dir", o.dir});
        if (recoverer < 0) return 1;
        usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 20000)(rng)));
        kill(recoverer, SIGKILL);
        int rs = 0;
        waitpid(recoverer, &rs, 0);
        if (WIFSIGNALED(rs) && WTERMSIG(rs) == SIGKILL) ++totals.recoveriesKilled;
        if (!journal.MayBeHot()) break;  // replayed
      }
    }
    journal.Close();
    TDataFile t;
    const std::string problem = OpenAndVerify(t, path);
    bool readable = problem.empty();
    if (readable) {
      ++totals.openedSound;
    } else {
      ++totals.neededRepair;
      (problem.rfind("open failed", 0) == 0 ? totals.openFailed : totals.verifyFailed)++;
      if (shownDetails++ < 50)
        std::printf("run %d (%s): needs repair: %s\n", run, exclusive ? "exclusive" : "shared", problem.c_str());
      const TRepairResult r = RepairTable(path);
      if (!r.available) {
        ++totals.repairUnavailable;
      } else {
        totals.repairSeconds.push_back(r.seconds);
        const std::string after = r.done ? OpenAndVerify(t, path) : r.message;
        if (after.empty()) {
          readable = true;
        } else {
          ++totals.repairsFailed;
          std::printf("run %d (%s): %s; the repair failed: %s\n", run, exclusive ? "exclusive" : "shared",
                      problem.c_str(), after.c_str());
        }
      }
    }
    if (readable) {
      std::vector<std::string> damaged;
      const TTableState found = ReadTable(t, damaged);
      TRunLog log = ReadRunLog(RunLogPath(o.dir, run));
      if (companion > 0) {
        const TRunLog other = ReadRunLog(RunLogPath(o.dir, run, true));
        log.changes.insert(log.changes.end(), other.changes.begin(), other.changes.end());
        log.bad.insert(log.bad.end(), other.bad.begin(), other.bad.end());
        for (const std::string& fault : CompanionFaults(RunLogPath(o.dir, run, true))) {
          ++totals.companionFaults;
          if (shownDetails++ < 50) std::printf("run %d (companion): %s\n", run, fault.c_str());
        }
      }
      for (const std::string& line : log.bad) {
        ++totals.badLogLines;
        std::printf("run %d: a log line not understood: %s\n", run, line.c_str());
      }
      const TFindings f = Compare(baseline, log, found, damaged);
      Add(totals.f, f);
      for (const std::string& d : f.details)
        if (shownDetails++ < 50) std::printf("run %d (%s): %s\n", run, exclusive ? "exclusive" : "shared", d.c_str());
      baseline = found;
      Dbbase::Quietly([&] { t.Close(); });
      if (f.lost > 0 || f.halfMade > 0 || f.cutPartlyKept > 0 || f.exclusiveCachedMissing > 0) {
        // The evidence stays beside the logs: the table as this check found it.
        std::error_code ec;
        for (const char* ext : {".dat", ".idx", ".blb", ".jnl"})
          std::filesystem::copy_file(path + ext, o.dir + "/fault-run-" + std::to_string(run) + ext,
                                     std::filesystem::copy_options::overwrite_existing, ec);
        std::printf("run %d: the table as found is kept as %s/fault-run-%d\n", run, o.dir.c_str(), run);
      }
    } else {
      // Nothing to compare with: the next run starts from a new table.
      Dbbase::Quietly([&] { t.Close(); });
      ++totals.remade;
      CreateFAQTable(o.dir);
      baseline.clear();
    }
    if (terminal) {
      std::printf("\r  %d/%d kills, %d repaired, %d lost, %d half-made", run, o.kills, totals.neededRepair,
                  totals.f.lost, totals.f.halfMade);
      std::fflush(stdout);
    }
  }
  if (terminal) std::printf("\n");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Report(totals, seconds);
  const bool clean = totals.f.lost == 0 && totals.f.halfMade == 0 && totals.f.cutPartlyKept == 0 &&
                     totals.f.exclusiveCachedMissing == 0 && totals.neededRepair == 0 &&
                     totals.repairsFailed == 0 && totals.childFailures == 0 && totals.badLogLines == 0 &&
                     totals.companionFaults == 0;
  if (clean && !o.keep) {
    std::error_code ec;
    std::filesystem::remove_all(o.dir, ec);
  } else {
    std::printf("  scratch directory kept: %s\n", o.dir.c_str());
  }
  return clean ? 0 : 1;
}

}  // namespace

// ---- power cuts ----------------------------------------------------------------------------

// One transaction of a shared, of an exclusive and of a shared synced
// (write-through) table recorded change by change (the file
// handler's writes, resizes and syncs), then cut after each change as a
// power cut leaves the files (only what a sync covered survives).  Each cut
// is opened (which replays a committed journal) and verified, repaired
// where needed, and compared with the table before and after the commit:
// all of the commit, none of it, or a part.  The journal must make every
// cut all or nothing without a repair: exit 1 when a cut kept part of the
// commit or needed a repair (and when a repair failed).
struct TPowerCutFigures {
  std::size_t changes = 0;
  int all = 0, none = 0, part = 0, neededRepair = 0, repairsFailed = 0;
  std::string partCuts;  // the cut points that kept part, "11 12"
};

TPowerCutFigures PowerCutOneTransaction(const std::string& dir, bool exclusive, bool writeThrough,
                                        std::uint64_t seed) {
  std::filesystem::create_directories(dir);
  CreateFAQTable(dir);
  const std::string path = TablePath(dir);
  std::mt19937_64 rng(seed);
  const auto content = [&](const TIdentity& id, int version) { return RandomContent(rng, id, version); };
  TTableState before, after;
  std::vector<std::string> damaged;
  std::unique_ptr<testsupport::TPowerCutRecorder> recorder;
  {
    TDataFile t;
    t.SetFileName(path);
    t.SetExclusive(exclusive);
    // Write-through: every write a flush of its own (O_DSYNC), as
    // ForceBufferFlush asks.
    t.SetForceBufferFlush(writeThrough);
    t.Open();
    std::vector<std::uint8_t> buf(t.GetLogicalRecordSize());
    const auto append = [&](std::int64_t sequence) {
      t.InitRecord(buf.data());
      PutContent(t, buf.data(), content(TIdentity{1, sequence}, 1), true);
      t.AppendRecord(buf.data());
      t.FreeBlobs();
    };
    for (int i = 1; i <= 30; ++i) append(i);
    // The table before is on disk: an exclusive user's cached records are
    // written out first.
    t.ReleaseBuffers();
    t.FlushBuffers(false, true, true);
    t.UseCurrentRecord();
    before = ReadTable(t, damaged);
    recorder = std::make_unique<testsupport::TPowerCutRecorder>(
        std::vector<std::string>{path + ".dat", path + ".idx", path + ".blb", path + ".jnl"});
    // Three records modified with new memos, two deleted, three appended.
    t.StartTransaction();
    t.SetKeyIndex(PrimaryIndex);
    for (int i = 1; i <= 5; ++i) {
      t.SetToRecordNumber(i);
      if (t.GetCurrentRecord(buf.data(), true) != Dbbase::VE_NONE) throw std::runtime_error("record not read");
      TIdentity id;
      int version = 0;
      if (!ParseSubject(ReadContent(t, buf.data()).subject, id, version)) throw std::runtime_error("bad subject");
      if (i <= 3) {
        PutContent(t, buf.data(), content(id, version + 1), true);
        t.ModifyRecord(buf.data(), true, false);
        t.FreeBlobs();
      } else {
        t.DeleteRecord(false);
      }
    }
    for (int i = 31; i <= 33; ++i) append(i);
    t.CommitTransaction();
    t.UserWriteUnlockAllRecords();
    recorder->Stop();
    after = ReadTable(t, damaged);
    t.Close();
  }
  if (!damaged.empty()) throw std::runtime_error("the table before the cuts: " + damaged.front());

  TPowerCutFigures f;
  f.changes = recorder->Changes();
  const std::string cutDir = dir + "/cut";
  std::filesystem::create_directories(cutDir);
  for (std::size_t k = 0; k <= f.changes; ++k) {
    recorder->WriteFilesAfterCut(k, cutDir);
    const std::string cut = TablePath(cutDir);
    TDataFile t;
    if (!OpenAndVerify(t, cut).empty()) {
      ++f.neededRepair;
      Dbbase::Quietly([&] { t.Close(); });
      if (!RepairTable(cut).done || !OpenAndVerify(t, cut).empty()) {
        ++f.repairsFailed;
        continue;
      }
    }
    std::vector<std::string> bad;
    const TTableState found = ReadTable(t, bad);
    t.Close();
    if (bad.empty() && found == after) {
      ++f.all;
    } else if (bad.empty() && found == before) {
      ++f.none;
    } else {
      ++f.part;
      f.partCuts += (f.partCuts.empty() ? "" : " ") + std::to_string(k);
    }
  }
  return f;
}

int RunPowerCuts(TOptions o) {
  Dbbase::InitializeVellum();
  if (!o.seedGiven) o.seed = 20261213;
  if (!testsupport::PrepareRunDirectory(o.dir, "vellum_crash")) return 1;
  std::printf("vellum_crash --power-cut: one transaction (3 records modified with new memos, 2 deleted, 3\n"
              "  appended) of a 30-record table, its changes to the files recorded and cut after each:\n");
  int faults = 0;
  struct TMode {
    const char* name;
    bool exclusive, writeThrough;
  };
  for (const TMode& m : {TMode{"shared", false, false}, TMode{"exclusive", true, false}, TMode{"synced", false, true}}) {
    const char* mode = m.name;
    const TPowerCutFigures f =
        PowerCutOneTransaction(o.dir + "/" + mode, m.exclusive, m.writeThrough, o.seed);
    std::printf("  %-9s %zu changes, %zu cuts: all of the commit %d, none of it %d, part of it %d%s%s%s;\n"
                "            needed repair %d, repairs that failed %d\n",
                mode, f.changes, f.changes + 1, f.all, f.none, f.part, f.part ? " (cuts " : "", f.partCuts.c_str(),
                f.part ? ")" : "", f.neededRepair, f.repairsFailed);
    faults += f.repairsFailed + f.neededRepair + f.part;
  }
  if (!o.keep && faults == 0) testsupport::RemoveScratchDir(o.dir);
  return faults == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  const TOptions o = Parse(argc, argv);
  if (o.powerCut) {
    try {
      return RunPowerCuts(o);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vellum_crash --power-cut: %s\n", e.what());
      return 1;
    }
  }
  if (o.recover) {
    try {
      Dbbase::InitializeVellum();
      TDataFile t;
      t.SetFileName(TablePath(o.dir));
      t.Open();
      t.Close();
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vellum_crash --recover: %s\n", e.what());
      return 2;
    }
  }
  if (!o.child) return RunParent(o);
  try {
    Dbbase::InitializeVellum();
    TChild child(o);
    return child.Run();
  } catch (const Dbbase::EEngineError& e) {
    std::fprintf(stderr, "vellum_crash child %d: engine error %u (%s)\n", o.run, e.ErrorCode(), e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vellum_crash child %d: %s\n", o.run, e.what());
  }
  return 2;
}
