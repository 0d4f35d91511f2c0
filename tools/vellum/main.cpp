// vellum: a command-line tool for Vellum tables.
//
// Exit codes: 0 success; 1 an engine or data error (the engine's message
// on stderr, or verify's findings); 2 a usage error; 3 the table is open in
// another program (copy, rename, delete of a table, empty, verify, repair:
// nothing was changed).  Tables open shared unless --exclusive.
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <csv.h>
#include <fmt/format.h>
#include <unicode/uloc.h>

#include "access/errors.h"
#include "access/faqschema.h"
#include "access/session.h"
#include "engine/base/errors.h"
#include "engine/base/language.h"
#include "engine/base/session.h"
#include "engine/base/textconv.h"
#include "engine/base/textutil.h"
#include "engine/datafile/datafile.h"
#include "engine/index/keydef.h"
#include "tools/vellum/repair.h"
#include "tools/vellum/table.h"

using namespace Vellumcli;
using Dbbase::TFieldDefinition;
using Dbindx::TKeyDefinition;

namespace {

// Splits at every occurrence of sep and keeps empty pieces, so the result is never empty. "a::b"
// on ':' gives "a", "", "b", and "" gives one empty string. That is why callers check parts.size()
// and test pieces for emptiness themselves.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(cur);
  return parts;
}

// Lowers each byte through std::tolower on an unsigned char, since a negative char would be
// undefined input. Callers use it to compare field, index and option names without regard to ASCII
// case.
std::string LowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- create ---------------------------------------------------------------------

struct TCreateArgs {
  std::string table;
  std::vector<std::string> fields;
  std::vector<std::string> indexes;
  std::string description;
  std::string language;
  // The range is not checked when the option is parsed; CreateTable checks it against
  // MinBlobBlockSize..MaxBlobBlockSize before anything is written.
  unsigned blobBlockSize = Dbdata::DefaultBlobBlockSize;
  bool encrypt = false;
  // When this is empty and --encrypt is given, the password is read from the terminal and must be
  // typed twice; a password read from the file is taken once.
  std::string passwordFile;
  bool overwrite = false;
};

// Accepts a number or an ICU locale name, and always returns the full 32-bit LCID. Its low 16 bits
// go to language and its high 16 bits to sort. 66567 (0x10407) gives language 1031 and sort 1.
// Empty text leaves both at 0 and returns 0, which means no language.
std::uint32_t ParseLanguage(const std::string& text, std::uint16_t& language, std::uint16_t& sort) {
  language = sort = 0;
  if (text.empty()) return 0;
  std::int64_t number = 0;
  std::uint32_t lcid = 0;
  if (Dbbase::TryStrToInt64(text, number)) {
    // The range is checked before the cast, so a value such as 4294967296 is refused rather than
    // truncated to 0.
    if (number < 0 || number > 0xFFFFFFFFLL) throw EUsageError(fmt::format("--language: {} is out of range", text));
    lcid = static_cast<std::uint32_t>(number);
  } else {
    lcid = uloc_getLCID(text.c_str());
    // uloc_getLCID returns 0 for a name it cannot map, so 0 is treated as an unknown locale.
    if (lcid == 0) throw EUsageError(fmt::format("--language: unknown locale '{}'", text));
  }
  language = static_cast<std::uint16_t>(lcid & 0xFFFF);
  sort = static_cast<std::uint16_t>(lcid >> 16);
  return lcid;
}

// Parses NAME:TYPE[:SIZE] into a definition without a FieldNumber; RunCreate numbers the fields
// afterwards. The name length is checked after ToTable, so the limit applies to the converted
// name. "Title:string:40" sets Size 40. "Price:bcd:2" sets Decimals 2, and "Price:bcd" leaves
// Decimals at its default.
TFieldDefinition ParseFieldSpec(const std::string& argument) {
  const auto parts = Split(argument, ':');
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty())
    throw EUsageError(fmt::format("--field {}: expected NAME:TYPE[:SIZE]", argument));
  TFieldDefinition d;
  d.FieldName = ToTable(parts[0], "field name");
  if (d.FieldName.size() > static_cast<std::size_t>(Dbdata::MaxFieldNameLength))
    throw EUsageError(fmt::format("--field {}: a field name has at most {} characters, '{}' has {}", argument,
                                  Dbdata::MaxFieldNameLength, parts[0], d.FieldName.size()));
  if (!TypeFromName(parts[1], d.DataType, d.SubType))
    throw EUsageError(fmt::format("--field {}: unknown type '{}' (types: {})", argument, parts[1], TypeNameList()));
  // Only these four types accept a third part. For bcd that part is a decimal count, not a size.
  const bool sized = d.DataType == Dbbase::dtString || d.DataType == Dbbase::dtBytes ||
                     d.DataType == Dbbase::dtVarBytes || d.DataType == Dbbase::dtBCD;
  if (parts.size() == 3) {
    std::int32_t n = 0;
    if (!sized) throw EUsageError(fmt::format("--field {}: a {} field takes no size", argument, parts[1]));
    // The bounds depend on the type: bcd allows 0..4, and the other sized types allow 1..250. Both
    // fit the uint8_t casts below.
    if (!Dbbase::TryStrToInt(parts[2], n) || n < (d.DataType == Dbbase::dtBCD ? 0 : 1) ||
        n > (d.DataType == Dbbase::dtBCD ? 4 : 250))
      throw EUsageError(fmt::format("--field {}: bad size '{}' (1..250; decimals 0..4 for bcd)", argument, parts[2]));
    if (d.DataType == Dbbase::dtBCD) d.Decimals = static_cast<std::uint8_t>(n);
    else d.Size = static_cast<std::uint8_t>(n);
  } else if (sized && d.DataType != Dbbase::dtBCD) {
    throw EUsageError(fmt::format("--field {}: a {} field needs a size (NAME:{}:SIZE)", argument, parts[1], parts[1]));
  }
  return d;
}

// Parses [NAME]:FIELD[;FIELD...][:OPTIONS]. NAME may be empty, but the field list may not. Field
// names are matched case-insensitively against the FieldNumber of each definition, so fields must
// already be numbered. "ByTitle:Title;Date:unique,nocase" gives a two-field, unique,
// case-insensitive key.
TKeyDefinition ParseIndexSpec(const std::string& argument, const std::vector<TFieldDefinition>& fields) {
  const auto parts = Split(argument, ':');
  if (parts.size() < 2 || parts.size() > 3 || parts[1].empty())
    throw EUsageError(fmt::format("--index {}: expected [NAME]:FIELD[;FIELD...][:OPTIONS]", argument));
  TKeyDefinition k;
  k.KeyName = ToTable(parts[0], "index name");
  if (k.KeyName.size() > static_cast<std::size_t>(Dbindx::KeyNameLength))
    throw EUsageError(fmt::format("--index {}: an index name has at most {} characters, '{}' has {}", argument,
                                  Dbindx::KeyNameLength, parts[0], k.KeyName.size()));
  for (const auto& name : Split(parts[1], ';')) {
    const std::string tableName = ToTable(name, "field name");
    std::uint16_t number = 0;
    for (const auto& f : fields)
      if (LowerAscii(f.FieldName) == LowerAscii(tableName)) number = f.FieldNumber;
    if (number == 0) throw EUsageError(fmt::format("--index {}: no field called '{}'", argument, name));
    // The check comes before the store, so KeyFieldCount never exceeds MaxKeyFields.
    if (k.KeyFieldCount >= Dbindx::MaxKeyFields)
      throw EUsageError(fmt::format("--index {}: at most {} fields", argument, Dbindx::MaxKeyFields));
    k.KeyFields[k.KeyFieldCount++] = number;
  }
  if (parts.size() == 3) {
    // Options are case-insensitive, and empty items are skipped, so "unique," is accepted.
    for (const auto& option : Split(parts[2], ',')) {
      const std::string o = LowerAscii(option);
      if (o == "unique") k.KeyUnique = true;
      else if (o == "descending") k.KeyDescending = true;
      else if (o == "nocase") k.KeyCaseInsensitive = true;
      else if (!o.empty())
        throw EUsageError(fmt::format("--index {}: unknown option '{}' (unique, descending, nocase)", argument, option));
    }
  }
  return k;
}

// Shared by create and create-faq. In order, it refuses an existing data file unless --overwrite,
// resolves the language and the password, checks the block size, numbers the fields 1..n and
// writes the file exclusively. The engine receives the count of secondary indexes, keys.size() -
// 1. Two --index options give a count of 1. With none, an empty primary key is added, the count is
// 0 and noPrimary is true.
void CreateTable(const std::string& path, std::vector<TFieldDefinition> fields, std::vector<TKeyDefinition> keys,
                 const TCreateArgs& a) {
  const std::string dat = DataFileName(path);
  if (std::filesystem::exists(dat) && !a.overwrite)
    throw EToolError(fmt::format("{} already exists (use --overwrite to replace it)", dat));
  std::uint16_t language = 0, sort = 0;
  ParseLanguage(a.language, language, sort);
  std::string password;
  if (a.encrypt) {
    password = ToTable(ReadPassword(a.passwordFile, "Password for the new table: "), "password");
    if (password.empty()) throw EToolError("an encrypted table needs a password");
    if (password.size() > static_cast<std::size_t>(Dbdata::MaxPasswordLength))
      throw EToolError(fmt::format("a password has at most {} characters", Dbdata::MaxPasswordLength));
    // Only a password typed at the terminal is confirmed; one read from a file is used as read.
    if (a.passwordFile.empty()) {
      const std::string again = ToTable(ReadPassword("", "Repeat the password: "), "password");
      if (again != password) throw EToolError("the passwords differ");
    }
  }
  if (a.blobBlockSize < Dbdata::MinBlobBlockSize || a.blobBlockSize > Dbdata::MaxBlobBlockSize)
    throw EUsageError(fmt::format("--blob-block-size: {}..{}", Dbdata::MinBlobBlockSize, Dbdata::MaxBlobBlockSize));
  // Numbers the fields here as well, so both callers hand the engine fields numbered 1..n in the
  // order given.
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].FieldNumber = static_cast<std::uint16_t>(i + 1);
  const bool noPrimary = keys.empty();
  if (noPrimary) keys.push_back(TKeyDefinition{});
  const std::string description = ToTable(a.description, "description");
  Dbdata::TDataFile file;
  file.SetFileName(dat);
  // The new file is opened exclusively, so no other program can use it while it is created.
  file.SetExclusive(true);
  file.CreateDataFile(language, sort, 0, 0, a.encrypt, password, description, a.blobBlockSize,
                      static_cast<std::uint16_t>(fields.size()), fields.data(),
                      static_cast<std::uint8_t>(keys.size() - 1), keys.data(), noPrimary);
  std::cout << fmt::format("Created {}\n", dat);
}

// Validates the cheap things first (at least one field, the description length after conversion),
// then parses fields and indexes. The first --index becomes the primary index.
int RunCreate(const TCreateArgs& a) {
  if (a.fields.empty()) throw EUsageError("create: give at least one --field NAME:TYPE[:SIZE]");
  const std::size_t descriptionLength = ToTable(a.description, "description").size();
  if (descriptionLength > static_cast<std::size_t>(Dbdata::MaxDescriptionLength))
    throw EUsageError(fmt::format("--description: at most {} characters, not {}", Dbdata::MaxDescriptionLength,
                                  descriptionLength));
  std::vector<TFieldDefinition> fields;
  for (const auto& argument : a.fields) fields.push_back(ParseFieldSpec(argument));
  // Numbering must come before ParseIndexSpec, which finds fields by their FieldNumber and treats
  // 0 as not found.
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].FieldNumber = static_cast<std::uint16_t>(i + 1);
  std::vector<TKeyDefinition> keys;
  for (const auto& argument : a.indexes) keys.push_back(ParseIndexSpec(argument, fields));
  if (!keys.empty()) {
    // The primary index has no name and no duplicates.
    keys[0].KeyName.clear();
    keys[0].KeyUnique = true;
  }
  CreateTable(a.table, std::move(fields), std::move(keys), a);
  return 0;
}

// The FAQ table gets a fixed file name and description. Since the other TCreateArgs fields keep
// their defaults, it has no language, no encryption and the default BLOB block size. The directory
// must already exist.
int RunCreateFaq(const std::string& dir, bool overwrite) {
  TCreateArgs a;
  a.overwrite = overwrite;
  a.description = "Quillmere FAQs";
  if (!std::filesystem::is_directory(dir)) throw EToolError(fmt::format("{} is not a directory", dir));
  CreateTable((std::filesystem::path(dir) / "quillmere.dat").string(), Dbcomps::FaqTableFields(),
              Dbcomps::FaqTableKeys(), a);
  return 0;
}

// ---- info ---------------------------------------------------------------------------

std::string KeyText(Dbdata::TDataFile& file, const TKeyDefinition& k, const std::vector<TFieldDefinition>& fields) {
  std::string names;
  // Key fields are 1-based field numbers; a number outside 1..fields.size() is shown as "#n"
  // instead of a name. A unique key on fields 2 and 5 reads, for example, "Title;Date unique".
  for (int i = 0; i < k.KeyFieldCount; ++i) {
    if (i) names += ";";
    const std::uint16_t n = k.KeyFields[i];
    names += n >= 1 && n <= fields.size() ? FromTable(fields[n - 1].FieldName) : fmt::format("#{}", n);
  }
  std::string options;
  if (k.KeyUnique) options += " unique";
  if (k.KeyDescending) options += " descending";
  if (k.KeyCaseInsensitive) options += " nocase";
  (void)file;
  return names + options;
}

// Opens the table with the caller's options, without forcing read-only, and prints the header
// values, each field with its attributes, and every index that has fields.
int RunInfo(const std::string& table, const TOpenOptions& o) {
  TToolTable t(DataFileName(table), o);
  Dbdata::TDataFile& f = t.File();
  std::cout << fmt::format("Table:            {}\n", f.FileName());
  std::cout << fmt::format("Format version:   {}\n", f.Header().FormatVersion);
  std::cout << fmt::format("Description:      {}\n", FromTable(f.GetDescription()));
  const std::string locale =
      f.GetLanguageID() == 0 ? std::string("none (byte order)")
                             : Dbbase::IcuLocaleName(Dbbase::MakeLocaleID(f.GetLanguageID(), f.GetSortID()));
  std::cout << fmt::format("Language:         {} (language {}, sort {})\n", locale, f.GetLanguageID(), f.GetSortID());
  std::cout << fmt::format("Code page:        Windows-1252\n");
  std::cout << fmt::format("Encrypted:        {}\n", f.GetIsEncrypted() ? "yes" : "no");
  std::cout << fmt::format("BLOB block size:  {}\n", f.GetBlobBlockSize());
  std::cout << fmt::format("Record size:      {}\n", f.GetPhysicalRecordSize());
  std::cout << fmt::format("Records:          {}\n", f.GetRecordCount());
  std::cout << fmt::format("Record slots:     {}\n", f.GetPhysicalRecordsUsed());
  std::cout << fmt::format("User version:     {}.{}\n", f.Header().UserMajorVersion, f.Header().UserMinorVersion);
  // A value of 0 means no update time is recorded, and the line is left out.
  const double updated = f.GetLastUpdated();
  if (updated != 0) {
    std::int32_t day = 0, ms = 0;
    // The stored value counts days as a fraction. Adding DateDelta and multiplying by MSecsPerDay
    // gives milliseconds, which are split into a day number and the milliseconds of that day.
    // 45296000 ms prints as 12:34:56.
    Dbbase::SplitDateTime((updated + Dbbase::DateDelta) * Dbbase::MSecsPerDay, day, ms);
    int y, m, d;
    Dbbase::DecodeDate(day, y, m, d);
    std::cout << fmt::format("Last update:      {:04}-{:02}-{:02}T{:02}:{:02}:{:02} (local time)\n", y, m, d,
                             ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
  }
  std::cout << fmt::format("\nFields ({}):\n", t.Fields().size());
  std::cout << fmt::format("  {:>4}  {:<30}  {:<10}  {:>4}  {}\n", "#", "Name", "Type", "Size", "Attributes");
  for (const auto& d : t.Fields()) {
    std::string attributes;
    if (d.Required) attributes += " required";
    if (!d.MinValue.empty()) attributes += " min=" + FromTable(d.MinValue);
    if (!d.MaxValue.empty()) attributes += " max=" + FromTable(d.MaxValue);
    if (!d.DefaultValue.empty()) attributes += " default=" + FromTable(d.DefaultValue);
    if (d.DataType == Dbbase::dtBCD) attributes += fmt::format(" decimals={}", d.Decimals);
    if (!d.Description.empty()) attributes += " \"" + FromTable(d.Description) + "\"";
    std::cout << fmt::format("  {:>4}  {:<30}  {:<10}  {:>4} {}\n", d.FieldNumber, FromTable(d.FieldName),
                             TypeName(d), d.Size ? std::to_string(d.Size) : "", attributes);
  }
  std::cout << "\nIndexes:\n";
  bool any = false;
  // Runs from 0 to GetKeyCount inclusive, because key 0 is the primary index. A key with no fields
  // is skipped, as in a table created with no --index.
  for (int i = 0; i <= f.GetKeyCount(); ++i) {
    TKeyDefinition k;
    f.GetKeyDefinition(static_cast<std::uint8_t>(i), k);
    if (k.KeyFieldCount == 0) continue;
    any = true;
    std::cout << fmt::format("  {:<30}  {}\n", i == 0 ? std::string("(primary)") : FromTable(k.KeyName),
                             KeyText(f, k, t.Fields()));
  }
  if (!any) std::cout << "  none\n";
  return 0;
}

// ---- output -----------------------------------------------------------------------

std::size_t DisplayWidth(const std::string& s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is the number of code
  // points. "é" takes two bytes and counts 1. Wide and combining characters also count 1.
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// One line of at most width characters for the table format.
std::string Cell(std::string s, std::size_t width) {
  // Line breaks and tabs become blanks, so a cell never breaks a row of the table.
  for (auto& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (DisplayWidth(s) <= width) return s;
  std::string out;
  std::size_t n = 0;
  // Keeps the first width-1 code points and adds the one-code-point ellipsis. With width 5,
  // "abcdefg" becomes "abcd…", which is exactly 5 wide.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++n > width - 1) break;
    out.push_back(s[i]);
  }
  return out + "\u2026";
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Infinities and NaN of float fields are written as strings.
bool IsJsonNumber(const std::string& s) {
  // Requires an optional minus followed by a digit, and nothing but digits, '.', 'e', 'E', '+' and
  // '-'. "1.5e+3" passes, while "inf" and "NaN" fail and are quoted.
  std::size_t i = s.starts_with("-") ? 1 : 0;
  return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) &&
         s.find_first_not_of("0123456789.eE+-") == std::string::npos;
}

// Writes a comma before every value except the first. csv_fwrite puts the value in double quotes
// and doubles any quote inside it, so commas and line breaks in values survive.
void CsvField(const std::string& s, bool first) {
  if (!first) std::fputc(',', stdout);
  csv_fwrite(stdout, s.data(), s.size());
}

struct TListArgs {
  std::string table;
  std::string index;
  std::string filter;
  std::optional<std::pair<std::string, std::string>> range;  // FROM and TO as typed
  std::string columns;
  std::string format = "table";
  // -1 means no limit; 0 means no records are read at all. The --limit validator accepts only 0
  // and up.
  long limit = -1;
  // When false, values are formatted as ISO 8601 (see iso in RunList).
  bool tableFormats = false;
};

// Selects the index named by --index and sets the range given by --range, in that order, since the
// range is read from the index just chosen. "primary" (in any case) selects the primary index
// through an empty key name. Other names are searched among the secondary indexes 1..GetKeyCount.
void SelectIndexAndRange(TToolTable& t, const TListArgs& a) {
  Dbdata::TDataFile& f = t.File();
  if (!a.index.empty()) {
    const std::string name = ToTable(a.index, "index name");
    bool found = LowerAscii(name) == "primary";
    for (int i = 1; !found && i <= f.GetKeyCount(); ++i) {
      TKeyDefinition k;
      f.GetKeyDefinition(static_cast<std::uint8_t>(i), k);
      found = LowerAscii(k.KeyName) == LowerAscii(name);
    }
    if (!found) throw EUsageError(fmt::format("--index: the table has no index called '{}'", a.index));
    f.SetKeyName(LowerAscii(name) == "primary" ? std::string() : name);
  }
  if (a.range) {
    TKeyDefinition k;
    f.GetKeyDefinition(f.GetKeyIndex(), k);
    // A range needs key fields: it is refused in physical order and for an empty primary key.
    if (f.GetPhysicalOrder() || k.KeyFieldCount == 0) throw EUsageError("--range needs an index");
    std::vector<std::uint8_t> from = t.NewRecord(), to = t.NewRecord();
    std::uint16_t fromCount = 0, toCount = 0;
    // Range values are key values: an auto-increment field takes one too.
    auto fill = [&](const std::string& text, std::vector<std::uint8_t>& record, std::uint16_t& count) {
      // An empty FROM or TO leaves that end open. It is passed as a null record with a count of 0.
      if (text.empty()) return;
      // Values fill the index fields in order, and fewer values give a partial key. On an index
      // over Title;Date, --range "A" "M" bounds Title alone, with a count of 1 at each end.
      const auto values = Split(text, ';');
      if (values.size() > k.KeyFieldCount)
        throw EUsageError(fmt::format("--range: the index has {} field(s)", k.KeyFieldCount));
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t field = k.KeyFields[i] - 1u;
        t.StoreValue(field, record.data(), t.ParseValue(field, values[i], true));
      }
      count = static_cast<std::uint16_t>(values.size());
    };
    fill(a.range->first, from, fromCount);
    fill(a.range->second, to, toCount);
    f.SetRange(false, fromCount ? from.data() : nullptr, fromCount, toCount ? to.data() : nullptr, toCount);
  }
}

// Serves both list and export. The table is always opened read-only. Columns default to every
// field in field order, or come from --columns by name. CSV and JSON are written as records
// arrive. The table format keeps every row until the end, because the column widths depend on all
// of them.
int RunList(const TListArgs& a, const TOpenOptions& o) {
  if (a.format != "table" && a.format != "csv" && a.format != "json")
    throw EUsageError(fmt::format("--format: table, csv or json, not '{}'", a.format));
  TOpenOptions ro = o;
  ro.readOnly = true;
  TToolTable t(DataFileName(a.table), ro);
  std::vector<std::size_t> columns;
  if (a.columns.empty()) {
    for (std::size_t i = 0; i < t.Fields().size(); ++i) columns.push_back(i);
  } else {
    for (const auto& name : Split(a.columns, ',')) columns.push_back(t.FieldIndex(ToTable(name, "column name")));
  }
  SelectIndexAndRange(t, a);
  t.SetFilter(a.filter);
  // ISO formats are the default; --table-formats switches to the table's own formats.
  const bool iso = !a.tableFormats;

  std::vector<std::vector<std::optional<std::string>>> rows;
  long count = 0;
  bool firstJson = true;
  // The CSV header row uses the field names, and is written even when no record follows.
  if (a.format == "csv") {
    for (std::size_t c = 0; c < columns.size(); ++c) CsvField(FromTable(t.Fields()[columns[c]].FieldName), c == 0);
    std::fputc('\n', stdout);
  } else if (a.format == "json") {
    std::fputs("[", stdout);
  }
  auto read = [&](const std::uint8_t* record) {
    std::vector<std::optional<std::string>> row;
    for (std::size_t c : columns) row.push_back(t.FormatValue(c, record, iso));
    return row;
  };
  // read turns a record into optional strings, where nullopt is written as null in JSON or as
  // empty text otherwise. The second callback returns whether to go on.
  if (a.limit != 0) t.ForEachRead(read, [&](std::vector<std::optional<std::string>> row) {
    ++count;
    // The count is raised before the comparison, so with --limit 3 the third record returns false
    // and reading stops after it.
    const bool more = a.limit < 0 || count < a.limit;
    if (a.format == "csv") {
      for (std::size_t c = 0; c < row.size(); ++c) CsvField(row[c].value_or(""), c == 0);
      std::fputc('\n', stdout);
    } else if (a.format == "json") {
      std::string line = firstJson ? "\n  {" : ",\n  {";
      firstJson = false;
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c) line += ", ";
        line += JsonString(FromTable(t.Fields()[columns[c]].FieldName)) + ": ";
        if (!row[c]) line += "null";
        else if (t.IsBoolean(columns[c]) || (t.IsNumeric(columns[c]) && IsJsonNumber(*row[c]))) line += *row[c];
        else line += JsonString(*row[c]);
      }
      std::fputs((line + "}").c_str(), stdout);
    } else {
      rows.push_back(std::move(row));
    }
    return more;
  });
  if (a.format == "json") {
    // With no records the output is "[]". Otherwise the closing bracket goes on its own line after
    // the last object.
    std::fputs(firstJson ? "]\n" : "\n]\n", stdout);
  } else if (a.format == "table") {
    constexpr std::size_t kMaxWidth = 40;
    std::vector<std::size_t> widths;
    // Widths start at the header names, capped at 40, and grow to the widest truncated cell. No
    // column is ever wider than 40.
    for (std::size_t c : columns) widths.push_back(std::min(kMaxWidth, DisplayWidth(FromTable(t.Fields()[c].FieldName))));
    for (auto& row : rows)
      for (std::size_t c = 0; c < row.size(); ++c)
        widths[c] = std::max(widths[c], DisplayWidth(Cell(row[c].value_or(""), kMaxWidth)));
    auto print = [&](const std::vector<std::string>& cells) {
      std::string line;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        if (c) line += "  ";
        const std::string cell = Cell(cells[c], kMaxWidth);
        line += cell;
        // The last column is not padded, so lines carry no trailing blanks.
        if (c + 1 < cells.size()) line.append(widths[c] - DisplayWidth(cell), ' ');
      }
      std::cout << line << "\n";
    };
    std::vector<std::string> header;
    for (std::size_t c : columns) header.push_back(FromTable(t.Fields()[c].FieldName));
    print(header);
    std::vector<std::string> rule;
    for (std::size_t w : widths) rule.push_back(std::string(w, '-'));
    print(rule);
    for (auto& row : rows) {
      std::vector<std::string> cells;
      for (auto& v : row) cells.push_back(v.value_or(""));
      print(cells);
    }
  }
  std::fflush(stdout);
  return 0;
}

// Opens read-only. Without a filter it takes the count from the table and reads no records; with a
// filter it walks the records and counts those that pass.
int RunCount(const std::string& table, const std::string& filter, const TOpenOptions& o) {
  TOpenOptions ro = o;
  ro.readOnly = true;
  TToolTable t(DataFileName(table), ro);
  std::int64_t n = 0;
  if (filter.empty()) {
    n = t.File().GetRecordCount();
  } else {
    t.SetFilter(filter);
    // The comma expression raises n and returns true, so every passing record is visited.
    t.ForEach([&](const std::uint8_t*) { return ++n, true; });
  }
  std::cout << n << "\n";
  return 0;
}

// ---- changes ----------------------------------------------------------------------

std::vector<std::pair<std::size_t, std::string>> Assignments(TToolTable& t, const std::vector<std::string>& items) {
  // Splits each item at its first '=', so a value may itself contain '=' and "Notes=" gives an
  // empty value. "=x" has no field name and is refused.
  std::vector<std::pair<std::size_t, std::string>> out;
  for (const auto& item : items) {
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) throw EUsageError(fmt::format("'{}': expected FIELD=VALUE", item));
    out.emplace_back(t.FieldIndex(ToTable(item.substr(0, eq), "field name")), item.substr(eq + 1));
  }
  return out;
}

// Builds one record from NewRecord and applies the assignments in the order given, so if a field
// is named twice the later value wins. The record ID is read from the buffer after AppendRecord.
int RunInsert(const std::string& table, const std::vector<std::string>& items, const TOpenOptions& o) {
  TToolTable t(DataFileName(table), o);
  const auto assignments = Assignments(t, items);
  auto record = t.NewRecord();
  for (const auto& [field, value] : assignments) t.PutValue(field, record.data(), value);
  t.File().AppendRecord(record.data());
  t.File().FreeBlobs();
  std::cout << fmt::format("Added record {}\n", Dbdata::TDataFile::GetRecordID(record.data()));
  return 0;
}

// The physical record numbers of the records that pass the filter: the
// changes below then walk a list that they cannot disturb (a change may
// move a record in an index or out of the filter).  The filter goes before
// the changes begin.
std::vector<std::int32_t> MatchingRecords(TToolTable& t, const std::string& filter) {
  // Clears the key index so the walk takes no index order, and the collected numbers follow the
  // file.
  Dbdata::TDataFile& f = t.File();
  f.SetKeyIndex(Dbindx::NoKeyIndex);
  t.SetFilter(filter);
  std::vector<std::int32_t> numbers;
  t.ForEach([&](const std::uint8_t*) {
    numbers.push_back(f.GetPhysicalRecordNumber());
    return true;
  });
  // The filter is dropped before returning, so it is not active while the caller positions on the
  // listed records.
  t.DropFilter();
  return numbers;
}

// Parses every value, collects the matching record numbers, then rewrites each of those records
// inside one transaction. The same parsed values go into every record.
int RunUpdate(const std::string& table, const std::string& filter, const std::vector<std::string>& items,
              const TOpenOptions& o) {
  TToolTable t(DataFileName(table), o);
  // The values are checked before any record is looked for: a wrong value
  // is an error whether or not a record passes the filter.
  std::vector<std::pair<std::size_t, TToolTable::TFieldValue>> values;
  for (const auto& [field, text] : Assignments(t, items)) values.emplace_back(field, t.ParseValue(field, text));
  Dbdata::TDataFile& f = t.File();
  const auto numbers = MatchingRecords(t, filter);
  f.StartTransaction();
  std::vector<std::uint8_t> record(f.GetLogicalRecordSize());
  for (std::int32_t n : numbers) {
    f.SetToRecordNumber(n);
    // A record whose read returns nonzero is left unchanged.
    if (f.GetCurrentRecord(record.data(), true) != 0) continue;
    for (const auto& [field, value] : values) t.StoreValue(field, record.data(), value);
    f.ModifyRecord(record.data(), true, true);
    // BLOB buffers are released after each record rather than once at the end.
    f.FreeBlobs();
  }
  f.CommitTransaction();
  std::cout << fmt::format("Updated {} record(s)\n", numbers.size());
  return 0;
}

// Collects the matching records first, as RunUpdate does, and deletes them by record number inside
// one transaction. main only calls this when --filter was given.
int RunDelete(const std::string& table, const std::string& filter, const TOpenOptions& o) {
  TToolTable t(DataFileName(table), o);
  Dbdata::TDataFile& f = t.File();
  const auto numbers = MatchingRecords(t, filter);
  f.StartTransaction();
  for (std::int32_t n : numbers) {
    f.SetToRecordNumber(n);
    f.DeleteRecord(true);
  }
  f.CommitTransaction();
  std::cout << fmt::format("Deleted {} record(s)\n", numbers.size());
  return 0;
}

// ---- import ------------------------------------------------------------------------

// Rows of a CSV file with the line on which each starts.  libcsv reports
// every unquoted line end (CSV_REPALL_NL), so lines can be counted; line
// breaks inside quoted fields are counted from the field's text.
struct TCsvReader {
  // A row as libcsv hands it over, with the 1-based line on which it starts, used in error
  // messages.
  struct TRow {
    long line = 0;
    std::vector<std::string> fields;
  };
  // Rows completed by the callbacks. RunImport handles and clears them after each chunk it parses.
  std::vector<TRow> ready;
  TRow current;
  bool inRow = false;
  long line = 1;

  // The first field of a row records the current line as the row's start. Line breaks inside a
  // quoted field advance the count, so the next row starts on the right line. Null data gives an
  // empty field.
  static void OnField(void* data, std::size_t size, void* self) {
    auto& r = *static_cast<TCsvReader*>(self);
    if (!r.inRow) {
      r.inRow = true;
      r.current.line = r.line;
    }
    std::string s(data ? static_cast<const char*>(data) : "", data ? size : 0);
    for (char c : s)
      if (c == '\n') ++r.line;
    r.current.fields.push_back(std::move(s));
  }
  // Called at each line end. With CSV_REPALL_NL this includes blank lines, which have no fields:
  // they add no row but still advance the line count when c is '\n'.
  static void OnRowEnd(int c, void* self) {
    auto& r = *static_cast<TCsvReader*>(self);
    if (r.inRow) r.ready.push_back(std::move(r.current));
    r.current = TRow{};
    r.inRow = false;
    if (c == '\n') ++r.line;
  }
};

// Reads the whole CSV file, opens the table, and appends one record per data row inside a single
// transaction. The first row maps columns to fields, and auto-increment columns are ignored. Any
// bad row throws before CommitTransaction is reached. A file with no rows at all fails as having
// no header row.
int RunImport(const std::string& table, const std::string& csvFile, const TOpenOptions& o) {
  std::ifstream in(csvFile, std::ios::binary);
  if (!in) throw EToolError(fmt::format("cannot read {}", csvFile));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Dropping the byte order mark keeps it out of the first header name.
  if (content.starts_with("\xEF\xBB\xBF")) content.erase(0, 3);  // the UTF-8 mark spreadsheets write
  TToolTable t(DataFileName(table), o);
  Dbdata::TDataFile& f = t.File();

  csv_parser parser;
  // CSV_STRICT refuses malformed quoting, CSV_REPALL_NL reports every line end so lines can be
  // counted, and CSV_STRICT_FINI makes csv_fini report a quote left open.
  if (csv_init(&parser, CSV_STRICT | CSV_REPALL_NL | CSV_STRICT_FINI) != 0) throw EToolError("out of memory");
  // libcsv drops blanks and tabs around unquoted values unless told that no
  // character is a blank: every character of a value is kept, and the
  // engine's own rules (a string loses its trailing blanks) then apply as
  // for insert.
  csv_set_space_func(&parser, [](unsigned char) { return 0; });
  struct TFree {
    csv_parser* p;
    ~TFree() { csv_free(p); }
  } freeParser{&parser};
  TCsvReader reader;

  TProgressBar progress("Importing");
  std::vector<std::optional<std::size_t>> columns;  // nullopt: an auto-increment column, ignored
  bool haveHeader = false;
  long imported = 0;
  // Ends the progress line before the message and returns the exception for the caller to throw,
  // so every failure names the file and line.
  auto fail = [&](long line, const std::string& why) {
    progress.End();
    return EToolError(fmt::format("{}:{}: {} (nothing was imported)", csvFile, line, why));
  };
  auto handle = [&](TCsvReader::TRow& row) {
    if (!haveHeader) {
      for (const auto& name : row.fields) {
        std::size_t index = 0;
        try {
          // Field names have no blanks around them (the engine trims them
          // at create), so those of a header row ("A, B") are not part of
          // the name, unlike the blanks of a value.
          index = t.FieldIndex(Dbbase::AllTrim(ToTable(name, "column name")));
        } catch (const std::exception& e) {
          // An unknown column name is reported at the header row's line.
          throw fail(row.line, e.what());
        }
        const TFieldDefinition& d = t.Fields()[index];
        if (d.DataType == Dbbase::dtInteger && d.SubType == Dbbase::stAutoInc) {
          std::cerr << fmt::format("vellum: column {} is auto-increment: the engine assigns its values\n", name);
          columns.emplace_back(std::nullopt);
        } else {
          columns.emplace_back(index);
        }
      }
      haveHeader = true;
      return;
    }
    // Each data row must match the header's column count, or it fails as, for example, "3 values
    // for 4 columns".
    if (row.fields.size() != columns.size())
      throw fail(row.line, fmt::format("{} values for {} columns", row.fields.size(), columns.size()));
    try {
      auto record = t.NewRecord();
      for (std::size_t c = 0; c < columns.size(); ++c)
        if (columns[c]) t.PutValue(*columns[c], record.data(), row.fields[c]);
      f.AppendRecord(record.data());
      f.FreeBlobs();
    } catch (const Dbcomps::EVellumEngineError& e) {
      throw fail(row.line, FromTable(e.Message()));
    } catch (const EToolError& e) {
      throw fail(row.line, e.what());
    }
    ++imported;
  };

  f.StartTransaction();
  constexpr std::size_t kChunk = 65536;
  // The loop runs while at <= size, so an empty file still makes one pass with n == 0, reaches
  // csv_fini and then breaks. A 100000-byte file is parsed as 65536 bytes and then 34464 bytes,
  // and csv_fini follows the second chunk.
  for (std::size_t at = 0; at <= content.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, content.size() - at);
    // csv_parse returns the number of bytes it consumed, and fewer than n means a syntax error.
    if (n > 0 && csv_parse(&parser, content.data() + at, n, TCsvReader::OnField, TCsvReader::OnRowEnd, &reader) != n)
      throw fail(reader.line, fmt::format("malformed CSV: {}", csv_strerror(csv_error(&parser))));
    if (at + n >= content.size() &&
        csv_fini(&parser, TCsvReader::OnField, TCsvReader::OnRowEnd, &reader) != 0)
      throw fail(reader.line, "malformed CSV: a quoted value is not closed");
    // Rows are handled after each chunk, so at most one chunk's rows wait in memory.
    for (auto& row : reader.ready) handle(row);
    reader.ready.clear();
    // The guard on empty content avoids a division by zero.
    if (!content.empty()) progress.Show(static_cast<int>((at + n) * 100 / content.size()));
    if (n == 0) break;
  }
  // This check comes before the commit, so a file without even a header commits nothing.
  if (!haveHeader) throw fail(1, "the file has no header row");
  f.CommitTransaction();
  progress.End();
  std::cout << fmt::format("Imported {} record(s)\n", imported);
  return 0;
}

// ---- whole tables ------------------------------------------------------------------

// Each of these needs the table for itself: it is opened exclusively (copy,
// empty) or must not be open anywhere (rename, delete).
int RunCopy(const std::string& table, const std::string& destination, bool overwrite, const TOpenOptions& o) {
  // The source is opened exclusively and read-only. Both that open and the copy run inside
  // RefusingInUse, each with the path it concerns. The record count printed is the source's, read
  // after the copy.
  const std::string source = DataFileName(table), target = DataFileName(destination);
  if (!std::filesystem::exists(source))
    throw EToolError(fmt::format("{} does not exist", source));
  if (std::filesystem::exists(target) && !overwrite)
    throw EToolError(fmt::format("{} already exists (use --overwrite to replace it)", target));
  TOpenOptions exclusive = o;
  exclusive.exclusive = true;
  exclusive.readOnly = true;
  std::unique_ptr<TToolTable> t;
  RefusingInUse(source, [&] { t = std::make_unique<TToolTable>(source, exclusive); });
  RefusingInUse(target, [&] { t->File().CopyDataFile(target); });
  std::cout << fmt::format("Copied {} to {} ({} record(s))\n", source, target, t->File().GetRecordCount());
  return 0;
}

// The table is never opened for the rename: the data file object only names the file and asks for
// exclusive use. The name printed is the one the file object reports after RenameDataFile.
int RunRename(const std::string& table, const std::string& newName) {
  const std::string source = DataFileName(table), target = DataFileName(newName);
  if (!std::filesystem::exists(source)) throw EToolError(fmt::format("{} does not exist", source));
  Dbdata::TDataFile file;
  file.SetFileName(source);
  file.SetExclusive(true);
  RefusingInUse(source, [&] { file.RenameDataFile(target); });
  std::cout << fmt::format("Renamed {} to {}\n", source, file.FileName());
  return 0;
}

// The existence check makes a missing table a tool error before any file operation is tried.
int RunDeleteTable(const std::string& table) {
  const std::string source = DataFileName(table);
  if (!std::filesystem::exists(source)) throw EToolError(fmt::format("{} does not exist", source));
  Dbdata::TDataFile file;
  file.SetFileName(source);
  file.SetExclusive(true);
  RefusingInUse(source, [&] { file.DeleteDataFile(); });
  std::cout << fmt::format("Deleted the table {}\n", source);
  return 0;
}

// Opens the table exclusively under RefusingInUse. The record count is read before EmptyDataFile,
// so the message reports how many records were removed.
int RunEmpty(const std::string& table, const TOpenOptions& o) {
  const std::string source = DataFileName(table);
  TOpenOptions exclusive = o;
  exclusive.exclusive = true;
  std::unique_ptr<TToolTable> t;
  RefusingInUse(source, [&] { t = std::make_unique<TToolTable>(source, exclusive); });
  const std::int32_t count = t->File().GetRecordCount();
  t->File().EmptyDataFile();
  std::cout << fmt::format("Emptied {} ({} record(s) removed)\n", source, count);
  return 0;
}

// All the table subcommands bind these options to one shared TOpenOptions. Only one subcommand is
// parsed per run, so their values never mix.
void AddOpenOptions(CLI::App* sub, TOpenOptions& o) {
  sub->add_flag("--exclusive", o.exclusive, "Open the table exclusively (default: shared)");
  sub->add_option("--password-file", o.passwordFile,
                  "Read the password of an encrypted table from the first line of this file");
}

}  // namespace

// Declares every subcommand with its options bound to local variables, parses, then runs the one
// subcommand given between opening and closing the default session. Variables such as table,
// filter, assignments and destination are shared across subcommands because only one runs. Usage
// errors exit with 2, table-in-use with kExitInUse, and other errors with 1.
int main(int argc, char** argv) {
  CLI::App app{"vellum: create, inspect and change Vellum tables.\n"
               "TABLE names a table's data file; the .dat extension may be left out.",
               "vellum"};
  // Exactly one subcommand is required. CLI11 rejects none, and rejects two, as a parse error.
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Show the help of every command");

  TOpenOptions open;
  TCreateArgs create;
  auto* cCreate = app.add_subcommand("create", "Create a new, empty table");
  cCreate->add_option("TABLE", create.table, "The new table")->required();
  cCreate->add_option("--field", create.fields,
                      "A field, NAME:TYPE[:SIZE], in order; types: " + TypeNameList() +
                          " (string, bytes and varbytes need a size; bcd takes decimals)")
      ->take_all();
  cCreate->add_option("--index", create.indexes,
                      "An index, [NAME]:FIELD[;FIELD...][:OPTIONS] with options unique, descending, nocase "
                      "(comma-separated); the first one given is the primary index (unique, no name)")
      ->take_all();
  cCreate->add_option("--description", create.description, "Description of the table (50 characters at most)");
  cCreate->add_option("--language", create.language,
                      "Language of the table: a locale name (de_DE) or a Windows locale number; "
                      "default none (byte order, US formats)");
  cCreate->add_option("--blob-block-size", create.blobBlockSize, "BLOB block size in bytes (64..65535)");
  cCreate->add_flag("--encrypt", create.encrypt,
                    "Encrypt the table; the password is asked for on the terminal or read from --password-file");
  cCreate->add_option("--password-file", create.passwordFile, "Read the new table's password from this file");
  cCreate->add_flag("--overwrite", create.overwrite, "Replace an existing table of that name");

  std::string faqDir;
  bool faqOverwrite = false;
  auto* cFaq = app.add_subcommand("create-faq", "Create the Quillmere FAQ table DIR/quillmere.dat");
  cFaq->add_option("DIR", faqDir, "Directory of the program")->required();
  cFaq->add_flag("--overwrite", faqOverwrite, "Replace an existing table");

  std::string table;
  auto* cInfo = app.add_subcommand("info", "Show a table's header, fields, indexes and record count");
  cInfo->add_option("TABLE", table, "The table")->required();
  AddOpenOptions(cInfo, open);

  TListArgs list, exportArgs;
  // Export shares list's options, but its format defaults to csv.
  exportArgs.format = "csv";
  auto addListOptions = [&](CLI::App* sub, TListArgs& list, const char* formats) {
    sub->add_option("TABLE", list.table, "The table")->required();
    sub->add_option("--index", list.index, "Order by this index (default: the primary index)");
    sub->add_option("--filter", list.filter, "Only records passing this filter, e.g. \"FAQName = 'Tips'\"");
    // A pair is read as one item of two values: CLI11 takes both as typed
    // ('-b', '[x]', 'a,b'), where a list would split them or stop at '-b'.
    sub->add_option_function<std::pair<std::string, std::string>>(
        "--range", [&list](const std::pair<std::string, std::string>& r) { list.range = r; },
        "Only keys of the index from FROM to TO, in the index's order (values of the index "
        "fields separated by ';'; an empty value leaves that end open); both values are taken "
        "exactly as typed, even when they begin with '-'")
        ->type_name("FROM TO");
    sub->add_option("--columns", list.columns, "Fields to show, comma-separated (default: all)");
    sub->add_option("--format", list.format, formats);
    // The validator uses std::from_chars over the whole text, so "12abc", "-1" and numbers beyond
    // LONG_MAX are refused rather than altered.
    sub->add_option("--limit", list.limit, "At most N records")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
              // CLI11 would take a number beyond the range as the largest one.
              long n = 0;
              const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
              if (error != std::errc() || end != text.data() + text.size() || n < 0)
                return fmt::format("a whole number from 0 to {}, not '{}'", LONG_MAX, text);
              return {};
            },
            "N"));
    sub->add_flag("--table-formats", list.tableFormats,
                  "Write dates, times and numbers in the table's formats instead of ISO 8601");
    AddOpenOptions(sub, open);
  };
  auto* cList = app.add_subcommand("list", "Print records in index order");
  addListOptions(cList, list, "Output format: table (default), csv or json");

  std::string filter;
  auto* cCount = app.add_subcommand("count", "Count the records (passing a filter)");
  cCount->add_option("TABLE", table, "The table")->required();
  cCount->add_option("--filter", filter, "Only records passing this filter");
  AddOpenOptions(cCount, open);

  std::vector<std::string> assignments;
  auto* cInsert = app.add_subcommand("insert", "Add one record");
  cInsert->add_option("TABLE", table, "The table")->required();
  cInsert->add_option("VALUES", assignments, "FIELD=VALUE ...")->required();
  AddOpenOptions(cInsert, open);

  auto* cUpdate = app.add_subcommand("update", "Change the records that pass a filter");
  cUpdate->add_option("TABLE", table, "The table")->required();
  cUpdate->add_option("--filter", filter, "Records to change")->required();
  cUpdate->add_option("VALUES", assignments, "FIELD=VALUE ...")->required();
  AddOpenOptions(cUpdate, open);

  // Deleting the table's files is asked for by name (--table), never by
  // leaving --filter out: a forgotten filter must not cost the whole table.
  bool deleteWholeTable = false;
  auto* cDelete = app.add_subcommand(
      "delete", "Delete the records that pass --filter, or with --table the table itself "
                "(its .dat, .idx and .blb files)");
  cDelete->add_option("TABLE", table, "The table")->required();
  auto* deleteFilter = cDelete->add_option("--filter", filter, "Records to delete");
  auto* deleteTable = cDelete->add_flag("--table", deleteWholeTable, "Delete the table's files");
  // Both directions are declared, so giving both --filter and --table is a parse error. Giving
  // neither is caught when delete runs.
  deleteFilter->excludes(deleteTable);
  deleteTable->excludes(deleteFilter);
  AddOpenOptions(cDelete, open);

  std::string destination;
  bool copyOverwrite = false;
  auto* cCopy = app.add_subcommand("copy", "Copy a table's files to a table of another name");
  cCopy->add_option("TABLE", table, "The table")->required();
  cCopy->add_option("DEST", destination, "The new table")->required();
  cCopy->add_flag("--overwrite", copyOverwrite, "Replace an existing table of that name");
  // Copy and empty always open exclusively, so they take only the password file and no --exclusive
  // flag.
  cCopy->add_option("--password-file", open.passwordFile,
                    "Read the password of an encrypted table from the first line of this file");

  auto* cRename = app.add_subcommand("rename", "Rename a table's files");
  cRename->add_option("TABLE", table, "The table")->required();
  cRename->add_option("NEW", destination, "The new name")->required();

  auto* cEmpty = app.add_subcommand("empty", "Remove every record of a table");
  cEmpty->add_option("TABLE", table, "The table")->required();
  cEmpty->add_option("--password-file", open.passwordFile,
                     "Read the password of an encrypted table from the first line of this file");

  std::string csvFile;
  auto* cImport = app.add_subcommand(
      "import", "Add the records of a CSV file (header row: field names) in one transaction; a bad row "
                "stops the import and nothing of it is kept");
  cImport->add_option("TABLE", table, "The table")->required();
  // CLI::ExistingFile refuses a missing file at parse time, with exit code 2.
  cImport->add_option("FILE", csvFile, "The CSV file (UTF-8)")->required()->check(CLI::ExistingFile);
  AddOpenOptions(cImport, open);

  auto* cExport = app.add_subcommand("export", "Write records as CSV or JSON (ISO 8601 dates and times)");
  addListOptions(cExport, exportArgs, "Output format: csv (default) or json");

  TRepairCommands repairCommands;
  AddRepairCommands(app, repairCommands);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints help or the parse error and returns its code. Help and version give 0, and
    // every other parse error becomes 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  int rc = 0;
  try {
    // The default session starts the engine.
    Dbcomps::Session().Open();
    // RunRepairCommands returns true when it ran a repair subcommand, having set rc itself;
    // otherwise the chain below picks the parsed subcommand.
    if (RunRepairCommands(repairCommands, rc)) {
    } else if (cCreate->parsed()) rc = RunCreate(create);
    else if (cFaq->parsed()) rc = RunCreateFaq(faqDir, faqOverwrite);
    else if (cInfo->parsed()) rc = RunInfo(table, open);
    else if (cList->parsed()) rc = RunList(list, open);
    else if (cCount->parsed()) rc = RunCount(table, filter, open);
    else if (cInsert->parsed()) rc = RunInsert(table, assignments, open);
    else if (cUpdate->parsed()) rc = RunUpdate(table, filter, assignments, open);
    else if (cDelete->parsed()) {
      // --table is tested first. Since the two options exclude each other, a filter count of 0
      // here means the user gave neither.
      if (deleteWholeTable) rc = RunDeleteTable(table);
      else if (deleteFilter->count()) rc = RunDelete(table, filter, open);
      else throw EUsageError("delete needs --filter FILTER (records) or --table (the whole table)");
    }
    else if (cCopy->parsed()) rc = RunCopy(table, destination, copyOverwrite, open);
    else if (cRename->parsed()) rc = RunRename(table, destination);
    else if (cEmpty->parsed()) rc = RunEmpty(table, open);
    else if (cImport->parsed()) rc = RunImport(table, csvFile, open);
    else if (cExport->parsed()) {
      // The format is checked here because RunList also accepts "table", which export does not
      // offer.
      if (exportArgs.format != "csv" && exportArgs.format != "json")
        throw EUsageError(fmt::format("--format: csv or json, not '{}'", exportArgs.format));
      rc = RunList(exportArgs, open);
    }
  } catch (const EUsageError& e) {
    // Handlers are tried in order, so ETableInUse is caught before EToolError and gets kExitInUse
    // (3).
    std::cerr << "vellum: " << e.what() << "\n";
    rc = 2;
  } catch (const ETableInUse& e) {
    std::cerr << "vellum: " << e.what() << "\n";
    rc = kExitInUse;
  } catch (const EToolError& e) {
    std::cerr << "vellum: " << e.what() << "\n";
    rc = 1;
  } catch (const Dbcomps::EVellumEngineError& e) {
    std::cerr << "vellum: " << FromTable(e.Message()) << "\n";
    rc = 1;
  } catch (const std::exception& e) {
    std::cerr << "vellum: " << e.what() << "\n";
    rc = 1;
  }
  // Close runs after every outcome, and any error it raises is dropped, so rc keeps the command's
  // result.
  try {
    // The default session stops the engine.
    Dbcomps::Session().Close();
  } catch (...) {
  }
  return rc;
}
