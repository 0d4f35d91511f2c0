// The engine read lock never outlives the call that took it where another
// user's writer would wait for it: two TDataFile objects in one process
// compete for the byte-range locks like two programs.
//
// A reader holds one byte inside the index and BLOB files' write regions;
// a writer holds the data file's write byte and then needs those regions
// free.  A read slot left behind by a finished call, or kept while its
// owner itself waits for the write byte, stalls every writer until its
// lock retries run out (10249 after about 25 s).
#include <cstring>

#include "engine/base/endian.h"
#include "engine/blob/blobbuffer.h"
#include "tests/datafile/datafile_fixture.h"

namespace dftest {
namespace {

enum : std::uint16_t { fID = 1, fNote = 2 };

class LockReleaseTest : public DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    TTableShape shape;
    shape.fields = {Field("ID", dtInteger), Field("Note", dtBlob)};
    shape.fields[1].SubType = stMemo;
    shape.keys = {Key("", {fID}, true)};
    Create("t", shape);
    a_ = Table("t", false);
    b_ = Table("t", false);
    a_->Open();
    b_->Open();
    // Short engine lock retries: a lock that stays held fails at once.
    a_->SetEngineLockRetry(1, 1);
    b_->SetEngineLockRetry(1, 1);
  }

  void Append(TDataFile& t, std::int32_t id, std::size_t noteSize) {
    std::vector<std::uint8_t> buffer(t.GetLogicalRecordSize());
    t.InitRecord(buffer.data());
    std::uint8_t v[4];
    PutI32(v, id);
    t.PutField(false, fID, buffer.data(), v);
    const std::string note(noteSize, 'n');
    ASSERT_EQ(t.OpenBlob(false, fNote, buffer.data(), Dbblob::bmWrite), VE_NONE);
    ASSERT_EQ(t.PutBlob(false, fNote, buffer.data(), 0, note.data(), static_cast<std::int32_t>(note.size())), VE_NONE);
    t.AppendRecord(buffer.data());
    t.FreeBlobs();
  }

  std::unique_ptr<TDataFile> a_, b_;
};

// Reading a memo whose blocks come from disk (another user wrote them)
// leaves no read slot behind, and the other user's next update goes ahead.
TEST_F(LockReleaseTest, OpeningABlobFromDiskReleasesTheReadLockItTook) {
  Append(*b_, 1, 1500);
  std::vector<std::uint8_t> buffer(a_->GetLogicalRecordSize());
  a_->Refresh();  // A drops its stale caches: the blocks come from disk
  a_->SetToBegin();
  ASSERT_EQ(a_->GetNextRecord(buffer.data()), VE_NONE);
  ASSERT_EQ(a_->OpenBlob(false, fNote, buffer.data(), Dbblob::bmRead), VE_NONE);
  EXPECT_FALSE(a_->GetReadLocked());
  std::int32_t size = 0;
  EXPECT_EQ(a_->GetBlobSize(false, fNote, buffer.data(), size), VE_NONE);
  EXPECT_EQ(size, 1500);
  EXPECT_EQ(a_->FreeBlob(false, fNote, buffer.data()), VE_NONE);
  ASSERT_FALSE(a_->GetReadLocked());
  EXPECT_EQ(ErrorOf([&] { Append(*b_, 2, 100); }), 0);
  EXPECT_EQ(b_->GetRecordCount(), 2);
}

// A read lock the caller already held stays held: the open did not take it.
TEST_F(LockReleaseTest, OpeningABlobKeepsAReadLockTheCallerHeld) {
  Append(*b_, 1, 700);
  std::vector<std::uint8_t> buffer(a_->GetLogicalRecordSize());
  a_->Refresh();  // A drops its stale caches: the blocks come from disk
  a_->SetToBegin();
  ASSERT_EQ(a_->GetNextRecord(buffer.data()), VE_NONE);
  a_->ReadLockDataFile();
  ASSERT_TRUE(a_->GetReadLocked());
  ASSERT_EQ(a_->OpenBlob(false, fNote, buffer.data(), Dbblob::bmRead), VE_NONE);
  EXPECT_TRUE(a_->GetReadLocked());
  EXPECT_EQ(a_->FreeBlob(false, fNote, buffer.data()), VE_NONE);
  a_->ReadUnlockDataFile();
}

// A holds a record's edit lock (which keeps its read slot for the edit)
// and makes the first change of a transaction while B holds the write
// byte.  A's wait for the byte must not keep its read slot: B, holding the
// byte, needs the index and BLOB write regions to finish.
TEST_F(LockReleaseTest, WaitingForTheTransactionLockGivesUpTheReadSlot) {
  Append(*a_, 1, 300);
  std::vector<std::uint8_t> buffer(a_->GetLogicalRecordSize());
  a_->SetToBegin();
  ASSERT_EQ(a_->GetNextRecord(buffer.data()), VE_NONE);
  a_->UserWriteLockRecord(0);
  ASSERT_TRUE(a_->GetReadLocked());

  ASSERT_TRUE(b_->WriteLock());
  a_->StartTransaction();
  EXPECT_EQ(ErrorOf([&] { a_->ModifyRecord(buffer.data(), false, false); }), VE_LOCKFAILURE);
  ASSERT_FALSE(a_->GetReadLocked());
  EXPECT_EQ(ErrorOf([&] { b_->WriteLockDataFile(); }), 0);
  b_->WriteUnlockDataFile();

  // With the byte free again A's change and commit go through.
  EXPECT_EQ(ErrorOf([&] { a_->ModifyRecord(buffer.data(), false, false); }), 0);
  EXPECT_EQ(ErrorOf([&] { a_->CommitTransaction(); }), 0);
  a_->UserWriteUnlockAllRecords();
}

}  // namespace
}  // namespace dftest
