/*
 * Gives the vellum tool its table layer: text moves between UTF-8 and the table's Windows-1252,
 * field types get printable names, passwords come from a file or the terminal, and progress goes
 * to stderr. TToolTable wraps a TDataFile, opening it through the session with a
 * TTerminalPasswordPrompt installed only for the open, then caching the field definitions and
 * language settings. Values go in as text through ParseValue, which only builds a TFieldValue,
 * then StoreValue writes it with PutField or the BLOB calls; FormatValue reverses that path.
 * SetFilter compiles expression text with TFilterState and hands the compiled record to the engine
 * as an active filter.
 */
#include "tools/vellum/table.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "engine/base/cp1252.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/session.h"
#include "engine/base/textconv.h"
#include "engine/base/valueconv.h"
#include "engine/datafile/record.h"
#include "engine/expr/exprparser.h"
#include "engine/index/filter.h"

namespace Vellumcli {

// The message names the table; RunRepairCommands maps this exception to kExitInUse.
ETableInUse::ETableInUse(const std::string& table)
    : std::runtime_error(fmt::format("{} is open in another program; close it there and try again", table)) {}

// Whether stderr is a terminal is decided once, here; when it is redirected every Show draws
// nothing.
TProgressBar::TProgressBar(std::string label) : label_(std::move(label)), terminal_(isatty(STDERR_FILENO) != 0) {}

TProgressBar::~TProgressBar() { End(); }

void TProgressBar::Show(int percent) {
  // Progress callbacks can report the same percent many times, so the bar is redrawn only when the
  // value changes.
  if (!terminal_ || percent == lastPercent_) return;
  lastPercent_ = percent;
  shown_ = true;
  // The bar is 40 columns: 37 percent gives 37*40/100 = 14 '#' and 26 spaces. The clamp keeps the
  // width in 0..40, while the printed number stays unclamped.
  const int filled = std::clamp(percent, 0, 100) * 40 / 100;
  // The leading carriage return puts each drawing over the previous one on the same line.
  std::fprintf(stderr, "\r%s [%s%s] %3d%%", label_.c_str(), std::string(filled, '#').c_str(),
               std::string(40 - filled, ' ').c_str(), percent);
}

// Ends the line only if a bar was drawn, so calling it again, or from the destructor, prints
// nothing more; resetting lastPercent_ lets a later Show of the same percent draw again. The
// repair log callback calls this so each finding starts on its own line.
void TProgressBar::End() {
  if (shown_) std::fputs("\n", stderr);
  shown_ = false;
  lastPercent_ = -1;
}

using namespace Dbbase;

std::string ToTable(std::string_view utf8, std::string_view what) {
  std::string out;
  // On failure the EToolError names what was being converted, for example "field Name" or
  // "filter".
  if (!Utf8ToCp1252(utf8, out)) {
    throw EToolError(fmt::format("{}: the text holds a character that the table's code page (Windows-1252) "
                                 "cannot hold, or is not valid UTF-8",
                                 what));
  }
  return out;
}

std::string FromTable(std::string_view cp1252) { return Cp1252ToUtf8(cp1252); }

// ".dat" is added unless the extension already is ".dat" in any case: "orders" becomes
// "orders.dat", "ORDERS.DAT" stays, "orders.bak" becomes "orders.bak.dat".
std::string DataFileName(const std::string& table) {
  std::filesystem::path p(table);
  std::string extension = p.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension != ".dat") p += ".dat";
  return p.string();
}

// For error messages: control bytes and DEL become \xNN (a tab prints as "\x09") so user text
// cannot move the cursor; bytes from 0x80 up pass unchanged.
std::string Shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) out += fmt::format("\\x{:02x}", b);
    else out.push_back(c);
  }
  return out;
}

namespace {

// One row of the name table: a printed or accepted name and the data type and subtype it stands
// for.
struct TTypeName {
  const char* name;
  std::uint8_t type;
  std::uint8_t sub;
};

// The first name of a pair is the one the tool prints.
constexpr TTypeName kTypeNames[] = {
    {"string", dtString, stNone},       {"date", dtDate, stNone},
    {"time", dtTime, stNone},           {"datetime", dtDateTime, stNone},
    {"boolean", dtBoolean, stNone},     {"smallint", dtSmallInt, stNone},
    {"integer", dtInteger, stNone},     {"autoinc", dtInteger, stAutoInc},
    {"word", dtWord, stNone},           {"longword", dtLongWord, stNone},
    {"float", dtFloat, stNone},         {"money", dtFloat, stMoney},
    {"bcd", dtBCD, stNone},             {"bytes", dtBytes, stNone},
    {"varbytes", dtVarBytes, stNone},   {"memo", dtBlob, stMemo},
    {"blob", dtBlob, stBinary},         {"fmtmemo", dtBlob, stFormattedMemo},
    {"graphic", dtBlob, stGraphic},     {"extended", dtExtended, stNone},
    {"bool", dtBoolean, stNone},        {"int", dtInteger, stNone},
    {"auto", dtInteger, stAutoInc},     {"currency", dtFloat, stMoney},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// Two lowercase digits per byte: {0x0A, 0xFF} gives "0aff".
std::string Hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

// Odd lengths and non-hex digits fail; either case is read, so "0A" and "0a" both give byte 10. On
// failure out may already hold the bytes before the bad digit.
bool FromHex(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + k])));
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else return false;
      v = v * 16 + d;
    }
    out.push_back(static_cast<char>(v));
  }
  return true;
}

std::string IsoDate(std::int32_t day) {
  int y, m, d;
  DecodeDate(day, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// ms counts from midnight: 52200123 gives 14, 870 % 60 = 30 and 52200 % 60 = 0, so "14:30:00.123";
// the milliseconds are written only when nonzero.
std::string IsoTime(std::int32_t ms) {
  const int h = ms / 3600000, mi = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
  if (f != 0) return fmt::format("{:02}:{:02}:{:02}.{:03}", h, mi, s, f);
  return fmt::format("{:02}:{:02}:{:02}", h, mi, s);
}

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// "2026-12-12T14:30:00" -> "2026-12-12 14:30:00" for the date-time parser.
std::string IsoDateTimeText(std::string_view text) {
  std::string s = Trim(text);
  // The T is replaced only when dashes stand where an ISO date puts them, so other text is left
  // alone.
  if (s.size() > 10 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == 't')) s[10] = ' ';
  // A trailing Z is simply dropped; no time-zone shift is applied.
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.pop_back();
  return s;
}

// Case-insensitive after trimming; any other word returns false and leaves value untouched.
bool ParseBoolean(std::string_view text, bool& value) {
  const std::string s = Lower(Trim(text));
  // The comma operator sets value and then returns true.
  if (s == "true" || s == "t" || s == "yes" || s == "y" || s == "1") return value = true, true;
  if (s == "false" || s == "f" || s == "no" || s == "n" || s == "0") return value = false, true;
  return false;
}

// Reads a line from fd without echo when it is a terminal.
std::string ReadSecretLine(int fd) {
  termios old{};
  // Echo is turned off only when fd is a terminal; TCSAFLUSH also discards anything typed before
  // the prompt.
  const bool tty = tcgetattr(fd, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  if (tty) {
    // Echo comes back, and a newline is written because the user's Enter was not echoed.
    tcsetattr(fd, TCSAFLUSH, &old);
    [[maybe_unused]] auto n = ::write(fd, "\n", 1);
  }
  // A line ended with CR LF loses its CR.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// The exact type and subtype pair is tried first, then any entry of the same data type, then
// "typeN". Printed names precede the aliases, so dtInteger with stAutoInc prints "autoinc", not
// "auto", and a BLOB with an unlisted subtype prints "memo".
std::string TypeName(const TFieldDefinition& d) {
  for (const auto& t : kTypeNames)
    if (t.type == d.DataType && t.sub == d.SubType) return t.name;
  for (const auto& t : kTypeNames)
    if (t.type == d.DataType) return t.name;
  return fmt::format("type{}", d.DataType);
}

// Case-insensitive, and aliases such as "int" or "currency" are accepted too.
bool TypeFromName(std::string_view name, std::uint8_t& dataType, std::uint8_t& subType) {
  const std::string n = Lower(name);
  for (const auto& t : kTypeNames) {
    if (n == t.name) {
      dataType = t.type;
      subType = t.sub;
      return true;
    }
  }
  return false;
}

std::string TypeNameList() {
  std::string s;
  for (const auto& t : kTypeNames) {
    // Relies on every alias following "bool" in kTypeNames, so the list holds only printed names.
    if (std::string_view(t.name) == "bool") break;  // the aliases follow
    if (!s.empty()) s += ", ";
    s += t.name;
  }
  return s;
}

// Fixed formats, independent of the table: year first with '-', ':' for times and '.' for
// decimals. They serve as the second try when parsing and for ISO output.
TLanguageSettings IsoSettings() {
  TLanguageSettings s;
  s.DateSeparator = '-';
  s.ShortDateFormat = "yyyy/MM/dd";
  s.TimeSeparator = ':';
  s.ShortTimeFormat = "hh:nn";
  s.LongTimeFormat = "hh:nn:ss";
  s.DecimalSeparator = '.';
  return s;
}

std::string ReadPassword(const std::string& passwordFile, const std::string& prompt) {
  // A password file wins: only its first line is used, CR stripped; an empty file yields an empty
  // password, which AskPasswords treats as giving up.
  if (!passwordFile.empty()) {
    std::ifstream in(passwordFile);
    if (!in) throw EToolError(fmt::format("cannot read the password file {}", passwordFile));
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  // /dev/tty is opened directly, so the prompt works even when stdin and stdout are redirected;
  // with no controlling terminal the caller is told to use --password-file.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    throw EToolError("the table is encrypted: give its password with --password-file (no terminal to ask on)");
  }
  [[maybe_unused]] auto n = ::write(fd, prompt.data(), prompt.size());
  std::string line = ReadSecretLine(fd);
  ::close(fd);
  return line;
}

// Returning false tells the session to stop asking. asked_ lives in the prompt object, which each
// open builds afresh, so the limit applies per open.
bool TTerminalPasswordPrompt::AskPasswords(Dbcomps::TVellumSession& session) {
  // A password file is read once; the terminal is asked three times.
  if (asked_ >= (passwordFile_.empty() ? 3 : 1)) return false;
  ++asked_;
  std::string password = ReadPassword(passwordFile_, fmt::format("Password for {}: ", table_));
  // An empty answer ends the asking instead of being tried as a password.
  if (password.empty()) return false;
  std::string stored = ToTable(password, "password");
  // The password is added in the table's code page, since ToTable converts it first.
  session.AddPassword(stored);
  // The copies go back zeroed.
  Dbbase::WipeSecret(password);
  Dbbase::WipeSecret(stored);
  return true;
}

// ---- filters -------------------------------------------------------------------

// The expression engine's view of the table: fields by name, the table's
// number and date formats for constants (ISO 8601 on the second attempt).
class TToolTable::TFilterState : public Dbexpr::TExprDataSet {
 public:
  // Each field's name, number, decimals and expression type are copied once; exprFields_ is not
  // changed afterwards, so pointers from FindExprField stay valid while the state lives.
  explicit TFilterState(TToolTable& table) : table_(table) {
    for (const auto& d : table.fields_) {
      Dbexpr::TExprField f;
      f.FieldName = d.FieldName;
      f.FieldNo = d.FieldNumber;
      f.Decimals = d.PhysicalDecimals;
      f.DataType = ExprType(d);
      exprFields_.push_back(f);
    }
  }

  // Memo BLOBs, auto-increment integers and money floats get their own expression types;
  // dtExtended and any other type fall to ftUnknown.
  static Dbexpr::TExprFieldType ExprType(const TFieldDefinition& d) {
    using namespace Dbexpr;
    switch (d.DataType) {
      case dtString: return ftString;
      case dtDate: return ftDate;
      case dtBlob: return d.SubType == stMemo ? ftMemo : ftBlob;
      case dtBoolean: return ftBoolean;
      case dtSmallInt: return ftSmallint;
      case dtInteger: return d.SubType == stAutoInc ? ftAutoInc : ftInteger;
      case dtFloat: return d.SubType == stMoney ? ftCurrency : ftFloat;
      case dtBCD: return ftBCD;
      case dtBytes: return ftBytes;
      case dtTime: return ftTime;
      case dtDateTime: return ftDateTime;
      case dtWord: return ftWord;
      case dtLongWord: return ftLongWord;
      case dtVarBytes: return ftVarBytes;
      default: return ftUnknown;
    }
  }

  // Field names match case-insensitively, as in FieldIndex.
  const Dbexpr::TExprField* FindExprField(std::string_view name) override {
    for (const auto& f : exprFields_)
      if (EqualNoCase(f.FieldName, name)) return &f;
    return nullptr;
  }
  void GetParseSettings(TLanguageSettings& settings) override {
    // iso_ is set by Compile before each attempt, so the parser sees the settings of the current
    // attempt.
    settings = iso_ ? IsoSettings() : table_.Settings();
  }
  // ISO 8601 writes a "T" between date and time, as import and insert accept.
  std::string DateTimeConstantText(std::string_view text) override {
    return iso_ ? IsoDateTimeText(text) : std::string(text);
  }

  // A constant that does not convert (EConvertError) gets a second try in ISO 8601, so "Born >
  // '2026-12-12'" works on a table whose dates are day-first. A syntax error (EExprError) fails at
  // once, since other formats would not change it.
  void Compile(const std::string& text) {
    // Constants are read in the table's formats, then in ISO 8601.
    for (int attempt = 0; attempt < 2; ++attempt) {
      iso_ = attempt == 1;
      try {
        // The parser calls back into *this for fields and settings, so this state must outlive it;
        // both are kept together in filter_.
        parser_ = std::make_unique<Dbexpr::TExprParser>(*this, text, 0);
        return;
      } catch (const EConvertError& e) {
        if (attempt == 1) throw EUsageError(fmt::format("filter: {}", FromTable(e.what())));
      } catch (const Dbexpr::EExprError& e) {
        throw EUsageError(fmt::format("filter: {}", FromTable(e.what())));
      }
    }
  }

  // The compiled expression in the byte form that AddFilter takes.
  std::span<const std::uint8_t> Record() const { return parser_->Record(); }

 private:
  TToolTable& table_;
  std::vector<Dbexpr::TExprField> exprFields_;
  std::unique_ptr<Dbexpr::TExprParser> parser_;
  bool iso_ = false;
};

// ---- the table -------------------------------------------------------------------

TToolTable::TToolTable(const std::string& path, const TOpenOptions& options)
    : file_(std::make_unique<Dbdata::TDataFile>()) {
  file_->SetFileName(path);
  // Exclusive and read-only must be set before the open, which applies them.
  file_->SetExclusive(options.exclusive);
  file_->SetReadOnly(options.readOnly);
  // An encrypted table asks the session, as in the program; the tool's
  // answer is its terminal prompt.
  TTerminalPasswordPrompt prompt(options.passwordFile, path);
  // The prompt is a local, so the global pointer is cleared on the normal path and on any
  // exception, leaving the session no dangling pointer.
  Dbcomps::SetPasswordPrompt(&prompt);
  try {
    Dbcomps::Session().OpenDataFile(*file_);
  } catch (...) {
    Dbcomps::SetPasswordPrompt(nullptr);
    throw;
  }
  Dbcomps::SetPasswordPrompt(nullptr);
  // Engine field numbers start at 1, so fields_[i - 1] describes field i; FieldIndex returns
  // positions in fields_, and FieldNumber holds the engine's number.
  for (std::uint16_t i = 1; i <= file_->GetPhysicalFieldCount(); ++i) {
    TFieldDefinition d;
    file_->GetFieldDefinition(false, i, d);
    fields_.push_back(d);
  }
  // Dates, times and numbers are formatted and parsed in the table's own language settings.
  settings_ = TableLanguageSettings(file_->GetLanguageID(), file_->GetSortID());
}

// An uncommitted transaction is rolled back before closing; any error is swallowed because a
// destructor must not throw.
TToolTable::~TToolTable() {
  try {
    if (file_->GetTransactionActive()) file_->RollbackTransaction();
    file_->FreeBlobs();
    file_->Close();
  } catch (...) {
  }
}

std::size_t TToolTable::FieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (EqualNoCase(fields_[i].FieldName, name)) return i;
  // The field name in the message is escaped with Shown.
  throw EUsageError(fmt::format("the table has no field called '{}'", Shown(FromTable(name))));
}

std::vector<std::uint8_t> TToolTable::NewRecord() {
  // A buffer of the logical record size, initialised by the engine to an empty record.
  std::vector<std::uint8_t> b(file_->GetLogicalRecordSize());
  file_->InitRecord(b.data());
  return b;
}

// Numeric means the integer, float and BCD types; booleans, dates, strings and BLOBs are not.
bool TToolTable::IsNumeric(std::size_t field) const {
  switch (fields_[field].DataType) {
    case dtSmallInt:
    case dtInteger:
    case dtFloat:
    case dtBCD:
    case dtWord:
    case dtLongWord:
      return true;
    default:
      return false;
  }
}

bool TToolTable::IsBoolean(std::size_t field) const { return fields_[field].DataType == dtBoolean; }

std::string TToolTable::ReadBlob(std::size_t field, const std::uint8_t* record) {
  const std::uint16_t n = fields_[field].FieldNumber;
  Dbdata::TDataReadLock lock(*file_);
  // OpenBlob, GetBlob and FreeBlob get a copy, so the caller's record buffer is left as it was.
  std::vector<std::uint8_t> b(record, record + file_->GetLogicalRecordSize());
  TErrorCode e = file_->OpenBlob(false, n, b.data(), 1);
  if (e) RaiseError(e, file_->FileName(), fields_[field].FieldName);
  std::int32_t size = 0, got = 0;
  std::string s;
  e = file_->GetBlobSize(false, n, b.data(), size);
  if (!e && size > 0) {
    s.resize(static_cast<std::size_t>(size));
    e = file_->GetBlob(false, n, b.data(), 0, s.data(), size, got);
    // got can fall short of size; the string keeps only the bytes received, and a negative count
    // gives an empty string.
    s.resize(static_cast<std::size_t>(std::max(got, 0)));
  }
  // The BLOB is freed before the error check, so it is freed after a failed read too.
  file_->FreeBlob(false, n, b.data());
  if (e) RaiseError(e, file_->FileName(), fields_[field].FieldName);
  lock.Release();
  return s;
}

void TToolTable::WriteBlob(std::size_t field, std::uint8_t* record, const std::string& bytes) {
  const std::uint16_t n = fields_[field].FieldNumber;
  TErrorCode e = file_->OpenBlob(false, n, record, 2);
  // Truncating to 0 first means the new bytes replace the old ones entirely; empty bytes leave an
  // empty BLOB.
  if (!e) e = file_->TruncateBlob(false, n, record, 0);
  if (!e && !bytes.empty()) e = file_->PutBlob(false, n, record, 0, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  if (e) RaiseError(e, file_->FileName(), fields_[field].FieldName);
}

// Null gives nullopt. With iso the output uses fixed ISO formats that ParseValue reads back;
// otherwise it uses the table's formats.
std::optional<std::string> TToolTable::FormatValue(std::size_t field, const std::uint8_t* record, bool iso) {
  const TFieldDefinition& d = fields_[field];
  std::uint8_t v[MaxPhysicalFieldSize + 8] = {};
  bool isNull = false;
  file_->GetField(false, d.FieldNumber, record, v, isNull);
  if (isNull) return std::nullopt;
  const TLanguageSettings& s = iso ? IsoSettings() : Settings();
  switch (d.DataType) {
    case dtString:
      // strnlen stops at the field's physical size, so a string filling the whole field without a
      // zero byte still ends there.
      return FromTable(std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), d.PhysicalSize)));
    case dtDate:
      return iso ? IsoDate(GetI32(v)) : DateToStr(GetI32(v), s);
    case dtTime:
      return iso ? IsoTime(GetI32(v)) : TimeToStr(GetI32(v), s);
    case dtDateTime: {
      std::int32_t day = 0, ms = 0;
      SplitDateTime(GetF64(v), day, ms);
      if (!iso) return FromTable(DateTimeToStr(GetF64(v), s));
      // A day and its milliseconds join as, for example, "2026-12-12T14:30:00".
      return IsoDate(day) + "T" + IsoTime(ms);
    }
    case dtBoolean:
      // Any nonzero stored word reads as true.
      return GetU16(v) ? "true" : "false";
    case dtSmallInt:
      return IntToStr(GetI16(v));
    case dtInteger:
      return IntToStr(GetI32(v));
    case dtWord:
      return IntToStr(GetU16(v));
    case dtLongWord:
      return IntToStr(GetU32(v));
    case dtFloat: {
      if (!iso) return FromTable(FloatToStr(GetF64(v), s));
      // The shortest text that reads back as the same double, in plain
      // notation for decimal exponents from -4 to below its digit count.
      char text[32];
      const auto end = std::to_chars(text, text + sizeof text, GetF64(v), std::chars_format::general).ptr;
      return std::string(text, end);
    }
    case dtBCD:
      // BCD values are kept as a scaled 64-bit integer, which CompToStr writes with the table's
      // decimal separator.
      return FromTable(CompToStr(GetI64(v), s));
    case dtBlob: {
      const std::string bytes = ReadBlob(field, record);
      if (d.SubType == stMemo || d.SubType == stFormattedMemo) return FromTable(bytes);
      // Memos come back as text; other BLOBs as lowercase hex.
      return Hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    default:
      // Bytes, varbytes and extended values print the whole physical field in hex, the form
      // ParseValue accepts.
      return Hex(v, d.PhysicalSize);
  }
}

// Only builds the value; the record changes in StoreValue. keyValue admits auto-increment fields,
// which can be searched for but not written. Most types try the table's format first, then ISO.
TToolTable::TFieldValue TToolTable::ParseValue(std::size_t field, std::string_view text, bool keyValue) {
  const TFieldDefinition& d = fields_[field];
  const std::string name = FromTable(d.FieldName);
  auto bad = [&](std::string_view kind) {
    return EToolError(fmt::format("'{}' is not a valid {} for field {}", Shown(text), kind, name));
  };
  const bool autoInc = d.DataType == dtInteger && d.SubType == stAutoInc;
  if (autoInc && !keyValue)
    throw EToolError(fmt::format("field {} is auto-increment: the engine assigns its value", name));
  TFieldValue value;
  // This branch comes before the empty-text check, so empty text gives an empty BLOB that is not
  // null.
  if (d.DataType == dtBlob) {
    // Empty text empties the BLOB (a BLOB of no bytes reads as null).
    value.isNull = false;
    if (d.SubType == stMemo || d.SubType == stFormattedMemo) value.blob = ToTable(text, "field " + name);
    else if (!FromHex(Trim(text), value.blob)) throw bad("hexadecimal value");
    return value;
  }
  // Empty text returns before isNull is set false.
  if (text.empty()) return value;
  value.isNull = false;
  std::uint8_t* v = value.bytes.data();
  const TLanguageSettings& table = Settings();
  const TLanguageSettings iso = IsoSettings();
  switch (d.DataType) {
    case dtString: {
      const std::string s = ToTable(text, "field " + name);
      // A zero byte would end the string early when it is read back, as FormatValue stops at the
      // first one.
      if (s.find('\0') != std::string::npos) throw bad("string (it holds a zero byte)");
      // Length is counted after conversion to Windows-1252: "café" is 5 bytes in UTF-8 but 4 in
      // the table.
      if (s.size() > d.Size)
        throw EToolError(fmt::format("the value for field {} has {} characters; the field holds {}", name,
                                     s.size(), d.Size));
      std::memcpy(v, s.data(), s.size());
      break;
    }
    case dtDate: {
      std::int32_t day = 0;
      // Only the ISO try trims the text; the table's format gets it as given.
      if (!TryStrToDate(text, day, table) && !TryStrToDate(Trim(text), day, iso)) throw bad("date");
      PutI32(v, day);
      break;
    }
    case dtTime: {
      std::int32_t ms = 0;
      if (!TryStrToTime(text, ms, table) && !TryStrToTime(Trim(text), ms, iso)) throw bad("time");
      PutI32(v, ms);
      break;
    }
    case dtDateTime: {
      double dt = 0;
      // The ISO try passes through IsoDateTimeText, so "2026-12-12T14:30:00Z" is accepted.
      if (!TryStrToDateTime(text, dt, table) && !TryStrToDateTime(IsoDateTimeText(text), dt, iso))
        throw bad("date and time");
      PutF64(v, dt);
      break;
    }
    case dtBoolean: {
      bool b = false;
      if (!ParseBoolean(text, b)) throw bad("boolean (true or false)");
      PutU16(v, b ? 1 : 0);
      break;
    }
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLongWord: {
      std::int64_t i = 0;
      if (!TryStrToInt64(text, i)) throw bad("whole number");
      const auto [lo, hi] = d.DataType == dtSmallInt ? std::pair<std::int64_t, std::int64_t>{-32768, 32767}
                            : d.DataType == dtInteger ? std::pair<std::int64_t, std::int64_t>{INT32_MIN, INT32_MAX}
                            : d.DataType == dtWord    ? std::pair<std::int64_t, std::int64_t>{0, 65535}
                                                      : std::pair<std::int64_t, std::int64_t>{0, UINT32_MAX};
      // The 64-bit value is checked against the field type's range: 70000 for a smallint is
      // refused with "(-32768..32767)", -1 for a word too.
      if (i < lo || i > hi)
        throw EToolError(fmt::format("{} is out of range for field {} ({}..{})", Shown(text), name, lo, hi));
      if (d.DataType == dtSmallInt) PutI16(v, static_cast<std::int16_t>(i));
      else if (d.DataType == dtInteger) PutI32(v, static_cast<std::int32_t>(i));
      else if (d.DataType == dtWord) PutU16(v, static_cast<std::uint16_t>(i));
      else PutU32(v, static_cast<std::uint32_t>(i));
      break;
    }
    case dtFloat: {
      if (d.SubType == stMoney) {
        // The amount to 4 decimals, converted to the double exactly as a
        // filter's money constant is.  The double must read back as an
        // amount: the largest amounts round up beyond the range as doubles.
        TCurrency c = 0;
        const bool read = TryStrToCurr(text, c, table) || TryStrToCurr(text, c, iso);
        const double amount = static_cast<double>(c) / CurrencyScale;
        // The negated comparison also refuses a NaN amount, besides amounts too large.
        if (!read || !(std::fabs(amount) * CurrencyScale < 0x1p63))
          throw bad("money amount (4 decimals, -922337203685477.5..922337203685477.5)");
        PutF64(v, amount);
        break;
      }
      double f = 0;
      if (!TryStrToFloat(text, f, table) && !TryStrToFloat(text, f, iso)) throw bad("number");
      // Infinite or NaN results are refused even when the text itself was read.
      if (!std::isfinite(f)) throw bad("number");
      PutF64(v, f);
      break;
    }
    case dtBCD: {
      TCurrency c = 0;
      if (!TryStrToCurr(text, c, table) && !TryStrToCurr(text, c, iso)) throw bad("decimal number");
      std::int64_t scaled = 0;
      // The amount is rescaled to the field's decimals and fails when the result does not fit.
      if (!TryCurrToComp(c, d.PhysicalDecimals, scaled)) throw bad("decimal number");
      PutI64(v, scaled);
      break;
    }
    case dtBytes:
    case dtVarBytes:
    case dtExtended: {
      // The stored bytes in hexadecimal, as FormatValue writes them.
      std::string bytes;
      // The value may be shorter than the field, but not longer.
      if (!FromHex(Trim(text), bytes) || bytes.size() > d.PhysicalSize) throw bad("hexadecimal value");
      std::memcpy(v, bytes.data(), bytes.size());
      break;
    }
    default:
      throw EToolError(fmt::format("the tool cannot write fields of type {} (field {})", TypeName(d), name));
  }
  return value;
}

void TToolTable::StoreValue(std::size_t field, std::uint8_t* record, const TFieldValue& value) {
  if (fields_[field].DataType == dtBlob) {
    WriteBlob(field, record, value.blob);
    return;
  }
  // A null value reaches PutField as a null pointer instead of bytes.
  file_->PutField(false, fields_[field].FieldNumber, record, value.isNull ? nullptr : value.bytes.data());
}

void TToolTable::PutValue(std::size_t field, std::uint8_t* record, std::string_view text) {
  // Parsing completes before anything is stored, so a value that does not parse leaves the record
  // untouched.
  StoreValue(field, record, ParseValue(field, text));
}

void TToolTable::SetFilter(const std::string& utf8Text) {
  // Any previous filter is dropped first; empty text only clears it.
  DropFilter();
  if (utf8Text.empty()) return;
  const std::string text = ToTable(utf8Text, "filter");
  auto state = std::make_unique<TFilterState>(*this);
  state->Compile(text);
  // The engine keeps the filter as a record bitmap, answered from an index
  // where one serves; the position then moves only over passing records.
  Dbindx::TFilter* handle = nullptr;
  // The engine builds its filter from the compiled expression record and returns a handle.
  TErrorCode e = file_->AddFilter(nullptr, state->Record(), nullptr, false, nullptr, false, handle);
  if (e) RaiseError(e, file_->FileName());
  // Handle and state are stored before activation, so if ActivateFilter fails a later DropFilter
  // or SetFilter still removes the added filter.
  filterHandle_ = handle;
  filter_ = std::move(state);
  e = file_->ActivateFilter(handle);
  if (e) RaiseError(e, file_->FileName());
}

void TToolTable::DropFilter() {
  if (filterHandle_) {
    auto* handle = static_cast<Dbindx::TFilter*>(filterHandle_);
    // The handle is cleared before the engine call, so a failing drop is not tried again.
    filterHandle_ = nullptr;
    const TErrorCode e = file_->DropFilter(handle);
    if (e) RaiseError(e, file_->FileName());
  }
  // The compiled state goes only after the engine has let go of the filter built from it.
  filter_.reset();
}

}  // namespace Vellumcli
