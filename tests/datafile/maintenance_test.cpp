// Whole-table operations (empty, copy, rename, delete) and the memory image
// of an in-memory table.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "engine/base/cleanup.h"
#include "engine/base/endian.h"
#include "engine/blob/blobfile.h"
#include "engine/index/indexfile.h"
#include "tests/datafile/datafile_fixture.h"

namespace dftest {
namespace {

// Field numbers in the order Shape adds the fields: the two from SimpleShape first, then the memo
// as the third.
enum : std::uint16_t { fID = 1, fName = 2, fMemo = 3 };

using TRow = std::tuple<std::int32_t, std::string, std::string>;  // ID, Name, Memo

// Fixture for whole-table tests. It creates tables on disk or in memory, adds records with an
// optional memo, and reads whole tables back as (ID, Name, Memo) tuples, so each test checks a
// table's full contents with a single comparison.
class MaintenanceTest : public DataFileTest {
 protected:
  // ID integer (primary index), Name string 20 and, unless told otherwise,
  // a memo.
  TTableShape Shape(bool memo = true) {
    TTableShape shape = SimpleShape();
    // The memo goes last, so it becomes field 3 and matches fMemo.
    if (memo) shape.fields.push_back(Field("Memo", dtBlob));
    return shape;
  }

  void CreateTable(const std::string& name, bool memo = true) {
    TTableShape shape = Shape(memo);
    Create(name, shape);
  }

  // Sets the in-memory flag before CreateDataFile, so the table's files are made in memory. The
  // handle is returned unopened, and callers open it. The field count is narrowed to 16 bits for
  // the call.
  std::unique_ptr<TDataFile> CreateInMemory(const std::string& name, bool memo = true) {
    TTableShape shape = Shape(memo);
    Number(shape.fields);
    auto t = Table(name);
    t->SetInMemory(true);
    t->CreateDataFile(0, 0, 0, 0, false, "", "", 512, static_cast<std::uint16_t>(shape.fields.size()),
                      shape.fields.data(), 0, shape.keys.data(), false);
    return t;
  }

  // Builds one record in a zeroed buffer of the logical record size, sets ID and Name, and
  // optionally writes the memo. It then appends the record and releases the blob buffers with
  // FreeBlobs. If an ASSERT fails, it leaves Add early and nothing is appended.
  void Add(TDataFile& t, std::int32_t id, const std::string& name, const std::string& memo = "") {
    std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
    t.InitRecord(b.data());
    std::uint8_t v[4];
    PutI32(v, id);
    t.PutField(false, fID, b.data(), v);
    // The zeroed 21-byte buffer keeps the name terminated. A name longer than 20 characters is cut
    // to its first 20.
    char text[21] = {};
    std::memcpy(text, name.data(), std::min<std::size_t>(name.size(), 20));
    t.PutField(false, fName, b.data(), text);
    // An empty memo leaves the memo field as InitRecord set it, so Rows later reads it back as "".
    if (!memo.empty()) {
      // Writing opens the blob with mode 2, while Rows reads with mode 1. PutBlob then stores the
      // whole memo from offset 0.
      ASSERT_EQ(t.OpenBlob(false, fMemo, b.data(), 2), VE_NONE);
      ASSERT_EQ(t.PutBlob(false, fMemo, b.data(), 0, memo.data(), static_cast<std::int32_t>(memo.size())), VE_NONE);
    }
    t.AppendRecord(b.data());
    t.FreeBlobs();
  }

  // Every record in primary-key order (the memo only when the table has one).
  std::vector<TRow> Rows(TDataFile& t) {
    // Walks index 0 from the beginning until GetNextRecord returns anything other than VE_NONE,
    // which is normally the end of the table. This also leaves index 0 selected on the handle.
    std::vector<TRow> rows;
    std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
    t.SetKeyIndex(0);
    t.SetToBegin();
    while (t.GetNextRecord(b.data()) == VE_NONE) {
      bool isNull = false;
      std::uint8_t v[4] = {};
      t.GetField(false, fID, b.data(), v, isNull);
      char text[21] = {};
      t.GetField(false, fName, b.data(), text, isNull);
      std::string memo;
      // Only tables with a BLOB field are read for a memo. For the others the tuple's memo stays
      // "", so memo-less tables still compare against TRow values.
      if (t.GetBlobFieldCount() > 0) {
        // The read lock lasts for one record's blob reads and is released at the end of each loop
        // pass.
        TDataReadLock lock(t);
        EXPECT_EQ(t.OpenBlob(false, fMemo, b.data(), 1), VE_NONE);
        std::int32_t size = 0, got = 0;
        EXPECT_EQ(t.GetBlobSize(false, fMemo, b.data(), size), VE_NONE);
        memo.resize(static_cast<std::size_t>(size));
        // A size of 0 skips GetBlob and leaves memo empty. For example, the "two" record added
        // without a memo yields "".
        if (size > 0) {
          EXPECT_EQ(t.GetBlob(false, fMemo, b.data(), 0, memo.data(), size, got), VE_NONE);
        }
        EXPECT_EQ(t.FreeBlob(false, fMemo, b.data()), VE_NONE);
      }
      // text is zero-filled, so the string stops at the first NUL of the stored name.
      rows.emplace_back(GetI32(v), text, memo);
    }
    return rows;
  }

  std::vector<TRow> RowsOf(const std::string& name, bool inMemory = false) {
    // A fresh handle opened just for reading. inMemory must match the kind of table the name
    // refers to, or the table is not found where expected.
    auto t = Table(name);
    t->SetInMemory(inMemory);
    t->Open();
    return Rows(*t);
  }

  // A table of three records with memos, left closed.
  std::vector<TRow> Filled(const std::string& name) {
    // The 700-byte memo of record 1 and the short memo of record 3 give a large and a small blob,
    // and record 2 has none. The returned rows are the reference that later tests compare against.
    CreateTable(name);
    auto t = Table(name);
    t->Open();
    Add(*t, 1, "one", std::string(700, 'a'));
    Add(*t, 2, "two");
    Add(*t, 3, "three", "short memo");
    return Rows(*t);
  }
};

// ---- emptying -------------------------------------------------------------------

TEST_F(MaintenanceTest, EmptyRemovesEveryRecordAndTheFilesAgreeAtOnce) {
  Filled("t");
  auto t = Table("t");
  // The handle is not open yet, so this call has no effect. The count of 3 after Open proves it.
  t->EmptyDataFile();  // closed: nothing
  t->Open();
  ASSERT_EQ(t->GetRecordCount(), 3);
  // Emptying resets the slot counter to 1 and the last record ID to 0, so a new table and an
  // emptied one look alike.
  t->EmptyDataFile();
  EXPECT_EQ(t->GetRecordCount(), 0);
  EXPECT_EQ(t->Header().NextPhysicalRecord, 1);
  EXPECT_EQ(t->Header().LastRecordID, 0);
  EXPECT_TRUE(t->GetEOF());
  // On disk already, before the table is closed: each file ends after its
  // header (and the field definitions) and the headers say so.
  const std::uint64_t definitions = DataHeaderSize + 3 * FieldDefinitionSize;
  // Three fields (ID, Name, Memo), so the data file keeps its header plus three field definitions
  // and nothing more.
  EXPECT_EQ(FileSize("t.dat"), definitions);
  EXPECT_EQ(GetI32(ReadBytes("t.dat").data() + dh::NextPhysicalRecord), 1);
  EXPECT_EQ(FileSize("t.idx"), static_cast<std::uint64_t>(Dbindx::IndexHeaderSize));
  EXPECT_EQ(FileSize("t.blb"), static_cast<std::uint64_t>(Dbblob::BlobHeaderSize));
  // The emptied table takes records again and opens again.
  Add(*t, 7, "seven", "again");
  t->Close();
  EXPECT_EQ(RowsOf("t"), (std::vector<TRow>{{7, "seven", "again"}}));
  auto v = Table("t");
  v->Open();
  EXPECT_TRUE(v->VerifyDataFile().Sound());
}

TEST_F(MaintenanceTest, EmptyRefusals) {
  Filled("t");
  // Each case opens its own handle on the same three-record table. The check that 3 records remain
  // afterwards shows that every refusal removed nothing.
  struct TCase {
    const char* name;
    bool exclusive, readOnly, inTransaction;
    TErrorCode error;
  } cases[] = {
      {"shared", false, false, false, VE_NEEDEXCLACCESS},
      {"read-only", true, true, false, VE_OSEACCES},
      // A rollback could not bring the records back.
      {"in a transaction", true, false, true, VE_TABLEOPEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument of Table selects exclusive or shared use. The shared case is refused for
    // lack of exclusive access before anything else is checked.
    auto t = Table("t", c.exclusive);
    t->SetReadOnly(c.readOnly);
    t->Open();
    // The added record makes the transaction hold a change, and the refusal must come while it is
    // open.
    if (c.inTransaction) {
      t->StartTransaction();
      Add(*t, 4, "four");
    }
    EXPECT_EQ(ErrorOf([&] { t->EmptyDataFile(); }), c.error);
    // Rolling back drops record 4, so the count of 3 holds for the transaction case too.
    if (c.inTransaction) t->RollbackTransaction();
    EXPECT_EQ(t->GetRecordCount(), 3);
  }
}

// ---- copying --------------------------------------------------------------------

TEST_F(MaintenanceTest, CopyHoldsEveryCachedChangeAndReplacesTheDestination) {
  const auto rows = Filled("t");
  // The destination already exists with a different, memo-less structure. The copy must replace
  // its data and index files and bring a BLOB file of its own.
  CreateTable("copy", false);  // an older table of that name, without BLOB file
  auto t = Table("t");
  t->Open();
  // Exclusive use keeps changes in the caches until a flush.
  Add(*t, 4, "four", "cached");
  // Record 4 may still be only in the caches here. The copy must include it, and the source keeps
  // its 4 records.
  t->CopyDataFile(Path("copy.dat"));
  EXPECT_EQ(t->GetRecordCount(), 4);
  t->Close();
  auto expected = rows;
  expected.emplace_back(4, "four", "cached");
  // The memo column comes back in the copy's rows, which shows that the BLOB file was copied and
  // the old memo-less definition is gone.
  EXPECT_EQ(RowsOf("copy"), expected);
  auto c = Table("copy");
  c->Open();
  EXPECT_TRUE(c->VerifyDataFile().Sound());
}

TEST_F(MaintenanceTest, CopyOfAClosedTableDoesNothing) {
  Filled("t");
  // The handle is never opened, so no copy files appear.
  Table("t")->CopyDataFile(Path("copy"));
  EXPECT_FALSE(Exists("copy.dat"));
}

TEST_F(MaintenanceTest, CopyInsideATransactionIsRefusedAndCopiesNothing) {
  // Each pass rebuilds "t" with Filled and removes the copy files at the end, so both passes start
  // from the same state.
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    Filled("t");
    auto t = Table("t", exclusive);
    t->Open();
    t->StartTransaction();
    Add(*t, 4, "four");
    // One uncommitted add is enough for the table to count as transaction-locked.
    ASSERT_TRUE(t->GetTransactionLocked());
    EXPECT_EQ(ErrorOf([&] { t->CopyDataFile(Path("copy")); }), VE_TABLEOPEN);
    EXPECT_FALSE(Exists("copy.dat"));
    EXPECT_FALSE(Exists("copy.idx"));
    // Every lock is back: the transaction ends normally and the copy then works.
    t->CommitTransaction();
    // After the commit, the same copy call succeeds and carries all 4 records, the committed one
    // included.
    t->CopyDataFile(Path("copy"));
    EXPECT_EQ(Rows(*t).size(), 4u);
    t->Close();
    EXPECT_EQ(RowsOf("copy").size(), 4u);
    // Removing the three copy files lets the next pass check again that a refused copy creates
    // none.
    std::filesystem::remove(Path("copy.dat"));
    std::filesystem::remove(Path("copy.idx"));
    std::filesystem::remove(Path("copy.blb"));
  }
}

TEST_F(MaintenanceTest, CopyOntoItselfIsRefusedAndTheTableStaysWhole) {
  const auto rows = Filled("t");
  for (bool exclusive : {true, false}) {
    // Path("t") names the table's own files. Any non-zero error is accepted, but the read lock
    // must be released and the records must be untouched, for both exclusive and shared use.
    auto t = Table("t", exclusive);
    t->Open();
    EXPECT_NE(ErrorOf([&] { t->CopyDataFile(Path("t")); }), 0);
    EXPECT_FALSE(t->GetReadLocked());
    EXPECT_EQ(Rows(*t), rows);
  }
  EXPECT_EQ(RowsOf("t"), rows);
}

TEST_F(MaintenanceTest, CopyOfASharedTableReleasesItsReadLock) {
  const auto rows = Filled("t");
  auto t = Table("t", false);
  t->Open();
  // A shared table holds a read lock during the copy. Afterwards it must not be read-locked.
  t->CopyDataFile(Path("copy"));
  EXPECT_FALSE(t->GetReadLocked());
  // Another user can write at once.
  auto other = Table("t", false);
  other->Open();
  // The second shared handle writes record 9 after the copy was taken. The copy therefore still
  // holds only the three original rows.
  other->SetEngineLockRetry(0, 1);
  Add(*other, 9, "nine");
  other->Close();
  t->Close();
  EXPECT_EQ(RowsOf("copy"), rows);
}

// ---- renaming and deleting ------------------------------------------------------

TEST_F(MaintenanceTest, RenameMovesTheFilesThatExist) {
  for (bool memo : {false, true}) {
    // With memo false the table has no BLOB file. The rename must succeed anyway, and b.blb must
    // exist exactly when a memo exists.
    SCOPED_TRACE(memo ? "with BLOB file" : "without BLOB file");
    CreateTable("a", memo);
    auto t = Table("a");
    // The handle is not open, and after the rename it refers to the new .dat name.
    t->RenameDataFile(Path("b"));
    EXPECT_EQ(t->FileName(), Path("b.dat"));
    EXPECT_FALSE(Exists("a.dat") || Exists("a.idx") || Exists("a.blb"));
    EXPECT_TRUE(Exists("b.dat") && Exists("b.idx"));
    EXPECT_EQ(Exists("b.blb"), memo);
    t->Open();
    EXPECT_EQ(t->GetRecordCount(), 0);
    t->Close();
    // Deleting at the end of each pass frees the names a and b for the next pass.
    t->DeleteDataFile();
    EXPECT_FALSE(Exists("b.dat") || Exists("b.idx") || Exists("b.blb"));
  }
}

// The journal goes with its table: renamed along (replacing an orphan of
// the new name) and deleted with it.
TEST_F(MaintenanceTest, RenameAndDeleteTakeTheJournalAlong) {
  const auto rows = Filled("a");
  // Filled leaves a journal next to the table.
  ASSERT_TRUE(Exists("a.jnl"));
  // The orphan holds the 9 characters "an orphan". After the rename, b.jnl no longer has 9 bytes,
  // so it was replaced by a.jnl.
  std::ofstream(Path("b.jnl")) << "an orphan";
  auto t = Table("a");
  t->RenameDataFile(Path("b"));
  EXPECT_FALSE(Exists("a.jnl"));
  ASSERT_TRUE(Exists("b.jnl"));
  EXPECT_NE(std::filesystem::file_size(Path("b.jnl")), 9u);
  t->Open();
  EXPECT_EQ(Rows(*t), rows);
  t->Close();
  t->DeleteDataFile();
  EXPECT_FALSE(Exists("b.dat") || Exists("b.idx") || Exists("b.jnl"));
}

TEST_F(MaintenanceTest, ARefusedRenameLeavesTheTableUnderItsOldName) {
  const auto rows = Filled("a");
  struct TCase {
    const char* name;
    const char* inTheWay;  // a file of the target's name
    TErrorCode error;
  } cases[] = {
      {"target data file exists", "b.dat", VE_OSUNKNOWN},
      // The data file was moved already: it comes back.
      {"target index file exists", "b.idx", VE_OSUNKNOWN},
      {"target BLOB file exists", "b.blb", VE_OSUNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled runs once for all cases, so the rows are compared against the same three records each
    // time.
    WriteBytes(c.inTheWay, {1, 2, 3});
    auto t = Table("a");
    EXPECT_EQ(ErrorOf([&] { t->RenameDataFile(Path("b")); }), c.error);
    EXPECT_TRUE(Exists("a.dat") && Exists("a.idx") && Exists("a.blb"));
    EXPECT_EQ(ReadBytes(c.inTheWay), (std::vector<std::uint8_t>{1, 2, 3}));
    std::filesystem::remove(Path(c.inTheWay));
    EXPECT_FALSE(Exists("b.dat") || Exists("b.idx") || Exists("b.blb"));
    EXPECT_EQ(RowsOf("a"), rows);
  }
}

TEST_F(MaintenanceTest, RenameAndDeleteRefuseATableInUse) {
  const auto rows = Filled("a");
  auto t = Table("a");
  // The handle's own open table blocks rename and delete with VE_TABLEOPEN.
  t->Open();
  EXPECT_EQ(ErrorOf([&] { t->RenameDataFile(Path("b")); }), VE_TABLEOPEN);
  EXPECT_EQ(ErrorOf([&] { t->DeleteDataFile(); }), VE_TABLEOPEN);
  t->Close();
  // Open by another program.
  auto other = Table("a", false);
  // Now the table is closed on t but open on another handle. The refusals become operating-system
  // errors, and the other handle still reads every row.
  other->Open();
  EXPECT_EQ(ErrorOf([&] { t->RenameDataFile(Path("b")); }), VE_OSUNKNOWN);
  EXPECT_EQ(ErrorOf([&] { t->DeleteDataFile(); }), VE_FILEDELETEFAIL);
  EXPECT_EQ(Rows(*other), rows);
  other->Close();
  EXPECT_TRUE(Exists("a.dat") && Exists("a.idx") && Exists("a.blb"));
}

TEST_F(MaintenanceTest, DeleteWantsTheDataAndIndexFilesAndSkipsAMissingBlobFile) {
  Filled("a");
  // Without a BLOB file the delete still succeeds and removes the data and index files.
  std::filesystem::remove(Path("a.blb"));
  Table("a")->DeleteDataFile();
  EXPECT_FALSE(Exists("a.dat") || Exists("a.idx"));

  Filled("b");
  std::filesystem::remove(Path("b.idx"));
  // Without an index file the delete fails. The data file is already gone by then, and the BLOB
  // file stays.
  EXPECT_EQ(ErrorOf([&] { Table("b")->DeleteDataFile(); }), VE_FILEDELETEFAIL);
  EXPECT_FALSE(Exists("b.dat"));  // the data file went first
  EXPECT_TRUE(Exists("b.blb"));

  // A table with no files at all is refused with the same error.
  EXPECT_EQ(ErrorOf([&] { Table("none")->DeleteDataFile(); }), VE_FILEDELETEFAIL);
}

TEST_F(MaintenanceTest, InMemoryTablesAreCopiedRenamedAndDeletedInMemory) {
  auto t = CreateInMemory("m");
  t->Open();
  Add(*t, 1, "one", "memo");
  // In-memory copy, rename and delete work like the disk versions but touch no disk files, as the
  // last check shows.
  t->CopyDataFile(Path("m2"));
  t->Close();
  auto c = Table("m2");
  // c is never opened. The rename works on the closed in-memory table once the in-memory flag is
  // set on the handle.
  c->SetInMemory(true);
  c->RenameDataFile(Path("m3"));
  EXPECT_EQ(RowsOf("m3", true), (std::vector<TRow>{{1, "one", "memo"}}));
  c->DeleteDataFile();
  t->DeleteDataFile();
  // After deletion, opening either name fails.
  EXPECT_NE(ErrorOf([&] { c->Open(); }), 0);
  EXPECT_NE(ErrorOf([&] { t->Open(); }), 0);
  EXPECT_FALSE(Exists("m.dat") || Exists("m2.dat") || Exists("m3.dat"));
}

// ---- memory image ---------------------------------------------------------------

class MemoryImageTest : public MaintenanceTest {
 protected:
  // Deletes the in-memory tables the tests may have made under these three names. Errors are
  // ignored, since not every test makes all of them.
  void TearDown() override {
    for (const char* name : {"m", "n", "other"}) {
      auto t = Table(name);
      t->SetInMemory(true);
      Quietly([&] { t->DeleteDataFile(); });
    }
    MaintenanceTest::TearDown();
  }

  // Taken straight after changes: the image holds them although exclusive
  // use keeps them in the caches.
  std::vector<std::uint8_t> Image(TDataFile& t) {
    // BeginBufferLoad builds the image, and GetBufferSize reports its length. The whole image is
    // read from offset 0 in one call. EndBufferLoad releases it, which the size of 0 confirms.
    t.BeginBufferLoad();
    std::vector<std::uint8_t> image(static_cast<std::size_t>(t.GetBufferSize()));
    EXPECT_EQ(t.LoadFromBuffer(image.data(), 0, static_cast<std::int32_t>(image.size())),
              static_cast<std::int32_t>(image.size()));
    t.EndBufferLoad();
    EXPECT_EQ(t.GetBufferSize(), 0);
    return image;
  }

  // Loads image into t in pieces, as a stream does.
  void Load(TDataFile& t, const std::vector<std::uint8_t>& image) {
    // A call with count 0 at offset 0 cuts any earlier buffer to nothing, so the pieces that
    // follow build the image from empty.
    t.BeginBufferSave();
    t.SaveToBuffer(nullptr, 0, 0);
    // Pieces of at most 1000 bytes. For example, a 2500-byte image is written at offsets 0, 1000
    // and 2000 with counts 1000, 1000 and 500. An empty image writes no piece at all.
    for (std::size_t at = 0; at < image.size(); at += 1000) {
      const auto n = static_cast<std::int32_t>(std::min<std::size_t>(1000, image.size() - at));
      EXPECT_EQ(t.SaveToBuffer(image.data() + at, static_cast<std::int32_t>(at), n), n);
    }
    // EndBufferSave applies the collected image to the table. The damaged-image test shows that it
    // can fail there.
    t.EndBufferSave();
  }
};

TEST_F(MemoryImageTest, LayoutHoldsEachFileBehindItsSize) {
  for (bool memo : {false, true}) {
    SCOPED_TRACE(memo ? "with BLOB field" : "without BLOB field");
    // Layout: a 4-byte size, then that file's bytes, for the data file, then the index file, then
    // the BLOB file if there is one. So the image is d + i + 8 bytes without a BLOB file and d + i
    // + b + 12 with one.
    auto t = CreateInMemory("m", memo);
    t->Open();
    Add(*t, 1, "one");
    const auto image = Image(*t);
    const std::int32_t d = t->GetSize(), i = t->IndexFile().GetSize();
    if (memo) {
      const std::int32_t b = t->BlobFile().GetSize();
      ASSERT_EQ(image.size(), static_cast<std::size_t>(d + i + b + 12));
      // The BLOB size sits after the data size, the data bytes, the index size and the index
      // bytes, that is at 4 + d + 4 + i.
      EXPECT_EQ(GetI32(image.data() + 8 + d + i), b);
    } else {
      ASSERT_EQ(image.size(), static_cast<std::size_t>(d + i + 8));
    }
    EXPECT_EQ(GetI32(image.data()), d);
    EXPECT_EQ(GetI32(image.data() + 4 + d), i);
    // The data part is the data file's bytes as stored.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(d));
    // The data part, starting at offset 4, must equal the data file read back directly through
    // Seek and Read.
    t->Seek(0, soFromBeginning);
    t->Read(data.data(), d);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + 4));
    t->Close();
    // Deleting makes room for the next pass to create "m" again.
    t->DeleteDataFile();
  }
}

TEST_F(MemoryImageTest, ImageCarriesATableIntoAnotherOfTheSameStructure) {
  auto from = CreateInMemory("m");
  from->Open();
  Add(*from, 1, "one", std::string(1500, 'x'));
  Add(*from, 2, "two", "memo two");
  const auto rows = Rows(*from);
  const auto image = Image(*from);

  // Both tables come from CreateInMemory with a memo, so they have the same structure and the
  // image fits.
  auto to = CreateInMemory("n");
  to->Open();
  Load(*to, image);
  // A buffer size of 0 after loading shows that EndBufferSave releases the buffer.
  EXPECT_EQ(to->GetBufferSize(), 0);
  EXPECT_EQ(Rows(*to), rows);
  Add(*to, 3, "three");
  EXPECT_TRUE(to->VerifyDataFile().Sound());
  to->Close();
  EXPECT_EQ(RowsOf("n", true).size(), 3u);
}

TEST_F(MemoryImageTest, AShorterImageReplacesTheWholeContent) {
  auto t = CreateInMemory("m");
  t->Open();
  Add(*t, 1, "one", "small");
  const auto rows = Rows(*t);
  const auto small = Image(*t);
  // The 59 extra records carry 900-byte memos, 53100 bytes of memo alone, which is why the later
  // image is over 50000 bytes longer.
  for (int i = 2; i <= 60; ++i) Add(*t, i, "more", std::string(900, 'y'));
  ASSERT_GT(Image(*t).size(), small.size() + 50000);  // the files are written out, longer
  Load(*t, small);
  EXPECT_EQ(Rows(*t), rows);
  // The data file is back to the size recorded in the small image's first four bytes, so the
  // longer content was cut away.
  EXPECT_EQ(t->GetSize(), GetI32(small.data()));
  // Each file is cut to its part: the table opens again.
  t->Close();
  EXPECT_EQ(RowsOf("m", true), rows);
  auto v = Table("m");
  v->SetInMemory(true);
  v->Open();
  EXPECT_TRUE(v->VerifyDataFile().Sound());
}

TEST_F(MemoryImageTest, AnEmptyImageEmptiesTheTableAndDropsRangeAndFilters) {
  auto t = CreateInMemory("m");
  t->Open();
  Add(*t, 1, "one", "memo");
  Add(*t, 2, "two");
  std::vector<std::uint8_t> low(t->GetLogicalRecordSize());
  t->InitRecord(low.data());
  std::uint8_t v[4];
  // A range starting at ID 2 with no end, on one field. The empty image must cancel it as well as
  // emptying the table.
  PutI32(v, 2);
  t->PutField(false, fID, low.data(), v);
  t->SetRange(false, low.data(), 1, nullptr, 0);
  ASSERT_TRUE(t->GetRangeInEffect());
  // An empty image writes no pieces, so EndBufferSave receives a buffer of zero length.
  Load(*t, {});
  EXPECT_FALSE(t->GetRangeInEffect());
  EXPECT_FALSE(t->GetFiltersInEffect());
  EXPECT_EQ(t->GetRecordCount(), 0);
  EXPECT_TRUE(t->GetEOF());
  Add(*t, 5, "five", "after");
  t->Close();
  EXPECT_EQ(RowsOf("m", true), (std::vector<TRow>{{5, "five", "after"}}));
}

TEST_F(MemoryImageTest, ForeignOrDamagedImagesAreRefusedAndChangeNothing) {
  auto t = CreateInMemory("m");
  t->Open();
  Add(*t, 1, "one", "memo");
  const auto rows = Rows(*t);
  const auto image = Image(*t);
  // "other" has no memo, so its image belongs to another structure.
  auto other = CreateInMemory("other", false);
  other->Open();
  Add(*other, 1, "x");
  const auto foreign = Image(*other);
  // d is the data size from the valid image. The index size of the last case is placed right after
  // the data part, at 4 + d.
  const std::int32_t d = GetI32(image.data());

  // Copies the valid image and applies one change to the copy, so each case differs from a
  // loadable image in one spot.
  auto with = [&](auto change) {
    auto copy = image;
    change(copy);
    return copy;
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> image;
  } cases[] = {
      {"another structure", foreign},
      {"cut short", std::vector<std::uint8_t>(image.begin(), image.end() - 10)},
      {"a byte too many", with([](auto& c) { c.push_back(0); })},
      {"negative data size", with([](auto& c) { PutI32(c.data(), -5); })},
      {"data size past the end", with([](auto& c) { PutI32(c.data(), 0x7FFFFFF0); })},
      {"data size too small for the header", with([](auto& c) { PutI32(c.data(), 100); })},
      {"slot count disagrees",
       with([](auto& c) { PutI32(c.data() + 4 + dh::NextPhysicalRecord, 7); })},
      {"field definition changed", with([](auto& c) { c[4 + DataHeaderSize + 5] ^= 0x20; })},
      {"index size past the end", with([&](auto& c) { PutI32(c.data() + 4 + d, 0x7FFFFFF0); })},
  };
  // Every case must fail with VE_HEADERCORRUPT, release the buffer and leave the one record and
  // its memo unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { Load(*t, c.image); }), VE_HEADERCORRUPT);
    EXPECT_EQ(t->GetBufferSize(), 0);
    EXPECT_EQ(Rows(*t), rows);
  }
  t->Close();
  EXPECT_EQ(RowsOf("m", true), rows);
}

TEST_F(MemoryImageTest, BufferEdges) {
  auto t = CreateInMemory("m");
  t->Open();
  const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
  // Writing 5 bytes at offset 200 grows the buffer to 205, and bytes 0 to 199 stay zero.
  EXPECT_EQ(t->SaveToBuffer(bytes, 200, 5), 5);
  EXPECT_EQ(t->GetBufferSize(), 205);
  std::uint8_t out[10] = {};
  // Reading 10 from offset 198 returns only 205 - 198 = 7 bytes. out[0] is byte 198, which was
  // never written, and out[2] is byte 200, which holds the first written value 1.
  EXPECT_EQ(t->LoadFromBuffer(out, 198, 10), 7);  // the rest of the image only
  EXPECT_EQ(out[0], 0);                            // bytes never written read as zero
  EXPECT_EQ(out[2], 1);
  // Count 0 cuts the buffer to the given offset. Reading at or past the new end, or at a negative
  // offset, then returns 0.
  EXPECT_EQ(t->SaveToBuffer(nullptr, 100, 0), 0);  // count 0 cuts
  EXPECT_EQ(t->GetBufferSize(), 100);
  EXPECT_EQ(t->LoadFromBuffer(out, 100, 10), 0);
  EXPECT_EQ(t->LoadFromBuffer(out, -1, 10), 0);
  EXPECT_EQ(ErrorOf([&] { t->SaveToBuffer(bytes, -1, 5); }), VE_OSEINVALIDMEMLEN);
  // 0x7FFFFFFF plus 5 bytes does not fit in a 32-bit offset, so the write is refused like the
  // negative offset.
  EXPECT_EQ(ErrorOf([&] { t->SaveToBuffer(bytes, 0x7FFFFFFF, 5); }), VE_OSEINVALIDMEMLEN);
  t->ResizeMemoryBuffer(300);
  EXPECT_EQ(t->GetBufferSize(), 300);
  // A negative size empties the buffer.
  t->ResizeMemoryBuffer(-1);
  EXPECT_EQ(t->GetBufferSize(), 0);
  // Closing the table drops the image.
  t->SaveToBuffer(bytes, 0, 5);
  // The image does not survive Close and Open.
  t->Close();
  t->Open();
  EXPECT_EQ(t->GetBufferSize(), 0);
  t->Close();

  // A disk table has no image.
  CreateTable("disk");
  auto disk = Table("disk");
  disk->Open();
  // A disk table reports no image even inside BeginBufferLoad, and a write to the buffer stores
  // nothing.
  disk->BeginBufferLoad();
  EXPECT_EQ(disk->GetBufferSize(), 0);
  EXPECT_EQ(disk->SaveToBuffer(bytes, 0, 5), 0);
  EXPECT_EQ(disk->GetBufferSize(), 0);
}

TEST_F(MemoryImageTest, AReadOnlyTableIsNeitherSavedNorLoaded) {
  auto t = CreateInMemory("m");
  t->Open();
  Add(*t, 1, "one");
  const auto image = Image(*t);
  t->Close();
  // The in-memory table keeps its record across Close. Reopened read-only, it refuses both
  // directions of the image and keeps its 1 record.
  t->SetReadOnly(true);
  t->Open();
  t->BeginBufferLoad();
  std::uint8_t out[4];
  EXPECT_EQ(ErrorOf([&] { t->LoadFromBuffer(out, 0, 4); }), VE_OSEACCES);
  t->EndBufferLoad();
  EXPECT_EQ(ErrorOf([&] { t->SaveToBuffer(image.data(), 0, 4); }), VE_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { t->EndBufferSave(); }), VE_OSEACCES);
  EXPECT_EQ(t->GetRecordCount(), 1);
}

}  // namespace
}  // namespace dftest
