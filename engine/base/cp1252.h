// The system code page, Windows-1252, and UTF-16.
//
// Everything the engine stores or compares is cp1252 bytes.  These helpers
// are the one place where such bytes meet Unicode: the mapping comes from
// ICU's "windows-1252" converter (read once into a 256-entry table, so a
// conversion allocates nothing and is safe from any thread).  Every byte has
// a Unicode value (0x81, 0x8D, 0x8F, 0x90 and 0x9D map to the C1 controls),
// so cp1252 -> UTF-16 always succeeds.  The other way, a character cp1252
// cannot hold is never replaced: the conversion reports failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Dbbase {

// The Unicode value of one cp1252 byte.
char16_t Cp1252ToUnit(std::uint8_t byte);
// The cp1252 byte of a UTF-16 code unit; false when cp1252 has none.
bool UnitToCp1252(char16_t unit, std::uint8_t& byte);

// Writes src.size() units to dest.
void Cp1252ToUtf16(std::string_view src, char16_t* dest);
std::u16string Cp1252ToUtf16(std::string_view src);
// False (dest then holds the part converted so far, badIndex the position
// of the first unit cp1252 cannot hold) when any character has no byte.
bool Utf16ToCp1252(std::u16string_view src, std::string& dest, std::size_t* badIndex = nullptr);

// UTF-8 forms for callers that hold UTF-8 text (the user interface).
std::string Cp1252ToUtf8(std::string_view src);
// False for invalid UTF-8 or a character cp1252 cannot hold.
bool Utf8ToCp1252(std::string_view src, std::string& dest);

}  // namespace Dbbase
