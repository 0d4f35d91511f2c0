// Page images: the four leaf compression modes, non-leaf pages, free pages.
#include "engine/index/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "index_fixture.h"

using namespace Dbindx;
using namespace Dbbase;
using indextest::ErrorOf;

namespace {

// Suffixed keys get KeyIndex 1 and are not unique; unsuffixed keys get KeyIndex 0 and are unique.
TPageKeyInfo Info(std::uint16_t keySize, TIndexCompression c, bool suffix) {
  TPageKeyInfo info;
  info.KeySize = keySize;
  info.KeyCompression = c;
  info.KeyIndex = suffix ? 1 : 0;
  info.KeyUnique = !suffix;
  return info;
}

// Sorted distinct keys with shared prefixes and zero tails, as text keys have.
std::vector<std::vector<std::uint8_t>> Keys(int n, int keySize, bool suffix, std::mt19937& rng) {
  std::vector<std::vector<std::uint8_t>> keys;
  int body = suffix ? keySize - 4 : keySize;
  for (int i = 0; i < n; ++i) {
    std::vector<std::uint8_t> k(keySize, 0);
    // Lengths run from 0, so some bodies are all zeros; only 'a' to 'c' are used, making shared
    // prefixes common.
    int len = std::uniform_int_distribution<int>(0, body)(rng);
    for (int j = 0; j < len; ++j) k[j] = static_cast<std::uint8_t>('a' + rng() % 3);
    // i * 7919 gives each suffixed key its own 4-byte tail.
    if (suffix) PutU32(k.data() + body, static_cast<std::uint32_t>(i * 7919));
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  // Vectors of uint8_t sort as unsigned bytes, matching key order; removing duplicates can return
  // fewer than n keys.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

struct Mode {
  TIndexCompression compression;
  int keySize;
  bool suffix;
};

class PageRoundTrip : public ::testing::TestWithParam<Mode> {};

TEST_P(PageRoundTrip, EntriesSurviveWriteAndRead) {
  const Mode m = GetParam();
  // The seed depends on the mode, so each case is repeatable but differs from the others.
  std::mt19937 rng(m.keySize * 31 + m.compression);
  TPageKeyInfo info = Info(static_cast<std::uint16_t>(m.keySize), m.compression, m.suffix);
  auto keys = Keys(400, m.keySize, m.suffix, rng);
  TPage page(info);
  page.SetPageType(ptRootLeaf);
  page.KeyCounter = 0;
  int n = 0;
  // InsertKeyEntry leaves KeyCounter on the new entry, which SetValue and, on overflow,
  // DeleteKeyEntry use; filling stops at the first key that does not fit.
  for (auto& k : keys) {
    page.InsertKeyEntry(k.data());
    page.SetValue(page.KeyCounter, 1000 + n);
    ++n;
    if (page.Overflows()) {
      page.DeleteKeyEntry();
      --n;
      break;
    }
  }
  ASSERT_GT(n, 0);
  // The size kept while inserting must equal a full recount.
  std::int32_t incremental = page.CompressedBytes();
  page.CalculateCompressedSize();
  EXPECT_EQ(page.CompressedBytes(), incremental);
  // Prefilling with 0xEE exposes any byte past the used area that Write fails to zero.
  std::vector<std::uint8_t> image(PageSize, 0xEE);
  page.Write(image.data());
  EXPECT_EQ(image[0], ptRootLeaf);
  EXPECT_EQ(GetU16(image.data() + 1), n);
  // Uncompressed pages hold key plus 4-byte value per entry (13 bytes for key 9) and store 0 at
  // offset 11; compressed pages store their compressed size there.
  int used = m.compression == icNone ? n * (m.keySize + 4) : page.CompressedSize();
  EXPECT_EQ(GetU16(image.data() + 11), m.compression == icNone ? 0 : used);
  ASSERT_LE(used, PageDataSize);
  for (int i = PageHeaderSize + used; i < PageSize; ++i) ASSERT_EQ(image[i], 0) << i;

  TPage copy(info);
  copy.Read(image.data(), false);
  ASSERT_EQ(copy.NumberOfKeyEntries(), n);
  for (int i = 1; i <= n; ++i) {
    ASSERT_EQ(std::memcmp(copy.Key(i), keys[i - 1].data(), m.keySize), 0) << i;
    ASSERT_EQ(copy.Value(i), 1000 + i - 1);
  }
  // Deleting entries keeps the incremental size equal to a full count.
  for (int i = 0; i < n / 2; ++i) {
    // (i * 13) modulo the current count spreads the deletions over the page.
    copy.KeyCounter = static_cast<std::uint16_t>(1 + (i * 13) % copy.NumberOfKeyEntries());
    copy.DeleteKeyEntry();
    std::int32_t inc = copy.CompressedBytes();
    copy.CalculateCompressedSize();
    ASSERT_EQ(copy.CompressedBytes(), inc);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PageRoundTrip,
                         ::testing::Values(Mode{icNone, 9, false}, Mode{icDuplicateByte, 9, false},
                                           Mode{icTrailingByte, 22, false}, Mode{icTrailingByte, 26, true},
                                           Mode{icFull, 26, true}, Mode{icFull, 22, false},
                                           Mode{icFull, 6, true}, Mode{icDuplicateByte, 400, true},
                                           Mode{icTrailingByte, 600, false}, Mode{icFull, 1040, true},
                                           Mode{icNone, 1040, false}));

// Each entry is a 2-byte count of bytes shared with the previous key, the rest of the key, then
// the 4-byte value: 2 + 4 + 4 = 10 for the first, 2 + 2 + 4 = 8 for the second sharing "ab".
TEST(PageFormat, DuplicateByteFirstEntryStoredWhole) {
  TPage page(Info(4, icDuplicateByte, false));
  page.SetPageType(ptLeaf);
  page.KeyCounter = 0;
  const std::uint8_t a[] = {'a', 'b', 'c', 'd'}, b[] = {'a', 'b', 'x', 'y'};
  page.InsertKeyEntry(a);
  page.SetValue(1, 5);
  page.InsertKeyEntry(b);
  page.SetValue(2, 6);
  std::vector<std::uint8_t> image(PageSize);
  page.Write(image.data());
  const std::uint8_t* e = image.data() + PageHeaderSize;
  EXPECT_EQ(GetU16(e), 0);
  EXPECT_EQ(std::memcmp(e + 2, a, 4), 0);
  EXPECT_EQ(GetI32(e + 6), 5);
  EXPECT_EQ(GetU16(e + 10), 2);  // "ab" shared
  EXPECT_EQ(e[12], 'x');
  EXPECT_EQ(e[13], 'y');
  EXPECT_EQ(GetI32(e + 14), 6);
  EXPECT_EQ(page.CompressedSize(), 10 + 8);
}

// The count 4 is the number of zeros dropped from the 6-byte body (key 10 less the 4-byte suffix);
// the kept bytes 1 and 'a' follow, then the suffix and the value.
TEST(PageFormat, TrailingZerosOfASuffixedKeyComeBeforeTheSuffix) {
  TPage page(Info(10, icTrailingByte, true));
  page.SetPageType(ptLeaf);
  page.KeyCounter = 0;
  const std::uint8_t k[] = {1, 'a', 0, 0, 0, 0, 0x80, 0, 0, 9};
  page.InsertKeyEntry(k);
  page.SetValue(1, 3);
  std::vector<std::uint8_t> image(PageSize);
  page.Write(image.data());
  const std::uint8_t* e = image.data() + PageHeaderSize;
  EXPECT_EQ(GetU16(e), 4);
  EXPECT_EQ(e[2], 1);
  EXPECT_EQ(e[3], 'a');
  EXPECT_EQ(std::memcmp(e + 4, k + 6, 4), 0);  // the suffix, then the record number
  EXPECT_EQ(GetI32(e + 8), 3);
  TPage copy(Info(10, icTrailingByte, true));
  copy.Read(image.data(), false);
  EXPECT_EQ(std::memcmp(copy.Key(1), k, 10), 0);
}

TEST(PageFormat, NonLeafEntriesAndLimits) {
  TPage page(Info(21, icFull, false));
  page.SetPageType(ptRoot);
  // A non-leaf entry holds key, 4-byte page offset and 4-byte lower count (29 bytes for key 21), a
  // leaf entry key and 4-byte value (25 bytes), so fewer non-leaf entries fit.
  EXPECT_EQ(page.GetMaximumKeyEntries(), 131);
  page.SetPageType(ptLeaf);
  EXPECT_EQ(page.GetMaximumKeyEntries(), 151);
  page.SetPageType(ptInner);
  page.KeyCounter = 0;
  std::uint8_t key[21] = {1, 'q'};
  page.InsertKeyEntry(key);
  page.SetValue(1, 8192);
  page.SetLowerCount(1, 77);
  EXPECT_EQ(page.GetTotalLowerKeyEntryCount(), 77);
  std::vector<std::uint8_t> image(PageSize);
  page.Write(image.data());
  EXPECT_EQ(GetU16(image.data() + 11), 0);  // non-leaf pages are not compressed
  EXPECT_EQ(GetI32(image.data() + PageHeaderSize + 21), 8192);
  EXPECT_EQ(GetI32(image.data() + PageHeaderSize + 25), 77);
}

// Initialize drops the entry; the next-free link from SetRightPageOffset is written at offset 7,
// while offset 3 and everything past the header come out zero over the 0xAA fill.
TEST(PageFormat, FreePageKeepsOnlyItsLink) {
  TPage page(Info(9, icNone, false));
  page.SetPageType(ptLeaf);
  page.KeyCounter = 0;
  std::uint8_t key[9] = {1, 2, 3};
  page.InsertKeyEntry(key);
  page.Initialize(Info(9, icNone, false));
  page.SetRightPageOffset(12288);
  page.freePage = true;
  std::vector<std::uint8_t> image(PageSize, 0xAA);
  page.Write(image.data());
  EXPECT_EQ(GetU16(image.data() + 1), 0);
  EXPECT_EQ(GetI32(image.data() + 7), 12288);
  EXPECT_EQ(GetI32(image.data() + 3), 0);
  for (int i = PageHeaderSize; i < PageSize; ++i) ASSERT_EQ(image[i], 0);
}

TEST(PageFormat, CorruptImagesAreRefused) {
  // The engine is started here because these tests do not use the fixture.
  Dbbase::InitializeVellum();
  std::vector<std::uint8_t> image(PageSize, 0);
  image[0] = ptLeaf;
  PutU16(image.data() + 1, 700);  // more entries than can fit
  TPage page(Info(9, icNone, false));
  EXPECT_EQ(ErrorOf([&] { page.Read(image.data(), false); }), VE_INDEXCORRUPT);
  PutU16(image.data() + 1, 2);
  image[0] = 9;
  EXPECT_EQ(ErrorOf([&] { page.Read(image.data(), false); }), VE_INDEXCORRUPT);
  image[0] = ptLeaf;
  TPage dup(Info(9, icDuplicateByte, false));
  // With duplicate-byte entries of 2 + 9 + 4 = 15 bytes, offset 15 is the second entry's shared
  // count; 40 exceeds key size 9.
  PutU16(image.data() + PageHeaderSize + 15, 40);  // second entry: D beyond the key size
  EXPECT_EQ(ErrorOf([&] { dup.Read(image.data(), false); }), VE_INDEXCORRUPT);
  Dbbase::ExitVellum();
}

// 64 pins succeed and the 65th is refused.
TEST(PageFormat, SixtyFifthPinFails) {
  Dbbase::InitializeVellum();
  TPage page(Info(9, icNone, false));
  for (int i = 0; i < 64; ++i) page.IncUseCount();
  EXPECT_EQ(ErrorOf([&] { page.IncUseCount(); }), VE_INDEXCORRUPT);
  page.ClearUseCount();
  // Decrementing after a clear leaves the count at 0.
  page.DecUseCount();
  EXPECT_EQ(page.useCount, 0);
  Dbbase::ExitVellum();
}

}  // namespace
