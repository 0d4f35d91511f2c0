// Record slots, field access, defaults, validity checks, the free-record
// chain, the record cache and the data file's side of BLOB fields.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include "engine/base/cipher.h"
#include "engine/base/endian.h"
#include "engine/base/keyenc.h"
#include "engine/base/textconv.h"
#include "engine/blob/blobfile.h"
#include "tests/datafile/datafile_fixture.h"

namespace dftest {
namespace {

// Fixture over DataFileTest. The helpers below hand out records pinned by GetRecord, so each
// caller must release them with PutRecord.
class RecordsTest : public DataFileTest {
 protected:
  // Appends a record at the end of the file and returns it pinned.
  TRecord* Append(TDataFile& t) {
    TRecord* r = nullptr;
    // The slot named by NextPhysicalRecord lies just past the last slot, so GetRecord creates a
    // new slot there and advances the header's count.
    EXPECT_TRUE(t.GetRecord(t.Header().NextPhysicalRecord, false, false, 1, r));
    return r;
  }
  // Reads a 4-byte integer field into a zeroed 8-byte scratch. The null flag is thrown away, so a
  // null field cannot be told apart here.
  static std::int32_t IntOf(TDataFile& t, std::uint16_t field, const std::uint8_t* buffer) {
    std::uint8_t v[8] = {};
    bool isNull = false;
    t.GetField(false, field, buffer, v, isNull);
    return GetI32(v);
  }
  // A table "ID" integer (primary), "Name" string 20, filled with count
  // records whose ID is the slot number.
  std::unique_ptr<TDataFile> Filled(const std::string& name, int count, bool encrypted = false) {
    TTableShape shape = SimpleShape();
    // Password and encryption flag are set on every shape, but they only matter when encrypted is
    // true.
    shape.encrypted = encrypted;
    shape.password = "pw";
    Create(name, shape);
    // The session must know the password before Open can read an enciphered table.
    if (encrypted) GetCurrentFileSession().AddPassword("pw");
    auto t = Table(name);
    t->Open();
    for (int i = 1; i <= count; ++i) {
      TRecord* r = Append(*t);
      // Initialize(true) also assigns the next record ID, so record i gets ID i as well as slot i.
      r->Initialize(true);
      std::uint8_t v[4];
      PutI32(v, i);
      t->PutField(false, 1, r->GetRecordBufferPtr(), v);
      std::string text = "name " + std::to_string(i);
      t->PutField(false, 2, r->GetRecordBufferPtr(), text.c_str());
      // Without MarkModified the release by PutRecord would not write the changed buffer back.
      r->MarkModified();
      t->PutRecord(r);
    }
    // Closing writes every record out, and reopening starts the record cache and its counters
    // cold. The cache-counter tests rely on this.
    t->Close();
    t->Open();
    return t;
  }
};

TEST_F(RecordsTest, StringsBooleansAndNulls) {
  TTableShape shape;
  shape.fields = {Field("Text", dtString, 10), Field("Flag", dtBoolean), Field("Id", dtInteger),
                 Field("Auto", dtInteger)};
  shape.fields[3].SubType = stAutoInc;
  Create("v", shape);
  auto t = Table("v");
  t->Open();
  std::vector<std::uint8_t> buf(t->GetLogicalRecordSize());
  t->InitRecord(buf.data());
  char out[16];
  bool isNull = false;

  // Trailing blanks are stripped, so "abc  " reads back as "abc".
  t->PutField(false, 1, buf.data(), "abc  ");
  t->GetField(false, 1, buf.data(), out, isNull);
  EXPECT_FALSE(isNull);
  EXPECT_STREQ(out, "abc");
  // Fields start at offset 9, and each begins with a flag byte. A value of 1 there marks the field
  // as not null.
  EXPECT_EQ(buf[9], 1);
  // A string of blanks only strips to nothing and reads as null.
  t->PutField(false, 1, buf.data(), "    ");
  t->GetField(false, 1, buf.data(), out, isNull);
  EXPECT_TRUE(isNull);
  t->PutField(false, 1, buf.data(), "0123456789ABCDEF");  // cut to the size
  t->GetField(false, 1, buf.data(), out, isNull);
  EXPECT_STREQ(out, "0123456789");

  std::uint8_t b[2];
  PutU16(b, 255);
  // A boolean given 255 reads back as 1, not 255.
  t->PutField(false, 2, buf.data(), b);
  std::uint8_t v[4] = {};
  t->GetField(false, 2, buf.data(), v, isNull);
  EXPECT_EQ(GetU16(v), 1);
  EXPECT_FALSE(isNull);

  // With a null destination GetField only reports the null flag. A freshly initialised integer
  // field is null.
  t->GetField(false, 3, buf.data(), nullptr, isNull);
  EXPECT_TRUE(isNull);
  PutI32(v, -7);
  t->PutField(false, 3, buf.data(), v);
  EXPECT_EQ(IntOf(*t, 3, buf.data()), -7);
  // Putting a null pointer clears the field back to null.
  t->PutField(false, 3, buf.data(), nullptr);
  t->GetField(false, 3, buf.data(), nullptr, isNull);
  EXPECT_TRUE(isNull);

  // The auto-increment field is the record ID at offset 5 and never null.
  PutI32(v, 99);
  t->PutField(false, 4, buf.data(), v);
  EXPECT_EQ(TDataFile::GetRecordID(buf.data()), 99);
  // Null is ignored for the auto-increment field, and the ID 99 stays.
  t->PutField(false, 4, buf.data(), nullptr);
  t->GetField(false, 4, buf.data(), v, isNull);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(GetI32(v), 99);
  // There are only four fields, so number 5 names nothing.
  EXPECT_EQ(ErrorOf([&] { t->GetField(false, 5, buf.data(), v, isNull); }), VE_INVALIDFIELDNAME);
}

TEST_F(RecordsTest, DefaultsOfEveryConvertibleType) {
  TTableShape shape;
  // Adds a field with a default value. Size is needed only for strings.
  auto add = [&](const char* name, std::uint8_t type, const char* def, std::uint8_t size = 0) {
    shape.fields.push_back(Field(name, type, size));
    shape.fields.back().DefaultValue = def;
  };
  // The default "hello world" is longer than the field's size 5 and is cut to "hello".
  add("S", dtString, "hello world", 5);
  add("F", dtFloat, "2.5");
  // With Decimals 2, the value 12.345 is rounded to 12.35, not cut to 12.34.
  add("B", dtBCD, "12.345");
  shape.fields.back().Decimals = 2;
  add("D", dtDate, "3/15/2020");
  // Both "date" and "NOW" are accepted as words for the current day and moment, whatever their
  // case.
  add("Today", dtDate, "date");
  add("T", dtTime, "1:30:15 PM");
  add("Now", dtDateTime, "NOW");
  add("Small", dtSmallInt, "-12");
  add("Int", dtInteger, "123456");
  add("W", dtWord, "65535");
  add("Yes", dtBoolean, "TRUE");
  // A BLOB field takes no default: it reads as null below.
  add("Memo", dtBlob, "x");
  // An empty default leaves the field null.
  add("Plain", dtInteger, "");
  Create("d", shape);
  auto t = Table("d");
  t->Open();
  EXPECT_TRUE(t->HasDefaults());
  // Filling with 0xEE makes any byte that InitRecord did not overwrite show up.
  std::vector<std::uint8_t> buf(t->GetLogicalRecordSize(), 0xEE);
  t->InitRecord(buf.data());
  std::uint8_t v[264];
  bool isNull = false;
  auto get = [&](std::uint16_t n) {
    std::memset(v, 0, sizeof v);
    t->GetField(false, n, buf.data(), v, isNull);
  };
  get(1);
  EXPECT_STREQ(reinterpret_cast<char*>(v), "hello");
  get(2);
  EXPECT_EQ(GetF64(v), 2.5);
  get(3);
  EXPECT_EQ(GetI64(v), 12352);  // 12.35 with 2 decimals
  get(4);
  std::int32_t day = 0;
  ASSERT_TRUE(TryEncodeDate(2020, 3, 15, day));
  EXPECT_EQ(GetI32(v), day);
  get(5);
  EXPECT_EQ(GetI32(v), CurrentDayNumber());
  get(6);
  // A time is held as milliseconds since midnight: 1:30:15 PM is (13*3600 + 30*60 + 15) * 1000 =
  // 48615000.
  EXPECT_EQ(GetI32(v), (13 * 3600 + 30 * 60 + 15) * 1000);
  get(7);
  std::int32_t nowDay = 0, ms = 0;
  // A date-time is held as a double. Only its day part is compared, because the time of day moves
  // on while the test runs.
  SplitDateTime(GetF64(v), nowDay, ms);
  EXPECT_EQ(nowDay, CurrentDayNumber());
  get(8);
  EXPECT_EQ(GetI16(v), -12);
  get(9);
  EXPECT_EQ(GetI32(v), 123456);
  get(10);
  EXPECT_EQ(GetU16(v), 65535);
  get(11);
  EXPECT_EQ(GetU16(v), 1);
  EXPECT_FALSE(isNull);
  get(12);
  EXPECT_TRUE(isNull);
  get(13);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(buf[0], 0);  // the whole record was zeroed first
}

TEST_F(RecordsTest, ValidityChecks) {
  TTableShape shape;
  shape.fields = {Field("Req", dtString, 10), Field("Num", dtInteger), Field("When", dtDate),
                 Field("Money", dtBCD), Field("Word", dtWord), Field("Name", dtString, 10)};
  shape.fields[0].Required = true;
  shape.fields[1].MinValue = "1";
  shape.fields[1].MaxValue = "10";
  shape.fields[2].MinValue = "1/1/2000";
  shape.fields[3].Decimals = 2;
  shape.fields[3].MaxValue = "99.99";
  shape.fields[4].MaxValue = "1000";
  shape.fields[5].MinValue = "b";
  Create("c", shape);
  auto t = Table("c");
  t->Open();
  std::vector<std::uint8_t> buf(t->GetLogicalRecordSize());
  t->InitRecord(buf.data());
  // A required string left empty fails first. The error context holds the failing field's name.
  EXPECT_EQ(ErrorOf([&] { t->CheckRecordValidity(buf.data()); }), VE_REQDERR);
  EXPECT_EQ(GetErrorContext(0), "Req");
  t->PutField(false, 1, buf.data(), "x");
  // A null value is compared as zero.
  EXPECT_EQ(ErrorOf([&] { t->CheckRecordValidity(buf.data()); }), VE_MINVALERR);
  EXPECT_EQ(GetErrorContext(0), "Num");
  std::uint8_t v[8];
  PutI32(v, 11);
  t->PutField(false, 2, buf.data(), v);
  EXPECT_EQ(ErrorOf([&] { t->CheckRecordValidity(buf.data()); }), VE_MAXVALERR);
  // Bounds are inclusive: 10 equals MaxValue and passes. The same holds for the date equal to
  // 1/1/2000 and the name equal to "b" below.
  PutI32(v, 10);
  t->PutField(false, 2, buf.data(), v);
  std::int32_t day = 0;
  TryEncodeDate(1999, 12, 31, day);
  PutI32(v, day);
  t->PutField(false, 3, buf.data(), v);
  EXPECT_EQ(ErrorOf([&] { t->CheckRecordValidity(buf.data()); }), VE_MINVALERR);
  EXPECT_EQ(GetErrorContext(0), "When");
  PutI32(v, day + 1);
  t->PutField(false, 3, buf.data(), v);
  PutI64(v, 100002);  // 100.00
  t->PutField(false, 4, buf.data(), v);
  EXPECT_EQ(ErrorOf([&] { t->CheckRecordValidity(buf.data()); }), VE_MAXVALERR);
  PutI64(v, 99992);  // 99.99
  t->PutField(false, 4, buf.data(), v);
  PutU16(v, 1001);
  t->PutField(false, 5, buf.data(), v);
  EXPECT_EQ(ErrorOf([&] { t->CheckRecordValidity(buf.data()); }), VE_MAXVALERR);
  PutU16(v, 1000);
  t->PutField(false, 5, buf.data(), v);
  // Strings are compared against their bounds too: "a" sorts below MinValue "b".
  t->PutField(false, 6, buf.data(), "a");
  EXPECT_EQ(ErrorOf([&] { t->CheckRecordValidity(buf.data()); }), VE_MINVALERR);
  t->PutField(false, 6, buf.data(), "b");
  // ErrorOf gives 0 when no error is raised, so every field is now within its limits.
  EXPECT_EQ(ErrorOf([&] { t->CheckRecordValidity(buf.data()); }), 0);
}

TEST_F(RecordsTest, RecordIDsWrapToOne) {
  Create("ids", *std::make_unique<TTableShape>(SimpleShape()));
  auto t = Table("ids");
  t->Open();
  // After this, GetNextRecordID yields 2147483647. The next call wraps past the int32 maximum to 1
  // and skips 0.
  t->SetNextRecordID(2147483646);
  EXPECT_EQ(t->GetNextRecordID(), 2147483647);
  EXPECT_EQ(t->GetNextRecordID(), 1);
  t->SetRestructuring(true);
  // While restructuring, GetNextRecordID returns 0 and leaves the counter alone, so the next ID
  // afterwards is still 2.
  EXPECT_EQ(t->GetNextRecordID(), 0);
  t->SetRestructuring(false);
  EXPECT_EQ(t->GetNextRecordID(), 2);
}

TEST_F(RecordsTest, NewSlotsAndTheSlotLayoutOnDisk) {
  Create("slots", *std::make_unique<TTableShape>(SimpleShape()));
  auto t = Table("slots");
  t->Open();
  // The pointer is seeded with a non-null value, to show that asking for slot 0 succeeds and sets
  // it to nullptr.
  TRecord* none = reinterpret_cast<TRecord*>(1);
  EXPECT_TRUE(t->GetRecord(0, false, false, 1, none));
  EXPECT_EQ(none, nullptr);
  TRecord* r = Append(*t);
  EXPECT_EQ(r->GetRecordNumber(), 1);
  EXPECT_EQ(t->Header().NextPhysicalRecord, 2);
  EXPECT_TRUE(t->GetHeaderModified());
  r->Initialize(true);
  EXPECT_EQ(r->GetRecordID(), 1);
  t->PutField(false, 2, r->GetRecordBufferPtr(), "first");
  r->MarkModified();
  t->PutRecord(r);
  TRecord* again = nullptr;
  // Asking again for a record that is still pinned is served from the cache. It counts one hit and
  // makes no block read.
  const auto hits = t->GetRecordCacheHits();
  ASSERT_TRUE(t->GetRecord(1, false, false, 1, again));
  EXPECT_EQ(again, r);
  EXPECT_EQ(t->GetRecordCacheHits(), hits + 1);
  EXPECT_EQ(t->GetRecordBlockReads(), 0);  // never touched the disk
  t->PutRecord(again);
  // A slot beyond the end is a corrupt reference.
  EXPECT_EQ(ErrorOf([&] { t->GetRecord(5, false, false, 1, again); }), VE_FILECORRUPT);
  t->Close();

  auto b = ReadBytes("slots.dat");
  // The file is a 127-byte header, one 768-byte definition per field (two fields), and one 36-byte
  // slot.
  ASSERT_EQ(b.size(), 127u + 2 * 768u + 36u);
  const std::uint8_t* slot = &b[127 + 2 * 768];
  // Byte 0 of a slot is its deleted flag.
  EXPECT_EQ(slot[0], 0);
  EXPECT_EQ(GetI32(slot + 1), 1);
  EXPECT_EQ(GetI32(slot + 5), 1);
  EXPECT_EQ(slot[9], 0);  // ID null
  // Byte 14 is Name's not-null flag, and its text starts at byte 15.
  EXPECT_EQ(slot[14], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(slot + 15), "first");
  EXPECT_EQ(GetI32(&b[13]), 2);
  EXPECT_EQ(GetI32(&b[17]), 1);
}

TEST_F(RecordsTest, EncryptedSlotsAreEncipheredOnDisk) {
  auto t = Filled("enc", 3, true);
  TRecord* r = nullptr;
  ASSERT_TRUE(t->GetRecord(2, false, false, 1, r));
  EXPECT_EQ(IntOf(*t, 1, r->GetRecordBufferPtr()), 2);
  t->PutRecord(r);
  t->Close();
  auto b = ReadBytes("enc.dat");
  // These are the bytes of slot 2: header, two field definitions, then one 36-byte slot to skip.
  std::vector<std::uint8_t> slot(b.begin() + 127 + 2 * 768 + 36, b.begin() + 127 + 2 * 768 + 72);
  // Enciphered on disk, the ID bytes no longer read 2. Deciphering this slot on its own restores
  // the plain layout, so each slot is enciphered separately.
  EXPECT_NE(GetI32(&slot[10]), 2);
  DecryptContent(slot.data(), 36);
  EXPECT_EQ(slot[0], 0);
  EXPECT_EQ(GetI32(&slot[1]), 2);
  EXPECT_EQ(GetI32(&slot[10]), 2);
}

TEST_F(RecordsTest, ReadAheadFillsTheCacheInOneBlock) {
  auto t = Filled("ra", 100);
  TRecord* r = nullptr;
  // Read-ahead (true) fills the cache from slot 5 to the end in one block read: 100 - 5 + 1 = 96
  // records. It counts a single miss.
  ASSERT_TRUE(t->GetRecord(5, true, false, 1, r));
  EXPECT_EQ(t->GetRecordBlockReads(), 1);
  EXPECT_EQ(t->GetRecordCacheMisses(), 1);
  EXPECT_EQ(t->GetRecordBufferCount(), 96);  // 5 to 100
  EXPECT_EQ(t->RecordCache().Front(), r);
  EXPECT_EQ(IntOf(*t, 1, r->GetRecordBufferPtr()), 5);
  t->PutRecord(r);
  // Every later slot in that run comes from the cache, so the block-read count stays at 1.
  for (int n = 6; n <= 100; ++n) {
    ASSERT_TRUE(t->GetRecord(n, true, false, 1, r));
    EXPECT_EQ(IntOf(*t, 1, r->GetRecordBufferPtr()), n);
    t->PutRecord(r);
  }
  EXPECT_EQ(t->GetRecordBlockReads(), 1);
  // Backward from 4: one block holding 1 to 4.
  ASSERT_TRUE(t->GetRecord(4, true, false, -1, r));
  EXPECT_EQ(t->GetRecordBlockReads(), 2);
  EXPECT_EQ(t->GetRecordBufferCount(), 100);
  EXPECT_EQ(IntOf(*t, 1, r->GetRecordBufferPtr()), 4);
  t->PutRecord(r);
}

TEST_F(RecordsTest, ManyMoreRecordsThanTheCacheHoldsInRandomOrder) {
  const int count = 12000;  // 36-byte records: the cache holds 3640
  auto t = Filled("big", count);
  // The cache holds 131070 bytes' worth of slots: 131070 / 36 = 3640 records.
  EXPECT_EQ(t->GetRecordBufferCapacity(), 131070 / 36);
  std::vector<int> order(count);
  std::iota(order.begin(), order.end(), 1);
  std::mt19937 rng(7);
  std::shuffle(order.begin(), order.end(), rng);
  // Rewrite every record in random order with a new value.
  for (int n : order) {
    TRecord* r = nullptr;
    ASSERT_TRUE(t->GetRecord(n, false, false, 1, r));
    ASSERT_EQ(IntOf(*t, 1, r->GetRecordBufferPtr()), n);
    std::uint8_t v[4];
    PutI32(v, n * 3);
    t->PutField(false, 1, r->GetRecordBufferPtr(), v);
    r->MarkModified();
    t->PutRecord(r);
    ASSERT_LE(t->GetRecordBufferCount(), t->GetRecordBufferCapacity());
  }
  EXPECT_GT(t->GetRecordBlockWrites(), 0);
  t->Close();
  // Reopening reads from disk, so the values n * 3 must have reached the file.
  t->Open();
  std::shuffle(order.begin(), order.end(), rng);
  for (int n : order) {
    TRecord* r = nullptr;
    ASSERT_TRUE(t->GetRecord(n, false, false, 1, r));
    ASSERT_EQ(IntOf(*t, 1, r->GetRecordBufferPtr()), n * 3) << n;
    t->PutRecord(r);
  }
  // A sequential walk with read-ahead reads one block per 32 KiB.
  t->ClearBuffers(false);
  const auto reads = t->GetRecordBlockReads();
  for (int n = 1; n <= count; ++n) {
    TRecord* r = nullptr;
    ASSERT_TRUE(t->GetRecord(n, true, false, 1, r));
    ASSERT_EQ(IntOf(*t, 1, r->GetRecordBufferPtr()), n * 3);
    t->PutRecord(r);
  }
  // 32767 / 36 = 910 slots per block, so 12000 slots take ceil(12000 / 910) = 14 reads.
  const int perBlock = 32767 / 36;
  EXPECT_EQ(t->GetRecordBlockReads() - reads, (count + perBlock - 1) / perBlock);
}

TEST_F(RecordsTest, AFullCacheOfChangesIsWrittenBackInRunsBeforeRecycling) {
  auto t = Filled("full", 8000);
  const int capacity = t->GetRecordBufferCapacity();
  // Modify records 1..capacity (one run) so that every cached record is dirty.
  for (int n = 1; n <= capacity; ++n) {
    TRecord* r = nullptr;
    ASSERT_TRUE(t->GetRecord(n, false, false, 1, r));
    r->MarkModified();
    t->PutRecord(r);
  }
  EXPECT_EQ(t->GetRecordBufferCount(), capacity);
  const auto writes = t->GetRecordBlockWrites();
  TRecord* r = nullptr;
  // Slot capacity + 1 needs a buffer. The dirty run is written in one block and one buffer is
  // recycled, so the count stays at capacity.
  ASSERT_TRUE(t->GetRecord(capacity + 1, false, false, 1, r));
  EXPECT_EQ(t->GetRecordBlockWrites(), writes + 1);  // one run, one write
  EXPECT_EQ(t->GetRecordBufferCount(), capacity);
  t->PutRecord(r);

  // Records in use are never recycled: with all of them pinned the cache is
  // exhausted.
  std::vector<TRecord*> pinned;
  for (int n = 1; n <= capacity; ++n) {
    TRecord* p = nullptr;
    ASSERT_TRUE(t->GetRecord(n, false, false, 1, p));
    pinned.push_back(p);
  }
  // With every buffer pinned, no record can be recycled, and the request fails with
  // VE_FILECORRUPT.
  EXPECT_EQ(ErrorOf([&] { t->GetRecord(capacity + 2, false, false, 1, r); }), VE_FILECORRUPT);
  for (TRecord* p : pinned) t->PutRecord(p);
  // Once the pins are released, the same request succeeds.
  EXPECT_EQ(ErrorOf([&] { t->GetRecord(capacity + 2, false, false, 1, r); }), 0);
  t->PutRecord(r);
}

TEST_F(RecordsTest, UseCountIsBounded) {
  auto t = Filled("use", 1);
  TRecord* r = nullptr;
  // Each GetRecord pins slot 1 once more, up to MaxRecordUseCount pins.
  for (int i = 0; i < MaxRecordUseCount; ++i) ASSERT_TRUE(t->GetRecord(1, false, false, 1, r));
  TRecord* other = nullptr;
  // One pin past the limit is refused as corruption, and the count stays at the limit.
  EXPECT_EQ(ErrorOf([&] { t->GetRecord(1, false, false, 1, other); }), VE_FILECORRUPT);
  EXPECT_EQ(r->UseCount, MaxRecordUseCount);
  // ReleaseRecordBuffers drops every pin at once.
  t->ReleaseRecordBuffers();
  EXPECT_EQ(r->UseCount, 0);
  // Decrementing at zero leaves the count at zero; it does not underflow.
  r->DecUseCount();
  EXPECT_EQ(r->UseCount, 0);
}

TEST_F(RecordsTest, FreeChainIsUsedOnlyWithAPrimaryIndex) {
  auto t = Filled("free", 5);
  TRecord* r = nullptr;
  ASSERT_TRUE(t->GetRecord(2, false, false, 1, r));
  // Freeing slot 2 and then slot 4 builds the chain 4 -> 2. The head is always the slot freed
  // last.
  t->SetNextFreeRecord(r);
  t->PutRecord(r);
  ASSERT_TRUE(t->GetRecord(4, false, false, 1, r));
  t->SetNextFreeRecord(r);
  EXPECT_TRUE(r->GetIsDeleted());
  EXPECT_EQ(r->GetNextFreeRecord(), 2);
  t->PutRecord(r);
  EXPECT_EQ(t->GetNextFreeRecordNumber(), 4);
  t->Close();
  t->Open();
  // The chain survives a close and reopen. GetNextFreeRecord hands out the head (4) and moves the
  // head on to 2.
  ASSERT_TRUE(t->GetNextFreeRecord(r));
  EXPECT_EQ(r->GetRecordNumber(), 4);
  EXPECT_EQ(t->GetNextFreeRecordNumber(), 2);
  r->SetIsDeleted(false);
  t->PutRecord(r);
  ASSERT_TRUE(t->GetNextFreeRecord(r));
  EXPECT_EQ(r->GetRecordNumber(), 2);
  r->SetIsDeleted(false);
  t->PutRecord(r);
  // With the chain empty, the next free number is the end of the file: five slots, so 6.
  EXPECT_EQ(t->GetNextFreeRecordNumber(), 6);

  // Without a primary index every deletion is a chain of one and new
  // records always go to the end.
  TTableShape shape;
  shape.fields = {Field("A", dtInteger)};
  Create("nopk", shape);
  auto u = Table("nopk");
  u->Open();
  // Appends three slots and releases each at once, without initialising it.
  for (int i = 0; i < 3; ++i) u->PutRecord(Append(*u));
  ASSERT_TRUE(u->GetRecord(1, false, false, 1, r));
  u->SetNextFreeRecord(r);
  u->PutRecord(r);
  ASSERT_TRUE(u->GetRecord(2, false, false, 1, r));
  u->SetNextFreeRecord(r);
  // Without a primary index a freed slot links to nothing (0), and the head stays at the end, slot
  // 4.
  EXPECT_EQ(r->GetNextFreeRecord(), 0);
  u->PutRecord(r);
  EXPECT_EQ(u->GetNextFreeRecordNumber(), 4);
}

TEST_F(RecordsTest, AChainThatNamesALiveRecordIsRefused) {
  auto t = Filled("chain", 3);
  // Points the chain's head at slot 2, which is not deleted.
  t->SetNextFreeRecordNumber(2);  // slot 2 is live
  TRecord* r = nullptr;
  EXPECT_EQ(ErrorOf([&] { t->GetNextFreeRecord(r); }), VE_FILECORRUPT);
}

TEST_F(RecordsTest, BlobFieldsThroughOpenBuffers) {
  TTableShape shape = SimpleShape();
  shape.fields.push_back(Field("Memo", dtBlob));
  shape.fields.back().SubType = stMemo;
  Create("blob", shape);
  auto t = Table("blob");
  t->Open();
  TRecord* r = Append(*t);
  std::uint8_t* buf = r->GetRecordBufferPtr();
  std::int32_t size = 0, got = 0;
  // Field 2 is a string, so it cannot be opened as a BLOB.
  EXPECT_EQ(t->OpenBlob(false, 2, buf, 2), VE_INVALIDBLOBFIELD);
  // Before OpenBlob the field holds no handle, so each of these calls is refused.
  EXPECT_EQ(t->FreeBlob(false, 3, buf), VE_INVALIDBLOBHANDLE);
  EXPECT_EQ(t->GetBlobSize(false, 3, buf, size), VE_INVALIDBLOBHANDLE);
  EXPECT_FALSE(t->ValidBlobHandle(false, 3, buf));
  ASSERT_EQ(t->OpenBlob(false, 3, buf, 2), VE_NONE);
  EXPECT_TRUE(t->ValidBlobHandle(false, 3, buf));
  // While open, the field's four bytes after its flag hold a negative value that names the open
  // buffer.
  EXPECT_LT(GetI32(buf + shape.fields[2].Offset + 1), 0);
  EXPECT_EQ(t->OpenBlob(false, 3, buf, 2), VE_NONE);  // already open
  bool isNull = false;
  // Open and still empty, the BLOB reads as null.
  t->GetField(false, 3, buf, nullptr, isNull);
  EXPECT_TRUE(isNull);  // open and empty
  const std::string text(3000, 'q');
  ASSERT_EQ(t->PutBlob(false, 3, buf, 0, text.data(), static_cast<std::int32_t>(text.size())), VE_NONE);
  t->GetField(false, 3, buf, nullptr, isNull);
  EXPECT_FALSE(isNull);
  ASSERT_EQ(t->GetBlobSize(false, 3, buf, size), VE_NONE);
  EXPECT_EQ(size, 3000);
  // The blocks are flushed before FreeBlob, and freeing writes the BLOB's positive file offset
  // back into the field.
  t->BlobFile().FlushBlobBuffers();
  ASSERT_EQ(t->FreeBlob(false, 3, buf), VE_NONE);
  const std::int32_t offset = GetI32(buf + shape.fields[2].Offset + 1);
  EXPECT_GT(offset, 0);
  t->GetField(false, 3, buf, nullptr, isNull);
  EXPECT_FALSE(isNull);
  r->MarkModified();
  t->PutRecord(r);
  t->Close();

  t->Open();
  ASSERT_TRUE(t->GetRecord(1, false, false, 1, r));
  buf = r->GetRecordBufferPtr();
  ASSERT_EQ(t->OpenBlob(false, 3, buf, 1), VE_NONE);
  std::string back(3000, '\0');
  ASSERT_EQ(t->GetBlob(false, 3, buf, 0, back.data(), 3000, got), VE_NONE);
  EXPECT_EQ(got, 3000);
  EXPECT_EQ(back, text);
  // Truncating the open BLOB to 10 bytes shortens its size to 10.
  ASSERT_EQ(t->TruncateBlob(false, 3, buf, 10), VE_NONE);
  ASSERT_EQ(t->GetBlobSize(false, 3, buf, size), VE_NONE);
  EXPECT_EQ(size, 10);
  // FreeBlobs closes every open buffer. The field keeps its negative handle, which now names
  // nothing.
  t->FreeBlobs();
  EXPECT_FALSE(t->ValidBlobHandle(false, 3, buf));
  // A negative value naming no open buffer is a bad offset.
  EXPECT_EQ(t->OpenBlob(false, 3, buf, 1), VE_INVALIDBLOBOFFSET);
  t->PutRecord(r);

  // ClearBlobs empties every BLOB field of the current record.
  t->ClearRecordBuffers();
  ASSERT_TRUE(t->GetRecord(1, false, false, 1, r));
  // ClearBlobs acts on the current record, so the record is made current first.
  t->SetCurrentRecord(r);
  buf = r->GetRecordBufferPtr();
  t->ClearBlobs();
  ASSERT_EQ(t->GetBlobSize(false, 3, buf, size), VE_NONE);
  EXPECT_EQ(size, 0);
  t->GetField(false, 3, buf, nullptr, isNull);
  EXPECT_TRUE(isNull);
  // After the buffers are written the record learns the new first blocks.
  t->BlobFile().FlushBlobBuffers();
  // UpdateBlobOffsets replaces the open handles in buf with the first-block offsets known after
  // the flush.
  t->UpdateBlobOffsets(false, buf);
  EXPECT_GE(GetI32(buf + shape.fields[2].Offset + 1), 0);
  t->FreeBlobs();
  t->PutRecord(r);
}

}  // namespace
}  // namespace dftest
