// Vellum beside SQLite: the same FAQ-shaped data, the same workloads, the
// same durability, one table of per-operation times.
//
// Both sides hold the FAQ table: Subject (text, at most 100 bytes),
// DateAdded (a day number), Note (a memo of 200 to 2000 bytes), FAQName
// (text, at most 50 bytes, one of 100 names), Auto (auto-increment, the
// primary key); a secondary index on FAQName.  Vellum: a TDataFile with a
// unique primary index on Auto and the index "FAQName".  SQLite: a table
// whose Auto is the INTEGER PRIMARY KEY (the rowid) and an index on FAQName.
// The workloads named "table ..." go through the table component
// (TVellumTable, shared) instead of the data file: its key searches beside
// the same SELECTs.
// Record i (1-based) is made from a seeded PRNG keyed by i alone, so both
// sides, and every later append, see exactly the same values.
//
// Every (workload, side, repetition) runs in a forked child: the child opens
// the table (not timed), times the workload, reports its time and a check
// value through a pipe and exits; the parent reads the child's peak resident
// memory from wait4.  The parent itself never opens a table, so a child
// starts small.  Sides alternate per repetition (Vellum first in even
// repetitions, SQLite first in odd ones) and the median repetition is
// reported, so that a busy machine slows both sides alike.  The check values
// of the two sides (records found, lengths and numbers read) must agree; a
// disagreement is printed as "MISMATCH" and makes the exit code 1.
//
// Usage: bench_versus [--quick] [--dir DIR] [--json FILE] [--only TEXT] [--n N] [--side vellum|sqlite]
//                     [--verbose] [--keep]
// --only runs the workloads whose name holds TEXT, or one of several texts
// separated by '|' (and the bulk append that
// builds the tables); --n one table size; --side one side only; --verbose
// names each child's process ID and time on stderr (profiling).
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/table.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "engine/expr/exprparser.h"
#include "engine/index/keydef.h"
#include "tests/support/faq_table.h"

namespace {

using namespace Dbbase;
using namespace Dbdata;

// Field numbers as this file passes them to PutField, GetField and GetFieldData, in the order of
// the field list in the heading. The SQLite side names its columns instead, so a wrong number here
// shows up as a MISMATCH.
enum : std::uint16_t { fSubject = 1, fDate = 2, fNote = 3, fFAQName = 4, fAuto = 5 };

// ---------------------------------------------------------------- data

constexpr std::uint64_t Seed = 0x51ee7a11c0ffee42ULL;
// MakeRecord and RandomName both take a hash modulo this count, so every generated name is "FAQ 0"
// through "FAQ 99", and any name a lookup draws is one that records can hold.
constexpr int FAQNameCount = 100;
// Both sides filter on this name: Vellum through a filter expression, SQLite through a bound
// parameter.
const char* const FilterName = "FAQ 42";  // ~1% of the records

// Mix depends only on its argument, so every stream built by chaining h = Mix(h) from a fixed
// start repeats exactly in each child process and on both sides. No generator state is kept
// between calls.
std::uint64_t Mix(std::uint64_t x) {  // splitmix64
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The vocabulary of the subjects and of the note pool. Editing it changes every generated text and
// so every length in the check values, but both sides change together.
const char* const Words[] = {"how",    "do",      "I",      "export", "a",       "page",   "when",  "the",
                             "table",  "is",      "shared", "with",   "another", "user",   "can",   "subject",
                             "answer", "list",    "order",  "date",   "filter",  "index",  "why",   "does",
                             "my",     "program", "show",   "an",     "error",   "after",  "open",  "file"};
// Computed from the array, so it follows any edit of Words; the modulo by it picks one word per
// hash.
constexpr int WordCount = sizeof Words / sizeof Words[0];

// 8 KB of words from which every Note is a slice.
const std::string& TextPool() {
  // Built once per process, on the first call. The parent never calls MakeRecord, so each forked
  // child builds its own pool inside the timing of its first MakeRecord call.
  static const std::string pool = [] {
    std::string s;
    std::uint64_t h = Seed;
    // Whole words are appended until the pool reaches 8192 bytes, so it ends a few bytes past
    // that. MakeRecord relies on it being longer than 2000 bytes.
    while (s.size() < 8192) {
      h = Mix(h);
      s += Words[h % WordCount];
      // About one word in nine (those whose hash has upper 32 bits divisible by 9) is followed by
      // ". ", giving the text sentence breaks; the others are followed by one space.
      s += (h >> 32) % 9 == 0 ? ". " : " ";
    }
    return s;
  }();
  return pool;
}

// Auto is absent because each side assigns it on append. Bulk append writes record i as the i-th
// record of a fresh table, so Auto equals i on both sides, which the key lookups, ranges,
// modifications and deletions depend on.
struct TFaqRecord {
  std::string subject;
  std::int32_t date = 0;
  std::string note;
  std::string faqName;
};

// Every value comes from h, which depends on i alone, so record 1234 is the same whether it is
// built in bulk or in a later append sample, on either side. The draws come in a fixed order
// (subject length, words, date, note, name), and inserting a draw shifts every later value.
void MakeRecord(std::int64_t i, TFaqRecord& r) {
  // Multiplying i by the odd constant that Mix also adds spreads neighbouring record numbers apart
  // before the seed is mixed in.
  std::uint64_t h = Mix(Seed ^ (static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ULL));
  char head[32];
  std::snprintf(head, sizeof head, "Question %" PRId64 ":", i);
  r.subject = head;
  // For example, h % 81 = 37 gives a 57-byte subject. The head "Question N:" stays under 20 bytes
  // for any i below 10^9, so at least one word is always added.
  const std::size_t length = 20 + h % 81;  // 20..100 bytes
  std::uint64_t w = h;
  // Words are added until the length is reached or passed; the resize then cuts the last word,
  // possibly in its middle.
  while (r.subject.size() < length) {
    w = Mix(w);
    r.subject += ' ';
    r.subject += Words[w % WordCount];
  }
  r.subject.resize(length);
  // Vellum keeps strings without trailing blanks; a subject ends in a mark.
  if (r.subject.back() == ' ') r.subject.back() = '?';
  // Each later field takes a fresh Mix of the chain. The date is 730000 plus 0 to 3649, a day
  // number that fits the 32 bits PutI32 and sqlite3_bind_int carry.
  h = Mix(h);
  r.date = 730000 + static_cast<std::int32_t>(h % 3650);
  h = Mix(h);
  // For example, h % 1801 = 300 gives a 500-byte note.
  const std::size_t noteLength = 200 + h % 1801;  // 200..2000 bytes
  // The start lies below the pool size minus 2000, so start plus the longest note stays inside the
  // pool and the slice is always exactly noteLength bytes. With an 8195-byte pool, the start is at
  // most 6194.
  const std::size_t start = (h >> 16) % (TextPool().size() - 2000);
  r.note.assign(TextPool(), start, noteLength);
  h = Mix(h);
  char name[16];
  // "FAQ 99" and its terminator need 7 bytes, well within the 16 of name.
  std::snprintf(name, sizeof name, "FAQ %d", static_cast<int>(h % FAQNameCount));
  r.faqName = name;
}

// Random keys of one repetition: the same on both sides.
std::vector<std::int64_t> RandomKeys(std::uint64_t salt, std::size_t count, std::int64_t low, std::int64_t high) {
  // Keys are drawn with repeats allowed in the closed range [low, high]. The salt separates
  // workloads (100 + rep for key finds, 300 + rep for range starts), and equal salts give equal
  // keys, so both sides of one repetition search for the same records. high must be at least low,
  // so the range workload needs N of at least 1000.
  std::vector<std::int64_t> keys(count);
  std::uint64_t h = Mix(Seed ^ salt);
  for (auto& k : keys) {
    h = Mix(h);
    // Example: with low 1 and high 10000, h % 10000 is 0..9999, so k is 1..10000.
    k = low + static_cast<std::int64_t>(h % static_cast<std::uint64_t>(high - low + 1));
  }
  return keys;
}

// The same formula as the FAQName in MakeRecord, applied to the caller's hash.
std::string RandomName(std::uint64_t h) { return "FAQ " + std::to_string(h % FAQNameCount); }

// ---------------------------------------------------------------- what a child reports

struct TMeasure {
  // TMeasure crosses a pipe as raw bytes, so it must stay trivially copyable: the message is a
  // char array, not a std::string. The child is a fork of the same program, so both ends share one
  // layout. seconds covers only the part a body times.
  double seconds = 0;
  // The parent divides seconds by ops for the per-operation figure. A value of 0 leaves the
  // repetition out of the median.
  std::int64_t ops = 0;
  std::int64_t check = 0;  // must agree between the sides
  // Set when the body threw. The parent then records the message as the side's failure and ignores
  // seconds and check.
  bool failed = false;
  // Zero-filled and written with snprintf, so it always ends in a terminator; longer messages are
  // cut at 199 characters.
  char message[200] = {};
};

using TClock = std::chrono::steady_clock;
// Seconds elapsed on the monotonic steady clock, so changes to the wall clock during a run do not
// distort the times.
double Since(TClock::time_point t0) { return std::chrono::duration<double>(TClock::now() - t0).count(); }

// ---------------------------------------------------------------- Vellum side

void CreateVellum(const std::string& name) { Faqtable::CreateFAQShapedTable(name); }

// Shared use, as Quillmere opens its table.  forceFlush: every write is
// opened O_DSYNC (ForceBufferFlush).
std::unique_ptr<TDataFile> OpenVellum(const std::string& name, bool forceFlush = false) {
  // The table comes back open. The bulk append and the open workload call Close inside their
  // timing; the other bodies return with it open.
  auto t = std::make_unique<TDataFile>();
  t->SetFileName(name);
  t->SetExclusive(false);
  t->SetForceBufferFlush(forceFlush);
  t->Open();
  return t;
}

// At most 100 bytes are copied into a zero-filled 128-byte buffer, so PutField always receives a
// terminated string. A 100-byte subject is followed by 28 zero bytes, and a longer string is cut
// at 100.
void PutString(TDataFile& t, std::uint16_t field, std::uint8_t* b, const std::string& s) {
  char value[128] = {};
  std::memcpy(value, s.data(), std::min<std::size_t>(s.size(), 100));
  t.PutField(false, field, b, value);
}

// The order matters. InitRecord clears what the previous record left in the buffer, the fixed
// fields are set, the memo is opened on this buffer and written from offset 0 in one PutBlob, and
// only then is the record appended. FreeBlobs afterwards releases the memo so the same buffer can
// carry the next record.
void VellumAppend(TDataFile& t, std::vector<std::uint8_t>& b, const TFaqRecord& r) {
  t.InitRecord(b.data());
  PutString(t, fSubject, b.data(), r.subject);
  std::uint8_t day[4];
  PutI32(day, r.date);
  t.PutField(false, fDate, b.data(), day);
  PutString(t, fFAQName, b.data(), r.faqName);
  // The blob calls return an error code; a non-zero one goes to RaiseError with the table's file
  // name instead of being ignored.
  if (TErrorCode e = t.OpenBlob(false, fNote, b.data(), 2)) RaiseError(e, t.FileName());
  if (TErrorCode e = t.PutBlob(false, fNote, b.data(), 0, r.note.data(), static_cast<std::int32_t>(r.note.size())))
    RaiseError(e, t.FileName());
  t.AppendRecord(b.data());
  t.FreeBlobs();
}

// A record buffer holding one key field, for Find and SetRange.
void VellumKeyRecord(TDataFile& t, std::vector<std::uint8_t>& b, std::int64_t autoKey) {
  // Only Auto is set; the rest of the buffer stays as InitRecord left it, and the same buffer
  // serves Find and both ends of SetRange. The key is narrowed to 32 bits, enough for every record
  // number this file generates.
  t.InitRecord(b.data());
  std::uint8_t v[4];
  PutI32(v, static_cast<std::int32_t>(autoKey));
  t.PutField(false, fAuto, b.data(), v);
}

// Reads the fixed fields (and the memo) of the record in b; returns the
// check contribution: Auto + DateAdded + the lengths of the texts.
std::int64_t VellumRead(TDataFile& t, std::vector<std::uint8_t>& b, bool memo) {
  // Example: Auto 7, DateAdded 731000, a 57-byte subject and the 6-byte name "FAQ 42" give 731070;
  // with the memo, a 500-byte note adds 500. SqliteRead sums the same values, so the two sides
  // agree record for record.
  char text[128];
  std::uint8_t v[8];
  bool isNull = false;
  std::int64_t check = 0;
  t.GetField(false, fSubject, b.data(), text, isNull);
  // strnlen stops at 101 and 51, inside the 128-byte buffer, so a value without a terminator
  // cannot make the count run past text.
  check += static_cast<std::int64_t>(strnlen(text, 101));
  t.GetField(false, fFAQName, b.data(), text, isNull);
  check += static_cast<std::int64_t>(strnlen(text, 51));
  t.GetField(false, fDate, b.data(), v, isNull);
  check += GetI32(v);
  t.GetField(false, fAuto, b.data(), v, isNull);
  check += GetI32(v);
  if (memo) {
    // Static, so its capacity is reused from record to record. Only its length reaches the check,
    // but filling it makes Vellum copy every memo byte, as SqliteRead does on the other side.
    static std::string note;
    // The lock spans opening, sizing, reading and freeing the memo. It is given up with Release
    // before the check is updated.
    TDataReadLock lock(t);
    if (TErrorCode e = t.OpenBlob(false, fNote, b.data(), 1)) RaiseError(e, t.FileName());
    std::int32_t size = 0, got = 0;
    t.GetBlobSize(false, fNote, b.data(), size);
    note.resize(static_cast<std::size_t>(size));
    // An empty memo skips GetBlob, leaves got at 0 and adds nothing, the same as column_bytes of
    // an empty Note on the SQLite side.
    if (size > 0) t.GetBlob(false, fNote, b.data(), 0, note.data(), size, got);
    t.FreeBlob(false, fNote, b.data());
    lock.Release();
    check += got;
  }
  return check;
}

// The table component on the Vellum table, shared like the other side's
// connection; fields read by number from its active record, with the same
// check value as VellumRead.
std::unique_ptr<Dbcomps::TVellumTable> OpenVellumTable(const std::string& name, const std::string& indexName) {
  // indexName sets the current index before Open. The FAQName Locate workload passes "FAQName";
  // the other table workloads pass an empty name.
  auto t = std::make_unique<Dbcomps::TVellumTable>();
  t->SetTableName(name);
  t->SetIndexName(indexName);
  t->Open();
  return t;
}

// A field for which GetFieldData returns false adds nothing. Otherwise the sum equals VellumRead
// without the memo, so SqliteRead on the other side is the comparison.
std::int64_t TableRead(Dbcomps::TVellumTable& t) {
  char text[128];
  std::uint8_t v[8];
  std::int64_t check = 0;
  if (t.GetFieldData(fSubject, text)) check += static_cast<std::int64_t>(strnlen(text, 101));
  if (t.GetFieldData(fFAQName, text)) check += static_cast<std::int64_t>(strnlen(text, 51));
  if (t.GetFieldData(fDate, v)) check += GetI32(v);
  if (t.GetFieldData(fAuto, v)) check += GetI32(v);
  return check;
}

// The filter text is built by plain concatenation, so name must not contain a single quote; the
// names generated here never do. The filter is added and activated before returning. The caller
// walks or counts with it active and then passes the returned handle to DropFilter.
Dbindx::TFilter* VellumFAQFilter(TDataFile& t, const std::string& name) {
  Faqtable::TFAQNameDataSet ds;
  Dbexpr::TExprParser parser(ds, "FAQName = '" + name + "'", 0);
  Dbindx::TFilter* h = nullptr;
  if (TErrorCode e = t.AddFilter(nullptr, parser.Record(), nullptr, false, {}, false, h)) RaiseError(e, t.FileName());
  if (TErrorCode e = t.ActivateFilter(h)) RaiseError(e, t.FileName());
  return h;
}

// ---------------------------------------------------------------- SQLite side

class TSqlite {
 public:
  // synchronous: "OFF" or "FULL"; journal_mode stays DELETE (the rollback
  // journal, SQLite's default).
  TSqlite(const std::string& path, const char* synchronous) {
    // SQLITE_OPEN_CREATE makes an empty database when the file is missing, which the bulk append
    // relies on after removing the file. An open failure throws through Fail with the handle's
    // error message.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      Fail("open");
    Exec("PRAGMA journal_mode=DELETE");
    Exec(std::string("PRAGMA synchronous=") + synchronous);
  }
  ~TSqlite() {
    // Every cached statement is finalized before the close, because sqlite3_close refuses a
    // connection that still has unfinalized statements.
    for (auto& [_, s] : statements_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  // Runs one or more SQL statements whose result rows are not wanted. Any error throws with the
  // SQL text and SQLite's message, which RunInChild turns into the side's failure.
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string m = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("sqlite: " + sql + ": " + m);
    }
  }
  // A prepared statement, kept for the connection's life and reset on use.
  sqlite3_stmt* Statement(const std::string& sql) {
    // operator[] inserts a null entry for a new text. The first call prepares into that entry;
    // later calls with the same text reuse it. A failed prepare leaves the entry null, so the next
    // call tries again.
    auto& s = statements_[sql];
    if (!s && sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) Fail(sql.c_str());
    // Reset and clear on every fetch. A statement left after one SQLITE_ROW, as in the LIMIT 1
    // lookups, is rewound, and no value bound in the previous use survives.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return s;
  }
  // Accepts a row or completion; any other result code throws.
  void Step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) Fail("step");
  }
  // Always throws, so callers can use it where they cannot continue.
  [[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string("sqlite: ") + what + ": " + sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
  // Keyed by the exact SQL text, so two texts that differ only in spacing get separate statements.
  // The statements belong to this object until the destructor finalizes them.
  std::map<std::string, sqlite3_stmt*> statements_;
};

// Auto INTEGER PRIMARY KEY makes Auto the rowid, so an INSERT without Auto gets the next rowid:
// 1..N in a fresh table, like Vellum's auto-increment. Both statements run together through one
// Exec.
const char* const SqliteSchema =
    "CREATE TABLE faq(Auto INTEGER PRIMARY KEY, Subject TEXT, DateAdded INTEGER, Note TEXT, FAQName TEXT);"
    "CREATE INDEX ByFAQName ON faq(FAQName);";

// SQLITE_STATIC is enough because r outlives the step. The bindings are cleared the next time
// Statement hands out this statement.
void SqliteAppend(TSqlite& db, const TFaqRecord& r) {
  sqlite3_stmt* s = db.Statement("INSERT INTO faq(Subject, DateAdded, Note, FAQName) VALUES(?,?,?,?)");
  sqlite3_bind_text(s, 1, r.subject.data(), static_cast<int>(r.subject.size()), SQLITE_STATIC);
  sqlite3_bind_int(s, 2, r.date);
  sqlite3_bind_text(s, 3, r.note.data(), static_cast<int>(r.note.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 4, r.faqName.data(), static_cast<int>(r.faqName.size()), SQLITE_STATIC);
  db.Step(s);
}

// Columns 0..3 are Auto, Subject, DateAdded, FAQName; column 4, when
// present, is Note.  Same check value as VellumRead.
std::int64_t SqliteRead(sqlite3_stmt* s, bool memo) {
  // The strnlen bounds are the same as in VellumRead, so both sides measure the texts alike and
  // the sums match for each record.
  std::int64_t check = sqlite3_column_int64(s, 0);
  check += static_cast<std::int64_t>(strnlen(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), 101));
  check += sqlite3_column_int(s, 2);
  check += static_cast<std::int64_t>(strnlen(reinterpret_cast<const char*>(sqlite3_column_text(s, 3)), 51));
  if (memo) {
    static std::string note;
    const unsigned char* text = sqlite3_column_text(s, 4);
    // The byte count is taken after sqlite3_column_text, so it is the length of the text just
    // returned.
    const int n = sqlite3_column_bytes(s, 4);
    // The copy mirrors the memo read on the Vellum side, so both sides move every note byte.
    note.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
    check += n;
  }
  return check;
}

const char* const SelectFixed = "SELECT Auto, Subject, DateAdded, FAQName";
// Note becomes column 4, where SqliteRead looks for it when memo is true.
const char* const SelectAll = "SELECT Auto, Subject, DateAdded, FAQName, Note";

// ---------------------------------------------------------------- workloads

struct TContext {
  // All table files live in dir. The size in each name lets tables of different N sit side by
  // side, as --keep needs.
  std::string dir;
  std::int64_t n = 0;  // records in the table when the workload starts (before appends/deletions)
  bool quick = false;
  // The base name of a Vellum table; RemoveVellum and the copies add .dat, .idx and .blb.
  std::string VellumName() const { return dir + "/v" + std::to_string(n); }
  std::string VellumPlainName() const { return dir + "/vp" + std::to_string(n); }  // no FAQName index
  // SQLite's rollback journal for this file takes the same name plus "-journal", and main removes
  // it together with the file.
  std::string SqliteName() const { return dir + "/s" + std::to_string(n) + ".db"; }
};

// One benchmark row. The two bodies run in separate forked children with the same context and
// repetition, and each fills a TMeasure whose check must match the other side's.
struct TWorkload {
  std::string name;
  // The unit printed in the "per op" column.
  std::string perOp;  // what one operation is
  // Repetitions at this size (0: skip).
  std::function<int(const TContext&)> reps;
  std::function<void(const TContext&, int rep, TMeasure&)> vellum;
  std::function<void(const TContext&, int rep, TMeasure&)> sqlite;
};

// For example, a quick run at N=100000 gets 2 repetitions and a full run at N=10000 gets 5.
int Reps(const TContext& c) {
  if (c.quick) return c.n <= 10000 ? 3 : 2;
  return c.n <= 10000 ? 5 : 3;
}
// Workloads that build or change the whole table run once at 10^6.
int ChangeReps(const TContext& c) { return c.n >= 1000000 ? 1 : Reps(c); }

// Repeats of a whole-table operation inside one timing, so that small tables
// time long enough.
int Repeats(const TContext& c) { return static_cast<int>(std::clamp<std::int64_t>(200000 / c.n, 1, 20)); }

// Appends one by one: a fixed sample into the N-record table.
int AppendSample(const TContext& c, bool synced) {
  // Synced appends wait for the disk each time, hence the smaller sample.
  if (synced) return c.quick ? 100 : 300;
  return c.quick ? 500 : 2000;
}
// The record numbers appended by repetition rep: after all earlier samples.
std::int64_t AppendBase(const TContext& c, int rep, bool synced) {
  // Unsynced samples come first (workload order), then the synced ones.
  const std::int64_t unsynced = static_cast<std::int64_t>(AppendSample(c, false)) * Reps(c);
  // Example, full run at N=10000 (5 repetitions): unsynced repetition 2 appends records
  // 14001..16000, and the synced samples start after 20000, so synced repetition 1 appends
  // 20301..20600. No record number is appended twice, and both sides append the same records.
  return c.n + (synced ? unsynced + static_cast<std::int64_t>(rep) * AppendSample(c, true)
                       : static_cast<std::int64_t>(rep) * AppendSample(c, false));
}

// Records of the small-transaction samples: after every single-append sample.
int SmallTransactionSample(const TContext& c) { return c.quick ? 200 : 1000; }
std::int64_t SmallTransactionBase(const TContext& c, int rep) {
  // Example, full run at N=10000: singles = (2000 + 300) * 5 = 11500, so repetition 0 appends
  // records 21501..22500.
  const std::int64_t singles =
      static_cast<std::int64_t>(AppendSample(c, false) + AppendSample(c, true)) * Reps(c);
  return c.n + singles + static_cast<std::int64_t>(rep) * SmallTransactionSample(c);
}

// Writes a file's content to the disk (fdatasync).
void SyncFile(const std::string& path) {
  // A read-only descriptor is enough for fdatasync, which flushes the file's data whatever the
  // access mode.
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;  // a table without BLOB file
  ::fdatasync(fd);
  ::close(fd);
}

void CopySynced(const std::string& from, const std::string& to) {
  // A missing source is skipped, so a table without a BLOB file copies only the files it has. An
  // existing target is overwritten.
  if (!std::filesystem::exists(from)) return;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  SyncFile(to);
}

void RemoveVellum(const std::string& name) {
  // std::filesystem::remove returns false for a missing file instead of throwing, so this can be
  // called on a table that was never built.
  for (const char* ext : {".dat", ".idx", ".blb"}) std::filesystem::remove(name + ext);
}

std::vector<TWorkload> Workloads() {
  // The order of this list is the run order, and later workloads depend on it. The bulk append
  // comes first and builds every table. The unsynced append samples come before the synced ones
  // and before the small transactions, as AppendBase and SmallTransactionBase assume. Modification
  // and deletion come after every read, and copy, repair and verify come after them.
  std::vector<TWorkload> w;

  w.push_back({"bulk append, one transaction", "record", ChangeReps,
               [](const TContext& c, int, TMeasure& m) {
                 // Each repetition starts from an empty table, and the last repetition's table is
                 // the one later workloads use.
                 RemoveVellum(c.VellumName());
                 CreateVellum(c.VellumName());
                 auto t = OpenVellum(c.VellumName());
                 std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
                 TFaqRecord r;
                 // The Vellum timing covers the appends, the commit and Close; creating the table
                 // above is not timed.
                 auto t0 = TClock::now();
                 t->StartTransaction();
                 for (std::int64_t i = 1; i <= c.n; ++i) {
                   MakeRecord(i, r);
                   VellumAppend(*t, b, r);
                 }
                 t->CommitTransaction();
                 t->Close();
                 m.seconds = Since(t0);
                 m.ops = c.n;
                 m.check = c.n;
               },
               [](const TContext& c, int, TMeasure& m) {
                 // The SQLite side also starts from a new file, and its schema is created before
                 // the clock starts.
                 std::filesystem::remove(c.SqliteName());
                 TSqlite db(c.SqliteName(), "FULL");
                 db.Exec(SqliteSchema);
                 TFaqRecord r;
                 auto t0 = TClock::now();
                 // BEGIN and COMMIT make all N inserts one transaction, the counterpart of
                 // StartTransaction and CommitTransaction.
                 db.Exec("BEGIN");
                 for (std::int64_t i = 1; i <= c.n; ++i) {
                   MakeRecord(i, r);
                   SqliteAppend(db, r);
                 }
                 db.Exec("COMMIT");
                 m.seconds = Since(t0);
                 m.ops = c.n;
                 m.check = c.n;
               }});

  w.push_back({"open table, read first record", "open", [](const TContext& c) { return Reps(c); },
               [](const TContext& c, int, TMeasure& m) {
                 // Each of the count iterations opens the table, reads the first record and closes
                 // it, all timed, so one operation is a whole open-read-close cycle. The check
                 // adds the first record's value once per open on both sides.
                 const int count = c.quick ? 50 : 200;
                 // RunInChild has already called this; either way the call lies before the clock
                 // starts.
                 InitializeVellum();
                 auto t0 = TClock::now();
                 for (int i = 0; i < count; ++i) {
                   auto t = OpenVellum(c.VellumName());
                   std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
                   t->SetToBegin();
                   if (t->GetNextRecord(b.data()) == 0) m.check += VellumRead(*t, b, false);
                   t->Close();
                 }
                 m.seconds = Since(t0);
                 m.ops = count;
               },
               [](const TContext& c, int, TMeasure& m) {
                 const int count = c.quick ? 50 : 200;
                 auto t0 = TClock::now();
                 for (int i = 0; i < count; ++i) {
                   TSqlite db(c.SqliteName(), "FULL");
                   sqlite3_stmt* s = db.Statement(std::string(SelectFixed) + " FROM faq ORDER BY Auto LIMIT 1");
                   if (sqlite3_step(s) == SQLITE_ROW) m.check += SqliteRead(s, false);
                 }
                 m.seconds = Since(t0);
                 m.ops = count;
               }});

  constexpr std::size_t FindCount = 20000;
  w.push_back({"find by primary key, random", "lookup", [](const TContext& c) { return Reps(c); },
               [](const TContext& c, int rep, TMeasure& m) {
                 // Salt 100 + rep gives both sides of one repetition the same 20000 keys in [1,
                 // N], repeats included. Each key found adds its record's value to the check.
                 auto keys = RandomKeys(100 + rep, FindCount, 1, c.n);
                 auto t = OpenVellum(c.VellumName());
                 std::vector<std::uint8_t> k(t->GetLogicalRecordSize()), b(k.size());
                 auto t0 = TClock::now();
                 for (std::int64_t key : keys) {
                   VellumKeyRecord(*t, k, key);
                   // A key that is not found adds nothing, on either side.
                   if (t->Find(false, k.data(), 1, false, 0, b.data())) m.check += VellumRead(*t, b, false);
                 }
                 m.seconds = Since(t0);
                 m.ops = static_cast<std::int64_t>(keys.size());
               },
               [](const TContext& c, int rep, TMeasure& m) {
                 auto keys = RandomKeys(100 + rep, FindCount, 1, c.n);
                 TSqlite db(c.SqliteName(), "FULL");
                 const std::string sql = std::string(SelectFixed) + " FROM faq WHERE Auto = ?";
                 auto t0 = TClock::now();
                 for (std::int64_t key : keys) {
                   // Fetching the cached statement in each iteration rewinds the previous lookup,
                   // which stopped after its one row.
                   sqlite3_stmt* s = db.Statement(sql);
                   sqlite3_bind_int64(s, 1, key);
                   if (sqlite3_step(s) == SQLITE_ROW) m.check += SqliteRead(s, false);
                 }
                 m.seconds = Since(t0);
                 m.ops = static_cast<std::int64_t>(keys.size());
               }});

  // The entry is pushed with null bodies; w.back() fills both just below.
  w.push_back({"find by FAQName (secondary index), first match", "lookup", [](const TContext& c) { return Reps(c); },
               nullptr, nullptr});
  w.back().vellum = [](const TContext& c, int rep, TMeasure& m) {
    auto t = OpenVellum(c.VellumName());
    // With FAQName current, Find searches that index with a key record that holds only FAQName.
    t->SetKeyName("FAQName");
    std::vector<std::uint8_t> k(t->GetLogicalRecordSize()), b(k.size());
    // Salt 200 + rep, continued through the same chain of Mix calls on both sides, makes the i-th
    // name the same for Vellum and SQLite.
    std::uint64_t h = Mix(Seed ^ (200 + rep));
    auto t0 = TClock::now();
    for (std::size_t i = 0; i < FindCount; ++i) {
      h = Mix(h);
      // InitRecord clears the key buffer, so no field from the previous name remains.
      t->InitRecord(k.data());
      PutString(*t, fFAQName, k.data(), RandomName(h));
      if (t->Find(false, k.data(), 1, false, 0, b.data())) m.check += VellumRead(*t, b, false);
    }
    m.seconds = Since(t0);
    m.ops = FindCount;
  };
  w.back().sqlite = [](const TContext& c, int rep, TMeasure& m) {
    TSqlite db(c.SqliteName(), "FULL");
    // Among the records with the name, ORDER BY FAQName, Auto LIMIT 1 picks the lowest Auto. The
    // checks agree only if Vellum's Find lands on that same record; otherwise the row shows
    // MISMATCH.
    const std::string sql = std::string(SelectFixed) + " FROM faq WHERE FAQName = ? ORDER BY FAQName, Auto LIMIT 1";
    std::uint64_t h = Mix(Seed ^ (200 + rep));
    auto t0 = TClock::now();
    for (std::size_t i = 0; i < FindCount; ++i) {
      h = Mix(h);
      const std::string name = RandomName(h);
      sqlite3_stmt* s = db.Statement(sql);
      // SQLITE_TRANSIENT makes SQLite copy the text, because name is destroyed at the end of the
      // iteration while the statement stays cached.
      sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) m.check += SqliteRead(s, false);
    }
    m.seconds = Since(t0);
    m.ops = FindCount;
  };

  // The table component's key searches: FindKey on the primary index,
  // Locate on FAQName through the current index and through a lookup
  // cursor (the primary index current), Lookup on FAQName (lookup cursor).
  w.push_back({"table FindKey by primary key, random", "lookup", [](const TContext& c) { return Reps(c); },
               [](const TContext& c, int rep, TMeasure& m) {
                 // The same keys as "find by primary key" in the same repetition, so both
                 // workloads add up to the same check.
                 auto keys = RandomKeys(100 + rep, FindCount, 1, c.n);
                 auto t = OpenVellumTable(c.VellumName(), "");
                 auto t0 = TClock::now();
                 for (std::int64_t key : keys)
                   if (t->FindKey({Dbcomps::TKeyValue::FromInteger(key)})) m.check += TableRead(*t);
                 m.seconds = Since(t0);
                 m.ops = static_cast<std::int64_t>(keys.size());
               },
               [](const TContext& c, int rep, TMeasure& m) {
                 auto keys = RandomKeys(100 + rep, FindCount, 1, c.n);
                 TSqlite db(c.SqliteName(), "FULL");
                 const std::string sql = std::string(SelectFixed) + " FROM faq WHERE Auto = ?";
                 auto t0 = TClock::now();
                 for (std::int64_t key : keys) {
                   sqlite3_stmt* s = db.Statement(sql);
                   sqlite3_bind_int64(s, 1, key);
                   if (sqlite3_step(s) == SQLITE_ROW) m.check += SqliteRead(s, false);
                 }
                 m.seconds = Since(t0);
                 m.ops = static_cast<std::int64_t>(keys.size());
               }});
  for (const bool lookupCursor : {false, true}) {
    w.push_back({lookupCursor ? "table Locate FAQName, lookup cursor" : "table Locate FAQName, current index",
                 "lookup", [](const TContext& c) { return Reps(c); },
                 [lookupCursor](const TContext& c, int rep, TMeasure& m) {
                   // lookupCursor only changes which index is current when the table opens. The
                   // Locate call itself is the same in both workloads, and a hit adds TableRead's
                   // value.
                   auto t = OpenVellumTable(c.VellumName(), lookupCursor ? "" : "FAQName");
                   std::uint64_t h = Mix(Seed ^ (200 + rep));
                   auto t0 = TClock::now();
                   for (std::size_t i = 0; i < FindCount; ++i) {
                     h = Mix(h);
                     if (t->Locate("FAQName", {Dbcomps::TKeyValue::FromText(RandomName(h))}, 0)) m.check += TableRead(*t);
                   }
                   m.seconds = Since(t0);
                   m.ops = FindCount;
                 },
                 nullptr});
    // The same query as the SQLite side of the secondary-index find, so its check must match both
    // Locate variants.
    w.back().sqlite = [](const TContext& c, int rep, TMeasure& m) {
      TSqlite db(c.SqliteName(), "FULL");
      const std::string sql = std::string(SelectFixed) + " FROM faq WHERE FAQName = ? ORDER BY FAQName, Auto LIMIT 1";
      std::uint64_t h = Mix(Seed ^ (200 + rep));
      auto t0 = TClock::now();
      for (std::size_t i = 0; i < FindCount; ++i) {
        h = Mix(h);
        const std::string name = RandomName(h);
        sqlite3_stmt* s = db.Statement(sql);
        sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(s) == SQLITE_ROW) m.check += SqliteRead(s, false);
      }
      m.seconds = Since(t0);
      m.ops = FindCount;
    };
  }
  w.push_back({"table Lookup FAQName, lookup cursor", "lookup", [](const TContext& c) { return Reps(c); },
               [](const TContext& c, int rep, TMeasure& m) {
                 auto t = OpenVellumTable(c.VellumName(), "");
                 std::uint64_t h = Mix(Seed ^ (200 + rep));
                 auto t0 = TClock::now();
                 for (std::size_t i = 0; i < FindCount; ++i) {
                   h = Mix(h);
                   // Lookup returns the three named fields of the first match, or nothing. The
                   // check adds Auto and the lengths of Subject and FAQName, without DateAdded.
                   const auto got =
                       t->Lookup("FAQName", {Dbcomps::TKeyValue::FromText(RandomName(h))}, "Auto;Subject;FAQName");
                   if (got)
                     m.check += (*got)[0].Integer + static_cast<std::int64_t>((*got)[1].Text.size() + (*got)[2].Text.size());
                 }
                 m.seconds = Since(t0);
                 m.ops = FindCount;
               },
               [](const TContext& c, int rep, TMeasure& m) {
                 TSqlite db(c.SqliteName(), "FULL");
                 const std::string sql = "SELECT Auto, Subject, FAQName FROM faq WHERE FAQName = ? ORDER BY FAQName, Auto LIMIT 1";
                 std::uint64_t h = Mix(Seed ^ (200 + rep));
                 auto t0 = TClock::now();
                 for (std::size_t i = 0; i < FindCount; ++i) {
                   h = Mix(h);
                   const std::string name = RandomName(h);
                   sqlite3_stmt* s = db.Statement(sql);
                   sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
                   // The SQLite side adds the same three values, with the strnlen bounds used
                   // elsewhere.
                   if (sqlite3_step(s) == SQLITE_ROW)
                     m.check += sqlite3_column_int64(s, 0) +
                                static_cast<std::int64_t>(strnlen(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), 101) +
                                                          strnlen(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)), 51));
                 }
                 m.seconds = Since(t0);
                 m.ops = FindCount;
               }});

  w.push_back({"range of 1000 keys, every field but the memo", "range", [](const TContext& c) { return Reps(c); },
               [](const TContext& c, int rep, TMeasure& m) {
                 const int count = c.quick ? 20 : 50;
                 // Starts are drawn from [1, N − 999], so start + 999 never passes N, and each
                 // range names 1000 keys of the table before the deletions.
                 auto starts = RandomKeys(300 + rep, count, 1, c.n - 999);
                 auto t = OpenVellum(c.VellumName());
                 std::vector<std::uint8_t> lo(t->GetLogicalRecordSize()), hi(lo.size()), b(lo.size());
                 auto t0 = TClock::now();
                 for (std::int64_t start : starts) {
                   VellumKeyRecord(*t, lo, start);
                   VellumKeyRecord(*t, hi, start + 999);
                   // lo and hi each hold one Auto value. SetRange limits the walk to the keys
                   // between them, and SetToBegin lets the GetNextRecord loop start at the range's
                   // first record.
                   t->SetRange(false, lo.data(), 1, hi.data(), 1);
                   t->SetToBegin();
                   while (t->GetNextRecord(b.data()) == 0) m.check += VellumRead(*t, b, false);
                 }
                 m.seconds = Since(t0);
                 m.ops = count;
               },
               [](const TContext& c, int rep, TMeasure& m) {
                 const int count = c.quick ? 20 : 50;
                 auto starts = RandomKeys(300 + rep, count, 1, c.n - 999);
                 TSqlite db(c.SqliteName(), "FULL");
                 // BETWEEN includes both ends, giving 1000 rows per range. The Vellum check agrees
                 // only when its range also includes both ends. One operation is one whole range.
                 const std::string sql = std::string(SelectFixed) + " FROM faq WHERE Auto BETWEEN ? AND ? ORDER BY Auto";
                 auto t0 = TClock::now();
                 for (std::int64_t start : starts) {
                   sqlite3_stmt* s = db.Statement(sql);
                   sqlite3_bind_int64(s, 1, start);
                   sqlite3_bind_int64(s, 2, start + 999);
                   while (sqlite3_step(s) == SQLITE_ROW) m.check += SqliteRead(s, false);
                 }
                 m.seconds = Since(t0);
                 m.ops = count;
               }});

  for (bool memo : {false, true}) {
    // Two workloads, without and with the memo. Each record read is one operation, so ops is
    // counted in the loop.
    w.push_back({memo ? "walk in primary order, every field and the memo"
                      : "walk in primary order, every field but the memo",
                 "record", [](const TContext& c) { return Reps(c); },
                 [memo](const TContext& c, int, TMeasure& m) {
                   auto t = OpenVellum(c.VellumName());
                   std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
                   auto t0 = TClock::now();
                   t->SetToBegin();
                   // GetNextRecord returns 0 while it has read a record; any other value ends the
                   // walk.
                   while (t->GetNextRecord(b.data()) == 0) {
                     m.check += VellumRead(*t, b, memo);
                     ++m.ops;
                   }
                   m.seconds = Since(t0);
                 },
                 [memo](const TContext& c, int, TMeasure& m) {
                   TSqlite db(c.SqliteName(), "FULL");
                   auto t0 = TClock::now();
                   // The clock starts before the statement is prepared, so SQLite's timing
                   // includes one prepare, and Vellum's includes SetToBegin.
                   sqlite3_stmt* s = db.Statement(std::string(memo ? SelectAll : SelectFixed) + " FROM faq ORDER BY Auto");
                   while (sqlite3_step(s) == SQLITE_ROW) {
                     m.check += SqliteRead(s, memo);
                     ++m.ops;
                   }
                   m.seconds = Since(t0);
                 }});
  }

  for (bool indexed : {true, false}) {
    for (bool walk : {false, true}) {
      // Four workloads: count or walk, each with and without an index. The indexed Vellum side
      // uses the main table, and the unindexed one uses the copy made by MakePlainVellumCopy.
      // SQLite keeps one table and forbids its indexes with NOT INDEXED.
      std::string name = std::string(walk ? "filtered walk" : "filtered count") + " FAQName = 'x' (1%), " +
                         (indexed ? "with index" : "no index");
      w.push_back({name, walk ? "walk" : "count", [](const TContext& c) { return Reps(c); },
                   [indexed, walk](const TContext& c, int, TMeasure& m) {
                     auto t = OpenVellum(indexed ? c.VellumName() : c.VellumPlainName());
                     std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
                     // Repeats lets small tables run the query several times in one timing; ops =
                     // repeats, so the per-op figure is one whole-table query.
                     const int repeats = Repeats(c);
                     auto t0 = TClock::now();
                     for (int i = 0; i < repeats; ++i) {
                       // The filter is added before each repeat and dropped after it, so both
                       // costs are timed every time.
                       Dbindx::TFilter* h = VellumFAQFilter(*t, FilterName);
                       if (walk) {
                         t->SetToBegin();
                         while (t->GetNextRecord(b.data()) == 0) m.check += VellumRead(*t, b, false);
                       } else {
                         // With the filter active, the record count is compared with SQLite's
                         // count(*) for the same name. Each repeat adds it again, so the check is
                         // repeats × count on both sides.
                         m.check += t->GetRecordCount();
                       }
                       t->DropFilter(h);
                     }
                     m.seconds = Since(t0);
                     m.ops = repeats;
                   },
                   [indexed, walk](const TContext& c, int, TMeasure& m) {
                     TSqlite db(c.SqliteName(), "FULL");
                     // NOT INDEXED makes SQLite scan the table instead of using ByFAQName, the
                     // counterpart of the Vellum copy without the index.
                     const std::string from = indexed ? " FROM faq" : " FROM faq NOT INDEXED";
                     const std::string sql = walk ? std::string(SelectFixed) + from + " WHERE FAQName = ? ORDER BY Auto"
                                                  : "SELECT count(*)" + from + " WHERE FAQName = ?";
                     const int repeats = Repeats(c);
                     auto t0 = TClock::now();
                     for (int i = 0; i < repeats; ++i) {
                       sqlite3_stmt* s = db.Statement(sql);
                       // FilterName lives for the whole program, so SQLITE_STATIC needs no copy.
                       sqlite3_bind_text(s, 1, FilterName, -1, SQLITE_STATIC);
                       while (sqlite3_step(s) == SQLITE_ROW) m.check += walk ? SqliteRead(s, false) : sqlite3_column_int64(s, 0);
                     }
                     m.seconds = Since(t0);
                     m.ops = repeats;
                   }});
    }
  }

  // Unsynced first, then synced: the order AppendBase's record numbers assume.
  for (bool synced : {false, true}) {
    w.push_back({synced ? "append one by one, each synced (sample)" : "append one by one, each written to the OS (sample)",
                 "record", [](const TContext& c) { return Reps(c); },
                 [synced](const TContext& c, int rep, TMeasure& m) {
                   const int count = AppendSample(c, synced);
                   const std::int64_t base = AppendBase(c, rep, synced);
                   // synced sets ForceBufferFlush. No transaction is started, so each VellumAppend
                   // stands alone.
                   auto t = OpenVellum(c.VellumName(), synced);
                   std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
                   TFaqRecord r;
                   auto t0 = TClock::now();
                   for (int i = 1; i <= count; ++i) {
                     // base + i numbers the records, so each repetition appends records not
                     // appended before, the same ones on both sides.
                     MakeRecord(base + i, r);
                     VellumAppend(*t, b, r);
                   }
                   m.seconds = Since(t0);
                   m.ops = count;
                   m.check = count;
                 },
                 [synced](const TContext& c, int rep, TMeasure& m) {
                   const int count = AppendSample(c, synced);
                   const std::int64_t base = AppendBase(c, rep, synced);
                   // With OFF, each autocommitted INSERT is left with the OS; FULL syncs each one,
                   // the counterpart of ForceBufferFlush.
                   TSqlite db(c.SqliteName(), synced ? "FULL" : "OFF");
                   TFaqRecord r;
                   auto t0 = TClock::now();
                   for (int i = 1; i <= count; ++i) {
                     MakeRecord(base + i, r);
                     SqliteAppend(db, r);
                   }
                   m.seconds = Since(t0);
                   m.ops = count;
                   m.check = count;
                 }});
  }

  // Small transactions: ten appends committed together (synced on both
  // sides), after every sample of single appends.
  w.push_back({"append in transactions of 10, each committed (sample)", "record", [](const TContext& c) { return Reps(c); },
               [](const TContext& c, int rep, TMeasure& m) {
                 const int count = SmallTransactionSample(c);
                 const std::int64_t base = SmallTransactionBase(c, rep);
                 auto t = OpenVellum(c.VellumName());
                 std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
                 TFaqRecord r;
                 auto t0 = TClock::now();
                 // i runs 1, 11, 21 and so on. The inner loop stops at count, so a count that is
                 // not a multiple of 10 would end with a shorter transaction; the samples of 200
                 // and 1000 always give full ones.
                 for (int i = 1; i <= count; i += 10) {
                   t->StartTransaction();
                   for (int j = i; j < i + 10 && j <= count; ++j) {
                     MakeRecord(base + j, r);
                     VellumAppend(*t, b, r);
                   }
                   // Each commit ends one group of ten, so one operation carries a tenth of a
                   // commit as well as its append.
                   t->CommitTransaction();
                 }
                 m.seconds = Since(t0);
                 m.ops = count;
                 m.check = count;
               },
               [](const TContext& c, int rep, TMeasure& m) {
                 const int count = SmallTransactionSample(c);
                 const std::int64_t base = SmallTransactionBase(c, rep);
                 TSqlite db(c.SqliteName(), "FULL");
                 TFaqRecord r;
                 auto t0 = TClock::now();
                 for (int i = 1; i <= count; i += 10) {
                   db.Exec("BEGIN");
                   for (int j = i; j < i + 10 && j <= count; ++j) {
                     MakeRecord(base + j, r);
                     SqliteAppend(db, r);
                   }
                   db.Exec("COMMIT");
                 }
                 m.seconds = Since(t0);
                 m.ops = count;
                 m.check = count;
               }});

  // Modifications and deletions: repetition rep changes the records whose
  // Auto % 10 == rep (10% of the original N), by primary key, in one
  // transaction.  A modification gives a new Subject and a new FAQName (a
  // key change in the secondary index).
  w.push_back({"modify 10% by primary key, one transaction", "record", ChangeReps,
               [](const TContext& c, int rep, TMeasure& m) {
                 auto t = OpenVellum(c.VellumName());
                 std::vector<std::uint8_t> k(t->GetLogicalRecordSize()), b(k.size());
                 auto t0 = TClock::now();
                 t->StartTransaction();
                 // Repetition 0 starts at 10 and repetition r (1..9) at r, stepping by 10, so
                 // repetition r touches the records with Auto % 10 == r. Example, N=10000, rep 2:
                 // Auto 2, 12, …, 9992, which is 1000 records.
                 for (std::int64_t key = rep % 10 == 0 ? 10 : rep % 10; key <= c.n; key += 10) {
                   VellumKeyRecord(*t, k, key);
                   // A key that is not found is skipped and not counted; on the SQLite side the
                   // UPDATE counts 0 changes for it.
                   if (!t->Find(false, k.data(), 1, false, 0, b.data())) continue;
                   // key + rep seeds both new values, through the same expressions as on the
                   // SQLite side. The new FAQName changes the record's key in the FAQName index.
                   PutString(*t, fSubject, b.data(), "Changed question " + std::to_string(key + rep));
                   PutString(*t, fFAQName, b.data(), RandomName(Mix(key + rep)));
                   t->ModifyRecord(b.data(), false, false);
                   ++m.check;
                 }
                 t->CommitTransaction();
                 m.seconds = Since(t0);
                 // ops is the number of records actually changed, so the per-op time divides by
                 // hits only.
                 m.ops = m.check;
               },
               [](const TContext& c, int rep, TMeasure& m) {
                 TSqlite db(c.SqliteName(), "FULL");
                 auto t0 = TClock::now();
                 db.Exec("BEGIN");
                 for (std::int64_t key = rep % 10 == 0 ? 10 : rep % 10; key <= c.n; key += 10) {
                   sqlite3_stmt* s = db.Statement("UPDATE faq SET Subject = ?, FAQName = ? WHERE Auto = ?");
                   const std::string subject = "Changed question " + std::to_string(key + rep);
                   const std::string name = RandomName(Mix(key + rep));
                   sqlite3_bind_text(s, 1, subject.data(), static_cast<int>(subject.size()), SQLITE_TRANSIENT);
                   sqlite3_bind_text(s, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
                   sqlite3_bind_int64(s, 3, key);
                   db.Step(s);
                   // sqlite3_changes on the statement's connection is 1 when the row was found and
                   // 0 otherwise, mirroring the Vellum side's count of Find hits.
                   m.check += sqlite3_changes(sqlite3_db_handle(s));
                 }
                 db.Exec("COMMIT");
                 m.seconds = Since(t0);
                 m.ops = m.check;
               }});

  w.push_back({"delete 10% by primary key, one transaction", "record", ChangeReps,
               [](const TContext& c, int rep, TMeasure& m) {
                 auto t = OpenVellum(c.VellumName());
                 std::vector<std::uint8_t> k(t->GetLogicalRecordSize()), b(k.size());
                 auto t0 = TClock::now();
                 t->StartTransaction();
                 // This starts at rep % 10 + 1: repetition 0 deletes Auto 1, 11, 21, …, and
                 // repetition 2 deletes 3, 13, …. Repetitions below 10 never share a record; at
                 // N=10000 each deletes 1000.
                 for (std::int64_t key = rep % 10 + 1; key <= c.n; key += 10) {
                   VellumKeyRecord(*t, k, key);
                   if (!t->Find(false, k.data(), 1, false, 0, b.data())) continue;
                   // Deletes the record that Find has just made current.
                   t->DeleteRecord(false);
                   ++m.check;
                 }
                 t->CommitTransaction();
                 m.seconds = Since(t0);
                 m.ops = m.check;
               },
               [](const TContext& c, int rep, TMeasure& m) {
                 TSqlite db(c.SqliteName(), "FULL");
                 auto t0 = TClock::now();
                 db.Exec("BEGIN");
                 for (std::int64_t key = rep % 10 + 1; key <= c.n; key += 10) {
                   sqlite3_stmt* s = db.Statement("DELETE FROM faq WHERE Auto = ?");
                   sqlite3_bind_int64(s, 1, key);
                   db.Step(s);
                   m.check += sqlite3_changes(sqlite3_db_handle(s));
                 }
                 db.Exec("COMMIT");
                 m.seconds = Since(t0);
                 m.ops = m.check;
               }});

  // Maintenance of the whole table, after the deletions (free slots and
  // freed memo chains to link).  The copy is the floor a repair is measured
  // against: reading and writing every byte of the table's files once.
  w.push_back({"copy the table's files, synced", "table", ChangeReps,
               [](const TContext& c, int, TMeasure& m) {
                 // The Vellum table is three files. All three are copied and synced inside the
                 // timing, and the copy is removed after the clock stops.
                 const std::string to = c.dir + "/copy";
                 auto t0 = TClock::now();
                 for (const char* ext : {".dat", ".idx", ".blb"}) CopySynced(c.VellumName() + ext, to + ext);
                 m.seconds = Since(t0);
                 RemoveVellum(to);
                 m.ops = 1;
                 m.check = 1;
               },
               [](const TContext& c, int, TMeasure& m) {
                 const std::string to = c.dir + "/copy.db";
                 auto t0 = TClock::now();
                 // SQLite's table is one database file; with journal_mode=DELETE, no journal file
                 // remains after a commit.
                 CopySynced(c.SqliteName(), to);
                 m.seconds = Since(t0);
                 std::filesystem::remove(to);
                 m.ops = 1;
                 m.check = 1;
               }});
  // Vellum's repair reads every slot once, checks every memo chain and
  // rebuilds every index; SQLite's REINDEX rebuilds its indexes only.
  w.push_back({"repair the table (SQLite: REINDEX), synced", "table", ChangeReps,
               [](const TContext& c, int, TMeasure& m) {
                 // The table is repaired without an Open call here, in exclusive mode. The three
                 // files are then synced inside the timing.
                 TDataFile t;
                 t.SetFileName(c.VellumName());
                 t.SetExclusive(true);
                 auto t0 = TClock::now();
                 t.RepairDataFile(false);
                 for (const char* ext : {".dat", ".idx", ".blb"}) SyncFile(c.VellumName() + ext);
                 m.seconds = Since(t0);
                 // After the timing the table is reopened shared. Its record count, left by the
                 // appends and deletions, is the check that SQLite's count(*) must equal.
                 auto r = OpenVellum(c.VellumName());
                 m.ops = 1;
                 m.check = r->GetRecordCount();
               },
               [](const TContext& c, int, TMeasure& m) {
                 TSqlite db(c.SqliteName(), "FULL");
                 auto t0 = TClock::now();
                 // REINDEX rebuilds every index of the database; the count(*) after the clock
                 // gives the check.
                 db.Exec("REINDEX");
                 m.seconds = Since(t0);
                 sqlite3_stmt* s = db.Statement("SELECT count(*) FROM faq");
                 db.Step(s);
                 m.ops = 1;
                 m.check = sqlite3_column_int64(s, 0);
               }});
  w.push_back({"verify the table (SQLite: PRAGMA integrity_check)", "table", ChangeReps,
               [](const TContext& c, int, TMeasure& m) {
                 TDataFile t;
                 t.SetFileName(c.VellumName());
                 t.SetExclusive(true);
                 t.Open();
                 auto t0 = TClock::now();
                 const TVerifyReport report = t.VerifyDataFile();
                 m.seconds = Since(t0);
                 m.ops = 1;
                 // A sound report gives its live-record count as the check. Any other report gives
                 // -1, which cannot equal a record count.
                 m.check = report.Sound() ? report.LiveRecords : -1;
               },
               [](const TContext& c, int, TMeasure& m) {
                 TSqlite db(c.SqliteName(), "FULL");
                 auto t0 = TClock::now();
                 sqlite3_stmt* s = db.Statement("PRAGMA integrity_check");
                 db.Step(s);
                 // integrity_check's first row is "ok" for a sound database. The count taken after
                 // the clock is then the check; otherwise the check is -1.
                 const bool ok = std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok") == 0;
                 m.seconds = Since(t0);
                 s = db.Statement("SELECT count(*) FROM faq");
                 db.Step(s);
                 m.ops = 1;
                 m.check = ok ? sqlite3_column_int64(s, 0) : -1;
               }});
  return w;
}

// The Vellum table without the FAQName index: a copy of the built table
// whose secondary index is then deleted.
void MakePlainVellumCopy(const TContext& c, int, TMeasure& m) {
  // The earlier copy is removed first, because copy_file without copy options reports an error
  // when the target exists. The copy is then opened exclusively and only its FAQName index is
  // deleted. ops = 1 with no timing, since main looks only at failed.
  RemoveVellum(c.VellumPlainName());
  for (const char* ext : {".dat", ".idx", ".blb"})
    std::filesystem::copy_file(c.VellumName() + ext, c.VellumPlainName() + ext);
  TDataFile t;
  t.SetFileName(c.VellumPlainName());
  t.SetExclusive(true);
  t.Open();
  t.DeletePrimarySecondaryKey("FAQName", false);
  t.Close();
  m.ops = 1;
}

// ---------------------------------------------------------------- running children

struct TRun {
  TMeasure m;
  // ru_maxrss, which Linux gives in kilobytes: the child's peak resident memory.
  long maxRssKB = 0;
  double cpuSeconds = 0;  // the child's user + system time, opening and closing included
  // Printed in the --verbose line.
  pid_t pid = 0;
};

// Each call forks one child, so a body starts from the parent's small state and leaves nothing
// behind in it. The caller gets the measure, the child's peak memory and its CPU time.
TRun RunInChild(const std::function<void(const TContext&, int, TMeasure&)>& body, const TContext& c, int rep) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // Flushing before the fork leaves the child's copy of the stdout buffer empty, so output the
  // parent has already printed cannot come out a second time from the child.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(fds[0]);
    TMeasure m;
    try {
      InitializeVellum();
      body(c, rep, m);
    } catch (const EEngineError& e) {
      m.failed = true;
      std::snprintf(m.message, sizeof m.message, "engine error %d: %s", static_cast<int>(e.ErrorCode()), e.what());
    } catch (const std::exception& e) {
      m.failed = true;
      std::snprintf(m.message, sizeof m.message, "%s", e.what());
    }
    // The whole struct goes in one write; it is far smaller than PIPE_BUF, so it reaches the pipe
    // in one piece.
    ssize_t written = write(fds[1], &m, sizeof m);
    // _exit skips static destructors and stdio flushing in the child. The exit status says whether
    // the write was complete.
    _exit(written == static_cast<ssize_t>(sizeof m) ? 0 : 1);
  }
  // The parent closes its write end, so the read returns 0 instead of blocking if the child dies
  // before writing.
  close(fds[1]);
  TRun run;
  run.pid = pid;
  ssize_t got = read(fds[0], &run.m, sizeof run.m);
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  // wait4 reaps this child and returns its own resource usage, separate from the parent's and from
  // the other children's.
  wait4(pid, &status, 0, &usage);
  // A short read, death by a signal or a non-zero exit all mark the run failed, overwriting any
  // message the child sent.
  if (got != static_cast<ssize_t>(sizeof run.m) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.m.failed = true;
    std::snprintf(run.m.message, sizeof run.m.message, "child ended abnormally (status %d)", status);
  }
  run.maxRssKB = usage.ru_maxrss;
  // The microseconds are added before the division, so their sum may exceed a second. For example,
  // 1 s + 600000 µs of user time and 0 s + 700000 µs of system time give 2.3 s.
  run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

struct TSide {
  // One entry per successful repetition with at least one operation.
  std::vector<double> perOp;  // seconds per operation, one per repetition
  std::vector<double> cpu;    // the child's CPU seconds, one per repetition
  // The check of this side's latest successful repetition.
  std::int64_t check = 0;
  // False until this side's first successful repetition; main compares the two sides only once
  // both are set.
  bool checkSet = false;
  // Set when a repetition's check differs from the previous one on the same side, which the
  // mutating workloads produce.
  bool checkVaries = false;
  // The largest peak over all repetitions, failed ones included.
  long maxRssKB = 0;
  // The message of the latest failed repetition; later repetitions still run.
  std::string failure;
  double Median() const { return MedianOf(perOp); }
  // Takes a copy, so sorting leaves the caller's order intact. {4, 1, 3, 2} sorts to 1 2 3 4 and
  // gives (2 + 3) / 2 = 2.5, {5, 1, 3} gives 3, and an empty list gives 0, which FormatTime prints
  // as "-".
  static double MedianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
};

struct TRow {
  std::string workload, perOp;
  std::int64_t n = 0;
  // The ops of the latest successful repetition of either side.
  std::int64_t opsPerRep = 0;
  int reps = 0;
  TSide v, s;
  // Set when the two sides of one repetition report different checks.
  bool mismatch = false;
};

// For example, 2.5e-5 s gives "25.0 us" and 0.0042 s gives "4.20 ms". Zero or a negative value, as
// for a side with no times, gives "-".
std::string FormatTime(double seconds) {
  char b[32];
  if (seconds <= 0) return "-";
  if (seconds < 1e-6)
    std::snprintf(b, sizeof b, "%.0f ns", seconds * 1e9);
  else if (seconds < 1e-3)
    std::snprintf(b, sizeof b, "%.1f us", seconds * 1e6);
  else if (seconds < 1)
    std::snprintf(b, sizeof b, "%.2f ms", seconds * 1e3);
  else
    std::snprintf(b, sizeof b, "%.2f s", seconds);
  return b;
}

// Returns the text after the first colon of the first line that starts with prefix, with leading
// blanks and tabs dropped. It returns "?" when no line starts with prefix or the file cannot be
// read.
std::string ReadFirstLine(const std::string& path, const std::string& prefix) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) {
      auto colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  return "?";
}

// Names dir's file system from the type that statfs reports; an unknown type is printed in hex.
std::string FileSystemOf(const std::string& dir) {
  struct statfs s {};
  if (statfs(dir.c_str(), &s) != 0) return "?";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x794c7630: return "overlayfs";
    default: {
      char b[32];
      std::snprintf(b, sizeof b, "fs 0x%lx", static_cast<unsigned long>(s.f_type));
      return b;
    }
  }
}

// Escapes only the double quote and the backslash, each with a preceding backslash.
std::string JsonString(const std::string& s) {
  std::string o = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') o += '\\';
    o += ch;
  }
  return o + "\"";
}

}  // namespace

// Parses the options and builds each size's tables in the first workload. It runs every selected
// workload on both sides in forked children and prints a line per row as each finishes. It then
// prints the summary tables and the optional JSON, and returns 1 when any check disagreed or any
// child failed.
int main(int argc, char** argv) {
  bool quick = false;
  std::string dir, json, only, sideOnly;
  // A --n value that atoll reads as 0 or less leaves the default sizes.
  std::int64_t onlyN = 0;
  bool verbose = false;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    // An option that needs a value but comes last falls through to the usage message, as does
    // anything unknown; the exit code is then 2.
    std::string a = argv[i];
    if (a == "--quick")
      quick = true;
    else if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--json" && i + 1 < argc)
      json = argv[++i];
    else if (a == "--only" && i + 1 < argc)
      only = argv[++i];
    else if (a == "--n" && i + 1 < argc)
      onlyN = std::atoll(argv[++i]);
    else if (a == "--verbose")
      verbose = true;
    else if (a == "--keep")
      keep = true;
    else if (a == "--side" && i + 1 < argc)
      sideOnly = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: bench_versus [--quick] [--dir DIR] [--json FILE] [--only TEXT] [--n N] "
                   "[--side vellum|sqlite] [--verbose] [--keep]\n");
      return 2;
    }
  }
  // Without --dir a temporary directory is made and removed at the end; a given --dir is created
  // if needed and left in place.
  bool ownDir = dir.empty();
  if (ownDir) {
    char pattern[] = "/tmp/vellum-versus-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the new directory's name.
    if (!mkdtemp(pattern)) return 1;
    dir = pattern;
  } else {
    std::filesystem::create_directories(dir);
  }
  std::vector<std::int64_t> sizes =
      quick ? std::vector<std::int64_t>{10000, 100000} : std::vector<std::int64_t>{10000, 100000, 1000000};
  // --n replaces the list with one size, so the growth table then compares that size with itself.
  if (onlyN > 0) sizes = {onlyN};

  char date[64];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  const std::string cpu = ReadFirstLine("/proc/cpuinfo", "model name");
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const std::string fs = FileSystemOf(dir);
  std::printf("Vellum versus SQLite %s (%s run, %s)\n", sqlite3_libversion(), quick ? "quick" : "full", date);
  std::printf("Machine: %s, %ld cores, files on %s (%s), warm OS cache\n", cpu.c_str(), cores, fs.c_str(), dir.c_str());
  std::printf(
      "Data: the FAQ table, record i from a seeded PRNG: Subject 20..100 bytes, DateAdded, Note memo 200..2000 bytes,\n"
      "  FAQName one of 100 names ('%s' ~1%%), Auto = 1..N.  Vellum: primary index on Auto, index FAQName, BLOB\n"
      "  blocks of 512 bytes.  SQLite: Auto INTEGER PRIMARY KEY, Subject/Note/FAQName TEXT, DateAdded INTEGER,\n"
      "  index on FAQName; journal_mode=DELETE; default caches on both sides.\n",
      FilterName);
  std::printf(
      "Durability: Vellum is opened shared (as Quillmere opens it): every change is written to the OS (pwrite) before\n"
      "  the call returns, and a transaction's commit writes its changes and fdatasyncs the three files; 'synced'\n"
      "  appends set ForceBufferFlush (files opened O_DSYNC: every write reaches the disk).  SQLite matches:\n"
      "  transactions and synced appends with synchronous=FULL, appends written to the OS with synchronous=OFF\n"
      "  (autocommit: each INSERT is written to the OS, nothing is synced).  Bulk work is one transaction on both.\n"
      "Each figure is the median of the repetitions (sides alternating); each (workload, side, repetition) runs in a\n"
      "  forked child; peak memory is the child's ru_maxrss.  Appends one by one time a fixed sample appended to\n"
      "  the N-record table; modify/delete repetition r changes the records with Auto %% 10 = r.  Bulk append,\n"
      "  modify and delete run once at 10^6.  A filtered count or walk is one query over the whole table (its\n"
      "  growth from 10^4 to 10^6 is x100 when linear); every other operation is one record, lookup, range or open.\n\n");
  std::fflush(stdout);

  std::vector<TRow> rows;
  bool anyMismatch = false, anyFailure = false;
  // Built once; the loop recognises the bulk append by the address of workloads.front().
  const auto workloads = Workloads();
  for (std::int64_t n : sizes) {
    TContext c;
    c.dir = dir;
    c.n = n;
    c.quick = quick;
    for (const TWorkload& w : workloads) {
      // The bulk append runs whatever --only says, because it builds the tables. Each
      // '|'-separated piece is tried as a substring of the name: "range|walk" tries "range", then
      // "walk", and stops when at passes the end. A trailing '|' adds an empty piece, which every
      // name contains.
      if (!only.empty() && w.name != workloads.front().name) {
        bool match = false;
        for (std::size_t at = 0; at <= only.size() && !match;) {
          const std::size_t bar = std::min(only.find('|', at), only.size());
          match = w.name.find(only.substr(at, bar - at)) != std::string::npos;
          at = bar + 1;
        }
        if (!match) continue;
      }
      const int reps = w.reps(c);
      if (reps <= 0) continue;
      // --keep: tables a run with --keep left in DIR are used again.
      if (keep && &w == &workloads.front() && std::filesystem::exists(c.VellumName() + ".dat") &&
          std::filesystem::exists(c.VellumPlainName() + ".dat") && std::filesystem::exists(c.SqliteName()))
        continue;
      TRow row;
      row.workload = w.name;
      row.perOp = w.perOp;
      row.n = n;
      row.reps = reps;
      for (int rep = 0; rep < reps; ++rep) {
        for (int k = 0; k < 2; ++k) {
          // Vellum runs at k = 0 in even repetitions and at k = 1 in odd ones, so repetition 0
          // runs Vellum then SQLite, and repetition 1 runs SQLite then Vellum.
          const bool vellumSide = (k == 0) == (rep % 2 == 0);
          TSide& side = vellumSide ? row.v : row.s;
          // With --side, one side never sets checkSet, so no mismatch can be raised.
          if (!sideOnly.empty() && sideOnly != (vellumSide ? "vellum" : "sqlite")) continue;
          TRun run = RunInChild(vellumSide ? w.vellum : w.sqlite, c, rep);
          if (verbose)
            std::fprintf(stderr, "pid %d: %s, N=%" PRId64 ", %s, repetition %d: %.3f s (child CPU %.3f s)\n", run.pid,
                         w.name.c_str(), n, vellumSide ? "Vellum" : "SQLite", rep, run.m.seconds, run.cpuSeconds);
          side.maxRssKB = std::max(side.maxRssKB, run.maxRssKB);
          // A failed repetition contributes its memory peak but no time and no check.
          if (run.m.failed) {
            side.failure = run.m.message;
            continue;
          }
          // A run with 0 operations adds no per-op time, so the median is taken over the others.
          if (run.m.ops > 0) side.perOp.push_back(run.m.seconds / static_cast<double>(run.m.ops));
          side.cpu.push_back(run.cpuSeconds);
          row.opsPerRep = run.m.ops;
          if (side.checkSet && side.check != run.m.check) side.checkVaries = true;
          side.check = run.m.check;
          side.checkSet = true;
          // At k = 1 both sides of this repetition have reported, and their latest checks are
          // compared.
          if (!row.v.checkSet || !row.s.checkSet) continue;
          // Mutating workloads change the table between repetitions: the
          // two sides of one repetition must still agree.
          if (k == 1 && row.v.check != row.s.check) row.mismatch = true;
        }
      }
      // A ratio above 1 means Vellum took longer. A side without times prints "-" and, for SQLite,
      // makes the ratio 0.
      const double tv = row.v.Median(), ts = row.s.Median();
      std::printf("%-52s N=%-8" PRId64 " Vellum %10s  SQLite %10s  ratio %7.2f  mem %5.0f / %5.0f MB%s%s%s\n",
                  w.name.c_str(), n, FormatTime(tv).c_str(), FormatTime(ts).c_str(), ts > 0 ? tv / ts : 0.0,
                  row.v.maxRssKB / 1024.0, row.s.maxRssKB / 1024.0, row.mismatch ? ("  MISMATCH " + std::to_string(row.v.check) + " / " + std::to_string(row.s.check)).c_str() : "",
                  row.v.failure.empty() ? "" : ("  Vellum failed: " + row.v.failure).c_str(),
                  row.s.failure.empty() ? "" : ("  SQLite failed: " + row.s.failure).c_str());
      std::fflush(stdout);
      anyMismatch |= row.mismatch;
      anyFailure |= !row.v.failure.empty() || !row.s.failure.empty();
      rows.push_back(row);
      // The copy without the FAQName index is also made in a child, right after the bulk append,
      // so the parent never opens a table.
      if (&w == &workloads.front()) {
        TRun copy = RunInChild(MakePlainVellumCopy, c, 0);
        if (copy.m.failed) {
          std::fprintf(stderr, "copy without the FAQName index failed: %s\n", copy.m.message);
          anyFailure = true;
        }
      }
    }
    // The tables of this size are no longer needed.
    if (keep) continue;
    // Without --keep, this size's tables and SQLite's journal are deleted before the next size is
    // built.
    RemoveVellum(c.VellumName());
    RemoveVellum(c.VellumPlainName());
    std::filesystem::remove(c.SqliteName());
    std::filesystem::remove(c.SqliteName() + "-journal");
  }

  // The table.
  std::printf("\n| Workload | N | per op | Vellum | SQLite | Vellum/SQLite | peak MB Vellum / SQLite |\n");
  std::printf("|---|---:|---|---:|---:|---:|---:|\n");
  for (const TRow& r : rows) {
    const double tv = r.v.Median(), ts = r.s.Median();
    std::printf("| %s | %" PRId64 " | %s | %s | %s | %.2f%s | %.0f / %.0f |\n", r.workload.c_str(), r.n, r.perOp.c_str(),
                FormatTime(tv).c_str(), FormatTime(ts).c_str(), ts > 0 ? tv / ts : 0.0, r.mismatch ? " MISMATCH" : "",
                r.v.maxRssKB / 1024.0, r.s.maxRssKB / 1024.0);
  }
  // Growth: per-op time at the largest N over that at 10^4.
  const std::int64_t big = sizes.back();
  // For example, 2 µs per lookup at N=10^4 and 3 µs at N=10^6 print x1.50. A zero median at the
  // smallest size prints x0.00.
  std::printf("\nGrowth of the time per operation from N=%" PRId64 " to N=%" PRId64 " (x = per-op time ratio):\n\n", sizes.front(), big);
  std::printf("| Workload | Vellum | SQLite |\n|---|---:|---:|\n");
  for (const TRow& r : rows) {
    // Each row at the smallest size is paired with the row of the same workload at the largest
    // size.
    if (r.n != sizes.front()) continue;
    for (const TRow& b : rows) {
      if (b.n != big || b.workload != r.workload) continue;
      const double gv = r.v.Median() > 0 ? b.v.Median() / r.v.Median() : 0;
      const double gs = r.s.Median() > 0 ? b.s.Median() / r.s.Median() : 0;
      std::printf("| %s | x%.2f | x%.2f |\n", r.workload.c_str(), gv, gs);
    }
  }

  // One JSON entry per row, with times in nanoseconds, peak memory in kilobytes and the median
  // child CPU seconds of each side.
  if (!json.empty()) {
    std::ofstream out(json);
    out << "{\n  \"sqlite_version\": " << JsonString(sqlite3_libversion()) << ",\n  \"date\": " << JsonString(date)
        << ",\n  \"cpu\": " << JsonString(cpu) << ",\n  \"cores\": " << cores << ",\n  \"filesystem\": " << JsonString(fs)
        << ",\n  \"quick\": " << (quick ? "true" : "false") << ",\n  \"results\": [\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const TRow& r = rows[i];
      const double tv = r.v.Median(), ts = r.s.Median();
      out << "    {\"workload\": " << JsonString(r.workload) << ", \"n\": " << r.n << ", \"per_op\": " << JsonString(r.perOp)
          << ", \"ops_per_rep\": " << r.opsPerRep << ", \"reps\": " << r.reps << ", \"vellum_ns\": " << tv * 1e9
          << ", \"sqlite_ns\": " << ts * 1e9 << ", \"ratio\": " << (ts > 0 ? tv / ts : 0)
          << ", \"vellum_peak_kb\": " << r.v.maxRssKB << ", \"sqlite_peak_kb\": " << r.s.maxRssKB
          << ", \"vellum_child_cpu_s\": " << TSide::MedianOf(r.v.cpu) << ", \"sqlite_child_cpu_s\": " << TSide::MedianOf(r.s.cpu)
          << ", \"checks_agree\": " << (r.mismatch ? "false" : "true");
      if (!r.v.failure.empty()) out << ", \"vellum_error\": " << JsonString(r.v.failure);
      if (!r.s.failure.empty()) out << ", \"sqlite_error\": " << JsonString(r.s.failure);
      // A comma follows every entry but the last.
      out << "}" << (i + 1 < rows.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
  }
  if (ownDir) {
    std::error_code ec;
    // The error_code form means that a failure to remove the temporary directory neither throws
    // nor changes the exit code.
    std::filesystem::remove_all(dir, ec);
  }
  // Returns 1 when any row mismatched or any child, including the copy without the index, failed.
  return anyMismatch || anyFailure ? 1 : 0;
}
