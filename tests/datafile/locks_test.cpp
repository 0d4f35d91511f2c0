// Locks and change detection between users of one table: two or more
// processes (forked, synchronised through pipes), two TDataFile objects in
// one process on a disk table, and two objects on an in-memory table.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "engine/base/endian.h"
#include "engine/blob/blobfile.h"
#include "engine/index/indexfile.h"
#include "tests/datafile/datafile_fixture.h"

namespace dftest {
namespace {

// ---- operations one user performs ------------------------------------------------

enum TOp : std::int32_t {
  opQuit,
  opLockRecord,    // a: record (0 = current)
  opUnlockRecord,  // a: record
  opLockTable,
  opUnlockTable,
  opLockSemaphore,    // a: number -> 1 / 0
  opUnlockSemaphore,  // a: number -> 1 / 0
  opTableIsLocked,    // -> 1 / 0
  opRecordIsLocked,   // current record -> 1 / 0
  opSetCurrent,       // a: sequence number in ID order
  opBegin,            // before the first record
  opEditCurrent,      // reads the current record with its lock -> ID
  opAppend,           // AppendRecord with ID and Value a
  opDeleteCurrent,    // DeleteRecord of the current record
  opReadLock,         // -> changed
  opReadUnlock,
  opWriteLock,
  opWriteUnlock,
  opUserReadLock,
  opUserReadUnlock,
  opPut,      // a: record (0 = append a keyed record with ID b), b: Value; -> record number
  opGet,      // a: record -> Value
  opFirst,    // -> ID of the first record in ID order
  opNext,     // -> ID of the next record, or the negated end code
  opCurrentId,  // -> ID of the current record, 0 when none
  opRefresh,  // -> changed
  opCached,   // a: record -> its Value as the record cache holds it, -1 when not cached
  opSlots,    // -> NextPhysicalRecord - 1 as this user sees it
  opFlags,    // -> the lock flags (below) and 256 x the record locks held
  opOpen,
  opClose,
};

enum : std::int32_t { fRead = 1, fWrite = 2, fDataWrite = 4, fUserRead = 8, fUserWrite = 16 };

// The fields of the test table: ID (the primary index), Name, Value.
enum : std::uint16_t { fID = 1, fName = 2, fValue = 3 };

std::int32_t IntField(TDataFile& t, std::uint16_t field, const std::uint8_t* buffer) {
  std::uint8_t v[4] = {};
  bool isNull = false;
  t.GetField(false, field, buffer, v, isNull);
  return GetI32(v);
}

// Runs one operation; an engine error comes back as its negated number.
std::int32_t RunOp(TDataFile& t, std::int32_t op, std::int32_t a, std::int32_t b) {
  try {
    switch (op) {
      case opLockRecord:
        t.UserWriteLockRecord(a);
        t.ReadUnlockDataFile();  // the end of the caller's operation
        return 0;
      case opUnlockRecord:
        t.UserWriteUnlockRecord(a);
        return 0;
      case opLockTable:
        t.UserWriteLockDataFile();
        return 0;
      case opUnlockTable:
        t.UserWriteUnlockDataFile();
        return 0;
      case opLockSemaphore:
        return t.UserLockSemaphore(a) ? 1 : 0;
      case opUnlockSemaphore:
        return t.UserUnlockSemaphore(a) ? 1 : 0;
      case opTableIsLocked:
        return t.DataFileIsLocked() ? 1 : 0;
      case opRecordIsLocked:
        return t.RecordIsLocked() ? 1 : 0;
      case opSetCurrent:  // the a-th record in ID order
        t.SetToRecordNumber(a);
        return 0;
      case opBegin:
        t.SetToBegin();
        return 0;
      case opAppend: {
        std::vector<std::uint8_t> buffer(t.GetLogicalRecordSize());
        t.InitRecord(buffer.data());
        std::uint8_t v[4];
        PutI32(v, a);
        t.PutField(false, fID, buffer.data(), v);
        t.PutField(false, fValue, buffer.data(), v);
        t.AppendRecord(buffer.data());
        return 0;
      }
      case opDeleteCurrent:
        t.DeleteRecord(true);
        return 0;
      case opEditCurrent: {
        std::vector<std::uint8_t> buffer(t.GetLogicalRecordSize());
        const TErrorCode code = t.GetCurrentRecord(buffer.data(), true);
        return code != 0 ? -static_cast<std::int32_t>(code) : IntField(t, fID, buffer.data());
      }
      case opReadLock:
        return t.ReadLockDataFile() ? 1 : 0;
      case opReadUnlock:
        t.ReadUnlockDataFile();
        return 0;
      case opWriteLock:
        t.WriteLockDataFile();
        return 0;
      case opWriteUnlock:
        t.WriteUnlockDataFile();
        return 0;
      case opUserReadLock:
        t.UserReadLockDataFile();
        return 0;
      case opUserReadUnlock:
        t.UserReadUnlockDataFile();
        return 0;
      case opPut: {
        // The record update layer's work in small: under the write lock,
        // the record and (for a new one) its keys.
        TDataWriteLock lock(t);
        const bool append = a == 0;
        TRecord* r = nullptr;
        if (append ? !t.GetNextFreeRecord(r) : !t.GetRecord(a, false, false, 1, r)) return -1;
        const std::int32_t n = r->GetRecordNumber();
        std::uint8_t* buffer = r->GetRecordBufferPtr();
        std::uint8_t v[4];
        PutI32(v, b);
        if (append) {
          r->Initialize(true);
          t.PutField(false, fID, buffer, v);
        }
        t.PutField(false, fValue, buffer, v);
        r->MarkModified();
        if (append) {
          Dbindx::TIndexFile& idx = t.IndexFile();
          const std::uint8_t saved = idx.GetKeyIndex();
          std::uint8_t key[Dbindx::MaxKeySize];
          for (std::uint8_t k : {std::uint8_t{0}, Dbindx::InternalKeyIndex}) {
            idx.SetKeyIndex(k);
            if (k == 0)
              t.GetKeyValues(buffer, key, buffer);
            else
              t.GetDeletedKeyValues(buffer, key, buffer);
            idx.AddIndexKey(key, n);
          }
          idx.SetKeyIndex(saved);
          idx.IncHeaderRecordCount();
        }
        t.PutRecord(r);
        // As an update does in shared use: everything on disk, the data
        // header always, the index header when keys changed (an append).
        t.FlushBuffers(false, true, append);
        lock.Release();
        return n;
      }
      case opGet: {
        TDataReadLock lock(t);
        TRecord* r = nullptr;
        while (!t.GetRecord(a, false, false, 1, r)) {
        }
        const std::int32_t value = IntField(t, fValue, r->GetRecordBufferPtr());
        t.PutRecord(r);
        lock.Release();
        return value;
      }
      case opFirst:
        t.SetToBegin();
        [[fallthrough]];
      case opNext: {
        const TErrorCode code = t.GetNextRecord(nullptr);
        if (code != 0) return -static_cast<std::int32_t>(code);
        return IntField(t, fID, t.GetCurrentRecordBuffer());
      }
      case opCurrentId:
        return t.CurrentRecord() ? IntField(t, fID, t.CurrentRecord()->GetRecordBufferPtr()) : 0;
      case opRefresh: {
        TDataReadLock lock(t);
        lock.Release();
        return lock.Changed() ? 1 : 0;
      }
      case opCached: {
        TRecord* r = t.RecordCache().Find(a);
        return r ? IntField(t, fValue, r->GetRecordBufferPtr()) : -1;
      }
      case opSlots:
        return t.Header().NextPhysicalRecord - 1;
      case opFlags:
        return (t.GetReadLocked() ? fRead : 0) | (t.GetWriteLocked() ? fWrite : 0) |
               (t.GetDataWriteLocked() ? fDataWrite : 0) | (t.GetUserReadLocked() ? fUserRead : 0) |
               (t.GetUserWriteLocked() ? fUserWrite : 0) |
               static_cast<std::int32_t>(t.RecordWriteLocks().size()) * 256;
      case opOpen:
        t.Open();
        return 0;
      case opClose:
        t.Close();
        return 0;
      default:
        return -99999;
    }
  } catch (const EEngineError& e) {
    return -static_cast<std::int32_t>(e.ErrorCode());
  }
}

// A table object set up for quick refusals: two further attempts 1 ms apart
// for the user locks and for the data file's engine lock.
std::unique_ptr<TDataFile> SharedTable(const std::string& path, bool inMemory) {
  auto t = std::make_unique<TDataFile>();
  t->SetFileName(path);
  t->SetInMemory(inMemory);
  t->SetExclusive(false);
  t->LockRetryCount = 2;
  t->LockWaitTime = 1;
  t->SetEngineLockRetry(2, 1);
  return t;
}

// One user of the table.
class TUser {
 public:
  virtual ~TUser() = default;
  virtual void Send(std::int32_t op, std::int32_t a, std::int32_t b) = 0;
  virtual std::int32_t Wait() = 0;
  std::int32_t Do(std::int32_t op, std::int32_t a = 0, std::int32_t b = 0) {
    Send(op, a, b);
    return Wait();
  }
};

// A user in this process: a TDataFile of its own.
class TLocalUser : public TUser {
 public:
  TLocalUser(const std::string& path, bool inMemory) : table_(SharedTable(path, inMemory)) { table_->Open(); }
  void Send(std::int32_t op, std::int32_t a, std::int32_t b) override { result_ = RunOp(*table_, op, a, b); }
  std::int32_t Wait() override { return result_; }
  TDataFile& Table() { return *table_; }

 private:
  std::unique_ptr<TDataFile> table_;
  std::int32_t result_ = 0;
};

// A user in a child process, which opens the table itself and then runs
// the operations it is sent, one at a time, answering each through a pipe.
class TProcessUser : public TUser {
 public:
  explicit TProcessUser(const std::string& path) {
    if (::pipe(down_) != 0 || ::pipe(up_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down_[1]);
      ::close(up_[0]);
      std::int32_t result = 0;
      std::unique_ptr<TDataFile> t;
      try {
        t = SharedTable(path, false);
        t->Open();
      } catch (...) {
        result = -1;
      }
      if (!WriteAll(up_[1], &result, sizeof result)) ::_exit(2);
      std::int32_t cmd[3];
      while (ReadAll(down_[0], cmd, sizeof cmd) && cmd[0] != opQuit) {
        result = t ? RunOp(*t, cmd[0], cmd[1], cmd[2]) : -1;
        if (!WriteAll(up_[1], &result, sizeof result)) break;
      }
      ::_exit(0);
    }
    ::close(down_[0]);
    ::close(up_[1]);
    std::int32_t opened = -1;
    openedOk_ = ReadAll(up_[0], &opened, sizeof opened) && opened == 0;
  }
  ~TProcessUser() override {
    std::int32_t cmd[3] = {opQuit, 0, 0};
    WriteAll(down_[1], cmd, sizeof cmd);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(down_[1]);
    ::close(up_[0]);
  }
  bool OpenedOk() const { return openedOk_; }
  void Send(std::int32_t op, std::int32_t a, std::int32_t b) override {
    std::int32_t cmd[3] = {op, a, b};
    if (!WriteAll(down_[1], cmd, sizeof cmd)) std::abort();
  }
  std::int32_t Wait() override {
    std::int32_t result = -77777;
    if (!ReadAll(up_[0], &result, sizeof result)) return -88888;
    return result;
  }

 private:
  static bool WriteAll(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  static bool ReadAll(int fd, void* data, std::size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  pid_t pid_ = -1;
  int down_[2] = {-1, -1};
  int up_[2] = {-1, -1};
  bool openedOk_ = false;
};

// ---- fixture ------------------------------------------------------------------------

enum class TWhere { Processes, Objects, Memory };

std::string WhereName(const ::testing::TestParamInfo<TWhere>& info) {
  switch (info.param) {
    case TWhere::Processes:
      return "Processes";
    case TWhere::Objects:
      return "ObjectsInOneProcess";
    case TWhere::Memory:
      return "InMemory";
  }
  return "?";
}

constexpr std::int32_t kRecords = 10;

class LocksTest : public DataFileTest {
 protected:
  // A shared table "ID" integer (primary), "Name" string, "Value" integer,
  // with records 1..kRecords whose ID and Value are the record number;
  // withBlob adds a BLOB field.
  void MakeTable(bool inMemory, bool withBlob = false) {
    inMemory_ = inMemory;
    TTableShape shape = SimpleShape();
    shape.fields.push_back(Field("Value", dtInteger));
    if (withBlob) shape.fields.push_back(Field("Memo", dtBlob));
    Number(shape.fields);
    auto t = Table("shared");
    t->SetInMemory(inMemory);
    t->CreateDataFile(0, 0, 0, 0, false, "", "", 512, static_cast<std::uint16_t>(shape.fields.size()),
                      shape.fields.data(), 0, shape.keys.data(), false);
    t->Open();
    for (std::int32_t i = 1; i <= kRecords; ++i) ASSERT_EQ(RunOp(*t, opPut, 0, i), i);
    t->Close();
  }

  // Users are made before any table of this process is open, so that a
  // child never inherits (and keeps alive) a handle of this process.
  std::unique_ptr<TUser> Other(TWhere where) {
    if (where == TWhere::Processes) {
      auto p = std::make_unique<TProcessUser>(Path("shared"));
      EXPECT_TRUE(p->OpenedOk());
      return p;
    }
    return std::make_unique<TLocalUser>(Path("shared"), inMemory_);
  }
  std::unique_ptr<TLocalUser> Local() { return std::make_unique<TLocalUser>(Path("shared"), inMemory_); }

  bool inMemory_ = false;
};

class LocksBetweenUsers : public LocksTest, public ::testing::WithParamInterface<TWhere> {
 protected:
  void SetUp() override {
    LocksTest::SetUp();
    MakeTable(GetParam() == TWhere::Memory);
  }
};

INSTANTIATE_TEST_SUITE_P(All, LocksBetweenUsers,
                         ::testing::Values(TWhere::Processes, TWhere::Objects, TWhere::Memory), WhereName);

constexpr std::int32_t kRecordInUse = -static_cast<std::int32_t>(VE_RECLOCKFAILED);
constexpr std::int32_t kTableLocked = -static_cast<std::int32_t>(VE_LOCKED);
constexpr std::int32_t kLockFailure = -static_cast<std::int32_t>(VE_LOCKFAILURE);
constexpr std::int32_t kUnlockFailed = -static_cast<std::int32_t>(VE_UNLOCKFAILED);

// ---- record locks -------------------------------------------------------------------

TEST_P(LocksBetweenUsers, ARecordLockRefusesOnlyThatRecord) {
  auto b = Other(GetParam());
  auto a = Local();
  ASSERT_EQ(a->Do(opLockRecord, 7), 0);
  EXPECT_EQ(a->Do(opLockRecord, 7), 0);  // already held: nothing to do
  EXPECT_EQ(a->Do(opFlags), 1 * 256);
  EXPECT_EQ(b->Do(opLockRecord, 7), kRecordInUse);
  EXPECT_EQ(b->Do(opFlags), 0);  // the refusal left nothing behind, no read lock either
  EXPECT_EQ(b->Do(opLockRecord, 8), 0);
  EXPECT_EQ(b->Do(opFlags), 1 * 256);

  // Probing the current record: held here, held there, free.
  ASSERT_EQ(a->Do(opSetCurrent, 7), 0);
  EXPECT_EQ(a->Do(opRecordIsLocked), 1);
  ASSERT_EQ(a->Do(opSetCurrent, 8), 0);
  EXPECT_EQ(a->Do(opRecordIsLocked), 1);
  ASSERT_EQ(a->Do(opSetCurrent, 9), 0);
  EXPECT_EQ(a->Do(opRecordIsLocked), 0);
  EXPECT_EQ(b->Do(opLockRecord, 9), 0);  // the probe did not keep it

  EXPECT_EQ(a->Do(opUnlockRecord, 7), 0);
  EXPECT_EQ(a->Do(opUnlockRecord, 7), 0);  // not held: nothing to do
  EXPECT_EQ(b->Do(opLockRecord, 7), 0);
  EXPECT_EQ(b->Do(opFlags), 3 * 256);
  EXPECT_EQ(a->Do(opLockRecord, 7), kRecordInUse);
}

TEST_P(LocksBetweenUsers, CurrentRecordAndRecordNumbersOutsideTheLockRange) {
  auto b = Other(GetParam());
  auto a = Local();
  // No current record before the first one.
  ASSERT_EQ(a->Do(opBegin), 0);
  EXPECT_EQ(a->Do(opLockRecord, 0), kRecordInUse);
  EXPECT_EQ(a->Do(opUnlockRecord, 0), kUnlockFailed);
  EXPECT_EQ(a->Do(opRecordIsLocked), 0);
  ASSERT_EQ(a->Do(opSetCurrent, 4), 0);
  EXPECT_EQ(a->Do(opLockRecord, 0), 0);
  EXPECT_EQ(b->Do(opLockRecord, 4), kRecordInUse);
  EXPECT_EQ(a->Do(opUnlockRecord, 0), 0);
  EXPECT_EQ(b->Do(opLockRecord, 4), 0);
  // The last lockable record and what lies beyond both ends.
  EXPECT_EQ(a->Do(opLockRecord, MaxRecordCount), 0);
  EXPECT_EQ(b->Do(opLockRecord, MaxRecordCount), kRecordInUse);
  for (std::int32_t n : {-1, MaxRecordCount + 1, 2147483647})
    EXPECT_EQ(a->Do(opLockRecord, n), kRecordInUse) << n;
  // Reading the current record for editing locks it, and only it.
  ASSERT_EQ(a->Do(opSetCurrent, 6), 0);
  EXPECT_EQ(a->Do(opEditCurrent), 6);
  EXPECT_EQ(a->Do(opFlags), 2 * 256);  // and no read lock stays behind
  EXPECT_EQ(b->Do(opLockRecord, 6), kRecordInUse);
  ASSERT_EQ(b->Do(opSetCurrent, 6), 0);
  EXPECT_EQ(b->Do(opEditCurrent), kRecordInUse);
  ASSERT_EQ(b->Do(opSetCurrent, 7), 0);
  EXPECT_EQ(b->Do(opEditCurrent), 7);
}

// ---- the table lock -----------------------------------------------------------------

TEST_P(LocksBetweenUsers, TheTableLockExcludesEveryRecordLockAndASecondTableLock) {
  auto b = Other(GetParam());
  auto a = Local();
  EXPECT_EQ(b->Do(opTableIsLocked), 0);
  ASSERT_EQ(a->Do(opLockTable), 0);
  EXPECT_EQ(a->Do(opFlags), fUserWrite);
  for (std::int32_t n : {1, 7, 50000000, MaxRecordCount}) EXPECT_EQ(b->Do(opLockRecord, n), kRecordInUse) << n;
  EXPECT_EQ(b->Do(opLockTable), kTableLocked);
  EXPECT_EQ(b->Do(opFlags), 0);
  EXPECT_EQ(b->Do(opTableIsLocked), 1);
  ASSERT_EQ(b->Do(opSetCurrent, 3), 0);
  EXPECT_EQ(b->Do(opRecordIsLocked), 1);
  // The holder's own record locks are covered by its table lock.
  EXPECT_EQ(a->Do(opLockRecord, 3), 0);
  EXPECT_EQ(a->Do(opFlags), fUserWrite);
  EXPECT_EQ(a->Do(opTableIsLocked), 1);
  ASSERT_EQ(a->Do(opSetCurrent, 3), 0);
  EXPECT_EQ(a->Do(opRecordIsLocked), 1);

  ASSERT_EQ(a->Do(opUnlockTable), 0);
  EXPECT_EQ(b->Do(opTableIsLocked), 0);
  EXPECT_EQ(b->Do(opRecordIsLocked), 0);
  // A record lock of another user refuses the table lock in turn.
  ASSERT_EQ(b->Do(opLockRecord, 5), 0);
  EXPECT_EQ(a->Do(opLockTable), kTableLocked);
  EXPECT_EQ(a->Do(opTableIsLocked), 0);  // a record lock is not a table lock
  ASSERT_EQ(b->Do(opUnlockRecord, 5), 0);
  EXPECT_EQ(a->Do(opLockTable), 0);
}

// ---- semaphores ---------------------------------------------------------------------

TEST_P(LocksBetweenUsers, Semaphores) {
  auto b = Other(GetParam());
  auto a = Local();
  for (std::int32_t n : {0, 1025, -1}) {
    EXPECT_EQ(a->Do(opLockSemaphore, n), 0) << n;
    EXPECT_EQ(a->Do(opUnlockSemaphore, n), 0) << n;
  }
  EXPECT_EQ(a->Do(opLockSemaphore, 1), 1);
  EXPECT_EQ(b->Do(opLockSemaphore, 1), 0);
  EXPECT_EQ(b->Do(opLockSemaphore, 1024), 1);
  EXPECT_EQ(a->Do(opLockSemaphore, 1024), 0);
  EXPECT_EQ(b->Do(opUnlockSemaphore, 1), 0);  // not b's to release
  EXPECT_EQ(a->Do(opUnlockSemaphore, 1), 1);
  EXPECT_EQ(b->Do(opLockSemaphore, 1), 1);
  // Semaphores are independent of the table lock and of record locks.
  EXPECT_EQ(a->Do(opLockTable), 0);
  EXPECT_EQ(a->Do(opLockSemaphore, 2), 1);
  EXPECT_EQ(b->Do(opFlags), 0);  // semaphores are not remembered
}

// ---- engine locks -------------------------------------------------------------------

TEST_P(LocksBetweenUsers, TwoWritersNeverOverlap) {
  auto b = Other(GetParam());
  auto a = Local();
  ASSERT_EQ(a->Do(opWriteLock), 0);
  EXPECT_EQ(a->Do(opFlags), fWrite | fDataWrite);
  EXPECT_EQ(b->Do(opWriteLock), kLockFailure);
  EXPECT_EQ(b->Do(opFlags), 0);
  ASSERT_EQ(a->Do(opWriteUnlock), 0);
  EXPECT_EQ(a->Do(opFlags), 0);
  ASSERT_EQ(b->Do(opWriteLock), 0);
  EXPECT_EQ(a->Do(opWriteLock), kLockFailure);
  EXPECT_EQ(b->Do(opWriteUnlock), 0);
  // User locks and engine locks are different bytes.
  ASSERT_EQ(b->Do(opLockTable), 0);
  EXPECT_EQ(a->Do(opWriteLock), 0);
  EXPECT_EQ(a->Do(opWriteUnlock), 0);
}

TEST_P(LocksBetweenUsers, ClosingReleasesEveryLockOfTheHandle) {
  auto b = Other(GetParam());
  auto a = Local();
  ASSERT_EQ(a->Do(opLockRecord, 3), 0);
  ASSERT_EQ(a->Do(opLockRecord, 4), 0);
  ASSERT_EQ(a->Do(opUserReadLock), 0);
  ASSERT_EQ(a->Do(opLockSemaphore, 9), 1);
  EXPECT_EQ(b->Do(opLockRecord, 3), kRecordInUse);
  ASSERT_EQ(a->Do(opClose), 0);
  EXPECT_EQ(a->Do(opFlags), 0);
  EXPECT_EQ(b->Do(opLockRecord, 3), 0);
  EXPECT_EQ(b->Do(opLockRecord, 4), 0);
  EXPECT_EQ(b->Do(opLockSemaphore, 9), 1);  // the handle that held it is gone
  // The read slots went too: a writer gets through at once.
  EXPECT_EQ(b->Do(opWriteLock), 0);
  EXPECT_EQ(b->Do(opWriteUnlock), 0);
  b->Do(opUnlockRecord, 3);
  b->Do(opUnlockRecord, 4);

  // The table lock and an engine write lock held while closing.
  ASSERT_EQ(a->Do(opOpen), 0);
  EXPECT_EQ(a->Do(opFlags), 0);
  ASSERT_EQ(a->Do(opLockTable), 0);
  ASSERT_EQ(a->Do(opWriteLock), 0);
  ASSERT_EQ(a->Do(opClose), 0);
  EXPECT_EQ(b->Do(opLockTable), 0);
  EXPECT_EQ(b->Do(opWriteLock), 0);
}

// A transaction that locks many records holds them through the table region
// (one lock) once it reaches RecordLockEscalation of them: every record it
// locked stays refused to others, below and above the threshold, and every
// byte goes when the transaction ends, however it ends.  Slots two apart,
// so no two of the transaction's locks touch.
TEST_P(LocksBetweenUsers, ATransactionsManyRecordLocksBecomeOneTableLockReleasedAtItsEnd) {
  constexpr auto kMany = static_cast<std::int32_t>(RecordLockEscalation);
  enum TEnd { Commit, Rollback, Close };
  const struct {
    const char* what;
    std::int32_t records;
    TEnd end;
  } cases[] = {
      {"a few, committed", 5, Commit},
      {"just short of the threshold, rolled back", kMany - 2, Rollback},
      {"the threshold, committed", kMany, Commit},
      {"past it, rolled back", kMany + 7, Rollback},
      {"past it, the table closed inside the transaction", kMany + 7, Close},
  };
  auto b = Other(GetParam());
  auto a = Local();
  TDataFile& t = a->Table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool escalated = c.records >= kMany;
    t.StartTransaction();
    t.LockTransaction();  // as the first change does: the write byte
    ASSERT_TRUE(t.GetTransactionLocked());
    for (std::int32_t i = 1; i <= c.records; ++i) t.UserWriteLockRecord(2 * i);
    EXPECT_EQ(t.RecordLocksAsTable(), escalated);
    t.UserWriteLockRecord(2 * c.records + 2);  // one more, past the threshold or not
    EXPECT_EQ(t.RecordLocksAsTable(), escalated);
    EXPECT_EQ(t.RecordWriteLocks().size(), static_cast<std::size_t>(c.records + 1));
    for (std::int32_t n : {2, 2 * c.records, 2 * c.records + 2}) {
      EXPECT_EQ(b->Do(opLockRecord, n), kRecordInUse) << n;
    }
    // A record the transaction did not lock: free below the threshold, in
    // the region above it.
    EXPECT_EQ(b->Do(opLockRecord, 2 * c.records + 3), escalated ? kRecordInUse : 0);
    EXPECT_EQ(b->Do(opUnlockRecord, 2 * c.records + 3), 0);
    EXPECT_EQ(b->Do(opLockTable), kTableLocked);
    switch (c.end) {
      case Commit: t.CommitTransaction(); break;
      case Rollback: t.RollbackTransaction(); break;
      case Close: ASSERT_EQ(a->Do(opClose), 0); break;
    }
    EXPECT_EQ(a->Do(opFlags), 0);
    EXPECT_FALSE(t.RecordLocksAsTable());
    // Every byte is free: each record, and the whole region at once.
    for (std::int32_t n : {2, 2 * c.records, 2 * c.records + 2}) {
      EXPECT_EQ(b->Do(opLockRecord, n), 0) << n;
      EXPECT_EQ(b->Do(opUnlockRecord, n), 0) << n;
    }
    EXPECT_EQ(b->Do(opLockTable), 0);
    EXPECT_EQ(b->Do(opUnlockTable), 0);
    if (c.end == Close) {
      ASSERT_EQ(a->Do(opOpen), 0);
    }
  }
}

// When another user holds a record lock the region cannot be had: the
// transaction goes on with record locks and tries again at the next
// multiple of the threshold.
TEST_P(LocksBetweenUsers, ATransactionKeepsTakingRecordLocksWhileTheTableRegionIsRefused) {
  constexpr auto kMany = static_cast<std::int32_t>(RecordLockEscalation);
  auto b = Other(GetParam());
  auto a = Local();
  TDataFile& t = a->Table();
  ASSERT_EQ(b->Do(opLockRecord, 3), 0);
  t.StartTransaction();
  t.LockTransaction();
  for (std::int32_t i = 1; i <= kMany + 10; ++i) t.UserWriteLockRecord(2 * i);
  EXPECT_FALSE(t.RecordLocksAsTable());
  EXPECT_EQ(b->Do(opLockRecord, 2 * kMany), kRecordInUse);
  EXPECT_EQ(b->Do(opLockRecord, 5), 0);  // still free
  EXPECT_EQ(b->Do(opUnlockRecord, 5), 0);
  ASSERT_EQ(b->Do(opUnlockRecord, 3), 0);
  for (std::int32_t i = kMany + 11; i < 2 * kMany; ++i) t.UserWriteLockRecord(2 * i);
  EXPECT_FALSE(t.RecordLocksAsTable());
  t.UserWriteLockRecord(4 * kMany);  // the next multiple
  EXPECT_TRUE(t.RecordLocksAsTable());
  EXPECT_EQ(b->Do(opLockRecord, 3), kRecordInUse);
  EXPECT_EQ(b->Do(opLockRecord, 2), kRecordInUse);
  t.RollbackTransaction();
  EXPECT_EQ(a->Do(opFlags), 0);
  EXPECT_EQ(b->Do(opLockTable), 0);
}

// ---- change detection ---------------------------------------------------------------

TEST_P(LocksBetweenUsers, AnotherUsersChangesDropTheCaches) {
  auto b = Other(GetParam());
  auto a = Local();
  EXPECT_EQ(a->Do(opRefresh), 0);
  ASSERT_EQ(a->Do(opGet, 2), 2);
  ASSERT_EQ(a->Do(opCached, 2), 2);
  EXPECT_EQ(a->Do(opRefresh), 0);  // nothing changed: the cache stays
  EXPECT_EQ(a->Do(opCached, 2), 2);

  // A record changed in place: only the data header's counter moved.
  ASSERT_EQ(b->Do(opPut, 2, 222), 2);
  EXPECT_EQ(a->Do(opGet, 2), 222);
  EXPECT_EQ(a->Do(opRefresh), 0);

  // Detected at the lock: the stale copy goes, the header is re-read.
  ASSERT_EQ(a->Do(opCached, 2), 222);
  ASSERT_EQ(b->Do(opPut, 2, 2222), 2);
  EXPECT_EQ(a->Do(opCached, 2), 222);
  EXPECT_EQ(a->Do(opRefresh), 1);
  EXPECT_NE(a->Do(opCached, 2), 222);
  EXPECT_EQ(a->Do(opGet, 2), 2222);

  // A new slot: the index header's counter moved as well.
  ASSERT_EQ(b->Do(opPut, 0, 77), kRecords + 1);
  EXPECT_EQ(a->Do(opSlots), kRecords);
  EXPECT_EQ(a->Do(opRefresh), 1);
  EXPECT_EQ(a->Do(opSlots), kRecords + 1);
  EXPECT_EQ(a->Do(opGet, kRecords + 1), 77);

  // And the other way round; b's cached copy of record 5 is dropped too.
  ASSERT_EQ(b->Do(opGet, 5), 5);
  ASSERT_EQ(a->Do(opPut, 5, 555), 5);
  EXPECT_EQ(b->Do(opGet, 5), 555);
  EXPECT_EQ(b->Do(opSlots), kRecords + 1);
}

TEST_P(LocksBetweenUsers, AfterAnotherUsersAppendsThePositionStaysOnTheSameRecord) {
  auto b = Other(GetParam());
  auto a = Local();
  ASSERT_EQ(a->Do(opFirst), 1);
  ASSERT_EQ(a->Do(opNext), 2);
  ASSERT_EQ(a->Do(opNext), 3);
  // New records in front of a's position and behind it, in ID order.
  for (std::int32_t id : {-1, 0, 100}) ASSERT_GT(b->Do(opPut, 0, id), kRecords);
  EXPECT_EQ(a->Do(opRefresh), 1);
  EXPECT_EQ(a->Do(opCached, 3), 3);  // the current record, loaded again
  EXPECT_EQ(a->Do(opCurrentId), 3);
  std::vector<std::int32_t> rest;
  for (std::int32_t id; (id = a->Do(opNext)) > 0;) rest.push_back(id);
  EXPECT_EQ(rest, (std::vector<std::int32_t>{4, 5, 6, 7, 8, 9, 10, 100}));
  EXPECT_EQ(a->Do(opFirst), -1);
  // And a record lock of the current record after a change locks that
  // record, not whatever came to stand at its old place.
  ASSERT_EQ(a->Do(opNext), 0);
  ASSERT_EQ(a->Do(opNext), 1);
  ASSERT_GT(b->Do(opPut, 0, -2), kRecords);
  ASSERT_EQ(a->Do(opLockRecord, 0), 0);
  EXPECT_EQ(a->Do(opCurrentId), 1);
  EXPECT_EQ(b->Do(opLockRecord, 1), kRecordInUse);
}

TEST_P(LocksBetweenUsers, UpdatesRespectRecordLocksAndOthersFollowThem) {
  auto b = Other(GetParam());
  auto a = Local();
  ASSERT_EQ(a->Do(opSetCurrent, 5), 0);
  ASSERT_EQ(a->Do(opEditCurrent), 5);
  ASSERT_EQ(b->Do(opSetCurrent, 5), 0);
  EXPECT_EQ(b->Do(opDeleteCurrent), kRecordInUse);
  EXPECT_EQ(b->Do(opFlags), 0);  // the refused update holds nothing
  ASSERT_EQ(b->Do(opSetCurrent, 6), 0);
  ASSERT_EQ(b->Do(opDeleteCurrent), 0);
  ASSERT_EQ(b->Do(opAppend, 50), 0);
  ASSERT_EQ(b->Do(opFlags), 0);
  EXPECT_EQ(a->Do(opRefresh), 1);
  EXPECT_EQ(a->Do(opCurrentId), 5);
  std::vector<std::int32_t> rest;
  for (std::int32_t id; (id = a->Do(opNext)) > 0;) rest.push_back(id);
  EXPECT_EQ(rest, (std::vector<std::int32_t>{7, 8, 9, 10, 50}));
  // a's own delete of its locked record goes through.
  ASSERT_EQ(a->Do(opSetCurrent, 4), 0);
  ASSERT_EQ(a->Do(opNext), 5);
  EXPECT_EQ(a->Do(opDeleteCurrent), 0);
  EXPECT_EQ(b->Do(opFirst), 1);
  rest.clear();
  for (std::int32_t id; (id = b->Do(opNext)) > 0;) rest.push_back(id);
  EXPECT_EQ(rest, (std::vector<std::int32_t>{2, 3, 4, 7, 8, 9, 10, 50}));
}

TEST_P(LocksBetweenUsers, EveryLockThatGainsTheTableRunsChangeDetection) {
  auto b = Other(GetParam());
  auto a = Local();
  const std::vector<std::pair<std::int32_t, std::int32_t>> locks = {
      {opWriteLock, opWriteUnlock}, {opUserReadLock, opUserReadUnlock}, {opLockTable, opUnlockTable}};
  std::int32_t value = 100;
  for (auto [lock, unlock] : locks) {
    const std::int32_t old = a->Do(opGet, 6);
    ASSERT_EQ(a->Do(opCached, 6), old);
    ASSERT_EQ(b->Do(opPut, 6, ++value), 6);
    ASSERT_EQ(a->Do(lock), 0) << lock;
    EXPECT_NE(a->Do(opCached, 6), old) << lock;
    EXPECT_EQ(a->Do(unlock), 0) << lock;
    EXPECT_EQ(a->Do(opGet, 6), value) << lock;
  }
  // A record lock brings the record up to date before it is edited.
  ASSERT_EQ(a->Do(opCached, 6), value);
  ASSERT_EQ(b->Do(opPut, 6, ++value), 6);
  ASSERT_EQ(a->Do(opLockRecord, 6), 0);
  EXPECT_NE(a->Do(opCached, 6), value - 1);
  EXPECT_EQ(a->Do(opGet, 6), value);
}

// ---- several processes at once ------------------------------------------------------

class LocksBetweenProcesses : public LocksTest {
 protected:
  void SetUp() override {
    LocksTest::SetUp();
    MakeTable(false);
  }
};

TEST_F(LocksBetweenProcesses, AReaderWaitsForTheWriterAndSeesItsChange) {
  TProcessUser writer(Path("shared"));
  TProcessUser reader(Path("shared"));
  ASSERT_EQ(reader.Do(opGet, 1), 1);  // cached there
  ASSERT_EQ(writer.Do(opWriteLock), 0);
  // The reader's lock waits on the writer's index region.
  reader.Send(opGet, 1, 0);
  // The update runs inside the held write lock, which it leaves held.
  ASSERT_EQ(writer.Do(opPut, 1, 1111), 1);
  ASSERT_EQ(writer.Do(opWriteUnlock), 0);
  EXPECT_EQ(reader.Wait(), 1111);
}

TEST_F(LocksBetweenProcesses, AWriterWaitsForTheReaders) {
  TProcessUser reader1(Path("shared"));
  TProcessUser reader2(Path("shared"));
  TProcessUser writer(Path("shared"));
  ASSERT_EQ(reader1.Do(opReadLock), 0);
  ASSERT_EQ(reader2.Do(opUserReadLock), 0);  // readers do not exclude each other
  writer.Send(opPut, 3, 333);
  ASSERT_EQ(reader1.Do(opGet, 3), 3);
  ASSERT_EQ(reader1.Do(opReadUnlock), 0);
  ASSERT_EQ(reader2.Do(opGet, 3), 3);
  ASSERT_EQ(reader2.Do(opUserReadUnlock), 0);
  EXPECT_EQ(writer.Wait(), 3);
  EXPECT_EQ(reader1.Do(opGet, 3), 333);
  EXPECT_EQ(reader2.Do(opGet, 3), 333);
}

TEST_F(LocksBetweenProcesses, ThreeUsersShareOutTheRecords) {
  std::vector<std::unique_ptr<TProcessUser>> users;
  for (int i = 0; i < 3; ++i) users.push_back(std::make_unique<TProcessUser>(Path("shared")));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(users[i]->Do(opLockRecord, i + 1), 0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i != j) {
        EXPECT_EQ(users[i]->Do(opLockRecord, j + 1), kRecordInUse) << i << " " << j;
      }
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(users[i]->Do(opLockTable), kTableLocked);
  // Each edits its record; everyone sees every edit.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(users[i]->Do(opPut, i + 1, 1000 + i), i + 1);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(users[i]->Do(opGet, j + 1), 1000 + j);
}

// ---- within one object --------------------------------------------------------------

class LocksOfOneUser : public LocksTest {};

TEST_F(LocksOfOneUser, GuardsReleaseOnlyWhatTheyTookAlsoWhenAnErrorPasses) {
  MakeTable(false);
  TLocalUser other(Path("shared"), false);
  TLocalUser user(Path("shared"), false);
  TDataFile& t = user.Table();
  {
    TDataReadLock outer(t);
    EXPECT_TRUE(t.GetReadLocked());
    {
      TDataReadLock inner(t);
      inner.Release();
    }
    EXPECT_TRUE(t.GetReadLocked());  // still the outer operation's
    outer.Release();
  }
  EXPECT_FALSE(t.GetReadLocked());

  EXPECT_EQ(ErrorOf([&] {
              TDataWriteLock lock(t);
              EXPECT_TRUE(t.GetWriteLocked());
              RaiseError(VE_RECLOCKFAILED, t.FileName());
            }),
            VE_RECLOCKFAILED);
  EXPECT_EQ(GetLastErrorNumber(), VE_RECLOCKFAILED);  // the unlock kept the error
  EXPECT_FALSE(t.GetWriteLocked());
  EXPECT_FALSE(t.GetDataWriteLocked());
  EXPECT_EQ(other.Do(opWriteLock), 0);  // nothing left behind

  // A refused write lock: nothing is held afterwards, and the guard that
  // failed to take it releases nothing of anybody's.
  EXPECT_EQ(ErrorOf([&] { TDataWriteLock lock(t); }), VE_LOCKFAILURE);
  EXPECT_EQ(RunOp(t, opFlags, 0, 0), 0);
  EXPECT_EQ(other.Do(opFlags), fWrite | fDataWrite);
  EXPECT_EQ(other.Do(opWriteUnlock), 0);

  // The write lock takes over the operation's read lock (a handle cannot
  // lock its own read slot's region), and readers of the others wait.
  ASSERT_FALSE(t.ReadLockDataFile());
  TDataWriteLock lock(t);
  EXPECT_FALSE(t.GetReadLocked());
  EXPECT_TRUE(t.GetWriteLocked());
  EXPECT_EQ(other.Do(opLockSemaphore, 1), 1);  // user locks are other bytes
  lock.Release();
  EXPECT_EQ(RunOp(t, opFlags, 0, 0), 0);
}

TEST_F(LocksOfOneUser, TheUserReadLockTakesOverTheOperationsReadLock) {
  MakeTable(false);
  TLocalUser user(Path("shared"), false);
  TDataFile& t = user.Table();
  t.ReadLockDataFile();
  t.UserReadLockDataFile();
  t.ReadUnlockDataFile();  // the operation ends: the user's read lock stays
  EXPECT_TRUE(t.GetUserReadLocked());
  EXPECT_TRUE(t.IndexFile().ReadLocked());
  EXPECT_FALSE(t.ReadLockDataFile());  // skipped while the user read lock is held
  EXPECT_FALSE(t.GetReadLocked());
  t.UserReadUnlockDataFile();
  EXPECT_FALSE(t.IndexFile().ReadLocked());
}

TEST_F(LocksOfOneUser, AnExclusiveTableLocksNothing) {
  MakeTable(false);
  auto t = Table("shared", true);
  t->Open();
  ASSERT_EQ(RunOp(*t, opSetCurrent, 2, 0), 0);
  for (std::int32_t op : {opLockRecord, opLockTable, opUserReadLock, opWriteLock, opReadLock})
    EXPECT_EQ(RunOp(*t, op, 5, 0), 0) << op;
  EXPECT_EQ(RunOp(*t, opFlags, 0, 0), 0);
  EXPECT_FALSE(t->IndexFile().ReadLocked());
  EXPECT_FALSE(t->IndexFile().WriteLocked());
  EXPECT_TRUE(t->UserLockSemaphore(1));
  EXPECT_TRUE(t->UserLockSemaphore(1));
  EXPECT_FALSE(t->UserLockSemaphore(1025));
  EXPECT_FALSE(t->DataFileIsLocked());
  EXPECT_FALSE(t->RecordIsLocked());
  EXPECT_FALSE(t->PerformChangeDetection());
  t->TransactionWriteLockDataFile();  // only the flag
  EXPECT_TRUE(t->GetTransactionLocked());
  EXPECT_FALSE(t->GetDataWriteLocked());
  t->TransactionWriteUnlockDataFile();
  EXPECT_FALSE(t->GetTransactionLocked());
  for (std::int32_t op : {opUnlockRecord, opUnlockTable, opUserReadUnlock, opWriteUnlock, opReadUnlock})
    EXPECT_EQ(RunOp(*t, op, 5, 0), 0) << op;
}

TEST_F(LocksOfOneUser, ATransactionKeepsTheWriteByteAndItsUserLocksUntilItEnds) {
  MakeTable(false);
  TLocalUser other(Path("shared"), false);
  TLocalUser user(Path("shared"), false);
  TDataFile& t = user.Table();
  t.TransactionWriteLockDataFile();
  EXPECT_TRUE(t.GetTransactionLocked());
  EXPECT_EQ(other.Do(opWriteLock), kLockFailure);
  // Updates inside it leave the data byte alone.
  ASSERT_EQ(RunOp(t, opWriteLock, 0, 0), 0);
  ASSERT_EQ(RunOp(t, opWriteUnlock, 0, 0), 0);
  EXPECT_TRUE(t.GetDataWriteLocked());
  EXPECT_EQ(other.Do(opWriteLock), kLockFailure);
  // Record locks stay until the end, whatever the user unlocks.
  ASSERT_EQ(RunOp(t, opLockRecord, 3, 0), 0);
  ASSERT_EQ(RunOp(t, opUnlockRecord, 3, 0), 0);
  EXPECT_EQ(other.Do(opLockRecord, 3), kRecordInUse);
  t.TransactionWriteUnlockDataFile();
  EXPECT_EQ(RunOp(t, opFlags, 0, 0), 0);
  EXPECT_EQ(other.Do(opLockRecord, 3), 0);
  EXPECT_EQ(other.Do(opWriteLock), 0);
  EXPECT_EQ(other.Do(opWriteUnlock), 0);
  EXPECT_EQ(other.Do(opUnlockRecord, 3), 0);

  // Likewise the table lock.
  t.TransactionWriteLockDataFile();
  ASSERT_EQ(RunOp(t, opLockTable, 0, 0), 0);
  ASSERT_EQ(RunOp(t, opUnlockTable, 0, 0), 0);
  EXPECT_EQ(other.Do(opLockTable), kTableLocked);
  t.TransactionWriteUnlockDataFile();
  EXPECT_EQ(RunOp(t, opFlags, 0, 0), 0);
  EXPECT_EQ(other.Do(opLockTable), 0);

  // A transaction sees what others wrote before it began.
  ASSERT_EQ(RunOp(t, opGet, 8, 0), 8);
  ASSERT_EQ(other.Do(opUnlockTable), 0);
  ASSERT_EQ(other.Do(opPut, 8, 88), 8);
  t.TransactionWriteLockDataFile();
  EXPECT_NE(RunOp(t, opCached, 8, 0), 8);
  EXPECT_EQ(RunOp(t, opGet, 8, 0), 88);
  t.TransactionWriteUnlockDataFile();
}

TEST_F(LocksOfOneUser, TheRecordWriteLockList) {
  MakeTable(false);
  TLocalUser other(Path("shared"), false);
  TLocalUser user(Path("shared"), false);
  TDataFile& t = user.Table();
  for (std::int32_t n : {4, 2, 9}) t.UserWriteLockRecord(n);
  t.ReadUnlockDataFile();
  EXPECT_EQ(t.RecordWriteLocks(), (std::vector<std::int32_t>{4, 2, 9}));
  EXPECT_TRUE(t.CheckForRecordWriteLock(2));
  EXPECT_FALSE(t.CheckForRecordWriteLock(3));
  t.UserWriteUnlockRecord(2);
  EXPECT_EQ(t.RecordWriteLocks(), (std::vector<std::int32_t>{4, 9}));
  EXPECT_EQ(other.Do(opLockRecord, 2), 0);
  t.UserWriteUnlockAllRecords();
  EXPECT_TRUE(t.RecordWriteLocks().empty());
  EXPECT_EQ(other.Do(opLockRecord, 4), 0);
  EXPECT_EQ(other.Do(opLockRecord, 9), 0);

  // Clearing the list forgets the locks without releasing them.
  t.UserWriteLockRecord(5);
  t.ReadUnlockDataFile();
  t.UserClearAllRecordWriteLocks();
  EXPECT_TRUE(t.RecordWriteLocks().empty());
  EXPECT_EQ(other.Do(opLockRecord, 5), kRecordInUse);
}

TEST_F(LocksOfOneUser, ARefusedRecordLockTriesForTheWholeRetryTime) {
  MakeTable(false);
  TLocalUser other(Path("shared"), false);
  auto t = Table("shared", false);
  t->Open();
  ASSERT_EQ(t->LockRetryCount, 15);
  ASSERT_EQ(t->LockWaitTime, 100);
  ASSERT_EQ(other.Do(opLockRecord, 7), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunOp(*t, opLockRecord, 7, 0), kRecordInUse);
  const auto waited = std::chrono::steady_clock::now() - start;
  // One attempt and 15 more 100 ms apart.
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
}

TEST_F(LocksOfOneUser, BlobFileChangesAreDetected) {
  MakeTable(false, true);
  TLocalUser other(Path("shared"), false);
  TLocalUser user(Path("shared"), false);
  TDataFile& t = user.Table();
  ASSERT_TRUE(t.BlobFile().IsOpen());
  // A read lock takes a read slot of the BLOB file too.
  t.ReadLockDataFile();
  EXPECT_TRUE(t.BlobFile().ReadLocked());
  t.ReadUnlockDataFile();
  EXPECT_FALSE(t.BlobFile().ReadLocked());
  const std::int32_t counter = t.BlobFile().Header().ChangeCount;
  // The other user's update writes the BLOB header as well.
  ASSERT_EQ(other.Do(opPut, 1, 11), 1);
  EXPECT_EQ(RunOp(t, opRefresh, 0, 0), 1);
  EXPECT_EQ(t.BlobFile().Header().ChangeCount, counter + 1);
  EXPECT_FALSE(t.BlobFile().CheckForChanges());
}

}  // namespace
}  // namespace dftest
