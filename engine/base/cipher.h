// Buffer scrambling for encrypted tables.
//
// EncryptBuffer and DecryptBuffer scramble a buffer in place with two 8-bit
// counters a and b started at the two given values: for each byte,
//   byte := byte XOR a XOR b;  a := a + 1;  b := b - 1   (mod 256).
// Both routines are the same involution, so either one undoes the other; the
// keystream repeats every 256 bytes.  Every structure (record, page, block,
// header string) is scrambled on its own from its first byte.
//
// This cipher scrambles; it does not protect against someone who has the
// files.  Access control is the table password, checked by the engine.
//
// The starting pairs are engine settings rather than literals in the code:
// one pair for the password and description of the data file header, one
// for all other encrypted content.  They default to fixed values that every
// table shares (changing them makes existing encrypted tables unreadable).
#pragma once

#include <cstdint>

namespace Dbbase {

void EncryptBuffer(std::uint8_t* buffer, std::uint16_t length, std::uint8_t first, std::uint8_t second);
void DecryptBuffer(std::uint8_t* buffer, std::uint16_t length, std::uint8_t first, std::uint8_t second);

struct TCipherPair {
  std::uint8_t First = 0;
  std::uint8_t Second = 0;
  bool operator==(const TCipherPair&) const = default;
};

struct TCipherSettings {
  // Password and description strings in the data file header.
  TCipherPair HeaderStrings{0x5C, 0xB3};
  // Field definitions, records, index header and pages, BLOB header and blocks.
  TCipherPair Content{0x2E, 0x91};
  bool operator==(const TCipherSettings&) const = default;
};

// The process's settings (the defaults above until SetCipherSettings).
// Reading and setting are atomic with respect to each other.
TCipherSettings GetCipherSettings();
void SetCipherSettings(const TCipherSettings& settings);

// Shorthands with the current settings' pairs.
void EncryptContent(std::uint8_t* buffer, std::uint16_t length);
void DecryptContent(std::uint8_t* buffer, std::uint16_t length);
void EncryptHeaderString(std::uint8_t* buffer, std::uint16_t length);
void DecryptHeaderString(std::uint8_t* buffer, std::uint16_t length);

}  // namespace Dbbase
