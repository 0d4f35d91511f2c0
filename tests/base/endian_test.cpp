/*
 * Checks the little-endian integer, float and length-prefixed short-string field helpers against
 * exact byte positions.
 */
#include "engine/base/endian.h"

#include <gtest/gtest.h>

using namespace Dbbase;

TEST(LittleEndian, RoundTripsAndByteOrder) {
  std::uint8_t b[8] = {};
  PutU32(b, 0x11223344u);
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(b[3], 0x11);
  EXPECT_EQ(GetU32(b), 0x11223344u);
  PutI16(b, -2);
  EXPECT_EQ(GetI16(b), -2);
  PutI64(b, -1234567890123LL);
  EXPECT_EQ(GetI64(b), -1234567890123LL);
  PutF64(b, 3.25);
  EXPECT_EQ(GetF64(b), 3.25);
  // 3.25 as an IEEE double has sign 0 and exponent field 0x400, so its highest byte, stored last,
  // is 0x40.
  EXPECT_EQ(b[7], 0x40);
}

TEST(LittleEndian, ShortStringFields) {
  std::uint8_t f[6];
  std::memset(f, 0xEE, sizeof f);
  PutShortStringField(f, 5, "abcdefgh");
  EXPECT_EQ(f[0], 5);
  EXPECT_EQ(GetShortStringField(f, 5), "abcde");
  PutShortStringField(f, 5, "ab");
  // A shorter text zeroes the rest of the field; f[3] is the first byte after "ab".
  EXPECT_EQ(f[3], 0);
  EXPECT_EQ(GetShortStringField(f, 5), "ab");
  f[0] = 200;  // a damaged length byte never reads past the field
  EXPECT_EQ(GetShortStringField(f, 5).size(), 5u);
}
