// The crash harness's check: what it calls lost, half-made or legitimately
// missing.  A check that calls a lost change legitimate would hide exactly
// the faults the harness is for.
#include <gtest/gtest.h>

#include "tests/crash/crash_check.h"

namespace crash {
namespace {

// kA is the record the logs call W1-1 and kB the one they call W1-2; each case relies on this
// match between the table's identities and the log text.
const TIdentity kA{1, 1}, kB{1, 2};

// Builds the state of a record that is present, at the given version and content hash.
TState At(int version, std::uint64_t hash) { return TState{true, version, hash}; }

// One scenario: the baseline, the run's log lines and the table as found, with the counts Compare
// must report for lost, half-made, exclusive-cached-missing and commit-cut-missing changes.
struct TCase {
  const char* name;
  TTableState baseline;
  std::vector<std::string> log;
  TTableState found;
  int lost, halfMade, exclusiveCached, commitCut;
  // Defaults to halfMade, so every half-made record counts as a fault. A case overrides it with a
  // ninth value when the remains come from a change that promised nothing, e.g. 0 for an in-flight
  // or cut-commit remnant, 1 when a durable version shows other content.
  int halfMadeFaults = halfMade;
};

// Each case differs from its neighbours in one detail (mode, an S line, a K line, the found
// content), so a wrong count points straight at the rule that classified it.
TEST(CrashCheck, ClassifiesEachRecordAgainstTheLog) {
  const TCase cases[] = {
      {"shared append kept", {}, {"M S", "I A W1-1 v1 00000000000000aa", "C A W1-1 v1 00000000000000aa"},
       {{kA, At(1, 0xaa)}}, 0, 0, 0, 0},
      {"shared append lost", {}, {"M S", "I A W1-1 v1 00000000000000aa", "C A W1-1 v1 00000000000000aa"},
       {}, 1, 0, 0, 0},
      {"shared modify lost: the older version shows", {{kA, At(1, 0xaa)}},
       {"M S", "I M W1-1 v2 00000000000000bb", "C M W1-1 v2 00000000000000bb"}, {{kA, At(1, 0xaa)}}, 1, 0, 0, 0},
      {"shared delete lost", {{kA, At(1, 0xaa)}},
       {"M S", "I D W1-1 v2 0000000000000000", "C D W1-1 v2 0000000000000000"}, {{kA, At(1, 0xaa)}}, 1, 0, 0, 0},
      {"a record that was there vanished", {{kA, At(1, 0xaa)}}, {"M S"}, {}, 1, 0, 0, 0},
      {"content no change made", {{kA, At(1, 0xaa)}}, {"M S"}, {{kA, At(1, 0xab)}}, 0, 1, 0, 0},
      {"a record from nowhere (a rolled-back or unfinished transaction)", {}, {"M S"}, {{kB, At(1, 0xcc)}}, 0, 1, 0, 0},
      {"in flight, not applied", {}, {"M S", "I A W1-1 v1 00000000000000aa"}, {}, 0, 0, 0, 0},
      {"in flight, applied", {}, {"M S", "I A W1-1 v1 00000000000000aa"}, {{kA, At(1, 0xaa)}}, 0, 0, 0, 0},
      // Remains of changes that carried no promise are half-made but no fault.
      {"in flight, half-made", {}, {"M S", "I A W1-1 v1 00000000000000aa"}, {{kA, At(1, 0xab)}}, 0, 1, 0, 0, 0},
      {"commit cut, half-made", {{kA, At(1, 0xaa)}}, {"M S", "T 1", "P M W1-1 v2 00000000000000bb"},
       {{kA, At(2, 0xbc)}}, 0, 1, 0, 0, 0},
      {"exclusive cached, half-made", {{kA, At(1, 0xaa)}},
       {"M X", "I M W1-1 v2 00000000000000bb", "C M W1-1 v2 00000000000000bb"}, {{kA, At(2, 0xbc)}}, 0, 1, 0, 0, 0},
      {"a durable version with other content is a fault", {{kA, At(1, 0xaa)}},
       {"M S", "I M W1-1 v2 00000000000000bb", "C M W1-1 v2 00000000000000bb"}, {{kA, At(2, 0xbc)}}, 0, 1, 0, 0, 1},
      {"exclusive, cached change missing", {{kA, At(1, 0xaa)}},
       {"M X", "I M W1-1 v2 00000000000000bb", "C M W1-1 v2 00000000000000bb"}, {{kA, At(1, 0xaa)}}, 0, 0, 1, 0},
      {"exclusive, change before a sync missing", {{kA, At(1, 0xaa)}},
       {"M X", "I M W1-1 v2 00000000000000bb", "C M W1-1 v2 00000000000000bb", "S"}, {{kA, At(1, 0xaa)}}, 1, 0, 0,
       0},
      {"exclusive, a later cached change kept, an earlier synced one implied", {{kA, At(1, 0xaa)}},
       {"M X", "I M W1-1 v2 00000000000000bb", "C M W1-1 v2 00000000000000bb", "S", "I M W1-1 v3 00000000000000cc",
        "C M W1-1 v3 00000000000000cc"},
       {{kA, At(3, 0xcc)}}, 0, 0, 0, 0},
      {"commit cut, nothing kept", {{kA, At(1, 0xaa)}},
       {"M S", "T 1", "P M W1-1 v2 00000000000000bb", "P A W1-2 v1 00000000000000cc"}, {{kA, At(1, 0xaa)}}, 0, 0, 0,
       2},
      {"commit completed", {{kA, At(1, 0xaa)}},
       {"M S", "T 1", "P M W1-1 v2 00000000000000bb", "P A W1-2 v1 00000000000000cc", "K 1"}, {{kA, At(1, 0xaa)}}, 2,
       0, 0, 0},
      {"a line cut short is no change", {}, {"M S", "I A W1-1 v1 00000000000000aa", "C A W1-1 v1 00000"}, {}, 0, 0, 0,
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No damaged records are passed here, so every half-made count comes from comparing the found
    // table with the baseline and the log alone.
    const TFindings f = Compare(c.baseline, ParseRunLog(c.log), c.found, {});
    EXPECT_EQ(f.lost, c.lost);
    EXPECT_EQ(f.halfMade, c.halfMade);
    EXPECT_EQ(f.exclusiveCachedMissing, c.exclusiveCached);
    EXPECT_EQ(f.commitCutMissing, c.commitCut);
    EXPECT_EQ(f.details.empty(), c.lost + c.halfMade == 0);  // every fault is named
    EXPECT_EQ(f.HalfMadeFaults(), c.halfMadeFaults);
  }
}

// One cut commit of two appends, with three outcomes. Both records found means all kept, neither
// means none kept, and only W1-1 means partly kept. None of these is lost or half-made, because a
// P line without its K promises nothing.
TEST(CrashCheck, CountsCutCommitsByWhatTheyKept) {
  const std::vector<std::string> log = {"M S",
                                        "T 1",
                                        "P A W1-1 v1 00000000000000aa",
                                        "P A W1-2 v1 00000000000000bb"};
  const struct {
    TTableState found;
    int all, none, partly;
  } cases[] = {
      {{{kA, At(1, 0xaa)}, {kB, At(1, 0xbb)}}, 1, 0, 0},
      {{}, 0, 1, 0},
      {{{kA, At(1, 0xaa)}}, 0, 0, 1},
  };
  for (const auto& c : cases) {
    // The baseline is empty, so every record found can only come from the transaction's P lines.
    const TFindings f = Compare({}, ParseRunLog(log), c.found, {});
    EXPECT_EQ(f.transactionsCut, 1);
    EXPECT_EQ(f.cutAllKept, c.all);
    EXPECT_EQ(f.cutNoneKept, c.none);
    EXPECT_EQ(f.cutPartlyKept, c.partly);
    EXPECT_EQ(f.lost + f.halfMade, 0);
  }

  // A record appended and deleted by the transaction ends as it began: it
  // shows nothing of whether the commit was kept.
  const std::vector<std::string> undone = {"M S", "T 1", "P A W1-3 v1 00000000000000cc",
                                           "P D W1-3 v2 0000000000000000", "P M W1-1 v2 00000000000000bb"};
  const struct {
    TTableState found;
    int all, none, partly;
  } undoneCases[] = {
      {{{kA, At(2, 0xbb)}}, 1, 0, 0},
      {{{kA, At(1, 0xaa)}}, 0, 1, 0},
  };
  // The baseline holds kA at v1. If kA is found at v2 with hash bb, the commit was all kept; if it
  // is still at v1, none was kept. W1-3 is absent in both outcomes, so it must not tip either one
  // into "partly".
  for (const auto& c : undoneCases) {
    const TFindings f = Compare({{kA, At(1, 0xaa)}}, ParseRunLog(undone), c.found, {});
    EXPECT_EQ(f.cutAllKept, c.all);
    EXPECT_EQ(f.cutNoneKept, c.none);
    EXPECT_EQ(f.cutPartlyKept, c.partly);
    EXPECT_EQ(f.lost + f.halfMade, 0);
  }
}

TEST(CrashCheck, UnreadableRecordsAndForeignLinesAreReported) {
  const TRunLog log = ParseRunLog({"M S", "C A W1-1 v1 00000000000000aa", "garbage"});
  EXPECT_EQ(log.bad.size(), 2u);  // an acknowledgement without intent, and a stray line
  // The table and baseline are empty, so the only half-made count can come from the one damaged
  // entry passed in.
  const TFindings f = Compare({}, log, {}, {"slot 3: engine error 8963"});
  EXPECT_EQ(f.halfMade, 1);
}

}  // namespace
}  // namespace crash
