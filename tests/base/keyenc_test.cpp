/*
 * Tests the key encoding: the per-type flip and unflip primitives that turn values into bytes
 * whose unsigned order is the value order, the byte helpers used for key bounds and comparison,
 * and EncodeKeySegment, which writes one field as a presence byte followed by its encoded value.
 * The main check, CheckOrder, draws random value pairs from a generator for each type and encodes
 * both with Segment. It then asserts that CompareBytes on the two segments agrees with a reference
 * comparator of the stored values, for ascending and for descending fields. Fixed seeds make each
 * failure reproducible from the seed and round printed with it.
 */
#include "engine/base/keyenc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/fielddef.h"
#include "engine/base/valueconv.h"

using namespace Dbbase;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs f on a zero-initialised buffer of n bytes and returns the buffer, so an encoder call can be
// compared with an expected byte list in one expression.
Bytes Flip(std::function<void(std::uint8_t*)> f, std::size_t n) {
  Bytes b(n);
  f(b.data());
  return b;
}

template <typename T>
int Order(T a, T b) {
  // Gives a three-way result in the form CompareBytes returns: -1, 0 or 1. It uses only operator<,
  // so for doubles -0.0 and 0.0 give 0.
  return a < b ? -1 : b < a ? 1 : 0;
}

// One value of a field: its stored bytes (nullptr = blank) and a printable form.
struct TValue {
  bool blank = false;
  Bytes stored;
  // Used only in failure messages.
  std::string text;
};

Bytes Segment(const TKeyField& f, const TValue& v) {
  // One presence byte plus the field's physical size. The 0xCC fill means that any byte the
  // encoder leaves unwritten is not zero.
  Bytes seg(1u + f.PhysicalSize, 0xCC);
  EncodeKeySegment(f, v.blank ? nullptr : v.stored.data(), seg.data());
  return seg;
}

// For random pairs of values, the byte order of the encoded segments must be
// the order of the values, ascending and descending, blanks first
// (ascending) or last (descending).
void CheckOrder(const char* name, TKeyField f, unsigned seed, int rounds,
                const std::function<TValue(std::mt19937&)>& make,
                const std::function<int(const TValue&, const TValue&)>& compare) {
  // f is a copy, so setting Descending below does not reach the caller's field.
  std::mt19937 rng(seed);
  for (int i = 0; i < rounds; ++i) {
    TValue a = make(rng), b = make(rng);
    // About one value in 16 on each side is made blank, so both blank against value and blank
    // against blank occur.
    if (rng() % 16 == 0) a.blank = true;
    if (rng() % 16 == 0) b.blank = true;
    // Blanks are ordered by presence alone: Order(false, true) is -1, so a blank sorts before any
    // value and two blanks compare equal. Only two non-blank values reach compare.
    int expected = a.blank || b.blank ? Order(!a.blank, !b.blank) : compare(a, b);
    // The same pair is checked both ways. Descending must exactly negate the ascending result,
    // including the blank cases, so blanks then sort last.
    for (bool descending : {false, true}) {
      f.Descending = descending;
      Bytes ka = Segment(f, a), kb = Segment(f, b);
      int got = CompareBytes(ka.data(), kb.data(), static_cast<std::uint32_t>(ka.size()));
      ASSERT_EQ(got, descending ? -expected : expected)
          << name << (descending ? " descending" : "") << ", seed " << seed << " round " << i << ": "
          << (a.blank ? "<blank>" : a.text) << " vs " << (b.blank ? "<blank>" : b.text);
    }
  }
}

template <typename T>
TValue IntValue(T v, void (*put)(std::uint8_t*, T), std::size_t size) {
  TValue r;
  r.stored.resize(size);
  // Stores v in size bytes with the matching Put function, so the reference comparator reads it
  // back with the matching Get.
  put(r.stored.data(), v);
  r.text = std::to_string(v);
  return r;
}

template <typename T>
T PickInteger(std::mt19937& rng) {
  // Edge values often, random bit patterns otherwise.
  static const T edges[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0), T(1), T(-1),
                            T(std::numeric_limits<T>::min() + 1), T(std::numeric_limits<T>::max() - 1)};
  // The 7 matches the table's seven entries. For unsigned T, T(-1) equals max, which only repeats
  // an edge.
  if (rng() % 4 == 0) return edges[rng() % 7];
  // mt19937 yields 32 bits per call, so two calls make a 64-bit pattern. The cast keeps the low
  // bits for a narrower T.
  std::uint64_t bits = (static_cast<std::uint64_t>(rng()) << 32) | rng();
  return static_cast<T>(bits);
}

double PickDouble(std::mt19937& rng) {
  static const double edges[] = {0.0, -0.0, 1.0, -1.0, 1e-310, -1e-310, 1e308, -1e308,
                                 std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::min(), std::numeric_limits<double>::max()};
  // The twelve edges include signed zeros, subnormals, infinities and the extremes.
  if (rng() % 4 == 0) return edges[rng() % 12];
  if (rng() % 2) return std::uniform_real_distribution<double>(-1000, 1000)(rng);
  std::uint64_t bits = (static_cast<std::uint64_t>(rng()) << 32) | rng();
  double d = std::bit_cast<double>(bits);
  // A random bit pattern can be NaN, which has no order, so it is replaced by 0.5.
  return std::isnan(d) ? 0.5 : d;
}

}  // namespace

TEST(KeyPrimitives, KnownBytes) {
  // The expected bytes show the encoding: big-endian with the sign bit inverted, so -1 becomes
  // 0x7FFFFFFF and 0 becomes 0x80000000.
  EXPECT_EQ(Flip([](std::uint8_t* b) { FlipLongintBits(-1, b); }, 4), (Bytes{0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Flip([](std::uint8_t* b) { FlipLongintBits(0, b); }, 4), (Bytes{0x80, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Flip([](std::uint8_t* b) { FlipLongintBits(1, b); }, 4), (Bytes{0x80, 0x00, 0x00, 0x01}));
  // For doubles, a negative value has all its bits inverted and a positive one only its sign bit.
  // So -1.0 (0xBFF0...) becomes 0x400F..., and 1.0 (0x3FF0...) becomes 0xBFF0....
  EXPECT_EQ(Flip([](std::uint8_t* b) { FlipFloatBits(-1.0, b); }, 8),
            (Bytes{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Flip([](std::uint8_t* b) { FlipFloatBits(1.0, b); }, 8),
            (Bytes{0xBF, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Negative zero encodes like positive zero, so the two compare equal as keys.
  EXPECT_EQ(Flip([](std::uint8_t* b) { FlipFloatBits(-0.0, b); }, 8),
            Flip([](std::uint8_t* b) { FlipFloatBits(0.0, b); }, 8));
  // Unsigned types are only written big-endian, with no bit changed.
  EXPECT_EQ(Flip([](std::uint8_t* b) { FlipWordBits(0x1234, b); }, 2), (Bytes{0x12, 0x34}));
  EXPECT_EQ(Flip([](std::uint8_t* b) { FlipLongWordBits(0x80000100u, b); }, 4), (Bytes{0x80, 0x00, 0x01, 0x00}));
  EXPECT_EQ(Flip([](std::uint8_t* b) { FlipIntegerBits(-2, b); }, 2), (Bytes{0x7F, 0xFE}));
  EXPECT_EQ(Flip([](std::uint8_t* b) { FlipCompBits(2, b); }, 8), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0x02}));
  Bytes buf{0x00, 0x01, 0xFE, 0xFF};
  // FlipBuffer inverts each byte, as 0x00 becoming 0xFF shows.
  FlipBuffer(buf.data(), buf.size());
  EXPECT_EQ(buf, (Bytes{0xFF, 0xFE, 0x01, 0x00}));
  EXPECT_EQ(FlipLongintSign(5), -5);
  EXPECT_EQ(FlipLongintSign(std::numeric_limits<std::int32_t>::min()), std::numeric_limits<std::int32_t>::min());
}

TEST(KeyPrimitives, DecodeWhatTheyEncode) {
  std::mt19937 rng(7);
  std::uint8_t b[8];
  // Each round encodes and then decodes one value of each type through the same 8-byte buffer. The
  // narrower types use only its front.
  for (int i = 0; i < 2000; ++i) {
    auto i16 = PickInteger<std::int16_t>(rng);
    auto i32 = PickInteger<std::int32_t>(rng);
    auto i64 = PickInteger<std::int64_t>(rng);
    auto u16 = static_cast<std::uint16_t>(rng());
    auto u32 = static_cast<std::uint32_t>(rng());
    double d = PickDouble(rng);
    FlipIntegerBits(i16, b);
    ASSERT_EQ(UnflipIntegerBits(b), i16);
    FlipLongintBits(i32, b);
    ASSERT_EQ(UnflipLongintBits(b), i32);
    FlipCompBits(i64, b);
    ASSERT_EQ(UnflipCompBits(b), i64);
    FlipWordBits(u16, b);
    ASSERT_EQ(UnflipWordBits(b), u16);
    FlipLongWordBits(u32, b);
    ASSERT_EQ(UnflipLongWordBits(b), u32);
    FlipFloatBits(d, b);
    // -0.0 encodes like 0.0, so decoding cannot restore the sign. The expected value is written as
    // 0.0 for either zero.
    ASSERT_EQ(UnflipFloatBits(b), d == 0 ? 0.0 : d) << d;
  }
}

TEST(KeyBounds, IncDecAndFill) {
  struct Case {
    Bytes in;
    Bytes inc;
    Bytes dec;
  } cases[] = {
      {{0x00, 0xFF}, {0x01, 0x00}, {0x00, 0xFE}},
      {{0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFE}},
      {{0x01, 0x00}, {0x01, 0x01}, {0x00, 0xFF}},
      {{0x00, 0x00}, {0x00, 0x01}, {0x00, 0x00}},
      {{0x12, 0xFF, 0xFF}, {0x13, 0x00, 0x00}, {0x12, 0xFF, 0xFE}},
  };
  // Each row gives an input, its IncLastByte result and its DecLastByte result. The increment
  // carries into earlier bytes (00 FF to 01 00) and stops at all 0xFF. The decrement borrows (01
  // 00 to 00 FF) and stops at all zeros.
  for (auto& c : cases) {
    Bytes a = c.in, b = c.in;
    IncLastByte(a.data(), static_cast<std::uint16_t>(a.size()));
    DecLastByte(b.data(), static_cast<std::uint16_t>(b.size()));
    EXPECT_EQ(a, c.inc);
    EXPECT_EQ(b, c.dec);
  }
  Bytes k{1, 2, 3, 4, 5, 6};
  // Fills from the first index up to but not including the second, here indices 3 to 5.
  SetHighBytes(k.data(), 3, 6);
  EXPECT_EQ(k, (Bytes{1, 2, 3, 0xFF, 0xFF, 0xFF}));
  SetLowBytes(k.data(), 1, 4);
  EXPECT_EQ(k, (Bytes{1, 0, 0, 0, 0xFF, 0xFF}));
  SetLowBytes(k.data(), 5, 5);  // from not below to: nothing
  // A start beyond the end also leaves the key alone.
  SetHighBytes(k.data(), 6, 2);
  EXPECT_EQ(k, (Bytes{1, 0, 0, 0, 0xFF, 0xFF}));
}

TEST(KeyBounds, CompareBytes) {
  const std::uint8_t a[] = {1, 2, 0x80}, b[] = {1, 2, 0x7F};
  EXPECT_EQ(CompareBytes(a, b, 3), 1);  // unsigned
  EXPECT_EQ(CompareBytes(b, a, 3), -1);
  // With the fourth argument true, the same pair gives -1 where the plain comparison gives 1.
  EXPECT_EQ(CompareBytes(a, b, 3, true), -1);
  EXPECT_EQ(CompareBytes(a, b, 2), 0);
  // A zero length compares nothing and gives 0.
  EXPECT_EQ(CompareBytes(a, b, 0, true), 0);
}

TEST(KeyEncoding, ByteOrderIsValueOrderForEveryType) {
  const int rounds = 4000;
  // Builds a reference comparator that decodes both stored values with get and orders them
  // numerically.
  auto compareI = [](auto get) {
    return [get](const TValue& a, const TValue& b) { return Order(get(a.stored.data()), get(b.stored.data())); };
  };
  CheckOrder("integer", {dtInteger, 4}, 101, rounds,
             [](std::mt19937& r) { return IntValue<std::int32_t>(PickInteger<std::int32_t>(r), PutI32, 4); },
             compareI(GetI32));
  // Dates use the same 4-byte int32 layout and generator as integers, over the full int32 range.
  CheckOrder("date", {dtDate, 4}, 102, rounds,
             [](std::mt19937& r) { return IntValue<std::int32_t>(PickInteger<std::int32_t>(r), PutI32, 4); },
             compareI(GetI32));
  CheckOrder("time", {dtTime, 4}, 103, rounds,
             [](std::mt19937& r) {
               // Times are drawn only as non-negative values below the modulus, unlike the other
               // integer types.
               return IntValue<std::int32_t>(static_cast<std::int32_t>(r() % 86400000), PutI32, 4);
             },
             compareI(GetI32));
  CheckOrder("small integer", {dtSmallInt, 2}, 104, rounds,
             [](std::mt19937& r) { return IntValue<std::int16_t>(PickInteger<std::int16_t>(r), PutI16, 2); },
             compareI(GetI16));
  CheckOrder("word", {dtWord, 2}, 105, rounds,
             [](std::mt19937& r) { return IntValue<std::uint16_t>(static_cast<std::uint16_t>(r()), PutU16, 2); },
             compareI(GetU16));
  CheckOrder("longword", {dtLongWord, 4}, 109, rounds,
             [](std::mt19937& r) { return IntValue<std::uint32_t>(PickInteger<std::uint32_t>(r), PutU32, 4); },
             compareI(GetU32));
  // Booleans take only 0 and 1 in a 2-byte field.
  CheckOrder("boolean", {dtBoolean, 2}, 106, rounds,
             [](std::mt19937& r) { return IntValue<std::uint16_t>(static_cast<std::uint16_t>(r() % 2), PutU16, 2); },
             compareI(GetU16));
  auto makeDouble = [](std::mt19937& r) {
    TValue v;
    v.stored.resize(8);
    double d = PickDouble(r);
    PutF64(v.stored.data(), d);
    std::ostringstream os;
    // 17 significant digits are enough to tell any two distinct doubles apart in a failure
    // message.
    os.precision(17);
    os << d;
    v.text = os.str();
    return v;
  };
  auto compareD = [](const TValue& a, const TValue& b) {
    return Order(GetF64(a.stored.data()), GetF64(b.stored.data()));
  };
  CheckOrder("float", {dtFloat, 8}, 107, rounds, makeDouble, compareD);
  // Date-and-time keys reuse the double generator and comparator, so they are checked over the
  // same values as floats.
  CheckOrder("date and time", {dtDateTime, 8}, 108, rounds, makeDouble, compareD);
}

TEST(KeyEncoding, BcdKeysFollowTheValues) {
  for (std::uint8_t decimals : {0, 2, 4}) {
    auto make = [decimals](std::mt19937& r) {
      TValue v;
      v.stored.resize(8);
      // One draw in seven is exactly zero. The rest are spread over several magnitudes by dividing
      // by 10 to a power from 0 to 5.
      double d = std::uniform_int_distribution<int>(-3, 3)(r) == 0
                     ? 0.0
                     : std::uniform_real_distribution<double>(-1e6, 1e6)(r) /
                           std::pow(10.0, std::uniform_int_distribution<int>(0, 5)(r));
      // The key is built from the converted int64, so the order checked is that of the converted
      // values, not of d.
      PutI64(v.stored.data(), FloatToComp(d, decimals));
      v.text = std::to_string(d) + " -> " + std::to_string(GetI64(v.stored.data()));
      return v;
    };
    auto compare = [](const TValue& a, const TValue& b) {
      return Order(CompToFloat(GetI64(a.stored.data())), CompToFloat(GetI64(b.stored.data())));
    };
    // The seed differs for each decimals value, so each run draws its own values.
    CheckOrder("BCD", {dtBCD, 8}, 200u + decimals, 4000, make, compare);
  }
}

TEST(KeyEncoding, StringKeysWithoutLanguage) {
  const std::uint8_t size = 9;  // 8 characters and the zero
  auto make = [size](std::mt19937& r) {
    TValue v;
    v.stored.assign(size, 0);
    // Nine characters plus the literal's terminating zero at index 9. Drawing that zero ends the
    // string early and leaves bytes after it that the key must ignore.
    static const char chars[] = "aAbB z\xE9\xFF\x01";
    // n is 0 to 8, so at least the last byte stays zero and the value is always terminated.
    int n = static_cast<int>(r() % size);
    for (int i = 0; i < n; ++i) v.stored[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(chars[r() % 10]);
    v.text = "'" + std::string(reinterpret_cast<char*>(v.stored.data())) + "'";
    return v;
  };
  auto bytesOrder = [](bool ci) {
    return [ci](const TValue& a, const TValue& b) {
      // Both sides stop at the first zero, as the encoder does.
      std::string x(reinterpret_cast<const char*>(a.stored.data())), y(reinterpret_cast<const char*>(b.stored.data()));
      if (ci) {
        AsciiUpperCase(x.data(), x.size());
        AsciiUpperCase(y.data(), y.size());
      }
      // Language 0 compares bytes unsigned, so the reference is the raw byte order, or the byte
      // order after ASCII upper-casing.
      return CompareText(0, 0, x, y, false);
    };
  };
  CheckOrder("string", {dtString, size, false}, 301, 4000, make, bytesOrder(false));
  CheckOrder("string, case-insensitive", {dtString, size, true}, 302, 4000, make, bytesOrder(true));

  // Layout: presence, characters, zeros; descending leaves the terminator.
  TKeyField f{dtString, 5, true};
  std::uint8_t stored[5] = {'a', 'b', 0, 'x', 'x'};  // junk after the zero is not copied
  Bytes seg(6);
  // Ascending and case-insensitive: presence byte 1, the characters upper-cased in ASCII, then
  // zeros to the end of the 6-byte segment.
  EncodeKeySegment(f, stored, seg.data());
  EXPECT_EQ(seg, (Bytes{1, 'A', 'B', 0, 0, 0}));
  f.Descending = true;
  EncodeKeySegment(f, stored, seg.data());
  // Descending inverts each byte (1 to 0xFE, 'A' to 0xBE, zeros to 0xFF) except the final
  // terminator byte, which stays 0.
  EXPECT_EQ(seg, (Bytes{0xFE, 0xBE, 0xBD, 0xFF, 0xFF, 0}));
  EncodeKeySegment(f, nullptr, seg.data());
  // A blank descending segment is all 0xFF apart from that last byte, so it sorts after every
  // non-blank value.
  EXPECT_EQ(seg, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
}

TEST(KeyEncoding, StringKeysWithALanguageAreLocaleUpperCaseAndNeverInverted) {
  const TLanguageID german = MakeLanguageID(0x07, 0x01);
  // The third and fourth initialisers are case-insensitive and descending, as in the other tests.
  // Descending is set, yet the output below is not inverted.
  TKeyField f{dtString, 8, true, true, german, 0};
  std::uint8_t stored[8] = {'s', 't', 'r', 'a', 0xDF, 'e', 0, 0};  // straße
  Bytes seg(9);
  EncodeKeySegment(f, stored, seg.data());
  // The sharp s becomes two letters, so the text grows by one and still fits with its zero in the
  // 8 bytes.
  EXPECT_EQ(seg, (Bytes{1, 'S', 'T', 'R', 'A', 'S', 'S', 'E', 0}));
  f.CaseInsensitive = false;
  EncodeKeySegment(f, stored, seg.data());
  // Without case folding, the stored bytes are copied as they are.
  EXPECT_EQ(seg, (Bytes{1, 's', 't', 'r', 'a', 0xDF, 'e', 0, 0}));
}

TEST(KeyEncoding, CompositeKeysOrderFieldByField) {
  // (integer, string descending) plus the record ID as in a non-unique index.
  TKeyField id{dtInteger, 4}, name{dtString, 6, false, true};
  auto key = [&](std::int32_t n, const char* s, std::int32_t recordId) {
    // A 5-byte integer segment, a 7-byte string segment, then a 4-byte record ID: 16 bytes in all.
    Bytes k(5 + 7 + 4);
    std::uint8_t v[4];
    PutI32(v, n);
    EncodeKeySegment(id, v, k.data());
    // Zero-filled so that a short name is terminated.
    std::uint8_t t[6] = {};
    std::memcpy(t, s, std::strlen(s));
    EncodeKeySegment(name, t, k.data() + 5);
    // The record ID gets the same signed flip as an integer key, so it orders rows whose two
    // fields are equal.
    FlipLongintBits(recordId, k.data() + 12);
    return k;
  };
  // Expected ascending order: -5, then 3, then 70000 on the first field. Within -5 the descending
  // name puts zz before a. Within 3, equal names fall back to the record ID (1 before 2), and the
  // empty name comes after b because descending reverses shorter-before-longer.
  std::vector<Bytes> expectedOrder = {key(-5, "zz", 1), key(-5, "a", 1), key(3, "b", 1), key(3, "b", 2),
                                      key(3, "", 1), key(70000, "q", 0)};
  // Each neighbouring pair must compare -1 over all 16 bytes.
  for (std::size_t i = 0; i + 1 < expectedOrder.size(); ++i)
    EXPECT_EQ(CompareBytes(expectedOrder[i].data(), expectedOrder[i + 1].data(), 16), -1) << "pair " << i;
}
