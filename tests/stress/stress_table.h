// The table the stress program works on, the records it writes and the
// change logs its workers keep.
//
// The table is shaped like Quillmere's FAQ table: Subject string 100,
// DateAdded date, Note memo, FAQName string 50, Auto auto-increment; the
// primary index on Auto, a non-unique secondary index "FAQName" on
// FAQName.
//
// A record's identity does not depend on the auto-increment value: the
// worker that appended it and the worker's sequence number are written at
// the front of Subject, with the record's version (1 when appended, +1 at
// every committed change, taken under the record's lock):
//
//   Subject  "W<worker>-<sequence> v<version> <filler words>"
//   Note     "<16 hex digits: FNV-1a 64 of the rest> <identity> <text>"
//
// so that a Note can be checked on its own by any reader, while the content
// hash of the whole record (Subject, DateAdded, FAQName and Note) is what
// the logs hold.
//
// Change log (one file per worker, "worker-<n>.log" in the scratch
// directory), one line per change:
//
//   C|R  A|M|D  W<worker>-<sequence>  v<version>  <hash, 16 hex digits>
//
// C a committed change, R one rolled back with its transaction; A append,
// M modify, D delete (hash 0).  Lines starting with "#" are progress notes
// (rounds, transactions, failures) for a reader of the log's tail.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/datafile/datafile.h"

namespace stress {

enum : std::uint16_t { fSubject = 1, fDate = 2, fNote = 3, fFAQName = 4, fAuto = 5 };
inline constexpr std::uint8_t PrimaryIndex = 0;
inline constexpr std::uint8_t FAQNameIndex = 1;
inline constexpr int FAQNameCount = 20;

// The root name of the table (without extension) in a scratch directory.
std::string TablePath(const std::string& dir);
std::string LogPath(const std::string& dir, int worker);
std::string StatsPath(const std::string& dir, int worker);

// Creates the empty table (exclusively; left closed).
void CreateFAQTable(const std::string& dir);

std::uint64_t Fnv1a(const void* data, std::size_t size, std::uint64_t h = 14695981039346656037ull);
std::string Hex16(std::uint64_t v);

struct TIdentity {
  int worker = 0;
  std::int64_t sequence = 0;
  std::string Text() const;  // "W<worker>-<sequence>"
  auto operator<=>(const TIdentity&) const = default;
};

struct TContent {
  std::string subject;
  std::int32_t date = 0;
  std::string faqName;
  std::string note;
  std::uint64_t Hash() const;
};

// "W1-17 v3 ..." -> identity and version; false when Subject has another form.
bool ParseSubject(const std::string& subject, TIdentity& id, int& version);
// A Note whose leading hash matches the rest of it.
std::string MakeNote(const TIdentity& id, const std::string& text);
bool NoteIntact(const std::string& note);

// Writes Subject, DateAdded and FAQName into a record buffer; the Note goes
// through an open BLOB buffer (truncated, then written whole) when writeNote.
void PutContent(Dbdata::TDataFile& t, std::uint8_t* buffer, const TContent& c, bool writeNote);
// Reads a record buffer's fields; the Note through a BLOB buffer opened for
// reading and freed again.  Raises (EEngineError) what the engine raises; a
// BLOB call's failure code is raised as well.
TContent ReadContent(Dbdata::TDataFile& t, std::uint8_t* buffer);
std::string GetString(Dbdata::TDataFile& t, std::uint16_t field, const std::uint8_t* buffer);

struct TLogEntry {
  bool committed = true;
  char op = 'A';  // A, M, D
  TIdentity id;
  int version = 0;
  std::uint64_t hash = 0;
  int worker = 0;  // whose log holds the line
  int line = 0;    // 1-based line number in that log
};

std::string FormatLogEntry(const TLogEntry& e);
bool ParseLogEntry(const std::string& line, TLogEntry& e);
// Every change line of the workers' logs (progress notes skipped); a line
// that is neither is returned in bad.
std::vector<TLogEntry> ReadLogs(const std::string& dir, int workers, std::vector<std::string>& bad);
// The last lines of a worker's log.
std::vector<std::string> LogTail(const std::string& dir, int worker, int lines);

}  // namespace stress
