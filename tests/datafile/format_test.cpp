// The data file's header, field definitions, creation, opening and the
// refusals of bad structures and damaged files.
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>

#include "engine/base/cipher.h"
#include "engine/base/endian.h"
#include "engine/base/language.h"
#include "engine/base/textutil.h"
#include "engine/blob/blobfile.h"
#include "engine/index/indexfile.h"
#include "tests/datafile/datafile_fixture.h"

namespace dftest {
namespace {

using FormatTest = DataFileTest;

// Each field definition takes 768 bytes after the 127-byte header, so definition n starts at Defs
// + 768 * (n - 1). The whole file is 127 + 768 * field count bytes before any records.
constexpr std::size_t Defs = 127;  // offset of field definition 1

// ProperFileName trims surrounding spaces and replaces any extension, in any case, with lowercase
// ".dat". A dot inside a directory name such as "data.dir" is not taken for the extension.
TEST_F(FormatTest, ProperFileNameTrimsAndReplacesTheExtension) {
  TDataFile t;
  EXPECT_EQ(t.ProperFileName(" faq.txt "), "faq.dat");
  EXPECT_EQ(t.ProperFileName("/data.dir/faq"), "/data.dir/faq.dat");
  EXPECT_EQ(t.ProperFileName("/data.dir/faq.DAT"), "/data.dir/faq.dat");
}

TEST_F(FormatTest, OneStringFieldLaysOutHeaderAndDefinitionByteExactly) {
  TTableShape shape;
  shape.fields = {Field("  Subject ", dtString, 30)};
  shape.description = "Questions";
  shape.major = 2;
  shape.minor = 7;
  Create("one", shape);
  // Create writes back into the caller's shape: the name loses its spaces, and the first field
  // gets offset 9.
  EXPECT_EQ(shape.fields[0].FieldName, "Subject");
  EXPECT_EQ(shape.fields[0].Offset, 9);

  ASSERT_TRUE(Exists("one.dat"));
  EXPECT_TRUE(Exists("one.idx"));
  EXPECT_FALSE(Exists("one.blb"));
  auto b = ReadBytes("one.dat");
  // The file holds the header and one definition, with no record bytes because the table is still
  // empty.
  ASSERT_EQ(b.size(), 127u + 768u);
  EXPECT_EQ(GetI32(&b[0]), 1);  // one header write, when the new table was closed
  // Offset 4 is the BLOB block size; the damaged-header test shows that a 0 there reads as 512.
  EXPECT_EQ(GetU32(&b[4]), 512u);
  // The format byte 3 is what ReadVersionNum reports below as "1.08".
  EXPECT_EQ(b[8], 3);
  // Offset 9 is the head of the free chain and offset 13 the next physical record; an empty table
  // holds 0 and 1, and the damage cases refuse other values.
  EXPECT_EQ(GetI32(&b[9]), 0);
  EXPECT_EQ(GetI32(&b[13]), 1);
  EXPECT_EQ(GetI32(&b[17]), 0);
  // Each field takes its physical size plus one byte. The string of 30 has physical size 31, so
  // the record is 9 + 31 + 1 = 41 bytes.
  EXPECT_EQ(GetU16(&b[21]), 41);  // 9 + 31 + 1
  // Offset 23 holds the field count and offset 25 the count of BLOB fields.
  EXPECT_EQ(GetU16(&b[23]), 1);
  EXPECT_EQ(GetU16(&b[25]), 0);
  // The description is a length byte at 35 followed by up to 50 characters.
  EXPECT_EQ(GetShortStringField(&b[35], 50), "Questions");
  // Byte 86 is the encryption flag, byte 87 the password length, and the password characters start
  // at 88.
  EXPECT_EQ(b[86], 0);
  EXPECT_EQ(b[87], 0);  // no password
  // The language ID is at 103, and the user major and minor versions are at 107 and 109.
  EXPECT_EQ(GetU16(&b[103]), 0);
  EXPECT_EQ(GetU16(&b[107]), 2);
  EXPECT_EQ(GetU16(&b[109]), 7);
  // Offset 111 must stay 0; the damage cases refuse a file with 4 there.
  EXPECT_EQ(GetU16(&b[111]), 0);
  // Definition 1 at 127.
  EXPECT_EQ(GetU16(&b[Defs + 0]), 1);
  // Within a definition: the number is at +0, the name at +2, the type at +84, the declared size
  // at +86, the physical size at +88 and the record offset at +90.
  EXPECT_EQ(GetShortStringField(&b[Defs + 2], 30), "Subject");
  EXPECT_EQ(b[Defs + 84], dtString);
  EXPECT_EQ(b[Defs + 86], 30);
  EXPECT_EQ(b[Defs + 88], 31);
  EXPECT_EQ(GetU16(&b[Defs + 90]), 9);

  // Reopening reads the same layout back through the accessors.
  auto t = Table("one");
  t->Open();
  EXPECT_EQ(t->GetPhysicalRecordSize(), 41);
  EXPECT_EQ(t->GetPhysicalFieldCount(), 1);
  EXPECT_EQ(t->GetLogicalFieldCount(), 1);
  EXPECT_EQ(t->GetPhysicalRecordsUsed(), 0);
  EXPECT_EQ(t->GetDescription(), "Questions");
  EXPECT_EQ(t->ReadVersionNum(vtFormat), "1.08");
  EXPECT_EQ(t->ReadVersionNum(vtUserMajor), "2");
  EXPECT_EQ(t->ReadVersionNum(vtUserMinor), "7");
  TFieldDefinition d;
  // Lookup by name ignores case, so "SUBJECT" finds "Subject".
  t->GetFieldDefinitionByName(true, "SUBJECT", d);
  EXPECT_EQ(d.FieldNumber, 1);
  // A field number past the count fails with the field-name error and keeps the asked-for number
  // as error context "2".
  EXPECT_EQ(ErrorOf([&] { t->GetFieldDefinition(true, 2, d); }), VE_INVALIDFIELDNAME);
  EXPECT_EQ(GetErrorContext(0), "2");
  EXPECT_EQ(ErrorOf([&] { t->GetFieldDefinitionByName(false, "Nope", d); }), VE_INVALIDFIELDNAME);
  t->Close();
  // Close drops the cached header, so the description reads empty and the last-updated stamp reads
  // 0.
  EXPECT_FALSE(t->IsOpen());
  EXPECT_EQ(t->GetDescription(), "");
  EXPECT_EQ(t->GetLastUpdated(), 0);
}

// An auto-increment integer gets offset 5 and consumes no field bytes. Count therefore still
// starts at 9, and the record is 9 + 2 + 1 = 12 bytes.
TEST_F(FormatTest, AutoIncrementTakesNoBytes) {
  TTableShape shape;
  shape.fields = {Field("ID", dtInteger), Field("Count", dtSmallInt)};
  shape.fields[0].SubType = stAutoInc;
  Create("auto", shape);
  EXPECT_EQ(shape.fields[0].Offset, 5);
  EXPECT_EQ(shape.fields[1].Offset, 9);
  auto t = Table("auto");
  t->Open();
  EXPECT_EQ(t->GetPhysicalRecordSize(), 12);
}

// One field of each type 1 to 15 is created. sizes gives a declared size where the type takes one,
// and expected gives the resulting physical size; for example, type 1 with size 10 becomes 11
// bytes.
TEST_F(FormatTest, EveryDataTypeGetsItsPhysicalSizeAndOffset) {
  TTableShape shape;
  const std::uint8_t sizes[] = {0, 10, 20, 0, 99, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 12};
  for (std::uint8_t type = 1; type <= 15; ++type) {
    shape.fields.push_back(Field("F" + std::to_string(type), type, sizes[type]));
    // Decimals are set on every field, but only dtBCD keeps them, as checked below.
    shape.fields.back().Decimals = 3;
  }
  // 64 is the smallest accepted BLOB block size; 63 is refused.
  shape.blobBlockSize = 64;
  Create("types", shape);
  const unsigned expected[] = {0, 11, 4, 4, 2, 2, 4, 8, 8, 7, 4, 8, 2, 4, 10, 12};
  auto t = Table("types");
  t->Open();
  unsigned offset = 9;
  for (std::uint16_t n = 1; n <= 15; ++n) {
    TFieldDefinition d;
    t->GetFieldDefinition(false, n, d);
    SCOPED_TRACE(n);
    EXPECT_EQ(d.PhysicalSize, expected[n]);
    EXPECT_EQ(d.Offset, offset);
    // The declared size survives only for types with HasDeclaredSize; all others read back 0.
    EXPECT_EQ(d.Size, HasDeclaredSize(d.DataType) ? sizes[n] : 0);
    EXPECT_EQ(d.Decimals, n == dtBCD ? 3 : 0);
    EXPECT_EQ(d.PhysicalDecimals, d.Decimals);
    EXPECT_EQ(d.CompiledExpression, nullptr);
    // Offsets advance by physical size + 1, so the final offset equals the record size.
    offset += expected[n] + 1;
  }
  EXPECT_EQ(t->GetPhysicalRecordSize(), offset);
  // Exactly one of the types is dtBlob, which is why one BLOB field exists and the .blb file is
  // created.
  EXPECT_EQ(t->GetBlobFieldCount(), 1);
  EXPECT_EQ(t->GetBlobBlockSize(), 64);
  EXPECT_TRUE(Exists("types.blb"));
}

TEST_F(FormatTest, LargeShapesRoundTrip) {
  {
    TTableShape shape;
    // 1024 fields is the ceiling; the refusal cases reject 1025. Each small int takes 2 + 1 bytes,
    // so the record is 9 + 3072 = 3081 bytes.
    for (int i = 0; i < 1024; ++i) shape.fields.push_back(Field("Field" + std::to_string(i), dtSmallInt));
    Create("wide", shape);
    auto t = Table("wide");
    t->Open();
    EXPECT_EQ(t->GetPhysicalFieldCount(), 1024);
    EXPECT_EQ(t->GetPhysicalRecordSize(), 9 + 1024 * 3);
    EXPECT_EQ(FileSize("wide.dat"), 127u + 768u * 1024u);
    auto b = ReadBytes("wide.dat");
    EXPECT_EQ(GetU16(&b[23]), 1024);
    EXPECT_EQ(GetU16(&b[21]), 9 + 1024 * 3);
    // The 1024th definition sits at 127 + 768 * 1023 = 785791.
    const std::size_t last = Defs + 768u * 1023u;
    EXPECT_EQ(GetU16(&b[last]), 1024);
    EXPECT_EQ(GetShortStringField(&b[last + 2], 30), "Field1023");
    EXPECT_EQ(b[last + 84], dtSmallInt);
    EXPECT_EQ(b[last + 88], 2);
    EXPECT_EQ(GetU16(&b[last + 90]), 9 + 1023 * 3);
  }
  {
    // 260 strings of 250 characters and 5 bytes: exactly 65535 bytes.
    TTableShape shape;
    for (int i = 0; i < 260; ++i) shape.fields.push_back(Field("S" + std::to_string(i), dtString, 250));
    shape.fields.push_back(Field("Tail", dtBytes, 5));
    Create("largest", shape);
    auto t = Table("largest");
    t->Open();
    // The record size is 9 + 260 * (251 + 1) + (5 + 1) = 65535, the largest a 16-bit size field
    // can hold.
    EXPECT_EQ(t->GetPhysicalRecordSize(), 65535);
    // A record this large fits no whole copy in 32K, so GetRecordsPer32K is 0, yet the record
    // buffer still holds 2.
    EXPECT_EQ(t->GetRecordsPer32K(), 0);
    EXPECT_EQ(t->GetRecordBufferCapacity(), 2);
    // One record of the largest size goes to disk and back.
    TRecord* r = nullptr;
    ASSERT_TRUE(t->GetRecord(1, true, false, 1, r));
    // Field 261 is Tail. Its five bytes end the record, which is why byte 65534 reads back as 5.
    t->PutField(false, 261, r->GetRecordBufferPtr(), "\x01\x02\x03\x04\x05");
    t->PutRecord(r);
    t->Close();
    auto b = ReadBytes("largest.dat");
    EXPECT_EQ(GetU16(&b[21]), 65535);
    // The file is 127 + 768 * 261 + 65535 = 266110 bytes: header, 261 definitions and one record.
    ASSERT_EQ(b.size(), 127u + 768u * 261u + 65535u);
    EXPECT_EQ(b.back(), 5);
    t->Open();
    ASSERT_TRUE(t->GetRecord(1, true, false, 1, r));
    EXPECT_EQ(r->GetRecordBufferPtr()[65534], 5);
    t->PutRecord(r);
  }
  {
    TTableShape shape;
    // 32 BLOB fields is the accepted maximum; 33 are refused.
    for (int i = 0; i < 32; ++i) shape.fields.push_back(Field("Memo" + std::to_string(i), dtBlob));
    Create("blobs", shape);
    EXPECT_TRUE(Exists("blobs.blb"));
    auto t = Table("blobs");
    t->Open();
    EXPECT_EQ(t->GetBlobFieldCount(), 32);
    EXPECT_TRUE(t->BlobFile().IsOpen());
    auto b = ReadBytes("blobs.dat");
    EXPECT_EQ(GetU16(&b[25]), 32);
    // Each BLOB field takes 4 + 1 bytes in the record, so the record is 9 + 160 = 169 bytes.
    EXPECT_EQ(GetU16(&b[21]), 9 + 32 * 5);
    EXPECT_EQ(b[Defs + 768 * 31 + 84], dtBlob);
  }
}

TEST_F(FormatTest, LanguageIsStoredAndUsedForNames) {
  // Primary language 0x07 with sublanguage 0x01 must be a valid locale, or the rest of the test
  // means nothing.
  const std::uint16_t german = MakeLanguageID(0x07, 0x01);
  ASSERT_TRUE(IsValidLocale(MakeLocaleID(german, 0)));
  TTableShape shape;
  shape.language = german;
  // The literal is split so that the hex escape does not swallow the following "e".
  shape.fields = {Field("Stra\xDF" "e", dtString, 10), Field("Zahl", dtInteger)};
  Create("lang", shape);
  auto b = ReadBytes("lang.dat");
  // The language ID is stored at 103, and the word after it stays 0.
  EXPECT_EQ(GetU16(&b[103]), german);
  EXPECT_EQ(GetU16(&b[105]), 0);
  auto t = Table("lang");
  t->Open();
  EXPECT_EQ(t->GetLanguageID(), german);
  // The index file takes its language from the data file.
  EXPECT_EQ(t->IndexFile().DataFile()->LanguageID(), german);

  // Names differing only in case are duplicates under the language too.
  TTableShape dup;
  dup.language = german;
  // The two names differ only in the case of their first letter, which the language folds
  // together.
  dup.fields = {Field("\xDC" "ber", dtString, 10), Field("\xFC" "ber", dtInteger)};  // cp1252
  EXPECT_EQ(ErrorOf([&] { Create("dup", dup); }), VE_DUPFIELDNAME);
}

TEST_F(FormatTest, EncryptedTableEnciphersStringsAndDefinitionsAndNeedsItsPassword) {
  TTableShape shape = SimpleShape();
  shape.encrypted = true;
  shape.password = " secret ";
  shape.description = "Private";
  Create("enc", shape);
  // The password added for the creation is gone again.
  EXPECT_FALSE(GetCurrentFileSession().CheckForPassword("secret"));

  auto b = ReadBytes("enc.dat");
  EXPECT_EQ(b[86], 1);
  // " secret " is trimmed to 6 characters. Only the characters are enciphered, in place, by
  // DecryptHeaderString's counterpart.
  ASSERT_EQ(b[87], 6);  // trimmed; the length byte stays plain
  std::uint8_t pw[6];
  std::memcpy(pw, &b[88], 6);
  DecryptHeaderString(pw, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pw), 6), "secret");
  EXPECT_NE(std::memcmp(&b[88], "secret", 6), 0);
  // The description keeps a plain length byte, 7, while its characters are enciphered like the
  // password.
  ASSERT_EQ(b[35], 7);
  std::uint8_t desc[7];
  std::memcpy(desc, &b[36], 7);
  DecryptHeaderString(desc, 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(desc), 7), "Private");
  // The definitions are one enciphered buffer.
  std::vector<std::uint8_t> defs(b.begin() + Defs, b.end());
  // DecryptContent is applied to each 768-byte definition in file order.
  for (std::size_t i = 0; i < defs.size(); i += 768) DecryptContent(&defs[i], 768);
  EXPECT_EQ(ReadFieldDefinition(&defs[0]).FieldName, "ID");
  EXPECT_EQ(ReadFieldDefinition(&defs[768]).FieldName, "Name");

  auto t = Table("enc");
  // Without the password in the session, Open fails and leaves both the data file and the index
  // file closed.
  EXPECT_EQ(ErrorOf([&] { t->Open(); }), VE_NOTSUFFTABLERIGHTS);
  EXPECT_FALSE(t->IsOpen());
  EXPECT_FALSE(t->IndexFile().IsOpen());

  int asked = 0;
  // The callback runs again after a failed attempt. The first call adds a wrong password, so only
  // the second call lets Open succeed, which asked == 2 confirms.
  t->SetPasswordCallback([&] {
    if (++asked == 1) {
      GetCurrentFileSession().AddPassword("wrong");
      return true;
    }
    GetCurrentFileSession().AddPassword("secret");
    return true;
  });
  t->Open();
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(t->GetIsEncrypted());
  EXPECT_EQ(t->GetPassword(), "secret");
  EXPECT_EQ(t->GetDescription(), "Private");
  TFieldDefinition d;
  t->GetFieldDefinition(false, 2, d);
  EXPECT_EQ(d.FieldName, "Name");
  t->Close();
  // Close forgets the password that was used to open the table.
  EXPECT_EQ(t->GetPassword(), "");
}

TEST_F(FormatTest, HeaderWritesCountChangesAndStampTheLocalTime) {
  Create("hdr", *std::make_unique<TTableShape>(SimpleShape()));
  auto t = Table("hdr");
  t->Open();
  const std::int32_t before = t->Header().ChangeCount;
  // Each forced WriteHeader raises ChangeCount by one and clears the modified flag.
  for (int i = 0; i < 3; ++i) t->WriteHeader(true);
  EXPECT_EQ(t->Header().ChangeCount, before + 3);
  EXPECT_EQ(t->GetHeaderModified(), false);
  t->WriteHeader(false);  // not modified: nothing written
  EXPECT_EQ(t->Header().ChangeCount, before + 3);

  // The local time now, in days from 1899-12-30.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  using namespace std::chrono;
  // The expected stamp counts whole days from 1899-12-30 plus the fraction of the day. For
  // example, noon on 1900-01-01 would be 2.5, and the test allows 5 seconds of slack.
  sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                 std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  double expected = (day - sys_days{year{1899} / December / 30}).count() +
                    (tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec) / 86400.0;
  EXPECT_NEAR(t->GetLastUpdated(), expected, 5.0 / 86400.0);
  t->Close();

  auto b = ReadBytes("hdr.dat");
  EXPECT_EQ(GetI32(&b[0]), before + 3);
  // The double at 27 is stored with 693594 days subtracted, so adding that back must give the same
  // day number; for any current date the stored value is negative.
  EXPECT_NEAR(GetF64(&b[27]) + 693594.0, expected, 5.0 / 86400.0);
  EXPECT_LT(GetF64(&b[27]), 0.0);  // stored with the base subtracted
}

TEST_F(FormatTest, SettersAndVersionOfAClosedTable) {
  TTableShape shape = SimpleShape();
  shape.major = 12;
  Create("set", shape);
  // A table obtained with false lacks exclusive access, as the VE_NEEDEXCLACCESS refusals here and
  // below show.
  auto t = Table("set", false);
  // ReadVersionNum reads the file itself, so it works on a table that was never opened.
  EXPECT_EQ(t->ReadVersionNum(vtFormat), "1.08");
  EXPECT_EQ(t->ReadVersionNum(vtUserMajor), "12");
  EXPECT_FALSE(t->IsOpen());

  t->SetForceBufferFlush(true);
  t->SetStrictChangeDetection(true);
  EXPECT_TRUE(t->GetForceBufferFlush());
  // Forcing buffer flushes also turns on OS write-through.
  EXPECT_TRUE(t->OSWriteThrough());
  t->Open();
  t->SetForceBufferFlush(false);  // ignored while open
  t->SetStrictChangeDetection(false);
  EXPECT_TRUE(t->GetForceBufferFlush());
  EXPECT_TRUE(t->GetStrictChangeDetection());
  // Temporary status can only change while the table is closed.
  EXPECT_EQ(ErrorOf([&] { t->SetTemporary(true); }), VE_TABLEOPEN);
  EXPECT_EQ(ErrorOf([&] { t->SetNextRecordID(10); }), VE_NEEDEXCLACCESS);
  t->FlushOSBuffers();
  t->Close();

  auto x = Table("set");
  x->Open();
  // Setting 41 makes the next ID 42, and that value is written to the header as LastRecordID and
  // survives a reopen.
  x->SetNextRecordID(41);
  EXPECT_EQ(x->GetNextRecordID(), 42);
  x->Close();
  x->Open();
  EXPECT_EQ(x->Header().LastRecordID, 42);
}

TEST_F(FormatTest, TemporaryTableIsDeletedOnClose) {
  TTableShape shape = SimpleShape();
  auto t = Table("temp");
  t->SetTemporary(true);
  // CreateDataFile is called directly here, so the fields are numbered first with the fixture's
  // Number helper.
  Number(shape.fields);
  t->CreateDataFile(0, 0, 0, 0, false, "", "", 512, 2, shape.fields.data(), 0, shape.keys.data(), false);
  ASSERT_TRUE(Exists("temp.dat"));  // survives its own creation
  t->Open();
  t->Close();
  // Close removes both the data file and the index file of a temporary table.
  EXPECT_FALSE(Exists("temp.dat"));
  EXPECT_FALSE(Exists("temp.idx"));
}

TEST_F(FormatTest, InMemoryTable) {
  TTableShape shape = SimpleShape();
  shape.fields.push_back(Field("Memo", dtBlob));
  Number(shape.fields);
  auto t = Table("mem");
  t->SetInMemory(true);
  // An in-memory table writes no .dat file, yet it still gets a BLOB file and keeps its
  // description and version.
  t->CreateDataFile(0, 0, 1, 2, false, "", "in memory", 512, 3, shape.fields.data(), 0, shape.keys.data(), false);
  EXPECT_FALSE(Exists("mem.dat"));
  t->Open();
  EXPECT_EQ(t->ReadVersionNum(vtFormat), "1.08");
  EXPECT_EQ(t->GetDescription(), "in memory");
  EXPECT_TRUE(t->BlobFile().IsOpen());
  t->Close();
  t->DeleteDataFile();
  // After DeleteDataFile the in-memory table can no longer be opened.
  EXPECT_NE(ErrorOf([&] { t->Open(); }), 0);
}

// ---- refusals of bad structures ----------------------------------------------

struct TRefusal {
  const char* name;
  TErrorCode error;
  std::function<void(TTableShape&)> change;
};

TEST_F(FormatTest, BadStructuresAreRefusedAndLeaveNoFiles) {
  const std::vector<TRefusal> cases = {
      {"empty password", VE_BADPASSWORD, [](TTableShape& s) { s.encrypted = true; s.password = "   "; }},
      {"long password", VE_BADPASSWORD, [](TTableShape& s) { s.encrypted = true; s.password = "0123456789abcdef"; }},
      {"unknown language", VE_LDNOTFOUND, [](TTableShape& s) { s.language = 0x3FF; }},
      {"no fields", VE_FIELDLIMIT, [](TTableShape& s) { s.fields.clear(); }},
      {"1025 fields", VE_FIELDLIMIT,
       [](TTableShape& s) {
         // Together with SimpleShape's two fields this makes 1025.
         for (int i = 0; i < 1023; ++i) s.fields.push_back(Field("X" + std::to_string(i), dtSmallInt));
       }},
      {"33 secondary indexes", VE_INDEXLIMIT,
       [](TTableShape& s) {
         for (int i = 0; i < 33; ++i) s.keys.push_back(Key("Ix" + std::to_string(i), {2}));
       }},
      {"31 secondary indexes", VE_INDEXLIMIT,
       [](TTableShape& s) {
         // 31 indexes are refused as well, while the 30 in the limits test pass.
         for (int i = 0; i < 31; ++i) s.keys.push_back(Key("Ix" + std::to_string(i), {2}));
       }},
      {"block size 63", VE_BLOBLIMIT, [](TTableShape& s) { s.blobBlockSize = 63; }},
      {"block size 65536", VE_BLOBLIMIT, [](TTableShape& s) { s.blobBlockSize = 65536; }},
      {"33 BLOB fields", VE_BLOBLIMIT,
       [](TTableShape& s) {
         for (int i = 0; i < 33; ++i) s.fields.push_back(Field("B" + std::to_string(i), dtBlob));
       }},
      {"name starting with a digit", VE_DUPFIELDNAME, [](TTableShape& s) { s.fields[1].FieldName = "1st"; }},
      {"blank name", VE_DUPFIELDNAME, [](TTableShape& s) { s.fields[1].FieldName = "  "; }},
      {"duplicate name", VE_DUPFIELDNAME, [](TTableShape& s) { s.fields.push_back(Field("NAME", dtInteger)); }},
      {"data type 0", VE_INVALIDFLDTYPE, [](TTableShape& s) { s.fields[1].DataType = 0; }},
      {"string of 251", VE_INVALIDFLDTYPE, [](TTableShape& s) { s.fields[1].Size = 251; }},
      {"calculated field", VE_INVALIDFLDTYPE,
       [](TTableShape& s) {
         // A field marked as calculated is refused at creation.
         s.fields.push_back(Field("Calc", dtInteger));
         s.fields.back().Calculated = true;
       }},
      {"bad default", VE_INVALIDVCHKSTRUCT, [](TTableShape& s) { s.fields[0].DefaultValue = "twelve"; }},
      {"bad minimum", VE_INVALIDVCHKSTRUCT, [](TTableShape& s) { s.fields[0].MinValue = "1.5.3"; }},
      {"bad date maximum", VE_INVALIDVCHKSTRUCT,
       [](TTableShape& s) {
         s.fields.push_back(Field("When", dtDate));
         s.fields.back().MaxValue = "not a date";
       }},
      {"record too big", VE_RECTOOBIG,
       [](TTableShape& s) {
         // Already 9 + 261 * 252 = 65781 bytes exceeds the 16-bit limit, even before SimpleShape's
         // own fields.
         for (int i = 0; i < 261; ++i) s.fields.push_back(Field("S" + std::to_string(i), dtString, 250));
       }},
      {"key field missing", VE_INVALIDIDXDESC, [](TTableShape& s) { s.keys.push_back(Key("ByX", {9})); }},
      {"key too long", VE_INVALIDKEYSIZE,
       [](TTableShape& s) {
         for (int i = 0; i < 5; ++i) s.fields.push_back(Field("L" + std::to_string(i), dtString, 250));
         // The key spans the five 250-character strings, fields 3 to 7.
         s.keys.push_back(Key("Long", {3, 4, 5, 6, 7}));
       }},
      {"key without fields", VE_INVALIDKEYSIZE, [](TTableShape& s) { s.keys.push_back(Key("Empty", {})); }},
      {"index name with a digit", VE_INVALIDINDEXNAME, [](TTableShape& s) { s.keys.push_back(Key("9x", {2})); }},
      {"duplicate index name", VE_INDEXEXISTS,
       [](TTableShape& s) {
         s.keys.push_back(Key("ByName", {2}));
         // Index names are compared without regard to case.
         s.keys.push_back(Key("BYNAME", {1}));
       }},
      {"BLOB key field", Dbbase::VE_INVALIDINDEXTYPE,
       [](TTableShape& s) {
         s.fields.push_back(Field("Memo", dtBlob));
         // Memo is field 3, and a BLOB field cannot be part of a key.
         s.keys.push_back(Key("ByMemo", {3}));
       }},
  };
  for (const TRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    TTableShape shape = SimpleShape();
    c.change(shape);
    // A refused Create must leave no data, index or BLOB file behind.
    EXPECT_EQ(ErrorOf([&] { Create("bad", shape); }), c.error);
    EXPECT_FALSE(Exists("bad.dat"));
    EXPECT_FALSE(Exists("bad.idx"));
    EXPECT_FALSE(Exists("bad.blb"));
    // Nor may the refused Create leave its trimmed password in the session.
    EXPECT_FALSE(GetCurrentFileSession().CheckForPassword(Dbbase::AllTrim(shape.password)));
  }
}

TEST_F(FormatTest, SizesAreNormalisedAndTheLimitsThemselvesPass) {
  TTableShape shape = SimpleShape();
  // An integer ignores its declared size of 20, and the size is set to 0 in the shape.
  shape.fields.push_back(Field("Num", dtInteger, 20));
  shape.fields.push_back(Field("Max", dtString, 250));
  shape.encrypted = true;
  // 15 characters is the longest password accepted; 16 is refused.
  shape.password = "123456789012345";
  for (int i = 0; i < 30; ++i) shape.keys.push_back(Key("Ix" + std::to_string(i), {2}));
  // 65535 is the largest accepted BLOB block size.
  shape.blobBlockSize = 65535;
  Create("limits", shape);
  EXPECT_EQ(shape.fields[2].Size, 0);
  EXPECT_EQ(shape.keys[0].KeySize, 5);
  EXPECT_EQ(shape.keys[1].KeySize, 22 + 4);  // non-unique: room for the record ID
  // The table is encrypted, so its password must be in the session before Open.
  GetCurrentFileSession().AddPassword("123456789012345");
  auto t = Table("limits");
  t->Open();
  EXPECT_EQ(t->IndexFile().GetKeyCount(), 30);
  EXPECT_EQ(t->GetBlobBlockSize(), 65535);
}

TEST_F(FormatTest, CreateNeedsExclusiveWritableClosedTable) {
  TTableShape shape = SimpleShape();
  Number(shape.fields);
  auto t = Table("x", false);
  EXPECT_EQ(ErrorOf([&] {
              t->CreateDataFile(0, 0, 0, 0, false, "", "", 512, 2, shape.fields.data(), 0, shape.keys.data(), false);
            }),
            VE_NEEDEXCLACCESS);
  auto r = Table("x");
  // A read-only table cannot be created; the attempt fails with an access error and leaves no
  // file.
  r->SetReadOnly(true);
  EXPECT_EQ(ErrorOf([&] {
              r->CreateDataFile(0, 0, 0, 0, false, "", "", 512, 2, shape.fields.data(), 0, shape.keys.data(), false);
            }),
            VE_OSEACCES);
  EXPECT_FALSE(Exists("x.dat"));
}

// ---- damaged files -----------------------------------------------------------

TEST_F(FormatTest, DamagedHeadersAreRefused) {
  TTableShape shape = SimpleShape();
  Create("t", shape);
  const auto good = ReadBytes("t.dat");
  struct TDamage {
    const char* name;
    TErrorCode error;
    std::function<void(std::vector<std::uint8_t>&)> change;
  };
  const std::vector<TDamage> damages = {
      {"one byte too long", VE_HEADERCORRUPT, [](auto& b) { b.push_back(0); }},
      {"one slot more than counted", VE_HEADERCORRUPT, [](auto& b) { b.resize(b.size() + 34); }},
      {"field count 3", VE_HEADERCORRUPT, [](auto& b) { PutU16(&b[23], 3); }},
      {"field count 0", VE_HEADERCORRUPT, [](auto& b) { PutU16(&b[23], 0); }},
      {"field count 1025", VE_HEADERCORRUPT, [](auto& b) { PutU16(&b[23], 1025); }},
      {"record size", VE_HEADERCORRUPT, [](auto& b) { PutU16(&b[21], 40); }},
      {"record size 0", VE_HEADERCORRUPT, [](auto& b) { PutU16(&b[21], 0); }},
      {"calculated length", VE_HEADERCORRUPT, [](auto& b) { PutU16(&b[111], 4); }},
      {"next physical record", VE_HEADERCORRUPT, [](auto& b) { PutI32(&b[13], 2); }},
      {"free chain head", VE_HEADERCORRUPT, [](auto& b) { PutI32(&b[9], 5); }},
      {"field offset", VE_HEADERCORRUPT, [](auto& b) { PutU16(&b[Defs + 768 + 90], 12); }},
      {"field number", VE_HEADERCORRUPT, [](auto& b) { PutU16(&b[Defs + 768], 7); }},
      {"truncated definitions", VE_HEADERCORRUPT, [](auto& b) { b.resize(127 + 800); }},
      {"truncated header", VE_HEADERCORRUPT, [](auto& b) { b.resize(100); }},
      {"format version 2", VE_BADVERSION, [](auto& b) { b[8] = 2; }},
      {"missing language", VE_LDNOTFOUND, [](auto& b) { PutU16(&b[103], 0x3FF); }},
  };
  for (const TDamage& d : damages) {
    SCOPED_TRACE(d.name);
    // Each damage starts from a fresh copy of the good bytes.
    auto bytes = good;
    d.change(bytes);
    WriteBytes("t.dat", bytes);
    auto t = Table("t");
    EXPECT_EQ(ErrorOf([&] { t->Open(); }), d.error);
    EXPECT_FALSE(t->IsOpen());
    EXPECT_FALSE(t->IndexFile().IsOpen());
  }

  // An older format is reported, never opened.
  auto bytes = good;
  bytes[8] = 2;
  WriteBytes("t.dat", bytes);
  // ReadVersionNum still reports the version of a file that Open refuses: byte 2 reads as "1.04"
  // and byte 9 as empty.
  EXPECT_EQ(Table("t")->ReadVersionNum(vtFormat), "1.04");
  bytes[8] = 9;
  WriteBytes("t.dat", bytes);
  EXPECT_EQ(Table("t")->ReadVersionNum(vtFormat), "");

  // A block size of 0 reads as 512; a repair opens a file one byte too long.
  bytes = good;
  PutU32(&bytes[4], 0);
  bytes.push_back(0);
  WriteBytes("t.dat", bytes);
  auto t = Table("t");
  // In repair mode the extra byte is tolerated, and the zeroed block size reads as 512.
  t->SetRepairing(true);
  t->Open();
  EXPECT_EQ(t->GetBlobBlockSize(), 512);
}

TEST_F(FormatTest, CorruptedAndTruncatedFilesNeverCrash) {
  TTableShape shape = SimpleShape();
  shape.fields.push_back(Field("Memo", dtBlob));
  shape.fields.push_back(Field("When", dtDate));
  // The date field defaults to "DATE", so record bytes and default values are part of the damage
  // targets too.
  shape.fields.back().DefaultValue = "DATE";
  shape.keys.push_back(Key("ByName", {2}));
  Create("f", shape);
  {
    auto t = Table("f");
    t->Open();
    for (int i = 0; i < 20; ++i) {
      TRecord* r = nullptr;
      // Each record is taken at NextPhysicalRecord, so the 20 records fill positions 1 to 20.
      ASSERT_TRUE(t->GetRecord(t->Header().NextPhysicalRecord, false, false, 1, r));
      t->InitRecord(r->GetRecordBufferPtr());
      std::uint8_t id[4];
      PutI32(id, i);
      t->PutField(false, 1, r->GetRecordBufferPtr(), id);
      t->PutField(false, 2, r->GetRecordBufferPtr(), "some name");
      t->PutRecord(r);
    }
  }
  const auto good = ReadBytes("f.dat");
  std::uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed makes all 400 rounds repeat the same way.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  int opened = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    auto bytes = good;
    // Every fourth round cuts the file to a random length shorter than the original.
    if (round % 4 == 0) {
      bytes.resize(next() % bytes.size());
    } else {
      // Hit the header and definitions most of the time.
      const std::size_t span = round % 4 == 3 ? bytes.size() : 127 + 768 * 2;
      // 1 to 3 bytes are overwritten, with values taken from the generator's higher bits.
      for (int k = 0; k < 1 + round % 3; ++k) bytes[next() % span] = static_cast<std::uint8_t>(next() >> 16);
    }
    WriteBytes("f.dat", bytes);
    auto t = Table("f");
    try {
      t->Open();
      ++opened;
      // Walk whatever the header says is there.
      for (std::int32_t n = 1; n < t->Header().NextPhysicalRecord; ++n) {
        TRecord* r = nullptr;
        t->GetRecord(n, true, false, 1, r);
        bool isNull = false;
        std::uint8_t value[264];
        for (std::uint16_t f = 1; f <= t->GetPhysicalFieldCount(); ++f) t->GetField(false, f, r->GetRecordBufferPtr(), value, isNull);
        t->PutRecord(r);
      }
      t->Close();
    } catch (...) {
      ++refused;
      EXPECT_NE(GetLastErrorNumber(), 0);
      EXPECT_FALSE(t->IsOpen());
    }
  }
  // Both outcomes must occur, so the damage neither always passes nor always fails.
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(FormatTest, FailedIndexCreationRemovesTheDataFile) {
  // The index file cannot be created where a directory of its name stands.
  std::filesystem::create_directory(Path("blocked.idx"));
  TTableShape shape = SimpleShape();
  // Create fails because the index file cannot be made, and the data file it already wrote is
  // removed again.
  EXPECT_NE(ErrorOf([&] { Create("blocked", shape); }), 0);
  EXPECT_FALSE(Exists("blocked.dat"));

  // The same for the BLOB file: data and index file go again.
  std::filesystem::create_directory(Path("memo.blb"));
  shape.fields.push_back(Field("Memo", dtBlob));
  // The BLOB file fails the same way, and both the data file and the index file are removed.
  EXPECT_NE(ErrorOf([&] { Create("memo", shape); }), 0);
  EXPECT_FALSE(Exists("memo.dat"));
  EXPECT_FALSE(Exists("memo.idx"));
}

TEST_F(FormatTest, ATableCreatedOverAnotherReplacesAllItsFiles) {
  TTableShape withMemo = SimpleShape();
  withMemo.fields.push_back(Field("Memo", dtBlob));
  Create("again", withMemo);
  ASSERT_TRUE(Exists("again.blb"));
  TTableShape plain = SimpleShape();
  Create("again", plain);
  // Creating over an existing table removes its old BLOB file when the new shape has no BLOB
  // field.
  EXPECT_FALSE(Exists("again.blb"));
  auto t = Table("again");
  t->Open();
  EXPECT_EQ(t->GetPhysicalFieldCount(), 2);
}

}  // namespace
}  // namespace dftest
