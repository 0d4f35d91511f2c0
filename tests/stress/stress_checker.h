// The checker of the stress program: after the workers ended, opens the
// table exclusively and compares it with itself and with the workers' logs.
//
// The table against itself:
//  - the index header's record count, the primary index's count and the
//    live slots agree;
//  - walking each user index gives every live record exactly once, keys
//    strictly rising (the non-unique index's keys end in the record ID);
//    each index also passes the index file's own VerifyIndex, and the
//    internal index holds one key per slot;
//  - the free-record chain from the header reaches every deleted slot
//    once, and no live slot;
//  - every Note's BLOB chain belongs to its record (record numbers, back
//    links, the first block's length, block lengths adding up), no block
//    serves two chains, the BLOB free list holds none of them, and every
//    block of the file is either in a chain or free;
//  - every Note reads back whole through the engine and matches its hash.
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

// The table in dir (workers' logs 0 .. workers-1 beside it).
TCheckResult CheckTable(const std::string& dir, int workers);

}  // namespace stress
