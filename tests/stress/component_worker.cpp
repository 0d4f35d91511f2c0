/*
 * Drives the stress table through the access-layer database and table components with random
 * rounds of appends, edits, deletes, locates, range and filter walks, cursor moves and
 * transactions. Each operation runs inside Attempt, which counts lock and missing-record errors as
 * contention and turns any other error into a TFailure that ends the run. Every record read is
 * checked for the identity expected and for a Note that matches its hash. Inside a transaction,
 * the entries in pending_ are logged only after commit or rollback, with committed set to the
 * outcome.
 */
#include "tests/stress/component_worker.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/database.h"
#include "access/errors.h"
#include "access/table.h"
#include "engine/base/cleanup.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "framework/exceptions.h"
#include "tests/stress/stress_table.h"
#include "tests/stress/worker_base.h"

namespace stress {

namespace {

using Dbcomps::EVellumEngineError;
using Dbcomps::TKeyValues;


// Only these four engine codes count as contention; any other code gives -1, which callers treat
// as a real failure.
int ContentionKind(std::int32_t code) {
  switch (code) {
    case Dbbase::VE_RECLOCKFAILED: return ckRecordLocked;
    case Dbbase::VE_LOCKED: return ckTableLocked;
    case Dbbase::VE_LOCKFAILURE: return ckLockTimeout;
    case Dbbase::VE_RECNOTFOUND: return ckRecordGone;
    default: return -1;
  }
}

// Only the first error the exception carries is looked at; an exception with none gives 0.
std::int32_t EngineCode(const EVellumEngineError& e) { return e.ErrorCount() > 0 ? e.Errors(0).ErrorCode() : 0; }

class TComponentWorker : TWorkerBase {
 public:
  // The seed passed to the base mixes in the worker number, so workers started with the same
  // o.seed still get different values.
  explicit TComponentWorker(const TWorkerOptions& o)
      : TWorkerBase(o, o.seed * 0xC2B2AE3D27D4EB4Full + static_cast<std::uint64_t>(o.worker) + 7) {}

  // The last lambda formats an exception that escapes Work outside any Attempt.
  int Run() {
    return RunLogged("# component worker " + std::to_string(o_.worker) + " seed " + std::to_string(o_.seed),
                     [&] { Work(); },
                     [](const std::exception& e) { return std::string(e.what()) + " outside any operation"; });
  }

 private:
  void Work() {
    db_.SetDatabaseName("Stress");
    db_.SetDirectory(o_.dir);
    t_.SetDatabaseName("Stress");
    t_.SetTableName("faq");
    // Odd-numbered workers use strict change detection and even ones do not, so a run with several
    // workers exercises both modes.
    t_.SetStrictChangeDetection(o_.worker % 2 == 1);
    // Few retries and a short wait make lock conflicts surface quickly as engine errors, which
    // Attempt then counts as contention.
    t_.SetLockRetryCount(2);
    t_.SetLockWaitTime(10);
    t_.Open();
    Rounds([&] { Round(); });
    t_.Close();
  }

  // ---- one round -------------------------------------------------------------------------
  void Round() {
    // The table stays small (about Crowd records), so that the workers
    // keep meeting each other's records and the gaps they leave.
    int pick = Uniform(0, 99);
    // Bands of pick: 0-15 append, 16-31 edit, 32-45 delete, 46-55 locate, 56-61 range, 62-67
    // filter, 68-89 move, 90-99 transaction. Above Crowd records an append becomes 40, a delete;
    // e.g. pick 10 with 41 records deletes instead.
    if (pick < 16 && t_.RecordCount() > Crowd) pick = 40;
    if (pick < 16) {
      Attempt("append", [&] { Append(); });
    } else if (pick < 32) {
      // Posts in five of six edits and cancels in the sixth.
      Attempt("edit", [&] { Edit(Uniform(0, 5) != 0); });
    } else if (pick < 46) {
      Attempt("delete", [&] { Delete(); });
    } else if (pick < 56) {
      Attempt("locate", [&] { Locate(); });
    } else if (pick < 62) {
      Attempt("range", [&] { Range(); });
    } else if (pick < 68) {
      Attempt("filter", [&] { Filter(); });
    } else if (pick < 90) {
      Attempt("move", [&] { Move(); });
    } else {
      Transaction();
    }
  }

  // Runs one operation; contention is counted and the worker goes on from
  // where the component left it.  False when the operation was refused.
  template <typename F>
  bool Attempt(const char* what, F&& f) {
    ++stats_.operations;
    try {
      f();
      return true;
    } catch (const EVellumEngineError& e) {
      const int kind = ContentionKind(EngineCode(e));
      // An unlisted engine code is a real failure and ends the worker, tagged with the operation's
      // name.
      if (kind < 0) throw TFailure(std::string(e.what()) + " during " + what);
      ++stats_.contention[kind];
    } catch (const TFailure&) {
      // Caught ahead of std::exception, so a TFailure from inside f passes through without being
      // wrapped a second time.
      throw;
    } catch (const std::exception& e) {
      throw TFailure(std::string(e.what()) + " during " + what);
    }
    // An edit or insert the failure left open goes; the record in view
    // stays whatever the component made it.
    if (t_.State() == Dbfw::dsEdit || t_.State() == Dbfw::dsInsert) {
      try {
        t_.Cancel();
      } catch (const EVellumEngineError& e) {
        if (ContentionKind(EngineCode(e)) < 0) throw TFailure(std::string(e.what()) + " cancelling after " + what);
      }
    }
    // A pause of 100 to 1500 microseconds after a refusal before the next operation.
    usleep(static_cast<useconds_t>(Uniform(100, 1500)));
    return false;
  }

  // ---- operations ------------------------------------------------------------------------
  void Append() {
    const TIdentity id{o_.worker, nextSequence_};
    TContent c;
    c.subject = Subject(id, 1);
    c.faqName = FAQName(Uniform(0, FAQNameCount - 1));
    c.note = NewNote(id);
    t_.Append();
    Write(c, true);
    t_.Post();
    // The sequence advances only after Post succeeds, so a refused append reuses the number and
    // posted identities stay unique per worker.
    ++nextSequence_;
    Changed('A', id, 1, c.Hash());
  }

  // Edits the record in view (after a move now and then): the edit must
  // open on that record; post or cancel.
  void Edit(bool post) {
    if (Uniform(0, 2) == 0) Move();
    if (t_.IsEmpty()) return;
    // The identity is taken before Edit so that Read can check that the edit opened on the same
    // record.
    const TIdentity shown = Identity("edit");
    t_.Edit();
    int version = 0;
    TContent c = Read("edit", shown, &version);
    c.subject = Subject(shown, version + 1);
    if (Uniform(0, 1)) c.faqName = FAQName(Uniform(0, FAQNameCount - 1));
    const bool newNote = Uniform(0, 1) == 1;
    if (newNote) c.note = NewNote(shown);
    // The Note is only written when a new one was made, so an edit may leave the stored BLOB
    // untouched.
    Write(c, newNote);
    // A cancelled edit logs nothing.
    if (!post) return t_.Cancel();
    t_.Post();
    Changed('M', shown, version + 1, c.Hash());
  }

  // Deletes the record in view, under its lock (an edit first), so that the
  // version logged is the one deleted.
  void Delete() {
    if (Uniform(0, 2) == 0) Move();
    if (t_.IsEmpty()) return;
    const TIdentity shown = Identity("delete");
    t_.Edit();
    int version = 0;
    Read("delete", shown, &version);
    // Logged as the version after the one read, with hash 0.
    t_.Delete();
    Changed('D', shown, version + 1, 0);
  }

  void Locate() {
    if (Uniform(0, 1)) {
      // Targets run from 1 to 20 past the highest Auto seen, so some lookups are meant to miss.
      const std::int32_t auto_ = Uniform(1, std::max(1, lastAuto_ + 20));
      if (!t_.Locate("Auto", TKeyValues{Dbcomps::TKeyValue::FromInteger(auto_)}, 0)) return;
      if (t_.FieldByName("Auto")->AsInteger() != auto_) throw TFailure("locate Auto " + std::to_string(auto_) + " landed elsewhere");
    } else {
      // Another program may change the FAQName of the record found before
      // the rows are read again: under the user read lock nobody writes, so
      // the record landed on must be one of the FAQ sought.
      Dbdata::TDataFile& file = *t_.Handle();
      file.UserReadLockDataFile();
      // Releases the read lock when the scope ends, including when Locate or the check below
      // throws.
      Dbbase::TFinally unlock([&] { file.UserReadUnlockDataFile(); });
      const std::string name = FAQName(Uniform(0, FAQNameCount - 1));
      if (!t_.Locate("FAQName", TKeyValues{Dbcomps::TKeyValue::FromText(name)}, 0)) return;
      if (t_.FieldByName("FAQName")->AsString() != name)
        throw TFailure("locate FAQName " + name + " landed on " + t_.FieldByName("FAQName")->AsString());
    }
    // No identity is expected here; only the Subject form and Note integrity are checked.
    Read("locate", std::nullopt, nullptr);
  }

  void Range() {
    const std::string name = FAQName(Uniform(0, FAQNameCount - 1));
    t_.SetIndexName("FAQName");
    // A refused step leaves the whole table in view again.
    Dbbase::TFinally primary([&] {
      try {
        t_.SetIndexName("");
      } catch (const EVellumEngineError&) {
      }
    });
    // Equal low and high bounds limit the view to records of the one FAQName.
    t_.SetRange(TKeyValues{Dbcomps::TKeyValue::FromText(name)}, TKeyValues{Dbcomps::TKeyValue::FromText(name)});
    WalkChecking("range", name);
  }

  void Filter() {
    const std::string name = FAQName(Uniform(0, FAQNameCount - 1));
    // Each filter selects a single FAQName, built from the same names Append and Edit write.
    t_.SetFilter("FAQName = '" + name + "'");
    t_.SetFiltered(true);
    Dbbase::TFinally unfiltered([&] {
      try {
        t_.SetFiltered(false);
      } catch (const EVellumEngineError&) {
      }
    });
    WalkChecking("filter", name);
  }

  // Up to a few records from the first: each has the FAQName asked for.
  void WalkChecking(const char* what, const std::string& name) {
    t_.First();
    // Looks at no more than 8 records, stopping earlier at the end of the view.
    for (int i = 0; i < 8 && !t_.Eof(); ++i) {
      const std::string got = t_.FieldByName("FAQName")->AsString();
      if (got != name) throw TFailure(std::string(what) + " on " + name + " showed a record of " + got);
      Read(what, std::nullopt, nullptr);
      t_.Next();
    }
  }

  void Move() {
    switch (Uniform(0, 6)) {
      case 0: t_.First(); break;
      case 1: t_.Last(); break;
      case 2: t_.Next(); break;
      case 3: t_.Prior(); break;
      case 4: t_.MoveBy(Uniform(-10, 10)); break;
      case 5: t_.Refresh(); break;
      // Case 6 stays on the record in view.
      default: break;  // stays where it is while the others work
    }
  }

  void Transaction() {
    const int changes = Uniform(2, 4);
    const bool commit = Uniform(0, 3) != 0;
    Note("# transaction of " + std::to_string(changes) + (commit ? ", to commit" : ", to roll back"));
    // The transaction as a whole counts as one operation, and its end counts as another below;
    // each change inside it is counted again by Attempt.
    ++stats_.operations;
    db_.StartTransaction();
    inTransaction_ = true;
    pending_.clear();
    // A refused change does not abandon the transaction; the remaining changes and the commit or
    // rollback still happen.
    for (int i = 0; i < changes; ++i) {
      const int pick = Uniform(0, 9);
      if (pick < 4)
        Attempt("append in a transaction", [&] { Append(); });
      else if (pick < 8)
        Attempt("edit in a transaction", [&] { Edit(true); });
      else
        Attempt("delete in a transaction", [&] { Delete(); });
    }
    ++stats_.operations;
    try {
      if (commit)
        db_.Commit();
      else
        db_.Rollback();
    } catch (const std::exception& e) {
      throw TFailure(std::string(e.what()) + (commit ? " at commit" : " at rollback"));
    }
    inTransaction_ = false;
    // Entries are logged only now, with committed set to whether the transaction was committed,
    // and only a commit adds to the change count.
    for (TLogEntry& e : pending_) {
      e.committed = commit;
      Log(e);
      if (commit) ++stats_.changes;
    }
    pending_.clear();
    Note(commit ? "# committed" : "# rolled back");
  }

  // ---- the record in view ----------------------------------------------------------------
  TIdentity Identity(const char* what) {
    TIdentity id;
    int version = 0;
    const std::string subject = t_.FieldByName("Subject")->AsString();
    if (!ParseSubject(subject, id, version))
      throw TFailure(std::string(what) + ": a record with Subject \"" + subject + "\"");
    return id;
  }

  // The record in view, checked: the identity expected (when given) and a
  // whole Note.
  TContent Read(const char* what, const std::optional<TIdentity>& expected, int* versionOut) {
    TContent c;
    c.subject = t_.FieldByName("Subject")->AsString();
    TIdentity id;
    int version = 0;
    if (!ParseSubject(c.subject, id, version))
      throw TFailure(std::string(what) + ": a record with Subject \"" + c.subject + "\"");
    if (expected && id != *expected)
      throw TFailure(std::string(what) + " acted on " + id.Text() + " while " + expected->Text() + " was in view");
    std::uint8_t day[8] = {};
    // A Date that GetFieldData reports as absent is stored as 0.
    c.date = t_.GetFieldData(fDate, day) ? Dbbase::GetI32(day) : 0;
    c.faqName = t_.FieldByName("FAQName")->AsString();
    c.note = t_.FieldByName("Note")->AsString();
    if (!NoteIntact(c.note))
      throw TFailure(std::string(what) + ": the Note of " + id.Text() + " v" + std::to_string(version) +
                     " does not match its hash (" + std::to_string(c.note.size()) + " bytes)");
    if (versionOut) *versionOut = version;
    // Keeps the highest Auto seen, which sets how far Locate searches.
    lastAuto_ = std::max(lastAuto_, t_.FieldByName("Auto")->AsInteger());
    return c;
  }

  void Write(const TContent& c, bool note) {
    t_.FieldByName("Subject")->SetAsString(c.subject);
    t_.FieldByName("FAQName")->SetAsString(c.faqName);
    if (note) t_.FieldByName("Note")->SetAsString(c.note);
  }

  // ---- helpers ----------------------------------------------------------------------------
  std::string Subject(const TIdentity& id, int version) {
    static const char* const words[] = {"why", "does", "the", "subject", "move", "when", "another", "copy", "deletes", "it"};
    // The word list and the number are passed to TWorkerBase::Subject unchanged.
    return TWorkerBase::Subject(id, version, words, 90);
  }

  // 100..1500 bytes: one to three blocks of the BLOB file.
  std::string NewNote(const TIdentity& id) { return NoteOfSize(id, static_cast<std::size_t>(Uniform(100, 1500))); }

  // The record count above which Round turns appends into deletes.
  static constexpr int Crowd = 40;

  Dbcomps::TVellumDatabase db_;
  Dbcomps::TVellumTable t_;
  std::int64_t nextSequence_ = 1;
  std::int32_t lastAuto_ = 0;
};

}  // namespace

int RunComponentWorker(const TWorkerOptions& options) {
  if (!Dbbase::VellumInitialized()) Dbbase::InitializeVellum();
  // Component error handling is installed before any component is created.
  Dbcomps::InstallComponentErrors();
  TComponentWorker worker(options);
  return worker.Run();
}

}  // namespace stress
