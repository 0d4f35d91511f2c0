// One worker process of the stress program.
//
// A worker opens the table SHARED and, round after round, picks an
// operation from its seeded generator: append, modify (the Note sometimes,
// sometimes in another size class), delete, read a record by key, walk an
// index, take and release a record lock, take and release the table lock,
// or a short transaction of several changes that commits or rolls back.
//
// Contention between users is expected and counted, never a failure: a
// record locked by another user (10258), the table locked (10241), an
// engine lock not obtained in time (10249), a record deleted by another
// user (8710).  The attempt is retried a few times, then skipped.  Every
// other engine error, and every inconsistency a worker sees itself (a
// record it cannot parse, a Note whose hash does not match, a walk that
// goes backwards), is a failure: the worker notes it in its log and on
// standard error and ends with exit code 2.
//
// Every committed change is logged (stress_table.h) before the next round.
// Odd-numbered workers use strict change detection, even ones the default.
//
// The tool mix (toolMix) works as separate runs of the vellum tool do: each
// round is one command that opens the table shared (default change
// detection), does its work and closes it again, so every command starts
// from empty caches and its first look at the headers is the open's.  The
// commands: insert one record; import 5 to 40 records in one transaction;
// update the Notes of the records a filter passes, in one transaction;
// delete one record, or every record whose Subject has a prefix, in one
// transaction (the records picked by a filter first, as the tool does);
// list an index whole; count.  A command refused by another user's lock
// (the codes above) is abandoned whole, as the tool's would be; nothing is
// logged but progress notes, so the check is the table against itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace stress {

enum TContentionKind : int { ckRecordLocked, ckTableLocked, ckLockTimeout, ckRecordGone, ckKindCount };
const char* ContentionName(int kind);

struct TWorkerOptions {
  std::string dir;
  int worker = 0;
  std::uint64_t seed = 1;
  std::int64_t rounds = 0;  // 0: no limit
  double seconds = 0;       // 0: no deadline
  bool toolMix = false;     // one open and close per command (see above)
  int workers = 1;          // how many workers share the table
};

struct TWorkerStats {
  std::int64_t rounds = 0;
  std::int64_t operations = 0;
  std::int64_t changes = 0;  // committed
  std::array<std::int64_t, ckKindCount> contention{};
};

// Runs the worker; the exit code of the process (0, or 2 after a failure).
// The statistics are written to StatsPath.
int RunWorker(const TWorkerOptions& options);

// Writes / reads a stats file; reading: false when it is missing or
// malformed.
void WriteWorkerStats(const std::string& path, const TWorkerStats& stats);
bool ReadWorkerStats(const std::string& path, TWorkerStats& stats);

}  // namespace stress
