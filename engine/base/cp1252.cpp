/*
 * Builds, once, a 256-entry table from ICU's windows-1252 converter that gives each byte's UTF-16
 * unit, and answers every conversion from it. Going from bytes to UTF-16 is one lookup per byte;
 * the reverse tries the identity below 0x100, then searches bytes 0x80 to 0x9F. The UTF-8 forms
 * pass through a UTF-16 string and ICU's UTF-8 routines.
 */
#include "engine/base/cp1252.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <array>
#include <stdexcept>

namespace Dbbase {

namespace {

struct TCp1252Table {
  std::array<char16_t, 256> toUnicode{};

  TCp1252Table() {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("windows-1252", &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU has no windows-1252 converter");
    // The stop callback turns an unmapped byte into an error rather than a substitute, so the
    // fallback below sees it.
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    for (int b = 0; b < 256; ++b) {
      char in = static_cast<char>(b);
      UChar out[4];
      status = U_ZERO_ERROR;
      int32_t n = ucnv_toUChars(cnv, out, 4, &in, 1, &status);
      // A byte ICU does not map keeps its Latin-1 value (never happens with
      // the ICU tables in use, which map all 256 bytes).
      toUnicode[b] = (U_SUCCESS(status) && n == 1) ? static_cast<char16_t>(out[0]) : static_cast<char16_t>(b);
    }
    ucnv_close(cnv);
  }
};

const TCp1252Table& Table() {
  // Built on the first call; if ICU fails, that call throws and the next call tries again.
  static const TCp1252Table table;
  return table;
}

}  // namespace

char16_t Cp1252ToUnit(std::uint8_t byte) { return Table().toUnicode[byte]; }

bool UnitToCp1252(char16_t unit, std::uint8_t& byte) {
  const auto& t = Table().toUnicode;
  // A unit below 0x100 whose byte maps back to it takes that byte; a unit like 0x0080, whose byte
  // maps elsewhere, falls through to the search.
  if (unit < 0x100 && t[unit] == unit) {
    byte = static_cast<std::uint8_t>(unit);
    return true;
  }
  for (int b = 0x80; b < 0xA0; ++b) {
    if (t[b] == unit) {
      byte = static_cast<std::uint8_t>(b);
      return true;
    }
  }
  return false;
}

void Cp1252ToUtf16(std::string_view src, char16_t* dest) {
  const auto& t = Table().toUnicode;
  for (std::size_t i = 0; i < src.size(); ++i) dest[i] = t[static_cast<std::uint8_t>(src[i])];
}

std::u16string Cp1252ToUtf16(std::string_view src) {
  std::u16string out(src.size(), u'\0');
  Cp1252ToUtf16(src, out.data());
  return out;
}

bool Utf16ToCp1252(std::u16string_view src, std::string& dest, std::size_t* badIndex) {
  dest.clear();
  dest.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    std::uint8_t b;
    if (!UnitToCp1252(src[i], b)) {
      if (badIndex) *badIndex = i;
      return false;
    }
    dest.push_back(static_cast<char>(b));
  }
  return true;
}

std::string Cp1252ToUtf8(std::string_view src) {
  std::u16string u = Cp1252ToUtf16(src);
  // Each UTF-16 unit needs at most three UTF-8 bytes, so size times 3 fits; an ICU failure gives
  // an empty result.
  std::string out(u.size() * 3, '\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, reinterpret_cast<const UChar*>(u.data()),
              static_cast<int32_t>(u.size()), &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(len) : 0);
  return out;
}

bool Utf8ToCp1252(std::string_view src, std::string& dest) {
  dest.clear();
  // UTF-8 never needs more UTF-16 units than bytes, so src.size() units suffice; len then gives
  // the real count.
  std::u16string u(src.size(), u'\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(u.data()), static_cast<int32_t>(u.size()), &len, src.data(),
                static_cast<int32_t>(src.size()), &status);
  if (U_FAILURE(status)) return false;
  u.resize(static_cast<std::size_t>(len));
  return Utf16ToCp1252(u, dest);
}

}  // namespace Dbbase
