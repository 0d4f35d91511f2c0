// Writes the seed inputs of the fuzz corpus: a real small table (records,
// a secondary index, BLOBs large and small, one deleted record) in memory,
// packed into open-table inputs; valid filter texts; and the records those
// texts compile into.  Run once by hand:  fuzz_make_seeds tests/fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/fielddef.h"
#include "engine/base/memfile.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "engine/expr/exprparser.h"
#include "engine/index/keydef.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_tables.h"

namespace {

using namespace Dbbase;
using Dbdata::TDataFile;

// Reads the whole named in-memory file under the memory-file mutex. An open that gives a handle of
// zero or less returns an empty vector, which packs as an empty part.
std::vector<std::uint8_t> MemoryFileBytes(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
  TMemoryFile* file = nullptr;
  const std::int32_t h = GetCurrentFileSession().MemoryFiles().OpenMemoryFile(name, file, false);
  if (h <= 0) return {};
  // The file's current size decides how many bytes are read, narrowed to int32 for the Read call.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->Size()));
  file->Read(h, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  file->Close(h);
  return bytes;
}

void Save(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  // A failure to create the parent directories is ignored here. Any write failure shows up in the
  // stream state checked after close, and ends the program with status 1.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
}

// Only name, type, size and number are set; every other member keeps the TFieldDefinition default.
TFieldDefinition Field(const char* name, std::uint8_t type, std::uint8_t size, std::uint16_t number) {
  TFieldDefinition d;
  d.FieldName = name;
  d.DataType = type;
  d.Size = size;
  d.FieldNumber = number;
  return d;
}

// A table of three or four fields in memory, with records; returns its
// packed files.
std::vector<std::uint8_t> SmallTable(bool withBlob, bool secondary, std::uint32_t blockSize, int records) {
  std::vector<TFieldDefinition> fields = {Field("ID", dtInteger, 0, 1), Field("Name", dtString, 20, 2),
                                          Field("Day", dtDate, 0, 3)};
  if (withBlob) fields.push_back(Field("Memo", dtBlob, 0, 4));
  // Key 0 is the unique primary key on field 1 (ID). The optional ByName key orders by field 2.
  std::vector<Dbindx::TKeyDefinition> keys(1);
  keys[0].KeyUnique = true;
  keys[0].KeyFields[0] = 1;
  keys[0].KeyFieldCount = 1;
  if (secondary) {
    Dbindx::TKeyDefinition k;
    k.KeyName = "ByName";
    k.KeyFields[0] = 2;
    k.KeyFieldCount = 1;
    keys.push_back(k);
  }
  {
    TDataFile t;
    t.SetInMemory(true);
    t.SetFileName("fuzz");
    t.SetExclusive(true);
    // The key count passed leaves out the primary key, so one key gives 0 and adding ByName gives
    // 1.
    t.CreateDataFile(0, 0, 1, 0, false, "", "seed", blockSize, static_cast<std::uint16_t>(fields.size()),
                     fields.data(), static_cast<std::uint8_t>(keys.size() - 1), keys.data(), false);
    t.Open();
    for (int i = 1; i <= records; ++i) {
      std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
      t.InitRecord(b.data());
      std::uint8_t v[4];
      // ID is i*7, giving 7, 14, 21 and so on, so the unique primary key never sees a duplicate.
      PutI32(v, i * 7);
      t.PutField(false, 1, b.data(), v);
      char name[21] = {};
      // Names run against ID order: i = 1 gives "row y1" and i = 2 gives "row x2", so ByName walks
      // the records in reverse of the primary key. The buffer is 21 bytes to hold the 20-byte
      // field plus its terminator.
      std::snprintf(name, sizeof name, "row %c%d", 'z' - i, i);
      t.PutField(false, 2, b.data(), name);
      // Only odd records get a Day value; even records keep whatever InitRecord put there.
      if (i % 2) {
        PutI32(v, 738000 + i);
        t.PutField(false, 3, b.data(), v);
      }
      // Records whose number is not a multiple of three get a memo of i*i*37 bytes. With six
      // records these are records 1, 2, 4 and 5, at 37, 148, 592 and 925 bytes.
      if (withBlob && i % 3 != 0) {
        std::string memo(static_cast<std::size_t>(i * i * 37), static_cast<char>('a' + i));
        t.OpenBlob(false, 4, b.data(), 2);
        t.PutBlob(false, 4, b.data(), 0, memo.data(), static_cast<std::int32_t>(memo.size()));
      }
      t.AppendRecord(b.data());
      // Releases the BLOB opened for this record before the next record is built.
      t.FreeBlobs();
    }
    // After two steps from the start of the primary index, the record with ID 14 is deleted,
    // giving the seed one deleted record.
    if (records > 2) {
      t.SetKeyIndex(0);
      t.SetToBegin();
      std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
      t.GetNextRecord(b.data());
      t.GetNextRecord(b.data());
      t.DeleteRecord(false);
    }
    t.Close();
  }
  // Flags 0 means an exclusive, writable open with all three files present; a caller may overwrite
  // byte 0 afterwards.
  auto out = quillfuzz::PackTableInput(0, MemoryFileBytes("fuzz.dat"), MemoryFileBytes("fuzz.idx"),
                                       MemoryFileBytes("fuzz.blb"));
  std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
  // The memory files are dropped so the next SmallTable call builds its table from fresh files of
  // the same names.
  for (const char* n : {"fuzz.dat", "fuzz.idx", "fuzz.blb"}) GetCurrentFileSession().MemoryFiles().DeleteMemoryFile(n);
  return out;
}

// The texts mix operator case, a bracketed name with a space, a wildcard string, a NULL comparison
// and a doubled quote. They also use dates and times written as strings, and a constant on the
// left.
const char* const kTexts[] = {
    "FAQName = 'Printing' AND NOT Active",
    "Qty > 5 or (Small <= -3 and W <> 7)",
    "FAQName = 'Pri*'",
    "[Order No] >= 100 AND Subject <> NULL",
    "DateAdded = '1/2/2020' OR At < '12:00' OR Stamp > '1/2/2020 3:04'",
    "Price >= 1.5e3 AND Amount < 12.34 AND Cash = 2",
    "NOT (Active OR (FAQName = 'it''s' AND Qty = 0))",
    "5 < Qty",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  InitializeVellum();
  // The repair target reads the open-table framing: the same seeds.
  for (const char* target : {"open_table", "repair_table"}) {
    Save(root / target / "seed-blobs-secondary", SmallTable(true, true, 64, 6));
    Save(root / target / "seed-plain", SmallTable(false, false, 512, 3));
    auto shared = SmallTable(true, false, 128, 4);
    // Changing only the flags byte asks for a shared, read-only open of the same files.
    shared[0] = quillfuzz::ofShared | quillfuzz::ofReadOnly;
    Save(root / target / "seed-shared-readonly", shared);
  }
  quillfuzz::TFuzzDataSet ds;
  int n = 0;
  for (const char* text : kTexts) {
    ++n;
    // Options cycle 1, 2, 3, 0 over texts 1 to 8, filling the two low bits that filter_text reads
    // from byte 0.
    const std::uint8_t options = static_cast<std::uint8_t>(n % 4);
    // The options byte, then the text.
    const std::size_t length = std::char_traits<char>::length(text);
    std::vector<std::uint8_t> input(1 + length);
    input[0] = options;
    std::memcpy(input.data() + 1, text, length);
    Save(root / "filter_text" / ("seed-" + std::to_string(n)), input);
    // The record seed is what the parser compiles the same text and options into, so filter_record
    // starts from valid records.
    Dbexpr::TExprParser p(ds, text, options);
    Save(root / "filter_record" / ("seed-" + std::to_string(n)),
         std::vector<std::uint8_t>(p.Record().begin(), p.Record().end()));
  }
  ExitVellum();
  return 0;
}
