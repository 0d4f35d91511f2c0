/*
 * Checks the engine's record-bitmap and byte-run helpers. Records are numbered from 1, and
 * searches and counts are bounded by both the table size and a highest record. A slow bit-by-bit
 * model in the anonymous namespace gives the expected answer for each search, count and byte scan.
 * A seeded randomized test compares the library against that model over many sizes, bitmap shapes,
 * limits and starting points. Fixed cases then pin down single examples, the bit layout,
 * whole-bitmap operations, the owning TRecordBitmap class, and the duplicate, trailing-zero and
 * fill helpers.
 */
#include "engine/base/bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace Dbbase;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a zeroed table of size bytes with the listed records on; TurnRecordBitOn gets only the
// data pointer, so every record must fit in the table.
Bytes WithRecords(std::int32_t size, std::initializer_list<std::int32_t> records) {
  Bytes b(static_cast<std::size_t>(size));
  for (auto r : records) TurnRecordBitOn(r, b.data());
  return b;
}

// ---- a plain bit-by-bit model ---------------------------------------------

bool ModelBit(const Bytes& b, std::int64_t record) {
  // Record r is bit (r-1)%8 of byte (r-1)/8, lowest bit first: record 9 is bit 0 of byte 1.
  return (b[static_cast<std::size_t>((record - 1) / 8)] >> ((record - 1) % 8)) & 1;
}

// The last record a search may report is the smaller of the table's bit count and highest: 2 bytes
// with highest 20 give 16. A zero or negative highest makes every search fail and every count 0.
std::int64_t ModelLimit(const Bytes& b, std::int32_t highest) {
  return std::min<std::int64_t>(static_cast<std::int64_t>(b.size()) * 8, highest);
}

bool ModelNext(const Bytes& b, std::int32_t highest, std::int32_t& n) {
  // Starts just after n, treating any n below 1 as 0 so record 1 is tried first; n is written only
  // on success, so a failed search leaves it as passed.
  for (std::int64_t r = std::max(n, 0) + 1; r <= ModelLimit(b, highest); ++r)
    if (ModelBit(b, r)) {
      n = static_cast<std::int32_t>(r);
      return true;
    }
  return false;
}

bool ModelPrevious(const Bytes& b, std::int32_t highest, std::int32_t& n) {
  // Starts just before n, in 64 bits so n-1 cannot overflow, but never above the limit: with limit
  // 10 and n 1000 it starts at 10. An n of 1 or less always fails.
  for (std::int64_t r = std::min<std::int64_t>(static_cast<std::int64_t>(n) - 1, ModelLimit(b, highest)); r >= 1; --r)
    if (ModelBit(b, r)) {
      n = static_cast<std::int32_t>(r);
      return true;
    }
  return false;
}

// Callers clamp upTo to the limit first, so ModelBit stays inside the table.
std::int32_t ModelCount(const Bytes& b, std::int64_t upTo) {
  std::int32_t c = 0;
  for (std::int64_t r = 1; r <= upTo; ++r) c += ModelBit(b, r);
  return c;
}

// Returns the first nonzero byte at or after start, with negative starts beginning at 0; with none
// found it returns size-1, which is -1 for an empty table.
std::int32_t ModelScanNext(const Bytes& b, std::int32_t start) {
  const std::int32_t size = static_cast<std::int32_t>(b.size());
  for (std::int32_t i = std::max(start, 0); i < size; ++i)
    if (b[static_cast<std::size_t>(i)]) return i;
  return size - 1;
}

std::int32_t ModelScanPrevious(const Bytes& b, std::int32_t start) {
  // Returns the last nonzero byte at or before start, with starts past the end clamped to the last
  // byte; with none found it returns 0.
  for (std::int32_t i = std::min<std::int32_t>(start, static_cast<std::int32_t>(b.size()) - 1); i >= 0; --i)
    if (b[static_cast<std::size_t>(i)]) return i;
  return 0;
}

// Random bitmaps of one kind: sparse, dense, empty, full, edge bits.
Bytes MakeBitmap(std::mt19937& rng, std::int32_t size, int kind) {
  Bytes b(static_cast<std::size_t>(size));
  const std::int32_t bits = size * 8;
  switch (kind) {
    case 0:  // empty
      break;
    case 1:  // all set
      std::fill(b.begin(), b.end(), 0xFF);
      break;
    case 2:  // one bit at the first record, one at the last
      if (size) {
        TurnRecordBitOn(1, b.data());
        // In a 1-byte table these are bits 0 and 7 of the same byte.
        TurnRecordBitOn(bits, b.data());
      }
      break;
    case 3:  // a single random bit
      if (size) TurnRecordBitOn(std::uniform_int_distribution<std::int32_t>(1, bits)(rng), b.data());
      break;
    case 4:  // sparse
      for (std::int32_t r = 1; r <= bits; ++r)
        if (rng() % 97 == 0) TurnRecordBitOn(r, b.data());
      break;
    default:  // dense random bytes
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      break;
  }
  return b;
}

}  // namespace

TEST(RecordBitmaps, WordScansAgreeWithBitByBitModel) {
  // Sizes sit just below, at and just above multiples of 8 bytes, plus 0 for an empty table.
  const std::vector<std::int32_t> sizes = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 100, 129, 257};
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    // Each seed restarts the generator, so a failure can be replayed from the traced seed, size
    // and kind.
    std::mt19937 rng(seed);
    for (std::int32_t size : sizes) {
      for (int kind = 0; kind <= 5; ++kind) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " size " << size << " kind " << kind);
        const Bytes b = MakeBitmap(rng, size, kind);
        const std::int32_t bits = size * 8;
        // Highest records below, inside, at and past the table, plus a negative one; for size 0,
        // bits-3 and bits-1 are negative as well.
        const std::vector<std::int32_t> highs = {0, 1, bits / 2, bits - 3, bits - 1, bits, bits + 1, bits + 20, -5};
        for (std::int32_t high : highs) {
          EXPECT_EQ(GetRecordBitsTurnedOn(b.data(), size, high), ModelCount(b, ModelLimit(b, high))) << "high " << high;
          // Every start on small bitmaps; on larger ones the edges and a
          // random sample.
          std::vector<std::int32_t> starts;
          // Tables of up to 25 bytes get every start from below 1 to past the end.
          if (bits <= 200) {
            for (std::int32_t n = -2; n <= bits + 3; ++n) starts.push_back(n);
          } else {
            starts = {-2, 0, 1, 2, 7, 8, 9, 63, 64, 65, bits - 1, bits, bits + 1, high - 1, high, high + 1};
            for (int k = 0; k < 60; ++k) starts.push_back(std::uniform_int_distribution<std::int32_t>(0, bits + 2)(rng));
          }
          for (std::int32_t n : starts) {
            // Both sides start from the same n, so comparing got with want also checks what each
            // left in n, including an unchanged n on failure.
            std::int32_t got = n, want = n;
            ASSERT_EQ(GetNextRecordBitTurnedOn(b.data(), size, high, got), ModelNext(b, high, want))
                << "next from " << n << " high " << high;
            ASSERT_EQ(got, want) << "next from " << n << " high " << high;
            got = want = n;
            ASSERT_EQ(GetPreviousRecordBitTurnedOn(b.data(), size, high, got), ModelPrevious(b, high, want))
                << "previous from " << n << " high " << high;
            ASSERT_EQ(got, want) << "previous from " << n << " high " << high;
            // Counts up to n under the same limit the searches use; a start of -2 expects 0.
            ASSERT_EQ(GetPreviousRecordBitsTurnedOn(n, b.data(), size, high),
                      ModelCount(b, std::min<std::int64_t>(n, ModelLimit(b, high))))
                << "count to " << n << " high " << high;
          }
        }
        // Byte scans take no highest record; starts run from -1 to one past the end.
        for (std::int32_t start = -1; start <= size + 1; ++start) {
          ASSERT_EQ(ScanForNextByte(b.data(), size, start), ModelScanNext(b, start)) << "start " << start;
          ASSERT_EQ(ScanForPreviousByte(b.data(), size, start), ModelScanPrevious(b, start)) << "start " << start;
        }
      }
    }
  }
}

TEST(RecordBitmaps, SearchesOnTheDocumentedCases) {
  // Records 1 to 8 set and nothing else.
  Bytes b = WithRecords(4, {1, 2, 3, 4, 5, 6, 7, 8});
  // Byte 0 is 0xFF and the rest zero, so the backward search from 20 passes over records 19 down
  // to 9.
  std::int32_t n = 20;
  EXPECT_TRUE(GetPreviousRecordBitTurnedOn(b.data(), 4, 32, n));
  EXPECT_EQ(n, 8);
  n = 0;
  EXPECT_TRUE(GetNextRecordBitTurnedOn(b.data(), 4, 32, n));
  EXPECT_EQ(n, 1);
  n = 1;
  EXPECT_FALSE(GetPreviousRecordBitTurnedOn(b.data(), 4, 32, n));
  EXPECT_EQ(n, 1);

  // The next set record is 6, above the highest record 5: fails, n unchanged.
  Bytes c = WithRecords(2, {6});
  n = 2;
  EXPECT_FALSE(GetNextRecordBitTurnedOn(c.data(), 2, 5, n));
  EXPECT_EQ(n, 2);

  // Records 3, 10 and 11: up to 10 there are two.
  Bytes d = WithRecords(2, {3, 10, 11});
  // Records 3 and 10 are counted.
  EXPECT_EQ(GetPreviousRecordBitsTurnedOn(10, d.data(), 2, 16), 2);
  EXPECT_EQ(GetRecordBitsTurnedOn(d.data(), 2, 16), 3);
  // With highest 10, record 11 is left out.
  EXPECT_EQ(GetRecordBitsTurnedOn(d.data(), 2, 10), 2);
}

TEST(RecordBitmaps, BitsBeyondTheHighestRecordAreNeverReported) {
  // An inverted bitmap has its spare bits set; navigation must not see them.
  TRecordBitmap b(TRecordBitmap::SizeForRecords(10));  // 2 bytes, 16 bits
  b.TurnOn(4);
  // Now every bit but record 4 is on, including records 11 to 16, which lie past the highest
  // record 10.
  b.Invert();
  EXPECT_EQ(b.Count(10), 9);
  std::int32_t n = 10;
  // Record 11 is on but past highest, so the search after 10 finds nothing.
  EXPECT_FALSE(b.Next(10, n));
  n = 1000;  // a start far beyond the table still ends at the highest record
  EXPECT_TRUE(b.Previous(10, n));
  EXPECT_EQ(n, 10);
  EXPECT_EQ(b.CountUpTo(1000, 10), 9);
}

TEST(RecordBitmaps, RecordAndByteBitLayout) {
  Bytes b(3);
  TurnRecordBitOn(1, b.data());
  TurnRecordBitOn(8, b.data());
  TurnRecordBitOn(9, b.data());
  TurnRecordBitOn(24, b.data());
  // Records 1 and 8 are 0x01 and 0x80 of byte 0, record 9 is 0x01 of byte 1, and record 24 is 0x80
  // of byte 2.
  EXPECT_EQ(b, (Bytes{0x81, 0x01, 0x80}));
  EXPECT_TRUE(IsRecordBitOn(9, b.data()));
  EXPECT_FALSE(IsRecordBitOn(10, b.data()));
  TurnRecordBitOff(8, b.data());
  EXPECT_EQ(b[0], 0x01);

  std::uint8_t byte = 0;
  // SetBit numbers bits 0 to 7 within one byte, so bits 7 and 2 give 0x80|0x04.
  SetBit(&byte, 7);
  SetBit(&byte, 2);
  EXPECT_EQ(byte, 0x84);
  EXPECT_TRUE(IsBitSet(&byte, 2));
  ClearBit(&byte, 7);
  EXPECT_EQ(byte, 0x04);
  EXPECT_FALSE(IsBitSet(&byte, 7));
}

TEST(RecordBitmaps, WholeBitmapOperations) {
  Bytes a{0xF0, 0x0F, 0xAA};
  Bytes d{0xFF, 0x00, 0x0F};
  // The first pointer is the source and the second the destination: 0xF0&0xFF, 0x0F&0x00,
  // 0xAA&0x0F.
  AndBitmap(a.data(), d.data(), 3);
  EXPECT_EQ(d, (Bytes{0xF0, 0x00, 0x0A}));
  OrBitmap(a.data(), d.data(), 2);  // the third byte is outside the size
  EXPECT_EQ(d, (Bytes{0xF0, 0x0F, 0x0A}));
  // d becomes the complement of a; its old contents are ignored.
  NotBitmap(a.data(), d.data(), 3);
  EXPECT_EQ(d, (Bytes{0x0F, 0xF0, 0x55}));
  NotBitmap(d.data(), d.data(), 3);  // in place
  EXPECT_EQ(d, a);
  SetBitmap(d.data(), 2);
  EXPECT_EQ(d, (Bytes{0xFF, 0xFF, 0xAA}));
  ClearBitmap(d.data(), 3);
  EXPECT_EQ(d, (Bytes{0, 0, 0}));
  // Sizes of 0 and below touch nothing (and accept no storage at all).
  SetBitmap(nullptr, 0);
  ClearBitmap(nullptr, -1);
  AndBitmap(nullptr, nullptr, 0);
  std::int32_t n = 0;
  EXPECT_FALSE(GetNextRecordBitTurnedOn(nullptr, 0, 100, n));
  EXPECT_EQ(GetRecordBitsTurnedOn(nullptr, 0, 100), 0);
}

TEST(RecordBitmaps, OwnedBitmapResizesCopiesAndCombines) {
  TRecordBitmap a(2);
  a.TurnOn(3);
  a.TurnOn(16);
  a.TurnOn(17);  // beyond the bitmap: ignored
  a.TurnOn(0);   // below record 1: ignored
  // Only records 3 and 16; a highest of 100 is clamped to the table's 16 records.
  EXPECT_EQ(a.Count(100), 2);
  EXPECT_FALSE(a.IsOn(17));
  EXPECT_FALSE(a.IsOn(-3));

  a.Resize(4);  // grows with zero bytes, keeps the rest
  EXPECT_TRUE(a.IsOn(16));
  EXPECT_EQ(a.Data()[2], 0);
  EXPECT_EQ(a.Data()[3], 0);

  TRecordBitmap copy(a);
  copy.TurnOff(3);
  // The copy has its own bytes, so a is unaffected.
  EXPECT_TRUE(a.IsOn(3));

  TRecordBitmap full(4);
  full.SetAll();
  TRecordBitmap shorter(2);
  shorter.SetAll();
  full.AndWith(shorter);  // records 17.. are not in the shorter one
  EXPECT_EQ(full.Count(32), 16);
  EXPECT_FALSE(full.IsOn(17));

  TRecordBitmap o(4);
  o.TurnOn(30);
  o.OrWith(a);
  // Record 30 plus records 3 and 16 from a.
  EXPECT_EQ(o.Count(32), 3);

  o = copy;
  // Assignment takes both contents and size from copy: only record 16, in 4 bytes.
  EXPECT_EQ(o.Count(32), 1);
  EXPECT_EQ(o.Size(), 4);

  o.Resize(0);
  EXPECT_TRUE(o.Empty());
  EXPECT_EQ(o.Data(), nullptr);
  EXPECT_EQ(o.Count(100), 0);
  // These cases match n/8+1 bytes: 0 and 7 need one, 8 needs two.
  EXPECT_EQ(TRecordBitmap::SizeForRecords(0), 1);
  EXPECT_EQ(TRecordBitmap::SizeForRecords(8), 2);
  EXPECT_EQ(TRecordBitmap::SizeForRecords(7), 1);
}

// ---- byte runs ------------------------------------------------------------

TEST(ByteRuns, AgreeWithBytewiseModelOnRandomBuffers) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(testing::Message() << "seed 7 round " << round);
    const std::size_t len = rng() % 40;
    // The spare byte keeps data() pointing at storage even when len is 0.
    Bytes a(len + 1), b(len + 1);
    // About two bytes in three are zero, so zero runs of several bytes occur.
    for (auto& x : a) x = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() : 0);
    b = a;
    // In three rounds of four with a nonzero length, one byte of b is changed; XOR with 1 to 255
    // always alters it, so the buffers first differ exactly there.
    if (len && rng() % 4) b[rng() % len] ^= static_cast<std::uint8_t>(1 + rng() % 255);

    std::uint16_t dup = 0;
    while (dup < len && a[dup] == b[dup]) ++dup;
    EXPECT_EQ(GetDuplicateCount(a.data(), b.data(), static_cast<std::uint16_t>(len)), dup);

    std::uint8_t trail = 0;
    while (trail < len && a[len - 1 - trail] == 0) ++trail;
    if (len) {
      // GetTrailingCount gets the last byte and counts zeros backward over at most len bytes.
      EXPECT_EQ(GetTrailingCount(&a[len - 1], static_cast<std::uint8_t>(len)), trail);
    }
  }
}

TEST(ByteRuns, EdgeCases) {
  const std::uint8_t x[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::uint8_t y[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11};
  EXPECT_EQ(GetDuplicateCount(x, y, 10), 9);
  EXPECT_EQ(GetDuplicateCount(x, y, 9), 9);  // all agree: the length
  EXPECT_EQ(GetDuplicateCount(x, y, 0), 0);

  const std::uint8_t key[] = {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Ten zeros back from key[10], then the 7 ends the run.
  EXPECT_EQ(GetTrailingCount(&key[10], 11), 10);
  EXPECT_EQ(GetTrailingCount(&key[10], 4), 4);  // all zero within the length
  EXPECT_EQ(GetTrailingCount(&key[0], 1), 0);
  EXPECT_EQ(GetTrailingCount(&key[10], 0), 0);

  std::uint8_t buf[6] = {9, 9, 9, 9, 9, 9};
  // Zeroes the three bytes at buf+2 and leaves the bytes on either side.
  FillTrail(buf + 2, 3);
  EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{9, 9, 0, 0, 0, 9}));
}
