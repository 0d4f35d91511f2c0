// The crash harness's log and its check of a table against it.
//
// A child process changes the table and keeps a log (one per run, written
// with write() and made durable with fdatasync() where noted):
//
//   M S | M X                 the run's mode: shared or exclusive
//   I <op> <id> v<n> <hash>   intent: the change about to be made (outside
//                             a transaction), written before the call
//   C <op> <id> v<n> <hash>   the engine acknowledged that change (synced)
//   S                         every change acknowledged so far is in the
//                             files (exclusive use: after a flush) (synced)
//   T <n>                     transaction n is about to commit; its changes
//   P <op> <id> v<n> <hash>   follow, one line each (synced before commit)
//   K <n>                     transaction n committed (synced)
//   # ...                     a note
//
// <op> is A (append), M (modify) or D (delete, hash 0); <id> and the hash
// are those of the stress table (stress_table.h): a record's Subject names
// its identity and version, the hash covers its whole content.  Changes of
// a rolled-back transaction, or of one still open at the kill, are never
// logged: if one shows in the table it is reported as half-made.
//
// What a change's acknowledgement promises after the process is killed:
//   durable           shared use outside a transaction (written through
//                     before the call returns), anything before a later S,
//                     a transaction whose K was logged: it must be there;
//   exclusive cached  acknowledged in exclusive use after the last S: the
//                     caches may still have held it (legitimately missing);
//   commit cut        a P line without its K: the commit may have been cut
//                     anywhere (legitimately missing, whole or in part);
//   in flight         an I line without its C: it may or may not be there.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/stress/stress_table.h"

namespace crash {

using stress::TIdentity;

enum TCertainty { cDurable, cExclusiveCached, cCommitCut, cInFlight };

struct TChange {
  char op = 'A';
  TIdentity id;
  int version = 0;
  std::uint64_t hash = 0;
  TCertainty certainty = cDurable;
  int transaction = 0;  // 0: outside a transaction
};

std::string FormatChange(char tag, const TChange& c);

struct TRunLog {
  bool exclusive = false;
  std::vector<TChange> changes;  // in the order made
  std::vector<std::string> bad;  // lines that are not part of the format
};
TRunLog ParseRunLog(const std::vector<std::string>& lines);
TRunLog ReadRunLog(const std::string& path);

// One record's state: absent, or a version with its content hash.
struct TState {
  bool present = false;
  int version = 0;
  std::uint64_t hash = 0;
  bool operator==(const TState&) const = default;
};
using TTableState = std::map<TIdentity, TState>;

struct TFindings {
  // Faults.
  int lost = 0;      // durable changes the table does not show
  int halfMade = 0;  // records in a state no change produced
  // Legitimately missing, counted apart.
  int exclusiveCachedMissing = 0;
  int commitCutMissing = 0;
  int transactionsCut = 0, cutAllKept = 0, cutNoneKept = 0, cutPartlyKept = 0;
  // Unacknowledged changes at the kill.
  int inFlightApplied = 0, inFlightNotApplied = 0;
  int acknowledged = 0;               // changes with a C or P line
  std::vector<std::string> details;  // one line per fault
};

// Compares the table as found (after any repair) with the state before the
// run (baseline) and the run's log.  damaged lists records found that could
// not be read or named (each counts as half-made).
TFindings Compare(const TTableState& baseline, const TRunLog& log, const TTableState& found,
                  const std::vector<std::string>& damaged);

}  // namespace crash
