/*
 * Keeps the process's two cipher pairs in one atomic 32-bit word and scrambles buffers with them.
 * GetCipherSettings unpacks a single acquire load and SetCipherSettings stores one packed word
 * with release, so a reader sees either the old settings or the new ones whole. The Content and
 * HeaderStrings shorthands read the settings afresh on each call, so a buffer is only restored
 * with the pairs it was scrambled with.
 */
#include "engine/base/cipher.h"

#include <atomic>

namespace Dbbase {

namespace {

// The two pairs packed as header.first | header.second << 8 |
// content.first << 16 | content.second << 24, so a reader never sees half
// of an update.
std::uint32_t Pack(const TCipherSettings& s) {
  return static_cast<std::uint32_t>(s.HeaderStrings.First) |
         (static_cast<std::uint32_t>(s.HeaderStrings.Second) << 8) |
         (static_cast<std::uint32_t>(s.Content.First) << 16) |
         (static_cast<std::uint32_t>(s.Content.Second) << 24);
}

std::atomic<std::uint32_t>& Packed() {
  // A function-local static, initialized once with the packed defaults on the first call from any
  // thread.
  static std::atomic<std::uint32_t> packed{Pack(TCipherSettings{})};
  return packed;
}

}  // namespace

void EncryptBuffer(std::uint8_t* buffer, std::uint16_t length, std::uint8_t first, std::uint8_t second) {
  std::uint8_t a = first;
  std::uint8_t b = second;
  for (std::uint16_t i = 0; i < length; ++i) {
    // With first 3 and second 5, byte 0 is XORed with 3^5 and byte 1 with 4^4, which is 0, so byte
    // 1 is left as it was; both counters wrap as uint8_t.
    buffer[i] = static_cast<std::uint8_t>(buffer[i] ^ a ^ b);
    ++a;
    --b;
  }
}

void DecryptBuffer(std::uint8_t* buffer, std::uint16_t length, std::uint8_t first, std::uint8_t second) {
  // The XOR stream depends only on the pair and the byte position, so applying it twice restores
  // the buffer.
  EncryptBuffer(buffer, length, first, second);
}

TCipherSettings GetCipherSettings() {
  std::uint32_t p = Packed().load(std::memory_order_acquire);
  TCipherSettings s;
  s.HeaderStrings = {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8)};
  s.Content = {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 24)};
  return s;
}

void SetCipherSettings(const TCipherSettings& settings) {
  Packed().store(Pack(settings), std::memory_order_release);
}

void EncryptContent(std::uint8_t* buffer, std::uint16_t length) {
  TCipherPair p = GetCipherSettings().Content;
  EncryptBuffer(buffer, length, p.First, p.Second);
}

void DecryptContent(std::uint8_t* buffer, std::uint16_t length) { EncryptContent(buffer, length); }

void EncryptHeaderString(std::uint8_t* buffer, std::uint16_t length) {
  TCipherPair p = GetCipherSettings().HeaderStrings;
  EncryptBuffer(buffer, length, p.First, p.Second);
}

void DecryptHeaderString(std::uint8_t* buffer, std::uint16_t length) { EncryptHeaderString(buffer, length); }

}  // namespace Dbbase
