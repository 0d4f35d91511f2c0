// The checker of the stress program: after the workers ended, opens the
// table exclusively and compares it with itself and with the workers' logs.
//
// The table against itself: the engine's VerifyDataFile (slots, the
// free-record chain, every index, every BLOB chain and the free list), and
// every Note reads back whole through the engine and matches its hash.
//
// The table against the logs:
//  - committed versions of each identity run 1, 2, ... without repeats or
//    gaps (a repeat is a lost update, a gap a change built on a version
//    that never committed); an append is version 1, a deletion the last;
//  - every identity whose last committed change is not a deletion is in
//    the table with that version and content hash; deleted identities and
//    identities no log created (phantoms) are not.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace stress {

struct TCheckResult {
  std::vector<std::string> problems;
  std::set<int> offenders;  // workers whose logs name the identities of problems
  std::int64_t liveRecords = 0;
  std::int64_t deletedSlots = 0;
  std::int64_t blobBlocks = 0;
  bool ok() const { return problems.empty(); }
};

// The table in dir (workers' logs 0 .. workers-1 beside it).  Without
// withLogs only the table against itself: the tool mix logs no changes.
TCheckResult CheckTable(const std::string& dir, int workers, bool withLogs = true);

}  // namespace stress
