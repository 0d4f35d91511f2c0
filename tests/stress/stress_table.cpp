/*
 * Holds the helpers that workers and checker share. They name files in the scratch directory and
 * create the table. They compute the FNV-1a hash behind content hashes and self-checking Notes,
 * and they format and parse Subjects and log lines. They also write and read one record's fields
 * through TDataFile. Workers write with PutContent and FormatLogEntry, and the checker reads back
 * with GetString, ReadContent, ReadLogs and ParseLogEntry, so each writer and its reader must
 * agree on one format. Failing BLOB calls are raised as engine errors through RaiseError.
 */
#include "tests/stress/stress_table.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>

#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/blob/blobbuffer.h"
#include "engine/index/keydef.h"
#include "tests/support/faq_table.h"

namespace stress {

using namespace Dbbase;
using Dbdata::TDataFile;

std::string TablePath(const std::string& dir) { return dir + "/faq"; }
std::string LogPath(const std::string& dir, int worker) { return dir + "/worker-" + std::to_string(worker) + ".log"; }
std::string StatsPath(const std::string& dir, int worker) {
  return dir + "/worker-" + std::to_string(worker) + ".stats";
}

void CreateFAQTable(const std::string& dir) { Faqtable::CreateFAQShapedTable(TablePath(dir)); }

// h is the running value, so a hash can be carried on across several pieces; 1099511628211 is the
// 64-bit FNV prime.
std::uint64_t Fnv1a(const void* data, std::size_t size, std::uint64_t h) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Always 16 lowercase, zero-padded hex digits; for example, 255 gives "00000000000000ff".
std::string Hex16(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, v);
  return text;
}

std::string TIdentity::Text() const {
  // Appended piece by piece: GCC 12 at -O3 misreads "W" + std::string as
  // an overlapping copy (-Wrestrict).
  std::string text("W");
  // For worker 3 and sequence 17, the text is "W3-17".
  text += std::to_string(worker);
  text += '-';
  text += std::to_string(sequence);
  return text;
}

// Each part is followed by a separator byte that cannot occur in it, so
// that moving bytes from one field to the next changes the hash.
std::uint64_t TContent::Hash() const {
  std::uint64_t h = Fnv1a(subject.data(), subject.size());
  h = Fnv1a("\x1f", 1, h);
  // The date goes in as its four PutI32 bytes, a fixed width that needs no separator.
  std::uint8_t d[4];
  PutI32(d, date);
  h = Fnv1a(d, 4, h);
  h = Fnv1a(faqName.data(), faqName.size(), h);
  h = Fnv1a("\x1f", 1, h);
  return Fnv1a(note.data(), note.size(), h);
}

bool ParseSubject(const std::string& subject, TIdentity& id, int& version) {
  int worker = 0, v = 0, used = 0;
  long long sequence = 0;
  // "W3-17 v2 text" gives worker 3, sequence 17 and version 2; %n records how many characters the
  // pattern consumed.
  if (std::sscanf(subject.c_str(), "W%d-%lld v%d%n", &worker, &sequence, &v, &used) != 3) return false;
  // After the version comes either the end or a space, so "W3-17 v2x" is rejected.
  if (used <= 0 || (static_cast<std::size_t>(used) < subject.size() && subject[used] != ' ')) return false;
  // id and version are set before the range test, so they are written even when the function
  // returns false.
  id.worker = worker;
  id.sequence = sequence;
  version = v;
  return worker >= 0 && sequence > 0 && v > 0;
}

std::string MakeNote(const TIdentity& id, const std::string& text) {
  std::string rest(1, ' ');
  rest += id.Text();
  rest += ' ';
  rest += text;
  // The result is 16 hex digits of the hash of rest, followed by rest, which is a space, the
  // identity, another space and the text.
  return Hex16(Fnv1a(rest.data(), rest.size())) + rest;
}

bool NoteIntact(const std::string& note) {
  // At least 17 bytes are needed: 16 hash digits plus the leading space that MakeNote always adds.
  // Everything after the digits is hashed again and compared with them.
  if (note.size() < 17) return false;
  return note.compare(0, 16, Hex16(Fnv1a(note.data() + 16, note.size() - 16))) == 0;
}

namespace {

void Check(TErrorCode code, TDataFile& t) {
  if (code != VE_NONE) RaiseError(code, t.FileName());
}

void PutString(TDataFile& t, std::uint16_t field, std::uint8_t* buffer, const std::string& s) {
  // PutField takes NUL-terminated text, so the string is copied with a terminator.
  std::vector<char> v(s.begin(), s.end());
  v.push_back(0);
  t.PutField(false, field, buffer, v.data());
}

}  // namespace

void PutContent(TDataFile& t, std::uint8_t* buffer, const TContent& c, bool writeNote) {
  PutString(t, fSubject, buffer, c.subject);
  std::uint8_t day[8] = {};
  PutI32(day, c.date);
  t.PutField(false, fDate, buffer, day);
  PutString(t, fFAQName, buffer, c.faqName);
  if (!writeNote) return;
  // Truncating to 0 before writing from offset 0 means a shorter new Note leaves no tail of the
  // old one.
  Check(t.OpenBlob(false, fNote, buffer, Dbblob::bmWrite), t);
  Check(t.TruncateBlob(false, fNote, buffer, 0), t);
  Check(t.PutBlob(false, fNote, buffer, 0, c.note.data(), static_cast<std::int32_t>(c.note.size())), t);
}

std::string GetString(TDataFile& t, std::uint16_t field, const std::uint8_t* buffer) {
  // A NULL field reads as empty; strnlen keeps the length within the 256 bytes if no terminator
  // arrives.
  std::vector<char> v(256, 0);
  bool isNull = false;
  t.GetField(false, field, buffer, v.data(), isNull);
  if (isNull) return {};
  return std::string(v.data(), strnlen(v.data(), v.size()));
}

TContent ReadContent(TDataFile& t, std::uint8_t* buffer) {
  TContent c;
  c.subject = GetString(t, fSubject, buffer);
  std::uint8_t day[8] = {};
  bool isNull = false;
  t.GetField(false, fDate, buffer, day, isNull);
  // A NULL date reads as 0.
  c.date = isNull ? 0 : GetI32(day);
  c.faqName = GetString(t, fFAQName, buffer);
  Check(t.OpenBlob(false, fNote, buffer, Dbblob::bmRead), t);
  std::int32_t size = 0;
  TErrorCode code = t.GetBlobSize(false, fNote, buffer, size);
  // If the size query fails or the size is 0, the Note stays empty and no read is made.
  if (code == VE_NONE && size > 0) {
    c.note.resize(static_cast<std::size_t>(size));
    std::int32_t got = 0;
    code = t.GetBlob(false, fNote, buffer, 0, c.note.data(), size, got);
    // A short read is treated as VE_MEMOCORRUPT.
    if (code == VE_NONE && got != size) code = VE_MEMOCORRUPT;
  }
  // The BLOB is freed before any error is raised, so it is released even when the read failed; a
  // read error is reported ahead of a free error.
  const TErrorCode freed = t.FreeBlob(false, fNote, buffer);
  Check(code, t);
  Check(freed, t);
  return c;
}

std::string FormatLogEntry(const TLogEntry& e) {
  char line[96];
  // For example, "C M W3-17 v2 00000000000000ff": committed or rolled back, then op, identity,
  // version and content hash.
  std::snprintf(line, sizeof line, "%c %c %s v%d %s", e.committed ? 'C' : 'R', e.op, e.id.Text().c_str(), e.version,
                Hex16(e.hash).c_str());
  return line;
}

bool ParseLogEntry(const std::string& line, TLogEntry& e) {
  char status = 0, op = 0;
  int worker = 0, version = 0, used = 0;
  long long sequence = 0;
  char hash[17] = {};
  if (std::sscanf(line.c_str(), "%c %c W%d-%lld v%d %16[0-9a-f]%n", &status, &op, &worker, &sequence, &version,
                  hash, &used) != 6)
    return false;
  // The pattern must consume the whole line, and the hash must be exactly 16 digits; trailing text
  // makes the line bad.
  if (static_cast<std::size_t>(used) != line.size() || std::strlen(hash) != 16) return false;
  if ((status != 'C' && status != 'R') || (op != 'A' && op != 'M' && op != 'D')) return false;
  e.committed = status == 'C';
  e.op = op;
  e.id = {worker, sequence};
  e.version = version;
  e.hash = std::strtoull(hash, nullptr, 16);
  return true;
}

// A missing log is reported in bad and skipped. Line numbers count every line from 1, so they
// match the file as shown by LogTail.
std::vector<TLogEntry> ReadLogs(const std::string& dir, int workers, std::vector<std::string>& bad) {
  std::vector<TLogEntry> entries;
  for (int w = 0; w < workers; ++w) {
    std::ifstream in(LogPath(dir, w));
    if (!in) {
      bad.push_back("worker " + std::to_string(w) + ": no log " + LogPath(dir, w));
      continue;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      // Blank lines and lines starting with '#', such as a "# FAIL round" line, are not entries.
      if (line.empty() || line[0] == '#') continue;
      TLogEntry e;
      if (!ParseLogEntry(line, e)) {
        bad.push_back("worker " + std::to_string(w) + " log line " + std::to_string(number) + ": " + line);
        continue;
      }
      e.worker = w;
      e.line = number;
      entries.push_back(e);
    }
  }
  return entries;
}

// The deque holds at most the last `lines` lines; a missing log gives an empty result.
std::vector<std::string> LogTail(const std::string& dir, int worker, int lines) {
  std::ifstream in(LogPath(dir, worker));
  std::deque<std::string> tail;
  std::string line;
  while (std::getline(in, line)) {
    tail.push_back(line);
    if (static_cast<int>(tail.size()) > lines) tail.pop_front();
  }
  return {tail.begin(), tail.end()};
}

}  // namespace stress
