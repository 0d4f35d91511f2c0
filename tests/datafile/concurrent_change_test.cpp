// One user acts on a record that another user has just deleted, replaced or
// rewritten: two TDataFile objects in one process share the table like two
// programs (their byte-range locks exclude each other).
//
// The first user's position and record image are older than the table.
// Change detection, run by the lock each operation takes, finds the
// position again; when the record is gone it lands on a neighbour, and a
// deleted slot may meanwhile hold a new record.  Whatever the first user
// does next must reach the record it stood on or fail with 8710, never
// touch the neighbour; a memo read from an old image must be the record's
// value (as it was or as it is now), never another record's blocks or a
// chain cut short.
#include <cstring>
#include <map>
#include <string>

#include "engine/base/endian.h"
#include "engine/blob/blobbuffer.h"
#include "engine/blob/blobfile.h"
#include "engine/index/indexfile.h"
#include "tests/datafile/datafile_fixture.h"

namespace dftest {
namespace {

enum : std::uint16_t { fID = 1, fName = 2, fNote = 3 };

// How the first user walks the table.
struct TOrder {
  const char* name;
  bool primaryIndex;    // the table has a primary index (on ID)
  std::uint8_t index;   // 0 primary, 1 "ByName", NoKeyIndex physical order
};

const TOrder Orders[] = {
    {"primary index", true, 0},
    {"secondary index", true, 1},
    {"physical order", true, Dbindx::NoKeyIndex},
    {"physical order, no primary index", false, Dbindx::NoKeyIndex},
};

class ConcurrentChangeTest : public DataFileTest {
 protected:
  // ID 10, 20, 30 named "a", "b", "c", each with a note; A and B open
  // shared.  Each call makes a new table.
  void Build(const TOrder& order) {
    const std::string name = "t" + std::to_string(++tables_);
    TTableShape shape;
    shape.fields = {Field("ID", dtInteger), Field("Name", dtString, 20), Field("Note", dtBlob)};
    shape.fields[2].SubType = stMemo;
    shape.keys = {order.primaryIndex ? Key("", {fID}, true) : TKeyDefinition{}, Key("ByName", {fName})};
    Create(name, shape);
    a_ = Shared(name);
    b_ = Shared(name);
    Append(*b_, 10, "a", std::string(700, 'a'));
    Append(*b_, 20, "b", std::string(1500, 'b'));
    Append(*b_, 30, "c", std::string(700, 'c'));
    if (order.index == 1) {
      a_->SetKeyName("ByName");
    } else {
      a_->SetKeyIndex(order.index);
    }
    a_->Refresh();  // A's view: the three records
  }

  std::unique_ptr<TDataFile> Shared(const std::string& name) {
    auto t = Table(name, false);
    t->Open();
    // A lock that stays held fails at once instead of after seconds.
    t->SetEngineLockRetry(1, 1);
    t->LockRetryCount = 1;
    t->LockWaitTime = 1;
    return t;
  }

  void Append(TDataFile& t, std::int32_t id, const std::string& name, const std::string& note) {
    std::vector<std::uint8_t> buffer(t.GetLogicalRecordSize());
    t.InitRecord(buffer.data());
    SetID(t, buffer, id);
    SetName(t, buffer, name);
    WriteNote(t, buffer, note);
    t.AppendRecord(buffer.data());
    t.FreeBlobs();
  }

  void SetID(TDataFile& t, std::vector<std::uint8_t>& buffer, std::int32_t id) {
    std::uint8_t v[4];
    PutI32(v, id);
    t.PutField(false, fID, buffer.data(), v);
  }

  void SetName(TDataFile& t, std::vector<std::uint8_t>& buffer, const std::string& name) {
    std::vector<char> v(name.begin(), name.end());
    v.push_back(0);
    t.PutField(false, fName, buffer.data(), v.data());
  }

  void WriteNote(TDataFile& t, std::vector<std::uint8_t>& buffer, const std::string& note) {
    ASSERT_EQ(t.OpenBlob(false, fNote, buffer.data(), Dbblob::bmWrite), VE_NONE);
    ASSERT_EQ(t.TruncateBlob(false, fNote, buffer.data(), 0), VE_NONE);
    if (!note.empty()) {
      ASSERT_EQ(t.PutBlob(false, fNote, buffer.data(), 0, note.data(), static_cast<std::int32_t>(note.size())),
                VE_NONE);
    }
  }

  std::int32_t ID(TDataFile& t, const std::uint8_t* buffer) {
    std::uint8_t v[4] = {};
    bool isNull = false;
    t.GetField(false, fID, buffer, v, isNull);
    return GetI32(v);
  }

  std::string Name(TDataFile& t, const std::uint8_t* buffer) {
    char v[32] = {};
    bool isNull = false;
    t.GetField(false, fName, buffer, v, isNull);
    return v;
  }

  // The note through an image of the record: the open's result, and the
  // value when the open succeeded.
  std::pair<TErrorCode, std::string> ReadNote(TDataFile& t, std::vector<std::uint8_t> image) {
    const TErrorCode opened = t.OpenBlob(false, fNote, image.data(), Dbblob::bmRead);
    if (opened != VE_NONE) return {opened, {}};
    std::int32_t size = 0, got = 0;
    std::string note;
    EXPECT_EQ(t.GetBlobSize(false, fNote, image.data(), size), VE_NONE);
    note.resize(static_cast<std::size_t>(size));
    if (size > 0) {
      EXPECT_EQ(t.GetBlob(false, fNote, image.data(), 0, note.data(), size, got), VE_NONE);
    }
    EXPECT_EQ(t.FreeBlob(false, fNote, image.data()), VE_NONE);
    return {VE_NONE, note};
  }

  // Moves t onto the record with the ID; its image into buffer.
  void PositionOn(TDataFile& t, std::int32_t id, std::vector<std::uint8_t>& buffer) {
    buffer.resize(t.GetLogicalRecordSize());
    t.SetToBegin();
    while (t.GetNextRecord(buffer.data()) == VE_NONE)
      if (ID(t, buffer.data()) == id) return;
    FAIL() << "no record " << id;
  }

  // Every record as B now reads it: ID -> name.
  std::map<std::int32_t, std::string> Contents() {
    std::map<std::int32_t, std::string> rows;
    std::vector<std::uint8_t> buffer(b_->GetLogicalRecordSize());
    b_->Refresh();
    b_->SetKeyIndex(Dbindx::NoKeyIndex);
    b_->SetToBegin();
    while (b_->GetNextRecord(buffer.data()) == VE_NONE) rows[ID(*b_, buffer.data())] = Name(*b_, buffer.data());
    return rows;
  }

  std::unique_ptr<TDataFile> a_, b_;
  int tables_ = 0;
};

enum class TChange { OtherRecordsChanged, Deleted, SlotReused };
enum class TOperation { Delete, Modify, EditLock };

const char* ChangeName(TChange c) {
  switch (c) {
    case TChange::OtherRecordsChanged: return "B changed other records";
    case TChange::Deleted: return "B deleted the record";
    case TChange::SlotReused: return "B deleted the record and appended another";
  }
  return "";
}

const char* OperationName(TOperation o) {
  switch (o) {
    case TOperation::Delete: return "DeleteRecord";
    case TOperation::Modify: return "ModifyRecord";
    case TOperation::EditLock: return "GetCurrentRecord with lock";
  }
  return "";
}

// A stands on record 20 when B changes the table; then A deletes, modifies
// or starts to edit "its" record.  With the record gone the operation is
// refused with 8710 and every other record stays as B left it (the
// neighbour the position moved to, and a new record in the old slot, above
// all); with only other records changed it goes ahead on record 20.  Either
// way A keeps no lock.
TEST_F(ConcurrentChangeTest, AnOperationReachesItsOwnRecordOrFailsWhenAnotherUserDeletedIt) {
  for (const TOrder& order : Orders)
    for (TChange change : {TChange::OtherRecordsChanged, TChange::Deleted, TChange::SlotReused})
      for (TOperation op : {TOperation::Delete, TOperation::Modify, TOperation::EditLock}) {
        SCOPED_TRACE(std::string(order.name) + ", " + ChangeName(change) + ", " + OperationName(op));
        Build(order);
        std::vector<std::uint8_t> image, other;
        PositionOn(*a_, 20, image);
        std::map<std::int32_t, std::string> expected = {{10, "a"}, {20, "b"}, {30, "c"}};
        if (change == TChange::OtherRecordsChanged) {
          PositionOn(*b_, 30, other);
          SetName(*b_, other, "cc");
          b_->ModifyRecord(other.data(), false, true);
          Append(*b_, 40, "d", std::string(900, 'd'));
          expected[30] = "cc";
          expected[40] = "d";
        } else {
          PositionOn(*b_, 20, other);
          b_->DeleteRecord(true);
          expected.erase(20);
          if (change == TChange::SlotReused) {
            Append(*b_, 40, "b", std::string(1500, 'd'));
            expected[40] = "b";
          }
        }

        TErrorCode result = 0;
        switch (op) {
          case TOperation::Delete:
            result = ErrorOf([&] { a_->DeleteRecord(true); });
            break;
          case TOperation::Modify:
            SetName(*a_, image, "zz");
            result = ErrorOf([&] { a_->ModifyRecord(image.data(), false, true); });
            break;
          case TOperation::EditLock:
            result = a_->GetCurrentRecord(image.data(), true);
            break;
        }
        if (change == TChange::OtherRecordsChanged) {
          EXPECT_EQ(result, 0);
          if (op == TOperation::Delete) expected.erase(20);
          if (op == TOperation::Modify) expected[20] = "zz";
          if (op == TOperation::EditLock) {
            EXPECT_EQ(ID(*a_, image.data()), 20);
            EXPECT_EQ(a_->RecordWriteLocks().size(), 1u);
            a_->UserWriteUnlockAllRecords();
          }
        } else {
          EXPECT_EQ(result, VE_RECNOTFOUND);
        }
        EXPECT_TRUE(a_->RecordWriteLocks().empty());
        EXPECT_FALSE(a_->GetReadLocked());
        EXPECT_EQ(Contents(), expected);
        // B can lock and change every record: A left nothing held.
        for (const auto& [id, name] : expected) {
          PositionOn(*b_, id, other);
          EXPECT_EQ(b_->GetCurrentRecord(other.data(), true), 0) << id;
          b_->ModifyRecord(other.data(), true, true);
        }
        EXPECT_TRUE(b_->RecordWriteLocks().empty());
      }
}

enum class TNoteChange { Deleted, SlotReused, Rewritten, Removed };

// A read record 20 (not its note) before B changed it; then A reads the
// note through that image, with and without having refreshed its view in
// between.  The value is the record's note as it is now, or 8710 when the
// record is gone: never the note of the record that took the slot or the
// blocks, never a chain cut short (8711) or reported damaged.
TEST_F(ConcurrentChangeTest, AMemoReadThroughAnOldImageIsTheRecordsValueOrRecordNotFound) {
  struct TCase {
    const char* name;
    TNoteChange change;
  };
  const TCase cases[] = {{"deleted", TNoteChange::Deleted},
                         {"deleted, slot and blocks reused", TNoteChange::SlotReused},
                         {"note rewritten larger", TNoteChange::Rewritten},
                         {"note removed", TNoteChange::Removed}};
  for (const TOrder& order : Orders)
    for (const TCase& c : cases)
      for (bool refreshed : {false, true}) {
        SCOPED_TRACE(std::string(order.name) + ", " + c.name + (refreshed ? ", A refreshed" : ""));
        Build(order);
        std::vector<std::uint8_t> image, other;
        PositionOn(*a_, 20, image);
        PositionOn(*b_, 20, other);
        std::string now;
        switch (c.change) {
          case TNoteChange::Deleted:
            b_->DeleteRecord(true);
            break;
          case TNoteChange::SlotReused:
            b_->DeleteRecord(true);
            Append(*b_, 40, "b", std::string(1500, 'd'));
            break;
          case TNoteChange::Rewritten:
          case TNoteChange::Removed:
            now = c.change == TNoteChange::Rewritten ? std::string(3000, 'B') : std::string();
            ASSERT_EQ(b_->GetCurrentRecord(other.data(), true), 0);
            WriteNote(*b_, other, now);
            b_->ModifyRecord(other.data(), true, true);
            b_->FreeBlobs();
            // Another record takes whatever blocks were freed.
            Append(*b_, 50, "e", std::string(1500, 'e'));
            break;
        }
        if (refreshed) a_->Refresh();
        const auto [code, note] = ReadNote(*a_, image);
        if (c.change == TNoteChange::Deleted || c.change == TNoteChange::SlotReused) {
          EXPECT_EQ(code, VE_RECNOTFOUND);
        } else {
          EXPECT_EQ(code, VE_NONE);
          EXPECT_EQ(note.size(), now.size());
          EXPECT_EQ(note, now) << "(not the note as it is now)";
        }
        EXPECT_FALSE(a_->GetReadLocked());
        EXPECT_EQ(a_->BlobFile().BlobBufferCount(), 0);
      }
}

// Counting the records of a table without primary index may read them
// (deleted slots are found by their state byte); the read lock that takes
// ends with the count, and another user's update goes ahead.
TEST_F(ConcurrentChangeTest, CountingATableWithoutPrimaryIndexKeepsNoReadLock) {
  Build(Orders[3]);
  std::vector<std::uint8_t> other;
  PositionOn(*b_, 20, other);
  b_->DeleteRecord(true);
  auto c = Shared("t" + std::to_string(tables_));
  EXPECT_EQ(c->GetRecordCount(), 2);
  EXPECT_FALSE(c->GetReadLocked());
  EXPECT_EQ(ErrorOf([&] { Append(*b_, 40, "d", "x"); }), 0);
}

// An edit that moves the record out of the range: the edited record's lock
// is the one released, although the position has moved on.
TEST_F(ConcurrentChangeTest, ModifyWithUnlockReleasesTheEditedRecordAfterItLeftTheRange) {
  Build(Orders[0]);
  std::vector<std::uint8_t> from(a_->GetLogicalRecordSize()), to(a_->GetLogicalRecordSize()), image;
  a_->InitRecord(from.data());
  a_->InitRecord(to.data());
  SetID(*a_, from, 10);
  SetID(*a_, to, 25);
  a_->SetRange(false, from.data(), 1, to.data(), 1);
  PositionOn(*a_, 20, image);
  const std::int32_t n = a_->GetPhysicalRecordNumber();
  ASSERT_EQ(a_->GetCurrentRecord(image.data(), true), 0);
  SetID(*a_, image, 50);
  a_->ModifyRecord(image.data(), true, true);
  EXPECT_NE(a_->GetPhysicalRecordNumber(), n);
  EXPECT_TRUE(a_->RecordWriteLocks().empty());
  EXPECT_EQ(ErrorOf([&] { b_->UserWriteLockRecord(n); }), 0);
  b_->UserWriteUnlockRecord(n);
}


// A walks the name index with its pages cached; B moves the record A is
// about to step onto to the far end of the walk.  A's step lands on the old
// entry, the record read finds B's change, and the position is found again
// from the vanished key: the walk must go on past it or end, never return a
// record it has already passed.  (The record cache is cleared so that the
// step has to read the record, as it does once the cache recycled it.)
TEST_F(ConcurrentChangeTest, AWalkNeverStepsBackAfterAnotherUserMovedTheNextRecord) {
  struct TCase {
    bool forward;
    std::size_t readFirst;    // records A reads before B's change
    std::int32_t moved;       // the record B renames
    const char* newName;
    std::vector<std::string> walk;  // what A reads, in order
    TErrorCode end;
  };
  const TCase cases[] = {
      // "c" was last: it moves to the front, and the forward walk ends.
      {true, 2, 30, "0", {"a", "b"}, VE_EOF},
      // "b" moves past "c": the walk reaches "c", then "b" under its new name.
      {true, 1, 20, "d", {"a", "c", "d"}, VE_EOF},
      // Backward, "a" was first: it moves to the end, and the walk ends.
      {false, 2, 10, "z", {"c", "b"}, VE_BOF},
      // Backward, "b" moves in front of "a": the walk reaches "a", then "0".
      {false, 1, 20, "0", {"c", "a", "0"}, VE_BOF},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.forward ? "forward" : "backward") + ", record " + std::to_string(c.moved) + " -> " +
                 c.newName);
    Build(Orders[1]);
    std::vector<std::uint8_t> buffer(a_->GetLogicalRecordSize());
    std::vector<std::string> walk;
    auto step = [&] { return c.forward ? a_->GetNextRecord(buffer.data()) : a_->GetPriorRecord(buffer.data()); };
    if (c.forward) a_->SetToBegin(); else a_->SetToEnd();
    while (walk.size() < c.readFirst) {
      ASSERT_EQ(step(), VE_NONE);
      walk.push_back(Name(*a_, buffer.data()));
    }

    std::vector<std::uint8_t> image;
    PositionOn(*b_, c.moved, image);
    ASSERT_EQ(b_->GetCurrentRecord(image.data(), true), VE_NONE);
    SetName(*b_, image, c.newName);
    b_->ModifyRecord(image.data(), true, false);

    a_->ClearRecordBuffers();
    TErrorCode code;
    while ((code = step()) == VE_NONE && walk.size() < 10) walk.push_back(Name(*a_, buffer.data()));
    EXPECT_EQ(walk, c.walk);
    EXPECT_EQ(code, c.end);
    EXPECT_TRUE(a_->RecordWriteLocks().empty());
  }
}

}  // namespace
}  // namespace dftest
