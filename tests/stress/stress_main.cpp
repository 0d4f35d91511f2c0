// vellum_stress: several processes working on one shared FAQ-shaped table,
// then a check of the table against itself and against what the processes
// logged.  See stress_worker.h and stress_checker.h.
//
//   vellum_stress [--seconds N] [--rounds N] [--workers N] [--seed S] [--mix engine|tool|component] [--keep] [--dir DIR]
//   vellum_stress --check DIR [--workers N] [--mix engine|tool|component]   (checks a kept scratch directory again)
//
// --mix engine (the default): workers that keep the table open and log
// every change they commit; --mix tool: workers that open and close the
// table for each command, as runs of the vellum tool do (stress_worker.h),
// checked against itself only.
//
// --mix component: the engine mix's workers make their changes through the
// table component (component_worker.h) instead of the data file; the check
// is the same.
//
// --rounds is per worker; with neither --rounds nor --seconds each worker
// runs 500 rounds.  With both, a worker stops at whichever comes first.  The
// scratch directory (a new one under $TMPDIR or /tmp unless --dir names one) is
// removed after a clean run unless --keep; after a failure it is kept.
//
// The workers are this program again (exec'd from /proc/self/exe with
// --worker-process), so that each is a process of its own with its own
// file handles and locks, as separate copies of Quillmere would be.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/session.h"
#include "tests/stress/component_worker.h"
#include "tests/stress/stress_checker.h"
#include "tests/stress/stress_table.h"
#include "tests/stress/stress_worker.h"
#include "tests/support/engine_support.h"
#include "tests/support/options.h"
#include "tests/support/scratch.h"

namespace {

using namespace stress;

struct TOptions {
  double seconds = 0;
  std::int64_t rounds = 0;
  int workers = 4;
  std::uint64_t seed = 0;
  bool seedGiven = false;
  bool keep = false;
  bool toolMix = false;
  bool component = false;
  std::string dir;
  int workerProcess = -1;  // >= 0: run as that worker
  std::string check;       // only check this kept directory
};

[[noreturn]] void Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "vellum_stress: %s\n", problem);
  std::fprintf(stderr,
               "usage: vellum_stress [--seconds N] [--rounds N] [--workers N] [--seed S] [--mix engine|tool|component]\n"
               "                     [--keep] [--dir DIR]\n"
               "       vellum_stress --check DIR [--workers N] [--mix engine|tool|component]\n");
  std::exit(problem ? 64 : 0);
}

// A whole non-negative number, or the usage message.
std::uint64_t Number(const char* option, const char* text) {
  std::uint64_t v = 0;
  const std::string problem = testsupport::ReadWholeNumber(option, text, v);
  if (!problem.empty()) Usage(problem.c_str());
  return v;
}

TOptions Parse(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--seconds") {
      o.seconds = static_cast<double>(Number("--seconds", next));
      ++i;
    } else if (a == "--rounds") {
      o.rounds = static_cast<std::int64_t>(Number("--rounds", next));
      ++i;
    } else if (a == "--workers") {
      o.workers = static_cast<int>(Number("--workers", next));
      if (o.workers < 1 || o.workers > 64) Usage("--workers: 1 to 64");
      ++i;
    } else if (a == "--seed") {
      o.seed = Number("--seed", next);
      o.seedGiven = true;
      ++i;
    } else if (a == "--dir") {
      if (!next) Usage("--dir needs a value");
      o.dir = next;
      ++i;
    } else if (a == "--check") {
      if (!next) Usage("--check needs a directory");
      o.check = next;
      ++i;
    } else if (a == "--mix") {
      if (!next || (std::strcmp(next, "engine") != 0 && std::strcmp(next, "tool") != 0 &&
                    std::strcmp(next, "component") != 0))
        Usage("--mix: engine, tool or component");
      o.toolMix = std::strcmp(next, "tool") == 0;
      o.component = std::strcmp(next, "component") == 0;
      ++i;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--worker-process") {
      o.workerProcess = static_cast<int>(Number("--worker-process", next));
      ++i;
    } else if (a == "--help" || a == "-h") {
      Usage(nullptr);
    } else {
      Usage(("unknown argument: " + a).c_str());
    }
  }
  if (o.rounds == 0 && o.seconds == 0) o.rounds = 500;
  return o;
}

std::string FormatDouble(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

void PrintTail(const std::string& dir, int worker) {
  std::printf("last lines of worker %d's log (%s):\n", worker, LogPath(dir, worker).c_str());
  for (const std::string& line : LogTail(dir, worker, 25)) std::printf("  %s\n", line.c_str());
}

// The round a worker's log names in its failure line, or "?".
std::string FailedRound(const std::string& dir, int worker) {
  for (const std::string& line : LogTail(dir, worker, 5)) {
    const std::string mark = "# FAIL round ";
    if (line.rfind(mark, 0) == 0) return line.substr(mark.size(), line.find(':') - mark.size());
  }
  return "?";
}

int RunParent(TOptions o) {
  Dbbase::InitializeVellum();
  if (!o.seedGiven) o.seed = std::random_device{}() % 1000000000u;
  if (!testsupport::PrepareRunDirectory(o.dir, "vellum_stress")) return 1;
  std::string limit;
  if (o.rounds) limit = std::to_string(o.rounds) + " rounds each";
  if (o.seconds > 0) limit += (limit.empty() ? "" : ", ") + std::string("up to ") + FormatDouble(o.seconds) + " s";
  std::printf("vellum_stress: %s mix, seed %llu, %d workers, %s, in %s\n",
              o.component ? "component" : o.toolMix ? "tool" : "engine", static_cast<unsigned long long>(o.seed),
              o.workers, limit.c_str(), o.dir.c_str());
  std::fflush(stdout);

  try {
    CreateFAQTable(o.dir);
  } catch (const Dbbase::EEngineError& e) {
    std::fprintf(stderr, "vellum_stress: creating the table: engine error %u (%s)\n", e.ErrorCode(), e.what());
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids(static_cast<std::size_t>(o.workers), 0);
  for (int w = 0; w < o.workers; ++w) {
    std::vector<std::string> args = {"vellum_stress",
                                           "--worker-process", std::to_string(w),
                                           "--dir", o.dir,
                                           "--seed", std::to_string(o.seed),
                                           "--rounds", std::to_string(o.rounds),
                                           "--seconds", std::to_string(static_cast<long long>(o.seconds)),
                                           "--workers", std::to_string(o.workers),
                                           "--mix", o.component ? "component" : o.toolMix ? "tool" : "engine"};
    const pid_t pid = testsupport::StartSelf(args);
    if (pid < 0) return 1;
    pids[static_cast<std::size_t>(w)] = pid;
  }

  int failedWorker = -1;
  std::string failure;
  for (int remaining = o.workers; remaining > 0; --remaining) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) break;
    int w = 0;
    while (w < o.workers && pids[static_cast<std::size_t>(w)] != pid) ++w;
    if (w == o.workers) continue;
    pids[static_cast<std::size_t>(w)] = 0;
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (clean || failedWorker >= 0) continue;
    failedWorker = w;
    failure = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status));
    // The others stop now; their logs stay as they are.
    for (pid_t other : pids)
      if (other > 0) kill(other, SIGTERM);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  TWorkerStats total;
  for (int w = 0; w < o.workers; ++w) {
    TWorkerStats s;
    if (!ReadWorkerStats(StatsPath(o.dir, w), s)) continue;
    total.rounds += s.rounds;
    total.operations += s.operations;
    total.changes += s.changes;
    for (int k = 0; k < ckKindCount; ++k) total.contention[k] += s.contention[k];
  }

  bool ok = failedWorker < 0;
  TCheckResult check;
  if (ok) {
    check = CheckTable(o.dir, o.workers, !o.toolMix);
    ok = check.ok();
  }

  std::printf("rounds: %lld (%d workers)\n", static_cast<long long>(total.rounds), o.workers);
  std::printf("operations: %lld in %s s, %s per second; committed changes: %lld\n",
              static_cast<long long>(total.operations), FormatDouble(elapsed).c_str(),
              FormatDouble(elapsed > 0 ? static_cast<double>(total.operations) / elapsed : 0).c_str(),
              static_cast<long long>(total.changes));
  std::printf("contention:\n");
  for (int k = 0; k < ckKindCount; ++k)
    std::printf("  %-45s %lld\n", ContentionName(k), static_cast<long long>(total.contention[k]));
  if (failedWorker < 0)
    std::printf("table: %lld live records, %lld deleted slots, %lld BLOB blocks\n",
                static_cast<long long>(check.liveRecords), static_cast<long long>(check.deletedSlots),
                static_cast<long long>(check.blobBlocks));

  if (failedWorker >= 0) {
    std::printf("FAILED: worker %d ended with %s; seed %llu, round %s\n", failedWorker, failure.c_str(),
                static_cast<unsigned long long>(o.seed), FailedRound(o.dir, failedWorker).c_str());
    PrintTail(o.dir, failedWorker);
  } else if (!ok) {
    std::printf("FAILED: the check found %zu problems; seed %llu\n", check.problems.size(),
                static_cast<unsigned long long>(o.seed));
    std::size_t shown = 0;
    for (const std::string& p : check.problems) {
      if (++shown > 40) {
        std::printf("  ...\n");
        break;
      }
      std::printf("  %s\n", p.c_str());
    }
    for (int w : check.offenders)
      if (w >= 0 && w < o.workers) PrintTail(o.dir, w);
  }
  if (!ok || o.keep) {
    std::printf("scratch directory kept: %s\n", o.dir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(o.dir, ec);
  }
  std::printf(ok ? "PASSED\n" : "FAILED\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Linking the table component installs its raise handler; the engine
  // workers and the checker catch the engine's own errors (EEngineError).
  // A component worker installs the component's again.
  Dbbase::SetRaiseHandler(nullptr);
  const TOptions o = Parse(argc, argv);
  if (o.workerProcess >= 0) {
    if (o.dir.empty()) Usage("--worker-process needs --dir");
    TWorkerOptions w;
    w.dir = o.dir;
    w.worker = o.workerProcess;
    w.seed = o.seed;
    w.rounds = o.rounds;
    w.seconds = o.seconds;
    w.toolMix = o.toolMix;
    w.workers = o.workers;
    return o.component ? RunComponentWorker(w) : RunWorker(w);
  }
  if (!o.check.empty()) {
    Dbbase::InitializeVellum();
    const TCheckResult r = CheckTable(o.check, o.workers, !o.toolMix);
    std::printf("table: %lld live records, %lld deleted slots, %lld BLOB blocks\n",
                static_cast<long long>(r.liveRecords), static_cast<long long>(r.deletedSlots),
                static_cast<long long>(r.blobBlocks));
    for (const std::string& p : r.problems) std::printf("  %s\n", p.c_str());
    std::printf(r.ok() ? "PASSED\n" : "FAILED\n");
    return r.ok() ? 0 : 1;
  }
  return RunParent(o);
}
