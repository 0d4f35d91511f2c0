/*
 * Converts text byte by byte between Windows-1252 and code page 850, and compares text under the
 * user's locale. The two byte tables are built from ICU round trips through Unicode the first time
 * Tables is called, and are then shared by every conversion. Map does the work of all four
 * conversion entry points and reports whether each byte had a counterpart. The comparison entry
 * points cut or measure their texts, then pass the language and sort parts of the user locale to
 * CompareText.
 */
#include "access/nativetext.h"

#include <unicode/ucnv.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/base/cp1252.h"
#include "engine/base/language.h"

namespace Dbcomps {

namespace {

// One byte-to-byte table per direction; 0 marks a byte without a
// counterpart (byte 0 maps to itself and is never looked up).
struct TCodePageTables {
  std::array<std::uint8_t, 256> toNative{};
  std::array<std::uint8_t, 256> toAnsi{};
};

struct TConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

TCodePageTables BuildTables() {
  TCodePageTables t;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, TConverterCloser> oem(ucnv_open("ibm-850", &status));
  // If the converter cannot be opened, both tables stay all zero, so every nonzero byte later
  // becomes '?' and every conversion answers false.
  if (U_FAILURE(status)) return t;
  // The stop callbacks make an unmappable character fail the call instead of being replaced, so a
  // failed status leaves that table entry at 0.
  ucnv_setFromUCallBack(oem.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setToUCallBack(oem.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  for (int b = 1; b < 256; ++b) {
    // ANSI byte -> Unicode -> OEM byte.
    const UChar unit = Dbbase::Cp1252ToUnit(static_cast<std::uint8_t>(b));
    char out[4] = {};
    status = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(oem.get(), out, sizeof out, &unit, 1, &status);
    // Only a one-byte result is stored; a character that yields no byte or several bytes keeps the
    // entry at 0.
    if (U_SUCCESS(status) && n == 1) t.toNative[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(out[0]);
    // OEM byte -> Unicode -> ANSI byte.
    const char in = static_cast<char>(b);
    UChar back[4] = {};
    status = U_ZERO_ERROR;
    const int32_t m = ucnv_toUChars(oem.get(), back, 4, &in, 1, &status);
    std::uint8_t ansi = 0;
    // The reverse entry is filled only when the OEM byte decodes to exactly one UTF-16 unit and
    // UnitToCp1252 accepts that unit.
    if (U_SUCCESS(status) && m == 1 && Dbbase::UnitToCp1252(back[0], ansi))
      t.toAnsi[static_cast<std::size_t>(b)] = ansi;
  }
  return t;
}

const TCodePageTables& Tables() {
  // A function-local static is built once on first use; C++ makes that initialisation thread-safe.
  static const TCodePageTables tables = BuildTables();
  return tables;
}

bool Map(const std::array<std::uint8_t, 256>& table, const char* source, char* dest, std::size_t length) {
  bool complete = true;
  for (std::size_t i = 0; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(source[i]);
    // A zero byte is copied through as zero. Any other byte whose entry is 0 becomes '?'. Each
    // source byte is read before its dest byte is written, which is why dest may be the same
    // buffer as source.
    std::uint8_t m = b == 0 ? 0 : table[b];
    if (b != 0 && m == 0) {
      m = '?';
      complete = false;
    }
    dest[i] = static_cast<char>(m);
  }
  return complete;
}

std::string_view Cut(std::string_view text, std::size_t length) {
  // For example, Cut("abcdef", 3) gives "abc", Cut("ab", 5) gives "ab", and length 0 keeps the
  // whole text.
  return length == 0 ? text : text.substr(0, std::min(length, text.size()));
}

int Compare(std::string_view a, std::string_view b, std::size_t length, bool caseInsensitive) {
  const Dbbase::TLocaleID locale = Dbbase::UserLocaleID();
  // The locale ID carries the language in its low 16 bits and the sort in the bits above.
  return Dbbase::CompareText(static_cast<Dbbase::TLanguageID>(locale & 0xFFFF),
                             static_cast<Dbbase::TSortID>(locale >> 16), Cut(a, length), Cut(b, length),
                             caseInsensitive);
}

std::string_view Zstring(const char* s, std::size_t length) {
  // With length 0 the text runs to its zero byte; otherwise it stops at the first zero within
  // length bytes, or after length bytes.
  return std::string_view(s, length == 0 ? std::strlen(s) : strnlen(s, length));
}

}  // namespace

bool AnsiToNative(std::string_view ansi, char* native, std::size_t maxLength) {
  const std::size_t n = std::min(ansi.size(), maxLength);
  const bool complete = Map(Tables().toNative, ansi.data(), native, n);
  // native must hold n + 1 bytes; when ansi is longer than maxLength, only its first maxLength
  // bytes are converted.
  native[n] = '\0';
  return complete;
}

bool AnsiToNativeBuf(const char* source, char* dest, std::size_t length) {
  return Map(Tables().toNative, source, dest, length);
}

bool NativeToAnsi(const char* native, std::string& ansi) {
  // The string is sized to the zero-terminated length first, so Map writes straight into its
  // buffer.
  ansi.assign(std::strlen(native), '\0');
  return Map(Tables().toAnsi, native, ansi.data(), ansi.size());
}

bool NativeToAnsiBuf(const char* source, char* dest, std::size_t length) {
  return Map(Tables().toAnsi, source, dest, length);
}

int NativeCompareStr(std::string_view a, std::string_view b, std::size_t length) { return Compare(a, b, length, false); }
int NativeCompareText(std::string_view a, std::string_view b, std::size_t length) { return Compare(a, b, length, true); }
int NativeCompareStrBuf(const char* a, const char* b, std::size_t length) {
  return Compare(Zstring(a, length), Zstring(b, length), 0, false);
}
int NativeCompareTextBuf(const char* a, const char* b, std::size_t length) {
  return Compare(Zstring(a, length), Zstring(b, length), 0, true);
}

}  // namespace Dbcomps
