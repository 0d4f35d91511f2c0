#include "tests/stress/stress_worker.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/base/cleanup.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "engine/expr/exprparser.h"
#include "engine/index/filter.h"
#include "engine/index/indexfile.h"
#include "engine/index/keydef.h"
#include "tests/stress/stress_table.h"
#include "tests/stress/worker_base.h"

namespace stress {

using namespace Dbbase;
using Dbdata::TDataFile;

const char* ContentionName(int kind) {
  switch (kind) {
    case ckRecordLocked: return "record locked by another user (10258)";
    case ckTableLocked: return "table locked by another user (10241)";
    case ckLockTimeout: return "engine lock not obtained in time (10249)";
    case ckRecordGone: return "record deleted by another user (8710)";
    default: return "?";
  }
}

namespace {

// An inconsistency or an unexpected error: ends the worker.

int ContentionKind(TErrorCode code) {
  switch (code) {
    case VE_RECLOCKFAILED: return ckRecordLocked;
    case VE_LOCKED: return ckTableLocked;
    case VE_LOCKFAILURE: return ckLockTimeout;
    case VE_RECNOTFOUND: return ckRecordGone;
    default: return -1;
  }
}

std::string EngineErrorText(const EEngineError& e) {
  return "engine error " + std::to_string(e.ErrorCode()) + " (" + e.what() + ")";
}

class TWorker : TWorkerBase {
 public:
  explicit TWorker(const TWorkerOptions& o) : TWorkerBase(o, o.seed * 0x9E3779B97F4A7C15ull + o.worker + 1) {}

  int Run() {
    return RunLogged("# worker " + std::to_string(o_.worker) + " seed " + std::to_string(o_.seed),
                     [&] { o_.toolMix ? Rounds([&] { ToolRound(); }) : RunEngineMix(); },
                     [](const std::exception& e) {
                       const auto* engine = dynamic_cast<const EEngineError*>(&e);
                       return engine ? EngineErrorText(*engine) + " outside any operation" : std::string(e.what());
                     });
  }

 private:
  void RunEngineMix() {
    t_.SetFileName(TablePath(o_.dir));
    t_.SetExclusive(false);
    t_.Open();
    // Short user-lock retries keep the workers busy rather than waiting;
    // the engine locks keep their normal rule.
    t_.LockRetryCount = 2;
    t_.LockWaitTime = 10;
    // Odd workers check for other users' changes before every read, even
    // ones only when a read must come from disk.
    t_.SetStrictChangeDetection(o_.worker % 2 == 1);
    buf_.resize(t_.GetLogicalRecordSize());
    probe_.resize(t_.GetLogicalRecordSize());
    Rounds([&] { Round(); });
    t_.Close();
  }

  // ---- one round -------------------------------------------------------------------------
  void Round() {
    const int pick = Uniform(0, 99);
    if (pick < 20) {
      Attempt("append", [&] { Append(); });
    } else if (pick < 40) {
      Attempt("modify", [&] { Modify(); });
    } else if (pick < 48) {
      Attempt("delete", [&] { Delete(); });
    } else if (pick < 63) {
      Attempt("read", [&] { ReadByKey(); });
    } else if (pick < 73) {
      Attempt("walk", [&] { Walk(); });
    } else if (pick < 80) {
      Attempt("record lock", [&] { LockRecord(); });
    } else if (pick < 84) {
      Attempt("table lock", [&] { LockTable(); });
    } else {
      Transaction();
    }
  }

  // Runs one operation; contention is counted and the operation tried
  // again up to twice, then skipped.  False when it was skipped.
  template <typename F>
  bool Attempt(const char* what, F&& f) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      ++stats_.operations;
      try {
        f();
        return true;
      } catch (const EEngineError& e) {
        const int kind = ContentionKind(e.ErrorCode());
        if (kind < 0) throw TFailure(EngineErrorText(e) + " during " + what);
        ++stats_.contention[kind];
        CleanUp();
        usleep(static_cast<useconds_t>(Uniform(200, 3000)));
      }
    }
    return false;
  }

  // After a refused operation: no BLOB buffer stays open, and outside a
  // transaction no lock stays held.
  void CleanUp() {
    t_.FreeBlobs();
    if (inTransaction_) return;
    if (t_.GetUserWriteLocked()) t_.UserWriteUnlockDataFile();
    t_.UserWriteUnlockAllRecords();
  }

  // ---- operations ------------------------------------------------------------------------
  void Append() {
    const TIdentity id{o_.worker, nextSequence_};
    const TContent c = NewContent(id, 1);
    t_.InitRecord(buf_.data());
    PutContent(t_, buf_.data(), c, true);
    t_.AppendRecord(buf_.data());
    t_.FreeBlobs();
    ++nextSequence_;
    Changed('A', id, 1, c.Hash());
  }

  void Modify() {
    TIdentity id;
    int version = 0;
    TContent c;
    if (!PickLocked(id, version, c)) return;
    c.subject = Subject(id, version + 1);
    if (Uniform(0, 1)) c.faqName = FAQName(Uniform(0, FAQNameCount - 1));
    if (Uniform(0, 2) == 0) c.date = NewDate();
    bool newNote = Uniform(0, 1) == 1;
    if (newNote) {
      // Mostly in the size class the Note had, sometimes in another.
      int sizeClass = c.note.size() < 500 ? 0 : c.note.size() < 1200 ? 1 : 2;
      if (Uniform(0, 2) == 0) sizeClass = Uniform(0, 2);
      c.note = NewNote(id, sizeClass);
    }
    PutContent(t_, buf_.data(), c, newNote);
    t_.ModifyRecord(buf_.data(), true, false);
    t_.FreeBlobs();
    Changed('M', id, version + 1, c.Hash());
  }

  void Delete() {
    TIdentity id;
    int version = 0;
    TContent c;
    if (!PickLocked(id, version, c)) return;
    t_.DeleteRecord(false);
    Changed('D', id, version + 1, 0);
  }

  void ReadByKey() {
    if (!FindRandom(Uniform(0, 1) ? PrimaryIndex : FAQNameIndex)) return;
    if (t_.GetCurrentRecord(buf_.data(), false) != VE_NONE) return;
    CheckRecord(buf_.data(), true, "read");
  }

  // A few steps from a random key or from the start, now and then the
  // whole index; keys must rise strictly from record to record.
  void Walk() {
    const std::uint8_t index = Uniform(0, 1) ? PrimaryIndex : FAQNameIndex;
    const bool whole = Uniform(0, 19) == 0;
    const int steps = whole ? 1 << 30 : Uniform(1, 20);
    if (whole || Uniform(0, 1)) {
      t_.SetKeyIndex(index);
      t_.SetToBegin();
    } else if (!FindRandom(index)) {
      return;
    }
    const std::uint16_t size = t_.GetKeySize();
    std::vector<std::uint8_t> previous(Dbindx::MaxKeySize), key(Dbindx::MaxKeySize);
    bool havePrevious = false;
    for (int i = 0; i < steps; ++i) {
      const TErrorCode code = t_.GetNextRecord(buf_.data());
      if (code == VE_EOF) break;
      if (code != VE_NONE) throw TFailure("walk: GetNextRecord returned " + std::to_string(code));
      CheckRecord(buf_.data(), Uniform(0, 3) == 0, "walk");
      t_.GetKeyValues(buf_.data(), key.data(), buf_.data());
      if (havePrevious && t_.IndexFile().CompareKeys(previous.data(), key.data(), size, false) >= 0)
        throw TFailure("walk of index " + std::to_string(index) + " went backwards or repeated a key at \"" +
                       GetString(t_, fSubject, buf_.data()) + "\"");
      previous = key;
      havePrevious = true;
    }
  }

  void LockRecord() {
    if (!PositionRandom()) return;
    if (t_.GetCurrentRecord(buf_.data(), true) != VE_NONE) {
      t_.UserWriteUnlockAllRecords();
      return;
    }
    usleep(static_cast<useconds_t>(Uniform(0, 2000)));
    t_.UserWriteUnlockAllRecords();
  }

  // The table lock, now and then with a modification under it.
  void LockTable() {
    t_.UserWriteLockDataFile();
    if (Uniform(0, 1)) Modify();
    usleep(static_cast<useconds_t>(Uniform(0, 3000)));
    t_.UserWriteUnlockDataFile();
  }

  void Transaction() {
    const int changes = Uniform(2, 5);
    const bool commit = Uniform(0, 3) != 0;
    Note("# transaction of " + std::to_string(changes) + (commit ? ", to commit" : ", to roll back"));
    ++stats_.operations;
    t_.StartTransaction();
    inTransaction_ = true;
    pending_.clear();
    for (int i = 0; i < changes; ++i) {
      const int pick = Uniform(0, 9);
      if (pick < 4)
        Attempt("append in a transaction", [&] { Append(); });
      else if (pick < 8)
        Attempt("modify in a transaction", [&] { Modify(); });
      else
        Attempt("delete in a transaction", [&] { Delete(); });
    }
    ++stats_.operations;
    try {
      if (commit)
        t_.CommitTransaction();
      else
        t_.RollbackTransaction();
    } catch (const EEngineError& e) {
      throw TFailure(EngineErrorText(e) + (commit ? " at commit" : " at rollback"));
    }
    inTransaction_ = false;
    for (TLogEntry& e : pending_) {
      e.committed = commit;
      Log(e);
      if (commit) ++stats_.changes;
    }
    pending_.clear();
    Note(commit ? "# committed" : "# rolled back");
    // Locks taken before the transaction's first change.
    t_.UserWriteUnlockAllRecords();
  }

  // ---- the tool mix -------------------------------------------------------------------------
  // One command: its own handle, opened and closed as a process of the
  // tool opens and closes the table.  Contention abandons the command (its
  // transaction goes with the close); any other error is a failure.
  void ToolRound() {
    const int pick = Uniform(0, 99);
    const char* what = pick < 20 ? "insert" : pick < 32 ? "import" : pick < 47 ? "update" : pick < 59 ? "delete one"
                     : pick < 67 ? "delete a prefix" : pick < 80 ? "list" : "count";
    ++stats_.operations;
    TDataFile t;
    try {
      t.SetFileName(TablePath(o_.dir));
      t.SetExclusive(false);
      // The tool reads (list, count) through a read-only handle.
      t.SetReadOnly(pick >= 67);
      t.Open();
      buf_.resize(t.GetLogicalRecordSize());
      if (pick < 20) {
        ToolInsert(t, 1, false);
      } else if (pick < 32) {
        ToolInsert(t, Uniform(5, 40), true);
      } else if (pick < 47) {
        ToolUpdate(t, Matching(t, SubjectPrefix(false)));
      } else if (pick < 67) {
        ToolDelete(t, Matching(t, SubjectPrefix(pick < 59)));
      } else if (pick < 80) {
        ToolList(t);
      } else {
        t.SetKeyIndex(Uniform(0, 1) ? PrimaryIndex : FAQNameIndex);
        if (t.GetRecordCount() < 0) throw TFailure("count: a negative record count");
      }
      t.Close();
    } catch (const EEngineError& e) {
      const int kind = ContentionKind(e.ErrorCode());
      if (kind < 0) throw TFailure(EngineErrorText(e) + " during " + what);
      ++stats_.contention[kind];
      Note(std::string("# ") + what + " abandoned: " + EngineErrorText(e));
      Quietly([&] { t.Close(); });
    }
  }

  // insert (count 1, no transaction) or import (one transaction).
  void ToolInsert(TDataFile& t, int count, bool transaction) {
    if (transaction) t.StartTransaction();
    for (int i = 0; i < count; ++i) {
      const TIdentity id{o_.worker, nextSequence_++};
      const TContent c = NewContent(id, 1);
      t.InitRecord(buf_.data());
      PutContent(t, buf_.data(), c, true);
      t.AppendRecord(buf_.data());
      t.FreeBlobs();
    }
    if (transaction) t.CommitTransaction();
    stats_.changes += count;
  }

  // A filter on Subject: one identity of some worker ("W2-17 *"), or every
  // identity whose sequence number begins with some digits ("W2-1*": 1,
  // 10..19, 100..199, ...), picked so that a prefix passes about a hundred
  // of the records a worker appended (the deletions then keep up with the
  // imports, and the table stays at a few thousand records).
  std::string SubjectPrefix(bool one) {
    const int worker = Uniform(0, o_.workers - 1);
    const std::int64_t high = std::max<std::int64_t>(nextSequence_, 200);
    const std::int64_t sequence = one ? Uniform(1, static_cast<int>(high)) : Uniform(1, static_cast<int>(high / 100));
    return "Subject = 'W" + std::to_string(worker) + "-" + std::to_string(sequence) + (one ? " *'" : "*'");
  }

  // The physical numbers of the records the filter passes, collected in
  // physical order before anything changes (the tool's way).
  std::vector<std::int32_t> Matching(TDataFile& t, const std::string& filter) {
    class TSubjects : public Dbexpr::TExprDataSet {
     public:
      TSubjects() {
        subject_.FieldName = "Subject";
        subject_.FieldNo = fSubject;
        subject_.DataType = Dbexpr::ftString;
      }
      const Dbexpr::TExprField* FindExprField(std::string_view name) override {
        return name == "Subject" ? &subject_ : nullptr;
      }

     private:
      Dbexpr::TExprField subject_;
    } subjects;
    Dbexpr::TExprParser parser(subjects, filter, 0);
    t.SetKeyIndex(Dbindx::NoKeyIndex);
    Dbindx::TFilter* handle = nullptr;
    TErrorCode code = t.AddFilter(nullptr, parser.Record(), nullptr, false, {}, false, handle);
    if (code == VE_NONE) code = t.ActivateFilter(handle);
    if (code != VE_NONE) throw TFailure("filter " + filter + ": error " + std::to_string(code));
    std::vector<std::int32_t> numbers;
    t.SetToBegin();
    while (t.GetNextRecord(buf_.data()) == VE_NONE) numbers.push_back(t.GetPhysicalRecordNumber());
    code = t.DropFilter(handle);
    if (code != VE_NONE) throw TFailure("filter " + filter + ": dropping it: error " + std::to_string(code));
    return numbers;
  }

  // New Notes for the records, in one transaction; a record another user
  // holds locked is passed over, as the tool passes it.
  void ToolUpdate(TDataFile& t, const std::vector<std::int32_t>& numbers) {
    t.StartTransaction();
    int changed = 0;
    for (const std::int32_t n : numbers) {
      t.SetToRecordNumber(n);
      if (t.GetCurrentRecord(buf_.data(), true) != VE_NONE) continue;
      TIdentity id;
      int version = 0;
      TContent c = CheckRecord(t, buf_.data(), true, "update", &id, &version);
      c.note = NewNote(id, Uniform(0, 2));
      PutContent(t, buf_.data(), c, true);
      t.ModifyRecord(buf_.data(), true, true);
      t.FreeBlobs();
      ++changed;
    }
    t.CommitTransaction();
    stats_.changes += changed;
  }

  void ToolDelete(TDataFile& t, const std::vector<std::int32_t>& numbers) {
    t.StartTransaction();
    for (const std::int32_t n : numbers) {
      t.SetToRecordNumber(n);
      t.DeleteRecord(true);
    }
    t.CommitTransaction();
    stats_.changes += static_cast<std::int64_t>(numbers.size());
  }

  // A whole index in order: every record parses (now and then its Note
  // too) and the keys rise.
  void ToolList(TDataFile& t) {
    const std::uint8_t index = Uniform(0, 1) ? PrimaryIndex : FAQNameIndex;
    t.SetKeyIndex(index);
    t.SetToBegin();
    const std::uint16_t size = t.GetKeySize();
    std::vector<std::uint8_t> previous(Dbindx::MaxKeySize), key(Dbindx::MaxKeySize);
    bool havePrevious = false;
    const bool notes = Uniform(0, 3) == 0;
    for (;;) {
      // As the tool lists: each record and its Note under one read lock.
      Dbdata::TDataReadLock lock(t);
      const TErrorCode code = t.GetNextRecord(buf_.data());
      if (code == VE_EOF) break;
      if (code != VE_NONE) throw TFailure("list: GetNextRecord returned " + std::to_string(code));
      CheckRecord(t, buf_.data(), notes, "list");
      lock.Release();
      t.GetKeyValues(buf_.data(), key.data(), buf_.data());
      if (havePrevious && t.IndexFile().CompareKeys(previous.data(), key.data(), size, false) >= 0)
        throw TFailure("list of index " + std::to_string(index) + " went backwards or repeated a key at \"" +
                       GetString(t, fSubject, buf_.data()) + "\"");
      previous = key;
      havePrevious = true;
    }
  }

  // ---- helpers ----------------------------------------------------------------------------
  // Stands on a random record of the primary index; false when the table
  // is empty.
  bool PositionRandom() {
    t_.SetKeyIndex(PrimaryIndex);
    const std::int32_t count = t_.GetRecordCount();
    if (count <= 0) return false;
    t_.SetToRecordNumber(Uniform(1, count));
    return !t_.GetEOF() && !t_.GetBOF();
  }

  // Stands on a random record and holds its lock; reads it (version taken
  // under the lock).  False (no lock held) when there is none to take.
  bool PickLocked(TIdentity& id, int& version, TContent& c) {
    if (!PositionRandom()) return false;
    if (t_.GetCurrentRecord(buf_.data(), true) != VE_NONE) {
      if (!inTransaction_) t_.UserWriteUnlockAllRecords();
      return false;
    }
    if (!t_.CheckForRecordWriteLock(t_.GetPhysicalRecordNumber()) && !t_.GetUserWriteLocked())
      throw TFailure("the record read with its lock is not the record locked (" +
                     GetString(t_, fSubject, buf_.data()) + ")");
    c = CheckRecord(buf_.data(), true, "pick", &id, &version);
    return true;
  }

  bool FindRandom(std::uint8_t index) {
    t_.SetKeyIndex(index);
    t_.InitRecord(probe_.data());
    if (index == PrimaryIndex) {
      std::uint8_t id[4];
      PutI32(id, Uniform(1, std::max(1, t_.Header().LastRecordID)));
      t_.PutField(false, fAuto, probe_.data(), id);
    } else {
      const std::string name = FAQName(Uniform(0, FAQNameCount - 1));
      std::vector<char> v(name.begin(), name.end());
      v.push_back(0);
      t_.PutField(false, fFAQName, probe_.data(), v.data());
    }
    return t_.Find(false, probe_.data(), 1, true, 0, nullptr) && !t_.GetEOF() && !t_.GetBOF();
  }

  // A record as any reader sees it: Subject names an identity and a
  // version, the Note (when read) is whole.
  TContent CheckRecord(std::uint8_t* buffer, bool readNote, const char* what, TIdentity* idOut = nullptr,
                       int* versionOut = nullptr) {
    return CheckRecord(t_, buffer, readNote, what, idOut, versionOut);
  }
  TContent CheckRecord(TDataFile& t, std::uint8_t* buffer, bool readNote, const char* what,
                       TIdentity* idOut = nullptr, int* versionOut = nullptr) {
    TContent c;
    TIdentity id;
    int version = 0;
    const std::string subject = GetString(t, fSubject, buffer);
    if (!ParseSubject(subject, id, version))
      throw TFailure(std::string(what) + ": a record with Subject \"" + subject + "\"");
    if (readNote) {
      c = ReadContent(t, buffer);
      if (!NoteIntact(c.note))
        throw TFailure(std::string(what) + ": the Note of " + id.Text() + " v" + std::to_string(version) +
                       " does not match its hash (" + std::to_string(c.note.size()) + " bytes)");
    } else {
      c.subject = subject;
    }
    if (idOut) *idOut = id;
    if (versionOut) *versionOut = version;
    return c;
  }

  std::string Subject(const TIdentity& id, int version) {
    static const char* const words[] = {"how", "do", "I", "open", "a", "shared", "table", "when", "the", "index",
                                        "is", "locked", "by", "another", "user", "and", "what", "happens", "to", "memo"};
    return TWorkerBase::Subject(id, version, words, 100);
  }

  std::int32_t NewDate() { return 730000 + Uniform(0, 5000); }

  // Size classes: 200..499, 500..1199 and 1200..2000 bytes (one to five
  // blocks of the 512-byte BLOB file).
  std::string NewNote(const TIdentity& id, int sizeClass) {
    static const int low[] = {200, 500, 1200}, high[] = {499, 1199, 2000};
    return NoteOfSize(id, static_cast<std::size_t>(Uniform(low[sizeClass], high[sizeClass])));
  }

  TContent NewContent(const TIdentity& id, int version) {
    TContent c;
    c.subject = Subject(id, version);
    c.date = NewDate();
    c.faqName = FAQName(Uniform(0, FAQNameCount - 1));
    c.note = NewNote(id, Uniform(0, 2));
    return c;
  }

  TDataFile t_;
  std::vector<std::uint8_t> buf_, probe_;
  std::int64_t nextSequence_ = 1;
};

}  // namespace

int RunWorker(const TWorkerOptions& options) {
  if (!VellumInitialized()) InitializeVellum();
  TWorker worker(options);
  return worker.Run();
}

void WriteWorkerStats(const std::string& path, const TWorkerStats& stats) {
  std::ofstream out(path);
  out << "rounds " << stats.rounds << "\noperations " << stats.operations << "\nchanges " << stats.changes << "\n";
  for (int k = 0; k < ckKindCount; ++k) out << "contention" << k << " " << stats.contention[k] << "\n";
}

bool ReadWorkerStats(const std::string& path, TWorkerStats& stats) {
  std::ifstream in(path);
  if (!in) return false;
  std::string name;
  std::int64_t value = 0;
  int seen = 0;
  while (in >> name >> value) {
    ++seen;
    if (name == "rounds")
      stats.rounds = value;
    else if (name == "operations")
      stats.operations = value;
    else if (name == "changes")
      stats.changes = value;
    else if (name.rfind("contention", 0) == 0) {
      const int k = std::atoi(name.c_str() + 10);
      if (k >= 0 && k < ckKindCount) stats.contention[k] = value;
    }
  }
  return seen >= 3;
}

}  // namespace stress
