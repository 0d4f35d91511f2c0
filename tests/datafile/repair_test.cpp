// RepairDataFile on FAQ-shaped tables damaged byte by byte the way a killed
// writer or a failing disk leaves them: after the repair VerifyDataFile
// finds nothing, and every record that could be read before is there with
// its fields and memo.  Also the repair's own rules: its preconditions, the
// verify-only run that changes no byte, and the log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "access/faqschema.h"
#include "engine/base/endian.h"
#include "engine/blob/blobblock.h"
#include "engine/blob/blobbuffer.h"
#include "engine/blob/blobfile.h"
#include "engine/datafile/datafile.h"
#include "engine/index/indexfile.h"
#include "engine/index/indexheader.h"
#include "tests/datafile/datafile_fixture.h"
#include "tests/support/faq_table.h"

namespace dftest {
namespace {

using namespace Dbcomps;

struct TRow {
  std::string subject, faq, note;
  bool operator==(const TRow&) const = default;
};
using TRows = std::map<std::int32_t, TRow>;  // by record ID

std::ostream& operator<<(std::ostream& os, const TRow& r) {
  return os << "{" << r.subject << ", " << r.faq << ", " << r.note.size() << " bytes}";
}

class RepairTest : public DataFileTest {
 protected:
  static constexpr std::int32_t kBlock = 512;
  static constexpr std::int32_t kBlockData = kBlock - Dbblob::BlockHeaderSize;

  // The memo of subject i: i x 150 bytes (subject 4 spans two blocks,
  // subject 12 four).
  static std::string Note(int i) {
    std::string s;
    for (int k = 0; k < i * 150; ++k) s += static_cast<char>('a' + (i + k) % 26);
    return s;
  }

  // "t": subjects 1..count in FAQs "alpha" and "beta", then the subjects
  // whose numbers are in deleted removed.
  void MakeTable(int count = 12, std::vector<int> deleted = {5, 9}) {
    Faqtable::CreateFAQShapedTable(Path("t"));
    auto t = Open();
    for (int i = 1; i <= count; ++i) Append(*t, i);
    for (int i : deleted) {
      ASSERT_TRUE(GotoID(*t, i));
      t->DeleteRecord(true);
    }
  }

  std::unique_ptr<TDataFile> Open() {
    auto t = Table("t");
    t->Open();
    return t;
  }

  void Append(TDataFile& t, int i, const std::string& faq = "") {
    std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
    t.InitRecord(b.data());
    const std::string subject = "Question " + std::to_string(i);
    const std::string name = faq.empty() ? (i % 2 ? "alpha" : "beta") : faq;
    t.PutField(false, faqSubject, b.data(), subject.c_str());
    t.PutField(false, faqFAQName, b.data(), name.c_str());
    const std::string note = Note(i);
    ASSERT_EQ(t.OpenBlob(false, faqNote, b.data(), Dbblob::bmWrite), 0);
    ASSERT_EQ(t.PutBlob(false, faqNote, b.data(), 0, note.data(), static_cast<std::int32_t>(note.size())), 0);
    t.AppendRecord(b.data());
    t.FreeBlob(false, faqNote, b.data());
  }

  static bool GotoID(TDataFile& t, std::int32_t id) {
    std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
    t.SetKeyIndex(0);
    t.SetToBegin();
    while (t.GetNextRecord(b.data()) == 0)
      if (TDataFile::GetRecordID(b.data()) == id) return true;
    return false;
  }

  static std::string Text(TDataFile& t, std::uint16_t field, const std::uint8_t* b) {
    std::vector<char> v(256, 0);
    bool isNull = false;
    t.GetField(false, field, b, v.data(), isNull);
    return isNull ? "" : std::string(v.data());
  }

  // Every record the table gives on a walk of its primary index, memo
  // included; a record whose memo cannot be read fails the test.
  TRows Rows() {
    TRows rows;
    auto t = Open();
    std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
    t->SetToBegin();
    while (t->GetNextRecord(b.data()) == 0) {
      TRow r{Text(*t, faqSubject, b.data()), Text(*t, faqFAQName, b.data()), ""};
      EXPECT_EQ(t->OpenBlob(false, faqNote, b.data(), Dbblob::bmRead), 0);
      std::int32_t size = 0;
      t->GetBlobSize(false, faqNote, b.data(), size);
      r.note.resize(static_cast<std::size_t>(size));
      std::int32_t got = 0;
      if (size > 0) {
        EXPECT_EQ(t->GetBlob(false, faqNote, b.data(), 0, r.note.data(), size, got), 0);
      }
      t->FreeBlob(false, faqNote, b.data());
      rows[TDataFile::GetRecordID(b.data())] = r;
    }
    return rows;
  }

  std::vector<std::string> Repair(bool verifyOnly = false) {
    std::vector<std::string> log;
    auto t = Table("t");
    t->SetRepairLogCallback([&](const std::string& line) { log.push_back(line); });
    t->RepairDataFile(verifyOnly);
    EXPECT_FALSE(t->GetRepairing());
    EXPECT_FALSE(t->IsOpen());
    return log;
  }

  TVerifyReport Verify() {
    auto t = Open();
    return t->VerifyDataFile();
  }

  static std::string All(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += "  " + l + "\n";
    return s;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // ---- the files' bytes ----
  std::int64_t SlotOffset(std::int32_t n) {
    auto t = Open();
    return DataHeaderSize + 768LL * t->GetPhysicalFieldCount() +
           static_cast<std::int64_t>(n - 1) * t->GetPhysicalRecordSize();
  }
  std::uint16_t FieldOffset(std::uint16_t field) {
    auto t = Open();
    TFieldDefinition d;
    t->GetFieldDefinition(false, field, d);
    return d.Offset;
  }
  // The physical slot of the record with this ID.
  std::int32_t SlotOf(std::int32_t id) {
    auto t = Open();
    EXPECT_TRUE(GotoID(*t, id));
    return t->GetPhysicalRecordNumber();
  }
  std::int32_t NoteOffset(std::int32_t id) {
    const std::vector<std::uint8_t> dat = ReadBytes("t.dat");
    return GetI32(dat.data() + SlotOffset(SlotOf(id)) + FieldOffset(faqNote) + 1);
  }
  void Patch(const std::string& file, std::int64_t at, std::int32_t value) {
    std::vector<std::uint8_t> bytes = ReadBytes(file);
    PutI32(bytes.data() + at, value);
    WriteBytes(file, bytes);
  }
  void Patch16(const std::string& file, std::int64_t at, std::uint16_t value) {
    std::vector<std::uint8_t> bytes = ReadBytes(file);
    PutU16(bytes.data() + at, value);
    WriteBytes(file, bytes);
  }
  void Append(const std::string& file, std::size_t count, std::uint8_t byte) {
    std::vector<std::uint8_t> bytes = ReadBytes(file);
    bytes.insert(bytes.end(), count, byte);
    WriteBytes(file, bytes);
  }

  // The repaired table is sound and holds exactly rows.
  void ExpectSoundWith(const TRows& rows) {
    const TVerifyReport r = Verify();
    std::string findings;
    for (const std::string& f : r.Findings) findings += "  " + f + "\n";
    EXPECT_TRUE(r.Sound()) << findings;
    EXPECT_EQ(Rows(), rows);
  }
};

TEST_F(RepairTest, ASoundTableHasNoFindingsAndStaysAsItWas) {
  MakeTable();
  const TRows before = Rows();
  int lastProgress = 0, calls = 0;
  auto t = Table("t");
  std::vector<std::string> log;
  t->SetRepairLogCallback([&](const std::string& line) { log.push_back(line); });
  t->SetRepairProgressCallback([&](std::int32_t current, std::uint16_t percent) {
    EXPECT_EQ(current, ++calls);
    EXPECT_GE(percent, lastProgress);
    lastProgress = percent;
  });
  t->RepairDataFile(false);
  EXPECT_TRUE(log.empty()) << All(log);
  EXPECT_EQ(calls, 12);  // one call per slot, deleted ones included
  EXPECT_EQ(lastProgress, 100);
  ExpectSoundWith(before);
}

TEST_F(RepairTest, Preconditions) {
  MakeTable();
  {
    auto t = Open();
    EXPECT_EQ(ErrorOf([&] { t->RepairDataFile(false); }), VE_TABLEOPEN);
  }
  {
    auto t = Table("t", false);
    EXPECT_EQ(ErrorOf([&] { t->RepairDataFile(false); }), VE_NEEDEXCLACCESS);
    EXPECT_EQ(ErrorOf([&] { t->RepairDataFile(true); }), VE_NEEDEXCLACCESS);
  }
  {
    // A read-only table is verified, never mended.
    auto t = Table("t");
    t->SetReadOnly(true);
    EXPECT_EQ(ErrorOf([&] { t->RepairDataFile(true); }), 0);
    EXPECT_EQ(ErrorOf([&] { t->RepairDataFile(false); }), VE_OSEACCES);
  }
  {
    // A failing repair still leaves the table closed and the flag clear.
    auto t = Table("missing");
    EXPECT_NE(ErrorOf([&] { t->RepairDataFile(false); }), 0);
    EXPECT_FALSE(t->GetRepairing());
    EXPECT_FALSE(t->IsOpen());
  }
}

// Records, index pages and BLOB blocks of an encrypted table are read and
// written enciphered by the repair as by every other operation.
TEST_F(RepairTest, AnEncryptedTableIsMendedLikeAnyOther) {
  TTableShape shape = SimpleShape();
  shape.fields.push_back(Field("Memo", dtBlob));
  shape.encrypted = true;
  shape.password = "secret";
  Create("e", shape);
  GetCurrentFileSession().AddPassword("secret");
  auto t = Table("e");
  t->Open();
  std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
  for (int i = 1; i <= 5; ++i) {
    t->InitRecord(b.data());
    std::uint8_t v[4];
    PutI32(v, i);
    t->PutField(false, 1, b.data(), v);
    t->PutField(false, 2, b.data(), "name");
    const std::string memo(700 * i, 'm');
    ASSERT_EQ(t->OpenBlob(false, 3, b.data(), Dbblob::bmWrite), 0);
    ASSERT_EQ(t->PutBlob(false, 3, b.data(), 0, memo.data(), static_cast<std::int32_t>(memo.size())), 0);
    t->AppendRecord(b.data());
    t->FreeBlob(false, 3, b.data());
  }
  t->Close();
  const std::vector<std::uint8_t> idx = ReadBytes("e.idx");
  Append("e.dat", 3, 0);
  WriteBytes("e.idx", std::vector<std::uint8_t>(idx.begin(), idx.begin() + 4096));  // every page lost
  std::vector<std::string> log;
  t->SetRepairLogCallback([&](const std::string& line) { log.push_back(line); });
  t->RepairDataFile(false);
  EXPECT_EQ(log, (std::vector<std::string>{"Physical records not aligned on even record size boundaries, error fixed"}));
  t->Open();
  const TVerifyReport r = t->VerifyDataFile();
  EXPECT_TRUE(r.Sound()) << (r.Findings.empty() ? "" : r.Findings[0]);
  EXPECT_EQ(r.LiveRecords, 5);
  EXPECT_EQ(r.BlobBlocks, 2 + 3 + 5 + 6 + 8);  // 700 i bytes in blocks of 494
}

// A new record written, the header not yet: the slot is in the file, the
// header's slot count, next record ID, the index and the BLOB header are
// those of before.  The table does not open; the repair gets the record
// back with its memo.
TEST_F(RepairTest, ARecordWrittenBeforeItsHeadersIsKept) {
  MakeTable(12, {});
  const std::vector<std::uint8_t> dat = ReadBytes("t.dat"), idx = ReadBytes("t.idx"), blb = ReadBytes("t.blb");
  {
    auto t = Open();
    Append(*t, 13);
  }
  const TRows after = Rows();
  std::vector<std::uint8_t> now = ReadBytes("t.dat");
  std::copy(dat.begin(), dat.begin() + DataHeaderSize, now.begin());
  WriteBytes("t.dat", now);
  WriteBytes("t.idx", idx);
  std::vector<std::uint8_t> blobs = ReadBytes("t.blb");
  std::copy(blb.begin(), blb.begin() + Dbblob::BlobHeaderSize, blobs.begin());
  WriteBytes("t.blb", blobs);
  EXPECT_EQ(ErrorOf([&] { Open(); }), VE_HEADERCORRUPT);

  const std::vector<std::string> log = Repair();
  EXPECT_TRUE(Has(log, "Physical record count not correct, error fixed")) << All(log);
  EXPECT_TRUE(Has(log, "Invalid next available record ID (auto-increment), error fixed")) << All(log);
  ExpectSoundWith(after);
  // The next append takes the next ID.
  auto t = Open();
  Append(*t, 14);
  EXPECT_EQ(t->Header().LastRecordID, 14);
}

// A memo whose first block lies past the end of the BLOB file: the record
// stays without it.  When the blocks are on disk and only the BLOB header's
// append point is short, the memo comes back whole.
TEST_F(RepairTest, AMemoPastTheEndOfTheBlobFile) {
  for (const bool blocksOnDisk : {false, true}) {
    SCOPED_TRACE(blocksOnDisk ? "blocks on disk, header short" : "blocks never written");
    MakeTable(12, {});
    const std::vector<std::uint8_t> blb = ReadBytes("t.blb");
    {
      auto t = Open();
      Append(*t, 13);
    }
    TRows expected = Rows();
    if (blocksOnDisk) {
      std::vector<std::uint8_t> now = ReadBytes("t.blb");
      std::copy(blb.begin(), blb.begin() + Dbblob::BlobHeaderSize, now.begin());
      WriteBytes("t.blb", now);
    } else {
      WriteBytes("t.blb", blb);
      expected[13].note.clear();
    }
    const std::vector<std::string> log = Repair();
    const std::string line = "Invalid BLOB offset into BLOB file for physical record # 13, error fixed";
    EXPECT_EQ(Has(log, line), !blocksOnDisk) << All(log);
    ExpectSoundWith(expected);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
}

// A multi-record update killed after its record writes: the index file is
// the one of before, its keys stale.  The indexes are rebuilt from the
// records.
TEST_F(RepairTest, StaleIndexKeysAreRebuilt) {
  MakeTable();
  const std::vector<std::uint8_t> idx = ReadBytes("t.idx");
  {
    auto t = Open();
    std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
    for (int id : {2, 3, 4}) {
      ASSERT_TRUE(GotoID(*t, id));
      t->GetCurrentRecord(b.data());
      t->PutField(false, faqFAQName, b.data(), "gamma");
      t->ModifyRecord(b.data(), false, true);
    }
    ASSERT_TRUE(GotoID(*t, 6));
    t->DeleteRecord(true);
    Append(*t, 13);
  }
  const TRows after = Rows();
  WriteBytes("t.idx", idx);
  EXPECT_FALSE(Verify().Sound());
  Repair();
  ExpectSoundWith(after);
  // The FAQName index finds the moved subjects again.
  auto t = Open();
  t->SetKeyName(FaqNameIndex);
  std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
  int gamma = 0;
  t->SetToBegin();
  while (t->GetNextRecord(b.data()) == 0) gamma += Text(*t, faqFAQName, b.data()) == "gamma";
  EXPECT_EQ(gamma, 3);
}

// A FAQ name changed in the data file behind the FAQName index, to a name
// that sorts where the old one did (the last "FAQ-10" becomes "FAQ-105"):
// a look-up of the new name finds nothing.  Verify names the slot; the
// repair rebuilds the index from the records.
TEST_F(RepairTest, AKeyFieldChangedBehindItsIndexIsFoundAndMended) {
  Faqtable::CreateFAQShapedTable(Path("t"));
  {
    auto t = Open();
    for (int i = 1; i <= 12; ++i) Append(*t, i, i <= 6 ? "FAQ-10" : "FAQ-11");
  }
  const std::int32_t slot = SlotOf(6);
  const std::int64_t at = SlotOffset(slot) + FieldOffset(faqFAQName) + 1;
  std::vector<std::uint8_t> dat = ReadBytes("t.dat");
  ASSERT_EQ(std::string(dat.begin() + at, dat.begin() + at + 7), std::string("FAQ-10\0", 7));
  dat[static_cast<std::size_t>(at) + 6] = '5';
  WriteBytes("t.dat", dat);
  TRows rows = Rows();
  ASSERT_EQ(rows[6].faq, "FAQ-105");

  const TVerifyReport r = Verify();
  std::string findings;
  for (const std::string& f : r.Findings) findings += "  " + f + "\n";
  EXPECT_EQ(r.Findings, (std::vector<std::string>{
                            "index 1 lacks the key of slot " + std::to_string(slot),
                            "index 1 holds a key for slot " + std::to_string(slot) + " that its record does not make"}))
      << findings;
  Repair();
  ExpectSoundWith(rows);
}

// Chains broken the ways a killed memo update or a bad disk breaks them.
// Each case damages the chain of subject 12 (four blocks: 494 x 3 + 318
// bytes) and names the log lines and the bytes of the memo that stay.
TEST_F(RepairTest, BrokenBlobChainsAreCutAndTheRecordKept) {
  struct TCase {
    const char* what;
    // Damages the blocks b[0..3] of the chain (file offsets) in blob.
    void (*damage)(std::vector<std::uint8_t>& blob, const std::int32_t* b, std::int32_t fileSize);
    std::vector<std::string> log;
    std::size_t kept;  // leading bytes of the memo left
  };
  const std::string n = "physical record # 12, error fixed";
  const TCase cases[] = {
      {"a memo that grew overwrote its first block, the new blocks never written",
       [](std::vector<std::uint8_t>& blob, const std::int32_t* b, std::int32_t fileSize) {
         PutI32(blob.data() + b[0] + 14, 5000);            // the new length
         PutI32(blob.data() + b[3] + 4, fileSize + 4 * kBlock);  // a link past the end
       },
       {"Invalid block size in BLOB file for " + n, "BLOB size mismatch in BLOB file for " + n},
       3 * kBlockData + 318},
      {"a block linking to itself",
       [](std::vector<std::uint8_t>& blob, const std::int32_t* b, std::int32_t) {
         PutI32(blob.data() + b[1] + 4, b[1]);
       },
       {"Recursive intra-block pointer in BLOB file for " + n, "BLOB size mismatch in BLOB file for " + n},
       2 * kBlockData},
      {"a loop back to the first block",
       [](std::vector<std::uint8_t>& blob, const std::int32_t* b, std::int32_t) {
         PutI32(blob.data() + b[2] + 4, b[0]);
       },
       {"Recursive intra-block pointer in BLOB file for " + n, "BLOB size mismatch in BLOB file for " + n},
       3 * kBlockData},
      {"a negative link",
       [](std::vector<std::uint8_t>& blob, const std::int32_t* b, std::int32_t) {
         PutI32(blob.data() + b[0] + 4, -kBlock);
       },
       {"Invalid intra-block pointer in BLOB file for " + n, "BLOB size mismatch in BLOB file for " + n},
       kBlockData},
      {"a link between two blocks",
       [](std::vector<std::uint8_t>& blob, const std::int32_t* b, std::int32_t) {
         PutI32(blob.data() + b[1] + 4, b[2] + 7);
       },
       {"Invalid intra-block pointer in BLOB file for " + n, "BLOB size mismatch in BLOB file for " + n},
       2 * kBlockData},
      {"a link into another record's chain",
       [](std::vector<std::uint8_t>& blob, const std::int32_t* b, std::int32_t) {
         // The first block of subject 11 (placed just before subject 12's).
         PutI32(blob.data() + b[1] + 4, b[0] - 4 * kBlock);
       },
       {"Invalid intra-block pointer in BLOB file for " + n, "BLOB size mismatch in BLOB file for " + n},
       2 * kBlockData},
      {"a middle block holding too few bytes",
       [](std::vector<std::uint8_t>& blob, const std::int32_t* b, std::int32_t) {
         PutU16(blob.data() + b[1] + 8, 100);
       },
       {"Invalid block size in BLOB file for " + n, "BLOB size mismatch in BLOB file for " + n},
       kBlockData + 100},
      {"a first block whose length is 0",
       [](std::vector<std::uint8_t>& blob, const std::int32_t* b, std::int32_t) {
         PutI32(blob.data() + b[0] + 14, 0);
       },
       {},
       0},
      {"a first block of another record",
       [](std::vector<std::uint8_t>& blob, const std::int32_t* b, std::int32_t) {
         PutI32(blob.data() + b[0] + 10, 3);
       },
       {"Invalid BLOB offset into BLOB file for " + n},
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    MakeTable(12, {});
    TRows expected = Rows();
    expected[12].note.resize(c.kept);
    std::vector<std::uint8_t> blob = ReadBytes("t.blb");
    std::int32_t b[4];
    b[0] = NoteOffset(12);
    for (int k = 1; k < 4; ++k) b[k] = GetI32(blob.data() + b[k - 1] + 4);
    c.damage(blob, b, static_cast<std::int32_t>(blob.size()));
    WriteBytes("t.blb", blob);
    const std::vector<std::string> log = Repair();
    EXPECT_EQ(log, c.log);
    ExpectSoundWith(expected);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
}

// A deleted slot that still names a chain frees it; a loop in that chain is
// logged and cut, and what the cut leaves goes back to the free list too.
TEST_F(RepairTest, ABrokenChainOfADeletedSlotIsFreedUpToTheBreak) {
  MakeTable(12, {});
  TRows expected = Rows();
  expected.erase(12);
  std::vector<std::uint8_t> blob = ReadBytes("t.blb");
  const std::int32_t first = NoteOffset(12);
  const std::int32_t second = GetI32(blob.data() + first + 4);
  PutI32(blob.data() + second + 4, second);
  WriteBytes("t.blb", blob);
  std::vector<std::uint8_t> dat = ReadBytes("t.dat");
  dat[SlotOffset(12)] = 1;  // deleted, its memo reference left behind
  WriteBytes("t.dat", dat);
  const std::vector<std::string> log = Repair();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Recursive intra-block pointer in BLOB file for physical record # 12, error fixed"}));
  ExpectSoundWith(expected);
}

// Two records naming the same chain: the first keeps it, the second is
// left without a memo; the chain is never owned twice.
TEST_F(RepairTest, AChainNamedByTwoRecordsStaysWithTheFirst) {
  MakeTable(12, {});
  TRows expected = Rows();
  // Subject 8's memo field names subject 6's first block.
  const std::int32_t shared = NoteOffset(6);
  Patch("t.dat", SlotOffset(SlotOf(8)) + FieldOffset(faqNote) + 1, shared);
  expected[8].note.clear();
  const std::vector<std::string> log = Repair();
  EXPECT_TRUE(Has(log, "Invalid BLOB offset into BLOB file for physical record # 8, error fixed")) << All(log);
  ExpectSoundWith(expected);  // subject 8's own blocks went to the free list
}

TEST_F(RepairTest, AMissingBlobFileLeavesTheRecordsWithoutMemos) {
  MakeTable();
  TRows expected = Rows();
  for (auto& [id, row] : expected) row.note.clear();
  std::filesystem::remove(Path("t.blb"));
  EXPECT_EQ(Repair(true).size(), expected.size());
  EXPECT_FALSE(Exists("t.blb"));
  const std::vector<std::string> log = Repair();
  EXPECT_EQ(log.size(), expected.size()) << All(log);  // one invalid offset per memo
  ExpectSoundWith(expected);
}

TEST_F(RepairTest, LostBlocksGoBackToTheFreeList) {
  MakeTable();  // subjects 5 and 9 deleted: their blocks are free
  const TRows before = Rows();
  Patch("t.blb", 9, 0);  // the free list's head forgotten
  EXPECT_FALSE(Verify().Sound());
  EXPECT_TRUE(Repair().empty());
  ExpectSoundWith(before);
  // The reclaimed blocks are used before the file grows.
  const auto size = FileSize("t.blb");
  auto t = Open();
  Append(*t, 3);
  EXPECT_EQ(FileSize("t.blb"), size);
}

TEST_F(RepairTest, MisalignedFilesAreCutToWholeSlotsAndBlocks) {
  MakeTable();
  const TRows before = Rows();
  Append("t.dat", 7, 0x55);
  Append("t.blb", kBlock / 2, 0x55);
  EXPECT_EQ(ErrorOf([&] { Open(); }), VE_HEADERCORRUPT);
  const std::vector<std::string> log = Repair();
  EXPECT_EQ(log, (std::vector<std::string>{"Physical records not aligned on even record size boundaries, error fixed",
                                           "BLOB blocks not aligned on even block size boundaries, error fixed"}));
  ExpectSoundWith(before);
}

TEST_F(RepairTest, HeaderFieldsAgainstTheDefinitions) {
  MakeTable();
  const TRows before = Rows();
  Patch16("t.dat", dh::PhysicalRecordSize, 200);
  Patch16("t.dat", dh::BlobFieldCount, 0);
  Patch16("t.dat", dh::CalculatedLength, 3);
  // Field 4 (FAQName) stored with a wrong offset and number.
  const std::int64_t def4 = DataHeaderSize + 3 * 768;
  std::vector<std::uint8_t> dat = ReadBytes("t.dat");
  TFieldDefinition d = ReadFieldDefinition(dat.data() + def4);
  d.Offset = 17;
  d.FieldNumber = 9;
  WriteFieldDefinition(d, dat.data() + def4);
  WriteBytes("t.dat", dat);
  const std::vector<std::string> log = Repair();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Invalid field offset for field FAQName in data file header, error fixed",
                     "Invalid field number for field FAQName in data file header, error fixed",
                     "Invalid physical record length in data file header, error fixed",
                     "Invalid expression record length in data file header, error fixed",
                     "Invalid BLOB field count in data file header, error fixed"}));
  ExpectSoundWith(before);
}

TEST_F(RepairTest, RecordIDsZeroOrRepeatedGetFreshOnes) {
  MakeTable(12, {});
  TRows before = Rows();
  const std::uint16_t id = RecordIDOffset;
  Patch("t.dat", SlotOffset(3) + id, 0);   // subject 3
  Patch("t.dat", SlotOffset(7) + id, 2);   // subject 7 repeats subject 2's ID
  Patch("t.dat", dh::LastRecordID, 9);     // and the counter is behind
  const std::vector<std::string> log = Repair();
  EXPECT_EQ(log, (std::vector<std::string>{"Logical record ID for physical record # 3 is invalid, error fixed",
                                           "Logical record ID for physical record # 7 is invalid, error fixed",
                                           "Invalid next available record ID (auto-increment), error fixed"}));
  // Fresh IDs above every ID seen, in slot order; nothing else changes.
  TRows expected = before;
  expected[13] = before[3];
  expected[14] = before[7];
  expected.erase(3);
  expected.erase(7);
  ExpectSoundWith(expected);
  auto t = Open();
  EXPECT_EQ(t->Header().LastRecordID, 14);
}

TEST_F(RepairTest, EmptySlotsBecomeFreeSlots) {
  MakeTable(12, {});
  const TRows before = Rows();
  // Two slots' room at the end of the file that nothing wrote (zeros), and
  // a header that counts them.
  auto t = Open();
  const std::uint16_t size = t->GetPhysicalRecordSize();
  t.reset();
  Append("t.dat", 2u * size, 0);
  Patch("t.dat", dh::NextPhysicalRecord, 15);
  const std::vector<std::string> log = Repair();
  EXPECT_EQ(log, (std::vector<std::string>{"Empty physical record # 13, error fixed",
                                           "Empty physical record # 14, error fixed"}));
  ExpectSoundWith(before);
}

// A unique key held by two records that are not told apart by their record
// IDs: the first in physical order stays, the other leaves the table.
TEST_F(RepairTest, ADuplicateUniqueKeyKeepsTheFirstRecord) {
  TTableShape shape = SimpleShape();
  Create("u", shape);
  {
    auto t = Table("u");
    t->Open();
    std::vector<std::uint8_t> b(t->GetLogicalRecordSize());
    for (int i = 1; i <= 10; ++i) {
      t->InitRecord(b.data());
      std::uint8_t v[4];
      PutI32(v, i * 10);
      t->PutField(false, 1, b.data(), v);
      t->PutField(false, 2, b.data(), ("n" + std::to_string(i)).c_str());
      t->AppendRecord(b.data());
    }
    // Delete slot 2's record so that a deleted slot follows slot 9 in the walk.
    t->SetToBegin();
    t->GetNextRecord(b.data());
    t->GetNextRecord(b.data());
    t->DeleteRecord(true);
  }
  // Slot 9's ID field (1) takes slot 4's value.
  auto t = Table("u");
  t->Open();
  TFieldDefinition d;
  t->GetFieldDefinition(false, 1, d);
  const std::int64_t slots = DataHeaderSize + 768LL * t->GetPhysicalFieldCount();
  const std::uint16_t size = t->GetPhysicalRecordSize();
  t->Close();
  Patch("u.dat", slots + 8LL * size + d.Offset + 1, 40);
  std::vector<std::string> log;
  t->SetRepairLogCallback([&](const std::string& line) { log.push_back(line); });
  t->RepairDataFile(false);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Error rebuilding index keys for physical record # 9, error fixed but physical record deleted"}));
  t->Open();
  EXPECT_TRUE(t->VerifyDataFile().Sound());
  EXPECT_EQ(t->IndexFile().GetHeaderRecordCount(), 8);
  EXPECT_EQ(t->Header().NextFreeRecord, 9);
}

// The key definitions in the index header checked against the fields.
TEST_F(RepairTest, IndexDefinitionsAreMended) {
  MakeTable();
  const TRows before = Rows();
  // Slot 1 (FAQName index) at 14 + 120: its first field number 4 becomes
  // 9 then 4 (a field that names nothing in front), its stored size 22.
  const std::int64_t slot1 = 14 + Dbindx::KeyDefinitionSize;
  std::vector<std::uint8_t> idx = ReadBytes("t.idx");
  PutU16(idx.data() + slot1 + 54, 9);
  PutU16(idx.data() + slot1 + 56, 4);
  PutU16(idx.data() + slot1 + 31, 22);
  idx[slot1 + 37] = 2;
  WriteBytes("t.idx", idx);
  const std::vector<std::string> log = Repair();
  EXPECT_EQ(log, (std::vector<std::string>{"Invalid field number 9 in secondary index FAQName, field removed",
                                           "Invalid key size of 22 for secondary index FAQName, error fixed"}));
  ExpectSoundWith(before);
}

// The cases of the key definitions one by one, on a table with an integer
// primary key and two non-unique indexes over Name (string of 20: 21 bytes
// stored, so each key is 1 + 21 + 4 bytes).  Slot k of the header lies at
// 14 + 120 k: its name at +0, KeySize at +31, KeyFields at +54.
TEST_F(RepairTest, KeyDefinitionFindings) {
  struct TCase {
    const char* what;
    std::vector<std::pair<int, std::string>> names;  // slot, new name
    std::vector<std::pair<int, std::uint16_t>> sizes;
    std::vector<std::pair<int, std::uint16_t>> firstFields;
    std::vector<std::string> log;
    std::vector<std::string> namesAfter;  // of slots 1 and 2
    std::vector<std::uint16_t> sizesAfter;
  };
  const TCase cases[] = {
      {"a name starting with a digit", {{1, "1st"}}, {}, {},
       {"Invalid index name for secondary index 1st, error fixed - added underscore"},
       {"_1st", "Other"}, {26, 26}},
      {"names differing in case only", {{1, "Names"}, {2, "NAMES"}}, {}, {},
       {"Duplicate index name for secondary index Names, error fixed - added underscore"},
       {"_Names", "NAMES"}, {26, 26}},
      {"a stored key size of 22", {}, {{1, 22}}, {}, {"Invalid key size of 22 for secondary index ByName, error fixed"},
       {"ByName", "Other"}, {26, 26}},
      {"the only field gone", {}, {}, {{2, 7}},
       {"Invalid field number 7 in secondary index Other, field removed",
        "Invalid key size of 0 for secondary index Other, error not fixed",
        "Invalid key size of 26 for secondary index Other, error fixed"},
       {"ByName", "Other"}, {26, 4}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TTableShape shape = SimpleShape();
    shape.keys.push_back(Key("ByName", {2}));
    shape.keys.push_back(Key("Other", {2}));
    Create("k", shape);
    std::vector<std::uint8_t> idx = ReadBytes("k.idx");
    auto slot = [&](int k) { return idx.data() + 14 + Dbindx::KeyDefinitionSize * k; };
    for (const auto& [k, name] : c.names) {
      slot(k)[0] = static_cast<std::uint8_t>(name.size());
      std::memcpy(slot(k) + 1, name.data(), name.size());
    }
    for (const auto& [k, size] : c.sizes) PutU16(slot(k) + 31, size);
    for (const auto& [k, field] : c.firstFields) PutU16(slot(k) + 54, field);
    WriteBytes("k.idx", idx);
    std::vector<std::string> log;
    auto t = Table("k");
    t->SetRepairLogCallback([&](const std::string& line) { log.push_back(line); });
    t->RepairDataFile(false);
    EXPECT_EQ(log, c.log);
    t->Open();
    for (std::uint8_t k = 1; k <= 2; ++k) {
      TKeyDefinition d;
      t->GetKeyDefinition(k, d);
      EXPECT_EQ(d.KeyName, c.namesAfter[k - 1u]);
      EXPECT_EQ(d.KeySize, c.sizesAfter[k - 1u]);
    }
    TKeyDefinition internal;
    t->GetKeyDefinition(Dbindx::InternalKeyIndex, internal);
    EXPECT_EQ(internal.KeyName, "Sys Deleted");
    EXPECT_EQ(internal.KeySize, 5);
    t.reset();
    for (const char* ext : {".dat", ".idx"}) std::filesystem::remove(Path(std::string("k") + ext));
  }
}

// verifyOnly: the same findings in their "not fixed" wording, and not one
// byte of the three files changed.
TEST_F(RepairTest, VerifyOnlyReportsAndChangesNothing) {
  MakeTable();
  Patch("t.dat", SlotOffset(3) + RecordIDOffset, 0);
  Append("t.dat", 7, 0x55);
  Patch("t.blb", 9, 0);
  const std::vector<std::uint8_t> dat = ReadBytes("t.dat"), idx = ReadBytes("t.idx"), blb = ReadBytes("t.blb");
  const std::vector<std::string> log = Repair(true);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Physical records not aligned on even record size boundaries, error not fixed",
                     "Logical record ID for physical record # 3 is invalid, error not fixed"}));
  EXPECT_EQ(ReadBytes("t.dat"), dat);
  EXPECT_EQ(ReadBytes("t.idx"), idx);
  EXPECT_EQ(ReadBytes("t.blb"), blb);
  // The scratch copies are gone.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) files += e.path().extension() != ".jnl";
  EXPECT_EQ(files, 3u);
  // Mending finds the same, fixed.
  const std::vector<std::string> mended = Repair();
  EXPECT_EQ(mended.size(), log.size());
  EXPECT_TRUE(Verify().Sound());
}

}  // namespace
}  // namespace dftest
