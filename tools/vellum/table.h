// TToolTable: the vellum tool's view of one open table.
//
// Contract:
//  - Every access goes through TDataFile's public operations; the tool
//    knows nothing of the files' layout.
//  - Text crosses this class as UTF-8 and is stored as the table's code
//    page (cp1252).  A character cp1252 cannot hold is refused with
//    EToolError, never replaced.
//  - Values are parsed in the table's own formats and in ISO 8601
//    (2026-12-12, 14:30:00, 2026-12-12T14:30:00); they are formatted in
//    ISO 8601 unless the table's formats are asked for.
//  - Formatting loses nothing: a float is written as the shortest text that
//    reads back as the same double, a BCD value from its own digits, bytes
//    (and extended values) in hexadecimal; ParseValue reads every such text
//    back into the same stored value.  Only the table's formats (iso false)
//    write floats with 15 significant digits.
//  - A money value is a 4-decimal amount: its text is read by the engine's
//    currency reader, the one filter constants of money fields go through,
//    so that what is stored and what a filter compares agree.
//  - Messages that quote a value show its control characters as \xNN, so
//    a zero byte cannot cut a message short.
//  - Passwords of encrypted tables come from a file or from the terminal
//    without echo, never from the command line.
//  - Filters are compiled from filter text by the expression engine and
//    installed on the table as the data file's table filters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "access/errors.h"
#include "access/session.h"
#include "engine/base/errors.h"
#include "engine/base/fielddef.h"
#include "engine/base/language.h"
#include "engine/datafile/datafile.h"

namespace Vellumcli {

// A mistake in what the user typed: exit code 2.
class EUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A data error found by the tool (bad value in a file, text the code page
// cannot hold): exit code 1, like the engine's own errors.
class EToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Another program has the table open: exit code kExitInUse, and nothing
// was changed.
inline constexpr int kExitInUse = 3;
class ETableInUse : public std::runtime_error {
 public:
  explicit ETableInUse(const std::string& table);
};

// Runs step; an engine failure caused by another program holding the table
// open (the operating system's sharing violation) becomes ETableInUse, any
// other failure passes unchanged.
template <typename F>
void RefusingInUse(const std::string& table, F&& step) {
  Dbbase::SetLastOSError(0);
  try {
    step();
  } catch (const Dbcomps::EVellumEngineError&) {
    if (Dbbase::GetLastOSError() == Dbbase::OSE_SHARING_VIOLATION) throw ETableInUse(table);
    throw;
  }
}

// A progress bar on stderr for long work ("Importing [#####     ]  50%"),
// drawn only when stderr is a terminal and only when the percentage moves.
// End (or the destructor) finishes the line, so messages printed after it
// start on a line of their own.
class TProgressBar {
 public:
  explicit TProgressBar(std::string label);
  ~TProgressBar();
  TProgressBar(const TProgressBar&) = delete;
  TProgressBar& operator=(const TProgressBar&) = delete;

  void Show(int percent);
  void End();

 private:
  std::string label_;
  bool terminal_;
  bool shown_ = false;
  int lastPercent_ = -1;
};

// UTF-8 <-> cp1252; the first raises EToolError naming what for.
std::string ToTable(std::string_view utf8, std::string_view what);
std::string FromTable(std::string_view cp1252);
// Text for a message: control characters (a zero byte above all) as \xNN.
std::string Shown(std::string_view text);

// Readable type names ("string", "memo", "autoinc" ...) of a definition,
// and the definition's type and subtype from such a name (false: unknown).
std::string TypeName(const Dbbase::TFieldDefinition& d);
bool TypeFromName(std::string_view name, std::uint8_t& dataType, std::uint8_t& subType);
std::string TypeNameList();

// ISO 8601 and the table's own formats of dates and times.
Dbbase::TLanguageSettings IsoSettings();

// The data file's name of a table argument: "faq" and "faq.dat" both name
// faq.dat.
std::string DataFileName(const std::string& table);

struct TOpenOptions {
  bool exclusive = false;
  bool readOnly = false;
  std::string passwordFile;
};

// Reads a password: from the file (first line) when named, otherwise from
// the terminal without echo.  Raises EToolError when neither is possible.
std::string ReadPassword(const std::string& passwordFile, const std::string& prompt);

// The tool's answer to the session's password question for one table: the
// password file once, or the terminal (no echo) up to three times.
class TTerminalPasswordPrompt : public Dbcomps::TPasswordPrompt {
 public:
  TTerminalPasswordPrompt(std::string passwordFile, std::string table)
      : passwordFile_(std::move(passwordFile)), table_(std::move(table)) {}
  bool AskPasswords(Dbcomps::TVellumSession& session) override;

 private:
  std::string passwordFile_;
  std::string table_;
  int asked_ = 0;
};

class TToolTable {
 public:
  TToolTable(const std::string& path, const TOpenOptions& options);
  ~TToolTable();
  TToolTable(const TToolTable&) = delete;
  TToolTable& operator=(const TToolTable&) = delete;

  Dbdata::TDataFile& File() { return *file_; }
  const std::vector<Dbbase::TFieldDefinition>& Fields() const { return fields_; }
  // The index of the field called name (any case); EUsageError when none.
  std::size_t FieldIndex(std::string_view name) const;
  const Dbbase::TLanguageSettings& Settings() const { return *settings_; }

  std::vector<std::uint8_t> NewRecord();

  // Stored value -> text (UTF-8).  nullopt for a null value.  iso false
  // uses the table's formats.
  std::optional<std::string> FormatValue(std::size_t field, const std::uint8_t* record, bool iso = true);
  // A value in the stored form of its field, checked but not yet written.
  struct TFieldValue {
    bool isNull = true;
    std::array<std::uint8_t, Dbbase::MaxPhysicalFieldSize + 8> bytes{};
    std::string blob;  // the bytes of a BLOB field's value
  };
  // Text (UTF-8) -> the stored form of the field.  Empty text is null.
  // Raises EToolError (wrong value) naming the field.  A key value (a range
  // bound) may be given for an auto-increment field, which records never
  // take from the user.
  TFieldValue ParseValue(std::size_t field, std::string_view text, bool keyValue = false);
  // Writes a parsed value into the field of record (a BLOB value into the
  // BLOB file, referenced from the record).
  void StoreValue(std::size_t field, std::uint8_t* record, const TFieldValue& value);
  // ParseValue, then StoreValue.
  void PutValue(std::size_t field, std::uint8_t* record, std::string_view text);
  bool IsNumeric(std::size_t field) const;
  bool IsBoolean(std::size_t field) const;

  // Installs the filter on the table (empty: none).  EUsageError for a
  // malformed text; engine errors pass through.
  void SetFilter(const std::string& utf8Text);
  void DropFilter();

  // Walks the current index (within the range) from the start over the
  // records that pass the filter: calls visit with each until it returns
  // false.
  template <typename F>
  void ForEach(F&& visit) {
    std::vector<std::uint8_t> buffer(file_->GetLogicalRecordSize());
    file_->SetToBegin();
    while (file_->GetNextRecord(buffer.data()) == 0) {
      if (!visit(buffer.data())) break;
    }
  }

  // The same walk for output: read(record) runs under the read lock that
  // brought the record, so the memo values it reads come from the same view
  // of the table as the record (another program cannot free or reuse the
  // chains in between); emit(what read returned) runs after the lock is
  // given back, so output that blocks (a pager) never stalls other
  // programs' updates.  Stops when emit returns false.
  template <typename Read, typename Emit>
  void ForEachRead(Read&& read, Emit&& emit) {
    std::vector<std::uint8_t> buffer(file_->GetLogicalRecordSize());
    file_->SetToBegin();
    for (;;) {
      std::optional<decltype(read(buffer.data()))> row;
      {
        Dbdata::TDataReadLock lock(*file_);
        if (file_->GetNextRecord(buffer.data()) != 0) break;
        row.emplace(read(buffer.data()));
        lock.Release();
      }
      if (!emit(std::move(*row))) break;
    }
  }

 private:
  class TFilterState;
  std::string ReadBlob(std::size_t field, const std::uint8_t* record);
  void WriteBlob(std::size_t field, std::uint8_t* record, const std::string& bytes);

  std::unique_ptr<Dbdata::TDataFile> file_;
  std::vector<Dbbase::TFieldDefinition> fields_;
  std::shared_ptr<const Dbbase::TLanguageSettings> settings_;
  std::unique_ptr<TFilterState> filter_;
  void* filterHandle_ = nullptr;
};

}  // namespace Vellumcli
