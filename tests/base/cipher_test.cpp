/*
 * Checks the in-place buffer cipher in three ways. Fixed inputs must scramble to stored bytes and
 * decrypt back. Random buffers must round-trip, with a keystream that repeats every 256 bytes. The
 * process-wide cipher settings must feed the content and header-string shorthands.
 */
#include "engine/base/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace Dbbase;

namespace {
// Copies a C string without its terminating zero, so each plain text is exactly its visible
// characters.
std::vector<std::uint8_t> Bytes(const char* s) { return std::vector<std::uint8_t>(s, s + std::strlen(s)); }
}  // namespace

TEST(BufferCipher, KnownAnswers) {
  struct Case {
    std::vector<std::uint8_t> plain;
    // The two key bytes, passed as the third and fourth arguments of EncryptBuffer and
    // DecryptBuffer.
    std::uint8_t first, second;
    std::vector<std::uint8_t> scrambled;
  } cases[] = {
      {{0, 1, 2, 3}, 0x10, 0x20, {0x30, 0x0F, 0x0E, 0x0D}},
      {{0x41, 0x42}, 0xFF, 0x00, {0xBE, 0xBD}},  // both counters wrap
      // The default pairs: these bytes are what encrypted files hold.
      {Bytes("Vellum table"), 0x2E, 0x91,
       {0xE9, 0xDA, 0xD3, 0xD3, 0xCA, 0xD2, 0x9F, 0xCB, 0xDE, 0xDD, 0xD3, 0xDA}},
      {Bytes("secret"), 0x5C, 0xB3, {0x9C, 0x8A, 0x8C, 0x9D, 0xAA, 0xBB}},
  };
  for (auto& c : cases) {
    auto b = c.plain;
    // Lengths are passed as 16-bit counts; every buffer here is far below 65535, so the cast loses
    // nothing.
    EncryptBuffer(b.data(), static_cast<std::uint16_t>(b.size()), c.first, c.second);
    EXPECT_EQ(b, c.scrambled);
    DecryptBuffer(b.data(), static_cast<std::uint16_t>(b.size()), c.first, c.second);
    EXPECT_EQ(b, c.plain);
  }
  // A default-constructed settings object must hold the same pairs as the last two cases, so those
  // expected bytes are what the defaults produce.
  TCipherSettings defaults;
  EXPECT_EQ(defaults.Content, (TCipherPair{0x2E, 0x91}));
  EXPECT_EQ(defaults.HeaderStrings, (TCipherPair{0x5C, 0xB3}));
}

TEST(BufferCipher, RoundTripsRandomBuffersAndRepeatsEvery256Bytes) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 50; ++round) {
    // Sizes run from 0 to 4999, so an empty buffer can also occur.
    std::vector<std::uint8_t> plain(rng() % 5000);
    for (auto& x : plain) x = static_cast<std::uint8_t>(rng());
    auto first = static_cast<std::uint8_t>(rng()), second = static_cast<std::uint8_t>(rng());
    auto b = plain;
    EncryptBuffer(b.data(), static_cast<std::uint16_t>(b.size()), first, second);
    // Only buffers spanning more than two periods are compared; at 601 bytes the index runs
    // 0..344.
    if (plain.size() > 600) {
      // Keystream = scrambled XOR plain; it has period 256.
      for (std::size_t i = 0; i + 256 < plain.size(); ++i)
        ASSERT_EQ(b[i] ^ plain[i], b[i + 256] ^ plain[i + 256]) << "seed 1234 round " << round << " at " << i;
    }
    DecryptBuffer(b.data(), static_cast<std::uint16_t>(b.size()), first, second);
    ASSERT_EQ(b, plain) << "seed 1234 round " << round;
  }
  // A zero length must leave even a non-null buffer untouched.
  std::uint8_t one = 0x5A;
  EncryptBuffer(&one, 0, 1, 2);
  EXPECT_EQ(one, 0x5A);
}

// Settings are process-wide, so the test saves them and restores them at the end; the last check
// also fails if an earlier test left them changed.
TEST(BufferCipher, SettingsAreSettableAndUsedByTheShorthands) {
  TCipherSettings saved = GetCipherSettings();
  TCipherSettings custom;
  custom.Content = {1, 2};
  custom.HeaderStrings = {3, 4};
  SetCipherSettings(custom);
  EXPECT_EQ(GetCipherSettings(), custom);

  std::uint8_t a[3] = {9, 9, 9}, b[3] = {9, 9, 9};
  EncryptContent(a, 3);
  EncryptBuffer(b, 3, 1, 2);
  EXPECT_EQ(std::vector<std::uint8_t>(a, a + 3), std::vector<std::uint8_t>(b, b + 3));
  // The header pair is applied and removed before the content pair is removed, so a[0] returns to
  // 9 only if each shorthand keeps to its own pair.
  EncryptHeaderString(a, 3);
  DecryptHeaderString(a, 3);
  DecryptContent(a, 3);
  EXPECT_EQ(a[0], 9);
  SetCipherSettings(saved);
  EXPECT_EQ(GetCipherSettings(), TCipherSettings{});
}
