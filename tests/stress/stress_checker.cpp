/*
 * Checks a table left by the stress workers. CheckTable builds one TChecker and runs it. The
 * checker first reduces the workers' logs to the last committed entry of each identity. It then
 * opens the table exclusively, takes the engine's verification report, reads every record in
 * primary-key order into a map keyed by identity, and compares the two maps in both directions.
 * Problems are collected as text rather than thrown, and the workers a problem names are kept as
 * offenders so that their log tails can be shown.
 */
#include "tests/stress/stress_checker.h"

#include <map>
#include <unordered_map>

#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/blob/blobfile.h"
#include "engine/datafile/datafile.h"
#include "engine/index/indexfile.h"
#include "engine/index/keydef.h"
#include "tests/stress/stress_table.h"

namespace stress {

using namespace Dbbase;
using Dbdata::TDataFile;
using Dbdata::TRecord;

namespace {

// One record as read from the table: its slot, the version parsed from its Subject, and the hash
// of its whole content.
struct TFound {
  std::int32_t slot = 0;
  int version = 0;
  std::uint64_t hash = 0;
  std::string subject;
};

class TChecker {
 public:
  TChecker(const std::string& dir, int workers, bool withLogs)
      : dir_(dir), workers_(workers), withLogs_(withLogs) {}

  // The logs are read before the table is opened, so last_ is complete when CompareWithLogs runs;
  // a bad log adds problems but never stops the table check.
  TCheckResult Run() {
    if (withLogs_) CheckLogs();
    try {
      t_.SetFileName(TablePath(dir_));
      t_.SetExclusive(true);
      t_.Open();
      // buf_ holds one logical record and is reused by every read in ReadRecords.
      buf_.resize(t_.GetLogicalRecordSize());
      // The table against itself: the engine's own verification.
      const Dbdata::TVerifyReport report = t_.VerifyDataFile();
      for (const std::string& finding : report.Findings) Problem(finding);
      result_.liveRecords = report.LiveRecords;
      result_.deletedSlots = report.DeletedSlots;
      result_.blobBlocks = report.BlobBlocks;
      ReadRecords();
      if (withLogs_) CompareWithLogs();
      t_.Close();
    } catch (const EEngineError& e) {
      Problem("engine error " + std::to_string(e.ErrorCode()) + " (" + e.what() + ") while checking");
    }
    return std::move(result_);
  }

 private:
  void Problem(std::string text, int offender = -1) {
    result_.problems.push_back(std::move(text));
    if (offender >= 0) result_.offenders.insert(offender);
  }

  // ---- the logs ------------------------------------------------------------------------------
  void CheckLogs() {
    std::vector<std::string> bad;
    const std::vector<TLogEntry> entries = ReadLogs(dir_, workers_, bad);
    for (std::string& b : bad) Problem("unreadable log: " + b);
    // Only committed entries count; rolled-back entries ('R') are ignored.
    std::map<TIdentity, std::vector<const TLogEntry*>> byIdentity;
    for (const TLogEntry& e : entries)
      if (e.committed) byIdentity[e.id].push_back(&e);
    for (auto& [id, list] : byIdentity) {
      std::map<int, const TLogEntry*> byVersion;
      for (const TLogEntry* e : list) {
        // A failed emplace means two committed entries for one version: two workers changed the
        // same base version and one change overwrote the other.
        auto [it, fresh] = byVersion.emplace(e->version, e);
        if (!fresh)
          Problem(id.Text() + ": version " + std::to_string(e->version) + " committed twice (worker " +
                      std::to_string(it->second->worker) + " line " + std::to_string(it->second->line) +
                      ", worker " + std::to_string(e->worker) + " line " + std::to_string(e->line) +
                      "): a lost update",
                  e->worker);
      }
      // std::map iterates versions in ascending order, so they must run 1, 2, 3, and so on. With
      // versions 1, 2 and 4, the report is "committed version 4 follows 2". Because expected
      // restarts from the version found, one gap gives one problem rather than one for every later
      // version.
      int expected = 1;
      for (auto& [version, e] : byVersion) {
        if (version != expected)
          Problem(id.Text() + ": committed version " + std::to_string(version) + " follows " +
                      std::to_string(expected - 1) + " (worker " + std::to_string(e->worker) + " line " +
                      std::to_string(e->line) + ")",
                  e->worker);
        expected = version + 1;
        // An append must be exactly version 1, and version 1 must be an append.
        if ((e->op == 'A') != (version == 1))
          Problem(id.Text() + ": op " + e->op + " at version " + std::to_string(version), e->worker);
        // A deletion must carry the highest committed version of its identity.
        if (e->op == 'D' && version != byVersion.rbegin()->first)
          Problem(id.Text() + ": changed after its deletion at version " + std::to_string(version), e->worker);
      }
      // The entry of the highest committed version is the identity's final state for
      // CompareWithLogs.
      last_[id] = *byVersion.rbegin()->second;
    }
  }

  // ---- the records, in primary-key order --------------------------------------------------------
  void ReadRecords() {
    // Walking the primary index visits each live record once; the loop stops at the first code
    // other than VE_NONE.
    t_.SetKeyIndex(PrimaryIndex);
    t_.SetToBegin();
    while (t_.GetNextRecord(buf_.data()) == VE_NONE) ReadRecord(t_.GetPhysicalRecordNumber());
  }

  void ReadRecord(std::int32_t slot) {
    TFound f;
    f.slot = slot;
    TIdentity id;
    f.subject = GetString(t_, fSubject, buf_.data());
    // A Subject that does not parse gives no identity, so the record is reported by its slot and
    // left out of found_.
    if (!ParseSubject(f.subject, id, f.version)) {
      Problem("slot " + std::to_string(slot) + " holds Subject \"" + f.subject + "\"");
      return;
    }
    try {
      // If the Note cannot be read, f.hash stays 0. The record still goes into found_ and can then
      // also show a hash mismatch against the log.
      const TContent c = ReadContent(t_, buf_.data());
      f.hash = c.Hash();
      if (!NoteIntact(c.note))
        Problem(id.Text() + " (slot " + std::to_string(slot) + "): the Note does not match its hash", id.worker);
    } catch (const EEngineError& e) {
      Problem(id.Text() + " (slot " + std::to_string(slot) + "): the Note cannot be read: engine error " +
                  std::to_string(e.ErrorCode()),
              id.worker);
    }
    // A second record with the same identity is reported with the slot of the first, which stays
    // in found_.
    if (!found_.emplace(id, f).second)
      Problem(id.Text() + " is in slots " + std::to_string(found_[id].slot) + " and " + std::to_string(slot),
              id.worker);
  }

  // ---- the table against the logs ----------------------------------------------------------------
  void CompareWithLogs() {
    // Every record in the table must be the last committed, undeleted state of its identity. For
    // each record, only the first failing test is reported: phantom, deleted, version, then hash.
    for (auto& [id, f] : found_) {
      auto it = last_.find(id);
      if (it == last_.end()) {
        Problem(id.Text() + " (slot " + std::to_string(f.slot) + ", \"" + f.subject +
                    "\") is in the table, but no log committed it: a phantom",
                id.worker);
        continue;
      }
      const TLogEntry& e = it->second;
      const std::string where = " (worker " + std::to_string(e.worker) + " line " + std::to_string(e.line) + ")";
      if (e.op == 'D') {
        Problem(id.Text() + " was deleted at version " + std::to_string(e.version) + where +
                    " but is in slot " + std::to_string(f.slot) + " at version " + std::to_string(f.version),
                e.worker);
      } else if (f.version != e.version) {
        Problem(id.Text() + " is at version " + std::to_string(f.version) + ", its last committed change is " +
                    std::to_string(e.version) + where,
                e.worker);
      } else if (f.hash != e.hash) {
        Problem(id.Text() + " v" + std::to_string(f.version) + " has content hash " + Hex16(f.hash) +
                    ", the log " + Hex16(e.hash) + where,
                e.worker);
      }
    }
    // Every identity whose last committed change is not a deletion must have been found in the
    // table.
    for (auto& [id, e] : last_) {
      if (e.op == 'D' || found_.count(id)) continue;
      Problem(id.Text() + " v" + std::to_string(e.version) + " is committed (worker " + std::to_string(e.worker) +
                  " line " + std::to_string(e.line) + ") but not in the table",
              e.worker);
    }
  }

  std::string dir_;
  int workers_;
  bool withLogs_;
  TDataFile t_;
  std::vector<std::uint8_t> buf_;
  TCheckResult result_;
  std::map<TIdentity, TLogEntry> last_;
  std::map<TIdentity, TFound> found_;
};

}  // namespace

TCheckResult CheckTable(const std::string& dir, int workers, bool withLogs) {
  TChecker checker(dir, workers, withLogs);
  return checker.Run();
}

}  // namespace stress
