/*
 * Checks a table after a killed run against the run's log of changes. ReadRunLog drops a line cut
 * by the kill, and ParseRunLog turns the log into changes, each with a certainty: durable, still
 * cached under exclusive use, cut in a transaction's commit, or in flight. Compare walks every
 * record named by the baseline, the log or the table and replays its changes into a list of
 * states. It then decides whether the shown state is one the promises allow, was lost, or was made
 * by no change, and tallies these in TFindings.
 */
#include "tests/crash/crash_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

namespace crash {

using stress::Hex16;

// Writes the form ParseChange reads back: tag, op, id text, version and the hash as 16 hex digits;
// snprintf truncates anything past 96 bytes.
std::string FormatChange(char tag, const TChange& c) {
  char line[96];
  std::snprintf(line, sizeof line, "%c %c %s v%d %s", tag, c.op, c.id.Text().c_str(), c.version,
                Hex16(c.hash).c_str());
  return line;
}

namespace {

// Accepts a line only if all six fields convert, %n shows nothing follows them, the hash is
// exactly 16 lowercase hex digits and op is A, M or D; %n is not counted in sscanf's return, hence
// 6.
bool ParseChange(const std::string& line, char& tag, TChange& c) {
  char op = 0;
  int worker = 0, version = 0, used = 0;
  long long sequence = 0;
  char hash[17] = {};
  if (std::sscanf(line.c_str(), "%c %c W%d-%lld v%d %16[0-9a-f]%n", &tag, &op, &worker, &sequence, &version, hash,
                  &used) != 6)
    return false;
  if (static_cast<std::size_t>(used) != line.size() || std::strlen(hash) != 16) return false;
  if (op != 'A' && op != 'M' && op != 'D') return false;
  c.op = op;
  c.id = {worker, sequence};
  c.version = version;
  c.hash = std::strtoull(hash, nullptr, 16);
  return true;
}

bool SameChange(const TChange& a, const TChange& b) {
  return a.op == b.op && a.id == b.id && a.version == b.version && a.hash == b.hash;
}

}  // namespace

// Replays the log in order, keeping a pending intent that the next C line must match field for
// field, and the transaction being committed. In exclusive mode an acknowledged change stays
// cExclusiveCached until an S line makes it durable. A P line between T n and K n stays cCommitCut
// until K n makes it durable.
TRunLog ParseRunLog(const std::vector<std::string>& lines) {
  TRunLog log;
  bool haveIntent = false;
  TChange intent;
  int committing = 0;
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    if (line == "M S" || line == "M X") {
      log.exclusive = line == "M X";
      continue;
    }
    if (line == "S") {
      for (TChange& c : log.changes)
        if (c.certainty == cExclusiveCached) c.certainty = cDurable;
      continue;
    }
    int n = 0;
    char rest = 0;
    // The trailing %c makes sscanf return 2 when anything follows the number, so a line like T 5x
    // falls through to ParseChange and is reported bad.
    if (std::sscanf(line.c_str(), "T %d%c", &n, &rest) == 1) {
      committing = n;
      continue;
    }
    if (std::sscanf(line.c_str(), "K %d%c", &n, &rest) == 1) {
      for (TChange& c : log.changes)
        if (c.transaction == n && c.certainty == cCommitCut) c.certainty = cDurable;
      committing = 0;
      continue;
    }
    char tag = 0;
    TChange c;
    if (!ParseChange(line, tag, c)) {
      log.bad.push_back(line);
      continue;
    }
    if (tag == 'I') {
      // A second intent replaces the first; the first is reported and never becomes a change.
      if (haveIntent) log.bad.push_back("an intent without its acknowledgement before: " + line);
      intent = c;
      haveIntent = true;
    } else if (tag == 'C') {
      if (!haveIntent || !SameChange(intent, c)) {
        log.bad.push_back("an acknowledgement of no intent: " + line);
        continue;
      }
      haveIntent = false;
      c.certainty = log.exclusive ? cExclusiveCached : cDurable;
      log.changes.push_back(c);
    } else if (tag == 'P' && committing != 0) {
      c.certainty = cCommitCut;
      c.transaction = committing;
      log.changes.push_back(c);
    } else {
      log.bad.push_back(line);
    }
  }
  // An intent never acknowledged may or may not have reached the table, so it is kept as in
  // flight.
  if (haveIntent) {
    intent.certainty = cInFlight;
    log.changes.push_back(intent);
  }
  return log;
}

TRunLog ReadRunLog(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  // A line cut by the kill (no line end) is an unfinished write: the
  // change it names was never acknowledged.
  if (!lines.empty()) {
    // getline stopped at end of file and set the fail bit; without clear the seek and get would
    // fail, and the cut line would be kept.
    in.clear();
    in.seekg(-1, std::ios::end);
    char last = 0;
    if (in.get(last) && last != '\n') lines.pop_back();
  }
  return ParseRunLog(lines);
}

TFindings Compare(const TTableState& baseline, const TRunLog& log, const TTableState& found,
                  const std::vector<std::string>& damaged) {
  TFindings f;
  for (const std::string& d : damaged) {
    ++f.halfMade;
    f.details.push_back("unreadable record: " + d);
  }
  // Pointers into log.changes, grouped per record in log order, so change k yields states[k+1].
  std::map<TIdentity, std::vector<const TChange*>> byRecord;
  for (const TChange& c : log.changes) {
    byRecord[c.id].push_back(&c);
    if (c.certainty != cInFlight) ++f.acknowledged;
  }
  std::set<TIdentity> ids;
  for (const auto& [id, s] : baseline) ids.insert(id);
  for (const auto& [id, s] : byRecord) ids.insert(id);
  for (const auto& [id, s] : found) ids.insert(id);

  // Per commit-cut transaction: changes kept and changes missing.
  std::map<int, std::pair<int, int>> cut;
  for (const TIdentity& id : ids) {
    const auto b = baseline.find(id);
    const auto a = found.find(id);
    const TState before = b == baseline.end() ? TState{} : b->second;
    const TState actual = a == found.end() ? TState{} : a->second;
    const auto r = byRecord.find(id);
    // An empty list for records the log never names, bound by reference so no copy is made.
    static const std::vector<const TChange*> none;
    const std::vector<const TChange*>& changes = r == byRecord.end() ? none : r->second;
    // states[0] is the state before the run, states[k] the one after change k.
    std::vector<TState> states{before};
    for (const TChange* c : changes) states.push_back(c->op == 'D' ? TState{} : TState{true, c->version, c->hash});
    int required = 0;  // the last durable change's state
    for (std::size_t k = 0; k < changes.size(); ++k)
      if (changes[k]->certainty == cDurable) required = static_cast<int>(k + 1);
    int at = -1;  // the latest state from the required one on that the table shows
    for (int k = static_cast<int>(states.size()) - 1; k >= required; --k)
      if (states[k] == actual) {
        at = k;
        break;
      }
    if (at >= 0) {
      // Changes from index at onward lead past the shown state, so they were not applied; a cut
      // commit's change here counts as missing for its transaction.
      for (std::size_t k = static_cast<std::size_t>(at); k < changes.size(); ++k) {
        const TChange& c = *changes[k];
        if (c.certainty == cExclusiveCached) ++f.exclusiveCachedMissing;
        if (c.certainty == cCommitCut) {
          ++f.commitCutMissing;
          ++cut[c.transaction].second;
        }
        if (c.certainty == cInFlight) ++f.inFlightNotApplied;
      }
      // Changes that lead from a state the table shows back to that same
      // state (an append and a delete of one record in one transaction)
      // tell nothing: whether they were kept is unknown, so they count
      // neither as kept nor as missing.
      int first = required;
      while (!(states[static_cast<std::size_t>(first)] == actual)) ++first;
      // first is the earliest matching state at or after required, and it exists because
      // states[at] matches; changes from required to first-1 were kept. Example: absent, then
      // durable A v1, cut M v2, cut D, with the table absent, gives required 1, at 3 and first 3,
      // so M and D count as kept.
      for (int k = required; k < first; ++k) {
        const TChange& c = *changes[static_cast<std::size_t>(k)];
        if (c.certainty == cCommitCut) ++cut[c.transaction].first;
        if (c.certainty == cInFlight) ++f.inFlightApplied;
      }
      continue;
    }
    // The shown state is not reachable from the required one, so look for an older state the table
    // fell back to.
    int older = -1;
    for (int k = required - 1; k >= 0; --k)
      if (states[static_cast<std::size_t>(k)] == actual) {
        older = k;
        break;
      }
    const std::string name = id.Text();
    auto describe = [](const TState& s) {
      return s.present ? "v" + std::to_string(s.version) + " " + Hex16(s.hash) : std::string("absent");
    };
    if (older >= 0) {
      int lost = 0;
      // Counts only the durable changes undone between that older state and the required one.
      for (int k = older; k < required; ++k)
        if (changes[static_cast<std::size_t>(k)]->certainty == cDurable) ++lost;
      f.lost += lost;
      f.details.push_back(name + ": " + std::to_string(lost) + " acknowledged change(s) lost: the table shows " +
                          describe(actual) + ", acknowledged was " + describe(states[required]));
    } else if (!actual.present) {
      ++f.lost;
      f.details.push_back(name + ": the record vanished; acknowledged was " + describe(states[required]));
    } else {
      ++f.halfMade;
      // A change without promise that produced this version left it half-made.
      const TChange* unpromised = nullptr;
      // Matches by version alone, not by hash; the last such change wins.
      for (std::size_t k = static_cast<std::size_t>(required); k < changes.size(); ++k)
        if (changes[k]->certainty != cDurable && changes[k]->version == actual.version) unpromised = changes[k];
      std::string why;
      if (unpromised) {
        switch (unpromised->certainty) {
          case cInFlight: ++f.halfMadeInFlight; why = "in flight at the kill"; break;
          case cCommitCut: ++f.halfMadeCommitCut; why = "cut in its commit"; break;
          default: ++f.halfMadeExclusiveCached; why = "still cached in exclusive use"; break;
        }
        why = "; v" + std::to_string(unpromised->version) + " " + Hex16(unpromised->hash) + " was " + why;
      }
      f.details.push_back(name + ": the table shows " + describe(actual) + ", which no change made (acknowledged was " +
                          describe(states[required]) + why + ")");
    }
  }
  // Only transactions with at least one counted change appear here; one with both kept and missing
  // changes counts as partly kept.
  for (const auto& [n, counts] : cut) {
    ++f.transactionsCut;
    if (counts.second == 0)
      ++f.cutAllKept;
    else if (counts.first == 0)
      ++f.cutNoneKept;
    else
      ++f.cutPartlyKept;
  }
  return f;
}

}  // namespace crash
