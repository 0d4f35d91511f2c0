// The index file header, key definitions, key comparison and locks.
#include "engine/index/indexfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "engine/base/cipher.h"
#include "engine/base/endian.h"
#include "index_fixture.h"

using namespace Dbindx;
using namespace Dbbase;
using indextest::ErrorOf;

namespace {

// A missing or unreadable file yields an empty vector.
std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// KeyFieldCount ends equal to the number of listed fields, filled into KeyFields in order; flags
// not passed keep their defaults.
TKeyDefinition Definition(const std::string& name, std::uint16_t keySize, std::initializer_list<std::uint16_t> fields,
                          bool unique = false, TIndexCompression compression = icNone) {
  TKeyDefinition d;
  d.KeyName = name;
  d.KeySize = keySize;
  d.KeyUnique = unique;
  d.KeyCompression = compression;
  for (std::uint16_t f : fields) d.KeyFields[d.KeyFieldCount++] = f;
  return d;
}

// Every test starts with field 1 a 21-byte string, field 2 a 4-byte integer and field 3 a 4-byte
// blob.
class IndexFileTest : public indextest::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    owner.AddField(1, dtString, 21);
    owner.AddField(2, dtInteger, 4);
    owner.AddField(3, dtBlob, 4);
  }
  // Names are given without extension; the file on disk is the name plus ".idx", so Create("t")
  // writes t.idx.
  std::unique_ptr<TIndexFile> Create(const std::string& name = "t") {
    auto f = std::make_unique<TIndexFile>(&owner);
    f->SetFileName(Path(name));
    f->SetExclusive(true);
    f->CreateFile();
    return f;
  }
  std::unique_ptr<TIndexFile> Open(const std::string& name = "t", bool exclusive = true) {
    auto f = std::make_unique<TIndexFile>(&owner);
    f->SetFileName(Path(name));
    f->SetExclusive(exclusive);
    f->OpenFile();
    return f;
  }
  indextest::TFakeOwner owner;
};

// Only the extension of the last path component is replaced, not the dot in "dir.x", and
// surrounding spaces are dropped.
TEST_F(IndexFileTest, ProperFileNameTrimsAndReplacesTheExtension) {
  TIndexFile f;
  EXPECT_EQ(f.ProperFileName("  dir.x/table.dat "), "dir.x/table.idx");
  EXPECT_EQ(f.ProperFileName("dir.x/table"), "dir.x/table.idx");
}

// The header is one 4096-byte page: change count at 0, version 3 at byte 8, 4096 at byte 9
// matching the file length, key count at 13, then 120-byte key slots from 14, so slot 31 starts at
// 14 + 31 * 120 = 3734 and slot 32 at 3854.
TEST_F(IndexFileTest, NewFileHeaderBytesAtTheirOffsets) {
  auto f = Create();
  f->WriteHeader();
  f->CloseFile();
  auto bytes = FileBytes(Path("t.idx"));
  ASSERT_EQ(bytes.size(), 4096u);
  const std::uint8_t* h = bytes.data();
  EXPECT_EQ(GetI32(h + 0), 1);  // ChangeCount, incremented by the write
  EXPECT_EQ(GetI32(h + 4), 0);
  EXPECT_EQ(h[8], 3);
  EXPECT_EQ(GetI32(h + 9), 4096);
  EXPECT_EQ(h[13], 0);
  // Slot 31 at 3734: "Sys Deleted", KeySize 5, no flags, no fields.
  EXPECT_EQ(h[3734], 11);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 3735), 11), "Sys Deleted");
  // A slot holds a length byte and 30 name bytes, so the 16-bit key size sits at slot offset 31.
  EXPECT_EQ(GetU16(h + 3734 + 31), 5);
  for (int i = 33; i < 120; ++i) EXPECT_EQ(h[3734 + i], 0) << i;
  EXPECT_EQ(GetI32(h + 3974), 0);
  EXPECT_EQ(h[3978], 0);
  EXPECT_EQ(h[3979], 1);  // HeaderModified as it stood when written
  // Slots 0 to 30 of a new file are all zero.
  for (int i = 14; i < 3734; ++i) ASSERT_EQ(h[i], 0) << i;
  for (int i = 3980; i < 4096; ++i) ASSERT_EQ(h[i], 0) << i;
}

TEST_F(IndexFileTest, KeyDefinitionSlotLayout) {
  auto f = Create();
  TKeyDefinition primary = Definition("", 5, {2}, true);
  primary.KeyDescending = true;
  f->AddPrimaryKey(primary);
  // Slot layout checked below: flags at 33 to 36, field count at 37, one descending flag per field
  // from 38, 16-bit field numbers from 54.
  TKeyDefinition second = Definition("ByName", 26, {1, 2}, false, icFull);
  second.KeyCaseInsensitive = true;
  second.KeyFieldDescending[1] = true;
  f->AddSecondaryKey(second);
  f->SetHeaderRecordCount(7);
  f->WriteHeader();
  f->CloseFile();
  auto bytes = FileBytes(Path("t.idx"));
  const std::uint8_t* s0 = bytes.data() + 14;
  EXPECT_EQ(s0[0], 0);                 // primary has no name
  EXPECT_EQ(GetU16(s0 + 31), 5);
  EXPECT_EQ(s0[33], 1);                // descending
  EXPECT_EQ(s0[35], 1);                // unique
  EXPECT_EQ(s0[37], 1);                // field count
  EXPECT_EQ(GetU16(s0 + 54), 2);
  const std::uint8_t* s1 = bytes.data() + 134;
  EXPECT_EQ(GetShortStringField(s1, 30), "ByName");
  EXPECT_EQ(GetU16(s1 + 31), 26);
  EXPECT_EQ(s1[33], 0);
  EXPECT_EQ(s1[34], 1);                // case-insensitive
  EXPECT_EQ(s1[35], 0);
  EXPECT_EQ(s1[36], icFull);
  EXPECT_EQ(s1[37], 2);
  EXPECT_EQ(s1[38], 0);
  EXPECT_EQ(s1[39], 1);                // second field descending
  EXPECT_EQ(GetU16(s1 + 54), 1);
  EXPECT_EQ(GetU16(s1 + 56), 2);
  EXPECT_EQ(GetU16(s1 + 58), 0);
  // KeyCount counts secondary keys only: a primary and one secondary give 1.
  EXPECT_EQ(bytes[13], 1);             // KeyCount
  EXPECT_EQ(GetI32(bytes.data() + 3974), 7);

  // The definition read back on open must equal one decoded straight from the slot bytes, and a
  // freshly opened file reports its header unmodified.
  auto g = Open();
  TKeySlot slot;
  slot.Decode(s1);
  EXPECT_EQ(g->GetKeyDefinition(1), slot.Definition());
  EXPECT_EQ(g->GetKeyDefinition(1).KeyName, "ByName");
  EXPECT_EQ(g->GetHeaderRecordCount(), 7);
  EXPECT_FALSE(g->GetHeaderModified());
}

// Decoding a header and encoding it again gives back every byte: headers
// this program writes, and one of arbitrary bytes (nothing is normalised
// on the way through memory).
TEST_F(IndexFileTest, HeaderDecodeEncodeGivesBackEveryByte) {
  // Returns only the header page, decrypted when the owner encrypts, so each image is compared in
  // plain form.
  auto header = [&](const std::string& name) {
    auto bytes = FileBytes(Path(name + ".idx"));
    bytes.resize(IndexHeaderSize);
    if (owner.encrypted) DecryptContent(bytes.data(), IndexHeaderSize);
    return bytes;
  };
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> images;
  {
    auto f = Create("new");
    f->WriteHeader();
  }
  images.emplace_back("new file", header("new"));
  for (bool encrypted : {false, true}) {
    owner.encrypted = encrypted;
    const std::string name = encrypted ? "encrypted" : "plain";
    auto f = Create(name);
    TKeyDefinition primary = Definition("", 5, {2}, true);
    primary.KeyDescending = true;
    f->AddPrimaryKey(primary);
    TKeyDefinition byName = Definition("ByName", 26, {1, 2}, false, icFull);
    byName.KeyCaseInsensitive = true;
    byName.KeyFieldDescending[1] = true;
    f->AddSecondaryKey(byName);
    f->AddSecondaryKey(Definition("Gone", 8, {2}, true, icTrailingByte));
    std::uint8_t key[8] = {1};
    for (int i = 0; i < 1500; ++i) {
      PutU32(key + 4, static_cast<std::uint32_t>(i));
      f->SetKeyIndex(2);
      f->AddIndexKey(key, i + 1);
      f->SetKeyIndex(0);
      f->AddIndexKey(key, i + 1);
      f->IncHeaderRecordCount();
    }
    // Leaves a slot past KeyCount that keeps its free list.
    f->SetKeyIndex(2);
    f->DeletePrimarySecondaryKey(true);
    f->FlushPageBuffers();
    f->WriteHeader();
    f->CloseFile();
    images.emplace_back(name + " table with indexes, keys and a deleted index", header(name));
  }
  // A fixed seed makes the arbitrary image the same on every run.
  std::mt19937 random(25);
  std::vector<std::uint8_t> garbage(IndexHeaderSize);
  for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
  images.emplace_back("arbitrary bytes", garbage);

  for (const auto& [what, image] : images) {
    TIndexHeader h;
    h.Decode(image.data());
    // Prefilling with 0xEE means any byte Encode leaves unwritten shows up as a mismatch.
    std::vector<std::uint8_t> again(IndexHeaderSize, 0xEE);
    h.Encode(again.data());
    EXPECT_EQ(again, image) << what;
  }
  // Entry 2 is the encrypted table's header; after deleting "Gone" its key count still holds
  // ByName, so the round trip above covered a slot in use.
  EXPECT_NE(images[2].second[13], 0) << "the table case has a secondary index";
}

// A header write keeps what it does not interpret as it was on disk:
// reserved areas, the unused slot, a name's bytes past its length, a flag
// stored as 2.  (Small values: a key size in the unused slot above
// MaxKeySize would make the header refused.)
TEST_F(IndexFileTest, HeaderWriteKeepsBytesItDoesNotInterpret) {
  {
    auto f = Create();
    f->AddPrimaryKey(Definition("", 5, {2}, true));
    f->AddSecondaryKey(Definition("Name", 22, {1}));
    f->WriteHeader();
  }
  // Slot 1 begins at 134, so "Name" fills 135 to 138 and the bytes from 139 lie past its length;
  // the area after the record count and flags starts at 3980.
  struct Region {
    const char* what;
    int offset, length;
  } regions[] = {
      {"reserved after ChangeCount", 4, 4},
      {"slot 1 name past its length", 134 + 5, 26},
      {"slot 1 unique flag", 134 + 35, 1},
      {"slot 1 reserved", 134 + 94, 26},
      {"unused slot 32", 3854, 120},
      {"reserved at the end", 3980, 116},
  };
  std::vector<std::uint8_t> bytes = FileBytes(Path("t.idx"));
  // The pattern 2, 3, 4 repeats, so the one-byte unique flag becomes 2 and no value gets large.
  for (const Region& r : regions)
    for (int i = 0; i < r.length; ++i) bytes[r.offset + i] = static_cast<std::uint8_t>(2 + i % 3);
  {
    // The stream closes at the end of the scope, before Open reads the file.
    std::ofstream out(Path("t.idx"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto f = Open();
  EXPECT_EQ(f->GetKeyDefinition(1).KeyName, "Name");
  // A unique flag stored as 2 still reads as unique.
  EXPECT_TRUE(f->GetKeyUnique(1));
  // Changing the record count marks the header modified, so this WriteHeader really writes and
  // raises the change count by one.
  f->IncHeaderRecordCount();
  f->WriteHeader();
  f->CloseFile();
  const std::vector<std::uint8_t> after = FileBytes(Path("t.idx"));
  for (const Region& r : regions)
    EXPECT_TRUE(std::equal(bytes.begin() + r.offset, bytes.begin() + r.offset + r.length, after.begin() + r.offset))
        << r.what;
  EXPECT_EQ(GetI32(after.data() + 3974), 1);
  EXPECT_EQ(GetI32(after.data()), GetI32(bytes.data()) + 1);
}

TEST_F(IndexFileTest, WriteHeaderOnlyWhenModifiedAndCheckForChanges) {
  auto f = Create();
  f->WriteHeader();
  // A new header counts as modified, so the first write takes the change count from 0 to 1; a
  // second write with nothing changed leaves it.
  EXPECT_EQ(f->GetChangeCount(), 1);
  f->WriteHeader();  // nothing changed
  EXPECT_EQ(f->GetChangeCount(), 1);
  f->SetHeaderRecordCount(0);  // same value: not modified
  EXPECT_FALSE(f->GetHeaderModified());
  // Passing true writes even an unmodified header.
  f->WriteHeader(true);
  EXPECT_EQ(f->GetChangeCount(), 2);
  f->CloseFile();

  // Two shared openers: after a writes, b's check reports the change and reloads the header, so
  // a's record count shows, and the next check returns false.
  auto a = Open("t", false);
  auto b = Open("t", false);
  EXPECT_FALSE(b->CheckForChanges());
  a->IncHeaderRecordCount();
  a->WriteHeader();
  EXPECT_TRUE(b->CheckForChanges());
  EXPECT_EQ(b->GetHeaderRecordCount(), 1);
  EXPECT_FALSE(b->CheckForChanges());
}

TEST_F(IndexFileTest, WrongVersionIsRefusedAndTheFileClosed) {
  auto f = Create();
  f->WriteHeader();
  f->CloseFile();
  {
    std::fstream io(Path("t.idx"), std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(8);
    // Byte 8 holds the version 3 a new file gets; 4 is refused.
    io.put(4);
  }
  TIndexFile g(&owner);
  g.SetFileName(Path("t"));
  EXPECT_EQ(ErrorOf([&] { g.OpenFile(); }), VE_BADVERSION);
  // A refused open leaves the file closed.
  EXPECT_FALSE(g.IsOpen());
}

TEST_F(IndexFileTest, EncryptedHeaderOnDiskPlainInMemory) {
  owner.encrypted = true;
  auto f = Create();
  f->AddSecondaryKey(Definition("Name", 22, {1}, true));
  f->WriteHeader();
  f->CloseFile();
  auto bytes = FileBytes(Path("t.idx"));
  // The whole header is encrypted on disk, so byte 8 is not 3 until DecryptContent runs over all
  // 4096 bytes; in memory the opened file holds plain definitions and its first change check finds
  // nothing.
  EXPECT_NE(bytes[8], 3);
  DecryptContent(bytes.data(), 4096);
  EXPECT_EQ(bytes[8], 3);
  EXPECT_EQ(GetShortStringField(bytes.data() + 134, 30), "Name");
  auto g = Open();
  EXPECT_EQ(g->GetKeyDefinition(1).KeyName, "Name");
  EXPECT_FALSE(g->CheckForChanges());
}

TEST_F(IndexFileTest, AddKeyRefusals) {
  auto f = Create();
  f->AddPrimaryKey(Definition("", 5, {2}, true));
  // Each refused call below must leave this copy of the header unchanged.
  const TIndexHeader before = f->Header();
  TKeyDefinition seventeen = Definition("Wide", 17, {});
  seventeen.KeyFieldCount = 17;
  // Seventeen fields is one more than allowed, set directly since Definition fills only fields it
  // is given; "  " counts as an empty name, a leading digit is invalid and field 3 is a blob.
  struct Case {
    const char* what;
    std::function<void()> call;
    TErrorCode expected;
  } cases[] = {
      {"second primary", [&] { f->AddPrimaryKey(Definition("", 5, {2})); }, VE_PRIMARYKEYREDEFINE},
      {"17 fields", [&] { f->AddSecondaryKey(seventeen); }, VE_INDEXLIMIT},
      {"empty name", [&] { f->AddSecondaryKey(Definition("  ", 22, {1})); }, VE_INDEXNAMEREQUIRED},
      {"digit first", [&] { f->AddSecondaryKey(Definition("1st", 22, {1})); }, VE_INVALIDINDEXNAME},
      {"blob field", [&] { f->AddSecondaryKey(Definition("Memo", 5, {3})); }, VE_INVALIDINDEXTYPE},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.call), c.expected) << c.what;
    EXPECT_TRUE(before == f->Header()) << c.what;
  }
  f->AddSecondaryKey(Definition("Name", 22, {1}));
  // Name matching ignores case and surrounding spaces, so " nAME " collides with "Name".
  EXPECT_EQ(ErrorOf([&] { f->AddSecondaryKey(Definition(" nAME ", 22, {1})); }), VE_INDEXEXISTS);
  // Name plus K2 to K30 fill slots 1 to 30; the 31st is refused and slot 31 still holds "Sys
  // Deleted".
  for (int i = 2; i <= 30; ++i) f->AddSecondaryKey(Definition("K" + std::to_string(i), 22, {1}));
  EXPECT_EQ(f->GetKeyCount(), 30);
  EXPECT_EQ(ErrorOf([&] { f->AddSecondaryKey(Definition("K31", 22, {1})); }), VE_INDEXLIMIT);
  EXPECT_EQ(f->GetKeyDefinition(31).KeyName, "Sys Deleted");
  f->WriteHeader();
  f->CloseFile();

  auto shared = Open("t", false);
  // Adding a key needs exclusive access.
  EXPECT_EQ(ErrorOf([&] { shared->AddSecondaryKey(Definition("X", 22, {1})); }), VE_NEEDEXCLACCESS);
}

// A primary with no fields sets NoPrimaryKey and physical order; selecting the internal index
// turns physical order off and gives key size 5.
TEST_F(IndexFileTest, PrimaryWithoutFieldsMeansNoPrimaryKey) {
  auto f = Create();
  f->AddPrimaryKey(TKeyDefinition{});
  EXPECT_TRUE(f->GetNoPrimaryKey());
  EXPECT_TRUE(f->PhysicalOrder());
  f->SetKeyIndex(InternalKeyIndex);
  EXPECT_FALSE(f->PhysicalOrder());
  EXPECT_EQ(f->GetKeySize(), 5);
}

TEST_F(IndexFileTest, SetKeyNameSelectsWithoutRegardToCase) {
  auto f = Create();
  f->AddPrimaryKey(Definition("", 5, {2}, true));
  f->AddSecondaryKey(Definition("Name", 22, {1}));
  f->AddSecondaryKey(Definition("Other", 26, {1}));
  f->SetKeyName("other");
  EXPECT_EQ(f->GetKeyIndex(), 2);
  EXPECT_EQ(f->GetKeySize(), 26);
  f->SetKeyName("nothing");
  // An unknown name, like an empty one, falls back to index 0.
  EXPECT_EQ(f->GetKeyIndex(), 0);
  f->SetKeyName("NAME");
  EXPECT_EQ(f->GetKeyIndex(), 1);
  f->SetKeyName("");
  EXPECT_EQ(f->GetKeyIndex(), 0);
}

TEST_F(IndexFileTest, DeletedSecondaryMovesSlotsAndItsPagesAreReused) {
  auto f = Create();
  f->AddPrimaryKey(Definition("", 5, {2}, true));
  f->AddSecondaryKey(Definition("A", 8, {2}, true));
  f->AddSecondaryKey(Definition("B", 8, {2}, true));
  f->AddSecondaryKey(Definition("C", 8, {2}, true));
  // Only index 1, "A", receives keys.
  f->SetKeyIndex(1);
  std::uint8_t key[8] = {};
  for (int i = 0; i < 2000; ++i) {
    PutU32(key + 4, static_cast<std::uint32_t>(i));
    f->AddIndexKey(key, i + 1);
  }
  std::vector<std::int32_t> tree;
  // VerifyIndex returns the number of entries it found.
  EXPECT_EQ(f->VerifyIndex(&tree), 2000);
  const std::int32_t size = f->GetFileSize();
  // B and C move down to slots 1 and 2; A's slot lands at 3, just past KeyCount, with its root
  // cleared but its free-page list kept.
  f->DeletePrimarySecondaryKey(true);
  EXPECT_EQ(f->GetKeyCount(), 2);
  EXPECT_EQ(f->GetKeyDefinition(1).KeyName, "B");
  EXPECT_EQ(f->GetKeyDefinition(2).KeyName, "C");
  TKeyDefinition gone = f->GetKeyDefinition(3);
  EXPECT_EQ(gone.KeyName, "A");
  EXPECT_EQ(gone.RootPtr, 0);
  EXPECT_NE(gone.NextFreePagePtr, 0);
  EXPECT_EQ(f->GetKeyDefinition(31).KeyName, "Sys Deleted");

  // D is added into slot 3, the slot holding A's free list.
  f->AddSecondaryKey(Definition("D", 8, {2}, true));
  f->SetKeyIndex(3);
  for (int i = 0; i < 2000; ++i) {
    PutU32(key + 4, static_cast<std::uint32_t>(i));
    f->AddIndexKey(key, i + 1);
  }
  EXPECT_EQ(f->GetFileSize(), size);  // every page came from the free list
  EXPECT_EQ(f->VerifyIndex(), 2000);
}

TEST_F(IndexFileTest, CompareKeysByteOrder) {
  auto f = Create();
  const std::uint8_t a[] = {1, 0x10, 0x80}, b[] = {1, 0x10, 0x7F};
  // Bytes compare unsigned, so 0x80 beats 0x7F and gives 1; the fourth argument reverses the sign;
  // with length 2 only the equal prefix is compared.
  EXPECT_EQ(f->CompareKeys(a, b, 3, false), 1);
  EXPECT_EQ(f->CompareKeys(a, b, 3, true), -1);
  EXPECT_EQ(f->CompareKeys(a, b, 2, false), 0);
  const std::uint8_t null[] = {0, 0xFF}, value[] = {1, 0x00};
  // A first byte of 0 marks a null field.
  EXPECT_EQ(f->CompareKeys(null, value, 2, false), -1);  // null sorts first
}

TEST_F(IndexFileTest, CompareKeysWithLanguageUsesTheCollatorForText) {
  owner.language = 0x0409;  // English (United States)
  owner.AddField(4, dtString, 4);
  auto f = Create();
  // Key size 10 is (1 + 4) for string field 4 plus (1 + 4) for integer field 2.
  f->AddPrimaryKey(Definition("", 10, {4, 2}, true));
  // Key: indicator, 4 text bytes, indicator, 4 integer bytes.
  std::uint8_t lower[10] = {1, 'a', 'b', 0, 0, 1, 0x80, 0, 0, 2};
  std::uint8_t upper[10] = {1, 'B', 'a', 0, 0, 1, 0x80, 0, 0, 1};
  // Bytes alone put 'B' (0x42) before 'a' (0x61); the collator does not.
  EXPECT_EQ(f->CompareKeys(lower, upper, 10, false), -1);
  EXPECT_EQ(f->CompareKeys(lower, upper, 10, true), 1);
  // Equal text: the trailing integer decides as bytes.
  std::uint8_t same[10] = {1, 'a', 'b', 0, 0, 1, 0x80, 0, 0, 1};
  // Text ties, and the last integer byte 2 against 1 decides.
  EXPECT_EQ(f->CompareKeys(lower, same, 10, false), 1);
  // Null text sorts first whatever the text.
  std::uint8_t null[10] = {0, 'z', 0, 0, 0, 1, 0x80, 0, 0, 1};
  EXPECT_EQ(f->CompareKeys(null, lower, 10, false), -1);
  // The internal index always compares bytes.
  f->SetKeyIndex(InternalKeyIndex);
  // Bytewise, 'a' (0x61) is above 'B' (0x42), so 1.
  EXPECT_EQ(f->CompareKeys(lower, upper, 10, false), 1);
}

TEST_F(IndexFileTest, DescendingNonTextFieldWithLanguageSortsDescending) {
  owner.language = 0x0409;
  auto f = Create();
  TKeyDefinition d = Definition("", 5, {2}, true);
  d.KeyFieldDescending[0] = true;
  f->AddPrimaryKey(d);
  std::uint8_t one[5] = {1, 0x80, 0, 0, 1}, two[5] = {1, 0x80, 0, 0, 2}, null[5] = {0, 0, 0, 0, 0};
  // The descending field reverses the integer order: 1 against 2 gives 1.
  EXPECT_EQ(f->CompareKeys(one, two, 5, false), 1);
  EXPECT_EQ(f->CompareKeys(null, two, 5, false), -1);  // nulls still first
}

TEST_F(IndexFileTest, ClearHeaderEmptiesEveryIndexAndFreeList) {
  auto f = Create();
  // The counter goes into bytes 5 to 8, making each key distinct.
  f->AddPrimaryKey(Definition("", 9, {2}, true));
  f->AddSecondaryKey(Definition("A", 9, {2}, true));
  std::uint8_t key[9] = {1};
  for (int i = 0; i < 1000; ++i) {
    PutU32(key + 5, static_cast<std::uint32_t>(i));
    f->AddIndexKey(key, i + 1);
  }
  f->SetKeyIndex(1);
  for (int i = 0; i < 1000; ++i) {
    PutU32(key + 5, static_cast<std::uint32_t>(i));
    f->AddIndexKey(key, i + 1);
  }
  f->DeletePrimarySecondaryKey(true);  // slot 1 keeps A's free pages
  EXPECT_NE(f->GetKeyDefinition(1).NextFreePagePtr, 0);
  // ClearHeader shrinks the file back to the header page and zeroes root and free list of all 33
  // slots.
  f->ClearHeader();
  EXPECT_EQ(f->GetFileSize(), 4096);
  for (int i = 0; i < 33; ++i) {
    EXPECT_EQ(f->GetKeyDefinition(i).RootPtr, 0) << i;
    EXPECT_EQ(f->GetKeyDefinition(i).NextFreePagePtr, 0) << i;
  }
  f->AddSecondaryKey(Definition("B", 9, {2}, true));
  f->SetKeyIndex(1);
  f->AddIndexKey(key, 1);
  // With no free pages left, B's first page is the one right after the header, at 4096.
  EXPECT_EQ(f->GetRootPtr(), 4096);
  EXPECT_EQ(f->VerifyIndex(), 1);
}

TEST_F(IndexFileTest, LockRegionsExcludeWritersAndNotReaders) {
  auto f = Create();
  f->WriteHeader();
  f->CloseFile();
  auto a = Open("t", false);
  auto b = Open("t", false);
  ASSERT_TRUE(a->ReadLock());
  // A reader slot lies in 1 to 65534.
  EXPECT_GE(a->ReadLockSlot(), 1);
  EXPECT_LE(a->ReadLockSlot(), 65534);
  EXPECT_TRUE(a->ReadLock());  // already held
  ASSERT_TRUE(b->ReadLock());  // readers do not block each other
  // A writer's region covers every reader's byte.
  EXPECT_FALSE(b->LockRegion(Dbbase::WriterRegionOffset, Dbbase::WriterRegionLength, true) &&
               b->LockRegion(Dbbase::WriterRegionOffset, Dbbase::WriterRegionLength, false));
  EXPECT_TRUE(a->ReadUnLock());
  EXPECT_TRUE(b->ReadUnLock());
  ASSERT_TRUE(a->WriteLock());
  // With a's write lock held, b cannot lock a byte 7 below ReaderSlotTop; once a unlocks, the same
  // call succeeds.
  EXPECT_FALSE(b->LockRegion(Dbbase::ReaderSlotTop - 7, 1, true));
  EXPECT_TRUE(a->WriteUnLock());
  EXPECT_TRUE(b->LockRegion(Dbbase::ReaderSlotTop - 7, 1, true));
  EXPECT_TRUE(b->LockRegion(Dbbase::ReaderSlotTop - 7, 1, false));
}

}  // namespace
